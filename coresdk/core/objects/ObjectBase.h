// The queue service's objects: areas, queues, agents, users inside an area and
// client users. Each has a type, an id, the base properties 1-13, its class
// properties and the events not yet taken by the application. Objects are
// shared as sp<>; properties and the pending events sit under one mutex per
// object, which is never held while a callback runs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "coresdk/core/objects/ObjectPacket.h"
#include "coresdk/core/runtime/RefBase.h"

class CServiceQueueCenter;
class CAreaObject;

// Hands an object packet to the transport; its result is the send's.
using ObjectSendFunc = int (*)(uint32_t targetUserId, const uint8_t* pack, uint32_t length, void* context);
// Called after an event was queued on the object.
using ObjectEventFunc = void (*)(uint32_t objectType, uint32_t objectId, void* context);
using ObjectLogFunc = void (*)(uint32_t objectType, uint32_t objectId, const char* text, void* context);

struct ObjectCallbacks {
    ObjectSendFunc send = nullptr;
    void* sendContext = nullptr;
    ObjectEventFunc event = nullptr;
    void* eventContext = nullptr;
    ObjectLogFunc log = nullptr;
    void* logContext = nullptr;
};

// Base property ids.
enum : uint32_t {
    OBJECT_INFO_EVENT = 1,
    OBJECT_INFO_PARAM1 = 2,
    OBJECT_INFO_PARAM4 = 5,
    OBJECT_INFO_EVENT_TEXT = 6,
    OBJECT_INFO_FLAGS = 7,
    OBJECT_INFO_NAME = 8,
    OBJECT_INFO_PRIORITY = 9,
    OBJECT_INFO_ATTRIBUTE = 10,
    OBJECT_INFO_TEXT1 = 11,
    OBJECT_INFO_VALUE = 12,
    OBJECT_INFO_TEXT2 = 13,
};
// Bit of property 7 that marks an agent.
constexpr uint32_t OBJECT_FLAG_AGENT = 0x2;

// Control codes and event ids shared by the classes.
enum : uint32_t {
    OBJECT_CTRL_NEXTEVENT = 1,
    OBJECT_CTRL_CREATE = 2,
    OBJECT_CTRL_SENDTOUSER = 3,
    OBJECT_CTRL_DUMP = 4,
    OBJECT_CTRL_USERENTER = 401,
    OBJECT_CTRL_USERLEAVE = 402,
    OBJECT_EVENT_OBJECTEND = 1,
    OBJECT_EVENT_GROUPEND = 2,
    OBJECT_EVENT_AREAPROPS = 401,
    OBJECT_EVENT_ENTERRESULT = 402,
    OBJECT_EVENT_USERENTER = 403,
    OBJECT_EVENT_USERLEAVE = 404,
    OBJECT_EVENT_LEAVERESULT = 405,
    OBJECT_EVENT_AGENTSTATUS = 601,
    OBJECT_EVENT_AGENTSERVICE = 602,
    OBJECT_EVENT_AGENTIDLE = 603,
};
// The enter result of a user who is already a member of another area.
constexpr uint32_t OBJECT_ERR_OTHER_AREA = 100201;

// A control or event packet must fit one 1/69 (25 bytes of header) of at most
// 1500 bytes: the text can be at most 1500 - 61 bytes.
constexpr uint32_t OBJECT_SYS_CMD_HEADER_LEN = 25;
bool ObjectPackFitsCommand(uint32_t packLength);

class CObjectBase : public RefBase {
public:
    CObjectBase(uint32_t objectType, uint32_t objectId);

    uint32_t GetObjectType() const { return m_ObjectType; }
    uint32_t GetObjectId() const { return m_ObjectId; }
    void SetOwner(CServiceQueueCenter* owner);
    CServiceQueueCenter* GetOwner();
    void SetCallbacks(const ObjectCallbacks& callbacks);
    ObjectCallbacks GetCallbacks();

    // The eight object operations. The base versions handle the base
    // properties (GetValue, SetValue) or nothing; each class completes them.
    virtual int GetValue(uint32_t propertyId, void* buffer, uint32_t size) = 0;
    virtual int SetValue(uint32_t propertyId, const void* value, uint32_t length) = 0;
    virtual int ObjectControl(uint32_t code, uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                              const char* text) = 0;
    virtual int SendObjectToUser(uint32_t userId) = 0;
    virtual void DumpObjectInfo() = 0;
    virtual void OnReceivePropertyData(uint32_t senderId, uint32_t propertyId, const void* value, uint32_t size) = 0;
    virtual void OnReceiveObjectEvent(uint32_t senderId, uint32_t event, uint32_t param1, uint32_t param2,
                                      uint32_t param3, uint32_t param4, const char* text) = 0;
    virtual void OnReceiveObjectCtrl(uint32_t senderId, uint32_t code, uint32_t param1, uint32_t param2,
                                     uint32_t param3, uint32_t param4, const char* text) = 0;

    int SendIntProperty(uint32_t userId, uint16_t propertyId, uint32_t value);
    int SendStringProperty(uint32_t userId, uint16_t propertyId, const char* text);
    // 7, 8, 9, 10, 11 (when not empty), 12, 13 (when not empty).
    int SendProperties(uint32_t userId);
    int SendObjectCtrl(uint32_t userId, uint16_t code, uint32_t param1, uint32_t param2, uint32_t param3,
                       uint32_t param4, const char* text);
    int SendObjectEvent(uint32_t userId, uint32_t objectType, uint32_t objectId, uint16_t event, uint32_t param1,
                        uint32_t param2, uint32_t param3, uint32_t param4, const char* text);
    void LogObjectText(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void PushEvent(uint32_t event, uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                   const char* text);
    // Moves the oldest pending event into properties 1-6; -1 when none.
    int PopEvent();
    size_t PendingEventCount();
    // Reads 7, 10, 9, 8, 11, 12, 13 of this object and sets them on the other.
    void CopyProperties(CObjectBase* other);

    // Integer base property (7, 9, 10, 12) or 0.
    uint32_t GetIntValue(uint32_t propertyId);
    std::string GetTextValue(uint32_t propertyId);

protected:
    ~CObjectBase() override;
    // Builds nothing; sends a built packet through the send callback.
    int SendPack(uint32_t userId, const uint8_t* pack, uint32_t length);

    std::mutex m_Mutex;  // properties, pending events, owner and callbacks

private:
    struct PendingEvent {
        uint32_t event;
        uint32_t params[4];
        std::string text;
    };

    const uint32_t m_ObjectType;
    const uint32_t m_ObjectId;
    CServiceQueueCenter* m_Owner = nullptr;
    ObjectCallbacks m_Callbacks;
    uint32_t m_Event = 0;
    uint32_t m_Params[4] = {0, 0, 0, 0};
    std::string m_EventText;
    uint32_t m_Flags = 0;
    std::string m_Name;
    uint32_t m_Priority = 0;
    uint32_t m_Attribute = 0;
    std::string m_Text1;
    uint32_t m_Value = 0;
    std::string m_Text2;
    std::deque<PendingEvent> m_Pending;
};

// Writes a u32 property for GetValue: size must be 4.
int WriteIntValue(uint32_t value, void* buffer, uint32_t size);
// Reads a u32 property for SetValue: length must be 4.
bool ReadIntValue(const void* value, uint32_t length, uint32_t* out);

class CClientUserObject : public CObjectBase {
public:
    explicit CClientUserObject(uint32_t userId);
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

    int32_t GetAreaId();
    int32_t GetQueueId();
    void SetAreaId(int32_t areaId);
    void SetQueueId(int32_t queueId);

private:
    std::mutex m_PlaceMutex;
    int32_t m_AreaId = -1;
    int32_t m_QueueId = -1;
};

// A member of an area (agent, area user, queue): the area it belongs to.
class CAreaMemberBase : public CObjectBase {
public:
    using CObjectBase::CObjectBase;
    void SetArea(const sp<CAreaObject>& area);
    sp<CAreaObject> GetArea();
    // Id of the area, 0 without one.
    uint32_t GetAreaId();

private:
    std::mutex m_AreaMutex;
    sp<CAreaObject> m_Area;
};

class CAreaUserObject : public CAreaMemberBase {
public:
    explicit CAreaUserObject(uint32_t userId);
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
};

// Agent properties.
enum : uint32_t {
    AGENT_INFO_STATUS = 601,
    AGENT_INFO_SERVICEUSER = 602,
    AGENT_INFO_SERVICEBEGIN = 603,
    AGENT_INFO_SERVICETOTALTIME = 604,
    AGENT_INFO_SERVICECOUNT = 605,
};

class CAgentObject : public CAreaMemberBase {
public:
    explicit CAgentObject(uint32_t userId);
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

    // 601-605 and then event 601 with the status.
    int SendAgentProperties(uint32_t userId);

private:
    bool AgentIndex(uint32_t propertyId, size_t* index) const;
    uint32_t m_AgentValues[5] = {0, static_cast<uint32_t>(-1), 0, 0, 0};
    uint32_t m_StatusTick = 0;
};
