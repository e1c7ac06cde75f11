// The media centre as the control centre, its owner, drives it: a narrow
// interface of the operations called there, and a do-nothing media centre
// that stands in when none is plugged in.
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
    // Keeps the user's control flags and sends them to the server (system
    // command 16); 205 for a user without a media item.
    virtual int SetUserControlFlags(uint32_t /*userId*/, uint32_t /*value*/) { return 0; }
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

    // What the flat entries ask of the media side. Each does nothing (or
    // reads 0) until the media centre implements it; the forms are the media
    // centre's own.
    // The view a user's video is drawn into and its rectangle: left, top, right, bottom.
    virtual void SetVideoPos(uint32_t /*userId*/, void* /*view*/, int32_t /*left*/, int32_t /*top*/,
                             int32_t /*right*/, int32_t /*bottom*/, uint32_t /*streamIndex*/, uint32_t /*flags*/) {}
    // Speech level 0 to 100 of the user (-1: local).
    virtual uint32_t GetUserSpeakVolume(uint32_t /*userId*/) { return 0; }
    virtual bool IsUserRecording(uint32_t /*userId*/) { return false; }
    // Network status 0 to 4 of the user's main stream.
    virtual uint32_t GetUserNetworkStatus(uint32_t /*userId*/) { return 0; }
    // The size of the user's video; false when not known.
    virtual bool GetUserVideoSize(uint32_t /*userId*/, uint32_t* /*width*/, uint32_t* /*height*/) { return false; }
    // Rotation (0, 90, 180, 270) and mirroring (1) of the user's last decoded frame.
    virtual uint32_t GetUserVideoRotation(uint32_t /*userId*/) { return 0; }
    virtual uint32_t GetUserVideoMirror(uint32_t /*userId*/) { return 0; }
    // Options handed on by the option entry.
    virtual void ApplyAudioBitrate() {}
    virtual int SetRecordOption(uint32_t /*option*/, const void* /*value*/, uint32_t /*length*/) { return 0; }
    // 710 when the file is not found.
    virtual int LoadCodecPlugin(const char* /*name*/) { return 0; }
    // The external video input switch is read from the kept option 26.
    virtual void SetExtVideoInput() {}
    virtual void SetExtAudioInput(bool /*on*/) {}
    virtual void ApplyOption80(uint32_t /*value*/) {}
    virtual void ApplyOption81(uint32_t /*value*/) {}
    virtual void ApplyOption82(uint32_t /*value*/) {}
    virtual void StartDisplayFormatProbe(uint32_t /*value*/) {}
    virtual void SetDeviceOrientation(int32_t /*angle*/) {}
    // Selects the video capture device by its "%d-%s" name.
    virtual void SelectVideoCapture(const char* /*name*/) {}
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
