// Real played and captured samples through the phone's audio drivers over the virtual
// audio device.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediacore/testsupport/MediaCoreTestSupport.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/audio_device.h"
#include "platform/media/audio_session.h"
#include "platform/media/media_journal.h"

namespace {

using codectest::Samples;
using mctest::Recorder;
using plat::AudioDevice;
using plat::AudioSession;

// Gives the shared device its hardware rate and cycle length. The device is process-wide, so the
// tests here call this before they open playback or capture.
void SetHardware(int rate, int cycleFrames)
{
    auto& device = AudioDevice::shared();
    device.setHardwareRate(rate);
    // At 48000 the device refuses a preferred rate and stays there, so streams opened at 16 kHz
    // meet hardware of another rate. The 48 kHz expectations below depend on that.
    device.setHonoursPreferredRate(rate != 48000);
    device.setCycleFrames(cycleFrames);
}

// Plays a 1 kHz stream (20 ms blocks at 16 kHz) while pumping the device; returns what
// the speaker got.
Samples PlayTone(double amplitude, int seconds)
{
    auto& device = AudioDevice::shared();
    uint32_t stream = 99;
    EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 7, &stream), 0);
    const Samples tone = codectest::Sine(1000, 16000, 1, 16000 * seconds, amplitude);
    const int rate = static_cast<int>(device.hardwareFormat().sampleRate);
    // Integer division: 48000 / 50 / 480 and 16000 / 50 / 160 both give 2. The cycle length must
    // divide 20 ms evenly, or the device would be pumped for less time than each block lasts.
    const int cyclesPer20ms = rate / 50 / device.cycleFrames();
    // Two blocks ahead, then one block per 20 ms of hardware time.
    for (size_t at = 0; at + 320 <= tone.size(); at += 320) {
        // The position counts samples while the pointer counts bytes, hence the factor 2; 640
        // bytes are 320 samples.
        DOMC_WritePlaybackStream(stream, codectest::AsBytes(tone) + at * 2, 640);
        // Blocks 0 and 1 are written without pumping, and from block 2 on each write is followed
        // by 20 ms of device time. That keeps two blocks in reserve, and the last two are never
        // pumped: 3 seconds of tone give 148 pumps, or 2.96 seconds of output.
        if (at >= 640) device.pump(cyclesPer20ms);
    }
    return device.speaker().samples16();
}

// The parameter is the hardware rate in Hz; the stream itself stays at 16 kHz.
class MediaCoreAudioPlay : public ::testing::TestWithParam<int> {};

TEST_P(MediaCoreAudioPlay, OneKilohertzToneReachesTheSpeakerWhole)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    const int rate = GetParam();
    SetHardware(rate, rate / 100);  // 10 ms cycles
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
    // No wait is needed here: the playback event has already been raised when DOMC_OpenPlayback
    // returns. The capture tests have to wait for theirs.
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].result, 0);
    const Samples out = PlayTone(8000, 3);
    ASSERT_GT(out.size(), static_cast<size_t>(rate * 2));
    // Skip the start-up; then every 10 ms window carries the tone at its level.
    const size_t window = static_cast<size_t>(rate / 100);
    // Cuts 200 ms from both ends, which is 3200 samples at 16 kHz and 9600 at 48 kHz.
    const size_t from = static_cast<size_t>(rate / 5), to = out.size() - static_cast<size_t>(rate / 5);
    for (size_t at = from; at + window <= to; at += window) {
        const double rms = codectest::Rms(out.data() + at, window);
        // A sine of amplitude 8000 has an RMS of about 5657, and a 10 ms window holds ten whole
        // periods, so the level does not depend on where the window starts. A window that is half
        // silent would drop to about 4000 and fail.
        ASSERT_NEAR(rms, 8000 / std::sqrt(2.0), 600) << "window at " << at << " of " << rate << " Hz";
    }
    // One full second puts 1000 Hz and 1700 Hz on whole numbers of cycles, so the tone does not
    // leak into the frequency it is compared with.
    const size_t n = static_cast<size_t>(rate);
    const double on = codectest::PowerAt(out, from, n, 1000, rate);
    const double off = codectest::PowerAt(out, from, n, 1700, rate);
    // Unnormalised power of a sine is (amplitude * n / 2) squared; for 16000 samples that is
    // 64,000,000 squared.
    const double expected = std::pow(8000.0 * static_cast<double>(n) / 2, 2);
    EXPECT_NEAR(10 * std::log10(on / expected), 0.0, 1.0) << "at its level";
    // The floor of 1.0 keeps the division defined when there is no power at all at 1700 Hz.
    EXPECT_GT(10 * std::log10(on / std::max(off, 1.0)), 40.0) << "a clean tone";
    const auto segments = AudioDevice::shared().speaker().segments();
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(static_cast<int>(segments.back().format.sampleRate), rate);
    EXPECT_EQ(segments.back().route, "Speaker");
    DOMC_Release();
}

INSTANTIATE_TEST_SUITE_P(HardwareRates, MediaCoreAudioPlay, ::testing::Values(16000, 48000));

std::string WriteToneWav(const std::string& name, int seconds)
{
    plat::WavData wav;
    wav.sampleRate = 16000;
    wav.channels = 1;
    wav.samples = codectest::Sine(440, 16000, 1, 16000 * seconds, 6000);
    // A 440 Hz sine at 16 kHz repeats exactly every 400 samples, so a shift by that much would go
    // unseen. Overwriting every 97th sample (97 becomes 97, 3007 becomes 7) makes lost or moved
    // samples show up in the exact comparison.
    for (size_t i = 0; i < wav.samples.size(); i += 97) wav.samples[i] = static_cast<int16_t>(i % 3000);  // a mark
    const std::string path = plat::test::ProcessTempDir() + name;
    EXPECT_TRUE(plat::writeWav(path, wav));
    return path;
}

class MediaCoreAudioCapture : public ::testing::TestWithParam<int> {};

TEST_P(MediaCoreAudioCapture, CapturedWavArrivesInBlocks)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    const int rate = GetParam();
    // 333 frames divide neither the 320 nor the 960 frames of a 20 ms block, so blocks have to be
    // put together across device cycles.
    SetHardware(rate, 333);  // an odd cycle length
    auto& device = AudioDevice::shared();
    const std::string path = WriteToneWav("capture.wav", 1);
    ASSERT_TRUE(device.microphone().setWavFile(path));
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    // The capture event can come after the open call has returned, so its record is read only once
    // it is there.
    ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
    const auto fmt = mctest::RecordAs<DOMC_AUDIO_FORMAT>(rec.events()[0]);
    EXPECT_EQ(rec.events()[0].result, 0);
    EXPECT_EQ(fmt.iDeviceState, 0);
    EXPECT_EQ(fmt.dwSampleRate, static_cast<uint32_t>(rate)) << "the format the device delivers";
    EXPECT_EQ(fmt.dwChannels, 1u);
    EXPECT_EQ(fmt.dwBitsPerSample, 16u);
    uint8_t on = 1;
    ASSERT_EQ(DOMC_MediaCoreOption(0, &on, 1), 0);
    // 16000 / 333 + 10 is 58 cycles or 19314 frames; at 48 kHz it is 154 cycles or 51282 frames.
    // Both run past the one second in the file.
    device.pump(rate / 333 + 10);  // a second and a bit
    Samples got;
    for (auto& d : rec.data(DOMC_DATA_AUDIO)) {
        // Block length follows the hardware rate, not the 16 kHz asked for: 640 bytes at 16 kHz,
        // 1920 at 48 kHz.
        EXPECT_EQ(d.bytes.size(), static_cast<size_t>(rate / 50 * 2)) << "20 ms blocks";
        auto s = mctest::AsSamples(d.bytes);
        got.insert(got.end(), s.begin(), s.end());
    }
    ASSERT_GE(got.size(), static_cast<size_t>(rate * 9 / 10));
    const auto wav = plat::readWav(path);
    if (rate == 16000) {
        // With equal rates nothing is resampled, so samples must match exactly. The limit of 16000
        // is the length of the file; what is captured after it has no counterpart.
        for (size_t i = 0; i < 16000 && i < got.size(); ++i) ASSERT_EQ(got[i], wav->samples[i]) << "sample " << i;
    } else {
        // At 48 kHz the file is resampled, so only its spectrum is compared. Half a second from
        // 100 ms on holds 220 whole cycles of 440 Hz and 650 of 1300 Hz.
        const double tone = codectest::PowerAt(got, 4800, 24000, 440, rate);
        const double other = codectest::PowerAt(got, 4800, 24000, 1300, rate);
        EXPECT_GT(10 * std::log10(tone / std::max(other, 1.0)), 20.0) << "the tone at 48 kHz";
    }
    DOMC_Release();
}

INSTANTIATE_TEST_SUITE_P(HardwareRates, MediaCoreAudioCapture, ::testing::Values(16000, 48000));

// Plays a voiced signal on the queue path with an echo heard by the microphone and
// returns the level of what capture delivers after option 33, relative to the echo.
double QueueEcho(bool cancel)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    SetHardware(16000, 160);
    auto& device = AudioDevice::shared();
    device.microphone().setSilence();
    device.microphone().setEcho(40, 0.5);
    Recorder rec;
    uint32_t four = 4, flag = cancel ? 1 : 0, off = 0;
    // The value 4 in options 22 and 35 puts playback and capture on audio queues instead of the
    // voice unit. Both are set before DOMC_Init.
    DOMC_MediaCoreOption(22, &four, 4);
    DOMC_MediaCoreOption(35, &four, 4);
    EXPECT_EQ(DOMC_Init(0), 0);
    // Only option 13, echo cancellation, differs between the two runs. Options 15 and 11 are off
    // in both, so a change of level can be put down to cancellation.
    DOMC_MediaCoreOption(13, &flag, 4);
    DOMC_MediaCoreOption(15, &off, 4);
    DOMC_MediaCoreOption(11, &off, 4);
    EXPECT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
    EXPECT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    EXPECT_TRUE(rec.waitFor([&] { return rec.events().size() == 2; }));
    for (auto& e : rec.events()) EXPECT_EQ(e.result, 0) << e.event;
    uint8_t on = 1;
    DOMC_MediaCoreOption(0, &on, 1);
    Samples processed, raw;
    rec.onData = [&](uint32_t type, const uint8_t* data, uint32_t length, uint64_t, uint64_t) {
        if (type != DOMC_DATA_AUDIO) return;
        std::vector<int16_t> block(length / 2);
        std::memcpy(block.data(), data, length);
        // Option 33 works on the block in place, so the raw copy has to be taken before that call.
        raw.insert(raw.end(), block.begin(), block.end());
        DOMC_MediaCoreOption(33, block.data(), length);
        processed.insert(processed.end(), block.begin(), block.end());
    };
    uint32_t stream = 0;
    EXPECT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 1, &stream), 0);
    const Samples far = codectest::Voiced(16000, 16000 * 5);
    for (size_t at = 0; at + 320 <= far.size(); at += 320) {
        DOMC_WritePlaybackStream(stream, codectest::AsBytes(far) + at * 2, 640);
        // Two cycles of 160 frames consume exactly the 320 samples of one block.
        if (at >= 640) device.pump(2);
    }
    // The handler refers to the two sample vectors, which are declared after the recorder and
    // destroyed before it, so it is removed before they go.
    rec.onData = nullptr;
    DOMC_Release();
    // Only what follows the first four seconds is measured, which gives the canceller time to
    // adapt.
    const size_t from = 16000 * 4;
    // EXPECT is used throughout because an ASSERT macro can only return from a void function.
    EXPECT_GT(processed.size(), from + 8000);
    const double echo = codectest::Rms(raw.data() + from, processed.size() - from);
    EXPECT_GT(echo, 500.0) << "the microphone hears the loudspeaker";
    return codectest::Rms(processed.data() + from, processed.size() - from) / echo;
}

TEST(MediaCoreAudioQueues, EchoWithCancellation)
{
    // -10 dB means that less than about 0.32 of the echo's level may remain.
    EXPECT_LT(20 * std::log10(QueueEcho(true)), -10.0);
}

TEST(MediaCoreAudioQueues, EchoWithoutCancellation)
{
    // With the switches off, option 33 must leave the level within 5 percent of what came in.
    EXPECT_NEAR(QueueEcho(false), 1.0, 0.05);
}

// One row of the route table: the value for option 22, the playback device (0 loudspeaker, 1
// earpiece), whether a headset is plugged in, and the route expected. A headset wins over either
// device.
struct RouteCase {
    const char* name;
    uint32_t mode;
    uint32_t device;
    bool headset;
    const char* route;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class MediaCoreAudioRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(MediaCoreAudioRoute, Table)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    const RouteCase& c = GetParam();
    SetHardware(16000, 160);
    if (c.headset) AudioSession::shared().plugHeadset();
    // The option entry takes a writable buffer for reading and setting alike, so the constant row
    // needs the cast.
    DOMC_MediaCoreOption(22, const_cast<uint32_t*>(&c.mode), 4);
    ASSERT_EQ(DOMC_Init(0), 0);
    Recorder rec;
    // The session may become active only after DOMC_Init has returned; playback is opened once it
    // has.
    ASSERT_TRUE(rec.waitFor([] { return AudioSession::shared().active(); }));
    ASSERT_EQ(DOMC_OpenPlayback(c.device, 1, 16000, 16, 320, 0), 0);
    EXPECT_EQ(AudioSession::shared().currentRoute(), c.route);
    if (c.headset) {
        AudioSession::shared().unplugHeadset();
        // The loudspeaker is expected even in the row that opened device 1, so unplugging does not
        // fall back to the earpiece.
        EXPECT_EQ(AudioSession::shared().currentRoute(), "Speaker") << "unplugged during the call";
        AudioSession::shared().plugHeadset();
        EXPECT_EQ(AudioSession::shared().currentRoute(), "Headphones");
    }
    AudioDevice::shared().pump(3);
    // Counts frames really played on the route, which the route name alone would not prove.
    EXPECT_GT(AudioDevice::shared().speaker().framesOnRoute(c.headset ? "Headphones" : c.route), 0u);
    DOMC_Release();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, MediaCoreAudioRoute,
    ::testing::Values(RouteCase{"UnitSpeaker", 0, 0, false, "Speaker"},
                      RouteCase{"UnitEarpiece", 0, 1, false, "Receiver"},
                      RouteCase{"UnitHeadsetDevice0", 0, 0, true, "Headphones"},
                      RouteCase{"UnitHeadsetDevice1", 0, 1, true, "Headphones"},
                      RouteCase{"QueueSpeaker", 4, 0, false, "Speaker"},
                      RouteCase{"QueueEarpiece", 4, 1, false, "Receiver"},
                      RouteCase{"QueueHeadset", 4, 0, true, "Headphones"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST(MediaCoreAudioFallback, FailingUnitPutsBothDirectionsOnQueues)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    SetHardware(16000, 160);
    auto& device = AudioDevice::shared();
    device.microphone().setTone(700, 0.2);
    // Only the voice unit fails and no queue option is set, so the queues found below come from
    // the module's own fallback.
    plat::MediaFaults::fail("VoiceProcessingUnit.initialize", -66, -1);
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_TRUE(rec.waitFor([&] { return rec.events().size() == 2; }));
    for (auto& e : rec.events()) EXPECT_EQ(e.result, 0) << e.event;
    // One queue per direction: the failed unit is shared, so capture has to move along with
    // playback.
    EXPECT_EQ(plat::MediaJournal::entries("AudioQueue.newOutput").size(), 1u);
    EXPECT_EQ(plat::MediaJournal::entries("AudioQueue.newInput").size(), 1u);
    EXPECT_TRUE(rec.logged("***Init audio unit graph failed, error:-66"));
    uint8_t on = 1;
    DOMC_MediaCoreOption(0, &on, 1);
    const Samples out = PlayTone(8000, 1);
    // One second of tone pumps 96 cycles of 160 frames, 15360 samples, so the 8000 samples from
    // 4000 on lie inside the output. A full tone would read about 5657.
    EXPECT_GT(codectest::Rms(out.data() + 4000, 8000), 4000.0) << "played through the output queue";
    EXPECT_GT(rec.dataCount(DOMC_DATA_AUDIO), 20u) << "captured through the input queue";
    DOMC_Release();
    // Faults are process-wide and would reach the next test in the same process.
    plat::MediaFaults::clear();
}

// One row names the call made to fail, the device event that must report it and the result it
// carries: 10500 for capture, 23 for playback.
struct QueueFailure {
    const char* name;
    const char* call;
    uint32_t event;
    int32_t result;
};

void PrintTo(const QueueFailure& c, std::ostream* os) { *os << c.name; }

class MediaCoreAudioQueueFailure : public ::testing::TestWithParam<QueueFailure> {};

TEST_P(MediaCoreAudioQueueFailure, Reported)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_audio");
    SetHardware(16000, 160);
    const QueueFailure& c = GetParam();
    plat::MediaFaults::fail(c.call, -50, -1);
    uint32_t four = 4;
    DOMC_MediaCoreOption(22, &four, 4);
    DOMC_MediaCoreOption(35, &four, 4);
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    // The return value of the open call is not checked, because the failure is reported through
    // the event.
    if (c.event == DOMC_EVENT_PLAYBACK) DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0);
    else DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0);
    ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
    EXPECT_EQ(rec.events()[0].event, c.event);
    EXPECT_EQ(rec.events()[0].result, c.result);
    if (c.event == DOMC_EVENT_AUDIO_CAPTURE) {
        uint8_t on = 1;
        // Result 2 comes back although the module is initialised: it also answers a capture
        // control when no capture queue exists.
        EXPECT_EQ(DOMC_MediaCoreOption(0, &on, 1), 2) << "no queue to control";
    }
    DOMC_Release();
    plat::MediaFaults::clear();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MediaCoreAudioQueueFailure,
    ::testing::Values(QueueFailure{"InputQueue", "AudioQueue.newInput", DOMC_EVENT_AUDIO_CAPTURE, 10500},
                      QueueFailure{"InputDescription", "AudioQueue.getStreamDescription", DOMC_EVENT_AUDIO_CAPTURE, 10500},
                      QueueFailure{"OutputQueue", "AudioQueue.newOutput", DOMC_EVENT_PLAYBACK, 23},
                      QueueFailure{"OutputBuffer", "AudioQueue.allocateBuffer", DOMC_EVENT_PLAYBACK, 23}),
    [](const testing::TestParamInfo<QueueFailure>& info) { return std::string(info.param.name); });

}  // namespace
