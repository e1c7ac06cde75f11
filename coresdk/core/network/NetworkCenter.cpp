/*
 * Owns the client's sockets and runs one network thread that connects, accepts, receives, sends
 * and closes on them. Callers on other threads queue packets through the routing methods, which
 * end in QueueSendBuf; the thread polls, passes ready sockets to the OnSocket methods and finishes
 * each successful poll round with CheckSocketTimer, which flushes, closes and deletes. Results and
 * received packets leave through Post as engine events. Closing usually takes two steps: a record
 * is marked NET_SOCKET_NEEDDEL, then a later timer pass deletes it. Nested locks are taken in the
 * order m_MapMutex, a record's mutex, m_TableMutex.
 */
#include "coresdk/core/network/NetworkCenter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// Stands for "no user" on sockets that belong to nobody yet, such as the listeners, the server
// link and fresh accepted connections. In the sending methods it has a second use: SendBufToRoom
// takes it as every receiver of the room, and SendBufToUser sends it to the server, as it does
// with 0.
constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr uint32_t kMaxRoomReceivers = 100;
constexpr uint32_t kMaxRelayUsers = 200;
constexpr int kMaxMulticastSends = 10;
constexpr int kListenBacklog = 20;
// Bounds both the reads on one socket and the accepts on one listener in a round, so that a busy
// peer cannot keep the thread from its other sockets. What is left stays in the kernel and makes
// the next poll return at once.
constexpr int kMaxReadsPerRound = 64;
constexpr int kSocketTimeoutSec = 5;

bool IsTcp(uint32_t flags) { return (flags & NET_SOCKET_TCP) != 0; }
bool IsLocalUdp(uint32_t flags)
{
    // Both bits must be set. UDP sockets without the listen bit, such as one made for a single
    // peer, do not count, and that matters because CloseSocket and OnSocketClose spare the sockets
    // matched here.
    return (flags & (NET_SOCKET_UDP | NET_SOCKET_LISTEN)) == (NET_SOCKET_UDP | NET_SOCKET_LISTEN);
}
bool IsListenTcp(uint32_t flags)
{
    return (flags & (NET_SOCKET_TCP | NET_SOCKET_LISTEN)) == (NET_SOCKET_TCP | NET_SOCKET_LISTEN);
}
bool Contains(uint32_t flags, uint32_t mask) { return (flags & mask) == mask; }
// The priority class sits in the top four bits of the route flags, so 0x80000010 gives 8 and
// 0x20000010 gives 2. OnSocketSend serves higher classes first.
uint32_t ClassOf(uint32_t route) { return route >> 28; }
bool IsRoomPacket(uint32_t route) { return (route & NET_ROUTE_ROOM) != 0; }
// One of these three bits is enough to protect a packet from the purge in OnSocketSend.
bool IsDroppable(uint32_t route)
{
    return (route & (NET_ROUTE_CLASS_SIGNAL | NET_ROUTE_P2P_FIRST | NET_ROUTE_KEEP)) == 0;
}

std::string RoleWords(uint32_t flags)
{
    std::string s;
    if (flags & NET_SOCKET_LISTEN) s += "Listen ";
    if (flags & NET_SOCKET_LOGINSERVER) s += "LoginServer ";
    if (flags & NET_SOCKET_USERNAT) s += "UserNat ";
    if (flags & NET_SOCKET_NEEDDEL) s += "NeedDel ";
    if (flags & NET_SOCKET_GETNATPORT) s += "GetNatPort ";
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

CNetworkCenter::SOCKET_ITEM::SOCKET_ITEM() { streamBuffer.Create(STREAM_BUFFER_LEN); }

CNetworkCenter::SOCKET_ITEM::~SOCKET_ITEM()
{
    // The owner hands the buffers back before the last reference goes.
    for (DATA_BUFFER* b : sendList) delete b;
}

// Counts how many checks in a row found the queue longer than the check before. Starting from 0,
// sizes 3, 5, 9 bring the count to 1, 2, 3, and another 9 sets it back to 0, because standing
// still is not growth. Reaching CONGESTION_LIMIT asks the caller to drop the queue.
bool CNetworkCenter::CheckCongestion(CONGESTION_STATE& state, uint32_t listSize)
{
    if (listSize > state.dwLastListSize) ++state.dwGrowCount;
    else state.dwGrowCount = 0;
    const bool drop = state.dwGrowCount >= CONGESTION_LIMIT;
    // The caller empties the queue on a drop, so the next check has to compare with 0. The growth
    // count is kept: if the next check finds packets waiting it asks for a drop again, and an
    // empty queue clears it.
    state.dwLastListSize = drop ? 0 : listSize;
    return drop;
}

// Decides on one action per record, and the order of the tests is the priority: deletion beats
// closing, and closing beats flushing. The caller holds the record's lock. lpError receives the
// close reason that OnSocketClose later reports: 1 for a socket error, 2 for a silent TCP
// connection, 3 for an accepted connection that got no user.
CNetworkCenter::TIMER_ACTION CNetworkCenter::GetTimerAction(const SOCKET_ITEM& item, uint32_t now, int* lpError)
{
    const uint32_t f = item.dwFlags;
    *lpError = 0;
    if (f & NET_SOCKET_NEEDDEL) return TIMER_DELETE;
    if (item.bError) {
        *lpError = 1;
        return TIMER_CLOSE;
    }
    // The unsigned difference stays right when the tick counter wraps: with a last receive at
    // 0xFFFFFFF0 and now at 0x10 it gives 32.
    if (IsTcp(f) && item.bConnect && now - item.dwLastRecv >= IDLE_LIMIT) {
        *lpError = 2;
        return TIMER_CLOSE;
    }
    // An accepted connection has IDLE_LIMIT from its accept to be given a user through
    // SetSocketUserId. Data arriving meanwhile does not extend this, since the test uses the
    // accept tick and not the last receive.
    if (item.bAccepted && item.dwUserId == kNoUser && now - item.dwAcceptTick >= IDLE_LIMIT) {
        *lpError = 3;
        return TIMER_CLOSE;
    }
    // A socket that is still connecting is held back, because sending on it would fail and mark it
    // as broken. Its packets wait in the list until the connect has finished.
    if ((!item.sendList.empty() || item.dwPendingLen != 0) && !(f & NET_SOCKET_CONNECTING) &&
        now - item.dwLastSend >= FLUSH_INTERVAL)
        return TIMER_FLUSH;
    return TIMER_NONE;
}

// Nonblocking, so neither a caller of Wake nor the network thread can hang on it. If eventfd fails
// the handle is negative; poll ignores negative descriptors, and the thread then notices new work
// when its poll times out.
CNetworkCenter::CNetworkCenter() { m_hWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CNetworkCenter::~CNetworkCenter()
{
    StopNetworkEngine();
    // Sockets made while the engine never ran.
    std::vector<int> fds;
    {
        // The numbers are copied first because DeleteSocket takes m_MapMutex itself and erases
        // from the map being walked.
        std::lock_guard<std::mutex> lock(m_MapMutex);
        for (auto& [fd, item] : m_SocketMap) fds.push_back(fd);
    }
    for (int fd : fds) DeleteSocket(fd);
    // Closed last, since StopNetworkEngine still needs it to wake the thread.
    if (m_hWake >= 0) close(m_hWake);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void CNetworkCenter::SetEventEngine(CAsyncEngine* engine) { m_pEngine.store(engine); }
// Must be settled before sockets are made. A socket keeps the address family it was created with,
// while ToSockAddr looks at this mode again for every connect and send.
void CNetworkCenter::SetIPv6Mode(bool on) { m_bIPv6.store(on); }
void CNetworkCenter::SetServerAddr(uint32_t ip, uint32_t port)
{
    m_dwServerIp.store(ip);
    m_dwServerUdpPort.store(port);
}
void CNetworkCenter::SetRoomRouteMode(uint32_t mode) { m_dwRoomRouteMode.store(mode); }
void CNetworkCenter::SetNetworkMode(uint32_t mode) { m_dwNetworkMode.store(mode); }
// StartNetworkEngine reads these when it creates the two listening sockets. A later change does
// not move a socket that is already bound.
void CNetworkCenter::SetLocalPorts(uint32_t tcp, uint32_t udp)
{
    m_dwLocalTcpPort.store(tcp);
    m_dwLocalUdpPort.store(udp);
}
void CNetworkCenter::SetDebugSwitches(bool tcp, bool udp)
{
    m_bOutputRecvTcp.store(tcp);
    m_bOutputRecvUdp.store(udp);
}
void CNetworkCenter::SetLocalUserId(uint32_t id) { m_dwLocalUserId.store(id); }
// The route table gets the same pointer, so that relay lookups and room sends work from one room
// state. The object is not owned here and must stay alive while it is set.
void CNetworkCenter::SetRoomStatus(CRoomStatus* status)
{
    m_pRoomStatus.store(status);
    m_RouteTable.SetRoomStatus(status);
}
// Default source address for sockets whose creator passes bind address 0; multicast sockets do not
// use it.
void CNetworkCenter::SetLocalBindAddr(uint32_t ip) { m_dwLocalBindIp.store(ip); }

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void CNetworkCenter::Post(uint32_t kind, uint32_t p1, uint32_t p2, const void* data, uint32_t length)
{
    // Without an engine the event is simply lost, so SetEventEngine has to come before anything
    // whose events matter.
    CAsyncEngine* engine = m_pEngine.load();
    if (engine != nullptr) engine->DeliverAsyncMessage(kind, p1, p2, 0, 0, 0, 0, data, length);
}

// The argument order differs from the other connect events: here the socket comes first and the
// error second, with the GUID as data. The GUID travels along so that the receiver can still name
// the connection after the socket is gone.
void CNetworkCenter::PostGuidEvent(uint32_t kind, int hSocket, uint32_t error, const GUID& guid)
{
    Post(kind, static_cast<uint32_t>(hSocket), error, &guid, sizeof(GUID));
}

// Ends the poll in NetworkThreadProc early. The eventfd counter adds up the writes, so several
// wakes before the next round cost one read.
void CNetworkCenter::Wake()
{
    if (m_hWake < 0) return;
    uint64_t one = 1;
    ssize_t r = write(m_hWake, &one, sizeof(one));
    (void)r;
}

// Turns a 32-bit address in host byte order into a socket address and returns the length that
// bind, connect and sendto need. In IPv6 mode the value has three meanings: 0 is the wildcard, a
// value accepted by IsIPv6AddrId stands for a full IPv6 address kept elsewhere, and everything
// else is IPv4.
int CNetworkCenter::ToSockAddr(uint32_t ip, uint32_t port, sockaddr_storage* addr)
{
    std::memset(addr, 0, sizeof(*addr));
    if (!m_bIPv6.load()) {
        auto* a = reinterpret_cast<sockaddr_in*>(addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(ip);
        a->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (ip == 0) {
        a->sin6_addr = in6addr_any;
    } else if (IsIPv6AddrId(ip)) {
        char text[IPV6_ADDR_TEXT_MAX + 1] = {0};
        IPv6AddrIdToString(ip, text, sizeof(text));
        // An id whose text cannot be parsed becomes the wildcard address; no error reaches the
        // caller.
        if (inet_pton(AF_INET6, text, &a->sin6_addr) != 1) a->sin6_addr = in6addr_any;
    } else {
        // An IPv4 address as an IPv4-mapped IPv6 address.
        a->sin6_addr.s6_addr[10] = 0xFF;
        // With the two 0xFF bytes in place the IPv4 address fills bytes 12 to 15, so 0x01020304 is
        // stored as 01 02 03 04. This lets an IPv6 socket reach IPv4 peers.
        a->sin6_addr.s6_addr[11] = 0xFF;
        uint32_t n = htonl(ip);
        std::memcpy(&a->sin6_addr.s6_addr[12], &n, 4);
    }
    return sizeof(sockaddr_in6);
}

// The reverse of ToSockAddr, giving host byte order. A family other than the two handled here
// leaves both results 0.
void CNetworkCenter::FromSockAddr(const sockaddr_storage* addr, uint32_t* ip, uint32_t* port)
{
    *ip = 0;
    *port = 0;
    if (addr->ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        *ip = ntohl(a->sin_addr.s_addr);
        *port = ntohs(a->sin_port);
    } else if (addr->ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        *port = ntohs(a->sin6_port);
        // A mapped address is unwrapped to plain IPv4, so a peer has the same number in both
        // modes. GetUserIdByAddr compares such numbers for equality and would not find the user
        // otherwise.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            uint32_t n;
            std::memcpy(&n, &a->sin6_addr.s6_addr[12], 4);
            *ip = ntohl(n);
        } else {
            char text[INET6_ADDRSTRLEN] = {0};
            if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text)) != nullptr) *ip = IPv6AddrToId(text);
        }
    }
}

// Fills both results with 0 on failure, so callers that ignore the return value still read defined
// numbers.
bool CNetworkCenter::GetSockName(int fd, uint32_t* ip, uint32_t* port)
{
    sockaddr_storage local;
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        *ip = 0;
        *port = 0;
        return false;
    }
    FromSockAddr(&local, ip, port);
    return true;
}

void CNetworkCenter::ReleaseBuffer(DATA_BUFFER* buffer) { m_BufferPool.PushItem(buffer); }

// Returns the queued buffers to the pool and tells how many there were, for the congestion event.
// The caller holds the record's lock. The unsent rest of a TCP packet in pending is not part of
// the list and stays.
uint32_t CNetworkCenter::DropQueue(SOCKET_ITEM* item)
{
    uint32_t n = static_cast<uint32_t>(item->sendList.size());
    for (DATA_BUFFER* b : item->sendList) ReleaseBuffer(b);
    item->sendList.clear();
    item->dwRoomPackCount = 0;
    item->dwPurged += n;
    return n;
}

// Reserves a slot in the socket table, or returns -1 when none may be given. Slots in use are
// packed from index 0 to m_nTableCount - 1; DeleteSocket keeps them so.
int CNetworkCenter::AddTableEntry(int hSocket, bool accepted)
{
    std::lock_guard<std::mutex> lock(m_TableMutex);
    // Accepted connections have a limit of their own and must leave ACCEPT_RESERVE slots free, so
    // that strangers connecting cannot use up the slots for our own sockets. With exactly
    // ACCEPT_RESERVE slots free, an accepted connection is turned away.
    if (accepted && (m_nAcceptedCount >= MAX_ACCEPTED || MAX_SOCKETS - m_nTableCount <= ACCEPT_RESERVE)) return -1;
    if (m_nTableCount >= MAX_SOCKETS) return -1;
    int index = m_nTableCount++;
    m_SocketTable[index] = hSocket;
    if (accepted) ++m_nAcceptedCount;
    return index;
}

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

int CNetworkCenter::StartNetworkEngine()
{
    // Returns 1 when the engine runs, also if it was running before. Both listening sockets are
    // needed. If one cannot be made, the other stays in the map and is found and reused by the
    // next start.
    if (m_bRunning.load()) return 1;
    g_DebugInfo.LogDebugInfoEx(4, "Start network engine(%s)...", m_bIPv6.load() ? "IPv6 mode" : "IPv4 mode");
    const uint32_t bindIp = m_dwLocalBindIp.load();
    int listenFd = 0, udpFd = 0;
    int okTcp = FindSocket(kNoUser, NET_KIND_TCP_LISTEN, false) != 0 ||
                CreateSocket(0, 0, NET_KIND_TCP_LISTEN, kNoUser, bindIp, m_dwLocalTcpPort.load(), 0, nullptr,
                             &listenFd);
    int okUdp = FindLocalUdpSocket() != 0 ||
                CreateSocket(0, 0, NET_KIND_LOCAL_UDP, kNoUser, bindIp, m_dwLocalUdpPort.load(), 0, nullptr, &udpFd);
    if (okTcp && okUdp) {
        // Assigning to a std::thread that is still joinable terminates the process, so an earlier
        // thread is joined first.
        if (m_Thread.joinable()) m_Thread.join();
        m_bStop.store(false);
        // This setting holds for the whole process. Without it, writing to a connection that the
        // peer has closed could end the program.
        signal(SIGPIPE, SIG_IGN);
        m_dwLastPoolSweep = GetTickCount();
        // Set before the thread starts, because OnSocketClose does nothing while m_bRunning is
        // false. The stop flag is cleared earlier for a similar reason: the loop tests it first.
        m_bRunning.store(true);
        m_Thread = std::thread([this] { NetworkThreadProc(); });
    }
    return m_bRunning.load() ? 1 : 0;
}

// Must not be called on the network thread, since it joins that thread. First the flags change, so
// that new sends are refused, then Wake cuts the poll short, and after the join nothing polls the
// sockets any more. No close events are posted for the sockets closed here.
void CNetworkCenter::StopNetworkEngine()
{
    if (!m_bRunning.load() && !m_Thread.joinable()) return;
    m_bStop.store(true);
    m_bRunning.store(false);
    Wake();
    if (m_Thread.joinable()) m_Thread.join();
    std::map<int, sp<SOCKET_ITEM>> map;
    {
        // Map and table are emptied under both locks, so that nobody sees a socket in one and not
        // in the other.
        std::lock_guard<std::mutex> lock(m_MapMutex);
        std::lock_guard<std::mutex> table(m_TableMutex);
        map.swap(m_SocketMap);
        std::fill(std::begin(m_SocketTable), std::end(m_SocketTable), 0);
        m_nTableCount = 0;
        m_nAcceptedCount = 0;
    }
    for (auto& [fd, item] : map) {
        // A sender may have fetched this record before the map was emptied. It takes the same lock
        // and finds bDeleted, so it does not queue on a descriptor number that may soon belong to
        // something else.
        std::lock_guard<std::mutex> lock(item->mutex);
        item->bDeleted = true;
        DropQueue(item.get());
        close(fd);
    }
    // The stored peer addresses name the sockets they were seen on, and those numbers are now
    // closed.
    std::lock_guard<std::mutex> lock(m_NatMutex);
    m_NatAddrMap.clear();
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

int CNetworkCenter::CreateSocket(uint32_t dwPeerIp, uint32_t dwPeerPort, uint32_t dwKind, uint32_t dwUserId,
                                 uint32_t dwBindIp, uint32_t dwBindPort, uint32_t dwTTL, const GUID* lpGuid,
                                 int* lpSocket)
{
    // Returns 1 when the socket is set up, not when it is connected: a TCP connect ends later and
    // is reported by OnConnectResult. On failure it returns 0 and leaves neither a table entry nor
    // a map record behind. It also works while the engine is stopped.
    const bool tcp = IsTcp(dwKind);
    const bool ipv6 = m_bIPv6.load();
    const bool multicast = (dwKind & NET_SOCKET_MULTICAST) != 0;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        g_DebugInfo.LogDebugInfo("CreateSocket: socket failed, error:%d", GetLastError());
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        // The kernel hands out numbers that are free, so a match here means a record whose
        // descriptor was closed without DeleteSocket. Storing the new record would overwrite that
        // one, so the new socket is given up.
        if (m_SocketMap.count(fd) != 0) {
            close(fd);
            return 0;
        }
    }
    int one = 1;
    int bufLen = static_cast<int>(SOCKET_BUFFER_LEN);
    timeval tv{kSocketTimeoutSec, 0};
    // The reuse options count only if they are set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufLen, sizeof(bufLen));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufLen, sizeof(bufLen));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    // For multicast, dwBindIp names the network interface and is used in the group options further
    // down. The socket itself binds to the wildcard, because on Linux one bound to a unicast
    // address would not receive the group's datagrams.
    uint32_t bindIp = (multicast || dwBindIp == 0) ? (multicast ? 0 : m_dwLocalBindIp.load()) : dwBindIp;
    sockaddr_storage addr;
    socklen_t len = static_cast<socklen_t>(ToSockAddr(bindIp, dwBindPort, &addr));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        bool bound = false;
        // The requested port is a wish. If it is taken, port 0 lets the system choose a free one,
        // so callers that need the real number must ask GetSocketLocalPort.
        if (dwBindPort != 0) {
            len = static_cast<socklen_t>(ToSockAddr(bindIp, 0, &addr));
            bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        }
        if (!bound) {
            g_DebugInfo.LogDebugInfo("CreateSocket: bind failed, port:%u error:%d", dwBindPort, GetLastError());
            close(fd);
            return 0;
        }
    }
    // Up to here a failure only has to close the descriptor. From now on a table slot is taken as
    // well, so later failures go through DeleteSocket.
    if (AddTableEntry(fd, false) < 0) {
        g_DebugInfo.LogDebugInfo("CreateSocket: no free socket entry (kind:0x%x)", dwKind);
        close(fd);
        return 0;
    }

    sp<SOCKET_ITEM> item = new SOCKET_ITEM();
    const uint32_t now = GetTickCount();
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        item->hSocket = fd;
        // Outgoing TCP starts out as connecting, before the record is visible in the map. The
        // timer pass therefore does not try to flush packets that are queued before the connect is
        // done.
        item->dwFlags = dwKind | ((tcp && !(dwKind & NET_SOCKET_LISTEN)) ? NET_SOCKET_CONNECTING : 0);
        item->dwPeerIp = dwPeerIp;
        item->dwPeerPort = dwPeerPort;
        item->dwBindIp = dwBindIp;
        item->dwUserId = dwUserId;
        if (lpGuid != nullptr) item->guid = *lpGuid;
        item->dwLastSend = now;
        item->dwLastRecv = now;
        item->dwNextConnect = NONE_TICK;
        item->congestion.dwLastCheck = now;
        uint32_t ip;
        // Reads back the port that was really bound, which differs from the requested one after
        // the fallback or when 0 was asked for.
        GetSockName(fd, &ip, &item->dwLocalPort);
    }
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        m_SocketMap[fd] = item;
    }

    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        if (IsListenTcp(dwKind)) {
            ok = listen(fd, kListenBacklog) == 0;
        } else if (tcp) {
            StartConnect(item.get());
        } else if (multicast) {
            // For multicast, dwPeerIp holds the group. Joining is needed for receiving; a socket
            // that only sends skips it. Interface 0 lets the system choose.
            if (dwKind & NET_SOCKET_MULTICAST_JOIN) {
                ip_mreq mreq{};
                mreq.imr_multiaddr.s_addr = htonl(dwPeerIp);
                mreq.imr_interface.s_addr = htonl(dwBindIp);
                ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
            }
            if (ok && (dwKind & NET_SOCKET_MULTICAST_SEND)) {
                // Interface and TTL are set only when given. With 0 the system defaults stay, and
                // the default multicast TTL of 1 keeps datagrams on the local network.
                if (dwBindIp != 0) {
                    in_addr ifaddr{};
                    ifaddr.s_addr = htonl(dwBindIp);
                    ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) == 0;
                }
                if (ok && dwTTL != 0) {
                    int ttl = static_cast<int>(dwTTL);
                    ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
                }
            }
        }
    }
    if (!ok) {
        g_DebugInfo.LogDebugInfo("CreateSocket: set-up failed (kind:0x%x), error:%d", dwKind, GetLastError());
        {
            std::lock_guard<std::mutex> lock(item->mutex);
            item->dwFlags &= ~NET_SOCKET_MULTICAST_JOIN;  // never joined
        }
        DeleteSocket(fd);
        return 0;
    }
    // A UDP connection object has no connect phase, so its success is reported here. The TCP kind
    // gets the same event from OnConnectResult.
    if ((dwKind & NET_SOCKET_GUID) && !tcp) PostGuidEvent(CONTROL_EVENT_GUIDCONNECT, fd, 0, item->guid);
    if (lpSocket != nullptr) *lpSocket = fd;
    // The poll set is built at the start of a round, so without the wake a new socket could wait a
    // whole poll timeout before it is watched.
    Wake();
    return 1;
}

// item locked. The result of a connect that finishes or fails at once is
// reported by the next round, as if it had finished later.
void CNetworkCenter::StartConnect(SOCKET_ITEM* item)
{
    sockaddr_storage peer;
    socklen_t len = static_cast<socklen_t>(ToSockAddr(item->dwPeerIp, item->dwPeerPort, &peer));
    item->dwFlags |= NET_SOCKET_CONNECTING;
    if (connect(item->hSocket, reinterpret_cast<sockaddr*>(&peer), len) == 0) {
        item->nConnectResult = 0;
        return;
    }
    // A connect in progress is finished by the poll loop, which waits for the socket to become
    // writable. Other errors are stored as a result of 0 or more, which the loop takes as ready to
    // report. An error number of 0 is replaced, since it would be read as success.
    int err = GetLastError();
    if (err == EINPROGRESS || err == EINTR) item->dwFlags |= NET_SOCKET_CONNECT_STARTED;
    else item->nConnectResult = err != 0 ? err : ECONNREFUSED;
}

// Only marks the matching sockets; the network thread deletes them in a timer pass, dropping what
// is still queued and posting no close event. Mask 0 matches every kind, while user and connect
// state must match exactly.
void CNetworkCenter::CloseSocket(uint32_t dwKindMask, uint32_t dwUserId, uint8_t bConnect)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        if (dwKindMask != 0 && !Contains(item->dwFlags, dwKindMask)) continue;
        if (item->dwUserId != dwUserId || item->bConnect != bConnect) continue;
        // The shared local UDP socket serves the server and the peers together, so closing one
        // user's sockets must not take it down.
        if (IsLocalUdp(item->dwFlags)) continue;
        item->dwUserId = kNoUser;
        item->bConnect = 0;
        item->dwNextConnect = NONE_TICK;
        item->dwFlags |= NET_SOCKET_NEEDDEL;
    }
}

// Takes the record out of the map first, so that new lookups no longer find it. Threads that
// already hold a reference see bDeleted under the record's lock and leave the descriptor alone. A
// number that is not in the map is ignored, so a second call does no harm.
void CNetworkCenter::DeleteSocket(int hSocket)
{
    sp<SOCKET_ITEM> item;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        auto it = m_SocketMap.find(hSocket);
        if (it == m_SocketMap.end()) return;
        item = it->second;
        m_SocketMap.erase(it);
    }
    bool accepted;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        accepted = item->bAccepted;
        // Leaving needs the same group and interface values that CreateSocket used for joining.
        if ((item->dwFlags & NET_SOCKET_MULTICAST_JOIN) && (item->dwFlags & NET_SOCKET_MULTICAST)) {
            ip_mreq mreq{};
            mreq.imr_multiaddr.s_addr = htonl(item->dwPeerIp);
            mreq.imr_interface.s_addr = htonl(item->dwBindIp);
            setsockopt(hSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
        }
        item->bDeleted = true;
        DropQueue(item.get());
        // The table entry goes before the descriptor is closed, so that a
        // new socket given the same number finds a clean table.
        std::lock_guard<std::mutex> table(m_TableMutex);
        for (int i = 0; i < m_nTableCount; ++i) {
            if (m_SocketTable[i] != hSocket) continue;
            // Closes the gap to keep the table packed. With entries 5, 8, 9, removing 8 moves 9
            // down, clears the last slot and leaves 5, 9 with a count of 2.
            for (int j = i; j + 1 < m_nTableCount; ++j) m_SocketTable[j] = m_SocketTable[j + 1];
            m_SocketTable[--m_nTableCount] = 0;
            if (accepted) --m_nAcceptedCount;
            break;
        }
        close(hSocket);
    }
}

// ---------------------------------------------------------------------------
// Network thread
// ---------------------------------------------------------------------------

void CNetworkCenter::NetworkThreadProc()
{
    // One round collects the sockets, reports connects that ended at once, polls, serves the ready
    // sockets and runs the timer pass. The vectors hold counted references, so a record stays
    // alive for the round even if it leaves the map meanwhile.
    std::vector<pollfd> fds;
    std::vector<sp<SOCKET_ITEM>> items;
    std::vector<sp<SOCKET_ITEM>> immediate;
    while (!m_bStop.load()) {
        fds.clear();
        items.clear();
        immediate.clear();
        // The wake handle takes slot 0, which is why fds[i] belongs to items[i - 1] below.
        fds.push_back({m_hWake, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(m_MapMutex);
            for (auto& [fd, item] : m_SocketMap) {
                std::lock_guard<std::mutex> rec(item->mutex);
                // Broken and marked sockets are left to the timer pass. Polling them would return
                // at once in round after round.
                if ((item->dwFlags & NET_SOCKET_NEEDDEL) || item->bError) continue;
                // StartConnect left a finished result here. The socket skips this poll and is
                // watched from the next round on.
                if (item->nConnectResult >= 0) {
                    immediate.push_back(item);
                    continue;
                }
                // Writability is asked for only while something waits to be sent. An idle socket
                // is nearly always writable, and the poll would then never sleep.
                short events = POLLIN;
                if (item->dwFlags & NET_SOCKET_CONNECTING) events = POLLOUT;
                else if (!item->sendList.empty() || item->dwPendingLen != 0)
                    events = static_cast<short>(POLLIN | POLLOUT);
                fds.push_back({fd, events, 0});
                items.push_back(item);
            }
        }
        for (auto& item : immediate) {
            int result;
            {
                std::lock_guard<std::mutex> rec(item->mutex);
                result = item->nConnectResult;
                // Back to -1, so that the result is reported once. Clearing the connecting mark
                // lets the next round watch for incoming data.
                item->nConnectResult = -1;
                item->dwFlags &= ~NET_SOCKET_CONNECTING;
            }
            OnConnectResult(item, result);
        }
        // After a connect result the poll does not wait, so that the timer pass and the next
        // round, which includes that socket, follow at once.
        int n = poll(fds.data(), fds.size(), immediate.empty() ? static_cast<int>(FLUSH_INTERVAL) : 0);
        if (m_bStop.load()) break;
        if (n < 0) {
            // Keeps a poll that fails repeatedly from turning the loop into a busy spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            // Reading sets the counter back to 0; otherwise the handle would stay readable and
            // each poll would return immediately.
            uint64_t v;
            ssize_t r = read(m_hWake, &v, sizeof(v));
            (void)r;
        }
        for (size_t i = 1; i < fds.size() && n > 0; ++i) {
            const short rev = fds[i].revents;
            if (rev == 0) continue;
            const sp<SOCKET_ITEM>& item = items[i - 1];
            uint32_t flags;
            {
                // Read again because another thread may have changed the flags since the poll set
                // was built.
                std::lock_guard<std::mutex> rec(item->mutex);
                flags = item->dwFlags;
            }
            if (flags & NET_SOCKET_CONNECTING) {
                // SO_ERROR holds the outcome of a nonblocking connect. If it says 0 although poll
                // reports an error or hang-up, the connect still counts as refused.
                int err = 0;
                socklen_t len = sizeof(err);
                if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = GetLastError();
                if (err == 0 && (rev & (POLLERR | POLLHUP))) err = ECONNREFUSED;
                {
                    std::lock_guard<std::mutex> rec(item->mutex);
                    item->dwFlags &= ~NET_SOCKET_CONNECTING;
                }
                OnConnectResult(item, err);
                continue;
            }
            // Errors and hang-ups also go to OnSocketRecv, where the failing read tells what
            // happened and marks the socket.
            if (rev & POLLOUT) OnSocketSend(item);
            if (rev & (POLLIN | POLLERR | POLLHUP)) {
                if (IsListenTcp(flags)) OnSocketAccept(item);
                else OnSocketRecv(item);
            }
        }
        // Runs each round, not just when poll found something, because deletions, idle limits and
        // flushes do not depend on socket activity.
        CheckSocketTimer();
        const uint32_t now = GetTickCount();
        if (now - m_dwLastPoolSweep >= POOL_SWEEP_INTERVAL) {
            m_BufferPool.ReleaseIdleItems(POOL_SWEEP_INTERVAL);
            m_dwLastPoolSweep = now;
        }
        m_nRounds.fetch_add(1);
        // Limits the loop to about a thousand rounds a second under load and gives callers time to
        // queue more packets per round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Expects the connecting mark to be cleared already. State is changed and copied under the
// record's lock, and the event is posted after the lock is gone, so the engine is not entered with
// the record locked.
void CNetworkCenter::OnConnectResult(const sp<SOCKET_ITEM>& item, int error)
{
    const bool ok = error == 0;
    uint32_t flags;
    GUID guid;
    const int fd = item->hSocket;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        flags = item->dwFlags;
        guid = item->guid;
        if (ok) {
            item->dwNextConnect = NONE_TICK;
            item->dwLastRecv = GetTickCount();
            // A connection to another user is not marked as connected yet. That happens in
            // SetSocketPeerAddr, and until then lookups that want connected sockets pass it over.
            if (!(flags & NET_SOCKET_USERNAT)) item->bConnect = 1;
        } else if (!IsLocalUdp(flags)) {
            item->dwUserId = kNoUser;
            item->bConnect = 0;
            item->dwNextConnect = NONE_TICK;
            // A failed connect is not retried on this socket; the timer pass deletes it.
            item->dwFlags |= NET_SOCKET_NEEDDEL;
        }
    }
    if (!ok)
        g_DebugInfo.LogDebugInfo("Connect failed, socket(%d) flags:0x%x, error:%d", fd, flags, error);
    // A socket may carry several roles, and the first match wins, so at most one event is posted.
    // A failed user connection without a further role is only logged.
    if (flags & NET_SOCKET_LOGINSERVER) Post(CONTROL_EVENT_LINKCONNECT, ok ? 1 : 0, static_cast<uint32_t>(fd));
    else if ((flags & NET_SOCKET_USERNAT) && ok) Post(CONTROL_EVENT_P2PCONNECT, 1, static_cast<uint32_t>(fd));
    else if (flags & NET_SOCKET_GETNATPORT) Post(CONTROL_EVENT_NATCONNECT, ok ? 1 : 0, static_cast<uint32_t>(fd));
    else if (flags & NET_SOCKET_GUID) PostGuidEvent(CONTROL_EVENT_GUIDCONNECT, fd, static_cast<uint32_t>(error), guid);
}

// The listener is nonblocking, so accept4 fails as soon as no connection waits, and that ends the
// loop.
void CNetworkCenter::OnSocketAccept(const sp<SOCKET_ITEM>& listener)
{
    (void)listener;
    for (int i = 0; i < kMaxReadsPerRound; ++i) {
        sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        int fd = accept4(listener->hSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (AddTableEntry(fd, true) < 0) {
            g_DebugInfo.LogDebugInfo("Accept: no entry left for an accepted connection, closed");
            // The connection is accepted and then closed at once. Left in the backlog it would
            // keep the listener readable and wake every poll.
            close(fd);
            continue;
        }
        int bufLen = static_cast<int>(SOCKET_BUFFER_LEN);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufLen, sizeof(bufLen));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufLen, sizeof(bufLen));
        sp<SOCKET_ITEM> item = new SOCKET_ITEM();
        const uint32_t now = GetTickCount();
        {
            std::lock_guard<std::mutex> rec(item->mutex);
            item->hSocket = fd;
            // Accepted connections get the user kind, so SendBufByUserTcp can find them once they
            // have a user and are marked as connected.
            item->dwFlags = NET_KIND_USER_TCP;
            FromSockAddr(&peer, &item->dwPeerIp, &item->dwPeerPort);
            item->dwUserId = kNoUser;
            item->dwLastRecv = now;
            item->dwLastSend = now;
            item->dwAcceptTick = now;
            item->bAccepted = true;
            item->congestion.dwLastCheck = now;
            uint32_t ip;
            GetSockName(fd, &ip, &item->dwLocalPort);
        }
        {
            std::lock_guard<std::mutex> lock(m_MapMutex);
            m_SocketMap[fd] = item;
        }
        // Posted after the record is in the map, so that the handler can already look the socket
        // up.
        Post(CONTROL_EVENT_SOCKETACCEPT, 1, static_cast<uint32_t>(fd));
    }
}

// Reads until the socket is empty, fails or reaches the round's limit. A failure only sets bError;
// the timer pass does the closing, and packets read before the failure have been delivered by
// then. m_RecvBuffer is shared by all sockets, so this must stay on the network thread.
void CNetworkCenter::OnSocketRecv(const sp<SOCKET_ITEM>& item)
{
    uint32_t flags, userId, peerIp, peerPort;
    const int fd = item->hSocket;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        flags = item->dwFlags;
        userId = item->dwUserId;
        peerIp = item->dwPeerIp;
        peerPort = item->dwPeerPort;
        item->dwLastRecv = GetTickCount();
    }
    const bool tcp = IsTcp(flags);
    const bool trace = tcp ? m_bOutputRecvTcp.load() : m_bOutputRecvUdp.load();
    bool failed = false;
    for (int reads = 0; reads < kMaxReadsPerRound && !failed; ++reads) {
        uint32_t ip = peerIp, port = peerPort;
        ssize_t n;
        if (tcp) {
            n = recv(fd, m_RecvBuffer, sizeof(m_RecvBuffer), 0);
        } else {
            sockaddr_storage from;
            socklen_t len = sizeof(from);
            std::memset(&from, 0, sizeof(from));
            // MSG_TRUNC: the datagram's whole length, also when it was cut.
            n = recvfrom(fd, m_RecvBuffer, sizeof(m_RecvBuffer), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) FromSockAddr(&from, &ip, &port);
        }
        const int err = n < 0 ? GetLastError() : 0;
        // No more data: the normal end, not an error.
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) break;
        if (trace) {
            // For UDP, n may be larger than the buffer because of MSG_TRUNC. It is capped so that
            // header bytes are shown only when they were really received.
            const size_t got = n > 0 ? std::min(static_cast<size_t>(n), sizeof(m_RecvBuffer)) : 0;
            const bool head = got >= PACK_HEADER_LEN;
            g_DebugInfo.LogDebugInfo("%s recv(ip:%s-port:%d)(T:0x%x, C:0x%x, L:%d), ret:%d, error:%d",
                                     tcp ? "tcp" : "udp", IPv4AddrToStaticString(ip), static_cast<int>(port),
                                     head ? m_RecvBuffer[1] : 0, head ? m_RecvBuffer[2] : 0,
                                     head ? PackPayloadLen(m_RecvBuffer) : 0, static_cast<int>(n), err);
        }
        if (n < 0) {
            if (err == EINTR) continue;
            failed = true;
            break;
        }
        if (tcp) {
            if (n == 0) {
                g_DebugInfo.LogDebugInfo("socket error, disconnected by peer!, bTcp(%d) - userid(%d)", 1,
                                         static_cast<int>(userId));
                failed = true;
                break;
            }
            // The stream is fed in pieces because the ring refuses a piece that does not fit.
            // Parsing after each piece makes room for the next: a read of two pieces and 10 bytes
            // makes three calls.
            for (size_t pos = 0; pos < static_cast<size_t>(n); pos += STREAM_PIECE_LEN) {
                size_t piece = std::min(static_cast<size_t>(STREAM_PIECE_LEN), static_cast<size_t>(n) - pos);
                OnRecvTcpStream(item.get(), m_RecvBuffer + pos, static_cast<uint32_t>(piece));
            }
            continue;
        }
        // UDP: an empty datagram carries nothing and harms no socket.
        if (n == 0) continue;
        // The reported length is the full one, so a datagram that was cut shows up here. It is
        // dropped whole, since a cut packet is of no use to the receiver.
        if (static_cast<size_t>(n) > sizeof(m_RecvBuffer) || static_cast<uint32_t>(n) > RECV_DATA_MAX) {
            g_DebugInfo.LogDebugInfo("udp recv: datagram of %d bytes from %s:%u dropped (at most %u)",
                                     static_cast<int>(n), IPv4AddrToStaticString(ip), port, RECV_DATA_MAX);
            continue;
        }
        RECV_DATA_ITEM rd;
        rd.hSocket = fd;
        rd.dwSocketFlags = flags;
        rd.dwIpAddr = ip;
        rd.dwPort = port;
        rd.dwLength = static_cast<uint32_t>(n);
        std::memcpy(rd.data, m_RecvBuffer, static_cast<size_t>(n));
        // The posted length covers the head and the bytes in use, not the whole data array.
        Post(CONTROL_EVENT_RECVDATA, 0, 0, &rd, RECV_DATA_HEAD_LEN + rd.dwLength);
    }
    if (failed) {
        std::lock_guard<std::mutex> rec(item->mutex);
        item->bError = 1;
    }
}

// Cuts packets out of the TCP byte stream. Each turn of the loop skips to a marker, checks the
// header and posts one complete packet; when bytes are missing it returns and leaves them in the
// ring for the next call. One call may thus post no packet or several.
void CNetworkCenter::OnRecvTcpStream(SOCKET_ITEM* item, const uint8_t* lpBuf, uint32_t dwLen)
{
    CRingBuffer& ring = item->streamBuffer;
    uint32_t flags, peerIp, peerPort;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        flags = item->dwFlags;
        peerIp = item->dwPeerIp;
        peerPort = item->dwPeerPort;
    }
    if (ring.Write(lpBuf, static_cast<int32_t>(dwLen)) == 0) {
        // Cannot happen while the ring keeps less than one packet between
        // calls; a ring that is full anyway starts over.
        g_DebugInfo.LogDebugInfo("OnRecvTcpStream: stream buffer full, %d bytes dropped", ring.GetDataSize());
        ring.Skip(ring.GetDataSize());
        if (ring.Write(lpBuf, static_cast<int32_t>(dwLen)) == 0) return;
    }
    uint8_t header[PACK_HEADER_LEN];
    RECV_DATA_ITEM rd;
    for (;;) {
        // Bytes before the first marker can never start a packet: dropped.
        const int32_t stored = ring.GetDataSize();
        int32_t skip = 0;
        while (skip < stored && ring.m_pBuffer[(ring.m_nReadPos + skip) % ring.m_nSize] != PACK_MARKER) ++skip;
        if (skip > 0) ring.Skip(skip);
        if (ring.GetDataSize() < static_cast<int32_t>(PACK_HEADER_LEN)) return;
        // The header is only looked at, not taken out, since the rest of the packet may not have
        // arrived. Indexes wrap at the ring's end: with size 10 and read position 8, the bytes
        // come from 8, 9, 0, 1.
        for (uint32_t i = 0; i < PACK_HEADER_LEN; ++i)
            header[i] = ring.m_pBuffer[(ring.m_nReadPos + static_cast<int32_t>(i)) % ring.m_nSize];
        const uint32_t payload = PackPayloadLen(header);
        if (PackType(header) >= 8 || payload >= MAX_PAYLOAD_FIELD) {
            // The marker value can also occur inside data. Only this one byte is skipped, because
            // the real start may be the very next one.
            ring.Skip(1);
            continue;
        }
        const uint32_t total = PACK_HEADER_LEN + payload;
        // The packet is incomplete. Header and payload so far stay in the ring, and the next piece
        // is parsed from the same marker.
        if (ring.GetDataSize() < static_cast<int32_t>(total)) return;
        ring.Read(rd.data, static_cast<int32_t>(total));
        rd.hSocket = item->hSocket;
        rd.dwSocketFlags = flags;
        rd.dwIpAddr = peerIp;
        rd.dwPort = peerPort;
        rd.dwLength = total;
        Post(CONTROL_EVENT_RECVDATA, 0, 0, &rd, RECV_DATA_HEAD_LEN + total);
    }
}

// Sends as much of the queue as the socket takes. Called on the network thread when the socket is
// writable and by the flush timer. The record stays locked throughout, so QueueSendBuf on the same
// socket waits until the pass is over.
void CNetworkCenter::OnSocketSend(const sp<SOCKET_ITEM>& item)
{
    bool postTransTask = false;
    uint32_t transUser = 0;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        if (item->bDeleted) return;
        item->bSendReady = true;
        const uint32_t now = GetTickCount();
        const bool tcp = IsTcp(item->dwFlags);
        const int fd = item->hSocket;

        // 1. Too many room packets: the old droppable ones go.
        if (item->dwRoomPackCount > PURGE_ROOM_PACKETS) {
            for (auto it = item->sendList.begin(); it != item->sendList.end();) {
                DATA_BUFFER* b = *it;
                // Both conditions must hold: the packet is older than AGE_LIMIT and carries none
                // of the protecting bits. Fresh packets survive even a very full queue.
                if (now - b->dwTick > AGE_LIMIT && IsDroppable(b->dwFlags)) {
                    // The test against 0 keeps the unsigned counter from wrapping to a huge value,
                    // which would start this purge on every later pass.
                    if (IsRoomPacket(b->dwFlags) && item->dwRoomPackCount > 0) --item->dwRoomPackCount;
                    ++item->dwPurged;
                    ReleaseBuffer(b);
                    it = item->sendList.erase(it);
                } else {
                    ++it;
                }
            }
        }
        bool sentAny = false;
        bool endPass = false;
        // 2. The rest of a packet sent in part.
        if (tcp && item->dwPendingLen != 0) {
            // These bytes complete a packet the peer has partly received. Anything sent before
            // them would land in the middle of that packet and break the peer's framing.
            ssize_t n = send(fd, item->pending, item->dwPendingLen, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sentAny = true;
                // Source and target overlap, hence memmove. With 100 bytes pending and 30 sent,
                // the last 70 move to the front.
                std::memmove(item->pending, item->pending + n, item->dwPendingLen - static_cast<uint32_t>(n));
                item->dwPendingLen -= static_cast<uint32_t>(n);
            } else if (n < 0 && !IsWouldBlockError(GetLastError()) && GetLastError() != ENOBUFS &&
                       GetLastError() != EINTR) {
                item->bError = 1;
            }
            if (item->dwPendingLen != 0) {
                if (n <= 0) item->bSendReady = false;
                endPass = true;
            }
        }
        // 3. Passes by priority class.
        while (!endPass && !item->bError && !item->sendList.empty()) {
            // Each turn finds the highest class still waiting and sends its packets in queue
            // order. Classes 1, 8, 2, 8 leave as both 8s, then 2, then 1. The search stops early
            // at 8.
            uint32_t top = 0;
            for (DATA_BUFFER* b : item->sendList) {
                top = std::max(top, ClassOf(b->dwFlags));
                if (top == 0x8) break;
            }
            bool any = false;
            for (auto it = item->sendList.begin(); it != item->sendList.end() && !endPass;) {
                DATA_BUFFER* b = *it;
                if (ClassOf(b->dwFlags) < top) {
                    ++it;
                    continue;
                }
                any = true;
                if (IsRoomPacket(b->dwFlags) && now - b->dwTick > AGE_LIMIT) {
                    // Too old to be of use: dropped, and the walk goes on.
                    if (item->dwRoomPackCount > 0) --item->dwRoomPackCount;
                    ++item->dwPurged;
                    ReleaseBuffer(b);
                    it = item->sendList.erase(it);
                    continue;
                }
                ssize_t n;
                if (tcp) {
                    n = send(fd, b->data, b->dwLength, MSG_NOSIGNAL | MSG_DONTWAIT);
                } else {
                    // A packet's own address wins; the socket's peer is used when the packet has
                    // none.
                    uint32_t ip = b->dwIpAddr != 0 ? b->dwIpAddr : item->dwPeerIp;
                    uint32_t port = b->dwIpAddr != 0 ? b->dwPort : item->dwPeerPort;
                    // The hook sees outgoing datagrams first. It runs with the record locked, so
                    // it must not queue on or query this same socket.
                    n = g_DerOdudCallbackHelper.OnNetworkDataCallBack(fd, item->dwFlags, b->data, b->dwLength, ip,
                                                                      port, b->dwFlags);
                    if (n == NETWORK_DATA_HOOK_NONE) {
                        sockaddr_storage to;
                        socklen_t len = static_cast<socklen_t>(ToSockAddr(ip, port, &to));
                        n = sendto(fd, b->data, b->dwLength, MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&to), len);
                    } else {
                        // An answer other than NETWORK_DATA_HOOK_NONE means the hook has dealt
                        // with the packet, so it counts as sent in full.
                        n = b->dwLength;
                    }
                }
                if (n >= 0 && static_cast<uint32_t>(n) >= b->dwLength) {
                    sentAny = true;
                    if (IsRoomPacket(b->dwFlags) && item->dwRoomPackCount > 0) --item->dwRoomPackCount;
                    ReleaseBuffer(b);
                    it = item->sendList.erase(it);
                    continue;
                }
                if (n > 0) {
                    // Sent in part: the rest goes first next time.
                    sentAny = true;
                    // If 600 of 1000 bytes went out, the last 400 are copied to pending and the
                    // buffer goes back to the pool. The next call starts with them, before looking
                    // at any class.
                    item->dwPendingLen = b->dwLength - static_cast<uint32_t>(n);
                    std::memcpy(item->pending, b->data + n, item->dwPendingLen);
                    if (IsRoomPacket(b->dwFlags) && item->dwRoomPackCount > 0) --item->dwRoomPackCount;
                    ReleaseBuffer(b);
                    item->sendList.erase(it);
                    item->bSendReady = false;
                    endPass = true;
                    break;
                }
                const int err = GetLastError();
                if (n == 0 || IsWouldBlockError(err) || err == ENOBUFS || err == EINTR) {
                    // The socket takes no more for now. The packet keeps its place in the list and
                    // is tried again when the socket is writable or the flush timer fires.
                    item->bSendReady = false;
                    endPass = true;
                    break;
                }
                g_DebugInfo.LogDebugInfo("send failed, socket(%d) error:%d, packet dropped", fd, err);
                // A real failure costs this packet and marks the socket, so that the timer pass
                // reports it with close reason 1.
                item->bError = 1;
                if (IsRoomPacket(b->dwFlags) && item->dwRoomPackCount > 0) --item->dwRoomPackCount;
                ReleaseBuffer(b);
                item->sendList.erase(it);
                endPass = true;
                break;
            }
            // If nothing of the top class was handled, another turn would find the same list, so
            // the loop ends.
            if (!any) break;
        }
        if (sentAny) {
            item->dwLastSend = now;
            const uint32_t f = item->dwFlags;
            // Tells the engine that a TCP link to a user or to the login server has run empty and
            // can take more. User 0 stands for the server link. It is posted only if this pass
            // sent something, so an idle link does not repeat it.
            if (item->sendList.empty() && item->dwPendingLen == 0 &&
                ((Contains(f, NET_SOCKET_USERNAT | NET_SOCKET_TCP) && !(f & NET_SOCKET_LOGINSERVER)) ||
                 Contains(f, NET_SOCKET_LOGINSERVER | NET_SOCKET_TCP))) {
                postTransTask = true;
                transUser = (f & NET_SOCKET_LOGINSERVER) ? 0 : item->dwUserId;
            }
        }
    }
    if (postTransTask) Post(CONTROL_EVENT_TRANSTASK, transUser, 0);
}

// Reports a broken or idle socket and marks it; the descriptor is closed by DeleteSocket in the
// next timer pass. While the engine is stopping it does nothing.
void CNetworkCenter::OnSocketClose(const sp<SOCKET_ITEM>& item, int error)
{
    if (!m_bRunning.load()) return;
    // Read first, because locking and logging may change the system's error number.
    const int sysError = GetLastError();
    uint32_t flags, userId;
    size_t listSize;
    bool connected;
    GUID guid;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        flags = item->dwFlags;
        userId = item->dwUserId;
        listSize = item->sendList.size();
        connected = item->bConnect != 0;
        guid = item->guid;
        // The local UDP socket is reported but kept. One bad read must not cut off all the UDP
        // traffic that runs over it.
        if (!IsLocalUdp(flags)) {
            item->dwFlags |= NET_SOCKET_NEEDDEL;
            item->bConnect = 0;
        }
    }
    // The table index is looked up for the log line only.
    int index = -1;
    {
        std::lock_guard<std::mutex> table(m_TableMutex);
        for (int i = 0; i < m_nTableCount; ++i)
            if (m_SocketTable[i] == item->hSocket) index = i;
    }
    g_DebugInfo.LogDebugInfo("OnSocketClose, index(%d)-errorcode(%d-%d), flags:0x%x, bTcp(%d),userid(%d), list:%d\r\n",
                             index, error, sysError, flags, IsTcp(flags) ? 1 : 0, static_cast<int>(userId),
                             static_cast<int>(listSize));
    if (flags & NET_SOCKET_LOGINSERVER)
        Post(CONTROL_EVENT_LINKCLOSE, static_cast<uint32_t>(item->hSocket), static_cast<uint32_t>(error));
    else if ((flags & NET_SOCKET_USERNAT) && connected) Post(CONTROL_EVENT_P2PCLOSE, userId, flags);
    else if (flags & NET_SOCKET_GUID)
        PostGuidEvent(CONTROL_EVENT_GUIDLINKCLOSE, item->hSocket, static_cast<uint32_t>(error), guid);
}

// Works on a copy of the records, since DeleteSocket needs m_MapMutex. Under the record's lock it
// only decides; the chosen action runs after the lock is released, because the called methods take
// that lock themselves.
void CNetworkCenter::CheckSocketTimer()
{
    std::vector<sp<SOCKET_ITEM>> items;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        for (auto& [fd, item] : m_SocketMap) items.push_back(item);
    }
    const uint32_t now = GetTickCount();
    for (auto& item : items) {
        TIMER_ACTION action;
        int closeError = 0;
        bool congested = false;
        uint32_t dropped = 0;
        {
            std::lock_guard<std::mutex> rec(item->mutex);
            const uint32_t f = item->dwFlags;
            // A scheduled connect is started once its tick is reached. The schedule is cleared
            // first, so that it runs once.
            if (!(f & NET_SOCKET_NEEDDEL) && IsTcp(f) && now >= item->dwNextConnect) {
                item->dwNextConnect = NONE_TICK;
                StartConnect(item.get());
            }
            action = GetTimerAction(*item, now, &closeError);
            // The error counts as handled. For the local UDP socket, which survives OnSocketClose,
            // this is what puts it back into the poll set.
            if (action == TIMER_CLOSE && closeError == 1) item->bError = 0;
            // Only UDP queues are checked for congestion, at most once per CONGESTION_INTERVAL,
            // and not when the socket is about to go.
            if (action != TIMER_DELETE && action != TIMER_CLOSE && !IsTcp(f) &&
                now - item->congestion.dwLastCheck >= CONGESTION_INTERVAL) {
                if (CheckCongestion(item->congestion, static_cast<uint32_t>(item->sendList.size()))) {
                    dropped = DropQueue(item.get());
                    congested = true;
                }
                item->congestion.dwLastCheck = now;
            }
        }
        if (congested) {
            g_DebugInfo.LogDebugInfo("udp send queue congested, socket(%d) %u packets dropped", item->hSocket, dropped);
            Post(CONTROL_EVENT_CONGESTION, static_cast<uint32_t>(item->hSocket), dropped);
        }
        switch (action) {
        case TIMER_DELETE: DeleteSocket(item->hSocket); break;
        case TIMER_CLOSE: OnSocketClose(item, closeError); break;
        case TIMER_FLUSH: OnSocketSend(item); break;
        case TIMER_NONE: break;
        }
    }
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

int CNetworkCenter::QueueSendBuf(int hSocket, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags,
                                 uint32_t dwIpAddr, uint32_t dwPort)
{
    // Puts a copy of the packet on the socket's list; the caller may reuse its memory on return. A
    // return of 1 means queued, not sent. Empty or too long packets are refused, which also keeps
    // the copy within the limit of MAX_SEND_LEN.
    if (!m_bRunning.load() || lpBuf == nullptr || dwLen == 0 || dwLen > MAX_SEND_LEN) return 0;
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return 0;
    DATA_BUFFER* b = m_BufferPool.FetchItem();
    // An empty pool is no error. A buffer made here joins the pool when ReleaseBuffer gets it.
    if (b == nullptr) b = new DATA_BUFFER();
    b->nReserved = -1;
    b->dwFlags = dwFlags;
    // Age is measured from here, so time spent waiting in the queue counts towards AGE_LIMIT.
    b->dwTick = GetTickCount();
    b->dwLength = dwLen;
    std::memcpy(b->data, lpBuf, dwLen);
    bool wake;
    {
        std::lock_guard<std::mutex> rec(item->mutex);
        // The socket may have been closed between the lookup and this lock, so it is tested again.
        // The buffer then goes straight back to the pool.
        if (item->bDeleted || (item->dwFlags & NET_SOCKET_NEEDDEL)) {
            ReleaseBuffer(b);
            return 0;
        }
        // The target is fixed while queueing: the given address, else the multicast group, else
        // the server. A later SetServerAddr does not redirect waiting packets. TCP sockets ignore
        // it.
        if (dwIpAddr != 0) {
            b->dwIpAddr = dwIpAddr;
            b->dwPort = dwPort;
        } else if (item->dwFlags & NET_SOCKET_MULTICAST) {
            b->dwIpAddr = item->dwPeerIp;
            b->dwPort = item->dwPeerPort;
        } else {
            b->dwIpAddr = m_dwServerIp.load();
            b->dwPort = m_dwServerUdpPort.load();
        }
        if (IsRoomPacket(dwFlags)) ++item->dwRoomPackCount;
        // Only the first waiting packet needs a wake. With others waiting, the thread already
        // polls this socket for writability or flushes it by timer.
        wake = item->sendList.empty() && item->dwPendingLen == 0;
        item->sendList.push_back(b);
    }
    if (dwFlags & NET_ROUTE_TRACE)
        g_DebugInfo.LogDebugInfo("QueueSendBuf: socket(%d) len(%u) flags:0x%x", hSocket, dwLen, dwFlags);
    if (wake) Wake();
    return 1;
}

// An empty function removes the observer. A call already running on another thread holds its own
// reference and may still finish after this returns, so what the observer uses must outlive that
// call.
void CNetworkCenter::SetSendObserver(SendObserver observer)
{
    std::lock_guard<std::mutex> lock(m_ObserverMutex);
    m_pSendObserver = observer ? std::make_shared<const SendObserver>(std::move(observer)) : nullptr;
    m_bSendObserved = m_pSendObserver != nullptr;
}

void CNetworkCenter::ObserveSend(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags)
{
    // A cheap test without the mutex, for the usual case that nobody observes.
    if (!m_bSendObserved.load()) return;
    std::shared_ptr<const SendObserver> observer;
    {
        std::lock_guard<std::mutex> lock(m_ObserverMutex);
        observer = m_pSendObserver;
    }
    // Called without the mutex, so an observer may replace or remove itself.
    if (observer) (*observer)(lpBuf, dwLen, dwUserId, dwFlags);
}

// Entry point for routed sends. The observer sees a packet once here, before it is known whether a
// route exists. The room flag is tested before P2P first, so a packet with both is treated as a
// room packet.
int CNetworkCenter::SendBuf(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags,
                            uint32_t dwIpAddr, uint32_t dwPort)
{
    if (!m_bRunning.load() || lpBuf == nullptr || dwLen == 0 || dwLen > MAX_SEND_LEN) return 0;
    ObserveSend(lpBuf, dwLen, dwUserId, dwFlags);
    if (dwFlags & NET_ROUTE_ROOM) return SendBufToRoom(lpBuf, dwLen, dwUserId, dwFlags);
    if (dwFlags & NET_ROUTE_P2P_FIRST) return SendBufP2PFirst(lpBuf, dwLen, dwUserId, dwFlags, dwIpAddr, dwPort);
    return SendBufToUser(lpBuf, dwLen, dwUserId, dwFlags, dwIpAddr, dwPort);
}

int CNetworkCenter::FindLocalUdpSocket(bool bConnectedOnly)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        // Compares the flags as a whole, so a socket with an extra mark such as NET_SOCKET_NEEDDEL
        // does not match.
        if (item->dwFlags == NET_KIND_LOCAL_UDP && (!bConnectedOnly || item->bConnect)) return fd;
    }
    // Zero means "none found" in the socket lookups here, so callers test against 0 before
    // queueing.
    return 0;
}

int CNetworkCenter::FindServerLink() { return FindSocket(kNoUser, NET_KIND_SERVER_LINK, true); }

// The UDP flag decides alone: if it is set and there is no local UDP socket, the TCP link is not
// tried as a substitute.
int CNetworkCenter::SendBufThroughServer(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags)
{
    if (dwFlags & NET_ROUTE_UDP) {
        int fd = FindLocalUdpSocket();
        if (fd == 0) return 0;
        if (dwFlags & NET_ROUTE_TRACE)
            g_DebugInfo.LogDebugInfo("send buf to server:len(%u),(%s-%u)", dwLen,
                                     IPv4AddrToStaticString(m_dwServerIp.load()), m_dwServerUdpPort.load());
        return QueueSendBuf(fd, lpBuf, dwLen, dwFlags, m_dwServerIp.load(), m_dwServerUdpPort.load());
    }
    int fd = FindServerLink();
    return fd != 0 ? QueueSendBuf(fd, lpBuf, dwLen, dwFlags, 0, 0) : 0;
}

// Returns 1 in every case, so it does not tell whether the packet was queued. The length test
// repeats the one in SendBuf, so the observer is shown only packets of an acceptable size.
int CNetworkCenter::SendToServer(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags)
{
    if (lpBuf != nullptr && dwLen != 0 && dwLen <= MAX_SEND_LEN) ObserveSend(lpBuf, dwLen, dwUserId, dwFlags);
    SendBufThroughServer(lpBuf, dwLen, dwFlags);
    return 1;
}

// Uses the address and socket last stored by UpdateUserNatAddr. A user without an entry gives 0,
// which lets the caller try another way.
int CNetworkCenter::SendBufByUserNat(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags)
{
    uint32_t ip = 0, port = 0;
    int fd = 0;
    int ok = 0;
    if (GetUserNatAddr(dwUserId, &ip, &port, &fd)) ok = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, ip, port);
    if (dwFlags & NET_ROUTE_TRACE)
        g_DebugInfo.LogDebugInfo("P2P Send:userid(%d)-bSuccess(%d),IP(%s-%d),len(%d)", static_cast<int>(dwUserId), ok,
                                 IPv4AddrToStaticString(ip), static_cast<int>(port), static_cast<int>(dwLen));
    return ok;
}

int CNetworkCenter::SendBufByUserTcp(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags)
{
    int fd = FindSocket(dwUserId, NET_KIND_USER_TCP, true);
    return fd != 0 ? QueueSendBuf(fd, lpBuf, dwLen, dwFlags, 0, 0) : 0;
}

// Sends one copy to each relay user with a working UDP path to us. The result is 1 if at least one
// copy was queued. lpToServer is only ever set to true here, so the caller must start it at false.
int CNetworkCenter::SendBufByRoute(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags, bool* lpToServer)
{
    const uint32_t local = m_dwLocalUserId.load();
    const uint32_t stream = dwFlags & NET_ROUTE_ROOM;
    uint32_t users[kMaxRelayUsers];
    // Goes in as the array's capacity and comes back as the number of users filled in.
    size_t count = kMaxRelayUsers;
    m_RouteTable.GetRelayUsers(local, 0, local, stream, users, &count);
    CRoomStatus* status = m_pRoomStatus.load();
    int sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (users[i] == local || status == nullptr || !status->IsP2PUdpConnected(local, users[i])) continue;
        sent |= SendBufByUserNat(lpBuf, dwLen, users[i], dwFlags);
    }
    if (m_RouteTable.HasRelayPath(local, stream)) *lpToServer = true;
    return sent;
}

// Sends to one named user or spreads the packet over the room. For the room, the direct and server
// ways depend on the route mode, and multicast is added or replaces them depending on the network
// mode. The result is 1 as soon as one way queued the packet.
int CNetworkCenter::SendBufToRoom(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags)
{
    const bool udp = (dwFlags & NET_ROUTE_UDP) != 0;
    const bool tcp = (dwFlags & NET_ROUTE_TCP) != 0;
    // A packet for exactly one user goes directly, UDP before TCP. There is no server fallback in
    // this branch; the caller sees 0.
    if (dwUserId != 0 && (dwFlags & NET_ROUTE_ONE_USER)) {
        int sent = 0;
        if (udp) sent = SendBufByUserNat(lpBuf, dwLen, dwUserId, dwFlags);
        if (!sent && tcp) sent = SendBufByUserTcp(lpBuf, dwLen, dwUserId, dwFlags);
        return sent;
    }
    int sent = 0;
    const uint32_t netMode = m_dwNetworkMode.load();
    if (netMode != NET_MODE_MULTICAST_ONLY) {
        const uint32_t mode = m_dwRoomRouteMode.load();
        bool toServer = false;
        // The mode bits are tested in this order, so the server bit overrides P2P, and P2P
        // overrides relay.
        if (mode & NET_ROOM_ROUTE_SERVER) {
            toServer = true;
        } else if (mode & NET_ROOM_ROUTE_P2P) {
            if (dwUserId == 0) {
                toServer = true;
            } else if (CRoomStatus* status = m_pRoomStatus.load()) {
                const uint32_t local = m_dwLocalUserId.load();
                uint32_t receivers[kMaxRoomReceivers];
                size_t count = kMaxRoomReceivers;
                if (dwFlags & NET_ROUTE_ROOM_VIDEO) status->GetVideoReceivers(local, receivers, &count);
                else status->GetAudioReceivers(local, receivers, &count);
                const bool privateChat = status->HasPrivateChat(local) != 0;
                for (size_t i = 0; i < count; ++i) {
                    const uint32_t r = receivers[i];
                    // kNoUser lets all receivers through; another id picks out that one user, if
                    // he is among the receivers.
                    if (dwUserId != kNoUser && r != dwUserId) continue;
                    // While we are in a private chat, receivers outside it are skipped and do not
                    // cause a copy to the server either.
                    if (privateChat && !status->IsPrivateChat(local, r)) continue;
                    int ok = udp ? SendBufByUserNat(lpBuf, dwLen, r, dwFlags) : 0;
                    if (dwFlags & NET_ROUTE_TRACE)
                        g_DebugInfo.LogDebugInfo("P2P Send:userid(%d)-bSuccess(%d)", static_cast<int>(r), ok);
                    if (ok) sent = 1;
                    else toServer = true;
                }
            }
        } else if (mode & NET_ROOM_ROUTE_RELAY) {
            sent |= SendBufByRoute(lpBuf, dwLen, dwFlags, &toServer);
        }
        if (dwFlags & NET_ROUTE_ALSO_SERVER) toServer = true;
        if (toServer) sent |= SendBufThroughServer(lpBuf, dwLen, dwFlags);
    }
    if (netMode == NET_MODE_MULTICAST_ONLY || netMode == NET_MODE_NORMAL_MULTICAST) {
        int fds[kMaxMulticastSends];
        int n = GetMultiCastSockets(fds, kMaxMulticastSends);
        for (int i = 0; i < n; ++i) sent |= QueueSendBuf(fds[i], lpBuf, dwLen, dwFlags, 0, 0);
    }
    return sent;
}

// Tries the user directly and falls back to the server, by UDP and then by the TCP link, as far as
// the flags allow. NET_ROUTE_P2P_ONLY is added for the first try so that SendBufToUser leaves out
// its own server steps.
int CNetworkCenter::SendBufP2PFirst(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags,
                                    uint32_t dwIpAddr, uint32_t dwPort)
{
    int sent = 0;
    if (dwUserId != 0 && dwUserId != kNoUser)
        sent = SendBufToUser(lpBuf, dwLen, dwUserId, dwFlags | NET_ROUTE_P2P_ONLY, dwIpAddr, dwPort);
    if (!sent && (dwFlags & NET_ROUTE_UDP)) {
        // The server's UDP way is used only once the local socket is marked as connected;
        // otherwise the packet goes on to the TCP link.
        int fd = FindLocalUdpSocket(true);
        if (fd != 0) sent = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, m_dwServerIp.load(), m_dwServerUdpPort.load());
    }
    if (!sent && (dwFlags & NET_ROUTE_TCP)) {
        int fd = FindServerLink();
        if (fd != 0) sent = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, 0, 0);
    }
    return sent;
}

// Tries up to five ways and stops at the first that queues the packet: the user's TCP link, his
// stored UDP address, the server's TCP link, the address passed in, and the server by UDP. The
// first two need NET_ROUTE_P2P_ALLOWED, and the server ways are closed by NET_ROUTE_P2P_ONLY.
int CNetworkCenter::SendBufToUser(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags,
                                  uint32_t dwIpAddr, uint32_t dwPort)
{
    const bool udp = (dwFlags & NET_ROUTE_UDP) != 0;
    const bool tcp = (dwFlags & NET_ROUTE_TCP) != 0;
    if (dwUserId == 0 || dwUserId == kNoUser) return SendBufThroughServer(lpBuf, dwLen, dwFlags);
    int sent = 0;
    if (Contains(dwFlags, NET_ROUTE_TCP | NET_ROUTE_P2P_ALLOWED))
        sent = SendBufByUserTcp(lpBuf, dwLen, dwUserId, dwFlags);
    if (!sent && Contains(dwFlags, NET_ROUTE_UDP | NET_ROUTE_P2P_ALLOWED))
        sent = SendBufByUserNat(lpBuf, dwLen, dwUserId, dwFlags);
    if (!sent && !(dwFlags & NET_ROUTE_P2P_ONLY) && tcp) {
        int fd = FindServerLink();
        if (fd != 0) sent = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, 0, 0);
    }
    if (!sent && dwIpAddr != 0 && dwPort != 0 && udp) {
        int fd = FindLocalUdpSocket();
        if (fd != 0) sent = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, dwIpAddr, dwPort);
    }
    if (!sent && !(dwFlags & NET_ROUTE_P2P_ONLY) && udp) {
        int fd = FindLocalUdpSocket();
        if (fd != 0) sent = QueueSendBuf(fd, lpBuf, dwLen, dwFlags, m_dwServerIp.load(), m_dwServerUdpPort.load());
    }
    return sent;
}

int CNetworkCenter::MultiCastControl(uint32_t dwGroupIp, uint32_t dwPort, uint32_t dwBindIp, uint32_t dwTTL,
                                     uint32_t dwControl)
{
    // IPv4 multicast groups have 1110 as their top four bits, which is 14: 0xE0000001 passes and
    // 0xC0000001 does not.
    if ((dwGroupIp >> 28) != 14) return NET_MULTICAST_NOT_GROUP;
    int existing = 0;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        for (auto& [fd, item] : m_SocketMap) {
            std::lock_guard<std::mutex> rec(item->mutex);
            // A socket that is already marked for deletion does not count, so a group can be
            // joined again right after it was left.
            if ((item->dwFlags & NET_SOCKET_MULTICAST) && !(item->dwFlags & NET_SOCKET_NEEDDEL) &&
                item->dwPeerIp == dwGroupIp && item->dwPeerPort == dwPort) {
                existing = fd;
                break;
            }
        }
    }
    if (dwControl & NET_MULTICAST_JOIN) {
        // Joining twice succeeds without a change: the existing socket keeps its direction,
        // interface and TTL.
        if (existing != 0) return 0;
        uint32_t kind = NET_KIND_MULTICAST;
        if (dwControl & NET_MULTICAST_SENDING) kind |= NET_SOCKET_MULTICAST_SEND;
        if (dwControl & NET_MULTICAST_RECEIVING) kind |= NET_SOCKET_MULTICAST_JOIN;
        // A receiver has to listen on the group's port. One that only sends can use whatever port
        // the system gives.
        const uint32_t bindPort = (dwControl & NET_MULTICAST_RECEIVING) ? dwPort : 0;
        return CreateSocket(dwGroupIp, dwPort, kind, kNoUser, dwBindIp, bindPort, dwTTL, nullptr) ? 0
                                                                                                  : NET_MULTICAST_FAILED;
    }
    if ((dwControl & NET_MULTICAST_LEAVE) && existing != 0) {
        if (sp<SOCKET_ITEM> item = GetSocketItem(existing)) {
            std::lock_guard<std::mutex> rec(item->mutex);
            // The group is really left when the network thread deletes the socket. Leaving a group
            // that was not joined also returns 0.
            item->dwFlags |= NET_SOCKET_NEEDDEL;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

int CNetworkCenter::FindSocket(uint32_t dwUserId, uint32_t dwKindMask, bool bConnectedOnly)
{
    // Returns the first match in descriptor order, so the lowest number wins if several fit. A
    // socket may have more flags than the mask asks for, but not fewer.
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        if (item->dwFlags & NET_SOCKET_NEEDDEL) continue;
        if (!Contains(item->dwFlags, dwKindMask) || item->dwUserId != dwUserId) continue;
        if (bConnectedOnly && !item->bConnect) continue;
        return fd;
    }
    return 0;
}

sp<CNetworkCenter::SOCKET_ITEM> CNetworkCenter::GetSocketItem(int hSocket)
{
    // The returned reference keeps the record alive after the lock is released, but not its
    // socket. Whoever uses the descriptor must test bDeleted under the record's lock.
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_SocketMap.find(hSocket);
    return it != m_SocketMap.end() ? it->second : sp<SOCKET_ITEM>();
}

int CNetworkCenter::SetSocketUserId(int hSocket, uint32_t dwUserId)
{
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return 0;
    std::lock_guard<std::mutex> rec(item->mutex);
    item->dwUserId = dwUserId;
    return 1;
}

int CNetworkCenter::GetSocketUserId(int hSocket, uint32_t* lpUserId)
{
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return 0;
    std::lock_guard<std::mutex> rec(item->mutex);
    if (lpUserId != nullptr) *lpUserId = item->dwUserId;
    return 1;
}

// Marks the socket as connected and restarts its idle time. Listening sockets serve many peers, so
// they keep their own address fields.
void CNetworkCenter::SetSocketPeerAddr(int hSocket, uint32_t dwIpAddr, uint32_t dwPort)
{
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return;
    std::lock_guard<std::mutex> rec(item->mutex);
    item->bConnect = 1;
    item->dwLastRecv = GetTickCount();
    if (!(item->dwFlags & NET_SOCKET_LISTEN)) {
        item->dwPeerIp = dwIpAddr;
        item->dwPeerPort = dwPort;
    }
}

uint32_t CNetworkCenter::GetSocketLocalPort(uint32_t dwKindMask, uint32_t dwUserId)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        if (Contains(item->dwFlags, dwKindMask) && item->dwUserId == dwUserId) return item->dwLocalPort;
    }
    return 0;
}

// CloseNetConnect sets a record's GUID to the null value, so a search for null could hit a socket
// that is being closed. It is refused up front.
int CNetworkCenter::FindSocketByGuid(const GUID& guid)
{
    if (IsGuidNull(guid)) return 0;
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        if (item->guid == guid && !(item->dwFlags & NET_SOCKET_NEEDDEL)) return fd;
    }
    return 0;
}

GUID CNetworkCenter::GetSocketGuid(int hSocket)
{
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return GUID{};
    std::lock_guard<std::mutex> rec(item->mutex);
    return item->guid;
}

// A socket that belongs to one user answers directly. A shared UDP socket has no user, so the
// sender is recognised by address and port among the stored peers. The result is kNoUser when
// neither knows him.
uint32_t CNetworkCenter::GetUserIdByAddr(int hSocket, uint32_t dwIpAddr, uint32_t dwPort)
{
    uint32_t user = kNoUser;
    if (!GetSocketUserId(hSocket, &user) || user == kNoUser) {
        user = kNoUser;
        std::lock_guard<std::mutex> lock(m_NatMutex);
        for (auto& [id, addr] : m_NatAddrMap) {
            if (addr.dwIpAddr == dwIpAddr && addr.dwPort == dwPort) return id;
        }
    }
    return user;
}

int CNetworkCenter::GetUserNatAddr(uint32_t dwUserId, uint32_t* lpIpAddr, uint32_t* lpPort, int* lpSocket)
{
    std::lock_guard<std::mutex> lock(m_NatMutex);
    auto it = m_NatAddrMap.find(dwUserId);
    if (it == m_NatAddrMap.end()) return 0;
    if (lpIpAddr != nullptr) *lpIpAddr = it->second.dwIpAddr;
    if (lpPort != nullptr) *lpPort = it->second.dwPort;
    if (lpSocket != nullptr) *lpSocket = it->second.hSocket;
    return 1;
}

// Keeps one address per user: a new one replaces the old, and bAdd false only removes it.
void CNetworkCenter::UpdateUserNatAddr(uint32_t dwUserId, bool bAdd, uint32_t dwIpAddr, uint32_t dwPort, int hSocket)
{
    std::lock_guard<std::mutex> lock(m_NatMutex);
    m_NatAddrMap.erase(dwUserId);
    if (bAdd) m_NatAddrMap[dwUserId] = NAT_ADDR{dwIpAddr, dwPort, hSocket};
}

// The local address the system chose for the server link, or 0 when that link is not up.
uint32_t CNetworkCenter::GetLocalIpAddr()
{
    int fd = FindServerLink();
    if (fd == 0) return 0;
    uint32_t ip = 0, port = 0;
    GetSockName(fd, &ip, &port);
    return ip;
}

// Lists sockets that may send to their group, up to size; receive-only ones are left out.
int CNetworkCenter::GetMultiCastSockets(int* lpSockets, int size)
{
    int n = 0;
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        if (n >= size) break;
        std::lock_guard<std::mutex> rec(item->mutex);
        if ((item->dwFlags & NET_SOCKET_MULTICAST_SEND) && !(item->dwFlags & NET_SOCKET_NEEDDEL)) lpSockets[n++] = fd;
    }
    return n;
}

int CNetworkCenter::GetSocketCount()
{
    std::lock_guard<std::mutex> table(m_TableMutex);
    return m_nTableCount;
}

// Tells an unknown socket (-1) from an empty list (0). The unsent rest of a partly sent packet is
// not counted.
int CNetworkCenter::GetSendListSize(int hSocket)
{
    sp<SOCKET_ITEM> item = GetSocketItem(hSocket);
    if (!item) return -1;
    std::lock_guard<std::mutex> rec(item->mutex);
    return static_cast<int>(item->sendList.size());
}

// Holds the map lock while logging, so other threads' lookups wait until the listing is done. The
// wait time is the silence since the last receive in seconds, so 2500 ticks print as 2.50.
void CNetworkCenter::OutputSocketStatus()
{
    const uint32_t now = GetTickCount();
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [fd, item] : m_SocketMap) {
        std::lock_guard<std::mutex> rec(item->mutex);
        const std::string roles = RoleWords(item->dwFlags);
        g_DebugInfo.LogDebugInfo(
            "SOCKET:%d %s-%s LocalPort:%d PeerIpAddr:%s(%d) userid:%d bConnect:%d(WaitTime:%.02f) listsize:%d", fd,
            IsTcp(item->dwFlags) ? "TCP" : "UDP", roles.c_str(), static_cast<int>(item->dwLocalPort),
            IPv4AddrToStaticString(item->dwPeerIp), static_cast<int>(item->dwPeerPort),
            static_cast<int>(item->dwUserId), item->bConnect, static_cast<double>(now - item->dwLastRecv) / 1000.0,
            static_cast<int>(item->sendList.size()));
    }
}

// ---------------------------------------------------------------------------
// Connection objects
// ---------------------------------------------------------------------------

int CNetworkCenter::CreateNetConnect(const GUID& guid, uint32_t dwIpAddr, uint32_t dwPort, bool bTcp,
                                     uint32_t dwLocalIp, uint32_t dwLocalPort)
{
    // The return value is 0 in every case. That the connection stands is learned from
    // CONTROL_EVENT_GUIDCONNECT, which carries the GUID.
    CreateSocket(dwIpAddr, dwPort, bTcp ? NET_KIND_GUID_TCP : NET_KIND_GUID_UDP, kNoUser, dwLocalIp, dwLocalPort, 0,
                 &guid);
    return 0;
}

// Returns -1 for an unknown GUID; 0 does not say that the packet was accepted. The flags used keep
// it out of the purge of old packets.
int CNetworkCenter::SendNetBuf(const GUID& guid, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr,
                               uint32_t dwPort)
{
    int fd = FindSocketByGuid(guid);
    if (fd == 0) return -1;
    QueueSendBuf(fd, lpBuf, dwLen, NET_ROUTE_CLASS_SIGNAL | NET_ROUTE_KEEP, dwIpAddr, dwPort);
    return 0;
}

int CNetworkCenter::CloseNetConnect(const GUID& guid)
{
    int fd = FindSocketByGuid(guid);
    if (sp<SOCKET_ITEM> item = GetSocketItem(fd)) {
        std::lock_guard<std::mutex> rec(item->mutex);
        item->dwUserId = kNoUser;
        // The GUID is cleared at once, before the socket is deleted. It can be used for a new
        // connection right away, and data events still under way no longer reach the listeners
        // through this socket.
        item->guid = GUID{};
        item->bConnect = 0;
        item->dwNextConnect = NONE_TICK;
        item->dwFlags |= NET_SOCKET_NEEDDEL;
    }
    return 0;
}

// Adding a listener twice has no effect, so it is called once per event. Only the pointer is kept,
// and the object must stay alive as long as events can be passed on.
void CNetworkCenter::RegisterNetNotify(INetNotifyInterface* listener)
{
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (std::find(m_Listeners.begin(), m_Listeners.end(), listener) == m_Listeners.end())
        m_Listeners.push_back(listener);
}

void CNetworkCenter::NotifyConnectResult(int hSocket, uint32_t dwError, const GUID* lpGuid)
{
    // The GUID from the event is preferred, because the socket may already be deleted when the
    // event is handled and could no longer supply it.
    const GUID guid = lpGuid != nullptr ? *lpGuid : GetSocketGuid(hSocket);
    if (IsGuidNull(guid)) return;
    std::vector<INetNotifyInterface*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        // Listeners are called from a copy, without the lock, because a listener may well answer
        // with SendNetBuf or CloseNetConnect, and both take m_MapMutex.
        listeners = m_Listeners;
    }
    for (INetNotifyInterface* l : listeners) l->OnNetConnectResult(guid, dwError);
}

void CNetworkCenter::NotifyLinkClose(int hSocket, uint32_t dwError, const GUID* lpGuid)
{
    const GUID guid = lpGuid != nullptr ? *lpGuid : GetSocketGuid(hSocket);
    if (IsGuidNull(guid)) return;
    std::vector<INetNotifyInterface*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        listeners = m_Listeners;
    }
    for (INetNotifyInterface* l : listeners) l->OnNetLinkClose(guid, dwError);
}

void CNetworkCenter::NotifyReceiveData(int hSocket, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr,
                                       uint32_t dwPort)
{
    // Here the GUID comes from the socket alone. Data for a socket that is gone, was closed or has
    // no GUID is dropped without a call.
    const GUID guid = GetSocketGuid(hSocket);
    if (IsGuidNull(guid)) return;
    std::vector<INetNotifyInterface*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        listeners = m_Listeners;
    }
    for (INetNotifyInterface* l : listeners) l->OnNetReceiveData(guid, lpBuf, dwLen, dwIpAddr, dwPort);
}
