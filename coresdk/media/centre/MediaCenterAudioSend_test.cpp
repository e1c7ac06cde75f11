// Local audio on its way to the room: opening the capture over the real
// resampler and encoders, the payload packing, the published stream-format
// records as the server receives them, and captured blocks encoded, packed
// and sent through the loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/centre/testsupport/SendTestSupport.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"

namespace {

using namespace mcsend;
using cctest::WaitUntil;

TEST(AudioPayloadPlan, FramesPackedWhileTheirDataFits)
{
    struct Case {
        std::vector<uint32_t> sizes;
        std::vector<uint32_t> plan;
    };
    const std::vector<Case> cases = {
        {{500, 500, 500}, {2, 1}},
        {{600, 500}, {2}},             // exactly 1100 bytes of data
        {{600, 501}, {1, 1}},
        {{1024}, {1}},
        {{40, 40, 40, 40, 40}, {5}},
        {{}, {}},
        {{1024, 1024, 50, 1000}, {1, 2, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMediaCenter::PlanAudioPayloads(c.sizes.data(), static_cast<uint32_t>(c.sizes.size())), c.plan)
            << c.sizes.size();
}

// The media core's device events: the record's size says whether it has the
// slot field; slot 0 is the centre's own, 1 to 8 the extra capture devices,
// the rest nobody's.
TEST(MediaCoreEvents, RecordsRoutedBySizeAndSlot)
{
    struct Case {
        const char* name;
        uint32_t event;
        int32_t result;
        uint32_t size;  // cbSize of the record
        uint32_t slot;
        int32_t pixelFormat;
        uint32_t audioState, cameraState;
        uint32_t device;  // an extra capture device to look at (0: none)
        uint32_t deviceState;       // (0: not looked at)
        int32_t devicePixelFormat;  // its format afterwards (-1: not looked at)
    };
    const std::vector<Case> cases = {
        {"audio, full record", 1, 0, 32, 0, 0, MEDIA_STATE_OPEN, 0, 0, 0, -1},
        {"audio, record without the slot", 1, 0, 20, 7, 0, MEDIA_STATE_OPEN, 0, 0, 0, -1},
        {"audio, other slot", 1, 0, 32, 3, 0, 0, 0, 0, 0, -1},
        {"audio, short record", 1, 0, 16, 0, 0, 0, 0, 0, 0, -1},
        {"audio, device failed", 1, 10500, 32, 0, 0, MEDIA_STATE_FAILED, 0, 0, 0, -1},
        {"camera, slot 0", 3, 0, 36, 0, 100, 0, MEDIA_STATE_OPEN, 0, 0, -1},
        {"camera, record without the slot", 3, 0, 28, 5, 100, 0, MEDIA_STATE_OPEN, 5, 0, -1},
        {"camera, slot 0 failed", 3, 10001, 36, 0, 100, 0, MEDIA_STATE_FAILED, 0, 0, -1},
        {"camera, slot 4 failed", 3, 10001, 36, 4, 100, 0, 0, 4, CLocalCaptureDevice::STATE_FAILED, -1},
        {"camera, slot 4 MJPEG", 3, 0, 36, 4, 200, 0, 0, 4, 0, 100},
        {"camera, slot 8 NV12", 3, 0, 36, 8, 106, 0, 0, 8, 0, 106},
        {"camera, slot 9", 3, 0, 36, 9, 100, 0, 0, 0, 0, -1},
        {"camera, short record", 3, 0, 24, 0, 100, 0, 0, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaCenter media;
        ASSERT_EQ(media.Init(), 0);
        uint8_t record[64] = {};
        if (c.event == 1) {
            DOMC_AUDIO_FORMAT f{};
            f.cbSize = c.size;
            f.dwChannels = 1;
            f.dwSampleRate = 16000;
            f.dwBitsPerSample = 16;
            f.dwCaptureSlot = c.slot;
            std::memcpy(record, &f, sizeof(f));
        } else {
            DOMC_VIDEO_FORMAT f{};
            f.cbSize = c.size;
            f.dwWidth = 320;
            f.dwHeight = 240;
            f.dwFps = 15;
            f.iPixelFormat = c.pixelFormat;
            f.dwSlot = c.slot;
            std::memcpy(record, &f, sizeof(f));
        }
        media.OnMediaCoreDeviceEvent(c.event, c.result, record);
        EXPECT_EQ(media.GetAudioCaptureState(), c.audioState);
        EXPECT_EQ(media.GetCameraRunState(), c.cameraState);
        if (c.device != 0) {
            sp<CLocalCaptureDevice> device = media.GetCaptureDevice(c.device);
            ASSERT_NE(device, nullptr);
            if (c.deviceState != 0) {
                EXPECT_EQ(device->GetState(), c.deviceState);
            }
            if (c.devicePixelFormat >= 0) {
                const STREAM_VIDEO_FORMAT f = device->GetFormat();
                EXPECT_EQ(f.dwPixelFormat, static_cast<uint32_t>(c.devicePixelFormat));
                const int32_t width = f.bmiHeader.biWidth;
                EXPECT_EQ(width, 320);
            }
        }
        media.OnMediaCoreDeviceEvent(c.event, 0, nullptr);  // no record: nothing
        media.Release();
    }
}

// Opening the capture, each case on a fresh media centre without a room.
TEST(AudioCaptureOpen, FormatResamplerCodecAndState)
{
    struct Case {
        const char* name;
        int32_t mode;
        int32_t result;
        uint16_t channels, bits;
        uint32_t rate;
        int returned;
        uint16_t sentChannels;  // the format after the open
        uint32_t sentRate;
        uint32_t codec;  // the local item's codec
        bool encoder;
        uint32_t state;
    };
    const std::vector<Case> cases = {
        {"speech mode, 16 kHz mono", 0, 0, 1, 16, 16000, 0, 1, 16000, 11, true, MEDIA_STATE_OPEN},
        {"speech mode, 48 kHz stereo resampled", 0, 0, 2, 16, 48000, 0, 1, 16000, 11, true, MEDIA_STATE_OPEN},
        {"music mode, 48 kHz stereo to 44.1 kHz", 1, 0, 2, 16, 48000, 0, 2, 44100, 15, true, MEDIA_STATE_OPEN},
        {"music mode, 8 kHz mono: no encoder", 1, 0, 1, 16, 8000, 0, 1, 8000, 16, false, MEDIA_STATE_FAILED},
        {"device failure", 0, 10500, 1, 16, 16000, 10500, 1, 16000, 0, false, MEDIA_STATE_FAILED},
        {"no resampler for 24-bit samples", 0, 0, 1, 24, 16000, MEDIA_ERR_NOT_PERMITTED, 1, 16000, 0, false,
         MEDIA_STATE_FAILED},
        {"no channels", 0, 0, 0, 16, 16000, MEDIA_ERR_BAD_ARGUMENT, 0, 16000, 0, false, MEDIA_STATE_FAILED},
        {"no rate", 1, 0, 2, 16, 0, MEDIA_ERR_BAD_ARGUMENT, 2, 0, 0, false, MEDIA_STATE_FAILED},
        {"no bits", 1, 0, 2, 0, 44100, MEDIA_ERR_BAD_ARGUMENT, 2, 44100, 0, false, MEDIA_STATE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMediaCenter media;
        ASSERT_EQ(media.Init(), 0);
        media.SetAudioCaptureMode(c.mode);
        WAVEFORMATEX format{};
        format.wFormatTag = 1;
        format.nChannels = c.channels;
        format.nSamplesPerSec = c.rate;
        format.wBitsPerSample = c.bits;
        format.nBlockAlign = static_cast<uint16_t>(c.channels * c.bits / 8);
        format.nAvgBytesPerSec = c.rate * format.nBlockAlign;
        EXPECT_EQ(media.OnAudioCaptureInit(c.result, 0, format), c.returned);
        const uint16_t channels = format.nChannels;
        const uint32_t rate = format.nSamplesPerSec;
        EXPECT_EQ(channels, c.sentChannels);
        EXPECT_EQ(rate, c.sentRate);
        EXPECT_EQ(media.GetAudioCaptureState(), c.state);
        CMediaCenter::MediaItemPtr item = media.GetUserMediaItem(MEDIA_LOCAL_USER);
        if (c.codec != 0) {
            ASSERT_NE(item, nullptr);
            std::lock_guard<std::mutex> lock(item->mutex);
            const uint32_t codec = item->dwAudioCodecId;
            const uint16_t channels = item->AudioFormat.nChannels;
            const uint32_t rate = item->AudioFormat.nSamplesPerSec;
            EXPECT_EQ(codec, c.codec);
            EXPECT_EQ(channels, c.sentChannels);
            EXPECT_EQ(rate, c.sentRate);
            EXPECT_EQ(item->iAudioCodecHandle >= 0, c.encoder);
        } else if (item != nullptr) {
            std::lock_guard<std::mutex> lock(item->mutex);
            EXPECT_LT(item->iAudioCodecHandle, 0);
        }
        media.Release();
    }
}

// a (the real media centre) and b in room 7; b receives a's audio.
struct AudioToRoom : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(s.server->start());
        a.cc.Init(nullptr);
        b.Start();
        LogInAndEnter(a, s, 1, 7, 1);
        LogInAndEnter(b, s, 2, 7, 2);
        ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    }
    void OpenCapture()
    {
        WAVEFORMATEX format{};
        FillWaveFormatEx(1, 16000, 16, &format);
        ASSERT_EQ(a.media.OnAudioCaptureInit(0, 0, format), 0);
    }
    void Receive(bool on)
    {
        b.cc.UserSpeakControl(1001, on, 0);
        ASSERT_TRUE(WaitUntil([&] { return (a.cc.RoomStatus().HasAudioReceiver(1001) != 0) == on; }));
    }
    cctest::RoomServer s{{}, RelayingLogin()};
    MediaClient a;
    cctest::Client b;
};

TEST_F(AudioToRoom, PublishedRecordsAsTheServerGetsThem)
{
    OpenCapture();
    // The audio record of the open capture: codec 11 (AMR-WB), speech mode,
    // mono, 16 bits, 16000 Hz, 100 ms frames; as a user extra information
    // item of user 1001, kind 3, flags 5 (store, local), 13 bytes.
    const std::vector<uint8_t> audioItem = {0xE9, 0x03, 0x00, 0x00, 0x03, 0x05, 0x0D, 0x00, 0x0D, 0x0B, 0x00,
                                            0x01, 0x10, 0x80, 0x3E, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 20, audioItem) == 1; }));

    // A video record of stream 0 (VP8, 640 x 480, 15 fps) goes out the same
    // way; stream 2 goes as a 3/99 whose ten words are user, kind 4, user,
    // stream, stream kind 2, five zeros, then the record's length and bytes.
    const uint8_t video[12] = {0x0C, 0x03, 0x00, 0x80, 0x02, 0xE0, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x00};
    a.media.PublishStreamFormat(0, 2, video, sizeof(video));
    const std::vector<uint8_t> videoItem = {0xE9, 0x03, 0x00, 0x00, 0x02, 0x05, 0x0C, 0x00, 0x0C, 0x03,
                                            0x00, 0x80, 0x02, 0xE0, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 20, videoItem) == 1; }));

    a.media.PublishStreamFormat(2, 2, video, sizeof(video));
    std::vector<uint8_t> control = {0xE9, 0x03, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00,
                                    0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    control.insert(control.end(), 20, 0x00);
    control.insert(control.end(), {0x0C, 0x00});
    control.insert(control.end(), video, video + sizeof(video));
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 3, 99, control) == 1; }));
    // Stored where the recorders read them.
    auto stored = a.cc.ExtraInfo().FindStreamRecord(1001, 2, 2);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::vector<uint8_t>(stored->data, stored->data + stored->wDataLen),
              std::vector<uint8_t>(video, video + sizeof(video)));

    // A stream reset of the audio: the record is deleted (kind 3, flags 6,
    // no data) and a 3/98 names room 7, user 1001, kind 4 and the next
    // audio sequence number (none sent yet: 0).
    a.media.SendStreamReset(MEDIA_PACK_AUDIO);
    const std::vector<uint8_t> removed = {0xE9, 0x03, 0x00, 0x00, 0x03, 0x06, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 20, removed) == 1; }));
    const std::vector<uint8_t> reset = {0x01, 0x03, 0x62, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00, 0xE9, 0x03,
                                        0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 3, 98, reset) == 1; }));
    EXPECT_FALSE(a.cc.ExtraInfo().Find(1001, 3).has_value());

    // Stream indexes past the capture slots and unknown kinds are not published.
    const size_t batches = s.CountPackets(1, 20), controls = s.CountPackets(3, 99);
    a.media.PublishStreamFormat(9, 2, video, sizeof(video));
    a.media.PublishStreamFormat(0, 3, video, sizeof(video));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.CountPackets(1, 20), batches);
    EXPECT_EQ(s.CountPackets(3, 99), controls);
}

TEST_F(AudioToRoom, CapturedBlocksEncodedPackedAndSent)
{
    OpenCapture();
    // Nobody receives a's audio yet: nothing goes out.
    const std::vector<uint8_t> block = Tone(16000, 100, 440.0);
    a.media.OnAudioCaptureData(block.data(), static_cast<uint32_t>(block.size()), 0, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(MediaPackets(s, 1001, true).empty());

    Receive(true);
    for (int i = 0; i < 3; ++i) a.media.OnAudioCaptureData(block.data(), static_cast<uint32_t>(block.size()), 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return MediaPackets(s, 1001, true).size() >= 3; }));
    std::vector<MediaPacket> packets = MediaPackets(s, 1001, true);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); ++i) {
        const MediaPacket& p = packets[i];
        EXPECT_EQ(p.flags & 0xFF, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED);
        // n frames of 20 ms, their lengths, then the frames: 1 + 2n + data.
        ASSERT_FALSE(p.payload.empty());
        const uint32_t n = p.payload[0];
        EXPECT_EQ(n, 5u);
        ASSERT_GE(p.payload.size(), 1 + 2 * n);
        size_t data = 0;
        for (uint32_t k = 0; k < n; ++k) data += p.payload[1 + 2 * k] | (p.payload[2 + 2 * k] << 8);
        EXPECT_EQ(p.payload.size(), 1 + 2 * n + data);
        if (i > 0) {
            EXPECT_EQ(p.sequence, packets[i - 1].sequence + 1);
            EXPECT_EQ(p.timeStamp, packets[i - 1].timeStamp + 100);  // advanced by the block's duration
        }
    }
    EXPECT_EQ(a.media.GetCurrentAudioSequence(), packets.back().sequence + 1);

    // Half a second in one block is more than the 200 ms queue holds: it is
    // queued and sent chunk by chunk, five payloads, nothing dropped.
    const std::vector<uint8_t> large = Tone(16000, 500, 440.0);
    a.media.OnAudioCaptureData(large.data(), static_cast<uint32_t>(large.size()), 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return MediaPackets(s, 1001, true).size() >= 8; }));
    std::this_thread::sleep_for(100ms);
    packets = MediaPackets(s, 1001, true);
    ASSERT_EQ(packets.size(), 8u);
    for (size_t i = 3; i < 8; ++i) EXPECT_EQ(packets[i].sequence, packets[2].sequence + (i - 2));

    // A given time stamp is used as it stands.
    a.media.OnAudioCaptureData(block.data(), static_cast<uint32_t>(block.size()), 777777, 0);
    ASSERT_TRUE(WaitUntil([&] { return MediaPackets(s, 1001, true).size() >= 9; }));
    EXPECT_EQ(MediaPackets(s, 1001, true).back().timeStamp, 777777u);

    // Nobody receives any more: nothing goes out.
    Receive(false);
    a.media.OnAudioCaptureData(block.data(), static_cast<uint32_t>(block.size()), 0, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(MediaPackets(s, 1001, true).size(), 9u);
}

TEST_F(AudioToRoom, SilenceMarkerAfter400msWithoutVoice)
{
    OpenCapture();
    Receive(true);
    ManualTick tick;
    const auto voiceDetection = [](bool on) {
        int32_t value = on ? 1 : 0;
        DOMC_MediaCoreOption(23, &value, sizeof(value));
    };
    const std::vector<uint8_t> quiet(3200, 0);
    const auto feed = [&] { a.media.OnAudioCaptureData(quiet.data(), static_cast<uint32_t>(quiet.size()), 0, 0); };
    const auto packets = [&](size_t n) {
        WaitUntil([&] { return MediaPackets(s, 1001, true).size() >= n; }, 5s);
        std::this_thread::sleep_for(100ms);
        return MediaPackets(s, 1001, true);
    };
    // Without voice detection every block counts as voice.
    voiceDetection(false);
    feed();
    ASSERT_EQ(packets(1).size(), 1u);
    // With it, quiet blocks are still sent up to 400 ms after the last voice ...
    voiceDetection(true);
    tick.Advance(400);
    feed();
    std::vector<MediaPacket> got = packets(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].flags & 0xFF, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED);
    // ... and from 401 ms on each block sends only the one-byte marker.
    tick.Advance(1);
    feed();
    tick.Advance(100);
    feed();
    got = packets(4);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(got[i].flags & 0xFF, MEDIA_PACK_AUDIO | MEDIA_PACK_SILENCE);
        EXPECT_EQ(got[i].payload, std::vector<uint8_t>{'A'});
        EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1);
    }
    // Voice again: encoding starts with the latest quiet block, then this one.
    voiceDetection(false);
    tick.Advance(100);
    feed();
    got = packets(6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 4; i < 6; ++i) EXPECT_EQ(got[i].flags & 0xFF, MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED);
    // Both leave before the tick goes back to the clock.
    b.cc.Release();
    a.cc.Release();
}

}  // namespace
