// The entry trace of the chat, transfer, text, video call, user information
// and object entries: with "OutputAPIInvoke" on, "<name>---->" before the
// work and "<----<name>" after it; nothing from an entry refused by its
// mask, no closing line after an early refusal, the object entries open
// before their mask test. And a video call request while a call runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/api/testsupport/ServiceTestSupport.h"

namespace {

using namespace apitest;

TEST(ServiceTrace, LinePairsOfTheTracedEntries)
{
    FullServer server;
    ASSERT_TRUE(server.Start());
    StartedApi s;
    LogIn(s, server);
    // The entry's own switch for the trace (code 9, output 1).
    ASSERT_EQ(DOVC_UserInfoControl(-1, 9, 1, 1, nullptr), 0);
    ASSERT_TRUE(coreapi::ApiTraceOn());
    s.log.clear();

    uint8_t bytes[16] = {1, 2, 3};
    uint32_t task = 0, ids[4], count = 4, status = 0;
    char text[32];
    EXPECT_EQ(DOVC_ChangeChatMode(0), 0);
    EXPECT_EQ(DOVC_TransBuffer(-1, bytes, 10), 309);             // refused after the opening line
    EXPECT_EQ(DOVC_TransBuffer(1002, bytes, 10), 0);
    EXPECT_EQ(DOVC_TransBufferEx(1001, bytes, 10, 0, 0, 0, &task), 205);  // the manager's answer
    EXPECT_EQ(DOVC_SendTextMessage(-1, 0, "", 0), 21);
    EXPECT_EQ(DOVC_SendTextMessage(-1, 0, "hi", 0), 3);
    EXPECT_EQ(DOVC_VideoCallControl(3, 1002, 0, 0, 0, "x"), 21);
    // No friends record yet: the manager's 205, after the work.
    EXPECT_EQ(DOVC_GetUserFriends(ids, &count), 205);
    EXPECT_EQ(DOVC_GetFriendStatus(1001, &status), 0);
    count = 4;
    EXPECT_EQ(DOVC_GetUserGroups(ids, &count), 205);
    DOVC_GetGroupFriends(1, ids, &count);
    DOVC_GetUserInfo(1002, 1, text, sizeof(text));
    DOVC_GetGroupName(1, text, sizeof(text));
    EXPECT_EQ(DOVC_UserInfoControl(1002, 10, 1, 2, nullptr), 0);  // not traced
    DOVC_UserInfoControl(1002, 1, 1, 2, "t");
    // Not traced at all.
    TransFile(1002, "/no/such/file", 0, 0, 0, &task);
    DOVC_PrivateChatRequest(1002);
    DOVC_QueryTransTaskInfo(-1, 1, 1, text, 4);
    // Refused by the mask before any line, and the object entries after
    // their opening line.
    g_CoreValues.dwFunctionMask = ~(SVRFUNC_TRANSBUFFER | SVRFUNC_OBJECT);
    EXPECT_EQ(DOVC_TransBuffer(1002, bytes, 10), 20);
    count = 4;
    EXPECT_EQ(DOVC_GetObjectIdList(5, ids, &count), 20);
    EXPECT_EQ(DOVC_QueueControl(5, 1, 501, 0, 0, 0, 0, nullptr), 20);
    g_CoreValues.dwFunctionMask = 0xFFFFFFFFu;
    count = 4;
    EXPECT_EQ(DOVC_GetObjectIdList(5, ids, &count), 0);
    EXPECT_EQ(DOVC_ObjectGetValue(3, 1, 1, text, 4), -1);

    const std::vector<std::string> expected = {
        "DOVC_ChangeChatMode---->",   "<----DOVC_ChangeChatMode",
        "DOVC_TransBuffer---->",      "DOVC_TransBuffer---->",
        "<----DOVC_TransBuffer",      "DOVC_TransBufferEx---->",
        "<----DOVC_TransBufferEx",    "DOVC_SendTextMessage---->",
        "DOVC_SendTextMessage---->",  "<----DOVC_SendTextMessage",
        "DOVC_VideoCallControl---->", "<----DOVC_VideoCallRequest",
        "DOVC_GetUserFriends---->",   "<----DOVC_GetUserFriends",
        "DOVC_GetFriendStatus---->",  "<----DOVC_GetFriendStatus",
        "DOVC_GetUserGroups---->",    "<----DOVC_GetUserGroups",
        "DOVC_GetGroupFriends---->",  "<----DOVC_GetGroupFriends",
        "DOVC_GetUserInfo---->",      "<----DOVC_GetUserInfo",
        "DOVC_GetGroupName---->",     "<----DOVC_GetGroupName",
        "DOVC_UserInfoControl---->",  "<----DOVC_UserInfoControl",
        "DOVC_GetObjectIdList---->",  "DOVC_QueueControl---->",
        "DOVC_GetObjectIdList---->",  "<----DOVC_GetObjectIdList",
        "DOVC_ObjectGetValue---->",   "<----DOVC_ObjectGetValue",
    };
    EXPECT_EQ(s.log.traceLines(), expected);
    EXPECT_EQ(s.log.count("Invoke\tTransFile(dwUserid=1002, dwTaskId:0, PathName:/no/such/file)=710"), 1u);
    EXPECT_EQ(s.log.count("Invoke\tVideoCallControl(EventType:3, UserId:1002, ErrorCode:0, dwFlags:0, dwParam:0, "
                          "UserStr:x)=21"),
              1u);
}

TEST(ServiceTrace, VideoCallRequestDuringACall)
{
    FullServer server;
    ASSERT_TRUE(server.Start());
    StartedApi s;
    LogIn(s, server);
    EXPECT_EQ(DOVC_VideoCallControl(1, 1002, 0, 0, 0, "call me"), 0);
    EXPECT_TRUE(cctest::WaitUntil([&] { return server.rooms.CountPackets(1, 70) == 1; }));
    // The server starts the call between the two.
    ASSERT_TRUE(server.rooms.server->withLink(server.rooms.LinkOf(1001), [](CProtocolBase& link) {
        link.SendVideoCallEvent(3, 1002, 1001, 0, 0, 0, 0, nullptr, 0, 0);
    }));
    ASSERT_TRUE(cctest::WaitUntil([&] { return s.cc.VideoCall().GetState().bActive; }));
    EXPECT_EQ(DOVC_VideoCallControl(1, 1002, 0, 0, 0, nullptr), 440);
    EXPECT_EQ(DOVC_VideoCallControl(4, 1002, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(DOVC_VideoCallControl(1, 1002, 0, 0, 0, nullptr), 0);
}

}  // namespace
