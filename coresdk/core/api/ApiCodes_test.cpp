// The result codes of the set-up, connection, room, query and option
// entries, as one table: each row names the state the platform is put in
// (through the entries and the loopback server), the server mask bits
// cleared in the server information, the call and the code it must give.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/ApiOptions.h"
#include "coresdk/core/api/testsupport/ApiTestSupport.h"
#include "coresdk/core/control/CoreValues.h"

namespace {

using namespace apitest;

// The tests call the public entries and compare the codes they return with a table. A row is
// picked by its state and its cleared mask bits; the fixture brings the platform to that state
// once and then runs the matching rows in table order. The rows of one test therefore share one
// platform, and what an earlier call changed is still there for a later one. The tests after the
// table look behind the entries, at the kept option values, the flag words, the log and the
// loopback server's links.
enum class State { NotInitialised, NotLoggedIn, LoggedIn, InRoom };

// Hands the option over as the four raw bytes of the integer. The pointer is to a parameter, so it
// is valid during the call and no longer.
int32_t Opt(int32_t code, int32_t value) { return SetSDKOption(code, reinterpret_cast<const char*>(&value), 4); }
int32_t OptText(int32_t code, const std::string& text)
{
    // The length leaves out the terminating NUL. The table has rows where length and text disagree
    // on purpose: "ab\0d" with length 4 ends after 2 characters and must give 21.
    return SetSDKOption(code, text.c_str(), static_cast<int32_t>(text.size()));
}
int32_t UserState(int32_t user, int32_t info, int32_t size = 4)
{
    // The buffer is larger than the sizes the rows pass (4 and 8), so the code depends on the size
    // given and not on the room available. The answer itself is dropped.
    char buffer[16] = {0};
    return DOVC_QueryUserState(user, info, buffer, size);
}

// One expected result. The call is stored and runs later, once the fixture has reached the row's
// state; building the table calls no entry.
struct Row {
    const char* what;
    State state;
    // Zero means that the server information is left as it is. RunRows compares this value
    // exactly, so rows with cleared bits stay out of the ordinary state tests.
    uint32_t maskCleared;
    std::function<int32_t()> call;
    int32_t code;
};

const char* kGuid = "A1B2C3D4-1122-3344-5566-778899AABBCC";

// Out-buffers of the rows' calls.
char name[64];
// Holds the capacity of ids when a call starts. The rows share it, and the entries get a pointer
// through which they can change it.
uint32_t count = 8;
int32_t ids[8];

// Builds the whole table anew on each call. Lambdas that need the folder capture it by value, so
// they hold their own copy and stay valid after the argument is gone. The row for option 41 with
// an unknown user first sets option 40 to 2 and gives -100 if that fails, so a failed preparation
// cannot pass for the expected 205.
std::vector<Row> Rows(const std::string& folder)
{
    // Restores the capacity, since calls from an earlier table may have left another number here.
    count = 8;
    return {
        // Before InitSDK: 2 from every entry but the few that need no core.
        {"GetSDKVersion", State::NotInitialised, 0, [] { return GetSDKVersion(nullptr, nullptr, nullptr, 0); }, 0},
        {"ActiveCallLog", State::NotInitialised, 0, [] { return ActiveCallLog(1); }, 0},
        {"SetServerAuthPass", State::NotInitialised, 0, [] { return SetServerAuthPass("secret"); }, 0},
        {"DOVC_Release", State::NotInitialised, 0, [] { return DOVC_Release(); }, 2},
        {"DOVC_Connect", State::NotInitialised, 0, [] { return DOVC_Connect("127.0.0.1", 9); }, 2},
        {"DOVC_Login", State::NotInitialised, 0, [] { return DOVC_Login("a", "b", 0); }, 2},
        {"DOVC_LoginEx", State::NotInitialised, 0, [] { return DOVC_LoginEx("n", 1, "s", "", 0, "", ""); }, 2},
        {"DOVC_Logout", State::NotInitialised, 0, [] { return DOVC_Logout(); }, 2},
        {"DOVC_EnterRoom", State::NotInitialised, 0, [] { return DOVC_EnterRoom(1, "", 0); }, 2},
        {"DOVC_EnterRoomEx", State::NotInitialised, 0, [] { return DOVC_EnterRoomEx("r", ""); }, 2},
        {"DOVC_LeaveRoom", State::NotInitialised, 0, [] { return DOVC_LeaveRoom(-1); }, 2},
        {"DOVC_SetVideoPos", State::NotInitialised, 0, [] { return DOVC_SetVideoPos(-1, nullptr, 0, 0, 1, 1); }, 2},
        {"DOVC_SetVideoPos 8", State::NotInitialised, 0,
         [] { return DOVC_SetVideoPos(-1, nullptr, 0, 0, 1, 1, 1, 0); }, 2},
        {"DOVC_UserCameraControl", State::NotInitialised, 0, [] { return DOVC_UserCameraControl(-1, 1); }, 2},
        {"DOVC_UserSpeakControl", State::NotInitialised, 0, [] { return DOVC_UserSpeakControl(-1, 1); }, 2},
        {"DOVC_GetOnlineUser", State::NotInitialised, 0, [] { return DOVC_GetOnlineUser(nullptr, &count); }, 2},
        {"DOVC_GetRoomOnlineUsers", State::NotInitialised, 0,
         [] { return DOVC_GetRoomOnlineUsers(-1, ids, &count); }, 2},
        {"DOVC_QueryUserState", State::NotInitialised, 0, [] { return UserState(-1, 1); }, 2},
        {"DOVC_QueryUserState no buffer", State::NotInitialised, 0,
         [] { return DOVC_QueryUserState(-1, 1, nullptr, 4); }, 21},
        {"DOVC_QueryRoomState", State::NotInitialised, 0, [] { return DOVC_QueryRoomState(-1, 1, name, 64); }, 2},
        {"DOVC_GetRoomName", State::NotInitialised, 0, [] { return DOVC_GetRoomName(-1, name, 64); }, 2},
        {"option length 0", State::NotInitialised, 0, [] { return SetSDKOption(5, "1234", 0); }, 21},
        {"option null value", State::NotInitialised, 0, [] { return SetSDKOption(7, nullptr, 4); }, 21},
        {"option 5", State::NotInitialised, 0, [] { return Opt(5, 1); }, 2},
        {"option 40", State::NotInitialised, 0, [] { return Opt(40, 1); }, 2},
        {"option 200", State::NotInitialised, 0, [] { return Opt(200, 1); }, 2},
        {"option 7", State::NotInitialised, 0, [] { return Opt(7, 1); }, 0},
        {"option 14", State::NotInitialised, 0, [=] { return OptText(14, folder + "trans"); }, 0},
        {"option 17", State::NotInitialised, 0, [] { return Opt(17, 1); }, 0},
        {"option 20", State::NotInitialised, 0, [=] { return OptText(20, folder); }, 0},
        {"option 37", State::NotInitialised, 0, [] { return Opt(37, 1); }, 0},
        {"option 43", State::NotInitialised, 0, [] { return Opt(43, 1); }, 0},
        {"option 44", State::NotInitialised, 0, [] { return Opt(44, 1); }, 0},
        {"option 45", State::NotInitialised, 0, [] { return Opt(45, 1); }, 0},
        {"option 96", State::NotInitialised, 0, [] { return SetSDKOption(96, "\1", 1); }, 0},
        {"option 105", State::NotInitialised, 0, [] { return Opt(105, 1); }, 0},
        {"option 135", State::NotInitialised, 0, [] { return OptText(135, "hello"); }, 0},
        {"option 136", State::NotInitialised, 0, [] { return OptText(136, "other.log"); }, 0},
        {"option 210", State::NotInitialised, 0, [] { return Opt(210, 1); }, 0},
        {"option 211", State::NotInitialised, 0, [] { return Opt(211, 1); }, 0},
        {"option 212", State::NotInitialised, 0, [] { return Opt(212, 1); }, 0},
        {"option 213", State::NotInitialised, 0, [] { return Opt(213, 500); }, 0},
        {"option 300", State::NotInitialised, 0, [] { return OptText(300, kGuid); }, 0},
        {"option 302", State::NotInitialised, 0, [] { return OptText(302, "kept"); }, 0},
        {"option 22 (no such option)", State::NotInitialised, 0, [] { return Opt(22, 1); }, 0},

        // Initialised, not logged in.
        {"DOVC_EnterRoom", State::NotLoggedIn, 0, [] { return DOVC_EnterRoom(1, "", 0); }, -1},
        {"DOVC_LeaveRoom", State::NotLoggedIn, 0, [] { return DOVC_LeaveRoom(-1); }, 208},
        {"option 200", State::NotLoggedIn, 0, [] { return Opt(200, 1); }, 208},
        {"DOVC_EnterRoomEx empty", State::NotLoggedIn, 0, [] { return DOVC_EnterRoomEx("", ""); }, 21},
        {"DOVC_EnterRoomEx null", State::NotLoggedIn, 0, [] { return DOVC_EnterRoomEx(nullptr, ""); }, 21},
        {"DOVC_EnterRoomEx named", State::NotLoggedIn, 0, [] { return DOVC_EnterRoomEx("lobby", ""); }, 0},
        {"DOVC_Connect without address", State::NotLoggedIn, 0, [] { return DOVC_Connect(nullptr, 5); }, 0},
        {"DOVC_Connect port 0", State::NotLoggedIn, 0, [] { return DOVC_Connect("127.0.0.1", 0); }, 0},
        {"option 40 = 4", State::NotLoggedIn, 0, [] { return Opt(40, 4); }, 21},
        {"option 40 = 3", State::NotLoggedIn, 0, [] { return Opt(40, 3); }, 0},
        {"option 40 length 2", State::NotLoggedIn, 0, [] { return SetSDKOption(40, "\1\0", 2); }, 21},
        {"option 12 length mismatch", State::NotLoggedIn, 0, [] { return SetSDKOption(12, "ab\0d", 4); }, 21},
        {"option 20 missing folder", State::NotLoggedIn, 0, [=] { return OptText(20, folder + "none"); }, 21},
        {"option 50", State::NotLoggedIn, 0, [] { return Opt(50, 0); }, 20},
        {"option 51", State::NotLoggedIn, 0, [] { return Opt(51, 1); }, 20},
        {"option 52", State::NotLoggedIn, 0, [] { return Opt(52, 1); }, 20},
        {"option 41 policy 0", State::NotLoggedIn, 0, [] { return Opt(41, 1002); }, 20},
        {"DOVC_LoginEx without nickname", State::NotLoggedIn, 0,
         [] { return DOVC_LoginEx("", 1, "s", "", 0, "", ""); }, 210},
        {"option 21 any length", State::NotLoggedIn, 0, [] { return SetSDKOption(21, "x", 1); }, 0},
        {"option 217 any length", State::NotLoggedIn, 0, [] { return SetSDKOption(217, "x", 1); }, 0},
        {"option 19 any length", State::NotLoggedIn, 0, [] { return SetSDKOption(19, "\x05", 1); }, 0},
        {"option 46 length 8", State::NotLoggedIn, 0, [] { return SetSDKOption(46, "12345678", 8); }, 21},
        {"option 14 length mismatch", State::NotLoggedIn, 0, [] { return SetSDKOption(14, "/tmp\0x", 6); }, 21},
        {"DOVC_GetRoomOnlineUsers current outside a room", State::NotLoggedIn, 0,
         [] { return DOVC_GetRoomOnlineUsers(-1, ids, &count); }, 0},
        {"DOVC_GetOnlineUser no count", State::NotLoggedIn, 0, [] { return DOVC_GetOnlineUser(nullptr, nullptr); },
         21},

        // Logged in, outside a room.
        {"DOVC_Login again", State::LoggedIn, 0, [] { return DOVC_Login("user1002", "pw", 0); }, 201},
        {"DOVC_LoginEx again", State::LoggedIn, 0, [] { return DOVC_LoginEx("n", 1, "s", "", 0, "", ""); }, 201},
        {"DOVC_LeaveRoom outside", State::LoggedIn, 0, [] { return DOVC_LeaveRoom(-1); }, 3},
        {"DOVC_GetRoomOnlineUsers other room", State::LoggedIn, 0,
         [] { return DOVC_GetRoomOnlineUsers(77, ids, &count); }, 309},
        {"DOVC_GetRoomName outside", State::LoggedIn, 0, [] { return DOVC_GetRoomName(-1, name, 64); }, 303},
        {"user state info 3 size 8", State::LoggedIn, 0, [] { return UserState(-1, 3, 8); }, 0},
        {"user state info 3 size 4", State::LoggedIn, 0, [] { return UserState(-1, 3, 4); }, 0},
        {"user state info 2 size 8", State::LoggedIn, 0, [] { return UserState(-1, 2, 8); }, 21},
        {"user state info 22", State::LoggedIn, 0, [] { return UserState(-1, 22); }, 20},
        {"user state info 0", State::LoggedIn, 0, [] { return UserState(-1, 0); }, 20},
        {"user state unknown user", State::LoggedIn, 0, [] { return UserState(4711, 5); }, 205},
        {"user state info 13 before video", State::LoggedIn, 0, [] { return UserState(-1, 13); }, 23},
        {"user state info 20 without record", State::LoggedIn, 0, [] { return UserState(-1, 20); }, 23},
        {"option 200 logged in", State::LoggedIn, 0, [] { return Opt(200, 1); }, 0},
        {"option 41 unknown user", State::LoggedIn, 0,
         [] { return Opt(40, 2) == 0 ? Opt(41, 4711) : -100; }, 205},
        {"DOVC_UserCameraControl", State::LoggedIn, 0, [] { return DOVC_UserCameraControl(-1, 1); }, 0},

        // In a room.
        {"DOVC_EnterRoom again", State::InRoom, 0, [] { return DOVC_EnterRoom(5, "", 0); }, 308},
        {"DOVC_GetRoomName", State::InRoom, 0, [] { return DOVC_GetRoomName(-1, name, 64); }, 0},
        {"DOVC_GetRoomName other", State::InRoom, 0, [] { return DOVC_GetRoomName(6, name, 64); }, 303},
        {"DOVC_GetRoomOnlineUsers", State::InRoom, 0, [] { return DOVC_GetRoomOnlineUsers(5, ids, &count); }, 0},
        {"DOVC_QueryRoomState info 2", State::InRoom, 0, [] { return DOVC_QueryRoomState(-1, 2, name, 4); }, 0},
        {"DOVC_QueryRoomState info 3", State::InRoom, 0, [] { return DOVC_QueryRoomState(-1, 3, name, 4); }, 20},

        // Mask bits the server leaves out.
        {"camera without SVRFUNC_CAMERA", State::LoggedIn, SVRFUNC_CAMERA,
         [] { return DOVC_UserCameraControl(-1, 1); }, 20},
        {"speak without SVRFUNC_SPEAK", State::LoggedIn, SVRFUNC_SPEAK, [] { return DOVC_UserSpeakControl(-1, 1); },
         20},
        {"room state without the sign bit", State::LoggedIn, SVRFUNC_ROOMQUERY_MULTICAST,
         [] { return DOVC_QueryRoomState(-1, 2, name, 4); }, 20},
        {"room name without the sign bit", State::LoggedIn, SVRFUNC_ROOMQUERY_MULTICAST,
         [] { return DOVC_GetRoomName(-1, name, 64); }, 20},
    };
}

class ApiCodes : public ApiFixture {
protected:
    // Brings the platform from its fresh condition to the wanted state; it is meant to be called
    // once per test. A failed ASSERT in here returns from this function alone, so callers must
    // check HasFatalFailure before they go on.
    void Reach(State state, uint32_t maskCleared)
    {
        if (state == State::NotInitialised) return;
        // Must be set before the login, because the server sends this information in the course of
        // it.
        if (maskCleared != 0) loginOptions.serverInfo = ServerInfoWithout(maskCleared);
        if (state == State::NotLoggedIn) {
            Init();
            return;
        }
        InitAndLogIn(1);
        // The server information comes after the login result.
        if (maskCleared != 0) {
            // The mask reads as all ones until the server information is in. Without the wait a
            // gated call could run while every function still counts as allowed, and give 0 in
            // place of 20.
            ASSERT_TRUE(notes.RunUntil([] { return coreapi::FunctionMask() != 0xFFFFFFFFu; }));
        }
        // Room 5 is the number the InRoom rows rely on: they ask for 5 as the current room and for
        // 6 as a different one.
        if (state == State::InRoom) EnterRoom(5);
    }
    void RunRows(State state, uint32_t maskCleared)
    {
        Reach(state, maskCleared);
        // Without this stop, the rows would run in the wrong state and bury the real failure under
        // many wrong codes.
        if (HasFatalFailure()) return;
        for (const Row& row : Rows(sandbox.Documents()))
            if (row.state == state && row.maskCleared == maskCleared) {
                // EXPECT and not ASSERT, so one wrong code does not hide the rows after it. The
                // label tells which row failed, as they all share this line.
                EXPECT_EQ(row.call(), row.code) << row.what;
            }
    }
};

// A missing buffer, a null value or a length of 0 must give 21 even here, where most calls give 2:
// those arguments are judged before the state of the platform.
TEST_F(ApiCodes, BeforeInitialisation) { RunRows(State::NotInitialised, 0); }
// Entering a room by number gives -1 here while entering by name gives 0, so the two entries
// cannot share one expected code.
TEST_F(ApiCodes, InitialisedNotLoggedIn) { RunRows(State::NotLoggedIn, 0); }
TEST_F(ApiCodes, LoggedInOutsideARoom) { RunRows(State::LoggedIn, 0); }
TEST_F(ApiCodes, InARoom) { RunRows(State::InRoom, 0); }

TEST_F(ApiCodes, MaskBitsTheServerLeavesOut)
{
    uint32_t bits = 0;
    // Collects the cleared bits of all rows, so that a single login with every one of them missing
    // serves the whole group. RunRows would need a separate login for each distinct mask.
    for (const Row& row : Rows(sandbox.Documents())) bits |= row.maskCleared;
    Reach(State::LoggedIn, bits);
    // Reach may have given up before the login or the mask was there; the rows below would then
    // mean nothing.
    ASSERT_FALSE(HasFatalFailure());
    for (const Row& row : Rows(sandbox.Documents()))
        if (row.maskCleared != 0) {
            // The row's state is not looked at, so a new mask row must also expect to run logged
            // in and outside a room. The room name row shows the order of checks: with its bit
            // missing it gives 20, while the same call in the LoggedIn group gives 303.
            EXPECT_EQ(row.call(), row.code) << row.what;
        }
    // What the mask does not gate still works.
    uint32_t count = 0;
    // The local count hides the shared one. A null list with a count of 0 must be accepted.
    EXPECT_EQ(DOVC_GetOnlineUser(nullptr, &count), 0);
}

TEST_F(ApiCodes, VersionAndInitialisationFlags)
{
    uint32_t mainVersion = 0, subVersion = 0;
    char build[64];
    // Runs before Init, since the version must be readable without a started platform.
    EXPECT_EQ(GetSDKVersion(&mainVersion, &subVersion, build, sizeof(build)), 0);
    EXPECT_EQ(mainVersion, 6u);
    EXPECT_EQ(subVersion, 1u);
    EXPECT_STREQ(build, "Jun  2 2016 14:38:57");
    char small[5];
    // Outputs that are not wanted may be null. Five bytes hold four characters and the NUL, so the
    // text is cut to "Jun " and still ended.
    EXPECT_EQ(GetSDKVersion(nullptr, nullptr, small, sizeof(small)), 0);
    EXPECT_STREQ(small, "Jun ");

    Init(0);
    // Passing 0 asks for a default set and not for no flags at all.
    EXPECT_EQ(g_CoreValues.dwInitFlags.load(), 0xBFAu);
    // A second start keeps the first one's flags.
    EXPECT_EQ(InitSDK(nullptr, 0x10), 0);
    // Had the second call taken effect, the flags would now read 0x810, as they do after the later
    // start with 0x10.
    EXPECT_EQ(g_CoreValues.dwInitFlags.load(), 0xBFAu);
    EXPECT_EQ(DOVC_Release(), 0);
    // Starts are not counted: after two InitSDK calls one release ends the platform, and the next
    // one finds nothing to release.
    EXPECT_EQ(DOVC_Release(), 2);
    Init(0x10);
    // The caller's 0x10 is kept and 0x800 is added to it; the defaults seen above do not come in.
    EXPECT_EQ(g_CoreValues.dwInitFlags.load(), 0x810u);
    EXPECT_EQ(DOVC_Release(), 0);
    // Flag 0x4000 moves option bit 0x2 to 0x10.
    Init(0x4000);
    // The mask 0x12 covers both bits, so 0x10 proves two things at once: 0x10 is set and 0x2 is
    // clear. With both set the result would be 0x12.
    EXPECT_EQ(g_CoreValues.dwOptionFlags.load() & 0x12u, 0x10u);
}

TEST_F(ApiCodes, OptionValuesAreKeptAndReleaseZeroesThem)
{
    Init();
    EXPECT_EQ(Opt(46, 500), 0);
    // A small non-zero rate is raised to 10000. The fallback of -1 tells an option that was never
    // kept from one kept as 0.
    EXPECT_EQ(coreapi::ReadKeptOption(46).value_or(-1), 10000);
    // The log shows the raised value in thousands, 10000 as 10kbps, and not the 500 that was
    // passed.
    EXPECT_NE(sandbox.ReadLog().find("Invoke\tSetSDKOption(DOVC_SO_NETWORK_TRANSBUFMAXBITRATE=10kbps)"),
              std::string::npos);
    EXPECT_EQ(Opt(46, 0), 0);
    // Zero is exempt from the raise and is kept as 0.
    EXPECT_EQ(coreapi::ReadKeptOption(46).value_or(-1), 0);
    EXPECT_EQ(Opt(46, 20000), 0);
    // A value above the lower bound is kept unchanged.
    EXPECT_EQ(coreapi::ReadKeptOption(46).value_or(-1), 20000);

    // A GUID text in braces is the GUID without them; no GUID text: zero.
    EXPECT_EQ(OptText(300, std::string("{") + kGuid + "}"), 0);
    // Kept as the reference, to show that the form without braces gives the same GUID.
    const GUID braced = g_CoreValues.GetAppGuid();
    EXPECT_EQ(OptText(300, kGuid), 0);
    EXPECT_TRUE(g_CoreValues.GetAppGuid() == braced);
    EXPECT_FALSE(IsGuidNull(braced));
    // The first eight hex digits must come out as one number in reading order, which a comparison
    // of two equally parsed GUIDs would not show.
    EXPECT_EQ(braced.Data1, 0xA1B2C3D4u);
    EXPECT_EQ(OptText(300, "no guid at all"), 0);
    // The bad text still returns 0, but it replaces the earlier GUID and does not leave it in
    // place.
    EXPECT_TRUE(IsGuidNull(g_CoreValues.GetAppGuid()));
    // Sets a real GUID again, so that the null check after the release has something to clear.
    EXPECT_EQ(OptText(300, kGuid), 0);

    // Option 87: -1 switches the frame callbacks off, anything else on.
    EXPECT_EQ(Opt(87, -1), 0);
    // The switch is bit 0 of the init flags, so it shares a word with the flags given to InitSDK.
    EXPECT_EQ(g_CoreValues.dwInitFlags.load() & 1u, 0u);
    EXPECT_EQ(Opt(87, 3), 0);
    EXPECT_EQ(g_CoreValues.dwInitFlags.load() & 1u, 1u);
    // Bit options and the kept ones.
    EXPECT_EQ(Opt(47, 1), 0);
    EXPECT_NE(g_CoreValues.dwOptionFlags.load() & CORE_OPTION_NO_RECONNECT, 0u);
    EXPECT_EQ(Opt(85, 0), 0);
    // This option works the other way round from 47: the value 0 is what sets the bit.
    EXPECT_NE(g_CoreValues.dwOptionFlags.load() & 0x800u, 0u);
    EXPECT_EQ(Opt(70, 9), 0);
    // The 9 is accepted with code 0, yet 0 is what is kept.
    EXPECT_EQ(coreapi::ReadKeptOption(70).value_or(-1), 0);
    EXPECT_EQ(Opt(74, 3), 0);
    EXPECT_EQ(coreapi::ReadKeptOption(74).value_or(-1), 3);
    EXPECT_EQ(OptText(302, std::string(150, 'k')), 0);
    // Of 150 characters 99 are kept; the longer text is cut and not refused.
    EXPECT_EQ(coreapi::ReadKeptText(302).value_or("").size(), 99u);
    EXPECT_EQ(Opt(22, 5), 0);
    // An unknown option also returns 0, so the code alone does not show that a value was stored.
    EXPECT_FALSE(coreapi::ReadKeptOption(22).has_value());
    // Media options reach the media side.
    EXPECT_EQ(Opt(30, 250000), 0);

    // Turns the log switch off, so that the last check of this test can show the release turning
    // it on again.
    EXPECT_EQ(ActiveCallLog(0), 0);
    EXPECT_EQ(DOVC_Release(), 0);
    EXPECT_EQ(g_CoreValues.dwInitFlags.load(), 0u);
    EXPECT_EQ(g_CoreValues.dwOptionFlags.load(), 0u);
    EXPECT_TRUE(IsGuidNull(g_CoreValues.GetAppGuid()));
    // The option must be gone and not merely 0: it last held 20000, and a kept 0 would still have
    // a value.
    EXPECT_FALSE(coreapi::ReadKeptOption(46).has_value());
    EXPECT_FALSE(coreapi::ReadKeptText(302).has_value());
    EXPECT_TRUE(coreapi::g_ApiState.bLogSwitch.load());
}

TEST_F(ApiCodes, LoginKeepsTheFirstNameAndStateQueriesAnswer)
{
    InitAndLogIn(1);
    ASSERT_FALSE(HasFatalFailure());
    // Refused because user1001 is logged in. The rest of this part shows that the refused name
    // leaves no trace.
    EXPECT_EQ(DOVC_Login("user1002", "pw", 0), 201);
    // The kept name is the first one: the login the client makes again by
    // itself after the server dropped the link is user1001's.
    const int link = server->LinkOf(1001);
    // LinkOf gives 0 for a user without a link, so this makes sure there is one to close.
    ASSERT_NE(link, 0);
    ASSERT_TRUE(server->server->closeLink(link));
    // The first login notice came from InitAndLogIn, so the second can come from the reconnection
    // alone.
    ASSERT_TRUE(notes.Wait(NOTIFYMSG_LOGINSYSTEM, 2));
    // Index 1 is the second notice. It must carry user 1001 and code 0, a successful login under
    // the first name.
    EXPECT_EQ(notes.Of(NOTIFYMSG_LOGINSYSTEM)[1], (MainThreadNotices::Notice{NOTIFYMSG_LOGINSYSTEM, 1001, 0}));
    EXPECT_EQ(server->LinkOf(1002), 0);
    int32_t value = 0;
    // User -1 stands for the client itself. Info 17 gives its user id, which has survived the
    // dropped link.
    EXPECT_EQ(DOVC_QueryUserState(-1, 17, reinterpret_cast<char*>(&value), 4), 0);
    EXPECT_EQ(value, 1001);
    EXPECT_EQ(DOVC_QueryUserState(-1, 16, reinterpret_cast<char*>(&value), 4), 0);
    // Info 16 gives 2 while logged in outside a room; after EnterRoom below the same query gives
    // 3.
    EXPECT_EQ(value, 2);
    // Starts at -1 so that the 0.0 expected below must have been written by the query. With size 8
    // the value arrives as a double.
    double level = -1;
    EXPECT_EQ(DOVC_QueryUserState(-1, 3, reinterpret_cast<char*>(&level), 8), 0);
    EXPECT_EQ(level, 0.0);
    EnterRoom(5);
    EXPECT_EQ(DOVC_QueryUserState(-1, 16, reinterpret_cast<char*>(&value), 4), 0);
    EXPECT_EQ(value, 3);
    char room[64] = {0};
    EXPECT_EQ(DOVC_GetRoomName(5, room, sizeof(room)), 0);
    // The name comes from the loopback server's room 5, asked for here by number and not as -1,
    // the current room.
    EXPECT_STREQ(room, "room5");
}

}  // namespace
