// Intake, loss detection and the own resend schedule of the receive buffer,
// driven on a virtual tick without threads.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamBufferTestPeer.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

using namespace streamtest;

namespace {

constexpr uint32_t kLocal = 1000;
constexpr uint32_t kPeer = 2000;
constexpr uint32_t V = STREAM_KIND_VIDEO;
constexpr uint32_t A = STREAM_KIND_AUDIO;
// As an index in an expected report, this means that the whole frame is asked for, not one packet.
constexpr uint32_t W = STREAMBUF_WHOLE_FRAME;

// A started manager with a recorder on its callbacks and a tick that moves only when a test
// advances it. In the default manual mode no thread runs, so a request can appear only after a
// call to Run or RunLossPass.
struct Fixture {
    VirtualTick tick;
    CStreamBufferMgr mgr;
    Recorder rec;
    explicit Fixture(uint32_t mode = STREAMBUF_MODE_MANUAL)
    {
        rec.Attach(mgr);
        mgr.Start(mode, static_cast<int32_t>(kLocal), nullptr);
    }
    // Time stamps follow the sequence at 40 ms a frame, so tests need to give only sequence, count
    // and index. The result code is that of the intake.
    int Video(uint32_t seq, uint32_t count, uint32_t index, uint32_t extraFlags = 0, uint32_t user = kPeer)
    {
        auto d = Payload(seq, index);
        return mgr.OnRecvStreamPack(user, V | extraFlags, seq * 40, seq, count, index, d.data(),
                                    static_cast<uint32_t>(d.size()));
    }
    int Audio(uint32_t seq, uint32_t user = kPeer)
    {
        auto d = Payload(seq, 0, 20);
        return mgr.OnRecvStreamPack(user, A, seq * 20, seq, 1, 0, d.data(), static_cast<uint32_t>(d.size()));
    }
    // Runs loss passes every 5 ms for ms milliseconds.
    void Run(uint32_t ms)
    {
        // The tick moves before each pass, so Run(30) makes six passes, at 5 to 30 ms. That is
        // past the 20 ms a new loss waits before its first request.
        for (uint32_t t = 0; t < ms; t += 5) {
            tick.Advance(5);
            mgr.RunLossPass();
        }
    }
};

}  // namespace

TEST(StreamBufferIntake, ResultCodes)
{
    Fixture f;
    auto d = Payload(1, 0);
    // The first packet sets the start of the window to 10. The same index again is a duplicate,
    // and frame 9 lies before the start.
    EXPECT_EQ(f.Video(10, 2, 0), 0);
    EXPECT_EQ(f.Video(10, 2, 0), STREAMBUF_DUPLICATE);
    EXPECT_EQ(f.Video(9, 1, 0), STREAMBUF_OUTDATED);
    // Null data is refused before the user's buffer is touched.
    EXPECT_EQ(f.mgr.OnRecvStreamPack(kPeer, V, 0, 11, 1, 0, nullptr, 0), STREAMBUF_REFUSED);

    // 100 -> 111 restarts the window (100 is then too old); 100 -> 110 does not.
    EXPECT_EQ(f.Audio(100), 0);
    EXPECT_EQ(f.Audio(111), 0);
    EXPECT_EQ(f.Audio(100), STREAMBUF_OUTDATED);
    EXPECT_EQ(f.Audio(101), STREAMBUF_OUTDATED);
    // User 2001 has a window of its own, so the restart for kPeer has no effect on it.
    EXPECT_EQ(f.Audio(100, 2001), 0);
    EXPECT_EQ(f.Audio(110, 2001), 0);
    // Late but inside the window 100 to 110 and not held yet, so it is taken.
    EXPECT_EQ(f.Audio(105, 2001), 0);

    // Without Start the intake refuses even a well-formed packet; after Stop it does so again.
    CStreamBufferMgr stopped;
    EXPECT_EQ(stopped.OnRecvStreamPack(kPeer, V, 0, 1, 1, 0, d.data(), 10), STREAMBUF_REFUSED);
    f.mgr.Stop();
    EXPECT_EQ(f.Video(12, 1, 0), STREAMBUF_REFUSED);
}

TEST(StreamBufferIntake, MalformedPacketsAreRefusedAndNothingIsStored)
{
    struct Case {
        const char* name;
        uint32_t flags, count, index, length;
    };
    const Case cases[] = {
        {"index 254", V, 254, 254, 10},   {"index 255", V, 255, 255, 10}, {"count 0", V, 0, 0, 10},
        {"count 255", V, 255, 3, 10},     {"index >= count", V, 3, 3, 10}, {"data over 1500", V, 1, 0, 1501},
        {"kind 0", 0, 1, 0, 10},          {"kind 6", 6, 1, 0, 10},         {"kind 1", 1, 1, 0, 10},
    };
    // Longer than the largest length in the table, so the 1501 byte case names memory that exists.
    std::vector<uint8_t> big(2000, 7);
    for (const Case& c : cases) {
        // A fresh manager for each case, so that no window or frame carries over from the case
        // before.
        Fixture f;
        EXPECT_EQ(f.mgr.OnRecvStreamPack(kPeer, c.flags, 0, 5, c.count, c.index, big.data(), c.length),
                  STREAMBUF_REFUSED)
            << c.name;
        auto item = f.mgr.GetUserBuffer(kPeer);
        // The checks come before a buffer is made for the user, so there may be none; a buffer
        // without frames would pass too.
        if (item) {
            std::lock_guard<std::mutex> l(item->m_Mutex);
            EXPECT_EQ(item->m_pFrames, nullptr) << c.name;
            EXPECT_EQ(item->m_iVideoFirst, -1) << c.name;
        }
    }
    // A count unlike the frame's.
    Fixture f;
    EXPECT_EQ(f.Video(5, 3, 0), 0);
    // Index 1 would fit the frame, but count 4 contradicts the 3 stored with its first packet, so
    // slot 1 must stay empty.
    EXPECT_EQ(f.Video(5, 4, 1), STREAMBUF_REFUSED);
    auto item = f.mgr.GetUserBuffer(kPeer);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    SEQUENCE_ITEM* fr = CStreamBufferMgrTestPeer::FindFrame(*item, V, 5);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(fr->lpPacks[1], nullptr);
    EXPECT_EQ(fr->wPackCount, 3);
}

TEST(StreamBufferIntake, HandWrittenMediaPackets)
{
    Fixture f;
    // Video: count at 29, index at 30, data from 31.
    auto p = Build3_80(kPeer, V | STREAM_FLAG_KEYFRAME, 4000, 77, 2, 1, Payload(77, 1, 50));
    // The value 0xFFFFFFFF for the link's user switches off the comparison with the sender in the
    // packet.
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(p.data(), static_cast<uint32_t>(p.size()), 0xFFFFFFFFu), 0);
    {
        auto item = f.mgr.GetUserBuffer(kPeer);
        ASSERT_TRUE(item);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        SEQUENCE_ITEM* fr = CStreamBufferMgrTestPeer::FindFrame(*item, V, 77);
        ASSERT_NE(fr, nullptr);
        EXPECT_EQ(fr->wPackCount, 2);
        EXPECT_EQ(fr->dwTimeStamp, 4000u);
        ASSERT_NE(fr->lpPacks[1], nullptr);
        EXPECT_EQ(fr->wPackLen[1], 50);
        EXPECT_EQ(std::vector<uint8_t>(fr->lpPacks[1], fr->lpPacks[1] + 50), Payload(77, 1, 50));
    }
    // Audio: data from 29, one packet.
    auto a = Build3_80(kPeer, A, 100, 3, 0, 0, Payload(3, 0, 33));
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(a.data(), static_cast<uint32_t>(a.size()), kPeer), 0);

    // A peer link's packet naming another sender, and cut or mislabelled packets.
    auto other = Build3_80(kPeer + 1, A, 100, 4, 0, 0, Payload(4, 0, 10));
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(other.data(), static_cast<uint32_t>(other.size()), kPeer), STREAMBUF_REFUSED);
    // Only 20 bytes are passed, fewer than the payload length in the header promises.
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(p.data(), 20, 0xFFFFFFFFu), STREAMBUF_REFUSED);
    auto shortVideo = Build3_80(kPeer, V, 0, 80, 1, 0, {});
    // A payload length of 25 passes the general minimum of 24 but not the 26 that video needs for
    // its count and index bytes.
    WriteU16(&shortVideo[3], 25);
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(shortVideo.data(), static_cast<uint32_t>(shortVideo.size()), 0xFFFFFFFFu),
              STREAMBUF_REFUSED);
    // Index 254 with count 2 passes the length checks and is refused by the intake behind them.
    auto badIndex = Build3_80(kPeer, V, 0, 81, 2, 254, Payload(81, 0, 10));
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(badIndex.data(), static_cast<uint32_t>(badIndex.size()), 0xFFFFFFFFu),
              STREAMBUF_REFUSED);
    auto wrongType = p;
    wrongType[2] = 81;
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(wrongType.data(), static_cast<uint32_t>(wrongType.size()), 0xFFFFFFFFu),
              STREAMBUF_REFUSED);
}

TEST(StreamBufferIntake, ScrambledPayloadOfAnotherUserIsHeldPlain)
{
    Fixture f;
    // User 258 = bytes 2, 1, 0, 0.
    const std::vector<uint8_t> plain{10, 20, 30, 40, 50, 60};
    auto p = Build3_80(258, V | STREAM_FLAG_SCRAMBLED, 0, 5, 1, 0, plain);
    // The four id bytes repeat over the payload. Offset 2 meets a 0 and stays 30, and offset 4, at
    // p[35], meets the 2 again.
    EXPECT_EQ(p[31], 10 ^ 2);
    EXPECT_EQ(p[32], 20 ^ 1);
    EXPECT_EQ(p[33], 30);
    EXPECT_EQ(p[35], 50 ^ 2);
    EXPECT_EQ(f.mgr.OnReceiveMediaPacket(p.data(), static_cast<uint32_t>(p.size()), 258), 0);
    // The local user's own kept pieces are plain already and stay as they are.
    EXPECT_EQ(f.mgr.OnRecvStreamPack(kLocal, V | STREAM_FLAG_SCRAMBLED, 0, 5, 1, 0, plain.data(), 6), 0);
    for (uint32_t user : {258u, kLocal}) {
        auto item = f.mgr.GetUserBuffer(static_cast<int32_t>(user));
        std::lock_guard<std::mutex> l(item->m_Mutex);
        SEQUENCE_ITEM* fr = CStreamBufferMgrTestPeer::FindFrame(*item, V, 5);
        ASSERT_NE(fr, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(fr->lpPacks[0], fr->lpPacks[0] + 6), plain) << user;
        // The flag stays on the frame although the bytes are held plain: it tells how the packet
        // travelled, not how it is stored.
        EXPECT_TRUE(fr->dwFlags & STREAM_FLAG_SCRAMBLED);
    }
}

// ---------------------------------------------------------------------------
// Loss detection: arrival scripts and the exact reports they lead to.
// ---------------------------------------------------------------------------

namespace {

// One video packet of a script, in the order of the braces in the tables: frame sequence, packets
// in the frame, packet index.
struct Arrival {
    uint32_t seq, count, index;
};

std::set<LossReport> RunScript(const std::vector<Arrival>& script)
{
    Fixture f;
    for (const Arrival& a : script) f.Video(a.seq, a.count, a.index);
    // Detection only makes records; the reports come from the loss passes. Within 30 ms each loss
    // gets its first request, and the second is not due before 100 ms more.
    f.Run(30);
    return f.rec.lossSet();
}

// Builds the expected set from pairs of sequence and index for video of kPeer, the only stream the
// scripts use.
std::set<LossReport> Reports(std::initializer_list<std::pair<uint32_t, uint32_t>> list)
{
    std::set<LossReport> s;
    for (auto [seq, index] : list) s.insert({kPeer, V, seq, index});
    return s;
}

}  // namespace

TEST(StreamBufferLossDetection, ArrivalScripts)
{
    struct Case {
        const char* name;
        std::vector<Arrival> script;
        std::set<LossReport> expected;
    };
    // Each script runs on a fresh manager. In the last one, frame 11 asks for (10, 1) but spares
    // (10, 2), the last packet. Frame 14 then notes 12 as missing, its recheck finds (10, 2) not
    // yet asked for, and 13 is spared because packet 0 of 14 may have overtaken it.
    const Case cases[] = {
        {"packet n-1 gets one packet of grace", {{10, 5, 0}, {10, 5, 1}, {10, 5, 3}}, {}},
        {"the next packet reports it", {{10, 5, 0}, {10, 5, 1}, {10, 5, 3}, {10, 5, 4}}, Reports({{10, 2}})},
        {"packet 0 of S does not report S-1", {{10, 1, 0}, {12, 2, 0}}, {}},
        {"packet 1 of S reports S-1 whole", {{10, 1, 0}, {12, 2, 0}, {12, 2, 1}}, Reports({{11, W}})},
        {"whole frames below S-1", {{9, 1, 0}, {10, 1, 0}, {14, 1, 0}}, Reports({{11, W}, {12, W}})},
        {"S+1 reports through the whole-frame scan", {{10, 1, 0}, {12, 1, 0}, {13, 1, 0}}, Reports({{11, W}})},
        {"S-1 held: all but its last packet when n = 0", {{9, 1, 0}, {10, 4, 0}, {11, 1, 0}},
         Reports({{10, 1}, {10, 2}})},
        {"S-2 held and incomplete", {{9, 1, 0}, {10, 3, 0}, {11, 1, 0}, {12, 1, 0}}, Reports({{10, 1}, {10, 2}})},
        {"recheck: S-3 incomplete, asked index suppressed",
         {{9, 1, 0}, {10, 3, 0}, {11, 1, 0}, {14, 1, 0}},
         Reports({{10, 1}, {10, 2}, {12, W}})},
    };
    for (const Case& c : cases) EXPECT_EQ(RunScript(c.script), c.expected) << c.name;
}

TEST(StreamBufferLossDetection, StreamsFromZeroOneFiveReportNothingBeforeTheirStart)
{
    // From 0 the look back at S-1 and S-2 wraps to 0xFFFFFFFF and 0xFFFFFFFE. The window test must
    // see these as before the stream, just as 3 and 4 are for a start at 5.
    for (uint32_t s0 : {0u, 1u, 5u}) {
        const std::vector<Arrival> script{{s0, 2, 1}, {s0 + 1, 1, 0}, {s0 + 3, 2, 1}};
        EXPECT_EQ(RunScript(script), Reports({{s0, 0}, {s0 + 2, W}})) << s0;
        // A first frame with its packet 0 lost, alone, reports nothing below the stream.
        EXPECT_EQ(RunScript({{s0, 3, 2}}), Reports({{s0, 0}})) << s0;
    }
}

// ---------------------------------------------------------------------------
// The own resend schedule on the virtual tick.
// ---------------------------------------------------------------------------

namespace {

// A lost packet (10, 1) found at the start; returns the ticks (relative to
// the find) of each request for it over `ms`.
std::vector<uint32_t> Schedule(uint32_t avgResend, uint32_t ms, std::function<void(Fixture&, uint32_t)> at = {})
{
    Fixture f;
    f.Video(10, 4, 0);
    f.Video(10, 4, 2);
    // Taken before packet 3 because that one reveals the loss: packet 2 still spares index 1, its
    // direct neighbour. The tick does not move in between.
    const uint32_t t0 = f.tick.Now();
    f.Video(10, 4, 3);
    {
        auto item = f.mgr.GetUserBuffer(kPeer);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        // The retry interval is the larger of this and 100 ms, so 60 leads to 100 and 1000 stays
        // 1000.
        item->m_dwAvgResend = avgResend;
        item->m_dwStatTick = f.tick.Now();  // no statistics pass during the run
    }
    std::vector<uint32_t> times;
    size_t seen = 0;
    for (uint32_t t = 0; t < ms; t += 5) {
        f.tick.Advance(5);
        // Runs before the pass of the same tick, so an event at 150 ms already counts in the pass
        // at 150 ms.
        if (at) at(f, f.tick.Now() - t0);
        f.mgr.RunLossPass();
        auto l = f.rec.losses();
        // The recorder keeps the whole history, so `seen` picks out the requests this pass added.
        for (; seen < l.size(); ++seen) {
            EXPECT_EQ(l[seen], (LossReport{kPeer, V, 10, 1}));
            times.push_back(f.tick.Now() - t0);
        }
    }
    return times;
}

}  // namespace

TEST(StreamBufferResendSchedule, FiveRequestsOnTheAverageResendTime)
{
    // 20 ms for the first request, then the floor of 100 ms between tries, until the limit of five
    // is reached.
    EXPECT_EQ(Schedule(60, 3000), (std::vector<uint32_t>{20, 120, 220, 320, 420}));
    // At the cap the second request waits 1000 ms and no third follows.
    EXPECT_EQ(Schedule(1000, 4000), (std::vector<uint32_t>{20, 1020}));
}

TEST(StreamBufferResendSchedule, LossAckCompletionAndPlayPositionStopIt)
{
    auto lossAck = [](Fixture& f, uint32_t rel) {
        // Here 352 is STREAMBUF_PACKET_GONE: the source no longer has the packet, so the try due
        // at 220 ms must not come.
        if (rel == 150) f.mgr.OnRecvPackLossAck(kPeer, 352, V, 10, 1);
    };
    EXPECT_EQ(Schedule(60, 1000, lossAck), (std::vector<uint32_t>{20, 120}));
    auto arrive = [](Fixture& f, uint32_t rel) {
        // Index 1 is the last one missing, so it completes frame 10 and its record is marked done.
        if (rel == 150) f.Video(10, 4, 1, STREAM_FLAG_RESEND);
    };
    EXPECT_EQ(Schedule(60, 1000, arrive), (std::vector<uint32_t>{20, 120}));
    auto played = [](Fixture& f, uint32_t rel) {
        if (rel != 150) return;
        auto item = f.mgr.GetUserBuffer(kPeer);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        // Sets the play position by hand; a frame at or before it is no longer asked for.
        item->m_Video.iPlaySeq = 10;
    };
    EXPECT_EQ(Schedule(60, 1000, played), (std::vector<uint32_t>{20, 120}));
}

TEST(StreamBufferResendSchedule, MinimumBufferTimeDelaysTheFirstRequest)
{
    Fixture f;
    f.mgr.SetMinBufferTime(100);
    f.Video(10, 4, 0);
    f.Video(10, 4, 2);
    f.Video(10, 4, 3);
    // With a minimum of 100 the first request is due at 120 ms. The passes up to 115 send nothing,
    // and of those at 120 and 125 only the first sends.
    f.Run(115);
    EXPECT_TRUE(f.rec.losses().empty());
    f.Run(10);
    EXPECT_EQ(f.rec.losses().size(), 1u);
}

TEST(StreamBufferArrival, CompletedWithoutResendDropsRecordWithResendKeepsItDone)
{
    Fixture f;
    f.Video(10, 4, 0);
    f.Video(10, 4, 2);
    f.Video(10, 4, 3);  // reports (10, 1)
    // Frame 20 is ten past frame 10, one short of a window restart, so the late packet (10, 1) is
    // still accepted below.
    f.Video(20, 4, 0);
    f.Video(20, 4, 2);
    f.Video(20, 4, 3);  // reports (20, 1)
    f.Video(10, 4, 1);  // came first time
    f.Video(20, 4, 1, STREAM_FLAG_RESEND);
    auto item = f.mgr.GetUserBuffer(kPeer);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    EXPECT_EQ(CStreamBufferMgrTestPeer::FindLossRecord(*item, V, 10), nullptr);
    RESEND_REQUEST_ITEM* r = CStreamBufferMgrTestPeer::FindLossRecord(*item, V, 20);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->bDone);
    EXPECT_EQ(r->bAsked[1], 1);
    // The packets that came without the resend flag must not count as asked for once the record is
    // done.
    EXPECT_EQ(r->bAsked[0] + r->bAsked[2] + r->bAsked[3], 0);
}

TEST(StreamBufferLife, StartTwiceStopAndUsers)
{
    VirtualTick tick;
    CStreamBufferMgr mgr;
    EXPECT_EQ(mgr.Start(STREAMBUF_MODE_MANUAL, 5, nullptr), 1);
    // The second Start reports success but changes nothing, as the local user id below shows.
    EXPECT_EQ(mgr.Start(7, 6, nullptr), 1);
    EXPECT_EQ(mgr.GetLocalUserId(), 5);
    EXPECT_EQ(mgr.AddUser(9), 1);
    EXPECT_EQ(mgr.AddUser(9), 1);
    EXPECT_EQ(mgr.GetNetworkStatus(9), 0);
    EXPECT_EQ(mgr.GetLossRate(9), 0);
    // 5 and 100 are the answers for a user without a buffer, while the new user 9 reads 0 for
    // both.
    EXPECT_EQ(mgr.GetNetworkStatus(10), 5);
    EXPECT_EQ(mgr.GetLossRate(10), 100);
    // A holder keeps the buffer alive past RemoveUser and Stop; it can tell from m_bRemoved that
    // the buffer is no longer in use.
    auto held = mgr.GetUserBuffer(9);
    EXPECT_EQ(mgr.RemoveUser(9), 1);
    EXPECT_EQ(mgr.RemoveUser(9), 0);
    {
        std::lock_guard<std::mutex> l(held->m_Mutex);
        EXPECT_TRUE(held->m_bRemoved);
    }
    mgr.SetDebugSwitch(5, true);
    EXPECT_TRUE(mgr.GetDebugSwitch(5));
    mgr.Stop();
    // Stop clears the debug switches, so they have to be set again after the next Start.
    EXPECT_FALSE(mgr.GetDebugSwitch(5));
    EXPECT_FALSE(mgr.IsRunning());
    // Released after Stop on purpose: the buffer must still find its pool.
    held.reset();
}

// Resets video only. Audio frame 5 stays, but the average resend time, which both kinds share, is
// cleared, and the network status is kept.
TEST(StreamBufferReset, DropsOneKindAndItsRequests)
{
    Fixture f;
    f.Video(10, 4, 0);
    f.Video(10, 4, 2);
    f.Video(10, 4, 3);
    f.Audio(5);
    {
        auto item = f.mgr.GetUserBuffer(kPeer);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        item->m_dwAvgResend = 300;
        item->m_dwNetworkStatus.store(2);
    }
    f.mgr.ResetUserStream(kPeer, V, 0);
    auto item = f.mgr.GetUserBuffer(kPeer);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    EXPECT_EQ(CStreamBufferMgrTestPeer::FindFrame(*item, V, 10), nullptr);
    EXPECT_NE(CStreamBufferMgrTestPeer::FindFrame(*item, A, 5), nullptr);
    EXPECT_EQ(CStreamBufferMgrTestPeer::FindLossRecord(*item, V, 10), nullptr);
    EXPECT_EQ(item->m_iVideoFirst, -1);
    EXPECT_EQ(item->m_iAudioFirst, 5);
    EXPECT_EQ(item->m_dwAvgResend, 0u);
    EXPECT_EQ(item->m_dwNetworkStatus.load(), 2u);
}

TEST(StreamBufferSweep, OldFramesWaitForPlayOutOnlyWithinItsWindow)
{
    Fixture f;
    // Single-packet frames without gaps, so neither losses nor missing packets disturb the sweep.
    for (uint32_t s = 1; s <= 1100; ++s) f.Video(s, 1, 0);
    {
        auto item = f.mgr.GetUserBuffer(kPeer);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        item->m_Video.iPlaySeq = 50;
    }
    // Past the 6000 ms that frames are kept for their age alone, so only the play position and the
    // distance to the newest frame decide.
    f.tick.Advance(7000);
    f.mgr.RunLossPass();
    auto item = f.mgr.GetUserBuffer(kPeer);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    EXPECT_EQ(CStreamBufferMgrTestPeer::FindFrame(*item, V, 50), nullptr);   // played
    EXPECT_EQ(CStreamBufferMgrTestPeer::FindFrame(*item, V, 100), nullptr);  // beyond play-out's reach
    EXPECT_NE(CStreamBufferMgrTestPeer::FindFrame(*item, V, 101), nullptr);
    EXPECT_NE(CStreamBufferMgrTestPeer::FindFrame(*item, V, 1100), nullptr);
    EXPECT_EQ(item->m_iVideoFirst, 101);
}
