// The device interfaces the media core drives: playback, audio capture and camera.
// Other platforms' drivers plug in behind the same operations.
#pragma once

#include <cstdint>

#include "coresdk/libmediacore/MediaCoreContext.h"

// Playback works by pull: the driver is handed a function to fetch audio with, instead of being
// sent blocks. All operations but the destructor are pure virtual, so adding one here means
// implementing it in every concrete driver.
class CAudioPlayBase {
public:
    // Virtual, so a driver can be deleted through a pointer to this interface.
    virtual ~CAudioPlayBase() = default;
    virtual int Init(uint32_t device, const char* name, uint32_t channels, uint32_t rate, uint32_t bits,
                     uint32_t frameSamples, uint32_t flags) = 0;
    // Two numbers are in play: mixerIndex goes in, and the driver's own stream number comes back
    // through index. RemoveStream and EnableStream take a stream index, so keep the two apart.
    virtual int AddStream(uint32_t channels, uint32_t rate, uint32_t bits, int32_t mixerIndex, int32_t* index) = 0;
    virtual int RemoveStream(int32_t index) = 0;
    virtual int EnableStream(int32_t index, bool on) = 0;
    virtual int QueryStreamMixing() = 0;
    virtual void OnTimer() = 0;
    virtual void Close() = 0;
    // Returns a bare pointer, so the driver must keep the string alive after the call.
    virtual const char* GetDriverName() = 0;
    // Set by the module before Init.
    virtual void SetPull(AudioPullFn pull, void* user) = 0;
    virtual void SetMode(uint32_t mode) = 0;
    virtual void SetOption3(uint64_t value) = 0;
    virtual uint32_t GetOutputDelay() = 0;
};

// Capture works the other way round from playback: the delivery function and its user pointer are
// handed over in Init, so no separate setter has to be called first.
class CAudioCaptureBase {
public:
    virtual ~CAudioCaptureBase() = default;
    virtual int Init(uint32_t device, const char* name, uint32_t channels, uint32_t rate, uint32_t bits,
                     uint32_t frameSamples, uint64_t option3, AudioDeliveryFn deliver, void* user) = 0;
    virtual int GetFormat(int32_t* state, uint32_t* channels, uint32_t* rate, uint32_t* bits) = 0;
    virtual int Open() = 0;
    virtual int CaptureControl(bool on) = 0;
    virtual void OnTimer() = 0;
    virtual void Close() = 0;
    virtual int SetAGC(bool on) = 0;
    virtual int SetAEC(bool on) = 0;
    virtual int SetNS(bool on) = 0;
    virtual bool GetAGC() = 0;
    virtual bool GetAEC() = 0;
    virtual bool GetNS() = 0;
    // Unlike GetDriverName, this fills a buffer owned by the caller, and size bounds what may be
    // written.
    virtual int GetDeviceName(char* buffer, uint32_t size) = 0;
    virtual const char* GetDriverName() = 0;
    virtual void SetMode(uint32_t mode) = 0;
    // Effects the device performs itself (mask bits).
    virtual uint32_t GetDeviceEffects() = 0;
};

class CVideoCaptureBase {
public:
    virtual ~CVideoCaptureBase() = default;
    // The user value is a 64-bit integer here, not a void pointer as in the audio interfaces, so a
    // pointer passed through it needs a cast both ways.
    virtual int Init(uint32_t device, const char* name, uint32_t width, uint32_t height, uint32_t fps,
                     int32_t pixelFormat, uint32_t flags, VideoDeliveryFn deliver, uint64_t user) = 0;
    virtual int GetFormat(int32_t* deviceId, uint32_t* width, uint32_t* height, uint32_t* fps,
                          uint32_t* frameBytes, int32_t* pixelFormat) = 0;
    // An implementation must expect CancelOpen to arrive from another thread while this call is
    // still running.
    virtual int Open(bool cameraSwitch) = 0;
    virtual void SetParam(uint64_t value, const uint8_t* bytes, uint32_t a, uint32_t b) = 0;
    virtual void SetPreview(uint64_t view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                            uint32_t reserved) = 0;
    virtual int CaptureControl(bool on) = 0;
    virtual void OnTimer() = 0;
    virtual void Close() = 0;
    virtual int SetOption(uint32_t value) = 0;
    virtual void SetDeviceNameOverride(const char* name) = 0;
    virtual void SetSlot(uint32_t slot) = 0;
    virtual void SetStoredValues(uint32_t option42, uint32_t option43) = 0;
    // The index asked for at Init.
    virtual int32_t GetRequestedIndex() = 0;
    // Makes an Open in progress on another thread give up its waits.
    virtual void CancelOpen() = 0;
};
