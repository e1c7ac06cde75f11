// Object packets of the queue service: an 8-byte header (version 1, packet
// type, two zero bytes, payload length, checksum) and a payload scrambled with
// OBJECT_PACK_SCRAMBLE_KEY. The checksum is the Internet checksum of the
// payload as sent. All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t OBJECT_PACK_VERSION = 1;
constexpr uint8_t OBJECT_PACK_PROPERTY = 1;
constexpr uint8_t OBJECT_PACK_EVENT = 2;
constexpr uint8_t OBJECT_PACK_CTRL = 3;

constexpr uint32_t OBJECT_PACK_HEADER_LEN = 8;
constexpr uint32_t OBJECT_INT_PROPERTY_LEN = 28;
constexpr uint32_t OBJECT_TEXT_PROPERTY_HEAD_LEN = 24;
constexpr uint32_t OBJECT_EVENT_HEAD_LEN = 36;
// Every call site builds into a buffer of this size; received texts are kept
// in one of this size (at most one byte less, plus NUL).
constexpr uint32_t OBJECT_PACK_BUF_LEN = 2048;

// Object types of the queue service.
constexpr uint32_t OBJECT_TYPE_AREA = 4;
constexpr uint32_t OBJECT_TYPE_QUEUE = 5;
constexpr uint32_t OBJECT_TYPE_AGENT = 6;
constexpr uint32_t OBJECT_TYPE_AREAUSER = 7;
constexpr uint32_t OBJECT_TYPE_CLIENTUSER = 8;

inline bool IsObjectType(uint32_t type) { return type >= OBJECT_TYPE_AREA && type <= OBJECT_TYPE_CLIENTUSER; }

// XORs payload byte j with key byte j mod 4 (its own inverse).
void ScrambleObjectPayload(uint8_t* payload, size_t length);
// The checksum field of a packet whose payload is given as sent.
uint16_t ObjectPackChecksum(const uint8_t* payload, size_t length);

// Builders: the packet length, or 0 (nothing written) when the buffer is too
// small or the text too long for the 16-bit length field.
uint32_t BuildObjectIntProperty(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId,
                                uint16_t propertyId, uint32_t value);
uint32_t BuildObjectTextProperty(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId,
                                 uint16_t propertyId, const char* text);
uint32_t BuildObjectEventPack(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId, uint16_t event,
                              uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4, const char* text);
uint32_t BuildObjectCtrlPack(uint8_t* buf, uint32_t size, uint32_t objectType, uint32_t objectId, uint16_t code,
                             uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4, const char* text);

// One received packet, checked and unscrambled. For a property the value
// points into `text` for a text value and into `intValue` for an integer.
struct OBJECT_PACKET_FIELDS {
    uint8_t packType = 0;
    uint16_t kind = 0;  // property value kind, or event id / control code
    uint16_t length = 0;  // value or text length field
    uint32_t objectType = 0;
    uint32_t objectId = 0;
    uint16_t propertyId = 0;
    uint32_t params[4] = {0, 0, 0, 0};
    uint8_t intValue[4] = {0, 0, 0, 0};
    bool hasText = false;  // a text of 1-2047 bytes was carried
    char text[OBJECT_PACK_BUF_LEN] = {};
};

// Checks version, length field, checksum and that the payload holds every
// field its type reads (property: 28 bytes with value length 4, or 24 + n for
// a text; event and control: 36 + n). 0 and the fields, or -1.
int DecodeObjectPacket(const uint8_t* pack, uint32_t length, OBJECT_PACKET_FIELDS* out);
