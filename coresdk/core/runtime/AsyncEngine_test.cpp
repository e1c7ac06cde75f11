/*
 * Runs the three delivery classes and the timed wait on real threads. Small recording subclasses
 * override the handlers, which run on the worker and store what arrives under a mutex of their
 * own, while the test thread feeds records in and polls with WaitFor until the expected number is
 * there. Several tests then stop the worker before they read the recorded vectors without the
 * lock, which relies on the join inside the stop. Each recording class also stops its workers in
 * its own destructor.
 */
#include "coresdk/core/runtime/AsyncEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s)
{
    // The predicate is tested before the deadline, so a condition that already holds returns true
    // without sleeping. The steady clock keeps the limit unaffected by changes of the system time.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// nullData is kept apart from data because a null pointer and a copy of zero length would both
// leave an empty string here.
struct Record {
    uint32_t kind, p1, p2, p6;
    std::string data;
    bool nullData;
    std::thread::id thread;
};

class RecordingEngine : public CAsyncEngine {
public:
    // The stop has to happen here and not in a base destructor: the worker calls this class's
    // overrides and writes its vectors, and both are gone once this destructor has finished.
    ~RecordingEngine() override { StopAsyncEngine(); }

    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t p6,
                        const char* data, uint32_t length) override
    {
        // A kBlock record holds the worker inside its pass until a stop is asked for, so a test
        // can queue records that this pass no longer takes. The wait comes before the lock below,
        // so a held handler does not keep the mutex.
        if (kind == kBlock) {
            entered = true;
            WaitFor([this] { return IsStopRequested(); });
        }
        std::lock_guard<std::mutex> lock(mutex);
        Record r{kind, p1, p2, p6, data ? std::string(data, length) : std::string(), data == nullptr,
                 std::this_thread::get_id()};
        // data[length] may be read because the record's heap copy carries one NUL byte after its
        // length bytes.
        if (data) {
            EXPECT_EQ(data[length], '\0');
        }
        records.push_back(r);
        log.push_back("msg" + std::to_string(kind));
        // Queues from inside a handler while this class's mutex is held. That cannot deadlock,
        // since the engine does not hold its queue mutex while a handler runs.
        if (kind == kRequeue) DeliverAsyncMessage(kFollowUp, 0, 0, 0, 0, 0, 0, nullptr, 0);
    }
    void OnAsyncEvent(uint32_t kind, uint32_t, uint32_t, uint32_t, const char*, uint32_t) override
    {
        ++events;
        // A plain field without a lock, so it may be read only while no worker can write it; the
        // test that uses it has stopped the engine first.
        eventThread = std::this_thread::get_id();
        lastEventKind = kind;
    }
    void OnAsyncTimer() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Ticks before the first message are dropped and a run of ticks becomes one entry, so the
        // log does not depend on how long the engine idles. For example message 91, three ticks
        // and message 92 give "msg91", "timer", "msg92".
        if (!log.empty() && log.back() != "timer") log.push_back("timer");
        ++timers;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }

    static constexpr uint32_t kBlock = 90, kRequeue = 91, kFollowUp = 92;
    std::mutex mutex;
    std::vector<Record> records;
    std::vector<std::string> log;
    std::atomic<int> events{0}, timers{0};
    std::atomic<uint32_t> lastEventKind{0};
    std::atomic<bool> entered{false};
    std::thread::id eventThread;
};

TEST(AsyncEngine, TwoProducersInOrderWithCopiedData)
{
    RecordingEngine engine;
    EXPECT_EQ(engine.DeliverAsyncMessage(1, 0, 0, 0, 0, 0, 0, nullptr, 0), 0);  // not started
    ASSERT_EQ(engine.StartAsyncEngine(), 1);
    ASSERT_EQ(engine.StartAsyncEngine(), 1);  // again: nothing changes

    constexpr int kPerProducer = 500;
    auto produce = [&engine](uint32_t producer) {
        char buf[32];
        for (uint32_t i = 0; i < kPerProducer; ++i) {
            int n = std::snprintf(buf, sizeof(buf), "p%u-%u", producer, i);
            ASSERT_EQ(engine.DeliverAsyncMessage(7, producer, i, 0, 0, 0, 66, buf, static_cast<uint32_t>(n)), 1);
            // Overwriting the buffer straight after the call would show up as "xxx" in the
            // recorded data if the engine kept only the pointer.
            std::memset(buf, 'x', sizeof(buf));  // the engine holds its own copy
        }
    };
    std::thread a(produce, 1), b(produce, 2);
    a.join();
    b.join();
    // All 1000 records must be handled before the stop, because the stop frees whatever is still
    // queued without handling it.
    ASSERT_TRUE(WaitFor([&] { return engine.Count() == 2 * kPerProducer; }));
    engine.StopAsyncEngine();

    // Indexed by producer number, so entry 0 stays unused. The two producers may interleave in any
    // way, but the p2 values of each one must run 0, 1, 2 up to 499.
    uint32_t next[3] = {0, 0, 0};
    for (const auto& r : engine.records) {
        ASSERT_EQ(r.kind, 7u);
        ASSERT_EQ(r.p2, next[r.p1]++) << "producer " << r.p1;
        EXPECT_EQ(r.p6, 66u);
        EXPECT_EQ(r.data, "p" + std::to_string(r.p1) + "-" + std::to_string(r.p2));
        EXPECT_NE(r.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(engine.events, 2 * kPerProducer);  // OnAsyncEvent runs for every record too
    EXPECT_EQ(engine.DeliverAsyncMessage(1, 0, 0, 0, 0, 0, 0, nullptr, 0), 0);  // stopped
}

// A pass covers only the records queued before it began. What a handler queues waits for the next
// pass, and the tick that ends the current one falls in between.
TEST(AsyncEngine, RecordQueuedByHandlerRunsAfterTheTick)
{
    RecordingEngine engine;
    ASSERT_EQ(engine.StartAsyncEngine(), 1);
    ASSERT_EQ(engine.DeliverAsyncMessage(RecordingEngine::kRequeue, 0, 0, 0, 0, 0, 0, nullptr, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return engine.Count() == 2; }));
    engine.StopAsyncEngine();
    std::vector<std::string> want = {"msg91", "timer", "msg92"};
    // At least three, because another tick may be logged after message 92 before the stop takes
    // effect.
    ASSERT_GE(engine.log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(engine.log.begin(), engine.log.begin() + 3), want);
    EXPECT_TRUE(engine.records[1].nullData);  // no data: null pointer
}

TEST(AsyncEngine, StopJoinsAndFreesQueuedRecords)
{
    RecordingEngine engine;
    ASSERT_EQ(engine.StartAsyncEngine(), 1);
    ASSERT_EQ(engine.DeliverAsyncMessage(RecordingEngine::kBlock, 0, 0, 0, 0, 0, 0, "a", 1), 1);
    // Once the handler has been entered the worker's pass is under way, so the records queued next
    // cannot belong to it.
    ASSERT_TRUE(WaitFor([&] { return engine.entered.load(); }));
    // Queued during the pass: handled by no pass, freed by the stop (the leak
    // checker reports them otherwise).
    ASSERT_EQ(engine.DeliverAsyncMessage(2, 0, 0, 0, 0, 0, 0, "bbbb", 4), 1);
    ASSERT_EQ(engine.DeliverAsyncEvent(3, 0, 0, 0, "cc", 2, 1), 1);
    // Asking for the stop also frees the held handler, which watches IsStopRequested; only then
    // can the join finish.
    engine.StopAsyncEngine();
    EXPECT_FALSE(engine.IsEngineRunning());
    EXPECT_EQ(engine.Count(), 1u);
    EXPECT_EQ(engine.DeliverAsyncEvent(3, 0, 0, 0, nullptr, 0, 1), 0);

    // With flags bit 0 clear the event runs at once on the caller's thread.
    EXPECT_EQ(engine.DeliverAsyncEvent(44, 1, 2, 3, nullptr, 0, 0), 1);
    EXPECT_EQ(engine.lastEventKind, 44u);
    EXPECT_EQ(engine.eventThread, std::this_thread::get_id());

    // Restart after a stop works.
    ASSERT_EQ(engine.StartAsyncEngine(), 1);
    ASSERT_EQ(engine.DeliverAsyncMessage(5, 0, 0, 0, 0, 0, 0, nullptr, 0), 1);
    // The count goes from 1 to 2: the vector still holds the kBlock record from before the stop,
    // and the two freed records never reached it.
    ASSERT_TRUE(WaitFor([&] { return engine.Count() == 2; }));
}

class RecordingDeliver : public CThreadMsgDeliver {
public:
    ~RecordingDeliver() override { StopDeliverThread(); }
    void OnDeliverMsg(void* item) override
    {
        // The handler owns the item, so the pointer is wrapped first and the int is deleted on
        // every way out.
        std::unique_ptr<int> owned(static_cast<int*>(item));
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(*owned);
        threads.push_back(std::this_thread::get_id());
    }
    void OnDeliverThreadStart(int value) override
    {
        EXPECT_EQ(value, 0);
        ++starts;
        startThread = std::this_thread::get_id();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }
    std::mutex mutex;
    std::vector<int> values;
    std::vector<std::thread::id> threads;
    std::atomic<int> starts{0};
    std::thread::id startThread;
};

TEST(ThreadMsgDeliver, DeliversInOrderOnItsThreadAndStops)
{
    RecordingDeliver deliver;
    ASSERT_EQ(deliver.StartDeliverThread(), 1);
    EXPECT_TRUE(deliver.IsDeliverThreadRunning());
    ASSERT_EQ(deliver.StartDeliverThread(), 1);
    for (int i = 0; i < 300; ++i) deliver.DeliverThreadMsg(new int(i));
    // Stopping earlier would leave undelivered items in the list, and the count of 300 would not
    // be reached.
    ASSERT_TRUE(WaitFor([&] { return deliver.Count() == 300; }));
    EXPECT_EQ(deliver.StopDeliverThread(), 0);
    EXPECT_FALSE(deliver.IsDeliverThreadRunning());
    // The second StartDeliverThread call returned 1 without starting another thread, so the start
    // hook ran once.
    EXPECT_EQ(deliver.starts, 1);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(deliver.values[static_cast<size_t>(i)], i);
        EXPECT_EQ(deliver.threads[static_cast<size_t>(i)], deliver.startThread);
    }
    EXPECT_NE(deliver.startThread, std::this_thread::get_id());

    // Items handed in while stopped stay listed for the owner.
    int* late = new int(1);
    // The list now holds the only claim on this int. The restart below delivers it as item 301,
    // and the handler then deletes it.
    deliver.DeliverThreadMsg(late);
    EXPECT_EQ(deliver.GetPendingCount(), 1u);
    ASSERT_EQ(deliver.StartDeliverThread(), 1);
    ASSERT_TRUE(WaitFor([&] { return deliver.Count() == 301; }));
}

class RecordingNetEngine : public CNetAsyncEngine {
public:
    ~RecordingNetEngine() override { ReleaseAsyncThread(-1); }
    void OnAsyncMessage(int index, uint32_t kind, uint32_t p1, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t p6, const char* data, uint32_t length, void* userData) override
    {
        if (kind == kBlock) {
            entered = true;
            // Waits for a flag set by the test, not for a stop request, so the test decides when
            // the worker may go on while a release is already waiting for it.
            WaitFor([this] { return release.load(); });
        }
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back({static_cast<uint32_t>(index), p1, p6, data ? std::string(data, length) : "", userData});
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
    struct Rec {
        uint32_t index, p1, p6;
        std::string data;
        void* user;
    };
    static constexpr uint32_t kBlock = 77;
    std::mutex mutex;
    std::vector<Rec> records;
    std::atomic<bool> entered{false}, release{false};
};

TEST(NetAsyncEngine, SlotChecks)
{
    RecordingNetEngine engine;
    // Only the addresses matter: they are two distinguishable user-data pointers.
    int first = 0, second = 0;
    EXPECT_EQ(engine.CreateAsyncThread(8, &first), -1);
    EXPECT_EQ(engine.CreateAsyncThread(-1, &first), -1);
    EXPECT_EQ(engine.DeliverAsyncMessage(8, 1, 0, 0, 0, 0, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(engine.DeliverAsyncMessage(0, 1, 0, 0, 0, 0, 0, 0, nullptr, 0), -1);  // no worker yet
    ASSERT_EQ(engine.CreateAsyncThread(0, &first), 0);
    // The return value is 0 here as well, so it does not tell the caller whose user data is in
    // use. The check against &first below does.
    EXPECT_EQ(engine.CreateAsyncThread(0, &second), 0);  // taken: the first worker stays
    EXPECT_EQ(engine.DeliverAsyncMessage(3, 1, 0, 0, 0, 0, 0, 0, nullptr, 0), -1);
    ASSERT_EQ(engine.DeliverAsyncMessage(0, 1, 5, 0, 0, 0, 0, 6, "xyz", 3), 0);
    ASSERT_TRUE(WaitFor([&] { return engine.Count() == 1; }));
    EXPECT_EQ(engine.records[0].user, &first);
    EXPECT_EQ(engine.records[0].data, "xyz");
    EXPECT_EQ(engine.records[0].p6, 6u);
    engine.ReleaseAsyncThread(0);
    EXPECT_FALSE(engine.HasWorker(0));
    EXPECT_EQ(engine.DeliverAsyncMessage(0, 1, 0, 0, 0, 0, 0, 0, nullptr, 0), -1);
}

TEST(NetAsyncEngine, ThousandMessagesInOrderOnTwoWorkers)
{
    RecordingNetEngine engine;
    int user = 0;
    ASSERT_EQ(engine.CreateAsyncThread(0, &user), 0);
    ASSERT_EQ(engine.CreateAsyncThread(7, &user), 0);
    // 1000 records are twice BURST_LIMIT, and slots 0 and 7 are the two ends of the valid range.
    for (uint32_t i = 0; i < 1000; ++i) {
        std::string text = "m" + std::to_string(i);
        ASSERT_EQ(engine.DeliverAsyncMessage(0, 1, i, 0, 0, 0, 0, 0, text.data(), static_cast<uint32_t>(text.size())),
                  0)
            << i;
    }
    ASSERT_EQ(engine.DeliverAsyncMessage(7, 2, 1234, 0, 0, 0, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return engine.Count() == 1001; }));
    engine.ReleaseAsyncThread(-1);
    // Worker 7 runs on its own, so its single record may stand anywhere in the vector and is
    // skipped; the records of worker 0 must count up without a gap.
    uint32_t next = 0;
    for (const auto& r : engine.records) {
        if (r.index == 7) {
            EXPECT_EQ(r.p1, 1234u);
            continue;
        }
        EXPECT_EQ(r.index, 0u);
        EXPECT_EQ(r.p1, next);
        EXPECT_EQ(r.data, "m" + std::to_string(next));
        ++next;
    }
    EXPECT_EQ(next, 1000u);
}

TEST(NetAsyncEngine, ReleaseFreesRecordsLeftInThePair)
{
    RecordingNetEngine engine;
    ASSERT_EQ(engine.CreateAsyncThread(2, nullptr), 0);
    ASSERT_EQ(engine.DeliverAsyncMessage(2, RecordingNetEngine::kBlock, 0, 0, 0, 0, 0, 0, "a", 1), 0);
    ASSERT_TRUE(WaitFor([&] { return engine.entered.load(); }));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(engine.DeliverAsyncMessage(2, 1, 0, 0, 0, 0, 0, 0, "data", 4), 0);
    // ReleaseAsyncThread joins the worker, which is still held in its handler, so it runs on a
    // second thread and leaves this one able to set the release flag.
    std::thread releaser([&] { engine.ReleaseAsyncThread(2); });
    // The slot must read as empty while the join is still pending. Letting the handler go only
    // after that ensures the release has begun with records still waiting.
    ASSERT_TRUE(WaitFor([&] { return !engine.HasWorker(2); }));
    engine.release = true;
    releaser.join();
    // Whatever the worker did not handle was freed (the leak checker sees it).
    EXPECT_GE(engine.Count(), 1u);
    // The held record is counted in any case. How many of the 20 behind it are handled before the
    // worker sees the stop depends on timing, hence 1 to 21.
    EXPECT_LE(engine.Count(), 21u);
}

TEST(CondTimedWait, DeadlineCarriesIntoSeconds)
{
    // 100.9 s plus 1.5 s is 102.4 s, so the fractions add up to more than one second and must
    // carry: 102 s and 400000000 ns.
    struct timeval now {100, 900000};
    struct timespec d = CondDeadline(now, 1500);
    EXPECT_EQ(d.tv_sec, 102);
    EXPECT_EQ(d.tv_nsec, 400000000);
    d = CondDeadline({5, 0}, 0);
    EXPECT_EQ(d.tv_sec, 5);
    EXPECT_EQ(d.tv_nsec, 0);

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mutex);
    EXPECT_EQ(CondTimedWaitMs(&cond, &mutex, 20), ETIMEDOUT);
    bool flag = false;
    std::thread signaller([&] {
        // The test thread holds the mutex until its wait gives it up, so the flag and the signal
        // cannot slip in between its check of the flag and the start of the wait.
        pthread_mutex_lock(&mutex);
        flag = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&mutex);
    });
    // The loop checks the flag again because a condition wait may wake without a signal; an error
    // code such as ETIMEDOUT ends it.
    int rc = 0;
    while (!flag && rc == 0) rc = CondTimedWaitMs(&cond, &mutex, 5000);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(flag);
    pthread_mutex_unlock(&mutex);
    signaller.join();
}

}  // namespace
