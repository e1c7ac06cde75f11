// Audio effects on captured 16 kHz mono PCM in 10 ms frames: echo cancellation against
// the played mix, gain control, noise suppression with a high-pass filter, and voice
// detection. The engine is made on the first processed buffer with the switches then set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
class AudioFrame;
}  // namespace webrtc

class CAudioProcessingBase {
public:
    virtual ~CAudioProcessingBase() = default;
    virtual int Init(int channels, int sampleRate, int bits) = 0;
    virtual void Release() = 0;
    virtual bool IsInitialized() = 0;
    virtual void EnableAGC(bool on) = 0;
    virtual void EnableAEC(bool on) = 0;
    virtual void EnableNS(bool on) = 0;
    virtual void SetNSLevel(int level) = 0;
    virtual void SetAGCMode(int mode) = 0;
    virtual void SetAGCLevel(int ignored, int level) = 0;
    virtual void EnableVAD(bool on) = 0;
    virtual int ProcessCapture(int16_t* buffer, uint32_t length) = 0;
    virtual void AnalyzeRender(const int16_t* buffer, uint32_t length) = 0;
    // Delays (ms) reported by the playback pull, the capture delivery and option 34.
    virtual void SetPlaybackDelay(int ms) = 0;
    virtual void SetCaptureDelay(int ms) = 0;
    virtual void SetExtraDelay(int ms) = 0;
    virtual int GetPlaybackDelay() = 0;
    virtual int GetCaptureDelay() = 0;
    virtual int GetExtraDelay() = 0;
    virtual uint32_t GetMask() = 0;
};

class CAudioProcessingWebRtc : public CAudioProcessingBase {
public:
    CAudioProcessingWebRtc();
    ~CAudioProcessingWebRtc() override;
    int Init(int channels, int sampleRate, int bits) override;
    void Release() override;
    bool IsInitialized() override { return m_engine != nullptr; }
    void EnableAGC(bool on) override;
    void EnableAEC(bool on) override;
    void EnableNS(bool on) override;
    void SetNSLevel(int level) override;
    void SetAGCMode(int mode) override;
    void SetAGCLevel(int ignored, int level) override;
    void EnableVAD(bool on) override;
    int ProcessCapture(int16_t* buffer, uint32_t length) override;
    void AnalyzeRender(const int16_t* buffer, uint32_t length) override;
    void SetPlaybackDelay(int ms) override { m_playbackDelay = ms; }
    void SetCaptureDelay(int ms) override { m_captureDelay = ms; }
    void SetExtraDelay(int ms) override { m_extraDelay = ms; }
    int GetPlaybackDelay() override { return m_playbackDelay; }
    int GetCaptureDelay() override { return m_captureDelay; }
    int GetExtraDelay() override { return m_extraDelay; }
    uint32_t GetMask() override { return m_mask; }

private:
    void SetBit(uint32_t bit, bool on) { m_mask = on ? (m_mask | bit) : (m_mask & ~bit); }
    uint32_t m_mask = 15;
    int m_playbackDelay = 0, m_captureDelay = 0, m_extraDelay = 0;
    webrtc::AudioProcessing* m_engine = nullptr;
    std::unique_ptr<webrtc::AudioFrame> m_frame;
    int m_sampleRate = 16000;
    int m_samplesPerFrame = 160;
    int m_analogLevel = 127;
};
