/*
 * Stores the base properties and the queue of pending events shared by the object classes, and
 * turns object state into packets for another user. Outgoing data runs from a property getter
 * through a packet builder to SendPack, which hands it to the send callback; incoming data arrives
 * in the OnReceive methods and ends up in SetValue or in the agent's own values. PushEvent and
 * PopEvent form a queue whose head is copied into properties 1-6, where GetValue reads it. The
 * object mutex is not recursive, so methods that lock it must be called without it held, and each
 * send happens after it is released.
 */
#include "coresdk/core/objects/ObjectBase.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coresdk/core/objects/AreaObject.h"
#include "coresdk/core/protocol/ProtocolDefs.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

// These limits count bytes without the terminator. The event text is cut when the event is popped,
// the name and the two texts when they are set.
constexpr size_t kEventTextMax = 511;
constexpr size_t kNameMax = 99;
constexpr size_t kTextMax = 999;

// The input needs no terminator: strnlen stops at the first zero byte or at length, whichever
// comes first. The result is then cut to max, so 150 bytes without a zero, stored as a name,
// become 99.
std::string TextFrom(const void* value, uint32_t length, size_t max)
{
    if (value == nullptr) return {};
    const char* s = static_cast<const char*>(value);
    size_t n = strnlen(s, length);
    return std::string(s, n < max ? n : max);
}

// Cuts the text to fit and always terminates what it writes: a text of 10 bytes into a buffer of
// size 4 gives 3 bytes and the zero. A cut text still counts as success, so the caller cannot tell
// it from a complete one.
int CopyText(const std::string& text, void* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) return -1;
    // An empty text is a success that leaves the buffer untouched, so a caller should put a zero
    // in the first byte beforehand to recognise it.
    if (text.empty()) return 0;
    // The subtraction cannot wrap because size 0 was refused above; with size 1 only the
    // terminator is written.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    static_cast<char*>(buffer)[n] = '\0';
    return 0;
}

}  // namespace

// Compares the packet plus its 25-byte header with the limit. A length of 0 passes here and is
// refused later by SendPack.
bool ObjectPackFitsCommand(uint32_t packLength) { return OBJECT_SYS_CMD_HEADER_LEN + packLength <= MAX_PACK_LEN; }

int WriteIntValue(uint32_t value, void* buffer, uint32_t size)
{
    if (buffer == nullptr || size != 4) return -1;
    // memcpy instead of a cast and assignment, because the caller's buffer may not be aligned for
    // a u32.
    memcpy(buffer, &value, 4);
    return 0;
}

// On failure out is left unchanged, which lets SetValue pass a member's address directly and keep
// the old value when the length is wrong.
bool ReadIntValue(const void* value, uint32_t length, uint32_t* out)
{
    if (value == nullptr || length != 4) return false;
    memcpy(out, value, 4);
    return true;
}

CObjectBase::CObjectBase(uint32_t objectType, uint32_t objectId) : m_ObjectType(objectType), m_ObjectId(objectId) {}

CObjectBase::~CObjectBase() = default;

// The owner is kept as a plain pointer, so this object does not keep it alive.
void CObjectBase::SetOwner(CServiceQueueCenter* owner)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Owner = owner;
}

CServiceQueueCenter* CObjectBase::GetOwner()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Owner;
}

void CObjectBase::SetCallbacks(const ObjectCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Callbacks = callbacks;
}

ObjectCallbacks CObjectBase::GetCallbacks()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Callbacks;
}

// Pure virtual in the class but with a body here, which the derived classes call by its qualified
// name. It takes the mutex itself, so an override must not hold m_Mutex when calling it.
int CObjectBase::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (propertyId) {
    case OBJECT_INFO_EVENT: return WriteIntValue(m_Event, buffer, size);
    case 2:
    case 3:
    case 4:
    // Ids 2 to 5 map to indexes 0 to 3; property 4, for instance, reads m_Params[2].
    case 5: return WriteIntValue(m_Params[propertyId - 2], buffer, size);
    case OBJECT_INFO_EVENT_TEXT: return CopyText(m_EventText, buffer, size);
    case OBJECT_INFO_FLAGS: return WriteIntValue(m_Flags, buffer, size);
    case OBJECT_INFO_NAME: return CopyText(m_Name, buffer, size);
    case OBJECT_INFO_PRIORITY: return WriteIntValue(m_Priority, buffer, size);
    case OBJECT_INFO_ATTRIBUTE: return WriteIntValue(m_Attribute, buffer, size);
    case OBJECT_INFO_TEXT1: return CopyText(m_Text1, buffer, size);
    case OBJECT_INFO_VALUE: return WriteIntValue(m_Value, buffer, size);
    case OBJECT_INFO_TEXT2: return CopyText(m_Text2, buffer, size);
    default: return -1;
    }
}

// Properties 1-6 fall to the default and return -1, since the current event changes through
// PopEvent alone. The integer cases only choose the target; the shared read at the end checks the
// length and stores the value.
int CObjectBase::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    uint32_t* target = nullptr;
    switch (propertyId) {
    case OBJECT_INFO_FLAGS: target = &m_Flags; break;
    case OBJECT_INFO_PRIORITY: target = &m_Priority; break;
    case OBJECT_INFO_ATTRIBUTE: target = &m_Attribute; break;
    case OBJECT_INFO_VALUE: target = &m_Value; break;
    case OBJECT_INFO_NAME:
        if (value == nullptr) return -1;
        // Unlike the two texts below, an empty name is stored and so clears the old one.
        m_Name = TextFrom(value, length, kNameMax);
        return 0;
    case OBJECT_INFO_TEXT1:
    case OBJECT_INFO_TEXT2: {
        if (value == nullptr) return -1;
        std::string text = TextFrom(value, length, kTextMax);
        // An empty text is ignored but still returns 0, so a text once set can be replaced but not
        // cleared through this call.
        if (!text.empty()) (propertyId == OBJECT_INFO_TEXT1 ? m_Text1 : m_Text2) = std::move(text);
        return 0;
    }
    default: return -1;
    }
    return ReadIntValue(value, length, target) ? 0 : -1;
}

// Goes through the virtual GetValue, so on an agent it also reads 601-605. A failed read gives 0,
// the same as a stored 0.
uint32_t CObjectBase::GetIntValue(uint32_t propertyId)
{
    uint32_t v = 0;
    return GetValue(propertyId, &v, 4) == 0 ? v : 0;
}

// Returns the whole stored string as a copy, so unlike GetValue it needs no buffer size and cannot
// cut the text.
std::string CObjectBase::GetTextValue(uint32_t propertyId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (propertyId) {
    case OBJECT_INFO_EVENT_TEXT: return m_EventText;
    case OBJECT_INFO_NAME: return m_Name;
    case OBJECT_INFO_TEXT1: return m_Text1;
    case OBJECT_INFO_TEXT2: return m_Text2;
    default: return {};
    }
}

// Every send of this class ends here. Length 0 is refused before the callback is looked up.
int CObjectBase::SendPack(uint32_t userId, const uint8_t* pack, uint32_t length)
{
    if (length == 0) return -1;
    // Works on a copy of the callbacks so that the mutex is free during the call; the send
    // callback may then use this object without a deadlock.
    ObjectCallbacks cb = GetCallbacks();
    if (cb.send == nullptr) return -1;
    return cb.send(userId, pack, length, cb.sendContext);
}

int CObjectBase::SendIntProperty(uint32_t userId, uint16_t propertyId, uint32_t value)
{
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    return SendPack(userId, buf, BuildObjectIntProperty(buf, sizeof(buf), m_ObjectType, m_ObjectId, propertyId, value));
}

int CObjectBase::SendStringProperty(uint32_t userId, uint16_t propertyId, const char* text)
{
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    uint32_t n = BuildObjectTextProperty(buf, sizeof(buf), m_ObjectType, m_ObjectId, propertyId, text);
    // The text makes the length variable, so a packet too long for one command is refused here
    // instead of being cut.
    if (!ObjectPackFitsCommand(n)) return -1;
    return SendPack(userId, buf, n);
}

// Each value is read under its own lock, so a change made by another thread in between can show up
// in the later packets only. The result is that of the last packet sent: property 13 when it has a
// text, otherwise property 12.
int CObjectBase::SendProperties(uint32_t userId)
{
    SendIntProperty(userId, OBJECT_INFO_FLAGS, GetIntValue(OBJECT_INFO_FLAGS));
    int r = SendStringProperty(userId, OBJECT_INFO_NAME, GetTextValue(OBJECT_INFO_NAME).c_str());
    SendIntProperty(userId, OBJECT_INFO_PRIORITY, GetIntValue(OBJECT_INFO_PRIORITY));
    SendIntProperty(userId, OBJECT_INFO_ATTRIBUTE, GetIntValue(OBJECT_INFO_ATTRIBUTE));
    std::string t1 = GetTextValue(OBJECT_INFO_TEXT1);
    if (!t1.empty()) SendStringProperty(userId, OBJECT_INFO_TEXT1, t1.c_str());
    r = SendIntProperty(userId, OBJECT_INFO_VALUE, GetIntValue(OBJECT_INFO_VALUE));
    std::string t2 = GetTextValue(OBJECT_INFO_TEXT2);
    if (!t2.empty()) r = SendStringProperty(userId, OBJECT_INFO_TEXT2, t2.c_str());
    return r;
}

int CObjectBase::SendObjectCtrl(uint32_t userId, uint16_t code, uint32_t param1, uint32_t param2, uint32_t param3,
                                uint32_t param4, const char* text)
{
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    uint32_t n =
        BuildObjectCtrlPack(buf, sizeof(buf), m_ObjectType, m_ObjectId, code, param1, param2, param3, param4, text);
    if (!ObjectPackFitsCommand(n)) return -1;
    return SendPack(userId, buf, n);
}

// Type and id are parameters, not taken from this object, so one object can send an event about
// another through its own callbacks.
int CObjectBase::SendObjectEvent(uint32_t userId, uint32_t objectType, uint32_t objectId, uint16_t event,
                                 uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4, const char* text)
{
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    uint32_t n = BuildObjectEventPack(buf, sizeof(buf), objectType, objectId, event, param1, param2, param3, param4,
                                      text);
    if (!ObjectPackFitsCommand(n)) return -1;
    return SendPack(userId, buf, n);
}

void CObjectBase::LogObjectText(const char* format, ...)
{
    ObjectCallbacks cb = GetCallbacks();
    // Leaves before formatting, so without a log callback the text costs nothing to build.
    if (cb.log == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text to 1023 bytes and terminates it.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    cb.log(m_ObjectType, m_ObjectId, text, cb.logContext);
}

// Only queues the event; calling the event callback is left to the caller. The text is kept at
// full length until it is popped.
void CObjectBase::PushEvent(uint32_t event, uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                            const char* text)
{
    // Built before the lock is taken, so the text is copied outside it. A null text is stored as
    // an empty one.
    PendingEvent e{event, {param1, param2, param3, param4}, (text && *text) ? std::string(text) : std::string()};
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pending.push_back(std::move(e));
}

// With nothing pending, properties 1-6 keep the values of the event taken before.
int CObjectBase::PopEvent()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Pending.empty()) return -1;
    PendingEvent& e = m_Pending.front();
    m_Event = e.event;
    memcpy(m_Params, e.params, sizeof(m_Params));
    // Must come before pop_front, which destroys the element e refers to.
    m_EventText = e.text.substr(0, kEventTextMax);
    m_Pending.pop_front();
    return 0;
}

size_t CObjectBase::PendingEventCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pending.size();
}

// Reads and writes lock one object at a time, so two objects copying to each other cannot
// deadlock, but the copy is no snapshot if this object changes meanwhile.
void CObjectBase::CopyProperties(CObjectBase* other)
{
    if (other == nullptr || other == this) return;
    for (uint32_t id : {OBJECT_INFO_FLAGS, OBJECT_INFO_ATTRIBUTE, OBJECT_INFO_PRIORITY}) {
        uint32_t v = GetIntValue(id);
        other->SetValue(id, &v, 4);
    }
    std::string name = GetTextValue(OBJECT_INFO_NAME);
    // An empty name clears the other's name, whereas an empty text 1 or 2 leaves the other's text
    // as it was, following the rules of SetValue.
    other->SetValue(OBJECT_INFO_NAME, name.c_str(), static_cast<uint32_t>(name.size()));
    std::string t1 = GetTextValue(OBJECT_INFO_TEXT1);
    other->SetValue(OBJECT_INFO_TEXT1, t1.c_str(), static_cast<uint32_t>(t1.size()));
    uint32_t v = GetIntValue(OBJECT_INFO_VALUE);
    other->SetValue(OBJECT_INFO_VALUE, &v, 4);
    std::string t2 = GetTextValue(OBJECT_INFO_TEXT2);
    other->SetValue(OBJECT_INFO_TEXT2, t2.c_str(), static_cast<uint32_t>(t2.size()));
}

// --- client user ---------------------------------------------------------

CClientUserObject::CClientUserObject(uint32_t userId) : CObjectBase(OBJECT_TYPE_CLIENTUSER, userId) {}

int CClientUserObject::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    return CObjectBase::GetValue(propertyId, buffer, size);
}

int CClientUserObject::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    return CObjectBase::SetValue(propertyId, value, length);
}

int CClientUserObject::ObjectControl(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) { return -1; }

// The create control goes first and the end event last, so they enclose the properties. Only the
// end event's send result is returned; a failure of the earlier packets does not stop the
// sequence.
int CClientUserObject::SendObjectToUser(uint32_t userId)
{
    SendObjectCtrl(userId, OBJECT_CTRL_CREATE, 0, 0, 0, 0, nullptr);
    SendProperties(userId);
    return SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_OBJECTEND, 0, 0, 0, 0, nullptr);
}

void CClientUserObject::DumpObjectInfo()
{
    LogObjectText("Client User object(type:%d) id:%d \r\n\tUserName:%s", static_cast<int>(GetObjectType()),
                  static_cast<int>(GetObjectId()), GetTextValue(OBJECT_INFO_NAME).c_str());
}

void CClientUserObject::OnReceivePropertyData(uint32_t, uint32_t propertyId, const void* value, uint32_t size)
{
    SetValue(propertyId, value, size);
}

void CClientUserObject::OnReceiveObjectEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*)
{
}

void CClientUserObject::OnReceiveObjectCtrl(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*)
{
}

int32_t CClientUserObject::GetAreaId()
{
    std::lock_guard<std::mutex> lock(m_PlaceMutex);
    return m_AreaId;
}

int32_t CClientUserObject::GetQueueId()
{
    std::lock_guard<std::mutex> lock(m_PlaceMutex);
    return m_QueueId;
}

// Area and queue are set by separate calls, so between the two a reader can see the new area with
// the old queue.
void CClientUserObject::SetAreaId(int32_t areaId)
{
    std::lock_guard<std::mutex> lock(m_PlaceMutex);
    m_AreaId = areaId;
}

void CClientUserObject::SetQueueId(int32_t queueId)
{
    std::lock_guard<std::mutex> lock(m_PlaceMutex);
    m_QueueId = queueId;
}

// --- area members --------------------------------------------------------

void CAreaMemberBase::SetArea(const sp<CAreaObject>& area)
{
    sp<CAreaObject> old;
    std::lock_guard<std::mutex> lock(m_AreaMutex);
    old = m_Area;  // released after the lock, which the area's end may need
    m_Area = area;
}

// The returned reference keeps the area alive after the lock is released, even if SetArea replaces
// it at that moment.
sp<CAreaObject> CAreaMemberBase::GetArea()
{
    std::lock_guard<std::mutex> lock(m_AreaMutex);
    return m_Area;
}

uint32_t CAreaMemberBase::GetAreaId()
{
    sp<CAreaObject> area = GetArea();
    return area ? area->GetObjectId() : 0;
}

CAreaUserObject::CAreaUserObject(uint32_t userId) : CAreaMemberBase(OBJECT_TYPE_AREAUSER, userId) {}

int CAreaUserObject::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    return CObjectBase::GetValue(propertyId, buffer, size);
}

int CAreaUserObject::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    return CObjectBase::SetValue(propertyId, value, length);
}

int CAreaUserObject::ObjectControl(uint32_t code, uint32_t, uint32_t, uint32_t, uint32_t, const char*)
{
    return code == OBJECT_CTRL_SENDTOUSER ? 0 : -1;
}

int CAreaUserObject::SendObjectToUser(uint32_t userId)
{
    // The same sequence as for a client user, except that param1 carries the area id, 0 when the
    // member has no area.
    SendObjectCtrl(userId, OBJECT_CTRL_CREATE, GetAreaId(), 0, 0, 0, nullptr);
    SendProperties(userId);
    return SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_OBJECTEND, 0, 0, 0, 0, nullptr);
}

void CAreaUserObject::DumpObjectInfo()
{
    LogObjectText("AreaUser object(type:%d) id:%d \r\nUserName:%s", static_cast<int>(GetObjectType()),
                  static_cast<int>(GetObjectId()), GetTextValue(OBJECT_INFO_NAME).c_str());
}

void CAreaUserObject::OnReceivePropertyData(uint32_t senderId, uint32_t propertyId, const void* value, uint32_t size)
{
    // Properties are taken from sender 0 alone; those from any other sender are dropped.
    if (senderId == 0) SetValue(propertyId, value, size);
}

void CAreaUserObject::OnReceiveObjectEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) {}

void CAreaUserObject::OnReceiveObjectCtrl(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) {}

// --- agent ---------------------------------------------------------------

CAgentObject::CAgentObject(uint32_t userId) : CAreaMemberBase(OBJECT_TYPE_AGENT, userId) {}

// The range check comes before the subtraction, so an id below 601 cannot wrap to a huge index.
// 601 gives 0 and 605 gives 4; 600 and 606 are refused.
bool CAgentObject::AgentIndex(uint32_t propertyId, size_t* index) const
{
    if (propertyId < AGENT_INFO_STATUS || propertyId > AGENT_INFO_SERVICECOUNT) return false;
    *index = propertyId - AGENT_INFO_STATUS;
    return true;
}

int CAgentObject::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    // The base call has released the mutex by the time it returns, so taking it again below is
    // possible. It answers -1 for 601-605, which then go to the agent values.
    if (CObjectBase::GetValue(propertyId, buffer, size) == 0) return 0;
    size_t i = 0;
    if (!AgentIndex(propertyId, &i)) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    return WriteIntValue(m_AgentValues[i], buffer, size);
}

// Offers the base properties only: 601-605 return -1 here and change through the OnReceive
// methods.
int CAgentObject::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    return CObjectBase::SetValue(propertyId, value, length);
}

int CAgentObject::ObjectControl(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) { return -1; }

int CAgentObject::SendAgentProperties(uint32_t userId)
{
    uint32_t values[5];
    {
        // The values are copied in one go and sent after the block, because SendPack locks the
        // same mutex through GetCallbacks and would deadlock. The status in the closing event
        // therefore equals the one sent as property 601.
        std::lock_guard<std::mutex> lock(m_Mutex);
        memcpy(values, m_AgentValues, sizeof(values));
    }
    for (size_t i = 0; i < 5; ++i)
        SendIntProperty(userId, static_cast<uint16_t>(AGENT_INFO_STATUS + i), values[i]);
    return SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_AGENTSTATUS, values[0], 0, 0, 0,
                           nullptr);
}

int CAgentObject::SendObjectToUser(uint32_t userId)
{
    SendObjectCtrl(userId, OBJECT_CTRL_CREATE, GetAreaId(), 0, 0, 0, nullptr);
    SendProperties(userId);
    SendAgentProperties(userId);
    return SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_OBJECTEND, 0, 0, 0, 0, nullptr);
}

void CAgentObject::DumpObjectInfo()
{
    LogObjectText("Agent object(type:%d) id:%d \r\n\tAgent Name:%s\r\n\tService totalnum:%d",
                  static_cast<int>(GetObjectType()), static_cast<int>(GetObjectId()),
                  GetTextValue(OBJECT_INFO_NAME).c_str(), static_cast<int>(GetIntValue(AGENT_INFO_SERVICECOUNT)));
}

void CAgentObject::OnReceivePropertyData(uint32_t senderId, uint32_t propertyId, const void* value, uint32_t size)
{
    if (senderId != 0) return;
    // Base properties end here. A failure can mean an agent property or a bad value, and
    // AgentIndex below tells them apart.
    if (CObjectBase::SetValue(propertyId, value, size) == 0) return;
    size_t i = 0;
    uint32_t v = 0;
    if (!AgentIndex(propertyId, &i) || !ReadIntValue(value, size, &v)) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AgentValues[i] = v;
    if (i == 0) m_StatusTick = GetTickCount();
}

void CAgentObject::OnReceiveObjectEvent(uint32_t, uint32_t event, uint32_t, uint32_t param2, uint32_t, uint32_t,
                                        const char*)
{
    if (event != OBJECT_EVENT_AGENTSERVICE) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Index 602 - 601 = 1, the same slot an incoming property 602 fills, so whichever arrives last
    // counts.
    m_AgentValues[AGENT_INFO_SERVICEUSER - AGENT_INFO_STATUS] = param2;
}

void CAgentObject::OnReceiveObjectCtrl(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*) {}
