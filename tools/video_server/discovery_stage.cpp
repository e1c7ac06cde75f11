/*
 * Plays the scripted far end of a client's server discovery on loopback sockets. The poll thread
 * in run() reads bytes and passes them to the Link of that remote; the inherited protocol code
 * decodes them and calls the Link's handlers, which record an event and answer at once or queue
 * bytes with later() for flushDue(). m_mutex guards the links, the queues and the script while
 * handlers run; the event list has a lock of its own, so a waiting test does not hold up the
 * sockets. Ports are known after start() succeeds, and stop() joins the thread before it closes
 * the sockets.
 */
#include "tools/video_server/discovery_stage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "coresdk/core/protocol/PacketFormat.h"
#include "tools/video_server/socket_util.h"

namespace videoserver {

namespace {

std::vector<uint8_t> UserMessage(uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                 const std::string& data = "")
{
    return BuildUserMessagePack(command, p1, p2, p3, p4, reinterpret_cast<const uint8_t*>(data.data()),
                                static_cast<uint32_t>(data.size()));
}

}  // namespace

std::string DottedIp(uint32_t ip)
{
    // The address is in host order, so the top byte is printed first: 0x7F000002 gives 127.0.0.2.
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

// The peer must have been started, since its ports are 0 until then. natIpText goes in without
// escaping, so it must already be valid inside a JSON string.
std::string ServerRecordJson(const DiscoveryPeer& peer, uint32_t svrFlags, uint32_t serverId, uint32_t secureCode,
                             const std::string& natIpText)
{
    // SecureCode is printed as a signed number: 0xFFFFFFFF becomes -1.
    std::string s = "{\"SvrFlags\": " + std::to_string(svrFlags) + ", \"ServerId\": " + std::to_string(serverId) +
                    ", \"SecureCode\": " + std::to_string(static_cast<int32_t>(secureCode)) +
                    ", \"AppFlags\": 0, \"ver\": {\"Main\": 5, \"Sub\": 1, \"Develop\": 7}" +
                    ", \"InternetIPAddrList\": [\"" + DottedIp(peer.ip()) + "\"]" +
                    ", \"InternetTCPPort\": " + std::to_string(peer.tcpPort()) +
                    ", \"InternetUDPPort\": " + std::to_string(peer.udpPort());
    if (!natIpText.empty()) s += ", \"NatIpAddr\": \"" + natIpText + "\"";
    return s + "}";
}

// ---------------------------------------------------------------------------
// One link (a TCP connection or a UDP peer). Runs on the poll thread with the
// peer's mutex held.
// ---------------------------------------------------------------------------

class DiscoveryPeer::Link : public CProtocolBase {
public:
    Link(DiscoveryPeer& peer, int id, Transport transport, int fd, const sockaddr_in& remote)
        : m_peer(peer), m_id(id), m_transport(transport), m_fd(fd), m_remote(remote)
    {
    }
    ~Link() override
    {
        // A TCP link owns its descriptor, so erasing it from m_links closes the connection. A UDP
        // link borrows the peer's m_udp, which the other UDP links share, and must leave it open.
        if (m_transport == Transport::Tcp && m_fd >= 0) close(m_fd);
    }
    int fd() const { return m_fd; }
    Transport transport() const { return m_transport; }

    void receive(const uint8_t* data, size_t length)
    {
        OnReceiveData(data, static_cast<uint32_t>(length), ntohl(m_remote.sin_addr.s_addr), ntohs(m_remote.sin_port),
                      m_fd, m_transport == Transport::Tcp ? 1u : 2u);
    }

    // Returns 0 once the whole pack is handed to the kernel, otherwise -1. The address and port
    // arguments are ignored because a link has one fixed remote.
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t) override
    {
        if (m_transport == Transport::Udp) {
            // m_udpOther is bound to a different port, so the client sees the answer come from a
            // port it did not send to.
            const int fd = m_peer.m_config.replyFromOtherSocket ? m_peer.m_udpOther : m_fd;
            ssize_t n = sendto(fd, pack, length, 0, reinterpret_cast<const sockaddr*>(&m_remote), sizeof(m_remote));
            return n == static_cast<ssize_t>(length) ? 0 : -1;
        }
        size_t done = 0;
        // The socket is non-blocking and may take just part of the pack, so the loop goes on from
        // done. MSG_NOSIGNAL turns a connection closed by the client into an error return instead
        // of a SIGPIPE that would end the process.
        while (done < length) {
            ssize_t n = ::send(m_fd, pack + done, length - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // A full send buffer gets up to one second to drain. m_mutex stays held meanwhile, so
            // a client that does not read delays the other links too.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{m_fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) > 0) continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return -1;
        }
        return 0;
    }
    int send(const std::vector<uint8_t>& b) { return SendBuf(b.data(), static_cast<uint32_t>(b.size()), 0, 0); }

protected:
    void OnPacketDecoded(const uint8_t* pack, uint32_t, int depth) override
    {
        // User messages (1/22) are left to OnReceiveUserMessage, which records them with their
        // fields; recording them here as well would count them twice.
        if (depth != 0 || (pack[1] == 1 && pack[2] == 22)) return;
        DiscoveryEvent e = base();
        e.type = pack[1];
        e.subType = pack[2];
        // The payload starts after the 5-byte header, so its second 32-bit value is at offset 9
        // and needs at least 8 payload bytes.
        if (pack[1] == 1 && pack[2] == 1 && PackPayloadLen(pack) >= 8) e.value2 = ReadU32(pack + 9);
        if (pack[1] == 1 && pack[2] == 65)
            for (int i = 0; i < 3; ++i) e.p[i] = ReadU32(pack + 5 + 4 * i);
        m_peer.record(std::move(e));
    }
    void OnProtocolError() override
    {
        DiscoveryEvent e = base();
        e.protocolError = true;
        m_peer.record(std::move(e));
    }

    void OnReceiveConnectRequest(uint32_t, uint32_t value2, const GUID*, uint32_t, uint32_t) override
    {
        // The reading functions hold m_mutex around this call, so update() cannot change the
        // script between the mode check and the answer.
        const DiscoveryHandshake& h = m_peer.m_config.handshake;
        switch (h.mode) {
        case DiscoveryHandshake::Mode::Silent: return;
        // This mode reports error 0 whatever resultError says.
        case DiscoveryHandshake::Mode::ResultWithoutChallenge: send(BuildResult(0, h.resumeGuid)); return;
        case DiscoveryHandshake::Mode::MalformedAfterHello: {
            // A 1/81 whose inner packet was altered: a checksum error.
            send(MalformedFrame(Malformed::BadChecksum));
            return;
        }
        case DiscoveryHandshake::Mode::Normal: break;
        }
        if (h.expectedValue2 && *h.expectedValue2 != value2) {
            send(BuildChallenge(1, 0, 0, 0));
            return;
        }
        std::random_device rd;
        // A new number for this hello, kept to check the answer against; another hello on the same
        // link replaces it.
        m_challenge = rd();
        send(BuildChallenge(h.challengeError, m_challenge, h.value3, h.value4));
    }

    void OnReceiveConnectAnswer(uint32_t answer, uint32_t, uint32_t) override
    {
        const DiscoveryConfig& c = m_peer.m_config;
        // After a scripted challenge error, or in a mode without a challenge, an answer gets no
        // result.
        if (c.handshake.challengeError != 0 || c.handshake.mode != DiscoveryHandshake::Mode::Normal) return;
        // A right answer gets the scripted result error, which is 0 by default; a wrong one gets
        // 1.
        const int16_t error = answer == ChallengeAnswer(m_challenge) ? c.handshake.resultError : int16_t{1};
        std::vector<uint8_t> result = BuildResult(error, c.handshake.resumeGuid, true);
        // The link test is appended to the result's buffer, so over UDP both travel in one
        // datagram. Its 17 bytes are the 5-byte header and three 32-bit values.
        if (error == 0 && c.sendLinkTest) {
            uint8_t test[17];
            WritePackHeader(test, 1, 65, 12);
            WriteU32(test + 5, 7);
            WriteU32(test + 9, 0);
            WriteU32(test + 13, 12345);
            result.insert(result.end(), test, test + sizeof(test));
        }
        if (c.resultsAfterAnswers <= 0) {
            send(result);
            return;
        }
        // With resultsAfterAnswers at 2, the first answer is just stored and the second releases
        // both. Failed results count as well. The time stored here is not used, because later()
        // sets a new one.
        m_peer.m_held.push_back({std::chrono::steady_clock::now(), m_id, std::move(result)});
        if (static_cast<int>(m_peer.m_held.size()) < c.resultsAfterAnswers) return;
        // Going through later() finds the links by id, so one that closed while its result was
        // held is skipped. The zero delay lets flushDue() send them at the end of the same pass.
        for (auto& h : m_peer.m_held) m_peer.later(h.linkId, std::chrono::milliseconds(0), std::move(h.bytes));
        m_peer.m_held.clear();
    }

    void OnReceiveUserMessage(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t) override
    {
        DiscoveryEvent e = base();
        e.type = 1;
        e.subType = 22;
        // Offsets count from the start of the pack: command at 7, four parameters at 9, 13, 17 and
        // 21, data length at 25 and data from 27.
        e.command = ReadU16(pack + 7);
        for (int i = 0; i < 4; ++i) e.p[i] = ReadU32(pack + 9 + 4 * i);
        const uint32_t dataLen = ReadU16(pack + 25);
        e.data.assign(reinterpret_cast<const char*>(pack + 27), dataLen);
        // record() takes e by move, so the role handlers work on a copy. Recording comes before
        // answering, so a test that has seen the answer also finds the request in events().
        const DiscoveryEvent copy = e;
        m_peer.record(std::move(e));
        switch (m_peer.m_config.role) {
        case DiscoveryRole::Dns: onDns(copy); break;
        case DiscoveryRole::Core: onCore(copy); break;
        case DiscoveryRole::Balancer: onBalancer(copy); break;
        }
    }

private:
    void onDns(const DiscoveryEvent& e)
    {
        const DiscoveryConfig& c = m_peer.m_config;
        if (e.command != 1010) return;
        if (e.p[0] == 2) {
            // A scripted text replaces the built one entirely; the two time-out settings then have
            // no effect.
            std::string json = c.connectParamJson;
            if (json.empty())
                json = "{\"Flags\": 0, \"LinkTestTimeOutTime\": " + std::to_string(c.linkTestTimeout) +
                       ", \"LBServerTimeOutTime\": " + std::to_string(c.lbTimeout) +
                       ", \"MaxConnectPerTime\": 65535, \"MaxConnectPerServer\": 5, \"Policy\": 0}";
            send(UserMessage(1012, 2, 0, 0, 0, json));
            return;
        }
        if (e.p[0] != 4) return;
        // This is a plain text search, not a parse: the member name and the expected value must
        // both occur somewhere in the data.
        if (!c.expectedAppGuid.empty() && e.data.find("\"appGuid\"") == std::string::npos) return;
        if (!c.expectedAppGuid.empty() && e.data.find(c.expectedAppGuid) == std::string::npos) return;
        // The 1011 goes out even on failure, because it carries the error; no records or end mark
        // follow it then.
        send(UserMessage(1011, 4, 0, c.listError, 0));
        if (c.listError != 0) return;
        for (const std::string& s : c.servers) send(UserMessage(1012, 4, 0, 0, 0, s));
        send(UserMessage(1013, 4, 0, 0, 0));
        // Counting starts at 1 because the first 1013 has just been sent: a listEndCount of 3 adds
        // two more, at 300 and 600 ms.
        for (int i = 1; i < c.listEndCount; ++i)
            m_peer.later(m_id, std::chrono::milliseconds(300 * i), UserMessage(1013, 4, 0, 0, 0));
    }

    void onCore(const DiscoveryEvent& e)
    {
        const DiscoveryConfig& c = m_peer.m_config;
        if (e.command != 1020 || c.echoFault == EchoFault::Silent) return;
        const uint32_t index = e.p[0];
        // The echo returns the probe's first three parameters, and the faults below alter just the
        // index or the key.
        uint32_t echoIndex = index, key = e.p[2];
        switch (c.echoFault) {
        case EchoFault::LoseIndex3: if (index == 3) return; break;
        case EchoFault::LoseIndex4: if (index == 4) return; break;
        case EchoFault::KeyPlusOne: key += 1; break;
        case EchoFault::Index5: echoIndex = 5; break;
        default: break;
        }
        // The index adds its own milliseconds so that probes arriving together are echoed in index
        // order: with a delay of 20, indexes 1 and 2 fall due after 21 and 22 ms.
        const auto delay = (m_transport == Transport::Tcp ? c.tcpEchoDelay : c.udpEchoDelay) +
                           std::chrono::milliseconds(index);
        auto echo = UserMessage(1021, echoIndex, e.p[1], key, 0);
        m_peer.later(m_id, delay, echo);
        if (c.echoFault == EchoFault::Duplicate) m_peer.later(m_id, delay, echo);
    }

    void onBalancer(const DiscoveryEvent& e)
    {
        const DiscoveryConfig& c = m_peer.m_config;
        // Other commands need no answer; they are already in the event list.
        if (e.command != 1032 || !c.lbAnswer) return;
        for (int i = 0; i < c.lbAnswerCount; ++i) send(UserMessage(1033, 0, 0, c.lbCode, 0, c.lbJson));
    }

    DiscoveryEvent base() const
    {
        DiscoveryEvent e;
        e.transport = m_transport;
        e.linkId = m_id;
        return e;
    }

    DiscoveryPeer& m_peer;
    int m_id;
    Transport m_transport;
    int m_fd;
    sockaddr_in m_remote;
    uint32_t m_challenge = 0;
};

// ---------------------------------------------------------------------------
// Peer
// ---------------------------------------------------------------------------

DiscoveryPeer::DiscoveryPeer(DiscoveryConfig config) : m_config(std::move(config)) {}

// A std::thread destroyed while still joinable ends the program, so the join in stop() is needed
// even after an idle exit.
DiscoveryPeer::~DiscoveryPeer() { stop(); }

bool DiscoveryPeer::start()
{
    // After an idle exit the thread is still joinable, so this returns false until stop() has been
    // called. After stop() the peer can start again; recorded events and the closed-link count
    // carry over.
    if (m_thread.joinable()) return m_running.load();
    m_wake = eventfd(0, EFD_NONBLOCK);
    bool ok = false;
    // The UDP socket takes the TCP socket's port; an ephemeral port another
    // socket holds for UDP is given back and another one tried.
    for (int attempt = 0; attempt < 20 && !ok && m_wake >= 0; ++attempt) {
        // Releases the sockets of the attempt before, so that a retry does not leak them.
        closeAll();
        m_tcp = socket(AF_INET, SOCK_STREAM, 0);
        m_udp = socket(AF_INET, SOCK_DGRAM, 0);
        m_udpOther = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = Loopback(m_config.port, m_config.bindIp);
        int one = 1;
        if (m_tcp < 0 || m_udp < 0 || m_udpOther < 0 ||
            setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
            bind(m_tcp, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            break;
        // Asks the kernel which port TCP got, since the configured one may be 0, and tries the
        // same number for UDP.
        sockaddr_in same = Loopback(LocalPort(m_tcp), m_config.bindIp);
        sockaddr_in any = Loopback(0, m_config.bindIp);
        if (bind(m_udp, reinterpret_cast<sockaddr*>(&same), sizeof(same)) != 0) {
            // A fixed port would fail the same way again, so retrying makes sense just for an
            // ephemeral one.
            if (m_config.port != 0) break;
            continue;
        }
        ok = (!m_config.tcp || listen(m_tcp, 16) == 0) && SetNonBlocking(m_tcp) && SetNonBlocking(m_udp) &&
             bind(m_udpOther, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 && SetNonBlocking(m_udpOther);
        if (!ok) break;
    }
    if (!ok) {
        closeAll();
        if (m_wake >= 0) close(m_wake);
        m_wake = -1;
        return false;
    }
    m_tcpPort = LocalPort(m_tcp);
    m_udpPort = LocalPort(m_udp);
    // These are set before the thread exists: a stop flag left from an earlier run, or an old
    // activity time, would end run() at once.
    m_stop = false;
    m_running = true;
    m_lastActivity = std::chrono::steady_clock::now();
    m_thread = std::thread([this] { run(); });
    return true;
}

void DiscoveryPeer::stop()
{
    // The flag goes up before the wake-up, because run() tests it right after poll() returns; the
    // other way round the thread could use up the wake-up and poll again.
    m_stop = true;
    if (m_wake >= 0) {
        uint64_t v = 1;
        ssize_t r = write(m_wake, &v, sizeof(v));
        (void)r;
    }
    // The thread must be gone before closeAll(), or it could poll a closed descriptor or one the
    // system has reused.
    if (m_thread.joinable()) m_thread.join();
    closeAll();
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
    m_running = false;
}

void DiscoveryPeer::closeAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Destroying the links closes their TCP connections. These do not count in m_closedLinks.
    m_links.clear();
    m_udpPeers.clear();
    m_pending.clear();
    m_held.clear();
    for (int* fd : {&m_tcp, &m_udp, &m_udpOther}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void DiscoveryPeer::update(const std::function<void(DiscoveryConfig&)>& fn)
{
    // fn runs under m_mutex, which is not recursive, so it must not call update() or stop() on
    // this peer. A changed port takes effect at the next start().
    std::lock_guard<std::mutex> lock(m_mutex);
    fn(m_config);
}

void DiscoveryPeer::run()
{
    std::vector<pollfd> fds;
    std::vector<int> ids;
    auto lastKeepAlive = std::chrono::steady_clock::now();
    while (!m_stop) {
        if (m_config.keepAliveEvery.count() > 0 &&
            std::chrono::steady_clock::now() - lastKeepAlive >= m_config.keepAliveEvery) {
            lastKeepAlive = std::chrono::steady_clock::now();
            // A bare header: type 1, subtype 9 and a payload length of 0.
            const std::vector<uint8_t> keepAlive{1, 1, 9, 0, 0};
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [id, link] : m_links)
                if (link->transport() == Transport::Tcp) link->send(keepAlive);
        }
        // Rebuilt on each pass because links come and go. Slots 0 to 2 are fixed, even for a
        // disabled transport, so ids[i] always belongs to fds[3 + i].
        fds.clear();
        ids.clear();
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_tcp, static_cast<short>(m_config.tcp ? POLLIN : 0), 0});
        fds.push_back({m_udp, static_cast<short>(m_config.udp ? POLLIN : 0), 0});
        int timeout = 20;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& [id, link] : m_links) {
                if (link->transport() != Transport::Tcp) continue;
                fds.push_back({link->fd(), POLLIN, 0});
                ids.push_back(id);
            }
            // Delayed sends are not tied to a descriptor, so a shorter sleep keeps them close to
            // their due time.
            if (!m_pending.empty()) timeout = 2;
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (m_stop) break;
        if (n > 0) {
            // Reading resets the eventfd; left readable, it would make the following poll() calls
            // return at once.
            if (fds[0].revents) {
                uint64_t v;
                ssize_t r = read(m_wake, &v, sizeof(v));
                (void)r;
            }
            if (fds[1].revents & POLLIN) accept();
            if (fds[2].revents & POLLIN) readUdp(m_udp);
            // Errors and hang-ups count too, since the recv() in readTcp() is what detects the end
            // of a link.
            for (size_t i = 0; i < ids.size(); ++i)
                if (fds[3 + i].revents) readTcp(ids[i]);
        }
        // Comes after the reads so that answers queued with no delay leave in this pass.
        flushDue();
        // New connections and received data renew the activity time; sending, keep-alives
        // included, does not. The sockets stay open after this exit until stop().
        if (std::chrono::steady_clock::now() - m_lastActivity > m_config.idleTimeout) break;
    }
    m_running = false;
}

void DiscoveryPeer::accept()
{
    sockaddr_in remote{};
    socklen_t len = sizeof(remote);
    int fd = ::accept(m_tcp, reinterpret_cast<sockaddr*>(&remote), &len);
    if (fd < 0) return;
    SetNonBlocking(fd);
    m_lastActivity = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids are never reused, so a send still queued for a closed link cannot reach a newer one.
    const int id = m_nextLinkId++;
    m_links[id] = std::make_unique<Link>(*this, id, Transport::Tcp, fd, remote);
}

void DiscoveryPeer::readTcp(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_links.find(linkId);
    if (it == m_links.end()) return;
    uint8_t buf[4096];
    // One read per pass; bytes beyond the buffer keep the socket readable for the next poll().
    ssize_t n = recv(it->second->fd(), buf, sizeof(buf), 0);
    if (n > 0) {
        m_lastActivity = std::chrono::steady_clock::now();
        it->second->receive(buf, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Reached on an orderly close (0) or a real error. Erasing the link closes the descriptor, and
    // flushDue() drops what is still queued for it.
    m_links.erase(it);
    ++m_closedLinks;
}

void DiscoveryPeer::readUdp(int fd)
{
    uint8_t buf[65536];
    sockaddr_in remote{};
    socklen_t len = sizeof(remote);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&remote), &len);
    if (n <= 0) return;
    m_lastActivity = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto key = std::make_pair(ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port));
    // The first datagram from an address and port creates a link and later ones find it again,
    // which keeps the challenge between hello and answer. UDP has no close, so these links last
    // until closeAll().
    auto found = m_udpPeers.find(key);
    int id;
    if (found == m_udpPeers.end()) {
        id = m_nextLinkId++;
        m_udpPeers[key] = id;
        m_links[id] = std::make_unique<Link>(*this, id, Transport::Udp, m_udp, remote);
    } else {
        id = found->second;
    }
    m_links[id]->receive(buf, static_cast<size_t>(n));
}

// m_mutex held (called from a link's handler).
void DiscoveryPeer::later(int linkId, std::chrono::milliseconds delay, std::vector<uint8_t> bytes)
{
    m_pending.push_back({std::chrono::steady_clock::now() + delay, linkId, std::move(bytes)});
}

void DiscoveryPeer::flushDue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // In order of their due time; equal times keep their queueing order.
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    size_t done = 0;
    // With entries due at 5, 9 and 30 and now at 10, done ends at 2 and the third stays queued.
    // Sending adds nothing to m_pending, so the indexes hold during the loop.
    for (; done < m_pending.size() && m_pending[done].due <= now; ++done) {
        auto it = m_links.find(m_pending[done].linkId);
        if (it != m_links.end()) it->second->send(m_pending[done].bytes);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(done));
}

void DiscoveryPeer::record(DiscoveryEvent e)
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_events.push_back(std::move(e));
    }
    // Notifies after the lock is released, so a woken waiter can take it straight away.
    m_eventChanged.notify_all();
}

std::vector<DiscoveryEvent> DiscoveryPeer::events() const
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_events;
}

size_t DiscoveryPeer::count(uint8_t type, uint8_t subType, int command) const
{
    size_t n = 0;
    // Works on the copy from events(), so the lock is not held while counting. A negative command
    // matches any.
    for (const auto& e : events())
        if (!e.protocolError && e.type == type && e.subType == subType && (command < 0 || e.command == command)) ++n;
    return n;
}

bool DiscoveryPeer::waitFor(const std::function<bool(const std::vector<DiscoveryEvent>&)>& pred,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_eventMutex);
    // The predicate is tested before the first wait, so events already recorded count. It runs
    // with m_eventMutex held and must use the list it is given; calling events() or count() there
    // would deadlock. On time-out the result is its last value.
    return m_eventChanged.wait_for(lock, timeout, [&] { return pred(m_events); });
}

}  // namespace videoserver
