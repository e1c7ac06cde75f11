// The transfer manager: every buffer and file transfer task of this client.
// All received transfer messages, packets to send and completions pass
// through worker 0; a thread of its own runs the tasks' timers every 10 ms,
// shares the rate limit and removes finished tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/CoreTypes.h"
#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/core/transfer/BufferTransTask.h"
#include "coresdk/core/transfer/IBufferTransInterface.h"
#include "coresdk/core/transfer/TransferDefs.h"

class CDebugInfo;

class CBufferTransMgr : public CNetAsyncEngine, public IBufferTransMgr, public ITransTaskOwner {
public:
    explicit CBufferTransMgr(IBufferTransInterface* iface);
    ~CBufferTransMgr() override;

    void Start();
    void Stop();

    // Set by the control centre.
    void SetLocalUserId(uint32_t userId) { m_localUserId = userId; }
    uint32_t GetLocalUserId() const { return m_localUserId; }
    void SetTransFolder(const char* folder);
    // 1..9999 become 10000; 0: no limit.
    void SetRateLimit(uint32_t bitsPerSecond);
    void SetLog(CDebugInfo* log, bool taskLog)
    {
        m_log = log;
        m_taskLog = taskLog;
    }
    void SetLongMode(bool longMode) { m_longMode = longMode; }

    // Entries.
    int TransBufferEx(uint32_t userId, const uint8_t* data, uint32_t length, uint32_t wParam, uint32_t lParam,
                      uint32_t* taskId);
    int TransFile(uint32_t userId, const char* path, uint32_t wParam, uint32_t lParam, uint32_t flags,
                  uint32_t* taskId) override;
    int QueryTransTaskInfo(uint32_t userId, uint32_t taskId, uint32_t type, void* buffer, uint32_t size);
    int CancelTransTask(uint32_t userId, uint32_t taskId);
    // srcUserId 0xFFFFFFFF: the local user.
    sp<CBufferTransTask> FindTask(uint32_t srcUserId, uint32_t taskId);
    size_t TaskCount();

    // From the protocol centre: copies queued to worker 0.
    void OnRecvNewTask(uint32_t userId, const uint8_t* pack, uint32_t length) override;
    void OnRecvTaskData(uint32_t userId, const uint8_t* pack, uint32_t length) override;
    void OnRecvResendRequest(uint32_t userId, const uint8_t* pack, uint32_t length) override;
    void OnRecvTaskStatus(uint32_t userId, const uint8_t* pack, uint32_t length) override;
    void OnRecvFileTask(uint32_t userId, const uint8_t* pack, uint32_t length) override;

    // From the control centre.
    void CancelUserTasks(uint32_t userId);
    void OnUserLinkReady(uint32_t userId);

    // ITransTaskOwner
    void PostTransWork(TRANS_WORK_ITEM&& item) override;

    void OnAsyncMessage(int index, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                        uint32_t p6, const char* data, uint32_t length, void* userData) override;

private:
    sp<CBufferTransTask> NewTask();
    void AddTask(const sp<CBufferTransTask>& task);
    void RemoveTask(const GUID& guid);
    void RemoveUserTasks(uint32_t userId);
    std::vector<sp<CBufferTransTask>> CopyTasks();
    void QueuePacket(uint32_t kind, const uint8_t* pack, uint32_t length);
    void HandleWork(uint32_t kind, const uint32_t* p, const uint8_t* data, uint32_t length);
    void HandleNewTask(const uint8_t* pack, uint32_t length);
    void HandleTaskData(const uint8_t* pack, uint32_t length);
    void HandleResendRequest(const uint8_t* pack, uint32_t length);
    void HandleTaskStatus(const uint8_t* pack, uint32_t length);
    void HandleFileTask(const uint8_t* pack, uint32_t length);
    void SendCtrlTo(uint32_t userId, uint32_t taskId, uint8_t code, uint32_t p1, uint32_t p2);
    // Gives each sending task its share of the total rate limit.
    void ShareRateLimit(const std::vector<sp<CBufferTransTask>>& tasks);
    void TransThreadLoop();
    void LogTaskStatus(const std::vector<sp<CBufferTransTask>>& tasks);
    void RetryPending();

    IBufferTransInterface* m_interface;
    std::atomic<uint32_t> m_localUserId{0xFFFFFFFFu};
    uint32_t m_taskCounter = 0;
    std::map<GUID, sp<CBufferTransTask>> m_tasks;
    std::mutex m_mapMutex;
    std::string m_transFolder;
    std::string m_defaultSavePath;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    bool m_longMode = false;
    std::atomic<uint32_t> m_rateLimit{0};
    CDebugInfo* m_log = nullptr;
    bool m_taskLog = false;

    // Worker 0's own posts run after the record it is handling.
    std::atomic<std::thread::id> m_workerThread{};
    std::deque<TRANS_WORK_ITEM> m_selfQueue;
    // Completions and removals the worker could not take yet.
    std::mutex m_pendingMutex;
    std::deque<TRANS_WORK_ITEM> m_pending;
    uint32_t m_lastSecond = 0;
    uint32_t m_lastStatusLog = 0;
};
