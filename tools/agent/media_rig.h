// The media hardware of one call process, on the stand-ins of platform/media:
// the virtual microphone playing a tone, the audio device cycling in real
// time, and the running camera sessions given synthetic numbered frames at a
// frame rate by a thread of the rig's own (each frame's capture tick kept).
// Beside it, what a test reads back: the share of a tone in what the virtual
// speaker played (Goertzel), and a watch over a remote user's picture view
// that notes the marker number of every new picture and the tick it was shown.
//
// The audio device and the camera system are process-wide: one rig a process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/graphics/picture.h"
#include "platform/ui/view.h"

namespace agentmedia {

// Milliseconds of the monotonic clock every process of the machine shares.
uint32_t MonotonicMs();

class MediaRig {
public:
    MediaRig() = default;
    ~MediaRig();
    MediaRig(const MediaRig&) = delete;
    MediaRig& operator=(const MediaRig&) = delete;

    // The microphone plays a sine of hz (0: silence); the audio device runs.
    void startAudio(double hz, double amplitude = 0.3);
    // Every running camera session gets a frame every 1000/fps ms.
    void startCamera(int fps);
    // Stops the camera thread and the audio device (flag and join).
    void stop();

    // Power at hz over the total power of the speaker's last ms (channel 0);
    // 0 when it played less than that.
    double toneShare(double hz, uint32_t ms) const;
    // Frames the camera thread made, and the capture tick of frame n (0 when
    // unknown; frame numbers count from 1 per session).
    uint32_t framesMade() const { return m_frames.load(); }
    uint32_t captureTick(uint32_t frame) const;

private:
    void cameraLoop(int fps);

    std::atomic<bool> m_stop{false};
    std::thread m_camera;
    std::atomic<uint32_t> m_frames{0};
    mutable std::mutex m_mutex;
    std::map<uint32_t, uint32_t> m_captureTicks;  // frame number -> tick
    bool m_audio = false;
};

// The marker number a synthetic frame carries in its top row of blocks, read
// from a picture of it that was sourceWidth pixels wide at the source (0: as
// wide as the picture); -1 when the picture is too small.
int MarkerOf(const plat::Picture& picture, int sourceWidth);

// A picture view and the frames shown in it. poll() runs on the main thread
// (where the show module sets the picture).
class ViewWatch {
public:
    explicit ViewWatch(int sourceWidth = 0) : m_sourceWidth(sourceWidth) {}
    plat::ImageView* view() { return &m_view; }
    // Notes a picture with a new marker: (marker, tick seen).
    void poll();
    struct Shown {
        int marker;
        uint32_t tick;
    };
    std::vector<Shown> shown() const;
    // The last picture as a PNG file; false without one.
    bool writePng(const std::filesystem::path& path) const;

private:
    plat::ImageView m_view;
    int m_sourceWidth;
    mutable std::mutex m_mutex;
    std::vector<Shown> m_shown;
    std::optional<plat::Picture> m_last;
};

}  // namespace agentmedia
