// The module's threads against each other: the main thread during a slow camera open,
// and (under ThreadSanitizer) writers against the mix, playback closed mid-render and a
// camera closed while frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediacore/AudioDataCenter.h"
#include "coresdk/libmediacore/LocalVideoView.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediacore/testsupport/MediaCoreTestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/audio_device.h"
#include "platform/media/capture.h"

namespace {

using mctest::Recorder;

// Counts the preview callbacks and checks in both that they run on the main thread. The counters
// are atomic, so another thread may poll them. hadSession is a plain bool set before inits is
// raised, so a reader that has seen the count also sees the flag.
class PreviewView : public ILocalVideoView {
public:
    void OnLocalVideoInit(const std::shared_ptr<plat::CaptureSession>& session) override
    {
        EXPECT_TRUE(plat::MainLoop::main().isMainThread());
        hadSession = session != nullptr;
        ++inits;
    }
    void OnLocalVideoRelease() override
    {
        EXPECT_TRUE(plat::MainLoop::main().isMainThread());
        ++releases;
    }
    std::atomic<int> inits{0}, releases{0};
    bool hadSession = false;
};

// The view crosses the C interface as a 64-bit integer, which keeps nothing alive, so the caller's
// view must outlast the module's use of it. A failed ASSERT leaves this helper but not the test
// that called it.
void SetView(PreviewView* view)
{
    DOMC_VIDEO_VIEW v{32, reinterpret_cast<uint64_t>(view), 0, 0, 352, 288, 0};
    ASSERT_EQ(DOMC_MediaCoreOption(20, &v, sizeof(v)), 0);
}

// A negative delay selects a camera that sends no first frame, while zero or more selects one that
// is late by that many milliseconds. Call it before the open, since it replaces the device list.
void LateCamera(int delayMs)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_threads");
    plat::CameraSpec cam;
    cam.firstFrame = delayMs < 0 ? plat::CameraSpec::FirstFrame::Never : plat::CameraSpec::FirstFrame::Late;
    cam.firstFrameDelayMs = delayMs;
    plat::CameraSystem::shared().setDevices({cam});
}

// The test thread plays the main thread, so the view's callbacks run while runUntil pumps the
// loop. Between the two waits it calls into the module while the open still waits for its frame. A
// call that blocked on that open would hold up the main thread for as long as the camera does.
TEST(MediaCoreVideoDeadlock, MainThreadCallsDuringASlowOpenReturn)
{
    auto& loop = plat::MainLoop::main();
    loop.bindToCurrentThread();
    // The delay leaves 1.5 seconds in which the calls below overlap the open.
    LateCamera(1500);
    PreviewView view;
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    SetView(&view);
    ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 100, 0), 0);
    // The open waits for the main thread, then for the late first frame.
    ASSERT_TRUE(loop.runUntil([&] { return view.inits == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(view.hadSession);
    uint8_t on = 1;
    EXPECT_EQ(DOMC_MediaCoreOption(1, &on, 1), 0);
    // Setting the same view again in the middle of the open must return too, and still lead to a
    // single release below.
    SetView(&view);
    EXPECT_EQ(DOMC_CloseVideoCapture(), 0);
    // The open gives up, and the slot is torn down when it returns.
    ASSERT_TRUE(loop.runUntil(
        [&] { return view.releases == 1 && plat::CameraSystem::shared().runningSessions().empty(); },
        std::chrono::seconds(10)));
    EXPECT_TRUE(rec.events().empty()) << "a closed slot reports no open";
    EXPECT_EQ(DOMC_Release(), 0);
}

// The loop is left unpumped until Release has returned, so the open's request to the main thread
// stays queued. A Release that waited for that request to finish would hang here.
TEST(MediaCoreVideoDeadlock, ReleaseWhileTheOpenWaitsForTheMainThread)
{
    auto& loop = plat::MainLoop::main();
    loop.bindToCurrentThread();
    LateCamera(0);
    PreviewView view;
    ASSERT_EQ(DOMC_Init(0), 0);
    SetView(&view);
    ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 100, 0), 0);
    // This recorder serves for its waitFor alone. loop.runUntil would run the very task the test
    // needs to see queued.
    Recorder rec;
    ASSERT_TRUE(rec.waitFor([&] { return loop.pendingTasks() > 0; }, 10000)) << "the open asks the main thread";
    EXPECT_EQ(DOMC_Release(), 0) << "returns without the main thread";
    // Runs whatever is still queued. The open's task may be there, but it must no longer reach the
    // view.
    loop.drain();
    EXPECT_EQ(view.inits, 0) << "the abandoned call does not run";
}

// Four writers, one mixing thread and one thread that polls stream state share the mixer. What the
// threads do to each other is left to ThreadSanitizer; the closing check just asks that no stream
// holds more than its capacity.
TEST(MediaCoreThreads, MixerWritesMixingAndTakeStreamLow)
{
    CAudioDataCenter mixer;
    mixer.SetFormat(1, 16000, 16, 320);
    int32_t streams[4];
    for (auto& s : streams) ASSERT_EQ(mixer.AddStream(1, 16000, 16, &s), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            // 160 samples of 2 bytes make the 320 bytes written each time, 10 ms at 16000 Hz. The
            // levels run from 1000 to 4000, so even their sum of 10000 fits in 16 bits.
            std::vector<int16_t> pcm(160, static_cast<int16_t>(1000 * (w + 1)));
            for (int i = 0; i < 2000; ++i) mixer.WriteStream(streams[w], reinterpret_cast<uint8_t*>(pcm.data()), 320);
        });
    }
    threads.emplace_back([&] {
        std::vector<int16_t> out(320);
        while (!stop) mixer.Mix(-1, reinterpret_cast<uint8_t*>(out.data()), 640);
    });
    threads.emplace_back([&] {
        while (!stop)
            for (auto s : streams) {
                mixer.TakeStreamLow(s);
                mixer.GetStreamState(s);
            }
    });
    // The writers are threads 0 to 3 and end by themselves. The other two loop until stop, so it
    // is raised after the writers are done and contention lasts through all their writes.
    for (int w = 0; w < 4; ++w) threads[static_cast<size_t>(w)].join();
    stop = true;
    for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
    for (auto s : streams) EXPECT_LE(mixer.GetStreamDataSize(s), mixer.GetStreamCapacity(s));
}

// Capture and playback share one unit, so closing playback must detach it from a unit that goes on
// rendering. Eight rounds give the close many chances to land inside a render.
TEST(MediaCoreThreads, PlaybackClosedMidRender)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_threads");
    auto& device = plat::AudioDevice::shared();
    device.setHardwareRate(16000);
    device.setCycleFrames(32);  // 2 ms cycles
    device.microphone().setTone(400, 0.2);
    Recorder rec(false);
    // As the media centre does: each captured block through the effects on the audio thread.
    rec.onData = [](uint32_t type, const uint8_t* data, uint32_t length, uint64_t, uint64_t) {
        if (type != DOMC_DATA_AUDIO) return;
        std::vector<uint8_t> block(data, data + length);
        DOMC_MediaCoreOption(33, block.data(), length);
    };
    ASSERT_EQ(DOMC_Init(0), 0);
    ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_TRUE(rec.waitFor([&] { return !rec.events().empty(); }));
    uint8_t on = 1;
    DOMC_MediaCoreOption(0, &on, 1);
    device.start();
    std::atomic<bool> stop{false};
    // The writer runs across all the rounds, so some writes fall between a close and the next
    // open. Their result is ignored for that reason.
    std::thread writer([&] {
        std::vector<int16_t> pcm(160, 3000);
        while (!stop) {
            DOMC_WritePlaybackStream(0, reinterpret_cast<uint8_t*>(pcm.data()), 320);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 8; ++round) {
        ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
        uint32_t index = 0;
        ASSERT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 1, &index), 0);
        // 15 ms spans about seven of the 2 ms cycles, so rendering is under way when the close
        // comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ASSERT_EQ(DOMC_ClosePlayback(), 0);  // while the shared unit renders for capture
    }
    // The baseline is taken after the last close, so the blocks counted next, at least four, were
    // recorded with playback gone.
    const size_t before = rec.dataCount(DOMC_DATA_AUDIO);
    EXPECT_TRUE(rec.waitFor([&] { return rec.dataCount(DOMC_DATA_AUDIO) > before + 3; }))
        << "capture goes on after playback closed";
    stop = true;
    writer.join();
    ASSERT_EQ(DOMC_CloseAudioCapture(), 0);  // while the unit renders
    device.stop();
    DOMC_Release();
}

// Uses slot 1, which delivers without the switch-on option that slot 0 needs.
TEST(MediaCoreThreads, CameraClosedWhileFramesArrive)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_threads");
    plat::CameraSystem::shared().setDevices({plat::CameraSpec{}});
    Recorder rec;
    ASSERT_EQ(DOMC_Init(0), 0);
    for (int round = 0; round < 4; ++round) {
        // The recorder lives through all four rounds, so each open waits for one event more than
        // there were before it.
        const size_t events = rec.events().size();
        ASSERT_EQ(DOMC_OpenVideoSlot(1, 0, 192, 144, 25, 100, 0), 0);
        ASSERT_TRUE(rec.waitFor([&] { return rec.events().size() == events + 1; }));
        auto sessions = plat::CameraSystem::shared().runningSessions();
        ASSERT_EQ(sessions.size(), 1u);
        std::atomic<bool> stop{false};
        std::thread pumper([&] {
            while (!stop) sessions[0]->pumpFrames(1);
        });
        const size_t frames = rec.dataCount(DOMC_DATA_VIDEO);
        ASSERT_TRUE(rec.waitFor([&] { return rec.dataCount(DOMC_DATA_VIDEO) > frames + 5; }));
        ASSERT_EQ(DOMC_CloseVideoSlot(1), 0);
        // The pumper stops after the close has returned, so frames keep coming before, during and
        // after it. Joining within the round also keeps sessions and stop alive for as long as the
        // thread uses them.
        stop = true;
        pumper.join();
    }
    DOMC_Release();
}

}  // namespace
