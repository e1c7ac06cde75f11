// Throughput of file transfer: a 64 MiB file between two transfer managers
// over a direct loopback TCP connection of two network centres (the socket
// bound to the peer's user; each emptied send queue, event 11, starts the
// next burst through OnUserLinkReady; no rate limit), written to disk by the
// receiver. Each iteration also copies the same file with plain read, send,
// recv and write over a loopback TCP connection, and the counter gives the
// managers' rate as a ratio of that copy.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/LoopbackSockets.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {

using benchsock::Addr;
using benchsock::PortOf;

using Clock = std::chrono::steady_clock;
// Two peers run in one process, each with its own network centre, event engine and transfer
// manager. What a manager sends goes through the Send overrides into the network centre; what
// arrives comes back as an event, is unpacked and is handed to the manager by command number. The
// benchmark first brings up one direct socket between the peers and waits until both ends have it
// bound. It then times each file from TransFile until the receiver reports the stored path, and
// times a plain socket copy of the same file for comparison.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kNoUser = 0xFFFFFFFFu;
constexpr size_t kFileLen = 64u * 1024 * 1024;
constexpr uint32_t kSender = 1001;
constexpr uint32_t kReceiver = 2002;
// Commands and file blocks differ in their class bit alone. Both routes carry the P2P_ONLY flag,
// so a send depends on the direct socket being up and bound to the user.
constexpr uint32_t kCmdRoute = NET_ROUTE_CLASS_SIGNAL | NET_ROUTE_TCP | NET_ROUTE_P2P_ALLOWED | NET_ROUTE_P2P_ONLY;
constexpr uint32_t kDataRoute = NET_ROUTE_CLASS_BULK | NET_ROUTE_TCP | NET_ROUTE_P2P_ALLOWED | NET_ROUTE_P2P_ONLY;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One client: a network centre, its event engine and a transfer manager
// whose control-centre side sends over the direct socket only.
class Peer : public CAsyncEngine, public IBufferTransInterface {
public:
    // Addresses, user ids and the event engine are set before anything starts. The engine starts
    // ahead of the network so that the first socket events have somewhere to go, and the manager,
    // which sends through the network, starts last.
    Peer(uint32_t self, uint32_t other, const std::string& folder) : m_other(other)
    {
        net.SetLocalBindAddr(kLoopback);
        net.SetLocalUserId(self);
        net.SetEventEngine(this);
        mgr.SetLocalUserId(self);
        mgr.SetTransFolder(folder.c_str());
        StartAsyncEngine();
        net.StartNetworkEngine();
        mgr.Start();
    }
    // Stops in the reverse order of the start: the manager first, while the network it sends
    // through and the engine that feeds it still exist.
    ~Peer() override
    {
        mgr.Stop();
        net.StopNetworkEngine();
        StopAsyncEngine();
    }

    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t,
                        const char* data, uint32_t length) override
    {
        switch (kind) {
        case CONTROL_EVENT_P2PCONNECT:  // our connect is up: the socket counts as the peer's
            if (p1 == 1) {
                // The connecting side sets no user id here, because CreateSocket was already given
                // the receiver's id.
                net.SetSocketPeerAddr(static_cast<int>(p2), kLoopback, 0);
                linked = true;
            }
            break;
        case CONTROL_EVENT_SOCKETACCEPT:
            if (p1 == 1) {
                // An accepted socket does not know whose it is. Sends name a user and not a
                // socket, so without this binding the receiver's answers would have no socket to
                // go out on.
                net.SetSocketUserId(static_cast<int>(p2), m_other);
                net.SetSocketPeerAddr(static_cast<int>(p2), kLoopback, 0);
                linked = true;
            }
            break;
        case CONTROL_EVENT_TRANSTASK:
            // Counted before the test on p1, so the counter also includes events that name no
            // user.
            linkReady.fetch_add(1);
            if (p1 != 0) mgr.OnUserLinkReady(p1);
            break;
        case CONTROL_EVENT_RECVDATA: {
            if (data == nullptr || length < RECV_DATA_HEAD_LEN) break;
            RECV_DATA_ITEM item;
            // The copy is limited to the item's size, and the bytes past a short event stay unset.
            // The check on the next line therefore has to come before any use of item.data.
            std::memcpy(&item, data, std::min<size_t>(length, sizeof(item)));
            if (item.dwLength > RECV_DATA_MAX || RECV_DATA_HEAD_LEN + item.dwLength > length) break;
            Dispatch(item.data, item.dwLength);
            break;
        }
        default: break;
        }
    }

    void Dispatch(const uint8_t* d, uint32_t len)
    {
        // Byte 1 must be 3, byte 2 is the command and bytes 5 to 8 hold the user id, hence the
        // minimum of 9 bytes. The id is copied out because offset 5 is not aligned for a 32-bit
        // read. The handlers get the whole packet, head included.
        if (len < 9 || d[1] != 3) return;
        uint32_t user;
        std::memcpy(&user, d + 5, 4);
        switch (d[2]) {
        case 113: mgr.OnRecvNewTask(user, d, len); break;
        case 115: mgr.OnRecvResendRequest(user, d, len); break;
        case 116: mgr.OnRecvTaskStatus(user, d, len); break;
        case 117: mgr.OnRecvFileTask(user, d, len); break;
        case 118: mgr.OnRecvTaskData(user, d, len); break;
        default: break;
        }
    }

    int SendTransCmd(const uint8_t* d, uint32_t len, uint32_t user) override
    {
        return net.SendBuf(d, len, user, kCmdRoute, 0, 0);
    }
    int SendTransDataP2P(const uint8_t* d, uint32_t len, uint32_t user) override
    {
        // Blocks are counted before the send, so a block that is refused and offered again counts
        // twice.
        if (len > 2 && d[2] == 118) blocksSent.fetch_add(1);
        // Reduces the result to 1 or 0, while SendTransData passes on the network centre's own
        // code.
        return net.SendBuf(d, len, user, kDataRoute, 0, 0) == 1 ? 1 : 0;
    }
    int SendTransData(const uint8_t* d, uint32_t len, uint32_t user) override
    {
        if (len > 2 && d[2] == 118) blocksSent.fetch_add(1);
        return net.SendBuf(d, len, user, kDataRoute, 0, 0);
    }
    void OnTransBufferEx(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) override {}
    void OnTransFile(uint32_t, const char*, const char* path, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        files.emplace_back(path);
        cv.notify_all();
    }
    uint32_t GetUserOnlineStatus(uint32_t) override { return 2; }

    bool WaitFiles(size_t n, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // n is the total since the peer was built, not the number of new files. The condition is
        // tested before waiting, so a file that was reported earlier is not missed; false means
        // the time ran out.
        return cv.wait_for(lock, limit, [&] { return files.size() >= n; });
    }

    CNetworkCenter net;
    // Declared after net, so it is destroyed before net. It receives the pointer while the Peer is
    // still being built.
    CBufferTransMgr mgr{this};
    std::atomic<bool> linked{false};
    std::atomic<int64_t> blocksSent{0};
    std::atomic<int64_t> linkReady{0};   // events 11
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex. Entries stay in the list after their files are deleted, so the index
    // matches the iteration.
    std::vector<std::string> files;

private:
    uint32_t m_other;
};

// The baseline: read the file, send it over loopback TCP, receive it and
// write it to a second file.
double PlainCopy(const std::string& from, const std::string& to)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Addr(0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    int tx = socket(AF_INET, SOCK_STREAM, 0);
    a = Addr(PortOf(listener));
    const auto start = Clock::now();
    // Connecting before accept works on one thread because the kernel completes the handshake in
    // the listener's backlog.
    connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int rx = accept(listener, nullptr, nullptr);
    // Receiving needs its own thread: the file is far larger than the socket buffers, so a single
    // thread would block in send with nobody reading.
    std::thread reader([&] {
        FILE* out = std::fopen(to.c_str(), "wb");
        std::vector<uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = recv(rx, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (out) std::fwrite(buf.data(), 1, static_cast<size_t>(n), out);
        }
        if (out) std::fclose(out);
    });
    FILE* in = std::fopen(from.c_str(), "rb");
    std::vector<uint8_t> buf(65536);
    size_t n = 0;
    while (in && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = send(tx, buf.data() + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
    if (in) std::fclose(in);
    // Ends the stream, which makes recv return 0 in the reader. Without it the join below would
    // wait for ever.
    shutdown(tx, SHUT_WR);
    reader.join();
    // Taken after the join, so the time includes writing and closing the second file, as the
    // managers' time includes the receiver's storing.
    const double t = Seconds(Clock::now() - start);
    close(tx);
    close(rx);
    close(listener);
    return t;
}

std::string MakeFolder(const char* tag)
{
    char tmpl[64];
    // mkdtemp replaces the six X characters in place, so the template must be a writable array.
    std::snprintf(tmpl, sizeof(tmpl), "/tmp/transfer_bench_%s_XXXXXX", tag);
    const char* made = mkdtemp(tmpl);
    return made ? std::string(made) + "/" : std::string("/tmp/");
}

void BM_FileOverDirectTcp(benchmark::State& state)
{
    const std::string dirA = MakeFolder("a"), dirB = MakeFolder("b"), dirC = MakeFolder("c");
    const std::string src = dirA + "payload.bin";
    {
        std::vector<uint8_t> data(kFileLen);
        uint32_t seed = 11;
        for (auto& b : data) {
            // The same bytes on every run. The product wraps at 32 bits, and bits 16 to 23 are
            // used because the low bits of such a generator repeat quickly. From seed 11 the next
            // state is 3548745448, which gives the byte 133.
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        std::ofstream f(src, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    {
        Peer a(kSender, kReceiver, dirA), b(kReceiver, kSender, dirB);
        const uint16_t port = static_cast<uint16_t>(b.net.GetSocketLocalPort(NET_KIND_TCP_LISTEN, kNoUser));
        // A result of 1 means that the connect has begun; that the link is up shows later, through
        // the events that set linked.
        if (a.net.CreateSocket(kLoopback, port, NET_KIND_USER_TCP, kReceiver, 0, 0, 0, nullptr) != 1) {
            state.SkipWithError("no direct socket");
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!(a.linked && b.linked) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!(a.linked && b.linked)) {
            state.SkipWithError("the direct link did not come up");
            return;
        }
        double managers = 0, plain = 0;
        size_t done = 0;
        for (auto _ : state) {
            std::error_code ec;
            const auto start = Clock::now();
            uint32_t id = 0;
            if (a.mgr.TransFile(kReceiver, src.c_str(), 0, 0, 0, &id) != 0) {
                state.SkipWithError("TransFile failed");
                break;
            }
            // done files have been reported so far, so this one is number done + 1.
            if (!b.WaitFiles(done + 1, std::chrono::seconds(300))) {
                state.SkipWithError("the file did not arrive");
                break;
            }
            const double t = Seconds(Clock::now() - start);
            managers += t;
            state.SetIterationTime(t);
            {
                std::lock_guard<std::mutex> lock(b.mutex);
                // If the size cannot be read, file_size returns the largest value, which also
                // fails this comparison.
                if (std::filesystem::file_size(b.files[done], ec) != kFileLen) {
                    state.SkipWithError("the file arrived with the wrong size");
                    break;
                }
                std::filesystem::remove(b.files[done], ec);
            }
            ++done;
            plain += PlainCopy(src, dirC + "copy.bin");
            std::filesystem::remove(dirC + "copy.bin", ec);
        }
        state.SetBytesProcessed(static_cast<int64_t>(done * kFileLen));
        // Both sums cover the same bytes, so the quotient of times is the ratio of rates: 50 ms
        // plain against 100 ms for the managers gives 0.5.
        if (managers > 0) state.counters["vs_plain_tcp_copy"] = plain / managers;
        if (done > 0) {
            // Blocks sent per block of the file (above 1: resent), link bursts per file.
            state.counters["blocks_sent_ratio"] =
                static_cast<double>(a.blocksSent.load()) / static_cast<double>(done * TransBlockCount(kFileLen));
            state.counters["link_ready_per_file"] = static_cast<double>(a.linkReady.load()) / static_cast<double>(done);
        }
    }
    std::error_code ec;
    for (const auto& d : {dirA, dirB, dirC}) std::filesystem::remove_all(d, ec);
}
// Manual time makes the result the value given to SetIterationTime, leaving out the plain copy and
// the file removal.
BENCHMARK(BM_FileOverDirectTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
