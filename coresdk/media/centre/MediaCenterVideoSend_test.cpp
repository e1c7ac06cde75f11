// Local video on its way to the room: the pacing rule, and camera frames
// paced, converted, encoded by the real encoder and sent through the loopback
// server, with key-frame requests, routing by capture slot and the user
// control bits of the outgoing flags.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/centre/testsupport/SendTestSupport.h"

namespace {

using namespace mcsend;
using cctest::WaitUntil;

TEST(VideoPacing, FrameAheadOfTheRate)
{
    struct Case {
        uint32_t frames, elapsed, rate;
        bool ahead;
    };
    const std::vector<Case> cases = {
        {0, 0, 8, false},           // the first frame of a window always goes
        {1, 0, 8, true},
        {1, 249, 8, true},          // 249 x 8 / 1000 = 1
        {1, 250, 8, false},
        {8, 999, 8, true},
        {8, 1125, 8, false},
        // elapsed x rate passes 32 bits: the product is taken in 64 bits.
        {1, 536870912, 8, false},
        {5, 0xFFFFFFFFu, 60, false},
        {100, 1000, 60, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMediaCenter::IsFrameAhead(c.frames, c.elapsed, c.rate), c.ahead)
            << c.frames << " " << c.elapsed << " " << c.rate;
}

// a (the real media centre) and b in room 7; b receives a's video.
struct VideoToRoom : ::testing::Test {
    static constexpr uint32_t kWidth = 320, kHeight = 240;
    void SetUp() override
    {
        ASSERT_TRUE(s.server->start());
        a.cc.Init(nullptr);
        b.Start();
        LogInAndEnter(a, s, 1, 7, 1);
        LogInAndEnter(b, s, 2, 7, 2);
        ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
        b.cc.UserCameraControl(1001, true, 0);
        ASSERT_TRUE(WaitUntil([&] { return a.cc.RoomStatus().HasVideoReceiver(1001) != 0; }));
        tick = std::make_unique<ManualTick>();
    }
    void TearDown() override
    {
        b.cc.Release();
        a.cc.Release();
        a.media.Release();
        tick.reset();
    }
    void OpenCamera(uint32_t pixelFormat)
    {
        a.media.LocalVideoControl(true);
        BITMAPINFOHEADER header{};
        header.biSize = sizeof(header);
        header.biWidth = kWidth;
        header.biHeight = kHeight;
        a.media.OnVideoCaptureInit(0, 0, 30, pixelFormat, header);
        ASSERT_EQ(a.media.GetCameraRunState(), MEDIA_STATE_OPEN);
    }
    void Frame(uint32_t number, uint32_t timeStamp = 0, uint32_t flags = 0)
    {
        const std::vector<uint8_t> p = TestPicture(kWidth, kHeight, number);
        a.media.OnLocalVideoFrame(p.data(), static_cast<uint32_t>(p.size()), timeStamp, flags);
    }
    // Waits until the server holds n frames of a (and no more turn up).
    std::vector<MediaPacket> FramesAtServer(size_t n)
    {
        WaitUntil([&] { return VideoFrames(s, 1001).size() >= n; }, 10s);
        std::this_thread::sleep_for(100ms);
        return VideoFrames(s, 1001);
    }
    cctest::RoomServer s{{}, RelayingLogin()};
    MediaClient a;
    cctest::Client b;
    std::unique_ptr<ManualTick> tick;
};

TEST_F(VideoToRoom, PacedEncodedAndSentWithKeyFrameRequests)
{
    OpenCamera(MEDIA_PIXFMT_YUV420);
    const uint32_t rate = a.media.GetVideoParams().dwFrameRate;
    ASSERT_GT(rate, 0u);
    ASSERT_LT(rate, 30u);

    // The published video record: H.264, 320 x 240, the record's frame rate.
    const std::vector<uint8_t> item = {0xE9, 0x03, 0x00, 0x00, 0x02, 0x05, 0x0C, 0x00, 0x0C, 0x01,
                                       0x00, 0x40, 0x01, 0xF0, 0x00, static_cast<uint8_t>(rate),
                                       0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 20, item) >= 1; }));

    // One second of 30 frames: about `rate` of them are encoded and sent.
    for (uint32_t i = 0; i < 30; ++i) {
        Frame(i);
        tick->Advance(i % 3 == 2 ? 34 : 33);
    }
    std::vector<MediaPacket> frames = FramesAtServer(rate - 1);
    ASSERT_GE(frames.size(), rate - 1);
    ASSERT_LE(frames.size(), rate + 1);
    const size_t sent = frames.size();
    for (size_t i = 0; i < sent; ++i) {
        EXPECT_EQ(frames[i].flags & MEDIA_PACK_VIDEO, MEDIA_PACK_VIDEO);
        EXPECT_EQ(frames[i].flags & MEDIA_PACK_AUDIO, 0u);
        // The first frame is a key frame, the following ones are not.
        EXPECT_EQ((frames[i].flags & MEDIA_PACK_KEYFRAME) != 0, i == 0) << i;
        if (i > 0) {
            EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1);
            EXPECT_GT(frames[i].timeStamp, frames[i - 1].timeStamp);
        }
    }

    // A remote user opening the camera asks for a key frame: the next one is.
    a.media.RequestKeyFrame();
    tick->Advance(500);
    Frame(100);
    frames = FramesAtServer(sent + 1);
    ASSERT_EQ(frames.size(), sent + 1);
    EXPECT_NE(frames.back().flags & MEDIA_PACK_KEYFRAME, 0u);

    // A given time stamp is used unchanged.
    tick->Advance(500);
    Frame(101, 424242);
    frames = FramesAtServer(sent + 2);
    ASSERT_EQ(frames.size(), sent + 2);
    EXPECT_EQ(frames.back().timeStamp, 424242u);
    EXPECT_EQ(frames.back().flags & MEDIA_PACK_KEYFRAME, 0u);

    // Nobody receives the video any more: frames are not encoded.
    b.cc.UserCameraControl(1001, false, 0);
    ASSERT_TRUE(WaitUntil([&] { return a.cc.RoomStatus().HasVideoReceiver(1001) == 0; }));
    for (uint32_t i = 0; i < 5; ++i) {
        tick->Advance(500);
        Frame(200 + i);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(VideoFrames(s, 1001).size(), sent + 2);
}

TEST_F(VideoToRoom, FramesRoutedBySlotAndOnlyTurnBitsOfTheControlValue)
{
    OpenCamera(MEDIA_PIXFMT_YUV420);
    const std::vector<uint8_t> p = TestPicture(kWidth, kHeight, 1);
    const auto feed = [&](uint32_t slot) {
        tick->Advance(500);
        a.media.OnMediaCoreCaptureData(DOMC_DATA_VIDEO, p.data(), static_cast<uint32_t>(p.size()), 0, slot);
    };
    feed(0);
    ASSERT_EQ(FramesAtServer(1).size(), 1u);
    // Frames of the other slots belong to their capture devices (closed
    // here), never to the main stream; slots past the last are ignored.
    for (uint32_t slot : {1u, 3u, 8u, 9u, 200u}) feed(slot);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(VideoFrames(s, 1001).size(), 1u);
    feed(0);
    ASSERT_EQ(FramesAtServer(2).size(), 2u);

    // A control value with every bit set adds only its turn and mirror bits.
    {
        CMediaCenter::MediaItemPtr local = a.media.GetUserMediaItem(MEDIA_LOCAL_USER);
        ASSERT_NE(local, nullptr);
        std::lock_guard<std::mutex> lock(local->mutex);
        local->dwUserControl = 0xFFFFFFFFu;
    }
    feed(0);
    const std::vector<MediaPacket> frames = FramesAtServer(3);
    ASSERT_EQ(frames.size(), 3u);
    const uint32_t flags = frames.back().flags & ~0x200u;  // the trace mark of the first packets
    EXPECT_EQ(flags & ~MEDIA_PACK_KEYFRAME, MEDIA_PACK_VIDEO | MEDIA_PACK_TURN_BITS);

    // A frame shorter than its picture is dropped.
    tick->Advance(500);
    a.media.OnLocalVideoFrame(p.data(), static_cast<uint32_t>(p.size() - 1), 0, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(VideoFrames(s, 1001).size(), 3u);
}

TEST_F(VideoToRoom, OtherCameraFormatsConvertedBeforeEncoding)
{
    OpenCamera(MEDIA_PIXFMT_NV12);
    // NV12: the luma plane, then interleaved chroma; same size as I420.
    const std::vector<uint8_t> nv12 = TestPicture(kWidth, kHeight, 5);
    for (uint32_t i = 0; i < 3; ++i) {
        tick->Advance(500);
        a.media.OnLocalVideoFrame(nv12.data(), static_cast<uint32_t>(nv12.size()), 0, 0);
    }
    const std::vector<MediaPacket> frames = FramesAtServer(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[0].flags & MEDIA_PACK_KEYFRAME, 0u);
}

// Camera and microphone feeding from their own threads while the control
// side reopens the capture, switches the video codec, asks for key frames
// and turns the camera off and on.
using MediaSendThreads = VideoToRoom;

TEST_F(MediaSendThreads, CaptureFedWhileTheControlSideReopens)
{
    OpenCamera(MEDIA_PIXFMT_YUV420);
    b.cc.UserSpeakControl(1001, true, 0);
    ASSERT_TRUE(WaitUntil([&] { return a.cc.RoomStatus().HasAudioReceiver(1001) != 0; }));
    WAVEFORMATEX format{};
    FillWaveFormatEx(1, 16000, 16, &format);
    ASSERT_EQ(a.media.OnAudioCaptureInit(0, 0, format), 0);

    std::atomic<bool> stop{false};
    std::thread camera([&] {
        const std::vector<uint8_t> p = TestPicture(kWidth, kHeight, 3);
        while (!stop.load()) {
            tick->Advance(40);
            a.media.OnMediaCoreCaptureData(DOMC_DATA_VIDEO, p.data(), static_cast<uint32_t>(p.size()), 0, 0);
        }
    });
    std::thread microphone([&] {
        const std::vector<uint8_t> block = Tone(16000, 20, 440.0);
        while (!stop.load())
            a.media.OnMediaCoreCaptureData(DOMC_DATA_AUDIO, block.data(), static_cast<uint32_t>(block.size()), 0, 0);
    });
    for (int i = 0; i < 40; ++i) {
        a.media.RequestKeyFrame();
        a.media.SetUserVideoFormat(MEDIA_LOCAL_USER, i % 2 ? MEDIA_CODEC_VP8 : MEDIA_CODEC_H264, kWidth, kHeight,
                                   MEDIA_PIXFMT_YUV420);
        WAVEFORMATEX reopened{};
        FillWaveFormatEx(1, 16000, 16, &reopened);
        a.media.OnAudioCaptureInit(0, 0, reopened);
        a.media.LocalVideoControl(i % 5 != 4);
        std::this_thread::sleep_for(10ms);
    }
    a.media.LocalVideoControl(true);
    std::this_thread::sleep_for(50ms);
    stop = true;
    camera.join();
    microphone.join();
    EXPECT_TRUE(WaitUntil([&] { return !VideoFrames(s, 1001).empty() && !MediaPackets(s, 1001, true).empty(); }));
}

}  // namespace
