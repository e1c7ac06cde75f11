// The media information JSON both ways.
#include <gtest/gtest.h>

#include <string>

#include "coresdk/core/room/MediaInfo.h"

namespace {

TEST(MediaInfo, BuildWritesStyledMembersInKeyOrder)
{
    MEDIA_INFO r{13, 0, 5, 0x1220000};
    char buf[256];
    size_t n = buildMediaInfoJson(r, buf, sizeof(buf));
    // jsoncpp keeps members sorted by name, so "ACodec" leads although the builder sets "Flags"
    // first. 19005440 is 0x1220000 in decimal.
    const std::string expect = "{\n   \"ACodec\" : 19005440,\n   \"Flags\" : 0,\n   \"VCodec\" : 5\n}\n";
    EXPECT_EQ(std::string(buf), expect);
    EXPECT_EQ(n, expect.size());
    char small[8];
    // Eight bytes leave room for seven characters and the zero byte.
    EXPECT_EQ(buildMediaInfoJson(r, small, sizeof(small)), 7u);
}

TEST(MediaInfo, ParseTakesNumbersAndNumericTexts)
{
    struct Case {
        const char* text;
        int result;
        uint32_t flags, video, audio;
    };
    const Case cases[] = {
        {"{\"Flags\":1,\"VCodec\":5,\"ACodec\":7}", 0, 1, 5, 7},
        {"{\"VCodec\":\"5\"}", 0, 9, 5, 9},
        {"{}", 0, 9, 9, 9},
        {"not json", 255, 9, 9, 9},
        {"[1,2]", 255, 9, 9, 9},
        {"{\"VCodec\":\"five\"}", 5, 9, 9, 9},
        {"{\"ACodec\":[1]}", 5, 9, 9, 9},
    };
    for (const Case& c : cases) {
        // Each field starts at 9, so a 9 in the table means the parse left it alone. The failing
        // cases expect 9 in all three, which shows that nothing is stored on an error.
        MEDIA_INFO r{0, 9, 9, 9};
        EXPECT_EQ(parseMediaInfoJson(c.text, &r), c.result) << c.text;
        // Packed fields are copied out before they are compared.
        const uint32_t flags = r.dwFlags, video = r.dwVideoCodec, audio = r.dwAudioCodec;
        const int size = r.bySize;
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_EQ(video, c.video) << c.text;
        EXPECT_EQ(audio, c.audio) << c.text;
        // The size byte starts at 0 and becomes 13 on success, even for an empty object.
        if (c.result == 0) {
            EXPECT_EQ(size, 13) << c.text;
        }
    }
}

}  // namespace
