// A client's object manager over the real protocol and network centres against
// the video test server's queue service: object packets travel as system
// command 19 to and from user 0, and every object event reaches the main
// thread as an object notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/objects/testsupport/ObjectHost.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/queue_stage.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "tools/video_server/video_server.h"

namespace {

using namespace std::chrono_literals;
using nettest::WaitUntil;
using videoserver::TraceEntry;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr uint32_t kUser = 42;

// The protocol centre's services with command 19 going to the object manager.
class ObjectPeers : public pctest::CRecordingPeers {
public:
    // Stays null until Client sets it; packets that arrive before then are dropped.
    CObjectManager* manager = nullptr;
    void OnReceiveObjectPacket(uint32_t userId, const uint8_t* data, uint32_t length) override
    {
        if (manager) manager->OnReceiveObjectPacket(userId, data, length);
    }
};

// A whole client in one object: recording engine, network centre, protocol centre and object
// manager, wired together in the constructor. Received bytes go from the engine to the protocol
// centre, command 19 goes on to the manager, and the manager's events come back through the
// callback helper as main-thread notifications, which are collected as strings. The thread that
// constructs it becomes the main thread, so it must also be the one that waits.
struct Client {
    Client()
    {
        peers.localUserId = kUser;
        peers.manager = &manager;
        room.InitTables(4);
        subs.SetDebugInfo(&log.log);
        net.SetEventEngine(&engine);
        net.SetLocalBindAddr(kLoopback);
        centre.SetLinks(pctest::RecordingClientLinks(peers, sender, room, extra, subs, log.log));
        // The connect request goes out from the link event and not from Connect, because the link
        // is not up yet when CreateSocket returns.
        engine.onEvent = [this](const nettest::Event& e) {
            if (e.kind == CONTROL_EVENT_RECVDATA)
                centre.OnReceiveDataEvent(e.data.data(), static_cast<uint32_t>(e.data.size()));
            else if (e.kind == CONTROL_EVENT_LINKCONNECT && e.p1 == 1)
                centre.SendConnectRequest(HELLO_VALUE, 0, nullptr);
        };
        // The host's fields are filled in before Install connects it to the manager.
        host.protocol = &centre;
        host.localUserId = kUser;
        host.callbacks = &helper;
        host.log = &log.log;
        host.Install(manager);
        // Makes the test's thread the main one, then runs whatever is already queued, so leftovers
        // don't mix with this client's events.
        plat::MainLoop::main().bindToCurrentThread();
        plat::MainLoop::main().drain();
        token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) {
                namespace K = DerOdudNotifyKey;
                // Other notification types share this name; 11 is the one carrying object events.
                if (n.userInfo.integer(K::NOTIFYTYPE).value_or(0) != 11) return;
                std::lock_guard<std::mutex> lock(mutex);
                if (!plat::MainLoop::main().isMainThread()) ++offMain;
                // The string reads type/id:event(param1), so event 402 with parameter 0 on area 3
                // (type 4) becomes "4/3:402(0)". A missing field shows as -1.
                events.push_back(std::to_string(n.userInfo.integer(K::OBJECTTYPE).value_or(-1)) + "/" +
                                 std::to_string(n.userInfo.integer(K::OBJECTID).value_or(-1)) + ":" +
                                 std::to_string(n.userInfo.integer(K::EVENTTYPE).value_or(-1)) + "(" +
                                 std::to_string(n.userInfo.integer(K::PARAM1).value_or(-1)) + ")");
            });
        helper.Init(nullptr, 0);
    }
    ~Client()
    {
        // The order matters. Stopping the manager first joins its worker and clears its callbacks,
        // then the network and the engine stop delivering. The last drain runs what is still
        // queued while the observer and the members it uses exist, and then the observer is
        // removed.
        manager.Stop();
        net.StopNetworkEngine();
        engine.StopAsyncEngine();
        helper.Release();
        plat::MainLoop::main().drain();
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    }
    // True means just that the engine started and the socket was created. The outcome of the
    // protocol handshake comes later, through the peers' OnConnect.
    bool Connect(uint16_t port)
    {
        if (net.StartNetworkEngine() != 1) return false;
        return net.CreateSocket(kLoopback, port, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, nullptr) == 1;
    }
    // Drives the main loop until the object notification arrived there.
    bool WaitEvent(const std::string& e)
    {
        // Notifications are handled on this thread, so it has to run the main loop while waiting;
        // a plain sleep would hold them back. The whole history is searched, so an event that came
        // before the call counts too.
        return plat::MainLoop::main().runUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& s : events)
                    if (s == e) return true;
                return false;
            },
            20s);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    uint32_t Int(uint32_t type, uint32_t id, uint32_t prop)
    {
        // A failed read leaves this marker in place, so it can't pass for an expected 0 or 1.
        uint32_t v = 0xDEAD;
        manager.GetValue(type, id, prop, &v, 4);
        return v;
    }

    pctest::CapturingLog log;
    ObjectPeers peers;
    nettest::CRecordingEngine engine;
    CNetworkCenter net;
    CNetworkCenterSender sender{net};
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    CProtocolCenter centre;
    CObjectManager manager;
    CDerOdudCallbackHelper helper;
    ObjectHost host;
    plat::ObserverToken token = 0;
    std::mutex mutex;
    std::vector<std::string> events;
    int offMain = 0;
};

// The test server with a handshake stage and a queue stage, filled with area 3, queue 9 and agent
// 7 before it starts, so a client finds them as soon as it enters.
struct Server {
    Server()
        : handshake(std::make_shared<videoserver::HandshakeStage>(videoserver::HandshakeOptions{})),
          queue(std::make_shared<videoserver::QueueStage>())
    {
        videoserver::Options o;
        // Longer than a single 20-second wait in these tests, so a quiet link isn't closed during
        // one.
        o.idleTimeout = 60s;
        server = std::make_unique<videoserver::VideoServer>(o);
        server->addStage(handshake);
        server->addStage(queue);
        // One area with a queue and an agent.
        CServiceQueueCenter& c = queue->center();
        sp<CObjectBase> area = c.CreateObject(OBJECT_TYPE_AREA, 3);
        // The length is that of the text without its NUL: 10 for "front desk", and 8 for
        // "accounts" below.
        area->SetValue(OBJECT_INFO_NAME, "front desk", 10);
        uint32_t seven = 7;
        area->SetValue(OBJECT_INFO_VALUE, &seven, 4);
        auto* a = static_cast<CAreaObject*>(area.get());
        sp<CObjectBase> q = a->CreateChildObject(OBJECT_TYPE_QUEUE, 9);
        q->SetValue(OBJECT_INFO_NAME, "accounts", 8);
        a->CreateChildObject(OBJECT_TYPE_AGENT, 7);
        // Runs after both children exist, so that the area's counts include them.
        a->Recount();
    }
    // Gives the id of the first TCP link in the trace, or 0 if none opens within 20 seconds.
    int TcpLink()
    {
        int id = 0;
        server->waitForTrace(
            [&](const std::vector<TraceEntry>& t) {
                for (const auto& e : t)
                    if (e.kind == TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp) {
                        id = e.linkId;
                        return true;
                    }
                return false;
            },
            20s);
        return id;
    }
    std::shared_ptr<videoserver::HandshakeStage> handshake;
    std::shared_ptr<videoserver::QueueStage> queue;
    std::unique_ptr<videoserver::VideoServer> server;
};

TEST(ObjectLoopback, EnterAnAreaAndAQueueOfTheTestServer)
{
    // Declared before the client and so destroyed after it.
    Server s;
    ASSERT_TRUE(s.server->start());
    Client c;
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    ASSERT_TRUE(c.peers.waitForCall("OnConnect(0)"));
    const int link = s.TcpLink();
    // Ties the link to the user before the manager sends its first command over it.
    s.queue->bind(link, kUser);
    // Start hands the callbacks to the centre, so it comes before any command is sent.
    c.manager.Start(0);
    c.manager.SetLocalUser(kUser, "bob", 0);

    // A result of 0 covers the sending; the server's answer arrives later as events.
    ASSERT_EQ(c.manager.ObjectControl(OBJECT_TYPE_AREA, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(c.WaitEvent("4/3:402(0)"));
    ASSERT_TRUE(c.WaitEvent("4/3:401(0)"));
    uint32_t ids[8];
    // Capacity on the way in, number of ids on the way out, so it is set back to 8 before each
    // call.
    uint32_t count = 8;
    ASSERT_EQ(c.manager.GetObjectIdList(OBJECT_TYPE_AREA, ids, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 3u);
    count = 8;
    ASSERT_EQ(c.manager.GetObjectIdList(OBJECT_TYPE_QUEUE, ids, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 9u);
    count = 8;
    ASSERT_EQ(c.manager.GetObjectIdList(OBJECT_TYPE_AGENT, ids, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 7u);
    char name[64] = {};
    ASSERT_EQ(c.manager.GetValue(OBJECT_TYPE_AREA, 3, OBJECT_INFO_NAME, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "front desk");
    EXPECT_EQ(c.Int(OBJECT_TYPE_AREA, 3, OBJECT_INFO_VALUE), 7u);
    // The one guest is this user, counted by the server on entering.
    EXPECT_EQ(c.Int(OBJECT_TYPE_AREA, 3, AREA_INFO_GUESTCOUNT), 1u);
    EXPECT_EQ(c.Int(OBJECT_TYPE_AREA, 3, AREA_INFO_QUEUECOUNT), 1u);
    ASSERT_EQ(c.manager.GetValue(OBJECT_TYPE_QUEUE, 9, OBJECT_INFO_NAME, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "accounts");

    // Queue enter: the enter result and the position.
    ASSERT_EQ(c.manager.ObjectControl(OBJECT_TYPE_QUEUE, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(c.WaitEvent("5/9:502(0)"));
    // Positions count from 0: the user is first in a queue of length 1.
    EXPECT_EQ(c.Int(OBJECT_TYPE_QUEUE, 9, QUEUE_INFO_POSITION), 0u);
    EXPECT_EQ(c.Int(OBJECT_TYPE_QUEUE, 9, QUEUE_INFO_LENGTH), 1u);

    // A command 19 in another user's name changes nothing.
    std::vector<uint8_t> forged(OBJECT_PACK_BUF_LEN);
    forged.resize(BuildObjectIntProperty(forged.data(), static_cast<uint32_t>(forged.size()), OBJECT_TYPE_CLIENTUSER,
                                         kUser, OBJECT_INFO_FLAGS, OBJECT_FLAG_AGENT));
    s.server->withLink(link, [&](CProtocolBase& l) {
        // Sender 5 is what must get the packet refused; its content is well formed and names this
        // client's own user.
        l.SendUserDefine(5, kUser, 19, 0, 0, static_cast<uint16_t>(forged.size()), forged.data());
    });

    // An agent takes the user: 505 with 751 (after the forged packet on the
    // same link).
    ASSERT_TRUE(s.queue->popFirstUser(*s.server, link, 9));
    ASSERT_TRUE(c.WaitEvent("5/9:505(751)"));
    EXPECT_EQ(c.Int(OBJECT_TYPE_QUEUE, 9, QUEUE_INFO_POSITION), 0xFFFFFFFFu);
    // Still 0, so the agent flag was not applied. The check means something because the 505 event
    // followed that packet on the same link, so the packet had already been handled.
    EXPECT_EQ(c.Int(OBJECT_TYPE_CLIENTUSER, kUser, OBJECT_INFO_FLAGS), 0u);

    // Leave the area: 405 and the members cleared.
    ASSERT_EQ(c.manager.ObjectControl(OBJECT_TYPE_AREA, 3, OBJECT_CTRL_USERLEAVE, 0, 0, 0, 0, nullptr), 0);
    ASSERT_TRUE(c.WaitEvent("4/3:405(0)"));
    count = 8;
    ASSERT_EQ(c.manager.GetObjectIdList(OBJECT_TYPE_QUEUE, ids, &count), 0);
    // Asking for an empty list succeeds with a count of 0; it is not an error.
    EXPECT_EQ(count, 0u);

    // The events came in the server's order.
    std::vector<std::string> ev = c.Events();
    // Position of the first match. An event that is missing gives the list's size, which makes a
    // comparison fail when it is on the left.
    auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    EXPECT_LT(at("4/3:401(0)"), at("4/3:402(0)"));
    EXPECT_LT(at("4/3:402(0)"), at("5/9:502(0)"));
    EXPECT_LT(at("5/9:502(0)"), at("5/9:505(751)"));
    EXPECT_LT(at("5/9:505(751)"), at("4/3:405(0)"));
    // No notification was handled outside the main thread.
    EXPECT_EQ(c.offMain, 0);
    // The client's destructor stops the manager again, which then just releases.
    c.manager.Stop();
    s.server->stop();
}

}  // namespace
