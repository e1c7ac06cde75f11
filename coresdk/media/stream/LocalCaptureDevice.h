// One additional local camera stream (slots 1 to 8): opens its camera
// through the media core, shows, hands out, snapshots and records what it
// captures, encodes it and sends it as the stream of its slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/media/stream/ClientStream.h"
#include "coresdk/media/stream/MediaStreamModules.h"

// The server's default video parameters.
struct STREAM_SERVER_VIDEO_PARAMS {
    uint32_t dwWidth = 0;
    uint32_t dwHeight = 0;
    uint32_t dwFrameRate = 0;
    uint32_t dwGop = 0;
    uint32_t dwQuality = 0;
    uint32_t dwBitrate = 0;
    uint32_t dwCodecId = 0;
    uint32_t dwPreset = 0;
    uint32_t dwPixelFormat = 0;
};

class CLocalCaptureDevice : public RefBase {
public:
    enum { STATE_CLOSED = 0, STATE_OPENING = 1, STATE_OPEN = 2, STATE_FAILED = 3 };
    // Capture compression.
    enum { CAPTURE_RAW = 0, CAPTURE_H264 = 1, CAPTURE_MJPEG = 2 };

    CLocalCaptureDevice(IMediaStreamOwner* centre, const MEDIA_UTIL_MODULE* mediaUtil,
                        const MEDIA_CORE_MODULE* mediaCore, const MEDIA_SHOW_MODULE* mediaShow);

    void Init(uint32_t slot);
    void Shutdown();
    int Close();
    void SetServerVideoDefaults(const STREAM_SERVER_VIDEO_PARAMS& params);
    int Open();
    void OnCaptureInit(int result, uint32_t deviceValue, uint32_t compression, uint32_t frameRate,
                       uint32_t pixelFormat, const BITMAPINFOHEADER* header);
    void SetVideoPos(void* view, int32_t left, int32_t top, int32_t right, int32_t bottom);
    void OnVideoFrame(const uint8_t* frame, uint32_t length, uint32_t timeStamp, uint32_t flags);
    int SnapShot(uint32_t flags, const char* text);

    uint32_t GetState() const { return m_dwState.load(); }
    STREAM_VIDEO_FORMAT GetFormat();
    sp<CLocalVideoStream> GetVideoStream();

protected:
    ~CLocalCaptureDevice() override;

private:
    static int OnEncodedFrame(int32_t userId, uint32_t streamIndex, uint32_t flags, const uint8_t* data,
                              uint32_t length, uint32_t timeStamp, uint32_t extra, void* owner);
    int SendEncoded(const uint8_t* data, uint32_t length, uint32_t flags);
    void CloseDecoderLocked();

    IMediaStreamOwner* const m_pCentre;
    const MEDIA_UTIL_MODULE* const m_pMediaUtil;
    const MEDIA_CORE_MODULE* const m_pMediaCore;
    const MEDIA_SHOW_MODULE* const m_pMediaShow;

    std::atomic<uint32_t> m_dwSlot{0};
    std::mutex m_Mutex;  // the fields below, the channel, the decoder and the buffers
    sp<CLocalVideoStream> m_VideoStream;
    sp<CLocalAudioStream> m_AudioStream;
    std::atomic<uint32_t> m_dwState{STATE_CLOSED};
    STREAM_VIDEO_FORMAT m_Format;
    int32_t m_iDeviceId = -1;
    int32_t m_iDisplayFormat = -1;
    STREAM_SHOW_AREA m_ShowArea{};
    std::vector<uint8_t> m_Convert;
    std::vector<uint8_t> m_Decode;
    STREAM_SERVER_VIDEO_PARAMS m_Server;
    uint32_t m_dwCompression = CAPTURE_RAW;
    int32_t m_iDecoder = -1;
    bool m_bSnapShotPending = false;
    STREAM_SNAPSHOT_REQUEST m_SnapShot{};

    // Read by the encoded-frame sender, which runs under the video stream's
    // mutex and so never takes m_Mutex.
    std::mutex m_SendMutex;
    int m_iSendWidth = 0;
    int m_iSendHeight = 0;
    std::atomic<uint32_t> m_dwVideoSequence{0};
};
