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
    // A device reset the media centre posted to the control thread.
    virtual void OnMediaReset(uint32_t /*kind*/) {}
    // The media side's PCM dump recorder (null: none).
    virtual IAudioPCMRecord* GetPCMRecord() { return nullptr; }

    // User media control.
    virtual void OpenAudioCapture() {}
    virtual void OpenVideoCapture() {}
    // 2 while the camera runs.
    virtual uint32_t GetCameraRunState() { return 0; }
    // The sequence numbers the next local audio and video frames get.
    virtual uint32_t GetCurrentAudioSequence() { return 0; }
    virtual uint32_t GetCurrentVideoSequence() { return 0; }
    // The next encoded local video frame is a key frame.
    virtual void RequestKeyFrame() {}
    virtual void StopUserAudio(uint32_t /*userId*/) {}
    virtual void StopUserVideo(uint32_t /*userId*/) {}
    // Opens or closes the local capture device of the stream index (1 to 8);
    // false when there is none.
    virtual bool LocalCaptureControl(uint32_t /*streamIndex*/, bool /*open*/) { return false; }
    // Refreshes the device list of the kind (2 video capture); the devices listed.
    virtual uint32_t RefreshDeviceList(uint32_t /*kind*/) { return 0; }
    // A complete received frame (video) or packet (audio) of the user's
    // stream: index 0 goes to the media centre's own play-out, other indexes
    // to the user's remote stream of that index.
    virtual void OnReceiveVideoData(uint32_t /*streamIndex*/, uint32_t /*userId*/, uint32_t /*flags*/,
                                    const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*timeStamp*/,
                                    bool /*play*/) {}
    virtual void OnReceiveAudioData(uint32_t /*streamIndex*/, uint32_t /*userId*/, uint32_t /*flags*/,
                                    const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*timeStamp*/,
                                    bool /*play*/) {}
};

// The four callbacks of a stream buffer manager (their forms are the
// manager's own).
using StreamLossReportCallback = void (*)(const GUID& session, uint32_t streamIndex, uint32_t userId, uint32_t kind,
                                          uint32_t sequence, uint32_t index, void* context);
using StreamPacketSendCallback = void (*)(const GUID& session, uint32_t streamIndex, uint32_t owner, uint32_t target,
                                          uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t index,
                                          uint32_t count, const uint8_t* data, uint32_t length, void* context);
using StreamPlayCallback = void (*)(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                    uint32_t length, uint8_t play, uint32_t timeStamp, void* context);
using StreamQueryCallback = int (*)(uint32_t streamIndex, uint32_t kind, uint32_t userId, uint32_t value,
                                    uint32_t* word, void* context);
struct STREAM_BUFFER_CALLBACKS {
    StreamLossReportCallback lossReport = nullptr;
    StreamPacketSendCallback packetSend = nullptr;
    StreamPlayCallback play = nullptr;
    StreamQueryCallback query = nullptr;
    void* context = nullptr;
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
    virtual void SetCallbacks(const STREAM_BUFFER_CALLBACKS& callbacks) = 0;
    virtual void SetStreamIndex(uint32_t index) = 0;
    virtual void SetBufferTimes(uint32_t minMs, uint32_t baseMs) = 0;
    // Starts the manager (its threads) in the mode for the local user.
    virtual int Start(uint32_t mode, uint32_t localUserId) = 0;
    // Stops the manager's threads (flag and join).
    virtual void Stop() = 0;
};
