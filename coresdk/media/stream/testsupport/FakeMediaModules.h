// Test-only: a recording owner of the stream objects and recording media
// show and media core modules (one set per process, reset by each test).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/media/stream/MediaStreamModules.h"

namespace streamtest {

// Takes the place of the media modules and the stream owner in tests and keeps what they are asked
// for, so that a test can compare it afterwards. FakeModules works through static functions whose
// addresses fill the tables from ShowModule and CoreModule; with no context argument, they find
// their state through Get. RecordingStreamOwner is an ordinary object held by the test, with
// settings that steer its answers and lists that take its records. Each of the two guards its
// lists with its own mutex m.
struct ShownFrame {
    uint32_t channel;
    std::vector<uint8_t> data;
    uint32_t width, height;
};

struct OpenedChannel {
    uint32_t width, height, pixelFormat;
    int32_t userId;
};

// The fake modules' state.
struct FakeModules {
    std::mutex m;
    uint32_t displayFormat = MEDIA_PIXFMT_YUV420;
    // A nonzero value makes OpenChannel fail with it, and such an attempt is not added to opened.
    int openChannelResult = 0;
    uint32_t nextChannel = 5;
    std::vector<OpenedChannel> opened;
    std::vector<uint32_t> closed;
    std::vector<ShownFrame> shown;
    std::vector<STREAM_SHOW_AREA> areas;
    std::vector<STREAM_CAPTURE_PARAM> deviceOpens;
    std::vector<uint32_t> deviceCloses;
    // Returned after the request has been recorded, so a failing open still appears in
    // deviceOpens.
    int openDeviceResult = 0;

    static FakeModules& Get()
    {
        static FakeModules f;
        return f;
    }
    // Empties the lists in place, so references to them stay valid, and sets nextChannel back to 5
    // so that tests can expect exact channel numbers.
    void Reset()
    {
        std::lock_guard<std::mutex> l(m);
        displayFormat = MEDIA_PIXFMT_YUV420;
        openChannelResult = 0;
        nextChannel = 5;
        opened.clear();
        closed.clear();
        shown.clear();
        areas.clear();
        deviceOpens.clear();
        deviceCloses.clear();
        openDeviceResult = 0;
    }

    static int32_t ShowOption(uint32_t type, void* buffer, uint32_t length)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        // A null or empty buffer gives 21. Other calls return 0 even when the type or length
        // matches nothing below, in which case the buffer is left alone and nothing is recorded.
        if (buffer == nullptr || length < 1) return 21;
        if (type == 3 && length >= 4) std::memcpy(buffer, &f.displayFormat, 4);
        if (type == 0 && length >= sizeof(STREAM_SHOW_AREA)) {
            STREAM_SHOW_AREA a;
            std::memcpy(&a, buffer, sizeof(a));
            f.areas.push_back(a);
        }
        return 0;
    }
    static int32_t OpenChannel(uint32_t w, uint32_t h, uint32_t fmt, uint32_t, int32_t user, uint32_t* id)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        *id = 0xFFFFFFFFu;
        // By now id already holds 0xFFFFFFFF, so a caller that ignores the failure does not go on
        // with an old channel number.
        if (f.openChannelResult != 0) return f.openChannelResult;
        f.opened.push_back({w, h, fmt, user});
        *id = f.nextChannel++;
        return 0;
    }
    static int32_t CloseChannel(uint32_t id)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        f.closed.push_back(id);
        return 0;
    }
    static int32_t ShowFrame(uint32_t id, const uint8_t* data, uint32_t len, uint32_t, uint32_t w, uint32_t h)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        // The bytes are copied, since the caller may reuse its buffer once the call returns.
        f.shown.push_back({id, std::vector<uint8_t>(data, data + len), w, h});
        return 0;
    }
    static int32_t OpenDevice(uint32_t kind, void* param, uint32_t length, uint32_t)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        // The length must match exactly, so a request with another structure size gets -1 and
        // leaves no record. The check also keeps the copy below within the size that the caller
        // stated.
        if (kind != 3 || length != sizeof(STREAM_CAPTURE_PARAM)) return -1;
        STREAM_CAPTURE_PARAM p;
        std::memcpy(&p, param, sizeof(p));
        f.deviceOpens.push_back(p);
        return f.openDeviceResult;
    }
    // deviceCloses tells a test whether a close arrived; the result is -1 for any kind.
    static int32_t CloseDevice(uint32_t kind, uint32_t index)
    {
        FakeModules& f = Get();
        std::lock_guard<std::mutex> l(f.m);
        if (kind != 3) return -1;
        f.deviceCloses.push_back(index);
        return -1;
    }

    static MEDIA_SHOW_MODULE ShowModule()
    {
        MEDIA_SHOW_MODULE s;
        s.MediaShowOption = &ShowOption;
        s.OpenChannel = &OpenChannel;
        s.CloseChannel = &CloseChannel;
        s.ShowFrame = &ShowFrame;
        return s;
    }
    static MEDIA_CORE_MODULE CoreModule()
    {
        MEDIA_CORE_MODULE c;
        c.OpenDevice = &OpenDevice;
        c.CloseDevice = &CloseDevice;
        return c;
    }
};

struct VideoData {
    int32_t user;
    uint32_t streamIndex;
    std::vector<uint8_t> data;
    BITMAPINFOHEADER header;
};

struct SentFrame {
    uint32_t streamIndex;
    std::vector<uint8_t> data;
    uint32_t flags, sequence, target;
};

struct Snap {
    bool second;
    int32_t user;
    int width, height;
    uint32_t pixelFormat;
    std::string text;
};

// Records what the stream objects ask of the media and control centres.
class RecordingStreamOwner : public IMediaStreamOwner {
public:
    // The settings are read without the lock, so a test should change them only while no other
    // thread is calling into the owner.
    uint32_t initFlags = 0;
    uint32_t videoDataFormat = MEDIA_PIXFMT_YUV420;
    int32_t localUser = 1000;
    bool receiver = true;
    bool recording = false;
    uint32_t functionMask = 0;
    // Makes SafeVideoDecode answer -1 without calling the decoder, which is the answer a caught
    // exception ends in.
    bool throwInDecode = false;

    std::mutex m;
    std::vector<std::vector<uint8_t>> published;
    std::vector<VideoData> videoData;
    std::vector<SentFrame> sent;
    std::vector<Snap> snaps;
    std::vector<uint32_t> recorded;  // time stamps
    std::vector<uint32_t> samples;   // bytes
    int decodes = 0;

    int SafeVideoDecode(const MEDIA_UTIL_MODULE& mu, int32_t handle, DOMU_FRAME_RECORD* in, DOMU_FRAME_RECORD* out,
                        uint32_t* count) override
    {
        {
            // The lock covers only the counter and is released before the decode. std::mutex is
            // not recursive, so an owner method that locks m on this thread during a locked decode
            // would hang. The count includes decodes that then fail.
            std::lock_guard<std::mutex> l(m);
            ++decodes;
        }
        if (throwInDecode) return -1;
        try {
            return mu.VideoDecode(handle, in, out, count);
        } catch (...) {
            // Turns an exception from the decoder into a failure code, so it does not unwind
            // through the stream that asked for the decode.
            return -1;
        }
    }
    void PublishStreamFormat(uint32_t, uint32_t, const uint8_t* record, uint32_t length) override
    {
        std::lock_guard<std::mutex> l(m);
        published.emplace_back(record, record + length);
    }
    void WriteSnapShot(bool second, int32_t user, int w, int h, uint32_t fmt, const uint8_t*, uint32_t,
                       const STREAM_SNAPSHOT_REQUEST& r) override
    {
        std::lock_guard<std::mutex> l(m);
        // The text is taken by dwTextLength, not up to a terminator; the picture's bytes are not
        // kept.
        snaps.push_back({second, user, w, h, fmt, std::string(r.szText, r.dwTextLength)});
    }
    bool IsRecordingVideo() override { return recording; }
    void PostRecordPicture(int32_t, uint32_t, int, int, uint32_t ts, uint32_t, const uint8_t*, uint32_t) override
    {
        std::lock_guard<std::mutex> l(m);
        // The time stamp alone lets a test count the recorded pictures and match them to the
        // frames it fed in.
        recorded.push_back(ts);
    }
    int SendVideoStream(uint32_t index, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t seq,
                        uint32_t, uint32_t target) override
    {
        std::lock_guard<std::mutex> l(m);
        sent.push_back({index, std::vector<uint8_t>(data, data + length), flags, seq, target});
        return 1;
    }
    void AddBitrateSample(int32_t, uint32_t, uint32_t, uint32_t bytes) override
    {
        std::lock_guard<std::mutex> l(m);
        samples.push_back(bytes);
    }
    uint32_t GetInitFlags() override { return initFlags; }
    uint32_t GetVideoDataPixelFormat() override { return videoDataFormat; }
    void OnVideoDataCallBack(int32_t user, uint32_t index, const uint8_t* data, uint32_t length,
                             const BITMAPINFOHEADER& header, uint32_t) override
    {
        std::lock_guard<std::mutex> l(m);
        videoData.push_back({user, index, std::vector<uint8_t>(data, data + length), header});
    }
    int32_t GetLocalUserId() override { return localUser; }
    bool HasVideoReceiver() override { return receiver; }
    uint32_t GetServerFunctionMask() override { return functionMask; }
};

}  // namespace streamtest
