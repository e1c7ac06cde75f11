// Routing of SendBuf as one table: which loopback receiver gets the bytes
// for each user, route flags and state of the channels, room route modes and
// network modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/room/RoomStatus.h"

namespace {

using namespace nettest;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr uint32_t kLocal = 1001;  // site 0
constexpr uint32_t kUser = 2002;   // site 1: direct channels, NAT address
constexpr uint32_t kOther = 3003;  // site 2: no direct channel

// Receivers, as bits of the expected result.
enum : int { SRV_TCP = 1, SRV_UDP = 2, NAT = 4, DIRECT = 8, EXPLICIT = 16 };
// Indexed by the position of the bit, so the order must follow the enum: __builtin_ctz(NAT) is
// ctz(4) = 2, "NAT address".
const char* const kNames[] = {"server link", "server UDP", "NAT address", "direct TCP", "explicit address"};

struct RouteCase {
    const char* name;
    uint32_t user;
    // As the rows show, 0x10000 permits TCP and 0x20000 UDP; 0x200 permits the direct channel to a
    // user, 0x300 demands it and 0x8 tries it first; 0x40 addresses a single user, and 0x800 adds
    // the server to a room packet.
    uint32_t route;
    bool nat;        // the user's NAT address is known
    bool direct;     // the user's direct TCP socket is up
    bool server;     // the server link is up
    bool explicitAddr;
    // 0x100 sends room packets through the server, 0x200 straight to the receivers, 0x400 along
    // the relay route; 0 has no path of its own.
    uint32_t roomMode;
    // 0 is normal sending, 1 multicast only, 2 both.
    uint32_t netMode;
    int receivers;   // of the local user's media: 0 none, 1 the user, 2 the user and the other one
    bool p2pUdp;     // direct UDP channel with the user up (room status)
    bool relayPath;  // the other user gets the stream through the server (kind-128 record)
    // Receiver bits joined with OR: NAT | SRV_UDP is 4 | 2 = 6. A 0 also means that SendBuf must
    // return 0.
    int expected;
};

// Defaults of a row: NAT known, direct up, server up, no explicit address,
// room mode 0x100, network mode 0, the user receives, UDP channel up.
constexpr bool Y = true, N = false;

// Example, the row with "direct down": route 0x80010200 permits TCP and the direct channel, but
// Apply has given the direct socket to another id, so no channel to 2002 is found and the server
// link carries the bytes: SRV_TCP. With 0x80010300 in the same state the way through the server is
// closed too, and nothing is sent.
const std::vector<RouteCase> kCases = {
    // To the server: user 0 or -1.
    {"user 0 over TCP", 0, 0x80010000, Y, Y, Y, N, 0x100, 0, 1, Y, N, SRV_TCP},
    {"user -1 over UDP, whatever address", kNoUser, 0x80020201, Y, Y, Y, Y, 0x100, 0, 1, Y, N, SRV_UDP},
    {"user 0, TCP, no server link", 0, 0x80010000, Y, Y, N, N, 0x100, 0, 1, Y, N, 0},
    // To one user.
    {"user over direct TCP", kUser, 0x80010200, Y, Y, Y, N, 0x100, 0, 1, Y, N, DIRECT},
    {"user, direct down: relayed by the server link", kUser, 0x80010200, Y, N, Y, N, 0x100, 0, 1, Y, N, SRV_TCP},
    {"user, direct only and down", kUser, 0x80010300, Y, N, Y, N, 0x100, 0, 1, Y, N, 0},
    {"user over NAT address", kUser, 0x80020200, Y, Y, Y, N, 0x100, 0, 1, Y, N, NAT},
    {"user, NAT unknown: explicit address", kUser, 0x80020200, N, Y, Y, Y, 0x100, 0, 1, Y, N, EXPLICIT},
    {"user, NAT unknown: server UDP", kUser, 0x80020200, N, Y, Y, N, 0x100, 0, 1, Y, N, SRV_UDP},
    {"user, NAT unknown, direct only", kUser, 0x80020300, N, Y, Y, N, 0x100, 0, 1, Y, N, 0},
    {"user, direct only, explicit address", kUser, 0x80020300, N, Y, Y, Y, 0x100, 0, 1, Y, N, EXPLICIT},
    {"user, TCP and UDP: direct TCP first", kUser, 0x80030200, Y, Y, Y, N, 0x100, 0, 1, Y, N, DIRECT},
    {"user without direct permission: server link", kUser, 0x80010000, Y, Y, Y, N, 0x100, 0, 1, Y, N, SRV_TCP},
    {"user, TCP, nothing up", kUser, 0x80010200, N, N, N, N, 0x100, 0, 1, Y, N, 0},
    // Direct first.
    {"direct first: TCP", kUser, 0x80030208, Y, Y, Y, N, 0x100, 0, 1, Y, N, DIRECT},
    {"direct first: NAT", kUser, 0x80030208, Y, N, Y, N, 0x100, 0, 1, Y, N, NAT},
    {"direct first: then the server link", kUser, 0x80030208, N, N, Y, N, 0x100, 0, 1, Y, N, SRV_TCP},
    {"direct first: nothing", kUser, 0x80020208, N, N, Y, N, 0x100, 0, 1, Y, N, 0},
    // Room packets.
    {"room via server, TCP", kNoUser, 0x20010002, Y, Y, Y, N, 0x100, 0, 1, Y, N, SRV_TCP},
    {"room via server, UDP", kNoUser, 0x20020002, Y, Y, Y, N, 0x100, 0, 1, Y, N, SRV_UDP},
    {"room direct: receiver's NAT", kNoUser, 0x20020002, Y, Y, Y, N, 0x200, 0, 1, Y, N, NAT},
    {"room direct: audio receiver's NAT", kNoUser, 0x40020004, Y, Y, Y, N, 0x200, 0, 1, Y, N, NAT},
    {"room direct: unreachable receiver via server", kNoUser, 0x20020002, N, Y, Y, N, 0x200, 0, 1, Y, N, SRV_UDP},
    {"room direct: target 0 via server", 0, 0x20020002, Y, Y, Y, N, 0x200, 0, 1, Y, N, SRV_UDP},
    {"room direct: target not a receiver", kOther, 0x20020002, Y, Y, Y, N, 0x200, 0, 1, Y, N, 0},
    {"room direct: no receivers", kNoUser, 0x20020002, Y, Y, Y, N, 0x200, 0, 0, Y, N, 0},
    {"room direct: second receiver unreachable", kNoUser, 0x20020002, Y, Y, Y, N, 0x200, 0, 2, Y, N, NAT | SRV_UDP},
    {"room direct plus 0x800", kNoUser, 0x20020802, Y, Y, Y, N, 0x200, 0, 1, Y, N, NAT | SRV_UDP},
    {"room relay: next hop", kNoUser, 0x20020002, Y, Y, Y, N, 0x400, 0, 1, Y, N, NAT},
    {"room relay: next hop and server", kNoUser, 0x20020002, Y, Y, Y, N, 0x400, 0, 2, Y, Y, NAT | SRV_UDP},
    {"room relay: UDP channel down", kNoUser, 0x20020002, Y, Y, Y, N, 0x400, 0, 1, N, N, 0},
    {"room relay: server only", kNoUser, 0x20020002, Y, Y, Y, N, 0x400, 0, 2, N, Y, SRV_UDP},
    {"room without a mode", kNoUser, 0x20020002, Y, Y, Y, N, 0, 0, 1, Y, N, 0},
    {"room without a mode plus 0x800", kNoUser, 0x20020802, Y, Y, Y, N, 0, 0, 1, Y, N, SRV_UDP},
    {"multicast only: nowhere without multicast sockets", kNoUser, 0x20020002, Y, Y, Y, N, 0x100, 1, 1, Y, N, 0},
    {"normal and multicast", kNoUser, 0x20020002, Y, Y, Y, N, 0x100, 2, 1, Y, N, SRV_UDP},
    {"one user: NAT", kUser, 0x20030042, Y, Y, Y, N, 0x100, 0, 1, Y, N, NAT},
    {"one user: direct TCP", kUser, 0x20030042, N, Y, Y, N, 0x100, 0, 1, Y, N, DIRECT},
    {"one user: nothing up", kUser, 0x20030042, N, N, Y, N, 0x100, 0, 1, Y, N, 0},
};

// All rows share one started centre and one set of sockets. Apply changes what the routing sees,
// and Collect then reads the receivers empty, so a row leaves no bytes behind for the next.
class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        centre.SetEventEngine(&engine);
        centre.SetLocalBindAddr(kLoopback);
        centre.SetServerAddr(kLoopback, serverUdp.port());
        centre.SetLocalUserId(kLocal);
        centre.SetRoomStatus(&status);
        ASSERT_EQ(centre.StartNetworkEngine(), 1);
        udp = centre.FindSocket(kNoUser, NET_KIND_LOCAL_UDP, false);
        ASSERT_EQ(centre.CreateSocket(kLoopback, serverTcp.port(), NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr,
                                      &link),
                  1);
        ASSERT_EQ(centre.CreateSocket(kLoopback, directTcp.port(), NET_KIND_USER_TCP, kUser, 0, 0, 0, nullptr,
                                      &direct),
                  1);
        ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCONNECT));
        ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_P2PCONNECT));
        // This marks the user socket as connected; the TCP connect alone does not, and the direct
        // rows would not find it.
        centre.SetSocketPeerAddr(direct, kLoopback, directTcp.port());
        serverFd = serverTcp.accept();
        directFd = directTcp.accept();
        ASSERT_GE(serverFd, 0);
        ASSERT_GE(directFd, 0);
    }
    void TearDown() override { centre.StopNetworkEngine(); }

    void Apply(const RouteCase& c)
    {
        centre.UpdateUserNatAddr(kUser, c.nat, kLoopback, nat.port(), udp);
        // A channel that is down is not closed but given an id that no row uses. The lookup by
        // user then misses it, while Collect can still put its sentinel through the same socket
        // and the next row can bring the channel back.
        centre.SetSocketUserId(direct, c.direct ? kUser : 7777);
        centre.SetSocketUserId(link, c.server ? kNoUser : 8888);
        centre.SetRoomRouteMode(c.roomMode);
        centre.SetNetworkMode(c.netMode);
        // The calls below set receivers but do not clear them, so the tables are set up anew for
        // the row. Otherwise the receivers of one row would stay for the next.
        status.InitTables(4);
        status.SetSiteUser(kLocal, 0);
        status.SetSiteUser(kUser, 1);
        status.SetSiteUser(kOther, 2);
        if (c.receivers >= 1) {
            status.SetRecvVideo(kUser, kLocal, true);
            status.SetRecvAudio(kUser, kLocal, true);
        }
        if (c.receivers >= 2) {
            status.SetRecvVideo(kOther, kLocal, true);
            status.SetRecvAudio(kOther, kLocal, true);
        }
        status.SetP2PState(kLocal, kUser, ROOM_P2P_CHANNEL_UDP, c.p2pUdp);
        // The local user's stream: passed on to the user (site 1) directly;
        // the other user (site 2) gets it through the server when asked.
        const uint8_t relay[] = {0, 1, 255};
        const uint8_t server[] = {2};
        centre.GetRouteTable().SetRoute(kLocal, ROUTE_KIND_RELAY, relay, sizeof(relay));
        // Without a relay path the record is written with length 0, so that site 2 from an earlier
        // row does not stay in it.
        centre.GetRouteTable().SetRoute(kLocal, ROUTE_KIND_SERVER, server, c.relayPath ? sizeof(server) : 0);
    }

    // Queues a sentinel behind whatever went to each receiver, then reads
    // every receiver up to its sentinel; the bits of those that got the data.
    int Collect(const Bytes& data, const Bytes& sentinel)
    {
        const uint32_t len = static_cast<uint32_t>(sentinel.size());
        const uint32_t last = 0x00010000;  // class 0: after everything queued
        // The sentinels go straight to known sockets with QueueSendBuf, past the routing under
        // test. They mark the end for each receiver, so one that got no data is recognised without
        // waiting for a timeout.
        EXPECT_EQ(centre.QueueSendBuf(link, sentinel.data(), len, last, 0, 0), 1);
        EXPECT_EQ(centre.QueueSendBuf(direct, sentinel.data(), len, last, 0, 0), 1);
        // The three datagrams leave from the one local UDP socket and so queue behind any data it
        // still has to send.
        EXPECT_EQ(centre.QueueSendBuf(udp, sentinel.data(), len, 0x00020000, kLoopback, serverUdp.port()), 1);
        EXPECT_EQ(centre.QueueSendBuf(udp, sentinel.data(), len, 0x00020000, kLoopback, nat.port()), 1);
        EXPECT_EQ(centre.QueueSendBuf(udp, sentinel.data(), len, 0x00020000, kLoopback, explicitUdp.port()), 1);
        int got = 0;
        auto tcp = [&](int fd, int bit) {
            Bytes stream;
            std::vector<Bytes> packets;
            // Parses the whole stream again after a read. The end is a complete split whose last
            // packet is the sentinel; a packet received only in part makes the reading go on.
            EXPECT_TRUE(ReadUntil(fd, stream, [&](const Bytes& s) {
                packets.clear();
                return SplitPackets(s, packets) && !packets.empty() && packets.back() == sentinel;
            })) << kNames[__builtin_ctz(bit)];
            for (auto& p : packets)
                if (p == data) got |= bit;
        };
        auto dgram = [&](UdpReceiver& r, int bit) {
            Bytes d;
            // The data is compared before the sentinel ends the loop; if receive gives up first,
            // the test fails instead of reporting a receiver without data.
            while (r.receive(d)) {
                if (d == data) got |= bit;
                if (d == sentinel) return;
            }
            ADD_FAILURE() << "no sentinel at " << kNames[__builtin_ctz(bit)];
        };
        tcp(serverFd, SRV_TCP);
        tcp(directFd, DIRECT);
        dgram(serverUdp, SRV_UDP);
        dgram(nat, NAT);
        dgram(explicitUdp, EXPLICIT);
        return got;
    }

    // engine and status are declared before centre, which is given pointers to them, so they are
    // destroyed after it.
    CRecordingEngine engine;
    CRoomStatus status;
    UdpReceiver serverUdp, nat, explicitUdp;
    TcpListener serverTcp, directTcp;
    CNetworkCenter centre;
    int udp = 0, link = 0, direct = 0, serverFd = -1, directFd = -1;
};

TEST_F(RoutingTest, EachSendReachesExactlyTheReceiversItMay)
{
    uint8_t row = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ++row;
        Apply(c);
        // The row number fills the payload and the sentinel, so a late packet of an earlier row
        // equals neither. row is raised before use, and as a uint8_t it stays unique up to 255
        // rows.
        const Bytes data = Packet(3, 80, Bytes(40, row));
        const Bytes sentinel = Packet(7, 7, {row});
        const int sent = centre.SendBuf(data.data(), static_cast<uint32_t>(data.size()), c.user, c.route,
                                        c.explicitAddr ? kLoopback : 0, c.explicitAddr ? explicitUdp.port() : 0);
        // Compared as yes or no only: rows such as NAT | SRV_UDP have two deliveries.
        EXPECT_EQ(sent != 0, c.expected != 0);
        EXPECT_EQ(Collect(data, sentinel), c.expected);
    }
}

}  // namespace
