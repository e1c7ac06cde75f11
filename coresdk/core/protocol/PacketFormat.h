// Byte-level helpers of the wire format: little-endian field access, the two
// scrambles, and the pure build and open functions of the envelopes. They
// touch no state; CProtocolBase and the loopback test server are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "coresdk/core/protocol/ProtocolDefs.h"

// ---------------------------------------------------------------------------
// Little-endian fields
// ---------------------------------------------------------------------------

inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t ReadI16(const uint8_t* p) { return static_cast<int16_t>(ReadU16(p)); }
inline uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t ReadU64(const uint8_t* p)
{
    return static_cast<uint64_t>(ReadU32(p)) | (static_cast<uint64_t>(ReadU32(p + 4)) << 32);
}
inline void WriteU8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void WriteU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteU64(uint8_t* p, uint64_t v)
{
    WriteU32(p, static_cast<uint32_t>(v));
    WriteU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Writes marker 1, type, sub-type and the payload length.
inline void WritePackHeader(uint8_t* p, uint8_t type, uint8_t subType, uint16_t payloadLen)
{
    p[0] = PACK_MARKER;
    p[1] = type;
    p[2] = subType;
    WriteU16(p + 3, payloadLen);
}
inline uint8_t PackType(const uint8_t* p) { return p[1]; }
inline uint8_t PackSubType(const uint8_t* p) { return p[2]; }
inline uint16_t PackPayloadLen(const uint8_t* p) { return ReadU16(p + 3); }

// ---------------------------------------------------------------------------
// Scrambles (each is its own inverse)
// ---------------------------------------------------------------------------

// User message data: byte i XOR USER_MSG_SCRAMBLE_TABLE[i mod 64].
void ScrambleUserMsgData(uint8_t* data, size_t length);
// Media data: byte i XOR byte (i mod 4) of the sender's id, lowest byte first.
void ScrambleMediaData(uint8_t* data, size_t length, uint32_t senderUserId);

// ---------------------------------------------------------------------------
// Envelopes
// ---------------------------------------------------------------------------

// 1/81 around a complete inner packet. Returns the envelope, or an empty
// vector when the inner packet is shorter than a header or its envelope would
// overflow the 16-bit length field.
std::vector<uint8_t> BuildChecksumEnvelope(const uint8_t* inner, size_t innerLen, uint16_t value = 0);
// Checks a complete 1/81 (packet of packLen bytes, header included): payload
// at least 9 bytes, the inner packet's own length inside the envelope, and the
// checksum. On success *inner and *innerLen give the payload - 4 bytes at 9.
enum class EnvelopeResult { Ok, TooShort, BadLength, BadChecksum, TooLong, BadFragment };
EnvelopeResult OpenChecksumEnvelope(const uint8_t* pack, size_t packLen, const uint8_t** inner, size_t* innerLen);

// 1/67 around an inner packet of 5 to 1024 bytes (AES-128 ECB with the key
// text, zero padding). Longer or shorter inner packets are refused (empty).
std::vector<uint8_t> BuildEncryptEnvelope(std::string_view keyText, const uint8_t* inner, size_t innerLen);
// Decrypts the payload of a 1/67 (a trailing partial block zero-filled first,
// at most 93 blocks) into out, which must hold MAX_DECRYPT_LEN bytes. Returns
// the number of decrypted bytes (16 x blocks, padding included).
size_t DecryptEnvelopePayload(std::string_view keyText, const uint8_t* payload, size_t payloadLen, uint8_t* out);

// Fragments (1/21) of a packet of 5 to MAX_FRAGMENTED_TOTAL bytes.
inline uint32_t FragmentCount(uint32_t total) { return (total + FRAGMENT_DATA_LEN - 1) / FRAGMENT_DATA_LEN; }
inline uint32_t FragmentDataLen(uint32_t total, uint32_t index)
{
    uint32_t start = index * FRAGMENT_DATA_LEN;
    return total - start < FRAGMENT_DATA_LEN ? total - start : FRAGMENT_DATA_LEN;
}
// Writes fragment index of the packet into out (MAX_FRAGMENT_PACK_LEN bytes);
// returns its length, or 0 when the total or the index is out of range.
size_t BuildFragment(const uint8_t* pack, uint32_t total, uint32_t index, uint8_t* out);
// The checks a received fragment must pass before its data is used: total 5
// to MAX_FRAGMENTED_TOTAL, count = ceil(total / 1200), index < count, the data
// length exactly the bytes this index carries and inside the payload.
struct FragmentInfo {
    uint32_t total = 0;
    uint32_t count = 0;
    uint32_t index = 0;
    uint32_t dataLen = 0;
    const uint8_t* data = nullptr;
};
EnvelopeResult ParseFragment(const uint8_t* pack, size_t packLen, FragmentInfo* info);

// 1/22: builds the complete user message (data scrambled, checksum set) into
// out. length 0 with a non-empty NUL-terminated data text takes its length.
// Returns the packet, or an empty vector above MAX_USER_MSG_DATA data bytes.
std::vector<uint8_t> BuildUserMessagePack(uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                          const uint8_t* data, uint32_t length);
// Checksum of a 1/22 or 1/23: over offsets 7 to the end of the payload.
uint16_t UserMessageChecksum(const uint8_t* pack, size_t packLen);
