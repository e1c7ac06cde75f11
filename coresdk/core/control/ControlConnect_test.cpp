// The connect road and the link supervision on a settable tick, sockets
// real: the DNS stage's start, connect time-outs and reconnects, the login
// time-out, the server's link tests, close reasons, the UDP checks and the
// cloud alias.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/runtime/CoreHelper.h"
#include "tools/video_server/discovery_stage.h"

namespace {

using namespace cctest;
using Notice = NoticeLog::Notice;
// The getters read below return this value when no such time is set.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Runs the engine on a settable tick while its sockets work in real time. Time-outs of many
// seconds then pass in short real sleeps, but each move of the clock needs a real pause, or the
// engine would not see the times in between.
class TickTest : public ::testing::Test {
protected:
    // The clock starts above zero, so a test can use a tick of 0 for "not seen yet".
    void SetUp() override { VirtualTick::Install(100000); }
    void TearDown() override { VirtualTick::Uninstall(); }
    static uint32_t Now() { return VirtualTick::Get(); }
    // Moves the clock in steps, giving the engine a few passes after each.
    static void Advance(uint32_t ms, uint32_t step = 100)
    {
        // The last step is cut to what is left: Advance(250) moves 100, 100 and 50. A step of 0
        // would never end the loop.
        while (ms > 0) {
            const uint32_t d = std::min(ms, step);
            VirtualTick::Now() += d;
            ms -= d;
            std::this_thread::sleep_for(25ms);
        }
    }
    // Tests the condition before each step, so a condition that already holds costs no time on the
    // clock. The defaults allow 400 steps of 100 ms, 40000 ms on the tick and at least 10 s of
    // real time. Times measured around a call can be late by about one step.
    static bool AdvanceUntil(const std::function<bool()>& pred, uint32_t step = 100, int maxSteps = 400)
    {
        for (int i = 0; i < maxSteps; ++i) {
            if (pred()) return true;
            Advance(step, step);
        }
        // One more look, because the last step may have made the condition true.
        return pred();
    }
    // Connects and logs in on the server; false when it did not happen.
    static bool ConnectAndLogin(Client& c, LoginServer& s)
    {
        if (c.cc.Connect("127.0.0.1", s.server->tcpPort()) != 0) return false;
        // The login is given before the link is up. It is kept and goes out once the link stands,
        // so the result shows only in IsLoggedIn.
        c.cc.Login("user1001", "908172");
        return AdvanceUntil([&] { return c.cc.IsLoggedIn(); });
    }
};

// Connect alone only notes a start time and lets the DNS stage wait. A login with no link starts
// the stage inside the call. Each half uses a fresh client, so no state passes from one to the
// other.
TEST_F(TickTest, DnsStageOneSecondAfterConnectOrAtOnceOnLogin)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    {
        Client c;
        c.Start();
        std::this_thread::sleep_for(50ms);  // the engine's first tick notes the time
        const uint32_t start = Now();
        ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
        EXPECT_EQ(c.cc.GetDnsStartTime(), start);
        // Steps of 101 ms: every step is one link check.
        uint32_t on = 0;
        for (int i = 0; i < 15 && on == 0; ++i) {
            // The clock is moved by hand because Advance(101) would split the step into 100 and 1.
            VirtualTick::Now() += 101;
            std::this_thread::sleep_for(50ms);
            if (c.cc.PreConnection().IsStageOn()) on = Now();
        }
        ASSERT_NE(on, 0u);
        // Nine steps make 909 ms, ten make 1010 and eleven 1111, so only a start seen at the tenth
        // step fits both bounds.
        EXPECT_GT(on - start, 1000u);
        EXPECT_LE(on - start, 1100u);
        // Starting the stage clears the noted time.
        EXPECT_EQ(c.cc.GetDnsStartTime(), kNone);
    }
    {
        Client c;
        c.Start();
        ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
        EXPECT_FALSE(c.cc.PreConnection().IsStageOn());
        c.cc.Login("user1001", "908172");
        // The clock has not moved since Connect, so only the login can have started the stage.
        EXPECT_TRUE(c.cc.PreConnection().IsStageOn());
        EXPECT_EQ(c.cc.GetDnsStartTime(), kNone);
        // A second connect while one is under way changes nothing.
        ASSERT_TRUE(AdvanceUntil([&] { return c.cc.IsConnected(); }));
        // The result is 0 here as well, so only the kept address shows that the call was ignored.
        EXPECT_EQ(c.cc.Connect("127.0.0.2", 1), 0);
        EXPECT_EQ(c.cc.GetServerAddrText(), "127.0.0.1");
    }
}

// Follows one client through three connect time-outs: the first gives the notice, the first two
// each set a reconnect time, and the third sends the client back to the DNS road.
TEST_F(TickTest, SilentServerGivesOneNoticeReconnectsThenTheDnsRoad)
{
    videoserver::DiscoveryConfig dc;
    dc.role = videoserver::DiscoveryRole::Core;
    dc.handshake.value4 = 0x10;
    videoserver::DiscoveryPeer peer(dc);
    ASSERT_TRUE(peer.start());
    Client c;
    int draws = 0;
    // Fixed draws make the random part of the reconnect delay exact: 3 the first time, 9 after
    // that.
    c.cc.SetRandom([&] { return draws++ == 0 ? 3 : 9; });
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", peer.tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    // The DNS stage takes the peer (a core server); then it goes silent.
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetNextConnectTime() != kNone; }, 50));
    // The peer goes silent after the DNS stage has set the connect time and before the first
    // attempt is seen, so the stage succeeds and the connection does not.
    peer.update([](videoserver::DiscoveryConfig& k) { k.handshake.mode = videoserver::DiscoveryHandshake::Mode::Silent; });
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetConnectAttempts() == 1; }));
    const uint32_t t0 = Now();
    ASSERT_TRUE(AdvanceUntil([&] { return !c.notices.Of(NOTIFYMSG_CONNECT).empty(); }));
    EXPECT_GE(Now() - t0, CONNECT_TIMEOUT);
    // The 300 ms allow for three clock steps between the attempt, the time-out and the moment the
    // test sees them.
    EXPECT_LE(Now() - t0, CONNECT_TIMEOUT + 300);
    // The first value is 0 for a failed connect, where a success carries 1; the second is the
    // error code.
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_CONNECT)[0], Notice(NOTIFYMSG_CONNECT, 0, 100));
    // Reconnects 1000 + 3 x 1000, then 1000 + 9 x 1000 ms later.
    const uint32_t next = c.cc.GetNextConnectTime();
    // The clock has stood still since the notice was seen, so the delay can be compared exactly.
    EXPECT_EQ(next - Now(), 4000u);
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetConnectAttempts() == 2; }));
    // No reconnect time is set while an attempt runs. The wait therefore lasts until the second
    // time-out sets a new one.
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetNextConnectTime() != kNone; }));
    EXPECT_EQ(c.cc.GetNextConnectTime() - Now(), 10000u);
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetConnectAttempts() == 3; }, 200));
    // After the third time-out the DNS road runs again.
    ASSERT_TRUE(AdvanceUntil([&] { return !c.cc.PreConnection().IsResultReported(); }, 200));
    // With the DNS road running again, no direct reconnect may be waiting beside it.
    EXPECT_EQ(c.cc.GetNextConnectTime(), kNone);
    // Three time-outs have passed, yet the application is told once.
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_CONNECT).size(), 1u);
    peer.stop();
}

// The server takes the connection but leaves the login unanswered. The client must give up the
// login alone and keep the link.
TEST_F(TickTest, LoginSilenceGivesALoginTimeout)
{
    videoserver::LoginOptions lo;
    lo.silentLogin = true;
    LoginServer s({}, lo);
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    // The pending flag is set when the request goes out, so the measured time starts close to the
    // login's own start.
    ASSERT_TRUE(AdvanceUntil([&] { return c.cc.IsLoginPending() && c.cc.IsConnected(); }));
    const uint32_t t0 = Now();
    ASSERT_TRUE(AdvanceUntil([&] { return !c.notices.Of(NOTIFYMSG_LOGINSYSTEM).empty(); }));
    EXPECT_GT(Now() - t0, CONNECT_TIMEOUT);
    // A failed login carries -1 where a success has the user id.
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_LOGINSYSTEM)[0], Notice(NOTIFYMSG_LOGINSYSTEM, -1, 100));
    EXPECT_FALSE(c.cc.IsLoginPending());
    EXPECT_TRUE(c.cc.IsConnected());  // the link stays
    // The request is not sent again after the time-out.
    EXPECT_EQ(s.login->loginRequests(s.LoginLink()), 1);
}

TEST_F(TickTest, StoppedLinkTestsCloseTheLinkAfterTheTimeout)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    ASSERT_TRUE(ConnectAndLogin(c, s));
    ASSERT_TRUE(WaitUntil([&] { return s.login->linkTestsSent() > 2; }));
    s.login->setLinkTestsStopped(true);
    std::this_thread::sleep_for(300ms);  // the last tests arrive, stamped now
    const uint32_t t0 = Now();
    ASSERT_TRUE(AdvanceUntil([&] { return !c.notices.Of(NOTIFYMSG_LINKCLOSE).empty(); }, 500, 100));
    // 20000 ms is also the link time-out that OnReceiveServerInfo falls back to when the server
    // gives none.
    EXPECT_GE(Now() - t0, 20000u);
    // The clock moves 500 ms at a time here, so the close may be seen one step late; 100 ms more
    // are left as margin.
    EXPECT_LE(Now() - t0, 20000u + 600);
    EXPECT_EQ(std::get<2>(c.notices.Of(NOTIFYMSG_LINKCLOSE)[0]), 100);
}

// An unanswered check is repeated and leads to one warning. An answered one registers the client,
// ends the checks and lets UDP link tests begin.
TEST_F(TickTest, UdpChecksWarnOnTheThirdAndAnAnswerStartsLinkTests)
{
    struct Case {
        const char* name;
        bool answered;
        std::vector<uint32_t> addrs;
    };
    const std::vector<Case> cases = {
        {"unanswered", false, {0x0A000005, 0x0A000006}},
        {"answered", true, {0x0A000005}},
        {"loopback first", false, {0x7F000001, 0x0A000005}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        videoserver::LoginOptions lo;
        lo.udpCheckSilent = !k.answered;
        LoginServer s({}, lo);
        ASSERT_TRUE(s.Start());
        Client c;
        // Gives the client a fixed address list before it starts, so the outcome does not depend
        // on the network of the machine that runs the test.
        c.cc.SetLocalAddrSource([&](uint32_t* out, int max) {
            int n = 0;
            for (uint32_t a : k.addrs)
                if (n < max) out[n++] = a;
            return n;
        });
        c.Start();
        ASSERT_TRUE(ConnectAndLogin(c, s));
        auto checks = [&] {
            const auto d = s.login->decoded();
            // rfind with position 0 matches only at the start of the text, so this counts the
            // entries that begin with 4/1.
            return std::count_if(d.begin(), d.end(), [](const std::string& x) { return x.rfind("4/1", 0) == 0; });
        };
        if (k.answered) {
            ASSERT_TRUE(AdvanceUntil([&] { return c.cc.IsUdpRegistered(); }, 100, 200))
                << ::testing::PrintToString(s.login->decoded()) << ::testing::PrintToString(s.server->traceText());
            // Only packets traced after the registration count as link tests.
            const size_t before = s.server->trace().size();
            // At an interval of 5000 ms, the fallback in OnReceiveServerInfo, 12000 ms have room
            // for two tests.
            Advance(12000, 200);
            size_t tests = 0;
            const auto t = s.server->trace();
            for (size_t i = before; i < t.size(); ++i)
                tests += t[i].kind == videoserver::TraceEntry::Kind::Packet &&
                         t[i].transport == videoserver::Transport::Udp && t[i].type == 1 && t[i].subType == 65;
            EXPECT_GE(tests, 2u);
            EXPECT_EQ(checks(), 1);
            EXPECT_TRUE(c.notices.Of(NOTIFYMSG_SDKWARNING).empty());
            continue;
        }
        const uint32_t firstNext = c.cc.GetNextUdpCheckTime();
        // The count starts again at 0 with the login. Going on to the fourth check shows that the
        // warning is not repeated after the third.
        ASSERT_TRUE(AdvanceUntil([&] { return c.cc.GetNatTimes() >= 4; }));
        EXPECT_NE(c.cc.GetNextUdpCheckTime(), firstNext);
        // The whole list is compared, so a second warning would fail the test too.
        EXPECT_EQ(c.notices.Of(NOTIFYMSG_SDKWARNING), (std::vector<Notice>{Notice(NOTIFYMSG_SDKWARNING, 800, 0)}));
        // With the loopback address first, nothing reaches the server, yet the checks are counted
        // and the warning still comes. In the other case the packets may arrive after the count
        // has moved, hence the wait.
        if (k.addrs[0] == 0x7F000001) EXPECT_EQ(checks(), 0);
        else EXPECT_TRUE(WaitUntil([&] { return checks() >= 4; }));
    }
}

// A server that is too old is a final answer: the client reports 107 once and plans no further
// attempt.
TEST(ControlConnect, OldServerVersionEndsTheRoadWithOneNotice)
{
    videoserver::HandshakeOptions hs;
    hs.fault = videoserver::HandshakeFault::OldVersion;
    LoginServer s(hs);
    ASSERT_TRUE(s.Start());
    Client c;
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    c.cc.Login("user1001", "908172");
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT, 1));
    // A repeat can only be ruled out by waiting. The shortest reconnect delay, with a draw of 0,
    // would be 1000 ms.
    std::this_thread::sleep_for(1500ms);
    const auto n = c.notices.Of(NOTIFYMSG_CONNECT);
    // Other connect notices may come earlier, but 107 has to be the last.
    EXPECT_EQ(n.back(), Notice(NOTIFYMSG_CONNECT, 0, 107));
    EXPECT_EQ(std::count(n.begin(), n.end(), Notice(NOTIFYMSG_CONNECT, 0, 107)), 1);
    EXPECT_TRUE(c.cc.IsTickOut());
    EXPECT_EQ(c.cc.GetNextConnectTime(), kNone);
}

// Reason 6 leads to a new connection and a second login from the kept name and password, without a
// new call to Login. Reason 3 stands for the reasons that end the connection for good.
TEST(ControlConnect, CloseReasonSixReconnectsAndLogsInAgainOthersStop)
{
    for (uint8_t reason : {6, 3}) {
        SCOPED_TRACE(static_cast<int>(reason));
        LoginServer s;
        ASSERT_TRUE(s.Start());
        Client c;
        c.Start();
        ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
        c.cc.Login("user1001", "908172");
        ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM, 1));
        // Read while the link is still up, because the server closes by link number.
        const int link = s.LoginLink();
        ASSERT_TRUE(s.login->closeWithReason(link, reason));
        ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LINKCLOSE, 1));
        // The close reason travels in the notice's first value.
        EXPECT_EQ(std::get<1>(c.notices.Of(NOTIFYMSG_LINKCLOSE)[0]), reason);
        if (reason == 6) {
            ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM, 2));
            EXPECT_EQ(c.notices.Of(NOTIFYMSG_LOGINSYSTEM)[1], Notice(NOTIFYMSG_LOGINSYSTEM, 1001, 0));
            EXPECT_NE(s.LoginLink(), 0);
        } else {
            // Real time in which a wrong reconnect and login would show up.
            std::this_thread::sleep_for(3500ms);
            EXPECT_EQ(c.notices.Of(NOTIFYMSG_LOGINSYSTEM).size(), 1u);
            EXPECT_TRUE(c.cc.IsTickOut());
            EXPECT_EQ(c.cc.GetNextConnectTime(), kNone);
            EXPECT_FALSE(c.cc.IsConnected());
        }
    }
}

TEST(ControlConnect, CloudAliasAndAddressLimits)
{
    // Both settings belong to the process, not to a client, so they must be set before the clients
    // connect and put back afterwards.
    SetCloudAliasHost("cloud.example");
    SetCloudDomainList(std::string("a.test,b.test"));
    struct Case {
        // Port 8906 and port 0 both turn into 8912 for the alias; another port, such as 9000, is
        // kept.
        uint32_t port, expected;
    } cases[] = {{8906, 8912}, {0, 8912}, {9000, 9000}};
    for (const Case& k : cases) {
        Client c;
        c.Start();
        // The capitals show that the alias is matched without regard to case.
        ASSERT_EQ(c.cc.Connect("CLOUD.example", k.port), 0);
        const auto addrs = c.cc.PreConnection().GetAddrStates();
        // Two domains with the hosts dns1 to dns9 each make 18 addresses.
        ASSERT_EQ(addrs.size(), 18u);
        for (const auto& a : addrs) EXPECT_EQ(a.port, k.expected);
        for (const char* host : {"dns1.a.test", "dns9.a.test", "dns5.b.test"})
            EXPECT_TRUE(std::any_of(addrs.begin(), addrs.end(), [&](const auto& a) { return a.host == host; }));
    }
    // Put back here so that later tests in the same process do not see the alias.
    SetCloudAliasHost("");
    SetCloudDomainList(std::nullopt);
    Client c;
    c.Start();
    // A host of 100 characters is refused and one of 99 is taken. The refused call must leave
    // neither a start time nor an address behind.
    EXPECT_EQ(c.cc.Connect(std::string(100, 'h').c_str(), 80), ERR_BAD_ARGUMENT);
    EXPECT_EQ(c.cc.GetDnsStartTime(), kNone);
    EXPECT_EQ(c.cc.PreConnection().GetAddrCount(), 0u);
    EXPECT_EQ(c.cc.Connect(std::string(99, 'h').c_str(), 80), 0);
}

}  // namespace
