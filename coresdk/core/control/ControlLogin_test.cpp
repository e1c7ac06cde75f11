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

namespace {

using namespace cctest;
using Strings = std::vector<std::string>;

size_t IndexOf(const Strings& list, const std::string& prefix, size_t from = 0)
{
    for (size_t i = from; i < list.size(); ++i)
        if (list[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

TEST(ControlLogin, TraceInOrderThroughTheHandshakeAndLoginStages)
{
    LoginServer s;
    ASSERT_TRUE(s.Start());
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
    ASSERT_TRUE(WaitUntil([&] { return IndexOf(s.login->decoded(), "1/20 kind=6") != std::string::npos; }));

    const Strings packets = s.Packets(link);
    const size_t pass = IndexOf(packets, "1/68"), hello = IndexOf(packets, "1/1");
    ASSERT_NE(pass, std::string::npos);
    EXPECT_LT(pass, hello);
    const size_t m1106 = IndexOf(packets, "1/22", hello);
    const size_t addr = IndexOf(packets, "1/18", m1106), ver = IndexOf(packets, "1/19", addr);
    const size_t dev = IndexOf(packets, "1/69", ver), login = IndexOf(packets, "1/5", dev);
    EXPECT_NE(login, std::string::npos) << ::testing::PrintToString(packets);

    const Strings d = s.login->decoded();
    const size_t a = IndexOf(d, "1/18"), v = IndexOf(d, "1/19"), c14 = IndexOf(d, "cmd14 len=282");
    const size_t l = IndexOf(d, "1/5 name=user1001"), f = IndexOf(d, "1/10 user=1001");
    const size_t k5 = IndexOf(d, "1/20 kind=5 len=23"), k6 = IndexOf(d, "1/20 kind=6");
    EXPECT_TRUE(a < v && v < c14 && c14 < l && l < f && f < k5 && k5 < k6) << ::testing::PrintToString(d);
    EXPECT_NE(d[v].find("v=-1,6,1"), std::string::npos);
    EXPECT_NE(d[v].find("flags=0x8009"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return c.cc.GetUserName(0xFFFFFFFFu) == "user1001"; }));
    EXPECT_EQ(c.cc.GetUserCount(), 1u);
}

}  // namespace
