// The protocol centre over the real network centre against the video test
// server: a test engine plays the control centre's events 2 (link up: send
// the hello), 3 and 8 (received data to the protocol centre).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/network/testsupport/RecordingUserHost.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/nat_stage.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/video_server.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using videoserver::HandshakeFault;
using videoserver::HandshakeOptions;
using videoserver::HandshakeStage;
using videoserver::RelayStage;
using videoserver::TraceEntry;
using videoserver::VideoServer;

// Runs real clients against a video server inside the test process, over loopback sockets, and
// checks both ends: the calls recorded at the client and the packet trace kept by the server. In a
// client, received data goes from the engine's event to the protocol centre, and replies leave
// through the sender and the network centre. The direct-channel tests put another handler and
// other links in place, with a user object and a timer thread for each side. Work happens on other
// threads, so a test first waits for a call, a packet or a keep-alive round trip and only then
// compares.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

using nettest::WaitUntil;

// One client: engine, network centre, protocol centre and its stand-ins.
struct Client {
    // Links and event handler are in place before Connect starts the network, so the first event
    // already finds a complete client. The handler captures this, which ties it to the object's
    // address.
    explicit Client(uint32_t userId)
    {
        peers.localUserId = userId;
        // Both test users get a place in the table whichever of them this client is, so
        // subscriptions can be recorded in either direction.
        room.InitTables(4);
        room.SetSiteUser(1001, 0);
        room.SetSiteUser(2002, 1);
        subs.SetDebugInfo(&log.log);
        net.SetEventEngine(&engine);
        net.SetLocalBindAddr(kLoopback);
        centre.SetLinks(pctest::RecordingClientLinks(peers, sender, room, extra, subs, log.log));
        engine.onEvent = [this](const nettest::Event& e) {
            if (e.kind == CONTROL_EVENT_RECVDATA)
                centre.OnReceiveDataEvent(e.data.data(), static_cast<uint32_t>(e.data.size()));
            else if (e.kind == CONTROL_EVENT_LINKCONNECT && e.p1 == 1)
                centre.SendConnectRequest(HELLO_VALUE, 0, nullptr);
        };
    }
    // Stops the network and then the engine before any member is destroyed. The event handler uses
    // centre, which is declared last and would otherwise be gone first while events could still
    // arrive.
    ~Client()
    {
        net.StopNetworkEngine();
        engine.StopAsyncEngine();
    }
    // True only means that the engine started and the socket was created. The handshake runs
    // afterwards, so callers wait for OnConnect.
    bool Connect(uint16_t port)
    {
        if (net.StartNetworkEngine() != 1) return false;
        return net.CreateSocket(kLoopback, port, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, nullptr) == 1;
    }

    pctest::CapturingLog log;
    pctest::CRecordingPeers peers;
    nettest::CRecordingEngine engine;
    CNetworkCenter net;
    // Holds a reference to net and therefore comes after it.
    CNetworkCenterSender sender{net};
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    CProtocolCenter centre;
};

struct Server {
    // The stages are shared with the server, so a test can set them up and question them while the
    // server runs.
    explicit Server(HandshakeOptions options = {}, videoserver::RelayOptions relayOptions = {})
        : handshake(std::make_shared<HandshakeStage>(options)), relay(std::make_shared<RelayStage>(relayOptions)),
          nat(std::make_shared<videoserver::NatPortStage>())
    {
        videoserver::Options o;
        // Longer than the 20 second trace waits below, so a quiet link is not dropped while a test
        // waits on it.
        o.idleTimeout = 60s;
        server = std::make_unique<VideoServer>(o);
        server->addStage(handshake);
        server->addStage(relay);
        server->addStage(nat);
    }
    bool Start() { return server->start(); }
    // The n-th TCP link (from 0), once it is open.
    int TcpLink(size_t n)
    {
        // Stays 0 when no such link opens in time. Links count in the order they opened, so a test
        // with two clients asks for the first link before it connects the second.
        int id = 0;
        server->waitForTrace(
            [&](const std::vector<TraceEntry>& t) {
                size_t k = 0;
                for (const auto& e : t) {
                    // The counter moves only when the two tests before it hold, because && stops
                    // at the first false one. With a TCP, a UDP and another TCP link in the trace,
                    // n = 1 picks the third entry.
                    if (e.kind == TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp &&
                        k++ == n) {
                        id = e.linkId;
                        return true;
                    }
                }
                return false;
            },
            20s);
        return id;
    }
    // Waits for a packet of (type, sub) at the depth on the link matching pred.
    bool WaitPacket(int link, uint8_t type, uint8_t sub, const std::function<bool(const Bytes&, int)>& pred = nullptr)
    {
        // Looks through the whole trace, so a packet that came before the call counts as well. A
        // test that needs a new packet has to tell it apart through pred.
        return server->waitForTrace(
            [&](const std::vector<TraceEntry>& t) {
                for (const auto& e : t)
                    if (e.kind == TraceEntry::Kind::Packet && e.linkId == link && e.type == type &&
                        e.subType == sub && (!pred || pred(e.bytes, e.depth)))
                        return true;
                return false;
            },
            20s);
    }
    // A keep-alive from the server, and the client's answer back: everything
    // the server sent before it has been handled by the client.
    bool RoundTrip(int link)
    {
        // Counted before the keep-alive goes out. Counted afterwards, a quick answer could already
        // be included and the wait would then run out.
        size_t before = CountPackets(link, 1, 9);
        server->withLink(link, [](CProtocolBase& l) { l.SendKeepAlive(); });
        return server->waitForTrace(
            [&](const std::vector<TraceEntry>& t) { return Count(t, link, 1, 9) > before; }, 20s);
    }
    size_t CountPackets(int link, uint8_t type, uint8_t sub) { return Count(server->trace(), link, type, sub); }
    static size_t Count(const std::vector<TraceEntry>& t, int link, uint8_t type, uint8_t sub)
    {
        // Each comparison adds 1 for a match and 0 otherwise.
        size_t n = 0;
        for (const auto& e : t)
            n += e.kind == TraceEntry::Kind::Packet && e.linkId == link && e.type == type && e.subType == sub;
        return n;
    }

    std::shared_ptr<HandshakeStage> handshake;
    std::shared_ptr<RelayStage> relay;
    std::shared_ptr<videoserver::NatPortStage> nat;
    std::unique_ptr<VideoServer> server;
};

TEST(ProtocolCenterLoopback, HandshakeReachesOnConnect)
{
    Server s;
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    ASSERT_TRUE(c.peers.waitForCall("OnConnect("));
    auto calls = c.peers.calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"SetChallengeReceived()", "SetConnected(1)", "OnConnect(0)"}));
    EXPECT_TRUE(s.handshake->connected(s.TcpLink(0)));
    // The version is handled after OnConnect(0), so waiting for that call is not enough for the
    // log line checked next.
    ASSERT_TRUE(s.RoundTrip(s.TcpLink(0)));
    EXPECT_EQ(c.log.count("Server version: V6.1(Build Time:"), 1u);
}

// Each fault breaks off the handshake at a different step, and the expected calls show how far the
// client got. The version line appears only when the handshake went through.
TEST(ProtocolCenterLoopback, FaultModes)
{
    struct Case {
        const char* name;
        HandshakeOptions options;
        std::vector<std::string> calls;
        size_t logLines;  // lines about the version
    };
    std::vector<Case> cases;
    // A reason of -1 goes with the cases that are not about closing. The error code is used by the
    // two error cases and is 0 otherwise.
    auto add = [&](const char* name, HandshakeFault fault, int16_t code, int reason,
                   std::vector<std::string> calls, size_t logLines) {
        HandshakeOptions o;
        o.fault = fault;
        o.errorCode = code;
        o.closeReason = reason;
        cases.push_back({name, o, std::move(calls), logLines});
    };
    add("silence", HandshakeFault::Silence, 0, -1, {}, 0);
    // The error takes the place of the challenge, so SetChallengeReceived is not called and the
    // code 12 goes straight to OnConnect.
    add("challenge error", HandshakeFault::ChallengeError, 12, -1, {"OnConnect(12)"}, 0);
    // The challenge has been passed by then, so the refusal is also reported as SetConnected(0)
    // ahead of OnConnect(9).
    add("result error", HandshakeFault::ResultError, 9, -1, {"SetChallengeReceived()", "SetConnected(0)", "OnConnect(9)"}, 0);
    add("close reason", HandshakeFault::None, 0, 6,
        {"SetChallengeReceived()", "SetConnected(1)", "OnConnect(0)", "SetLinkCloseReason(6)"}, 1);
    for (const Case& k : cases) {
        Server s(k.options);
        ASSERT_TRUE(s.Start());
        Client c(1001);
        ASSERT_TRUE(c.Connect(s.server->tcpPort()));
        const int link = s.TcpLink(0);
        // The hello has to reach the server first. Otherwise the silent case could pass simply
        // because nothing had been sent yet.
        ASSERT_TRUE(s.WaitPacket(link, 1, 1)) << k.name;
        // There is no last call to wait for when none is expected, and back() on an empty vector
        // is undefined. The round trip also shows that the client answers keep-alives without a
        // finished handshake.
        if (k.calls.empty()) {
            ASSERT_TRUE(s.RoundTrip(link)) << k.name;
        } else {
            ASSERT_TRUE(c.peers.waitForCall(k.calls.back())) << k.name;
        }
        // Gives a call too many time to show up before the exact comparison.
        ASSERT_TRUE(s.RoundTrip(link)) << k.name;
        EXPECT_EQ(c.peers.calls(), k.calls) << k.name;
        EXPECT_EQ(c.log.count("Server version:"), k.logLines) << k.name;
    }
}

TEST(ProtocolCenterLoopback, OldServerVersionStopsTheEngine)
{
    HandshakeOptions o;
    o.fault = HandshakeFault::OldVersion;
    Server s(o);
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    // The wait names the code because OnConnect(0) comes first: the connection succeeds, and only
    // the version that follows makes the client close it and report 107.
    ASSERT_TRUE(c.peers.waitForCall("OnConnect(107)"));
    EXPECT_EQ(c.peers.calls(), (std::vector<std::string>{"SetChallengeReceived()", "SetConnected(1)", "OnConnect(0)",
                                                         "SetLinkCloseReason(0)", "OnConnect(107)"}));
    EXPECT_EQ(c.log.count("Server version: V4.0"), 1u);
    EXPECT_EQ(c.log.count("The current server version is too low, at least version 5.0"), 1u);
    // Nothing in the test stopped the network centre, so the client did it itself on the low
    // version.
    EXPECT_FALSE(c.net.IsRunning());
}

TEST(ProtocolCenterLoopback, KeepAlivesAndLinkTestsBothWays)
{
    Server s;
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    ASSERT_TRUE(c.peers.waitForCall("OnConnect(0)"));
    const int link = s.TcpLink(0);
    ASSERT_TRUE(s.RoundTrip(link));
    // The server tests the link: the client echoes it.
    s.server->withLink(link, [](CProtocolBase& l) { l.SendLinkTest(0xFFFFFFFFu, 1001, 77, 0, 0); });
    // The echo comes back with the server still as source and 1001 as target. The fields are not
    // swapped, and the 77 at offset 13 is unchanged.
    EXPECT_TRUE(s.WaitPacket(link, 1, 65, [](const Bytes& b, int) {
        return ReadU32(b.data() + 5) == 0xFFFFFFFFu && ReadU32(b.data() + 9) == 1001 && ReadU32(b.data() + 13) == 77;
    }));
    EXPECT_TRUE(c.peers.waitForCall("SetLinkAliveTick()"));
    // The client tests the link: the server echoes it.
    c.centre.SendLinkTest(1001, 0xFFFFFFFFu, 55, 0, 0);
    // Source 1001 tells the client's own test apart from its echo of the server's test, which is
    // already in the trace.
    EXPECT_TRUE(s.WaitPacket(link, 1, 65, [](const Bytes& b, int) { return ReadU32(b.data() + 5) == 1001; }));
    EXPECT_TRUE(s.RoundTrip(link));
    // The client's echo of the server's test also reached the server. The count of 1 shows that
    // only the client's own test was echoed and that the two ends do not bounce packets for ever.
    EXPECT_EQ(s.handshake->echoes(link), 1);
}

TEST(ProtocolCenterLoopback, LinkTestStopLeavesTestsUnanswered)
{
    HandshakeOptions o;
    o.fault = HandshakeFault::LinkTestStop;
    Server s(o);
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    ASSERT_TRUE(c.peers.waitForCall("OnConnect(0)"));
    const int link = s.TcpLink(0);
    c.centre.SendLinkTest(1001, 0xFFFFFFFFu, 55, 0, 0);
    // The test must have arrived before the missing echo means anything. The round trip after it
    // leaves the server time for an answer.
    ASSERT_TRUE(s.WaitPacket(link, 1, 65));
    ASSERT_TRUE(s.RoundTrip(link));
    EXPECT_EQ(s.handshake->echoes(link), 0);
}

TEST(ProtocolCenterLoopback, ChecksumModeInTheServersTrace)
{
    HandshakeOptions o;
    o.checksumMode = true;
    Server s(o);
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    // Waits for the server information rather than for OnConnect, as the checksum mode is checked
    // directly afterwards.
    ASSERT_TRUE(c.peers.waitForCall("OnReceiveServerInfo("));
    EXPECT_TRUE(c.centre.IsCheckSumOn());
    const int link = s.TcpLink(0);
    ASSERT_TRUE(s.RoundTrip(link));
    // Depth 1 means that the keep-alive answer arrived inside another packet and not bare on the
    // link.
    EXPECT_TRUE(s.WaitPacket(link, 1, 9, [](const Bytes&, int depth) { return depth == 1; }));
    EXPECT_GE(s.CountPackets(link, 1, 81), 1u);
    // A 1495-byte user message reaches the server whole.
    Bytes data(1495 - 27, 'q');
    // The packet adds 27 bytes around the data, so 1468 bytes of data make the 1495 the server has
    // to see.
    ASSERT_EQ(c.centre.SendUserMessage(1106, 1, 2, 3, 4, data.data(), static_cast<uint32_t>(data.size()), 0, 0), 0);
    EXPECT_TRUE(s.WaitPacket(link, 1, 22, [](const Bytes& b, int) { return b.size() == 1495; }));
    // The trace holds all the server read on the link, so a single packet it could not take would
    // show up here.
    for (const auto& e : s.server->trace()) EXPECT_NE(e.kind, TraceEntry::Kind::ProtocolError) << e.text();
}

TEST(ProtocolCenterLoopback, ServerMessagesReachTheirCalls)
{
    Server s;
    ASSERT_TRUE(s.Start());
    Client c(1001);
    ASSERT_TRUE(c.Connect(s.server->tcpPort()));
    ASSERT_TRUE(c.peers.waitForCall("OnConnect(0)"));
    const int link = s.TcpLink(0);
    // Written byte by byte: after three leading bytes comes a 16-bit length, low byte first, then
    // the payload. Here the length is 6, made up of a 16-bit 0 and E9 03 00 00, which is 0x3E9 or
    // user 1001.
    const Bytes login = {1, 1, 6, 6, 0, 0, 0, 0xE9, 0x03, 0, 0};
    // The length 10 covers 7 and 3 in four bytes each and a 16-bit 0, the three values OnEnterRoom
    // reports.
    const Bytes enter = {1, 2, 2, 10, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0, 0};
    const Bytes online = {1, 2, 6, 4, 0, 2, 0, 0, 0};
    for (const Bytes& b : {login, enter, online}) ASSERT_TRUE(s.server->sendRaw(link, b));
    // Packets on one TCP link are handled in order. Once the last one has had its effect the first
    // two have had theirs, so they are checked without waiting.
    ASSERT_TRUE(c.peers.waitForCall("OnReceiveOnlineUser(2)"));
    EXPECT_TRUE(c.peers.hasCall("OnLoginSystem(1001,0)"));
    EXPECT_TRUE(c.peers.hasCall("OnEnterRoom(7,3,0)"));
}

TEST(ProtocolCenterLoopback, TextBufferAndSubscriptionRelayedBetweenTwoClientsWithTheSourceStamped)
{
    Server s;
    ASSERT_TRUE(s.Start());
    Client a(1001), b(2002);
    ASSERT_TRUE(a.Connect(s.server->tcpPort()));
    ASSERT_TRUE(a.peers.waitForCall("OnConnect(0)"));
    // Fetched before the second client connects, so link 0 certainly belongs to A.
    const int linkA = s.TcpLink(0);
    ASSERT_TRUE(b.Connect(s.server->tcpPort()));
    ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
    const int linkB = s.TcpLink(1);
    // Ties each link to a user in room 7. The relay needs this to find the target and to know
    // which source to stamp, so it comes before the first message.
    s.relay->bind(linkA, 1001, 7);
    s.relay->bind(linkB, 2002, 7);
    // The packet claims to come from 3003; the server stamps 1001.
    const char text[] = "verified";
    // The length leaves out the closing zero of the array.
    a.centre.SendTextMessage(7, 3003, 2002, 0, text, sizeof(text) - 1);
    ASSERT_TRUE(b.peers.waitForCall("OnTextMessageCallBack("));
    EXPECT_TRUE(b.peers.hasCall("OnTextMessageCallBack(1001,2002,0,verified)"));
    const uint8_t buf[] = {0xCA, 0xFE};
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(CProtocolBase::BuildTransBuffer(3003, 2002, buf, sizeof(buf), &pack, &len), 1);
    a.centre.SendBuf(pack, len, 0, 0);
    CProtocolBase::ReleasePackBuf(pack);
    ASSERT_TRUE(b.peers.waitForCall("OnTransBufferCallBack("));
    EXPECT_TRUE(b.peers.hasCall("OnTransBufferCallBack(1001,cafe)"));
    // A subscribes to B's audio and video; B answers, both relayed.
    a.centre.SendUserDefine(3003, 2002, 7, 6, 41, 0, nullptr);
    // The log line at A comes at the end of the whole exchange. By then B has handled the request,
    // so its room flags can be read without a further wait.
    ASSERT_TRUE(WaitUntil([&] { return a.log.count("Subscript result:") > 0; }));
    EXPECT_EQ(a.log.count("Subscript result: src(2002), tar(1001), error(23), ttl(42)"), 1u);
    // The requester comes first: 1001 receives from 2002.
    EXPECT_EQ(b.room.IsRecvAudio(1001, 2002), 1);
    EXPECT_EQ(b.room.IsRecvVideo(1001, 2002), 1);
    // Nothing came back to the sender.
    ASSERT_TRUE(s.RoundTrip(linkA));
    EXPECT_FALSE(a.peers.hasCall("OnTextMessageCallBack("));
    // The text, the buffer, the subscription request and its answer make four.
    EXPECT_EQ(s.relay->relayed(), 4);
}

// The direct-channel exchange goes through the server to its target with the
// source stamped, and drives the target's user object.
TEST(ProtocolCenterLoopback, DirectChannelExchangeRelayedToTheTargetsUserObject)
{
    // Knows only user 1001, so an exchange that kept the claimed source 3003 would find no user
    // object and the wait below would fail.
    struct Users : IClientUserMap {
        CClientUser* GetClientUser(uint32_t userId) override { return userId == 1001 ? user : nullptr; }
        uint32_t GetLocalP2PPolicy() override { return 1; }
        uint32_t GetServerIp() override { return kLoopback; }
        CClientUser* user = nullptr;
    };
    Server s;
    ASSERT_TRUE(s.Start());
    Client a(1001), b(2002);
    nettest::CRecordingUserHost host;
    host.localUserId = 2002;
    host.net = &b.net;
    // This is B's object for client A. Its host works with B's network centre and has 2002 as the
    // local user.
    CClientUser userA(&host, 1001);
    Users users;
    users.user = &userA;
    ProtocolCenterLinks links;
    links.control = &b.peers;
    links.network = &b.sender;
    links.users = &users;
    links.log = &b.log.log;
    // Replaces the links set in the client's constructor. It is done before Connect, while no
    // packet can be on its way to the centre.
    b.centre.SetLinks(links);
    ASSERT_TRUE(a.Connect(s.server->tcpPort()));
    ASSERT_TRUE(a.peers.waitForCall("OnConnect(0)"));
    const int linkA = s.TcpLink(0);
    ASSERT_TRUE(b.Connect(s.server->tcpPort()));
    ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
    const int linkB = s.TcpLink(1);
    s.relay->bind(linkA, 1001, 7);
    s.relay->bind(linkB, 2002, 7);
    // A claims to be 3003; the server stamps 1001, so B's object for 1001 takes it.
    uint8_t address[6];
    // Four bytes of address and two of port make the length 6 given in the exchange.
    WriteU32(address, 0x7F000001);
    WriteU16(address + 4, 7777);
    a.centre.SendP2PExchange(7, 3003, 2002, P2P_EXCHANGE_REQUEST, P2P_CHANNEL_UDP, 0, 6, address);
    // Runs through A's centre, the server and B's centre on their own threads, hence the wait on
    // the final state.
    ASSERT_TRUE(WaitUntil([&] { return userA.GetChannelState(P2P_CHANNEL_UDP).wPeerPort == 7777; }));
    EXPECT_EQ(userA.GetChannelState(P2P_CHANNEL_UDP).dwPeerIp, 0x7F000001u);
    EXPECT_NE(userA.GetNextAttempt(P2P_CHANNEL_UDP), P2P_NO_TICK) << "a passive start is scheduled";
    EXPECT_FALSE(userA.IsActiveSide());
    userA.Reset(P2P_NO_USER);
}

// One side of a direct channel: the user object for the other client, a host
// that sends through this client's protocol centre, the control loop's rows
// for events 4 to 7, and a timer thread running OnTimer every 100 ms.
struct DirectSide : nettest::CRecordingUserHost, IClientUserMap {
    // Takes over a client by replacing both its links and its event handler, so it has to be built
    // before Connect. From then on the client's events run into this object.
    DirectSide(Client& c, uint32_t local, uint32_t peer) : client(c), user(this, peer), peerId(peer)
    {
        localUserId = local;
        roomId = 7;
        net = &c.net;
        ProtocolCenterLinks links;
        links.control = &c.peers;
        links.network = &c.sender;
        links.users = this;
        links.callbacks = &c.peers;
        links.log = &c.log.log;
        c.centre.SetLinks(links);
        c.engine.onEvent = [this](const nettest::Event& e) { OnEvent(e); };
    }
    // The timer is joined first because it uses user. Network and engine are stopped here as well,
    // not only in the client's destructor: this object is declared after the client and goes
    // first, while the client's handler still points to it.
    ~DirectSide()
    {
        Stop();
        client.net.StopNetworkEngine();
        client.engine.StopAsyncEngine();
    }
    void OnEvent(const nettest::Event& e)
    {
        uint8_t* pack = nullptr;
        uint32_t len = 0;
        // For the NAT, connect and accept events p2 is the socket the packet goes out on. For the
        // close event it holds kind flags, and sock is not used.
        const int sock = static_cast<int>(e.p2);
        switch (e.kind) {
        case CONTROL_EVENT_RECVDATA:
            client.centre.OnReceiveDataEvent(e.data.data(), static_cast<uint32_t>(e.data.size()));
            break;
        case CONTROL_EVENT_LINKCONNECT:
            if (e.p1 == 1) client.centre.SendConnectRequest(HELLO_VALUE, 0, nullptr);
            break;
        case CONTROL_EVENT_NATCONNECT:
            // A NAT-mapping socket is ready: ask the server for its public
            // address; a mapping connection that failed moves the procedure on.
            if (e.p1 == 0) {
                user.ContinueP2PConnect(P2P_CHANNEL_TCP);
            } else if (CProtocolBase::BuildP2PLogin(localUserId, peerId, 0, 0, &pack, &len)) {
                // Goes out on the very socket that was opened, because a NAT assigns its public
                // port to that local socket and another one would get a different answer.
                client.net.QueueSendBuf(sock, pack, len, ROUTE_ANSWER_SIGNAL, 0, 0);
            }
            break;
        case CONTROL_EVENT_P2PCONNECT:
            // The probe carries the local tick count and is sent on the new socket itself, not
            // through the server.
            if (CProtocolBase::BuildP2PProbe(roomId, localUserId, peerId, GetTickCount(), &pack, &len))
                client.net.QueueSendBuf(sock, pack, len, ROUTE_ANSWER_SIGNAL, 0, 0);
            break;
        case CONTROL_EVENT_SOCKETACCEPT:
            if (CProtocolBase::BuildP2PWelcome(localUserId, "welcome login derodud user", &pack, &len))
                client.net.QueueSendBuf(sock, pack, len, ROUTE_ANSWER_SIGNAL, 0, 0);
            break;
        case CONTROL_EVENT_P2PCLOSE:
            // Events about other users are ignored. The TCP flag in p2 decides which of the two
            // channels is closed.
            if (e.p1 == peerId) user.CloseP2PChannel((e.p2 & NET_SOCKET_TCP) ? P2P_CHANNEL_TCP : P2P_CHANNEL_UDP);
            break;
        default: break;
        }
        // Common to all cases. Those that built nothing arrive here with pack still null.
        CProtocolBase::ReleasePackBuf(pack);
    }
    void StartTimer()
    {
        // The thread checks stop before each run. The flag is not set back anywhere, so a side can
        // be started once and not again after Stop.
        timer = std::thread([this] {
            while (!stop.load()) {
                user.OnTimer();
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    void Stop()
    {
        // Can be called more than once, as the second call finds nothing to join. The tests rely
        // on this when they stop a side that its destructor stops again.
        stop = true;
        if (timer.joinable()) timer.join();
    }
    // The user's control events go to this client's control loop.
    void PostControlEvent(uint32_t kind, uint32_t p1, uint32_t p2) override
    {
        // Recorded first for the test to read, then handed to the engine, which brings it back
        // through OnEvent like an event from the network.
        nettest::CRecordingUserHost::PostControlEvent(kind, p1, p2);
        client.engine.DeliverAsyncMessage(kind, p1, p2, 0, 0, 0, 0, nullptr, 0);
    }
    // IClientUserHost sends, through the protocol centre.
    int SendDataUDP(const uint8_t* d, uint32_t n, uint32_t ip, uint32_t port) override
    {
        return client.centre.SendDataUDP(d, n, peerId, ip, port);
    }
    int SendDataTCP(const uint8_t* d, uint32_t n, uint32_t userId) override { return client.centre.SendDataTCP(d, n, userId); }
    int SendDataP2PTCP(const uint8_t* d, uint32_t n, uint32_t userId) override
    {
        return client.centre.SendDataP2PTCP(d, n, userId);
    }
    int SendDataP2PUDP(const uint8_t* d, uint32_t n, uint32_t userId) override
    {
        return client.centre.SendDataP2PUDP(d, n, userId);
    }
    int SendP2PExchange(uint32_t room, uint32_t src, uint32_t dst, uint32_t kind, uint32_t channel, const uint8_t* data,
                        uint32_t length) override
    {
        // The argument order differs between the two interfaces: the host passes data before
        // length, the centre expects length before data, with an extra 0 in front.
        return client.centre.SendP2PExchange(room, src, dst, kind, channel, 0, length, data);
    }
    // IClientUserMap
    CClientUser* GetClientUser(uint32_t id) override { return id == peerId ? &user : nullptr; }
    uint32_t GetLocalP2PPolicy() override { return localPolicy; }
    uint32_t GetServerIp() override { return kLoopback; }

    Client& client;
    CClientUser user;
    uint32_t peerId;
    // Written by the test's thread and read by the timer thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread timer;
};

// Opens the client's accepting TCP socket and local UDP socket; their ports.
bool OpenLocalSockets(Client& c, uint32_t* tcpPort, uint32_t* udpPort)
{
    // Port 0 lets the system choose a free port, so that several clients fit on one machine. The
    // chosen ports are read back below.
    if (c.net.CreateSocket(0, 0, NET_KIND_TCP_LISTEN, kNoUser, 0, 0, 0, nullptr) != 1) return false;
    if (c.net.CreateSocket(0, 0, NET_KIND_LOCAL_UDP, kNoUser, 0, 0, 0, nullptr) != 1) return false;
    *tcpPort = c.net.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNoUser);
    *udpPort = c.net.GetSocketLocalPort(NET_KIND_LOCAL_UDP, kNoUser);
    // A port of 0 means that the lookup found none, which counts as a failure.
    return *tcpPort != 0 && *udpPort != 0;
}

// Runs the same setup under both policies. With 0 the channels must stay down although both sides
// are prepared; with 1 both come up, carry data and close.
TEST(ProtocolCenterLoopback, DirectTcpAndUdpChannelsComeUpAndCarryData)
{
    for (uint32_t policy : {0u, 1u}) {
        SCOPED_TRACE(policy);
        Server s;
        ASSERT_TRUE(s.Start());
        Client a(1001), b(2002);
        DirectSide sa(a, 1001, 2002), sb(b, 2002, 1001);
        sa.localPolicy = sb.localPolicy = policy;
        ASSERT_TRUE(a.Connect(s.server->tcpPort()));
        ASSERT_TRUE(a.peers.waitForCall("OnConnect(0)"));
        const int linkA = s.TcpLink(0);
        ASSERT_TRUE(b.Connect(s.server->tcpPort()));
        ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
        uint32_t tcpA = 0, udpA = 0, tcpB = 0, udpB = 0;
        ASSERT_TRUE(OpenLocalSockets(a, &tcpA, &udpA));
        ASSERT_TRUE(OpenLocalSockets(b, &tcpB, &udpB));
        // The records go crosswise: the object at A describes user 2002 and so gets B's ports, and
        // the other way round. They are set before the timers start, as the attempts use them.
        sa.user.SetNetInfo(USER_NAT_RECORD{2002, {kLoopback, 0, 0}, static_cast<uint16_t>(tcpB),
                                           static_cast<uint16_t>(udpB), {}});
        sb.user.SetNetInfo(USER_NAT_RECORD{1001, {kLoopback, 0, 0}, static_cast<uint16_t>(tcpA),
                                           static_cast<uint16_t>(udpA), {}});
        for (DirectSide* side : {&sa, &sb}) {
            side->user.PrepareP2PConnect(P2P_CHANNEL_TCP, true);
            side->user.PrepareP2PConnect(P2P_CHANNEL_UDP, true);
            side->StartTimer();
        }
        // That nothing happens can only be shown by waiting. The pause of 1.5 seconds leaves room
        // for about 15 timer runs on each side.
        if (policy == 0) {
            // Nothing is opened; nothing comes up.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(sa.user.GetP2PConnectState(), 0u);
            EXPECT_EQ(sb.user.GetP2PConnectState(), 0u);
            EXPECT_EQ(a.net.FindSocket(2002, NET_KIND_USER_TCP, false), 0);
            continue;
        }
        // The state is 3 with both channels up and 0 with none. The notice checked next carries
        // the same number after the peer's id.
        ASSERT_TRUE(WaitUntil([&] { return sa.user.GetP2PConnectState() == 3 && sb.user.GetP2PConnectState() == 3; }));
        const auto notices = sa.Take();
        EXPECT_NE(std::find(notices.begin(), notices.end(), "notify 1238 2002 3"), notices.end());
        // Data over each channel reaches the peer, not the server.
        const uint8_t data[] = {0xCA, 0xFE};
        uint8_t* pack = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(CProtocolBase::BuildTransBuffer(1001, 2002, data, sizeof(data), &pack, &len), 1);
        // The UDP copy is awaited before the TCP copy is sent. A count of two identical calls then
        // shows that both channels delivered.
        EXPECT_NE(a.centre.SendDataP2PUDP(pack, len, 2002), 0);
        ASSERT_TRUE(WaitUntil([&] { return b.peers.hasCall("OnTransBufferCallBack(1001,cafe)"); }));
        EXPECT_NE(a.centre.SendDataP2PTCP(pack, len, 2002), 0);
        ASSERT_TRUE(WaitUntil([&] {
            size_t n = 0;
            for (const auto& c : b.peers.calls()) n += c == "OnTransBufferCallBack(1001,cafe)";
            return n == 2;
        }));
        CProtocolBase::ReleasePackBuf(pack);
        // Link tests every second are echoed over both channels: delay samples.
        EXPECT_TRUE(WaitUntil([&] {
            return sa.user.GetDelaySamples(P2P_CHANNEL_TCP).size() >= 2 &&
                   sa.user.GetDelaySamples(P2P_CHANNEL_UDP).size() >= 2;
        }));
        // The round trip makes sure that what A had sent to the server before is in the trace, so
        // a count of 0 means the buffers did not go that way.
        ASSERT_TRUE(s.RoundTrip(linkA));
        EXPECT_EQ(s.CountPackets(linkA, 3, 2), 0u);
        // The user leaves: its channels close with every socket of the user.
        sa.Stop();
        // The timer has been stopped just before, so no run of OnTimer can meet the reset or start
        // a new attempt after it.
        sa.user.Reset(P2P_NO_USER);
        EXPECT_EQ(a.net.FindSocket(2002, 0, false), 0);
        const auto after = sa.Take();
        EXPECT_NE(std::find(after.begin(), after.end(), "notify 1238 2002 0"), after.end());
    }
}

// The local port of a socket of the network centre (its handle is the
// descriptor).
uint16_t LocalPortOf(int sock)
{
    sockaddr_in addr{};
    socklen_t n = sizeof(addr);
    // A failure gives 0, which differs from the announced port that the caller has already checked
    // to be nonzero.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &n) != 0) return 0;
    // The socket address holds the port in network byte order, while the announced port is a plain
    // number.
    return ntohs(addr.sin_port);
}

// The port of the last TCP exchange (2/12 kind 1 or 2) the server saw on the
// link; 0 when there was none.
uint16_t AnnouncedTcpPort(VideoServer& server, int link)
{
    // The loop runs to the end of the trace without a break, so a later exchange replaces an
    // earlier one.
    uint16_t port = 0;
    for (const auto& e : server.trace()) {
        if (e.kind != TraceEntry::Kind::Packet || e.linkId != link || e.type != 2 || e.subType != 12 ||
            e.bytes.size() < 37)
            continue;
        // The kind is at 17 and the channel at 21. The address data starts at 31 with four bytes
        // of IP, which puts the port at 35 and explains the minimum size of 37.
        const uint32_t kind = ReadU32(e.bytes.data() + 17);
        if ((kind == P2P_EXCHANGE_REQUEST || kind == P2P_EXCHANGE_ANSWER) &&
            ReadU32(e.bytes.data() + 21) == P2P_CHANNEL_TCP)
            port = ReadU16(e.bytes.data() + 35);
    }
    return port;
}

// The network records the server builds from each client's local addresses
// advertise ports nothing listens on: the direct attempts fail, and both
// channels come up through the NAT port answers, the relayed exchange and a
// punch.
TEST(ProtocolCenterLoopback, RefusedRecordPortsLeadThroughTheNatPortAndAPunch)
{
    videoserver::RelayOptions relayOptions;
    relayOptions.advertisedPort = 1;  // nothing listens there
    Server s({}, relayOptions);
    ASSERT_TRUE(s.Start());
    Client a(1001), b(2002);
    DirectSide sa(a, 1001, 2002), sb(b, 2002, 1001);
    for (DirectSide* side : {&sa, &sb}) {
        // The server's ports are needed because these sides ask it for their public ports once the
        // direct attempts have failed. The test with working records leaves them out.
        side->localPolicy = 1;
        side->serverTcpPort = s.server->tcpPort();
        side->serverUdpPort = s.server->udpPort();
    }
    ASSERT_TRUE(a.Connect(s.server->tcpPort()));
    ASSERT_TRUE(a.peers.waitForCall("OnConnect(0)"));
    const int linkA = s.TcpLink(0);
    ASSERT_TRUE(b.Connect(s.server->tcpPort()));
    ASSERT_TRUE(b.peers.waitForCall("OnConnect(0)"));
    const int linkB = s.TcpLink(1);
    s.relay->bind(linkA, 1001, 7);
    s.relay->bind(linkB, 2002, 7);
    uint32_t tcpA = 0, udpA = 0, tcpB = 0, udpB = 0;
    ASSERT_TRUE(OpenLocalSockets(a, &tcpA, &udpA));
    ASSERT_TRUE(OpenLocalSockets(b, &tcpB, &udpB));
    // Each side's local addresses come back to the other as its network record.
    a.centre.SendLocalAddress(kLoopback, 0, 0, static_cast<uint16_t>(tcpA), static_cast<uint16_t>(udpA));
    // The real ports go to the server, but the records it hands on carry the advertised port 1
    // instead, as the checks below confirm.
    b.centre.SendLocalAddress(kLoopback, 0, 0, static_cast<uint16_t>(tcpB), static_cast<uint16_t>(udpB));
    ASSERT_TRUE(WaitUntil([&] { return sa.user.GetNetInfo().wTcpPort != 0 && sb.user.GetNetInfo().wTcpPort != 0; }));
    for (DirectSide* side : {&sa, &sb}) {
        const USER_NAT_RECORD r = side->user.GetNetInfo();
        EXPECT_EQ(r.dwIpAddr[0], kLoopback);
        EXPECT_EQ(r.wTcpPort, 1);
        EXPECT_EQ(r.wUdpPort, 1);
    }
    // One side starts; the other answers the relayed request.
    sa.user.PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    sa.user.PrepareP2PConnect(P2P_CHANNEL_UDP, true);
    // Both timers run although only A was prepared, since B's object also needs its timer to act
    // on the request it receives.
    sa.StartTimer();
    sb.StartTimer();
    // Allows 60 seconds, because the direct attempts have to fail before the NAT port and the
    // exchange get their turn.
    const bool up = WaitUntil([&] { return sa.user.GetP2PConnectState() == 3 && sb.user.GetP2PConnectState() == 3; },
                              60s);
    if (!up) {
        // ADD_FAILURE reports without ending the test, so the records of both sides and the
        // server's trace are all printed before the ASSERT below stops it.
        for (const auto& l : sa.Take()) ADD_FAILURE() << "A: " << l;
        for (const auto& l : sb.Take()) ADD_FAILURE() << "B: " << l;
        for (const auto& l : s.server->traceText()) ADD_FAILURE() << "server: " << l;
    }
    ASSERT_TRUE(up);
    // The road ran through the server's NAT port answers (TCP and UDP) and
    // the relayed exchange.
    EXPECT_GE(s.nat->answered(), 2);
    EXPECT_GE(s.CountPackets(linkA, 2, 12), 1u);
    // Packets on B's link are those B sent, so this shows that B answered with an exchange of its
    // own and did not merely receive A's.
    EXPECT_GE(s.CountPackets(linkB, 2, 12), 1u);
    // The direct TCP socket on each side holds the port that side announced.
    const uint16_t portA = AnnouncedTcpPort(*s.server, linkA), portB = AnnouncedTcpPort(*s.server, linkB);
    // Checked first because LocalPortOf returns 0 on failure, and two zeros would compare as
    // equal.
    EXPECT_NE(portA, 0);
    EXPECT_NE(portB, 0);
    const int tcpSockA = a.net.FindSocket(2002, NET_KIND_USER_TCP, true);
    const int tcpSockB = b.net.FindSocket(1001, NET_KIND_USER_TCP, true);
    ASSERT_NE(tcpSockA, 0);
    ASSERT_NE(tcpSockB, 0);
    // A punch depends on this: the peer aims at the announced port, so the connecting socket must
    // be bound to that one and not to a fresh port.
    EXPECT_EQ(LocalPortOf(tcpSockA), portA);
    EXPECT_EQ(LocalPortOf(tcpSockB), portB);
    // Data crosses the punched channels.
    const uint8_t data[] = {0xBE, 0xEF};
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(CProtocolBase::BuildTransBuffer(2002, 1001, data, sizeof(data), &pack, &len), 1);
    // This time the data goes from B to A, so the side that did not start the procedure can send
    // too. Both copies leave without a wait between them, and the count of 2 covers them together.
    EXPECT_NE(b.centre.SendDataP2PTCP(pack, len, 1001), 0);
    EXPECT_NE(b.centre.SendDataP2PUDP(pack, len, 1001), 0);
    CProtocolBase::ReleasePackBuf(pack);
    ASSERT_TRUE(WaitUntil([&] {
        size_t n = 0;
        for (const auto& c : a.peers.calls()) n += c == "OnTransBufferCallBack(2002,beef)";
        return n == 2;
    }));
    for (DirectSide* side : {&sa, &sb}) {
        // Each timer is stopped before its user is reset, so no attempt can open a new socket
        // ahead of the two checks that none is left.
        side->Stop();
        side->user.Reset(P2P_NO_USER);
    }
    EXPECT_EQ(a.net.FindSocket(2002, 0, false), 0);
    EXPECT_EQ(b.net.FindSocket(1001, 0, false), 0);
}

}  // namespace
