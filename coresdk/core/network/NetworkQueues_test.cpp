// Send queues on real loopback sockets: priority classes against a peer that
// does not read, whole packets across partial sends, and sends from several
// threads while sockets close and the engine stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"

namespace {

using namespace nettest;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNoUser = 0xFFFFFFFFu;
// The top hex digit sets the class in the send queue: signalling (8) and audio (4) pass queued
// video (2), and bulk (1) goes out last. The 0x00010000 bit, set in all four, sends them over TCP.
constexpr uint32_t kVideo = 0x20010002;
constexpr uint32_t kAudio = 0x40010004;
constexpr uint32_t kBulk = 0x10010001;
constexpr uint32_t kSignal = 0x80010201;

// A 1200-byte packet tagged with a letter and a sequence number.
Bytes Tagged(char tag, uint16_t seq)
{
    // 1195 payload bytes plus the five-byte header that Packet puts in front make 1200, the size
    // checked for each packet read back. So payload[0] is byte 5 of the finished packet.
    Bytes payload(1195, static_cast<uint8_t>(tag));
    payload[0] = static_cast<uint8_t>(tag);
    // Low byte first: sequence 300 (0x012C) is stored as 0x2C, 0x01 and read back as 0x2C | (0x01
    // << 8) = 300.
    payload[1] = static_cast<uint8_t>(seq & 0xFF);
    payload[2] = static_cast<uint8_t>(seq >> 8);
    return Packet(3, 80, payload);
}

TEST(NetworkQueuesTest, HigherClassesOvertakeQueuedLowerOnesAndEveryPacketStaysWhole)
{
    VirtualClock clock;  // standing still: no queued packet grows old
    CRecordingEngine engine;
    CNetworkCenter centre;
    centre.SetEventEngine(&engine);
    centre.SetLocalBindAddr(kLoopback);
    TcpListener peer(4096);  // small receive buffer, and nobody reads yet
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    int link = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, &link), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCONNECT));
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);

    // Video fills the pipe; the rest stays queued.
    constexpr int kFillers = 2000;
    // 2000 packets of 1200 bytes are 2.4 MB. With a peer that does not read, the socket buffers
    // take a part and the rest must wait in the centre's queue.
    for (int i = 0; i < kFillers; ++i) {
        Bytes p = Tagged('F', static_cast<uint16_t>(i));
        ASSERT_EQ(centre.QueueSendBuf(link, p.data(), static_cast<uint32_t>(p.size()), kVideo, 0, 0), 1);
    }
    // Wait until the pipe is full: the queue stops shrinking.
    int last = -1;
    // A pass takes the queue size, then lets five rounds of the network thread go by. Equal sizes
    // in two passes running mean that the socket takes no more: 1700, 1650, 1650 ends in the third
    // pass. last starts at -1 so that the first pass cannot match, and an empty queue does not
    // count as stalled.
    for (int tries = 0; tries < 2000; ++tries) {
        int now = centre.GetSendListSize(link);
        uint64_t r = centre.GetRoundCount();
        ASSERT_TRUE(WaitUntil([&] { return centre.GetRoundCount() >= r + 5; }));
        if (now == last && now > 0) break;
        last = now;
    }
    ASSERT_GT(centre.GetSendListSize(link), 100);

    // Queued lowest class first, so a plain first-in, first-out queue would deliver B, V, A, S
    // behind the fillers; the checks below hold only if the classes reorder them.
    for (auto [tag, route] : {std::pair{'B', kBulk}, {'V', kVideo}, {'A', kAudio}, {'S', kSignal}}) {
        Bytes p = Tagged(tag, 0);
        ASSERT_EQ(centre.QueueSendBuf(link, p.data(), static_cast<uint32_t>(p.size()), route, 0, 0), 1);
    }
    const size_t total = (kFillers + 4) * 1200u;
    Bytes stream;
    ASSERT_TRUE(ReadUntil(fd, stream, [&](const Bytes& g) { return g.size() >= total; }, 60000ms));
    ASSERT_EQ(stream.size(), total);
    std::vector<Bytes> packets;
    ASSERT_TRUE(SplitPackets(stream, packets)) << "a packet was cut or mixed with another";
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFillers + 4));

    std::vector<char> tags;
    int nextFiller = 0;
    for (const auto& p : packets) {
        ASSERT_EQ(p.size(), 1200u);
        const char tag = static_cast<char>(p[5]);
        tags.push_back(tag);
        ASSERT_TRUE(std::all_of(p.begin() + 8, p.end(), [&](uint8_t b) { return b == static_cast<uint8_t>(tag); }));
        if (tag == 'F') {
            EXPECT_EQ(p[6] | (p[7] << 8), nextFiller) << "fillers keep their order";
            ++nextFiller;
        }
    }
    auto pos = [&](char t) { return std::find(tags.begin(), tags.end(), t) - tags.begin(); };
    // base() of a reverse iterator points one past the element found, hence the - 1: in F F S F V
    // the last F gives base() 4 and index 3.
    const auto lastFiller = std::find(tags.rbegin(), tags.rend(), 'F').base() - tags.begin() - 1;
    EXPECT_LT(pos('S'), lastFiller) << "signalling overtakes the video still queued";
    EXPECT_LT(pos('A'), lastFiller) << "audio overtakes video";
    EXPECT_LT(pos('A'), pos('V'));
    EXPECT_GT(pos('V'), lastFiller) << "video keeps its order";
    EXPECT_GT(pos('B'), pos('V')) << "bulk goes last";
    EXPECT_EQ(pos('B'), static_cast<long>(tags.size()) - 1);
    centre.StopNetworkEngine();
}

TEST(NetworkQueuesTest, OldRoomPacketsAreDroppedAndTheQueueGoesOn)
{
    VirtualClock clock;
    CRecordingEngine engine;
    CNetworkCenter centre;
    centre.SetEventEngine(&engine);
    centre.SetLocalBindAddr(kLoopback);
    TcpListener peer(4096);
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    int link = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, &link), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCONNECT));
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    // Fill the pipe with bulk (never dropped), then queue video behind it.
    for (int i = 0; i < 400; ++i) {
        Bytes p = Tagged('F', static_cast<uint16_t>(i));
        ASSERT_EQ(centre.QueueSendBuf(link, p.data(), 1200, kBulk, 0, 0), 1);
    }
    // One try compares the queue size before and after five rounds; equal and above zero means
    // that the socket takes no more. Zero must not pass: the pipe might still have room, and the
    // video would go straight out.
    ASSERT_TRUE(WaitUntil([&] {
        int a = centre.GetSendListSize(link);
        uint64_t r = centre.GetRoundCount();
        WaitUntil([&] { return centre.GetRoundCount() >= r + 5; });
        return a > 0 && a == centre.GetSendListSize(link);
    }));
    for (int i = 0; i < 10; ++i) {
        Bytes p = Tagged('V', static_cast<uint16_t>(i));
        ASSERT_EQ(centre.QueueSendBuf(link, p.data(), 1200, kVideo, 0, 0), 1);
    }
    // The video grows old while it waits; a late signalling packet does not.
    clock.advance(CNetworkCenter::AGE_LIMIT + 1);
    Bytes s = Tagged('S', 0);
    ASSERT_EQ(centre.QueueSendBuf(link, s.data(), 1200, kSignal, 0, 0), 1);
    Bytes stream;
    // The result of SplitPackets is ignored here because the stream may end in the middle of a
    // packet. The wait names F and S but not V, since no V may come.
    ASSERT_TRUE(ReadUntil(fd, stream, [&](const Bytes& g) {
        std::vector<Bytes> ps;
        SplitPackets(g, ps);
        return std::count_if(ps.begin(), ps.end(), [](const Bytes& p) { return p[5] == 'F'; }) == 400 &&
               std::any_of(ps.begin(), ps.end(), [](const Bytes& p) { return p[5] == 'S'; });
    }));
    EXPECT_TRUE(WaitUntil([&] { return centre.GetSendListSize(link) == 0; })) << "the walk went on past them";
    // Event 11 follows the emptied queue.
    EXPECT_TRUE(engine.waitForKind(CONTROL_EVENT_TRANSTASK));
    std::vector<Bytes> ps;
    ASSERT_TRUE(SplitPackets(stream, ps));
    // A video packet that had survived would have left ahead of the bulk still queued, so it would
    // already be in the stream by the time all 400 fillers are read.
    EXPECT_EQ(std::count_if(ps.begin(), ps.end(), [](const Bytes& p) { return p[5] == 'V'; }), 0);
    centre.StopNetworkEngine();
}

TEST(NetworkQueuesTest, SendsFromFourThreadsWhileSocketsCloseAndTheEngineStops)
{
    CRecordingEngine engine;
    CNetworkCenter centre;
    centre.SetEventEngine(&engine);
    centre.SetLocalBindAddr(kLoopback);
    UdpReceiver server;
    centre.SetServerAddr(kLoopback, server.port());
    TcpListener peer;
    ASSERT_EQ(centre.StartNetworkEngine(), 1);
    int link = 0;
    ASSERT_EQ(centre.CreateSocket(kLoopback, peer.port(), NET_KIND_SERVER_LINK, kNoUser, 0, 0, 0, nullptr, &link), 1);
    ASSERT_TRUE(engine.waitForKind(CONTROL_EVENT_LINKCONNECT));
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // locals are shared by reference, so the threads must be joined before the test returns.
        threads.emplace_back([&, t] {
            const Bytes p = Tagged(static_cast<char>('a' + t), 0);
            const uint32_t routes[] = {0x80010000, 0x40020004, 0x20010002, 0x10030208};
            uint32_t i = 0;
            while (!stop.load()) {
                // One send in three goes to a user: i = 6 gives 2003, while i = 7 gives 0, the
                // server. The five ids are those the main thread opens and closes below.
                const uint32_t user = (i % 3 == 0) ? 2002u + (i % 5) : 0u;
                queued += centre.SendBuf(p.data(), static_cast<uint32_t>(p.size()), user, routes[(t + i) % 4],
                                         (i & 1) ? kLoopback : 0, server.port());
                ++i;
            }
        });
    }
    // Meanwhile user sockets come and go, and the peer drains the link.
    for (int round = 0; round < 30; ++round) {
        for (uint32_t u = 2002; u < 2007; ++u) {
            int s = 0;
            if (centre.CreateSocket(kLoopback, peer.port(), NET_KIND_USER_TCP, u, 0, 0, 0, nullptr, &s)) {
                // This is what marks a user socket as connected; without it the direct sends would
                // not find the socket.
                centre.SetSocketPeerAddr(s, kLoopback, peer.port());
                centre.UpdateUserNatAddr(u, true, kLoopback, server.port(), centre.FindSocket(kNoUser, 34, false));
            }
        }
        uint8_t buf[65536];
        while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        for (uint32_t u = 2002; u < 2007; ++u) {
            centre.CloseSocket(NET_KIND_USER_TCP, u, 1);
            centre.UpdateUserNatAddr(u, false, 0, 0, 0);
        }
        uint64_t r = centre.GetRoundCount();
        WaitUntil([&] { return centre.GetRoundCount() >= r + 1; });
    }
    // The engine stops while the four threads still call SendBuf; they get another 20 ms against
    // the stopped centre before stop is set.
    centre.StopNetworkEngine();
    const int before = queued.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_GT(before, 0);
    EXPECT_EQ(centre.GetSocketCount(), 0);
    const Bytes p = Tagged('z', 0);
    EXPECT_EQ(centre.SendBuf(p.data(), 1200, 0, 0x80010000, 0, 0), 0);
}

}  // namespace
