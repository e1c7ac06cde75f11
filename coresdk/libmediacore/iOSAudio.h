// The phone's audio drivers: playback and capture through one shared voice-processing
// unit (which cancels the loudspeaker echo itself), or through audio queues in mode 4 and
// when the unit cannot be set up; the playback driver also picks the audio route.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/libmediacore/DriverBase.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "platform/media/audio_unit.h"

constexpr uint32_t kAudioSessionProperty_AudioRouteChange = 0x726F6368;  // 'roch'

// True when the current route is a headset or headphones.
bool isHeadsetRoute();
// The route-change listener: on reason 2 (old device gone) without a headset, the output
// goes back to the loudspeaker.
void onAudioRouteChange(uint32_t propertyId, int32_t reason);

// The shared voice-processing unit. The first direction that opens sets the unit's format
// (its channels and bits at the hardware rate); capture is delivered in that format, in
// blocks of the capture's frame duration; playback in another format is converted.
class CiOSAudioUnit {
public:
    CiOSAudioUnit() = default;
    virtual ~CiOSAudioUnit();

    int Setup(uint32_t channels, uint32_t rate, uint32_t bits);
    void Stop();
    int CaptureControl(bool on);
    int GetLastError();
    void GetHardwareFormat(uint32_t* channels, uint32_t* rate, uint32_t* bits);

    // Capture delivery: blocks of frameSamples at `rate` (turned into the same duration
    // at the unit's format).
    int AttachCapture(AudioDeliveryFn deliver, void* user, uint32_t rate, uint32_t frameSamples);
    // Clears the delivery after the render in progress.
    void DetachCapture();
    // Playback pull of 20 ms blocks in its own format.
    int AttachPlayback(AudioPullFn pull, void* user, uint32_t channels, uint32_t rate, uint32_t bits);
    // Clears the pull after the render in progress.
    void DetachPlayback();

    void OnRender(uint32_t frames, void* data, uint32_t bytes);

private:
    std::mutex m_setupLock;  // serialises set-up and stop; never taken by the render
    std::mutex m_lock;       // taken by the render for its whole run
    std::shared_ptr<plat::VoiceProcessingUnit> m_unit;
    bool m_setupDone = false;
    int m_lastError = 0;
    CRingBuffer m_captureRing, m_playRing;
    uint32_t m_pullSize = 0, m_captureBlock = 0;
    bool m_captureRunning = false;
    AudioDeliveryFn m_deliver = nullptr;
    void* m_deliverUser = nullptr;
    AudioPullFn m_pull = nullptr;
    void* m_pullUser = nullptr;
    uint32_t m_hwChannels = 1, m_hwRate = 16000, m_hwBits = 16;
    int32_t m_resampler = -1;
    std::vector<uint8_t> m_micBuf, m_deliverBuf, m_pullBuf, m_resampledBuf;
};

class CiOSAudioPlay : public CAudioPlayBase {
public:
    // The module's shared-unit pointer and the lock both directions change it under.
    CiOSAudioPlay(std::shared_ptr<CiOSAudioUnit>* unit, std::mutex* unitLock) : m_unitRef(unit), m_unitLock(unitLock) {}
    ~CiOSAudioPlay() override { Close(); }
    int Init(uint32_t device, const char* name, uint32_t channels, uint32_t rate, uint32_t bits,
             uint32_t frameSamples, uint32_t flags) override;
    int AddStream(uint32_t, uint32_t, uint32_t, int32_t, int32_t*) override { return 20; }
    int RemoveStream(int32_t) override { return 20; }
    int EnableStream(int32_t, bool) override { return 20; }
    int QueryStreamMixing() override { return 20; }
    void OnTimer() override {}
    void Close() override;
    const char* GetDriverName() override { return "ios Playback Driver"; }
    void SetPull(AudioPullFn pull, void* user) override { m_pull = pull; m_pullUser = user; }
    void SetMode(uint32_t mode) override { m_mode = mode; }
    void SetOption3(uint64_t value) override { m_option3 = value; }
    uint32_t GetOutputDelay() override { return 0; }

private:
    void onPlaybackBufferEmpty(plat::AudioQueue& queue, plat::AudioQueue::Buffer* buffer);
    std::shared_ptr<CiOSAudioUnit>* m_unitRef;
    std::mutex* m_unitLock;
    std::shared_ptr<CiOSAudioUnit> m_attached;
    AudioPullFn m_pull = nullptr;
    void* m_pullUser = nullptr;
    uint64_t m_option3 = 0;
    uint32_t m_mode = 0;
    std::shared_ptr<plat::AudioQueue> m_queue;
    plat::AudioQueue::Buffer* m_buffers[3] = {};
};

class CiOSAudioRecord : public CAudioCaptureBase {
public:
    CiOSAudioRecord(std::shared_ptr<CiOSAudioUnit>* unit, std::mutex* unitLock) : m_unitRef(unit), m_unitLock(unitLock) {}
    ~CiOSAudioRecord() override { Close(); }
    int Init(uint32_t device, const char* name, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t frameSamples,
             uint64_t option3, AudioDeliveryFn deliver, void* user) override;
    int GetFormat(int32_t* state, uint32_t* channels, uint32_t* rate, uint32_t* bits) override;
    int Open() override;
    int CaptureControl(bool on) override;
    void OnTimer() override {}
    void Close() override;
    int SetAGC(bool on) override { m_agc = on; return 1; }
    int SetAEC(bool on) override { m_aec = on; return 1; }
    int SetNS(bool on) override { m_ns = on; return 1; }
    bool GetAGC() override { return m_agc; }
    bool GetAEC() override { return m_aec; }
    bool GetNS() override { return m_ns; }
    int GetDeviceName(char*, uint32_t) override { return 0; }
    const char* GetDriverName() override { return "Default Audio Capture Driver"; }
    void SetMode(uint32_t mode) override { m_mode = mode; }
    uint32_t GetDeviceEffects() override { return m_deviceEffects; }

private:
    void onRecordBufferFull(plat::AudioQueue& queue, plat::AudioQueue::Buffer* buffer);
    std::shared_ptr<CiOSAudioUnit>* m_unitRef;
    std::mutex* m_unitLock;
    std::shared_ptr<CiOSAudioUnit> m_attached;
    int32_t m_device = -1;
    char m_name[50] = {};
    uint32_t m_channels = 1, m_rate = 16000, m_bits = 16, m_frameSamples = 160;
    uint64_t m_option3 = 0;
    int32_t m_state = -1;
    uint32_t m_openChannels = 0, m_openRate = 0, m_openBits = 0;
    uint32_t m_frameMs = 0;
    uint32_t m_mode = 0;
    uint32_t m_deviceEffects = 0;
    AudioDeliveryFn m_deliver = nullptr;
    void* m_user = nullptr;
    std::shared_ptr<plat::AudioQueue> m_queue;
    plat::AudioQueue::Buffer* m_buffers[3] = {};
    bool m_running = false;
    uint32_t m_bufferSize = 0;
    bool m_agc = false, m_aec = false, m_ns = false;
    CRingBuffer m_ring;
    std::vector<uint8_t> m_block;
};

// Device names of the lists.
extern const char* const kPlaybackDeviceNames[2];
extern const char* const kCaptureDeviceName;
