// Delivery of the core's events to the application. Any thread raises an
// event through one of the On...CallBack entries; the entry copies it into a
// queued record; the delivery thread takes the records in queueing order
// every 10 ms, turns each into a dictionary and posts it as the notification
// "DERODUDNOTIFY" on the main thread (DerOdudNotify.h has the kinds, types and
// keys).
//
// Guarantees:
// - Events raised while the helper is not started (before Init, after
//   Release) are dropped; events raised right after Init are kept.
// - Records still queued at Release are freed there and never delivered,
//   also not after the next Init; notifications already handed to the main
//   thread before Release are dropped when they come up there.
// - A video frame (kind 10) holds the delivery thread until the main thread
//   has delivered it; Release cancels that wait, so Release on the main
//   thread never waits for itself.
// - Every length is bounded by the bytes given: texts end at their first NUL
//   or at the length given, fixed text fields are cut at a GB18030 character
//   boundary, a null data pointer counts as no data.
// - The transfer log lines name the user, the length and the task, never the
//   transferred bytes or the file names and paths.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/media/MediaDefines.h"
#include "platform/foundation/notification_center.h"

constexpr size_t CALLBACK_FILENAME_FIELD = 256;  // file names and paths
constexpr size_t CALLBACK_USERSTR_FIELD = 1000;  // user texts

// Results of the two synchronous hooks.
constexpr int MEDIA_DATA_FILTER_NONE = 20;  // no filter: the media side keeps its data
constexpr int NETWORK_DATA_HOOK_NONE = -1;  // no hook: the network side goes on as usual

// The queued record: the kind, then the kind's fields. Integers are u32.
// Heap copies belong to the record and are freed with it.
struct CALLBACK_MSG_ITEM {
    uint32_t dwKind = 0;
    // Integer fields in the order of the kind's entry arguments:
    //  1 from, to              2 user             3 user, wParam, lParam, task
    //  4 user, file length, wParam, lParam, task  5 device, volume
    //  7 user, parameter, flags, elapse, error    8 message id, wParam, lParam
    //  9 six values           10/11 user, stream index, time stamp
    // 12 event type, user, error, flags, parameter
    // 13 object type, object id, event type, parameters 1 to 4
    uint32_t dwValue[7] = {0, 0, 0, 0, 0, 0, 0};
    uint8_t bSecret = 0;               // kind 1
    uint8_t* lpData = nullptr;         // heap copy (kinds 1, 2, 3, 6, 10, 11) with one NUL after it
    uint32_t dwDataLen = 0;
    char szFileName[CALLBACK_FILENAME_FIELD] = {0};  // kinds 4, 7; zero-filled, NUL-ended
    char szTempPath[CALLBACK_FILENAME_FIELD] = {0};  // kind 4
    char szUserStr[CALLBACK_USERSTR_FIELD] = {0};    // kinds 7, 12, 13
    bool bHasFormat = false;           // kinds 10, 11: a header or format was given
    BITMAPINFOHEADER bmiHeader{};      // kind 10
    WAVEFORMATEX waveFormat{};         // kind 11
};

// Frees a record and its heap copy (null is ignored).
void FreeCallbackMsgItem(CALLBACK_MSG_ITEM* item);

// The number of bytes of text (at most maxBytes) that end at a GB18030
// character boundary: a multi-byte character that does not fit whole is left
// out. Bytes that cannot start a character count as one byte each.
size_t Gb18030CutLength(const char* text, size_t length, size_t maxBytes);

// The notification dictionary of a record, "NOTIFYTYPE" first; none for the
// kinds without a notification (5, 9) and for unknown kinds.
std::optional<plat::UserInfo> BuildCallbackUserInfo(const CALLBACK_MSG_ITEM& item);

class CDerOdudCallbackHelper : public CWin32MsgDeliver, public CThreadMsgDeliver {
public:
    CDerOdudCallbackHelper();
    ~CDerOdudCallbackHelper() override;

    CDerOdudCallbackHelper(const CDerOdudCallbackHelper&) = delete;
    CDerOdudCallbackHelper& operator=(const CDerOdudCallbackHelper&) = delete;

    // Start (by the control centre's initialisation): keeps the window handle
    // and the initialisation flags (0x800 lets video and audio frames
    // through), starts the delivery thread. 1 when running, 0 when the thread
    // could not be started.
    int Init(void* hWnd, uint32_t dwInitFlags);
    // Stops the delivery thread (cancelling a frame wait), then frees every
    // record still queued.
    void Release();
    bool IsStarted() const { return m_bAccepting.load(); }

    // Switches of the local configuration: "OutputTransBuffer" (kinds 2 and 6)
    // and "OutputTransTask" (kinds 3 and 4).
    void SetOutputTransBuffer(bool on) { m_bOutputTransBuffer.store(on); }
    void SetOutputTransTask(bool on) { m_bOutputTransTask.store(on); }

    // Per-kind entries, callable from any thread.
    void OnTextMessageCallBack(uint32_t dwFromUserId, uint32_t dwToUserId, uint32_t bSecret, const char* lpMsgBuf,
                               uint32_t dwLen);
    void OnTransBufferCallBack(uint32_t dwUserId, const uint8_t* lpBuf, uint32_t dwLen);
    void OnTransBufferExCallBack(uint32_t dwUserId, const uint8_t* lpBuf, uint32_t dwLen, uint32_t wParam,
                                 uint32_t lParam, uint32_t dwTaskId);
    void OnTransFileCallBack(uint32_t dwUserId, const char* lpFileName, const char* lpTempFilePath,
                             uint32_t dwFileLength, uint32_t wParam, uint32_t lParam, uint32_t dwTaskId);
    void OnVolumeChangeCallBack(uint32_t dwDevice, uint32_t dwVolume);
    void OnSDKFilterDataCallBack(const uint8_t* lpBuf, uint32_t dwLen);
    void OnRecordSnapShotCallBack(uint32_t dwUserId, uint32_t dwErrorCode, const char* lpFileName, uint32_t dwElapse,
                                  uint32_t dwFlags, uint32_t dwParam, const char* lpUserStr);
    void OnNotifyMsgCallBack(uint32_t dwMsgId, uint32_t wParam, uint32_t lParam);
    void OnMediaShowEventCallBack(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5, uint32_t v6);
    void OnVideoDataCallBack(uint32_t dwUserId, uint32_t dwStreamIndex, const uint8_t* lpBuf, uint32_t dwLen,
                             const BITMAPINFOHEADER* lpHeader, uint32_t dwTimeStamp);
    void OnAudioDataCallBack(uint32_t dwUserId, uint32_t dwStreamIndex, const uint8_t* lpBuf, uint32_t dwLen,
                             const WAVEFORMATEX* lpFormat, uint32_t dwTimeStamp);
    void OnVideoCallEventCallBack(uint32_t dwEventType, uint32_t dwUserId, uint32_t dwErrorCode, uint32_t dwFlags,
                                  uint32_t dwParam, const char* lpUserStr);
    void OnObjectEventNotifyCallBack(uint32_t dwObjectType, uint32_t dwObjectId, uint32_t dwEventType,
                                     uint32_t dwParam1, uint32_t dwParam2, uint32_t dwParam3, uint32_t dwParam4,
                                     const char* lpStrParam);

    // Synchronous hooks; this build installs neither.
    int OnMediaDataFilterCallBack(uint32_t dwUserId, uint32_t dwKind, const uint8_t* lpInBuf, uint8_t* lpOutBuf,
                                  uint32_t* lpLength);
    int OnNetworkDataCallBack(int hSocket, uint32_t dwKind, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwValue1,
                              uint32_t dwValue2, uint32_t dwValue3);

    // Both bases deliver here; the argument is the queue key of a record.
    void OnDeliverMsg(void* msg) override;
    void OnDeliverThreadStart(int value) override;
    // Turns one record into its notification and frees the record.
    void DeliverCallback(CALLBACK_MSG_ITEM* item);

    // Records queued and not yet delivered (tests).
    size_t GetQueuedCount();
    // True while the delivery thread waits for the main thread (tests).
    bool IsWaitingForMainThread() const { return m_bWaitingFrame.load(); }

private:
    // One run between Init and Release. Notifications posted to the main
    // thread carry it and are dropped once it is cancelled.
    struct Session {
        std::atomic<bool> cancelled{false};
        std::mutex mutex;
        std::condition_variable cv;
    };

    // A new zeroed record of the kind, or null when dropped (not started, or
    // no memory).
    CALLBACK_MSG_ITEM* NewItem(uint32_t kind);
    // Queues the record, or frees it when the helper stopped meanwhile.
    void QueueItem(CALLBACK_MSG_ITEM* item);
    std::shared_ptr<Session> CurrentSession();

    void* m_hWndNotify = nullptr;
    std::atomic<uint32_t> m_dwInitFlags{0};
    std::atomic<bool> m_bAccepting{false};
    std::atomic<bool> m_bOutputTransBuffer{false};
    std::atomic<bool> m_bOutputTransTask{false};
    std::atomic<bool> m_bWaitingFrame{false};

    std::mutex m_RecordMutex;  // the record map, the key counter and the session
    std::map<uint64_t, CALLBACK_MSG_ITEM*> m_Records;
    uint64_t m_nNextKey = 1;
    std::shared_ptr<Session> m_pSession;
};

// The process-wide callback helper (CoreGlobals.cpp).
extern CDerOdudCallbackHelper g_DerOdudCallbackHelper;
