/*
 * Runs a loopback server whose single poll thread accepts TCP connections, reads datagrams and
 * feeds the bytes to one protocol object per link. That object calls back for each decoded packet
 * or protocol error, which is added to the trace and, for packets, shown to the stages. Links, UDP
 * peers and lingering connections are shared with callers under m_linkMutex; the trace has its own
 * mutex, taken second. Callers add stages, then start, wait on the trace, and stop, which joins
 * the thread before closing the sockets. The helpers at the top build broken frames and name the
 * error each one should raise.
 */
#include "tools/video_server/video_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"
#include "tools/video_server/socket_util.h"

namespace videoserver {

namespace {

// Marker 1, type 1, sub-type 9 and a zero payload length, so the header is the whole packet. The
// damaged envelopes below are built around it.
const std::vector<uint8_t> kKeepAlive{1, 1, 9, 0, 0};

}  // namespace

// Packet leaves the switch and gets the longer form with type, sub-type, depth and length; the
// other kinds return early. Tests compare these strings exactly, so a change of format breaks
// them.
std::string TraceEntry::text() const
{
    std::string s = (transport == Transport::Tcp ? "tcp#" : "udp#") + std::to_string(linkId) + " ";
    switch (kind) {
    case Kind::LinkOpened: return s + "opened";
    case Kind::LinkClosed: return s + "closed";
    case Kind::ProtocolError: return s + "error: " + ProtocolErrorName(error);
    case Kind::Packet: break;
    }
    return s + std::to_string(type) + "/" + std::to_string(subType) + "@" + std::to_string(depth) +
           " len=" + std::to_string(bytes.size());
}

std::vector<uint8_t> MalformedFrame(Malformed kind)
{
    switch (kind) {
    case Malformed::BadMarker: return {3, 1, 9, 0, 0};
    // The length is little-endian: 0xDC, 0x05 is 0x05DC = 1500. No payload follows, so the
    // receiver has to reject the frame on its header alone.
    case Malformed::LengthTooLarge: return {1, 1, 9, 0xDC, 0x05};
    case Malformed::BadChecksum: {
        auto env = BuildChecksumEnvelope(kKeepAlive.data(), kKeepAlive.size());
        // The envelope puts 9 bytes before the inner packet, so index 11 is the inner byte 2.
        // Flipping its lowest bit turns sub-type 9 into 8 after the checksum was taken.
        env[11] ^= 0x01;  // the inner packet's sub-type
        return env;
    }
    case Malformed::BadUserMessage: {
        const uint8_t data[] = {'b', 'a', 'd'};
        auto pack = BuildUserMessagePack(1010, 0, 0, 0, 0, data, sizeof(data));
        // Inverts the first byte after the 5-byte header once the pack is complete, so checksum
        // and content no longer agree.
        pack[5] ^= 0xFF;
        return pack;
    }
    // Indexes count from 0, so with a count of 1 the only valid index is 0. The other fields agree
    // with each other: 10 bytes of fragment fields plus 5 of data make the payload length 15.
    case Malformed::BadFragment:
        // total 5, count 1, index 1.
        return {1, 1, 21, 15, 0, 5, 0, 0, 0, 1, 0, 1, 0, 5, 0, 1, 1, 9, 0, 0};
    // A data length of 0 calls for an item size of 8. The trailing 'z' makes the item really 9
    // bytes long, so the payload length 13 (2 + 2 + 9) still fits and just the inner sizes
    // disagree.
    case Malformed::BadBatch:
        // One item whose size entry says 9 while its data length says 0.
        return {1, 1, 20, 13, 0, 1, 0, 9, 0, 5, 0, 0, 0, 2, 1, 0, 0, 'z'};
    case Malformed::EnvelopeTooDeep: {
        std::vector<uint8_t> p = kKeepAlive;
        // Each round wraps the previous result and adds 9 bytes, so the frame ends at 5 + 8 * 9 =
        // 77 bytes. Every checksum is valid; the nesting alone is wrong.
        for (int i = 0; i < 8; ++i) p = BuildChecksumEnvelope(p.data(), p.size());
        return p;
    }
    }
    // Reached just for a value outside the enum. sendRaw() refuses the empty result.
    return {};
}

// Must be kept in step with MalformedFrame(): a new kind needs a case in both. BadUserMessage
// shares BadChecksum with the damaged envelope, so the mapping can't be reversed.
ProtocolError ExpectedError(Malformed kind)
{
    switch (kind) {
    case Malformed::BadMarker: return ProtocolError::BadMarker;
    case Malformed::LengthTooLarge: return ProtocolError::LengthTooLarge;
    case Malformed::BadChecksum: return ProtocolError::BadChecksum;
    case Malformed::BadUserMessage: return ProtocolError::BadChecksum;
    case Malformed::BadFragment: return ProtocolError::BadFragment;
    case Malformed::BadBatch: return ProtocolError::BadBatch;
    case Malformed::EnvelopeTooDeep: return ProtocolError::EnvelopeTooDeep;
    }
    return ProtocolError::None;
}

// ---------------------------------------------------------------------------
// One link: a TCP connection or a UDP peer with its own protocol object.
// ---------------------------------------------------------------------------

class VideoServer::Link : public CProtocolBase {
public:
    Link(VideoServer& server, int id, Transport transport, int fd, const sockaddr_in& peer)
        : m_server(server), m_id(id), m_transport(transport), m_fd(fd), m_peer(peer)
    {
    }
    ~Link() override
    {
        // A UDP link holds the server's shared socket, and closing it here would cut off every
        // other peer. After releaseFd() the descriptor is -1 and there is nothing to close.
        if (m_transport == Transport::Tcp && m_fd >= 0) close(m_fd);
    }

    int id() const { return m_id; }
    int fd() const { return m_fd; }
    // Hands the connection over; the link no longer closes it.
    int releaseFd()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    Transport transport() const { return m_transport; }
    uint16_t peerPort() const { return ntohs(m_peer.sin_port); }
    uint32_t peerIp() const { return ntohl(m_peer.sin_addr.s_addr); }

    // Called with m_linkMutex held. The base class keeps partial packets between calls, so a chunk
    // may end anywhere in a packet.
    void receive(const uint8_t* data, size_t length)
    {
        OnReceiveData(data, static_cast<uint32_t>(length), ntohl(m_peer.sin_addr.s_addr), peerPort(), m_fd,
                      m_transport == Transport::Tcp ? 1u : 2u);
    }

    // The address arguments are ignored: whatever a caller passes, the bytes go to this link's
    // peer. Returns the full length or -1; after -1 on TCP, part of the pack may already have been
    // written.
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t) override
    {
        if (m_transport == Transport::Udp) {
            ssize_t n = sendto(m_fd, pack, length, 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof(m_peer));
            return n == static_cast<ssize_t>(length) ? static_cast<int>(n) : -1;
        }
        size_t done = 0;
        while (done < length) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of
            // raising SIGPIPE, which would end the process by default.
            ssize_t n = send(m_fd, pack + done, length - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Accepted sockets are non-blocking, so a full send buffer shows up as EAGAIN.
                // Each wait for room lasts at most a second; on a time-out errno is still EAGAIN
                // and the code falls through to the failure return.
                pollfd p{m_fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) > 0) continue;
            }
            // Also covers the poll() above being interrupted, since that leaves EINTR in errno.
            if (n < 0 && errno == EINTR) continue;
            return -1;
        }
        return static_cast<int>(length);
    }

protected:
    void OnPacketDecoded(const uint8_t* pack, uint32_t, int depth) override
    {
        TraceEntry e = base(TraceEntry::Kind::Packet);
        e.depth = depth;
        e.type = pack[1];
        e.subType = pack[2];
        e.bytes.assign(pack, pack + PACK_HEADER_LEN + PackPayloadLen(pack));
        // The entry is added before the stages run, so a packet is in the trace before any reply
        // to it is sent. The bytes are copied because the entry outlives this call.
        m_server.addTrace(std::move(e));
        for (const auto& stage : m_server.m_stages)
            stage->onPacket(m_server, m_id, *this, pack, PACK_HEADER_LEN + PackPayloadLen(pack), depth);
    }
    void OnProtocolError() override
    {
        TraceEntry e = base(TraceEntry::Kind::ProtocolError);
        e.error = LastProtocolError();
        m_server.addTrace(std::move(e));
    }

private:
    TraceEntry base(TraceEntry::Kind kind) const
    {
        TraceEntry e;
        e.kind = kind;
        e.linkId = m_id;
        e.transport = m_transport;
        e.peerPort = peerPort();
        return e;
    }

    VideoServer& m_server;
    int m_id;
    Transport m_transport;
    int m_fd;  // the connection (TCP) or the shared UDP socket
    sockaddr_in m_peer;
};

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

VideoServer::VideoServer(Options options) : m_options(options) {}

// The thread has to be joined before the members it uses go away; destroying a joinable
// std::thread would also terminate the process.
VideoServer::~VideoServer() { stop(); }

bool VideoServer::start()
{
    // A thread that ended by the idle time-out stays joinable, so start() then returns false until
    // stop() has joined it.
    if (m_thread.joinable()) return m_running.load();
    m_tcpListen = socket(AF_INET, SOCK_STREAM, 0);
    m_udp = socket(AF_INET, SOCK_DGRAM, 0);
    m_wake = eventfd(0, EFD_NONBLOCK);
    // Port 0 lets the system pick a free port for each listener; LocalPort() reads the choice back
    // after the bind.
    sockaddr_in any = Loopback(0, m_options.bindAddress);
    int one = 1;
    bool ok = m_tcpListen >= 0 && m_udp >= 0 && m_wake >= 0 &&
              setsockopt(m_tcpListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0 &&
              bind(m_tcpListen, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 && listen(m_tcpListen, 16) == 0 &&
              SetNonBlocking(m_tcpListen) &&
              bind(m_udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 && SetNonBlocking(m_udp);
    if (!ok) {
        closeAll(true);
        return false;
    }
    m_tcpPort = LocalPort(m_tcpListen);
    m_udpPort = LocalPort(m_udp);
    m_stop = false;
    m_running = true;
    // Set before the thread exists: a default time point would look like a very long idle period
    // and could end the loop on its first pass. From here on the poll thread alone touches it.
    m_lastActivity = std::chrono::steady_clock::now();
    m_thread = std::thread([this] { run(); });
    return true;
}

// The order matters: the flag is set before the wake-up so that the woken loop sees it, and the
// sockets are closed after the join so that the thread never polls a closed descriptor. The trace
// is kept.
void VideoServer::stop()
{
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t one = 1;
        ssize_t r = write(m_wake, &one, sizeof(one));
        (void)r;
    }
    if (m_thread.joinable()) m_thread.join();
    closeAll(true);
    m_running = false;
}

void VideoServer::closeAll(bool wakeToo)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    // Destroying the links closes their TCP connections. Shutdown adds no LinkClosed entries and
    // does not call onLinkClosed().
    m_links.clear();
    m_udpPeers.clear();
    for (const auto& [fd, deadline] : m_lingering) close(fd);
    m_lingering.clear();
    for (int* fd : {&m_tcpListen, &m_udp}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    // The wake-up descriptor belongs to start() and stop(): the poll thread
    // leaves it open when it ends by itself.
    if (wakeToo && m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
}

// The poll set has a fixed layout: wake-up, TCP listener, UDP socket, then the TCP links in the
// order of ids, then the lingering connections. With two links and one lingering connection,
// fds[3] and fds[4] match ids[0] and ids[1], and draining starts at 5.
void VideoServer::run()
{
    std::vector<pollfd> fds;
    std::vector<int> ids;
    while (!m_stop) {
        fds.clear();
        ids.clear();
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_tcpListen, POLLIN, 0});
        fds.push_back({m_udp, POLLIN, 0});
        {
            // The lock covers just the snapshot, so other threads can send or close links while
            // poll() waits.
            std::lock_guard<std::mutex> lock(m_linkMutex);
            for (const auto& [id, link] : m_links) {
                if (link->transport() != Transport::Tcp) continue;
                fds.push_back({link->fd(), POLLIN, 0});
                ids.push_back(id);
            }
            for (const auto& [fd, deadline] : m_lingering) fds.push_back({fd, POLLIN, 0});
        }
        // The 50 ms limit bounds how late a lingering deadline or the idle time-out is noticed,
        // and how long a newly lingering connection waits to join the set.
        int n = poll(fds.data(), fds.size(), 50);
        if (m_stop) break;
        if (n > 0) {
            if (fds[0].revents) {
                // Reading resets the eventfd counter; otherwise it would stay readable and poll()
                // would return at once every time.
                uint64_t v;
                ssize_t r = read(m_wake, &v, sizeof(v));
                (void)r;
            }
            if (fds[1].revents & POLLIN) acceptConnection();
            if (fds[2].revents & POLLIN) readDatagram();
            // Any event counts, not just POLLIN, because a hang-up or error has to reach recv()
            // for the link to be dropped.
            for (size_t i = 0; i < ids.size(); ++i)
                if (fds[3 + i].revents) readConnection(ids[i]);
        }
        drainLingering(fds, 3 + ids.size());
        // Accepted connections and received bytes count as traffic; what the server sends and what
        // a lingering connection still delivers do not.
        if (std::chrono::steady_clock::now() - m_lastActivity > m_options.idleTimeout) break;
    }
    closeAll(false);
    m_running = false;
}

void VideoServer::acceptConnection()
{
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept(m_tcpListen, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) return;
    SetNonBlocking(fd);
    m_lastActivity = std::chrono::steady_clock::now();
    // Held until the entry is added, with the link stored first, so a thread that saw "opened" in
    // the trace will find the link.
    std::lock_guard<std::mutex> lock(m_linkMutex);
    int id = m_nextLinkId++;
    auto link = std::make_unique<Link>(*this, id, Transport::Tcp, fd, peer);
    TraceEntry e;
    e.kind = TraceEntry::Kind::LinkOpened;
    e.linkId = id;
    e.transport = Transport::Tcp;
    e.peerPort = link->peerPort();
    m_links[id] = std::move(link);
    addTrace(std::move(e));
}

void VideoServer::readConnection(int linkId)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    auto it = m_links.find(linkId);
    // closeLink() may have removed the link since the snapshot. Looking up by id, which is not
    // reused, avoids reading from another connection that got the same descriptor number.
    if (it == m_links.end()) return;
    // One read per round is enough: poll() reports the socket again while bytes remain.
    uint8_t buf[4096];
    ssize_t n = recv(it->second->fd(), buf, sizeof(buf), 0);
    if (n > 0) {
        m_lastActivity = std::chrono::steady_clock::now();
        it->second->receive(buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Reached when the peer closed (0) or on a lasting error.
    dropLink(linkId, true);
}

void VideoServer::readDatagram()
{
    // Larger than any UDP payload, so a datagram is not cut short.
    uint8_t buf[65536];
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ssize_t n = recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    // An empty datagram opens no link and does not count as traffic.
    if (n <= 0) return;
    m_lastActivity = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_linkMutex);
    auto key = std::make_pair(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
    auto found = m_udpPeers.find(key);
    int id;
    // The first datagram from an address and port opens a link; later ones reuse its id and so its
    // reassembly state.
    if (found == m_udpPeers.end()) {
        id = m_nextLinkId++;
        m_udpPeers[key] = id;
        m_links[id] = std::make_unique<Link>(*this, id, Transport::Udp, m_udp, peer);
        TraceEntry e;
        e.kind = TraceEntry::Kind::LinkOpened;
        e.linkId = id;
        e.transport = Transport::Udp;
        e.peerPort = key.second;
        addTrace(std::move(e));
    } else {
        id = found->second;
    }
    m_links[id]->receive(buf, static_cast<size_t>(n));
}

// m_linkMutex held.
void VideoServer::dropLink(int linkId, bool traceIt)
{
    auto it = m_links.find(linkId);
    if (it == m_links.end()) return;
    // Must come before the erase, which destroys the link the entry is read from.
    if (traceIt) {
        TraceEntry e;
        e.kind = TraceEntry::Kind::LinkClosed;
        e.linkId = linkId;
        e.transport = it->second->transport();
        e.peerPort = it->second->peerPort();
        addTrace(std::move(e));
    }
    for (auto p = m_udpPeers.begin(); p != m_udpPeers.end(); ++p) {
        if (p->second == linkId) {
            m_udpPeers.erase(p);
            break;
        }
    }
    m_links.erase(it);
    // Stages are told after the erase, so linkLocked() already returns null for this id.
    if (traceIt)
        for (auto& stage : m_stages) stage->onLinkClosed(*this, linkId);
}

void VideoServer::addTrace(TraceEntry entry)
{
    {
        std::lock_guard<std::mutex> lock(m_traceMutex);
        m_trace.push_back(std::move(entry));
    }
    // Notifies after the mutex is released, so a woken waiter does not run straight into it.
    m_traceChanged.notify_all();
}

std::vector<TraceEntry> VideoServer::trace() const
{
    std::lock_guard<std::mutex> lock(m_traceMutex);
    return m_trace;
}

std::vector<std::string> VideoServer::traceText() const
{
    std::vector<std::string> out;
    for (const auto& e : trace()) out.push_back(e.text());
    return out;
}

bool VideoServer::waitForTrace(const std::function<bool(const std::vector<TraceEntry>&)>& pred,
                               std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_traceMutex);
    // pred is tested before waiting and again after each wake-up, with m_traceMutex held; it must
    // not call trace() or traceText(), which take the same mutex. On a time-out the result is
    // pred's last value.
    return m_traceChanged.wait_for(lock, timeout, [&] { return pred(m_trace); });
}

std::vector<int> VideoServer::links() const
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    std::vector<int> out;
    for (const auto& [id, link] : m_links) out.push_back(id);
    return out;
}

bool VideoServer::sendRaw(int linkId, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    auto it = m_links.find(linkId);
    if (it == m_links.end() || bytes.empty()) return false;
    return it->second->SendBuf(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0) ==
           static_cast<int>(bytes.size());
}

bool VideoServer::withLink(int linkId, const std::function<void(CProtocolBase&)>& fn)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    auto it = m_links.find(linkId);
    if (it == m_links.end()) return false;
    fn(*it->second);
    return true;
}

bool VideoServer::closeLink(int linkId)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    auto it = m_links.find(linkId);
    // A UDP link has no connection to close, and its descriptor is the shared socket.
    if (it == m_links.end() || it->second->transport() != Transport::Tcp) return false;
    // The descriptor must be taken out first: dropLink() destroys the link, whose destructor would
    // otherwise close the connection that is meant to linger.
    lingerLocked(it->second->releaseFd());
    dropLink(linkId, true);
    return true;
}

void VideoServer::lingerLocked(int fd)
{
    if (fd < 0) return;
    // Closing with unread bytes from the peer would send a reset, and the peer could lose
    // the packets written just before (a close reason). Shut the written side and wait
    // for the peer's own close instead.
    shutdown(fd, SHUT_WR);
    m_lingering[fd] = std::chrono::steady_clock::now() + std::chrono::seconds(2);
}

// Walks the snapshot taken before poll(), from the first lingering entry on. A connection that
// began to linger since then is handled in the next round.
void VideoServer::drainLingering(const std::vector<pollfd>& fds, size_t first)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = first; i < fds.size(); ++i) {
        auto it = m_lingering.find(fds[i].fd);
        if (it == m_lingering.end()) continue;
        // Checked even without events, so a peer that never closes is let go after its deadline.
        bool done = now >= it->second;
        if (!done && fds[i].revents != 0) {
            uint8_t buf[4096];
            const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
            // Bytes that arrive are thrown away and the wait goes on. End of stream or a lasting
            // error finishes it.
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        if (done) {
            close(it->first);
            m_lingering.erase(it);
        }
    }
}

void VideoServer::addStage(std::shared_ptr<Stage> stage)
{
    std::lock_guard<std::mutex> lock(m_linkMutex);
    m_stages.push_back(std::move(stage));
}

// Takes no lock, since the calling stage already runs under m_linkMutex and a second lock would
// deadlock. The pointer holds just as long as that lock does.
CProtocolBase* VideoServer::linkLocked(int linkId)
{
    auto it = m_links.find(linkId);
    return it == m_links.end() ? nullptr : it->second.get();
}

// When the link is unknown, the two outputs are left untouched.
bool VideoServer::peerLocked(int linkId, uint32_t* ip, uint16_t* port)
{
    auto it = m_links.find(linkId);
    if (it == m_links.end()) return false;
    *ip = it->second->peerIp();
    *port = it->second->peerPort();
    return true;
}

}  // namespace videoserver
