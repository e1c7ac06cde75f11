// Rooms and private chats through the loopback server's handshake, login,
// room and relay stages on real sockets, and the room records handed in
// directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"

namespace {

using namespace cctest;
using Notice = NoticeLog::Notice;
using Strings = std::vector<std::string>;

TEST(ControlRoom, EnterBeforeLoginIsSentByTheLogin)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client c;
    c.Start();
    EXPECT_EQ(c.cc.EnterRoom(5u, "secret"), -1);
    LogIn(c, s, 1);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ONLINEUSER));
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_ENTERROOM), std::vector<Notice>{Notice(NOTIFYMSG_ENTERROOM, 5, 0)});
    // The count includes the local user; the entry result comes first.
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_ONLINEUSER), std::vector<Notice>{Notice(NOTIFYMSG_ONLINEUSER, 1, 5)});
    const std::vector<Notice> all = c.notices.All();
    const auto first = [&](uint32_t msg) {
        return std::find_if(all.begin(), all.end(), [&](const Notice& n) { return std::get<0>(n) == msg; });
    };
    EXPECT_LT(first(NOTIFYMSG_ENTERROOM), first(NOTIFYMSG_ONLINEUSER));
    EXPECT_TRUE(c.cc.IsInRoom());
    EXPECT_EQ(c.cc.GetRoomName(-1), "room5");
    EXPECT_EQ(c.cc.GetRoomName(5), "room5");
    EXPECT_EQ(c.cc.GetRoomName(6), "");
    EXPECT_EQ(c.cc.EnterRoom(6u, ""), 308);
    EXPECT_EQ(c.media.callsOf("OpenPlayback").size(), 1u);

    EXPECT_EQ(c.cc.LeaveRoom(-1), 0);
    EXPECT_EQ(c.cc.LeaveRoom(-1), 3);
    EXPECT_FALSE(c.cc.IsInRoom());
    EXPECT_EQ(c.cc.GetRoomName(-1), "");
    ASSERT_TRUE(WaitUntil([&] { return s.CountRequests("2/8 room=5 user=1001") == 1; }));
    EXPECT_EQ(c.media.callsOf("StreamReset"), (Strings{"StreamReset(2)", "StreamReset(4)"}));

    c.cc.LogoutServer();
    c.cc.LogoutServer();  // only clears the state again
    EXPECT_FALSE(c.cc.IsLoggedIn());
    EXPECT_EQ(c.cc.LeaveRoom(-1), 208);
    EXPECT_EQ(c.media.callsOf("Release").size(), 1u);
}

TEST(ControlRoom, EntryFaultsOfTheServer)
{
    struct Case {
        const char* name;
        videoserver::RoomOptions options;
        std::vector<Notice> entered;  // the 1227 notices
        bool inRoom;
        size_t leavesOfTheOtherRoom;
    };
    videoserver::RoomOptions error, busyOnce, busyAlways;
    error.enterError = 305;
    busyOnce.busyElsewhere = 1;
    busyAlways.busyElsewhere = 2;
    const std::vector<Case> cases = {
        {"entry error", error, {Notice(NOTIFYMSG_ENTERROOM, 5, 305)}, false, 0},
        {"308 once: leave and ask again", busyOnce, {Notice(NOTIFYMSG_ENTERROOM, 5, 0)}, true, 1},
        {"308 always: one notice", busyAlways, {Notice(NOTIFYMSG_ENTERROOM, 1005, 308)}, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RoomServer s(k.options);
        ASSERT_TRUE(s.server->start());
        Client c;
        c.Start();
        LogIn(c, s, 1);
        ASSERT_EQ(c.cc.EnterRoom(5u, ""), 0);
        ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ENTERROOM));
        // Nothing more follows.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(c.notices.Of(NOTIFYMSG_ENTERROOM), k.entered);
        EXPECT_EQ(c.cc.IsInRoom(), k.inRoom);
        EXPECT_EQ(s.CountRequests("2/8 room=1005 user=1001"), k.leavesOfTheOtherRoom);
        if (!k.inRoom) {
            EXPECT_EQ(c.cc.GetRoomId(), 5u);  // the kept id: a later login enters it
        }
    }
}

TEST(ControlRoom, MembersComeAndGoAndAKickClearsTheRoom)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client a, b;
    a.Start();
    b.Start();
    LogIn(a, s, 1);
    LogIn(b, s, 2);
    Enter(a, 7, 1);
    Enter(b, 7, 2);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[0], Notice(NOTIFYMSG_USERATROOM, 1002, 1));
    EXPECT_TRUE(b.notices.Of(NOTIFYMSG_USERATROOM).empty());  // members present come silently
    std::vector<uint32_t> list;
    b.cc.GetRoomUserList(list);
    EXPECT_EQ(list, std::vector<uint32_t>{1001});
    EXPECT_EQ(a.media.callsOf("AddItem"), Strings{"AddItem(1002)"});

    // A second 2/7 for a member present: no second object, no notice.
    ASSERT_TRUE(s.room->repeatUserEnter(*s.server, s.LinkOf(1002), s.LinkOf(1001)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM).size(), 1u);
    EXPECT_EQ(a.cc.GetUserCount(), 2u);

    // b leaves: a hears it and still knows b's name until it leaves itself.
    ASSERT_TRUE(WaitUntil([&] { return a.cc.GetUserName(1002) == "user1002"; }));
    EXPECT_EQ(b.cc.LeaveRoom(-1), 0);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 2));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[1], Notice(NOTIFYMSG_USERATROOM, 1002, 0));
    EXPECT_EQ(a.cc.GetUserName(1002), "user1002");
    EXPECT_EQ(a.media.callsOf("RemoveItem"), Strings{"RemoveItem(1002)"});
    EXPECT_EQ(a.cc.GetUserCount(), 1u);

    // b comes back; then the server kicks a: everything of the room goes.
    Enter(b, 7, 2);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 3));
    ASSERT_TRUE(s.room->kick(*s.server, s.LinkOf(1001)));
    ASSERT_TRUE(WaitUntil([&] { return !a.cc.IsInRoom(); }));
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 4));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM)[3], Notice(NOTIFYMSG_USERATROOM, 1001, 0));
    EXPECT_EQ(a.cc.GetUserCount(), 1u);  // the local user only
    EXPECT_EQ(a.cc.GetUserName(1002), "");    // names go with the room
    EXPECT_EQ(a.media.callsOf("CloseAudioCapture").size(), 1u);
    EXPECT_EQ(a.media.callsOf("LocalVideo"), Strings{"LocalVideo(0)"});
    EXPECT_EQ(a.cc.LeaveRoom(-1), 3);
    EXPECT_EQ(s.CountRequests("2/8 room=7 user=1001"), 0u);  // no leave request for a kick
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_USERATROOM));
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_USERATROOM)[0], Notice(NOTIFYMSG_USERATROOM, 1001, 0));

    // a's link drops: the server's 2/8 reaches nobody else in the room now;
    // b's own link drop reaches a re-entered a.
    Enter(a, 7, 2);
    const size_t before = a.notices.Of(NOTIFYMSG_USERATROOM).size();
    ASSERT_TRUE(s.server->closeLink(s.LinkOf(1002)));
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, before + 1));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_USERATROOM).back(), Notice(NOTIFYMSG_USERATROOM, 1002, 0));
}

TEST(ControlRoom, EnteredByNameThenReenteredByTheKeptId)
{
    videoserver::RoomOptions ro;
    ro.namedRooms["lobby"] = 42;
    RoomServer s(ro);
    ASSERT_TRUE(s.server->start());
    Client c;
    c.Start();
    LogIn(c, s, 1);
    ASSERT_EQ(c.cc.EnterRoom("lobby", ""), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ONLINEUSER));
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_ENTERROOM)[0], Notice(NOTIFYMSG_ENTERROOM, 42, 0));
    EXPECT_EQ(c.cc.GetRoomName(-1), "lobby");
    EXPECT_EQ(s.CountRequests("2/81 name=lobby"), 1u);
    // The link drops: after the reconnect and login the room is asked for by
    // the kept id.
    ASSERT_TRUE(s.server->closeLink(s.LinkOf(1001)));
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ONLINEUSER, 2, 30s)) << ::testing::PrintToString(s.room->requests());
    EXPECT_EQ(s.CountRequests("2/1 room=42"), 1u);
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_ENTERROOM).back(), Notice(NOTIFYMSG_ENTERROOM, 42, 0));
}

// The room records handed in as the protocol centre would, on a started
// client that is in a room without a server.
struct DirectRoom : ::testing::Test {
    void SetUp() override
    {
        c.Start();
        c.cc.OnEnterRoom(3, 0, 0);
        ASSERT_TRUE(c.cc.IsInRoom());
    }
    Client c;
};

TEST_F(DirectRoom, RoomRecordNamesAreBoundedAndSitesCapped)
{
    struct Case {
        const char* name;
        uint8_t nameLength;
        size_t nameBytes;  // bytes of name the record holds
        uint16_t sites;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"n = 255 is cut to 254", 255, 255, 16, std::string(254, 'r')},
        {"payload shorter than the name", 200, 20, 16, std::string(20, 'r')},
        {"65535 sites", 4, 4, 65535, "rrrr"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ROOM_INFO_RECORD r{};
        WriteU32(r.data, 3);
        WriteU16(r.data + 5, k.sites);
        r.data[8] = k.nameLength;
        std::memset(r.data + 9, 'r', k.nameBytes);
        c.cc.OnReceiveRoomInfo(r);
        EXPECT_EQ(c.cc.GetRoomName(-1), k.expected);
    }
}

TEST_F(DirectRoom, TheUserMapHoldsAtMostTheSitesOfARoom)
{
    for (uint32_t u = 1; u <= 300; ++u) {
        ROOM_USER_RECORD r{};
        r.dwUserId = 5000 + u;
        if (u % 2)
            c.cc.OnReceiveRoomUser(r, u);
        else
            c.cc.OnUserEnterRoom(r.dwUserId, r, u);
    }
    EXPECT_EQ(c.cc.GetUserCount(), CRoomStatus::MAX_SITES + 1);
    // A user not in the map still leaves with a notice.
    c.cc.OnUserLeaveRoom(99, 0, 0);
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_USERATROOM).back(), Notice(NOTIFYMSG_USERATROOM, 99, 0));
}

TEST(ControlRoom, AnUnknownUserLeavingIsCleanedUpEverywhere)
{
    Client c;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<CRecordingStreamBuffer>> made;
    c.cc.SetStreamBufferFactory([&](uint32_t index) {
        auto m = std::make_shared<CRecordingStreamBuffer>(index);
        std::lock_guard<std::mutex> lock(madeMutex);
        made.push_back(m);
        return m;
    });
    c.Start();
    c.cc.OnEnterRoom(3, 0, 0);
    ASSERT_TRUE(c.cc.GetStreamBufferShared(0) && c.cc.GetStreamBufferShared(2));
    c.media.clear();
    c.cc.OnUserLeaveRoom(99, 4, 0);
    EXPECT_EQ(c.notices.All().back(), Notice(NOTIFYMSG_USERATROOM, 99, 0));
    EXPECT_EQ(c.media.callsOf("RemoveItem"), Strings{"RemoveItem(99)"});
    std::lock_guard<std::mutex> lock(madeMutex);
    ASSERT_EQ(made.size(), 2u);
    for (const auto& m : made) EXPECT_EQ(m->Removed(), std::vector<uint32_t>{99}) << m->index;
    EXPECT_EQ(c.cc.GetUserName(99), "");  // no departed name for a user never seen
}

// ---------------------------------------------------------------------------
// Private chat
// ---------------------------------------------------------------------------

TEST(ControlPrivateChat, StepsBetweenTwoMembers)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client a, b;
    a.Start();
    b.Start();
    LogIn(a, s, 1);
    LogIn(b, s, 2);
    EXPECT_EQ(a.cc.SendTextMessage(0xFFFFFFFFu, 0, "hi", 2), 3);  // outside a room
    EXPECT_EQ(a.cc.PrivateChatRequest(1002), 3);
    Enter(a, 9, 1);
    Enter(b, 9, 2);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    EXPECT_EQ(a.cc.SendTextMessage(0xFFFFFFFFu, 0, "hi", 2), 0);

    EXPECT_EQ(a.cc.PrivateChatRequest(0xFFFFFFFFu), 403);
    EXPECT_EQ(a.cc.PrivateChatRequest(1001), 403);
    const int sentBefore = s.relay->relayed();
    ASSERT_EQ(a.cc.PrivateChatRequest(1002), 0);
    EXPECT_EQ(a.cc.PrivateChatRequest(1002), 0);  // pending: nothing sent
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEREQUEST));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.relay->relayed(), sentBefore + 2);  // the text and one request
    const auto request = b.notices.Of(NOTIFYMSG_PRIVATEREQUEST);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(std::get<1>(request[0]), 1001);
    const uint32_t number = static_cast<uint32_t>(std::get<2>(request[0]));
    // The same request arriving again: 1245 again with the same number.
    b.cc.OnPrivateChatMessage(1001, 1002, 1, 0);
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_PRIVATEREQUEST).back(), request[0]);
    EXPECT_EQ(b.cc.PrivateChatEcho(1001, number + 7, 0), 420);
    // An acceptance nobody asked for is ignored.
    a.cc.OnPrivateChatMessage(1003, 1001, 2, 0);
    EXPECT_EQ(a.cc.GetChatMode(-1), 0u);

    ASSERT_EQ(b.cc.PrivateChatEcho(1001, number, 0), 0);
    EXPECT_EQ(b.cc.GetChatMode(-1), 1u);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_PRIVATEECHO));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEECHO)[0], Notice(NOTIFYMSG_PRIVATEECHO, 1002, 0));
    EXPECT_EQ(a.cc.GetChatMode(-1), 1u);
    EXPECT_EQ(a.cc.PrivateChatRequest(1002), 421);
    // b's mode change reached a as a 2/22 kind 3 (relayed to the room).
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_CHATMODECHANGE, 2));
    a.cc.ChangeChatMode(1);  // already private: nothing
    auto modes = a.notices.Of(NOTIFYMSG_CHATMODECHANGE);
    std::sort(modes.begin(), modes.end());
    EXPECT_EQ(modes, (std::vector<Notice>{Notice(NOTIFYMSG_CHATMODECHANGE, 1001, 1),
                                          Notice(NOTIFYMSG_CHATMODECHANGE, 1002, 1)}));
    EXPECT_EQ(a.cc.GetChatMode(1002), 1u);

    ASSERT_EQ(a.cc.PrivateChatExit(1002), 0);
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEEXIT).back(), Notice(NOTIFYMSG_PRIVATEEXIT, 1002, 0));
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEEXIT));
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_PRIVATEEXIT)[0], Notice(NOTIFYMSG_PRIVATEEXIT, 1001, 0));

    // A withdrawn request: 435 to the peer, no local notice.
    ASSERT_EQ(a.cc.PrivateChatRequest(1002), 0);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEREQUEST, 3));
    ASSERT_EQ(a.cc.PrivateChatExit(1002), 0);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEEXIT, 2));
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_PRIVATEEXIT)[1], Notice(NOTIFYMSG_PRIVATEEXIT, 1001, 435));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEEXIT).size(), 1u);

    // Mode 2 from private mode ends the chats like public mode and reports 2.
    a.cc.ChangeChatMode(2);
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_CHATMODECHANGE).back(), Notice(NOTIFYMSG_CHATMODECHANGE, 1001, 2));
    EXPECT_EQ(a.cc.GetChatMode(-1), 0u);

    // A pending request to a peer who leaves: 1246 (peer, 401).
    ASSERT_EQ(b.cc.PrivateChatRequest(1001), 0);
    EXPECT_EQ(a.cc.LeaveRoom(-1), 0);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEECHO));
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_PRIVATEECHO).back(), Notice(NOTIFYMSG_PRIVATEECHO, 1001, 401));

    // A private chat whose peer leaves: 1247 (peer, 401), the mark cleared.
    Enter(a, 9, 2);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_USERATROOM, 2));
    const size_t asked = b.notices.Of(NOTIFYMSG_PRIVATEREQUEST).size();
    ASSERT_EQ(a.cc.PrivateChatRequest(1002), 0);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEREQUEST, asked + 1));
    ASSERT_EQ(b.cc.PrivateChatEcho(1001, static_cast<uint32_t>(std::get<2>(b.notices.Of(NOTIFYMSG_PRIVATEREQUEST).back())),
                                   0),
              0);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_PRIVATEECHO, 2));
    EXPECT_EQ(a.notices.Of(NOTIFYMSG_PRIVATEECHO).back(), Notice(NOTIFYMSG_PRIVATEECHO, 1002, 0));
    const size_t ended = b.notices.Of(NOTIFYMSG_PRIVATEEXIT).size();
    EXPECT_EQ(a.cc.LeaveRoom(-1), 0);
    ASSERT_TRUE(b.notices.WaitFor(NOTIFYMSG_PRIVATEEXIT, ended + 1));
    EXPECT_EQ(b.notices.Of(NOTIFYMSG_PRIVATEEXIT).back(), Notice(NOTIFYMSG_PRIVATEEXIT, 1001, 401));
    EXPECT_FALSE(b.cc.RoomStatus().IsPrivateChat(1002, 1001));
}

TEST(ControlPrivateChat, PublicModeTwiceSendsOneStateChange)
{
    Client c;
    c.Start();
    c.cc.OnEnterRoom(3, 0, 0);
    c.cc.ChangeChatMode(1);
    c.cc.ChangeChatMode(1);
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_CHATMODECHANGE), std::vector<Notice>{Notice(NOTIFYMSG_CHATMODECHANGE, -1, 1)});
    c.cc.ChangeChatMode(0);
    c.cc.ChangeChatMode(0);
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_CHATMODECHANGE).size(), 2u);
}

}  // namespace
