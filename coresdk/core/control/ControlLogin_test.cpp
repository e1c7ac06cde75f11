// Connect and login through the loopback server's handshake and login
// stages on real sockets, and the records the login publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/runtime/DebugInfo.h"

namespace {

using namespace cctest;
using Strings = std::vector<std::string>;

// Returns the first entry at or after from that begins with the prefix, or npos. A search that
// starts at npos finds nothing and gives npos again, so in a chain of searches one missing entry
// carries through to the last result.
size_t IndexOf(const Strings& list, const std::string& prefix, size_t from = 0)
{
    for (size_t i = from; i < list.size(); ++i)
        if (list[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

// Checks the order of the packets twice: in the server's packet list for the link, and in the
// login stage's decoded texts, which also show the contents.
TEST(ControlLogin, TraceInOrderThroughTheHandshakeAndLoginStages)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
    // Set before the connection, because the password goes out ahead of the hello.
    g_CoreValues.SetServerAuthPass("serverpass");
    Client c;
    c.Start();
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT));
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_CONNECT)[0], NoticeLog::Notice(NOTIFYMSG_CONNECT, 1, 0));
    ASSERT_EQ(c.cc.Login("user1001", "908172"), 0);
    EXPECT_EQ(c.cc.Login("user1001", "908172"), 0);  // pending: not sent again
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_LOGINSYSTEM)[0], NoticeLog::Notice(NOTIFYMSG_LOGINSYSTEM, 1001, 0));
    const int link = s.LoginLink();
    ASSERT_NE(link, 0);
    EXPECT_EQ(s.login->loginRequests(link), 1);
    // The media item of kind 6 is the last one the login publishes and can arrive after the
    // notice. The lists are read only after it is there.
    ASSERT_TRUE(WaitUntil([&] { return IndexOf(s.login->decoded(), "1/20 kind=6") != std::string::npos; }));

    const Strings packets = s.Packets(link);
    // The password inside the encryption envelope before the hello; after the
    // handshake 1106, the addresses, the version and the device description
    // (enveloped), then the login (enveloped).
    const size_t pass = IndexOf(packets, "1/68@1"), hello = IndexOf(packets, "1/1@0");
    ASSERT_NE(pass, std::string::npos);
    EXPECT_LT(pass, hello);
    // Each search starts where the one before it ended, so finding the login at the end proves the
    // whole order.
    const size_t m1106 = IndexOf(packets, "1/22@0", hello);
    const size_t addr = IndexOf(packets, "1/18@0", m1106), ver = IndexOf(packets, "1/19@1", addr);
    const size_t dev = IndexOf(packets, "1/69@1", ver), login = IndexOf(packets, "1/5@1", dev);
    EXPECT_NE(login, std::string::npos) << ::testing::PrintToString(packets);
    // The device description must follow this packet directly, with nothing between them.
    EXPECT_EQ(packets[dev - 1], "1/67@0");

    const Strings d = s.login->decoded();
    const size_t a = IndexOf(d, "1/18"), v = IndexOf(d, "1/19"), c14 = IndexOf(d, "cmd14 len=282");
    const size_t l = IndexOf(d, "1/5 name=user1001"), f = IndexOf(d, "1/10 user=1001");
    const size_t k5 = IndexOf(d, "1/20 kind=5 len=23"), k6 = IndexOf(d, "1/20 kind=6");
    // A missing entry is npos, and no later index can be greater, so this one chain checks both
    // presence and order.
    EXPECT_TRUE(a < v && v < c14 && c14 < l && l < f && f < k5 && k5 < k6) << ::testing::PrintToString(d);
    EXPECT_NE(d[v].find("v=-1,6,1"), std::string::npos);
    EXPECT_NE(d[v].find("flags=0x8009"), std::string::npos);
    // The name comes from the extra information, which may be filled after the login notice.
    EXPECT_TRUE(WaitUntil([&] { return c.cc.GetUserName(0xFFFFFFFFu) == "user1001"; }));
    EXPECT_EQ(c.cc.GetUserCount(), 1u);
}

}  // namespace

namespace {

// A log whose lines the test reads.
class CapturedLog {
public:
    CapturedLog()
    {
        log.SetLogFilePath("", 0);
        log.SetLogSink(&CapturedLog::Sink, this);
    }
    bool Contains(const std::string& part)
    {
        // Log lines can come from the engine's threads while the test is reading, so both sides
        // take the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& l : m_lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    CDebugInfo log;

private:
    // Static, because the log takes a plain function; the object comes back through the pointer
    // given to SetLogSink.
    static int Sink(uint32_t, uint32_t, uint32_t, const char* text, void* self)
    {
        auto* me = static_cast<CapturedLog*>(self);
        std::lock_guard<std::mutex> lock(me->m_mutex);
        // Keeps its own copy of the line, so it does not depend on how long the caller's text
        // lives.
        me->m_lines.emplace_back(text);
        return 0;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Runs three logins, each with its own server, log and client, and checks which request goes out,
// what the notice says and that the password or signature stays out of the log.
TEST(ControlLogin, TicketAndLongNameLoginsAndNoSecretInTheLog)
{
    struct Case {
        const char* name;
        bool ticket;
        std::string user;
        const char* request;
        // The user id expected in the notice; 0 marks the case that the server refuses.
        uint32_t id;
    };
    // A name of 40 characters leaves as 1/17, while a short one uses 1/5 and a ticket uses command
    // 1200.
    const std::vector<Case> cases = {
        {"ticket", true, "nick", "1200 nickname=nick", 77},
        {"name over 30 characters", false, std::string(40, 'n'), "1/17 name=", 1040},
        {"wrong password", false, "user1001", "1/5 name=user1001", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LoginServer s;
        ASSERT_TRUE(s.Start());
        // Declared before the client, so the client that writes to it is destroyed first.
        CapturedLog captured;
        Client c;
        // Set before Start, so that lines from the start on are captured too.
        c.cc.SetDebugInfo(&captured.log);
        c.Start();
        ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
        if (k.ticket)
            ASSERT_EQ(c.cc.LoginEx(k.user.c_str(), k.id, "u-77", "", 1700000000, "sig-secret", "p"), 0);
        else
            ASSERT_EQ(c.cc.Login(k.user.c_str(), k.id ? "pw" : "wrong-secret"), 0);
        ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM, 1, 8s));
        const auto result = c.notices.Of(NOTIFYMSG_LOGINSYSTEM)[0];
        EXPECT_NE(IndexOf(s.login->decoded(), k.request), std::string::npos)
            << ::testing::PrintToString(s.server->traceText());
        if (k.id == 0) {
            EXPECT_EQ(std::get<2>(result), videoserver::LOGIN_ERR_PASSWORD);
            EXPECT_FALSE(c.cc.IsLoggedIn());
            EXPECT_TRUE(c.cc.IsConnected());  // the link stays
            // Looked for only after the result has arrived, when the login has already passed
            // through the code that logs.
            EXPECT_FALSE(captured.Contains("wrong-secret"));
            continue;
        }
        EXPECT_EQ(result, NoticeLog::Notice(NOTIFYMSG_LOGINSYSTEM, static_cast<int32_t>(k.id), 0));
        if (k.ticket) {
            // The information of kind 7 can arrive after the notice, hence the wait. It shows that
            // the user's text id from the ticket came back through the server.
            ASSERT_TRUE(WaitUntil([&] { return c.cc.ExtraInfo().FindText(k.id, 7).has_value(); }));
            EXPECT_NE(c.cc.ExtraInfo().FindText(k.id, 7)->find("\"userstrid\":\"u-77\""), std::string::npos);
            EXPECT_FALSE(captured.Contains("sig-secret"));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return c.cc.GetUserName(k.id) == k.user; }));
            EXPECT_FALSE(captured.Contains("pw"));
        }
    }
}

}  // namespace
