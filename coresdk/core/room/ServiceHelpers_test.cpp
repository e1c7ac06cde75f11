// The control centre's service objects: wait objects, subscriptions, online
// status, video call, UDP trace pacing, and the media-info text.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/SyncObjectHelper.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/room/UserInfoHelper.h"
#include "coresdk/core/room/UserOnlineStatusHelper.h"
#include "coresdk/core/room/VideoCallHelper.h"
#include "coresdk/core/room/testsupport/RecordingServiceSender.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

using namespace std::chrono_literals;

// Waits (up to 10 s) until thread tid of this process sleeps, i.e. it has reached its wait.
void WaitUntilAsleep(const std::atomic<long>& tid)
{
    // 10000 rounds of 1 ms. Running out of rounds returns silently, so the caller continues and
    // its own checks decide the result.
    for (int i = 0; i < 10000; ++i) {
        const long t = tid.load();
        // 0 means that the thread has not stored its id yet.
        if (t != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(t) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The thread name stands in parentheses and may itself contain spaces or a closing
            // one, so the last one is taken. The state letter follows after one space, as in "12
            // (name) S", and S means an interruptible sleep.
            const size_t close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return;
        }
        std::this_thread::sleep_for(1ms);
    }
}
using roomtest::CRecordingServiceSender;
using roomtest::TestTick;
using Strings = std::vector<std::string>;

// Replaces the tick source for one test and restores it on every way out of the scope, so later
// tests do not run on a frozen clock. The value is static and shared, and is set before the
// override is installed so that no stale tick is seen.
class TickScope {
public:
    explicit TickScope(uint32_t start)
    {
        TestTick::Value() = start;
        SetTickCountOverride(&TestTick::Get);
    }
    ~TickScope() { SetTickCountOverride(nullptr); }
    void Set(uint32_t t) { TestTick::Value() = t; }
};

TEST(SyncObjects, AnswersWaitsAndErase)
{
    CSyncObjectHelper h;
    // Answer before the wait: at once, with a copy of the bytes.
    const uint32_t a = h.CreateSyncObject();
    const uint8_t bytes[] = {'o', 'k'};
    h.OnSyncAnswer(a, 0, bytes, 2);
    auto r = h.WaitSyncObject(a, 10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "ok");
    // A result other than 0 keeps no data.
    const uint32_t b = h.CreateSyncObject();
    EXPECT_EQ(b, a + 1);
    h.OnSyncAnswer(b, 5, bytes, 2);
    // A wait of 0 ms is enough because the answer is already there.
    r = h.WaitSyncObject(b, 0);
    EXPECT_EQ(r->result, 5);
    EXPECT_TRUE(r->data.empty());
    // No answer: the pending result after the deadline.
    const uint32_t c = h.CreateSyncObject();
    EXPECT_EQ(h.WaitSyncObjectResult(c, 20), CSyncObjectHelper::RESULT_PENDING);
    // Erased: -1, and a late answer touches nothing.
    h.EraseSyncObject(c);
    EXPECT_EQ(h.WaitSyncObjectResult(c, 10), -1);
    h.OnSyncAnswer(c, 0, bytes, 2);
    // Objects a and b still count: being answered and waited for does not remove them, only
    // erasing does.
    EXPECT_EQ(h.GetCount(), 2u);
}

TEST(SyncObjectsThreads, AnswerWakesWaiterAndReleaseEndsWait)
{
    CSyncObjectHelper h;
    const uint32_t id = h.CreateSyncObject();
    // -2 differs from both results expected in this test, so a waiter that never stored its result
    // would be noticed.
    std::atomic<int> got{-2};
    std::thread waiter([&] { got = h.WaitSyncObjectResult(id, 20000); });
    // The answer may come before or during the wait; both must wake it.
    std::this_thread::sleep_for(5ms);
    const uint8_t d[] = {1};
    h.OnSyncAnswer(id, 0, d, 1);
    // Joining comes before the result is read and before the objects the thread uses by reference
    // go away.
    waiter.join();
    EXPECT_EQ(got.load(), 0);

    const uint32_t id2 = h.CreateSyncObject();
    std::atomic<int> got2{-2};
    std::atomic<long> tid{0};
    std::thread waiter2([&] {
        // The kernel's thread id, because the directories under /proc/self/task are named by it.
        // It is stored right before the wait so that the sleep seen afterwards is most likely that
        // wait.
        tid = syscall(SYS_gettid);
        got2 = h.WaitSyncObjectResult(id2, 20000);
    });
    WaitUntilAsleep(tid);  // the release must end a wait in progress
    // The state letter tells that the thread sleeps, not on what, so a little more time is left
    // for it to settle in the wait.
    std::this_thread::sleep_for(5ms);
    h.ReleaseAll();
    waiter2.join();
    // A released waiter gets the same result as one that timed out, long before its 20 s are over.
    EXPECT_EQ(got2.load(), CSyncObjectHelper::RESULT_PENDING);
    EXPECT_EQ(h.GetCount(), 0u);
}

TEST(SubscriptHelper, OpenCloseAndRepeatEveryFiveSeconds)
{
    TickScope tick(1000);
    CRecordingServiceSender sender;
    CSubscriptHelper s;
    s.SetSender(&sender);
    s.SetLocalUserId(1001);
    s.SetSubscription(2002, CSubscriptHelper::KIND_AUDIO, -1, true);
    // Opening the same subscription twice must not add a second entry, hence the count of 2 after
    // three calls.
    s.SetSubscription(2002, CSubscriptHelper::KIND_AUDIO, -1, true);
    s.SetSubscription(2002, CSubscriptHelper::KIND_VIDEO, -1, true);
    EXPECT_EQ(s.GetCount(), 2u);
    s.OnTimer();  // nothing is 5 s old
    // 6000 - 1000 = 5000 ms, so both entries are due now. They are due again at 11000, which is
    // 5000 ms after this round.
    tick.Set(6000);
    s.OnTimer();
    tick.Set(6500);
    s.OnTimer();  // within the second
    tick.Set(11000);
    s.OnTimer();
    // Two rounds of two messages. Opening sends nothing by itself, and the timer calls at 1000 and
    // 6500 add nothing.
    EXPECT_EQ(sender.calls(), (Strings{"UserDefine(1001,2002,7,4,0,0)", "UserDefine(1001,2002,7,2,0,0)",
                                       "UserDefine(1001,2002,7,4,0,0)", "UserDefine(1001,2002,7,2,0,0)"}));
    EXPECT_EQ(s.Find(2002, CSubscriptHelper::KIND_AUDIO)->dwRepeatCount, 2u);
    s.SetSubscription(2002, CSubscriptHelper::KIND_AUDIO, -1, false);
    EXPECT_EQ(s.GetCount(), 1u);
    // Drops the video entry that closing the audio one left behind.
    s.RemoveUser(2002);
    EXPECT_EQ(s.GetCount(), 0u);
}

TEST(OnlineStatusHelper, WatchQueryAnswerAndDrop)
{
    TickScope tick(1000);
    CRecordingServiceSender sender;
    CUserOnlineStatusHelper h;
    h.SetSender(&sender, 0);
    // An unknown user reads as 0, and asking also starts the watch that makes the timer send a
    // query.
    EXPECT_EQ(h.QueryUserStatus(77), 0u);
    h.OnTimer();  // first call notes the time
    tick.Set(2000);
    h.OnTimer();
    EXPECT_EQ(sender.calls(), (Strings{"StatusQuery(77,0)"}));
    tick.Set(3000);
    h.OnTimer();  // last query only 1000 ms old
    EXPECT_EQ(sender.calls().size(), 1u);
    h.UpdateUserStatus(77, 1);
    h.UpdateUserStatus(88, 1);  // not watched
    EXPECT_EQ(h.GetCount(), 1u);
    // This is also the last time the user is asked about, at tick 3000, which decides when the
    // entry is dropped.
    EXPECT_EQ(h.QueryUserStatus(77), 1u);
    // The answer from tick 3000 is 2500 ms old here, which still counts as fresh.
    tick.Set(5500);
    h.OnTimer();  // fresh answer: nothing
    EXPECT_EQ(sender.calls().size(), 1u);
    // Both the last question and the last answer are now 11000 - 3000 = 8000 ms old.
    tick.Set(11000);
    h.OnTimer();  // not asked for 5 s, answer old: dropped
    EXPECT_EQ(h.GetCount(), 0u);
}

TEST(VideoCallHelper, ControlRulesAndTextCut)
{
    CRecordingServiceSender sender;
    CVideoCallHelper h;
    h.SetSender(&sender);
    // Without a local user id the call is refused before anything is sent. The refused calls in
    // this test leave no trace in the sender's list.
    EXPECT_EQ(h.VideoCallControl(1, 2002, 0, 0, 0, "x", 1), 208);
    h.SetLocalUserId(1001);
    EXPECT_EQ(h.VideoCallControl(1, 0xFFFFFFFFu, 0, 0, 0, "x", 1), 21);
    EXPECT_EQ(h.VideoCallControl(9, 2002, 0, 0, 0, "x", 1), 21);
    EXPECT_EQ(h.VideoCallControl(1, 2002, 7, 0, 0, "hi", 2), 0);
    EXPECT_EQ(h.GetState().nPeerId, 2002);
    // A 1100-byte text whose byte 1023 starts a two-byte character: cut to 1023.
    std::string text(1100, 'a');
    text[1023] = static_cast<char>(0xB0);
    text[1024] = static_cast<char>(0xA1);
    EXPECT_EQ(h.VideoCallControl(2, 2002, 3, 4, 5, text.data(), static_cast<uint32_t>(text.size())), 0);
    // The server starts the call: a request is refused while it is active.
    std::vector<uint8_t> ev(29, 0);
    WritePackHeader(ev.data(), 1, 70, 24);
    WriteU32(ev.data() + 5, 1001);
    WriteU32(ev.data() + 9, 2002);
    WriteU32(ev.data() + 17, 0x100);
    WriteU16(ev.data() + 25, 3);
    std::vector<std::string> seen;
    h.SetEventSink([&](uint32_t e, uint32_t u, uint32_t, uint32_t f, uint32_t, const char*) {
        seen.push_back(std::to_string(e) + "/" + std::to_string(u) + "/" + std::to_string(f));
    });
    h.OnVideoCallEvent(ev.data(), static_cast<uint32_t>(ev.size()));
    h.OnVideoCallEvent(ev.data(), 28);  // short: dropped
    EXPECT_EQ(seen, (Strings{"3/2002/256"}));
    EXPECT_TRUE(h.GetState().bActive);
    // The refusal holds for another peer too, not just for the one in the call.
    EXPECT_EQ(h.VideoCallControl(1, 2003, 0, 0, 0, "", 0), 440);
    // Control 4 ends the call locally at once, without waiting for an event from the server.
    EXPECT_EQ(h.VideoCallControl(4, 2002, 0, 0, 0, "", 0), 0);
    EXPECT_FALSE(h.GetState().bActive);
    // The last number is the text length: 1023 rather than 1024, so that the two-byte character is
    // left out whole instead of being split.
    EXPECT_EQ(sender.calls(), (Strings{"VideoCall(1,1001,2002,0,0,0,2)", "VideoCall(2,1001,2002,3,4,5,1023)",
                                       "VideoCall(4,1001,2002,0,0,0,0)"}));
    // Hook data with flag 0x100 goes only when the local user is the peer:
    // here the peer is 2002, so nothing.
    const uint8_t rec[32] = {0};
    h.OnHookEvent(rec);
    EXPECT_EQ(sender.calls().size(), 3u);
}

TEST(UDPTracePacing, PacketsDueTable)
{
    // The rate is divided by 8000 in integers, giving bytes per millisecond: 100000 gives 12, not
    // 12.5. A count above 999 yields 0 instead of being capped: 12 x 3000000 / 1000 = 36000 sends
    // nothing.
    struct Case {
        uint32_t rate, elapsed, size, sent, due;
    } cases[] = {
        {100000, 100, 1000, 0, 1},     // (12 x 100 - 0) / 1000
        {100000, 100, 1000, 1, 0},     // 1200 - 1000 < size
        {100000, 1000, 1000, 2, 10},   // 12000 - 2000
        {100000, 0, 1000, 0, 0},
        {8000000, 1000, 1, 0, 0},      // 8000000 due: above 999
        {100000, 3000000, 1000, 0, 0}, // far above 999
        {7999, 1000, 100, 0, 0},       // rate / 8000 is 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(CUDPTraceHelper::PacketsDue(c.rate, c.elapsed, c.size, c.sent), c.due)
            << c.rate << " " << c.elapsed << " " << c.size << " " << c.sent;
}

TEST(UDPTracePacing, StartPaceAnswerAndStop)
{
    TickScope tick(500);
    CRecordingServiceSender sender;
    CUDPTraceHelper h;
    h.SetSender(&sender);
    h.OnEnterRoom(7);
    // Option 163 switches the trace on, and setting it to 0 below ends it with a single message
    // over tcp.
    EXPECT_EQ(h.SetOption(163, 1), 0);
    tick.Set(600);
    h.OnTimer();
    tick.Set(700);
    h.OnTimer();
    uint32_t v = 0;
    h.GetOption(166, &v);
    // Two timer calls 100 ms apart sent one packet each, matching the two udp lines recorded
    // below.
    EXPECT_EQ(v, 2u);
    h.OnTraceAnswer(31, 99);
    h.GetOption(164, &v);
    // One answer was counted, and option 165 returns the first argument of that answer.
    EXPECT_EQ(v, 1u);
    h.GetOption(165, &v);
    EXPECT_EQ(v, 31u);
    EXPECT_EQ(h.SetOption(163, 0), 0);
    EXPECT_EQ(sender.calls(), (Strings{"StreamCtrl(udp,5,2,1,0,7,1000)", "StreamCtrl(udp,5,2,2,0,7,1000)",
                                       "StreamCtrl(tcp,5,4,0,0,7,0)"}));
    // An option number the helper does not know gives 20 instead of being ignored.
    EXPECT_EQ(h.SetOption(170, 0), 20);
}

TEST(UserInfoHelper, FriendAnnouncements)
{
    CUserInfoHelper h;
    std::vector<std::string> notes;
    h.SetNotifySender([&](uint32_t id, uint32_t w, uint32_t l) {
        notes.push_back(std::to_string(id) + ":" + std::to_string(w) + ":" + std::to_string(l));
    });
    h.SetLocalUserId(1001);
    // Friend 5 online, friend 6 offline.
    std::vector<uint8_t> rec(9 + 16, 0);
    rec[0] = 1;
    WriteU32(rec.data() + 1, 1001);
    WriteU16(rec.data() + 7, 2);
    WriteU32(rec.data() + 9, 5);
    WriteU32(rec.data() + 13, 2);
    WriteU32(rec.data() + 17, 6);
    WriteU32(rec.data() + 21, 0);
    // Written last because it is computed over the record, so the other fields must already be in
    // place.
    WriteU16(rec.data() + 5, CUserInfoMgr::RecordChecksum(rec.data(), static_cast<uint32_t>(rec.size())));
    ASSERT_EQ(h.Store().OnReceiveFriendStatus(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    h.OnUserInfoUpdate();
    // The second update repeats just the general 1240 note; friend 5 was already announced as
    // online and friend 6 is offline.
    h.OnUserInfoUpdate();
    h.OnFriendStatusChange(6, 1);
    // Repeating a known status sends no note, so the two calls for friend 6 give one line.
    h.OnFriendStatusChange(6, 1);
    h.OnFriendStatusChange(5, 0);
    EXPECT_EQ(notes, (Strings{"1240:0:0", "1241:5:1", "1240:0:0", "1241:6:1", "1241:5:0"}));
    // Clears both the announced friends and the stored users.
    h.Reset();
    EXPECT_TRUE(h.GetOnlineFriends().empty());
    EXPECT_EQ(h.Store().GetUserCount(), 0u);
}

TEST(MediaInfoJson, DefaultRecordGolden)
{
    // The first value, 13, does not show up in the text. The fourth is printed as ACodec in
    // decimal: 0x1220000 = 290 x 65536 = 19005440.
    MEDIA_INFO m{13, 0, 5, 0x1220000};
    char buf[256];
    buildMediaInfoJson(m, buf, sizeof(buf));
    // Compared byte for byte, so the key order, the three-space indent, the space before each
    // colon and the final newline are all fixed.
    EXPECT_STREQ(buf, "{\n   \"ACodec\" : 19005440,\n   \"Flags\" : 0,\n   \"VCodec\" : 5\n}\n");
}

}  // namespace
