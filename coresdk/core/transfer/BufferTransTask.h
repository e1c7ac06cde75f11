// One transfer of a buffer or a file between the local user and one peer, in
// either direction: blocks of 1400 bytes, the receiver's bitmap, the sender's
// paced bursts and rate control, and the resume record of a partly received
// file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>

#include "coresdk/core/runtime/CoreTypes.h"
#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/core/transfer/IBufferTransInterface.h"
#include "coresdk/core/transfer/TransferDefs.h"

class CDebugInfo;

// A cached block.
struct TRANS_BLOCK_SLOT {
    uint32_t index;      // 0xFFFFFFFF: empty
    uint32_t stamp;      // tick of the last use
    uint32_t checksum;   // 0 until computed
    uint32_t length;
    uint8_t data[1500];  // up to 1400 used
};
static_assert(sizeof(TRANS_BLOCK_SLOT) == 1516, "a slot is 1516 bytes");

struct TRANS_SEND_RANGE {
    uint32_t first;
    uint32_t last;
    int64_t next;  // -1: not started
};

class CBufferTransTask : public RefBase {
public:
    CBufferTransTask();
    ~CBufferTransTask() override;

    CBufferTransTask(const CBufferTransTask&) = delete;
    CBufferTransTask& operator=(const CBufferTransTask&) = delete;

    // ---- sender ----------------------------------------------------------
    // data (buffer task) or file (file task, taken over: closed by the task).
    // 0, or 4 when the slots cannot be allocated (a file is then not taken).
    int InitSendTask(uint32_t taskId, uint32_t targetUserId, const uint8_t* data, uint64_t length, uint32_t wParam,
                     uint32_t lParam, uint32_t flags, FILE* file);
    void SendTransRequest();
    void SendFileRequest();
    void AddSendRange(uint32_t first, uint32_t last);
    void AddResendBlocks(const uint32_t* indexes, uint32_t count);
    void OnRecvReport(uint32_t periodBlocks, uint32_t totalBlocks);
    void OnSendTimer();
    // One burst of at most budget blocks; returns the blocks sent.
    uint32_t SendBlocks(uint32_t budget, bool linkFlag);
    void AdjustBitrate();

    // ---- receiver --------------------------------------------------------
    // From a checked file task request: 0, 5 for a bad request (nothing
    // created), 710 when the temporary file cannot be opened.
    int InitRecvFile(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags, uint64_t fileLength,
                     uint32_t fileTime, const char* checkText, const char* name, uint32_t nameLength);
    // From a checked buffer task request: fills a new task or the file task
    // announced before. 0, 5 for a bad request, 4 when the storage cannot be
    // allocated.
    int InitRecvBuffer(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags, uint64_t length,
                       uint32_t wParam, uint32_t lParam, uint32_t blockCount);
    // Stores one received block; false when it is not taken.
    bool StoreBlock(uint32_t index, uint8_t checkKind, uint32_t checksum, const uint8_t* data, uint32_t length);
    // The lowest block not held (0 when all are held).
    uint32_t FirstMissingBlock();
    void OnRecvTimer();
    void CheckRecvComplete();

    // ---- both ------------------------------------------------------------
    void SetStatus(uint32_t state);
    void Cancel();
    int GetTaskInfo(uint32_t type, void* buffer, uint32_t size);
    void ReleaseData();
    void Release();
    // The peer: the target when the local user is the source, else the source.
    uint32_t PeerUser() const { return m_srcUserId == m_localUserId ? m_dstUserId : m_srcUserId; }
    bool IsFileTask() const { return (m_flags & TRANS_FLAG_FILE) != 0; }

    // Resume record of a partly received file.
    int WriteResumeFile();
    int ReadResumeFile();

    // Block i's data length.
    uint32_t BlockLength(uint32_t index) const;
    uint32_t CountStoredBlocks() const;

    std::recursive_mutex m_mutex;

    // Identity.
    GUID m_guid{};
    uint32_t m_srcUserId = 0;
    uint32_t m_taskId = 0;
    uint32_t m_dstUserId = 0;
    uint32_t m_flags = 0;
    uint32_t m_wParam = 0;
    uint32_t m_lParam = 0;
    uint32_t m_blockCount = 0;
    uint64_t m_bufferLength = 0;
    uint8_t m_checkKind = 1;
    uint32_t m_localUserId = 0;
    ITransTaskOwner* m_owner = nullptr;
    IBufferTransInterface* m_interface = nullptr;
    CDebugInfo* m_log = nullptr;
    bool m_taskLog = false;
    bool m_longMode = false;

    // Storage.
    TRANS_BLOCK_SLOT** m_slots = nullptr;
    uint32_t m_slotCount = 0;
    uint8_t* m_bitmap = nullptr;
    uint32_t m_bitmapSize = 0;
    FILE* m_file = nullptr;

    // Progress.
    uint32_t m_state = TRANS_STATE_NONE;
    uint32_t m_lastActivity = 0;
    bool m_removalPosted = false;  // the manager asked worker 0 to remove it
    uint32_t m_doneBlocks = 0;
    uint32_t m_measuredRate = 0;
    uint32_t m_periodBlocks = 0;
    uint32_t m_lastReportTime = 0;
    uint32_t m_sentBlocks = 0;
    uint32_t m_measureTime = 0;
    int64_t m_recvRates[5] = {-1, -1, -1, -1, -1};
    int64_t m_recvCounts[5] = {-1, -1, -1, -1, -1};
    uint32_t m_recvIndex = 0;
    int64_t m_sendRates[5] = {-1, -1, -1, -1, -1};
    int64_t m_sendCounts[5] = {-1, -1, -1, -1, -1};
    uint32_t m_sendIndex = 0;

    // Sender rate control.
    uint32_t m_deliverRate = TRANS_START_BITRATE;
    uint32_t m_rateCap = 0;
    uint32_t m_lastRaisedRate = 0;
    uint32_t m_raiseTimer = 0;
    uint32_t m_lowerTimer = 0;
    bool m_firstAdjust = true;
    uint32_t m_lastBurstTime = 0;
    uint32_t m_linkBurstTime = 0;
    std::list<TRANS_SEND_RANGE> m_ranges;
    std::list<uint32_t>* m_resendList = nullptr;

    // Files and paths (GB18030 text).
    std::string m_fileName;
    std::string m_transFolder;
    std::string m_tempPath;
    std::string m_savePath;
    std::string m_sourcePath;
    std::string m_checkText;
    uint64_t m_fileLength = 0;
    uint32_t m_fileTime = 0;

    // Burst size and interval for a rate, as the pacing uses them.
    static void BurstForRate(uint32_t rate, uint32_t* blocks, uint32_t* intervalMs);
    // True when name is one harmless path component.
    static bool IsSafeFileName(const char* name, uint32_t length);

private:
    bool AllocBitmap();
    bool AllocSlots(uint32_t count);
    void FreeSlots();
    int SendBlock(uint32_t index, bool linkFlag);
    uint32_t SendRange(TRANS_SEND_RANGE& range, uint32_t budget, bool linkFlag);
    uint32_t SendResendList(uint32_t budget, bool linkFlag);
    void PostPacket(uint32_t kind, uint8_t* pack, uint32_t length, uint32_t userId);
    void SendCtrl(uint32_t kind, uint8_t code, uint32_t p1, uint32_t p2, uint32_t userId);
    void FinishFile();
    std::string ResumePath() const { return m_transFolder + m_fileName + ".cfg"; }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
