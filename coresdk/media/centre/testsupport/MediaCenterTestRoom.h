// Test-only: a media centre on the real media modules, reporting to a control
// centre that sits in a room with one peer (no server): the local user 7
// receives the peer's audio and video, the control thread delivers the
// record events, and the peer's stream formats are published as the room
// would. Plus encoded media of the real codecs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <type_traits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/media/StreamFormat.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace mctest {

using namespace std::chrono_literals;

constexpr uint32_t kLocal = 7;
constexpr uint32_t kPeer = 1002;

class RoomControl : public CControlCenter {
public:
    uint32_t GetLocalUserId() override { return kLocal; }
    bool IsInRoom() override { return inRoom.load(); }
    bool IsLoggedIn() override { return true; }
    std::atomic<bool> inRoom{true};
};

// The media centre with the record events it got from the control thread.
class RecordingCentre : public CMediaCenter {
public:
    using CMediaCenter::CMediaCenter;
    struct AudioEvent {
        uint32_t user, streamIndex, rate, channels, bits;
        std::vector<uint8_t> pcm;
    };
    void OnRecordAudioData(uint32_t userId, uint32_t streamIndex, uint32_t rate, uint32_t channels, uint32_t bits,
                           uint32_t timeStamp, const uint8_t* pcm, uint32_t length) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            audio.push_back({userId, streamIndex, rate, channels, bits, std::vector<uint8_t>(pcm, pcm + length)});
        }
        CMediaCenter::OnRecordAudioData(userId, streamIndex, rate, channels, bits, timeStamp, pcm, length);
    }
    void OnRecordVideoData(uint32_t userId, uint32_t streamIndex, uint32_t width, uint32_t height, uint32_t tick,
                           uint32_t pixelFormat, const uint8_t* picture, uint32_t size) override
    {
        videoEvents.fetch_add(1);
        CMediaCenter::OnRecordVideoData(userId, streamIndex, width, height, tick, pixelFormat, picture, size);
    }
    std::vector<AudioEvent> Audio()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return audio;
    }
    std::mutex mutex;
    std::vector<AudioEvent> audio;
    std::atomic<int> videoEvents{0};
};

// Every SDK option and init flag a test sets goes back afterwards.
class OptionsGuard {
public:
    ~OptionsGuard()
    {
        for (uint32_t code : codes) g_CoreValues.SetIntOption(code, 0);
        g_CoreValues.dwInitFlags = savedFlags;
    }
    void Set(uint32_t code, int32_t value)
    {
        g_CoreValues.SetIntOption(code, value);
        codes.push_back(code);
    }
    std::vector<uint32_t> codes;
    uint32_t savedFlags = g_CoreValues.dwInitFlags.load();
};

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The room: the control centre, its engine thread and the media centre.
struct Room {
    explicit Room(uint32_t initFlags = 0)
    {
        g_CoreValues.dwInitFlags = initFlags;
        cc.SetMediaCenter(&centre);
        cc.StartAsyncEngine();
        cc.RoomStatus().InitTables(4);
        cc.RoomStatus().SetSiteUser(kLocal, 0);
        cc.RoomStatus().SetSiteUser(kPeer, 1);
        cc.RoomStatus().SetRecvAudio(kLocal, kPeer, true);
        cc.RoomStatus().SetRecvVideo(kLocal, kPeer, true);
        EXPECT_EQ(centre.Init(), 0);
        centre.AddUserMediaItem(kPeer);
    }
    ~Room()
    {
        centre.Release();
        cc.StopAsyncEngine();
        cc.SetMediaCenter(nullptr);
    }
    // The peer's audio stream as the room announces it.
    void PeerAudio(uint32_t codec, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t frameMs)
    {
        AUDIO_STREAM_FORMAT f;
        f.codecId = static_cast<uint8_t>(codec);
        f.channels = static_cast<uint8_t>(channels);
        f.bitsPerSample = static_cast<uint8_t>(bits);
        f.sampleRate = static_cast<uint16_t>(rate);
        f.frameDuration = static_cast<uint16_t>(frameMs);
        Publish(USER_EXTRA_KIND_AUDIOFORMAT, f);
        centre.SetUserAudioFormat(kPeer, codec, 0, channels, rate, bits);
    }
    void PeerVideo(uint32_t codec, uint32_t width, uint32_t height)
    {
        VIDEO_STREAM_FORMAT f;
        f.codecId = static_cast<uint8_t>(codec);
        f.width = static_cast<uint16_t>(width);
        f.height = static_cast<uint16_t>(height);
        f.frameRate = 8;
        Publish(USER_EXTRA_KIND_VIDEOFORMAT, f);
        centre.SetUserVideoFormat(kPeer, codec, width, height, MEDIA_PIXFMT_YUV420);
    }
    template <typename F>
    void Publish(uint8_t kind, const F& format)
    {
        USER_EXTRA_INFO_ITEM item{};
        item.dwUserId = kPeer;
        item.byKind = kind;
        item.byFlags = USER_EXTRA_FLAG_STORE;
        if constexpr (std::is_same_v<F, AUDIO_STREAM_FORMAT>) {
            WriteAudioStreamFormat(format, item.data);
            item.wDataLen = AUDIO_STREAM_FORMAT_SIZE;
        } else {
            WriteVideoStreamFormat(format, item.data);
            item.wDataLen = VIDEO_STREAM_FORMAT_SIZE;
        }
        cc.ExtraInfo().Update(item);
    }
    CMediaCenter::MediaItemPtr Peer() { return centre.GetUserMediaItem(kPeer); }

    RoomControl cc;
    RecordingCentre centre{&cc};
};

// AMR-WB frames (20 ms of 16 kHz mono each) of a sine.
inline std::vector<codectest::Bytes> AmrFrames(double hz, int frames)
{
    const int32_t enc = DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 16000, 16, 23850);
    EXPECT_NE(enc, -1);
    const codectest::Samples pcm = codectest::Sine(hz, 16000, 1, 320 * frames, 8000);
    codectest::AudioRoundTrip rt = codectest::RunAudio(enc, -1, pcm, 640);
    DOMU_AudioEncoderClose(enc);
    return rt.packets;
}

// A packed payload: u8 n, n x u16 lengths, the frames.
inline codectest::Bytes Pack(const std::vector<codectest::Bytes>& frames)
{
    codectest::Bytes out{static_cast<uint8_t>(frames.size())};
    for (const auto& f : frames) {
        out.push_back(static_cast<uint8_t>(f.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(f.size() >> 8));
    }
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// H.264 frames of a moving picture; the first is a key frame.
struct VideoFrame {
    codectest::Bytes data;
    bool key = false;
};
inline std::vector<VideoFrame> H264Frames(int width, int height, int count, int gop = 50)
{
    std::vector<VideoFrame> out;
    const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 8, width, height, MEDIA_PIXFMT_YUV420, 300000, 3, 3,
                                              static_cast<uint32_t>(gop));
    EXPECT_NE(enc, -1);
    codectest::Bytes buf(size_t(width) * height * 2);
    for (int i = 0; i < count; ++i) {
        codectest::Bytes pic = codectest::MovingGradient(width, height, i);
        DOMU_FRAME_RECORD in{pic.data(), static_cast<uint32_t>(pic.size()), 0};
        DOMU_FRAME_RECORD o{buf.data(), static_cast<uint32_t>(buf.size()), 0};
        if (DOMU_VideoEncode(enc, &in, &o, i == 0 ? DOMU_CONTEXT_FLAG_KEYFRAME : 0) == 1 && o.dwSize > 0)
            out.push_back({codectest::Bytes(buf.begin(), buf.begin() + o.dwSize), (o.dwFlags & DOMU_FRAME_FLAG_KEY) != 0});
    }
    DOMU_VideoEncoderClose(enc);
    return out;
}

}  // namespace mctest
