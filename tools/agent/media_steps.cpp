/*
 * Turns script steps into calls on the control centre, its media centre and the media rig, and
 * hands measurements back through the say callback. Run picks a branch by the first part, checks
 * the numbers before acting, and sets the result. A repeating timer on the main loop polls the
 * picture views while steps run on another thread, so the map of views is shared under
 * m_viewsMutex. Teardown halts the rig first, then the timer.
 */
#include "tools/agent/media_steps.h"

#include <cstdlib>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/CoreValues.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace agentmedia {

namespace {

// Accepts a string only when strtoll consumes it to its end: "15" gives 15, while "15x" and ""
// fail and leave *out as it was.
bool Number(const std::string& s, int64_t* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

// The SDK option of the local media information's video codec set.
constexpr uint32_t kOptionVideoCodecMask = 210;
// Media core options: voice detection and noise suppression switches.
constexpr uint32_t kCoreOptionVoiceDetect = 23, kCoreOptionNoiseSuppression = 11;
// Start flags: the client shows video and plays audio itself.
constexpr uint32_t kShowVideo = 0x2, kPlayAudio = 0x8;

MediaSteps::MediaSteps(CControlCenter& cc, Say say)
    : m_cc(cc), m_say(std::move(say)), m_media(cc.MediaCenter())
{
    // As an application that shows video and plays audio starts the client.
    g_CoreValues.dwInitFlags = g_CoreValues.dwInitFlags.load() | kShowVideo | kPlayAudio;
    // The timer is made on the main loop, where the views have to be polled. Its callback captures
    // this, so it must not outlive the object.
    auto& loop = plat::MainLoop::main();
    loop.postAndWait([this] {
        m_timer = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(2), true, [this](plat::Timer&) {
            // The lock keeps Run from adding a view to the map while the loop walks it.
            std::lock_guard<std::mutex> views(m_viewsMutex);
            for (auto& [user, watch] : m_views) watch->poll();
        });
    });
}

MediaSteps::~MediaSteps()
{
    Stop();
    // Invalidating on the loop that fires the timer means no poll is halfway through when the
    // views and their mutex are destroyed.
    auto& loop = plat::MainLoop::main();
    loop.postAndWait([this] {
        if (m_timer) m_timer->invalidate();
    });
}

void MediaSteps::Stop() { m_rig.stop(); }

// Needs at least one part in p. The return value says whether the step's name was known, and
// *result whether its values were usable.
bool MediaSteps::Run(const std::vector<std::string>& p, int* result)
{
    const std::string& cmd = p[0];
    int64_t a = 0, b = 0;
    *result = 0;
    // A known step with bad values still returns true, so the caller doesn't take it for some
    // other kind of step.
    auto bad = [&] {
        *result = -1;
        return true;
    };
    if (cmd == "tone") {
        if (p.size() < 2 || !Number(p[1], &a) || a < 0 || a > 20000) return bad();
        // A steady tone is neither voice nor noise to be suppressed: voice
        // detection and noise suppression are switched off for it.
        for (const uint32_t option : {kCoreOptionVoiceDetect, kCoreOptionNoiseSuppression}) {
            uint8_t off[4] = {0, 0, 0, 0};
            m_media->MediaCoreOption(option, off, sizeof(off));
        }
        m_rig.startAudio(static_cast<double>(a));
    } else if (cmd == "camera") {
        if (p.size() < 2 || !Number(p[1], &a) || a <= 0 || a > 60) return bad();
        m_rig.startCamera(static_cast<int>(a));
    } else if (cmd == "vcodec") {
        if (p.size() < 2 || !Number(p[1], &a) || a < 0) return bad();
        MEDIA_INFO info = g_CoreValues.GetLocalMediaInfo();
        // Fields already set are kept. Only an information block with no size yet gets its size
        // and an audio codec before the video mask goes in.
        if (info.bySize == 0) {
            info.bySize = sizeof(MEDIA_INFO);
            info.dwAudioCodec = 0x1220000;
        }
        info.dwVideoCodec = static_cast<uint32_t>(a);
        g_CoreValues.SetLocalMediaInfo(info);
        g_CoreValues.SetIntOption(kOptionVideoCodecMask, static_cast<int32_t>(a));
    } else if (cmd == "video" || cmd == "audio") {
        // Parsing to 64 bits lets 4294967295 through, which the cast then turns into user
        // 0xFFFFFFFF. Any nonzero second value means open.
        if (p.size() < 3 || !Number(p[1], &a) || !Number(p[2], &b)) return bad();
        if (cmd == "video") m_cc.UserCameraControl(static_cast<uint32_t>(a), b != 0, 0);
        else m_cc.UserSpeakControl(static_cast<uint32_t>(a), b != 0, 0);
    } else if (cmd == "view") {
        if (p.size() < 2 || !Number(p[1], &a)) return bad();
        void* view = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_viewsMutex);
            // A second view step for the same user reuses the watch and the frames it has noted.
            // The raw view pointer stays good after the lock is released, because watches live on
            // the heap and no step erases one.
            auto& watch = m_views[static_cast<uint32_t>(a)];
            if (!watch) watch = std::make_unique<ViewWatch>();
            view = watch->view();
        }
        // The display format is found once, as the display-format option does.
        if (!m_probed) m_media->StartDisplayFormatProbe(1);
        m_probed = true;
        m_media->SetVideoPos(static_cast<uint32_t>(a), view, 0, 0, 352, 288, 0, 0);
    } else if (cmd == "listen") {
        if (p.size() < 3 || !Number(p[1], &a) || !Number(p[2], &b) || b <= 0) return bad();
        m_say("tone " + std::to_string(a) + " " +
              std::to_string(m_rig.toneShare(static_cast<double>(a), static_cast<uint32_t>(b))));
    } else if (cmd == "frames") {
        if (p.size() < 2 || !Number(p[1], &a)) return bad();
        const std::vector<ViewWatch::Shown> shown = Shown(static_cast<uint32_t>(a));
        // An equal marker counts as a descent too. Markers 5, 6, 4, 7 have one descent (4 after
        // 6), so the line ends "4 7 0 1 5"; a user without pictures gets "0 -1 0 0 -1".
        size_t descents = 0;
        for (size_t i = 1; i < shown.size(); ++i)
            if (shown[i].marker <= shown[i - 1].marker) ++descents;
        m_say("frames " + std::to_string(a) + " " + std::to_string(shown.size()) + " " +
              std::to_string(shown.empty() ? -1 : shown.back().marker) + " " +
              (!shown.empty() && descents == 0 ? "1" : "0") + " " + std::to_string(descents) + " " +
              std::to_string(shown.empty() ? -1 : shown.front().marker));
    } else if (cmd == "png") {
        if (p.size() < 3 || !Number(p[1], &a)) return bad();
        // Both a user without a view and a view without a picture end in -1.
        if (!WritePng(static_cast<uint32_t>(a), p[2])) *result = -1;
    } else if (cmd == "ticks") {
        // The count is read once, so frames made during the printing are left out, as are those
        // whose tick reads 0.
        const uint32_t made = m_rig.framesMade();
        for (uint32_t n = 1; n <= made; ++n)
            if (const uint32_t t = m_rig.captureTick(n)) m_say("tick " + std::to_string(n) + " " + std::to_string(t));
    } else {
        return false;
    }
    return true;
}

// Returns a copy, so the caller can go through it while the timer keeps adding frames.
std::vector<ViewWatch::Shown> MediaSteps::Shown(uint32_t user)
{
    std::lock_guard<std::mutex> lock(m_viewsMutex);
    auto it = m_views.find(user);
    return it == m_views.end() ? std::vector<ViewWatch::Shown>{} : it->second->shown();
}

bool MediaSteps::WritePng(uint32_t user, const std::string& path)
{
    // Held until the file is written, so polling of all views waits that long.
    std::lock_guard<std::mutex> lock(m_viewsMutex);
    auto it = m_views.find(user);
    return it != m_views.end() && it->second->writePng(path);
}

}  // namespace agentmedia
