// The call process's media rig read-backs: the tone share of what the virtual
// speaker played, and the marker numbers of shown pictures.
#include "tools/agent/media_rig.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/media/audio_device.h"
#include "platform/media/capture.h"

namespace {

TEST(MediaRig, ToneShareOfTheSpeakersLastMilliseconds)
{
    auto& device = plat::AudioDevice::shared();
    device.speaker().clear();
    agentmedia::MediaRig rig;
    EXPECT_EQ(rig.toneShare(440, 500), 0.0) << "nothing played";
    plat::AudioStreamFormat f;
    f.sampleRate = 48000;
    // Half a second of 1 kHz, then a second of 440 Hz with a little noise.
    std::vector<float> s(72000);
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        s[i] = static_cast<float>(i < 24000 ? 0.3 * std::sin(2 * M_PI * 1000 * t)
                                            : 0.3 * std::sin(2 * M_PI * 440 * t) + 0.01 * (static_cast<int>((i * 7919) % 13) - 6) / 6.0);
    }
    device.speaker().append(s.data(), s.size(), f, "Speaker");
    EXPECT_GT(rig.toneShare(440, 1000), 0.9);
    EXPECT_LT(rig.toneShare(1000, 1000), 0.01);
    EXPECT_EQ(rig.toneShare(440, 2000), 0.0) << "longer than what was played";
    device.speaker().clear();
}

std::optional<plat::Picture> picture1()
{
    const auto bgra = plat::syntheticBGRA(352, 288, 1);
    return plat::Picture::fromBGRA(bgra.data(), 352, 288, 352 * 4);
}

TEST(MediaRig, MarkerNumbersOfShownPictures)
{
    for (uint32_t n : {1u, 2u, 255u, 4660u, 65535u}) {
        const auto bgra = plat::syntheticBGRA(352, 288, n);
        auto picture = plat::Picture::fromBGRA(bgra.data(), 352, 288, 352 * 4);
        ASSERT_TRUE(picture);
        EXPECT_EQ(agentmedia::MarkerOf(*picture, 352), static_cast<int>(n));
        // Shown at another size.
        auto big = picture->scaledToSize(704, 576);
        ASSERT_TRUE(big);
        EXPECT_EQ(agentmedia::MarkerOf(*big, 352), static_cast<int>(n));
    }
    auto low = plat::Picture::make(128, 2);
    ASSERT_TRUE(low);
    EXPECT_EQ(agentmedia::MarkerOf(*low, 256), -1) << "lower than the blocks";
    EXPECT_EQ(agentmedia::MarkerOf(*picture1(), 100), -1) << "a source narrower than the blocks";
    EXPECT_EQ(agentmedia::MarkerOf(plat::Picture(), 352), -1);

    // A view: a new marker is noted once, with its tick.
    agentmedia::ViewWatch watch(352);
    watch.poll();
    EXPECT_TRUE(watch.shown().empty());
    for (uint32_t n : {7u, 7u, 8u}) {
        const auto bgra = plat::syntheticBGRA(352, 288, n);
        watch.view()->setImage(plat::Picture::fromBGRA(bgra.data(), 352, 288, 352 * 4));
        watch.poll();
    }
    ASSERT_EQ(watch.shown().size(), 2u);
    EXPECT_EQ(watch.shown()[0].marker, 7);
    EXPECT_EQ(watch.shown()[1].marker, 8);
    EXPECT_LE(watch.shown()[0].tick, watch.shown()[1].tick);
}

}  // namespace
