// The audio effects over the real processing library.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coresdk/libmediacore/AudioProcessing.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"

namespace {

using codectest::Samples;

TEST(AudioProcessing, FramesSilenceAndVoiceResults)
{
    CAudioProcessingWebRtc fx;
    // 325 samples are 650 bytes, two whole 320-byte frames plus five samples.
    std::vector<int16_t> buffer(325, 1234);
    EXPECT_EQ(fx.ProcessCapture(buffer.data(), 650), 1) << "no engine yet: passed through";
    EXPECT_EQ(buffer[0], 1234);
    ASSERT_EQ(fx.Init(1, 16000, 16), 0);
    EXPECT_NE(fx.Init(1, 16000, 16), 0) << "a second Init does nothing";
    // Echo and gain control are off so that the filters under noise suppression are what changes
    // the tone.
    fx.EnableAEC(false);
    fx.EnableAGC(false);
    fx.EnableNS(true);
    fx.EnableVAD(true);

    // 650 bytes: two 10 ms frames; the last 10 bytes stay untouched.
    Samples tone = codectest::Sine(440, 16000, 1, 325, 8000);
    // Puts 1320 to 1324 in the five leftover samples, recognizable values that must survive
    // processing.
    for (int i = 320; i < 325; ++i) tone[static_cast<size_t>(i)] = static_cast<int16_t>(1000 + i);
    Samples before = tone;
    fx.ProcessCapture(tone.data(), 650);
    for (int i = 320; i < 325; ++i) EXPECT_EQ(tone[static_cast<size_t>(i)], before[static_cast<size_t>(i)]);
    EXPECT_NE(tone, before) << "the two whole frames went through the filters";

    std::vector<int16_t> silence(320, 0);
    int result = 1;
    // Twenty calls of 20 ms give the filters and the detector 400 ms to settle after the tone;
    // only the last result counts.
    for (int i = 0; i < 20; ++i) result = fx.ProcessCapture(silence.data(), 640);
    EXPECT_EQ(result, 0) << "no voice in silence";
    fx.EnableVAD(false);
    EXPECT_EQ(fx.ProcessCapture(silence.data(), 640), 1) << "without voice detection every buffer counts";

    // 1930 samples are 3860 bytes, 20 over the limit, so the whole buffer is left alone rather
    // than its first 120 ms processed.
    std::vector<int16_t> longBuffer(1930, 5);
    EXPECT_EQ(fx.ProcessCapture(longBuffer.data(), 3860), 1);
    EXPECT_EQ(longBuffer[0], 5) << "over 120 ms is passed through";
}

// Near end = the far end 40 ms later at half level; the echo left after 3 s.
double EchoLeft(bool cancel)
{
    CAudioProcessingWebRtc fx;
    EXPECT_EQ(fx.Init(1, 16000, 16), 0);
    fx.EnableAEC(cancel);
    fx.EnableAGC(false);
    fx.EnableNS(false);
    fx.EnableVAD(true);
    // The other two delays stay 0, so the engine is told 40 ms in total, matching the 640-sample
    // shift below at 16000 Hz.
    fx.SetExtraDelay(40);
    const int total = 16000 * 4;
    const Samples far = codectest::Voiced(16000, total);
    Samples near(static_cast<size_t>(total), 0);
    // The near signal holds nothing but the delayed echo, so whatever is left afterwards is echo
    // that was not removed.
    for (int i = 640; i < total; ++i) near[static_cast<size_t>(i)] = static_cast<int16_t>(far[static_cast<size_t>(i - 640)] / 2);
    Samples out;
    for (int at = 0; at + 160 <= total; at += 160) {
        // The far frame goes in before the matching capture frame, so the canceller already knows
        // the sound whose echo arrives. Without cancellation this call returns at once.
        fx.AnalyzeRender(far.data() + at, 320);
        std::vector<int16_t> frame(near.begin() + at, near.begin() + at + 160);
        fx.ProcessCapture(frame.data(), 320);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // Only the fourth second is measured, samples 48000 to 63999, leaving the canceller three
    // seconds to adapt.
    const size_t from = 16000 * 3;
    return codectest::Rms(out.data() + from, out.size() - from) / codectest::Rms(near.data() + from, out.size() - from);
}

TEST(AudioProcessing, EchoCancellationLowersTheEcho)
{
    const double with = EchoLeft(true);
    const double without = EchoLeft(false);
    // -10 dB is an amplitude ratio of about 0.316.
    EXPECT_LT(20 * std::log10(with), -10.0) << "at least 10 dB lower";
    // The uncancelled run shows that the drop comes from the canceller and not from the rest of
    // the chain.
    EXPECT_NEAR(without, 1.0, 0.05) << "unchanged without cancellation";
}

}  // namespace
