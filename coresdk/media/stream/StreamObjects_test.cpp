// Stream objects with the real codecs, the remote user stream and the extra
// capture devices against recording media show and media core modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/media/H264Utils.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/stream/ClientStream.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/RemoteUserStream.h"
#include "coresdk/media/stream/testsupport/FakeMediaModules.h"

using namespace streamtest;
using codectest::Bytes;
using codectest::MovingGradient;
using codectest::Psnr;

namespace {

// Runs pictures through the real encoders and decoders and checks what reaches the other side. The
// fixture binds the codec functions to mu and the recording fakes to show and core. Single streams
// deliver through Frames::Collect, while the user stream and the capture devices report to owner
// and to the process-wide FakeModules. Encode prepares compressed input for several tests, which
// then drive a stream frame by frame and compare return codes and records. Flag 18 marks a key
// frame and 2 the other frames.
struct Frame {
    uint32_t flags;
    Bytes data;
};

struct Frames {
    std::vector<Frame> list;
    // Serves as the sink for encoders and decoders alike: owner is the Frames pointer given to the
    // stream's constructor, and the bytes are copied so that they can be checked after the call.
    static int Collect(int32_t, uint32_t, uint32_t flags, const uint8_t* data, uint32_t len, uint32_t, uint32_t,
                       void* owner)
    {
        static_cast<Frames*>(owner)->list.push_back({flags, Bytes(data, data + len)});
        return 0;
    }
};

class StreamObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        DOMU_Init(0);
        BindMediaUtilModule(mu);
        // Records left by an earlier test would otherwise be counted in this one, because the
        // fakes outlive the fixture.
        FakeModules::Get().Reset();
        show = FakeModules::ShowModule();
        core = FakeModules::CoreModule();
    }
    static STREAM_VIDEO_FORMAT Format(uint32_t codec, int w, int h, uint32_t pixfmt = MEDIA_PIXFMT_YUV420,
                                      uint32_t bitrate = 0)
    {
        STREAM_VIDEO_FORMAT f;
        f.dwFrameRate = 15;
        f.dwPixelFormat = pixfmt;
        // The header is filled as YUV420 whatever pixfmt is; only dwPixelFormat carries the
        // requested format.
        FillBitmapInfoHeader(MEDIA_PIXFMT_YUV420, w, h, &f.bmiHeader);
        f.dwCodecId = codec;
        f.dwBitrate = bitrate;
        f.dwPreset = 1;
        f.dwQuality = 3;
        // An interval of 10 puts key frames at 0, 10 and 20 of a 22-frame run. The truncation test
        // relies on frame 10 being one.
        f.dwGop = 10;
        return f;
    }
    // Encoded frames of a moving picture.
    std::vector<Frame> Encode(uint32_t codec, int w, int h, int count, uint32_t bitrate = 0)
    {
        Frames out;
        sp<CLocalVideoStream> enc = new CLocalVideoStream(&out, &mu, &Frames::Collect);
        enc->Init(-1, 1, 0);
        // EXPECT is used rather than ASSERT, because a gtest ASSERT returns without a value and
        // does not compile in a function that returns one.
        EXPECT_EQ(enc->SetFormat(Format(codec, w, h, MEDIA_PIXFMT_YUV420, bitrate)), 0);
        for (int t = 0; t < count; ++t) {
            const Bytes pic = MovingGradient(w, h, t);
            EXPECT_EQ(enc->InputData(pic.data(), static_cast<uint32_t>(pic.size()), static_cast<uint32_t>(t * 66), 0), 0);
        }
        enc->Release();
        return out.list;
    }
    static bool IsKey(uint32_t codec, const Bytes& d)
    {
        // NAL type 5 is a slice of an IDR picture, from which H.264 decoding can start.
        if (codec == MEDIA_CODEC_H264) return h264ContainsNalType(5, d.data(), d.size()) != 0;
        return !d.empty() && (d[0] & 1) == 0;  // VP8 frame tag: bit 0 clear on key frames
    }

    MEDIA_UTIL_MODULE mu;
    MEDIA_SHOW_MODULE show;
    MEDIA_CORE_MODULE core;
    RecordingStreamOwner owner;
};

}  // namespace

TEST_F(StreamObjects, RealCodecsKeyFlagsAndDecodedPictures)
{
    struct Case {
        uint32_t codec;
        uint32_t bitrate;
    };
    for (const Case& c : {Case{MEDIA_CODEC_H264, 0}, Case{MEDIA_CODEC_VP8, 1500000}}) {
        SCOPED_TRACE(c.codec);
        const int w = 320, h = 240;
        auto frames = Encode(c.codec, w, h, 22, c.bitrate);
        ASSERT_EQ(frames.size(), 22u);
        int keys = 0;
        for (const Frame& f : frames) {
            EXPECT_TRUE(f.flags == 18 || f.flags == 2);
            // Checks the flag both ways against the bitstream itself: 18 on each key frame, and
            // never on a frame that is not one.
            EXPECT_EQ(f.flags == 18, IsKey(c.codec, f.data));
            keys += f.flags == 18;
        }
        EXPECT_GE(keys, 2);
        EXPECT_EQ(frames[0].flags, 18u);

        Frames pictures;
        sp<CRemoteVideoStream> dec = new CRemoteVideoStream(&pictures, &mu, &Frames::Collect, &owner);
        dec->Init(7, 1, 0);
        ASSERT_EQ(dec->SetFormat(Format(c.codec, w, h)), 0);
        // A decoder that has not started refuses a frame that is not a key frame, and stays
        // closed. The loop below then starts the same object from frame 0.
        EXPECT_EQ(dec->InputData(frames[1].data.data(), static_cast<uint32_t>(frames[1].data.size()), 0, 2), -1);
        EXPECT_FALSE(dec->IsStarted());
        double worst = 99;
        for (size_t t = 0; t < frames.size(); ++t) {
            ASSERT_EQ(dec->InputData(frames[t].data.data(), static_cast<uint32_t>(frames[t].data.size()), 0,
                                     frames[t].flags),
                      0)
                << t;
            const Bytes src = MovingGradient(w, h, static_cast<int>(t));
            // Psnr covers the first 320 * 240 = 76800 bytes, the luma plane of a YUV420 picture.
            // Using back() relies on InputData delivering the picture before it returns.
            worst = std::min(worst, Psnr(src.data(), pictures.list.back().data.data(), static_cast<size_t>(w) * h));
        }
        EXPECT_GE(worst, 30.0);
        dec->Release();
    }
}

TEST_F(StreamObjects, TruncatedKeyFrameWaitsForTheNextKeyFrame)
{
    auto frames = Encode(MEDIA_CODEC_VP8, 160, 120, 12, 400000);
    ASSERT_EQ(frames[10].flags, 18u);
    Frames pictures;
    sp<CRemoteVideoStream> dec = new CRemoteVideoStream(&pictures, &mu, &Frames::Collect, &owner);
    dec->SetFormat(Format(MEDIA_CODEC_VP8, 160, 120));
    // Only the first 6 bytes of the key frame go in, though flagged 18. The failed decode must
    // leave the stream closed, so that frames 1 to 9, which build on the lost picture, are refused
    // instead of being decoded without their reference.
    EXPECT_EQ(dec->InputData(frames[0].data.data(), 6, 0, 18), -1);
    EXPECT_FALSE(dec->IsStarted());
    for (int t = 1; t < 10; ++t)
        EXPECT_EQ(dec->InputData(frames[t].data.data(), static_cast<uint32_t>(frames[t].data.size()), 0, 2), -1);
    EXPECT_EQ(dec->InputData(frames[10].data.data(), static_cast<uint32_t>(frames[10].data.size()), 0, 18), 0);
    EXPECT_EQ(dec->InputData(frames[11].data.data(), static_cast<uint32_t>(frames[11].data.size()), 0, 2), 0);
    // A decoder that throws: closed, and waiting for a key frame again.
    owner.throwInDecode = true;
    // With throwInDecode set the owner answers -1 without reaching the decoder, as it does after
    // catching an exception. Frame 11 was accepted just before, so the refusal comes from the
    // owner's answer and not from the data.
    EXPECT_EQ(dec->InputData(frames[11].data.data(), static_cast<uint32_t>(frames[11].data.size()), 0, 2), -1);
    owner.throwInDecode = false;
    EXPECT_FALSE(dec->IsStarted());
    // The same frame is refused even with the owner working again, since the stream has closed and
    // flag 2 cannot reopen it.
    EXPECT_EQ(dec->InputData(frames[11].data.data(), static_cast<uint32_t>(frames[11].data.size()), 0, 2), -1);
    EXPECT_EQ(pictures.list.size(), 2u);
}

TEST_F(StreamObjects, LocalPictureSizeAndAudioTwins)
{
    Frames out;
    sp<CLocalVideoStream> enc = new CLocalVideoStream(&out, &mu, &Frames::Collect);
    ASSERT_EQ(enc->SetFormat(Format(MEDIA_CODEC_H264, 640, 480, MEDIA_PIXFMT_NV12)), 0);
    // NV12 takes 640 * 480 * 3 / 2 = 460800 bytes, so one byte less is too short for a picture.
    Bytes nv12(460800, 128);
    EXPECT_EQ(enc->InputData(nv12.data(), 460799, 0, 0), -1);
    EXPECT_EQ(enc->InputData(nv12.data(), 460800, 0, 0), 0);
    EXPECT_EQ(out.list.size(), 1u);
    enc->Release();

    sp<CLocalVideoStream> none = new CLocalVideoStream(&out, nullptr, &Frames::Collect);
    EXPECT_EQ(none->SetFormat(Format(MEDIA_CODEC_H264, 64, 48)), -1);
    EXPECT_EQ(none->InputData(nv12.data(), 100, 0, 0), -1);
    STREAM_VIDEO_FORMAT huge = Format(MEDIA_CODEC_H264, 64, 48);
    huge.bmiHeader.biWidth = MEDIA_MAX_PICTURE_DIMENSION + 1;
    EXPECT_EQ(enc->SetFormat(huge), -1);

    // The audio classes answer -1 to Init, SetFormat and InputData, so no sound passes through
    // them here.
    sp<CLocalAudioStream> la = new CLocalAudioStream(&out, &mu, &Frames::Collect);
    sp<CRemoteAudioStream> ra = new CRemoteAudioStream(&out, &mu, &Frames::Collect);
    EXPECT_EQ(la->Init(1, 1, 0), -1);
    EXPECT_EQ(la->SetFormat(huge), -1);
    EXPECT_EQ(la->InputData(nv12.data(), 10, 0, 0), -1);
    EXPECT_EQ(ra->Init(1, 1, 0), -1);
    EXPECT_EQ(ra->SetFormat(huge), -1);
    EXPECT_EQ(ra->InputData(nv12.data(), 10, 0, 0), -1);
    la->Release();
    ra->Release();
}

TEST(StreamSnapShotText, CutAtACharacterBoundary)
{
    struct Case {
        std::string text;
        size_t kept;
    };
    const std::string e = "\xC3\xA9";  // one two-byte character
    // At most 511 bytes are kept, and a character is not split. 509 + 2 = 511 fits; 510 + 2 does
    // not, so 510 remain. With 508 + 3 + 1 the three-byte character ends at 511 and only the x
    // goes; after 509 letters it would lose its last byte, so the cut falls back to 509.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {std::string(600, 'a'), 511},
        {std::string(511, 'a'), 511},
        {std::string(509, 'a') + e, 511},
        {std::string(510, 'a') + e, 510},
        {std::string(508, 'a') + "\xE4\xB8\xAD" + "x", 511},
        {std::string(509, 'a') + "\xE4\xB8\xAD" + "x", 509},
    };
    for (const Case& c : cases) {
        STREAM_SNAPSHOT_REQUEST r{};
        SetSnapShotText(r, c.text.c_str());
        EXPECT_EQ(r.dwTextLength, c.kept) << c.text.size();
        // Reading szText as a C string also checks that a terminator follows the kept bytes.
        EXPECT_EQ(std::string(r.szText), c.text.substr(0, c.kept));
    }
}

TEST_F(StreamObjects, RemoteUserStreamShowsConvertsSnapshotsAndRecords)
{
    auto frames = Encode(MEDIA_CODEC_H264, 160, 120, 3);
    owner.initFlags = STREAM_INIT_VIDEO_DATA | STREAM_INIT_SHOW_VIDEO;
    owner.videoDataFormat = MEDIA_PIXFMT_RGB24;
    owner.recording = true;
    FakeModules::Get().displayFormat = MEDIA_PIXFMT_RGB32;
    sp<CRemoteUserStream> rs = new CRemoteUserStream(&owner, &mu, &core, &show);
    rs->Attach(2000, 3);
    EXPECT_EQ(rs->SetVideoFormat(MEDIA_CODEC_H264, MEDIA_MAX_PICTURE_DIMENSION + 1, 120, 100, 15), -1);
    EXPECT_EQ(rs->SetVideoFormat(MEDIA_CODEC_H264, 160, 120, 100, 15), 0);
    int view = 0;
    // view only lends its address as a window handle. The corners span 161 - 1 = 160 by 122 - 2 =
    // 120, the size of the picture.
    rs->SetVideoPos(&view, 1, 2, 161, 122);
    // 0x4 leads to a record with second set; the capture test below passes 0 and gets it clear.
    // One request yields one snapshot even though three frames follow.
    rs->SnapShot(0x4, "snap");
    for (const Frame& f : frames)
        EXPECT_EQ(rs->OnVideoData(f.data.data(), static_cast<uint32_t>(f.data.size()), 40, f.flags), 0);
    FakeModules& fm = FakeModules::Get();
    ASSERT_EQ(fm.opened.size(), 1u);
    // The channel opens once for the three frames, in the format that the show module reports and
    // not in the RGB24 wanted by the application.
    EXPECT_EQ(fm.opened[0].pixelFormat, MEDIA_PIXFMT_RGB32);
    EXPECT_EQ(fm.opened[0].width, 160u);
    EXPECT_EQ(fm.opened[0].userId, 2000);
    ASSERT_FALSE(fm.areas.empty());
    EXPECT_EQ(fm.areas[0].iChannelId, 5);
    EXPECT_EQ(fm.areas[0].left, 1);
    ASSERT_EQ(fm.shown.size(), 3u);
    // The same picture leaves in two layouts: 4 bytes a pixel for display, 76800 in all, and 3
    // bytes a pixel for the application, 57600.
    EXPECT_EQ(fm.shown[0].data.size(), 160u * 120 * 4);
    ASSERT_EQ(owner.videoData.size(), 3u);
    EXPECT_EQ(owner.videoData[0].data.size(), 160u * 120 * 3);
    EXPECT_EQ(owner.videoData[0].header.biWidth, 160);
    EXPECT_EQ(owner.videoData[0].user, 2000);
    EXPECT_EQ(owner.videoData[0].streamIndex, 3u);
    ASSERT_EQ(owner.snaps.size(), 1u);
    EXPECT_TRUE(owner.snaps[0].second);
    EXPECT_EQ(owner.snaps[0].text, "snap");
    EXPECT_EQ(owner.recorded.size(), 3u);
    rs->SetVideoPos(nullptr, 0, 0, 0, 0);
    EXPECT_EQ(fm.closed, (std::vector<uint32_t>{5}));
    EXPECT_EQ(rs->GetChannelId(), -1);

    // H.264 video data: the encoded frame goes to the application before decoding.
    owner.videoDataFormat = MEDIA_PIXFMT_H264;
    owner.videoData.clear();
    rs->OnVideoData(frames[0].data.data(), static_cast<uint32_t>(frames[0].data.size()), 40, 18);
    ASSERT_EQ(owner.videoData.size(), 1u);
    EXPECT_EQ(owner.videoData[0].data, frames[0].data);
    EXPECT_EQ(owner.videoData[0].header.biCompression, MediaFourCC('H', '2', '6', '4'));
    EXPECT_EQ(rs->CloseVideo(), 0);
    rs->Release();

    sp<CRemoteUserStream> noCore = new CRemoteUserStream(&owner, &mu, nullptr, &show);
    noCore->Attach(2001, 2);
    EXPECT_EQ(noCore->CloseVideo(), -1);
    EXPECT_EQ(noCore->OpenVideo(), -1);
    noCore->Release();
}

// ---------------------------------------------------------------------------
// Capture devices
// ---------------------------------------------------------------------------

TEST_F(StreamObjects, CaptureDeviceOpenSizes)
{
    struct Row {
        uint32_t w, h, mask, openW, openH;
    };
    // In the rows without 0x400 in the function mask, a size that passes 320 in width or 240 in
    // height opens as 320x240, so 352x240 and 320x288 both shrink, while smaller sizes are kept.
    // With the bit set, 640x480 goes through.
    const Row rows[] = {
        {640, 480, 0, 320, 240},   {640, 480, 0x400, 640, 480}, {320, 240, 0, 320, 240},
        {176, 144, 0, 176, 144},   {352, 240, 0, 320, 240},     {320, 288, 0, 320, 240},
    };
    for (const Row& r : rows) {
        // SetUp runs once for the whole test, so each row clears the records itself; the counts
        // below then belong to one row.
        FakeModules::Get().Reset();
        owner.functionMask = r.mask;
        sp<CLocalCaptureDevice> dev = new CLocalCaptureDevice(&owner, &mu, &core, &show);
        dev->Init(3);
        STREAM_SERVER_VIDEO_PARAMS p;
        p.dwWidth = r.w;
        p.dwHeight = r.h;
        p.dwFrameRate = 12;
        dev->SetServerVideoDefaults(p);
        EXPECT_EQ(dev->Open(), 0);
        EXPECT_EQ(dev->Open(), 0);  // opening: not again
        auto& opens = FakeModules::Get().deviceOpens;
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].dwWidth, r.openW) << r.w << "x" << r.h;
        EXPECT_EQ(opens[0].dwHeight, r.openH) << r.w << "x" << r.h;
        EXPECT_EQ(opens[0].dwSlot, 3u);
        EXPECT_EQ(opens[0].iDeviceId, -1);
        EXPECT_EQ(opens[0].dwFrameRate, 12u);
        // A failed open allows another.
        dev->OnCaptureInit(10001, 0, 0, 12, 100, nullptr);
        // The nonzero first argument of OnCaptureInit, 10001, reports the failure; the OpenDevice
        // helper below passes 0 for success.
        EXPECT_EQ(dev->GetState(), static_cast<uint32_t>(CLocalCaptureDevice::STATE_FAILED));
        dev->Open();
        EXPECT_EQ(opens.size(), 2u);
        dev->Shutdown();
        EXPECT_EQ(FakeModules::Get().deviceCloses, (std::vector<uint32_t>{3}));
    }
    sp<CLocalCaptureDevice> noCore = new CLocalCaptureDevice(&owner, &mu, nullptr, &show);
    EXPECT_EQ(noCore->Open(), -1);
    EXPECT_EQ(noCore->Close(), -1);
}

namespace {

// Brings a device to the open state. The fake core only records the open request, so the answer
// that a capture device would give is supplied here by calling OnCaptureInit with 0. The server
// defaults name VP8, and slot 2 becomes the stream index in the owner's records.
sp<CLocalCaptureDevice> OpenDevice(RecordingStreamOwner& owner, MEDIA_UTIL_MODULE& mu, MEDIA_CORE_MODULE& core,
                                   MEDIA_SHOW_MODULE& show, uint32_t compression, uint32_t pixfmt, int w, int h)
{
    sp<CLocalCaptureDevice> dev = new CLocalCaptureDevice(&owner, &mu, &core, &show);
    dev->Init(2);
    STREAM_SERVER_VIDEO_PARAMS p;
    p.dwWidth = static_cast<uint32_t>(w);
    p.dwHeight = static_cast<uint32_t>(h);
    p.dwFrameRate = 15;
    p.dwGop = 30;
    p.dwQuality = 3;
    p.dwCodecId = MEDIA_CODEC_VP8;
    p.dwPreset = 1;
    p.dwBitrate = 300000;
    dev->SetServerVideoDefaults(p);
    dev->Open();
    BITMAPINFOHEADER header{};
    FillBitmapInfoHeader(pixfmt, w, h, &header);
    dev->OnCaptureInit(0, 0, compression, 15, pixfmt, &header);
    return dev;
}

}  // namespace

TEST_F(StreamObjects, H264CaptureIsSentUnchangedAsCodecOne)
{
    auto frames = Encode(MEDIA_CODEC_H264, 160, 120, 3);
    auto dev = OpenDevice(owner, mu, core, show, CLocalCaptureDevice::CAPTURE_H264, MEDIA_PIXFMT_H264, 160, 120);
    EXPECT_EQ(dev->GetState(), static_cast<uint32_t>(CLocalCaptureDevice::STATE_OPEN));
    ASSERT_EQ(owner.published.size(), 1u);
    // The published codec is that of the capture, not the VP8 of the server defaults.
    EXPECT_EQ(owner.published[0], (Bytes{12, MEDIA_CODEC_H264, 0, 160, 0, 120, 0, 15, 0, 0, 0, 0}));
    // Each frame goes in with flag 2, yet the first is sent with 18: the device finds key frames
    // in the data itself.
    for (const Frame& f : frames) dev->OnVideoFrame(f.data.data(), static_cast<uint32_t>(f.data.size()), 0, 2);
    ASSERT_EQ(owner.sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(owner.sent[i].data, frames[i].data);
        EXPECT_EQ(owner.sent[i].flags, frames[i].flags);
        EXPECT_EQ(owner.sent[i].sequence, i);
        EXPECT_EQ(owner.sent[i].streamIndex, 2u);
        EXPECT_EQ(owner.sent[i].target, 0xFFFFFFFFu);
    }
    EXPECT_EQ(owner.sent[0].flags, 18u);
    EXPECT_EQ(owner.decodes, 0);  // nothing needed a picture
    EXPECT_EQ(owner.samples.size(), 3u);
    dev->Shutdown();
}

TEST_F(StreamObjects, CompressedCaptureDecodesOnlyWhenAPictureIsNeeded)
{
    const Bytes garbage(500, 0x5A);
    // Not needed: sent as it came.
    {
        // With no display, recording, snapshot or video data wanted, bytes that are not valid
        // H.264 still reach the send call, so sending does not depend on a successful decode.
        auto dev = OpenDevice(owner, mu, core, show, CLocalCaptureDevice::CAPTURE_H264, MEDIA_PIXFMT_H264, 160, 120);
        dev->OnVideoFrame(garbage.data(), static_cast<uint32_t>(garbage.size()), 0, 2);
        ASSERT_EQ(owner.sent.size(), 1u);
        EXPECT_EQ(owner.sent[0].flags, 2u);
        dev->Shutdown();
    }
    // Needed for display but undecodable: neither shown nor sent.
    owner.sent.clear();
    owner.initFlags = STREAM_INIT_SHOW_VIDEO;
    {
        auto dev = OpenDevice(owner, mu, core, show, CLocalCaptureDevice::CAPTURE_H264, MEDIA_PIXFMT_H264, 160, 120);
        int view = 0;
        dev->SetVideoPos(&view, 0, 0, 160, 120);
        // Repeated 0x5A holds no H.264 start code, so the decode that display needs fails and the
        // frame is dropped before sending.
        dev->OnVideoFrame(garbage.data(), static_cast<uint32_t>(garbage.size()), 0, 2);
        EXPECT_TRUE(owner.sent.empty());
        EXPECT_TRUE(FakeModules::Get().shown.empty());
        // A real frame is shown and sent.
        auto frames = Encode(MEDIA_CODEC_H264, 160, 120, 1);
        dev->OnVideoFrame(frames[0].data.data(), static_cast<uint32_t>(frames[0].data.size()), 0, 2);
        EXPECT_EQ(owner.sent.size(), 1u);
        EXPECT_EQ(FakeModules::Get().shown.size(), 1u);
        dev->Shutdown();
    }
}

TEST_F(StreamObjects, NobodyReceivingMeansNothingSentButTheRestHappens)
{
    owner.receiver = false;
    owner.initFlags = STREAM_INIT_VIDEO_DATA;
    owner.recording = true;
    auto dev = OpenDevice(owner, mu, core, show, CLocalCaptureDevice::CAPTURE_RAW, MEDIA_PIXFMT_YUV420, 160, 120);
    dev->SnapShot(0, "x");
    const Bytes pic = MovingGradient(160, 120, 0);
    dev->OnVideoFrame(pic.data(), static_cast<uint32_t>(pic.size()), 7, 0);
    EXPECT_TRUE(owner.sent.empty());
    ASSERT_EQ(owner.videoData.size(), 1u);
    EXPECT_EQ(owner.videoData[0].user, 1000);
    EXPECT_EQ(owner.videoData[0].streamIndex, 2u);
    // The owner's default video data format is YUV420, the same as the capture, so the bytes come
    // out unchanged.
    EXPECT_EQ(owner.videoData[0].data, pic);
    ASSERT_EQ(owner.snaps.size(), 1u);
    EXPECT_FALSE(owner.snaps[0].second);
    EXPECT_EQ(owner.recorded, (std::vector<uint32_t>{7}));
    owner.receiver = true;
    dev->OnVideoFrame(pic.data(), static_cast<uint32_t>(pic.size()), 7, 0);
    ASSERT_EQ(owner.sent.size(), 1u);
    // The first frame sent once a receiver appears is a key frame, which that receiver needs to
    // start decoding.
    EXPECT_EQ(owner.sent[0].flags, 18u);
    dev->Shutdown();
}

TEST_F(StreamObjects, MjpegCaptureIsDecodedAndEncoded)
{
    // JPEG pictures as a camera would give them.
    Frames jpeg;
    sp<CLocalVideoStream> mj = new CLocalVideoStream(&jpeg, &mu, &Frames::Collect);
    ASSERT_EQ(mj->SetFormat(Format(MEDIA_CODEC_MJPEG, 160, 120)), 0);
    for (int t = 0; t < 3; ++t) {
        const Bytes pic = MovingGradient(160, 120, t);
        ASSERT_EQ(mj->InputData(pic.data(), static_cast<uint32_t>(pic.size()), 0, 0), 0);
    }
    mj->Release();
    auto dev = OpenDevice(owner, mu, core, show, CLocalCaptureDevice::CAPTURE_MJPEG, MEDIA_PIXFMT_MJPG, 160, 120);
    ASSERT_EQ(owner.published.size(), 1u);
    EXPECT_EQ(owner.published[0][1], MEDIA_CODEC_VP8);
    for (const Frame& f : jpeg.list) dev->OnVideoFrame(f.data.data(), static_cast<uint32_t>(f.data.size()), 0, 0);
    // Checked before dec below is used, because dec decodes through the same owner and would raise
    // the count.
    EXPECT_EQ(owner.decodes, 3);
    ASSERT_EQ(owner.sent.size(), 3u);
    EXPECT_EQ(owner.sent[0].flags, 18u);
    // What was sent decodes as VP8 to the captured picture.
    Frames pictures;
    sp<CRemoteVideoStream> dec = new CRemoteVideoStream(&pictures, &mu, &Frames::Collect, &owner);
    dec->SetFormat(Format(MEDIA_CODEC_VP8, 160, 120));
    ASSERT_EQ(dec->InputData(owner.sent[0].data.data(), static_cast<uint32_t>(owner.sent[0].data.size()), 0, 18), 0);
    const Bytes src = MovingGradient(160, 120, 0);
    // The picture has been through two lossy codecs, JPEG and then VP8; the floor here is 25 dB,
    // against 30 after one codec in the first test.
    EXPECT_GE(Psnr(src.data(), pictures.list[0].data.data(), 160 * 120), 25.0);
    dec->Release();
    dev->Shutdown();
}
