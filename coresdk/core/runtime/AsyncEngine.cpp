/*
 * Carries messages from calling threads to handler methods running on worker threads, in three
 * forms. CAsyncEngine queues copied records in a map that its thread empties on every pass,
 * followed by a timer call. CThreadMsgDeliver passes bare pointers through a list and never frees
 * them. CNetAsyncEngine runs a thread per slot and sends each record's address through a socket
 * pair. A record has one owner at a time: the sender until it is queued or fully sent, then the
 * receiving side, which frees it after the handlers. Handlers run without the queue, list or
 * worker lock held.
 */
#include "coresdk/core/runtime/AsyncEngine.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// Pause between two passes of the CAsyncEngine and CThreadMsgDeliver loops. Nothing wakes these
// loops early, so a message can wait about this long before it is handled, and a stop can take as
// long to be noticed.
constexpr auto kPassInterval = std::chrono::milliseconds(10);

// Lets a unique_ptr free a record together with its data buffer; a plain delete would leave lpData
// allocated.
struct ItemDeleter {
    void operator()(ASYNC_MSG_ITEM* item) const { FreeAsyncMsgItem(item); }
};
using ItemPtr = std::unique_ptr<ASYNC_MSG_ITEM, ItemDeleter>;

}  // namespace

// Builds a record that owns a copy of data, so the caller may reuse its buffer at once. Returns
// null when memory runs out, with nothing left allocated. Null data or length 0 gives a null
// lpData and dwDataLen 0, whatever length was passed. The result goes back through
// FreeAsyncMsgItem.
ASYNC_MSG_ITEM* NewAsyncMsgItem(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                uint32_t p6, const void* data, uint32_t length)
{
    auto* item = new (std::nothrow) ASYNC_MSG_ITEM{};
    if (item == nullptr) return nullptr;
    // OnDeliverMsg compares this mark before it accepts a pointer as a record.
    item->dwSize = ASYNC_MSG_ITEM_SIZE;
    item->dwKind = kind;
    item->dwParam1 = p1;
    item->dwParam2 = p2;
    item->dwParam3 = p3;
    item->dwParam4 = p4;
    item->dwParam5 = p5;
    item->dwParam6 = p6;
    if (length != 0 && data != nullptr) {
        // One byte more for the NUL, which dwDataLen does not count. Widening before the addition
        // keeps a length of 0xFFFFFFFF from wrapping to 0 where size_t has 64 bits.
        item->lpData = new (std::nothrow) char[static_cast<size_t>(length) + 1];
        if (item->lpData == nullptr) {
            delete item;
            return nullptr;
        }
        std::memcpy(item->lpData, data, length);
        item->lpData[length] = '\0';
        item->dwDataLen = length;
    }
    return item;
}

void FreeAsyncMsgItem(ASYNC_MSG_ITEM* item)
{
    if (item == nullptr) return;
    delete[] item->lpData;
    delete item;
}

// ---------------------------------------------------------------------------
// CWin32MsgDeliver
// ---------------------------------------------------------------------------

CWin32MsgDeliver::CWin32MsgDeliver() { std::srand(GetTickCount()); }

CWin32MsgDeliver::~CWin32MsgDeliver() = default;

int CWin32MsgDeliver::InitWin32MsgDeliver() { return 1; }

// The fields are reset only while a window handle is set, so a second call changes nothing.
void CWin32MsgDeliver::ReleaseWin32MsgDeliver()
{
    if (m_hWnd != nullptr) {
        m_hWnd = nullptr;
        m_uMsg = 0;
        m_uMsgParam = 0;
        m_bActive = false;
    }
}

// Does not take the record over: DeliverAsyncEvent frees it right after this call.
void CWin32MsgDeliver::DeliverWin32Msg(ASYNC_MSG_ITEM*) {}

// ---------------------------------------------------------------------------
// CAsyncEngine
// ---------------------------------------------------------------------------

CAsyncEngine::CAsyncEngine() { std::srand(GetTickCount()); }

CAsyncEngine::~CAsyncEngine()
{
    // The owner stops the engine first; this only keeps a forgotten stop from
    // leaking the queue or leaving a joinable thread behind.
    StopAsyncEngine();
}

// Takes over a record handed in as a bare pointer: once the size mark matches, HandleRecord frees
// it. A pointer with another mark is left untouched and still belongs to the caller.
void CAsyncEngine::OnDeliverMsg(void* msg)
{
    auto* item = static_cast<ASYNC_MSG_ITEM*>(msg);
    if (item == nullptr || item->dwSize != ASYNC_MSG_ITEM_SIZE) return;
    HandleRecord(item);
}

void CAsyncEngine::OnAsyncEvent(uint32_t, uint32_t, uint32_t, uint32_t, const char*, uint32_t) {}

void CAsyncEngine::OnAsyncMessage(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                                  uint32_t)
{
}

void CAsyncEngine::OnAsyncTimer() {}

// Passes one record to both handlers, the event form first. That form gets only the first three
// parameters, the message form all six. The data pointer is valid during these calls only, so a
// handler that needs the bytes later must copy them.
void CAsyncEngine::HandleRecord(ASYNC_MSG_ITEM* raw)
{
    ItemPtr item(raw);  // freed after the handlers, even when one throws
    OnAsyncEvent(item->dwKind, item->dwParam1, item->dwParam2, item->dwParam3, item->lpData, item->dwDataLen);
    OnAsyncMessage(item->dwKind, item->dwParam1, item->dwParam2, item->dwParam3, item->dwParam4, item->dwParam5,
                   item->dwParam6, item->lpData, item->dwDataLen);
}

// Returns 1 when the thread runs or was already started, 0 on failure. The queue is made before
// the thread, since a null m_pMsgMap is what marks the engine as stopped for deliveries and
// dispatching. If the thread cannot be created the queue stays, and a later call only tries the
// thread again.
int CAsyncEngine::StartAsyncEngine()
{
    InitWin32MsgDeliver();
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_pMsgMap == nullptr) {
            m_pMsgMap = new (std::nothrow) std::map<uint64_t, ASYNC_MSG_ITEM*>();
            if (m_pMsgMap == nullptr) return 0;
        }
    }
    if (m_Thread.joinable()) return 1;
    // Cleared before the thread is made; a flag left over from an earlier stop would end the new
    // loop at once.
    m_bStop.store(false);
    try {
        m_Thread = std::thread(&CAsyncEngine::AsyncThreadProc, this);
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

// Stops the thread first and takes the queue away afterwards, so records that were never
// dispatched are freed here without reaching a handler. Calling it again, or without a start, does
// nothing more.
void CAsyncEngine::StopAsyncEngine()
{
    ReleaseWin32MsgDeliver();
    m_bStop.store(true);
    if (m_Thread.joinable()) {
        if (m_Thread.get_id() == std::this_thread::get_id()) m_Thread.detach();  // stopped from a handler
        else m_Thread.join();
    }
    std::map<uint64_t, ASYNC_MSG_ITEM*>* map = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        map = m_pMsgMap;
        // From here on deliveries find a null map and return 0. The map is freed outside the
        // mutex, as no other thread can reach it any more.
        m_pMsgMap = nullptr;
    }
    if (map != nullptr) {
        for (auto& [key, item] : *map) FreeAsyncMsgItem(item);
        delete map;
    }
}

// On success the queue owns the item. On 0 it still belongs to the caller, who must free it.
int CAsyncEngine::QueueRecord(ASYNC_MSG_ITEM* item)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    // Checked again under the mutex: the engine may have stopped meanwhile.
    if (m_pMsgMap == nullptr) return 0;
    try {
        // The growing counter is the key, and the map is sorted by key, so records are dispatched
        // in the order in which they were queued.
        m_pMsgMap->emplace(m_nMsgCounter++, item);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// Queues a copy of the message for the engine's thread. The first look at the queue only saves
// building a record for a stopped engine; the check that counts is the one in QueueRecord, because
// the mutex is released in between.
int CAsyncEngine::DeliverAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                      uint32_t p6, const void* data, uint32_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_pMsgMap == nullptr) return 0;
    }
    ASYNC_MSG_ITEM* item = NewAsyncMsgItem(kind, p1, p2, p3, p4, p5, p6, data, length);
    if (item == nullptr) return 0;
    if (!QueueRecord(item)) {
        FreeAsyncMsgItem(item);
        return 0;
    }
    return 1;
}

// Bit 0 of flags picks the way. Clear: OnAsyncEvent runs right here in the caller's thread with
// the caller's own data, even when the engine is stopped, and exceptions reach the caller. Set: a
// copied record goes to the window path or the queue, with parameters 4 to 6 as 0. A queued record
// later reaches both handlers, not just the event one.
int CAsyncEngine::DeliverAsyncEvent(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, const void* data,
                                    uint32_t length, uint32_t flags, bool windowPath)
{
    if ((flags & 1) == 0) {
        OnAsyncEvent(kind, p1, p2, p3, static_cast<const char*>(data), length);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_pMsgMap == nullptr) return 0;
    }
    ASYNC_MSG_ITEM* item = NewAsyncMsgItem(kind, p1, p2, p3, 0, 0, 0, data, length);
    if (item == nullptr) return 0;
    if (windowPath && m_bActive) {
        DeliverWin32Msg(item);
        FreeAsyncMsgItem(item);
        return 1;
    }
    if (!QueueRecord(item)) {
        FreeAsyncMsgItem(item);
        return 0;
    }
    return 1;
}

// Swaps the whole queue out under the mutex and handles it without the lock, so that handlers may
// deliver new messages themselves. Those go into the emptied queue and wait for the next pass.
void CAsyncEngine::DispatchAsyncMessages()
{
    std::map<uint64_t, ASYNC_MSG_ITEM*> local;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_pMsgMap == nullptr) return;
        local.swap(*m_pMsgMap);
    }
    while (!local.empty()) {
        auto it = local.begin();
        ASYNC_MSG_ITEM* item = it->second;
        // Removed before it is handled, because HandleRecord frees the record and the map must not
        // keep a dead pointer.
        local.erase(it);
        try {
            HandleRecord(item);
        } catch (...) {
            // A throwing handler loses its own record only.
        }
    }
}

// One pass dispatches the queued records and then calls the timer, so OnAsyncTimer comes once per
// pass: the interval plus the time the handlers took. An exception from the timer is dropped,
// since one leaving a thread function would end the process.
void CAsyncEngine::AsyncThreadProc()
{
    while (!m_bStop.load()) {
        DispatchAsyncMessages();
        try {
            OnAsyncTimer();
        } catch (...) {
        }
        // Looked at again so that a stop during the handlers does not cost another interval.
        if (m_bStop.load()) break;
        std::this_thread::sleep_for(kPassInterval);
    }
}

// ---------------------------------------------------------------------------
// CThreadMsgDeliver
// ---------------------------------------------------------------------------

CThreadMsgDeliver::CThreadMsgDeliver() = default;

CThreadMsgDeliver::~CThreadMsgDeliver()
{
    StopDeliverThread();
    // The items belong to the handler's owner; only the list goes.
}

void CThreadMsgDeliver::OnDeliverThreadStart(int) {}

int CThreadMsgDeliver::StartDeliverThread()
{
    if (m_Thread.joinable()) return 1;
    m_bStop.store(false);
    // Marked running before the thread starts, so that items handed in right
    // after the start are not turned away.
    m_bRunning.store(true);
    try {
        m_Thread = std::thread(&CThreadMsgDeliver::DeliverThreadProc, this);
    } catch (const std::system_error&) {
        m_bRunning.store(false);
        return 0;
    }
    return 1;
}

// After a join the flag is cleared again. When called from the handler it must stay set, because
// the loop has yet to see it.
int CThreadMsgDeliver::StopDeliverThread()
{
    m_bStop.store(true);
    if (m_Thread.joinable()) {
        if (m_Thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own handler: the loop ends after this item.
            m_Thread.detach();
            return 0;
        }
        m_Thread.join();
    }
    m_bStop.store(false);
    return 0;
}

// Takes the pointer whether or not the thread runs; items wait in the list until a loop picks them
// up. The pointed-to object must live until OnDeliverMsg has had it.
void CThreadMsgDeliver::DeliverThreadMsg(void* item)
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    m_Items.push_back(item);
}

size_t CThreadMsgDeliver::GetPendingCount()
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    return m_Items.size();
}

void CThreadMsgDeliver::DeliverThreadProc()
{
    m_bRunning.store(true);
    OnDeliverThreadStart(0);
    DeliverLoop();
    m_bRunning.store(false);
}

// Takes the list in batches, so the lock is not held while handlers run. Nothing here catches
// exceptions, so OnDeliverMsg must not throw: an exception leaving the thread ends the process.
void CThreadMsgDeliver::DeliverLoop()
{
    while (!m_bStop.load()) {
        std::list<void*> batch;
        {
            std::lock_guard<std::mutex> lock(m_ListMutex);
            batch.swap(m_Items);
        }
        // The stop flag is read only after the batch, so items already swapped out are still
        // delivered. Those added later stay in m_Items.
        for (void* item : batch) OnDeliverMsg(item);
        if (m_bStop.load()) break;
        std::this_thread::sleep_for(kPassInterval);
    }
}

// ---------------------------------------------------------------------------
// CNetAsyncEngine
// ---------------------------------------------------------------------------

struct CNetAsyncEngine::Worker {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> selfReleased{false};  // released from its own handler
    bool broken = false;  // a pointer was only partly written: the stream is given up
    void* userData = nullptr;
    CNetAsyncEngine* owner = nullptr;
    int index = 0;
    uint32_t burst = 0;
    int readFd = -1;
    int writeFd = -1;
    // Bytes of a pointer record received so far.
    unsigned char partial[sizeof(ASYNC_MSG_ITEM*)] = {0};
    // Kept between receive calls, so a time-out in the middle of a pointer loses no bytes.
    size_t partialLen = 0;
};

CNetAsyncEngine::CNetAsyncEngine() = default;

CNetAsyncEngine::~CNetAsyncEngine() { ReleaseAsyncThread(-1); }

bool CNetAsyncEngine::HasWorker(int index)
{
    if (index < 0 || index >= MAX_WORKERS) return false;
    std::lock_guard<std::mutex> lock(m_WorkerMutex);
    return m_Workers[index] != nullptr;
}

// Returns 0 when the slot has a worker, new or already there; in the latter case the new userData
// is ignored. -1 means a bad index or a failed set-up, with the sockets closed again.
int CNetAsyncEngine::CreateAsyncThread(int index, void* userData)
{
    if (index < 0 || index >= MAX_WORKERS) return -1;
    std::lock_guard<std::mutex> lock(m_WorkerMutex);
    if (m_Workers[index] != nullptr) return 0;

    int fds[2] = {-1, -1};
    if (CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, &fds[0], &fds[1]) != 0) return -1;
    auto* worker = new (std::nothrow) Worker;
    if (worker == nullptr) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    worker->userData = userData;
    worker->owner = this;
    worker->index = index;
    worker->readFd = fds[0];
    worker->writeFd = fds[1];

    const int bufSize = 65536;
    SetSocketBlocking(worker->readFd);
    // The time-out brings an idle worker back to its loop condition. With an endless recv it would
    // not see the stop flag, and the join in ReleaseAsyncThread would hang.
    SetSocketRecvTimeout(worker->readFd, 100);
    setsockopt(worker->readFd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    // Non-blocking because senders hold m_WorkerMutex while they write; a full buffer must come
    // back as an error that the bounded retries can deal with.
    SetSocketNonBlocking(worker->writeFd);
    setsockopt(worker->writeFd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));

    try {
        worker->thread = std::thread(&CNetAsyncEngine::AsyncThreadProc, worker);
    } catch (const std::system_error&) {
        close(worker->readFd);
        close(worker->writeFd);
        delete worker;
        return -1;
    }
    // The thread may already be running, which is fine: it works on the pointer it was given and
    // not on the table. A delivery to this slot waits for the lock and then finds it filled.
    m_Workers[index] = worker;
    return 0;
}

// Index -1 releases every slot, another valid index just its own; empty slots are skipped. Once a
// worker is out of the table no sender can reach it, so its final drain sees everything that was
// sent and the sockets can be closed after the join.
void CNetAsyncEngine::ReleaseAsyncThread(int index)
{
    if (index >= MAX_WORKERS || index < -1) return;
    Worker* taken[MAX_WORKERS] = {nullptr};
    {
        // Taken out of the table under the lock; stopped and joined outside it
        // so that a worker's handler may still deliver to other workers.
        std::lock_guard<std::mutex> lock(m_WorkerMutex);
        for (int i = 0; i < MAX_WORKERS; ++i) {
            if (index != -1 && i != index) continue;
            taken[i] = m_Workers[i];
            m_Workers[i] = nullptr;
        }
    }
    for (Worker* worker : taken) {
        if (worker == nullptr) continue;
        worker->stop.store(true);
        if (worker->thread.joinable()) {
            if (worker->thread.get_id() == std::this_thread::get_id()) {
                // Released from its own handler: the thread ends by itself and
                // cleans up after its loop.
                worker->selfReleased.store(true);
                worker->thread.detach();
                // The thread still uses the worker and its sockets, so both must be left alone
                // here.
                continue;
            }
            worker->thread.join();
        }
        close(worker->readFd);
        close(worker->writeFd);
        delete worker;
    }
}

// Sends the address of a new record, not its contents. The lock is held for the whole send, so
// that bytes of two pointers cannot mix and the worker cannot be released meanwhile. On 0 the
// worker owns the record; -1 means it was not delivered.
int CNetAsyncEngine::DeliverAsyncMessage(int index, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                         uint32_t p5, uint32_t p6, const void* data, uint32_t length)
{
    if (index < 0 || index >= MAX_WORKERS) return -1;
    std::lock_guard<std::mutex> lock(m_WorkerMutex);
    Worker* worker = m_Workers[index];
    if (worker == nullptr || worker->broken) return -1;
    ASYNC_MSG_ITEM* item = NewAsyncMsgItem(kind, p1, p2, p3, p4, p5, p6, data, length);
    if (item == nullptr) return -1;

    // The record's address travels inside the process only. A full socket
    // pair gets a short grace period before the message is given up.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&item);
    size_t sent = 0;
    int waits = 0;
    while (sent < sizeof(item)) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t n = send(worker->writeFd, bytes + sent, sizeof(item) - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // At most 20 waits of 10 ms each, so about 200 ms before the send is given up.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 20) {
            struct pollfd pfd {worker->writeFd, POLLOUT, 0};
            poll(&pfd, 1, 10);
            ++waits;
            continue;
        }
        break;
    }
    if (sent == sizeof(item)) return 0;
    // No byte has left, so the worker cannot know the address and the record may still be freed.
    if (sent == 0) {
        FreeAsyncMsgItem(item);
        return -1;
    }
    // A torn pointer would leave the stream misaligned: finish it within a few
    // seconds, or give the worker's stream up for good.
    for (int tries = 0; sent < sizeof(item) && tries < 50; ++tries) {
        struct pollfd pfd {worker->writeFd, POLLOUT, 0};
        if (poll(&pfd, 1, 100) < 0 && errno != EINTR) break;
        ssize_t n = send(worker->writeFd, bytes + sent, sizeof(item) - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    if (sent == sizeof(item)) return 0;
    // Part of the pointer may be read by the worker, so the record cannot be
    // freed safely; it is left to the process.
    worker->broken = true;
    return -1;
}

// Thread body of one worker: receives record addresses, hands each record to the owner's
// OnAsyncMessage and frees it, even when the handler throws. After a stop it drains the socket
// pair, and after a self-release it also disposes of the worker.
void CNetAsyncEngine::AsyncThreadProc(Worker* w)
{
    auto receive = [w](int flags) -> ASYNC_MSG_ITEM* {
        // Loops until a whole pointer record arrived (or nothing more comes).
        while (w->partialLen < sizeof(w->partial)) {
            ssize_t n = recv(w->readFd, w->partial + w->partialLen, sizeof(w->partial) - w->partialLen, flags);
            if (n > 0) {
                w->partialLen += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return nullptr;  // time-out, error or closed
        }
        ASYNC_MSG_ITEM* item = nullptr;
        std::memcpy(&item, w->partial, sizeof(item));
        w->partialLen = 0;
        return item;
    };

    while (!w->stop.load()) {
        ASYNC_MSG_ITEM* item = receive(0);
        if (item != nullptr) {
            ItemPtr owned(item);
            const uint32_t before = w->burst++;
            try {
                w->owner->OnAsyncMessage(w->index, item->dwKind, item->dwParam1, item->dwParam2, item->dwParam3,
                                         item->dwParam4, item->dwParam5, item->dwParam6, item->lpData,
                                         item->dwDataLen, w->userData);
            } catch (...) {
            }
            // Records go on without a pause until the burst limit is used up. The count is
            // compared as it was before this record, so with a limit of N the 1 ms pause comes
            // after N + 1 records. A receive that brings nothing also resets the burst.
            if (before < static_cast<uint32_t>(BURST_LIMIT)) continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w->burst = 0;
    }
    // Records still in the socket pair are freed without being handled.
    while (ASYNC_MSG_ITEM* left = receive(MSG_DONTWAIT)) FreeAsyncMsgItem(left);
    if (w->selfReleased.load()) {
        // Detached by its own handler: nobody else cleans up.
        close(w->readFd);
        close(w->writeFd);
        delete w;
    }
}

// ---------------------------------------------------------------------------
// CondTimedWaitMs
// ---------------------------------------------------------------------------

struct timespec CondDeadline(const struct timeval& now, uint32_t milliseconds)
{
    struct timespec ts {};
    int64_t nsec = static_cast<int64_t>(milliseconds % 1000) * 1000000 + static_cast<int64_t>(now.tv_usec) * 1000;
    int64_t sec = static_cast<int64_t>(now.tv_sec) + milliseconds / 1000;
    if (nsec >= 1000000000) {
        sec += nsec / 1000000000;
        nsec %= 1000000000;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}

// The caller must hold the mutex, as for pthread_cond_timedwait, whose result is returned: 0 when
// woken, ETIMEDOUT when the time is up. A wake-up can be spurious, so the condition has to be
// tested again. The deadline is wall-clock time, which fits condition variables with the default
// clock.
int CondTimedWaitMs(pthread_cond_t* cond, pthread_mutex_t* mutex, uint32_t milliseconds)
{
    if (cond == nullptr || mutex == nullptr) return EINVAL;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct timespec deadline = CondDeadline(now, milliseconds);
    return pthread_cond_timedwait(cond, mutex, &deadline);
}
