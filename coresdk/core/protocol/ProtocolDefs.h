// Wire format of the video platform: the packet header, its size limits, the
// envelopes (checksum, encryption, fragments, scrambled user messages,
// batches), the shared records (user message, system command, media packet)
// and the handshake messages.
//
// Every multi-byte field is little-endian and unaligned. A field offset is
// counted from the packet's first byte (the marker), so a payload starts at 5.
// The structs below are packed images of the wire layouts; code reads and
// writes the fields through the byte helpers of PacketFormat.h, the structs
// document the layouts and pin their sizes and offsets at compile time.
//
// The constants that both ends of a link must share (the hello check, the
// challenge-answer rule, the user message scramble table and the default
// envelope key) live here and only here, so that the client and the loopback
// test server cannot drift apart.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "coresdk/core/runtime/CoreTypes.h"

static_assert(std::endian::native == std::endian::little,
              "the packed wire records are read in host order on little-endian machines only");

// ---------------------------------------------------------------------------
// Size limits
// ---------------------------------------------------------------------------

constexpr uint8_t PACK_MARKER = 1;
constexpr uint32_t PACK_HEADER_LEN = 5;
// A packet handed to the network is at most this long, header included.
constexpr uint32_t MAX_PACK_LEN = 1500;
// A received header whose length field reaches this value is malformed.
constexpr uint32_t MAX_PAYLOAD_FIELD = 1500;
// The longest packet a byte stream can carry: 5 + 1499.
constexpr uint32_t MAX_STREAM_PACK_LEN = PACK_HEADER_LEN + MAX_PAYLOAD_FIELD - 1;
// Media and buffer data go in pieces of at most this many bytes; fragments
// carry at most this many bytes of the fragmented packet each.
constexpr uint32_t MAX_PIECE_DATA = 1200;
constexpr uint32_t FRAGMENT_DATA_LEN = 1200;
// A fragmented packet has a 16-bit length field: at most 5 + 65535 bytes.
constexpr uint32_t MAX_FRAGMENTED_TOTAL = PACK_HEADER_LEN + 0xFFFF;
// Received bytes pending in one receive call (kept remainder + new chunk)
// must stay below this.
constexpr uint32_t RECV_SCRATCH_LEN = 12000;
// The kept remainder of an incomplete packet: at most 1503 bytes.
constexpr uint32_t RECV_REMAINDER_LEN = 1504;
// The dispatcher's own packet buffers (a packet completed across two reads,
// a decrypted 1/67, a packet that must be padded or written) hold this many
// bytes: every packet of a stream fits with a spare byte, and so does the
// longest fixed layout.
constexpr uint32_t DISPATCH_BUF_LEN = 1536;
// Envelopes opened inside envelopes: deeper nesting is malformed.
constexpr int MAX_ENVELOPE_DEPTH = 5;

// Encryption envelope: at most 64 blocks of cipher text are produced, and at
// most 93 blocks (1488 bytes) are opened.
constexpr uint32_t AES_BLOCK_LEN = 16;
constexpr uint32_t MAX_ENCRYPT_INNER_LEN = 1024;
constexpr uint32_t MAX_DECRYPT_LEN = 1488;

// User messages carry at most this many data bytes.
constexpr uint32_t MAX_USER_MSG_DATA = 8191;
// Batch packets: size table and items of one packet stay within this.
constexpr uint32_t MAX_BATCH_BODY = 1392;
// Server password text: the inner 1/68 packet must fit the encryption envelope.
constexpr uint32_t MAX_SERVER_PASS_LEN = MAX_ENCRYPT_INNER_LEN - PACK_HEADER_LEN;
// Record-information block of a record-data packet (3/100): a fixed part of
// 88 bytes whose u32 at 84 gives the length of the text that follows it at 88,
// in a block of 600 bytes. The packet carries the fixed part and the text.
constexpr uint32_t RECORD_INFO_BLOCK_LEN = 600;
constexpr uint32_t RECORD_INFO_HEAD_LEN = 88;
constexpr uint32_t RECORD_INFO_TEXT_LEN_AT = 84;

// Object packets (the queue service's objects, carried in system command 19)
// scramble their payload with this 4-byte key: payload byte j is XORed with
// key byte j mod 4. The test server uses the same key.
constexpr uint8_t OBJECT_PACK_SCRAMBLE_KEY[4] = {0x5A, 0xC3, 0x17, 0x8E};

// ---------------------------------------------------------------------------
// Message families and the messages this layer opens itself
// ---------------------------------------------------------------------------

enum PACK_TYPE : uint8_t {
    PACK_TYPE_LINK = 1,    // handshake, login, keep-alive, envelopes, user messages, system commands
    PACK_TYPE_ROOM = 2,    // rooms, users, private chat, direct-channel negotiation, relay routes
    PACK_TYPE_MEDIA = 3,   // text, buffers, media streams, resend control, transfers
    PACK_TYPE_P2P = 4,     // UDP connect test and direct-channel messages
    PACK_TYPE_SERVER5 = 5,
    PACK_TYPE_SERVER6 = 6,
    PACK_TYPE_SERVER7 = 7,
};

// Sub-types of type 1 that the envelope code builds and opens.
constexpr uint8_t SUBTYPE_CONNECT_REQUEST = 1;
constexpr uint8_t SUBTYPE_CONNECT_CHALLENGE = 2;
constexpr uint8_t SUBTYPE_CONNECT_ANSWER = 3;
constexpr uint8_t SUBTYPE_CONNECT_RESULT = 4;
constexpr uint8_t SUBTYPE_BATCH = 20;
constexpr uint8_t SUBTYPE_FRAGMENT = 21;
constexpr uint8_t SUBTYPE_USER_MSG = 22;
constexpr uint8_t SUBTYPE_USER_MSG_EX = 23;
constexpr uint8_t SUBTYPE_ENCRYPT = 67;
constexpr uint8_t SUBTYPE_SERVER_AUTH_PASS = 68;
constexpr uint8_t SUBTYPE_SYS_CMD = 69;
constexpr uint8_t SUBTYPE_CHECKSUM = 81;
// Sub-types of type 3.
constexpr uint8_t SUBTYPE_STREAM_PACK = 80;
constexpr uint8_t SUBTYPE_STREAM_PACK_EX = 84;

// ---------------------------------------------------------------------------
// Media packet flags
// ---------------------------------------------------------------------------

constexpr uint32_t MEDIA_PACKFLAG_VIDEO = 0x2;
constexpr uint32_t MEDIA_PACKFLAG_AUDIO = 0x4;
constexpr uint32_t MEDIA_PACKFLAG_RESEND = 0x40;        // a resend; the receiver acknowledges it
constexpr uint32_t MEDIA_PACKFLAG_TRACE = 0x200;        // the receiver writes the packet to the core log
constexpr uint32_t MEDIA_PACKFLAG_EXTENDED = 0x20000;   // an extended 3/84 packet
constexpr uint32_t MEDIA_PACKFLAG_NETMODE = 0x80000;    // sent while the network mode is 3 or 4
constexpr uint32_t MEDIA_PACKFLAG_SCRAMBLED = 0x100000; // data scrambled with the sender's user id

// The highest stream index the local media side uses; received media and
// stream controls for a higher index are dropped (each index has a receive
// buffer of its own, with its threads).
constexpr uint32_t MAX_MEDIA_STREAM_INDEX = 8;

// ---------------------------------------------------------------------------
// Shared constants of both link ends
// ---------------------------------------------------------------------------

// The hello value this client sends in 1/1.
constexpr uint32_t HELLO_VALUE = 0x00040001u;
// 1/1 carries hello XOR this constant as its check field.
constexpr uint32_t HELLO_CHECK_CONSTANT = 0x5D3A7C19u;

constexpr uint32_t HelloCheckValue(uint32_t hello) { return hello ^ HELLO_CHECK_CONSTANT; }

// The answer (1/3) to a server's challenge (1/2).
constexpr uint32_t ChallengeAnswer(uint32_t challenge)
{
    uint32_t x = challenge ^ 0x3C6EF372u;
    x = (x << 11) | (x >> 21);
    return x + 0x9E3779B9u;
}

// User message data byte i is XORed with entry i mod 64 (both directions).
constexpr uint8_t USER_MSG_SCRAMBLE_TABLE[64] = {
    0x6B, 0x1F, 0xC2, 0x93, 0x4E, 0xA7, 0x38, 0xD5, 0x81, 0x2C, 0xF6, 0x5A, 0x0D, 0xB9, 0x74, 0xE0,
    0x3B, 0x96, 0x58, 0xCF, 0x12, 0x7D, 0xA4, 0x61, 0xE8, 0x05, 0x9A, 0x47, 0xBC, 0x33, 0xD1, 0x7E,
    0x29, 0xF3, 0x84, 0x0A, 0x6F, 0xC7, 0x15, 0xB2, 0x5E, 0x98, 0x43, 0xEC, 0x27, 0x8B, 0xD6, 0x70,
    0x1A, 0xA9, 0x64, 0xFD, 0x39, 0x82, 0x4C, 0xE5, 0x07, 0xBE, 0x53, 0x9F, 0x26, 0xCA, 0x71, 0x8D,
};

// The envelope key, a text of up to 16 characters placed in a zero-padded
// 16-byte AES-128 key. A setting of the core; this is its default.
constexpr const char* DEFAULT_ENVELOPE_KEY = "QmortVelka.Zinp";
constexpr size_t MAX_ENVELOPE_KEY_LEN = 16;

// The envelope key text in a fixed, zero-terminated buffer (no allocation).
struct EnvelopeKeyText {
    char text[MAX_ENVELOPE_KEY_LEN + 1] = {0};
    std::string_view view() const { return std::string_view(text); }
};

// The process-wide envelope key (thread-safe). An empty text restores the
// default; characters after the 16th are not used.
void SetEnvelopeKey(std::string_view key);
std::string GetEnvelopeKey();
// The same key without allocating: what the receive path uses.
EnvelopeKeyText CurrentEnvelopeKey();

// ---------------------------------------------------------------------------
// How far a handler's fixed offsets reach
// ---------------------------------------------------------------------------

// A message's (type, sub-type) as one number.
constexpr uint32_t MessageKey(uint8_t type, uint8_t subType) { return (uint32_t{type} << 8) | subType; }

// The length of a message's fixed layout: the bytes from the packet's first
// byte that its handler may read at fixed offsets (the fields before its
// variable-length part). A received packet shorter than this is handed on in
// a buffer whose bytes past the packet are zero up to this length, so that a
// short packet reads as zero fields; a longer one is handed on where it lies.
// Variable-length parts must be checked against the header's payload length.
// Messages whose layout the protocol library does not fix (those read by
// later code only: 1/6, 1/7, the transfer messages, the server families)
// take the whole DISPATCH_BUF_LEN.
constexpr uint32_t FixedLayoutLen(uint8_t type, uint8_t subType)
{
    switch (MessageKey(type, subType)) {
    // type 1: link and session
    case MessageKey(1, 1): return 33;  // hello: GUID at 17
    case MessageKey(1, 2): return 19;  // challenge: values at 11 and 15, further bytes at 19
    case MessageKey(1, 3): return 9;
    case MessageKey(1, 4): return 31;  // result: 16 bytes at 15
    case MessageKey(1, 5): return 69;  // login: texts at 5 and 35, value at 65
    case MessageKey(1, 8): return 21;  // server time: 16 bytes at 5
    case MessageKey(1, 9): return 5;
    case MessageKey(1, 10): return 10;
    case MessageKey(1, 11): return 5;
    case MessageKey(1, 14): return 6;
    case MessageKey(1, 17): return 14;  // long login: texts by their lengths at 10 and 12
    case MessageKey(1, 18): return 21;
    case MessageKey(1, 19): return 29;
    case MessageKey(1, 20): return 7;  // batch: opened by the dispatcher
    case MessageKey(1, 21): return 15;  // fragment: opened by the dispatcher
    case MessageKey(1, 22): return 27;  // user message
    case MessageKey(1, 23): return 59;  // extended user message
    case MessageKey(1, 49): return 7;  // filter data: length at 5
    case MessageKey(1, 50): return 5;
    case MessageKey(1, 51): return 5;
    case MessageKey(1, 52): return 23;  // text length at 21
    case MessageKey(1, 65): return 17;  // link test
    case MessageKey(1, 67): return 5;  // encryption envelope: opened by the dispatcher
    case MessageKey(1, 68): return 5;  // server password: the payload
    case MessageKey(1, 69): return 25;  // system command
    case MessageKey(1, 70): return 29;  // video call event
    case MessageKey(1, 71): return 17;  // user information: data at 17
    case MessageKey(1, 72): return 23;  // user information control
    case MessageKey(1, 81): return 9;  // checksum envelope: opened by the dispatcher
    case MessageKey(1, 113): return 13;
    case MessageKey(1, 114): return 10;
    // type 2: room
    case MessageKey(2, 1): return 43;
    case MessageKey(2, 2): return 15;
    case MessageKey(2, 5): return 30;  // user record at 9, site index at 26
    case MessageKey(2, 6): return 9;
    case MessageKey(2, 7): return 30;
    case MessageKey(2, 8): return 21;
    case MessageKey(2, 9): return 269;  // 264-byte room record at 5
    case MessageKey(2, 11): return 11;  // count at 9, records from 11
    case MessageKey(2, 12): return 37;  // port at 35, data from 31 by its length
    case MessageKey(2, 13): return 25;
    case MessageKey(2, 14): return 25;
    case MessageKey(2, 22): return 25;
    case MessageKey(2, 49): return 22;
    case MessageKey(2, 81): return 7;  // room name and password by their lengths
    // type 3: text, buffers, media
    case MessageKey(3, 1): return 20;
    case MessageKey(3, 2): return 15;
    case MessageKey(3, 80): return 31;  // media packet with a video stream header
    case MessageKey(3, 81): return 26;
    case MessageKey(3, 82): return 26;
    case MessageKey(3, 83): return 30;
    case MessageKey(3, 84): return 50;  // extended media packet
    case MessageKey(3, 97): return 23;
    case MessageKey(3, 98): return 21;
    case MessageKey(3, 99): return 63;
    case MessageKey(3, 100): return 45;  // record data: name from 45 by its length
    // type 4: UDP connect test and direct channels
    case MessageKey(4, 1): return 23;
    case MessageKey(4, 81): return 21;
    case MessageKey(4, 82): return 18;
    case MessageKey(4, 84): return 28;
    case MessageKey(4, 85): return 18;
    case MessageKey(4, 86): return 22;
    case MessageKey(4, 87): return 19;
    default: return DISPATCH_BUF_LEN;
    }
}

// ---------------------------------------------------------------------------
// Wire records
// ---------------------------------------------------------------------------

#pragma pack(push, 1)

struct PACK_HEADER {
    uint8_t byMarker;   // always 1
    uint8_t byType;     // family 1 to 7
    uint8_t bySubType;  // message within the family
    uint16_t wLength;   // payload bytes after these 5
};

// 1/81: Internet checksum over the complete inner packet, then the packet.
struct CHECKSUM_PACK_HEADER {
    PACK_HEADER header;
    uint16_t wCheckSum;
    uint16_t wValue;  // 0 when sent, not examined on receipt
    // inner packet follows
};

// 1/21: one piece of a packet of 1500 bytes or more.
struct FRAGMENT_PACK_HEADER {
    PACK_HEADER header;
    uint32_t dwTotalLen;   // length of the whole fragmented packet
    uint16_t wCount;       // ceil(total / 1200)
    uint16_t wIndex;       // 0-based
    uint16_t wDataLen;     // 1200, or the rest for the last fragment
    // data follows: bytes index x 1200 onwards
};

// 1/22: the request/answer channel of the discovery servers.
struct USER_MSG_HEADER {
    PACK_HEADER header;
    uint16_t wCheckSum;  // over offsets 7 to the end, scrambled data included
    uint16_t wCommand;
    uint32_t dwParam1;
    uint32_t dwParam2;
    uint32_t dwParam3;
    uint32_t dwParam4;
    uint16_t wDataLen;   // at most 8191
    // scrambled data follows
};

// 1/23: the extended user message (received only).
struct USER_MSG_EX_HEADER {
    PACK_HEADER header;
    uint16_t wCheckSum;
    uint16_t wCommand;
    uint64_t qwValue[4];
    uint32_t dwValue[4];
    uint16_t wDataLen;
    // scrambled data follows
};

// 1/20: a list of user extra information items.
struct BATCH_PACK_HEADER {
    PACK_HEADER header;
    uint16_t wCount;
    // wCount x u16 item sizes, then the items back to back
};

// One item of a batch, and the record a received item is handed on in.
struct USER_EXTRA_INFO_ITEM {
    uint32_t dwUserId;
    uint8_t byKind;
    uint8_t byFlags;   // 0x1 store, 0x2 delete, 0x4 published by the local client
    uint16_t wDataLen; // 0 to 1024
    uint8_t data[1024];
};
constexpr uint32_t USER_EXTRA_INFO_HEAD_LEN = 8;
constexpr uint32_t USER_EXTRA_INFO_MAX_DATA = 1024;

// 1/69: system or user-defined command.
struct SYS_CMD_HEADER {
    PACK_HEADER header;
    uint32_t dwSrcUserId;
    uint32_t dwDstUserId;
    uint16_t wCommand;
    uint16_t wDataLen;
    uint32_t wParam;
    uint32_t lParam;
    // data follows
};

// 3/80: media stream packet of the main stream; an audio or a video stream
// header follows, then the data (at most 1200 bytes).
struct MEDIA_PACK_HEADER {
    PACK_HEADER header;
    uint32_t dwRoomId;
    uint32_t dwSrcUserId;  // owner of the stream
    uint32_t dwDstUserId;  // -1 every receiver, or one receiver
    uint32_t dwFlags;      // MEDIA_PACKFLAG_*
};
struct AUDIO_STREAM_HEADER {
    uint32_t dwTimeStamp;
    uint32_t dwSequence;
};
struct VIDEO_STREAM_HEADER {
    uint32_t dwTimeStamp;
    uint32_t dwSequence;
    uint8_t byPieceCount;  // byte 29 of the packet
    uint8_t byPieceIndex;  // byte 30 of the packet
};

// 3/84: media stream packet of another stream.
struct MEDIA_PACK_EX_HEADER {
    PACK_HEADER header;
    GUID sessionGuid;      // session GUID of the sender's server connection
    uint32_t dwSrcUserId;
    uint32_t dwDstUserId;
    uint32_t dwFlags;
    uint8_t byStreamIndex;
    uint32_t dwRoomId;
    uint32_t dwTimeStamp;
    uint32_t dwSequence;
    uint16_t wPieceCount;
    uint16_t wPieceIndex;
    // data follows, at most 1200 bytes
};

// 1/1 hello.
struct CONNECT_REQUEST_PACK {
    PACK_HEADER header;
    uint32_t dwHello;   // HELLO_VALUE from this client
    uint32_t dwValue2;  // 0, or the server's SecureCode on a trial connection
    uint32_t dwCheck;   // dwHello ^ HELLO_CHECK_CONSTANT
    GUID guid;          // zero when the connection has none
};

// 1/2 challenge.
struct CONNECT_CHALLENGE_PACK {
    PACK_HEADER header;
    int16_t nError;     // 0: accepted so far
    uint32_t dwChallenge;
    uint32_t dwValue1;  // 0 unless the payload is longer than 13 bytes
    uint32_t dwValue2;
    // further bytes may follow
};

// 1/3 answer.
struct CONNECT_ANSWER_PACK {
    PACK_HEADER header;
    uint32_t dwAnswer;  // ChallengeAnswer(challenge)
};

// 1/4 result; a payload of 2 bytes carries the error only.
struct CONNECT_RESULT_PACK {
    PACK_HEADER header;
    int16_t nError;     // 0: connected
    uint32_t dwValue;
    uint8_t reserved[4];
    uint8_t extra[16];
};

// 2/5 and 2/7 carry one at offset 9: the user id, then the state the peer
// channel keeps as its user record.
struct ROOM_USER_RECORD {
    uint32_t dwUserId;
    uint8_t state[13];
};

// 2/9 carries one at offset 5; only the control centre reads its fields.
struct ROOM_INFO_RECORD {
    uint8_t data[264];
};

#pragma pack(pop)

static_assert(sizeof(PACK_HEADER) == 5);
static_assert(offsetof(PACK_HEADER, byType) == 1 && offsetof(PACK_HEADER, bySubType) == 2 &&
              offsetof(PACK_HEADER, wLength) == 3);

static_assert(sizeof(CHECKSUM_PACK_HEADER) == 9);
static_assert(offsetof(CHECKSUM_PACK_HEADER, wCheckSum) == 5 && offsetof(CHECKSUM_PACK_HEADER, wValue) == 7);

static_assert(sizeof(FRAGMENT_PACK_HEADER) == 15);
static_assert(offsetof(FRAGMENT_PACK_HEADER, dwTotalLen) == 5 && offsetof(FRAGMENT_PACK_HEADER, wCount) == 9 &&
              offsetof(FRAGMENT_PACK_HEADER, wIndex) == 11 && offsetof(FRAGMENT_PACK_HEADER, wDataLen) == 13);
constexpr uint32_t MAX_FRAGMENT_PACK_LEN = sizeof(FRAGMENT_PACK_HEADER) + FRAGMENT_DATA_LEN;
static_assert(MAX_FRAGMENT_PACK_LEN == 1215);

static_assert(sizeof(USER_MSG_HEADER) == 27);
static_assert(offsetof(USER_MSG_HEADER, wCheckSum) == 5 && offsetof(USER_MSG_HEADER, wCommand) == 7 &&
              offsetof(USER_MSG_HEADER, dwParam1) == 9 && offsetof(USER_MSG_HEADER, dwParam2) == 13 &&
              offsetof(USER_MSG_HEADER, dwParam3) == 17 && offsetof(USER_MSG_HEADER, dwParam4) == 21 &&
              offsetof(USER_MSG_HEADER, wDataLen) == 25);

static_assert(sizeof(USER_MSG_EX_HEADER) == 59);
static_assert(offsetof(USER_MSG_EX_HEADER, wCommand) == 7 && offsetof(USER_MSG_EX_HEADER, qwValue) == 9 &&
              offsetof(USER_MSG_EX_HEADER, dwValue) == 41 && offsetof(USER_MSG_EX_HEADER, wDataLen) == 57);

static_assert(sizeof(BATCH_PACK_HEADER) == 7);
static_assert(sizeof(USER_EXTRA_INFO_ITEM) == 1032);
static_assert(offsetof(USER_EXTRA_INFO_ITEM, byKind) == 4 && offsetof(USER_EXTRA_INFO_ITEM, byFlags) == 5 &&
              offsetof(USER_EXTRA_INFO_ITEM, wDataLen) == 6 && offsetof(USER_EXTRA_INFO_ITEM, data) == 8);

static_assert(sizeof(SYS_CMD_HEADER) == 25);
static_assert(offsetof(SYS_CMD_HEADER, dwSrcUserId) == 5 && offsetof(SYS_CMD_HEADER, dwDstUserId) == 9 &&
              offsetof(SYS_CMD_HEADER, wCommand) == 13 && offsetof(SYS_CMD_HEADER, wDataLen) == 15 &&
              offsetof(SYS_CMD_HEADER, wParam) == 17 && offsetof(SYS_CMD_HEADER, lParam) == 21);

static_assert(sizeof(MEDIA_PACK_HEADER) == 21);
static_assert(offsetof(MEDIA_PACK_HEADER, dwRoomId) == 5 && offsetof(MEDIA_PACK_HEADER, dwSrcUserId) == 9 &&
              offsetof(MEDIA_PACK_HEADER, dwDstUserId) == 13 && offsetof(MEDIA_PACK_HEADER, dwFlags) == 17);
static_assert(sizeof(AUDIO_STREAM_HEADER) == 8 && sizeof(VIDEO_STREAM_HEADER) == 10);
// Piece count at byte 29 and piece index at byte 30 of a video packet.
static_assert(sizeof(MEDIA_PACK_HEADER) + offsetof(VIDEO_STREAM_HEADER, byPieceCount) == 29);
static_assert(sizeof(MEDIA_PACK_HEADER) + offsetof(VIDEO_STREAM_HEADER, byPieceIndex) == 30);

static_assert(sizeof(MEDIA_PACK_EX_HEADER) == 50);
static_assert(offsetof(MEDIA_PACK_EX_HEADER, sessionGuid) == 5 && offsetof(MEDIA_PACK_EX_HEADER, dwSrcUserId) == 21 &&
              offsetof(MEDIA_PACK_EX_HEADER, dwDstUserId) == 25 && offsetof(MEDIA_PACK_EX_HEADER, dwFlags) == 29 &&
              offsetof(MEDIA_PACK_EX_HEADER, byStreamIndex) == 33 && offsetof(MEDIA_PACK_EX_HEADER, dwRoomId) == 34 &&
              offsetof(MEDIA_PACK_EX_HEADER, dwTimeStamp) == 38 && offsetof(MEDIA_PACK_EX_HEADER, dwSequence) == 42 &&
              offsetof(MEDIA_PACK_EX_HEADER, wPieceCount) == 46 && offsetof(MEDIA_PACK_EX_HEADER, wPieceIndex) == 48);

static_assert(sizeof(ROOM_USER_RECORD) == 17 && offsetof(ROOM_USER_RECORD, state) == 4);
static_assert(sizeof(ROOM_INFO_RECORD) == 264);

static_assert(sizeof(CONNECT_REQUEST_PACK) == 33);
static_assert(offsetof(CONNECT_REQUEST_PACK, dwHello) == 5 && offsetof(CONNECT_REQUEST_PACK, dwValue2) == 9 &&
              offsetof(CONNECT_REQUEST_PACK, dwCheck) == 13 && offsetof(CONNECT_REQUEST_PACK, guid) == 17);
static_assert(sizeof(CONNECT_CHALLENGE_PACK) == 19);
static_assert(offsetof(CONNECT_CHALLENGE_PACK, nError) == 5 && offsetof(CONNECT_CHALLENGE_PACK, dwChallenge) == 7 &&
              offsetof(CONNECT_CHALLENGE_PACK, dwValue1) == 11 && offsetof(CONNECT_CHALLENGE_PACK, dwValue2) == 15);
static_assert(sizeof(CONNECT_ANSWER_PACK) == 9);
static_assert(sizeof(CONNECT_RESULT_PACK) == 31);
static_assert(offsetof(CONNECT_RESULT_PACK, nError) == 5 && offsetof(CONNECT_RESULT_PACK, dwValue) == 7 &&
              offsetof(CONNECT_RESULT_PACK, extra) == 15);
