// The direct-channel handlers against real user objects: network records,
// the exchange kinds, probes and their answers with the hand-written bytes,
// the NAT port answer, link tests between users, and answers that do not
// belong to a probe of this side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/network/testsupport/RecordingUserHost.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pctest::CapturingLog;
using pctest::CRecordingPeers;
using pctest::Sent;

// Both ids recur little-endian in the packets below: 1001 is E9 03 00 00 and 2002 is D2 07 00 00.
// BB 0B 00 00 is 3003, an id with no user object in the map.
constexpr uint32_t kLocal = 1001;
constexpr uint32_t kPeer = 2002;
constexpr int kServerSock = 5;
constexpr int kUdpSock = 6;
// Sockets 7 and 8 are the ones SetUp binds to kPeer. The other numbers resolve to 0xFFFFFFFF,
// which means no user.
constexpr int kUserTcpSock = 7;
constexpr int kNatTcpSock = 8;
constexpr int kThirdSock = 9;
constexpr uint32_t kServerIp = 0x7F000001;
constexpr uint32_t kServerUdpPort = 9000;
constexpr uint32_t kPeerIp = 0x7F000002;
constexpr uint32_t kPeerPort = 7000;

// Turns spaced hex text into bytes, two digits at a time: "D2" gives 13 * 16 + 2 = 210. The text
// must hold nothing but hex digits and spaces. A single digit left at the end yields no byte.
Bytes Hex(const char* text)
{
    Bytes out;
    unsigned v = 0;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ') continue;
        v = v * 16 + static_cast<unsigned>(std::isdigit(*p) ? *p - '0' : (std::toupper(*p) - 'A' + 10));
        if (++n == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            n = 0;
        }
    }
    return out;
}

class UserMap : public IClientUserMap {
public:
    CClientUser* GetClientUser(uint32_t userId) override
    {
        // A lookup with find rather than operator[], which would insert an empty entry for an
        // unknown id. Null is the interface's answer for a user without an object.
        auto it = users.find(userId);
        return it == users.end() ? nullptr : it->second.get();
    }
    uint32_t GetLocalP2PPolicy() override { return policy; }
    uint32_t GetServerIp() override { return kServerIp; }

    std::map<uint32_t, std::unique_ptr<CClientUser>> users;
    // Read by the centre on each GetLocalP2PPolicy call, so a test can change it between packets.
    // It is separate from host.localPolicy, which is set on the host the user object holds.
    uint32_t policy = 1;
};

class P2PHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        net.SetLocalBindAddr(nettest::kLoopback);
        host.localUserId = kLocal;
        host.roomId = 7;
        host.net = &net;
        peers.localUserId = kLocal;
        // Answers by socket number alone. The UDP socket and kThirdSock stay unbound, so packets
        // arriving there have no user from the socket.
        peers.userBySocket = [](int sock) { return sock == kUserTcpSock || sock == kNatTcpSock ? kPeer : 0xFFFFFFFFu; };
        // The address arguments are ignored. A packet from a wrong address on a bound socket
        // therefore still resolves to kPeer, and a test that expects it to be refused is checking
        // the handler's own address test.
        peers.userByAddr = [](int sock, uint32_t, uint32_t) {
            return sock == kUserTcpSock || sock == kNatTcpSock ? kPeer : 0xFFFFFFFFu;
        };
        users.users[kPeer] = std::make_unique<CClientUser>(&host, kPeer);
        ProtocolCenterLinks links;
        // One recorder plays both the control centre and the network sender, so peers.calls() and
        // peers.sent() come from the same object and one clear() serves between cases.
        links.control = &peers;
        links.network = &peers;
        links.users = &users;
        links.log = &log.log;
        centre.SetLinks(links);
        centre.SetServerUdpAddr(kServerIp, kServerUdpPort);
    }
    CClientUser& Peer() { return *users.users[kPeer]; }
    // Delivers a packet as if from the logged-in server: the server socket, the server link kind
    // and the address that UserMap::GetServerIp reports.
    void FromServer(const Bytes& p)
    {
        centre.OnReceiveItem(kServerSock, NET_KIND_SERVER_LINK, kServerIp, 8906, p.data(), static_cast<uint32_t>(p.size()));
    }
    void On(int sock, uint32_t kind, uint32_t ip, uint32_t port, const Bytes& p)
    {
        centre.OnReceiveItem(sock, kind, ip, port, p.data(), static_cast<uint32_t>(p.size()));
    }
    // Keeps the host's lines that begin with "2/12", the exchange messages, so other output of the
    // user object doesn't disturb an exact comparison.
    std::vector<std::string> Only2_12()
    {
        std::vector<std::string> out;
        for (const auto& l : host.Take())
            if (l.rfind("2/12", 0) == 0) out.push_back(l);
        return out;
    }
    // Keeps the sends marked as queued, in order. Tests that also care about socket, route or
    // address read peers.sent() directly.
    std::vector<Bytes> Queued()
    {
        std::vector<Bytes> out;
        for (const auto& s : peers.sent())
            if (s.queued) out.push_back(s.bytes);
        return out;
    }

    // Member order matters, since C++ destroys members in reverse. The centre goes first, while
    // the recorder, log and map it points to still exist. The user objects in the map go before
    // the host whose address they were given, and the host goes before net.
    nettest::VirtualClock clock;
    CNetworkCenter net;
    nettest::CRecordingUserHost host;
    CapturingLog log;
    CRecordingPeers peers;
    UserMap users;
    CProtocolCenter centre;
};

TEST_F(P2PHandlerTest, DeviceStateGoesToTheUserRecord)
{
    FromServer(Hex("01 01 0A 05 00 D2 07 00 00 05"));
    EXPECT_EQ(Peer().GetDeviceFlags(), 5);
    FromServer(Hex("01 01 0A 05 00 BB 0B 00 00 05"));  // no object: nothing
}

// Each record is 28 bytes after a 6-byte head: user id, three addresses, TCP port, UDP port and 8
// more bytes. Two records make 6 + 2 * 28 = 62, the 3E in the length field. The unknown user 3003
// comes first, so the peer's values arrive only if the handler steps over that record and goes on.
TEST_F(P2PHandlerTest, NetworkRecordsAreAppliedPastUnknownUsers)
{
    // Count 2: a record for a user without an object, then the peer's.
    FromServer(Hex("01 02 0B 3E 00 00 00 00 00 02 00"
                   " BB 0B 00 00 01 00 00 0A 00 00 00 00 00 00 00 00 01 00 02 00 00 00 00 00 00 00 00 00"
                   " D2 07 00 00 02 00 00 7F 03 00 00 7F 00 00 00 00 58 1B 59 1B 00 00 00 00 00 00 00 00"));
    const USER_NAT_RECORD r = Peer().GetNetInfo();
    EXPECT_EQ(r.dwUserId, kPeer);
    EXPECT_EQ(r.dwIpAddr[0], kPeerIp);
    EXPECT_EQ(r.dwIpAddr[1], 0x7F000003u);
    EXPECT_EQ(r.wTcpPort, 7000);
    EXPECT_EQ(r.wUdpPort, 7001);
    // A count past the payload is dropped whole.
    Peer().Reset(kPeer);
    // The length 22 is 34 bytes, room for one record (6 + 28), while the count still says 2. The
    // Reset before it cleared the stored addresses, so a zero shows that even the complete first
    // record was not applied.
    FromServer(Hex("01 02 0B 22 00 00 00 00 00 02 00"
                   " D2 07 00 00 02 00 00 7F 00 00 00 00 00 00 00 00 58 1B 59 1B 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(Peer().GetNetInfo().dwIpAddr[0], 0u);
    EXPECT_TRUE(log.count("Drop 2/11") > 0);
}

// Builds a 2/12 packet from the peer to this side in room 7: a 5-byte header, room, sender and
// target, then kind, channel and a zero as 32-bit values. At offset 29 follows a 16-bit address
// length, with 6 bytes of address and port when it isn't zero.
Bytes Exchange(uint32_t kind, uint32_t channel, bool withAddress)
{
    Bytes b = Hex("01 02 0C 1A 00 07 00 00 00 D2 07 00 00 E9 03 00 00");
    for (uint32_t v : {kind, channel, 0u}) {
        // Lowest byte first, so 2 becomes 02 00 00 00.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    if (withAddress) {
        // The payload length grows by the 6 address bytes, from 1A (26) to 20 (32).
        b[3] = 0x20;
        const Bytes tail = Hex("06 00 02 00 00 7F 58 1B");
        b.insert(b.end(), tail.begin(), tail.end());
    } else {
        b.push_back(0);
        b.push_back(0);
    }
    return b;
}

// The steps share one user object and build on each other: the punch count of 2 after kind 4
// includes the punch made by kind 2. Reordering or removing a step changes the later expected
// values.
TEST_F(P2PHandlerTest, ExchangeKinds)
{
    // 1: the peer's request schedules a passive start with its address.
    FromServer(Exchange(P2P_EXCHANGE_REQUEST, P2P_CHANNEL_UDP, true));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_UDP).dwPeerIp, kPeerIp);
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_UDP).wPeerPort, 7000);
    EXPECT_NE(Peer().GetNextAttempt(P2P_CHANNEL_UDP), P2P_NO_TICK);
    EXPECT_FALSE(Peer().IsActiveSide());
    // 2: the answer makes a punch.
    FromServer(Exchange(P2P_EXCHANGE_ANSWER, P2P_CHANNEL_TCP, true));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwPunchCount, 1u);
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwStep, 3u);
    // 4: one more punch; 3: finished.
    FromServer(Exchange(P2P_EXCHANGE_PUNCH, P2P_CHANNEL_TCP, false));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwPunchCount, 2u);
    FromServer(Exchange(P2P_EXCHANGE_ABORT, P2P_CHANNEL_TCP, false));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwStep, 5u);
    // 5: the peer's channel is down.
    Peer().SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 7000, 3, kUdpSock);
    FromServer(Exchange(P2P_EXCHANGE_CLOSED, P2P_CHANNEL_UDP, false));
    EXPECT_FALSE(Peer().IsConnected(P2P_CHANNEL_UDP));
    // 6: the status report, for any source.
    FromServer(Exchange(P2P_EXCHANGE_DUMP, P2P_CHANNEL_UDP, false));
    const auto calls = peers.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DumpLocalStatus()"), calls.end());
}

TEST_F(P2PHandlerTest, ExchangeRequestIgnoredUnderPolicyZeroAndFromUsers)
{
    users.policy = 0;
    FromServer(Exchange(P2P_EXCHANGE_REQUEST, P2P_CHANNEL_UDP, true));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_UDP).dwPeerIp, 0u);
    // Back to policy 1, so the next packet can be refused only for coming from a user's socket and
    // not from the server link.
    users.policy = 1;
    On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, Exchange(P2P_EXCHANGE_ANSWER, P2P_CHANNEL_TCP, true));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwPunchCount, 0u);
    // A request whose length claims an address the packet lacks.
    Bytes cut = Exchange(P2P_EXCHANGE_REQUEST, P2P_CHANNEL_UDP, false);
    // Offset 29 is the low byte of the address length. It now claims 6 bytes although the packet
    // ends right after the field, at 31 bytes.
    cut[29] = 6;
    FromServer(cut);
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_UDP).dwPeerIp, 0u);
}

// The reply swaps the sender to 1001, adds an accepted byte and returns the probe's last four
// bytes unchanged, so the prober can match it. Under policy 0 the probe is still answered, but
// with accepted 0.
TEST_F(P2PHandlerTest, ProbeIsAnsweredOnItsSocket)
{
    const Bytes probe = Hex("01 04 51 10 00 07 00 00 00 D2 07 00 00 E9 03 00 00 44 33 22 11");
    const struct {
        uint32_t policy;
        const char* reply;
    } rows[] = {
        {1, "01 04 52 0D 00 07 00 00 00 E9 03 00 00 01 44 33 22 11"},
        {0, "01 04 52 0D 00 07 00 00 00 E9 03 00 00 00 44 33 22 11"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.policy);
        users.policy = r.policy;
        peers.clear();
        On(kUdpSock, NET_KIND_LOCAL_UDP, kPeerIp, kPeerPort, probe);
        const std::vector<Sent> sent = peers.sent();
        ASSERT_EQ(sent.size(), 1u);
        const Sent& s = sent[0];
        EXPECT_EQ(s.bytes, Hex(r.reply));
        EXPECT_EQ(s.sock, kUdpSock);
        EXPECT_EQ(s.route, ROUTE_ANSWER_SIGNAL);
        EXPECT_EQ(s.ip, kPeerIp);
        EXPECT_EQ(s.port, kPeerPort);
    }
    // A probe from a user without an object is not answered.
    peers.clear();
    On(kUdpSock, NET_KIND_LOCAL_UDP, kPeerIp, kPeerPort, Hex("01 04 51 10 00 07 00 00 00 BB 0B 00 00 E9 03 00 00 01 00 00 00"));
    EXPECT_TRUE(peers.sent().empty());
}

// An accepted UDP reply must carry the stamp of a probe sent by this side and come from the probed
// address. The port may differ, since a NAT can map it anew.
TEST_F(P2PHandlerTest, ProbeReplyBringsTheUdpChannelUpOnlyForAProbeOfThisSide)
{
    // TCP port 0 and UDP port 7001: the probe goes to the record's UDP port.
    USER_NAT_RECORD nat{kPeer, {kPeerIp, 0, 0}, 0, 7001, {}};
    Peer().SetNetInfo(nat);
    host.localPolicy = 1;
    Peer().PrepareP2PConnect(P2P_CHANNEL_UDP, true);
    // Moves the clock past the scheduled attempt, so that OnTimer sends the probe now. The tick
    // read afterwards equals the probe's stamp because the virtual clock moves only on advance.
    clock.advance(1000);
    Peer().OnTimer();  // probes kPeerIp:7001 from the local UDP socket
    const uint32_t tick = clock.now();
    auto reply = [&](uint32_t stamp) {
        Bytes b = Hex("01 04 52 0D 00 07 00 00 00 D2 07 00 00 01 00 00 00 00");
        // The stamp follows the 5-byte header, room, sender and accepted byte: 5 + 4 + 4 + 1 = 14.
        WriteU32(b.data() + 14, stamp);
        return b;
    };
    clock.advance(40);
    // Hijack rows: another address, or a tick this side never sent.
    On(kThirdSock, NET_KIND_LOCAL_UDP, 0x7F000009, 7001, reply(tick));
    // Right socket and address, but a stamp one too high, so the stamp alone is what gets it
    // refused.
    On(kUdpSock, NET_KIND_LOCAL_UDP, kPeerIp, 7001, reply(tick + 1));
    EXPECT_FALSE(Peer().IsConnected(P2P_CHANNEL_UDP));
    EXPECT_TRUE(Queued().empty());
    // The answer to the probe, from another port of the probed address.
    On(kUdpSock, NET_KIND_LOCAL_UDP, kPeerIp, 7005, reply(tick));
    EXPECT_TRUE(Peer().IsConnected(P2P_CHANNEL_UDP));
    // The delay is half the round trip: 40 ms on the clock give 20.
    EXPECT_EQ(Peer().GetDelaySamples(P2P_CHANNEL_UDP), (std::vector<uint32_t>{20}));
    ASSERT_EQ(Queued().size(), 1u);
    // The confirmation carries accepted 1 and the measured delay, 14 hex being 20, so the peer
    // learns it without measuring.
    EXPECT_EQ(Queued()[0], Hex("01 04 55 0D 00 07 00 00 00 E9 03 00 00 01 14 00 00 00"));
    uint32_t ip = 0, port = 0;
    int sock = 0;
    ASSERT_TRUE(net.GetUserNatAddr(kPeer, &ip, &port, &sock));
    // The port the answer came from is stored, not the probed 7001, so later sends use the mapping
    // that worked.
    EXPECT_EQ(port, 7005u);
    EXPECT_EQ(sock, kUdpSock);
}

// Both packets are identical and no probe was sent before them, so the socket's bound user is what
// decides. kThirdSock has none.
TEST_F(P2PHandlerTest, TcpReplyCountsOnlyOnTheUsersSocket)
{
    const Bytes reply = Hex("01 04 52 0D 00 07 00 00 00 D2 07 00 00 01 00 00 00 00");
    On(kThirdSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, reply);
    EXPECT_FALSE(Peer().IsConnected(P2P_CHANNEL_TCP));
    On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, reply);
    EXPECT_TRUE(Peer().IsConnected(P2P_CHANNEL_TCP));
}

// A confirmation counts only after this side has answered a probe with accepted 1, and only from
// that probe's address. The same bytes are therefore refused, refused from a third address, and at
// last taken.
TEST_F(P2PHandlerTest, ConfirmationOnlyAfterAnAcceptedReply)
{
    const Bytes confirm = Hex("01 04 55 0D 00 07 00 00 00 D2 07 00 00 01 0C 00 00 00");
    On(kThirdSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, confirm);
    EXPECT_FALSE(Peer().IsConnected(P2P_CHANNEL_TCP));
    // The peer's probe on an accepted connection, answered with accepted 1.
    On(kThirdSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort,
       Hex("01 04 51 10 00 07 00 00 00 D2 07 00 00 E9 03 00 00 01 00 00 00"));
    On(kThirdSock, NET_KIND_USER_TCP, 0x7F000009, kPeerPort, confirm);  // a third address
    EXPECT_FALSE(Peer().IsConnected(P2P_CHANNEL_TCP));
    On(kThirdSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, confirm);
    EXPECT_TRUE(Peer().IsConnected(P2P_CHANNEL_TCP));
    // The sample is the delay the peer reports in the packet, 0C being 12. Nothing is measured
    // here.
    EXPECT_EQ(Peer().GetDelaySamples(P2P_CHANNEL_TCP), (std::vector<uint32_t>{12}));
    const auto calls = peers.calls();
    // Socket 9 had no user until now. The accepted confirmation binds it to the peer.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetSocketUserId(9,2002)"), calls.end());
}

TEST_F(P2PHandlerTest, NatPortAnswerOnlyOnTheMappingSocketFromTheServer)
{
    const Bytes answer = Hex("01 04 57 0E 00 E9 03 00 00 D2 07 00 00 05 00 00 0A 58 1B");
    Peer().SetP2PConnectState(P2P_CHANNEL_TCP, false, 0, 0, 0, -1);
    On(kThirdSock, NET_KIND_NAT_TCP, kServerIp, 8906, answer);        // not the user's socket
    On(kNatTcpSock, NET_KIND_NAT_TCP, 0x7F000009, 8906, answer);      // not from the server
    On(kUserTcpSock, NET_KIND_USER_TCP, kServerIp, 8906, answer);     // not a mapping socket
    EXPECT_TRUE(Only2_12().empty());
    On(kNatTcpSock, NET_KIND_NAT_TCP, kServerIp, 8906, answer);
    EXPECT_EQ(Only2_12(), (std::vector<std::string>{"2/12 1001>2002 kind 2 ch 1 10.0.0.5:7000"}));
    EXPECT_EQ(Peer().GetChannelState(P2P_CHANNEL_TCP).dwStep, 4u);
}

TEST_F(P2PHandlerTest, LinkTestsBetweenUsers)
{
    // Sender 2002, target 1001 and stamp 16. An echo is the very same bytes, not a packet with the
    // ids exchanged, so each side tells its own returning test by the sender id.
    const Bytes fromPeer = Hex("01 01 41 0C 00 D2 07 00 00 E9 03 00 00 10 00 00 00");
    // The peer's test over a TCP channel that is not up: not echoed.
    On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, fromPeer);
    EXPECT_TRUE(Queued().empty());
    Peer().SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, kPeerPort, 5, kUserTcpSock);
    On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, fromPeer);
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(Queued()[0], fromPeer);
    // The echo of this side's own test: a delay sample on the active side
    // and a sign of life of the channel.
    Peer().PrepareP2PConnect(P2P_CHANNEL_UDP, true);  // this side is active
    const uint32_t sent = clock.now();
    clock.advance(9000);
    Bytes echo = Hex("01 01 41 0C 00 E9 03 00 00 D2 07 00 00 00 00 00 00");
    // The stamp follows the header and both ids, at 5 + 4 + 4 = 13. With the clock at sent + 9000,
    // a stamp of sent + 8960 means a round trip of 40 and a sample of 20.
    WriteU32(echo.data() + 13, sent + 8960);
    On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, echo);
    // The leading 5 is the delay passed to SetP2PConnectState when the channel was brought up.
    EXPECT_EQ(Peer().GetDelaySamples(P2P_CHANNEL_TCP), (std::vector<uint32_t>{5, 20}));
    Peer().OnTimer();
    EXPECT_TRUE(Peer().IsConnected(P2P_CHANNEL_TCP)) << "the echo refreshed the channel";
    // The same echo from a stranger's address counts for nothing.
    On(kThirdSock, NET_KIND_LOCAL_UDP, 0x7F000009, 1, echo);
    EXPECT_EQ(Peer().GetDelaySamples(P2P_CHANNEL_TCP).size(), 2u);
}

}  // namespace

namespace {

// Which link tests are echoed and which give the peer's streams their clock
// reference (stream buffers 0 and 3 exist).
struct LinkTestCase {
    const char* name;
    const char* pack;
    bool fromPeerSocket;  // else the server link
    bool channelUp;
    uint32_t policy;
    bool echoed;
    // The expected calls in exact order, video before audio for each stream. Empty means the
    // packet must not touch a clock reference.
    std::vector<std::string> timeBases;
};

TEST_F(P2PHandlerTest, LinkTestTable)
{
    // The 16 is the packet's stamp, 10 00 00 00, handed on unchanged.
    const std::vector<std::string> bases{
        "Buffer[0].SetVideoTimeBase(2002,16)", "Buffer[0].SetAudioTimeBase(2002,16)",
        "Buffer[3].SetVideoTimeBase(2002,16)", "Buffer[3].SetAudioTimeBase(2002,16)"};
    // Clock references follow only the peer's own test over a channel that is up and allowed by
    // policy. The server's test is echoed but sets none, and the echo of this side's test must not
    // be echoed again, or it would travel back and forth without end.
    const LinkTestCase cases[] = {
        {"peer's test, channel up", "01 01 41 0C 00 D2 07 00 00 E9 03 00 00 10 00 00 00", true, true, 1, true, bases},
        {"peer's test, channel down", "01 01 41 0C 00 D2 07 00 00 E9 03 00 00 10 00 00 00", true, false, 1, false, {}},
        {"peer's test, policy 0", "01 01 41 0C 00 D2 07 00 00 E9 03 00 00 10 00 00 00", true, true, 0, false, {}},
        {"server's test", "01 01 41 0C 00 FF FF FF FF E9 03 00 00 10 00 00 00", false, true, 1, true, {}},
        {"echo of this side's test", "01 01 41 0C 00 E9 03 00 00 D2 07 00 00 10 00 00 00", true, true, 1, false, {}},
    };
    // Set once before the loop, so it has to survive the clear() made for each row.
    peers.bufferedStreams = {0, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        users.policy = c.policy;
        // Sets the channel state anew for each row, so no row depends on what the one before it
        // left behind.
        Peer().SetP2PConnectState(P2P_CHANNEL_TCP, c.channelUp, kPeerIp, kPeerPort, 5, kUserTcpSock);
        peers.clear();
        const Bytes p = Hex(c.pack);
        if (c.fromPeerSocket)
            On(kUserTcpSock, NET_KIND_USER_TCP, kPeerIp, kPeerPort, p);
        else
            FromServer(p);
        std::vector<std::string> got;
        for (const auto& l : peers.calls())
            if (l.find("TimeBase") != std::string::npos) got.push_back(l);
        EXPECT_EQ(got, c.timeBases);
        EXPECT_EQ(!Queued().empty(), c.echoed);
    }
}

}  // namespace
