// The audio and camera stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "platform/foundation/testsupport/temp_dir.h"
#include "platform/core/dispatch.h"
#include "platform/media/audio_device.h"
#include "platform/media/audio_session.h"
#include "platform/media/audio_unit.h"
#include "platform/media/capture.h"
#include "platform/media/media_journal.h"

namespace plat {
namespace {

// Checks which setting decides the route. The fourth case has a headset win over the speaker
// override, and the second and third reach the speaker from PlayAndRecord by option and by
// override.
TEST(AudioSessionStandIn, RouteTable)
{
    using C = AudioSession::Category;
    using P = AudioSession::PortOverride;
    struct Case {
        C category;
        std::uint32_t options;
        P port;
        bool headset;
        const char* route;
    } cases[] = {
        {C::PlayAndRecord, 0, P::None, false, "Receiver"},
        {C::PlayAndRecord, AudioSession::kOptionDefaultToSpeaker, P::None, false, "Speaker"},
        {C::PlayAndRecord, 0, P::Speaker, false, "Speaker"},
        {C::PlayAndRecord, 0, P::Speaker, true, "Headphones"},
        {C::Playback, 0, P::None, false, "Speaker"},
    };
    auto& s = AudioSession::shared();
    for (auto& c : cases) {
        // The session is shared by the whole process, so without the reset a headset or override
        // from one case would carry into the next.
        s.reset();
        s.setCategory(c.category, c.options);
        s.overrideOutputAudioPort(c.port);
        if (c.headset) s.plugHeadset();
        EXPECT_EQ(s.currentRoute(), c.route);
    }
    s.reset();
    std::vector<int> reasons;
    const int id = s.addRouteChangeListener([&](int r) { reasons.push_back(r); });
    s.plugHeadset();
    s.unplugHeadset();
    s.removeRouteChangeListener(id);
    s.plugHeadset();
    // 1 stands for the plug and 2 for the unplug. The second plug comes after the listener was
    // removed, so a third entry would mean the removal had no effect.
    EXPECT_EQ(reasons, (std::vector<int>{1, 2}));
    s.setCategory(C::PlayAndRecord);
    s.overrideOutputAudioPort(P::Speaker);
    // The category equals the one already set, so the act of setting it must drop the override,
    // not a change of value.
    s.setCategory(C::PlayAndRecord);
    EXPECT_EQ(s.portOverride(), P::None) << "a new category drops the override";
}

TEST(AudioDeviceStandIn, UnitRendersEachCycleWithoutEcho)
{
    auto& device = AudioDevice::shared();
    device.reset();
    device.setHardwareRate(16000);
    device.setFloatSamples(true);
    device.setCycleFrames(37);
    device.microphone().setTone(1000, 0.5);
    // The echo is at full level, so output leaking into the microphone signal would shift samples
    // by up to 8192, far beyond the tolerance of 2 used below.
    device.microphone().setEcho(5, 1.0);
    int error = 0;
    auto unit = VoiceProcessingUnit::create(&error);
    ASSERT_TRUE(unit);
    // Refused because `unit` is still alive; the last check of the test succeeds only after
    // unit.reset().
    EXPECT_FALSE(VoiceProcessingUnit::create(&error));
    EXPECT_EQ(error, kAudioErrInUse) << "one instance";
    const AudioStreamFormat client{16000, 1, 16, false};
    EXPECT_EQ(unit->setStreamFormat(VoiceProcessingUnit::Scope::Input, 0, AudioStreamFormat{44100, 1, 16, false}),
              kAudioErrFormatNotSupported);
    // Bus 0 is playback and bus 1 capture. The input scope of bus 0 is the side the callback
    // fills, and the output scope of bus 1 is the side render() reads from.
    ASSERT_EQ(unit->setStreamFormat(VoiceProcessingUnit::Scope::Input, 0, client), 0);
    ASSERT_EQ(unit->setStreamFormat(VoiceProcessingUnit::Scope::Output, 1, client), 0);
    unit->enableIO(VoiceProcessingUnit::Scope::Input, 1, true);
    std::vector<std::int16_t> heard;
    int cycles = 0;
    unit->setRenderCallback([&](std::uint32_t frames, void* data, std::uint32_t bytes) {
        ++cycles;
        std::vector<std::int16_t> mic(frames);
        // Two bytes for each 16-bit mono sample. A failed ASSERT here leaves only the lambda, and
        // the test body carries on.
        ASSERT_EQ(unit->render(1, frames, mic.data(), frames * 2), 0);
        heard.insert(heard.end(), mic.begin(), mic.end());
        ASSERT_EQ(bytes, frames * 2);
        auto* out = static_cast<std::int16_t*>(data);
        for (std::uint32_t i = 0; i < frames; ++i) out[i] = 8192;  // a quarter of full scale
    });
    ASSERT_EQ(unit->initialize(), 0);
    ASSERT_EQ(unit->start(), 0);
    // Ten cycles of 37 frames give the 370 samples expected below.
    device.pump(10);
    EXPECT_EQ(cycles, 10);
    ASSERT_EQ(heard.size(), 370u);
    for (size_t i = 0; i < heard.size(); ++i) {
        // A 1000 Hz tone at 16000 Hz repeats every 16 samples. At i = 4 the sine is 1, so 0.5 *
        // 32768 = 16384 is expected.
        const double expected = 0.5 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000) * 32768;
        ASSERT_NEAR(heard[i], expected, 2.0) << "the tone, no echo, at " << i;
    }
    auto seg = device.speaker().segments();
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_TRUE(seg[0].format.isFloat);
    // The callback's 8192 divided by 32768 is 0.25, in float because the device was set to float
    // samples.
    EXPECT_FLOAT_EQ(seg[0].samples[100], 0.25f);
    unit->stop();
    device.pump(2);
    EXPECT_EQ(cycles, 10) << "stopped";
    unit.reset();
    EXPECT_TRUE(VoiceProcessingUnit::create(&error)) << "a new one once the first is gone";
}

TEST(AudioDeviceStandIn, QueuesConvertRatesAndHearTheEcho)
{
    auto& device = AudioDevice::shared();
    device.reset();
    device.setHardwareRate(48000);
    device.setCycleFrames(480);
    device.microphone().setSilence();
    device.microphone().setEcho(20, 0.5);
    int error = 0;
    // One device cycle is 480 frames at 48 kHz, or 10 ms. In this format that is 160 samples, or
    // 320 bytes, the size of each buffer allocated below.
    const AudioStreamFormat q{16000, 1, 16, false};
    int outCalls = 0;
    auto out = AudioQueue::newOutput(
        q,
        [&](AudioQueue& queue, AudioQueue::Buffer* b) {
            ++outCalls;
            auto* s = reinterpret_cast<std::int16_t*>(b->data.data());
            for (std::uint32_t i = 0; i < b->capacity / 2; ++i) s[i] = 10000;
            // byteSize says how much of the buffer is filled, so it is set before the buffer goes
            // back to the queue.
            b->byteSize = b->capacity;
            queue.enqueueBuffer(b);
        },
        &error);
    ASSERT_TRUE(out);
    std::vector<std::int16_t> heard;
    auto in = AudioQueue::newInput(
        q,
        [&](AudioQueue& queue, AudioQueue::Buffer* b) {
            auto* s = reinterpret_cast<std::int16_t*>(b->data.data());
            heard.insert(heard.end(), s, s + b->byteSize / 2);
            queue.enqueueBuffer(b);
        },
        &error);
    ASSERT_TRUE(in);
    // Both queues need buffers before they start, because the callbacks only refill or read a
    // buffer already in circulation and enqueue it again.
    for (int i = 0; i < 2; ++i) {
        AudioQueue::Buffer* b = nullptr;
        ASSERT_EQ(out->allocateBuffer(320, &b), 0);
        b->byteSize = b->capacity;
        out->enqueueBuffer(b);
        ASSERT_EQ(in->allocateBuffer(320, &b), 0);
        in->enqueueBuffer(b);
    }
    out->start();
    in->start();
    device.pump(20);  // 200 ms
    // 200 ms hold 20 buffers of 10 ms and 3200 samples at 16 kHz. The bounds of 15 and 2800 leave
    // room for buffers still under way.
    EXPECT_GT(outCalls, 15);
    ASSERT_GT(heard.size(), 2800u) << "16 kHz from a 48 kHz device";
    // Sample 100 is 6.25 ms in, ahead of the echo's delay. Sample 2000 is 125 ms in, well after
    // it, where 10000 * 0.5 = 5000.
    EXPECT_EQ(heard[100], 0) << "before the echo arrives";
    EXPECT_NEAR(heard[2000], 5000, 300) << "the output's echo at half level";
    // The default count of 1 is used up by the next newInput call, so the fault does not reach
    // later tests.
    MediaFaults::fail("AudioQueue.newInput", -7);
    EXPECT_FALSE(AudioQueue::newInput(q, [](AudioQueue&, AudioQueue::Buffer*) {}, &error));
    EXPECT_EQ(error, -7);
    EXPECT_FALSE(MediaJournal::entries("AudioQueue.newInput 16000 1 16").empty());
    // The callbacks refer to locals of this test while the shared device lives on, so both queues
    // are disposed of before those locals go.
    out->dispose();
    in->dispose();
}

TEST(AudioDeviceStandIn, SpeakerWritesWavAndRealTimeThreadStops)
{
    auto& device = AudioDevice::shared();
    device.reset();
    device.setHardwareRate(8000);
    device.setCycleFrames(80);
    device.start();
    // The device now runs on its own thread, so the test waits for three more cycles, about 10 ms
    // each at 80 frames and 8000 Hz, instead of sleeping for a fixed time.
    const auto before = device.cyclesRun();
    while (device.cyclesRun() < before + 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Stopped before the file is written, so the speaker's recording cannot grow between writing
    // it and comparing the sizes.
    device.stop();
    const std::string path = plat::test::ProcessTempDir() + "speaker.wav";
    ASSERT_TRUE(device.speaker().writeWav(path));
    auto wav = readWav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sampleRate, 8000);
    EXPECT_EQ(wav->samples.size(), device.speaker().samples16().size());
}

TEST(CameraStandIn, SyntheticBuffersCarryNumbersAndPadding)
{
    // `planes` is 0 for the packed formats, although plane 0 can still be asked for. `row0` is the
    // row's bytes plus 6 of padding, 774 for BGRA. `step` and `offset` pick the byte read from
    // each pixel: for 2vuy every second byte from 1, which is the luma.
    struct Case {
        std::uint32_t format;
        size_t planes;
        size_t row0;
        int step, offset;
    } cases[] = {
        {kPixelFormat420v, 2, 192 + 6, 1, 0},
        {kPixelFormatY420, 3, 192 + 6, 1, 0},
        {kPixelFormatBGRA, 0, 192 * 4 + 6, 4, 1},
        {kPixelFormat2vuy, 0, 192 * 2 + 6, 2, 1},
    };
    for (auto& c : cases) {
        auto pb = makeSyntheticBuffer(c.format, 192, 144, 1234, 6);
        ASSERT_TRUE(pb);
        EXPECT_EQ(pb->planeCount(), c.planes);
        EXPECT_EQ(pb->bytesPerRowOfPlane(0), c.row0);
        EXPECT_EQ(syntheticFrameNumber(pb->baseAddressOfPlane(0), pb->bytesPerRowOfPlane(0), 192, 144, c.step, c.offset),
                  1234);
    }
    EXPECT_EQ(syntheticFrameNumber(nullptr, 0, 0, 0), -1);
    EXPECT_FALSE(makeSyntheticBuffer(fourcc("abcd"), 192, 144, 0, 0));
}

TEST(CameraStandIn, SessionFirstFrameAndPumps)
{
    // `atStart` is the number of frames that must have arrived by the time startRunning() returns.
    struct Case {
        CameraSpec::FirstFrame mode;
        int delayMs;
        size_t atStart;
    } cases[] = {{CameraSpec::FirstFrame::AtOnce, 0, 1}, {CameraSpec::FirstFrame::Never, 0, 0},
                 {CameraSpec::FirstFrame::Late, 30, 0}};
    for (auto& c : cases) {
        CameraSpec spec;
        spec.firstFrame = c.mode;
        spec.firstFrameDelayMs = c.delayMs;
        CameraSystem::shared().setDevices({spec});
        CameraSystem::shared().setRefusedPixelFormats({kPixelFormat420v});
        auto session = CaptureSession::create();
        auto input = CaptureDeviceInput::deviceInputWithDevice(CameraSystem::shared().defaultDevice());
        auto output = VideoDataOutput::create();
        EXPECT_THROW(output->setPixelFormat(kPixelFormat420v), std::invalid_argument);
        output->setPixelFormat(kPixelFormatBGRA);
        auto queue = std::make_shared<DispatchQueue>("frames");
        // Atomic because the test thread polls it while the queue delivers; `numbers` is read only
        // after the sync below.
        std::atomic<int> got{0};
        std::vector<std::uint32_t> numbers;
        output->setSampleBufferDelegate(
            [&](const SampleBuffer& sb) {
                EXPECT_TRUE(queue->isCurrent());
                numbers.push_back(sb.frameNumber);
                ++got;
            },
            queue);
        session->setSessionPreset("low");
        session->addInput(input);
        session->addOutput(output);
        session->startRunning();
        EXPECT_EQ(static_cast<size_t>(got), c.atStart);
        // The late frame has to arrive before the pumps, so that it takes number 0 and the total
        // comes to 1 + 3.
        if (c.mode == CameraSpec::FirstFrame::Late) {
            while (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        session->pumpFrames(3);
        session->stopRunning();
        // Pumping a stopped session must add nothing, so the count stays at first + 3.
        session->pumpFrames(3);
        // The empty block runs behind the deliveries already queued, so `numbers` is complete when
        // it is checked.
        queue->sync([] {});
        const size_t first = c.mode == CameraSpec::FirstFrame::Never ? 0 : 1;
        ASSERT_EQ(numbers.size(), first + 3);
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);
    }
    // The devices and refused formats are process-wide and would otherwise stay set for later
    // tests.
    CameraSystem::shared().reset();
}

}  // namespace
}  // namespace plat
