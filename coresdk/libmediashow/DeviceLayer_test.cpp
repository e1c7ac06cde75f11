// The device layer whole: a WAV file captured through the virtual microphone, a tone
// played to the virtual speaker, and synthetic camera frames through the data callback
// into an image view, written as a PNG a person can open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/audio_device.h"
#include "platform/media/capture.h"
#include "platform/ui/view.h"

namespace {

// Shared between the delivering threads and the test. The lock guards the vectors and opened;
// channel is read without it, which works because it is set before the callbacks are installed. In
// opened, -1 means that no event with that number has come yet.
struct Host {
    std::mutex lock;
    std::vector<int16_t> captured;
    std::vector<int> frameNumbers;
    uint32_t channel = 0;
    int32_t opened[4] = {-1, -1, -1, -1};
};

void OnEvent(uint32_t event, int32_t result, const void*, void* user)
{
    auto* host = static_cast<Host*>(user);
    std::lock_guard<std::mutex> l(host->lock);
    // Keeps the latest result for event numbers 0 to 3; higher numbers have no slot and are
    // ignored.
    if (event < 4) host->opened[event] = result;
}

void OnData(uint32_t type, const uint8_t* data, uint32_t length, uint64_t flags, uint64_t, void* user)
{
    auto* host = static_cast<Host*>(user);
    if (type == DOMC_DATA_AUDIO) {
        std::lock_guard<std::mutex> l(host->lock);
        const auto* s = reinterpret_cast<const int16_t*>(data);
        // length is in bytes and samples are 16 bits, so a 640 byte block adds 320 samples.
        host->captured.insert(host->captured.end(), s, s + length / 2);
    } else if (type == DOMC_DATA_VIDEO) {
        {
            std::lock_guard<std::mutex> l(host->lock);
            // Rows are read as tightly packed, 352 * 4 = 1408 bytes each, the same layout the show
            // module expects.
            host->frameNumbers.push_back(plat::syntheticFrameNumber(data, 352 * 4, 352, 288, 4, 1));
        }
        // Called after the host's lock is released, so that lock is never held while the show
        // module takes its own. The flags go on unchanged in their low 32 bits and decide the
        // image's orientation.
        DOMS_ShowFrame(host->channel, data, length, static_cast<uint32_t>(flags), 0, 0);
    }
}

TEST(DeviceLayer, MicrophoneSpeakerAndCameraIntoAnImageView)
{
    auto& loop = plat::MainLoop::main();
    // Pictures are posted to the main loop, so the test thread has to be that loop's thread and
    // run it before a view changes.
    loop.bindToCurrentThread();
    const std::string dir = std::getenv("KUVO_ARTIFACT_DIR") ? std::getenv("KUVO_ARTIFACT_DIR") : plat::test::ProcessTempDir();
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "device_layer");

    // Hardware at 16 kHz in 10 ms cycles; the microphone plays a WAV file.
    auto& device = plat::AudioDevice::shared();
    device.setHardwareRate(16000);
    device.setCycleFrames(160);
    // 16000 samples at 16 kHz make one second of input.
    plat::WavData wav{16000, 1, codectest::Voiced(16000, 16000)};
    const std::string wavPath = plat::test::ProcessTempDir() + "device_layer_in.wav";
    ASSERT_TRUE(plat::writeWav(wavPath, wav));
    ASSERT_TRUE(device.microphone().setWavFile(wavPath));
    plat::CameraSpec camera;
    camera.position = plat::CameraPosition::Front;
    camera.rowPadding = 8;
    plat::CameraSystem::shared().setDevices({camera});
    // With these two formats refused the capture has to settle on another, and the frames must
    // still arrive as 4 byte pixels.
    plat::CameraSystem::shared().setRefusedPixelFormats({plat::kPixelFormat420v, plat::kPixelFormatY420});

    Host host;
    ASSERT_EQ(DOMS_Init(0), 0);
    ASSERT_EQ(DOMS_CheckPixelFormat(1), 0);
    auto view = std::make_shared<plat::ImageView>();
    ASSERT_EQ(DOMS_OpenChannel(352, 288, 1, 0, 1, &host.channel), 0);
    // The area carries the view's bare address and no ownership, so the shared pointer here has to
    // outlive each draw queued for it.
    DOMS_CHANNEL_SHOWAREA area{32, host.channel, 0, 0, 352, 288, reinterpret_cast<uint64_t>(view.get())};
    ASSERT_EQ(DOMS_MediaShowOption(0, &area, 32), 0);

    // Installed after the channel is open, so the first frame already finds a valid channel id.
    DOMC_SetCallback(DOMC_CALLBACK_EVENT, reinterpret_cast<void*>(&OnEvent), &host);
    DOMC_SetCallback(DOMC_CALLBACK_DATA, reinterpret_cast<void*>(&OnData), &host);
    ASSERT_EQ(DOMC_Init(0), 0);
    uint32_t cameras = 0;
    DOMC_EnumDevices(DOMC_DEVICE_CAMERA, nullptr, &cameras);
    ASSERT_EQ(cameras, 1u);
    ASSERT_EQ(DOMC_OpenPlayback(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_EQ(DOMC_OpenAudioCapture(0, 1, 16000, 16, 320, 0), 0);
    ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 1, 0), 0);
    // The opens report through events, so their results are not known when the calls return.
    // Running the loop while waiting lets work posted to the main thread proceed.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            std::lock_guard<std::mutex> l(host.lock);
            return host.opened[1] != -1 && host.opened[3] != -1;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(host.opened[1], 0);
    EXPECT_EQ(host.opened[2], 0);
    EXPECT_EQ(host.opened[3], 0);
    uint8_t on = 1;
    DOMC_MediaCoreOption(0, &on, 1);
    DOMC_MediaCoreOption(1, &on, 1);

    // One second: a 1 kHz tone out, the WAV in, 25 frames through the show module.
    uint32_t stream = 0;
    ASSERT_EQ(DOMC_AddPlaybackStream(1, 16000, 16, 1, &stream), 0);
    // 16640 samples make 52 blocks of 320, two more than the second that is pumped.
    const auto tone = codectest::Sine(1000, 16000, 1, 16000 + 640, 6000);
    auto session = plat::CameraSystem::shared().runningSessions().at(0);
    for (size_t at = 0; at + 320 <= tone.size(); at += 320) {
        DOMC_WritePlaybackStream(stream, codectest::AsBytes(tone) + at * 2, 640);
        // The first two blocks are only queued, which gives playback a 40 ms lead. The other 50
        // each pump two cycles of 160 frames, 16000 frames in all.
        if (at < 640) continue;
        device.pump(2);
        // Block numbers run from 2 to 51 here and the even ones give 25 frames, one for every 40
        // ms of sound.
        if ((at / 320) % 2 == 0) session->pumpFrames(1);
    }
    // Runs the posted image updates; without this the view could still show an older frame or
    // none.
    loop.drain();

    {
        std::lock_guard<std::mutex> l(host.lock);
        // The last part of the second may still sit in buffers, so 15000 of the 16000 samples are
        // enough, but those must match exactly from the first one on.
        ASSERT_GE(host.captured.size(), 15000u);
        for (size_t i = 0; i < 15000; ++i) ASSERT_EQ(host.captured[i], wav.samples[i]) << "captured sample " << i;
        ASSERT_EQ(host.frameNumbers.size(), 25u);
        // Numbers 1 to 25 in order rule out lost, repeated and swapped frames.
        for (size_t i = 0; i < host.frameNumbers.size(); ++i) EXPECT_EQ(host.frameNumbers[i], static_cast<int>(i + 1));
    }
    const auto played = device.speaker().samples16();
    ASSERT_GT(played.size(), 15000u);
    // The window skips the first 3200 samples, 200 ms, and covers 8000, which is 500 whole periods
    // of 1 kHz. A sine of amplitude 6000 correlates to 6000 * 8000 / 2 = 24000000, whose square is
    // the 0 dB reference; 1 dB either way is allowed.
    const double power = codectest::PowerAt(played, 3200, 8000, 1000, 16000);
    EXPECT_NEAR(10 * std::log10(power / std::pow(6000.0 * 8000 / 2, 2)), 0.0, 1.0) << "the tone at its level";

    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->width(), 352);
    EXPECT_EQ(view->image()->height(), 288);
    // The view keeps only the newest picture, so frame 25 is the one to compare with. Pixel (50,
    // 100) starts at byte (100 * 352 + 50) * 4 = 141000, and its B, G, R bytes are put together as
    // 0xAARRGGBB.
    const auto expected = plat::syntheticBGRA(352, 288, 25);
    const uint8_t* px = expected.data() + (100 * 352 + 50) * 4;
    EXPECT_EQ(view->image()->pixel(50, 100),
              0xFF000000u | uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | uint32_t(px[0]));
    const std::string png = dir + "/device_layer_frame.png";
    ASSERT_TRUE(view->image()->writePNG(png));
    ASSERT_TRUE(device.speaker().writeWav(dir + "/device_layer_speaker.wav"));
    std::printf("frame written to %s\n", png.c_str());
    // Loading the file again checks that the pixel survives the PNG round trip.
    auto back = plat::Picture::imageWithContentsOfFile(png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixel(50, 100), view->image()->pixel(50, 100));

    // The media core goes first because its frames feed the show module's channel.
    EXPECT_EQ(DOMC_Release(), 0);
    EXPECT_EQ(DOMS_Release(), 0);
}

}  // namespace
