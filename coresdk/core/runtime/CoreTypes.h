// Basic records shared by the whole video platform client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 16-byte identifier of connections, tasks and servers, kept in host
// (little-endian) order. Maps keyed by a GUID compare the 16 bytes.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

inline bool IsGuidNull(const GUID& g)
{
    static const GUID kNull{};
    return g == kNull;
}

// Date and time record: eight u16 fields.
struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;      // 1 to 12
    uint16_t wDayOfWeek;  // 0 Sunday to 6
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME is eight u16 fields");
