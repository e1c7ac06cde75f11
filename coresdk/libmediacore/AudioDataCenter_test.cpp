// The playback mixer: ring sizes, drops, partial mixes and limiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "coresdk/libmediacore/AudioDataCenter.h"
#include "coresdk/media/MediaUtils.h"

namespace {

std::vector<uint8_t> Ramp(size_t bytes, int start)
{
    std::vector<uint8_t> b(bytes);
    // Values wrap at 256, so a ramp started at another value makes the seam between two writes
    // visible.
    for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(start + static_cast<int>(i));
    return b;
}

TEST(AudioDataCenter, RingSizesLowFlagAndStates)
{
    CAudioDataCenter mixer;
    // 1600 samples at 16000 Hz are 100 ms, or 3200 bytes of mono 16-bit audio; three such frames
    // give the 9600 checked below.
    mixer.SetFormat(1, 16000, 16, 1600);  // 100 ms frames
    int32_t index = -1;
    ASSERT_EQ(mixer.AddStream(1, 16000, 16, &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(mixer.GetStreamCapacity(index), 9600);
    struct Case {
        uint32_t write;
        int state;
        bool low;
    } cases[] = {{3000, 1, true}, {200, 1, false}, {3000, 2, false}, {400, 3, false}};
    for (auto& c : cases) {
        auto data = Ramp(c.write, 0);
        ASSERT_EQ(mixer.WriteStream(index, data.data(), c.write), 0);
        EXPECT_EQ(mixer.GetStreamState(index), c.state) << c.write;
        EXPECT_EQ(mixer.TakeStreamLow(index), c.low) << c.write;
        EXPECT_FALSE(mixer.TakeStreamLow(index)) << "the low flag is taken once";
    }
    // Indexes and a free entry.
    EXPECT_EQ(mixer.GetStreamState(5), 0);
    // The index is checked before the data pointer, so the null pointer plays no part in this
    // result.
    EXPECT_EQ(mixer.WriteStream(20, nullptr, 0), 23);
    EXPECT_EQ(mixer.RemoveStream(-1), 23);
    EXPECT_FALSE(mixer.TakeStreamLow(20));
}

TEST(AudioDataCenter, WritesDropTheOldestAndRefuseTheOversized)
{
    CAudioDataCenter noFormat;
    int32_t i0 = -1;
    // Adding works without a format because the frame length starts at 100 ms; only the write
    // below is refused.
    ASSERT_EQ(noFormat.AddStream(1, 16000, 16, &i0), 0);
    uint8_t b[4] = {};
    EXPECT_EQ(noFormat.WriteStream(i0, b, 4), 23) << "no format yet";

    CAudioDataCenter mixer;
    mixer.SetFormat(1, 16000, 16, 1600);
    int32_t index = -1;
    ASSERT_EQ(mixer.AddStream(1, 16000, 16, &index), 0);
    auto big = Ramp(10000, 0);
    // 10000 bytes exceed the 9600-byte capacity, so the whole write is ignored, yet the call still
    // reports 0.
    mixer.WriteStream(index, big.data(), 10000);
    EXPECT_EQ(mixer.GetStreamDataSize(index), 0) << "more than the ring holds is dropped";

    auto first = Ramp(8000, 0);
    auto second = Ramp(4000, 100);
    mixer.WriteStream(index, first.data(), 8000);
    // 1600 bytes are free, so 2400 old ones are skipped. That leaves 5600 bytes of the first write
    // followed by all 4000 of the second.
    mixer.WriteStream(index, second.data(), 4000);
    ASSERT_EQ(mixer.GetStreamDataSize(index), 9600);
    std::vector<uint8_t> out(9600);
    // A lone stream bypasses the sums, so its bytes can be compared directly, provided the volume
    // step leaves samples unchanged.
    ASSERT_EQ(mixer.Mix(-1, out.data(), 9600), 9600u);
    // The oldest 2400 bytes went: the mix starts at byte 2400 of the first write.
    EXPECT_TRUE(std::equal(first.begin() + 2400, first.end(), out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 5600));
}

TEST(AudioDataCenter, MixTable)
{
    struct Case {
        const char* name;
        int streams;
        int16_t value;
        uint32_t stored;  // bytes per stream
        uint32_t length;
    } cases[] = {
        {"no stream: silence", 0, 0, 0, 640},
        {"one short stream: its bytes then zeros", 1, 1000, 320, 640},
        {"two streams add", 2, 1000, 640, 640},
        {"two full-scale streams are limited", 2, 32767, 640, 640},
    };
    for (auto& c : cases) {
        // The gain index is set through a free function and lives outside the mixer, so every case
        // sets it again rather than rely on what ran before.
        SetMixLimitGainIndex(15);  // full gain
        CAudioDataCenter mixer;
        // 320 samples are 20 ms, so a stream's ring holds 1920 bytes and the largest write here,
        // 640, fits whole.
        mixer.SetFormat(1, 16000, 16, 320);
        for (int s = 0; s < c.streams; ++s) {
            int32_t index = -1;
            ASSERT_EQ(mixer.AddStream(1, 16000, 16, &index), 0);
            std::vector<int16_t> pcm(c.stored / 2, c.value);
            mixer.WriteStream(index, reinterpret_cast<uint8_t*>(pcm.data()), c.stored);
        }
        // The filler 77 differs from every expected value, so a sample that Mix failed to write
        // would show up.
        std::vector<int16_t> out(c.length / 2, 77);
        ASSERT_EQ(mixer.Mix(-1, reinterpret_cast<uint8_t*>(out.data()), c.length), c.length) << c.name;
        // For the short stream this is 160 of 320 samples; from there on the output must be zero.
        const size_t filled = c.stored / 2;
        for (size_t i = 0; i < out.size(); ++i) {
            if (c.streams == 0 || i >= filled) {
                ASSERT_EQ(out[i], 0) << c.name << " at " << i;
            } else if (c.streams == 1) {
                ASSERT_EQ(out[i], c.value) << c.name;
            } else if (c.value == 1000) {
                ASSERT_EQ(out[i], 2000) << c.name;
            } else {
                // Added in 16 bits, 32767 + 32767 = 65534 would wrap to -2, so a positive result
                // shows that the sum was limited. The exact level is left open.
                ASSERT_GT(out[i], 0) << c.name << ": never wrapped";
            }
        }
    }
    CAudioDataCenter unset;
    uint8_t b[8];
    // The buffer can stay uninitialized because Mix returns before touching it.
    EXPECT_EQ(unset.Mix(-1, b, 8), 0u) << "no format";
}

TEST(AudioDataCenter, TwentyStreamsThenFull)
{
    CAudioDataCenter mixer;
    mixer.SetFormat(1, 16000, 16, 320);
    for (int i = 0; i < 20; ++i) {
        int32_t index = -1;
        ASSERT_EQ(mixer.AddStream(1, 16000, 16, &index), 0);
        EXPECT_EQ(index, i);
    }
    // 99 is a marker: a refused AddStream must not write the index.
    int32_t index = 99;
    EXPECT_EQ(mixer.AddStream(1, 16000, 16, &index), 23);
    EXPECT_EQ(index, 99);
    EXPECT_EQ(mixer.RemoveStream(7), 0);
    // The search for a free slot starts at 0, and 7 is now the only gap.
    EXPECT_EQ(mixer.AddStream(1, 16000, 16, &index), 0);
    EXPECT_EQ(index, 7) << "the lowest free entry";
}

}  // namespace
