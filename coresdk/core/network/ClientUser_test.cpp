/*
 * Drives CClientUser through its connect procedures, link upkeep and policy changes, and checks
 * the results as exact ticks, states and recorded lines. The object under test works against a
 * recording host and a real network centre bound to loopback, so a test can inspect the sockets
 * that a step opened as well as the messages it sent. Time is moved by hand: a test sets up a
 * channel, advances the clock past a deadline, runs the timer or a single step, then reads the
 * state back. Taking the host's lines empties that record but leaves its stored packets, so a test
 * that counts packets after an earlier send has to clear them itself.
 */
#include "coresdk/core/network/ClientUser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"
#include "coresdk/core/network/testsupport/RecordingUserHost.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/RoomStatus.h"

// Puts a channel at a given step, as a procedure would have left it.
class ClientUserTestAccess {
public:
    // Writes the step fields under the object's lock, so it must not be called from code that
    // already holds it. Link state, delay samples and the two schedule ticks stay as they were; a
    // test that needs a clean channel calls Reset first.
    static void Place(CClientUser& u, uint32_t channel, bool active, uint32_t step, uint32_t punch,
                      uint32_t attempts, uint32_t peerIp, uint16_t peerPort, uint32_t deadline)
    {
        std::lock_guard<std::mutex> lock(u.m_Mutex);
        auto& s = u.Chan(channel).state;
        s.bStarted = 1;
        s.dwStep = step;
        s.dwPunchCount = punch;
        s.dwAttempts = attempts;
        s.dwPeerIp = peerIp;
        s.wPeerPort = peerPort;
        s.dwDeadline = deadline;
        // Role and armed flag belong to the user, not to the channel: placing one channel as
        // passive makes the other passive too.
        u.m_bActive = active ? 1 : 0;
        u.m_bArmed = 1;
    }
};

namespace {

using namespace nettest;

// The server side appears as user 1 in the expected lines, so an exchange sent to this peer reads
// "1>42".
constexpr uint32_t kPeer = 42;
constexpr uint32_t kPeerIp = 0x7F000001;

// Keeps the lines that begin with the prefix, in recorded order. The search is pinned to position
// 0, so "tcp" does not pick up "p2ptcp 42 1/65".
std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// The peer's and the server's ports come from live loopback sockets, so expected addresses are
// built from port() and not from fixed numbers.
class ClientUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The network centre gets its engine and bind address before the user exists, because the
        // user reaches it through the host as soon as a step opens a socket.
        net.SetEventEngine(&engine);
        net.SetLocalBindAddr(kLoopback);
        host.net = &net;
        host.room = &room;
        host.serverTcpPort = serverTcp.port();
        host.serverUdpPort = serverUdp.port();
        user = std::make_unique<CClientUser>(&host, kPeer);
        USER_NAT_RECORD r{};
        r.dwUserId = kPeer;
        // Just the first of the three address slots is filled; the others stay 0, which the
        // connect code treats as no address.
        r.dwIpAddr[0] = kPeerIp;
        r.wTcpPort = peerTcp.port();
        r.wUdpPort = peerUdp.port();
        user->SetNetInfo(r);
    }
    void TearDown() override
    {
        // The user goes first, while the host and network centre it points to still exist.
        user.reset();
        net.StopNetworkEngine();
    }
    // Returns 0 when the peer has no such socket, which is what the tests compare against.
    int Open(uint32_t kind) { return net.FindSocket(kPeer, kind, false); }

    VirtualClock clock;
    CRecordingEngine engine;
    CNetworkCenter net;
    CRoomStatus room;
    TcpListener serverTcp;
    UdpReceiver serverUdp;
    TcpListener peerTcp;
    UdpReceiver peerUdp;
    CRecordingUserHost host;
    std::unique_ptr<CClientUser> user;
};

// The step table: what a passed deadline does on each side.
TEST_F(ClientUserTest, StepTableOnAPassedDeadline)
{
    // One row is one call of ContinueP2PConnect. Three mapping tries are the limit in step 1: with
    // 1 try used the active side opens another, with 3 it sends kind 1 without an address and
    // waits 20000 in step 2. At the same limit the passive side finishes without a message. Step 3
    // gives up at 4 punches on both sides, but the active side also sends kind 3.
    constexpr uint32_t NONE = P2P_NO_TICK;
    const struct Row {
        const char* name;
        bool active;
        uint32_t channel, step, punch, attempts;
        bool peerKnown;
        std::vector<std::string> exchange;
        uint32_t nextStep;
        uint32_t deadline;  // after now; NONE: none; 1: left passed
        uint32_t attemptsAfter, punchAfter;
        uint32_t natSocketKind;  // a mapping socket opened, 0 none
    } rows[] = {
        {"active 0", true, P2P_CHANNEL_TCP, 0, 0, 0, false, {}, 1, 3000, 1, 0, NET_KIND_NAT_TCP},
        {"active 1 more mapping", true, P2P_CHANNEL_TCP, 1, 0, 1, false, {}, 1, 1, 2, 0, NET_KIND_NAT_TCP},
        {"active 1 used up", true, P2P_CHANNEL_UDP, 1, 0, 3, false, {"2/12 1>42 kind 1 ch 0 0.0.0.0:0"}, 2, 20000, 3, 0, 0},
        {"active 2", true, P2P_CHANNEL_TCP, 2, 0, 3, false, {"2/12 1>42 kind 3 ch 1"}, 5, NONE, 3, 0, 0},
        {"active 3 punch again", true, P2P_CHANNEL_UDP, 3, 2, 1, true, {"2/12 1>42 kind 4 ch 0"}, 4, 10000, 1, 2, 0},
        {"active 3 punched out", true, P2P_CHANNEL_UDP, 3, 4, 1, true, {"2/12 1>42 kind 3 ch 0"}, 5, NONE, 1, 4, 0},
        {"active 4", true, P2P_CHANNEL_TCP, 4, 1, 1, true, {"2/12 1>42 kind 3 ch 1"}, 5, NONE, 1, 1, 0},
        {"passive 0 peer known", false, P2P_CHANNEL_UDP, 0, 0, 0, true, {}, 3, 5000, 0, 1, 0},
        {"passive 0 peer unknown", false, P2P_CHANNEL_UDP, 0, 0, 0, false, {}, 1, 3000, 1, 0, NET_KIND_USER_UDP},
        {"passive 1 more mapping", false, P2P_CHANNEL_TCP, 1, 0, 2, false, {}, 1, 1, 3, 0, NET_KIND_NAT_TCP},
        {"passive 1 used up", false, P2P_CHANNEL_TCP, 1, 0, 3, false, {}, 5, NONE, 3, 0, 0},
        {"passive 2", false, P2P_CHANNEL_TCP, 2, 0, 0, false, {}, 2, 1, 0, 0, 0},
        {"passive 3 punched out", false, P2P_CHANNEL_UDP, 3, 4, 0, true, {}, 5, NONE, 0, 4, 0},
        {"passive 3 after one punch", false, P2P_CHANNEL_TCP, 3, 1, 0, true, {}, 1, 3000, 1, 1, NET_KIND_NAT_TCP},
        {"passive 3 punch 0", false, P2P_CHANNEL_UDP, 3, 0, 0, true, {"2/12 1>42 kind 4 ch 0"}, 4, 10000, 0, 0, 0},
        {"passive 3 punch 3", false, P2P_CHANNEL_TCP, 3, 3, 0, true, {"2/12 1>42 kind 4 ch 1"}, 4, 10000, 0, 3, 0},
        {"passive 4", false, P2P_CHANNEL_TCP, 4, 0, 0, true, {}, 5, NONE, 0, 0, 0},
    };
    // Where a row leaves the deadline passed, the step has not been re-armed, so the next timer
    // run takes it again at once. Passive step 2 is such a row and changes nothing else either.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Shuts both channels of the previous row, so a mapping socket left by that row cannot
        // satisfy this row's socket check.
        user->Reset(kPeer);
        USER_NAT_RECORD nat{};
        nat.dwUserId = kPeer;
        nat.dwIpAddr[0] = kPeerIp;
        nat.wTcpPort = peerTcp.port();
        nat.wUdpPort = peerUdp.port();
        user->SetNetInfo(nat);
        const uint32_t now = clock.now();
        // The deadline is one tick in the past, which lets a row marked as left passed be checked
        // for exactly now - 1. A peer address of 0 stands for a peer that has not sent its mapping
        // yet.
        ClientUserTestAccess::Place(*user, r.channel, r.active, r.step, r.punch, r.attempts,
                                    r.peerKnown ? kPeerIp : 0, r.peerKnown ? peerUdp.port() : 0, now - 1);
        // Drops what the reset and setup recorded, so the exchange lines below come from the one
        // step.
        host.Take();
        user->ContinueP2PConnect(r.channel);
        const auto lines = host.Take();
        EXPECT_EQ(Only(lines, "2/12"), r.exchange);
        const P2P_CHANNEL_STATE s = user->GetChannelState(r.channel);
        EXPECT_EQ(s.dwStep, r.nextStep);
        // Turns the row's markers into ticks: NONE stays the no-tick value, 1 means untouched at
        // now - 1, and other values count from now. A row with 3000 therefore expects now + 3000.
        const uint32_t deadline = r.deadline == NONE ? NONE : r.deadline == 1 ? now - 1 : now + r.deadline;
        EXPECT_EQ(s.dwDeadline, deadline);
        EXPECT_EQ(s.dwAttempts, r.attemptsAfter);
        EXPECT_EQ(s.dwPunchCount, r.punchAfter);
        if (r.natSocketKind != 0) {
            EXPECT_NE(Open(r.natSocketKind), 0);
        }
        // Step 5 is the end of a procedure, reached here without a connection, so a new one is
        // scheduled 120000 ms later.
        if (r.nextStep == 5) {
            EXPECT_EQ(user->GetNextAttempt(r.channel), now + 120000);
        }
        // A UDP mapping socket is announced to the control centre (event 4).
        if (r.natSocketKind == NET_KIND_USER_UDP) {
            EXPECT_EQ(Only(lines, "event 4").size(), 1u);
        }
    }
}

TEST_F(ClientUserTest, LongTimeoutModeStretchesTheStepDeadlines)
{
    host.longMode = true;
    const uint32_t now = clock.now();
    // Active step 0 opens a mapping and normally allows 3000 for it; the long mode doubles that to
    // 6000.
    ClientUserTestAccess::Place(*user, P2P_CHANNEL_TCP, true, 0, 0, 0, 0, 0, now - 1);
    user->ContinueP2PConnect(P2P_CHANNEL_TCP);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwDeadline, now + 6000);
    // Passive step 0 with a known peer punches at once, with 5000 doubled to 10000. Placing the
    // UDP channel also turns the whole user passive, which is harmless here because the TCP check
    // is already done.
    ClientUserTestAccess::Place(*user, P2P_CHANNEL_UDP, false, 0, 0, 0, kPeerIp, 4000, now - 1);
    user->ContinueP2PConnect(P2P_CHANNEL_UDP);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwDeadline, now + 10000);
}

TEST_F(ClientUserTest, DirectAttemptGoesToTheAdvertisedAddresses)
{
    USER_NAT_RECORD nat{};
    nat.dwUserId = kPeer;
    nat.dwIpAddr[0] = kPeerIp;
    // Slot 1 is left at 0 between two filled slots: the UDP probes must skip the gap and still
    // reach the third slot.
    nat.dwIpAddr[2] = 0x7F000002;
    nat.wTcpPort = peerTcp.port();
    nat.wUdpPort = peerUdp.port();
    user->SetNetInfo(nat);
    // The start of a procedure is delayed by a drawn number of ms, taken in the order of the two
    // calls: TCP gets 300, UDP 500.
    host.draws = {300, 500};
    const uint32_t start = clock.now();
    user->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    user->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
    EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_TCP), start + 300);
    EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_UDP), start + 500);
    // One tick beyond the later start, so a single timer run begins both procedures.
    clock.advance(501);
    user->OnTimer();
    const int tcp = Open(NET_KIND_USER_TCP);
    ASSERT_NE(tcp, 0);
    auto item = net.GetSocketItem(tcp);
    EXPECT_EQ(item->dwPeerIp, kPeerIp);
    EXPECT_EQ(item->dwPeerPort, peerTcp.port());
    const std::string port = std::to_string(peerUdp.port());
    // UDP probes both filled slots, while the TCP check above expects a connect to the first
    // slot's address.
    EXPECT_EQ(Only(host.Take(), "udp"),
              (std::vector<std::string>{"udp 127.0.0.1:" + port + " 4/81", "udp 127.0.0.2:" + port + " 4/81"}));
    for (uint32_t ch : {P2P_CHANNEL_TCP, P2P_CHANNEL_UDP}) {
        const auto s = user->GetChannelState(ch);
        EXPECT_EQ(s.bStarted, 1);
        EXPECT_EQ(s.dwStep, 0u);
        EXPECT_EQ(s.dwLinkState, P2P_LINK_CONNECTING);
        // The direct attempt gets 1000 ms in step 0. The scheduled start is cleared while the
        // procedure runs, so the timer does not begin a second one over it.
        EXPECT_EQ(s.dwDeadline, clock.now() + 1000);
        EXPECT_EQ(user->GetNextAttempt(ch), P2P_NO_TICK);
    }
    // The probe carries room, sender, target and the tick.
    ASSERT_FALSE(host.packets.empty());
    const auto& probe = host.packets[0];
    // The four 32-bit fields sit at 5, 9, 13 and 17, so the last one ends at byte 21, the full
    // length.
    ASSERT_EQ(probe.size(), 21u);
    EXPECT_EQ(ReadU32(probe.data() + 5), host.roomId);
    EXPECT_EQ(ReadU32(probe.data() + 9), host.localUserId);
    EXPECT_EQ(ReadU32(probe.data() + 13), kPeer);
    EXPECT_EQ(ReadU32(probe.data() + 17), clock.now());
    EXPECT_TRUE(user->IsProbeAnswer(0x7F000002, clock.now()));
}

TEST_F(ClientUserTest, NoAdvertisedAddressSkipsTheDirectAttempt)
{
    // With all address slots at 0 there is nothing to try directly, but the procedure must still
    // start, since the mapping steps follow from its deadline.
    user->SetNetInfo(USER_NAT_RECORD{kPeer, {0, 0, 0}, 0, 0, {}});
    user->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    user->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
    clock.advance(1000);
    user->OnTimer();
    EXPECT_EQ(Open(NET_KIND_USER_TCP), 0);
    EXPECT_TRUE(Only(host.Take(), "udp").empty());
    // Step 0 would also hold for an idle channel; the connecting state checked next is what shows
    // that a procedure is running.
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwStep, 0u);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwLinkState, P2P_LINK_CONNECTING);
}

TEST_F(ClientUserTest, LocalPolicyZeroStartsNothing)
{
    // A local policy of 0 refuses the preparation itself: no start is scheduled and the user is
    // not armed, so the later timer run leaves no line at all, not even a log.
    host.localPolicy = 0;
    user->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_TCP), P2P_NO_TICK);
    EXPECT_FALSE(user->IsArmed());
    clock.advance(5000);
    user->OnTimer();
    EXPECT_TRUE(host.Take().empty());
}

TEST_F(ClientUserTest, TcpPunchAlternatesPorts)
{
    const uint16_t exchanged = 4321;
    // An even punch count goes to the advertised port and an odd one to the exchanged port: counts
    // 0, 1 and 2 give advertised, exchanged, advertised. This gives a peer whose exchanged mapping
    // fails another chance on its own port.
    const uint32_t expected[] = {peerTcp.port(), exchanged, peerTcp.port()};
    user->OnPeerConnectAnswer(P2P_CHANNEL_TCP, kPeerIp, exchanged);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The answer already made the first punch, so just the later rounds need a punch request.
        // Each round adds one to the count and stays in step 3.
        if (i > 0) user->OnPeerPunchRequest(P2P_CHANNEL_TCP);
        const int sock = Open(NET_KIND_USER_TCP);
        ASSERT_NE(sock, 0);
        EXPECT_EQ(net.GetSocketItem(sock)->dwPeerPort, expected[i]);
        EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwPunchCount, i + 1);
        EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwStep, 3u);
    }
}

TEST_F(ClientUserTest, PunchWithoutPeerAddressFinishes)
{
    user->OnPeerConnectAnswer(P2P_CHANNEL_UDP, 0, 0);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwStep, 5u);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwPunchCount, 0u);
}

TEST_F(ClientUserTest, UdpPunchProbesBothPortsFromTheUserSocket)
{
    // These probes leave through the user's own UDP socket and not through the host's send, so
    // they are read from real receivers instead of the host's record.
    ASSERT_EQ(net.StartNetworkEngine(), 1);
    UdpReceiver exchanged;
    user->OnPeerConnectAnswer(P2P_CHANNEL_UDP, kPeerIp, exchanged.port());
    const int sock = Open(NET_KIND_USER_UDP);
    ASSERT_NE(sock, 0);
    const uint32_t tick = clock.now();
    // One punch covers both the exchanged port and the advertised UDP port, and both probes carry
    // the same tick.
    for (UdpReceiver* r : {&exchanged, &peerUdp}) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(r->receive(got));
        ASSERT_EQ(got.size(), 21u);
        EXPECT_EQ(got[2], 81);
        EXPECT_EQ(ReadU32(got.data() + 17), tick);
    }
    // The check takes an address and a tick but no port, because a NAT may answer from another
    // port than the one probed.
    EXPECT_TRUE(user->IsProbeAnswer(kPeerIp, tick));
    EXPECT_FALSE(user->IsProbeAnswer(kPeerIp, tick - 1)) << "a tick this side never sent";
    EXPECT_FALSE(user->IsProbeAnswer(0x7F000009, tick)) << "an address this side never probed";
}

// The counters carry into the next procedure: a side whose mappings are used
// up sends kind 1 at its first step-1 deadline.
TEST_F(ClientUserTest, CountersCarryIntoASecondProcedure)
{
    // A draw of 0 makes the start due at the current tick, so advancing by 1 is enough to begin.
    host.draws = {0};
    user->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
    clock.advance(1);
    user->OnTimer();  // step 0
    for (int i = 0; i < 4; ++i) {  // three mappings, then kind 1
        clock.advance(3001);
        user->OnTimer();
    }
    // The first three passes open mappings and send no exchange; the fourth finds 3 tries used and
    // sends the single kind 1 line. Each pass of 3001 exceeds both the 1000 of step 0 and the 3000
    // of step 1.
    auto lines = Only(host.Take(), "2/12");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2/12 1>42 kind 1 ch 0 0.0.0.0:0");
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwAttempts, 3u);
    clock.advance(20001);
    user->OnTimer();
    EXPECT_EQ(Only(host.Take(), "2/12"), (std::vector<std::string>{"2/12 1>42 kind 3 ch 0"}));
    // Set by the finish after the kind 3 abort; jumping just past it starts the second procedure
    // without stepping through the wait.
    const uint32_t next = user->GetNextAttempt(P2P_CHANNEL_UDP);
    clock.set(next + 1);
    user->OnTimer();  // second procedure, step 0
    clock.advance(1001);
    user->OnTimer();  // step 0 deadline: a fourth mapping, step 1
    // Step 0 opens a mapping without looking at the count, which is how it gets to 4. Step 1 then
    // sees the limit already reached and sends kind 1 at its first deadline.
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwAttempts, 4u);
    clock.advance(3001);
    user->OnTimer();
    EXPECT_EQ(Only(host.Take(), "2/12"), (std::vector<std::string>{"2/12 1>42 kind 1 ch 0 0.0.0.0:0"}));
}

TEST_F(ClientUserTest, ChannelStateNoticesAndReports)
{
    // Notices follow the combined state, with TCP as bit 0 and UDP as bit 1. The five calls give
    // 1, no notice, 3, 2 and 0, so the repeated call must stay silent.
    user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
    user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);  // no change
    user->SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 6000, 12, 99);
    user->SetP2PConnectState(P2P_CHANNEL_TCP, false, 0, 0, 0, -1);
    user->SetP2PConnectState(P2P_CHANNEL_UDP, false, 0, 0, 0, -1);
    const auto lines = host.Take();
    EXPECT_EQ(Only(lines, "notify"), (std::vector<std::string>{"notify 1238 42 1", "notify 1238 42 3",
                                                               "notify 1238 42 2", "notify 1238 42 0"}));
    EXPECT_EQ(Only(lines, "log")[1], "log Message\tOnP2PConnectState(userid=42, state=3)");
    // Only the UDP channel is reported to the server: up with the address
    // the peer advertised first, then down.
    EXPECT_EQ(Only(lines, "tcp"), (std::vector<std::string>{"tcp -1 4/84", "tcp -1 4/84"}));
    ASSERT_EQ(host.packets.size(), 2u);
    const auto& up = host.packets[0];
    // The address takes bytes 18 to 21, the 16-bit port starts at 22, and the 32-bit delay at 24
    // closes the packet at 28.
    ASSERT_EQ(up.size(), 28u);
    EXPECT_EQ(up[17], 3);
    EXPECT_EQ(ReadU32(up.data() + 18), kPeerIp);
    EXPECT_EQ(ReadU16(up.data() + 22), 6000);
    EXPECT_EQ(ReadU32(up.data() + 24), 12u);
    EXPECT_EQ(host.packets[1][17], 0);
}

TEST_F(ClientUserTest, UdpChannelSetsTheUsersNatAddress)
{
    // The socket number 99 is simply stored and handed back; no such socket has to exist.
    user->SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 6000, 12, 99);
    uint32_t ip = 0, port = 0;
    int sock = 0;
    ASSERT_TRUE(net.GetUserNatAddr(kPeer, &ip, &port, &sock));
    EXPECT_EQ(ip, kPeerIp);
    EXPECT_EQ(port, 6000u);
    EXPECT_EQ(sock, 99);
    // Coming up ends the procedure: step 5 with no next attempt, unlike a failed procedure, which
    // schedules one. The link test takes over, first due after 1000 ms.
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwStep, 5u);
    EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_UDP), P2P_NO_TICK);
    EXPECT_EQ(user->GetKeepAliveDue(P2P_CHANNEL_UDP), clock.now() + 1000);
    // Closing must drop the stored address too, or data for the user would still be directed at a
    // dead channel.
    user->CloseP2PChannel(P2P_CHANNEL_UDP);
    EXPECT_FALSE(net.GetUserNatAddr(kPeer, &ip, &port, &sock));
}

TEST_F(ClientUserTest, UpChannelIgnoresPrepare)
{
    user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
    user->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
    EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_TCP), P2P_NO_TICK);
    // 200000 is well beyond the 120000 retry interval, so a retry scheduled by mistake would show
    // up as an open socket. The receive time is refreshed before the timer runs, because the
    // silence limit would otherwise close the channel.
    clock.advance(200000);
    user->RefreshRecvTime(P2P_CHANNEL_TCP);
    user->OnTimer();
    EXPECT_EQ(Open(NET_KIND_USER_TCP), 0);
}

TEST_F(ClientUserTest, DelaySamplesAndReports)
{
    // Makes the user the active side, since later delay samples are kept on that side alone.
    ClientUserTestAccess::Place(*user, P2P_CHANNEL_UDP, true, 5, 0, 0, 0, 0, P2P_NO_TICK);
    user->SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 6000, 10, 0);
    host.Take();
    // Removes the report sent when the channel came up, so the packets counted below are delay
    // reports.
    host.packets.clear();
    // The sample of 10 from the connect is still held when 20 arrives, so the first report
    // averages (10 + 20) / 2 = 15. Five samples are kept, and adding 60 pushes the 10 out.
    for (uint32_t d : {20u, 30u, 40u, 50u, 60u}) user->AddDelaySample(P2P_CHANNEL_UDP, d);
    EXPECT_EQ(user->GetDelaySamples(P2P_CHANNEL_UDP), (std::vector<uint32_t>{20, 30, 40, 50, 60}));
    // The first report went out with the first sample (the last one was at 0).
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(ReadU32(host.packets[0].data() + 18), 15u);
    clock.advance(5000);
    user->AddDelaySample(P2P_CHANNEL_UDP, 70);
    EXPECT_EQ(host.packets.size(), 1u) << "5000 ms is not more than 5000";
    clock.advance(1);
    user->AddDelaySample(P2P_CHANNEL_UDP, 100);
    // After 70 and 100 the window holds 40, 50, 60, 70 and 100: 320 / 5 = 64, the value in the
    // second report.
    EXPECT_EQ(user->GetDelaySamples(P2P_CHANNEL_UDP), (std::vector<uint32_t>{40, 50, 60, 70, 100}));
    ASSERT_EQ(host.packets.size(), 2u);
    EXPECT_EQ(host.packets[1].size(), 22u);
    EXPECT_EQ(ReadU32(host.packets[1].data() + 18), 64u);
    // The passive side keeps only the sample taken when the channel came up.
    CClientUser passive(&host, 43);
    // A new object is passive until a procedure or Place makes it active, so the 30 added next is
    // ignored.
    passive.SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 8, 0);
    passive.AddDelaySample(P2P_CHANNEL_TCP, 30);
    EXPECT_EQ(passive.GetDelaySamples(P2P_CHANNEL_TCP), (std::vector<uint32_t>{8}));
}

TEST_F(ClientUserTest, SilentChannelIsClosed)
{
    for (bool longMode : {false, true}) {
        SCOPED_TRACE(longMode);
        host.longMode = longMode;
        // The limit is exclusive: a channel silent for exactly 8000 ms stays up and closes at
        // 8001, or at 32001 in long mode.
        const uint32_t limit = longMode ? 32000 : 8000;
        user->Reset(kPeer);
        user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
        host.Take();
        clock.advance(limit);
        // This run also has a link test due. The channel still closes one tick later, so sending
        // does not count as a sign of life; only receiving does.
        user->OnTimer();
        EXPECT_TRUE(user->IsConnected(P2P_CHANNEL_TCP)) << "at the limit";
        clock.advance(1);
        user->OnTimer();
        EXPECT_FALSE(user->IsConnected(P2P_CHANNEL_TCP));
        EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwLinkState, P2P_LINK_DOWN);
        EXPECT_EQ(Only(host.Take(), "notify").back(), "notify 1238 42 0");
    }
}

TEST_F(ClientUserTest, LinkTestsEverySecondButNotForTheLocalUser)
{
    user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
    host.Take();
    // The test is due at exactly 1000 ms after the channel came up: nothing goes out at 999, and
    // one more tick sends it.
    clock.advance(999);
    user->OnTimer();
    EXPECT_TRUE(Only(host.Take(), "p2p").empty());
    clock.advance(1);
    user->OnTimer();
    EXPECT_EQ(Only(host.Take(), "p2p"), (std::vector<std::string>{"p2ptcp 42 1/65"}));
    EXPECT_EQ(user->GetKeepAliveDue(P2P_CHANNEL_TCP), clock.now() + 1000);

    // A user object that stands for the local user sends no link test even with its channel up.
    // The "p2p" prefix covers the sends of both channels.
    CClientUser self(&host, host.localUserId);
    self.SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 5000, 10, 0);
    host.Take();
    clock.advance(1000);
    self.OnTimer();
    EXPECT_TRUE(Only(host.Take(), "p2p").empty());
}

TEST_F(ClientUserTest, PolicyTable)
{
    // Policy 0 refuses and shuts both channels, 1 clears both policy bits, 2 and 3 set the
    // on-request bit. Policy 1 restarts a stopped channel for the active side alone, hence its two
    // rows.
    const struct {
        uint32_t policy;
        bool active;
        uint32_t flags;
        bool restarts;
        bool shutsDown;
    } rows[] = {
        {0, true, 0x20, false, true},  {1, true, 0x00, true, false}, {1, false, 0x00, false, false},
        {2, true, 0x40, false, false}, {3, true, 0x40, false, false},
    };
    for (const auto& r : rows) {
        // Policy and role in one number: 11 is policy 1 on the active side, 10 the same policy on
        // the passive side.
        SCOPED_TRACE(r.policy * 10 + r.active);
        user->Reset(kPeer);
        uint8_t record[CLIENT_USER_RECORD_LEN] = {};
        WriteU32(record, kPeer);
        // Both policy bits start set, so a row shows that the old ones are cleared as well as the
        // new one set. For policy 2, 0x63 becomes 0x43, with the low two bits untouched.
        WriteU32(record + 9, 0x63);  // camera, microphone and both policy bits
        user->SetUserInfo(record);
        // Marks the pair as connected in the room's record, so that policy 0 has an entry to
        // clear.
        room.SetP2PState(host.localUserId, kPeer, ROOM_P2P_CHANNEL_TCP, true);
        ClientUserTestAccess::Place(*user, P2P_CHANNEL_UDP, r.active, 5, 0, 0, 0, 0, P2P_NO_TICK);
        user->SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 6000, 10, 0);
        user->CloseP2PChannel(P2P_CHANNEL_UDP);
        user->ShutdownP2PChannel(P2P_CHANNEL_UDP);  // stopped: only policy 1 may start it again
        // TCP is up while UDP is stopped, so one policy call shows both effects: whether a live
        // channel is shut and whether a stopped one is started.
        user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
        // Zero draws take the random delay out of a restart, which makes the expected start
        // exactly the current tick.
        host.draws = {0, 0, 0, 0};
        user->SetP2PPolicy(r.policy);
        EXPECT_EQ(user->GetStateFlags(), 0x03u | r.flags);
        EXPECT_EQ(user->IsConnected(P2P_CHANNEL_TCP), !r.shutsDown);
        if (r.shutsDown) {
            EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_UDP), P2P_NO_TICK);
            EXPECT_NE(room.IsP2PTcpConnected(host.localUserId, kPeer), 1);
        }
        if (r.restarts) {
            EXPECT_EQ(user->GetNextAttempt(P2P_CHANNEL_UDP), clock.now());
        }
    }
    const uint32_t before = user->GetStateFlags();
    // Policies run from 0 to 3; a value beyond that must leave the flags as they are.
    user->SetP2PPolicy(4);
    EXPECT_EQ(user->GetStateFlags(), before);
}

TEST_F(ClientUserTest, ResetOfAHeldUserClosesItsSocketsAndNatAddress)
{
    // An answer with an address punches at once, which opens a socket on each channel without
    // running a whole procedure.
    user->OnPeerConnectAnswer(P2P_CHANNEL_UDP, kPeerIp, peerUdp.port());
    user->OnPeerConnectAnswer(P2P_CHANNEL_TCP, kPeerIp, 4321);
    // Stores an address directly, since neither channel has come up. The reset must remove it even
    // though no UDP connection was made.
    net.UpdateUserNatAddr(kPeer, true, kPeerIp, 1, 5);
    ASSERT_NE(Open(NET_KIND_USER_UDP), 0);
    ASSERT_NE(Open(NET_KIND_USER_TCP), 0);
    user->Reset(P2P_NO_USER);
    EXPECT_EQ(Open(NET_KIND_USER_UDP), 0);
    EXPECT_EQ(Open(NET_KIND_USER_TCP), 0);
    uint32_t ip = 0, port = 0;
    int sock = 0;
    EXPECT_FALSE(net.GetUserNatAddr(kPeer, &ip, &port, &sock));
    EXPECT_EQ(user->GetUserId(), P2P_NO_USER);
    EXPECT_FALSE(user->IsArmed());
}

TEST_F(ClientUserTest, NatMappingAnswerOpensTheListenerAndSendsTheAddress)
{
    // The deadline is still 100 ms away: ContinueP2PConnect runs the step when called, without
    // waiting for it.
    ClientUserTestAccess::Place(*user, P2P_CHANNEL_TCP, true, 1, 0, 0, kPeerIp, 4321, clock.now() + 100);
    user->ContinueP2PConnect(P2P_CHANNEL_TCP);  // opens the mapping socket
    ASSERT_NE(Open(NET_KIND_NAT_TCP), 0);
    // Has to be read before the mapping result, which closes this socket.
    const uint32_t mapped = net.GetSocketLocalPort(NET_KIND_NAT_TCP, kPeer);
    host.Take();
    user->OnNatMappingResult(0x0A000001, 7000, P2P_CHANNEL_TCP);
    EXPECT_EQ(Only(host.Take(), "2/12"), (std::vector<std::string>{"2/12 1>42 kind 1 ch 1 10.0.0.1:7000"}));
    EXPECT_EQ(Open(NET_KIND_NAT_TCP), 0);
    const int listener = Open(NET_KIND_TCP_LISTEN);
    ASSERT_NE(listener, 0);
    // The listener must take over the mapping socket's local port, because the public address sent
    // to the peer leads to that port. On another port the peer's connect would not arrive.
    EXPECT_EQ(net.GetSocketItem(listener)->dwLocalPort, mapped);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwStep, 2u);
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_TCP).dwDeadline, clock.now() + 20000);
}

TEST_F(ClientUserTest, ProbeExtendsAPendingDeadline)
{
    ClientUserTestAccess::Place(*user, P2P_CHANNEL_UDP, true, 3, 1, 0, kPeerIp, 1, clock.now() + 50);
    user->ExtendConnectDeadline(P2P_CHANNEL_UDP);
    // The 1000 ms are added to the pending deadline and not to the current time: 50 + 1000 = 1050.
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwDeadline, clock.now() + 1050);
    user->SetP2PConnectState(P2P_CHANNEL_UDP, true, kPeerIp, 1, 0, 0);
    user->ExtendConnectDeadline(P2P_CHANNEL_UDP);
    // The no-tick value must not be extended: 0xFFFFFFFF + 1000 wraps to 999, an ordinary tick
    // that could set off a step on a finished channel.
    EXPECT_EQ(user->GetChannelState(P2P_CHANNEL_UDP).dwDeadline, P2P_NO_TICK);
}

TEST_F(ClientUserTest, ConfirmationOnlyFromAnAnsweredAddress)
{
    EXPECT_FALSE(user->IsConfirmExpected(kPeerIp, 5000));
    user->NoteAcceptedReply(kPeerIp, 5000);
    EXPECT_TRUE(user->IsConfirmExpected(kPeerIp, 5000));
    // Unlike a probe answer, a confirmation must match the port as well as the address.
    EXPECT_FALSE(user->IsConfirmExpected(kPeerIp, 5001));
}

// The application thread changes the policy while the control thread runs
// the timer and link tests.
TEST_F(ClientUserTest, PolicyChangesFromAnotherThread)
{
    user->SetP2PConnectState(P2P_CHANNEL_TCP, true, kPeerIp, 5000, 10, 0);
    std::atomic<bool> stop{false};
    std::thread app([&] {
        for (int i = 0; i < 200; ++i) {
            // Runs through policies 0 to 3 fifty times, so shutdowns and restarts keep meeting
            // timer runs on the other thread.
            user->SetP2PPolicy(static_cast<uint32_t>(i % 4));
            user->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
        }
        stop = true;
    });
    while (!stop) {
        clock.advance(100);
        user->OnTimer();
        user->SendP2PLinkTest(P2P_CHANNEL_TCP);
        user->RefreshRecvTime(P2P_CHANNEL_TCP);
        // Empties the host's record in each pass, so it does not grow for as long as the other
        // thread runs.
        host.Take();
    }
    // The thread uses locals by reference and must end before the final check. The last policy 0
    // then shuts both channels, so the expected state is 0 however the two threads interleaved.
    app.join();
    user->SetP2PPolicy(0);
    EXPECT_EQ(user->GetP2PConnectState(), 0u);
}

}  // namespace
