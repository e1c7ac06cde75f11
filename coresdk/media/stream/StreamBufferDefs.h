// Records of the receive buffer: one frame, one frame's worth of asked
// packets, one outgoing action or play item; result codes, stream flags and
// the wrap-safe distance of sequences and time stamps.
#pragma once

#include <cstdint>

// Results of the packet operations.
constexpr int STREAMBUF_OK = 0;
constexpr int STREAMBUF_REFUSED = 2;  // not running, no data, malformed, or no buffer for the user
constexpr int STREAMBUF_OUTDATED = 350;
constexpr int STREAMBUF_DUPLICATE = 351;
constexpr int STREAMBUF_PACKET_GONE = 352;

// Packet flags the buffer reads.
constexpr uint32_t STREAM_KIND_MASK = 0x0F;
constexpr uint32_t STREAM_KIND_VIDEO = 2;
constexpr uint32_t STREAM_KIND_AUDIO = 4;
constexpr uint32_t STREAM_FLAG_KEYFRAME = 0x10;
constexpr uint32_t STREAM_FLAG_RESEND = 0x40;
constexpr uint32_t STREAM_FLAG_SILENCE = 0x80;
constexpr uint32_t STREAM_FLAG_AFTER_PAUSE = 0x10000;
constexpr uint32_t STREAM_FLAG_SCRAMBLED = 0x100000;

// Manager modes.
constexpr uint32_t STREAMBUF_MODE_VIDEO_PLAY = 0x2;
constexpr uint32_t STREAMBUF_MODE_AUDIO_PLAY = 0x4;
constexpr uint32_t STREAMBUF_MODE_NO_PLAY_THREADS = 0x8;
// Starts no thread at all: the owner drives RunLossPass and PlayOne itself.
constexpr uint32_t STREAMBUF_MODE_MANUAL = 0x100;

constexpr uint32_t STREAMBUF_MAX_PACKS = 254;        // packet slots of a frame
constexpr uint32_t STREAMBUF_PACK_BUFFER = 1500;     // bytes of one packet buffer
constexpr uint32_t STREAMBUF_WHOLE_FRAME = 0xFFFF;   // index or count: the whole frame / not given
constexpr int32_t STREAMBUF_NONE = -1;

// Signed distance a - b of two wrapping 32-bit sequences or time stamps.
inline int32_t SeqDistance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline bool SeqBefore(uint32_t a, uint32_t b) { return SeqDistance(a, b) < 0; }

inline uint32_t StreamKind(uint32_t flags) { return flags & STREAM_KIND_MASK; }
inline bool IsStreamKind(uint32_t kind) { return kind == STREAM_KIND_VIDEO || kind == STREAM_KIND_AUDIO; }

struct SEQUENCE_ITEM {
    uint32_t dwFlags;
    uint32_t dwSequence;
    uint32_t dwTimeStamp;
    uint16_t wPackCount;
    uint8_t bComplete;
    uint32_t dwLastRecvTick;
    char* lpPacks[STREAMBUF_MAX_PACKS];
    uint16_t wPackLen[STREAMBUF_MAX_PACKS];
    uint8_t bPackFlags[STREAMBUF_MAX_PACKS];
    SEQUENCE_ITEM* pPrev;
    SEQUENCE_ITEM* pNext;
};

struct RESEND_REQUEST_ITEM {
    uint32_t dwCreated;
    uint32_t dwCompleted;
    uint32_t dwLastActive;
    uint32_t dwRequester;
    uint32_t dwFlags;
    uint32_t dwSequence;
    uint16_t wPackCount;
    uint8_t bDone;
    uint8_t bUntried;
    uint32_t dwLastPass;
    uint8_t bAsked[STREAMBUF_MAX_PACKS];
    uint32_t dwLastReq[STREAMBUF_MAX_PACKS];
    uint8_t bTries[STREAMBUF_MAX_PACKS];
    uint8_t bReceived[STREAMBUF_MAX_PACKS];
    RESEND_REQUEST_ITEM* pPrev;
    RESEND_REQUEST_ITEM* pNext;
};

struct BUFFER_ITEM {
    uint32_t dwStreamIndex;
    uint32_t dwUserId;
    uint32_t dwFlags;
    uint32_t dwReserved;
    uint8_t* lpData;
    uint32_t dwLength;
    uint8_t bPlay;
    uint8_t bResend;
    uint8_t bLossReport;
    uint8_t bReserved;
    uint32_t dwSequence;
    uint16_t wPackIndex;
    uint16_t wPackCount;
    uint32_t dwTimeStamp;
    uint32_t dwRefValue;
    uint32_t dwRefTick;
    int32_t iAVOffset;
    BUFFER_ITEM* pNext;
};
