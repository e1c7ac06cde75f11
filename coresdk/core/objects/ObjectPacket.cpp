/*
 * Turns object properties, events and controls into wire packets and back. Each builder checks the
 * room first, writes its plain fields from offset 8 on and hands over to FinishPack, which adds
 * the header, scrambles the payload and checksums the result. DecodeObjectPacket goes the other
 * way: it verifies the bytes as received, unscrambles a copy and fills the caller's struct only
 * when every check has passed. Nothing is shared between calls, so the functions depend on their
 * arguments alone.
 */
#include "coresdk/core/objects/ObjectPacket.h"

#include <cstring>

#include "coresdk/core/protocol/ProtocolDefs.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// Writes byte by byte, so the result does not depend on the host's byte order or on alignment: 402
// (0x0192) becomes 92 01.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted by 24
    // as an int would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Header, scramble and checksum over a payload already written at buf + 8.
void FinishPack(uint8_t* buf, uint8_t type, uint32_t total)
{
    buf[0] = OBJECT_PACK_VERSION;
    buf[1] = type;
    buf[2] = 0;
    buf[3] = 0;
    uint32_t payload = total - OBJECT_PACK_HEADER_LEN;
    // The cast loses nothing, because the builders refuse any text that would take the total above
    // 0xFFFF.
    PutU16(buf + 4, static_cast<uint16_t>(payload));
    // Scrambling has to come before the checksum. In the other order the decoder, which checksums
    // the received bytes, would refuse the packet.
    ScrambleObjectPayload(buf + OBJECT_PACK_HEADER_LEN, payload);
    PutU16(buf + 6, ObjectPackChecksum(buf + OBJECT_PACK_HEADER_LEN, payload));
}

// The scan stops at 0x10000, a length above both builders' limits, so an overlong text is reported
// as too long without being read to its end. A null text counts as empty.
uint32_t TextLen(const char* text) { return text ? static_cast<uint32_t>(strnlen(text, 0x10000)) : 0; }

uint32_t BuildEventOrCtrl(uint8_t* buf, uint32_t size, uint8_t packType, uint32_t objectType, uint32_t objectId,
                          uint16_t kind, const uint32_t params[4], const char* text)
{
    uint32_t n = TextLen(text);
    // Leaves at most 65535 - 36 = 65499 text bytes. This and the size check come before the first
    // write, so a refused buffer stays as it was.
    if (n > 0xFFFF - OBJECT_EVENT_HEAD_LEN) return 0;
    uint32_t total = OBJECT_EVENT_HEAD_LEN + n;
    if (buf == nullptr || size < total) return 0;
    // The plain layout is kind at 8, text length at 10, object type at 12, object id at 16, four
    // parameters at 20 to 35 and the text from 36, without a terminating NUL.
    PutU16(buf + 8, kind);
    PutU16(buf + 10, static_cast<uint16_t>(n));
    PutU32(buf + 12, objectType);
    PutU32(buf + 16, objectId);
    for (int i = 0; i < 4; ++i) PutU32(buf + 20 + 4 * i, params[i]);
    // With n at 0 the text may be null, which memcpy must not be given.
    if (n) memcpy(buf + OBJECT_EVENT_HEAD_LEN, text, n);
    FinishPack(buf, packType, total);
    return total;
}

}  // namespace

// The key position counts from the start of the payload, so pass the payload's first byte;
// starting in the middle would shift the key.
void ScrambleObjectPayload(uint8_t* payload, size_t length)
{
    for (size_t j = 0; j < length; ++j) payload[j] ^= OBJECT_PACK_SCRAMBLE_KEY[j % 4];
}

uint16_t ObjectPackChecksum(const uint8_t* payload, size_t length) { return CalcInternetChecksum(payload, length); }

uint32_t BuildObjectIntProperty(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId,
                                uint16_t propertyId, uint32_t value)
{
    if (buf == nullptr || size < OBJECT_INT_PROPERTY_LEN) return 0;
    // Kind 1 marks an integer and 4 is its length in bytes; the decoder insists on that pair.
    PutU16(buf + 8, 1);
    PutU16(buf + 10, 4);
    PutU32(buf + 12, objectType);
    PutU32(buf + 16, objectId);
    PutU16(buf + 20, propertyId);
    // Written although the decoder never reads it: the checksum covers these bytes, and the buffer
    // may hold old data.
    PutU16(buf + 22, 0);
    PutU32(buf + 24, value);
    FinishPack(buf, OBJECT_PACK_PROPERTY, OBJECT_INT_PROPERTY_LEN);
    return OBJECT_INT_PROPERTY_LEN;
}

uint32_t BuildObjectTextProperty(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId,
                                 uint16_t propertyId, const char* text)
{
    uint32_t n = TextLen(text);
    if (n > 0xFFFF - OBJECT_TEXT_PROPERTY_HEAD_LEN) return 0;
    uint32_t total = OBJECT_TEXT_PROPERTY_HEAD_LEN + n;
    if (buf == nullptr || size < total) return 0;
    // Kind 0 marks a text, followed by its length without a NUL.
    PutU16(buf + 8, 0);
    PutU16(buf + 10, static_cast<uint16_t>(n));
    PutU32(buf + 12, objectType);
    PutU32(buf + 16, objectId);
    PutU16(buf + 20, propertyId);
    PutU16(buf + 22, 0);
    if (n) memcpy(buf + OBJECT_TEXT_PROPERTY_HEAD_LEN, text, n);
    FinishPack(buf, OBJECT_PACK_PROPERTY, total);
    return total;
}

uint32_t BuildObjectEventPack(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId, uint16_t event,
                              uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4, const char* text)
{
    const uint32_t params[4] = {param1, param2, param3, param4};
    return BuildEventOrCtrl(buf, size, OBJECT_PACK_EVENT, objectType, objectId, event, params, text);
}

uint32_t BuildObjectCtrlPack(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId, uint16_t code,
                             uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4, const char* text)
{
    const uint32_t params[4] = {param1, param2, param3, param4};
    return BuildEventOrCtrl(buf, size, OBJECT_PACK_CTRL, objectType, objectId, code, params, text);
}

int DecodeObjectPacket(const uint8_t* pack, uint32_t length, OBJECT_PACKET_FIELDS* out)
{
    if (pack == nullptr || out == nullptr || length < OBJECT_PACK_HEADER_LEN) return -1;
    if (pack[0] != OBJECT_PACK_VERSION) return -1;
    uint32_t payloadLen = GetU16(pack + 4);
    // The check above guarantees at least 8 bytes, so the subtraction cannot wrap. The match is
    // exact: a missing byte and a surplus one are both refused.
    if (payloadLen != length - OBJECT_PACK_HEADER_LEN) return -1;
    if (GetU16(pack + 6) != ObjectPackChecksum(pack + OBJECT_PACK_HEADER_LEN, payloadLen)) return -1;
    // Unscramble a copy of the bytes any field or kept text can reach: the
    // caller's bytes stay as received.
    uint8_t b[OBJECT_EVENT_HEAD_LEN + OBJECT_PACK_BUF_LEN];
    // Keeps at most 36 + 2048 = 2084 bytes, while the longest kept text, 2047 bytes at offset 36,
    // ends at 2083. The checks below compare with the real length, not with this one.
    uint32_t keep = length < sizeof(b) ? length : static_cast<uint32_t>(sizeof(b));
    memcpy(b, pack, keep);
    ScrambleObjectPayload(b + OBJECT_PACK_HEADER_LEN, keep - OBJECT_PACK_HEADER_LEN);

    OBJECT_PACKET_FIELDS f;
    // The type sits in the unscrambled header. A type other than the three known ones leaves the
    // remaining fields at their defaults and still returns 0, so callers have to look at packType.
    f.packType = b[1];
    if (f.packType == OBJECT_PACK_PROPERTY) {
        if (length < OBJECT_TEXT_PROPERTY_HEAD_LEN) return -1;
        f.kind = GetU16(b + 8);
        f.length = GetU16(b + 10);
        f.objectType = GetU32(b + 12);
        f.objectId = GetU32(b + 16);
        f.propertyId = GetU16(b + 20);
        // Any non-zero kind is read as an integer, not just 1.
        if (f.kind != 0) {
            if (f.length != 4 || length < OBJECT_INT_PROPERTY_LEN) return -1;
            // Copies the four bytes in wire order; turning them into a number is left to the
            // reader of the field.
            memcpy(f.intValue, b + 24, 4);
        } else {
            if (length < OBJECT_TEXT_PROPERTY_HEAD_LEN + f.length) return -1;
            // An empty text or one of 2048 bytes or more does not fail the packet; it only leaves
            // hasText false. The struct's text starts zeroed, so a kept text of up to 2047 bytes
            // is NUL-terminated.
            if (f.length >= 1 && f.length < OBJECT_PACK_BUF_LEN) {
                memcpy(f.text, b + OBJECT_TEXT_PROPERTY_HEAD_LEN, f.length);
                f.hasText = true;
            }
        }
    } else if (f.packType == OBJECT_PACK_EVENT || f.packType == OBJECT_PACK_CTRL) {
        if (length < OBJECT_EVENT_HEAD_LEN) return -1;
        f.kind = GetU16(b + 8);
        f.length = GetU16(b + 10);
        if (length < OBJECT_EVENT_HEAD_LEN + f.length) return -1;
        f.objectType = GetU32(b + 12);
        f.objectId = GetU32(b + 16);
        for (int i = 0; i < 4; ++i) f.params[i] = GetU32(b + 20 + 4 * i);
        if (f.length >= 1 && f.length < OBJECT_PACK_BUF_LEN) {
            memcpy(f.text, b + OBJECT_EVENT_HEAD_LEN, f.length);
            f.hasText = true;
        }
    }
    *out = f;
    return 0;
}
