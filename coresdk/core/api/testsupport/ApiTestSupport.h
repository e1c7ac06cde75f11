// Test-only: what the flat interface's tests share: a sandbox folder for the
// Documents tree, the notifications heard on the main thread, the agent
// process, the loopback server with rooms and a fixture that holds them and
// drives the platform through the entries alone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/agent/testsupport/agent_process.h"
#include "coresdk/core/api/ApiState.h"
#include "coresdk/core/api/CoreApi.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/testsupport/temp_dir.h"


namespace apitest {

using namespace std::chrono_literals;
using cctest::WaitUntil;

inline size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The Documents tree (log, configuration) in a fresh folder of this object.
struct Sandbox {
    Sandbox() { plat::Sandbox::setRoot(dir.path()); }
    ~Sandbox() { plat::Sandbox::setRoot({}); }
    std::string Documents() const { return plat::Sandbox::documents().string() + "/"; }
    void WriteConfig(const std::string& text) const
    {
        std::ofstream(Documents() + "vavovarevi.ini") << text;
    }
    std::string ReadLog() const
    {
        std::ifstream in(Documents() + "DerOdudCore.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    plat::test::TempDir dir{"kuvo-api"};
};

// "DERODUDNOTIFY" notifications of type 1 as heard on the main thread (the
// test thread).
struct MainThreadNotices {
    using Notice = std::array<int64_t, 3>;
    MainThreadNotices()
    {
        plat::MainLoop::main().bindToCurrentThread();
        plat::MainLoop::main().drain();
        token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) {
                namespace K = DerOdudNotifyKey;
                std::lock_guard<std::mutex> lock(mutex);
                const int64_t type = n.userInfo.integer(K::NOTIFYTYPE).value_or(0);
                types.push_back(type);
                if (type != 1) return;
                got.push_back({n.userInfo.integer(K::NOTIFYMSG).value_or(0), n.userInfo.integer(K::WPARAM).value_or(0),
                               n.userInfo.integer(K::LPARAM).value_or(0)});
            });
    }
    ~MainThreadNotices()
    {
        plat::MainLoop::main().drain();
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    }
    std::vector<Notice> Of(int64_t msg)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Notice> out;
        for (const auto& g : got)
            if (g[0] == msg) out.push_back(g);
        return out;
    }
    // Runs the main loop until n notices of msg were heard.
    bool Wait(int64_t msg, size_t n = 1, std::chrono::milliseconds limit = 20s)
    {
        return plat::MainLoop::main().runUntil([&] { return Of(msg).size() >= n; }, limit);
    }
    // Runs the main loop until pred holds.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
    {
        return plat::MainLoop::main().runUntil(pred, limit);
    }
    plat::ObserverToken token = 0;
    std::mutex mutex;
    std::vector<Notice> got;
    std::vector<int64_t> types;
};

// The agent process (tools/agent) and the lines it printed. Killed and
// reaped with the object; it also ends by itself (idle time-out).
class AgentProcess : public agenttest::AgentProcess {
public:
    explicit AgentProcess(const std::vector<std::string>& script) : agenttest::AgentProcess(KUVO_AGENT_PATH, script) {}
};

// The server information of the login stage with mask bits cleared.
inline std::vector<uint8_t> ServerInfoWithout(uint32_t clearedBits)
{
    std::vector<uint8_t> info = videoserver::LoginStage::DefaultServerInfo(0);
    WriteU32(info.data() + 30, 0xFFFFFFFFu & ~clearedBits);
    return info;
}

// The platform driven through the entries against the loopback server with
// rooms, with the main thread's notifications and room for an agent. Every
// test ends released (DOVC_Release), so the next InitSDK starts afresh.
class ApiFixture : public ::testing::Test {
protected:
    // The server's login options (server information, accounts) before
    // StartServer.
    videoserver::LoginOptions loginOptions;
    videoserver::RoomOptions roomOptions;
    // Where the server listens (host order) and its text.
    uint32_t serverAddress = 0x7F000001;
    std::string serverHost = "127.0.0.1";

    void StartServer()
    {
        server = std::make_unique<cctest::RoomServer>(roomOptions, loginOptions, serverAddress);
        ASSERT_TRUE(server->server->start());
    }
    void Init(uint32_t flags = 0)
    {
        coreapi::SetMediaCenterForInit(&media);
        coreapi::SetInitHook([](CControlCenter& cc) {
            cc.SetLocalBindAddr(0x7F000001);
            cc.SetRandom([] { return 0; });
        });
        ASSERT_EQ(InitSDK(nullptr, flags), 0);
    }
    // InitSDK, connect, log in as user100<n> (the entries only).
    void InitAndLogIn(int n = 1, uint32_t flags = 0)
    {
        if (!server) StartServer();
        Init(flags);
        const size_t connects = notes.Of(NOTIFYMSG_CONNECT).size();
        const size_t logins = notes.Of(NOTIFYMSG_LOGINSYSTEM).size();
        ASSERT_EQ(DOVC_Connect(serverHost.c_str(), server->server->tcpPort()), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_CONNECT, connects + 1));
        ASSERT_EQ(DOVC_Login(("user100" + std::to_string(n)).c_str(), "pw", 0), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM, logins + 1));
    }
    void EnterRoom(int32_t room)
    {
        const size_t before = notes.Of(NOTIFYMSG_ENTERROOM).size();
        ASSERT_EQ(DOVC_EnterRoom(room, "", 0), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_ENTERROOM, before + 1));
    }
    // An agent that logs in as user100<n> and enters the room, then holds.
    std::unique_ptr<AgentProcess> StartAgent(int n, int32_t room, std::vector<std::string> more = {})
    {
        std::vector<std::string> script = {"connect:" + serverHost + ":" + std::to_string(server->server->tcpPort()),
                                           "login:user100" + std::to_string(n) + ":pw",
                                           "enter:" + std::to_string(room)};
        script.insert(script.end(), more.begin(), more.end());
        if (more.empty()) script.push_back("hold:15000");
        return std::make_unique<AgentProcess>(script);
    }
    void TearDown() override
    {
        DOVC_Release();
        coreapi::SetMediaCenterForInit(nullptr);
        coreapi::SetInitHook({});
        if (server) server->login->stop();
    }

    Sandbox sandbox;
    MainThreadNotices notes;
    cctest::CRecordingMedia media;
    std::unique_ptr<cctest::RoomServer> server;
};

// The road of the application as a fixture: RunUpToRoom brings the platform
// into a room with the agent (whose script may carry further steps), a test
// adds its own steps, FinishRoad leaves, logs out and releases.
class ApiRoad : public ApiFixture {
public:
    static constexpr int32_t kRoom = 7;
    static constexpr const char* kPassword = "pw";

protected:
    // Start, transfer folder, connect (to host:port), log in as user1001,
    // enter the room and see the agent (user1002, running agentSteps after
    // its entry) come in.
    void RunUpToRoom(const std::string& host, uint32_t port, std::vector<std::string> agentSteps = {})
    {
        if (!server) StartServer();
        threadsBefore = ThreadCount();
        Init(0);
        EXPECT_EQ(g_CoreValues.dwInitFlags.load(), 0xBFAu);
        const std::string folder = sandbox.Documents() + "received/";
        ASSERT_EQ(SetSDKOption(14, folder.c_str(), static_cast<int32_t>(folder.size())), 0);

        ASSERT_EQ(DOVC_Connect(host.c_str(), port), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_CONNECT));
        EXPECT_EQ(notes.Of(NOTIFYMSG_CONNECT)[0], (MainThreadNotices::Notice{NOTIFYMSG_CONNECT, 1, 0}));
        ASSERT_EQ(DOVC_Login("user1001", kPassword, 0), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM));
        EXPECT_EQ(notes.Of(NOTIFYMSG_LOGINSYSTEM)[0], (MainThreadNotices::Notice{NOTIFYMSG_LOGINSYSTEM, 1001, 0}));
        ASSERT_EQ(DOVC_EnterRoom(kRoom, "", 0), 0);
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_ENTERROOM));
        EXPECT_EQ(notes.Of(NOTIFYMSG_ENTERROOM)[0], (MainThreadNotices::Notice{NOTIFYMSG_ENTERROOM, kRoom, 0}));

        agent = StartAgent(2, kRoom, std::move(agentSteps));
        ASSERT_TRUE(agent->Started());
        ASSERT_TRUE(notes.Wait(NOTIFYMSG_USERATROOM));
        EXPECT_EQ(notes.Of(NOTIFYMSG_USERATROOM)[0], (MainThreadNotices::Notice{NOTIFYMSG_USERATROOM, 1002, 1}));
        int32_t ids[4] = {0};
        uint32_t count = 4;
        EXPECT_EQ(DOVC_GetOnlineUser(ids, &count), 0);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(ids[0], 1002);
    }

    // Leave, log out, release: no thread of the platform is left, every
    // entry answers 2, and a new start works.
    void FinishRoad()
    {
        EXPECT_EQ(DOVC_LeaveRoom(-1), 0);
        EXPECT_EQ(DOVC_LeaveRoom(-1), 3);
        EXPECT_EQ(DOVC_Logout(), 0);
        agent.reset();
        server->login->stop();
        EXPECT_EQ(DOVC_Release(), 0);
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }, 10s))
            << ThreadCount() << " threads, " << threadsBefore << " before";
        uint32_t count = 0;
        char text[16];
        EXPECT_EQ(DOVC_Connect(serverHost.c_str(), 1), 2);
        EXPECT_EQ(DOVC_Login("user1001", kPassword, 0), 2);
        EXPECT_EQ(DOVC_EnterRoom(kRoom, "", 0), 2);
        EXPECT_EQ(DOVC_LeaveRoom(-1), 2);
        EXPECT_EQ(DOVC_Logout(), 2);
        EXPECT_EQ(DOVC_GetOnlineUser(nullptr, &count), 2);
        EXPECT_EQ(DOVC_QueryUserState(-1, 16, text, 4), 2);
        EXPECT_EQ(DOVC_UserCameraControl(-1, 1), 2);
        EXPECT_EQ(DOVC_Release(), 2);
        EXPECT_EQ(InitSDK(nullptr, 0), 0);
        EXPECT_TRUE(coreapi::IsInitialised());
        EXPECT_EQ(DOVC_QueryUserState(-1, 16, text, 4), 0);
        EXPECT_EQ(DOVC_Release(), 0);
    }

    size_t threadsBefore = 0;
    std::unique_ptr<AgentProcess> agent;
};

}  // namespace apitest
