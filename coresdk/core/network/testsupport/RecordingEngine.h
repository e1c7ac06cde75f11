// Test-only: an engine that records every control event the network centre
// posts, and loopback peers (TCP listener, UDP receiver) for its sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/Platform.h"

namespace nettest {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kMarkerEvent = 999;

struct Event {
    uint32_t kind = 0, p1 = 0, p2 = 0;
    std::vector<uint8_t> data;

    // Event 8: the received-data record's fields and data.
    int socket() const { return data.size() >= 4 ? *reinterpret_cast<const int32_t*>(data.data()) : 0; }
    uint32_t field(size_t i) const
    {
        uint32_t v = 0;
        if (data.size() >= 4 * (i + 1)) std::memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
    uint32_t socketFlags() const { return field(1); }
    uint32_t ip() const { return field(2); }
    uint32_t port() const { return field(3); }
    std::vector<uint8_t> payload() const
    {
        if (data.size() < RECV_DATA_HEAD_LEN) return {};
        uint32_t len = field(4);
        if (RECV_DATA_HEAD_LEN + len > data.size()) return {};
        return {data.begin() + RECV_DATA_HEAD_LEN, data.begin() + RECV_DATA_HEAD_LEN + len};
    }
    GUID guid() const
    {
        GUID g{};
        if (data.size() == sizeof(GUID)) std::memcpy(&g, data.data(), sizeof(GUID));
        return g;
    }
};

class CRecordingEngine : public CAsyncEngine {
public:
    CRecordingEngine() { StartAsyncEngine(); }
    ~CRecordingEngine() override { StopAsyncEngine(); }

    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t,
                        const char* data, uint32_t length) override
    {
        Event e;
        e.kind = kind;
        e.p1 = p1;
        e.p2 = p2;
        if (data != nullptr) e.data.assign(data, data + length);
        if (onEvent) onEvent(e);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_changed.notify_all();
    }

    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<Event> eventsOf(uint32_t kind)
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds timeout = 20000ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
    }
    bool waitForKind(uint32_t kind, size_t count = 1, std::chrono::milliseconds timeout = 20000ms)
    {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                size_t n = 0;
                for (auto& e : ev) n += e.kind == kind;
                return n >= count;
            },
            timeout);
    }
    // Every event posted before this call has been recorded when it returns.
    bool drain()
    {
        const uint32_t id = ++m_markerId;
        DeliverAsyncMessage(kMarkerEvent, id, 0, 0, 0, 0, 0, nullptr, 0);
        return waitFor([&](const std::vector<Event>& ev) {
            for (auto& e : ev)
                if (e.kind == kMarkerEvent && e.p1 == id) return true;
            return false;
        });
    }

    // Called on the engine thread after each event is recorded (may be empty).
    std::function<void(const Event&)> onEvent;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::atomic<uint32_t> m_markerId{0};
};

// Waits until pred holds; false at the deadline.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline sockaddr_in LoopbackAddr(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t LocalPortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP listener on 127.0.0.1 with an optional small receive buffer (its
// accepted connections inherit it).
class TcpListener {
public:
    explicit TcpListener(int rcvbuf = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (rcvbuf > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a = LoopbackAddr(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(m_fd, 64);
        m_port = LocalPortOf(m_fd);
    }
    ~TcpListener()
    {
        for (int fd : m_accepted) close(fd);
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t port() const { return m_port; }
    // The next connection, or -1 at the deadline.
    int accept(std::chrono::milliseconds timeout = 20000ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) m_accepted.push_back(fd);
        return fd;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_accepted;
};

// Reads from a stream socket until pred holds for what was read, or the
// deadline; returns false at the deadline or end of stream.
inline bool ReadUntil(int fd, std::vector<uint8_t>& got, const std::function<bool(const std::vector<uint8_t>&)>& pred,
                      std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(got)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return pred(got);
        got.insert(got.end(), buf, buf + n);
    }
    return true;
}

// True when the peer closed the stream (recv returns 0 or an error) before
// the deadline; data is read and dropped.
inline bool WaitForEof(int fd, std::chrono::milliseconds timeout = 20000ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// A UDP socket on 127.0.0.1.
class UdpReceiver {
public:
    UdpReceiver()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = LoopbackAddr(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        m_port = LocalPortOf(m_fd);
    }
    ~UdpReceiver()
    {
        if (m_fd >= 0) close(m_fd);
    }
    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }
    // The next datagram, or false at the deadline.
    bool receive(std::vector<uint8_t>& out, std::chrono::milliseconds timeout = 20000ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        uint8_t buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n < 0) return false;
        out.assign(buf, buf + n);
        return true;
    }
    bool sendTo(uint16_t port, const std::vector<uint8_t>& bytes)
    {
        sockaddr_in a = LoopbackAddr(port);
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The process's tick count for the life of the object: a virtual clock the
// test sets.
class VirtualClock {
public:
    explicit VirtualClock(uint32_t start = 1000000)
    {
        s_now.store(start);
        SetTickCountOverride([]() -> uint32_t { return s_now.load(); });
    }
    ~VirtualClock() { SetTickCountOverride(nullptr); }
    void set(uint32_t t) { s_now.store(t); }
    void advance(uint32_t ms) { s_now.fetch_add(ms); }
    uint32_t now() const { return s_now.load(); }

private:
    static inline std::atomic<uint32_t> s_now{0};
};

// A packet of the given type and sub-type whose payload is the given bytes.
inline std::vector<uint8_t> Packet(uint8_t type, uint8_t sub, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p(5 + payload.size());
    p[0] = 1;
    p[1] = type;
    p[2] = sub;
    p[3] = static_cast<uint8_t>(payload.size() & 0xFF);
    p[4] = static_cast<uint8_t>(payload.size() >> 8);
    if (!payload.empty()) std::memcpy(p.data() + 5, payload.data(), payload.size());
    return p;
}

// Splits a byte stream into whole packets; false when bytes are left over or
// a header is not a packet's.
inline bool SplitPackets(const std::vector<uint8_t>& stream, std::vector<std::vector<uint8_t>>& out)
{
    size_t pos = 0;
    while (pos < stream.size()) {
        if (stream.size() - pos < 5 || stream[pos] != 1) return false;
        size_t total = 5 + (stream[pos + 3] | (stream[pos + 4] << 8));
        if (stream.size() - pos < total) return false;
        out.emplace_back(stream.begin() + pos, stream.begin() + pos + total);
        pos += total;
    }
    return true;
}

}  // namespace nettest
