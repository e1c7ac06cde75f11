// The result codes of the chat, transfer, text, query, video call, user
// information and object entries in each state: not initialised, not logged
// in, logged in outside a room, and with function mask bits cleared. States
// are made through the loopback server's handshake, login and room stages.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "coresdk/core/api/testsupport/ServiceTestSupport.h"
#include "platform/foundation/testsupport/temp_dir.h"

namespace {

using namespace apitest;

// Each test puts the library into one state, then runs a table of labelled calls and compares
// every returned code with the one its row names. A row holds its call as a lambda, so building a
// table calls nothing; ExpectCodes makes the calls later, in row order. The lambdas capture
// nothing and share the global buffers below, or statics local to a test, so rows are meant to run
// one after another. EveryEntry supplies the table used both before a start and after a release,
// while the other tests write their own rows for the state they reach.
struct CodeCase {
    const char* what;
    std::function<int32_t()> call;
    int32_t expected;
};

// A mismatch is recorded under the row's label and the remaining rows still run. Row order
// matters, because a later call sees whatever settings or buffer contents an earlier one left
// behind.
void ExpectCodes(const std::vector<CodeCase>& cases)
{
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Large enough for the longest length passed with it, the 1201 bytes of a refused
// SendSDKFilterData. A row needing more must bring its own storage.
uint8_t g_bytes[2048];
// Receives task ids from the transfer entries. The tests check only the returned code and do not
// read it.
uint32_t g_task = 0;
uint32_t g_ids[8];
// Passed by pointer as the capacity of g_ids, so a call may change it. Rows that use it set it
// back to 8 first, so that no row depends on what an earlier one left there.
uint32_t g_count = 8;
// Shared output for texts and 4-byte values; rows pass either 4 or its full size as the length.
char g_text[64];

// Every entry here with harmless arguments, and the result expected before
// InitSDK.
std::vector<CodeCase> EveryEntry()
{
    // QueryInfoFromServer is the exception here: without initialisation it is expected to give
    // 208, while the other rows expect 2. The lambdas refer only to globals and literals, so the
    // returned table stays valid after this function ends.
    return {
        {"ChangeChatMode", [] { return DOVC_ChangeChatMode(1); }, 2},
        {"GetUserChatMode", [] { int32_t m = 0; return DOVC_GetUserChatMode(-1, &m); }, 2},
        {"PrivateChatRequest", [] { return DOVC_PrivateChatRequest(1002); }, 2},
        {"PrivateChatEcho", [] { return DOVC_PrivateChatEcho(1002, 1, 1); }, 2},
        {"PrivateChatEchoEx", [] { return DOVC_PrivateChatEchoEx(1002, 1, 0); }, 2},
        {"PrivateChatExit", [] { return DOVC_PrivateChatExit(1002); }, 2},
        {"TransBuffer", [] { return DOVC_TransBuffer(1002, g_bytes, 10); }, 2},
        {"TransBufferEx", [] { return DOVC_TransBufferEx(1002, g_bytes, 10, 1, 2, 0, &g_task); }, 2},
        {"TransFile", [] { return TransFile(1002, "/x", 1, 2, 0, &g_task); }, 2},
        {"QueryTransTaskInfo", [] { return DOVC_QueryTransTaskInfo(-1, 1, 1, g_text, 4); }, 2},
        {"CancelTransTask", [] { return CancelTransTask(-1, 1); }, 2},
        {"SendTextMessage", [] { return DOVC_SendTextMessage(-1, 0, "hi", 2); }, 2},
        {"SendSDKFilterData", [] { return SendSDKFilterData(g_bytes, 10); }, 2},
        {"QueryInfoFromServer",
         [] {
             // The size is passed by pointer, so each call starts from a fresh local holding the
             // full 64 bytes.
             uint32_t n = sizeof(g_text);
             return QueryInfoFromServer(9, "x", 0, g_text, &n, 0);
         },
         208},
        {"VideoCallControl", [] { return DOVC_VideoCallControl(1, 1002, 0, 0, 0, nullptr); }, 2},
        {"GetUserFriends", [] { g_count = 8; return DOVC_GetUserFriends(g_ids, &g_count); }, 2},
        {"GetUserGroups", [] { g_count = 8; return DOVC_GetUserGroups(g_ids, &g_count); }, 2},
        {"GetGroupFriends", [] { g_count = 8; return DOVC_GetGroupFriends(1, g_ids, &g_count); }, 2},
        {"GetFriendStatus", [] { uint32_t s = 0; return DOVC_GetFriendStatus(1002, &s); }, 2},
        {"GetUserInfo", [] { return DOVC_GetUserInfo(1002, 1, g_text, sizeof(g_text)); }, 2},
        {"GetGroupName", [] { return DOVC_GetGroupName(1, g_text, sizeof(g_text)); }, 2},
        {"UserInfoControl 8", [] { return DOVC_UserInfoControl(-1, 8, 0x4000, 0, nullptr); }, 2},
        {"UserInfoControl 9", [] { return DOVC_UserInfoControl(-1, 9, 1, 1, nullptr); }, 2},
        {"UserInfoControl 10", [] { return DOVC_UserInfoControl(1002, 10, 1, 2, nullptr); }, 2},
        {"UserInfoControl 1", [] { return DOVC_UserInfoControl(1002, 1, 1, 2, "t"); }, 2},
        {"GetObjectIdList", [] { g_count = 8; return DOVC_GetObjectIdList(5, g_ids, &g_count); }, 2},
        {"ObjectGetValue", [] { return DOVC_ObjectGetValue(5, 1, 1, g_text, 4); }, 2},
        {"ObjectSetValue", [] { return DOVC_ObjectSetValue(5, 1, 7, "abcd", 4); }, 2},
        {"QueueControl", [] { return DOVC_QueueControl(5, 1, 501, 0, 0, 0, 0, nullptr); }, 2},
    };
}

TEST(ServiceCodes, NotInitialised)
{
    ExpectCodes(EveryEntry());
    // Also after a release: the codes 8 to 10 reach no control centre.
    {
        // The object is wanted only for its constructor and destructor: it starts the library and,
        // at the closing brace, releases it again before the second pass.
        StartedApi s;
    }
    // The same expectations hold again, so a released library must answer like one that was never
    // started, including 208 for the query.
    ExpectCodes(EveryEntry());
}

TEST(ServiceCodes, NotLoggedIn)
{
    // Started, but with no server and no login, so the codes below come from the missing login or
    // from argument checks.
    StartedApi s;
    // A missing login has no single code: rows expect 208, 205 or 3 depending on the entry. The
    // GetUserChatMode row folds two checks into one: m starts at 7, a failing call yields -100 and
    // an untouched m yields 7, so only success with mode 0 gives the expected 0.
    ExpectCodes({
        {"TransBuffer", [] { return DOVC_TransBuffer(1002, g_bytes, 10); }, 208},
        {"TransBufferEx", [] { return DOVC_TransBufferEx(1002, g_bytes, 10, 1, 2, 0, &g_task); }, 208},
        {"SendSDKFilterData", [] { return SendSDKFilterData(g_bytes, 10); }, 208},
        {"TransFile", [] { return TransFile(1002, "/x", 1, 2, 0, &g_task); }, 205},
        {"QueryTransTaskInfo", [] { return DOVC_QueryTransTaskInfo(-1, 1, 1, g_text, 4); }, 205},
        {"CancelTransTask", [] { return CancelTransTask(-1, 1); }, 205},
        {"SendTextMessage", [] { return DOVC_SendTextMessage(-1, 0, "hi", 2); }, 3},
        {"QueryInfoFromServer",
         [] {
             uint32_t n = sizeof(g_text);
             return QueryInfoFromServer(9, "x", 0, g_text, &n, 0);
         },
         208},
        {"VideoCallControl", [] { return DOVC_VideoCallControl(1, 1002, 0, 0, 0, nullptr); }, 208},
        {"GetUserFriends", [] { g_count = 8; return DOVC_GetUserFriends(g_ids, &g_count); }, 208},
        {"GetUserInfo", [] { return DOVC_GetUserInfo(1002, 1, g_text, sizeof(g_text)); }, 208},
        {"UserInfoControl 1", [] { return DOVC_UserInfoControl(1002, 1, 1, 2, "t"); }, 208},
        {"UserInfoControl 10", [] { return DOVC_UserInfoControl(1002, 10, 1, 2, nullptr); }, -1},
        {"UserInfoControl 9 unknown switch", [] { return DOVC_UserInfoControl(-1, 9, 7, 1, nullptr); }, 20},
        {"UserInfoControl 9 transfer lines", [] { return DOVC_UserInfoControl(-1, 9, 5, 1, nullptr); }, 0},
        {"UserInfoControl 8", [] { return DOVC_UserInfoControl(-1, 8, 0x4000, 0, nullptr); }, 0},
        {"GetUserChatMode", [] { int32_t m = 7; return DOVC_GetUserChatMode(-1, &m) == 0 ? m : -100; }, 0},
        {"QueueControl type 3", [] { return DOVC_QueueControl(3, 1, 501, 0, 0, 0, 0, nullptr); }, -1},
        {"GetObjectIdList type 9", [] { g_count = 8; return DOVC_GetObjectIdList(9, g_ids, &g_count); }, -1},
    });
    // Read after the table has run, because the row that passes 9, 5 and 1 to UserInfoControl is
    // the one expected to have switched this on.
    EXPECT_EQ(g_LocalConfig.bOutputTransBuffer, 1);
}

TEST(ServiceCodes, LoggedInOutsideARoom)
{
    // Declared before the StartedApi, so it is destroyed after it and the server outlives the
    // client connected to it.
    FullServer server;
    ASSERT_TRUE(server.Start());
    StartedApi s;
    // Logs in as user 1001 but enters no room, which is why sending to -1 is expected to fail
    // while sending to 1002 succeeds.
    LogIn(s, server);
    plat::test::TempDir dir;
    const std::string empty = dir / "empty.bin";
    // Opening and closing the stream creates a file of zero bytes. It has to exist, since a
    // missing file is expected to give 710 and an empty one 711.
    std::ofstream(empty).close();
    // None of the parent folders is created. The path serves twice, as a missing file for
    // TransFile and as an unusable folder for QueryTransTaskInfo.
    const std::string missingFolder = dir / "no/such/folder/x";
    // Static because a lambda without captures cannot use an ordinary local. The value is assigned
    // separately, as an initialiser would run only once even if the test were repeated in the same
    // process.
    static std::string longPath;
    // One slash and 255 letters make 256 bytes. The row expects 21 although no such file is
    // created, so the length must be judged before the file is looked up.
    longPath = "/" + std::string(255, 'p');
    static std::string emptyFile, folderText;
    emptyFile = empty;
    folderText = missingFolder;
    std::memset(g_bytes, 'a', sizeof(g_bytes));
    // One byte above the 65520 named in its row, and too large for g_bytes.
    static std::vector<uint8_t> big(65521, 'b');
    // Several rows also fix the order of checks. TransFile to user 0 is given the empty file yet
    // expects 20, not 711, so the recipient is judged first. Task 77 is unknown and gives 701 for
    // code 1, but code 4 with a bad folder gives 710. Of the three SendSDKFilterData rows only the
    // 1200-byte one is accepted, which matches the single 1/49 packet counted afterwards.
    ExpectCodes({
        {"TransBuffer to everybody outside a room", [] { return DOVC_TransBuffer(-1, g_bytes, 10); }, 309},
        {"TransBuffer without buffer", [] { return DOVC_TransBuffer(1002, nullptr, 10); }, 21},
        {"TransBuffer over 65520 bytes", [] { return DOVC_TransBuffer(1002, big.data(), 65521); }, 21},
        {"TransBuffer to a user", [] { return DOVC_TransBuffer(1002, g_bytes, 10); }, 0},
        {"TransBufferEx to oneself", [] { return DOVC_TransBufferEx(1001, g_bytes, 10, 1, 2, 0, &g_task); }, 205},
        {"TransBufferEx to the server without its flag",
         [] { return DOVC_TransBufferEx(0, g_bytes, 10, 1, 2, 0, &g_task); }, 20},
        {"TransBufferEx without buffer", [] { return DOVC_TransBufferEx(1002, nullptr, 10, 1, 2, 0, &g_task); }, 21},
        {"TransBufferEx empty", [] { return DOVC_TransBufferEx(1002, g_bytes, 0, 1, 2, 0, &g_task); }, 21},
        {"TransFile missing", [] { return TransFile(1002, folderText.c_str(), 1, 2, 0, &g_task); }, 710},
        {"TransFile empty", [] { return TransFile(1002, emptyFile.c_str(), 1, 2, 0, &g_task); }, 711},
        {"TransFile to the server", [] { return TransFile(0, emptyFile.c_str(), 1, 2, 0, &g_task); }, 20},
        {"TransFile 256-byte path", [] { return TransFile(1002, longPath.c_str(), 1, 2, 0, &g_task); }, 21},
        {"QueryTransTaskInfo unknown task", [] { return DOVC_QueryTransTaskInfo(-1, 77, 1, g_text, 4); }, 701},
        {"QueryTransTaskInfo folder that cannot be",
         [] {
             // The entry takes a writable char pointer, hence data() on the non-const string; the
             // length passed leaves out the terminating zero.
             return DOVC_QueryTransTaskInfo(-1, 77, 4, folderText.data(), static_cast<int32_t>(folderText.size()));
         },
         710},
        {"CancelTransTask unknown task", [] { return CancelTransTask(-1, 77); }, 701},
        {"SendSDKFilterData 1200", [] { return SendSDKFilterData(g_bytes, 1200); }, 0},
        {"SendSDKFilterData 1201", [] { return SendSDKFilterData(g_bytes, 1201); }, 20},
        {"SendSDKFilterData without buffer", [] { return SendSDKFilterData(nullptr, 10); }, 21},
        {"SendTextMessage outside a room", [] { return DOVC_SendTextMessage(-1, 0, "hi", 2); }, 3},
        {"SendTextMessage null text", [] { return DOVC_SendTextMessage(-1, 0, nullptr, 2); }, 21},
        {"SendTextMessage empty text", [] { return DOVC_SendTextMessage(-1, 0, "", 0); }, 21},
        {"VideoCallControl event 3", [] { return DOVC_VideoCallControl(3, 1002, 0, 0, 0, nullptr); }, 21},
        {"VideoCallControl user -1", [] { return DOVC_VideoCallControl(1, -1, 0, 0, 0, nullptr); }, 21},
        {"GetFriendStatus of oneself", [] { uint32_t st = 0; return DOVC_GetFriendStatus(1001, &st) ? -100 : (int32_t)st; }, 1},
        {"UserInfoControl 10 to oneself", [] { return DOVC_UserInfoControl(1001, 10, 1, 2, nullptr); }, -1},
        {"UserInfoControl 10 to a user", [] { return DOVC_UserInfoControl(1002, 10, 1, 2, nullptr); }, 0},
        {"UserInfoControl 9 wParam 7", [] { return DOVC_UserInfoControl(-1, 9, 7, 1, nullptr); }, 20},
    });
    // The filter data went to the server as 1/49, the note as command 20.
    EXPECT_TRUE(cctest::WaitUntil([&] { return server.rooms.CountPackets(1, 49) == 1; }));
}

TEST(ServiceCodes, FunctionMaskBits)
{
    // The server's mask without every bit these entries need.
    const uint32_t used = SVRFUNC_TEXTMSG | SVRFUNC_TRANSBUFFER | SVRFUNC_TRANSFILE | SVRFUNC_PRIVATECHAT |
                          SVRFUNC_VIDEOCALL | SVRFUNC_USERINFO | SVRFUNC_OBJECT;
    // The complement leaves every other bit set, so a refusal can be traced to the seven bits in
    // used.
    FullServer server(ServerInfo(~used));
    ASSERT_TRUE(server.Start());
    StartedApi s;
    LogIn(s, server);
    // Confirms that the server's mask reached the client. Without this the first pass could not
    // show that the refusals come from the mask the server sent.
    ASSERT_EQ(g_CoreValues.dwFunctionMask.load() & used, 0u);
    // Ties one mask bit to the entries that must be refused while it is clear.
    struct Row {
        uint32_t bit;
        std::vector<CodeCase> entries;
    };
    // The arguments are ones that would not give 20 for another reason. SendTextMessage outside a
    // room otherwise gives 3, so expecting 20 here also shows that the mask is checked before the
    // room.
    const std::vector<Row> rows = {
        {SVRFUNC_TEXTMSG, {{"SendTextMessage", [] { return DOVC_SendTextMessage(-1, 0, "hi", 2); }, 20}}},
        {SVRFUNC_TRANSBUFFER,
         {{"TransBuffer", [] { return DOVC_TransBuffer(1002, g_bytes, 10); }, 20},
          {"TransBufferEx", [] { return DOVC_TransBufferEx(1002, g_bytes, 10, 1, 2, 0, &g_task); }, 20},
          {"SendSDKFilterData", [] { return SendSDKFilterData(g_bytes, 10); }, 20}}},
        {SVRFUNC_TRANSFILE, {{"TransFile", [] { return TransFile(1002, "/x", 1, 2, 0, &g_task); }, 20}}},
        {SVRFUNC_PRIVATECHAT, {{"PrivateChatRequest", [] { return DOVC_PrivateChatRequest(1002); }, 20}}},
        {SVRFUNC_VIDEOCALL, {{"VideoCallControl", [] { return DOVC_VideoCallControl(1, 1002, 0, 0, 0, nullptr); }, 20}}},
        {SVRFUNC_USERINFO,
         {{"GetUserFriends", [] { g_count = 8; return DOVC_GetUserFriends(g_ids, &g_count); }, 20},
          {"GetUserGroups", [] { g_count = 8; return DOVC_GetUserGroups(g_ids, &g_count); }, 20},
          {"GetGroupFriends", [] { g_count = 8; return DOVC_GetGroupFriends(1, g_ids, &g_count); }, 20},
          {"GetFriendStatus", [] { uint32_t st = 0; return DOVC_GetFriendStatus(1001, &st); }, 20},
          {"GetUserInfo", [] { return DOVC_GetUserInfo(1002, 1, g_text, sizeof(g_text)); }, 20},
          {"GetGroupName", [] { return DOVC_GetGroupName(1, g_text, sizeof(g_text)); }, 20},
          {"UserInfoControl 1", [] { return DOVC_UserInfoControl(1002, 1, 1, 2, "t"); }, 20}}},
        {SVRFUNC_OBJECT,
         {{"GetObjectIdList", [] { g_count = 8; return DOVC_GetObjectIdList(5, g_ids, &g_count); }, 20},
          {"ObjectGetValue", [] { return DOVC_ObjectGetValue(5, 1, 1, g_text, 4); }, 20},
          {"ObjectSetValue", [] { return DOVC_ObjectSetValue(5, 1, 7, "abcd", 4); }, 20},
          {"QueueControl", [] { return DOVC_QueueControl(5, 1, 501, 0, 0, 0, 0, nullptr); }, 20}}},
    };
    // All of them refused by the server's own mask ...
    for (const auto& row : rows) ExpectCodes(row.entries);
    // ... and each by its own bit alone: the other bits do not refuse it.
    for (const auto& row : rows) {
        // Overwrites the mask in place, without a new login. For the SVRFUNC_TEXTMSG row, for
        // example, only the text bit is clear, so a 20 from SendTextMessage can come from no other
        // mask bit.
        g_CoreValues.dwFunctionMask = ~row.bit;
        ExpectCodes(row.entries);
        // Every bit is set for the counter-check, and this value also stays in the global mask
        // after the last row.
        g_CoreValues.dwFunctionMask = 0xFFFFFFFFu;
        // Only 20 is ruled out, because the code that follows differs by entry: TransBuffer to a
        // user can succeed with 0 while SendTextMessage still fails with 3. These calls get past
        // the mask, so they run while the login is still in place.
        for (const auto& c : row.entries) EXPECT_NE(c.call(), 20) << c.what << " with every bit";
    }
}

}  // namespace
