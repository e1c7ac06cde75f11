// What the control centre reaches above or beside itself that has not been
// built into it: the media centre and the stream buffer managers. Each is a
// narrow interface of the operations called here; until the real classes
// plug in, a do-nothing media centre stands in and no stream buffer is made.
#pragma once

#include <cstdint>
#include <memory>

#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"
#include "coresdk/media/MediaDefines.h"

// The media centre as the control centre drives it (and, through the
// protocol centre's IMediaCenter, as the handlers reach it).
class IControlMediaCenter : public IMediaCenter {
public:
    // The start result is the control centre's start result.
    virtual int Init(void* context) = 0;
    virtual void Release() = 0;
    virtual void SetServerVideoDefaults(uint32_t width, uint32_t height, uint32_t codec, uint32_t frameRate,
                                        uint32_t gop, uint32_t quality, uint32_t bitRate, uint32_t preset) = 0;
    virtual void SetDefaultAudioFormat(const WAVEFORMATEX& format, uint32_t codec, uint32_t bitRate) = 0;
    // The 57-byte server information for each local capture device.
    virtual void SetCaptureDeviceDefaults(const uint8_t* serverInfo, uint32_t length) = 0;
    virtual void OnRecordAudioData(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                                   const uint8_t* data, uint32_t length) = 0;
    virtual void OnRecordVideoData(uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                                   const uint8_t* data, uint32_t length) = 0;
    // Media util control (code 7: the codec log switch).
    virtual int MediaUtilControl(uint32_t code, const uint8_t* value, uint32_t length) = 0;

    // Room members and the local devices as rooms drive them. Each does
    // nothing until the media centre implements it.
    virtual void AddUserMediaItem(uint32_t /*userId*/) {}
    virtual void RemoveUserMediaItem(uint32_t /*userId*/) {}
    virtual void SetAudioCaptureMode(int32_t /*mode*/) {}
    virtual void OpenAudioPlayback() {}
    virtual void CloseAudioPlayback() {}
    // 1 resumes, 0 pauses.
    virtual void AudioCaptureControl(bool /*on*/) {}
    virtual void CloseAudioCapture() {}
    virtual void LocalVideoControl(bool /*on*/) {}
    virtual void CloseVideoCapture() {}
    virtual void CloseAllVideoDecoders() {}
    // kind 2 video, 4 audio.
    virtual void SendStreamReset(uint32_t /*kind*/) {}
};

// A do-nothing media centre: every start succeeds, every query reads 0.
class CNullMediaCenter : public IControlMediaCenter {
public:
    int Init(void*) override { return 0; }
    void Release() override {}
    void SetServerVideoDefaults(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t) override {}
    void SetDefaultAudioFormat(const WAVEFORMATEX&, uint32_t, uint32_t) override {}
    void SetCaptureDeviceDefaults(const uint8_t*, uint32_t) override {}
    void OnRecordAudioData(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                           uint32_t) override {}
    void OnRecordVideoData(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                           uint32_t) override {}
    int MediaUtilControl(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    void SetUserVideoFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void SetUserAudioFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void ResetUserVideo(uint32_t) override {}
    void ResetUserAudio(uint32_t) override {}
    std::shared_ptr<IRemoteUserStream> GetRemoteUserStream(uint32_t, uint32_t, bool) override { return nullptr; }
    void ResendUserControlFlags(bool, uint32_t) override {}
    int MediaCoreOption(uint32_t, uint8_t* value, uint32_t length) override
    {
        for (uint32_t i = 0; value != nullptr && i < length; ++i) value[i] = 0;
        return 0;
    }
    LOCAL_VIDEO_SETTINGS GetLocalVideoSettings() override { return {}; }
    void SetLocalVideoOption(uint32_t, int32_t) override {}
    void OnUserMediaInfoChange(uint32_t, const MEDIA_INFO&) override {}
    void SetDebugSwitch(int, bool) override {}
};

// A stream buffer manager as its owner runs it.
class IStreamBufferControl : public IStreamBufferMgr {
public:
    virtual void SetLocalUserId(uint32_t userId) = 0;
    virtual void SetSessionGuid(const GUID& guid) = 0;
    // Drops everything kept for the user.
    virtual void RemoveUser(uint32_t userId) = 0;
    // Drops the four callbacks into the owner.
    virtual void ClearCallbacks() = 0;
    // Stops the manager's threads (flag and join).
    virtual void Stop() = 0;
};
