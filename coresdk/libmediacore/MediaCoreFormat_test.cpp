// The records exchanged with the media centre, byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coresdk/libmediacore/MediaCoreFormat.h"

namespace {

// Pins the memory layout of the five records by comparing their raw bytes with byte lists written
// out by hand. Bytes copies an object's storage into a vector, and the test fills each record and
// compares the two, so a changed field order, width, packing or byte order shows up as a mismatch.
template <typename T>
std::vector<uint8_t> Bytes(const T& t)
{
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &t, sizeof(T));
    return b;
}

TEST(MediaCoreFormat, RecordsArePackedLittleEndian)
{
    // 48000 is 0xBB80 and so appears as 0x80, 0xBB, 0, 0; the -1 becomes four 0xFF bytes.
    DOMC_AUDIO_FORMAT a{32, -1, 2, 48000, 16, 0, {0, 0}};
    EXPECT_EQ(Bytes(a), (std::vector<uint8_t>{0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x80, 0xBB, 0, 0,
                                              16, 0,    0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0,    0,    0, 0}));

    DOMC_PLAYBACK_FORMAT p{32, 1, 1, 16000, 16, {0, 0, 0}};
    EXPECT_EQ(Bytes(p), (std::vector<uint8_t>{0x20, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x80, 0x3E, 0, 0,
                                              16,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0}));

    DOMC_VIDEO_FORMAT v{36, 1, 352, 288, 25, 106, 0, 3, 0};
    EXPECT_EQ(Bytes(v), (std::vector<uint8_t>{0x24, 0, 0, 0, 1,  0, 0, 0, 0x60, 1, 0, 0, 0x20, 1, 0, 0, 25, 0,
                                              0,    0, 106, 0, 0, 0, 0, 0, 0,    0, 3, 0, 0,    0, 0, 0, 0,  0}));

    // The 64-bit handle starts at offset 4, straight after cbSize; natural alignment could put
    // four padding bytes before it.
    DOMC_VIDEO_VIEW w{32, 0x1122334455667788ull, -1, 2, 640, 480, 7};
    EXPECT_EQ(Bytes(w), (std::vector<uint8_t>{0x20, 0,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
                                              0x11, 0xFF, 0xFF, 0xFF, 0xFF, 2,    0,    0,    0,    0x80, 2,
                                              0,    0,    0xE0, 1,    0,    0,    7,    0,    0,    0}));

    DOMC_DEVICE_PARAM d{36, -1, 640, 480, 15, 100, 0x400, 2, 0x10};
    EXPECT_EQ(Bytes(d), (std::vector<uint8_t>{0x24, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 15, 0,
                                              0,    0, 100, 0, 0, 0, 0, 4, 0, 0, 2, 0, 0, 0, 0x10, 0, 0, 0}));
}

}  // namespace
