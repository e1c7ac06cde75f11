// Message engines and delivery threads: components that work on a thread of
// their own, fed by queues of message records or by socket-pair workers.
// Every thread started here is a poll loop ended by a stop flag and a join.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

// The message record of the engines.
struct ASYNC_MSG_ITEM {
    uint32_t dwSize;  // always ASYNC_MSG_ITEM_SIZE
    uint32_t dwKind;
    uint32_t dwParam1;
    uint32_t dwParam2;
    uint32_t dwParam3;
    uint32_t dwParam4;
    uint32_t dwParam5;
    uint32_t dwParam6;
    uint32_t dwDataLen;  // 0 when there is no data
    char* lpData;        // heap copy with one NUL byte after it, or null
};
constexpr uint32_t ASYNC_MSG_ITEM_SIZE = 48;
static_assert(sizeof(ASYNC_MSG_ITEM) == ASYNC_MSG_ITEM_SIZE, "ASYNC_MSG_ITEM is 48 bytes");

// A new record with a copy of the data (null on allocation failure).
ASYNC_MSG_ITEM* NewAsyncMsgItem(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                uint32_t p6, const void* data, uint32_t length);
void FreeAsyncMsgItem(ASYNC_MSG_ITEM* item);

// Base of both delivery styles. It stands for a window-message path that is
// never active on this platform.
class CWin32MsgDeliver {
public:
    CWin32MsgDeliver();
    virtual ~CWin32MsgDeliver();

    // Handles one delivered record.
    virtual void OnDeliverMsg(void* msg) = 0;

    int InitWin32MsgDeliver();  // 1; the path stays inactive
    void ReleaseWin32MsgDeliver();
    void DeliverWin32Msg(ASYNC_MSG_ITEM* item);  // does nothing

    void* m_hWnd = nullptr;
    uint32_t m_uMsg = 0;
    uint32_t m_uMsgParam = 0;
    bool m_bActive = false;
};

// A queue of message records drained by one worker thread every 10 ms,
// followed by a tick (OnAsyncTimer). Handlers run on the worker thread,
// never under the queue mutex, and may queue further records.
// An owner stops the engine (StopAsyncEngine) before it is destroyed.
class CAsyncEngine : public CWin32MsgDeliver {
public:
    CAsyncEngine();
    ~CAsyncEngine() override;

    CAsyncEngine(const CAsyncEngine&) = delete;
    CAsyncEngine& operator=(const CAsyncEngine&) = delete;

    // Handles a record whose size field is 48 (OnAsyncEvent, OnAsyncMessage),
    // then frees it; anything else is ignored.
    void OnDeliverMsg(void* msg) override;
    virtual void OnAsyncEvent(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, const char* data,
                              uint32_t length);
    virtual void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                uint32_t p6, const char* data, uint32_t length);
    virtual void OnAsyncTimer();

    // 1 when running (also when it already was), 0 when the thread could not
    // be started.
    int StartAsyncEngine();
    // Stops and joins the worker, then frees the records still queued.
    void StopAsyncEngine();
    // 1 queued, 0 when the engine is not started (or memory ran out).
    int DeliverAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                            uint32_t p6, const void* data, uint32_t length);
    // flags bit 0 set: queue the record (p4 to p6 = 0); clear: call
    // OnAsyncEvent at once on the caller's thread.
    int DeliverAsyncEvent(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, const void* data, uint32_t length,
                          uint32_t flags, bool windowPath = false);
    // One pass of the worker: every record queued so far, in queueing order.
    void DispatchAsyncMessages();

    bool IsEngineRunning() const { return m_Thread.joinable(); }
    // True once StopAsyncEngine has been asked for (handlers may look).
    bool IsStopRequested() const { return m_bStop.load(); }

private:
    void AsyncThreadProc();
    void HandleRecord(ASYNC_MSG_ITEM* item);
    int QueueRecord(ASYNC_MSG_ITEM* item);

    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    uint64_t m_nMsgCounter = 0;  // key of the next queued record
    std::map<uint64_t, ASYNC_MSG_ITEM*>* m_pMsgMap = nullptr;
    std::mutex m_QueueMutex;
};

// A list of opaque items passed one by one to OnDeliverMsg on a delivery
// thread every 10 ms. The handler owns each item. An owner stops the thread
// (StopDeliverThread) before it is destroyed.
class CThreadMsgDeliver {
public:
    CThreadMsgDeliver();
    virtual ~CThreadMsgDeliver();

    CThreadMsgDeliver(const CThreadMsgDeliver&) = delete;
    CThreadMsgDeliver& operator=(const CThreadMsgDeliver&) = delete;

    virtual void OnDeliverMsg(void* item) = 0;
    virtual void OnDeliverThreadStart(int value);

    // 1 when running (also when it already was), 0 when the thread could not
    // be started.
    int StartDeliverThread();
    // Stop flag and join; items still listed stay there. Returns 0.
    int StopDeliverThread();
    void DeliverThreadMsg(void* item);

    bool IsDeliverThreadRunning() const { return m_bRunning.load(); }
    size_t GetPendingCount();

private:
    void DeliverThreadProc();
    void DeliverLoop();

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
    std::list<void*> m_Items;
    std::mutex m_ListMutex;
    std::thread m_Thread;
};

// Up to eight worker threads, each fed through a local socket pair that
// carries pointers to message records. An owner releases its workers
// (ReleaseAsyncThread(-1)) before it is destroyed.
class CNetAsyncEngine {
public:
    static constexpr int MAX_WORKERS = 8;
    static constexpr int BURST_LIMIT = 500;

    CNetAsyncEngine();
    virtual ~CNetAsyncEngine();

    CNetAsyncEngine(const CNetAsyncEngine&) = delete;
    CNetAsyncEngine& operator=(const CNetAsyncEngine&) = delete;

    virtual void OnAsyncMessage(int index, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                uint32_t p5, uint32_t p6, const char* data, uint32_t length, void* userData) = 0;

    // 0 when started or when the slot already holds a worker; -1 for an index
    // outside 0..7 or when the socket pair or the thread cannot be made.
    int CreateAsyncThread(int index, void* userData);
    // Stops, joins and frees the worker of index (-1: all). Records still in
    // the socket pair are freed unhandled.
    void ReleaseAsyncThread(int index);
    // 0 when the record now belongs to the worker; -1 for a bad index, a
    // missing worker, no memory, or a socket pair that stays full.
    int DeliverAsyncMessage(int index, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                            uint32_t p5, uint32_t p6, const void* data, uint32_t length);

    bool HasWorker(int index);

private:
    struct Worker;
    static void AsyncThreadProc(Worker* worker);

    Worker* m_Workers[MAX_WORKERS] = {nullptr};
    std::mutex m_WorkerMutex;
};

// Waits on the condition with the locked mutex for at most milliseconds
// (wall-clock deadline). 0 when signalled, else the wait's error code
// (ETIMEDOUT on time-out).
int CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t milliseconds);
// The absolute deadline used by CondTimedWaitMs for a given current time.
struct timespec CondDeadline(const struct timeval& now, uint32_t milliseconds);
