// Test-only: the loopback server with rooms (handshake, login, room and relay
// stages) and the steps of a client into a room.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/room_stage.h"

namespace cctest {

// The loopback server with rooms: handshake, login, room and relay stages.
struct RoomServer {
    explicit RoomServer(videoserver::RoomOptions ro = {}, videoserver::LoginOptions lo = {},
                        uint32_t bindAddress = 0x7F000001)
    {
        // Replaces user names the caller put into the room options. The ids must match those of
        // the accounts below, which are added to the caller's accounts or overwrite entries of the
        // same name.
        ro.userNames = {{1001, "user1001"}, {1002, "user1002"}};
        lo.accounts["user1001"] = {"pw", 1001};
        lo.accounts["user1002"] = {"pw", 1002};
        handshake = std::make_shared<videoserver::HandshakeStage>();
        login = std::make_shared<videoserver::LoginStage>(lo);
        relay = std::make_shared<videoserver::RelayStage>();
        // The lambda takes a copy of the shared pointer instead of this, so the room stage keeps
        // the login stage alive by itself. Through it the room stage learns which user is on a
        // link.
        auto loginStage = login;
        room = std::make_shared<videoserver::RoomStage>([loginStage](int link) { return loginStage->userOf(link); },
                                                        relay, ro);
        videoserver::Options o;
        o.idleTimeout = 60s;
        o.bindAddress = bindAddress;
        server = std::make_unique<videoserver::VideoServer>(o);
        server->addStage(handshake);
        server->addStage(login);
        server->addStage(room);
        server->addStage(relay);
    }
    ~RoomServer()
    {
        login->stop();
        server->stop();
    }
    // Gives the link on which the login stage knows this user, or 0 if no link has that user.
    int LinkOf(uint32_t user)
    {
        for (int id : server->links())
            if (login->userOf(id) == user) return id;
        return 0;
    }
    // Packets of the type the server received (every link).
    size_t CountPackets(uint8_t type, uint8_t subType)
    {
        size_t n = 0;
        for (const auto& e : server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.type == type && e.subType == subType) ++n;
        return n;
    }
    size_t CountRequests(const std::string& line)
    {
        const std::vector<std::string> r = room->requests();
        // Counts lines equal to the whole text; a line that merely contains it does not count.
        return static_cast<size_t>(std::count(r.begin(), r.end(), line));
    }
    std::shared_ptr<videoserver::HandshakeStage> handshake;
    std::shared_ptr<videoserver::LoginStage> login;
    std::shared_ptr<videoserver::RelayStage> relay;
    std::shared_ptr<videoserver::RoomStage> room;
    std::unique_ptr<videoserver::VideoServer> server;
};

// Connects and logs in as user100<n>.
inline void LogIn(Client& c, RoomServer& s, int n)
{
    // The assertions leave this helper but not the test that called it. The waits also accept
    // notices already in the log, so use a fresh Client. With the server's own accounts n is 1 or
    // 2, giving user1001 or user1002.
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT));
    ASSERT_EQ(c.cc.Login(("user100" + std::to_string(n)).c_str(), "pw"), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    ASSERT_TRUE(c.cc.IsLoggedIn());
}

inline void Enter(Client& c, uint32_t room, size_t members)
{
    // The count is taken before the request, because the notice may arrive before EnterRoom's
    // caller gets to wait. With one earlier notice the wait below is for two, so the old one
    // cannot satisfy it.
    const size_t before = c.notices.Of(NOTIFYMSG_ONLINEUSER).size();
    ASSERT_EQ(c.cc.EnterRoom(room, ""), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ONLINEUSER, before + 1));
    // The latest notice must carry the member count first and the room second. A mismatch is
    // recorded as a failure without stopping the test.
    EXPECT_EQ(c.notices.Of(NOTIFYMSG_ONLINEUSER).back(),
              NoticeLog::Notice(NOTIFYMSG_ONLINEUSER, static_cast<int32_t>(members), static_cast<int32_t>(room)));
}

}  // namespace cctest
