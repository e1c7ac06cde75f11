// Two clients through the loopback server: the test's own, heard as the
// application hears it (the notifications on the main thread, which this
// test's thread runs), and the agent process started with the server's port.
// Room entry, the member list, texts both ways, a private chat each way, a
// leave, direct channels under both policies, and the agent killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/core/main_loop.h"
#include "tools/agent/testsupport/agent_process.h"
#include "platform/foundation/notification_center.h"
#include "tools/video_server/nat_stage.h"


namespace {

using namespace cctest;
using Notice = NoticeLog::Notice;
namespace K = DerOdudNotifyKey;

// Runs the main loop until pred holds or the limit passes.
bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
{
    return plat::MainLoop::main().runUntil(pred, limit);
}

// The agent process and the lines it printed.
class Agent : public agenttest::AgentProcess {
public:
    explicit Agent(const std::vector<std::string>& script) : agenttest::AgentProcess(KUVO_AGENT_PATH, script) {}
    // Waits for the line, running the main loop meanwhile.
    bool WaitLine(const std::string& line, std::chrono::milliseconds limit = 20s)
    {
        return RunUntil([&] { return Has(line); }, limit);
    }
};

// What the application hears: the notices and texts of the notification
// "DERODUDNOTIFY", and how many arrived on another thread than the main one.
class AppEvents {
public:
    struct Text {
        int64_t from, to, secret;
        std::string utf8;
        bool operator==(const Text&) const = default;
    };
    AppEvents()
    {
        plat::MainLoop::main().bindToCurrentThread();
        plat::MainLoop::main().drain();
        m_token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) { Add(n.userInfo); });
    }
    ~AppEvents()
    {
        plat::MainLoop::main().drain();
        plat::NotificationCenter::defaultCenter().removeObserver(m_token);
    }
    std::vector<Notice> Of(uint32_t msg)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Notice> out;
        for (const auto& n : m_notices)
            if (std::get<0>(n) == msg) out.push_back(n);
        return out;
    }
    bool WaitFor(uint32_t msg, size_t count = 1) { return RunUntil([&] { return Of(msg).size() >= count; }); }
    std::vector<Text> Texts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    size_t Heard()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices.size() + m_texts.size();
    }
    int OffMain()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_offMain;
    }

private:
    void Add(const plat::UserInfo& info)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!plat::MainLoop::main().isMainThread()) ++m_offMain;
        const int64_t type = info.integer(K::NOTIFYTYPE).value_or(0);
        if (type == DERODUD_NOTIFYTYPE_NOTIFYMSG) {
            m_notices.emplace_back(static_cast<uint32_t>(info.integer(K::NOTIFYMSG).value_or(0)),
                                   static_cast<int32_t>(info.integer(K::WPARAM).value_or(0)),
                                   static_cast<int32_t>(info.integer(K::LPARAM).value_or(0)));
        } else if (type == DERODUD_NOTIFYTYPE_TEXTMESSAGE) {
            m_texts.push_back({info.integer(K::FROMUSERID).value_or(0), info.integer(K::TOUSERID).value_or(0),
                               info.integer(K::BSECRET).value_or(-1), info.string(K::MSGBUF).value_or("")});
        }
    }
    plat::ObserverToken m_token = 0;
    std::mutex m_mutex;
    std::vector<Notice> m_notices;
    std::vector<Text> m_texts;
    int m_offMain = 0;
};

// The test's client as the application has it: no notice sink, no delivery
// seam; what it posts reaches AppEvents through the callback delivery.
struct AppClient {
    AppClient()
    {
        cc.SetLocalBindAddr(0x7F000001);
        cc.SetRandom([] { return 0; });
        cc.SetMediaCenter(&media);
        cc.Init(nullptr);
    }
    ~AppClient() { cc.Release(); }
    CRecordingMedia media;
    CControlCenter cc;
};

void LogIn(AppClient& c, AppEvents& ev, RoomServer& s)
{
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_CONNECT));
    ASSERT_EQ(c.cc.Login("user1001", "pw"), 0);
    ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    ASSERT_EQ(ev.Of(NOTIFYMSG_LOGINSYSTEM).back(), Notice(NOTIFYMSG_LOGINSYSTEM, 1001, 0));
}

void Enter(AppClient& c, AppEvents& ev, uint32_t room, int32_t members)
{
    const size_t before = ev.Of(NOTIFYMSG_ONLINEUSER).size();
    ASSERT_EQ(c.cc.EnterRoom(room, ""), 0);
    ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_ONLINEUSER, before + 1));
    EXPECT_EQ(ev.Of(NOTIFYMSG_ENTERROOM).back(), Notice(NOTIFYMSG_ENTERROOM, static_cast<int32_t>(room), 0));
    EXPECT_EQ(ev.Of(NOTIFYMSG_ONLINEUSER).back(),
              Notice(NOTIFYMSG_ONLINEUSER, members, static_cast<int32_t>(room)));
}

// Who asked whom for a direct channel (2/12 kind 1, sent by the side that
// starts the channels).
std::set<std::pair<uint32_t, uint32_t>> ChannelRequests(RoomServer& s)
{
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (const auto& e : s.server->trace())
        if (e.kind == videoserver::TraceEntry::Kind::Packet && e.type == 2 && e.subType == 12 &&
            e.bytes.size() >= 31 && ReadU32(e.bytes.data() + 17) == 1)
            out.insert({ReadU32(e.bytes.data() + 9), ReadU32(e.bytes.data() + 13)});
    return out;
}

// The 2/22 records the server received: (user, kind, value).
std::vector<std::array<uint32_t, 3>> UserStates(RoomServer& s)
{
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& e : s.server->trace())
        if (e.kind == videoserver::TraceEntry::Kind::Packet && e.type == 2 && e.subType == 22 && e.bytes.size() >= 25)
            out.push_back({ReadU32(e.bytes.data() + 9), ReadU32(e.bytes.data() + 13), ReadU32(e.bytes.data() + 17)});
    return out;
}

// "你好，世界": GB18030 on the wire, UTF-8 for the application.
const std::string kChineseGb = "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7";
const std::string kChineseGbHex = "c4e3bac3a3accac0bde7";
const std::string kChineseUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";

TEST(TwoClients, RoomTextPrivateChatAndDirectChannelsWithTheAgentProcess)
{
    AppEvents ev;
    RoomServer s;
    s.server->addStage(std::make_shared<videoserver::NatPortStage>());
    ASSERT_TRUE(s.server->start());
    AppClient a;
    LogIn(a, ev, s);
    Enter(a, ev, 7, 1);

    const std::string port = std::to_string(s.server->tcpPort());
    {
        Agent agent({"connect:127.0.0.1:" + port, "login:user1002:pw", "wait:1226", "enter:7", "wait:1231",
                     "text:4294967295:1:" + kChineseGbHex, "wait:1245:1001", "echo:1001:0", "wait:1247:1001",
                     "private:1001", "wait:1246:1001", "exit:1001", "hold:300", "p2p:1001", "leave", "hold:300"});
        ASSERT_TRUE(agent.Started());

        // Both in one room: each hears the other, the agent counts two.
        ASSERT_TRUE(agent.WaitLine("notice 1231 2 7")) << ::testing::PrintToString(agent.Lines());
        ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_USERATROOM));
        EXPECT_EQ(ev.Of(NOTIFYMSG_USERATROOM)[0], Notice(NOTIFYMSG_USERATROOM, 1002, 1));

        // Texts both ways, the secret flag kept, the Chinese text whole (as
        // UTF-8 for the application).
        ASSERT_TRUE(RunUntil([&] { return !ev.Texts().empty(); }));
        EXPECT_EQ(ev.Texts()[0], (AppEvents::Text{1002, -1, 1, kChineseUtf8}));
        ASSERT_EQ(a.cc.SendTextMessage(1002, 0, kChineseGb.data(), static_cast<uint32_t>(kChineseGb.size())), 0);
        EXPECT_TRUE(agent.WaitLine("text 1001 1002 0 " + kChineseGbHex)) << ::testing::PrintToString(agent.Lines());

        // a asks, the agent accepts: both private; a ends it.
        ASSERT_EQ(a.cc.PrivateChatRequest(1002), 0);
        ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_PRIVATEECHO)) << ::testing::PrintToString(agent.Lines());
        EXPECT_EQ(ev.Of(NOTIFYMSG_PRIVATEECHO)[0], Notice(NOTIFYMSG_PRIVATEECHO, 1002, 0));
        EXPECT_FALSE(agent.Last("notice 1245 1001 ").empty());
        EXPECT_EQ(a.cc.GetChatMode(0xFFFFFFFFu), 1u);
        EXPECT_TRUE(agent.WaitLine("notice 1236 1002 1"));
        ASSERT_TRUE(RunUntil([&] { return a.cc.GetChatMode(1002) == 1; }));
        ASSERT_EQ(a.cc.PrivateChatExit(1002), 0);
        EXPECT_TRUE(agent.WaitLine("notice 1247 1001 0"));

        // The agent asks, a accepts; the agent ends it.
        ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_PRIVATEREQUEST)) << ::testing::PrintToString(agent.Lines());
        const Notice request = ev.Of(NOTIFYMSG_PRIVATEREQUEST)[0];
        EXPECT_EQ(std::get<1>(request), 1002);
        ASSERT_EQ(a.cc.PrivateChatEcho(1002, static_cast<uint32_t>(std::get<2>(request)), 0), 0);
        EXPECT_TRUE(agent.WaitLine("notice 1246 1001 0"));
        ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_PRIVATEEXIT, 2)) << ::testing::PrintToString(agent.Lines());
        EXPECT_EQ(ev.Of(NOTIFYMSG_PRIVATEEXIT).back(), Notice(NOTIFYMSG_PRIVATEEXIT, 1002, 0));

        // With policy 0 on both sides no direct channel started: nobody
        // asked the server for a mapping or the other for a channel.
        ASSERT_TRUE(RunUntil([&] { return !agent.Last("p2p 1001 ").empty(); }))
            << ::testing::PrintToString(agent.Lines());
        EXPECT_EQ(agent.Last("p2p 1001 ").substr(0, 2), "0 ");
        EXPECT_EQ(a.cc.GetP2PConnectState(1002), 0u);
        EXPECT_EQ(s.CountPackets(4, 87), 0u);
        EXPECT_EQ(s.CountPackets(2, 12), 0u);

        // The agent leaves; its name still answers.
        ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_USERATROOM, 2)) << ::testing::PrintToString(agent.Lines());
        EXPECT_EQ(ev.Of(NOTIFYMSG_USERATROOM)[1], Notice(NOTIFYMSG_USERATROOM, 1002, 0));
        EXPECT_EQ(a.cc.GetUserName(1002), "user1002");
        EXPECT_EQ(agent.Wait(), 0) << ::testing::PrintToString(agent.Lines());
        EXPECT_TRUE(agent.Has("done"));
    }

    // Direct channels: both sides set policy 1. The agent's member list is
    // complete with a in it: the agent starts its channels to a, and the UDP
    // channel comes up (the TCP one may take its time: not waited for).
    a.cc.SetP2PPolicy(1);
    Agent agent({"connect:127.0.0.1:" + port, "login:user1002:pw", "wait:1226", "policy:1", "enter:7", "wait:1231",
                 "wait:1238:1001:2", "p2p:1001", "wait:1229:1001:0", "wait:1229:1001:1", "wait:1238:1001:2",
                 "wait:1238:1001:0", "hold:500", "p2p:1001", "hold:60000"});
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(agent.WaitLine("notice 1231 2 7")) << ::testing::PrintToString(agent.Lines());
    ASSERT_TRUE(RunUntil([&] { return ChannelRequests(s).count({1002, 1001}) == 1; }));
    EXPECT_EQ(ChannelRequests(s).count({1001, 1002}), 0u);  // a only answers
    ASSERT_TRUE(RunUntil([&] { return (a.cc.GetP2PConnectState(1002) & 2) != 0; }))
        << a.cc.GetP2PConnectState(1002) << ::testing::PrintToString(agent.Lines());
    ASSERT_TRUE(RunUntil([&] { return !agent.Last("p2p 1001 ").empty(); }))
        << ::testing::PrintToString(agent.Lines());
    EXPECT_EQ(std::stoul(agent.Last("p2p 1001 ")) & 2, 2u);
    ASSERT_TRUE(RunUntil([&] {
        for (const Notice& n : ev.Of(NOTIFYMSG_P2PCONNECTSTATE))
            if (std::get<1>(n) == 1002 && (std::get<2>(n) & 2)) return true;
        return false;
    }));

    // a comes back into the room while the agent is in it: a's list is
    // complete with the agent in it, so a starts its channels too.
    ASSERT_EQ(a.cc.LeaveRoom(-1), 0);
    Enter(a, ev, 7, 2);
    ASSERT_TRUE(RunUntil([&] { return ChannelRequests(s).count({1001, 1002}) == 1; }));
    CClientUser* peer = a.cc.GetClientUser(1002);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->IsArmed());
    ASSERT_TRUE(RunUntil([&] { return (a.cc.GetP2PConnectState(1002) & 2) != 0; }))
        << a.cc.GetP2PConnectState(1002);

    // a turns direct channels off: the room hears it as 2/22 kind 4 value 0,
    // and the agent marks a as refusing them and drops its channels.
    ASSERT_TRUE(RunUntil([&] { return agent.Count("result wait:1238:1001:2 0") == 2; }))
        << ::testing::PrintToString(agent.Lines());
    a.cc.SetP2PPolicy(0);
    EXPECT_TRUE(agent.WaitLine("p2p 1001 0 32")) << ::testing::PrintToString(agent.Lines());
    const auto states = UserStates(s);
    EXPECT_NE(std::find(states.begin(), states.end(), std::array<uint32_t, 3>{1001, 4, 0}), states.end());
    EXPECT_EQ(a.cc.GetP2PConnectState(1002), 0u);

    // The agent is killed in the room: the server's leave reaches a.
    const size_t came = ev.Of(NOTIFYMSG_USERATROOM).size();
    agent.Kill();
    ASSERT_TRUE(ev.WaitFor(NOTIFYMSG_USERATROOM, came + 1));
    EXPECT_EQ(ev.Of(NOTIFYMSG_USERATROOM).back(), Notice(NOTIFYMSG_USERATROOM, 1002, 0));

    // Every notice and text reached the application on the main thread.
    EXPECT_GT(ev.Heard(), 20u);
    EXPECT_EQ(ev.OffMain(), 0);
}

}  // namespace
