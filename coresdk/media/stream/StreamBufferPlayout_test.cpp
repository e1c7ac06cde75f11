// Play-out: buffer time, the outdate test, the video time check, the audio
// hold test, and play-out scenarios on the virtual tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamBufferTestPeer.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

using namespace streamtest;
using Peer = CStreamBufferMgrTestPeer;

namespace {

// Drives one CStreamBufferMgr on a virtual tick and checks which frames it lets out, when, and how
// it moves its state. Some tests feed frames, write the user's buffer item by hand under its mutex
// and ask the peer for a single decision. Others feed frames through OnRecvStreamPack, advance
// time with Step and compare what the Recorder collected. The manager is started in manual mode
// throughout, so the loss pass and PlayOne run just where a test calls them.
constexpr uint32_t kLocal = 1000;
constexpr uint32_t kUser = 2000;
constexpr uint32_t V = STREAM_KIND_VIDEO;
constexpr uint32_t A = STREAM_KIND_AUDIO;

// The tick is declared before the manager, so virtual time is in place when the manager is built
// and outlives it on destruction.
struct Fixture {
    VirtualTick tick;
    CStreamBufferMgr mgr;
    Recorder rec;
    explicit Fixture(uint32_t mode = STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_AUDIO_PLAY | STREAMBUF_MODE_VIDEO_PLAY)
    {
        // Attached before Start, so the recorder is in place before the manager runs.
        rec.Attach(mgr);
        mgr.Start(mode, static_cast<int32_t>(kLocal), nullptr);
    }
    // Feeds a frame of one packet (count 1, index 0). Extra flags are or-ed onto the audio kind,
    // which is how a test marks silence.
    void Audio(uint32_t seq, uint32_t ts, uint32_t flags = 0, uint32_t user = kUser)
    {
        auto d = Payload(seq, 0, 10);
        mgr.OnRecvStreamPack(user, A | flags, ts, seq, 1, 0, d.data(), static_cast<uint32_t>(d.size()));
    }
    void Video(uint32_t seq, uint32_t ts, bool key, uint32_t count = 1, uint32_t user = kUser)
    {
        // The packets of a frame share time stamp, sequence, count and key flag; the index and the
        // payload made from it tell them apart.
        for (uint32_t i = 0; i < count; ++i) {
            auto d = Payload(seq, i, 10);
            mgr.OnRecvStreamPack(user, V | (key ? STREAM_FLAG_KEYFRAME : 0), ts, seq, count, i, d.data(),
                                 static_cast<uint32_t>(d.size()));
        }
    }
    // Callers lock the item's m_Mutex before touching its fields, and keep that lock in a scope
    // that ends before the next Step.
    std::shared_ptr<CStreamBufferItem> Item(uint32_t user = kUser) { return mgr.GetUserBuffer(static_cast<int32_t>(user)); }
    void Step()
    {
        // One step is 5 ms, so 4 steps span a 20 ms audio frame and 8 steps a 40 ms video frame.
        // PlayOne is repeated until it returns false, so several frames can leave within one step.
        tick.Advance(5);
        mgr.RunLossPass();
        while (mgr.PlayOne(A)) {
        }
        while (mgr.PlayOne(V)) {
        }
    }
};

}  // namespace

TEST(StreamBufferPlayout, BufferTimeByNetworkStatus)
{
    // Shares of the 800 ms base for statuses 0 to 4: 30, 40, 50, 80 and 100 percent. A third
    // argument of 1 doubles them, so status 0 gives 240 or 480.
    const uint32_t expected[] = {240, 320, 400, 640, 800};
    for (uint32_t s = 0; s < 5; ++s) {
        EXPECT_EQ(CStreamBufferMgr::GetBufferTime(800, s, 0), expected[s]);
        EXPECT_EQ(CStreamBufferMgr::GetBufferTime(800, s, 1), 2 * expected[s]);
    }
    // A status outside the table falls back to half the base, the same 400 ms as status 2.
    EXPECT_EQ(CStreamBufferMgr::GetBufferTime(800, 7, 0), 400u);
}

TEST(StreamBufferPlayout, OutdateTestRows)
{
    // Audio frames 1..50, 20 ms apart (newest at 1000 ms); b = 800, D = 0.
    struct Row {
        const char* name;
        uint32_t status, state, avgResend, userFlags;
        // Selects the distance to the newest frame, (50 - seq) * 20 ms: 48 lies 40 ms behind, 40
        // lies 200, 30 lies 400, 5 lies 900, and 50 is the newest itself.
        uint32_t seq;
        // Separates otherwise equal rows: lagging at 400 ms is on time after 100 ms in that state
        // and late after 10000. In the steady silence rows 9000 ms is too young and 20000 is old
        // enough.
        uint32_t stateAge;  // ms since the state tick
        uint32_t flags;     // extra flags of every frame
        // 1 means wait, 2 late and 3 on time. In the states, 0 is steady, 1 filling and 2 lagging.
        int expected;
        // The check also moves the state, so a right verdict with a wrong transition must fail
        // too. Frame 5, 900 ms behind, is still on time but turns steady into lagging.
        int stateAfter;
    };
    const Row rows[] = {
        {"filling, close, poor network waits", 2, 1, 0, 0, 48, 0, 0, 1, 1},
        {"filling, close, good network plays", 0, 1, 0, 0, 48, 0, 0, 3, 1},
        {"filling, close, doubled buffer waits", 0, 1, 0, 1, 48, 0, 0, 1, 1},
        {"filling, closer than the resend time waits", 0, 1, 100, 0, 48, 0, 0, 1, 1},
        {"filling, far enough: steady", 2, 1, 0, 0, 40, 0, 0, 3, 0},
        {"lagging, back within U: steady", 2, 2, 0, 0, 40, 0, 0, 3, 0},
        {"lagging, beyond U, pause flag: late", 2, 2, 0, 0, 30, 0, 0x10000, 2, 2},
        {"lagging, beyond U, recently: on time", 2, 2, 0, 0, 30, 100, 0, 3, 2},
        {"lagging, beyond U, 10 s long: late", 2, 2, 0, 0, 30, 10000, 0, 2, 2},
        {"steady, beyond Max: lagging", 2, 0, 0, 0, 5, 0, 0, 3, 2},
        {"steady, poor network, successor held", 2, 0, 0, 0, 30, 0, 0, 3, 0},
        {"steady, poor network, newest: filling", 2, 0, 0, 0, 50, 0, 0, 1, 1},
        {"steady, good network, audio plays", 0, 0, 0, 0, 30, 20000, 0, 3, 0},
        {"steady, good network, silence far behind: late", 0, 0, 100, 0, 30, 20000, 0x10000, 2, 0},
        {"steady, good network, silence, resend time under 100", 0, 0, 99, 0, 30, 20000, 0x10000, 3, 0},
        {"steady, good network, silence, state too young", 0, 0, 100, 0, 30, 9000, 0x10000, 3, 0},
    };
    for (const Row& r : rows) {
        // Each row gets a fresh fixture because the check writes the state back. No Step runs, so
        // the 50 frames stay held and the row's values are what the check sees.
        Fixture f(STREAMBUF_MODE_MANUAL);
        for (uint32_t s = 1; s <= 50; ++s) f.Audio(s, s * 20, r.flags);
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        item->m_dwNetworkStatus.store(r.status);
        item->m_Audio.iState = static_cast<int32_t>(r.state);
        // Unsigned arithmetic: if the tick is smaller than the age, the value wraps, and Now()
        // minus it still yields the age.
        item->m_Audio.dwStateTick = f.tick.Now() - r.stateAge;
        item->m_dwAvgResend = r.avgResend;
        item->m_dwUserFlags = r.userFlags;
        SEQUENCE_ITEM* fr = Peer::FindFrame(*item, A, r.seq);
        ASSERT_NE(fr, nullptr) << r.name;
        EXPECT_EQ(Peer::CheckOutdate(f.mgr, *item, *fr, f.tick.Now()), r.expected) << r.name;
        EXPECT_EQ(item->m_Audio.iState, r.stateAfter) << r.name;
    }
}

TEST(StreamBufferPlayout, OutdateTestWaitsWithoutNewestAndReleasesBeforeALongGap)
{
    Fixture f(STREAMBUF_MODE_MANUAL);
    f.Audio(1, 20);
    f.Audio(2, 1100);
    f.Video(1, 40, true);
    auto item = f.Item();
    std::lock_guard<std::mutex> l(item->m_Mutex);
    SEQUENCE_ITEM* a1 = Peer::FindFrame(*item, A, 1);
    // The newest audio frame lies 1100 - 20 = 1080 ms ahead, so frame 1 is released as late
    // instead of waiting for the gap to fill.
    EXPECT_EQ(Peer::CheckOutdate(f.mgr, *item, *a1, f.tick.Now()), CStreamBufferMgr::OUTDATE_LATE);
    // The distance is measured to the frame this field names. With 7 not held, or -1 for none,
    // there is no time stamp to measure against and the verdict is wait.
    item->m_iAudioLast = 7;  // newest frame not held
    EXPECT_EQ(Peer::CheckOutdate(f.mgr, *item, *a1, f.tick.Now()), CStreamBufferMgr::OUTDATE_WAIT);
    item->m_iAudioLast = -1;
    EXPECT_EQ(Peer::CheckOutdate(f.mgr, *item, *a1, f.tick.Now()), CStreamBufferMgr::OUTDATE_WAIT);
    // Video: steady on a good network is on time.
    item->m_Video.iState = 0;
    // This is the sole video frame and so the newest of its kind, yet it is on time.
    EXPECT_EQ(Peer::CheckOutdate(f.mgr, *item, *Peer::FindFrame(*item, V, 1), f.tick.Now()),
              CStreamBufferMgr::OUTDATE_ONTIME);
}

TEST(StreamBufferPlayout, VideoTimeCheckRows)
{
    struct Row {
        const char* name;
        bool audioPlays;
        // The sign decides: at +10 the audio clock reads 1050 and frame 11 is due, at -10 it reads
        // 1030 and the frame must wait.
        int32_t audioAhead;  // audio clock - frame time stamp when audio plays
        // The frames lie 1040 - 1000 = 40 ms apart, so half an interval is 20 ms and 19 is just
        // too soon even when audio is ahead.
        uint32_t elapsed;     // ms since the last video frame played
        bool key, gap;
        bool passes;
        // Tells a refusal that waits from one that consumes. Both return false, but 10 leaves
        // frame 11 to be tried again, while 11 moves past it because it follows a gap without
        // being a key frame.
        int32_t playSeqAfter;
    };
    // Played frame 10 at ts 1000; F = frame 11 at ts 1040.
    const Row rows[] = {
        {"audio ahead, interval over", true, 10, 40, false, false, true, 11},
        {"audio behind", true, -10, 40, false, false, false, 10},
        {"audio ahead, under half an interval", true, 10, 19, false, false, false, 10},
        {"audio ahead, gap and no key frame: consumed", true, 10, 40, false, true, false, 11},
        {"audio ahead, gap with a key frame", true, 10, 40, true, true, true, 11},
        {"no audio, its moment has come", false, 0, 40, false, false, true, 11},
        {"no audio, too early", false, 0, 20, false, false, false, 10},
    };
    for (const Row& r : rows) {
        Fixture f(STREAMBUF_MODE_MANUAL);
        f.Video(10, 1000, true);
        f.Video(11, 1040, r.key);
        f.Video(12, 1080, false);
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        const uint32_t now = f.tick.Now();
        item->m_Video.iPlaySeq = 10;
        item->m_Video.dwPlayTs = 1000;
        item->m_Video.dwPlayTick = now - r.elapsed;
        // Without audio the frame is due at anchor tick + (1040 - 1000). An elapsed time of 40 ms
        // makes that exactly now, and 20 ms leaves it 20 ms early.
        item->m_Video.dwAnchorTick = now - r.elapsed;
        item->m_Video.dwAnchorTs = 1000;
        item->m_Video.bGap = r.gap ? 1 : 0;
        item->m_Video.iState = 0;
        if (r.audioPlays) {
            item->m_Audio.iPlaySeq = 50;
            // The audio clock is the last played time stamp plus the time since it was played. For
            // +10 this stores 1045 five milliseconds ago, which reads as 1050 now.
            item->m_Audio.dwPlayTs = static_cast<uint32_t>(1040 + r.audioAhead - 5);
            item->m_Audio.dwPlayTick = now - 5;
        }
        SEQUENCE_ITEM* fr = Peer::FindFrame(*item, V, 11);
        EXPECT_EQ(Peer::CheckVideoTime(f.mgr, *item, *fr, now), r.passes) << r.name;
        EXPECT_EQ(item->m_Video.iPlaySeq, r.playSeqAfter) << r.name;
    }
}

TEST(StreamBufferPlayout, AudioHoldForVideoRows)
{
    struct Row {
        const char* name;
        // The distance d is 200 - 160 = 40 ms. A resend time of 200 exceeds it and audio holds; a
        // resend time of 40 only equals it, so audio goes on.
        uint32_t status, avgResend;
        bool videoPlayed;
        bool holds;
    };
    // Audio 1..10 (20 ms apart), F = audio 8 (d = 40 ms); video 1..4 played up to 1, newest at 120 ms later.
    const Row rows[] = {
        {"no video played", 0, 200, false, false},
        {"poor network", 2, 200, true, false},
        {"video far behind, d under the resend time", 0, 200, true, true},
        {"d not under the resend time", 0, 40, true, false},
    };
    for (const Row& r : rows) {
        Fixture f(STREAMBUF_MODE_MANUAL);
        for (uint32_t s = 1; s <= 10; ++s) f.Audio(s, s * 20);
        f.Video(1, 20, true);
        // Sequence 2 is not fed, so the played video frame has no direct successor in the buffer.
        f.Video(3, 120, false);
        f.Video(4, 200, false);
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        item->m_dwNetworkStatus.store(r.status);
        item->m_dwAvgResend = r.avgResend;
        if (r.videoPlayed) {
            // Puts played video at 20 ms while audio 8 stands at 160 ms, which is the lag the hold
            // reacts to.
            item->m_Video.iPlaySeq = 1;
            item->m_Video.dwPlayTs = 20;
        }
        EXPECT_EQ(Peer::HoldAudioForVideo(f.mgr, *item, *Peer::FindFrame(*item, A, 8), f.tick.Now()), r.holds)
            << r.name;
    }
}

TEST(StreamBufferPlayout, PoorNetworkAudioWaitsUntilAHundredMillisecondsBehind)
{
    Fixture f;
    // Creates the buffer item before any frame arrives, so the poor status applies from the first
    // one.
    f.mgr.AddUser(kUser);
    {
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        item->m_dwNetworkStatus.store(2);
        // The run lasts 20 * 4 * 5 = 400 ms. A statistics pass in that time could replace the
        // status set above.
        item->m_dwStatTick = item->m_dwStatusTick = f.tick.Now();  // no statistics pass meanwhile
    }
    std::vector<std::pair<uint32_t, uint32_t>> firstPlay;  // (newest seq, played seq)
    for (uint32_t s = 1; s <= 20; ++s) {
        f.Audio(s, s * 20);
        for (int k = 0; k < 4; ++k) f.Step();
        auto p = f.rec.played();
        // Taken once, at the first delivery. Dividing the time stamp by 20 gives back the
        // sequence, so frame 1 leaving while 6 is newest gives 6 - 1 = 5.
        if (!p.empty() && firstPlay.empty()) firstPlay.push_back({s, p[0].ts / 20});
    }
    ASSERT_FALSE(firstPlay.empty());
    // The first frame played lies 100 ms (5 frames) behind the newest.
    EXPECT_EQ(firstPlay[0].first - firstPlay[0].second, 5u);
    auto played = f.rec.played();
    for (const auto& p : played) EXPECT_LT(p.ts, 20u * 20) << "the newest frame is never released";
    // Steps of exactly 20 ms show that once play-out begins no frame is skipped, repeated or
    // reordered.
    for (size_t i = 1; i < played.size(); ++i) EXPECT_EQ(played[i].ts, played[i - 1].ts + 20);
}

TEST(StreamBufferPlayout, NewestFrameIsNeverReleasedAndSilenceMarkersAreConsumed)
{
    Fixture f;
    f.Audio(1, 20);
    for (int k = 0; k < 20; ++k) f.Step();
    // Only one frame: the first play position may take it.
    const size_t afterFirst = f.rec.played().size();
    f.Audio(2, 40, STREAM_FLAG_SILENCE);
    f.Audio(3, 60, STREAM_FLAG_SILENCE);
    f.Audio(4, 80);
    f.Audio(5, 100);
    for (int k = 0; k < 200; ++k) f.Step();
    auto played = f.rec.played();
    std::vector<uint32_t> ts;
    for (size_t i = afterFirst; i < played.size(); ++i) ts.push_back(played[i].ts);
    EXPECT_EQ(ts, (std::vector<uint32_t>{80}));  // 40, 60 silent, 100 the newest
    auto item = f.Item();
    std::lock_guard<std::mutex> l(item->m_Mutex);
    // Silent frames 2 and 3 moved the play position without a delivery, and it stops at 4 because
    // 5 is the newest.
    EXPECT_EQ(item->m_Audio.iPlaySeq, 4);
    EXPECT_EQ(item->m_Audio.dwAnchorTs, 80u);  // re-anchored after silence
}

TEST(StreamBufferPlayout, FirstAudioFrameSilenceIsDeliveredNotPlayed)
{
    Fixture f;
    f.Audio(1, 20, STREAM_FLAG_SILENCE);
    for (int k = 0; k < 5; ++k) f.Step();
    auto p = f.rec.played();
    ASSERT_EQ(p.size(), 1u);
    // Unlike a later silence marker, which gives no delivery at all, a silent first frame does
    // reach the callback, with play set to 0.
    EXPECT_EQ(p[0].play, 0);
}

TEST(StreamBufferPlayout, VideoGapWaitsForTheNextKeyFrame)
{
    Fixture f(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_VIDEO_PLAY);
    std::vector<uint32_t> delivered;
    // Indexed by sequence, so entry 0 is unused; the key frames are 1 and 7.
    const bool keys[] = {false, true, false, false, false, false, false, true, false, false};
    for (uint32_t s = 1; s <= 9; ++s) {
        if (s != 4) f.Video(s, s * 40, keys[s]);
        for (int k = 0; k < 8; ++k) f.Step();
    }
    for (int k = 0; k < 40; ++k) f.Step();
    for (const auto& p : f.rec.played()) delivered.push_back(p.ts / 40);
    // Frame 4 is not sent, so 5 and 6 are dropped although they arrived whole. Play-out resumes at
    // key frame 7, and 9 stays held as the newest.
    EXPECT_EQ(delivered, (std::vector<uint32_t>{1, 2, 3, 7, 8}));
}

TEST(StreamBufferPlayout, FirstVideoFrameRunsUpFromTheKeyFrame)
{
    Fixture f(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_VIDEO_PLAY);
    f.Video(1, 40, true, 2);
    f.Video(2, 80, false, 3);
    f.Video(3, 120, false);
    f.Step();
    auto p = f.rec.played();
    // One step delivers the whole chain. Frames 1 and 2 go out with play 0 and the last one with
    // play 1, so the start point has its preceding frames.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].play, 0);
    EXPECT_EQ(p[1].play, 0);
    EXPECT_EQ(p[2].play, 1);
    EXPECT_EQ(p[2].ts, 120u);
    // The packets are joined in index order.
    std::vector<uint8_t> joined;
    for (uint32_t i = 0; i < 3; ++i) {
        auto d = Payload(2, i, 10);
        joined.insert(joined.end(), d.begin(), d.end());
    }
    EXPECT_EQ(p[1].data, joined);
}

TEST(StreamBufferPlayout, VideoQueueShedsFramesBeforeAWaitingKeyFrame)
{
    Fixture f(STREAMBUF_MODE_MANUAL);
    // User 7: 1, 2, 3, 4, 5(key), 6; user 8's frame stays in place.
    Peer::QueueVideo(f.mgr, 7, 1, false);
    Peer::QueueVideo(f.mgr, 8, 100, false);
    // User 7 now has five frames behind frame 1, with key frame 5 among them.
    for (uint32_t s = 2; s <= 6; ++s) Peer::QueueVideo(f.mgr, 7, s, s == 5);
    std::vector<std::pair<uint32_t, uint32_t>> order;
    while (BUFFER_ITEM* b = f.mgr.PopPlayItem(V)) {
        order.push_back({b->dwUserId, b->dwSequence});
        // A popped item belongs to the caller, who hands it back once its fields have been read.
        f.mgr.FreePlayItem(b);
    }
    // Frames 1 to 4 are shed and key frame 5 takes the place of 1 at the head, ahead of user 8's
    // frame.
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 5}, {8, 100}, {7, 6}}));
    // Four waiting behind the head are kept.
    Peer::QueueVideo(f.mgr, 7, 1, false);
    for (uint32_t s = 2; s <= 5; ++s) Peer::QueueVideo(f.mgr, 7, s, s == 5);
    order.clear();
    while (BUFFER_ITEM* b = f.mgr.PopPlayItem(V)) {
        order.push_back({b->dwUserId, b->dwSequence});
        f.mgr.FreePlayItem(b);
    }
    EXPECT_EQ(order.size(), 5u);
}

TEST(StreamBufferPlayout, SettersAndStarvedSet)
{
    Fixture f(STREAMBUF_MODE_MANUAL);
    f.mgr.AddUser(kUser);
    f.mgr.SetVideoTimeBase(kUser, 500);
    // The first video time base stays, so 500 is expected below.
    f.mgr.SetVideoTimeBase(kUser, 900);
    f.mgr.SetAudioTimeBase(kUser, 600);
    // A negative decode delay is stored as 0.
    f.mgr.SetVideoDecodeDelay(kUser, -5);
    f.mgr.SetAudioPlaySlot(kUser, 3);
    {
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        EXPECT_EQ(item->m_iVideoTimeBase, 500);
        EXPECT_EQ(item->m_iAudioTimeBase, 600);
        EXPECT_EQ(item->m_Video.iDecodeDelay, 0);
        EXPECT_EQ(item->m_Audio.iPlaySlot, 3);
        // Gives the reset a play position to clear, so the -1 checked below is its doing.
        item->m_Audio.iPlaySeq = 4;
    }
    f.mgr.ResetAudioPlayState();
    {
        auto item = f.Item();
        std::lock_guard<std::mutex> l(item->m_Mutex);
        EXPECT_EQ(item->m_Audio.iPlaySlot, -1);
        EXPECT_EQ(item->m_Audio.iPlaySeq, -1);
    }
    // Eleven users, ten slots; the local user is never marked.
    f.mgr.MarkAudioStarved(kLocal, true);
    // Users 1 to 10 fill the slots and 11 finds none. Freeing 3 afterwards does not bring 11 in;
    // it has to be marked again.
    for (uint32_t u = 1; u <= 11; ++u) f.mgr.MarkAudioStarved(u, true);
    f.mgr.MarkAudioStarved(3, false);
    auto starved = Peer::StarvedUsers(f.mgr);
    EXPECT_EQ(std::count(starved.begin(), starved.end(), 11), 0);
    EXPECT_EQ(std::count(starved.begin(), starved.end(), static_cast<int32_t>(kLocal)), 0);
    f.mgr.MarkAudioStarved(11, true);  // takes the freed slot
    starved = Peer::StarvedUsers(f.mgr);
    EXPECT_EQ(std::count(starved.begin(), starved.end(), 11), 1);
    EXPECT_EQ(std::count(starved.begin(), starved.end(), 3), 0);
    // A free slot reads -1, so none left means that all ten are taken.
    EXPECT_EQ(std::count(starved.begin(), starved.end(), -1), 0);
}

TEST(StreamBufferPlayout, ThrowingPlayCallbackLosesItsItemOnly)
{
    Fixture f(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_AUDIO_PLAY);
    // A lambda without captures can be passed as a plain function pointer, and a static is
    // reachable from it. It is zeroed separately because its initializer runs just once per
    // process.
    static int calls = 0;
    calls = 0;
    f.mgr.SetPlayCallback(
        [](uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t, uint32_t, void*) {
            if (++calls == 1) throw std::runtime_error("owner failure");
        },
        nullptr);
    for (uint32_t s = 1; s <= 10; ++s) {
        f.Audio(s, s * 20);
        for (int k = 0; k < 4; ++k) f.Step();
    }
    // The exception must not leave PlayOne, and later frames must still reach the callback after
    // the first was lost.
    EXPECT_GT(calls, 2);
}
