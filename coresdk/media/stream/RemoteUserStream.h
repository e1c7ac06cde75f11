// The receiver of one remote user's additional video stream: decodes the
// frames play-out hands it, shows them on a display channel of its own,
// converts them for the application, takes snapshots and feeds recording.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/media/stream/ClientStream.h"
#include "coresdk/media/stream/MediaStreamModules.h"

class CRemoteUserStream : public RefBase {
public:
    CRemoteUserStream(IMediaStreamOwner* centre, const MEDIA_UTIL_MODULE* mediaUtil,
                      const MEDIA_CORE_MODULE* mediaCore, const MEDIA_SHOW_MODULE* mediaShow);

    void Attach(int32_t userId, uint32_t streamIndex);
    void Release();
    int CloseVideo();
    int OpenVideo() { return -1; }
    int OpenAudio() { return -1; }
    int CloseAudio() { return -1; }
    void SetVideoPos(void* view, int32_t left, int32_t top, int32_t right, int32_t bottom);
    // -1 for sizes outside 1..MEDIA_MAX_PICTURE_DIMENSION.
    int SetVideoFormat(uint32_t codecId, uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t frameRate);
    int OnVideoData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags);
    void SetAudioFormat() {}
    void OnAudioData(const uint8_t*, uint32_t, uint32_t, uint32_t) {}
    int SnapShot(uint32_t flags, const char* text);

    int32_t GetUserId();
    uint32_t GetStreamIndex();
    int32_t GetChannelId();
    sp<CRemoteVideoStream> GetVideoStream();

protected:
    ~CRemoteUserStream() override;

private:
    static int OnStreamFrame(int32_t userId, uint32_t streamIndex, uint32_t flags, const uint8_t* data,
                             uint32_t length, uint32_t timeStamp, uint32_t extra, void* owner);
    int OnPicture(const uint8_t* data, uint32_t length, uint32_t timeStamp);

    IMediaStreamOwner* const m_pCentre;
    const MEDIA_UTIL_MODULE* const m_pMediaUtil;
    const MEDIA_CORE_MODULE* const m_pMediaCore;
    const MEDIA_SHOW_MODULE* const m_pMediaShow;

    std::mutex m_Mutex;  // every field below
    int32_t m_iUserId = -1;
    uint32_t m_dwStreamIndex = 0;
    sp<CRemoteVideoStream> m_VideoStream;
    sp<CRemoteAudioStream> m_AudioStream;
    STREAM_VIDEO_FORMAT m_Format;
    int32_t m_iDisplayFormat = -1;
    STREAM_SHOW_AREA m_ShowArea{};
    std::vector<uint8_t> m_Convert;
    bool m_bSnapShotPending = false;
    STREAM_SNAPSHOT_REQUEST m_SnapShot{};
};

// Shows, converts, snapshots and records one picture for a stream; shared by
// the remote user streams and the capture devices. Called with the caller's
// mutex held; `convert` is the caller's buffer.
struct StreamPictureSink {
    IMediaStreamOwner* centre;
    const MEDIA_UTIL_MODULE* mediaUtil;
    const MEDIA_SHOW_MODULE* mediaShow;
    int32_t userId;
    uint32_t streamIndex;
    STREAM_SHOW_AREA* showArea;
    int32_t* displayFormat;
    std::vector<uint8_t>* convert;
    bool* snapShotPending;
    const STREAM_SNAPSHOT_REQUEST* snapShot;

    void Handle(const uint8_t* picture, uint32_t length, int width, int height, uint32_t pixelFormat,
                uint32_t timeStamp);
};

// A stream's display channel, shared likewise; called with the caller's mutex held.
// Closes the channel when one is open and marks it closed.
void CloseShowChannel(const MEDIA_SHOW_MODULE* mediaShow, STREAM_SHOW_AREA& area);
// Moves the picture to view and rectangle; no view closes the channel.
void MoveShowArea(const MEDIA_SHOW_MODULE* mediaShow, STREAM_SHOW_AREA& area, void* view, int32_t left, int32_t top,
                  int32_t right, int32_t bottom);
