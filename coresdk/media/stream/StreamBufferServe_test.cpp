// Answering resend requests, acknowledgements, resends of the local frames
// and the statistics of each user's stream.
#include <gtest/gtest.h>

#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamBufferTestPeer.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

using namespace streamtest;

namespace {

// Drives a manager in manual mode with a virtual clock and checks what its recorder saw going out.
// Most tests start from the fixture's set of received frames, send requests or acknowledgements as
// another user or as requester 0, and compare return codes, sent packets, loss reports and pending
// records. The statistics tests place frames and records inside the measuring window by moving the
// clock or their time stamps, then run one update directly. Where a test looks into a stream
// buffer, it holds that buffer's mutex.
constexpr uint32_t kLocal = 1000;
constexpr uint32_t kOwner = 2000;
constexpr uint32_t kAsker = 3000;
constexpr uint32_t V = STREAM_KIND_VIDEO;
constexpr uint32_t W = STREAMBUF_WHOLE_FRAME;

struct Fixture {
    // Declared before the manager, so the virtual clock is in place when the manager is built and
    // is still there when it is destroyed.
    VirtualTick tick;
    CStreamBufferMgr mgr;
    Recorder rec;
    Fixture()
    {
        rec.Attach(mgr);
        mgr.Start(STREAMBUF_MODE_MANUAL, static_cast<int32_t>(kLocal), nullptr);
    }
    // Derives timestamp and payload from sequence and index, so a test can work out what a resent
    // packet must contain: frame 13 has timestamp 13 * 40.
    int Video(uint32_t user, uint32_t seq, uint32_t count, uint32_t index, uint32_t flags = V)
    {
        auto d = Payload(seq, index);
        return mgr.OnRecvStreamPack(user, flags, seq * 40, seq, count, index, d.data(),
                                    static_cast<uint32_t>(d.size()));
    }
    // Owner frames 8..12 complete (2 packets), 13 with packets 0, 2, 3 of 4
    // (the client waits for 1).
    void Frames()
    {
        // Sequence 8 becomes the oldest kept frame, which is the bound that makes a request for 7
        // outdated.
        for (uint32_t s = 8; s <= 12; ++s) {
            Video(kOwner, s, 2, 0);
            Video(kOwner, s, 2, 1);
        }
        Video(kOwner, 13, 4, 0);
        // Packet 2 arriving without packet 1 is the gap that makes the client wait for 13/1
        // itself.
        Video(kOwner, 13, 4, 2);
        Video(kOwner, 13, 4, 3);
    }
    std::shared_ptr<CStreamBufferItem> Item(uint32_t user) { return mgr.GetUserBuffer(static_cast<int32_t>(user)); }
};

}  // namespace

// Takes the request handler through its outcomes, with a new fixture for each case so that records
// and tries of one case cannot affect another.
TEST(StreamBufferServe, RequestTable)
{
    // Own record waiting: 0, nothing sent or recorded.
    {
        Fixture f;
        f.Frames();
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 13, 1), 0);
        EXPECT_TRUE(f.rec.sent().empty());
        auto item = f.Item(kOwner);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        // Without a pending record, a later arrival of 13/1 would not be forwarded to this
        // requester.
        EXPECT_EQ(CStreamBufferMgrTestPeer::FindPending(*item, kAsker, V, 13), nullptr);
    }
    // Given up (loss ACK) -> 352.
    {
        Fixture f;
        f.Frames();
        // Sets the tries of the client's own loss record for 13/1 to 5, the mark for given up. The
        // result code 350 has no influence on that.
        f.mgr.OnRecvPackLossAck(kOwner, 350, V, 13, 1);
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 13, 1), STREAMBUF_PACKET_GONE);
    }
    // Held packet: sent to the requester, flagged as resent, with the frame's count.
    {
        Fixture f;
        f.Frames();
        // The frame is incomplete, but packet 2 itself is held, so it is served without a loss
        // report to the owner.
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 13, 2), 0);
        auto s = f.rec.sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].owner, kOwner);
        EXPECT_EQ(s[0].target, kAsker);
        EXPECT_EQ(s[0].flags, V | STREAM_FLAG_RESEND);
        EXPECT_EQ(s[0].seq, 13u);
        EXPECT_EQ(s[0].index, 2u);
        EXPECT_EQ(s[0].count, 4u);
        EXPECT_EQ(s[0].ts, 13u * 40);
        EXPECT_EQ(s[0].data, Payload(13, 2));
    }
    // Whole frame: every held packet.
    {
        Fixture f;
        f.Frames();
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, W), 0);
        auto s = f.rec.sent();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0].index, 0u);
        EXPECT_EQ(s[1].index, 1u);
        // Frame 12 is complete, so there is nothing to ask its owner for.
        EXPECT_TRUE(f.rec.losses().empty());
    }
    // Held but incomplete, not asked by this client, another owner: asked of the owner at once.
    {
        Fixture f;
        f.Frames();
        f.Video(kOwner, 14, 3, 0);
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 14, 2), 0);
        EXPECT_TRUE(f.rec.sent().empty());
        // Packet 2 is not held and the client has not asked for it yet, so the request turns into
        // one loss report naming exactly that packet.
        EXPECT_EQ(f.rec.losses(), (std::vector<LossReport>{{kOwner, V, 14, 2}}));
        // A whole-frame request sends the held part and asks for the rest.
        f.rec.clear();
        f.Video(kOwner, 15, 3, 0);
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 15, W), 0);
        EXPECT_EQ(f.rec.sent().size(), 1u);
        // The report carries the whole-frame value, not the indexes of the two missing packets.
        EXPECT_EQ(f.rec.losses(), (std::vector<LossReport>{{kOwner, V, 15, W}}));
    }
    // Absent frame: relayed at status 0, dropped at status 3 and 4.
    for (uint32_t status : {0u, 3u, 4u}) {
        Fixture f;
        f.Frames();
        // Set directly, because UpdateStatistics would need several runs with ten seconds between
        // them to reach 3 or 4.
        f.Item(kOwner)->m_dwNetworkStatus.store(status);
        // The result is 0 for all three statuses; the difference shows in the report and the
        // record alone.
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 20, 0), 0);
        EXPECT_EQ(f.rec.losses().size(), status >= 3 ? 0u : 1u) << status;
        auto item = f.Item(kOwner);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        EXPECT_EQ(CStreamBufferMgrTestPeer::FindPending(*item, kAsker, V, 20) != nullptr, status < 3) << status;
    }
    // A request older than the oldest kept frame.
    {
        Fixture f;
        f.Frames();
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 7, 0), STREAMBUF_OUTDATED);
    }
    // Malformed requests.
    {
        Fixture f;
        f.Frames();
        // 254 is neither a valid packet index nor the whole-frame value. The next two calls fail
        // on the stream kind instead.
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, 254), STREAMBUF_REFUSED);
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, 0, 12, 0), STREAMBUF_REFUSED);
        EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, 3, 12, 0), STREAMBUF_REFUSED);
        EXPECT_TRUE(f.rec.sent().empty());
    }
}

// The first send happens before a record exists and enters it through the sent array; the next
// four raise the count directly. Requests 6 and 7 still return 0 but send nothing.
TEST(StreamBufferServe, RepeatsCountTriesAndStopAtFive)
{
    Fixture f;
    f.Frames();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, 1), 0);
    EXPECT_EQ(f.rec.sent().size(), 5u);
    auto item = f.Item(kOwner);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    RESEND_REQUEST_ITEM* R = CStreamBufferMgrTestPeer::FindPending(*item, kAsker, V, 12);
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->bTries[1], 5);
}

TEST(StreamBufferServe, SecondRequestSendsAgainAndAckStopsIt)
{
    Fixture f;
    f.Frames();
    f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, 0);
    f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, 0);
    EXPECT_EQ(f.rec.sent().size(), 2u);
    {
        auto item = f.Item(kOwner);
        std::lock_guard<std::mutex> l(item->m_Mutex);
        // One try was carried over when the record was created, the other was added by the second
        // request.
        EXPECT_EQ(CStreamBufferMgrTestPeer::FindPending(*item, kAsker, V, 12)->bTries[0], 2);
    }
    f.mgr.OnRecvResendAck(kOwner, kAsker, V, 12, 0);
    // A whole-frame acknowledgement closes nothing. Like the out-of-range index after it, it
    // raises the call counter, which is why 3 is expected at the end.
    f.mgr.OnRecvResendAck(kOwner, kAsker, V, 12, W);   // ignored
    f.mgr.OnRecvResendAck(kOwner, kAsker, V, 12, 300); // ignored
    EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 12, 0), 0);
    // Still 2, because the acknowledged slot ends the third request before anything is queued.
    EXPECT_EQ(f.rec.sent().size(), 2u);
    EXPECT_EQ(f.mgr.GetResendAckCount(), 3u);
}

TEST(StreamBufferServe, LatePacketIsPassedOnToWhoAskedForIt)
{
    Fixture f;
    f.Frames();
    // Asked for 13/1 while the client waits for it too: recorded only when not asked itself.
    f.Video(kOwner, 14, 3, 0);
    // Sends nothing, but leaves a record with packet 2 marked as asked, which the later arrival is
    // matched against.
    EXPECT_EQ(f.mgr.OnRecvResendRequest(kOwner, kAsker, V, 14, 2), 0);
    // Drops the loss report of the request, so that what follows comes from the arriving packet
    // alone.
    f.rec.clear();
    f.Video(kOwner, 14, 3, 2, V | STREAM_FLAG_RESEND);
    auto s = f.rec.sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].target, kAsker);
    EXPECT_EQ(s[0].index, 2u);
    EXPECT_EQ(s[0].flags, V | STREAM_FLAG_RESEND);
}

TEST(StreamBufferServe, ResendPacketSendsTheLocalFramesThroughTheServer)
{
    Fixture f;
    // No local frame has been received yet, so there is no buffer for the local user and the call
    // is refused.
    EXPECT_EQ(f.mgr.ResendPacket(4, 1, W), STREAMBUF_REFUSED);
    f.Video(kLocal, 30, 3, 0);
    f.Video(kLocal, 30, 3, 1);
    f.Video(kLocal, 30, 3, 2);
    EXPECT_EQ(f.mgr.ResendPacket(V, 30, W), 0);
    EXPECT_EQ(f.mgr.ResendPacket(V, 30, 1), 0);
    auto s = f.rec.sent();
    // Three packets from the whole-frame call and one from the single call, which therefore sits
    // at index 3.
    ASSERT_EQ(s.size(), 4u);
    for (auto& p : s) {
        EXPECT_EQ(p.owner, kLocal);
        EXPECT_EQ(p.target, 0u);
        // The flags are exactly the original ones: unlike answers to other users, these resends
        // are not marked as such.
        EXPECT_EQ(p.flags, V);
    }
    EXPECT_EQ(s[3].index, 1u);
}

TEST(StreamBufferServe, ScrambledHeldPacketServedOnwardPlaysIntactAtAThirdManager)
{
    // Manager B holds user 258's scrambled packet; C asks B for it and plays it.
    VirtualTick tick;
    constexpr uint32_t kSender = 258, kB = 500, kC = 600;
    CStreamBufferMgr b, c;
    Recorder rb, rc;
    rb.Attach(b);
    rc.Attach(c);
    b.Start(STREAMBUF_MODE_MANUAL, kB, nullptr);
    // Only C plays video; B merely holds the packet and passes it on.
    c.Start(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_VIDEO_PLAY, kC, nullptr);
    const std::vector<uint8_t> plain = Payload(5, 0, 64);
    auto p = Build3_80(kSender, V | STREAM_FLAG_KEYFRAME | STREAM_FLAG_SCRAMBLED, 200, 5, 1, 0, plain);
    ASSERT_EQ(b.OnReceiveMediaPacket(p.data(), static_cast<uint32_t>(p.size()), 0xFFFFFFFFu), 0);
    ASSERT_EQ(b.OnRecvResendRequest(kSender, kC, V, 5, 0), 0);
    auto sent = rb.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].flags & STREAM_FLAG_SCRAMBLED);
    // The held data is already unscrambled while the flag stays set. If B kept the scrambled
    // bytes, building the packet again would scramble them twice and C would play garbage.
    EXPECT_EQ(sent[0].data, plain);
    // The packet builder scrambles once, as it does for every flagged packet.
    auto onward = Build3_80(sent[0].owner, sent[0].flags, sent[0].ts, sent[0].seq, 1, 0, sent[0].data);
    ASSERT_EQ(c.OnReceiveMediaPacket(onward.data(), static_cast<uint32_t>(onward.size()), 0xFFFFFFFFu), 0);
    // A later frame lets the first one go.
    auto next = Build3_80(kSender, V | STREAM_FLAG_SCRAMBLED, 240, 6, 1, 0, Payload(6, 0, 64));
    ASSERT_EQ(c.OnReceiveMediaPacket(next.data(), static_cast<uint32_t>(next.size()), 0xFFFFFFFFu), 0);
    // Gives C up to 400 steps of 5 ms, which is 2 seconds of virtual time, and stops as soon as
    // something was played. Manual mode needs the loss pass and the play step to be called by
    // hand.
    for (int i = 0; i < 400 && rc.played().empty(); ++i) {
        tick.Advance(5);
        c.RunLossPass();
        c.PlayOne(V);
    }
    auto played = rc.played();
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played[0].user, kSender);
    EXPECT_EQ(played[0].data, plain);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

TEST(StreamBufferStatistics, AverageResendTimeRing)
{
    Fixture f;
    f.mgr.AddUser(kOwner);
    auto item = f.Item(kOwner);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    uint32_t now = 200000;
    // First 300. Then the mean of 300 and 100 is 200, but a fall of at most 80 gives 220. Then 500
    // / 3 is 166, within 80 of 220, so it is taken as it is.
    const uint32_t windows[] = {300, 100, 100};
    const uint32_t expected[] = {300, 220, 166};
    for (int i = 0; i < 3; ++i) {
        // Leaves one record for each run, so the value entering the ring is exactly that record's
        // duration.
        CStreamBufferMgrTestPeer::ClearLossList(f.mgr, *item);
        // Created 3 seconds before now, well inside the window of 1 to 6 seconds.
        CStreamBufferMgrTestPeer::AddDoneRecord(f.mgr, *item, 10, now - 3000, now - 3000 + windows[i]);
        CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, now);
        EXPECT_EQ(item->m_dwAvgResend, expected[i]) << i;
        // Exactly the shortest gap at which UpdateStatistics runs again; any less and the call
        // would return without doing anything.
        now += 5000;
    }
    // The doubled-buffer flag lets it fall by 20 at most.
    item->m_dwUserFlags |= 1;
    CStreamBufferMgrTestPeer::ClearLossList(f.mgr, *item);
    CStreamBufferMgrTestPeer::AddDoneRecord(f.mgr, *item, 10, now - 3000, now - 3000 + 10);
    CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, now);
    // The ring holds 300, 100, 100 and 10, with a mean of 127. From 166 a fall of 20 is allowed,
    // which gives 146.
    EXPECT_EQ(item->m_dwAvgResend, 146u);
    CStreamBufferMgrTestPeer::ClearLossList(f.mgr, *item);
}

TEST(StreamBufferStatistics, LossRateOfAnotherUsersStream)
{
    // 237 of 1000 packets missing: 23 %.
    Fixture f;
    for (uint32_t s = 0; s < 10; ++s) {
        // Three frames lack 23 packets and seven lack 24: 69 + 168 = 237.
        const uint32_t skip = s < 3 ? 23 : 24;
        for (uint32_t i = skip; i < 100; ++i) f.Video(kOwner, s + 1, 100, i);
    }
    // Frames younger than a second are left out of the count, so the clock has to move on first.
    f.tick.Advance(2000);
    auto item = f.Item(kOwner);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, f.tick.Now());
    EXPECT_EQ(item->m_dwLossRate.load(), 23u);
}

TEST(StreamBufferStatistics, StreamOnlyThroughResendsIsAllLoss)
{
    Fixture f;
    for (uint32_t s = 1; s <= 5; ++s) f.Video(kOwner, s, 1, 0, V | STREAM_FLAG_RESEND);
    f.tick.Advance(2000);
    auto item = f.Item(kOwner);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, f.tick.Now());
    // Five lossy packets and no direct one give a ratio of 1, which is stored as 99 instead of
    // 100.
    EXPECT_EQ(item->m_dwLossRate.load(), 99u);
}

TEST(StreamBufferStatistics, LocalStreamFromTheServersRequests)
{
    Fixture f;
    for (uint32_t s = 1; s <= 10; ++s) {
        f.Video(kLocal, s, 2, 0);
        f.Video(kLocal, s, 2, 1);
    }
    // The server asks for 3 packets of 20 and acknowledges them all: 15 %, status by the common rule.
    f.mgr.OnRecvResendRequest(kLocal, 0, V, 4, 0);
    f.mgr.OnRecvResendRequest(kLocal, 0, V, 5, 1);
    f.mgr.OnRecvResendRequest(kLocal, 0, V, 6, 0);
    f.mgr.OnRecvResendAck(kLocal, 0, V, 4, 0);
    f.mgr.OnRecvResendAck(kLocal, 0, V, 5, 1);
    f.mgr.OnRecvResendAck(kLocal, 0, V, 6, 0);
    f.tick.Advance(12000);
    auto item = f.Item(kLocal);
    {
        std::lock_guard<std::mutex> l(item->m_Mutex);
        // With the clock moved on by 12 seconds, this puts the last status change more than 10
        // seconds back, so the update may move the status.
        item->m_dwStatusTick = 0;
        // Keep the frames and records in the statistics window.
        for (SEQUENCE_ITEM* fr = item->m_pFrames; fr; fr = fr->pNext) fr->dwLastRecvTick = f.tick.Now() - 2000;
        // The clock jump pushed the records out of the window, so their creation time is set to 2
        // seconds ago, like the frames' receive time above.
        for (auto& [q, head] : item->m_PendingMap)
            for (RESEND_REQUEST_ITEM* r = head; r; r = r->pNext) r->dwCreated = f.tick.Now() - 2000;
        CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, f.tick.Now());
    }
    // 3 lossy against 20 direct packets is 0.15. That is above 0.05, and with all three
    // acknowledged the common rule gives 2.
    EXPECT_EQ(f.mgr.GetLossRate(kLocal), 15);
    EXPECT_EQ(f.mgr.GetNetworkStatus(kLocal), 1);  // one step towards 2
}

TEST(StreamBufferStatistics, StatusMovesOneStepPerTenSeconds)
{
    Fixture f;
    f.mgr.AddUser(kOwner);
    auto item = f.Item(kOwner);
    uint32_t seq = 1;
    std::vector<uint32_t> statuses;
    for (int step = 0; step < 8; ++step) {
        const uint32_t now = f.tick.Now();
        // Half of every frame lost and never recovered: computed status 4.
        f.tick.Set(now - 2000);
        // The sequence runs on across steps, so later frames are new ones and not repeats. Packets
        // 1 and 2 of 4 are missing each time, a loss of 0.5.
        for (int k = 0; k < 5; ++k, ++seq) {
            f.Video(kOwner, seq, 4, 0);
            f.Video(kOwner, seq, 4, 3);
        }
        f.tick.Set(now);
        {
            std::lock_guard<std::mutex> l(item->m_Mutex);
            CStreamBufferMgrTestPeer::UpdateStatistics(f.mgr, *item, now);
        }
        statuses.push_back(static_cast<uint32_t>(f.mgr.GetNetworkStatus(kOwner)));
        f.tick.Advance(5000);
    }
    // Steps are 5 seconds apart and a change needs 10, so the status moves on each second step
    // until it reaches 4.
    EXPECT_EQ(statuses, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3, 4, 4}));
}
