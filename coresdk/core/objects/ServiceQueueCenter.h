// The queue service's objects: areas and client users at the top, queues,
// agents and area users inside the areas. Two maps, each under its own mutex;
// the area-map mutex may be held while an area takes a member mutex, never
// the other way round, and no map mutex is held while a callback runs.
#pragma once

#include <map>
#include <mutex>

#include "coresdk/core/objects/AreaObject.h"
#include "coresdk/core/objects/ObjectBase.h"

class CServiceQueueCenter {
public:
    CServiceQueueCenter();
    virtual ~CServiceQueueCenter();
    CServiceQueueCenter(const CServiceQueueCenter&) = delete;
    CServiceQueueCenter& operator=(const CServiceQueueCenter&) = delete;

    void SetMode(uint32_t mode);
    uint32_t GetMode();
    void SetCallbacks(const ObjectCallbacks& callbacks);
    void SetInitFlags(uint32_t flags);
    uint32_t GetInitFlags();
    uint32_t GetLocalUserId();

    sp<CObjectBase> CreateObject(uint32_t type, uint32_t id);
    sp<CObjectBase> FindObject(uint32_t type, uint32_t id);
    int GetObjectIdList(uint32_t type, uint32_t* ids, uint32_t* count);
    int GetValue(uint32_t type, uint32_t id, uint32_t propertyId, void* buffer, uint32_t size);
    int SetValue(uint32_t type, uint32_t id, uint32_t propertyId, const void* value, uint32_t length);
    void SetLocalUser(uint32_t userId, const char* name, uint32_t flags);
    int ObjectControl(uint32_t type, uint32_t id, uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3,
                      uint32_t param4, const char* text);
    int OnReceivePropertyData(uint32_t senderId, uint32_t type, uint32_t id, uint32_t propertyId, const void* value,
                              uint32_t size);
    int OnReceiveObjectEvent(uint32_t senderId, uint32_t type, uint32_t id, uint32_t event, uint32_t param1,
                             uint32_t param2, uint32_t param3, uint32_t param4, const char* text);
    int OnReceiveObjectCtrl(uint32_t senderId, uint32_t type, uint32_t id, uint32_t code, uint32_t param1,
                            uint32_t param2, uint32_t param3, uint32_t param4, const char* text);
    void OnUserLogout(uint32_t userId, uint32_t errorCode);
    void Release();
    // The periodic step: with mode 0 nothing; otherwise each area's queues.
    void OnTimer();

private:
    ObjectCallbacks Callbacks();

    std::mutex m_StateMutex;  // mode, flags, local user, callbacks
    uint32_t m_Mode = 0;
    uint32_t m_InitFlags = 0;
    uint32_t m_LocalUserId = static_cast<uint32_t>(-1);
    ObjectCallbacks m_Callbacks;

    std::mutex m_AreaMutex;
    std::map<uint32_t, sp<CAreaObject>> m_Areas;
    std::mutex m_ClientUserMutex;
    std::map<uint32_t, sp<CClientUserObject>> m_ClientUsers;
};
