// Receive to play and display on the real codecs and media modules: packed
// audio payloads checked against their length, the peer's audio format, the
// silence marker, 100 ms blocks for the recorders, video from the first key
// frame, picture sizes, the display flags and the display channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/centre/testsupport/MediaCenterTestRoom.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "platform/core/main_loop.h"
#include "platform/media/audio_device.h"
#include "platform/foundation/testsupport/temp_dir.h"
#include "platform/ui/view.h"

namespace {

using namespace mctest;
using codectest::Bytes;

// Locks the item's mutex itself, so the caller must not already hold it: std::mutex is not
// recursive. A result of -1 means the item has no audio ring yet, which keeps that case apart from
// a ring that exists but holds no bytes.
int32_t RingBytes(const CMediaCenter::MediaItemPtr& item)
{
    std::lock_guard<std::mutex> lock(item->mutex);
    return item->pAudioRing ? item->pAudioRing->GetDataSize() : -1;
}

// Reads the handle under the item's mutex, with the same rule for callers as RingBytes. The tests
// take -1 as "no decoder was made", which is how they tell that a payload was dropped before
// decoding.
int32_t AudioDecoder(const CMediaCenter::MediaItemPtr& item)
{
    std::lock_guard<std::mutex> lock(item->mutex);
    return item->iAudioCodecHandle;
}

// ---- packed audio payloads ------------------------------------------------------

TEST(MediaCenterReceive, PackedPayloadPlaysOnlyWhenItFits)
{
    Room room;
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    const std::vector<Bytes> frames = AmrFrames(440, 3);
    ASSERT_EQ(frames.size(), 3u);
    // As the cases below show, a packed payload starts with a count byte, followed by two-byte
    // frame lengths, low byte first. The bytes 2, 10, 0 thus announce two frames, the first of 10
    // bytes, and FF 7F reads as a length of 32767.
    const Bytes good = Pack({frames[0], frames[1]});

    Bytes pastEnd = good;
    pastEnd.pop_back();  // the second frame is one byte short
    Bytes lengthPastEnd = Pack({frames[0]});
    lengthPastEnd[1] = 0xFF;  // a length far past the payload
    lengthPastEnd[2] = 0x7F;
    Bytes manyInTen(10, 0);
    manyInTen[0] = 200;  // 200 lengths in 10 bytes

    struct Case {
        const char* name;
        Bytes payload;
    };
    // Each payload is its own exact-size heap block: a read past it is an
    // AddressSanitizer error.
    const std::vector<Case> dropped = {{"count 0", Bytes{0, 5, 0, 1, 2, 3, 4, 5}},
                                       {"last frame short", pastEnd},
                                       {"length past the end", lengthPastEnd},
                                       {"200 frames in 10 bytes", manyInTen},
                                       {"header only", Bytes{2, 10, 0}}};
    // The bad payloads share one room and must all go in before the good one. Once a decoder
    // exists its handle stays different from -1, and the check inside the loop would no longer
    // show that a payload was dropped.
    for (const Case& c : dropped) {
        std::vector<uint8_t>* heap = new std::vector<uint8_t>(c.payload);
        room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, heap->data(),
                                       static_cast<uint32_t>(heap->size()), 1, true);
        delete heap;
        EXPECT_EQ(AudioDecoder(room.Peer()), -1) << c.name << ": nothing is decoded";
    }

    room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, good.data(),
                                   static_cast<uint32_t>(good.size()), 1, true);
    EXPECT_NE(AudioDecoder(room.Peer()), -1);
    // One 20 ms frame at 16 kHz is 320 samples of 2 bytes, so 640 bytes, and two frames make 1280.
    // That is less than the 3200 bytes of a 100 ms block, so the sound stays in the ring instead
    // of going out to the recorders.
    EXPECT_EQ(RingBytes(room.Peer()), 2 * 640) << "both frames decoded, 40 ms waiting for the next block";
}

TEST(MediaCenterReceive, AudioOfAPeerNotReceivedIsDropped)
{
    Room room;
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    // The peer's format is valid and the payload well formed, so the receive flag for this pair of
    // users is the one thing left that can stop the decoder from being made.
    room.cc.RoomStatus().SetRecvAudio(kLocal, kPeer, false);
    const Bytes payload = Pack(AmrFrames(440, 2));
    room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, payload.data(),
                                   static_cast<uint32_t>(payload.size()), 1, true);
    EXPECT_EQ(AudioDecoder(room.Peer()), -1);
}

// ---- the peer's audio format ---------------------------------------------------------

TEST(MediaCenterReceive, PeerAudioFormatCheckedBeforeDecoderOrSilence)
{
    struct Case {
        const char* name;
        uint32_t channels, rate, bits, frameMs;
        bool decoder;       // a decoder is made
        uint32_t silence;   // bytes of the silence block, 0 for none
    };
    // The silence block is rate * channels * 2 bytes * frameMs / 1000: 16000 * 1 * 2 * 100 / 1000
    // = 3200. Frame times from 10 to 100 ms give a block. The rows for 9 and 101 ms sit just
    // outside that range and still get a decoder, but no silence. A bad channel count, rate or
    // sample size gives neither.
    const Case cases[] = {
        {"16 kHz mono, 20 ms", 1, 16000, 16, 20, true, 640},
        {"16 kHz mono, 100 ms", 1, 16000, 16, 100, true, 3200},
        {"frames of 10 ms", 1, 16000, 16, 10, true, 320},
        {"frames of 9 ms", 1, 16000, 16, 9, true, 0},
        {"frames of 101 ms", 1, 16000, 16, 101, true, 0},
        {"no channels", 0, 16000, 16, 20, false, 0},
        {"three channels", 3, 16000, 16, 20, false, 0},
        {"8-bit samples", 1, 16000, 8, 20, false, 0},
        {"4 kHz", 1, 4000, 16, 20, false, 0},
        {"64 kHz", 1, 64000, 16, 20, false, 0},
    };
    for (const Case& c : cases) {
        // A new room for each case, so that a decoder handle or audio event left by the previous
        // row cannot satisfy the checks of this one.
        Room room;
        room.PeerAudio(MEDIA_CODEC_AMRWB, c.channels, c.rate, c.bits, c.frameMs);
        const uint8_t marker[1] = {'A'};
        room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_SILENCE, marker, 1, 1, true);
        EXPECT_EQ(AudioDecoder(room.Peer()) != -1, c.decoder) << c.name;
        if (c.silence == 0) {
            // Audio events can arrive some time after the receive call, and a missing event cannot
            // be waited for. The pause gives an unwanted block time to show up before the list is
            // checked for being empty.
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(room.centre.Audio().empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return !room.centre.Audio().empty(); })) << c.name;
        const auto events = room.centre.Audio();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].user, kPeer);
        EXPECT_EQ(events[0].rate, c.rate);
        EXPECT_EQ(events[0].pcm.size(), c.silence) << c.name;
        // The number of zero bytes has to equal the whole block size, so a single byte that is not
        // zero fails the case.
        EXPECT_EQ(std::count(events[0].pcm.begin(), events[0].pcm.end(), 0), static_cast<long>(c.silence));
    }
}

// ---- decoded audio in 100 ms blocks ------------------------------------------------------

TEST(MediaCenterReceive, DecodedAudioReachesTheRecordersInBlocksOf100ms)
{
    Room room;
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    const std::vector<Bytes> frames = AmrFrames(440, 25);
    ASSERT_EQ(frames.size(), 25u);
    // Five frames of 20 ms make one payload of 100 ms, and 25 frames make five payloads. The
    // timestamp is in milliseconds: the second payload starts at frame 5 and carries 5 * 20 = 100.
    for (size_t i = 0; i + 5 <= frames.size(); i += 5) {
        const Bytes payload = Pack({frames.begin() + i, frames.begin() + i + 5});
        room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, payload.data(),
                                       static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(i * 20), true);
    }
    // 25 frames * 20 ms = 500 ms, which is five blocks of 1600 samples or 3200 bytes. The blocks
    // arrive asynchronously, hence the wait before their contents are read.
    ASSERT_TRUE(WaitFor([&] { return room.centre.Audio().size() == 5; }));
    codectest::Samples all;
    for (const auto& e : room.centre.Audio()) {
        EXPECT_EQ(e.pcm.size(), 3200u);
        EXPECT_EQ(e.channels, 1u);
        const codectest::Samples s = codectest::FromBytes(e.pcm);
        all.insert(all.end(), s.begin(), s.end());
    }
    // The tone survives the codec: 440 Hz stands far above 1 kHz.
    const size_t from = 3200, n = 8000;
    EXPECT_GT(codectest::PowerAt(all, from, n, 440, 16000), 100 * codectest::PowerAt(all, from, n, 1000, 16000));
}

// ---- video ----------------------------------------------------------------------------

TEST(MediaCenterReceive, VideoDecodesFromTheFirstKeyFrame)
{
    Room room;
    room.PeerVideo(MEDIA_CODEC_H264, 320, 240);
    const auto frames = H264Frames(320, 240, 6);
    ASSERT_GE(frames.size(), 4u);
    ASSERT_TRUE(frames[0].key);

    // A delta frame first: dropped until a key frame came.
    room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO, frames[1].data.data(),
                                   static_cast<uint32_t>(frames[1].data.size()), 10, true);
    {
        // The inner braces release the mutex before the loop below calls into the centre again; a
        // lock still held there could block the receive path.
        auto item = room.Peer();
        std::lock_guard<std::mutex> lock(item->mutex);
        EXPECT_FALSE(item->bDecoded);
        EXPECT_FALSE(item->bKeyFrameSeen);
    }
    // Starts again at frame 0, so the decoder gets the whole stream in order, including the delta
    // frame that was dropped above. The rotation flag goes with each frame and is therefore still
    // set in the flags of the last one.
    for (size_t i = 0; i < frames.size(); ++i)
        room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO | (frames[i].key ? MEDIA_PACK_KEYFRAME : 0u) |
                                                     MEDIA_PACK_ROTATE90,
                                       frames[i].data.data(), static_cast<uint32_t>(frames[i].data.size()),
                                       static_cast<uint32_t>(100 + i), true);
    auto item = room.Peer();
    std::lock_guard<std::mutex> lock(item->mutex);
    EXPECT_TRUE(item->bDecoded);
    // The header keeps the coded size although the frames ask for a turn by 90 degrees: rotation
    // is carried in the flags and does not swap width and height here.
    EXPECT_EQ(item->VideoHeader.biWidth, 320);
    EXPECT_EQ(item->VideoHeader.biHeight, 240);
    EXPECT_EQ(item->dwLastFrameFlags & MEDIA_PACK_ROTATE90, MEDIA_PACK_ROTATE90);
    EXPECT_EQ(item->iVideoInputPixFmt, static_cast<int32_t>(MEDIA_PIXFMT_YUV420));
}

TEST(MediaCenterReceive, PeerPictureSizesAreBounded)
{
    struct Case {
        uint32_t width, height;
    };
    // The sizes are stored as int32_t, so 0xFFFFFFF0 becomes -16 and tests a negative height.
    // 65535 x 65535 is 4294836225 pixels, which no longer fits a signed 32-bit number, and at 1.5
    // bytes per YUV420 pixel the picture size passes 32 bits altogether.
    for (const Case c : {Case{MEDIA_MAX_PICTURE_DIMENSION + 1, 120}, Case{160, 0xFFFFFFF0u}, Case{0, 120},
                         Case{65535, 65535}}) {
        Room room;
        const auto frames = H264Frames(160, 120, 1);
        ASSERT_FALSE(frames.empty());
        room.PeerVideo(MEDIA_CODEC_H264, 160, 120);
        {
            // The peer is first set up with the true size, then the header alone is overwritten.
            // The frame sent afterwards is a real 160x120 key frame, so a missing decoder comes
            // from the size in the header and not from bad video data.
            auto item = room.Peer();
            std::lock_guard<std::mutex> lock(item->mutex);
            item->VideoHeader.biWidth = static_cast<int32_t>(c.width);
            item->VideoHeader.biHeight = static_cast<int32_t>(c.height);
        }
        room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO | MEDIA_PACK_KEYFRAME, frames[0].data.data(),
                                       static_cast<uint32_t>(frames[0].data.size()), 1, true);
        auto item = room.Peer();
        std::lock_guard<std::mutex> lock(item->mutex);
        EXPECT_EQ(item->iVideoCodecHandle, -1) << c.width << "x" << c.height << " makes no decoder";
        EXPECT_FALSE(item->bDecoded);
    }
}

// ---- display ---------------------------------------------------------------------------

TEST(MediaCenterDisplay, FlagsFromFrameAndControlValue)
{
    struct Case {
        uint32_t frame, control, flags;
    };
    // The result has bit 2 for 90 degrees, 4 for 180, 8 for 270 and 16 for mirroring. The two
    // rotations are added modulo 360 and the two mirrors cancel like an exclusive or. In the last
    // row 90 + 90 gives 180, so 4, and the single mirror adds 16.
    const Case cases[] = {
        {0, 0, 0},
        {MEDIA_PACK_ROTATE90, 0, 2},
        {0, MEDIA_PACK_ROTATE180, 4},
        {MEDIA_PACK_ROTATE270, 0, 8},
        {MEDIA_PACK_ROTATE270, MEDIA_PACK_ROTATE180, 2},  // 450 degrees turn by 90
        {MEDIA_PACK_ROTATE180, MEDIA_PACK_ROTATE180, 0},
        {MEDIA_PACK_MIRROR, 0, 16},
        {0, MEDIA_PACK_MIRROR, 16},
        {MEDIA_PACK_MIRROR, MEDIA_PACK_MIRROR, 0},  // the two mirrors cancel out
        {MEDIA_PACK_MIRROR | MEDIA_PACK_ROTATE90, MEDIA_PACK_ROTATE90, 4 | 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMediaCenter::GetDisplayFlags(c.frame, c.control), c.flags) << c.frame << "/" << c.control;
    OptionsGuard options;
    // Option 85 at 0 adds bit 32 to the flags, and at 1 the bit is absent. The table above expects
    // no such bit, so it depends on the option not being 0 while it runs.
    options.Set(85, 0);
    EXPECT_EQ(CMediaCenter::GetDisplayFlags(MEDIA_PACK_ROTATE90, 0), 2u | 32u);
    options.Set(85, 1);
    EXPECT_EQ(CMediaCenter::GetDisplayFlags(MEDIA_PACK_ROTATE90, 0), 2u);
}

TEST(MediaCenterDisplay, ChannelReopensWhenThePictureSizeChanges)
{
    OptionsGuard options;
    // Runs whatever is still queued on the main loop, so that earlier work does not mix with the
    // pictures this test looks at.
    plat::MainLoop::main().drain();
    Room room(MEDIA_INIT_SHOW_VIDEO);
    // The display becomes ready some time after the room is built. The pixel format stays at -1
    // until then, so no video is sent before it changes.
    ASSERT_TRUE(WaitFor([&] { return room.centre.GetDisplayPixelFormat() != -1; }));
    plat::ImageView view;
    room.centre.SetVideoPos(kPeer, &view, 0, 0, 320, 240, 0, 0);

    // Announces the size, sends three frames and then drains the main loop, because the view gets
    // its picture from work queued there. Without the drain the checks after each call could still
    // see the previous image.
    const auto Show = [&](int w, int h, uint32_t extraFlags) {
        room.PeerVideo(MEDIA_CODEC_H264, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
        for (const auto& f : H264Frames(w, h, 3))
            room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO | (f.key ? MEDIA_PACK_KEYFRAME : 0u) | extraFlags,
                                           f.data.data(), static_cast<uint32_t>(f.data.size()), 1, true);
        plat::MainLoop::main().drain();
    };
    Show(320, 240, MEDIA_PACK_ROTATE180);
    ASSERT_TRUE(view.image().has_value());
    EXPECT_EQ(view.image()->width(), 320);
    EXPECT_EQ(view.image()->height(), 240);
    EXPECT_EQ(view.imageOrientation(), imageOrientationForFlags(4));
    int32_t first;
    {
        auto item = room.Peer();
        std::lock_guard<std::mutex> lock(item->mutex);
        first = item->iDisplayChannel;
    }
    EXPECT_NE(first, -1);

    // A larger picture: a new channel of the new size (the old one would be
    // read past its end).
    Show(640, 480, 0);
    ASSERT_TRUE(view.image().has_value());
    EXPECT_EQ(view.image()->width(), 640);
    EXPECT_EQ(view.image()->height(), 480);
    {
        auto item = room.Peer();
        std::lock_guard<std::mutex> lock(item->mutex);
        // Proof of the reopening is the size stored with the channel. The handle is not compared
        // with the first one, so a reused handle number passes as well.
        EXPECT_NE(item->iDisplayChannel, -1);
        EXPECT_EQ(item->dwDisplayWidth, 640u);
        EXPECT_EQ(item->dwDisplayHeight, 480u);
    }

    // Outside the room nothing more is shown.
    view.setImage(std::nullopt);
    room.cc.inRoom = false;
    Show(640, 480, 0);
    EXPECT_FALSE(view.image().has_value());
    // The view is declared after the room and so is destroyed before it. Taking the pointer back
    // and draining the main loop ensures that neither the centre nor queued work still refers to
    // the view when it goes away.
    room.centre.SetVideoPos(kPeer, nullptr, 0, 0, 0, 0, 0, 0);
    plat::MainLoop::main().drain();
}

// ---- recording of received media ---------------------------------------------------------

TEST(MediaCenterReceive, ReceivedMediaIsRecordedToAFile)
{
    // Declared before the room so that it is destroyed after it: the folder object outlives
    // everything that may still write there.
    plat::test::TempDir dir;
    Room room;
    const std::string folder = dir.path().string() + "/";
    ASSERT_EQ(room.centre.SetRecordOption(12, folder.c_str(), static_cast<uint32_t>(folder.size())), 0);
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    room.PeerVideo(MEDIA_CODEC_H264, 320, 240);
    ASSERT_EQ(room.centre.StreamRecordCtrl(kPeer, true, 0, 5, ""), 0);

    // 50 audio frames of 20 ms make ten payloads of 100 ms. Each goes in beside one video frame
    // with the same timestamp, 100 * i, so both streams cover the same second.
    const auto audio = AmrFrames(440, 50);
    const auto video = H264Frames(320, 240, 10);
    for (size_t i = 0; i < 10; ++i) {
        const Bytes payload = Pack({audio.begin() + 5 * i, audio.begin() + 5 * i + 5});
        room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, payload.data(),
                                       static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(100 * i), true);
        // H264Frames may return fewer frames than asked for, so the index is checked rather than
        // assuming ten.
        if (i < video.size())
            room.centre.OnReceiveVideoData(0, kPeer, MEDIA_PACK_VIDEO | (video[i].key ? MEDIA_PACK_KEYFRAME : 0u),
                                           video[i].data.data(), static_cast<uint32_t>(video[i].data.size()),
                                           static_cast<uint32_t>(100 * i), true);
        std::this_thread::sleep_for(60ms);
    }
    // Waits until at least five pictures have come through before stopping, so that the recording
    // has video in it when the file is closed.
    EXPECT_TRUE(WaitFor([&] { return room.centre.videoEvents.load() >= 5; }));
    EXPECT_TRUE(room.centre.IsUserRecording(kPeer)) << "the file is open once both formats are known";
    ASSERT_EQ(room.centre.StreamRecordCtrl(kPeer, false, 0, 5, ""), 0);
    EXPECT_FALSE(room.centre.IsUserRecording(kPeer));

    // Measured after the stop, when the recording has ended. The search goes through subfolders,
    // so the test does not depend on where below the folder the file is put. Exactly one .mp4 is
    // expected, because sound and picture share a file.
    size_t files = 0, bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file() && e.path().extension() == ".mp4") {
            ++files;
            bytes += static_cast<size_t>(e.file_size());
        }
    EXPECT_EQ(files, 1u);
    EXPECT_GT(bytes, 1000u);
}

}  // namespace

// ---- playback ---------------------------------------------------------------------------

namespace {

// What the virtual speaker played of the peer, after 600 ms of its tone
// (16 kHz mono) went in; the 100 ms blocks the recorders got come back too.
struct Played {
    codectest::Samples speaker;
    // The speaker's samples are at this rate, which need not be the peer's 16 kHz; any frequency
    // measured in them has to use it.
    int hardwareRate = 0;
    codectest::Samples recorded;
};

// Feeds 30 frames as six payloads of 100 ms and returns both what was played and what was
// recorded. It uses EXPECT rather than ASSERT throughout, because a fatal GoogleTest assertion
// needs a function that returns void.
Played PlayPeerTone(uint32_t captureMode)
{
    Played out;
    Room room(MEDIA_INIT_PLAY_AUDIO);
    room.centre.SetAudioCaptureMode(static_cast<int32_t>(captureMode));
    room.centre.OpenAudioPlayback();
    EXPECT_EQ(room.centre.GetPlaybackState(), MEDIA_STATE_OPEN);
    room.PeerAudio(MEDIA_CODEC_AMRWB, 1, 16000, 16, 20);
    // The audio device is shared by both runs of this function. Clearing the speaker before the
    // start keeps the first run's tone out of the samples of the second, which expects silence.
    plat::AudioDevice::shared().speaker().clear();
    plat::AudioDevice::shared().start();
    const auto frames = AmrFrames(440, 30);
    for (size_t i = 0; i + 5 <= frames.size(); i += 5) {
        const Bytes payload = Pack({frames.begin() + i, frames.begin() + i + 5});
        room.centre.OnReceiveAudioData(0, kPeer, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED, payload.data(),
                                       static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(20 * i), true);
        // Sends 100 ms of sound every 90 ms or so, slightly faster than it is played. After six
        // payloads about 60 ms are in hand, and the longer pause after the loop lets the rest
        // reach the speaker.
        std::this_thread::sleep_for(90ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(WaitFor([&] { return room.centre.Audio().size() == 6; }));
    for (const auto& e : room.centre.Audio()) {
        const auto s = codectest::FromBytes(e.pcm);
        out.recorded.insert(out.recorded.end(), s.begin(), s.end());
    }
    plat::AudioDevice::shared().stop();
    out.speaker = plat::AudioDevice::shared().speaker().samples16();
    out.hardwareRate = static_cast<int>(plat::AudioDevice::shared().hardwareFormat().sampleRate);
    return out;
}

// Returns the best ratio of 440 Hz to 1 kHz over windows of 100 ms, so quiet stretches at the
// start or end do not spoil the result. Such a window holds 44 and 100 whole periods of the two
// tones. Samples after the last full window are ignored, and fewer samples than one window give 0.
// The rate must be at least 10, or the window is 0 and the loop does not advance.
double ToneRatio(const codectest::Samples& s, int rate)
{
    double best = 0;
    const size_t window = static_cast<size_t>(rate / 10);
    for (size_t at = 0; at + window <= s.size(); at += window) {
        const double tone = codectest::PowerAt(s, at, window, 440, rate);
        // The added 1 keeps the division defined in a window of pure silence, where both powers
        // are 0 and the ratio becomes 0.
        const double other = codectest::PowerAt(s, at, window, 1000, rate) + 1;
        best = std::max(best, tone / other);
    }
    return best;
}

}  // namespace

TEST(MediaCenterReceive, PlaybackHoldsThePeersToneAndCaptureModeTwoPlaysSilence)
{
    const Played normal = PlayPeerTone(0);
    // Has to stop the test here: a rate of 0 would give ToneRatio an empty window and an endless
    // loop.
    ASSERT_GT(normal.hardwareRate, 0);
    EXPECT_GT(ToneRatio(normal.speaker, normal.hardwareRate), 100.0) << "the speaker holds 440 Hz";
    // The recorders get blocks in the peer's own 16 kHz, so this ratio does not use the hardware
    // rate.
    EXPECT_GT(ToneRatio(normal.recorded, 16000), 100.0);

    const Played silent = PlayPeerTone(2);
    // Takes the largest deviation in either direction, so negative samples count too. The limit of
    // 50 out of 32767 leaves room for slight noise but not for an audible tone.
    double peak = 0;
    for (int16_t v : silent.speaker) peak = std::max(peak, std::abs(static_cast<double>(v)));
    EXPECT_LT(peak, 50.0) << "capture mode 2 plays the peer as silence";
    EXPECT_GT(ToneRatio(silent.recorded, 16000), 100.0) << "the recorders still get the sound";
}
