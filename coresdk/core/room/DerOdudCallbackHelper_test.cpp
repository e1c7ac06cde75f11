/*
 * Raises events through the entries of CDerOdudCallbackHelper and checks which "DERODUDNOTIFY"
 * dictionaries come out on the main thread. The fixture makes the test's own thread the main
 * thread, so a posted notification arrives only while a test drives the main loop; leaving the
 * loop alone is how the Release tests keep a video frame waiting. An observer stores each
 * dictionary under a mutex, and the tests wait for a count, then take the collected list. To show
 * that something is not delivered, a test drives the loop a little longer or raises a later event
 * that must arrive alone. The last tests cover the transfer log lines and the parts that need no
 * running helper.
 */
#include "coresdk/core/room/DerOdudCallbackHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/runtime/DebugInfo.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"

namespace {

using namespace std::chrono_literals;
using plat::UserInfo;
using Bytes = UserInfo::Bytes;
namespace K = DerOdudNotifyKey;

// The initialisation flag that lets video and audio frames through. Without it the frame cases
// would wait for notifications that never come.
constexpr uint32_t kFlags = 0x800;

// Collects every "DERODUDNOTIFY" and whether it arrived on the main thread.
class CallbackDelivery : public ::testing::Test {
protected:
    // Order matters: the loop is bound to this thread first, then emptied, and only then is the
    // observer added. Work left over from an earlier test therefore runs before anything is
    // counted here.
    void SetUp() override
    {
        plat::MainLoop::main().bindToCurrentThread();
        plat::MainLoop::main().drain();
        token = plat::NotificationCenter::defaultCenter().addObserver(
            DERODUD_NOTIFY_NAME, [this](const plat::Notification& n) {
                // The lock is needed although delivery is expected on the main thread: a delivery
                // on another thread must be counted in offMain, not corrupt the list.
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(n.userInfo);
                if (!plat::MainLoop::main().isMainThread()) ++offMain;
                // The helper posts its notifications without a sender object; any that carries one
                // is counted here and fails the dictionary test.
                if (n.object != nullptr) ++withObject;
            });
    }
    // Release comes first so that no new notification can be posted, then the drain runs those
    // already handed to the main loop while the observer and its members still exist. The observer
    // captures this fixture, so it has to be removed before the fixture is destroyed.
    void TearDown() override
    {
        helper.Release();
        plat::MainLoop::main().drain();
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    // Drives the main loop until n notifications arrived (bounded).
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 5s)
    {
        // The count covers what arrived since the last Take, not since Init. The result is false
        // when the limit passes first, so callers assert on it.
        return plat::MainLoop::main().runUntil([&] { return Count() >= n; }, limit);
    }
    // Swaps the list out under the lock, which leaves it empty: the next WaitCount starts from
    // zero again.
    std::vector<UserInfo> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<UserInfo> out;
        out.swap(received);
        return out;
    }

    CDerOdudCallbackHelper helper;
    plat::ObserverToken token = 0;
    std::mutex mutex;
    std::vector<UserInfo> received;
    int offMain = 0;
    int withObject = 0;
};

// Copies the raw memory of a structure, for comparing the header and format blobs that the
// dictionaries carry as bytes.
Bytes BytesOf(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// Runs a table of cases against one started helper. Each case raises its events and lists the
// complete dictionaries expected, so an extra key fails as well as a missing one.
TEST_F(CallbackDelivery, EachEventGivesItsExactDictionary)
{
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);

    // The expected blob is the whole 40-byte structure. Value-initialising it sets the fields not
    // assigned below to zero, so the comparison is exact.
    BITMAPINFOHEADER bmi{};
    bmi.biSize = 40;
    bmi.biWidth = 320;
    bmi.biHeight = 240;
    bmi.biPlanes = 1;
    bmi.biBitCount = 12;
    // The values agree with each other: one channel of 16 bits gives a block of 2 bytes, and 16000
    // samples of 2 bytes give 32000 bytes per second. The expected blob is 18 bytes, the packed
    // size including the extra-size field.
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = 1;
    wfx.nChannels = 1;
    wfx.nSamplesPerSec = 16000;
    wfx.nAvgBytesPerSec = 32000;
    wfx.nBlockAlign = 2;
    wfx.wBitsPerSample = 16;
    const uint8_t frame[3] = {9, 8, 7};
    // Longer than the 1000-byte user text field: 999 bytes and the closing NUL fit, so 999
    // characters are expected back.
    const std::string longText(1500, 'u');
    // Longer than the 256-byte name field, of which 255 bytes remain beside the NUL.
    const std::string longName(300, 'f');
    // Goes in as GB18030 and is expected back as the UTF-8 bytes of chineseUtf8, since the
    // dictionary texts are converted.
    const std::string chinese = "\xD6\xD0\xCE\xC4";  // two characters in GB18030
    const std::string chineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
    // 998 ASCII bytes and one two-byte character: the field keeps 999 bytes
    // at most, so the character goes whole.
    const std::string cutAtCharacter = std::string(998, 'a') + "\xD6\xD0";

    // The lambda may raise several events; expected then holds one dictionary per notification, in
    // the order raised.
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::vector<UserInfo> expected;
    };
    // Some edge cases differ only slightly. A null file name gives an empty string under its key,
    // while "\x81\x20x", which is not valid GB18030, leaves the key out. The text "\xD6\xD0\xCE"
    // with length 3 loses its lone last byte and gives one character. 0xFFFFFFFF comes back as -1
    // and 0x80000000 as INT32_MIN. The lambdas capture the locals above by reference, so those
    // must outlive the loop.
    const Case cases[] = {
        {"text message",
         [&] { helper.OnTextMessageCallBack(7, 9, 0, "hello", 5); },
         {{{K::NOTIFYTYPE, int64_t{2}},
           {K::FROMUSERID, int64_t{7}},
           {K::TOUSERID, int64_t{9}},
           {K::BSECRET, int64_t{0}},
           {K::MSGBUF, std::string("hello")}}}},
        {"text cut by its length, secret flag as 0 or 1",
         [&] { helper.OnTextMessageCallBack(7, 9, 5, "hello", 3); },
         {{{K::NOTIFYTYPE, int64_t{2}},
           {K::FROMUSERID, int64_t{7}},
           {K::TOUSERID, int64_t{9}},
           {K::BSECRET, int64_t{1}},
           {K::MSGBUF, std::string("hel")}}}},
        {"text length past its NUL and a half character at the cut",
         [&] { helper.OnTextMessageCallBack(1, 2, 0, "\xD6\xD0\xCE", 3); helper.OnTextMessageCallBack(1, 2, 0, "ab", 50); },
         {{{K::NOTIFYTYPE, int64_t{2}},
           {K::FROMUSERID, int64_t{1}},
           {K::TOUSERID, int64_t{2}},
           {K::BSECRET, int64_t{0}},
           {K::MSGBUF, std::string("\xE4\xB8\xAD")}},
          {{K::NOTIFYTYPE, int64_t{2}},
           {K::FROMUSERID, int64_t{1}},
           {K::TOUSERID, int64_t{2}},
           {K::BSECRET, int64_t{0}},
           {K::MSGBUF, std::string("ab")}}}},
        {"notify message",
         [&] { helper.OnNotifyMsgCallBack(NOTIFYMSG_USERATROOM, 42, 0); },
         {{{K::NOTIFYTYPE, int64_t{1}}, {K::NOTIFYMSG, int64_t{1229}}, {K::WPARAM, int64_t{42}}, {K::LPARAM, int64_t{0}}}}},
        {"integers are signed 32-bit",
         [&] { helper.OnNotifyMsgCallBack(NOTIFYMSG_LINKCLOSE, 0xFFFFFFFFu, 0x80000000u); },
         {{{K::NOTIFYTYPE, int64_t{1}},
           {K::NOTIFYMSG, int64_t{1230}},
           {K::WPARAM, int64_t{-1}},
           {K::LPARAM, int64_t{INT32_MIN}}}}},
        {"transparent buffer",
         [&] { const uint8_t b[3] = {1, 0, 3}; helper.OnTransBufferCallBack(0xFFFFFFFFu, b, 3); },
         {{{K::NOTIFYTYPE, int64_t{3}}, {K::USERID, int64_t{-1}}, {K::BUF, Bytes{1, 0, 3}}}}},
        {"buffer transfer task, null data counts as empty",
         [&] { helper.OnTransBufferExCallBack(8, nullptr, 100, 10, 20, 30); },
         {{{K::NOTIFYTYPE, int64_t{4}},
           {K::USERID, int64_t{8}},
           {K::WPARAM, int64_t{10}},
           {K::LPARAM, int64_t{20}},
           {K::TASKID, int64_t{30}},
           {K::BUF, Bytes{}}}}},
        {"file transfer, name cut to 255 bytes",
         [&] { helper.OnTransFileCallBack(4, longName.c_str(), "/tmp/x.tmp", 1000, 1, 2, 77); },
         {{{K::NOTIFYTYPE, int64_t{5}},
           {K::USERID, int64_t{4}},
           {K::FILENAME, std::string(255, 'f')},
           {K::FILETEMPPATH, std::string("/tmp/x.tmp")},
           {K::FILELENGTH, int64_t{1000}},
           {K::WPARAM, int64_t{1}},
           {K::LPARAM, int64_t{2}},
           {K::TASKID, int64_t{77}}}}},
        {"a text that does not convert leaves only its own key out",
         [&] { helper.OnTransFileCallBack(4, "\x81\x20x", "/tmp/y", 5, 0, 0, 1); },
         {{{K::NOTIFYTYPE, int64_t{5}},
           {K::USERID, int64_t{4}},
           {K::FILETEMPPATH, std::string("/tmp/y")},
           {K::FILELENGTH, int64_t{5}},
           {K::WPARAM, int64_t{0}},
           {K::LPARAM, int64_t{0}},
           {K::TASKID, int64_t{1}}}}},
        {"filter data",
         [&] { const uint8_t b[2] = {5, 6}; helper.OnSDKFilterDataCallBack(b, 2); },
         {{{K::NOTIFYTYPE, int64_t{6}}, {K::BUF, Bytes{5, 6}}}}},
        {"snapshot with a long user text",
         [&] { helper.OnRecordSnapShotCallBack(3, 0, "a.jpg", 5, RECORD_FLAG_SNAPSHOT, 9, longText.c_str()); },
         {{{K::NOTIFYTYPE, int64_t{7}},
           {K::USERID, int64_t{3}},
           {K::ERRORCODE, int64_t{0}},
           {K::WPARAM, int64_t{9}},
           {K::FLAGS, int64_t{1024}},
           {K::ELAPSE, int64_t{5}},
           {K::FILENAME, std::string("a.jpg")},
           {K::USERSTR, std::string(999, 'u')}}}},
        {"user text cut at a character boundary",
         [&] { helper.OnRecordSnapShotCallBack(3, 12, nullptr, 0, 1, 0, cutAtCharacter.c_str()); },
         {{{K::NOTIFYTYPE, int64_t{7}},
           {K::USERID, int64_t{3}},
           {K::ERRORCODE, int64_t{12}},
           {K::WPARAM, int64_t{0}},
           {K::FLAGS, int64_t{1}},
           {K::ELAPSE, int64_t{0}},
           {K::FILENAME, std::string()},
           {K::USERSTR, std::string(998, 'a')}}}},
        {"video frame",
         [&] { helper.OnVideoDataCallBack(5, 1, frame, 3, &bmi, 1234); },
         {{{K::NOTIFYTYPE, int64_t{8}},
           {K::USERID, int64_t{5}},
           {K::STREAMINDEX, int64_t{1}},
           {K::BUF, Bytes{9, 8, 7}},
           {K::BITMAPHEADER, BytesOf(&bmi, 40)},
           {K::TIMESTAMP, int64_t{1234}}}}},
        {"video frame without a header",
         [&] { helper.OnVideoDataCallBack(5, 0, frame, 2, nullptr, 1); },
         {{{K::NOTIFYTYPE, int64_t{8}},
           {K::USERID, int64_t{5}},
           {K::STREAMINDEX, int64_t{0}},
           {K::BUF, Bytes{9, 8}},
           {K::BITMAPHEADER, Bytes{}},
           {K::TIMESTAMP, int64_t{1}}}}},
        {"audio block",
         [&] { helper.OnAudioDataCallBack(0xFFFFFFFFu, 0, frame, 1, &wfx, 99); },
         {{{K::NOTIFYTYPE, int64_t{9}},
           {K::USERID, int64_t{-1}},
           {K::STREAMINDEX, int64_t{0}},
           {K::BUF, Bytes{9}},
           {K::WAVEFORMATEX, BytesOf(&wfx, 18)},
           {K::TIMESTAMP, int64_t{99}}}}},
        {"video call event",
         [&] { helper.OnVideoCallEventCallBack(3, 7, 0xFFFFFFFEu, 0x10, 5, chinese.c_str()); },
         {{{K::NOTIFYTYPE, int64_t{10}},
           {K::EVENTTYPE, int64_t{3}},
           {K::USERID, int64_t{7}},
           {K::ERRORCODE, int64_t{-2}},
           {K::FLAGS, int64_t{16}},
           {K::PARAM, int64_t{5}},
           {K::USERSTRING, chineseUtf8}}}},
        {"object event",
         [&] { helper.OnObjectEventNotifyCallBack(5, 100, 2, 1, 2, 3, 4, "q"); },
         {{{K::NOTIFYTYPE, int64_t{11}},
           {K::OBJECTTYPE, int64_t{5}},
           {K::OBJECTID, int64_t{100}},
           {K::EVENTTYPE, int64_t{2}},
           {K::PARAM1, int64_t{1}},
           {K::PARAM2, int64_t{2}},
           {K::PARAM3, int64_t{3}},
           {K::PARAM4, int64_t{4}},
           {K::STRPARAM, std::string("q")}}}},
        {"volume change and media show event give nothing",
         [&] {
             helper.OnVolumeChangeCallBack(1, 50);
             helper.OnMediaShowEventCallBack(1, 2, 3, 4, 5, 6);
             // Gives the case something to wait for. It is queued behind the two silent events, so
             // a notification from either of them would arrive ahead of it and raise the count
             // above one.
             helper.OnNotifyMsgCallBack(NOTIFYMSG_SDKWARNING, SDKWARNING_UDP_ABNORMAL, 0);
         },
         {{{K::NOTIFYTYPE, int64_t{1}}, {K::NOTIFYMSG, int64_t{1265}}, {K::WPARAM, int64_t{800}}, {K::LPARAM, int64_t{0}}}}},
    };
    for (const Case& c : cases) {
        c.raise();
        // On a timeout the assertion ends the whole test, because a late notification would
        // otherwise be counted in the next case.
        ASSERT_TRUE(WaitCount(c.expected.size())) << c.what;
        // Anything raised after the expected ones would arrive in the next pass.
        plat::MainLoop::main().runUntil([] { return false; }, 30ms);
        std::vector<UserInfo> got = Take();
        // Has to be an assertion: the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // Checking the keys apart from the dictionary tells the failures apart: if only the
            // second check fails, the keys match and a value differs.
            EXPECT_EQ(got[i].keys(), c.expected[i].keys()) << c.what;
            EXPECT_TRUE(got[i] == c.expected[i]) << c.what;
        }
    }
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(withObject, 0);
}

// Starts without 0x800, so the two frames must vanish while an ordinary notification still passes.
TEST_F(CallbackDelivery, FramesNeedTheMediaFlag)
{
    ASSERT_EQ(helper.Init(nullptr, 0), 1);
    const uint8_t b[1] = {1};
    helper.OnVideoDataCallBack(1, 0, b, 1, nullptr, 0);
    helper.OnAudioDataCallBack(1, 0, b, 1, nullptr, 0);
    // Raised after the frames, so once it has arrived, frames that had been let through would have
    // come before it.
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 1, 0);
    ASSERT_TRUE(WaitCount(1));
    plat::MainLoop::main().runUntil([] { return false; }, 30ms);
    std::vector<UserInfo> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].integer(K::NOTIFYMSG), 1225);
}

// The last argument numbers the four events. Only 2 and 4 fall inside a run, so only these may
// arrive.
TEST_F(CallbackDelivery, EventsOutsideARunAreDroppedAndRightAfterStartKept)
{
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 0, 1);  // before Init
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 0, 2);  // right after the start
    ASSERT_TRUE(WaitCount(1));
    helper.Release();
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 0, 3);  // after Release
    // The event is refused when raised, not kept for the next run.
    EXPECT_EQ(helper.GetQueuedCount(), 0u);
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 0, 4);
    // Nothing was taken since the first run, so event 2 still counts and event 4 makes it two.
    ASSERT_TRUE(WaitCount(2));
    plat::MainLoop::main().runUntil([] { return false; }, 30ms);
    std::vector<UserInfo> got = Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].integer(K::LPARAM), 2);
    EXPECT_EQ(got[1].integer(K::LPARAM), 4);
}

// Checks the order across threads, not only within each one: the notifications must follow the
// exact sequence in which the three threads queued their events.
TEST_F(CallbackDelivery, EventsFromThreeThreadsArriveOnTheMainThreadInQueueOrder)
{
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    constexpr int kPerThread = 300;
    // Each raiser also notes the global order in which its events were queued.
    std::mutex orderMutex;
    std::vector<std::pair<int64_t, int64_t>> queued;
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; ++t) {
        raisers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The lock spans both the raise and the note. Without it another thread could
                // queue its event between the two, and the noted order would no longer be the
                // queue order.
                std::lock_guard<std::mutex> lock(orderMutex);
                helper.OnNotifyMsgCallBack(NOTIFYMSG_ACTIVESTATE, static_cast<uint32_t>(t), static_cast<uint32_t>(i));
                queued.emplace_back(t, i);
            }
        });
    }
    // After the joins no thread writes to queued any more, so it is read below without the lock.
    for (auto& r : raisers) r.join();
    ASSERT_TRUE(WaitCount(3 * kPerThread, 10s));
    std::vector<UserInfo> got = Take();
    ASSERT_EQ(got.size(), queued.size());
    for (size_t k = 0; k < got.size(); ++k) {
        // wParam carries the raising thread and lParam its own counter, so each of the 900 events
        // is identified by the pair.
        EXPECT_EQ(got[k].integer(K::WPARAM), queued[k].first) << k;
        EXPECT_EQ(got[k].integer(K::LPARAM), queued[k].second) << k;
    }
    EXPECT_EQ(offMain, 0);
}

// The delivery thread holds a video frame until the main thread delivers it.
// Release must not wait for the main thread: it cancels the wait, frees the
// records behind the frame, and nothing of that run arrives later.
TEST_F(CallbackDelivery, ReleaseWhileAFrameWaitsFinishesAndDeliversNothingLater)
{
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    const uint8_t b[4] = {1, 2, 3, 4};
    helper.OnVideoDataCallBack(1, 0, b, 4, nullptr, 0);
    // The main loop is not driven here, so the frame stays undelivered.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    // Sleeps instead of driving the main loop, which would deliver the frame and end the wait. The
    // time limit turns a frame that never starts waiting into a failure instead of a hang.
    while (!helper.IsWaitingForMainThread() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(helper.IsWaitingForMainThread());
    for (uint32_t i = 0; i < 5; ++i) helper.OnNotifyMsgCallBack(NOTIFYMSG_ACTIVESTATE, i, 0);
    // The delivery thread is held by the frame, so all five stay queued. The frame itself is not
    // counted, as its record has already been taken from the queue.
    EXPECT_EQ(helper.GetQueuedCount(), 5u);

    std::atomic<bool> released{false};
    // Release runs on a thread of its own so that this one can watch whether it returns while the
    // main loop stands still.
    std::thread releaser([&] {
        helper.Release();
        released.store(true);
    });
    const auto bound = std::chrono::steady_clock::now() + 5s;
    while (!released.load() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    // The result is kept before the fallback below drives the main loop; a Release that returns
    // only with that help still counts as failed.
    const bool finished = released.load();
    if (!finished) plat::MainLoop::main().runUntil([&] { return released.load(); }, 5s);  // unblock to join
    // The join comes before the assertion: leaving the test with a joinable thread would end the
    // process.
    releaser.join();
    ASSERT_TRUE(finished) << "Release waited for the main thread";
    EXPECT_EQ(helper.GetQueuedCount(), 0u);

    // A new run: nothing of the old one comes through, new events do.
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    // Uses another message than the old run's NOTIFYMSG_ACTIVESTATE events, so the check at the
    // end shows which run the single notification came from.
    helper.OnNotifyMsgCallBack(NOTIFYMSG_CONNECT, 1, 0);
    ASSERT_TRUE(WaitCount(1));
    // Also gives the old frame's notification, if still pending in the main loop, its chance to
    // come up and be dropped.
    plat::MainLoop::main().runUntil([] { return false; }, 50ms);
    std::vector<UserInfo> got = Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].integer(K::NOTIFYMSG), 1225);
}

// The same situation with Release called by the very thread the frame is waiting for. Waiting for
// the frame to be delivered would block here for good, so Release has to cancel the wait.
TEST_F(CallbackDelivery, ReleaseOnTheMainThreadWithAFrameWaiting)
{
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    const uint8_t b[1] = {1};
    helper.OnVideoDataCallBack(1, 0, b, 1, nullptr, 0);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!helper.IsWaitingForMainThread() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(helper.IsWaitingForMainThread());
    helper.Release();  // on the main thread itself
    EXPECT_FALSE(helper.IsWaitingForMainThread());
    // The frame may already have been handed to the main loop. Draining brings it up after its run
    // was cancelled, and it must then be dropped.
    plat::MainLoop::main().drain();
    EXPECT_EQ(Count(), 0u);
}

// Raisers on three threads (frames among them) while the main thread starts
// and releases the helper again and again; run under ThreadSanitizer too.
TEST_F(CallbackDelivery, RaisingWhileStartingAndReleasing)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> raisers;
    // Thread 0 raises video frames, so Release often meets a waiting frame; the other two raise
    // plain notifications. They start before the first Init and go on between runs, where their
    // events must be dropped.
    for (int t = 0; t < 3; ++t) {
        raisers.emplace_back([&, t] {
            const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            for (uint32_t i = 0; !stop.load(); ++i) {
                if (t == 0) helper.OnVideoDataCallBack(1, 0, b, 8, nullptr, i);
                else helper.OnNotifyMsgCallBack(NOTIFYMSG_ACTIVESTATE, static_cast<uint32_t>(t), i);
                // Pauses at every 64th event (i = 0, 64, 128 and so on) to keep the queue from
                // growing without limit while still raising in dense bursts.
                if ((i & 63) == 0) std::this_thread::sleep_for(100us);
            }
        });
    }
    for (int run = 0; run < 20; ++run) {
        ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
        // Longer than the 10 ms delivery period, so a run has time to deliver something before it
        // is released.
        plat::MainLoop::main().runUntil([] { return false; }, 15ms);
        helper.Release();
        // Holds although the raisers are still running: an event that meets the stop halfway must
        // be freed, not left in the queue.
        EXPECT_EQ(helper.GetQueuedCount(), 0u);
    }
    // Stop, join and drain come before the count is taken, so nothing legitimate can arrive after
    // it and any later growth is a delivery from a released run.
    stop.store(true);
    for (auto& r : raisers) r.join();
    plat::MainLoop::main().drain();
    const size_t settled = Count();
    // Guards against an empty success: with nothing delivered at all, the comparison below would
    // hold as well.
    EXPECT_GT(settled, 0u);
    plat::MainLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(Count(), settled) << "delivered after Release";
    EXPECT_EQ(offMain, 0);
}

// Collects log lines through a plain function pointer: the user argument carries the object, and
// each text is copied into a string of its own.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    static int Sink(uint32_t, uint32_t, uint32_t, const char* text, void* user)
    {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(text);
        return 0;
    }
};

// The lines are counted straight after the raises without driving the main loop, so they have to
// be written inside the entries themselves.
TEST_F(CallbackDelivery, TransferLogLinesShowNeitherBytesNorPaths)
{
    LogCapture capture;
    g_DebugInfo.SetLogSink(&LogCapture::Sink, &capture);
    // Both switches are needed for five lines: this one covers the plain buffer and filter data,
    // the next one the buffer and file transfer tasks.
    helper.SetOutputTransBuffer(true);
    helper.SetOutputTransTask(true);
    ASSERT_EQ(helper.Init(nullptr, kFlags), 1);
    const uint8_t secret[3] = {0xC3, 0x5A, 0xE7};
    helper.OnTransBufferCallBack(6, secret, 3);
    helper.OnTransBufferCallBack(6, nullptr, 0);
    helper.OnSDKFilterDataCallBack(secret, 3);
    helper.OnTransBufferExCallBack(6, secret, 3, 0, 0, 11);
    helper.OnTransFileCallBack(6, "private-report.pdf", "/home/someone/Documents/temp/x.tmp", 3, 0, 0, 12);
    // Takes the sink off before the checks, so that log lines written later, for example during
    // TearDown, do not reach a capture that has gone out of scope.
    g_DebugInfo.SetLogSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(capture.mutex);
    // One line per raise, the empty buffer included.
    ASSERT_EQ(capture.lines.size(), 5u);
    for (const std::string& line : capture.lines) {
        EXPECT_EQ(line.find("0xc3"), std::string::npos) << line;
        EXPECT_EQ(line.find("0x5a"), std::string::npos) << line;
        EXPECT_EQ(line.find("private-report"), std::string::npos) << line;
        EXPECT_EQ(line.find("/home/"), std::string::npos) << line;
    }
    // The lines keep the order of the raises, so index 4 is the file transfer. This shows that its
    // line was really written and that the name and path were absent from it.
    EXPECT_NE(capture.lines[4].find("OnTransFileCallBack"), std::string::npos);
}

// Neither hook needs Init. The literals 20 and -1 are used instead of the constants, so a changed
// constant value fails here.
TEST(CallbackHelper, SynchronousHooksAnswerAtOnce)
{
    CDerOdudCallbackHelper helper;
    uint8_t out[4];
    uint32_t len = 4;
    EXPECT_EQ(helper.OnMediaDataFilterCallBack(1, 17, out, out, &len), 20);
    EXPECT_EQ(helper.OnNetworkDataCallBack(3, 1, out, 4, 0, 0, 0), -1);
}

// Walks whole characters and stops before the first that would pass the limit. For
// "\xD6\xD0\xCE\xC4" with a maximum of 3, the first character ends at 2 and the second would end
// at 4, so the result is 2.
TEST(CallbackHelper, Gb18030CutLengthEndsOnWholeCharacters)
{
    struct Case {
        std::string text;
        size_t length, max, expected;
    };
    // In the row with bytes that start nothing, the literal is split before "a" because the
    // compiler would otherwise read the letter as a further digit of the \xFF escape.
    const Case cases[] = {
        {"hello", 5, 3, 3},
        {"hello", 10, 100, 5},                      // stops at the NUL
        {"\xD6\xD0\xCE\xC4", 4, 3, 2},              // two-byte characters
        {"a\x81\x30\x81\x30", 5, 4, 1},             // a four-byte character that does not fit
        {"a\x81\x30\x81\x30", 5, 5, 5},
        {"ab\xD6", 3, 10, 2},                       // a lead byte at the end
        {"\x80\xFF" "a", 3, 3, 3},                  // bytes that start nothing count one each
        {"", 0, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Gb18030CutLength(c.text.c_str(), c.length, c.max), c.expected) << c.text.size();
    // A null text gives 0 whatever length is claimed for it.
    EXPECT_EQ(Gb18030CutLength(nullptr, 5, 5), 0u);
}

}  // namespace
