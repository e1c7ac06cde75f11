// A service area: its counts (401-404) and three member maps (queues, area
// users, agents), each under its own mutex; no operation holds two of them.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "coresdk/core/objects/ObjectBase.h"

class CQueueObject;

enum : uint32_t {
    AREA_INFO_AGENTCOUNT = 401,
    AREA_INFO_GUESTCOUNT = 402,
    AREA_INFO_QUEUEUSERCOUNT = 403,
    AREA_INFO_QUEUECOUNT = 404,
};

class CAreaObject : public CObjectBase {
public:
    explicit CAreaObject(uint32_t areaId);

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

    // Types 5, 6, 7: the existing member or a new one with this area's owner,
    // send and event callbacks and this area as its area.
    sp<CObjectBase> CreateChildObject(uint32_t type, uint32_t id);
    sp<CObjectBase> FindChildObject(uint32_t type, uint32_t id);
    // Without ids the number of members; with ids the ids in ascending order
    // up to count. -1 for other types.
    int GetChildIdList(uint32_t type, uint32_t* ids, uint32_t count);
    void RemoveChildObject(uint32_t type, uint32_t id);
    std::vector<sp<CQueueObject>> GetQueues();

    void OnUserEnter(uint32_t userId);
    void OnUserLeave(uint32_t userId, uint32_t errorCode);
    void Recount();
    // Every queue emptied and detached, every member detached, maps emptied.
    void ClearMembers();
    // All agents and queues of the area to the user.
    void SendMembersToUser(uint32_t userId);
    // The object to every agent and area user but itself.
    void SendObjectToMembers(CObjectBase* object, bool agentsOnly);
    int SendAreaProperties(uint32_t userId, bool withEnd);
    // A queue of the area changed.
    void MarkQueueChanged();
    uint32_t GetChangeTick();
    // The periodic step of the service role: each queue's OnTimer.
    void OnTimer();

private:
    using MemberMap = std::map<uint32_t, sp<CObjectBase>>;
    bool MapFor(uint32_t type, MemberMap** map, std::mutex** mutex);

    uint32_t m_Counts[4] = {0, 0, 0, 0};
    std::mutex m_QueueMutex;
    MemberMap m_Queues;
    std::mutex m_AreaUserMutex;
    MemberMap m_AreaUsers;
    std::mutex m_AgentMutex;
    MemberMap m_Agents;
    std::atomic<uint32_t> m_ChangeTick{0};
};
