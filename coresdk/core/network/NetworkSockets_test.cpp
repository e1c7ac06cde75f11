// The network centre on real loopback sockets: against the video test
// server, between two centres, bounds, datagrams, events, GUID sockets, the
// socket table's limits, multicast and the idle timers on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "tools/video_server/video_server.h"

namespace {

using namespace nettest;
using Bytes = std::vector<uint8_t>;
using videoserver::TraceEntry;
using videoserver::Transport;
using videoserver::VideoServer;

constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr uint32_t kUser = 2002;
// Signalling class over TCP and over UDP. With user 0 or -1 the first takes the server link, the
// second the local UDP socket to the server's address.
constexpr uint32_t kSignalTcp = 0x80010000;
constexpr uint32_t kSignalUdp = 0x80020000;
const Bytes kKeepAlive = {1, 1, 9, 0, 0};

// The tests start the engine themselves, so that servers, listeners or a virtual clock can be in
// place first. TearDown stops it, also after a test that has stopped it already, so
// StopNetworkEngine has to bear a second call.
class CentreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        centre.SetEventEngine(&engine);
        centre.SetLocalBindAddr(kLoopback);
    }
    void TearDown() override { centre.StopNetworkEngine(); }

    // Opens the server link to the port; its descriptor once connected.
    int OpenServerLink(uint16_t port)
    {
        int fd = 0;
        if (!centre.CreateSocket(kLoopback, port, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, &fd)) return 0;
        // Matches on p2, the socket, because the events of earlier links stay recorded. p1 carries
        // the result of the connect and is left to the caller to check.
        bool ok = engine.waitFor([&](const std::vector<Event>& ev) {
            return std::any_of(ev.begin(), ev.end(), [&](const Event& e) {
                return e.kind == CONTROL_EVENT_LINKCONNECT && e.p2 == static_cast<uint32_t>(fd);
            });
        });
        return ok ? fd : 0;
    }
    // Waits until the network thread has run n more rounds.
    bool Rounds(CNetworkCenter& c, uint64_t n)
    {
        // A round already under way may count as the first, so at least n - 1 rounds run in full
        // after the call.
        uint64_t start = c.GetRoundCount();
        return WaitUntil([&] { return c.GetRoundCount() >= start + n; });
    }
    // The packets of events 8 that came from the socket.
    std::vector<Bytes> PacketsFrom(CRecordingEngine& e, int fd)
    {
        std::vector<Bytes> out;
        for (auto& ev : e.eventsOf(CONTROL_EVENT_RECVDATA))
            if (ev.socket() == fd) out.push_back(ev.payload());
        return out;
    }
    bool WaitPackets(CRecordingEngine& e, int fd, size_t n)
    {
        return e.waitFor([&](const std::vector<Event>& ev) {
            size_t k = 0;
            // Adds the truth value of the comparison, so k counts the matching events since the
            // recording began or was last cleared.
            for (auto& x : ev) k += x.kind == CONTROL_EVENT_RECVDATA && x.socket() == fd;
            return k >= n;
        });
    }
    uint16_t LocalUdpPort() { return static_cast<uint16_t>(centre.GetSocketLocalPort(NET_KIND_LOCAL_UDP, kNoUser)); }
    uint16_t ListenPort() { return static_cast<uint16_t>(centre.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNoUser)); }

    CRecordingEngine engine;
    CNetworkCenter centre;
};

int LinkOf(const VideoServer& server, Transport t)
{
    int id = 0;
    server.waitForTrace(
        [&](const std::vector<TraceEntry>& tr) {
            // No break in the loop: if several links of the transport were opened, the last one in
            // the trace gives the id. 0 means that none came within 20 seconds.
            for (auto& e : tr)
                if (e.kind == TraceEntry::Kind::LinkOpened && e.transport == t) id = e.linkId;
            return id != 0;
        },
        20000ms);
    return id;
}

bool ServerSaw(const VideoServer& server, Transport t, const Bytes& pack)
{
    return server.waitForTrace(
        [&](const std::vector<TraceEntry>& tr) {
            // Looks for exactly these bytes as one packet on that transport; a packet cut in two
            // or joined with another does not match. Order and repeats are not checked.
            return std::any_of(tr.begin(), tr.end(), [&](const TraceEntry& e) {
                return e.kind == TraceEntry::Kind::Packet && e.transport == t && e.depth == 0 && e.bytes == pack;
            });
        },
        20000ms);
}

TEST_F(CentreTest, RunsEndToEndAgainstTheVideoServer)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    centre.SetServerAddr(kLoopback, server.udpPort());
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    const int link = OpenServerLink(server.tcpPort());
    ASSERT_NE(link, 0);
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_LINKCONNECT).back().p1, 1u);
    EXPECT_EQ(centre.FindSocket(kNoUser, NET_KIND_SERVER_LINK, true), link);
    EXPECT_EQ(centre.GetLocalIpAddr(), kLoopback);

    // Sends over TCP (user 0 and -1 mean the server) and over UDP.
    const Bytes big = Packet(3, 2, Bytes(1495, 0x5A));
    ASSERT_EQ(big.size(), 1500u);
    EXPECT_EQ(centre.SendBuf(kKeepAlive.data(), 5, 0, kSignalTcp, 0, 0), 1);
    EXPECT_EQ(centre.SendBuf(big.data(), 1500, kNoUser, kSignalTcp, 0, 0), 1);
    const Bytes udpPack = Packet(4, 1, {1, 2, 3, 4});
    // The address and port in the last two arguments do not count for user 0: the packet must
    // still arrive at the server's UDP port.
    EXPECT_EQ(centre.SendBuf(udpPack.data(), static_cast<uint32_t>(udpPack.size()), 0, kSignalUdp, 0x0A000001, 9),
              1);
    EXPECT_TRUE(ServerSaw(server, Transport::Tcp, kKeepAlive));
    EXPECT_TRUE(ServerSaw(server, Transport::Tcp, big));
    EXPECT_TRUE(ServerSaw(server, Transport::Udp, udpPack));

    // The server's packets, junk and malformed frames in between, come back
    // as events 8 of the server link.
    const int tcpLink = LinkOf(server, Transport::Tcp);
    const Bytes a = Packet(2, 2, {9, 8, 7});
    const Bytes b = Packet(3, 1, Bytes(1000, 0x44));
    // The receiving side has to find its way back to a packet start twice: after two stray bytes
    // before a, and after two malformed frames before b.
    Bytes stream = {0x07, 0x00};
    stream.insert(stream.end(), a.begin(), a.end());
    for (auto kind : {videoserver::Malformed::LengthTooLarge, videoserver::Malformed::BadMarker}) {
        auto m = videoserver::MalformedFrame(kind);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    stream.insert(stream.end(), b.begin(), b.end());
    ASSERT_TRUE(server.sendRaw(tcpLink, stream));
    ASSERT_TRUE(WaitPackets(engine, link, 2));
    // b is the last packet in the stream, so anything wrongly taken for a packet before it would
    // already stand in this list and break the comparison.
    const auto got = PacketsFrom(engine, link);
    // The bad-marker frame's bytes hold a keep-alive whose marker is not 1,
    // so nothing else is a packet.
    EXPECT_EQ(got, (std::vector<Bytes>{a, b}));

    const int udpLink = LinkOf(server, Transport::Udp);
    ASSERT_TRUE(server.sendRaw(udpLink, a));
    const int udp = centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false);
    ASSERT_TRUE(WaitPackets(engine, udp, 1));
    auto ev = engine.eventsOf(CONTROL_EVENT_RECVDATA);
    // The list also holds the events of the TCP link. WaitPackets has made sure that one from the
    // UDP socket exists, so the iterator can be read without a check against end().
    auto it = std::find_if(ev.begin(), ev.end(), [&](const Event& e) { return e.socket() == udp; });
    EXPECT_EQ(it->payload(), a);
    EXPECT_EQ(it->ip(), kLoopback);
    EXPECT_EQ(it->port(), server.udpPort());
    EXPECT_EQ(it->socketFlags(), NET_KIND_LOCAL_UDP);
}

TEST_F(CentreTest, SendBoundsAndStates)
{
    // One byte more than the limit, so the same buffer serves both sides of it: 1500 is taken,
    // 1501 refused.
    const Bytes data(1501, 0x11);
    EXPECT_EQ(centre.SendBuf(data.data(), 10, 0, kSignalTcp, 0, 0), 0) << "not running";
    TcpListener peer;
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    EXPECT_EQ(centre.StartNetworkEngine(), 1) << "already running";
    const int link = OpenServerLink(peer.port());
    ASSERT_NE(link, 0);
    EXPECT_EQ(centre.SendBuf(data.data(), 1500, 0, kSignalTcp, 0, 0), 1);
    EXPECT_EQ(centre.SendBuf(data.data(), 1501, 0, kSignalTcp, 0, 0), 0);
    EXPECT_EQ(centre.SendBuf(data.data(), 0, 0, kSignalTcp, 0, 0), 0);
    EXPECT_EQ(centre.QueueSendBuf(link, data.data(), 1500, kSignalTcp, 0, 0), 1);
    EXPECT_EQ(centre.QueueSendBuf(link, data.data(), 1501, kSignalTcp, 0, 0), 0);
    EXPECT_EQ(centre.QueueSendBuf(link, data.data(), 0, kSignalTcp, 0, 0), 0);
    EXPECT_EQ(centre.QueueSendBuf(12345, data.data(), 10, kSignalTcp, 0, 0), 0) << "unknown socket";
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    Bytes got;
    // Two sends were accepted, one by SendBuf and one by QueueSendBuf: 2 * 1500 = 3000 bytes. More
    // would mean that a refused call had queued something.
    EXPECT_TRUE(ReadUntil(fd, got, [](const Bytes& g) { return g.size() >= 3000; }));
    EXPECT_EQ(got.size(), 3000u);
    centre.StopNetworkEngine();
    EXPECT_EQ(centre.QueueSendBuf(link, data.data(), 10, kSignalTcp, 0, 0), 0) << "stopped";
    EXPECT_EQ(centre.GetSocketCount(), 0);
}

TEST_F(CentreTest, DatagramsTooLongOrEmptyAreDroppedAndTheSocketLives)
{
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    const int udp = centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false);
    UdpReceiver sender;
    // The length of a datagram and whether an event 8 must follow. The limit lies at 2048: that
    // length is delivered, 2049 is not. An empty datagram is legal in UDP and, unlike a read of 0
    // on TCP, does not mean that the peer has closed.
    const std::vector<std::pair<size_t, bool>> cases = {
        {0, false}, {1504, true}, {2048, true}, {2049, false}, {15000, false}, {15001, false}, {20, true}};
    for (auto [len, delivered] : cases) {
        Bytes d(len, 0x66);
        // From five bytes up the datagram is a well-formed packet: 2048 is a header of 5 and a
        // payload of 2043, so the length alone decides.
        if (len >= 5) d = Packet(3, 1, Bytes(len - 5, 0x66));
        ASSERT_TRUE(sender.sendTo(LocalUdpPort(), d)) << len;
    }
    // The last datagram arrives after every one before it.
    ASSERT_TRUE(engine.waitFor([&](const std::vector<Event>& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const Event& e) {
            return e.kind == CONTROL_EVENT_RECVDATA && e.field(4) == 20;
        });
    }));
    std::vector<size_t> lengths;
    for (auto& e : engine.eventsOf(CONTROL_EVENT_RECVDATA)) {
        EXPECT_EQ(e.socket(), udp);
        EXPECT_EQ(e.port(), sender.port());
        lengths.push_back(e.payload().size());
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{1504, 2048, 20}));
    EXPECT_EQ(centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false), udp);
}

TEST_F(CentreTest, ConnectResultsAcceptsAndEmptiedQueuesRaiseEvents)
{
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    // A closed port: event 2 with 0, and the socket is gone next round.
    uint16_t closedPort;
    {
        // Opening and closing a listener yields a port on which nobody listens, so the connect is
        // refused.
        TcpListener gone;
        closedPort = gone.port();
    }
    int failed = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, closedPort, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, &failed), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCONNECT));
    auto e2 = engine.eventsOf(CONTROL_EVENT_LINKCONNECT).front();
    EXPECT_EQ(e2.p1, 0u);
    EXPECT_EQ(e2.p2, static_cast<uint32_t>(failed));
    EXPECT_TRUE(WaitUntil([&] { return !centre.GetSocketItem(failed); }));

    TcpListener peer;
    // NAT-mapping socket: event 4; direct TCP to a user: event 5.
    int nat = 0, user = 0;
    // Both connect to one listener that never calls accept: the kernel completes the handshake for
    // its backlog.
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_NAT_TCP, kUser, 0, 0, 0, nullptr, &nat), 1);
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_USER_TCP, kUser, 0, 0, 0, nullptr, &user), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_NATCONNECT));
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_P2PCONNECT));
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_NATCONNECT).front().p1, 1u);
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_NATCONNECT).front().p2, static_cast<uint32_t>(nat));
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_P2PCONNECT).front().p2, static_cast<uint32_t>(user));
    // A user socket becomes connected only by the handshake.
    EXPECT_EQ(centre.FindSocket(kUser, NET_KIND_USER_TCP, true), 0);
    // This call stands in for that handshake: before it FindSocket with a last argument of true
    // gives 0, after it the socket.
    centre.SetSocketPeerAddr(user, kLoopback, peer.port());
    EXPECT_EQ(centre.FindSocket(kUser, NET_KIND_USER_TCP, true), user);

    // A connection to the listener: event 6.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddr(ListenPort());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_SOCKETACCEPT));
    const int accepted = static_cast<int>(engine.eventsOf(CONTROL_EVENT_SOCKETACCEPT).front().p2);
    uint32_t bound = 0;
    // The call succeeds yet names no user: an accepted socket stays unbound until SetSocketUserId
    // is called for it.
    EXPECT_EQ(centre.GetSocketUserId(accepted, &bound), 1);
    EXPECT_EQ(bound, kNoUser);

    // Event 11 when a user socket's queue empties, with its user id.
    const Bytes p = Packet(1, 22, {1, 2});
    // Route 0x10010200 is bulk over TCP with the direct channel permitted, so it takes the user
    // socket marked above. It is the first send of the test, so the first event 11 belongs to it.
    EXPECT_EQ(centre.SendBuf(p.data(), static_cast<uint32_t>(p.size()), kUser, 0x10010200, 0, 0), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_TRANSTASK));
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_TRANSTASK).front().p1, kUser);
    close(client);
}

// Keeps the callbacks in three parallel vectors: the entries of calls, guids and errors at one
// index belong together. It has no lock, because the callbacks run inside the test's own Notify
// calls.
class Listener : public INetNotifyInterface {
public:
    int OnNetConnectResult(const GUID& g, uint32_t e) override { return add("connect", g, e); }
    int OnNetLinkClose(const GUID& g, uint32_t e) override { return add("close", g, e); }
    int OnNetReceiveData(const GUID& g, const uint8_t* d, uint32_t n, uint32_t, uint32_t) override
    {
        // Copied, since the caller's buffer need not outlive the call. A later packet replaces it.
        data.assign(d, d + n);
        return add("data", g, 0);
    }
    int add(const char* what, const GUID& g, uint32_t e)
    {
        calls.push_back(what);
        guids.push_back(g);
        errors.push_back(e);
        return 0;
    }
    std::vector<std::string> calls;
    std::vector<GUID> guids;
    std::vector<uint32_t> errors;
    Bytes data;
};

TEST_F(CentreTest, GuidSocketsReportToTheListeners)
{
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    Listener listener;
    centre.RegisterNetNotify(&listener);
    centre.RegisterNetNotify(&listener);  // once only
    TcpListener peer;
    const GUID guid = NewGuid();
    // 0 is success here and for SendNetBuf and CloseNetConnect, unlike CreateSocket, which returns
    // 1.
    EXPECT_EQ(centre.CreateNetConnect(guid, kLoopback, peer.port(), true, 0, 0), 0);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_GUIDCONNECT));
    const Event connected = engine.eventsOf(CONTROL_EVENT_GUIDCONNECT).front();
    // In a GUIDCONNECT event p1 is the socket and p2 the error, 0 for success; in LINKCONNECT p1
    // is the result, 1 for success, and p2 the socket.
    const int fd = static_cast<int>(connected.p1);
    EXPECT_EQ(connected.p2, 0u);
    EXPECT_TRUE(connected.guid() == guid);
    EXPECT_EQ(centre.FindSocketByGuid(guid), fd);
    const GUID eventGuid = connected.guid();
    // The listeners hear nothing until the event is handed on by a Notify call; here the test does
    // that.
    centre.NotifyConnectResult(fd, connected.p2, &eventGuid);

    const int server = peer.accept();
    ASSERT_GE(server, 0);
    const Bytes hello = Packet(1, 1, {4, 0, 1, 0});
    EXPECT_EQ(centre.SendNetBuf(guid, hello.data(), static_cast<uint32_t>(hello.size()), 0, 0), 0);
    EXPECT_EQ(centre.SendNetBuf(NewGuid(), hello.data(), static_cast<uint32_t>(hello.size()), 0, 0), -1);
    Bytes got;
    EXPECT_TRUE(ReadUntil(server, got, [&](const Bytes& g) { return g.size() >= hello.size(); }));
    EXPECT_EQ(got, hello);

    const Bytes answer = Packet(1, 2, {7, 7, 7});
    ASSERT_EQ(send(server, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    ASSERT_TRUE(WaitPackets(engine, fd, 1));
    auto data = engine.eventsOf(CONTROL_EVENT_RECVDATA).front();
    // The flag tells data of a GUID socket from that of the other sockets, which raise the same
    // event.
    EXPECT_TRUE(data.socketFlags() & NET_SOCKET_GUID);
    centre.NotifyReceiveData(fd, data.payload().data(), static_cast<uint32_t>(data.payload().size()), data.ip(),
                             data.port());
    EXPECT_EQ(listener.data, answer);

    close(server);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_GUIDLINKCLOSE));
    const Event closed = engine.eventsOf(CONTROL_EVENT_GUIDLINKCLOSE).front();
    EXPECT_EQ(closed.p1, static_cast<uint32_t>(fd));
    EXPECT_TRUE(WaitUntil([&] { return !centre.GetSocketItem(fd); })) << "deleted by the next round";
    const GUID closedGuid = closed.guid();
    centre.NotifyLinkClose(fd, closed.p2, &closedGuid);  // the socket is gone; the event's GUID is used

    // One entry per event, although the listener was registered twice.
    ASSERT_EQ(listener.calls, (std::vector<std::string>{"connect", "data", "close"}));
    for (auto& g : listener.guids) EXPECT_TRUE(g == guid);
    EXPECT_EQ(listener.errors[0], 0u);
    // Nothing for a socket without a GUID.
    centre.NotifyLinkClose(centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false), 0);
    EXPECT_EQ(listener.calls.size(), 3u);

    // A UDP GUID socket reports at once; closing it by GUID removes it.
    const GUID udpGuid = NewGuid();
    // Drops the first socket's events; otherwise the wait would end at once on the old
    // GUIDCONNECT.
    engine.clear();
    centre.CreateNetConnect(udpGuid, kLoopback, 9, false, 0, 0);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_GUIDCONNECT));
    const int udpFd = centre.FindSocketByGuid(udpGuid);
    ASSERT_NE(udpFd, 0);
    EXPECT_EQ(centre.CloseNetConnect(udpGuid), 0);
    // The GUID stops matching at once, while the socket's entry goes a little later, in a round of
    // the network thread, which the next check waits for.
    EXPECT_EQ(centre.FindSocketByGuid(udpGuid), 0);
    EXPECT_TRUE(WaitUntil([&] { return !centre.GetSocketItem(udpFd); }));
}

TEST_F(CentreTest, TwoCentresServeBothEndsOfADirectConnection)
{
    // Declared before b, so that b is destroyed first and does not outlive the engine it reports
    // to.
    CRecordingEngine engineB;
    CNetworkCenter b;
    b.SetEventEngine(&engineB);
    b.SetLocalBindAddr(kLoopback);
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    ASSERT_EQ(b.StartNetworkEngine(), 1);
    const uint16_t portB = static_cast<uint16_t>(b.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNoUser));
    int fdA = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, portB, NET_KIND_USER_TCP, kUser, 0, 0, 0, nullptr, &fdA), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_P2PCONNECT));
    ASSERT_TRUE(engineB.waitForKind(CONTROL_EVENT_SOCKETACCEPT));
    const int fdB = static_cast<int>(engineB.eventsOf(CONTROL_EVENT_SOCKETACCEPT).front().p2);
    // The probe below is addressed by user and needs a connected socket, so A's end must be marked
    // first.
    centre.SetSocketPeerAddr(fdA, kLoopback, portB);

    const Bytes probe = Packet(4, 81, Bytes(16, 3));
    const Bytes welcome = Packet(4, 88, Bytes(30, 4));
    EXPECT_EQ(centre.SendBuf(probe.data(), static_cast<uint32_t>(probe.size()), kUser, 0x80010200, 0, 0), 1);
    // B knows no user for the accepted socket yet, so SendBuf could not address it; the packet is
    // queued on the socket itself.
    EXPECT_EQ(b.QueueSendBuf(fdB, welcome.data(), static_cast<uint32_t>(welcome.size()), 0x80000000, 0, 0), 1);
    ASSERT_TRUE(WaitPackets(engineB, fdB, 1));
    ASSERT_TRUE(WaitPackets(engine, fdA, 1));
    EXPECT_EQ(PacketsFrom(engineB, fdB), std::vector<Bytes>{probe});
    EXPECT_EQ(PacketsFrom(engine, fdA), std::vector<Bytes>{welcome});
    // B binds the accepted socket to the user; it is not idle-closed as unbound.
    EXPECT_EQ(b.SetSocketUserId(fdB, 1001), 1);
    EXPECT_EQ(b.GetUserIdByAddr(fdB, 0, 0), 1001u);
    b.StopNetworkEngine();
}

TEST_F(CentreTest, AFullTableRefusesSocketsAndAnAcceptFloodLeavesRoomForTheServerLink)
{
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    // Connections to the listener, far more than the table holds.
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) {
        // Non-blocking, so connect returns at once and the loop does not hang on connections the
        // centre does not accept.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = LoopbackAddr(ListenPort());
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        clients.push_back(c);
    }
    // The 2 are the local UDP socket and the TCP listener that a started engine holds.
    EXPECT_TRUE(WaitUntil([&] { return centre.GetSocketCount() == 2 + CNetworkCenter::MAX_ACCEPTED; }));
    EXPECT_TRUE(engine.waitForKind(CONTROL_EVENT_SOCKETACCEPT, CNetworkCenter::MAX_ACCEPTED));
    TcpListener server;
    EXPECT_NE(OpenServerLink(server.port()), 0) << "the server link still opens";
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_LINKCONNECT).back().p1, 1u);
    for (int c : clients) close(c);
    // The closed connections are read as closed and removed.
    EXPECT_TRUE(WaitUntil([&] { return centre.GetSocketCount() == 3; }));

    // Every entry taken: CreateSocket fails.
    int made = 0;
    while (centre.CreateSocket(0, 0, NET_KIND_USER_UDP, kUser, 0, 0, 0, nullptr)) ++made;
    EXPECT_EQ(made, CNetworkCenter::MAX_SOCKETS - 3);
    EXPECT_EQ(centre.GetSocketCount(), CNetworkCenter::MAX_SOCKETS);
    EXPECT_EQ(centre.CreateSocket(kLoopback, server.port(), NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr), 0);
    // Closing the user's sockets frees the entries.
    centre.CloseSocket(NET_KIND_USER_UDP, kUser, 0);
    EXPECT_TRUE(WaitUntil([&] { return centre.GetSocketCount() == 3; }));
}

bool MulticastOnLoopback()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(0xEF010203);
    m.imr_interface.s_addr = htonl(kLoopback);
    // A real join is the test: it fails where the interface has no multicast, and also when
    // socket() gave -1.
    bool ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
    close(fd);
    return ok;
}

TEST_F(CentreTest, MultiCastControlJoinsOnceAndRefusesUnicast)
{
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    // Comes before the skip, since refusing a unicast address needs no multicast on the machine.
    EXPECT_EQ(centre.MultiCastControl(kLoopback, 5000, kLoopback, 1, 0x31), NET_MULTICAST_NOT_GROUP);
    if (!MulticastOnLoopback()) GTEST_SKIP() << "no multicast on the loopback interface";
    const uint32_t group = 0xEF010203;  // 239.1.2.3
    UdpReceiver probe;
    const uint32_t port = probe.port();  // a port nobody else uses
    EXPECT_EQ(centre.MultiCastControl(group, port, kLoopback, 1, 0x31), 0);
    // Joining the same group and port again succeeds but opens no second socket, as the counts
    // below show: 1 multicast socket, 3 in all.
    EXPECT_EQ(centre.MultiCastControl(group, port, kLoopback, 1, 0x31), 0);
    int fds[10];
    EXPECT_EQ(centre.GetMultiCastSockets(fds, 10), 1);
    EXPECT_EQ(centre.GetSocketCount(), 3);
    // With 0x2 the group is left: the call returns 0, and the socket is gone from the table a
    // little later, which brings the count back to 2.
    EXPECT_EQ(centre.MultiCastControl(group, port, kLoopback, 1, 0x2), 0);
    EXPECT_TRUE(WaitUntil([&] { return centre.GetSocketCount() == 2; }));
}

TEST_F(CentreTest, StatusLinesNameEverySocket)
{
    VirtualClock clock;
    struct Sink {
        static int take(uint32_t, uint32_t, uint32_t, const char* text, void* self)
        {
            auto* lines = static_cast<std::vector<std::string>*>(self);
            // rfind with start 0 can match at the beginning alone, so it tests the prefix; other
            // log lines are ignored.
            if (std::string(text).rfind("SOCKET:", 0) == 0) lines->emplace_back(text);
            return 0;
        }
    };
    std::vector<std::string> lines;
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    const int udp2 = centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false);
    const int listen2 = centre.FindSocket(kNoUser, NET_KIND_TCP_LISTEN, false);
    // g_DebugInfo is global and is given a pointer to the local vector, so the sink is taken out
    // again right after the call.
    g_DebugInfo.SetLogSink(&Sink::take, &lines);
    centre.OutputSocketStatus();
    g_DebugInfo.SetLogSink(nullptr, nullptr);
    // The lines come in ascending order of socket number, whichever of the two was opened first.
    const std::vector<int> order = {std::min(udp2, listen2), std::max(udp2, listen2)};
    ASSERT_EQ(lines.size(), 2u);
    auto expect = [&](int fd) {
        char buf[256];
        if (fd == listen2)
            snprintf(buf, sizeof(buf),
                     "SOCKET:%d TCP-Listen  LocalPort:%d PeerIpAddr:0.0.0.0(0) userid:-1 bConnect:0(WaitTime:0.00) "
                     "listsize:0",
                     fd, ListenPort());
        else
            snprintf(buf, sizeof(buf),
                     "SOCKET:%d UDP-Listen  LocalPort:%d PeerIpAddr:0.0.0.0(0) userid:-1 bConnect:0(WaitTime:0.00) "
                     "listsize:0",
                     fd, LocalUdpPort());
        return std::string(buf);
    };
    EXPECT_EQ(lines[0], expect(order[0]));
    EXPECT_EQ(lines[1], expect(order[1]));
}

// ---------------------------------------------------------------------------
// Idle timers on a virtual clock
// ---------------------------------------------------------------------------

TEST_F(CentreTest, SilentLinksCloseAtTheIdleLimitAndThePeerSeesIt)
{
    VirtualClock clock;
    VideoServer server;
    ASSERT_TRUE(server.start());
    TcpListener peer;
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    const int link = OpenServerLink(server.tcpPort());
    ASSERT_NE(link, 0);
    int user = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_USER_TCP, kUser, 0, 0, 0, nullptr, &user), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_P2PCONNECT));
    centre.SetSocketPeerAddr(user, kLoopback, peer.port());
    const int userPeer = peer.accept();
    ASSERT_GE(userPeer, 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddr(ListenPort());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_SOCKETACCEPT));
    const int accepted = static_cast<int>(engine.eventsOf(CONTROL_EVENT_SOCKETACCEPT).front().p2);

    // One short of 15000. The clock moves by hand, so the sockets were all opened at the same
    // virtual time, and three rounds give the network thread the chance to close one too early.
    clock.advance(14999);
    ASSERT_TRUE(Rounds(centre, 3));
    EXPECT_EQ(centre.FindSocket(kNoUser, NET_KIND_SERVER_LINK, true), link);
    EXPECT_EQ(centre.FindSocket(kUser, NET_KIND_USER_TCP, true), user);
    EXPECT_TRUE(centre.GetSocketItem(accepted));
    EXPECT_TRUE(engine.eventsOf(CONTROL_EVENT_LINKCLOSE).empty());

    // 14999 + 2 = 15001, past the limit.
    clock.advance(2);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCLOSE));
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_P2PCLOSE));
    const Event closed = engine.eventsOf(CONTROL_EVENT_P2PCLOSE).front();
    // P2PCLOSE names the user in p1 and the socket kind in the low byte of p2, while LINKCLOSE has
    // the socket in p1.
    EXPECT_EQ(closed.p1, kUser);
    EXPECT_EQ(closed.p2 & 0xFF, NET_KIND_USER_TCP);
    EXPECT_EQ(engine.eventsOf(CONTROL_EVENT_LINKCLOSE).front().p1, static_cast<uint32_t>(link));
    EXPECT_TRUE(WaitUntil([&] { return !centre.GetSocketItem(accepted); })) << "unbound accepted socket";
    // End of file at the peers shows that the connections were really closed, not just taken out
    // of the table.
    EXPECT_TRUE(WaitForEof(userPeer));
    EXPECT_TRUE(WaitForEof(client));
    EXPECT_TRUE(server.waitForTrace(
        [](const std::vector<TraceEntry>& tr) {
            return std::any_of(tr.begin(), tr.end(), [](const TraceEntry& e) {
                return e.kind == TraceEntry::Kind::LinkClosed && e.transport == Transport::Tcp;
            });
        },
        20000ms));
    close(client);
}

}  // namespace
