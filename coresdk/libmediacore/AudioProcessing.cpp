/*
 * Feeds 16-bit mono PCM through a WebRTC audio processing engine in 10 ms frames. Init creates the
 * engine, and the Enable methods both configure it and record their switch in a mask: 1 voice
 * detection, 2 noise suppression, 4 echo cancellation, 8 gain control. Call them after Init,
 * because earlier calls change only the mask. AnalyzeRender supplies the played signal as echo
 * reference, and ProcessCapture then filters the microphone buffer in place. Both use the same
 * scratch frame, so their calls must not overlap.
 */
#include "coresdk/libmediacore/AudioProcessing.h"

#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace {
constexpr uint32_t kMaxProcessBytes = 3840;
}

CAudioProcessingWebRtc::CAudioProcessingWebRtc() : m_frame(std::make_unique<webrtc::AudioFrame>()) {}

// Defined here because the unique_ptr can only destroy AudioFrame where its full type is known;
// the header merely declares it.
CAudioProcessingWebRtc::~CAudioProcessingWebRtc() { Release(); }

int CAudioProcessingWebRtc::Init(int channels, int sampleRate, int)
{
    // An existing engine is refused rather than replaced; call Release first to change the rate.
    if (channels != 1 || m_engine || sampleRate <= 0) return -1;
    m_sampleRate = sampleRate;
    // One hundredth of a second: 16000 Hz gives 160 samples, or 320 bytes.
    m_samplesPerFrame = sampleRate / 100;
    m_analogLevel = 127;
    m_engine = webrtc::AudioProcessing::Create();
    if (!m_engine) return -1;
    int ret = m_engine->level_estimator()->Enable(false);
    if (ret == 0) {
        ret = m_engine->Initialize(sampleRate, sampleRate, sampleRate, webrtc::AudioProcessing::kMono,
                                   webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    }
    return ret;
}

void CAudioProcessingWebRtc::Release()
{
    delete m_engine;
    // The null pointer lets Init run again and makes the other methods skip the engine.
    m_engine = nullptr;
}

void CAudioProcessingWebRtc::EnableAGC(bool on)
{
    if (m_engine) {
        auto* gc = m_engine->gain_control();
        gc->enable_limiter(true);
        // Each call restores the full level range and the adaptive analog mode, so SetAGCLevel and
        // SetAGCMode must come after this to last.
        gc->set_analog_level_limits(0, 255);
        gc->set_mode(webrtc::GainControl::kAdaptiveAnalog);
        gc->Enable(on);
    }
    SetBit(8, on);
}

void CAudioProcessingWebRtc::EnableAEC(bool on)
{
    if (m_engine) {
        // The packaged library's mobile echo control leaves the echo in place on this
        // platform; its full echo canceller does the work, without drift compensation.
        auto* ec = m_engine->echo_cancellation();
        ec->enable_drift_compensation(false);
        ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        ec->Enable(on);
    }
    SetBit(4, on);
}

void CAudioProcessingWebRtc::EnableNS(bool on)
{
    if (m_engine) {
        // Resets the level to high on each call; a different SetNSLevel choice has to follow. The
        // high-pass filter has no mask bit of its own and follows this switch.
        m_engine->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        m_engine->noise_suppression()->Enable(on);
        m_engine->high_pass_filter()->Enable(on);
    }
    SetBit(2, on);
}

void CAudioProcessingWebRtc::SetNSLevel(int level)
{
    if (m_engine && level >= 0 && level <= 3)
        m_engine->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level));
}

void CAudioProcessingWebRtc::SetAGCMode(int mode)
{
    if (m_engine && mode >= 0 && mode <= 2)
        m_engine->gain_control()->set_mode(static_cast<webrtc::GainControl::Mode>(mode));
}

void CAudioProcessingWebRtc::SetAGCLevel(int, int level)
{
    // Equal lower and upper limits pin the analog level to one value.
    if (m_engine) m_engine->gain_control()->set_analog_level_limits(level, level);
}

void CAudioProcessingWebRtc::EnableVAD(bool on)
{
    if (m_engine) {
        // The strictest of the library's settings: fewer doubtful frames are declared voice.
        m_engine->voice_detection()->set_likelihood(webrtc::VoiceDetection::kVeryLowLikelihood);
        m_engine->voice_detection()->Enable(on);
    }
    SetBit(1, on);
}

int CAudioProcessingWebRtc::ProcessCapture(int16_t* buffer, uint32_t length)
{
    // 3840 bytes are twelve 320-byte frames at 16000 Hz. Anything refused here stays unmodified
    // and returns 1, the same result as voice.
    if (!m_engine || !buffer || length > kMaxProcessBytes || m_samplesPerFrame <= 0) return 1;
    webrtc::AudioFrame& frame = *m_frame;
    const uint32_t frameBytes = static_cast<uint32_t>(m_samplesPerFrame) * 2;
    // Rounds down: 650 bytes hold two 320-byte frames, and the last 10 bytes are left as they
    // were.
    const uint32_t frames = length / frameBytes;
    bool voice = false;
    for (uint32_t f = 0; f < frames; ++f) {
        int16_t* samples = buffer + static_cast<size_t>(f) * static_cast<size_t>(m_samplesPerFrame);
        frame.UpdateFrame(0, 0, samples, static_cast<size_t>(m_samplesPerFrame), m_sampleRate,
                          webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        frame.interleaved_ = true;
        // The library expects the delay and the analog level anew before each ProcessStream call,
        // so these stay inside the loop.
        m_engine->set_stream_delay_ms(m_playbackDelay + m_captureDelay + m_extraDelay);
        m_engine->echo_cancellation()->set_stream_drift_samples(0);
        m_engine->gain_control()->set_stream_analog_level(m_analogLevel);
        // The engine works on the copy in the frame, so skipping a failed one leaves those samples
        // in the buffer as captured.
        if (m_engine->ProcessStream(&frame) != 0) continue;
        std::memcpy(samples, frame.data_, frameBytes);
        if (!voice) voice = m_engine->voice_detection()->stream_has_voice();
        // The level the engine recommends is fed back with the next frame, carrying adaptation
        // across calls.
        m_analogLevel = m_engine->gain_control()->stream_analog_level();
    }
    if (voice) return 1;
    // With voice detection off, every buffer counts as voice, so callers can drop on 0 without
    // checking the switch.
    return (m_mask & 1) ? 0 : 1;
}

void CAudioProcessingWebRtc::AnalyzeRender(const int16_t* buffer, uint32_t length)
{
    // The reference is only useful to the echo canceller, so the work is skipped while its bit is
    // clear.
    if (!(m_mask & 4) || !m_engine || !buffer || m_samplesPerFrame <= 0) return;
    webrtc::AudioFrame& frame = *m_frame;
    const uint32_t frameBytes = static_cast<uint32_t>(m_samplesPerFrame) * 2;
    for (uint32_t f = 0; f < length / frameBytes; ++f) {
        frame.UpdateFrame(0, 0, buffer + static_cast<size_t>(f) * static_cast<size_t>(m_samplesPerFrame),
                          static_cast<size_t>(m_samplesPerFrame), m_sampleRate, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadUnknown, 1);
        frame.interleaved_ = true;
        m_engine->AnalyzeReverseStream(&frame);
    }
}
