// Test-only: a member as the media stage sees it: a TCP connection and a UDP
// socket to the loopback server, each with its own recording protocol object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"
#include "tools/video_server/video_server.h"

namespace videoserver::test {

// One socket to the server with a protocol object that records what it gets.
class PeerSocket : public CRecordingProtocol {
public:
    PeerSocket(Transport transport, uint16_t port)
    {
        m_fd = socket(AF_INET, transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_ok = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~PeerSocket() override
    {
        if (m_fd >= 0) close(m_fd);
    }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }
    uint16_t localPort() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
        return ntohs(a.sin_port);
    }
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t) override
    {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::send(m_fd, pack + done, length - done, MSG_NOSIGNAL);
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<int>(length);
    }
    bool send(const std::vector<uint8_t>& pack) { return SendBuf(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0) > 0; }
    // Reads what is there, once.
    void readOnce()
    {
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) return;
            OnReceiveData(buf, static_cast<uint32_t>(n), 0x7F000001, 0, m_fd, 0);
        }
    }
    // The packets its handler got under that name.
    std::vector<std::vector<uint8_t>> packets(const std::string& handler) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : calls)
            if (c.name == handler) out.push_back(c.packet);
        return out;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// A member: its TCP link and its UDP socket.
struct MediaPeer {
    MediaPeer(VideoServer& server) : tcp(Transport::Tcp, server.tcpPort()), udp(Transport::Udp, server.udpPort()) {}
    PeerSocket tcp;
    PeerSocket udp;
    // Media and resend packets of both sockets under the handler's name.
    std::vector<std::vector<uint8_t>> packets(const std::string& handler) const
    {
        auto a = tcp.packets(handler), b = udp.packets(handler);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    void readOnce()
    {
        tcp.readOnce();
        udp.readOnce();
    }
};

// Reads every peer until pred holds or the limit passes.
inline bool PumpUntil(const std::vector<MediaPeer*>& peers, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (MediaPeer* p : peers) p->readOnce();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::vector<pollfd> fds;
        for (MediaPeer* p : peers) {
            fds.push_back({p->tcp.fd(), POLLIN, 0});
            fds.push_back({p->udp.fd(), POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 10);
    }
}

}  // namespace videoserver::test
