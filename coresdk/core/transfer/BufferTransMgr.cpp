/*
 * Runs the outgoing and incoming buffer and file transfers, kept in one map by GUID and looked up
 * by source user and task id. Local calls create a sending task and send its request; received
 * packets are queued and handled one after another on worker 0. A file needs two requests: the
 * receiver's FILE_ACCEPTED triggers the buffer request, whose ACCEPTED and RANGE answers set the
 * blocks going. A manager thread drives the task timers about every 10 ms, shares the rate limit
 * and posts ended tasks for removal. m_mapMutex guards the map, the id counter and the folder
 * settings; each task has a recursive mutex of its own.
 */
#include "coresdk/core/transfer/BufferTransMgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// FindTask takes this value as the local user's own id, RemoveUserTasks as a match for every task.
constexpr uint32_t kLocalUser = 0xFFFFFFFFu;

// Packet fields lie at odd offsets such as 5 and 13, so they are copied out instead of being read
// through a cast pointer.
uint32_t U32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t U64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A whole transfer packet of this sub-type and at least fixed bytes.
bool WholePacket(const uint8_t* pack, uint32_t length, uint8_t subType, uint32_t fixed)
{
    // The 16-bit field at offset 3 counts the bytes after the 5-byte head: a 45-byte packet
    // carries 40 there. The length tests come first so that the head is present before it is read.
    return pack != nullptr && length >= 5 && length >= fixed && pack[1] == 3 && pack[2] == subType &&
           5u + U16(pack + 3) == length;
}

bool MustArrive(uint32_t kind)
{
    // Results and removals are not repeated by anyone if they get lost, so PostTransWork keeps
    // these kinds for another try.
    return kind == TRANS_WORK_BUFFER_DONE || kind == TRANS_WORK_FILE_DONE || kind == TRANS_WORK_REMOVE_TASK;
}

}  // namespace

CBufferTransMgr::CBufferTransMgr(IBufferTransInterface* iface) : m_interface(iface)
{
    std::srand(GetTickCount());
    // Task ids continue from this random start. A receiver knows a task by source user and id, so
    // ids that began at the same number on each start would meet older tasks there.
    m_taskCounter = static_cast<uint32_t>(std::rand());
}

CBufferTransMgr::~CBufferTransMgr()
{
    // The manager thread uses this object, so it has to be joined before the members go away.
    Stop();
    ReleaseAsyncThread(-1);
}

void CBufferTransMgr::Start()
{
    // The exchange makes a second Start without a Stop do nothing. Worker 0 is created before the
    // thread because the thread's loop posts work to it.
    if (m_running.exchange(true)) return;
    CreateAsyncThread(0, this);
    m_thread = std::thread([this] { TransThreadLoop(); });
}

void CBufferTransMgr::Stop()
{
    // The flag is cleared first so that the loop ends and the join returns. The tasks are removed
    // after the join, when the loop can no longer be using them, and only if the manager was
    // running, so a repeated Stop skips that step.
    const bool was = m_running.exchange(false);
    ReleaseAsyncThread(0);
    if (m_thread.joinable()) m_thread.join();
    if (was) RemoveUserTasks(kLocalUser);
}

void CBufferTransMgr::SetTransFolder(const char* folder)
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    // Only tasks created from now on get the new folder, since NewTask copies it into the task.
    m_transFolder = folder ? folder : "";
}

void CBufferTransMgr::SetRateLimit(uint32_t bitsPerSecond)
{
    // 0 passes unchanged and means no limit; any other value below the minimum is raised to it.
    if (bitsPerSecond > 0 && bitsPerSecond < TRANS_MIN_BITRATE) bitsPerSecond = TRANS_MIN_BITRATE;
    m_rateLimit = bitsPerSecond;
    if (m_log) m_log->LogDebugInfo("Invoke\tSetSDKOption(DOVC_SO_NETWORK_TRANSBUFMAXBITRATE=%dkbps)", bitsPerSecond / 1000);
}

// The task is not in the map yet: the caller either passes it to AddTask or calls Release on it.
// Returns null when memory runs out.
sp<CBufferTransTask> CBufferTransMgr::NewTask()
{
    sp<CBufferTransTask> task = new (std::nothrow) CBufferTransTask();
    if (task == nullptr) return nullptr;
    task->m_guid = NewGuid();
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        task->m_transFolder = m_transFolder;
    }
    task->m_localUserId = m_localUserId;
    task->m_log = m_log;
    task->m_taskLog = m_taskLog;
    task->m_interface = m_interface;
    task->m_owner = this;
    task->m_longMode = m_longMode;
    return task;
}

void CBufferTransMgr::AddTask(const sp<CBufferTransTask>& task)
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    m_tasks[task->m_guid] = task;
}

std::vector<sp<CBufferTransTask>> CBufferTransMgr::CopyTasks()
{
    // The copy holds a reference to each task, so callers can lock and use the tasks without
    // holding the map lock, even if one is taken out of the map meanwhile.
    std::lock_guard<std::mutex> lock(m_mapMutex);
    std::vector<sp<CBufferTransTask>> out;
    out.reserve(m_tasks.size());
    for (const auto& kv : m_tasks) out.push_back(kv.second);
    return out;
}

size_t CBufferTransMgr::TaskCount()
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    return m_tasks.size();
}

sp<CBufferTransTask> CBufferTransMgr::FindTask(uint32_t srcUserId, uint32_t taskId)
{
    // The map is ordered by GUID, so a search by user and id has to walk through it. Tasks sent
    // from here are stored under the real local id, hence the replacement.
    if (srcUserId == kLocalUser) srcUserId = m_localUserId;
    std::lock_guard<std::mutex> lock(m_mapMutex);
    for (const auto& kv : m_tasks)
        if (kv.second->m_srcUserId == srcUserId && kv.second->m_taskId == taskId) return kv.second;
    return nullptr;
}

void CBufferTransMgr::RemoveTask(const GUID& guid)
{
    sp<CBufferTransTask> task;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        auto it = m_tasks.find(guid);
        if (it == m_tasks.end()) return;
        // This reference keeps the task alive past the erase. Release then runs after the map lock
        // is dropped, so the locks it may take are not nested inside m_mapMutex.
        task = it->second;
        m_tasks.erase(it);
    }
    task->Release();
}

void CBufferTransMgr::RemoveUserTasks(uint32_t userId)
{
    // Matching tasks are first moved out of the map under the lock and released afterwards, for
    // the same reason as in RemoveTask. A user matches as source or as target.
    std::vector<sp<CBufferTransTask>> taken;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        for (auto it = m_tasks.begin(); it != m_tasks.end();) {
            if (userId == kLocalUser || it->second->m_srcUserId == userId || it->second->m_dstUserId == userId) {
                taken.push_back(it->second);
                it = m_tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : taken) t->Release();
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

int CBufferTransMgr::TransBufferEx(uint32_t userId, const uint8_t* data, uint32_t length, uint32_t wParam,
                                   uint32_t lParam, uint32_t* taskId)
{
    if (data == nullptr || length == 0) return TRANS_ERR_BAD_ARGUMENT;
    if (userId == m_localUserId) return TRANS_ERR_SELF;
    sp<CBufferTransTask> task = NewTask();
    if (task == nullptr) return -1;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        // Several threads may start transfers at once, so the counter is raised under the lock and
        // each gets its own id.
        id = ++m_taskCounter;
    }
    const int r = task->InitSendTask(id, userId, data, length, wParam, lParam, 0, nullptr);
    if (r != 0) {
        // The task never reached the map, so nobody else would release it.
        task->Release();
        return r;
    }
    // In the map before the request leaves: the answer may come back at once.
    AddTask(task);
    task->SendTransRequest();
    if (taskId) *taskId = id;
    return 0;
}

int CBufferTransMgr::TransFile(uint32_t userId, const char* path, uint32_t wParam, uint32_t lParam, uint32_t,
                               uint32_t* taskId)
{
    if (path == nullptr) return TRANS_ERR_FILE;
    if (userId == m_localUserId) return TRANS_ERR_SELF;
    std::string utf8;
    // The caller's path is GB18030 while the file system is addressed in UTF-8. The converted text
    // is used only to open the file; the task keeps the original bytes.
    if (!Gb18030PathToUtf8(path, utf8)) return TRANS_ERR_FILE;
    FILE* f = std::fopen(utf8.c_str(), "rb");
    if (f == nullptr) return TRANS_ERR_FILE;
    struct stat st{};
    // The open file is examined, not the path, so size and type belong to the very file that will
    // be read. Directories and devices are refused.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return TRANS_ERR_FILE;
    }
    if (st.st_size == 0) {
        std::fclose(f);
        return TRANS_ERR_EMPTY_FILE;
    }
    sp<CBufferTransTask> task = NewTask();
    if (task == nullptr) {
        std::fclose(f);
        return -1;
    }
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        id = ++m_taskCounter;
    }
    const int r = task->InitSendTask(id, userId, nullptr, static_cast<uint64_t>(st.st_size), wParam, lParam,
                                     TRANS_FLAG_LENGTH64, f);
    if (r != 0) {
        // After a failed InitSendTask the file still belongs to this function and is closed here;
        // after success it stays with the task.
        std::fclose(f);
        task->Release();
        return r;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        task->m_fileTime = static_cast<uint32_t>(st.st_mtime);
        // "/home/a/b.txt" gives the name "b.txt". Searching the GB18030 bytes works because '/'
        // (0x2F) never occurs inside a multi-byte character of that encoding.
        const char* slash = std::strrchr(path, '/');
        task->m_fileName = slash ? slash + 1 : path;
        task->m_sourcePath = path;
    }
    // Name, time and path are filled in before this, because other threads can see the task from
    // here on. Only the file request leaves now; SendTransRequest follows when HandleTaskStatus
    // gets FILE_ACCEPTED.
    AddTask(task);
    task->SendFileRequest();
    if (taskId) *taskId = id;
    return 0;
}

int CBufferTransMgr::QueryTransTaskInfo(uint32_t userId, uint32_t taskId, uint32_t type, void* buffer, uint32_t size)
{
    sp<CBufferTransTask> task = FindTask(userId, taskId);
    // The first search finds a task received from userId, this one a task sent from here. When
    // both exist with the same id, the received one wins.
    if (task == nullptr) task = FindTask(kLocalUser, taskId);
    if (task != nullptr) return task->GetTaskInfo(type, buffer, size);
    // Without a task only type 4 is served, and there the buffer is input: it sets the default
    // save path.
    if (type != 4) return TRANS_ERR_NO_TASK;
    if (buffer == nullptr) return TRANS_ERR_BAD_ARGUMENT;
    const char* text = static_cast<const char*>(buffer);
    // size must not count the terminating zero. "/tmp/a.bin" is accepted with size 10 and refused
    // with 11, as a zero byte inside the given size is an error.
    if (strnlen(text, size) != size) return TRANS_ERR_BAD_ARGUMENT;
    std::string path(text, size);
    const size_t slash = path.rfind('/');
    std::string utf8;
    // Only the folder part has to exist: for "/tmp/a.bin" that is "/tmp/", and without a slash the
    // current folder is tested. The whole path is then stored, still in GB18030.
    if (!Gb18030PathToUtf8(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(), utf8) ||
        !IsDirectoryExist(utf8.c_str()))
        return TRANS_ERR_FILE;
    std::lock_guard<std::mutex> lock(m_mapMutex);
    m_defaultSavePath = path;
    return 0;
}

int CBufferTransMgr::CancelTransTask(uint32_t userId, uint32_t taskId)
{
    sp<CBufferTransTask> task = FindTask(userId, taskId);
    // Searched in the same order as in QueryTransTaskInfo, received tasks before sent ones.
    if (task == nullptr) task = FindTask(kLocalUser, taskId);
    if (task == nullptr) return TRANS_ERR_NO_TASK;
    task->Cancel();
    return 0;
}

// ---------------------------------------------------------------------------
// Worker 0
// ---------------------------------------------------------------------------

void CBufferTransMgr::QueuePacket(uint32_t kind, const uint8_t* pack, uint32_t length)
{
    // The head must be present and the declared length must fit the received bytes. Surplus bytes
    // are cut off below: a 60-byte buffer that declares 40 is queued as 45 bytes, so the handlers'
    // exact length tests see the packet alone.
    if (pack == nullptr || length < 5 || 5u + U16(pack + 3) > length) {
        if (m_log) m_log->LogDebugInfo("trans message dropped: bad length %u", length);
        return;
    }
    DeliverAsyncMessage(0, kind, 0, 0, 0, 0, 0, 0, pack, 5u + U16(pack + 3));
}

void CBufferTransMgr::OnRecvNewTask(uint32_t, const uint8_t* pack, uint32_t length) { QueuePacket(TRANS_WORK_NEW_TASK, pack, length); }
void CBufferTransMgr::OnRecvTaskData(uint32_t, const uint8_t* pack, uint32_t length) { QueuePacket(TRANS_WORK_TASK_DATA, pack, length); }
void CBufferTransMgr::OnRecvResendRequest(uint32_t, const uint8_t* pack, uint32_t length) { QueuePacket(TRANS_WORK_RESEND, pack, length); }
void CBufferTransMgr::OnRecvTaskStatus(uint32_t, const uint8_t* pack, uint32_t length) { QueuePacket(TRANS_WORK_TASK_CTRL, pack, length); }
void CBufferTransMgr::OnRecvFileTask(uint32_t, const uint8_t* pack, uint32_t length) { QueuePacket(TRANS_WORK_FILE_TASK, pack, length); }

void CBufferTransMgr::CancelUserTasks(uint32_t userId)
{
    // Normally done on worker 0, in turn with the packets. The tasks are removed on the calling
    // thread only if posting fails and there is no worker 0.
    if (DeliverAsyncMessage(0, TRANS_WORK_REMOVE_USER, userId, 0, 0, 0, 0, 0, nullptr, 0) != 0 &&
        !HasWorker(0))
        RemoveUserTasks(userId);
}

void CBufferTransMgr::PostTransWork(TRANS_WORK_ITEM&& item)
{
    // Work that arises on worker 0 itself goes to m_selfQueue, which OnAsyncMessage empties before
    // it returns. Only the worker touches that queue, so it needs no lock.
    if (std::this_thread::get_id() == m_workerThread.load()) {
        m_selfQueue.push_back(std::move(item));
        return;
    }
    if (DeliverAsyncMessage(0, item.kind, item.p[0], item.p[1], item.p[2], item.p[3], item.p[4], item.p[5],
                            item.data.data(), static_cast<uint32_t>(item.data.size())) == 0)
        return;
    // A failed post leaves the item intact. Results and removals wait in m_pending for the next
    // pass of the manager thread; the other kinds are dropped.
    if (MustArrive(item.kind) && HasWorker(0)) {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pending.push_back(std::move(item));
    }
}

void CBufferTransMgr::RetryPending()
{
    std::deque<TRANS_WORK_ITEM> items;
    {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        // The list is swapped out first because PostTransWork locks m_pendingMutex again when a
        // post fails. Items that fail once more land in the fresh list and wait for the next pass
        // instead of looping here.
        items.swap(m_pending);
    }
    for (auto& it : items) PostTransWork(std::move(it));
}

void CBufferTransMgr::OnAsyncMessage(int, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                                     uint32_t p5, uint32_t p6, const char* data, uint32_t length, void*)
{
    // PostTransWork compares its caller with this id, so it has to be set before the first item is
    // handled.
    m_workerThread = std::this_thread::get_id();
    const uint32_t p[6] = {p1, p2, p3, p4, p5, p6};
    HandleWork(kind, p, reinterpret_cast<const uint8_t*>(data), length);
    while (!m_selfQueue.empty()) {
        // Moved out before it is handled, since handling it may append more items; the loop runs
        // until none are left.
        TRANS_WORK_ITEM item = std::move(m_selfQueue.front());
        m_selfQueue.pop_front();
        HandleWork(item.kind, item.p, item.data.data(), static_cast<uint32_t>(item.data.size()));
    }
}

void CBufferTransMgr::HandleWork(uint32_t kind, const uint32_t* p, const uint8_t* data, uint32_t length)
{
    if (m_interface == nullptr) return;
    switch (kind) {
    case TRANS_WORK_SEND_DATA:
        if (data) m_interface->SendTransData(data, length, p[0]);
        break;
    case TRANS_WORK_SEND_CMD:
        if (data) m_interface->SendTransCmd(data, length, p[0]);
        break;
    case TRANS_WORK_BUFFER_DONE:
        m_interface->OnTransBufferEx(p[0], data, length, p[1], p[2], p[3], p[4], p[5]);
        break;
    case TRANS_WORK_FILE_DONE: {
        // The record travels as plain bytes, so its size is checked, and it is copied into an
        // aligned structure before use.
        if (data == nullptr || length != sizeof(TRANS_FILE_DONE_RECORD)) break;
        TRANS_FILE_DONE_RECORD rec;
        std::memcpy(&rec, data, sizeof(rec));
        // The callback gets both arrays as C strings, so the last byte of each is set to zero in
        // case the text fills it.
        rec.fileName[sizeof(rec.fileName) - 1] = '\0';
        rec.path[sizeof(rec.path) - 1] = '\0';
        m_interface->OnTransFile(rec.userId, rec.fileName, rec.path, rec.length, rec.wParam, rec.lParam, rec.flags,
                                 rec.taskId);
        break;
    }
    case TRANS_WORK_NEW_TASK: HandleNewTask(data, length); break;
    case TRANS_WORK_TASK_DATA: HandleTaskData(data, length); break;
    case TRANS_WORK_RESEND: HandleResendRequest(data, length); break;
    case TRANS_WORK_TASK_CTRL: HandleTaskStatus(data, length); break;
    case TRANS_WORK_FILE_TASK: HandleFileTask(data, length); break;
    case TRANS_WORK_REMOVE_USER: RemoveUserTasks(p[0]); break;
    case TRANS_WORK_REMOVE_TASK:
        if (data != nullptr && length == sizeof(GUID)) {
            GUID g;
            std::memcpy(&g, data, sizeof(g));
            RemoveTask(g);
        }
        break;
    default: break;
    }
}

void CBufferTransMgr::SendCtrlTo(uint32_t userId, uint32_t taskId, uint8_t code, uint32_t p1, uint32_t p2)
{
    // The packet is allocated by BuildTransTaskCtrl and has to be given back after sending. On
    // this path HandleWork has already ruled out a null m_interface.
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    if (!CProtocolBase::BuildTransTaskCtrl(m_localUserId, userId, taskId, code, p1, p2, &pack, &len)) return;
    m_interface->SendTransCmd(pack, len, userId);
    CProtocolBase::ReleasePackBuf(pack);
}

void CBufferTransMgr::HandleNewTask(const uint8_t* pack, uint32_t length)
{
    if (!WholePacket(pack, length, 113, 45) || length != 45) {
        if (m_log) m_log->LogDebugInfo("trans buffer request dropped: length %u", length);
        return;
    }
    const uint32_t src = U32(pack + 5), dst = U32(pack + 9), id = U32(pack + 13), flags = U32(pack + 21);
    // Requests meant for another user, or naming the local user as their source, are ignored
    // without an answer.
    if (dst != m_localUserId || src == m_localUserId) return;
    // The flag selects the 64-bit length at offset 37; otherwise the 32-bit one at offset 17
    // counts.
    const uint64_t len = (flags & TRANS_FLAG_LENGTH64) ? U64(pack + 37) : U32(pack + 17);
    sp<CBufferTransTask> task = FindTask(src, id);
    bool reused = false;
    if (task != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        // For a file, HandleFileTask has already created the task and opened its file, and this
        // second request completes it. Any other task with the same source and id is replaced by a
        // new one.
        reused = task->IsFileTask() && task->m_file != nullptr && task->m_state == TRANS_STATE_WAITING;
    }
    if (!reused) {
        if (task != nullptr) RemoveTask(task->m_guid);
        task = NewTask();
        if (task == nullptr) return;
    }
    const int r = task->InitRecvBuffer(src, dst, id, flags, len, U32(pack + 25), U32(pack + 29), U32(pack + 33));
    if (r != 0) {
        SendCtrlTo(src, id, TRANS_CTRL_REFUSED, 0, 0);
        // A reused task is in the map and must be taken out of it, while a new one was never added
        // and only needs its release.
        if (reused) RemoveTask(task->m_guid);
        else task->Release();
        return;
    }
    if (!reused) AddTask(task);
    SendCtrlTo(src, id, TRANS_CTRL_ACCEPTED, 0, 0);
    uint32_t first = 0, last = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        // A task that already holds blocks asks only for the rest. Both ends are included: if
        // FirstMissingBlock gives 4 of 10 blocks, the range sent is 4 to 9.
        first = task->m_doneBlocks > 0 ? task->FirstMissingBlock() : 0;
        last = task->m_blockCount - 1;
    }
    SendCtrlTo(src, id, TRANS_CTRL_RANGE, first, last);
}

void CBufferTransMgr::HandleFileTask(const uint8_t* pack, uint32_t length)
{
    // The file name follows the 64 fixed bytes, so a 5-byte name makes a packet of 69 bytes. Names
    // over 255 bytes are refused.
    if (!WholePacket(pack, length, 117, 64) || length != 64u + U16(pack + 62) || U16(pack + 62) > 255) {
        if (m_log) m_log->LogDebugInfo("trans file request dropped: length %u", length);
        return;
    }
    const uint32_t src = U32(pack + 5), dst = U32(pack + 9), id = U32(pack + 13), flags = U32(pack + 17);
    if (dst != m_localUserId || src == m_localUserId) return;
    const uint64_t len = (flags & TRANS_FLAG_LENGTH64) ? U64(pack + 25) : U32(pack + 21);
    char check[24] = {0};
    // 23 bytes go into 24 zeroed ones, so the text is always terminated.
    std::memcpy(check, pack + 35, 23);
    // A repeated file request starts over: the older task with this source and id is removed
    // before the new one is set up.
    if (sp<CBufferTransTask> old = FindTask(src, id); old != nullptr) RemoveTask(old->m_guid);
    sp<CBufferTransTask> task = NewTask();
    if (task == nullptr) return;
    const int r = task->InitRecvFile(src, dst, id, flags, len, U32(pack + 58), check,
                                     reinterpret_cast<const char*>(pack + 64), U16(pack + 62));
    if (r != 0) {
        task->Release();
        SendCtrlTo(src, id, TRANS_CTRL_REFUSED, 0, 0);
        return;
    }
    AddTask(task);
    SendCtrlTo(src, id, TRANS_CTRL_FILE_ACCEPTED, 0, 0);
}

void CBufferTransMgr::HandleTaskData(const uint8_t* pack, uint32_t length)
{
    // A short block (3/114) comes in this layout, keeps its sub-type and has
    // no checksum: it is stored unchecked.
    const bool shortForm = pack != nullptr && length >= 3 && pack[2] == 114;
    // The block's own length at offset 26 must fill the packet exactly. 1000 data bytes make 1028
    // in all, with 1023 in the head's length field.
    if (!WholePacket(pack, length, shortForm ? 114 : 118, 28) || length != 28u + U16(pack + 26)) {
        if (m_log) m_log->LogDebugInfo("trans data block dropped: length %u", length);
        return;
    }
    const uint32_t src = U32(pack + 5);
    if (src == m_localUserId) return;
    sp<CBufferTransTask> task = FindTask(src, U32(pack + 13));
    if (task == nullptr) return;
    task->StoreBlock(U32(pack + 17), shortForm ? 2 : pack[21], U32(pack + 22), pack + 28, U16(pack + 26));
}

void CBufferTransMgr::HandleResendRequest(const uint8_t* pack, uint32_t length)
{
    if (!WholePacket(pack, length, 115, 19)) return;
    const uint32_t count = U16(pack + 17);
    // 350 entries are the most one list may hold, which makes the longest packet 19 + 4 * 350 =
    // 1419 bytes.
    if (count > 350 || length != 19u + 4u * count) {
        if (m_log) m_log->LogDebugInfo("trans block list dropped: length %u, count %u", length, count);
        return;
    }
    // The list asks for blocks of a task sent from here, so it is looked up under the local user;
    // below, only its target may ask.
    sp<CBufferTransTask> task = FindTask(kLocalUser, U32(pack + 13));
    if (task == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        if (task->m_dstUserId != U32(pack + 5)) return;
    }
    std::vector<uint32_t> indexes(count);
    for (uint32_t i = 0; i < count; ++i) indexes[i] = U32(pack + 19 + 4 * i);
    task->AddResendBlocks(indexes.data(), count);
}

void CBufferTransMgr::HandleTaskStatus(const uint8_t* pack, uint32_t length)
{
    if (!WholePacket(pack, length, 116, 26) || length != 26) {
        if (m_log) m_log->LogDebugInfo("trans task control dropped: length %u", length);
        return;
    }
    const uint32_t sender = U32(pack + 5), id = U32(pack + 13), p1 = U32(pack + 18), p2 = U32(pack + 22);
    const uint8_t code = pack[17];
    if (sender == m_localUserId) return;
    // These two codes come from the side that sends the data, so the task is stored here under
    // that user as its source. The other codes answer a task of the local user.
    const bool fromSender = code == TRANS_CTRL_SENT_ALL || code == TRANS_CTRL_CANCELLED;
    sp<CBufferTransTask> task = FindTask(fromSender ? sender : kLocalUser, id);
    if (task == nullptr) return;
    // Controls of a task we send count only from its target.
    if (!fromSender) {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        if (task->m_dstUserId != sender) return;
    }
    switch (code) {
    case TRANS_CTRL_ACCEPTED:
        task->SetStatus(TRANS_STATE_TRANSFERRING);
        // A new sending task starts within its share of the limit, not at
        // the start rate until the next second's share.
        ShareRateLimit(CopyTasks());
        break;
    case TRANS_CTRL_SENT_ALL: task->CheckRecvComplete(); break;
    case TRANS_CTRL_FINISHED: task->SetStatus(TRANS_STATE_FINISHED); break;
    case TRANS_CTRL_CANCELLED: task->SetStatus(TRANS_STATE_CANCELLED); break;
    case TRANS_CTRL_REFUSED: task->SetStatus(TRANS_STATE_REFUSED); break;
    case TRANS_CTRL_FILE_ACCEPTED: task->SendTransRequest(); break;
    case TRANS_CTRL_STOPPED: task->SetStatus(TRANS_STATE_STOPPED); break;
    case TRANS_CTRL_REPORT: task->OnRecvReport(p1, p2); break;
    case TRANS_CTRL_RANGE: task->AddSendRange(p1, p2); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Manager thread and link bursts
// ---------------------------------------------------------------------------

void CBufferTransMgr::OnUserLinkReady(uint32_t userId)
{
    const uint32_t local = m_localUserId;
    for (const sp<CBufferTransTask>& task : CopyTasks()) {
        std::lock_guard<std::recursive_mutex> lock(task->m_mutex);
        // Only running tasks from the local user to the user of this link get a burst.
        if (task->m_state != TRANS_STATE_TRANSFERRING || task->m_srcUserId != local || task->m_dstUserId != userId)
            continue;
        uint32_t rate = task->m_rateCap;
        // A task without a share yet takes the full limit for now; ShareRateLimit replaces that by
        // its part.
        if (rate == 0) {
            rate = m_rateLimit;
            task->m_rateCap = rate;
        }
        // Still 0 means that no limit is set, so the burst has a fixed size and no minimum
        // interval.
        if (rate == 0) {
            task->SendBlocks(100, true);
            continue;
        }
        uint32_t n = 0, interval = 0;
        CBufferTransTask::BurstForRate(rate, &n, &interval);
        const uint32_t now = GetTickCount();
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFFB to 5 it
        // gives 10.
        if (now - task->m_lastBurstTime >= interval) {
            task->m_linkBurstTime = now;
            task->SendBlocks(n, true);
        }
    }
}

void CBufferTransMgr::ShareRateLimit(const std::vector<sp<CBufferTransTask>>& tasks)
{
    const uint32_t limit = m_rateLimit;
    if (limit == 0) return;
    const uint32_t local = m_localUserId;
    // The plain pointers stay valid because the caller's list holds a reference to each task until
    // this function returns.
    std::vector<CBufferTransTask*> sending;
    for (const auto& t : tasks) {
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        if (t->m_state == TRANS_STATE_TRANSFERRING && t->m_srcUserId == local) sending.push_back(t.get());
    }
    if (sending.empty()) return;
    // The tasks are counted in a first pass because the share depends on their number: a limit of
    // 3000000 with three senders gives 1000000 each. A delivery rate of 0 then becomes 500000, one
    // of 1500000 drops to 1000000, and one of 800000 stays.
    const uint32_t share = limit / static_cast<uint32_t>(sending.size());
    for (CBufferTransTask* t : sending) {
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        t->m_rateCap = share;
        if (t->m_deliverRate == 0) t->m_deliverRate = share / 2;
        else if (share < t->m_deliverRate) t->m_deliverRate = share;
    }
}

void CBufferTransMgr::TransThreadLoop()
{
    while (m_running) {
        RetryPending();
        const std::vector<sp<CBufferTransTask>> tasks = CopyTasks();
        const uint32_t now = GetTickCount();
        const uint32_t local = m_localUserId;
        // True on the first pass in a new second, so the shares follow tasks that have started or
        // ended since.
        if (now / 1000 != m_lastSecond) {
            m_lastSecond = now / 1000;
            ShareRateLimit(tasks);
        }
        for (const auto& t : tasks) {
            uint32_t state, src;
            {
                // State and source are read together under the lock, which is dropped again before
                // the timers run.
                std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
                state = t->m_state;
                src = t->m_srcUserId;
            }
            if (state < TRANS_STATE_FINISHED) {
                if (src == local) t->OnSendTimer();
                else t->OnRecvTimer();
            } else {
                std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
                // Ended tasks stay for more than 60 s after their last activity and can still be
                // queried. The clock is read again under the lock: if m_lastActivity were later
                // than the older now, the unsigned difference would wrap to a huge value and
                // remove the task too early.
                if (!t->m_removalPosted && GetTickCount() - t->m_lastActivity > 60000) {
                    // Set at once so that the following passes don't post the removal again while
                    // it waits for worker 0.
                    t->m_removalPosted = true;
                    TRANS_WORK_ITEM item;
                    item.kind = TRANS_WORK_REMOVE_TASK;
                    const uint8_t* g = reinterpret_cast<const uint8_t*>(&t->m_guid);
                    // The item carries the GUID bytes, not a pointer, so a task that is already
                    // gone when the work runs is simply not found.
                    item.data.assign(g, g + sizeof(GUID));
                    PostTransWork(std::move(item));
                }
            }
        }
        LogTaskStatus(tasks);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CBufferTransMgr::LogTaskStatus(const std::vector<sp<CBufferTransTask>>& tasks)
{
    if (!m_taskLog || m_log == nullptr) return;
    const uint32_t now = GetTickCount();
    // Called on each pass, but it writes at most once per second.
    if (now - m_lastStatusLog < 1000) return;
    m_lastStatusLog = now;
    for (const auto& t : tasks) {
        std::lock_guard<std::recursive_mutex> lock(t->m_mutex);
        m_log->LogDebugInfo("Trans Task Status: srcUserId:%d, tarUserId:%d, TaskId:%d, Status:%d, Bitrate:%dkbps",
                            t->m_srcUserId, t->m_dstUserId, t->m_taskId, t->m_state, t->m_measuredRate / 1000);
    }
}
