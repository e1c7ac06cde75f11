// Test-only (tests and benchmarks): a call through the loopback server with the
// media relay stage: the server with every stage a call needs, the local client
// (a control centre with the media steps' own media centre and rig), and the
// agent's call script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "tools/agent/main_thread.h"
#include "tools/agent/media_steps.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/login_stage.h"
#include "tools/video_server/media_stage.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/room_stage.h"
#include "tools/video_server/video_server.h"

namespace agenttest {

constexpr uint32_t kCallRoom = 7;
constexpr uint32_t kLocalUser = 1001;
constexpr uint32_t kAgentUser = 1002;

// Handshake, login (user1001 and user1002, password "pw"), rooms, relay and media.
struct CallServer {
    CallServer()
    {
        videoserver::LoginOptions lo;
        lo.accounts["user1001"] = {"pw", kLocalUser};
        lo.accounts["user1002"] = {"pw", kAgentUser};
        // Room packets go through the server (room route mode 0x100).
        lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
        WriteU32(lo.serverInfo.data() + 2, ReadU32(lo.serverInfo.data() + 2) | 0x100);
        videoserver::RoomOptions ro;
        ro.userNames = {{kLocalUser, "user1001"}, {kAgentUser, "user1002"}};
        handshake = std::make_shared<videoserver::HandshakeStage>();
        login = std::make_shared<videoserver::LoginStage>(lo);
        relay = std::make_shared<videoserver::RelayStage>();
        auto loginStage = login;
        room = std::make_shared<videoserver::RoomStage>([loginStage](int link) { return loginStage->userOf(link); },
                                                        relay, ro);
        media = std::make_shared<videoserver::MediaStage>(relay);
        videoserver::Options o;
        o.idleTimeout = std::chrono::seconds(60);
        server = std::make_unique<videoserver::VideoServer>(o);
        server->addStage(handshake);
        server->addStage(login);
        server->addStage(room);
        server->addStage(relay);
        server->addStage(media);
        started = server->start();
    }
    ~CallServer()
    {
        media->stop();
        login->stop();
        server->stop();
    }
    std::shared_ptr<videoserver::HandshakeStage> handshake;
    std::shared_ptr<videoserver::LoginStage> login;
    std::shared_ptr<videoserver::RelayStage> relay;
    std::shared_ptr<videoserver::RoomStage> room;
    std::shared_ptr<videoserver::MediaStage> media;
    std::unique_ptr<videoserver::VideoServer> server;
    bool started = false;
};

// Polls pred every 5 ms until it holds or the limit passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The local client of a call: a control centre with a real media centre.
class CallClient {
public:
    CallClient()
    {
        cc.SetNotifySink([this](uint32_t m, uint32_t w, uint32_t l) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notices.emplace_back(m, static_cast<int32_t>(w), static_cast<int32_t>(l));
        });
        cc.SetLocalBindAddr(0x7F000001);
        steps = std::make_unique<agentmedia::MediaSteps>(cc, [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_said.push_back(line);
        });
        cc.Init(nullptr);
    }
    ~CallClient()
    {
        steps->Stop();
        cc.Release();
        steps.reset();
    }
    // A media step ("tone:440", "video:1002:1", ...); true when it ran with result 0.
    bool Step(const std::string& step)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t colon = step.find(':', start);
            parts.push_back(step.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        int result = 0;
        return steps->Run(parts, &result) && result == 0;
    }
    size_t Count(uint32_t msg, int32_t w)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& [m, ww, l] : m_notices)
            if (m == msg && ww == w) ++n;
        return n;
    }
    bool WaitNotice(uint32_t msg, int32_t w, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return WaitFor([&] { return Count(msg, w) > 0; }, limit);
    }
    // Connects, logs in as user1001 and enters the call's room.
    bool Join(uint16_t port)
    {
        return cc.Connect("127.0.0.1", port) == 0 && WaitFor([&] {
                   std::lock_guard<std::mutex> lock(m_mutex);
                   for (const auto& n : m_notices)
                       if (std::get<0>(n) == NOTIFYMSG_CONNECT) return true;
                   return false;
               }, std::chrono::seconds(20)) &&
               cc.Login("user1001", "pw") == 0 && WaitNotice(NOTIFYMSG_LOGINSYSTEM, kLocalUser) &&
               cc.EnterRoom(kCallRoom, "") == 0 && WaitNotice(NOTIFYMSG_ENTERROOM, kCallRoom);
    }

    agent::MainThread mainThread;  // made first, ended last
    CControlCenter cc;
    std::unique_ptr<agentmedia::MediaSteps> steps;

private:
    std::mutex m_mutex;
    std::vector<std::tuple<uint32_t, int32_t, int32_t>> m_notices;
    std::vector<std::string> m_said;
};

// The agent's side of a call: log in as user1002 (after the pre-login steps),
// enter, play the tone, send camera and microphone, take user1001's audio and
// video into a view, hold, then report and write its last picture.
inline std::vector<std::string> AgentCallScript(uint16_t port, const std::vector<std::string>& beforeLogin,
                                                int toneHz, int holdMs, const std::string& pngPath,
                                                const std::vector<std::string>& atEnd = {})
{
    std::vector<std::string> s = {"connect:127.0.0.1:" + std::to_string(port)};
    s.insert(s.end(), beforeLogin.begin(), beforeLogin.end());
    const std::string me = "4294967295", other = std::to_string(kLocalUser);
    for (const std::string& step : std::vector<std::string>{std::string("login:user1002:pw"), std::string("wait:1226"), "enter:" + std::to_string(kCallRoom),
          std::string("wait:1231"), "tone:" + std::to_string(toneHz), std::string("camera:15"), "video:" + me + ":1",
          "audio:" + me + ":1", "view:" + other, "video:" + other + ":1", "audio:" + other + ":1",
          "hold:" + std::to_string(holdMs), std::string("listen:440:1000"), std::string("listen:1000:1000"), "frames:" + other})
        s.push_back(step);
    if (!pngPath.empty()) s.push_back("png:" + other + ":" + pngPath);
    s.insert(s.end(), atEnd.begin(), atEnd.end());
    s.push_back("hold:500");
    s.push_back("leave");
    s.push_back("hold:300");
    return s;
}

}  // namespace agenttest
