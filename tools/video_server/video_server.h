// Loopback video test server, first stage: TCP and UDP listeners on
// 127.0.0.1 or another loopback address (ephemeral ports), one protocol object per link (per TCP
// connection and per UDP peer, so that reassembly state is per link), a trace
// of every decoded packet and protocol error that tests can read and wait
// for, and ways to send packets or malformed frames to a link.
//
// One poll thread serves every socket. It stops by stop() (flag, wake-up and
// join) or by itself after the idle time-out passes without any traffic.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/ProtocolBase.h"

namespace videoserver {

enum class Transport { Tcp, Udp };

struct TraceEntry {
    enum class Kind { LinkOpened, Packet, ProtocolError, LinkClosed };
    Kind kind = Kind::Packet;
    int linkId = 0;
    Transport transport = Transport::Tcp;
    uint16_t peerPort = 0;
    // Packet: the decoded packet (header and payload), the envelopes around it.
    int depth = 0;
    uint8_t type = 0;
    uint8_t subType = 0;
    std::vector<uint8_t> bytes;
    // ProtocolError: why.
    ProtocolError error = ProtocolError::None;

    // "tcp#1 1/5@2 len=69", "udp#2 error: checksum mismatch", "tcp#1 opened".
    std::string text() const;
};

// Frames a test can inject to see a peer's protocol error handling.
enum class Malformed {
    BadMarker,          // first byte not 1
    LengthTooLarge,     // header length field 1500
    BadChecksum,        // 1/81 whose inner packet was altered
    BadUserMessage,     // 1/22 whose checksum does not match
    BadFragment,        // 1/21 whose index is past its count
    BadBatch,           // 1/20 whose item size differs from its data length + 8
    EnvelopeTooDeep,    // keep-alive inside eight 1/81 envelopes
};
std::vector<uint8_t> MalformedFrame(Malformed kind);
// The protocol error a peer raises on the frame.
ProtocolError ExpectedError(Malformed kind);

class VideoServer;

// One stage of the server's behaviour (handshake, relay, ...). It sees every
// decoded packet of every link, envelopes included (depth counts them), on
// the poll thread under the link lock; link is that link's protocol object,
// whose send forms go to its peer. A stage may send on any link found with
// VideoServer::linkLocked, but must not call the server's other members.
class Stage {
public:
    virtual ~Stage() = default;
    virtual void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack,
                          uint32_t length, int depth) = 0;
    // A link went (peer closed, error, closeLink), under the link lock; the
    // link is no longer found.
    virtual void onLinkClosed(VideoServer& /*server*/, int /*linkId*/) {}
};

struct Options {
    // The server stops by itself after this long without traffic.
    std::chrono::milliseconds idleTimeout{30000};
    // Host-order address both listeners bind to; only 127.0.0.0/8 is taken
    // (anything else falls back to 127.0.0.1).
    uint32_t bindAddress = 0x7F000001;
};

class VideoServer {
public:
    explicit VideoServer(Options options = {});
    ~VideoServer();
    VideoServer(const VideoServer&) = delete;
    VideoServer& operator=(const VideoServer&) = delete;

    // Binds both listeners and starts the poll thread; false when a socket
    // cannot be made (nothing is left running then).
    bool start();
    // Stops the poll thread and closes every socket. Safe to call twice and
    // after the server stopped by itself.
    void stop();
    bool running() const { return m_running.load(); }

    uint16_t tcpPort() const { return m_tcpPort; }
    uint16_t udpPort() const { return m_udpPort; }

    std::vector<TraceEntry> trace() const;
    std::vector<std::string> traceText() const;
    // Waits until pred holds for the trace or the timeout passes.
    bool waitForTrace(const std::function<bool(const std::vector<TraceEntry>&)>& pred,
                      std::chrono::milliseconds timeout) const;
    // Ids of the open links, oldest first.
    std::vector<int> links() const;

    // Writes the bytes as they are to the link (TCP connection or UDP peer).
    bool sendRaw(int linkId, const std::vector<uint8_t>& bytes);
    // Runs fn with the link's protocol object, whose send forms go to the
    // link's peer. False when there is no such link. fn runs under the
    // server's link lock: it must not call back into the server.
    bool withLink(int linkId, const std::function<void(CProtocolBase&)>& fn);
    // Closes a TCP link from the server side.
    bool closeLink(int linkId);

    // Stages run in the order added; add them before start().
    void addStage(std::shared_ptr<Stage> stage);
    // From a stage (the link lock held): the link's protocol object, or null.
    CProtocolBase* linkLocked(int linkId);
    // From a stage: the address and port the link's peer sends from (host order).
    bool peerLocked(int linkId, uint32_t* ip, uint16_t* port);

private:
    class Link;
    void run();
    void acceptConnection();
    void readConnection(int linkId);
    void readDatagram();
    void addTrace(TraceEntry entry);
    void dropLink(int linkId, bool traceIt);
    void closeAll(bool wakeToo);
    void lingerLocked(int fd);
    void drainLingering(const std::vector<pollfd>& fds, size_t first);

    Options m_options;
    int m_tcpListen = -1;
    int m_udp = -1;
    int m_wake = -1;  // eventfd that interrupts poll
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::chrono::steady_clock::time_point m_lastActivity;

    mutable std::mutex m_linkMutex;  // links; taken before m_traceMutex
    std::map<int, std::unique_ptr<Link>> m_links;
    std::map<std::pair<uint32_t, uint16_t>, int> m_udpPeers;  // (ip, port) -> link
    std::vector<std::shared_ptr<Stage>> m_stages;
    int m_nextLinkId = 1;
    // Connections the server closed itself: written side shut, read until the peer closes
    // (or a deadline), so what was sent last is not lost to a reset.
    std::map<int, std::chrono::steady_clock::time_point> m_lingering;

    mutable std::mutex m_traceMutex;
    mutable std::condition_variable m_traceChanged;
    std::vector<TraceEntry> m_trace;
};

}  // namespace videoserver
