// One coding direction of one media stream: local video is encoded, remote
// video decoded; the audio twins do nothing (the media centre codes audio
// itself). Output goes to the frame callback the owner installs.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/media/MediaDefines.h"
#include "coresdk/media/stream/MediaStreamModules.h"

struct STREAM_VIDEO_FORMAT {
    uint32_t dwFrameRate = 0;
    uint32_t dwPixelFormat = 0;
    BITMAPINFOHEADER bmiHeader{};
    uint32_t dwCodecId = 0;
    uint32_t dwBitrate = 0;
    uint32_t dwPreset = 0;
    uint32_t dwQuality = 0;
    uint32_t dwGop = 0;
};

// (user id, stream index, flags, data, length, time stamp, extra value, owner)
using StreamFrameCallback = int (*)(int32_t userId, uint32_t streamIndex, uint32_t flags, const uint8_t* data,
                                    uint32_t length, uint32_t timeStamp, uint32_t extra, void* owner);

// Usable picture sides: positive and at most MEDIA_MAX_PICTURE_DIMENSION.
bool UsablePictureSize(int64_t width, int64_t height);

class CClientStreamBase : public RefBase {
public:
    CClientStreamBase(void* owner, const MEDIA_UTIL_MODULE* mediaUtil, StreamFrameCallback callback,
                      IMediaStreamOwner* centre = nullptr)
        : m_pCallback(callback), m_pOwner(owner), m_pMediaUtil(mediaUtil), m_pCentre(centre)
    {
    }

    virtual int Init(int32_t userId, uint32_t streamIndex, uint32_t flag);
    virtual int SetFormat(const STREAM_VIDEO_FORMAT& format) = 0;
    virtual int InputData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) = 0;
    virtual void Release() = 0;

    int32_t GetUserId() const { return m_iUserId; }
    uint32_t GetStreamIndex() const { return m_dwStreamIndex; }

protected:
    ~CClientStreamBase() override = default;

    StreamFrameCallback m_pCallback;
    void* m_pOwner;
    const MEDIA_UTIL_MODULE* m_pMediaUtil;
    IMediaStreamOwner* m_pCentre;
    int32_t m_iUserId = -1;
    uint32_t m_dwStreamIndex = 0;
    uint32_t m_dwFlag = 0;
    std::mutex m_Mutex;
};

// The audio of an additional stream: it takes nothing; local and remote alike.
class CIdleAudioStream : public CClientStreamBase {
public:
    using CClientStreamBase::CClientStreamBase;
    int Init(int32_t, uint32_t, uint32_t) override { return -1; }
    int SetFormat(const STREAM_VIDEO_FORMAT&) override { return -1; }
    int InputData(const uint8_t*, uint32_t, uint32_t, uint32_t) override { return -1; }
    void Release() override {}
};

class CLocalAudioStream : public CIdleAudioStream {
public:
    using CIdleAudioStream::CIdleAudioStream;
};

class CRemoteAudioStream : public CIdleAudioStream {
public:
    using CIdleAudioStream::CIdleAudioStream;
};

class CLocalVideoStream : public CClientStreamBase {
public:
    using CClientStreamBase::CClientStreamBase;
    // Keeps the format and reopens the encoder; -1 when none opens.
    int SetFormat(const STREAM_VIDEO_FORMAT& format) override;
    // Converts to I420 when needed, encodes, calls back with 18 (key frame) or 2.
    int InputData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) override;
    void Release() override;
    STREAM_VIDEO_FORMAT GetFormat();

protected:
    ~CLocalVideoStream() override;

private:
    void CloseEncoderLocked();
    STREAM_VIDEO_FORMAT m_Format;
    int32_t m_iEncoder = -1;
    std::vector<uint8_t> m_Convert;
    std::vector<uint8_t> m_Output;
};

class CRemoteVideoStream : public CClientStreamBase {
public:
    using CClientStreamBase::CClientStreamBase;
    // Keeps the format and closes the decoder (the next frame reopens it).
    int SetFormat(const STREAM_VIDEO_FORMAT& format) override;
    // Decodes from the first key frame on; a failure waits for the next key frame.
    int InputData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) override;
    void Release() override;
    STREAM_VIDEO_FORMAT GetFormat();
    bool IsStarted();

protected:
    ~CRemoteVideoStream() override;

private:
    void CloseDecoderLocked();
    STREAM_VIDEO_FORMAT m_Format;
    int32_t m_iDecoder = -1;
    uint32_t m_bStarted = 0;
    std::vector<uint8_t> m_Picture;
};
