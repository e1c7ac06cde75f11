// The record-information block (600 bytes, u32 fields little-endian) that
// travels with a recording request into the record task and its sink, the
// record flags the task reads, the sink flags and the file types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Record flags.
constexpr uint32_t RECORD_FLAG_VIDEO = 0x1;
constexpr uint32_t RECORD_FLAG_AUDIO = 0x2;
constexpr uint32_t RECORD_FLAG_SERVER = 0x4;          // with 0x1000: the stream sink
constexpr uint32_t RECORD_FLAG_MIXAUDIO = 0x10;       // every user's audio
constexpr uint32_t RECORD_FLAG_PICINPIC = 0x20;       // recorded user full size, one other small
constexpr uint32_t RECORD_FLAG_CELLS = 0x100;         // composite layouts
constexpr uint32_t RECORD_FLAG_BOTHCHANNELS = 0x200;  // with 0x10 in a one-channel record
constexpr uint32_t RECORD_FLAG_STREAM = 0x1000;       // encoded video of the recorded user

// Flags of CRecordSinkBase::Write.
constexpr uint32_t RECORD_SINK_AUDIO = 0x1;
constexpr uint32_t RECORD_SINK_VIDEO = 0x2;
constexpr uint32_t RECORD_SINK_KEYFRAME = 0x10;
constexpr uint32_t RECORD_SINK_RAW = 0x40;  // PCM or an I420 picture of the record size
constexpr uint32_t RECORD_SINK_MIRROR = 0x1000;
constexpr uint32_t RECORD_SINK_ROTATE90 = 0x2000;
constexpr uint32_t RECORD_SINK_ROTATE180 = 0x4000;
constexpr uint32_t RECORD_SINK_ROTATE270 = 0x8000;
constexpr uint32_t RECORD_SINK_TURN_MASK = 0xE000;
constexpr uint32_t RECORD_SINK_RAW_AUDIO = 0x51;
constexpr uint32_t RECORD_SINK_RAW_VIDEO = 0x52;

// Packet flags of the stream sink's packet callback.
constexpr uint32_t RECORD_PACKET_VIDEO = 0x2;
constexpr uint32_t RECORD_PACKET_VIDEO_KEY = 0x12;
constexpr uint32_t RECORD_PACKET_AUDIO_PACKED = 0x24;

// File types (block offset 40).
constexpr uint32_t RECORD_FILETYPE_MP4 = 0;
constexpr uint32_t RECORD_FILETYPE_WMV = 1;
constexpr uint32_t RECORD_FILETYPE_FLV = 2;
constexpr uint32_t RECORD_FILETYPE_MP3 = 3;
constexpr uint32_t RECORD_FILETYPE_WMA = 4;
constexpr uint32_t RECORD_FILETYPE_AAC = 5;

// Option bits (block offset 44).
constexpr uint32_t RECORD_OPTION_NO_DATE_FOLDER = 0x1;

// The recorder open flags the task gives its sink.
constexpr uint32_t RECORD_OPEN_FLAGS = 12;

// The mixer's output: 16-bit stereo at the record rate.
constexpr uint32_t RECORD_MIX_CHANNELS = 2;

constexpr size_t RECORD_INFO_TEXT_SIZE = 512;  // 511 characters and a terminator

// Every field sits at its natural alignment: no packing is needed.
struct RECORD_INFO_BLOCK {
  uint32_t dwVersion;       // 0: 1
  uint32_t dwParam;         // 4: the caller's parameter, returned in the record result
  uint32_t dwFlags;         // 8: record flags
  uint32_t dwRoomId;        // 12
  uint32_t dwVideoBitrate;  // 16
  uint32_t dwWidth;         // 20
  uint32_t dwHeight;        // 24
  uint32_t dwAudioBitrate;  // 28
  uint32_t dwSampleRate;    // 32
  uint32_t dwChannels;      // 36
  uint32_t dwFileType;      // 40
  uint32_t dwOptions;       // 44
  uint32_t dwLocalUserId;   // 48
  uint32_t dwClipMode;      // 52: 0 to 3
  uint32_t dwServerRecord;  // 56
  uint32_t dwUserId;        // 60
  uint8_t reserved[20];     // 64
  uint32_t dwTextLength;    // 84
  char szText[RECORD_INFO_TEXT_SIZE];  // 88
};

static_assert(sizeof(RECORD_INFO_BLOCK) == 600);
static_assert(offsetof(RECORD_INFO_BLOCK, dwFlags) == 8);
static_assert(offsetof(RECORD_INFO_BLOCK, dwVideoBitrate) == 16);
static_assert(offsetof(RECORD_INFO_BLOCK, dwFileType) == 40);
static_assert(offsetof(RECORD_INFO_BLOCK, dwClipMode) == 52);
static_assert(offsetof(RECORD_INFO_BLOCK, dwTextLength) == 84);
static_assert(offsetof(RECORD_INFO_BLOCK, szText) == 88);

inline void ClearRecordInfo(RECORD_INFO_BLOCK* info) { std::memset(info, 0, sizeof(*info)); }

// The caller's text: at most its stored length, at most 511 bytes, up to the first NUL.
inline std::string RecordInfoText(const RECORD_INFO_BLOCK& info) {
  size_t n = info.dwTextLength < RECORD_INFO_TEXT_SIZE ? info.dwTextLength : RECORD_INFO_TEXT_SIZE - 1;
  n = strnlen(info.szText, n);
  return std::string(info.szText, n);
}

inline void SetRecordInfoText(RECORD_INFO_BLOCK* info, const std::string& text) {
  const size_t n = text.size() < RECORD_INFO_TEXT_SIZE ? text.size() : RECORD_INFO_TEXT_SIZE - 1;
  std::memset(info->szText, 0, sizeof(info->szText));
  std::memcpy(info->szText, text.data(), n);
  info->dwTextLength = static_cast<uint32_t>(n);
}
