// The whole road on loopback: connect through the discovery stage's DNS
// peer to the server it lists (handshake and login stages), log in, hear the
// results as notifications on the main thread, lose the link and come back
// by itself; and a release while the server floods the link.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "tools/video_server/discovery_stage.h"

namespace {

using namespace cctest;
namespace K = DerOdudNotifyKey;

struct MainThreadNotices {
    MainThreadNotices()
    {
        plat::MainLoop::main().bindToCurrentThread();
        plat::MainLoop::main().drain();
        token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!plat::MainLoop::main().isMainThread()) ++offMain;
                if (n.userInfo.integer(K::NOTIFYTYPE).value_or(0) != 1) return;
                got.push_back({n.userInfo.integer(K::NOTIFYMSG).value_or(0), n.userInfo.integer(K::WPARAM).value_or(0),
                               n.userInfo.integer(K::LPARAM).value_or(0)});
            });
    }
    ~MainThreadNotices()
    {
        plat::MainLoop::main().drain();
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    }
    size_t Count(int64_t msg)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& g : got) n += g[0] == msg;
        return n;
    }
    std::vector<std::array<int64_t, 3>> Of(int64_t msg)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::array<int64_t, 3>> out;
        for (const auto& g : got)
            if (g[0] == msg) out.push_back(g);
        return out;
    }
    bool Wait(int64_t msg, size_t n, std::chrono::milliseconds limit = 20s)
    {
        return plat::MainLoop::main().runUntil([&] { return Count(msg) >= n; }, limit);
    }
    plat::ObserverToken token = 0;
    std::mutex mutex;
    std::vector<std::array<int64_t, 3>> got;
    int offMain = 0;
};

// The listed record of the video server (a core server).
std::string VideoServerRecord(const videoserver::VideoServer& s)
{
    return "{\"SvrFlags\": 16, \"ServerId\": 1, \"SecureCode\": 0, \"AppFlags\": 0, "
           "\"ver\": {\"Main\": 6, \"Sub\": 1, \"Develop\": 0}, \"InternetIPAddrList\": [\"127.0.0.2\"], "
           "\"InternetTCPPort\": " +
           std::to_string(s.tcpPort()) + ", \"InternetUDPPort\": " + std::to_string(s.udpPort()) + "}";
}

TEST(ControlRoad, DiscoveryConnectLoginLinkLossAndComeBack)
{
    MainThreadNotices notes;
    // Trials never dial 127.0.0.1: the listed server is on 127.0.0.2.
    LoginServer s({}, {}, 0x7F000002);
    ASSERT_TRUE(s.Start());
    videoserver::DiscoveryConfig dc;
    dc.role = videoserver::DiscoveryRole::Dns;
    dc.servers = {VideoServerRecord(*s.server)};
    videoserver::DiscoveryPeer dns(dc);
    ASSERT_TRUE(dns.start());

    CControlCenter cc;
    cc.SetLocalBindAddr(0x7F000001);
    cc.SetRandom([] { return 0; });
    cc.Init(nullptr);
    ASSERT_EQ(cc.Connect("127.0.0.1", dns.tcpPort()), 0);
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_CONNECT, 1));
    EXPECT_EQ(notes.Of(NOTIFYMSG_CONNECT)[0], (std::array<int64_t, 3>{NOTIFYMSG_CONNECT, 1, 0}));
    EXPECT_GE(dns.count(1, 22, 1010), 1u);  // the server list came from the DNS peer
    ASSERT_EQ(cc.Login("user1001", "908172"), 0);
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM, 1));
    EXPECT_EQ(notes.Of(NOTIFYMSG_LOGINSYSTEM)[0], (std::array<int64_t, 3>{NOTIFYMSG_LOGINSYSTEM, 1001, 0}));

    // The server drops the link: the close is told, then the client comes
    // back and logs in again by itself.
    const int first = s.LoginLink();
    ASSERT_NE(first, 0);
    ASSERT_TRUE(s.server->closeLink(first));
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_LINKCLOSE, 1));
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM, 2));
    EXPECT_EQ(notes.Of(NOTIFYMSG_LOGINSYSTEM)[1], (std::array<int64_t, 3>{NOTIFYMSG_LOGINSYSTEM, 1001, 0}));
    EXPECT_NE(s.LoginLink(), first);
    EXPECT_EQ(notes.offMain, 0);
    // Release while logged in: the logout notice goes out first.
    const int second = s.LoginLink();
    cc.Release();
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& p : s.Packets(second))
            if (p.rfind("1/11@", 0) == 0) return true;
        return false;
    }));
    dns.stop();
}

size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(ControlCenterThreads, ReleaseWhileTheServerFloodsLeavesNoThread)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    std::atomic<bool> stop{false};
    std::atomic<int> link{0};
    std::thread flood([&] {
        while (!stop.load()) {
            const int id = link.load();
            if (id != 0)
                s.server->withLink(id, [](CProtocolBase& l) {
                    for (int i = 0; i < 20; ++i) {
                        l.SendKeepAlive();
                        l.SendLinkTest(0xFFFFFFFFu, 1001, 5, 0, 0);
                    }
                });
            std::this_thread::sleep_for(1ms);
        }
    });
    // Started here so that the count below holds it.
    s.login->setLinkTestsStopped(true);
    const size_t before = ThreadCount();
    {
        NoticeLog notices;
        CControlCenter cc;
        cc.SetNotifySink([&](uint32_t m, uint32_t w, uint32_t l) { notices.Add(m, w, l); });
        cc.SetLocalBindAddr(0x7F000001);
        cc.Init(nullptr);
        ASSERT_EQ(cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
        cc.Login("user1001", "908172");
        ASSERT_TRUE(notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
        link = s.LoginLink();
        std::this_thread::sleep_for(300ms);
        cc.Release();
        EXPECT_TRUE(cc.IsReleasing());
        cc.Release();  // a second release does nothing
        s.login->stop();  // the stage's own sender, started by the login
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }, 5s)) << ThreadCount() << " vs " << before;
    }
    stop = true;
    flood.join();
}

}  // namespace
