/*
 * Brings up and keeps alive a direct link to one other user over a TCP and a UDP channel, each
 * with its own step, deadline and retry tick. A prepare call or a peer's request schedules an
 * attempt; OnTimer starts it and, when a deadline passes, moves it on from direct dial to NAT
 * mapping, address exchange and punching. Results arrive through the On... methods and
 * SetP2PConnectState, which ends the attempt and reports it. One mutex guards all state: public
 * methods take it, the private helpers expect it held, and host calls run under it, so they must
 * not re-enter this object on the same thread.
 */
#include "coresdk/core/network/ClientUser.h"

#include <cstdio>
#include <cstring>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

// Usual path: Direct, Mapping, WaitAnswer (active side) or WaitPunch (passive side), Punch, and
// back to WaitPunch between punches. Finished has no deadline and is left only when OnTimer starts
// a new attempt or the record is reset.
constexpr uint32_t kStepDirect = 0;
constexpr uint32_t kStepMapping = 1;
constexpr uint32_t kStepWaitAnswer = 2;
constexpr uint32_t kStepPunch = 3;
constexpr uint32_t kStepWaitPunch = 4;
constexpr uint32_t kStepFinished = 5;

// The state flags take bytes 9 to 12 of the user record, right after the device flags in byte 8.
// The offset is not a multiple of 4, so they are read and written through ReadU32 and WriteU32,
// not through a cast pointer.
constexpr uint32_t kStateFlagsOffset = 9;

// Gives the socket kind of the link to the peer. The server-facing mapping socket of the TCP
// channel has a kind of its own, NET_KIND_NAT_TCP, while UDP uses the same kind for mapping and
// for the link.
uint32_t UserKind(uint32_t channel) { return channel == P2P_CHANNEL_TCP ? NET_KIND_USER_TCP : NET_KIND_USER_UDP; }

}  // namespace

CClientUser::CClientUser(IClientUserHost* host, uint32_t userId) : m_Host(host)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ResetLocked(userId);
}

// Closes the user's sockets and drops its NAT address directly, without ShutdownLocked, so
// destruction sends no state report and posts no notification. The host and its network center
// must still be alive here.
CClientUser::~CClientUser()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_dwUserId != P2P_NO_USER && m_Host != nullptr && m_Host->HasControlCenter()) {
        if (CNetworkCenter* net = m_Host->GetNetworkCenter()) {
            net->CloseSocket(0, m_dwUserId, 0);
            net->CloseSocket(0, m_dwUserId, 1);
            net->UpdateUserNatAddr(m_dwUserId, false, 0, 0, 0);
        }
    }
    m_dwUserId = P2P_NO_USER;
}

void CClientUser::SetHost(IClientUserHost* host)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Host = host;
}

bool CClientUser::HostReady() { return m_Host != nullptr && m_Host->HasControlCenter(); }

bool CClientUser::LongMode() { return m_Host != nullptr && m_Host->IsLongTimeoutMode(); }

// Turns the host's random number into a non-negative one for the modulo steps. Adding 1 before
// negating keeps the lowest int in range: -1 gives 0, -5 gives 4 and INT_MIN gives 2147483647,
// where a plain negation would overflow. Without a host the result is 0.
uint32_t CClientUser::Rand()
{
    const int r = m_Host != nullptr ? m_Host->Rand() : 0;
    return r < 0 ? static_cast<uint32_t>(-(r + 1)) : static_cast<uint32_t>(r);
}

// ---------------------------------------------------------------------------
// Records

void CClientUser::Reset(uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ResetLocked(userId);
}

// Ends the old user's links and then starts an empty record for userId. The order matters: closing
// sockets and reporting the link down use m_dwUserId, so the new id may be stored only after that.
// The local user's own record skips the closing part.
void CClientUser::ResetLocked(uint32_t userId)
{
    // A held user's channels are shut and its sockets and NAT address go, so
    // that a leaving user leaves nothing in the socket table.
    if (m_dwUserId != P2P_NO_USER && HostReady() && m_dwUserId != m_Host->GetLocalUserId()) {
        ShutdownLocked(P2P_CHANNEL_TCP);
        ShutdownLocked(P2P_CHANNEL_UDP);
        if (CNetworkCenter* net = m_Host->GetNetworkCenter()) {
            net->UpdateUserNatAddr(m_dwUserId, false, 0, 0, 0);
            net->CloseSocket(0, m_dwUserId, 0);
            net->CloseSocket(0, m_dwUserId, 1);
        }
    }
    std::memset(m_UserRecord, 0, sizeof(m_UserRecord));
    WriteU32(m_UserRecord, userId);
    std::memset(&m_NatRecord, 0, sizeof(m_NatRecord));
    m_NatRecord.dwUserId = userId;
    m_dwUserId = userId;
    m_bActive = 0;
    m_bArmed = 0;
    m_dwLastDelayReport = 0;
    // Clearing the state also zeroes the attempt and punch counters. P2P_NO_TICK in both timers
    // means nothing is scheduled until a prepare call or a connect.
    for (Channel* c : {&m_Tcp, &m_Udp}) {
        c->state = P2P_CHANNEL_STATE{};
        c->bConnected = 0;
        c->samples.clear();
        c->dwKeepAliveDue = P2P_NO_TICK;
        c->dwNextAttempt = P2P_NO_TICK;
    }
    m_Probes.clear();
    m_Replies.clear();
}

// Replaces the whole record, including the id in its first bytes, but leaves m_dwUserId alone, so
// sockets and messages stay tied to the id given to Reset. A null pointer is ignored.
void CClientUser::SetUserInfo(const uint8_t record[CLIENT_USER_RECORD_LEN])
{
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(m_UserRecord, record, CLIENT_USER_RECORD_LEN);
}

void CClientUser::GetUserInfo(uint8_t record[CLIENT_USER_RECORD_LEN])
{
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(record, m_UserRecord, CLIENT_USER_RECORD_LEN);
}

// The new addresses count from the next dial or probe on; an attempt already under way is not
// restarted.
void CClientUser::SetNetInfo(const USER_NAT_RECORD& record)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_NatRecord = record;
}

void CClientUser::SetDeviceFlags(uint8_t flags)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_UserRecord[8] = flags;
}

uint32_t CClientUser::StateFlags() const { return ReadU32(m_UserRecord + kStateFlagsOffset); }

void CClientUser::SetStateFlags(uint32_t flags) { WriteU32(m_UserRecord + kStateFlagsOffset, flags); }

// ---------------------------------------------------------------------------
// Procedure

void CClientUser::PrepareP2PConnect(uint32_t channel, bool active)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    PrepareLocked(channel, active);
}

// Schedules an attempt but opens no socket itself; OnTimer does that once the tick has passed. A
// channel that is started or connected keeps its schedule and its role, so repeated calls do no
// harm to a running attempt.
void CClientUser::PrepareLocked(uint32_t channel, bool active)
{
    if (!ValidChannel(channel) || m_Host == nullptr) return;
    // With the local policy 0 nothing starts a channel.
    if (m_Host->GetLocalP2PPolicy() == 0) return;
    Channel& c = Chan(channel);
    if (!c.state.bStarted && !c.bConnected) {
        // Spreads the start over 0 to 999 ms, so that many users prepared at once do not all dial
        // in the same timer round.
        c.dwNextAttempt = GetTickCount() + Rand() % 1000;
        // One role flag serves both channels: preparing one channel as passive makes the steps of
        // the other passive too.
        m_bActive = active ? 1 : 0;
    }
    // Lets OnTimer work on this user. Until this is set, or a channel connects, the timer returns
    // at once.
    m_bArmed = 1;
}

// Runs one round: overdue steps first, then keep-alives, then the idle check, then new attempts. A
// channel started at the end of a round therefore gets its first deadline check in a later one.
void CClientUser::OnTimer()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bArmed || !HostReady() || m_Host->IsReleasing()) return;
    CNetworkCenter* net = m_Host->GetNetworkCenter();
    if (net == nullptr) return;
    try {
        uint32_t now = GetTickCount();
        for (uint32_t ch : {P2P_CHANNEL_TCP, P2P_CHANNEL_UDP}) {
            const P2P_CHANNEL_STATE& s = Chan(ch).state;
            // A finished channel stays started, so the step is tested as well as the flag.
            if (s.bStarted && now > s.dwDeadline && s.dwStep != kStepFinished) ContinueLocked(ch);
        }
        for (uint32_t ch : {P2P_CHANNEL_TCP, P2P_CHANNEL_UDP}) {
            if (now >= Chan(ch).dwKeepAliveDue) SendLinkTestLocked(ch);
        }
        // Keep-alives go out about once a second, so 8 s without any receipt means that several in
        // a row brought nothing back. Long timeout mode allows 32 s.
        const uint32_t limit = LongMode() ? 32000 : 8000;
        for (uint32_t ch : {P2P_CHANNEL_TCP, P2P_CHANNEL_UDP}) {
            Channel& c = Chan(ch);
            if (c.bConnected && now - c.state.dwLastRecv > limit) {
                // CloseChannelLocked only updates the state and reports the loss; the connected
                // socket has to be closed separately in the next line.
                CloseChannelLocked(ch);
                net->CloseSocket(UserKind(ch), m_dwUserId, 1);
            }
        }
        if (now > m_Tcp.dwNextAttempt) {
            // Clearing the tick makes the start happen once per schedule; otherwise each timer
            // round would start the attempt again.
            m_Tcp.dwNextAttempt = P2P_NO_TICK;
            m_Tcp.state.bStarted = 1;
            m_Tcp.state.dwStep = kStepDirect;
            m_Tcp.state.dwLinkState = P2P_LINK_CONNECTING;
            // The deadline is set even when no address is known and no dial is made below. The
            // attempt then moves on to the NAT mapping step after 1 s, or 20 s in long mode.
            m_Tcp.state.dwDeadline = now + (LongMode() ? 20000 : 1000);
            // An address or port of 0 would reach the local host: no attempt.
            if (m_NatRecord.dwIpAddr[0] != 0 && m_NatRecord.wTcpPort != 0)
                net->CreateSocket(m_NatRecord.dwIpAddr[0], m_NatRecord.wTcpPort, NET_KIND_USER_TCP, m_dwUserId, 0,
                                  0, 0, nullptr);
        }
        if (now > m_Udp.dwNextAttempt) {
            m_Udp.dwNextAttempt = P2P_NO_TICK;
            m_Udp.state.bStarted = 1;
            m_Udp.state.dwStep = kStepDirect;
            m_Udp.state.dwLinkState = P2P_LINK_CONNECTING;
            m_Udp.state.dwDeadline = now + (LongMode() ? 20000 : 1000);
            if (m_NatRecord.wUdpPort != 0) {
                // Probes each known address of the peer, up to three, since any one of them may be
                // the reachable one. Zero entries are skipped.
                for (int i = 0; i < 3; ++i) {
                    const uint32_t ip = m_NatRecord.dwIpAddr[i];
                    if (ip != 0) SendProbeUdp(ip, m_NatRecord.wUdpPort, 0);
                }
            }
        }
    } catch (...) {
        // A failed step ends this user's round; the next one starts afresh.
    }
}

// Sends one probe and remembers its address and tick, so that IsProbeAnswer can match the reply.
// With sock 0 it goes out through the host's UDP path; otherwise it is queued on the given socket,
// which matters when punching because the NAT mapping belongs to that socket's local port.
void CClientUser::SendProbeUdp(uint32_t ip, uint32_t port, int sock)
{
    const uint32_t now = GetTickCount();
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (!CProtocolBase::BuildP2PProbe(m_Host->GetRoomId(), m_Host->GetLocalUserId(), m_dwUserId, now, &pack, &len))
        return;
    if (sock == 0) {
        m_Host->SendDataUDP(pack, len, ip, port);
    } else if (CNetworkCenter* net = m_Host->GetNetworkCenter()) {
        net->QueueSendBuf(sock, pack, len, NET_ROUTE_CLASS_SIGNAL, ip, port);
    }
    CProtocolBase::ReleasePackBuf(pack);
    // Only the newest MAX_PROBES_KEPT probes are kept; an answer to one that has dropped out is no
    // longer recognised.
    m_Probes.push_back({ip, now});
    while (m_Probes.size() > MAX_PROBES_KEPT) m_Probes.pop_front();
}

void CClientUser::ContinueP2PConnect(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ContinueLocked(channel);
}

void CClientUser::ContinueLocked(uint32_t channel)
{
    if (!ValidChannel(channel) || !HostReady()) return;
    if (m_bActive)
        ActiveConnectStep(channel);
    else
        PassiveConnectStep(channel);
}

// Runs when the current step of the side that asked for the link has timed out. This side sends
// the REQUEST, and it is also the one that sends an ABORT when it gives up, so that the peer can
// stop waiting too.
void CClientUser::ActiveConnectStep(uint32_t channel)
{
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    const uint32_t now = GetTickCount();
    switch (s.dwStep) {
    case kStepDirect:
        if (channel == P2P_CHANNEL_TCP) CloseKind(NET_KIND_USER_TCP, false);
        OpenNatMapping(channel, 0);
        s.dwStep = kStepMapping;
        s.dwDeadline = now + (LongMode() ? 6000 : 3000);
        break;
    case kStepMapping:
        // The direct step made attempt 1, so this branch makes attempts 2 and 3. When the count is
        // 3 and no mapping has come back, the request goes out with address 0 and port 0 and the
        // peer's answer is awaited for 20 s.
        if (s.dwAttempts < 3) {
            OpenNatMapping(channel, 0);
        } else {
            SendExchange(P2P_EXCHANGE_REQUEST, channel, 0, 0, true);
            s.dwStep = kStepWaitAnswer;
            s.dwDeadline = now + 20000;
        }
        break;
    case kStepPunch:
        // A punch that brought no link is followed by asking the peer to punch from its side, then
        // 10 s of waiting. After the fourth punch the channel falls through to the give-up steps.
        if (s.dwPunchCount < 4) {
            CloseKind(UserKind(channel), false);
            SendExchange(P2P_EXCHANGE_PUNCH, channel, 0, 0, false);
            s.dwStep = kStepWaitPunch;
            s.dwDeadline = now + 10000;
            break;
        }
        [[fallthrough]];
    case kStepWaitAnswer:
    case kStepWaitPunch:
        FinishP2PConnect(channel);
        SendExchange(P2P_EXCHANGE_ABORT, channel, 0, 0, false);
        break;
    default: break;
    }
}

// Runs when a step of the side that was asked has timed out. It differs from the active side in
// that it may already know the peer's address from the request, and it gives up without sending an
// ABORT.
void CClientUser::PassiveConnectStep(uint32_t channel)
{
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    const uint32_t now = GetTickCount();
    CNetworkCenter* net = m_Host->GetNetworkCenter();
    switch (s.dwStep) {
    case kStepDirect:
        if (channel == P2P_CHANNEL_TCP) CloseKind(NET_KIND_USER_TCP, false);
        // With a known peer address, punching starts at once. A request that carried zeros leaves
        // nothing to punch, so this side opens a mapping first and sends its own address in the
        // ANSWER.
        if (s.dwPeerIp != 0 && s.wPeerPort != 0) {
            PunchPeerAddress(channel);
        } else {
            OpenNatMapping(channel, 0);
            s.dwStep = kStepMapping;
            s.dwDeadline = now + (LongMode() ? 6000 : 3000);
        }
        break;
    case kStepMapping:
        if (s.dwAttempts < 3)
            OpenNatMapping(channel, 0);
        else
            FinishP2PConnect(channel);
        break;
    case kStepPunch:
        if (s.dwPunchCount >= 4) {
            FinishP2PConnect(channel);
        } else if (s.dwPunchCount == 1) {
            // After the first failed punch a fresh mapping is opened from the same local port. The
            // port has to be read before CloseKind, because the socket that holds it is closed
            // there. The new mapping result then leads to another ANSWER.
            const uint32_t port = net != nullptr ? net->GetSocketLocalPort(UserKind(channel), m_dwUserId) : 0;
            CloseKind(UserKind(channel), false);
            OpenNatMapping(channel, port);
            s.dwStep = kStepMapping;
            s.dwDeadline = now + (LongMode() ? 6000 : 3000);
        } else {
            CloseKind(UserKind(channel), false);
            SendExchange(P2P_EXCHANGE_PUNCH, channel, 0, 0, false);
            s.dwStep = kStepWaitPunch;
            s.dwDeadline = now + 10000;
        }
        break;
    case kStepWaitPunch: FinishP2PConnect(channel); break;
    default: break;
    }
}

// Connects to the server from a chosen local port so that the outside address of that port becomes
// known; the result comes back in OnNatMappingResult. A bindPort of 0 asks for no particular port.
void CClientUser::OpenNatMapping(uint32_t channel, uint32_t bindPort)
{
    CNetworkCenter* net = m_Host->GetNetworkCenter();
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    // Counted before the network check, so a missing network center still uses up attempts and the
    // steps cannot stay in Mapping forever.
    s.dwAttempts += 1;
    if (net == nullptr) return;
    uint32_t ip = 0, tcpPort = 0, udpPort = 0;
    m_Host->GetServerAddr(&ip, &tcpPort, &udpPort);
    if (channel == P2P_CHANNEL_TCP) {
        net->CreateSocket(ip, tcpPort, NET_KIND_NAT_TCP, m_dwUserId, 0, bindPort, 0, nullptr);
    } else {
        net->CreateSocket(ip, udpPort, NET_KIND_USER_UDP, m_dwUserId, 0, bindPort, 0, nullptr);
        // UDP has no handshake that would signal a connect, so the event that starts the exchange
        // on the new socket is posted here.
        const int sock = FindUnconnected(NET_KIND_USER_UDP);
        if (sock != 0) m_Host->PostControlEvent(CONTROL_EVENT_NATCONNECT, 1, static_cast<uint32_t>(sock));
    }
}

void CClientUser::OnNatMappingResult(uint32_t ip, uint32_t port, uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    CNetworkCenter* net = m_Host->GetNetworkCenter();
    if (net == nullptr) return;
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    // Read before the mapping socket is closed below, since the listener must take over the same
    // local port: the outside address sent to the peer is bound to it.
    const uint32_t localPort =
        net->GetSocketLocalPort(channel == P2P_CHANNEL_TCP ? NET_KIND_NAT_TCP : NET_KIND_USER_UDP, m_dwUserId);
    if (channel == P2P_CHANNEL_TCP) {
        // The mapping socket is connected to the server, not to the peer, so the connected one
        // must be closed as well to free the port for the listener.
        CloseKind(NET_KIND_NAT_TCP, true);
        net->CreateSocket(s.dwPeerIp, s.wPeerPort, NET_KIND_TCP_LISTEN, m_dwUserId, 0, localPort, 0, nullptr);
    }
    const uint32_t now = GetTickCount();
    // The active side offers its outside address and waits 20 s for an answer. The passive side
    // answers with its own and waits 10 s for the peer's punch request.
    if (m_bActive) {
        SendExchange(P2P_EXCHANGE_REQUEST, channel, ip, port, true);
        s.dwStep = kStepWaitAnswer;
        s.dwDeadline = now + 20000;
    } else {
        SendExchange(P2P_EXCHANGE_ANSWER, channel, ip, port, true);
        s.dwStep = kStepWaitPunch;
        s.dwDeadline = now + 10000;
    }
}

// Sends packets or a dial towards the peer so that the own NAT lets the peer's traffic in. Used
// for an answer, for a punch request and for a passive start with a known address. Without an
// address the attempt ends.
void CClientUser::PunchPeerAddress(uint32_t channel)
{
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    if (s.dwPeerIp == 0 || s.wPeerPort == 0) {
        FinishP2PConnect(channel);
        return;
    }
    CNetworkCenter* net = m_Host->GetNetworkCenter();
    if (net == nullptr) return;
    const bool tcp = channel == P2P_CHANNEL_TCP;
    // TCP opens a new socket for each punch, UDP only for the first.
    if (tcp || s.dwPunchCount == 0) {
        uint32_t localPort = net->GetSocketLocalPort(tcp ? NET_KIND_TCP_LISTEN : NET_KIND_USER_UDP, m_dwUserId);
        // The port of the listener comes first because it is the one announced to the peer; an
        // existing user socket is the fallback. Both are read before CloseKind shuts the old
        // socket.
        if (localPort == 0) localPort = net->GetSocketLocalPort(UserKind(channel), m_dwUserId);
        CloseKind(UserKind(channel), false);
        if (tcp) {
            // Alternates between two guesses at the peer's port: punches 1 and 3 (counts 0 and 2)
            // use the TCP port of its NAT record, punches 2 and 4 the port it sent in the
            // exchange.
            const uint32_t port = (s.dwPunchCount % 2 == 0) ? m_NatRecord.wTcpPort : s.wPeerPort;
            net->CreateSocket(s.dwPeerIp, port, NET_KIND_USER_TCP, m_dwUserId, 0, localPort, 0, nullptr);
        } else {
            net->CreateSocket(s.dwPeerIp, s.wPeerPort, NET_KIND_USER_UDP, m_dwUserId, 0, localPort, 0, nullptr);
        }
    }
    if (!tcp) {
        const int sock = FindUnconnected(NET_KIND_USER_UDP);
        if (sock != 0) {
            SendProbeUdp(s.dwPeerIp, s.wPeerPort, sock);
            if (m_NatRecord.wUdpPort != 0) SendProbeUdp(s.dwPeerIp, m_NatRecord.wUdpPort, sock);
        }
    }
    s.dwStep = kStepPunch;
    s.dwDeadline = GetTickCount() + (LongMode() ? 10000 : 5000);
    s.dwPunchCount += 1;
}

// Ends an attempt after success, failure or loss. Unconnected sockets go, while a connected user
// socket survives because CloseKind is told to spare it. Callers must update bConnected first, as
// it decides about the retry.
void CClientUser::FinishP2PConnect(uint32_t channel)
{
    Channel& c = Chan(channel);
    c.state.dwStep = kStepFinished;
    c.state.dwDeadline = P2P_NO_TICK;
    CloseKind(UserKind(channel), false);
    if (channel == P2P_CHANNEL_TCP) {
        CloseKind(NET_KIND_TCP_LISTEN, false);
        CloseKind(NET_KIND_NAT_TCP, true);
    }
    // A failed channel tries again after 120 to 179 s; a connected one has no retry scheduled.
    c.dwNextAttempt = c.bConnected ? P2P_NO_TICK : GetTickCount() + 120000 + (Rand() % 60) * 1000;
}

// ---------------------------------------------------------------------------
// Exchange messages

void CClientUser::SendExchange(uint32_t kind, uint32_t channel, uint32_t ip, uint32_t port, bool withAddress)
{
    uint8_t data[6] = {};
    WriteU32(data, ip);
    WriteU16(data + 4, static_cast<uint16_t>(port));
    m_Host->SendP2PExchange(m_Host->GetRoomId(), m_Host->GetLocalUserId(), m_dwUserId, kind, channel,
                            withAddress ? data : nullptr, withAddress ? 6 : 0);
}

void CClientUser::OnPeerConnectRequest(uint32_t channel, uint32_t ip, uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel)) return;
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    s.dwPeerIp = ip;
    s.wPeerPort = static_cast<uint16_t>(port);
    // Clearing the started flag lets PrepareLocked schedule again even if an earlier attempt has
    // run. The address is stored first because the passive direct step looks for it. A connected
    // channel is not scheduled.
    s.bStarted = 0;
    PrepareLocked(channel, false);
}

void CClientUser::OnPeerConnectAnswer(uint32_t channel, uint32_t ip, uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    P2P_CHANNEL_STATE& s = Chan(channel).state;
    s.dwPeerIp = ip;
    s.wPeerPort = static_cast<uint16_t>(port);
    PunchPeerAddress(channel);
}

void CClientUser::OnPeerConnectAbort(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    FinishP2PConnect(channel);
}

void CClientUser::OnPeerPunchRequest(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    PunchPeerAddress(channel);
}

void CClientUser::ExtendConnectDeadline(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel)) return;
    Channel& c = Chan(channel);
    // Adds one second only to a real deadline; adding to P2P_NO_TICK would turn "none" into an
    // actual tick.
    if (!c.bConnected && c.state.dwDeadline != P2P_NO_TICK) c.state.dwDeadline += 1000;
}

// ---------------------------------------------------------------------------
// Channel up and down

void CClientUser::SetP2PConnectState(uint32_t channel, bool connected, uint32_t ip, uint32_t port, uint32_t delay,
                                     int sock)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    SetConnectStateLocked(channel, connected, ip, port, delay, sock);
}

void CClientUser::SetConnectStateLocked(uint32_t channel, bool connected, uint32_t ip, uint32_t port,
                                        uint32_t delay, int sock)
{
    Channel& c = Chan(channel);
    // A repeated result is ignored, so each change is reported and notified once.
    if ((c.bConnected != 0) == connected) return;
    const uint32_t now = GetTickCount();
    c.bConnected = connected ? 1 : 0;
    // Starts the idle limit at the moment of the change; an old receive time could close a new
    // link in the next timer round.
    c.state.dwLastRecv = now;
    c.state.dwLinkState = connected ? P2P_LINK_UP : P2P_LINK_DOWN;
    if (connected) {
        c.samples.push_back(delay);
        while (c.samples.size() > MAX_DELAY_SAMPLES) c.samples.pop_front();
        c.dwKeepAliveDue = now + 1000;
        // Arms the timer for links that came up without a prepare call, as they need keep-alives
        // and the idle check too.
        m_bArmed = 1;
    }
    ReportP2PState(channel, connected, ip, port, delay);
    if (channel == P2P_CHANNEL_UDP) {
        if (CNetworkCenter* net = m_Host->GetNetworkCenter())
            net->UpdateUserNatAddr(m_dwUserId, connected, ip, port, sock);
    }
    // Comes after bConnected is set: on success this clears the other candidate sockets and the
    // retry, on loss it schedules a new attempt.
    FinishP2PConnect(channel);
    NotifyConnectState();
}

void CClientUser::ReportP2PState(uint32_t channel, bool connected, uint32_t ip, uint32_t port, uint32_t delay)
{
    if (channel != P2P_CHANNEL_UDP) return;
    uint8_t flags = connected ? 1 : 0;
    // The second flag marks a link that runs over the first address of the peer's NAT record: 3
    // means up at that address, 1 up at another. The zero test keeps an empty record from matching
    // a report without an address.
    if (ip != 0 && ip == m_NatRecord.dwIpAddr[0]) flags |= 2;
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (!CProtocolBase::BuildP2PStateReport(m_Host->GetRoomId(), m_Host->GetLocalUserId(), m_dwUserId, flags, ip,
                                            static_cast<uint16_t>(port), delay, &pack, &len))
        return;
    m_Host->SendDataTCP(pack, len, P2P_NO_USER);
    CProtocolBase::ReleasePackBuf(pack);
}

// Bit 1 stands for TCP and bit 2 for UDP, so 3 means both links are up and 0 neither.
uint32_t CClientUser::ConnectStateLocked() const
{
    return (m_Tcp.state.dwLinkState == P2P_LINK_UP ? 1u : 0u) | (m_Udp.state.dwLinkState == P2P_LINK_UP ? 2u : 0u);
}

void CClientUser::NotifyConnectState()
{
    // The value comes from this object's own link states, so nothing here
    // reaches back into the user map.
    const uint32_t state = ConnectStateLocked();
    m_Host->PostNotify(NOTIFYMSG_P2PCONNECTSTATE, m_dwUserId, state);
    char line[96];
    std::snprintf(line, sizeof(line), "Message\tOnP2PConnectState(userid=%d, state=%d)",
                  static_cast<int>(m_dwUserId), static_cast<int>(state));
    m_Host->Log(line);
}

void CClientUser::CloseP2PChannel(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    CloseChannelLocked(channel);
}

// Marks the link as lost but leaves its socket to the caller. The started flag is kept, unlike in
// ShutdownLocked.
void CClientUser::CloseChannelLocked(uint32_t channel)
{
    Channel& c = Chan(channel);
    const bool wasUp = c.bConnected != 0;
    c.bConnected = 0;
    c.samples.clear();
    c.dwKeepAliveDue = P2P_NO_TICK;
    c.state.dwLinkState = P2P_LINK_DOWN;
    // Only the active side redials on its own, after 20 to 59 s; the passive side gets no new tick
    // here.
    if (m_bActive) c.dwNextAttempt = GetTickCount() + 20000 + (Rand() % 40) * 1000;
    if (channel == P2P_CHANNEL_UDP) {
        if (CNetworkCenter* net = m_Host->GetNetworkCenter()) net->UpdateUserNatAddr(m_dwUserId, false, 0, 0, 0);
    }
    if (wasUp) {
        ReportP2PState(channel, false, 0, 0, 0);
        NotifyConnectState();
    }
}

void CClientUser::ShutdownP2PChannel(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    ShutdownLocked(channel);
}

// Takes a channel down fully: the link is reported lost, connected and unconnected sockets are
// closed and the started flag is cleared, so a later prepare call can begin again.
void CClientUser::ShutdownLocked(uint32_t channel)
{
    // Must come first, because a real change passes through FinishP2PConnect, which schedules a
    // retry; the lines below cancel it. For a channel that is already down this call does nothing.
    SetConnectStateLocked(channel, false, 0, 0, 0, -1);
    Channel& c = Chan(channel);
    c.bConnected = 0;
    c.state.bStarted = 0;
    c.samples.clear();
    c.dwKeepAliveDue = P2P_NO_TICK;
    c.dwNextAttempt = P2P_NO_TICK;
    if (channel == P2P_CHANNEL_TCP) {
        CloseKind(NET_KIND_NAT_TCP, true);
        CloseKind(NET_KIND_USER_TCP, true);
        CloseKind(NET_KIND_TCP_LISTEN, true);
    } else {
        CloseKind(NET_KIND_USER_UDP, true);
    }
}

// Applies the peer's policy: 0 shuts both channels and marks the user as refused, 1 connects at
// once if this side is active and the local policy is also 1, 2 and 3 connect on request. Larger
// values are ignored.
void CClientUser::SetP2PPolicy(uint32_t policy)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (policy > 3 || m_Host == nullptr) return;
    const uint32_t flags = StateFlags();
    switch (policy) {
    case 0:
        if (HostReady()) {
            ShutdownLocked(P2P_CHANNEL_TCP);
            ShutdownLocked(P2P_CHANNEL_UDP);
            if (CNetworkCenter* net = m_Host->GetNetworkCenter()) net->UpdateUserNatAddr(m_dwUserId, false, 0, 0, 0);
            if (CRoomStatus* room = m_Host->GetRoomStatus()) {
                const uint32_t local = m_Host->GetLocalUserId();
                room->SetP2PState(local, m_dwUserId, ROOM_P2P_CHANNEL_TCP, false);
                room->SetP2PState(local, m_dwUserId, ROOM_P2P_CHANNEL_UDP, false);
            }
        }
        // Two bits hold the policy, so both are cleared before one is set: with policy 1, flags
        // 0x61 become 0x01. This is stored even if the host was not ready for the shutdown above.
        SetStateFlags((flags & ~0x60u) | P2P_STATE_REFUSED);
        break;
    case 1:
        if (m_bActive && m_Host->GetLocalP2PPolicy() == 1) {
            PrepareLocked(P2P_CHANNEL_TCP, true);
            PrepareLocked(P2P_CHANNEL_UDP, true);
        }
        SetStateFlags(flags & ~0x60u);
        break;
    default: SetStateFlags((flags & ~0x60u) | P2P_STATE_ON_REQUEST); break;
    }
}

// ---------------------------------------------------------------------------
// Keep-alive and delay

void CClientUser::SendP2PLinkTest(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !HostReady()) return;
    SendLinkTestLocked(channel);
}

void CClientUser::SendLinkTestLocked(uint32_t channel)
{
    Channel& c = Chan(channel);
    const uint32_t local = m_Host->GetLocalUserId();
    // The local user has no link to itself; dropping the due tick stops the timer from coming back
    // here.
    if (m_dwUserId == local) {
        c.dwKeepAliveDue = P2P_NO_TICK;
        return;
    }
    const uint32_t now = GetTickCount();
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (CProtocolBase::BuildLinkTest(local, m_dwUserId, now, &pack, &len)) {
        if (channel == P2P_CHANNEL_TCP)
            m_Host->SendDataP2PTCP(pack, len, m_dwUserId);
        else
            m_Host->SendDataP2PUDP(pack, len, m_dwUserId);
        CProtocolBase::ReleasePackBuf(pack);
    }
    // Set even when the packet could not be built, so a failure is retried after a second and not
    // in each round.
    c.dwKeepAliveDue = now + 1000;
}

// Keeps a sliding window of delays and, for UDP, sends their average to the server at most once in
// 5 s. Samples 40, 50 and 60 give 50. Only the active side collects them here, so the two ends do
// not both report the same link.
void CClientUser::AddDelaySample(uint32_t channel, uint32_t delay)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel) || !m_bActive || m_Host == nullptr) return;
    Channel& c = Chan(channel);
    c.samples.push_back(delay);
    if (c.samples.size() > MAX_DELAY_SAMPLES) c.samples.pop_front();
    // 64 bits, so that large delays cannot overflow the sum.
    uint64_t sum = 0;
    for (uint32_t v : c.samples) sum += v;
    const uint32_t average = static_cast<uint32_t>(sum / c.samples.size());
    if (channel != P2P_CHANNEL_UDP) return;
    const uint32_t now = GetTickCount();
    if (now - m_dwLastDelayReport <= 5000) return;
    m_dwLastDelayReport = now;
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (CProtocolBase::BuildP2PDelayReport(m_Host->GetRoomId(), m_Host->GetLocalUserId(), m_dwUserId, average, &pack,
                                           &len)) {
        m_Host->SendDataTCP(pack, len, P2P_NO_USER);
        CProtocolBase::ReleasePackBuf(pack);
    }
}

// Pushes back the idle limit that OnTimer checks against the last receive time.
void CClientUser::RefreshRecvTime(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel)) return;
    Chan(channel).state.dwLastRecv = GetTickCount();
}

// ---------------------------------------------------------------------------
// Answers

bool CClientUser::IsProbeAnswer(uint32_t ip, uint32_t tick)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const Probe& p : m_Probes)
        if (p.ip == ip && p.tick == tick) return true;
    return false;
}

void CClientUser::NoteAcceptedReply(uint32_t ip, uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A known address is not added twice; otherwise repeats from one address would push the others
    // out of the short list.
    for (const Reply& r : m_Replies)
        if (r.ip == ip && r.port == port) return;
    m_Replies.push_back({ip, port});
    while (m_Replies.size() > MAX_REPLIES_KEPT) m_Replies.pop_front();
}

bool CClientUser::IsConfirmExpected(uint32_t ip, uint32_t port)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const Reply& r : m_Replies)
        if (r.ip == ip && r.port == port) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Sockets

int CClientUser::FindUnconnected(uint32_t kind)
{
    CNetworkCenter* net = m_Host != nullptr ? m_Host->GetNetworkCenter() : nullptr;
    if (net == nullptr) return 0;
    const int any = net->FindSocket(m_dwUserId, kind, false);
    if (any == 0) return 0;
    // The item can be gone, or connected, by the time it is fetched, so both are checked again.
    // Its lock is taken while m_Mutex is held; taking the two in the opposite order elsewhere
    // could deadlock.
    sp<CNetworkCenter::SOCKET_ITEM> item = net->GetSocketItem(any);
    if (!item) return 0;
    std::lock_guard<std::mutex> rec(item->mutex);
    return item->bConnect ? 0 : any;
}

// Closes this user's sockets of one kind, by default only the unconnected ones, so an established
// link survives the cleanup of an attempt. Without a user there is nothing to match, so the call
// is skipped.
void CClientUser::CloseKind(uint32_t kind, bool connectedToo)
{
    CNetworkCenter* net = m_Host != nullptr ? m_Host->GetNetworkCenter() : nullptr;
    if (net == nullptr || m_dwUserId == P2P_NO_USER) return;
    net->CloseSocket(kind, m_dwUserId, 0);
    if (connectedToo) net->CloseSocket(kind, m_dwUserId, 1);
}

// ---------------------------------------------------------------------------
// Reading

uint32_t CClientUser::GetUserId()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_dwUserId;
}

uint32_t CClientUser::GetP2PConnectState()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ConnectStateLocked();
}

bool CClientUser::IsConnected(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ValidChannel(channel) && Chan(channel).bConnected != 0;
}

// Returns a copy taken under the lock, so the caller sees one consistent moment that may be
// outdated right after. An invalid channel gives a default state.
P2P_CHANNEL_STATE CClientUser::GetChannelState(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ValidChannel(channel) ? Chan(channel).state : P2P_CHANNEL_STATE{};
}

USER_NAT_RECORD CClientUser::GetNetInfo()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_NatRecord;
}

uint8_t CClientUser::GetDeviceFlags()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_UserRecord[8];
}

uint32_t CClientUser::GetStateFlags()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return StateFlags();
}

// Copies the samples while locked, oldest first, because the timer and network calls may change
// the list at any time.
std::vector<uint32_t> CClientUser::GetDelaySamples(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!ValidChannel(channel)) return {};
    const auto& s = Chan(channel).samples;
    return {s.begin(), s.end()};
}

bool CClientUser::IsActiveSide()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bActive != 0;
}

bool CClientUser::IsArmed()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bArmed != 0;
}

uint32_t CClientUser::GetNextAttempt(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ValidChannel(channel) ? Chan(channel).dwNextAttempt : P2P_NO_TICK;
}

uint32_t CClientUser::GetKeepAliveDue(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ValidChannel(channel) ? Chan(channel).dwKeepAliveDue : P2P_NO_TICK;
}
