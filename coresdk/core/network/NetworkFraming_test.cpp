// The network centre's pure parts: TCP framing through OnRecvTcpStream, the
// timer's decision per socket on a virtual clock and the congestion check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/network/testsupport/RecordingEngine.h"

namespace {

using namespace nettest;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    // Parts are joined in order with nothing between them, so junk bytes and packets form one
    // unbroken stream and framing has to find each packet's start by itself.
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// As the hand-written split case below shows, a packet is marker byte 1, the type, one more byte,
// a two-byte length with the low byte first, then the payload. This one is 1, 2, 5, 3, 0, 0x10,
// 0x20, 0x30.
const Bytes kP1 = Packet(2, 5, {0x10, 0x20, 0x30});
const Bytes kP2 = Packet(3, 80, Bytes(1200, 0x42));
// With no payload the packet is just its five header bytes, and type 1 has the same value as the
// marker, so two 1s stand side by side.
const Bytes kP3 = Packet(1, 9, {});
// With the five header bytes it is 1499 bytes long.
const Bytes kBig = Packet(4, 1, Bytes(1494, 0x33));  // payload 1494: the longest whole packet
// Headers the framing must skip (their bytes hold no further marker).
const Bytes kType9 = {1, 9, 0, 4, 0, 0x55, 0x55, 0x55, 0x55};
// The length bytes 0xDC, 0x05 read as 0x05DC = 1500. No payload follows, so framing that waited
// for one would swallow the packets after it.
const Bytes kLen1500 = {1, 2, 3, 0xDC, 0x05};

// The engine is never started and descriptor 77 is only a label: the tests call OnRecvTcpStream
// directly on a hand-made record, so no network thread shares its ring.
class FramingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        centre.SetEventEngine(&engine);
        // A new record brings an empty ring and drops this fixture's reference to the previous
        // one, which lets a test call SetUp again between cases.
        item = new CNetworkCenter::SOCKET_ITEM();
        item->hSocket = 77;
        item->dwFlags = NET_KIND_USER_TCP;
        item->dwPeerIp = kLoopback;
        item->dwPeerPort = 4321;
    }
    // Feeds the reads in order; returns the packets posted as events 8.
    std::vector<Bytes> Feed(const std::vector<Bytes>& reads)
    {
        // Only recorded events are cleared. Bytes left in the record's ring stay, so a later call
        // can complete a packet begun in an earlier one.
        engine.clear();
        for (const auto& r : reads) {
            // The network thread hands streams on in pieces of at most 3000.
            for (size_t pos = 0; pos < r.size(); pos += CNetworkCenter::STREAM_PIECE_LEN) {
                // A read of 6000 bytes becomes two calls of 3000; one of 700 stays a single call.
                size_t n = std::min<size_t>(CNetworkCenter::STREAM_PIECE_LEN, r.size() - pos);
                centre.OnRecvTcpStream(item.get(), r.data() + pos, static_cast<uint32_t>(n));
            }
        }
        // Events go through the engine, so it is drained before they are read back.
        EXPECT_TRUE(engine.drain());
        std::vector<Bytes> out;
        for (const auto& e : engine.eventsOf(CONTROL_EVENT_RECVDATA)) {
            EXPECT_EQ(e.socket(), 77);
            EXPECT_EQ(e.socketFlags(), NET_KIND_USER_TCP);
            EXPECT_EQ(e.ip(), kLoopback);
            EXPECT_EQ(e.port(), 4321u);
            out.push_back(e.payload());
        }
        return out;
    }

    // Members are destroyed in reverse order, so the centre, which is given a plain pointer to the
    // engine, goes before the engine does.
    CRecordingEngine engine;
    CNetworkCenter centre;
    sp<CNetworkCenter::SOCKET_ITEM> item;
};

struct FramingCase {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> packets;
};

// The marker-less cases also guard the 6000-byte ring: three reads of 2999 make 8997 bytes, so kP3
// gets through only if useless bytes are discarded along the way.
TEST_F(FramingTest, ReadsGiveExactlyTheValidPacketsInOrder)
{
    const std::vector<FramingCase> cases = {
        {"stray 7 before a type-2 header", {Cat({{7}, kP1})}, {kP1}},
        {"type-9 header skipped", {Cat({kType9, kP1})}, {kP1}},
        {"length 1500 skipped", {Cat({kLen1500, kP2})}, {kP2}},
        {"longest whole packet", {kBig}, {kBig}},
        {"packet split over two reads", {Bytes(kP2.begin(), kP2.begin() + 700), Bytes(kP2.begin() + 700, kP2.end())},
         {kP2}},
        {"two in one read", {Cat({kP1, kP2})}, {kP1, kP2}},
        {"6000 marker-less bytes then a packet", {Bytes(6000, 0x55), kP1}, {kP1}},
        {"marker-less bytes in every read", {Bytes(2999, 0x77), Bytes(2999, 0x78), Bytes(2999, 0x79), kP3}, {kP3}},
        {"header cut after the marker", {{1}, {2, 5, 3, 0, 0x10, 0x20, 0x30}}, {kP1}},
        {"empty packet", {kP3}, {kP3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh record, bytes left over from one case would be framed together with the
        // next.
        SetUp();
        EXPECT_EQ(Feed(c.reads), c.packets);
    }
}

TEST_F(FramingTest, SplitAtEveryOffsetGivesTheSamePackets)
{
    // The stream is 2 + 8 + 9 + 1205 + 5 + 5 + 2 + 8 = 1244 bytes, so cuts fall inside junk,
    // headers, length fields and payloads alike.
    const Bytes stream = Cat({{7, 0}, kP1, kType9, kP2, kLen1500, kP3, {9, 9}, kP1});
    const std::vector<Bytes> expected = {kP1, kP2, kP3, kP1};
    // One record per cut (and one fed byte by byte), all drained at once.
    std::vector<sp<CNetworkCenter::SOCKET_ITEM>> items;
    engine.clear();
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        sp<CNetworkCenter::SOCKET_ITEM> it = new CNetworkCenter::SOCKET_ITEM();
        // The descriptor encodes the cut, so events of all records can share one engine and still
        // be told apart: cut 700 posts as socket 1700.
        it->hSocket = static_cast<int>(1000 + cut);
        items.push_back(it);
        // Cut 0 would leave the first piece empty, so its slot serves for the byte-by-byte feed.
        if (cut == 0) {
            for (uint8_t b : stream) centre.OnRecvTcpStream(it.get(), &b, 1);
        } else {
            centre.OnRecvTcpStream(it.get(), stream.data(), static_cast<uint32_t>(cut));
            centre.OnRecvTcpStream(it.get(), stream.data() + cut, static_cast<uint32_t>(stream.size() - cut));
        }
    }
    ASSERT_TRUE(engine.drain());
    std::vector<std::vector<Bytes>> perCut(stream.size());
    for (const auto& e : engine.eventsOf(CONTROL_EVENT_RECVDATA)) {
        size_t cut = static_cast<size_t>(e.socket() - 1000);
        // Guards the index below. A descriptor under 1000 would wrap to a huge size_t and fail
        // here too.
        ASSERT_LT(cut, perCut.size());
        perCut[cut].push_back(e.payload());
    }
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut == 0 ? std::string("byte by byte") : "cut at " + std::to_string(cut));
        EXPECT_EQ(perCut[cut], expected);
    }
}

TEST_F(FramingTest, PartOfAPacketPostsNothingUntilTheRestArrives)
{
    // 1000 of the 1205 bytes arrive first. The second Feed works on the same record, so the
    // remaining 205 complete the packet.
    EXPECT_TRUE(Feed({Bytes(kP2.begin(), kP2.begin() + 1000)}).empty());
    EXPECT_EQ(Feed({Bytes(kP2.begin() + 1000, kP2.end())}), std::vector<Bytes>{kP2});
}

// ---------------------------------------------------------------------------
// Timer decisions
// ---------------------------------------------------------------------------

struct TimerCase {
    // The closeError column is the value expected in *lpError, which is 0 for actions other than a
    // close.
    const char* name;
    uint32_t flags;
    bool connected;
    bool accepted;
    uint32_t userId;
    uint32_t silentMs;   // since the last receive (and the accept)
    // At most 3, the size of the buffer array the test queues from.
    int queued;          // packets in the queue
    uint32_t flushedMs;  // since the last send
    bool error;
    CNetworkCenter::TIMER_ACTION action;
    int closeError;
};

// The last row is also in error and long silent, so it shows that deletion wins over both reasons
// to close. An accepted socket without a user closes at exactly 15000 ms.
TEST(NetworkTimerTest, ActionPerSocketOnAVirtualClock)
{
    using C = CNetworkCenter;
    const uint32_t kUser = 2002, kNone = 0xFFFFFFFFu;
    const std::vector<TimerCase> cases = {
        {"server link silent 14999 ms stays", NET_KIND_SERVER_LINK, true, false, kNone, 14999, 0, 0, false,
         C::TIMER_NONE, 0},
        {"server link silent 15001 ms closes", NET_KIND_SERVER_LINK, true, false, kNone, 15001, 0, 0, false,
         C::TIMER_CLOSE, 2},
        {"user socket silent 15001 ms closes", NET_KIND_USER_TCP, true, false, kUser, 15001, 0, 0, false,
         C::TIMER_CLOSE, 2},
        {"unconnected TCP socket is not idle-closed", NET_KIND_USER_TCP, false, false, kUser, 15001, 0, 0, false,
         C::TIMER_NONE, 0},
        {"UDP socket is not idle-closed", NET_KIND_LOCAL_UDP, true, false, kNone, 60000, 0, 0, false, C::TIMER_NONE,
         0},
        {"unbound accepted socket at 14999 ms stays", NET_KIND_USER_TCP, false, true, kNone, 14999, 0, 0, false,
         C::TIMER_NONE, 0},
        {"unbound accepted socket at the idle limit closes", NET_KIND_USER_TCP, false, true, kNone, 15000, 0, 0,
         false, C::TIMER_CLOSE, 3},
        {"bound accepted socket stays", NET_KIND_USER_TCP, false, true, kUser, 15001, 0, 0, false, C::TIMER_NONE, 0},
        {"queue flushed 39 ms ago waits", NET_KIND_SERVER_LINK, true, false, kNone, 0, 3, 39, false, C::TIMER_NONE,
         0},
        {"queue flushed 41 ms ago is flushed", NET_KIND_SERVER_LINK, true, false, kNone, 0, 3, 41, false,
         C::TIMER_FLUSH, 0},
        {"empty queue is not flushed", NET_KIND_LOCAL_UDP, false, false, kNone, 0, 0, 41, false, C::TIMER_NONE, 0},
        {"pending connect is not flushed", NET_KIND_SERVER_LINK | NET_SOCKET_CONNECTING, false, false, kNone, 0, 3,
         41, false, C::TIMER_NONE, 0},
        {"error closes", NET_KIND_LOCAL_UDP, false, false, kNone, 0, 0, 0, true, C::TIMER_CLOSE, 1},
        {"marked socket is deleted", NET_KIND_USER_TCP | NET_SOCKET_NEEDDEL, true, false, kUser, 20000, 0, 0, true,
         C::TIMER_DELETE, 0},
    };
    VirtualClock clock(100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sp<C::SOCKET_ITEM> item = new C::SOCKET_ITEM();
        C::DATA_BUFFER buffers[3];
        item->dwFlags = c.flags;
        item->bConnect = c.connected;
        item->bAccepted = c.accepted;
        item->dwUserId = c.userId;
        item->bError = c.error;
        item->dwLastRecv = clock.now();
        item->dwAcceptTick = clock.now();
        item->dwLastSend = clock.now();
        for (int i = 0; i < c.queued; ++i) item->sendList.push_back(&buffers[i]);
        // No row expects -1, so rows with closeError 0 pass only if GetTimerAction writes the 0
        // itself.
        int error = -1;
        // Silence and flush age are measured from the record's ticks.
        clock.set(100000 + std::max(c.silentMs, c.flushedMs));
        // The clock has moved on by the larger of the two ages, so no subtraction goes below
        // 100000. With 41 ms since the flush and no silence, now is 100041, the last send 100000
        // and the last receive 100041.
        item->dwLastRecv = clock.now() - c.silentMs;
        item->dwAcceptTick = clock.now() - c.silentMs;
        item->dwLastSend = clock.now() - c.flushedMs;
        EXPECT_EQ(C::GetTimerAction(*item, GetTickCount(), &error), c.action);
        EXPECT_EQ(error, c.closeError);
        // The queue points at stack buffers that are destroyed before the record, so it is emptied
        // while they still exist.
        item->sendList.clear();
        clock.set(100000);
    }
}

// ---------------------------------------------------------------------------
// Congestion check
// ---------------------------------------------------------------------------

TEST(NetworkCongestionTest, GrowingChecksDropAtTheTenthAndAgainAfter)
{
    struct Step {
        uint32_t length;
        uint32_t growCount;
        bool drop;
    };
    // One state runs through all steps, so their order matters. A drop sets the remembered length
    // to 0 but keeps the growth count: after the drop at 10, a length of 2 counts as growth,
    // giving 11 and another drop. Only a check without growth, such as 0 against 0, resets the
    // count.
    const std::vector<Step> steps = {
        {1, 1, false}, {2, 2, false}, {3, 3, false}, {4, 4, false}, {5, 5, false},
        {6, 6, false}, {7, 7, false}, {8, 8, false}, {9, 9, false}, {10, 10, true},  // 10th growth drops
        {2, 11, true},                                                               // the next growth drops again
        {5, 12, true},  {0, 0, false},                                               // nothing queued: reset
        {4, 1, false},  {4, 0, false},                                               // equal length: reset
        {5, 1, false},  {3, 0, false},                                               // shorter: reset
    };
    CNetworkCenter::CONGESTION_STATE state;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        // CheckCongestion takes no tick, so the one-second spacing is left to its caller and the
        // steps can run back to back.
        EXPECT_EQ(CNetworkCenter::CheckCongestion(state, steps[i].length), steps[i].drop);
        EXPECT_EQ(state.dwGrowCount, steps[i].growCount);
    }
}

}  // namespace
