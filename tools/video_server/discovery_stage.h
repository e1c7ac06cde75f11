// Loopback video test server, discovery stage: one peer of the client's
// server discovery on its own address (127.0.0.1 for the DNS role, 127.0.0.2
// upwards for trial responders and balancers), TCP and UDP, ephemeral ports.
//
// Roles:
// - DNS: answers 1010 p1 2 with the connection parameters (1012 p1 2) and
//   1010 p1 4 with a server list (1011, a 1012 per server, 1013);
// - core (trial responder): echoes each probe 1020 with 1021 after a delay
//   per transport, or with the chosen fault;
// - balancer: no echoes; records the trial report (1030, 1031, 1032) and
//   answers 1033 with the scripted code and JSON.
// Every role first runs the stage's own small handshake (hello, challenge,
// answer, result: the handshake stage's packets; see DiscoveryHandshake
// below), with scripted faults.
//
// One poll thread serves the sockets and the delayed sends; it stops by
// stop() (flag, wake-up, join) or by itself after the idle time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/ProtocolBase.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/video_server.h"

namespace videoserver {

// ---------------------------------------------------------------------------
// How a discovery role answers a hello (the packets are the handshake stage's
// BuildChallenge and BuildResult), with its own fault modes.
// ---------------------------------------------------------------------------
struct DiscoveryHandshake {
    enum class Mode {
        Normal,                  // challenge, then the result after a right answer
        Silent,                  // never answers the hello
        ResultWithoutChallenge,  // the result at once, no challenge
        MalformedAfterHello,     // a frame the client's receive entry rejects
    };
    Mode mode = Mode::Normal;
    int16_t challengeError = 0;  // non-zero: the challenge carries it and nothing follows
    int16_t resultError = 0;     // non-zero: the result carries it
    uint32_t value3 = 0;         // the challenge's third and fourth values
    uint32_t value4 = 0x2;       // (the fourth: the server's kind flags)
    std::optional<GUID> resumeGuid;  // sent in the result with flag bit 0
    // When set, the hello's second value must be this (else challenge error 1).
    std::optional<uint32_t> expectedValue2;

};

enum class DiscoveryRole { Dns, Core, Balancer };

enum class EchoFault { None, Silent, LoseIndex3, LoseIndex4, KeyPlusOne, Index5, Duplicate };

struct DiscoveryConfig {
    DiscoveryRole role = DiscoveryRole::Dns;
    uint32_t bindIp = 0x7F000001;
    // TCP and UDP take the same port: this one, or an ephemeral one when 0.
    uint16_t port = 0;
    std::chrono::milliseconds idleTimeout{30000};
    // false: the port is bound but refuses (TCP) or never answers (UDP).
    bool tcp = true;
    bool udp = true;
    DiscoveryHandshake handshake;
    // After the result: a link test (userId 7, value 0, time stamp 12345).
    bool sendLinkTest = false;
    // When above 0: a keep-alive (1/9) on every TCP link this often, so that
    // the client's idle close does not end links while a test moves its
    // clock forward.
    std::chrono::milliseconds keepAliveEvery{0};
    // When above 0: results are held until this many links have answered
    // their challenge, then all go out (so that both transports complete).
    int resultsAfterAnswers = 0;

    // DNS role.
    uint32_t linkTestTimeout = 400;
    uint32_t lbTimeout = 1000;
    std::string connectParamJson;  // empty: all six members, with the two time-outs above
    uint32_t listError = 0;        // p3 of 1011; non-zero ends the list there
    std::vector<std::string> servers;  // server-information JSON texts
    std::string expectedAppGuid;   // when set, a request without it is not answered
    int listEndCount = 1;          // further 1013 follow 300 ms apart
    bool replyFromOtherSocket = false;  // UDP answers leave from another local socket

    // Core role: echo delay per transport (index i waits delay + i ms).
    std::chrono::milliseconds tcpEchoDelay{0};
    std::chrono::milliseconds udpEchoDelay{0};
    EchoFault echoFault = EchoFault::None;

    // Balancer role.
    bool lbAnswer = true;
    uint32_t lbCode = 0;
    std::string lbJson;  // the answer's data
    int lbAnswerCount = 1;
};

// What the peer received (depth-0 packets only).
struct DiscoveryEvent {
    Transport transport = Transport::Tcp;
    int linkId = 0;
    uint8_t type = 0, subType = 0;
    uint32_t value2 = 0;        // 1/1: the hello's second value
    uint16_t command = 0;       // 1/22
    uint32_t p[4] = {0, 0, 0, 0};  // 1/22 p1..p4; 1/65 user, value, time stamp
    std::string data;           // 1/22 data
    bool protocolError = false;
};

class DiscoveryPeer {
public:
    explicit DiscoveryPeer(DiscoveryConfig config);
    ~DiscoveryPeer();
    DiscoveryPeer(const DiscoveryPeer&) = delete;
    DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

    bool start();
    void stop();
    bool running() const { return m_running.load(); }

    uint32_t ip() const { return m_config.bindIp; }
    uint16_t tcpPort() const { return m_tcpPort; }
    uint16_t udpPort() const { return m_udpPort; }
    // Scripts may change while running (under the peer's lock).
    void update(const std::function<void(DiscoveryConfig&)>& fn);

    std::vector<DiscoveryEvent> events() const;
    size_t count(uint8_t type, uint8_t subType, int command = -1) const;
    bool waitFor(const std::function<bool(const std::vector<DiscoveryEvent>&)>& pred,
                 std::chrono::milliseconds timeout) const;
    // Links closed by the client so far (TCP).
    int closedLinks() const { return m_closedLinks.load(); }

private:
    class Link;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int linkId;
        std::vector<uint8_t> bytes;
    };
    void run();
    void accept();
    void readTcp(int linkId);
    void readUdp(int fd);
    void later(int linkId, std::chrono::milliseconds delay, std::vector<uint8_t> bytes);
    void flushDue();
    void record(DiscoveryEvent e);
    void closeAll();

    DiscoveryConfig m_config;
    int m_tcp = -1, m_udp = -1, m_udpOther = -1, m_wake = -1;
    uint16_t m_tcpPort = 0, m_udpPort = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<int> m_closedLinks{0};
    std::thread m_thread;
    std::chrono::steady_clock::time_point m_lastActivity;

    mutable std::mutex m_mutex;  // links, pending sends, config; before m_eventMutex
    std::map<int, std::unique_ptr<Link>> m_links;
    std::map<std::pair<uint32_t, uint16_t>, int> m_udpPeers;
    std::vector<Pending> m_pending;
    std::vector<Pending> m_held;  // results held for resultsAfterAnswers
    int m_nextLinkId = 1;

    mutable std::mutex m_eventMutex;
    mutable std::condition_variable m_eventChanged;
    std::vector<DiscoveryEvent> m_events;
};

// The server-information JSON of a peer: its own address and ports as the
// public list (and optionally a NAT text), the kind, id and SecureCode.
std::string ServerRecordJson(const DiscoveryPeer& peer, uint32_t svrFlags, uint32_t serverId, uint32_t secureCode,
                             const std::string& natIpText = "");
// Dotted text of a host-order address.
std::string DottedIp(uint32_t ip);

}  // namespace videoserver
