/*
 * Carries events from the threads that raise them to observers of the notification centre on the
 * main thread. An entry method copies its arguments into a CALLBACK_MSG_ITEM, and QueueItem stores
 * it in m_Records under a number and hands that number to the delivery thread. That thread takes
 * the item out, turns it into a key/value dictionary and posts it through the main loop. The entry
 * methods and BuildCallbackUserInfo must agree on what each dwValue slot means for a kind. Init
 * opens a run with its own Session object; Release cancels that session, which also ends a wait
 * for a video frame, before it stops the thread and frees what is left.
 */
#include "coresdk/core/room/DerOdudCallbackHelper.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "coresdk/core/runtime/DebugInfo.h"
#include "platform/core/autorelease.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/text.h"

namespace {

// Bit of the init flags that enables audio and video data. Without it both entries return before
// anything is allocated or copied.
constexpr uint32_t kInitFlagMediaData = 0x800;

// Copies text (up to its first NUL, at most length bytes) into a zero-filled
// field of fieldSize bytes, cut at a character boundary so that a NUL fits.
void CopyTextField(char* field, size_t fieldSize, const char* text, size_t length)
{
    // Clearing comes first, so a null text leaves an empty string and the bytes behind a shorter
    // text are zero, not stale.
    std::memset(field, 0, fieldSize);
    if (text == nullptr || fieldSize == 0) return;
    // One byte is held back for the NUL. Four two-byte characters in an 8-byte field have a limit
    // of 7, so three of them, 6 bytes, are kept and the last two bytes stay zero.
    const size_t n = Gb18030CutLength(text, length, fieldSize - 1);
    std::memcpy(field, text, n);
}

// strnlen over a caller's text that may be null.
size_t BoundedLength(const char* text, size_t maxBytes)
{
    // strnlen must not be given a null pointer.
    if (text == nullptr) return 0;
    return strnlen(text, maxBytes);
}

// A heap copy of length bytes with one NUL after it; false when memory ran out.
bool CopyData(CALLBACK_MSG_ITEM* item, const void* data, uint32_t length)
{
    // Null data counts as empty. One byte is still allocated for the NUL, so after success lpData
    // is never null.
    if (data == nullptr) length = 0;
    // Widening before the addition matters: in 32 bits a length of 0xFFFFFFFF plus 1 would wrap to
    // 0. On failure the item still belongs to the caller, which has to free it.
    item->lpData = new (std::nothrow) uint8_t[static_cast<size_t>(length) + 1];
    if (item->lpData == nullptr) return false;
    if (length != 0) std::memcpy(item->lpData, data, length);
    item->lpData[length] = 0;
    // The added NUL is not counted, so readers that use dwDataLen see just the original bytes.
    item->dwDataLen = length;
    return true;
}

// Reinterprets the 32 bits as signed before widening, so 0xFFFFFFFF becomes -1 and not 4294967295.
int64_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// Copies the bytes, so the dictionary does not depend on the item, which is freed before the
// notification goes out. Null or zero length gives an empty value, and the caller still sets the
// key.
plat::UserInfo::Bytes BytesOf(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0) return {};
    return plat::UserInfo::Bytes(data, data + length);
}

// Adds a text key converted from the NUL-ended GB18030 text of a field (or
// of a heap copy); a text that does not convert leaves only this key out.
void SetText(plat::UserInfo& info, const char* key, const char* text, size_t maxBytes)
{
    // maxBytes is the field size or the data length, so a field filled to its last byte without a
    // NUL is not read past its end.
    const size_t n = BoundedLength(text, maxBytes);
    std::optional<std::string> utf8 = plat::text::gb18030ToUtf8(std::string_view(text == nullptr ? "" : text, n));
    if (utf8) info.set(key, std::move(*utf8));
}

}  // namespace

// Counterpart of NewItem and CopyData: the data was allocated with new[], the item with new. Kinds
// that carry no data rely on lpData starting out null, for which delete[] does nothing. An item
// still listed in m_Records must not be passed here, because Release would free it again.
void FreeCallbackMsgItem(CALLBACK_MSG_ITEM* item)
{
    if (item == nullptr) return;
    delete[] item->lpData;
    delete item;
}

// Returns how many bytes of GB18030 text fit into maxBytes without splitting a character, by
// walking from the start one character at a time. Walking from the start is necessary because a
// trailing byte can have the same value as a lead byte. For C4 E3 BA C3 and a maximum of 3 the
// first character takes 2 bytes, the second would end at 4, and the result is 2.
size_t Gb18030CutLength(const char* text, size_t length, size_t maxBytes)
{
    if (text == nullptr) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // n is where the text ends and limit is where the copy must end. They are kept apart because
    // the byte after a lead byte decides the character's length even when it lies beyond limit.
    const size_t n = strnlen(text, length);
    const size_t limit = n < maxBytes ? n : maxBytes;
    size_t i = 0;
    while (i < limit) {
        const unsigned char b = p[i];
        size_t unit = 1;
        // Bytes outside this range, including 0x80 and 0xFF, are stepped over as single bytes.
        if (b >= 0x81 && b <= 0xFE) {
            // A lead byte: two bytes, or four when a digit follows. A
            // character that runs past the text's end is incomplete.
            if (i + 1 >= n) break;
            unit = (p[i + 1] >= 0x30 && p[i + 1] <= 0x39) ? 4 : 2;
        }
        // Also stops a four-byte character whose tail is missing: 81 30 at the end of a text has
        // unit 4 but only 2 bytes left, so it is dropped.
        if (i + unit > limit) break;
        i += unit;
    }
    return i;
}

// Reads the item without changing or keeping it, so the caller can free it right after. An empty
// result means that the kind has no notification; DeliverCallback then drops the event.
std::optional<plat::UserInfo> BuildCallbackUserInfo(const CALLBACK_MSG_ITEM& item)
{
    namespace K = DerOdudNotifyKey;
    // The kind selects the layout below, while the mapped type is what observers see. Type 0 marks
    // a kind that is not reported.
    const int32_t type = NotifyTypeOfCallbackKind(item.dwKind);
    if (type == 0) return std::nullopt;
    // A slot's meaning depends on the kind. Changing an index here requires the same change in the
    // entry method that filled it.
    const uint32_t* v = item.dwValue;
    const char* data = reinterpret_cast<const char*>(item.lpData);
    plat::UserInfo info;
    info.set(K::NOTIFYTYPE, static_cast<int64_t>(type));
    switch (item.dwKind) {
    case CALLBACK_KIND_NOTIFYMSG:
        info.set(K::NOTIFYMSG, Signed(v[0]));
        info.set(K::WPARAM, Signed(v[1]));
        info.set(K::LPARAM, Signed(v[2]));
        break;
    case CALLBACK_KIND_TEXTMESSAGE:
        info.set(K::FROMUSERID, Signed(v[0]));
        info.set(K::TOUSERID, Signed(v[1]));
        // Normalised to 0 or 1, whatever non-zero value the item holds.
        info.set(K::BSECRET, static_cast<int64_t>(item.bSecret != 0 ? 1 : 0));
        SetText(info, K::MSGBUF, data, item.dwDataLen);
        break;
    case CALLBACK_KIND_TRANSBUFFER:
        info.set(K::USERID, Signed(v[0]));
        info.set(K::BUF, BytesOf(item.lpData, item.dwDataLen));
        break;
    case CALLBACK_KIND_TRANSBUFFEREX:
        info.set(K::USERID, Signed(v[0]));
        info.set(K::WPARAM, Signed(v[1]));
        info.set(K::LPARAM, Signed(v[2]));
        info.set(K::TASKID, Signed(v[3]));
        info.set(K::BUF, BytesOf(item.lpData, item.dwDataLen));
        break;
    case CALLBACK_KIND_TRANSFILE:
        info.set(K::USERID, Signed(v[0]));
        SetText(info, K::FILENAME, item.szFileName, sizeof(item.szFileName));
        SetText(info, K::FILETEMPPATH, item.szTempPath, sizeof(item.szTempPath));
        info.set(K::FILELENGTH, Signed(v[1]));
        info.set(K::WPARAM, Signed(v[2]));
        info.set(K::LPARAM, Signed(v[3]));
        info.set(K::TASKID, Signed(v[4]));
        break;
    case CALLBACK_KIND_SDKFILTERDATA:
        info.set(K::BUF, BytesOf(item.lpData, item.dwDataLen));
        break;
    case CALLBACK_KIND_RECORDSNAPSHOT:
        // The slots are not read in numeric order: OnRecordSnapShotCallBack puts the parameter in
        // 1, the flags in 2, the elapsed value in 3 and the error code in 4.
        info.set(K::USERID, Signed(v[0]));
        info.set(K::ERRORCODE, Signed(v[4]));
        info.set(K::WPARAM, Signed(v[1]));
        info.set(K::FLAGS, Signed(v[2]));
        info.set(K::ELAPSE, Signed(v[3]));
        SetText(info, K::FILENAME, item.szFileName, sizeof(item.szFileName));
        SetText(info, K::USERSTR, item.szUserStr, sizeof(item.szUserStr));
        break;
    case CALLBACK_KIND_VIDEODATA:
    case CALLBACK_KIND_AUDIODATA: {
        const bool video = item.dwKind == CALLBACK_KIND_VIDEODATA;
        info.set(K::USERID, Signed(v[0]));
        info.set(K::STREAMINDEX, Signed(v[1]));
        info.set(K::BUF, BytesOf(item.lpData, item.dwDataLen));
        plat::UserInfo::Bytes format;
        // The header structure is passed on as raw bytes. If the entry got no header, the format
        // value is empty but its key is still set, so an observer should check the size before
        // reading it as a structure.
        if (item.bHasFormat) {
            const auto* p = video ? reinterpret_cast<const uint8_t*>(&item.bmiHeader)
                                  : reinterpret_cast<const uint8_t*>(&item.waveFormat);
            format.assign(p, p + (video ? sizeof(BITMAPINFOHEADER) : sizeof(WAVEFORMATEX)));
        }
        info.set(video ? K::BITMAPHEADER : K::WAVEFORMATEX, std::move(format));
        info.set(K::TIMESTAMP, Signed(v[2]));
        break;
    }
    case CALLBACK_KIND_VIDEOCALLEVENT:
        info.set(K::EVENTTYPE, Signed(v[0]));
        info.set(K::USERID, Signed(v[1]));
        info.set(K::ERRORCODE, Signed(v[2]));
        info.set(K::FLAGS, Signed(v[3]));
        info.set(K::PARAM, Signed(v[4]));
        SetText(info, K::USERSTRING, item.szUserStr, sizeof(item.szUserStr));
        break;
    case CALLBACK_KIND_OBJECTEVENT:
        // Seven slots in the parameter order of OnObjectEventNotifyCallBack, followed by the text.
        info.set(K::OBJECTTYPE, Signed(v[0]));
        info.set(K::OBJECTID, Signed(v[1]));
        info.set(K::EVENTTYPE, Signed(v[2]));
        info.set(K::PARAM1, Signed(v[3]));
        info.set(K::PARAM2, Signed(v[4]));
        info.set(K::PARAM3, Signed(v[5]));
        info.set(K::PARAM4, Signed(v[6]));
        SetText(info, K::STRPARAM, item.szUserStr, sizeof(item.szUserStr));
        break;
    // Volume change and media show items have no case above, so they end here at the latest and
    // produce no notification.
    default: return std::nullopt;
    }
    return info;
}

// ---------------------------------------------------------------------------
// CDerOdudCallbackHelper
// ---------------------------------------------------------------------------

CDerOdudCallbackHelper::CDerOdudCallbackHelper() = default;

CDerOdudCallbackHelper::~CDerOdudCallbackHelper()
{
    // The delivery thread calls into this object: it ends before the members go.
    Release();
}

// Returns 1 when the delivery thread runs and 0 when it could not be started. In the second case
// Release undoes the setup, so no session stays open and no further events are accepted.
int CDerOdudCallbackHelper::Init(void* hWnd, uint32_t dwInitFlags)
{
    m_hWndNotify = hWnd;
    m_dwInitFlags.store(dwInitFlags);
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        // A new object for each run. Closures left in the main loop by an earlier run hold their
        // own session, whose cancelled flag stays set, so starting again cannot revive them.
        m_pSession = std::make_shared<Session>();
        // Accepting before the thread starts: events raised right after the
        // start are queued, not dropped.
        m_bAccepting.store(true);
    }
    InitWin32MsgDeliver();
    if (StartDeliverThread() == 0) {
        Release();
        return 0;
    }
    return 1;
}

// The order matters. New events are refused first, then the session is cancelled, and only then is
// the thread stopped: it may be waiting for the main thread to deliver a frame, and if Release
// runs on the main thread, stopping it first would leave both waiting for each other.
void CDerOdudCallbackHelper::Release()
{
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        m_bAccepting.store(false);
        // Leaves m_pSession null, so an item the delivery thread has already taken is dropped once
        // DeliverCallback asks for the session.
        session = std::move(m_pSession);
    }
    if (session) {
        // Cancels a frame wait and every notification not yet delivered.
        {
            // The flag is set under the mutex of the waiting side. Otherwise the waiter could test
            // the flag, miss the notify_all and then go to sleep with nobody left to wake it.
            std::lock_guard<std::mutex> lock(session->mutex);
            session->cancelled.store(true);
        }
        session->cv.notify_all();
    }
    m_hWndNotify = nullptr;
    ReleaseWin32MsgDeliver();
    // The record lock is not held here: the delivery thread takes it in OnDeliverMsg and
    // CurrentSession and could not finish while this thread owned it.
    StopDeliverThread();

    // Whatever is still queued belongs to the run that just ended. The keys
    // left in the delivery list find nothing when the thread runs again.
    std::map<uint64_t, CALLBACK_MSG_ITEM*> left;
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        // Swapping under the lock moves ownership in one step, and the items can then be freed
        // without holding it.
        left.swap(m_Records);
    }
    for (auto& [key, item] : left) FreeCallbackMsgItem(item);
}

// Returns a counted reference taken under the lock, so the session outlives a Release that runs
// meanwhile. Null means that no run is active.
std::shared_ptr<CDerOdudCallbackHelper::Session> CDerOdudCallbackHelper::CurrentSession()
{
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    return m_pSession;
}

// Counts items still waiting. The one being delivered is not included, because OnDeliverMsg
// removes it from the map first.
size_t CDerOdudCallbackHelper::GetQueuedCount()
{
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    return m_Records.size();
}

// Returns null when no run is active or memory is short, and the entries then drop the event
// silently. This check without the lock merely saves the copying; the binding one is in QueueItem.
// The caller owns the item until it calls QueueItem.
CALLBACK_MSG_ITEM* CDerOdudCallbackHelper::NewItem(uint32_t kind)
{
    if (!m_bAccepting.load()) return nullptr;
    auto* item = new (std::nothrow) CALLBACK_MSG_ITEM;
    if (item == nullptr) return nullptr;
    item->dwKind = kind;
    return item;
}

// Takes ownership in every case: the item is either stored or freed, and the caller must not touch
// it afterwards.
void CDerOdudCallbackHelper::QueueItem(CALLBACK_MSG_ITEM* item)
{
    if (item == nullptr) return;
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    // Checked again under the lock: Release may have run since NewItem.
    if (!m_bAccepting.load()) {
        FreeCallbackMsgItem(item);
        return;
    }
    // Neither Init nor Release resets the counter, so a key left over from an earlier run cannot
    // match a record of a later one.
    const uint64_t key = m_nNextKey++;
    // Inserting may throw when memory runs out. Catching it here frees the item and keeps the
    // exception away from the thread that raised the event.
    try {
        m_Records.emplace(key, item);
    } catch (...) {
        FreeCallbackMsgItem(item);
        return;
    }
    // The key, not the record, goes into the delivery list, so that a list
    // entry outliving Release can never reach a freed record. Appended under
    // the record lock: the list order is the key order.
    DeliverThreadMsg(reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
}

// The thread needs no setup; the autorelease pool is created per event in DeliverCallback.
void CDerOdudCallbackHelper::OnDeliverThreadStart(int) {}

void CDerOdudCallbackHelper::OnDeliverMsg(void* msg)
{
    const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(msg));
    CALLBACK_MSG_ITEM* item = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        auto it = m_Records.find(key);
        if (it == m_Records.end()) return;  // freed by Release
        // Taking the item out under the lock makes this thread its owner. Release then no longer
        // finds it and cannot free it during delivery.
        item = it->second;
        m_Records.erase(it);
    }
    // Called after the lock is released: DeliverCallback locks the same non-recursive mutex
    // through CurrentSession, and it may wait a long time for the main thread.
    DeliverCallback(item);
}

// Owns the item and ends in one of three ways: a direct post when already on the main thread, a
// queued post without waiting for ordinary events, or a queued post with a wait for video frames.
// The wait lets at most one frame at a time sit in the main loop; events behind it in the delivery
// list wait too.
void CDerOdudCallbackHelper::DeliverCallback(CALLBACK_MSG_ITEM* item)
{
    if (item == nullptr) return;
    plat::AutoreleasePool pool;
    std::optional<plat::UserInfo> info;
    try {
        info = BuildCallbackUserInfo(*item);
    } catch (...) {
        info.reset();  // out of memory: the event is lost
    }
    // Read before the item is freed, since the choice at the end still needs it.
    const bool frame = item->dwKind == CALLBACK_KIND_VIDEODATA;
    // The dictionary has its own copies by now, so the item's buffer need not stay in memory
    // during a frame wait.
    FreeCallbackMsgItem(item);
    if (!info) return;

    std::shared_ptr<Session> session = CurrentSession();
    // Covers an item taken from the map just before Release closed the run.
    if (!session || session->cancelled.load()) return;

    plat::MainLoop& loop = plat::MainLoop::main();
    // Shared, because the closure may run after this method has returned, for example when a frame
    // wait is cancelled.
    auto notification = std::make_shared<plat::Notification>();
    notification->name = DERODUD_NOTIFY_NAME;
    notification->object = nullptr;
    notification->userInfo = std::move(*info);

    // Queueing a frame and waiting for it here would block the very thread that has to deliver it.
    if (loop.isMainThread()) {
        plat::NotificationCenter::defaultCenter().post(*notification);
        return;
    }
    if (!frame) {
        loop.post([session, notification] {
            // Tested again when the closure runs, as Release may have come between queueing and
            // delivery.
            if (session->cancelled.load()) return;
            plat::NotificationCenter::defaultCenter().post(*notification);
        });
        return;
    }

    // A video frame: wait until the main thread has delivered it, or until
    // Release cancels the run.
    auto done = std::make_shared<bool>(false);
    // The done flag is shared with the closure instead of living on this stack: after a cancelled
    // wait this method returns while the closure may still be queued, and it then writes to the
    // flag.
    loop.post([session, notification, done] {
        if (!session->cancelled.load()) plat::NotificationCenter::defaultCenter().post(*notification);
        {
            // Locked only after the observers have run, so an observer that calls Release, which
            // locks the same mutex, does not block itself. Setting the flag under the lock keeps
            // the wake-up from being lost.
            std::lock_guard<std::mutex> lock(session->mutex);
            *done = true;
        }
        session->cv.notify_all();
    });
    m_bWaitingFrame.store(true);
    {
        std::unique_lock<std::mutex> lock(session->mutex);
        // The condition also covers spurious wake-ups and a closure that finished before the wait
        // began. Cancelling ends the wait even if the main loop never runs the closure.
        session->cv.wait(lock, [&] { return *done || session->cancelled.load(); });
    }
    m_bWaitingFrame.store(false);
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------

void CDerOdudCallbackHelper::OnTextMessageCallBack(uint32_t dwFromUserId, uint32_t dwToUserId, uint32_t bSecret,
                                                   const char* lpMsgBuf, uint32_t dwLen)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_TEXTMESSAGE);
    if (item == nullptr) return;
    item->dwValue[0] = dwFromUserId;
    item->dwValue[1] = dwToUserId;
    item->bSecret = static_cast<uint8_t>(bSecret);
    // The text up to its first NUL, at most dwLen bytes, ending on a whole
    // character.
    const size_t n = Gb18030CutLength(lpMsgBuf, dwLen, dwLen);
    // The item is not queued yet, so a failed copy has to free it here. The other entries with
    // data follow the same pattern.
    if (!CopyData(item, lpMsgBuf, static_cast<uint32_t>(n))) {
        FreeCallbackMsgItem(item);
        return;
    }
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnTransBufferCallBack(uint32_t dwUserId, const uint8_t* lpBuf, uint32_t dwLen)
{
    // Done before logging, so that the log shows the length that is really delivered.
    if (lpBuf == nullptr) dwLen = 0;
    // Logged before NewItem, so the line appears even when the event is then dropped because no
    // run is active.
    if (m_bOutputTransBuffer.load())
        g_DebugInfo.LogDebugInfoEx(4, "OnTransBufferCallBack(dwUserId:%d, len=%u)", static_cast<int32_t>(dwUserId),
                                   dwLen);
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_TRANSBUFFER);
    if (item == nullptr) return;
    item->dwValue[0] = dwUserId;
    if (!CopyData(item, lpBuf, dwLen)) {
        FreeCallbackMsgItem(item);
        return;
    }
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnTransBufferExCallBack(uint32_t dwUserId, const uint8_t* lpBuf, uint32_t dwLen,
                                                     uint32_t wParam, uint32_t lParam, uint32_t dwTaskId)
{
    if (lpBuf == nullptr) dwLen = 0;
    if (m_bOutputTransTask.load())
        g_DebugInfo.LogDebugInfoEx(4, "OnTransBufferExCallBack(dwUserId:%d, len=%u, taskid=%u)",
                                   static_cast<int32_t>(dwUserId), dwLen, dwTaskId);
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_TRANSBUFFEREX);
    if (item == nullptr) return;
    // Slots 0 to 3 are read back by the TRANSBUFFEREX case; the buffer follows separately.
    item->dwValue[0] = dwUserId;
    item->dwValue[1] = wParam;
    item->dwValue[2] = lParam;
    item->dwValue[3] = dwTaskId;
    if (!CopyData(item, lpBuf, dwLen)) {
        FreeCallbackMsgItem(item);
        return;
    }
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnTransFileCallBack(uint32_t dwUserId, const char* lpFileName,
                                                 const char* lpTempFilePath, uint32_t dwFileLength, uint32_t wParam,
                                                 uint32_t lParam, uint32_t dwTaskId)
{
    if (m_bOutputTransTask.load())
        g_DebugInfo.LogDebugInfoEx(4, "OnTransFileCallBack(dwUserId:%d, FileLength:%u, taskid=%u)",
                                   static_cast<int32_t>(dwUserId), dwFileLength, dwTaskId);
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_TRANSFILE);
    if (item == nullptr) return;
    item->dwValue[0] = dwUserId;
    item->dwValue[1] = dwFileLength;
    item->dwValue[2] = wParam;
    item->dwValue[3] = lParam;
    item->dwValue[4] = dwTaskId;
    // The field size also serves as the read limit, so no more than that many bytes of the
    // caller's text are examined. A longer name is cut at a whole character, and a null one
    // becomes an empty field.
    CopyTextField(item->szFileName, sizeof(item->szFileName), lpFileName, sizeof(item->szFileName));
    CopyTextField(item->szTempPath, sizeof(item->szTempPath), lpTempFilePath, sizeof(item->szTempPath));
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnVolumeChangeCallBack(uint32_t dwDevice, uint32_t dwVolume)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_VOLUMECHANGE);
    if (item == nullptr) return;
    item->dwValue[0] = dwDevice;
    item->dwValue[1] = dwVolume;
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnSDKFilterDataCallBack(const uint8_t* lpBuf, uint32_t dwLen)
{
    if (lpBuf == nullptr) dwLen = 0;
    if (m_bOutputTransBuffer.load()) g_DebugInfo.LogDebugInfoEx(4, "OnSDKFilterDataCallBack(len=%u)", dwLen);
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_SDKFILTERDATA);
    if (item == nullptr) return;
    if (!CopyData(item, lpBuf, dwLen)) {
        FreeCallbackMsgItem(item);
        return;
    }
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnRecordSnapShotCallBack(uint32_t dwUserId, uint32_t dwErrorCode,
                                                      const char* lpFileName, uint32_t dwElapse, uint32_t dwFlags,
                                                      uint32_t dwParam, const char* lpUserStr)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_RECORDSNAPSHOT);
    if (item == nullptr) return;
    // Slot order differs from parameter order here; the RECORDSNAPSHOT case depends on this
    // numbering.
    item->dwValue[0] = dwUserId;
    item->dwValue[1] = dwParam;
    item->dwValue[2] = dwFlags;
    item->dwValue[3] = dwElapse;
    item->dwValue[4] = dwErrorCode;
    CopyTextField(item->szFileName, sizeof(item->szFileName), lpFileName, sizeof(item->szFileName));
    CopyTextField(item->szUserStr, sizeof(item->szUserStr), lpUserStr, sizeof(item->szUserStr));
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnNotifyMsgCallBack(uint32_t dwMsgId, uint32_t wParam, uint32_t lParam)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_NOTIFYMSG);
    if (item == nullptr) return;
    item->dwValue[0] = dwMsgId;
    item->dwValue[1] = wParam;
    item->dwValue[2] = lParam;
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnMediaShowEventCallBack(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                                                      uint32_t v5, uint32_t v6)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_MEDIASHOWEVENT);
    if (item == nullptr) return;
    const uint32_t values[6] = {v1, v2, v3, v4, v5, v6};
    for (int i = 0; i < 6; ++i) item->dwValue[i] = values[i];
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnVideoDataCallBack(uint32_t dwUserId, uint32_t dwStreamIndex, const uint8_t* lpBuf,
                                                 uint32_t dwLen, const BITMAPINFOHEADER* lpHeader,
                                                 uint32_t dwTimeStamp)
{
    // The whole entry sits in a try block, so no exception leaves it into the thread that supplies
    // the frames.
    try {
        if ((m_dwInitFlags.load() & kInitFlagMediaData) == 0) return;
        CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_VIDEODATA);
        if (item == nullptr) return;
        item->dwValue[0] = dwUserId;
        item->dwValue[1] = dwStreamIndex;
        item->dwValue[2] = dwTimeStamp;
        // The header is copied by value, and bHasFormat records that it is present. Without a
        // header the notification carries an empty format value.
        if (lpHeader != nullptr) {
            std::memcpy(&item->bmiHeader, lpHeader, sizeof(BITMAPINFOHEADER));
            item->bHasFormat = true;
        }
        if (!CopyData(item, lpBuf, dwLen)) {
            FreeCallbackMsgItem(item);
            return;
        }
        QueueItem(item);
    } catch (...) {
    }
}

void CDerOdudCallbackHelper::OnAudioDataCallBack(uint32_t dwUserId, uint32_t dwStreamIndex, const uint8_t* lpBuf,
                                                 uint32_t dwLen, const WAVEFORMATEX* lpFormat, uint32_t dwTimeStamp)
{
    try {
        if ((m_dwInitFlags.load() & kInitFlagMediaData) == 0) return;
        CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_AUDIODATA);
        if (item == nullptr) return;
        item->dwValue[0] = dwUserId;
        item->dwValue[1] = dwStreamIndex;
        item->dwValue[2] = dwTimeStamp;
        if (lpFormat != nullptr) {
            // Copies the fixed structure only; extra format bytes that may follow it, as counted
            // by cbSize, are not carried over.
            std::memcpy(&item->waveFormat, lpFormat, sizeof(WAVEFORMATEX));
            item->bHasFormat = true;
        }
        if (!CopyData(item, lpBuf, dwLen)) {
            FreeCallbackMsgItem(item);
            return;
        }
        QueueItem(item);
    } catch (...) {
    }
}

void CDerOdudCallbackHelper::OnVideoCallEventCallBack(uint32_t dwEventType, uint32_t dwUserId, uint32_t dwErrorCode,
                                                      uint32_t dwFlags, uint32_t dwParam, const char* lpUserStr)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_VIDEOCALLEVENT);
    if (item == nullptr) return;
    item->dwValue[0] = dwEventType;
    item->dwValue[1] = dwUserId;
    item->dwValue[2] = dwErrorCode;
    item->dwValue[3] = dwFlags;
    item->dwValue[4] = dwParam;
    CopyTextField(item->szUserStr, sizeof(item->szUserStr), lpUserStr, sizeof(item->szUserStr));
    QueueItem(item);
}

void CDerOdudCallbackHelper::OnObjectEventNotifyCallBack(uint32_t dwObjectType, uint32_t dwObjectId,
                                                         uint32_t dwEventType, uint32_t dwParam1, uint32_t dwParam2,
                                                         uint32_t dwParam3, uint32_t dwParam4, const char* lpStrParam)
{
    CALLBACK_MSG_ITEM* item = NewItem(CALLBACK_KIND_OBJECTEVENT);
    if (item == nullptr) return;
    // The values go into slots 0 to 6 in parameter order, which is the order the OBJECTEVENT case
    // reads them in.
    const uint32_t values[7] = {dwObjectType, dwObjectId, dwEventType, dwParam1, dwParam2, dwParam3, dwParam4};
    for (int i = 0; i < 7; ++i) item->dwValue[i] = values[i];
    CopyTextField(item->szUserStr, sizeof(item->szUserStr), lpStrParam, sizeof(item->szUserStr));
    QueueItem(item);
}

// Answers at once with a constant and queues nothing. The output buffer and its length are left
// untouched.
int CDerOdudCallbackHelper::OnMediaDataFilterCallBack(uint32_t, uint32_t, const uint8_t*, uint8_t*, uint32_t*)
{
    return MEDIA_DATA_FILTER_NONE;
}

// Like the media filter, it ignores its arguments and returns a constant, so network data raises
// no notification here.
int CDerOdudCallbackHelper::OnNetworkDataCallBack(int, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t,
                                                  uint32_t)
{
    return NETWORK_DATA_HOOK_NONE;
}
