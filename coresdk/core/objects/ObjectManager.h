// The client's entry to the queue service: one service centre, the object
// packets of system command 19 applied to it, and a worker thread for the
// centre's periodic step. Neither the constructor nor the destructor starts a
// thread or logs; Start and Stop do.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "coresdk/core/objects/ServiceQueueCenter.h"

class CObjectManager {
public:
    CObjectManager();
    virtual ~CObjectManager();
    CObjectManager(const CObjectManager&) = delete;
    CObjectManager& operator=(const CObjectManager&) = delete;

    void SetSendCallback(ObjectSendFunc fn, void* context);
    void SetEventCallback(ObjectEventFunc fn, void* context);
    void SetLogCallback(ObjectLogFunc fn, void* context);

    int Start(uint32_t mode);
    // Stops the thread and releases every object; a second call only
    // releases. Clears the callbacks' contexts (their owner may be gone next).
    void Stop();
    void SetLocalUser(uint32_t userId, const char* name, uint32_t flags);
    int GetObjectIdList(uint32_t type, uint32_t* ids, uint32_t* count);
    int GetValue(uint32_t type, uint32_t id, uint32_t propertyId, void* buffer, uint32_t size);
    int SetValue(uint32_t type, uint32_t id, uint32_t propertyId, const void* value, uint32_t length);
    int ObjectControl(uint32_t type, uint32_t id, uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3,
                      uint32_t param4, const char* text);
    // A system command 19 from the server (sender 0); others are refused.
    int OnReceiveObjectPacket(uint32_t senderId, const uint8_t* pack, uint32_t length);
    void OnUserLogout(uint32_t userId, uint32_t errorCode);

    CServiceQueueCenter& Center() { return m_Center; }

private:
    void ThreadProc();

    CServiceQueueCenter m_Center;
    std::mutex m_Mutex;  // callbacks, mode, thread
    ObjectCallbacks m_Callbacks;
    uint32_t m_Mode = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The process-wide manager.
extern CObjectManager g_ObjectManager;
