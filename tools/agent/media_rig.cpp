/*
 * Feeds test media into the process and measures what comes out. A tone goes into the shared audio
 * device's microphone, a thread pumps frames from the running camera sessions at a fixed pace, and
 * the speaker's recorded samples are checked for a tone's share of their energy. On the picture
 * side, a number is read from blocks along the top edge of a view's image, and each change of it
 * is logged with its time. A mutex guards the capture times, which the camera thread writes while
 * other threads may look them up.
 */
#include "tools/agent/media_rig.h"

#include <chrono>
#include <cmath>

#include "platform/media/audio_device.h"
#include "platform/media/capture.h"

namespace agentmedia {

// Wraps after about 49.7 days, so compare two ticks by unsigned subtraction, not by order.
uint32_t MonotonicMs()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

MediaRig::~MediaRig() { stop(); }

void MediaRig::startAudio(double hz, double amplitude)
{
    auto& device = plat::AudioDevice::shared();
    if (hz > 0) device.microphone().setTone(hz, amplitude);
    else device.microphone().setSilence();
    if (!device.running()) device.start();
    m_audio = true;
}

void MediaRig::startCamera(int fps)
{
    // A second call while the thread exists is ignored, so a new rate needs stop() first. Zero fps
    // would divide by zero in cameraLoop.
    if (m_camera.joinable() || fps <= 0) return;
    // Cleared before the thread starts; after an earlier stop() the loop would otherwise end at
    // once.
    m_stop = false;
    m_camera = std::thread([this, fps] { cameraLoop(fps); });
}

void MediaRig::stop()
{
    m_stop = true;
    if (m_camera.joinable()) m_camera.join();
    if (m_audio) plat::AudioDevice::shared().stop();
    m_audio = false;
}

void MediaRig::cameraLoop(int fps)
{
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
        for (const auto& session : plat::CameraSystem::shared().runningSessions()) {
            // Taken before the pump, so time spent delivering the frame counts as part of its
            // latency.
            const uint32_t tick = MonotonicMs();
            session->pumpFrames(1);
            const uint32_t n = session->framesMade();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_captureTicks[n] = tick;
                // Kept for a minute of frames.
                while (m_captureTicks.size() > 60u * static_cast<uint32_t>(fps)) m_captureTicks.erase(m_captureTicks.begin());
            }
            m_frames.fetch_add(1);
        }
        next += period;
        const auto now = std::chrono::steady_clock::now();
        // After a late round the schedule restarts from now, instead of sending a burst of frames
        // to catch up.
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

uint32_t MediaRig::captureTick(uint32_t frame) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_captureTicks.find(frame);
    return it == m_captureTicks.end() ? 0 : it->second;
}

double MediaRig::toneShare(double hz, uint32_t ms) const
{
    const auto segments = plat::AudioDevice::shared().speaker().segments();
    if (segments.empty()) return 0;
    const auto& last = segments.back();
    const double rate = last.format.sampleRate;
    const uint32_t channels = last.format.channels ? last.format.channels : 1;
    const size_t frames = last.samples.size() / channels;
    const size_t want = static_cast<size_t>(rate * ms / 1000);
    // Too short a recording gives 0, not a share of fewer samples: at 8000 Hz, 1000 ms needs 8000
    // frames.
    if (want == 0 || frames < want) return 0;
    // Goertzel recurrence: the power at one frequency from two running values, without a full
    // transform.
    const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = frames - want; i < frames; ++i) {
        const double x = last.samples[i * channels];
        energy += x * x;
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (energy <= 0) return 0;
    // A pure tone over n samples gives n^2 A^2 / 4 at its frequency and
    // n A^2 / 2 of energy: the ratio below is 1 for it.
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    // Loudness cancels out; two equally strong tones give about 0.5 each.
    return power / (energy * static_cast<double>(want) / 2);
}

int MarkerOf(const plat::Picture& picture, int sourceWidth)
{
    constexpr int kBlock = 8, kBits = 16;
    if (picture.empty()) return -1;
    if (sourceWidth <= 0) sourceWidth = picture.width();
    const double scale = static_cast<double>(picture.width()) / sourceWidth;
    if (sourceWidth < kBlock * kBits || picture.height() < kBlock * scale) return -1;
    int n = 0;
    for (int k = 0; k < kBits; ++k) {
        // Samples block centres, scaled to the shown size: a 320 wide source shown at 160 has
        // scale 0.5, so bit 1 is read at x = 6, y = 2.
        const int x = static_cast<int>((k * kBlock + kBlock / 2) * scale);
        const int y = static_cast<int>(kBlock / 2 * scale);
        const uint32_t px = picture.pixel(x, y);
        const int g = static_cast<int>((px >> 8) & 0xFF);
        if (g > 128) n |= 1 << k;
    }
    return n;
}

void ViewWatch::poll()
{
    const auto& image = m_view.image();
    if (!image) return;
    const int marker = MarkerOf(*image, m_sourceWidth);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the previous entry is compared, so repeated polls of one frame add nothing, while an
    // older marker that comes back is logged again.
    if (!m_shown.empty() && m_shown.back().marker == marker) return;
    m_shown.push_back({marker, MonotonicMs()});
    // Changes together with the log, so writePng saves the picture of the last entry.
    m_last = *image;
}

std::vector<ViewWatch::Shown> ViewWatch::shown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
}

bool ViewWatch::writePng(const std::filesystem::path& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last && m_last->writePNG(path);
}

}  // namespace agentmedia
