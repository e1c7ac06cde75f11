// Life of the manager, user buffers, intake, loss detection, the own resend
// requests, sweeps and the loss/resend thread.
#include "coresdk/media/stream/StreamBufferMgr.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "platform/core/autorelease.h"

namespace {

// Used by both sweeps: for a frame since its last stored packet, for a loss record since its last
// request.
constexpr uint32_t kFrameKeepMs = 6000;
constexpr uint32_t kSweepMs = 1000;
constexpr uint32_t kPoolIdleMs = 60000;
constexpr uint32_t kWindowJump = 11;
// Counted for each packet slot, not for each frame; a request for a whole frame uses slot 0 for
// its count.
constexpr uint32_t kMaxTries = 5;
// As fromUserId this value turns off the sender check in OnReceiveMediaPacket.
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// At file scope, so the managers of the process share one trimming clock. The flag tells a stamp
// of 0 from no stamp yet.
std::atomic<bool> g_bPoolStamped{false};
std::atomic<uint32_t> g_dwPoolStamp{0};

// Unsigned subtraction survives the wrap of the tick: now 5 and then 0xFFFFFFFE give 7.
uint32_t Elapsed(uint32_t now, uint32_t then) { return now - then; }

// Audio and video number their frames separately, so the kind goes in the upper half: video 5 is
// 0x200000005, audio 5 is 0x400000005.
uint64_t FrameKey(uint32_t kind, uint32_t seq) { return (static_cast<uint64_t>(kind) << 32) | seq; }

}  // namespace

// Makes a new or pooled buffer blank for its next user. The list heads are overwritten, not freed,
// so ReleaseItemContents must have emptied a reused buffer before, or its records would leak.
void CStreamBufferItem::Reset()
{
    m_bRemoved = false;
    m_iUserId = -1;
    m_dwUserFlags = 0;
    m_pFrames = nullptr;
    m_FrameIndex.clear();
    m_pLossList = nullptr;
    m_PendingMap.clear();
    m_dwPendingSweep = m_dwLossSweep = m_dwFrameSweep = 0;
    // -1 stands for no sequence yet; 0 could not, since a stream may begin at 0.
    m_iVideoFirst = m_iVideoLast = m_iAudioFirst = m_iAudioLast = -1;
    m_Video = STREAM_VIDEO_PLAY_STATE{};
    // ResetUserStream sets the same non-zero start values; a change here belongs there too.
    m_Video.iPlaySeq = -1;
    m_Video.bGap = 1;
    m_Video.iState = 1;
    m_Audio = STREAM_AUDIO_PLAY_STATE{};
    m_Audio.iPlaySeq = -1;
    m_Audio.iState = 1;
    m_Audio.iPlaySlot = -1;
    m_dwStatTick = m_dwStatusTick = 0;
    m_dwNetworkStatus.store(0);
    std::memset(m_dwResendRing, 0, sizeof(m_dwResendRing));
    m_dwResendCounter = 0;
    m_dwAvgResend = 0;
    m_dwLossRate.store(0);
    m_iVideoTimeBase = -1;
    m_dwVideoTimeBaseTick = 0;
    m_iAudioTimeBase = -1;
    m_dwAudioTimeBaseTick = 0;
}

// The pool is shared because the deleter of each user buffer holds a reference to it: a buffer
// released after the manager is gone still has a pool to go back to.
CStreamBufferMgr::CStreamBufferMgr() : m_ItemPool(std::make_shared<CMemoryPool<CStreamBufferItem>>())
{
    for (auto& s : m_StarvedUsers) s = -1;
    for (auto& d : m_bDebug) d.store(0);
}

CStreamBufferMgr::~CStreamBufferMgr() { Stop(); }

// ---------------------------------------------------------------------------
// Owner fields
// ---------------------------------------------------------------------------

void CStreamBufferMgr::SetSessionGuid(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    m_Callbacks.session = guid;
}

void CStreamBufferMgr::SetLossReportCallback(StreamLossReportFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    m_Callbacks.loss = fn;
    m_Callbacks.lossCtx = context;
}

void CStreamBufferMgr::SetPacketSendCallback(StreamPacketSendFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    m_Callbacks.send = fn;
    m_Callbacks.sendCtx = context;
}

void CStreamBufferMgr::SetPlayCallback(StreamPlayFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    m_Callbacks.play = fn;
    m_Callbacks.playCtx = context;
}

void CStreamBufferMgr::SetQueryCallback(StreamQueryFunc fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    m_Callbacks.query = fn;
    m_Callbacks.queryCtx = context;
}

// Returns a copy, so the functions are called with m_OwnerMutex free and a callback may set new
// callbacks without a deadlock.
CStreamBufferMgr::Callbacks CStreamBufferMgr::GetCallbacks()
{
    std::lock_guard<std::mutex> lock(m_OwnerMutex);
    return m_Callbacks;
}

// Switches 0 to 5 exist; another index is ignored here and reads as off.
void CStreamBufferMgr::SetDebugSwitch(int index, bool on)
{
    if (index >= 0 && index < 6) m_bDebug[index].store(on ? 1 : 0);
}

bool CStreamBufferMgr::GetDebugSwitch(int index) const
{
    return index >= 0 && index < 6 && m_bDebug[index].load() != 0;
}

// Writes nothing without a log or with the switch off. Text beyond 1023 characters is cut. Callers
// may hold an item's mutex, so the log must not call back into the manager for that user.
void CStreamBufferMgr::Debug(int sw, const char* format, ...)
{
    CDebugInfo* log = m_pLog.load();
    if (log == nullptr || !GetDebugSwitch(sw)) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passed through %s so that a percent sign in the finished text is not read as a format.
    log->LogDebugInfo("%s", text);
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

int CStreamBufferMgr::Start(uint32_t mode, int32_t localUserId, CDebugInfo* log)
{
    // Stop holds this mutex for its whole run, so a Start during a Stop waits until the old
    // contents are released.
    std::lock_guard<std::mutex> lock(m_StartMutex);
    // Counts as success, but the mode, user id and log of this second call are dropped.
    if (m_bRunning.load()) return 1;
    // Mode, user and log are stored before the threads begin, because the loops read them right
    // away. The running flag has to be up by then too, or LossThread would leave its loop at once.
    m_dwMode.store(mode);
    m_iLocalUserId.store(localUserId);
    m_pLog.store(log);
    m_bRunning.store(true);
    if (mode & STREAMBUF_MODE_MANUAL) return 1;
    m_LossThread = std::thread([this] { LossThread(); });
    // 0xC joins the audio bit 4 with the no-threads bit 8: mode 6 gives 4 and starts the thread,
    // 0xE gives 0xC and does not. The video test uses 0xA in the same way.
    if ((mode & 0xC) == STREAMBUF_MODE_AUDIO_PLAY) m_AudioThread = std::thread([this] { PlayThread(STREAM_KIND_AUDIO); });
    if ((mode & 0xA) == STREAMBUF_MODE_VIDEO_PLAY) m_VideoThread = std::thread([this] { PlayThread(STREAM_KIND_VIDEO); });
    return 1;
}

// Shuts down in a fixed order: flag down, threads joined, running entries drained, then users,
// queues, marks and pools released. It must not be called from a callback, since callbacks run
// inside an entry that this waits for, and the loss thread cannot join itself. If the manager is
// not running it returns at once, so a repeated call does no harm.
void CStreamBufferMgr::Stop()
{
    std::lock_guard<std::mutex> lock(m_StartMutex);
    if (!m_bRunning.exchange(false)) return;
    if (m_LossThread.joinable()) m_LossThread.join();
    if (m_AudioThread.joinable()) m_AudioThread.join();
    if (m_VideoThread.joinable()) m_VideoThread.join();
    // Entries that saw the manager running finish first (their callbacks too).
    while (m_nActive.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
        std::lock_guard<std::mutex> mapLock(m_MapMutex);
        // Map mutex first, then item mutex: FindOrMakeUser, RemoveUser and the setters below lock
        // in this order, and the reverse could deadlock with them.
        for (auto& [id, item] : m_UserMap) {
            std::lock_guard<std::mutex> itemLock(item->m_Mutex);
            ReleaseItemContents(*item, nullptr);
        }
        // Buffers that someone still holds through GetUserBuffer live on after this, empty and
        // marked as removed.
        m_UserMap.clear();
    }
    // Play items still queued own their payload, so each goes through FreeBufferItem rather than
    // just being forgotten.
    for (auto [mutex, head, tail] : {std::tuple{&m_AudioQueueMutex, &m_pAudioHead, &m_pAudioTail},
                                     std::tuple{&m_VideoQueueMutex, &m_pVideoHead, &m_pVideoTail}}) {
        std::lock_guard<std::mutex> qLock(*mutex);
        while (*head) {
            BUFFER_ITEM* next = (*head)->pNext;
            FreeBufferItem(*head);
            *head = next;
        }
        *tail = nullptr;
    }
    {
        std::lock_guard<std::mutex> sLock(m_StarvedMutex);
        for (auto& s : m_StarvedUsers) s = -1;
    }
    // Has to follow the clean-up above, which pushes its records back into these pools.
    m_ItemPool->Release();
    m_FramePool.Release();
    m_PackPool.Release();
    m_BufferPool.Release();
    m_RequestPool.Release();
    m_pLog.store(nullptr);
    for (auto& d : m_bDebug) d.store(0);
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

SEQUENCE_ITEM* CStreamBufferMgr::NewFrame()
{
    SEQUENCE_ITEM* f = m_FramePool.FetchItem();
    if (f == nullptr) f = new SEQUENCE_ITEM;
    // A pooled record still has its old values. After clearing, a null packet slot means not
    // received and null links mean not in a list.
    std::memset(f, 0, sizeof(*f));
    return f;
}

// Hands back the packet buffers before the frame, since NewFrame clears the slots of a reused
// record and their addresses would be lost. The frame must already be out of the list and the
// index.
void CStreamBufferMgr::FreeFrame(SEQUENCE_ITEM* frame)
{
    for (uint32_t i = 0; i < STREAMBUF_MAX_PACKS; ++i) {
        if (frame->lpPacks[i]) m_PackPool.PushItem(frame->lpPacks[i]);
        frame->lpPacks[i] = nullptr;
    }
    m_FramePool.PushItem(frame);
}

// Null if malloc fails. The fixed size of 1500 bytes is what the length check of the intake relies
// on.
char* CStreamBufferMgr::NewPackBuffer()
{
    char* p = m_PackPool.FetchItem();
    if (p == nullptr) p = static_cast<char*>(std::malloc(STREAMBUF_PACK_BUFFER));
    return p;
}

RESEND_REQUEST_ITEM* CStreamBufferMgr::NewRequest()
{
    RESEND_REQUEST_ITEM* r = m_RequestPool.FetchItem();
    if (r == nullptr) r = new RESEND_REQUEST_ITEM;
    std::memset(r, 0, sizeof(*r));
    return r;
}

BUFFER_ITEM* CStreamBufferMgr::NewBufferItem()
{
    BUFFER_ITEM* b = m_BufferPool.FetchItem();
    if (b == nullptr) b = new BUFFER_ITEM;
    std::memset(b, 0, sizeof(*b));
    return b;
}

// Accepts null. lpData comes from malloc in QueueResend; a loss report has none, and freeing null
// does nothing.
void CStreamBufferMgr::FreeBufferItem(BUFFER_ITEM* item)
{
    if (item == nullptr) return;
    std::free(item->lpData);
    item->lpData = nullptr;
    m_BufferPool.PushItem(item);
}

void CStreamBufferMgr::FreePlayItem(BUFFER_ITEM* item) { FreeBufferItem(item); }

// Uses the index instead of walking the list, because DetectLoss looks up many sequences for one
// packet. The caller holds the item's mutex, here and in the two searches below.
SEQUENCE_ITEM* CStreamBufferMgr::FindFrame(const CStreamBufferItem& item, uint32_t kind, uint32_t seq)
{
    auto it = item.m_FrameIndex.find(FrameKey(kind, seq));
    return it == item.m_FrameIndex.end() ? nullptr : it->second;
}

// One record at most exists for a kind and sequence, because ReportLoss searches here before it
// adds one.
RESEND_REQUEST_ITEM* CStreamBufferMgr::FindLossRecord(const CStreamBufferItem& item, uint32_t kind, uint32_t seq)
{
    for (RESEND_REQUEST_ITEM* r = item.m_pLossList; r; r = r->pNext)
        if (r->dwSequence == seq && StreamKind(r->dwFlags) == kind) return r;
    return nullptr;
}

// Records are grouped by requester, so two users who ask for the same frame are tracked apart.
RESEND_REQUEST_ITEM* CStreamBufferMgr::FindPendingRecord(const CStreamBufferItem& item, uint32_t requester,
                                                         uint32_t kind, uint32_t seq)
{
    auto it = item.m_PendingMap.find(requester);
    if (it == item.m_PendingMap.end()) return nullptr;
    for (RESEND_REQUEST_ITEM* r = it->second; r; r = r->pNext)
        if (r->dwSequence == seq && StreamKind(r->dwFlags) == kind) return r;
    return nullptr;
}

// Takes the frame out of the index and the list but does not free it; that is left to the caller.
// An index entry left behind would let FindFrame return a record that is already back in the pool.
void CStreamBufferMgr::UnlinkFrame(CStreamBufferItem& item, SEQUENCE_ITEM* frame)
{
    item.m_FrameIndex.erase(FrameKey(StreamKind(frame->dwFlags), frame->dwSequence));
    if (frame->pPrev) frame->pPrev->pNext = frame->pNext;
    else item.m_pFrames = frame->pNext;
    if (frame->pNext) frame->pNext->pPrev = frame->pPrev;
    frame->pPrev = frame->pNext = nullptr;
}

void CStreamBufferMgr::UnlinkLoss(CStreamBufferItem& item, RESEND_REQUEST_ITEM* req)
{
    // Without a previous record this is the head, so the list pointer itself moves on.
    if (req->pPrev) req->pPrev->pNext = req->pNext;
    else item.m_pLossList = req->pNext;
    if (req->pNext) req->pNext->pPrev = req->pPrev;
    req->pPrev = req->pNext = nullptr;
}

// Empties a buffer and marks it as removed; the caller holds its mutex. With `later` the frames
// are collected so they can be freed after unlocking, without it they go back to the pool here.
// Requests are freed at once in both cases.
void CStreamBufferMgr::ReleaseItemContents(CStreamBufferItem& item, PassLists* later)
{
    item.m_FrameIndex.clear();
    while (item.m_pFrames) {
        SEQUENCE_ITEM* f = item.m_pFrames;
        item.m_pFrames = f->pNext;
        if (later) later->frames.push_back(f);
        else FreeFrame(f);
    }
    while (item.m_pLossList) {
        RESEND_REQUEST_ITEM* r = item.m_pLossList;
        item.m_pLossList = r->pNext;
        FreeRequest(r);
    }
    for (auto& [req, head] : item.m_PendingMap) {
        while (head) {
            RESEND_REQUEST_ITEM* r = head;
            head = r->pNext;
            FreeRequest(r);
        }
    }
    item.m_PendingMap.clear();
    // A thread that fetched the shared pointer earlier sees this once it gets the mutex, and
    // leaves the buffer alone.
    item.m_bRemoved = true;
}

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

std::shared_ptr<CStreamBufferItem> CStreamBufferMgr::FindOrMakeUser(int32_t userId)
{
    // Search and insert share one lock, so two threads bringing the first packets of a user get
    // the same buffer.
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(userId);
    if (it != m_UserMap.end()) return it->second;
    CStreamBufferItem* raw = m_ItemPool->FetchItem();
    if (raw == nullptr) raw = new (std::nothrow) CStreamBufferItem;
    if (raw == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> itemLock(raw->m_Mutex);
        raw->Reset();
        raw->m_iUserId = userId;
    }
    std::shared_ptr<CMemoryPool<CStreamBufferItem>> pool = m_ItemPool;
    // The buffer goes back to the pool when its last holder lets go, not when the map drops it, so
    // it cannot be reset for another user while still in use.
    std::shared_ptr<CStreamBufferItem> item(raw, [pool](CStreamBufferItem* p) { pool->PushItem(p); });
    m_UserMap.emplace(userId, item);
    return item;
}

int CStreamBufferMgr::AddUser(int32_t userId)
{
    // While the manager is stopped, ok is false and nothing is touched. An entry that saw it
    // running holds Stop back until it ends.
    Entry e(*this);
    if (!e.ok) return 0;
    return FindOrMakeUser(userId) ? 1 : 0;
}

int CStreamBufferMgr::RemoveUser(int32_t userId)
{
    Entry e(*this);
    if (!e.ok) return 0;
    // Declared outside the locked block: erase drops the map's reference, and the buffer has to
    // outlive the itemLock that still holds its mutex.
    std::shared_ptr<CStreamBufferItem> item;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        auto it = m_UserMap.find(userId);
        if (it == m_UserMap.end()) return 0;
        item = it->second;
        std::lock_guard<std::mutex> itemLock(item->m_Mutex);
        ReleaseItemContents(*item, nullptr);
        m_UserMap.erase(it);
    }
    return 1;
}

// Never makes a buffer. The user can be removed right after the lookup, so callers lock m_Mutex
// and check m_bRemoved before they use the contents.
std::shared_ptr<CStreamBufferItem> CStreamBufferMgr::GetUserBuffer(int32_t userId)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(userId);
    return it == m_UserMap.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

int CStreamBufferMgr::OnReceiveMediaPacket(const uint8_t* pack, uint32_t length, uint32_t fromUserId)
{
    // Checked first so that length - PACK_HEADER_LEN below cannot wrap to a huge number.
    if (pack == nullptr || length < PACK_HEADER_LEN) return STREAMBUF_REFUSED;
    if (PackType(pack) != 3 || PackSubType(pack) != SUBTYPE_STREAM_PACK) return STREAMBUF_REFUSED;
    const uint32_t payload = PackPayloadLen(pack);
    // The payload's first 24 bytes end at offset 29, where audio data begins. Bytes after the
    // stated payload are ignored.
    if (payload > length - PACK_HEADER_LEN || payload < 24) return STREAMBUF_REFUSED;
    const uint32_t sender = ReadU32(pack + 9);
    if (fromUserId != kNoUser && sender != fromUserId) return STREAMBUF_REFUSED;
    const uint32_t flags = ReadU32(pack + 17);
    const uint32_t kind = StreamKind(flags);
    const uint32_t ts = ReadU32(pack + 21), seq = ReadU32(pack + 25);
    if (kind == STREAM_KIND_VIDEO) {
        // Video has two more bytes, the count at 29 and the index at 30, so its data starts at 31.
        // A payload of 76 leaves 50 bytes of data.
        if (payload < 26) return STREAMBUF_REFUSED;
        return OnRecvStreamPack(sender, flags, ts, seq, pack[29], pack[30], pack + 31, payload - 26);
    }
    // An audio frame is a single packet, hence count 1 and index 0. A payload of exactly 24 is
    // passed on as an empty packet.
    if (kind == STREAM_KIND_AUDIO) return OnRecvStreamPack(sender, flags, ts, seq, 1, 0, pack + 29, payload - 24);
    return STREAMBUF_REFUSED;
}

// Takes one packet from check to store: window, frame record, copied payload, then loss detection
// or the service of a resend, and last the request record. Reports and resends gather in `out` and
// go to the callbacks after the item's mutex is released, so a callback may enter the manager
// again.
int CStreamBufferMgr::OnRecvStreamPack(uint32_t userId, uint32_t flags, uint32_t timeStamp, uint32_t seq,
                                       uint32_t count, uint32_t index, const uint8_t* data, uint32_t length)
{
    // Comes before the checks, so refused packets are counted too.
    m_dwPacketCount.fetch_add(1);
    Entry e(*this);
    if (!e.ok || data == nullptr) return STREAMBUF_REFUSED;
    const uint32_t kind = StreamKind(flags);
    // An index below a count of at most 254 stays inside the slot arrays, and a length of at most
    // 1500 fits the packet buffer.
    if (!IsStreamKind(kind) || count == 0 || count > STREAMBUF_MAX_PACKS || index >= count ||
        length > STREAMBUF_PACK_BUFFER)
        return STREAMBUF_REFUSED;
    std::shared_ptr<CStreamBufferItem> item = FindOrMakeUser(static_cast<int32_t>(userId));
    if (!item) return STREAMBUF_REFUSED;
    const bool audio = kind == STREAM_KIND_AUDIO;
    const bool resent = (flags & STREAM_FLAG_RESEND) != 0;
    const uint32_t now = GetTickCount();
    const int32_t local = m_iLocalUserId.load();
    const uint32_t si = m_dwStreamIndex.load();
    Outgoing out;
    {
        std::lock_guard<std::mutex> lock(item->m_Mutex);
        // The user may have been removed between the lookup and this lock. A frame stored now
        // would sit in a buffer that the map no longer knows.
        if (item->m_bRemoved) return STREAMBUF_REFUSED;
        int32_t& first = audio ? item->m_iAudioFirst : item->m_iVideoFirst;
        int32_t& last = audio ? item->m_iAudioLast : item->m_iVideoLast;
        // Compared with the start of the window, not its end, so a late packet between the two is
        // still taken.
        if (first != -1 && SeqBefore(seq, static_cast<uint32_t>(first))) return STREAMBUF_OUTDATED;
        SEQUENCE_ITEM* frame = FindFrame(*item, kind, seq);
        // A frame keeps the count of the packet that created it. The check stands before the
        // window moves, so a refused packet changes neither end.
        if (frame && frame->wPackCount != count) return STREAMBUF_REFUSED;
        const int32_t oldLast = last;
        bool newer = false;
        if (first == -1) first = static_cast<int32_t>(seq);
        if (last == -1 || SeqBefore(static_cast<uint32_t>(last), seq)) {
            // The very first packet of a stream is not newer, as there is nothing to compare it
            // with; DetectLoss then leaves out its recheck.
            newer = oldLast != -1;
            last = static_cast<int32_t>(seq);
        }
        // A jump of 11 or more starts the window afresh. With last at 200, packet 211 sets both
        // ends to 211 and a following 205 is outdated, while 210 would leave the start alone.
        // Without this the skipped frames would be reported as lost.
        if (newer && SeqDistance(seq, static_cast<uint32_t>(oldLast)) >= static_cast<int32_t>(kWindowJump))
            first = last = static_cast<int32_t>(seq);
        if (static_cast<int32_t>(userId) != local)
            Debug(0, "%d-Recv Stream Pack, src:%d, type:%s, seq;%d, total:%d, no:%d, resend:%d, keyframe:%d, timestamp:%d",
                  static_cast<int>(si), static_cast<int>(userId), audio ? "audio" : "video", static_cast<int>(seq),
                  static_cast<int>(count), static_cast<int>(index), resent ? 1 : 0,
                  (flags & STREAM_FLAG_KEYFRAME) ? 1 : 0, static_cast<int>(timeStamp));
        // A second copy leaves the frame as it is, its receive tick included.
        if (frame && frame->lpPacks[index]) return STREAMBUF_DUPLICATE;
        if (frame == nullptr) {
            frame = NewFrame();
            frame->dwFlags = flags;
            frame->dwSequence = seq;
            frame->dwTimeStamp = timeStamp;
            frame->wPackCount = static_cast<uint16_t>(count);
            // New frames go to the head, so the list runs from the newest arrival to the oldest
            // and not by sequence.
            frame->pNext = item->m_pFrames;
            if (item->m_pFrames) item->m_pFrames->pPrev = frame;
            item->m_pFrames = frame;
            item->m_FrameIndex[FrameKey(kind, seq)] = frame;
        }
        // If no buffer can be had, the slot stays empty and the frame counts as incomplete.
        if (char* buf = NewPackBuffer()) {
            if (length) std::memcpy(buf, data, length);
            // Held data is plain: another user's scrambled payload is restored here.
            if ((flags & STREAM_FLAG_SCRAMBLED) && static_cast<int32_t>(userId) != local)
                ScrambleMediaData(reinterpret_cast<uint8_t*>(buf), length, userId);
            frame->lpPacks[index] = buf;
            frame->wPackLen[index] = static_cast<uint16_t>(length);
            // Just the low eight bits are kept for each packet. The resend bit 0x40 is among them,
            // and MarkArrival tests it.
            frame->bPackFlags[index] = static_cast<uint8_t>(flags & 0xFF);
        }
        // Each stored packet restarts the 6000 ms that SweepFrames grants the frame.
        frame->dwLastRecvTick = now;
        bool complete = true;
        for (uint32_t i = 0; i < count && complete; ++i) complete = frame->lpPacks[i] != nullptr;
        frame->bComplete = complete ? 1 : 0;
        // A resent copy is late by nature and says nothing about gaps, so it is not used to look
        // for losses.
        if (resent) ServeOnResend(*item, frame, index, out);
        else DetectLoss(*item, frame, index, newer, out);
        // Last, so that a record DetectLoss has just made for this very frame is updated as well.
        MarkArrival(*item, frame, index, resent);
    }
    Flush(userId, out);
    return STREAMBUF_OK;
}

// ---------------------------------------------------------------------------
// Loss detection and reporting
// ---------------------------------------------------------------------------

void CStreamBufferMgr::DetectLoss(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t n, bool newer,
                                  Outgoing& out)
{
    // Packet n of frame S shows which earlier packets are overdue. Looked at are S-2, the frame
    // itself, S-1, missing frames down to S-9 and, when S is the newest yet, S-3 to S-5 once more.
    // Losses become records here; ResendPass sends the requests.
    const uint32_t kind = StreamKind(frame->dwFlags);
    const uint32_t S = frame->dwSequence;
    const int32_t firstValue = kind == STREAM_KIND_AUDIO ? item.m_iAudioFirst : item.m_iVideoFirst;
    if (firstValue == -1) return;
    const uint32_t first = static_cast<uint32_t>(firstValue);
    // A first frame of one packet has nothing before it and no gap inside.
    if (S == first && frame->wPackCount < 2) return;
    // Only first <= j < S is looked at: nothing before the stream began.
    auto inWindow = [&](uint32_t j) { return SeqDistance(j, first) >= 0 && SeqDistance(j, S) < 0; };

    uint32_t notes[10];
    int noted = 0;
    // Notes the frames from S-2 down to S-9 that are not held, at most eight, and stops at the
    // start of the window. With first 9 and S 14 it looks at 12, 11, 10 and 9.
    for (uint32_t j = S - 2; SeqDistance(j, S) > -10 && inWindow(j) && noted < 10; --j)
        if (!FindFrame(item, kind, j)) notes[noted++] = j;

    // Reports the empty slots below the limit; ReportLoss drops those already asked for.
    auto reportMissing = [&](SEQUENCE_ITEM* f, uint32_t limit) {
        for (uint32_t i = 0; i < limit && i < f->wPackCount; ++i)
            if (!f->lpPacks[i]) ReportLoss(item, f, kind, f->dwSequence, i, f->wPackCount, false, out);
    };
    if (inWindow(S - 2)) {
        SEQUENCE_ITEM* p2 = FindFrame(item, kind, S - 2);
        // Two frames later there is no grace left, so the last packet of S-2 is reported as well.
        if (p2 && !p2->bComplete) reportMissing(p2, p2->wPackCount);
    }
    // Index n-1 may only have been overtaken by n, so it gets one more packet of time. With 0, 1
    // and 3 of a frame here, 2 is not reported until 4 arrives.
    if (!frame->bComplete && n >= 2) reportMissing(frame, n - 1);
    if (inWindow(S - 1)) {
        SEQUENCE_ITEM* p1 = FindFrame(item, kind, S - 1);
        // The same grace across the frame border: packet 0 may have overtaken the end of S-1. A
        // missing S-1 is then not reported yet, and a partial one without its last packet. If S-1
        // has only 0 of four, 1 and 2 are reported but 3 is not.
        if (!p1 && n != 0)
            ReportLoss(item, nullptr, kind, S - 1, STREAMBUF_WHOLE_FRAME, STREAMBUF_WHOLE_FRAME, false, out);
        else if (p1 && !p1->bComplete)
            reportMissing(p1, n == 0 ? static_cast<uint32_t>(p1->wPackCount) - 1 : p1->wPackCount);
    }
    for (int i = 0; i < noted; ++i)
        ReportLoss(item, nullptr, kind, notes[i], STREAMBUF_WHOLE_FRAME, STREAMBUF_WHOLE_FRAME, false, out);
    // A late packet inside the window ends here; the recheck belongs to a stream that moves
    // forward.
    if (!newer) return;
    const uint32_t si = m_dwStreamIndex.load();
    const char* type = kind == STREAM_KIND_AUDIO ? "audio" : "video";
    // Catches losses that were spared before. Say frame 10 holds only 0 of three packets: frame 11
    // asks for 1 and spares 2, and if 14 comes next, this loop finds 2 not asked for and reports
    // it. The frame at `first` is not rechecked.
    for (uint32_t seq = S - 3; seq != S - 6 && SeqDistance(seq, first) > 0; --seq) {
        SEQUENCE_ITEM* f = FindFrame(item, kind, seq);
        RESEND_REQUEST_ITEM* rec = FindLossRecord(item, kind, seq);
        if (f == nullptr) {
            if (rec) continue;
            Debug(1, "%d-loss recheck :seq:%d, type:%s", static_cast<int>(si), static_cast<int>(seq), type);
            ReportLoss(item, nullptr, kind, seq, STREAMBUF_WHOLE_FRAME, STREAMBUF_WHOLE_FRAME, false, out);
        } else if (!f->bComplete) {
            for (uint32_t j = 0; j < f->wPackCount; ++j) {
                if (f->lpPacks[j] || (rec && rec->bAsked[j])) continue;
                Debug(1, "%d-loss recheck :seq:%d, iPackNo:%d, type:%s", static_cast<int>(si), static_cast<int>(seq),
                      static_cast<int>(j), type);
                ReportLoss(item, f, kind, seq, j, f->wPackCount, false, out);
            }
        }
    }
}

// Turns a loss into a request record, or adds it to the frame's existing one. Here n is a packet
// index or the whole-frame value, and a loss already asked for or received is dropped. With
// `immediate` the report is queued at once, otherwise ResendPass sends it when it is due. The
// caller holds the item's mutex.
void CStreamBufferMgr::ReportLoss(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t kind, uint32_t s,
                                  uint32_t n, uint32_t count, bool immediate, Outgoing& out)
{
    // 255 counts as the whole frame too. Of the other values, 0 to 253 pass the check below, which
    // protects the slot arrays.
    if (n == 255) n = STREAMBUF_WHOLE_FRAME;
    if (count == 255) count = STREAMBUF_WHOLE_FRAME;
    if (n != STREAMBUF_WHOLE_FRAME && n >= STREAMBUF_MAX_PACKS) return;
    RESEND_REQUEST_ITEM* rec = FindLossRecord(item, kind, s);
    if (rec) {
        if (n != STREAMBUF_WHOLE_FRAME) {
            if (rec->bAsked[n] || rec->bReceived[n]) return;
        } else {
            // Without a real count the record already stands for the whole frame.
            if (rec->wPackCount == 0 || rec->wPackCount == STREAMBUF_WHOLE_FRAME) return;
            bool covered = true;
            // With a known count, a whole-frame report adds something only if some packet is
            // neither asked for nor here.
            for (uint32_t i = 0; i < std::min<uint32_t>(rec->wPackCount, STREAMBUF_MAX_PACKS) && covered; ++i)
                covered = rec->bAsked[i] || rec->bReceived[i];
            if (covered) return;
        }
    }
    if (immediate) QueueLossReport(out, static_cast<uint32_t>(item.m_iUserId), kind, s, n);
    const uint32_t now = GetTickCount();
    // With 1, ResendPass takes the first request as sent and waits for the retry interval; with 0
    // it sends one itself after the short first wait.
    const uint8_t tries = (immediate || m_iLocalUserId.load() == 0) ? 1 : 0;
    auto mark = [&](RESEND_REQUEST_ITEM* r) {
        auto one = [&](uint32_t i) {
            r->bAsked[i] = 1;
            r->dwLastReq[i] = now;
            r->bTries[i] = tries;
            r->bUntried = 1;
        };
        if (n != STREAMBUF_WHOLE_FRAME) {
            one(n);
            return;
        }
        // While the count is unknown all 254 slots are marked. When MarkArrival later fills in the
        // real count, each index below it is already asked for.
        const uint32_t lim = r->wPackCount == STREAMBUF_WHOLE_FRAME
                                 ? STREAMBUF_MAX_PACKS
                                 : std::min<uint32_t>(r->wPackCount, STREAMBUF_MAX_PACKS);
        for (uint32_t i = 0; i < lim; ++i)
            if (!r->bAsked[i]) one(i);
    };
    if (rec) {
        // The first report that knows the frame's count replaces the unknown one.
        if (rec->wPackCount == STREAMBUF_WHOLE_FRAME) rec->wPackCount = static_cast<uint16_t>(count);
        mark(rec);
        return;
    }
    rec = NewRequest();
    rec->dwCreated = rec->dwLastActive = now;
    rec->dwRequester = static_cast<uint32_t>(m_iLocalUserId.load());
    rec->dwFlags = kind;
    rec->dwSequence = s;
    rec->wPackCount = static_cast<uint16_t>(count);
    rec->bUntried = 1;
    // Packets that are here already are marked as received, so ResendPass will not ask for them.
    if (frame)
        for (uint32_t i = 0; i < frame->wPackCount; ++i)
            if (frame->lpPacks[i]) rec->bReceived[i] = 1;
    mark(rec);
    rec->pNext = item.m_pLossList;
    if (item.m_pLossList) item.m_pLossList->pPrev = rec;
    item.m_pLossList = rec;
}

// Enters a stored packet in the request record of its frame, if there is one. If the frame was
// completed without a resent packet, its packets were only late and the record goes. If a resend
// helped, the record stays, marked as done, until SweepLossList drops it.
void CStreamBufferMgr::MarkArrival(CStreamBufferItem& item, SEQUENCE_ITEM* frame, uint32_t index, bool resent)
{
    const uint32_t kind = StreamKind(frame->dwFlags);
    RESEND_REQUEST_ITEM* rec = FindLossRecord(item, kind, frame->dwSequence);
    if (rec == nullptr) return;
    rec->bReceived[index] = 1;
    // Replaces an unknown count, so from now on ResendPass asks for single packets instead of the
    // whole frame.
    rec->wPackCount = frame->wPackCount;
    if (resent)
        Debug(1, "%d-recv userid:%d resend pack: bcomplete:%d, seq:%d, pack:%d, %s, interval:%dms",
              static_cast<int>(m_dwStreamIndex.load()), static_cast<int>(item.m_iUserId), frame->bComplete,
              static_cast<int>(frame->dwSequence), static_cast<int>(index),
              kind == STREAM_KIND_AUDIO ? "audio" : "video",
              rec->bDone ? static_cast<int>(rec->dwCompleted - rec->dwCreated) : 0);
    if (!frame->bComplete) return;
    bool anyResent = false;
    for (uint32_t i = 0; i < frame->wPackCount; ++i) anyResent |= (frame->bPackFlags[i] & STREAM_FLAG_RESEND) != 0;
    if (!anyResent) {
        UnlinkLoss(item, rec);
        FreeRequest(rec);
        return;
    }
    if (rec->bDone) return;
    rec->bDone = 1;
    rec->dwCompleted = GetTickCount();
    // Keeps the asked mark only for packets that came as resends: if packet 1 of four was asked
    // for and resent, bAsked remains set for 1 alone.
    for (uint32_t i = 0; i < frame->wPackCount; ++i) {
        if (frame->lpPacks[i]) rec->bReceived[i] = 1;
        if (!(frame->bPackFlags[i] & STREAM_FLAG_RESEND)) rec->bAsked[i] = 0;
    }
}

void CStreamBufferMgr::QueueResend(Outgoing& out, uint32_t target, uint32_t flags, const SEQUENCE_ITEM& frame,
                                   uint32_t index)
{
    // A packet that is not held is skipped without a word. The payload is copied because Flush
    // sends it later, when the item's mutex is free and the frame may be gone.
    if (index >= STREAMBUF_MAX_PACKS || frame.lpPacks[index] == nullptr) return;
    BUFFER_ITEM* b = NewBufferItem();
    const uint32_t len = frame.wPackLen[index];
    // malloc(0) may return null, so at least one byte is asked for and null means a real failure.
    b->lpData = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    if (b->lpData == nullptr) {
        FreeBufferItem(b);
        return;
    }
    std::memcpy(b->lpData, frame.lpPacks[index], len);
    b->dwLength = len;
    b->dwStreamIndex = m_dwStreamIndex.load();
    b->dwUserId = target;
    b->dwFlags = flags;
    b->bResend = 1;
    b->dwSequence = frame.dwSequence;
    b->wPackIndex = static_cast<uint16_t>(index);
    b->wPackCount = frame.wPackCount;
    b->dwTimeStamp = frame.dwTimeStamp;
    out.items.push_back(b);
}

// Carries no payload. A whole frame travels as index 0xFFFF, which just fits wPackIndex.
void CStreamBufferMgr::QueueLossReport(Outgoing& out, uint32_t user, uint32_t kind, uint32_t seq, uint32_t index)
{
    BUFFER_ITEM* b = NewBufferItem();
    b->dwStreamIndex = m_dwStreamIndex.load();
    b->dwUserId = user;
    b->dwFlags = kind;
    b->bLossReport = 1;
    b->dwSequence = seq;
    b->wPackIndex = static_cast<uint16_t>(index);
    out.items.push_back(b);
}

// Delivers what was queued under an item's mutex and must run after that mutex is released. The
// callbacks are fetched once for the batch, and each item is freed even if no callback is set. The
// payload pointer given to the send callback is good only for the length of the call.
void CStreamBufferMgr::Flush(uint32_t owner, Outgoing& out)
{
    if (out.items.empty()) return;
    const Callbacks cb = GetCallbacks();
    const int si = static_cast<int>(m_dwStreamIndex.load());
    for (BUFFER_ITEM* b : out.items) {
        const char* type = StreamKind(b->dwFlags) == STREAM_KIND_AUDIO ? "audio" : "video";
        if (b->bResend) {
            Debug(2, "%d-ReSend Pack: src:%d, tar:%d, type:%s, seq:%d, no:%d", si, static_cast<int>(owner),
                  static_cast<int>(b->dwUserId), type, static_cast<int>(b->dwSequence), b->wPackIndex);
            if (cb.send)
                cb.send(cb.session, b->dwStreamIndex, owner, b->dwUserId, b->dwFlags, b->dwTimeStamp, b->dwSequence,
                        b->wPackIndex, b->wPackCount, b->lpData, b->dwLength, cb.sendCtx);
        } else if (b->bLossReport) {
            Debug(1, "%d-Check Loss pack: src:%d, type:%s, seq:%d, no:%d", si, static_cast<int>(b->dwUserId), type,
                  static_cast<int>(b->dwSequence), b->wPackIndex);
            if (cb.loss)
                cb.loss(cb.session, b->dwStreamIndex, b->dwUserId, StreamKind(b->dwFlags), b->dwSequence,
                        b->wPackIndex, cb.lossCtx);
        }
        FreeBufferItem(b);
    }
    out.items.clear();
}

// ---------------------------------------------------------------------------
// Reset
// ---------------------------------------------------------------------------

void CStreamBufferMgr::ResetUserStream(uint32_t userId, uint32_t flags, uint32_t)
{
    // Forgets one kind of a user's stream, so that its next packet opens a new window; frames and
    // records of the other kind stay. For an unknown user nothing is created.
    Entry e(*this);
    if (!e.ok) return;
    const uint32_t kind = StreamKind(flags);
    if (!IsStreamKind(kind)) return;
    std::shared_ptr<CStreamBufferItem> item = GetUserBuffer(static_cast<int32_t>(userId));
    if (!item) return;
    std::lock_guard<std::mutex> lock(item->m_Mutex);
    if (item->m_bRemoved) return;
    for (SEQUENCE_ITEM* f = item->m_pFrames; f;) {
        // Read before UnlinkFrame clears the link.
        SEQUENCE_ITEM* next = f->pNext;
        if (StreamKind(f->dwFlags) == kind) {
            UnlinkFrame(*item, f);
            FreeFrame(f);
        }
        f = next;
    }
    if (kind == STREAM_KIND_VIDEO) {
        item->m_iVideoFirst = item->m_iVideoLast = -1;
        STREAM_VIDEO_PLAY_STATE& v = item->m_Video;
        // The decode delay comes from SetVideoDecodeDelay, not from the stream, so it survives the
        // reset. The audio play slot below is kept for the same reason.
        const int32_t delay = v.iDecodeDelay;
        v = STREAM_VIDEO_PLAY_STATE{};
        v.iPlaySeq = -1;
        v.bGap = 1;
        v.iState = 1;
        v.iDecodeDelay = delay;
        // Opens the time base again: SetVideoTimeBase writes only while it is -1.
        item->m_iVideoTimeBase = -1;
    } else {
        item->m_iAudioFirst = item->m_iAudioLast = -1;
        STREAM_AUDIO_PLAY_STATE& a = item->m_Audio;
        const int32_t slot = a.iPlaySlot;
        a = STREAM_AUDIO_PLAY_STATE{};
        a.iPlaySeq = -1;
        a.iState = 1;
        a.iPlaySlot = slot;
        item->m_iAudioTimeBase = -1;
    }
    for (RESEND_REQUEST_ITEM* r = item->m_pLossList; r;) {
        RESEND_REQUEST_ITEM* next = r->pNext;
        if (StreamKind(r->dwFlags) == kind) {
            UnlinkLoss(*item, r);
            FreeRequest(r);
        }
        r = next;
    }
    for (auto it = item->m_PendingMap.begin(); it != item->m_PendingMap.end();) {
        // `link` is the address of the pointer that leads to the record, either the map's head or
        // a pNext, so removing the head needs no case of its own.
        RESEND_REQUEST_ITEM** link = &it->second;
        while (*link) {
            RESEND_REQUEST_ITEM* r = *link;
            if (StreamKind(r->dwFlags) == kind) {
                *link = r->pNext;
                if (r->pNext) r->pNext->pPrev = r->pPrev;
                FreeRequest(r);
            } else {
                link = &r->pNext;
            }
        }
        if (it->second == nullptr) it = item->m_PendingMap.erase(it);
        else ++it;
    }
    // The resend times are kept for the user, not for each kind, so a reset of one kind clears the
    // average for both.
    std::memset(item->m_dwResendRing, 0, sizeof(item->m_dwResendRing));
    item->m_dwResendCounter = 0;
    item->m_dwAvgResend = 0;
}

// ---------------------------------------------------------------------------
// Loss/resend thread
// ---------------------------------------------------------------------------

void CStreamBufferMgr::SweepFrames(CStreamBufferItem& item, uint32_t now, PassLists& lists)
{
    // Once a second for each user, drops frames that are old and no longer awaited, and works out
    // the window starts again from those that stay.
    if (Elapsed(now, item.m_dwFrameSweep) < kSweepMs) return;
    item.m_dwFrameSweep = now;
    // If no frame of a kind stays, its start remains -1 and the next packet sets it. The newest
    // sequences are not touched.
    item.m_iVideoFirst = item.m_iAudioFirst = -1;
    for (SEQUENCE_ITEM* f = item.m_pFrames; f;) {
        SEQUENCE_ITEM* next = f->pNext;
        const bool audio = StreamKind(f->dwFlags) == STREAM_KIND_AUDIO;
        const int32_t play = audio ? item.m_Audio.iPlaySeq : item.m_Video.iPlaySeq;
        const int32_t last = audio ? item.m_iAudioLast : item.m_iVideoLast;
        // Old frames wait for play-out only within the 1000 sequences it looks
        // at, so a stream that never lets play-out move cannot grow the list.
        const bool keep = Elapsed(now, f->dwLastRecvTick) < kFrameKeepMs ||
                          (play != -1 && SeqDistance(f->dwSequence, static_cast<uint32_t>(play)) > 0 &&
                           (last == -1 || SeqDistance(static_cast<uint32_t>(last), f->dwSequence) < 1000));
        // An example for frames older than 6 seconds, with play at 50 and last at 1100: frame 50
        // has been played and goes, frame 100 is 1000 behind and goes, frame 101 is 999 behind and
        // stays.
        if (keep) {
            int32_t& first = audio ? item.m_iAudioFirst : item.m_iVideoFirst;
            if (first == -1 || SeqBefore(f->dwSequence, static_cast<uint32_t>(first)))
                first = static_cast<int32_t>(f->dwSequence);
        } else {
            UnlinkFrame(item, f);
            // RunLossPass frees it later, when no item mutex is held, which keeps the locked time
            // short.
            lists.frames.push_back(f);
        }
        f = next;
    }
}

void CStreamBufferMgr::SweepPending(CStreamBufferItem& item, uint32_t now, PassLists& lists)
{
    const bool local = item.m_iUserId == m_iLocalUserId.load();
    // `a` is both the time between sweeps and the time a finished record stays; `b` is the limit
    // for a record that is still open.
    const uint32_t a = local ? 6000 : 1000;
    const uint32_t b = local ? 10000 : 5000;
    if (Elapsed(now, item.m_dwPendingSweep) < a) return;
    item.m_dwPendingSweep = now;
    for (auto it = item.m_PendingMap.begin(); it != item.m_PendingMap.end();) {
        RESEND_REQUEST_ITEM** link = &it->second;
        while (*link) {
            RESEND_REQUEST_ITEM* r = *link;
            bool unacked = false;
            const uint32_t lim = std::min<uint32_t>(r->wPackCount, STREAMBUF_MAX_PACKS);
            for (uint32_t i = 0; i < lim && !unacked; ++i) unacked = r->bAsked[i] && !r->bReceived[i];
            // For a user other than the local one, a record made at 0 and completed at 500 goes
            // with the first sweep from 1500 ms on. One with a packet still unacknowledged, or
            // without a known count, goes with the first sweep from 5000 ms on.
            const bool stay = Elapsed(now, r->dwCreated) < b &&
                              (r->wPackCount == STREAMBUF_WHOLE_FRAME || unacked || Elapsed(now, r->dwCompleted) < a);
            if (stay) {
                link = &r->pNext;
                continue;
            }
            *link = r->pNext;
            if (r->pNext) r->pNext->pPrev = r->pPrev;
            lists.requests.push_back(r);
        }
        if (it->second == nullptr) it = item.m_PendingMap.erase(it);
        else ++it;
    }
}

void CStreamBufferMgr::SweepLossList(CStreamBufferItem& item, uint32_t now, PassLists& lists)
{
    if (Elapsed(now, item.m_dwLossSweep) < kSweepMs) return;
    item.m_dwLossSweep = now;
    for (RESEND_REQUEST_ITEM* r = item.m_pLossList; r;) {
        RESEND_REQUEST_ITEM* next = r->pNext;
        // dwLastActive moves with each request ResendPass sends, so a record lasts at least 6
        // seconds beyond its last request, done or not.
        if (Elapsed(now, r->dwLastActive) >= kFrameKeepMs) {
            UnlinkLoss(item, r);
            lists.requests.push_back(r);
        }
        r = next;
    }
}

// Collects the requests that are due for one user; the caller sends them after unlocking. The
// first goes D + 20 ms after the loss was found, the next ones a retry interval apart, five at
// most for a packet. With D 0 and an average of 60 the interval is 100, so they go at 20, 120,
// 220, 320 and 420 ms.
void CStreamBufferMgr::ResendPass(CStreamBufferItem& item, uint32_t now, PassLists& lists)
{
    const uint32_t D = m_dwMinBufferTime.load();
    const uint32_t retry = std::max<uint32_t>(100, item.m_dwAvgResend);
    const int si = static_cast<int>(m_dwStreamIndex.load());
    for (RESEND_REQUEST_ITEM* r = item.m_pLossList; r; r = r->pNext) {
        if (r->bDone) continue;
        const uint32_t kind = StreamKind(r->dwFlags);
        const int32_t play = kind == STREAM_KIND_AUDIO ? item.m_Audio.iPlaySeq : item.m_Video.iPlaySeq;
        // A packet at or before the play position would come too late to be used.
        if (play != -1 && SeqDistance(r->dwSequence, static_cast<uint32_t>(play)) <= 0) continue;
        const bool whole = r->wPackCount == STREAMBUF_WHOLE_FRAME;
        if (whole && r->bTries[0] >= kMaxTries) continue;
        // A record is looked at every 100 ms at most, unless one of its packets still waits for
        // its first request.
        if (!r->bUntried && Elapsed(now, r->dwLastPass) < 100) continue;
        r->dwLastPass = now;
        // A whole frame is a single request, and slot 0 keeps its tries and its time.
        const uint32_t lim = whole ? 1 : std::min<uint32_t>(r->wPackCount, STREAMBUF_MAX_PACKS);
        bool sent = false;
        for (uint32_t i = 0; i < lim; ++i) {
            if (!r->bAsked[i] || r->bReceived[i] || r->bTries[i] >= kMaxTries) continue;
            const uint32_t e = Elapsed(now, r->dwLastReq[i]);
            if (r->bTries[i] == 0 && e < D + 20) continue;
            // A third or later request only while the previous one is under D + 1000 ms old.
            if (r->bTries[i] >= 2 && e >= D + 1000) continue;
            if (r->bTries[i] >= 1 && e < retry) continue;
            BUFFER_ITEM* b = NewBufferItem();
            b->dwStreamIndex = static_cast<uint32_t>(si);
            b->dwUserId = static_cast<uint32_t>(item.m_iUserId);
            b->dwFlags = r->dwFlags;
            b->bLossReport = 1;
            b->dwSequence = r->dwSequence;
            b->wPackIndex = static_cast<uint16_t>(whole ? STREAMBUF_WHOLE_FRAME : i);
            lists.loss.push_back(b);
            r->bTries[i] += 1;
            r->dwLastReq[i] = now;
            r->dwLastActive = now;
            sent = true;
            Debug(1, "%d-muti resend request: src:%d, %s, seq:%d(playno:%d), pack:%d, interval:%d, times:%d", si,
                  static_cast<int>(item.m_iUserId), kind == STREAM_KIND_AUDIO ? "audio" : "video",
                  static_cast<int>(r->dwSequence), static_cast<int>(play), static_cast<int>(b->wPackIndex),
                  static_cast<int>(e), r->bTries[i]);
            if (whole) break;
        }
        if (r->bUntried && sent) {
            bool left = false;
            const uint32_t all = lim;
            // The flag stays up while an asked packet has had no try, so the 100 ms pause above
            // cannot hold back its first request.
            for (uint32_t i = 0; i < all && !left; ++i) left = r->bAsked[i] && r->bTries[i] == 0;
            r->bUntried = left ? 1 : 0;
        }
    }
}

// One round of upkeep: it takes the starved marks and a snapshot of the users, then handles each
// user under that user's mutex. Play items, reports and records to be freed gather in `lists` and
// are dealt with after the last item mutex is released. LossThread calls this in a loop; in manual
// mode the owner does.
void CStreamBufferMgr::RunLossPass()
{
    Entry e(*this);
    if (!e.ok) return;
    int32_t starved[10];
    {
        std::lock_guard<std::mutex> lock(m_StarvedMutex);
        // A mark serves for one pass. It is cleared as it is read, so a user who still starves has
        // to be marked again.
        for (int i = 0; i < 10; ++i) {
            starved[i] = m_StarvedUsers[i];
            m_StarvedUsers[i] = -1;
        }
    }
    std::vector<std::shared_ptr<CStreamBufferItem>> items;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        items.reserve(m_UserMap.size());
        // The shared pointers keep the buffers alive without the map mutex, so users can be added
        // and removed during the pass.
        for (auto& [id, item] : m_UserMap) items.push_back(item);
    }
    const uint32_t mode = m_dwMode.load();
    const int32_t local = m_iLocalUserId.load();
    PassLists lists;
    for (auto& item : items) {
        std::lock_guard<std::mutex> lock(item->m_Mutex);
        if (item->m_bRemoved) continue;
        const uint32_t now = GetTickCount();
        // Before play-out, because the window starts it works out decide whether play-out runs at
        // all.
        SweepFrames(*item, now, lists);
        // The local user's own stream is not played; it gets the sweeps, the requests and the
        // statistics.
        if (item->m_iUserId != local) {
            if ((mode & STREAMBUF_MODE_AUDIO_PLAY) && item->m_iAudioFirst != -1 && item->m_iAudioLast != -1) {
                bool isStarved = false;
                for (int32_t s : starved) isStarved |= s != -1 && s == item->m_iUserId;
                PlayoutStep(*item, STREAM_KIND_AUDIO, isStarved, now, lists);
            }
            if ((mode & STREAMBUF_MODE_VIDEO_PLAY) && item->m_iVideoFirst != -1 && item->m_iVideoLast != -1)
                PlayoutStep(*item, STREAM_KIND_VIDEO, false, now, lists);
        }
        // After play-out, so that the requests are judged by the newest play position.
        ResendPass(*item, now, lists);
        UpdateStatistics(*item, now);
        SweepPending(*item, now, lists);
        SweepLossList(*item, now, lists);
    }
    for (BUFFER_ITEM* b : lists.play) {
        b->pNext = nullptr;
        const bool audio = StreamKind(b->dwFlags) == STREAM_KIND_AUDIO;
        std::lock_guard<std::mutex> lock(audio ? m_AudioQueueMutex : m_VideoQueueMutex);
        BUFFER_ITEM*& head = audio ? m_pAudioHead : m_pVideoHead;
        BUFFER_ITEM*& tail = audio ? m_pAudioTail : m_pVideoTail;
        // Joins the end of the queue to keep the play order. The mutex is needed because a play
        // thread may be taking items at the same time.
        if (tail) tail->pNext = b;
        else head = b;
        tail = b;
    }
    if (!lists.loss.empty()) {
        const Callbacks cb = GetCallbacks();
        // ResendPass meets the newest record of a user first, so going backwards sends the
        // requests of older records first.
        for (auto it = lists.loss.rbegin(); it != lists.loss.rend(); ++it) {
            BUFFER_ITEM* b = *it;
            if (cb.loss)
                cb.loss(cb.session, b->dwStreamIndex, b->dwUserId, StreamKind(b->dwFlags), b->dwSequence,
                        b->wPackIndex, cb.lossCtx);
            FreeBufferItem(b);
        }
    }
    for (SEQUENCE_ITEM* f : lists.frames) FreeFrame(f);
    for (RESEND_REQUEST_ITEM* r : lists.requests) FreeRequest(r);
    const uint32_t now = GetTickCount();
    // The first pass only sets the stamp. Later the exchange succeeds for one pass in 60 seconds,
    // even if several managers get here together, and that pass trims the pools.
    if (!g_bPoolStamped.exchange(true)) {
        g_dwPoolStamp.store(now);
    } else {
        uint32_t stamp = g_dwPoolStamp.load();
        if (Elapsed(now, stamp) >= kPoolIdleMs && g_dwPoolStamp.compare_exchange_strong(stamp, now)) {
            m_ItemPool->ReleaseIdleItems(kPoolIdleMs);
            m_FramePool.ReleaseIdleItems(kPoolIdleMs);
            m_PackPool.ReleaseIdleItems(kPoolIdleMs);
            m_BufferPool.ReleaseIdleItems(kPoolIdleMs);
            m_RequestPool.ReleaseIdleItems(kPoolIdleMs);
        }
    }
}

void CStreamBufferMgr::LossThread()
{
    while (m_bRunning.load()) {
        RunLossPass();
        // 6 joins the two play bits. Play-out steps are made inside the pass, so it runs every 5
        // ms with either of them; without play-out 20 ms is enough.
        std::this_thread::sleep_for(std::chrono::milliseconds((m_dwMode.load() & 6) ? 5 : 20));
    }
}

void CStreamBufferMgr::PlayThread(uint32_t kind)
{
    plat::AutoreleasePool pool;
    // After a true from PlayOne the next call follows at once, so a backlog is worked off without
    // pauses.
    while (m_bRunning.load())
        if (!PlayOne(kind)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------
// Figures and setters
// ---------------------------------------------------------------------------

int CStreamBufferMgr::GetNetworkStatus(uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    // 5 is the answer for a user without a buffer. The status is atomic, so the item's mutex is
    // not needed, and the map mutex keeps the buffer from being erased.
    return it == m_UserMap.end() ? 5 : static_cast<int>(it->second->m_dwNetworkStatus.load());
}

int CStreamBufferMgr::GetLossRate(uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    // A user without a buffer counts as 100, while a new one starts at 0.
    return it == m_UserMap.end() ? 100 : static_cast<int>(it->second->m_dwLossRate.load());
}

void CStreamBufferMgr::SetVideoTimeBase(uint32_t userId, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    if (it == m_UserMap.end()) return;
    std::lock_guard<std::mutex> itemLock(it->second->m_Mutex);
    // The first value wins and its tick is stored with it. A later one is ignored until
    // ResetUserStream clears the base.
    if (it->second->m_iVideoTimeBase != -1) return;
    it->second->m_iVideoTimeBase = static_cast<int32_t>(value);
    it->second->m_dwVideoTimeBaseTick = GetTickCount();
}

void CStreamBufferMgr::SetAudioTimeBase(uint32_t userId, uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    if (it == m_UserMap.end()) return;
    std::lock_guard<std::mutex> itemLock(it->second->m_Mutex);
    // The same rule as for video: the first value stays until the reset.
    if (it->second->m_iAudioTimeBase != -1) return;
    it->second->m_iAudioTimeBase = static_cast<int32_t>(value);
    it->second->m_dwAudioTimeBaseTick = GetTickCount();
}

void CStreamBufferMgr::SetVideoDecodeDelay(uint32_t userId, int32_t ms)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    // No buffer is made here, so the delay has to be set after AddUser or after the user's first
    // packet, or it is lost.
    if (it == m_UserMap.end()) return;
    std::lock_guard<std::mutex> itemLock(it->second->m_Mutex);
    it->second->m_Video.iDecodeDelay = ms < 0 ? 0 : ms;
}

void CStreamBufferMgr::SetAudioPlaySlot(uint32_t userId, int32_t slot)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    auto it = m_UserMap.find(static_cast<int32_t>(userId));
    if (it == m_UserMap.end()) return;
    std::lock_guard<std::mutex> itemLock(it->second->m_Mutex);
    it->second->m_Audio.iPlaySlot = slot;
}

// Sets or clears the mark that the next RunLossPass hands to the user's audio play-out. The local
// user is never marked, as that stream is not played. If no slot is free, the mark is dropped.
void CStreamBufferMgr::MarkAudioStarved(uint32_t userId, bool set)
{
    const int32_t user = static_cast<int32_t>(userId);
    if (user == m_iLocalUserId.load()) return;
    std::lock_guard<std::mutex> lock(m_StarvedMutex);
    // Looks for the user first, so that a repeated mark does not take a second slot.
    for (auto& s : m_StarvedUsers) {
        if (s == user) {
            if (!set) s = -1;
            return;
        }
    }
    if (!set) return;
    for (auto& s : m_StarvedUsers) {
        if (s == -1) {
            s = user;
            return;
        }
    }
}

// Puts audio play-out of each user back to its start but leaves frames, request records and time
// bases alone. Unlike ResetUserStream it also gives up the play slot.
void CStreamBufferMgr::ResetAudioPlayState()
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    for (auto& [id, item] : m_UserMap) {
        std::lock_guard<std::mutex> itemLock(item->m_Mutex);
        STREAM_AUDIO_PLAY_STATE& a = item->m_Audio;
        a.iPlaySlot = -1;
        a.iPlaySeq = -1;
        a.dwPlayTs = a.dwPlayTick = a.dwAnchorTick = a.dwAnchorTs = 0;
        a.iState = 1;
        a.dwStateTick = 0;
        a.bSilence = 0;
    }
}

// Scales the base time by the network status. With a base of 1000, status 0 gives 300, 1 gives
// 400, 3 gives 800, 4 gives 1000 and other values 500. Bit 0 of the user flags doubles the result,
// so status 3 then gives 1600.
uint32_t CStreamBufferMgr::GetBufferTime(uint32_t base, uint32_t status, uint32_t userFlags)
{
    uint64_t tenths = 5;
    switch (status) {
    case 0: tenths = 3; break;
    case 1: tenths = 4; break;
    case 3: tenths = 8; break;
    case 4: tenths = 10; break;
    default: break;
    }
    // Multiplied in 64 bits, because a base above 429496729 times 10 no longer fits in 32.
    uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(base) * tenths / 10);
    if (userFlags & 1) t *= 2;
    return t;
}
