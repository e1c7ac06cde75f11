// The agent's media steps, on the rig of media_rig.h:
//
//   tone:<hz>               the microphone plays a sine (0: silence), the audio device runs
//   camera:<fps>            running camera sessions get frames at that rate
//   vcodec:<mask>           the video codec set of the local media information (before login)
//   video:<user>:<0|1>      open or close a user's video (4294967295: the local camera)
//   audio:<user>:<0|1>      the same for audio (the local microphone)
//   view:<user>             show the user's video in a picture view of the agent's own,
//                           noting the marker number of every new picture
//   listen:<hz>:<ms>        prints "tone <hz> <share>": the share of the tone in the
//                           speaker's last <ms>
//   frames:<user>           prints "frames <user> <count> <last marker> <rising 0|1>
//                           <descents> <first marker>" (descents: pictures whose
//                           marker is not above the one before)
//   png:<user>:<path>       writes the last picture of the user's view
//   ticks                   prints "tick <frame> <capture ms>" of every frame kept
//
// The steps drive the control centre's own media centre. They run on the script's thread; the process's
// main loop (where camera opens and pictures are shown) runs on the agent's main thread (main_thread.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/main_loop.h"
#include "tools/agent/media_rig.h"

class CControlCenter;
class CMediaCenter;

namespace agentmedia {

class MediaSteps {
public:
    using Say = std::function<void(const std::string&)>;
    MediaSteps(CControlCenter& cc, Say say);
    ~MediaSteps();
    MediaSteps(const MediaSteps&) = delete;
    MediaSteps& operator=(const MediaSteps&) = delete;

    // Runs a media step (its parts split at ':'); false when it is none.
    // *result: 0, or -1 for a step with bad values.
    bool Run(const std::vector<std::string>& parts, int* result);
    // Stops the camera and audio before the control centre is released.
    void Stop();

    CMediaCenter& media() { return *m_media; }
    MediaRig& rig() { return m_rig; }
    // The frames shown in the user's view so far (empty without a view).
    std::vector<ViewWatch::Shown> Shown(uint32_t user);
    bool WritePng(uint32_t user, const std::string& path);

private:
    CControlCenter& m_cc;
    Say m_say;
    CMediaCenter* m_media;  // the control centre's own
    bool m_probed = false;
    MediaRig m_rig;
    std::mutex m_viewsMutex;
    std::map<uint32_t, std::unique_ptr<ViewWatch>> m_views;
    std::shared_ptr<plat::Timer> m_timer;  // polls the views on the main loop
};

}  // namespace agentmedia
