// Throughput of the network centre: 1200-byte packets through one centre's
// SendBuf, over loopback TCP (or UDP), framed and posted as events 8 by a
// second centre whose engine drains them. Each iteration also moves the same
// packets with plain send/recv (TCP and a socket pair) or sendto/recvfrom,
// and the counters give the centre's rate as a ratio of those.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/LoopbackSockets.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/runtime/AsyncEngine.h"

namespace {

using benchsock::Addr;
using benchsock::PortOf;

using Clock = std::chrono::steady_clock;
// The loopback address as a number in host byte order.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr size_t kPackLen = 1200;
// Packets per iteration and side: 512 * 1200 = 614400 bytes.
constexpr int kBatch = 512;

// Receiving end of the centre benchmarks. The count is never reset, so callers wait for running
// totals rather than for a number per batch.
class CountingEngine : public CAsyncEngine {
public:
    CountingEngine() { StartAsyncEngine(); }
    // Stopped here, while the override and the counter still exist; in the base destructor both
    // would already be gone.
    ~CountingEngine() override { StopAsyncEngine(); }
    void OnAsyncMessage(uint32_t kind, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                        uint32_t length) override
    {
        // Other event kinds, and receive events with nothing after the head, are not counted, so
        // the total stands for packets that carried data.
        if (kind == CONTROL_EVENT_RECVDATA && length > RECV_DATA_HEAD_LEN) packets.fetch_add(1);
    }
    // Atomic because Drain reads it while messages may be handled on another thread.
    std::atomic<int64_t> packets{0};
};

std::vector<uint8_t> Pack()
{
    std::vector<uint8_t> p(kPackLen, 0x42);
    p[0] = 1;
    p[1] = 3;
    p[2] = 80;
    // The length field leaves out the 5 header bytes and is stored low byte first: 1195 is 0x04AB,
    // so p[3] is 0xAB and p[4] is 0x04.
    p[3] = static_cast<uint8_t>((kPackLen - 5) & 0xFF);
    p[4] = static_cast<uint8_t>((kPackLen - 5) >> 8);
    return p;
}

// Waits until the engine counted target packets, draining it on this thread
// too; false after the deadline (lost datagrams).
bool Drain(CountingEngine& engine, int64_t target, std::chrono::milliseconds deadline)
{
    auto end = Clock::now() + deadline;
    // target is compared with the total since the engine was created. The deadline is checked
    // after dispatching, so messages already queued are handled at least once before giving up.
    while (engine.packets.load() < target) {
        engine.DispatchAsyncMessages();
        if (Clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Plain stream: count packets sent with one send each, read by a thread.
double PlainStream(int tx, int rx, int count)
{
    const auto p = Pack();
    const size_t total = kPackLen * static_cast<size_t>(count);
    auto start = Clock::now();
    // Reading needs its own thread: one batch can exceed the socket buffers, and send would then
    // block forever with nobody receiving. Starting and joining the thread is part of the measured
    // time.
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        size_t got = 0;
        while (got < total) {
            // A stream does not keep packet boundaries, so the reader counts bytes up to the total
            // instead of packets.
            ssize_t n = recv(rx, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    for (int i = 0; i < count; ++i) {
        size_t done = 0;
        // send may accept only part of a packet, so the rest is sent again from the offset
        // reached.
        while (done < kPackLen) {
            ssize_t n = send(tx, p.data() + done, kPackLen - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    reader.join();
    return Seconds(Clock::now() - start);
}

struct PlainTcp {
    int listener = -1, tx = -1, rx = -1;
    PlainTcp()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Addr(0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 1);
        tx = socket(AF_INET, SOCK_STREAM, 0);
        // The listener was bound without a fixed port, so its real port is read back after bind.
        a = Addr(PortOf(listener));
        connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // One thread can do both ends: the kernel completes the connection into the listen queue,
        // so connect returns before accept is called.
        rx = accept(listener, nullptr, nullptr);
    }
    ~PlainTcp()
    {
        close(tx);
        close(rx);
        close(listener);
    }
};

// Two centres: A sends, B receives and posts events to its engine.
struct Pair {
    // Declared before the centres and so destroyed after them, because b holds a pointer to it.
    CountingEngine engineB;
    CNetworkCenter a, b;
    int link = 0;
    Pair()
    {
        a.SetLocalBindAddr(kLoopback);
        b.SetLocalBindAddr(kLoopback);
        b.SetEventEngine(&engineB);
        b.StartNetworkEngine();
        // a needs b's UDP port, so b is configured and started first.
        a.SetServerAddr(kLoopback, b.GetSocketLocalPort(NET_KIND_LOCAL_UDP, kNoUser));
        a.StartNetworkEngine();
    }
    bool OpenLink()
    {
        uint32_t port = b.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNoUser);
        if (!a.CreateSocket(kLoopback, port, NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr)) return false;
        auto end = Clock::now() + std::chrono::seconds(10);
        // A successful CreateSocket does not yet mean a usable link, so the link is polled every
        // millisecond for up to 10 seconds.
        while ((link = a.FindSocket(kNoUser, NET_KIND_SERVER_LINK, true)) == 0) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    ~Pair()
    {
        // Both centres stop before any member is destroyed, the sender first.
        a.StopNetworkEngine();
        b.StopNetworkEngine();
    }
};

void BM_CentreTcp(benchmark::State& state)
{
    Pair pair;
    if (!pair.OpenLink()) {
        state.SkipWithError("no link");
        return;
    }
    PlainTcp plain;
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    const auto p = Pack();
    double centre = 0, tcp = 0, pairTime = 0;
    int64_t target = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) pair.a.SendBuf(p.data(), kPackLen, 0, 0x80010000, 0, 0);
        // Raised by one batch each time because the engine's count runs on across iterations.
        target += kBatch;
        if (!Drain(pair.engineB, target, std::chrono::seconds(20))) {
            state.SkipWithError("packets lost over TCP");
            break;
        }
        double t = Seconds(Clock::now() - start);
        centre += t;
        // Only the centre's part is reported as iteration time; the plain transfers that follow in
        // the same iteration are left out.
        state.SetIterationTime(t);
        tcp += PlainStream(plain.tx, plain.rx, kBatch);
        pairTime += PlainStream(sp[0], sp[1], kBatch);
    }
    close(sp[0]);
    close(sp[1]);
    state.SetItemsProcessed(state.iterations() * kBatch);
    if (centre > 0) {
        // Both times cover the same packets, so plain time over centre time is the ratio of rates:
        // 2 ms against 4 ms gives 0.5, the centre at half the plain speed.
        state.counters["vs_plain_tcp"] = tcp / centre;
        state.counters["vs_socketpair"] = pairTime / centre;
    }
}
BENCHMARK(BM_CentreTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// UDP: a window of datagrams in flight keeps the receiver's buffer from
// overflowing; lost ones are counted.
constexpr int kUdpWindow = 48;

void BM_CentreUdp(benchmark::State& state)
{
    Pair pair;
    const auto p = Pack();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Addr(0);
    bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // 200 ms, so that a lost datagram ends the wait in recvfrom instead of hanging the benchmark.
    timeval tv{0, 200000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Addr(PortOf(rx));
    double centre = 0, plain = 0;
    int64_t sent = 0, lost = 0;
    std::vector<uint8_t> buf(2048);
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // Packets sent but neither counted nor given up as lost are in flight. With 100 sent,
            // 50 counted and 2 lost that is 48, so the next send waits.
            while (sent - pair.engineB.packets.load() - lost >= kUdpWindow) {
                // The target is the smallest count that leaves room for one more: in that example
                // 100 - 2 - 48 + 1 = 51.
                if (!Drain(pair.engineB, sent - lost - kUdpWindow + 1, std::chrono::milliseconds(200)))
                    lost = sent - pair.engineB.packets.load();
            }
            // Only accepted sends count, otherwise a refused one would later look like a loss.
            if (pair.a.SendBuf(p.data(), kPackLen, 0, 0x80020000, 0, 0)) ++sent;
        }
        // Empties the window before the clock stops, so the time covers delivery and the next
        // iteration starts with nothing in flight.
        if (!Drain(pair.engineB, sent - lost, std::chrono::milliseconds(200)))
            lost = sent - pair.engineB.packets.load();
        double t = Seconds(Clock::now() - start);
        centre += t;
        state.SetIterationTime(t);
        // Plain: the same window, sendto and recvfrom on one thread.
        auto pstart = Clock::now();
        int inFlight = 0;
        for (int i = 0; i < kBatch; ++i) {
            sendto(tx, p.data(), kPackLen, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // From the 48th send on, each send is paired with one receive. 47 datagrams remain
            // after the loop and are read by the loop below.
            if (++inFlight >= kUdpWindow) {
                recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr);
                --inFlight;
            }
        }
        while (inFlight-- > 0) recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr);
        plain += Seconds(Clock::now() - pstart);
    }
    close(rx);
    close(tx);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["lost"] = static_cast<double>(lost);
    if (centre > 0) state.counters["vs_plain_udp"] = plain / centre;
}
BENCHMARK(BM_CentreUdp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
