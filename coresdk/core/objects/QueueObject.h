// A queue of a service area. In the service's bookkeeping it keeps the users
// waiting, in priority order, and tells each its position; as the local
// user's view it keeps what the server sends about the queue.
#pragma once

#include <vector>

#include "coresdk/core/objects/ObjectBase.h"

enum : uint32_t {
    QUEUE_INFO_POSITION = 501,
    QUEUE_INFO_ENTERPOSITION = 502,
    QUEUE_INFO_LENGTH = 504,
    QUEUE_INFO_WAITSECONDS = 508,
    QUEUE_CTRL_ENTER = 501,
    QUEUE_CTRL_LEAVE = 502,
    QUEUE_EVENT_POSITION = 501,
    QUEUE_EVENT_ENTERRESULT = 502,
    QUEUE_EVENT_USERENTER = 503,
    QUEUE_EVENT_USERLEAVE = 504,
    QUEUE_EVENT_LEAVERESULT = 505,
};
constexpr uint32_t QUEUE_ERR_ALREADY_IN = 100202;
constexpr uint32_t QUEUE_ERR_NO_MEMORY = 4;
constexpr uint32_t QUEUE_ERR_TAKEN_BY_AGENT = 751;
// The centre's initialisation flag that tells every waiting user of enters and leaves.
constexpr uint32_t OBJECT_CENTER_FLAG_NOTIFY_QUEUE = 0x8;
// Position broadcasts come at most this often.
constexpr uint32_t QUEUE_BROADCAST_INTERVAL_MS = 2001;

class CQueueObject : public CAreaMemberBase {
public:
    explicit CQueueObject(uint32_t queueId);

    int GetValue(uint32_t propertyId, void* buffer, uint32_t size) override;
    int SetValue(uint32_t propertyId, const void* value, uint32_t length) override;
    int ObjectControl(uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                      const char* text) override;
    int SendObjectToUser(uint32_t userId) override;
    void DumpObjectInfo() override;
    void OnReceivePropertyData(uint32_t senderId, uint32_t propertyId, const void* value, uint32_t size) override;
    void OnReceiveObjectEvent(uint32_t senderId, uint32_t event, uint32_t param1, uint32_t param2, uint32_t param3,
                              uint32_t param4, const char* text) override;
    void OnReceiveObjectCtrl(uint32_t senderId, uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3,
                             uint32_t param4, const char* text) override;

    int Enter(uint32_t userId);
    // Takes the user out with the parameter given to every waiting user; -1
    // when not listed.
    int Leave(uint32_t userId, uint32_t parameter);
    void Reset();
    void OnTimer();
    // userId -1: every listed user.
    void SendPositions(uint32_t userId);
    int IsUserInQueue(uint32_t userId);
    sp<CObjectBase> PopFirstUser();
    int GetFirstUserWait(uint32_t* seconds, uint32_t* priority);
    uint32_t GetWaitingCount();
    std::vector<uint32_t> GetWaitingUsers();

private:
    struct Entry {
        uint32_t userId;
        uint32_t priority;
        uint32_t enqueueSeconds;
    };
    void SendToListed(uint16_t event, uint32_t param1, uint32_t param2);
    void MarkChanged();
    uint32_t CenterFlags();

    std::mutex m_ListMutex;  // list, count, position walks
    std::vector<Entry> m_List;
    // Under m_Mutex:
    int32_t m_Position = -1;
    int32_t m_EnterPosition = -1;
    uint32_t m_Length = 0;
    bool m_Entered = false;
    uint32_t m_EnterTick = 0;
    bool m_Changed = false;
    uint32_t m_ChangeTick = 0;
    uint32_t m_BroadcastTick = 0;
};
