// The application's road through the entries alone: start, options, connect,
// log in, enter a room the agent process joins, leave, log out and release
// (no thread left, every entry refused, a new start works); once directly
// and once through the discovery stage's DNS peer. With the local
// configuration's entry trace on, the log holds the entries' line pairs and
// never the password.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/testsupport/ApiTestSupport.h"
#include "coresdk/core/control/CoreValues.h"
#include "tools/video_server/discovery_stage.h"

namespace {

using namespace apitest;
using Notice = MainThreadNotices::Notice;

constexpr int32_t kRoom = ApiRoad::kRoom;

TEST_F(ApiRoad, StartConnectLoginRoomLeaveRelease)
{
    StartServer();
    RunUpToRoom("127.0.0.1", server->server->tcpPort());
    if (HasFatalFailure()) return;
    // The agent as a member: its address as dotted text, its states.
    char text[32] = {0};
    EXPECT_EQ(DOVC_QueryUserState(1002, 7, text, sizeof(text)), 0);
    EXPECT_EQ(std::count(text, text + std::strlen(text), '.'), 3) << text;
    char cut[4] = {0};
    EXPECT_EQ(DOVC_QueryUserState(1002, 7, cut, sizeof(cut)), 0);
    EXPECT_EQ(std::strlen(cut), 3u);
    int32_t value = -1;
    EXPECT_EQ(DOVC_QueryUserState(1002, 1, reinterpret_cast<char*>(&value), 4), 0);
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 2);
    EXPECT_EQ(DOVC_QueryUserState(1002, 16, reinterpret_cast<char*>(&value), 4), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(DOVC_QueryRoomState(kRoom, 2, reinterpret_cast<char*>(&value), 4), 0);
    EXPECT_EQ(value, 1);
    FinishRoad();
}

TEST_F(ApiRoad, ThroughTheDiscoveryPeer)
{
    // The DNS peer lists the server on 127.0.0.2, where the trials find it.
    serverAddress = 0x7F000002;
    serverHost = "127.0.0.2";
    StartServer();
    videoserver::DiscoveryConfig dc;
    dc.role = videoserver::DiscoveryRole::Dns;
    dc.servers = {"{\"SvrFlags\": 16, \"ServerId\": 1, \"SecureCode\": 0, \"AppFlags\": 0, "
                  "\"ver\": {\"Main\": 6, \"Sub\": 1, \"Develop\": 0}, \"InternetIPAddrList\": [\"127.0.0.2\"], "
                  "\"InternetTCPPort\": " +
                  std::to_string(server->server->tcpPort()) +
                  ", \"InternetUDPPort\": " + std::to_string(server->server->udpPort()) + "}"};
    videoserver::DiscoveryPeer dns(dc);
    ASSERT_TRUE(dns.start());
    RunUpToRoom("127.0.0.1", dns.tcpPort());
    EXPECT_GE(dns.count(1, 22, 1010), 1u);
    if (!HasFatalFailure()) FinishRoad();
    dns.stop();
}

// The entry trace of the local configuration: each traced entry's opening
// and closing lines, none closing after an early 201 or 21; the password
// nowhere in the log.
TEST_F(ApiRoad, EntryTraceLinePairsAndNoPassword)
{
    sandbox.WriteConfig("[Debug Settings]\nOutputAPIInvoke=1\n");
    const std::string secret = "s3cr3t-Pass";
    loginOptions.accounts["traced"] = {secret, 1003};
    StartServer();
    Init(0);
    ASSERT_TRUE(coreapi::ApiTraceOn());
    ASSERT_EQ(DOVC_Connect("127.0.0.1", server->server->tcpPort()), 0);
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_CONNECT));
    ASSERT_EQ(DOVC_Login("traced", secret.c_str(), 0), 0);
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM));
    EXPECT_EQ(DOVC_Login("traced", secret.c_str(), 0), 201);
    EXPECT_EQ(DOVC_EnterRoomEx("", ""), 21);
    EXPECT_EQ(DOVC_EnterRoom(kRoom, "roompw", 0), 0);
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_ENTERROOM));
    EXPECT_EQ(DOVC_SetVideoPos(-1, nullptr, 0, 0, 320, 240), 0);
    EXPECT_EQ(DOVC_UserCameraControl(-1, 1), 0);
    EXPECT_EQ(DOVC_UserSpeakControl(-1, 1), 0);
    uint32_t count = 0;
    EXPECT_EQ(DOVC_GetOnlineUser(nullptr, &count), 0);
    EXPECT_EQ(DOVC_LeaveRoom(-1), 0);
    EXPECT_EQ(DOVC_Logout(), 0);
    server->login->stop();
    EXPECT_EQ(DOVC_Release(), 0);

    // The entries' own lines in the order written.
    std::vector<std::string> trace;
    const std::string log = sandbox.ReadLog();
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\n", at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        const size_t tab = line.find("]\t");
        if (tab == std::string::npos) continue;
        const std::string text = line.substr(tab + 2);
        if (text.find("---->") != std::string::npos || text.rfind("<----", 0) == 0) trace.push_back(text);
    }
    const std::vector<std::string> expected = {
        "DOVC_Connect---->",           "<----DOVC_Connect",           "DOVC_Login---->",
        "<----DOVC_Login",             "DOVC_Login---->",             "DOVC_EnterRoomEx---->",
        "DOVC_EnterRoom---->",         "<----DOVC_EnterRoom",         "DOVC_SetVideoPos---->",
        "<----DOVC_SetVideoPos",       "DOVC_UserCameraControl---->", "<----DOVC_UserCameraControl",
        "DOVC_UserSpeakControl---->",  "<----DOVC_UserSpeakControl",  "DOVC_GetOnlineUser---->",
        "<----DOVC_GetOnlineUser",     "DOVC_LeaveRoom---->",         "<----DOVC_LeaveRoom",
        "DOVC_Logout---->",            "<----DOVC_Logout",            "DOVC_Release---->",
        "<----DOVC_Release",
    };
    EXPECT_EQ(trace, expected);
    EXPECT_NE(log.find("Invoke\tLogin(username:traced)=0"), std::string::npos);
    EXPECT_NE(log.find("Invoke\tSetVideoPos(dwUserId:-1, hWnd:0x0, l:0, t:0, r:320, b:240, dwStreamIndex:0)"),
              std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find("roompw"), std::string::npos);
}

}  // namespace
