/*
 * Holds the areas and client users by id and routes reads, writes, controls and events to the
 * object named by type and id; queues, agents and area users are found by searching the areas. In
 * mode 0 controls are sent to the server and a logout drops every object; in other modes the
 * periodic step runs instead. Calls that walk the areas for longer work copy the references under
 * the mutex and go on without it, so an area may leave the map meanwhile and still stay alive.
 */
#include "coresdk/core/objects/ServiceQueueCenter.h"

#include <cstring>
#include <vector>

#include "coresdk/core/objects/QueueObject.h"

CServiceQueueCenter::CServiceQueueCenter() = default;

// Uses the same teardown as a logout; after an earlier release it finds empty maps and does
// nothing.
CServiceQueueCenter::~CServiceQueueCenter() { Release(); }

void CServiceQueueCenter::SetMode(uint32_t mode)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_Mode = mode;
}

uint32_t CServiceQueueCenter::GetMode()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_Mode;
}

// Reaches only objects created afterwards: existing ones keep the set they were given at creation.
void CServiceQueueCenter::SetCallbacks(const ObjectCallbacks& callbacks)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_Callbacks = callbacks;
}

// Returns a copy so that callers invoke the functions without the state mutex. A callback that
// asks for the mode or flags would otherwise lock the same non-recursive mutex twice.
ObjectCallbacks CServiceQueueCenter::Callbacks()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_Callbacks;
}

void CServiceQueueCenter::SetInitFlags(uint32_t flags)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_InitFlags = flags;
}

uint32_t CServiceQueueCenter::GetInitFlags()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_InitFlags;
}

uint32_t CServiceQueueCenter::GetLocalUserId()
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_LocalUserId;
}

// Returns the existing object when the id is taken, so repeated creates are harmless. Types that
// live inside an area yield null here, since no area id is given.
sp<CObjectBase> CServiceQueueCenter::CreateObject(uint32_t type, uint32_t id)
{
    // Fetched before a map mutex is taken, so the state mutex is not nested inside it.
    const ObjectCallbacks cb = Callbacks();
    if (type == OBJECT_TYPE_CLIENTUSER) {
        std::lock_guard<std::mutex> lock(m_ClientUserMutex);
        auto it = m_ClientUsers.find(id);
        if (it != m_ClientUsers.end()) return it->second;
        sp<CClientUserObject> made = new CClientUserObject(id);
        // Owner and callbacks are set before the object enters the map, so no lookup can find it
        // without them.
        made->SetOwner(this);
        made->SetCallbacks(cb);
        m_ClientUsers[id] = made;
        return made;
    }
    if (type == OBJECT_TYPE_AREA) {
        std::lock_guard<std::mutex> lock(m_AreaMutex);
        auto it = m_Areas.find(id);
        if (it != m_Areas.end()) return it->second;
        sp<CAreaObject> made = new CAreaObject(id);
        made->SetOwner(this);
        made->SetCallbacks(cb);
        m_Areas[id] = made;
        return made;
    }
    return nullptr;
}

sp<CObjectBase> CServiceQueueCenter::FindObject(uint32_t type, uint32_t id)
{
    if (type == OBJECT_TYPE_CLIENTUSER) {
        std::lock_guard<std::mutex> lock(m_ClientUserMutex);
        auto it = m_ClientUsers.find(id);
        return it == m_ClientUsers.end() ? nullptr : sp<CObjectBase>(it->second);
    }
    std::lock_guard<std::mutex> lock(m_AreaMutex);
    if (type == OBJECT_TYPE_AREA) {
        auto it = m_Areas.find(id);
        return it == m_Areas.end() ? nullptr : sp<CObjectBase>(it->second);
    }
    // Relies on queue, agent and area user having consecutive type numbers.
    if (type < OBJECT_TYPE_QUEUE || type > OBJECT_TYPE_AREAUSER) return nullptr;
    // Areas are searched in ascending id order, and the first match wins when two areas hold a
    // member with the same id.
    for (auto& [areaId, area] : m_Areas)
        if (sp<CObjectBase> found = area->FindChildObject(type, id)) return found;
    return nullptr;
}

// On input count is the room in ids, on output the number written. With ids null the input count
// is ignored and the total comes back. A list that is cut short still returns 0.
int CServiceQueueCenter::GetObjectIdList(uint32_t type, uint32_t* ids, uint32_t* count)
{
    if (count == nullptr) return -1;
    if (type == OBJECT_TYPE_AREA) {
        std::lock_guard<std::mutex> lock(m_AreaMutex);
        if (ids == nullptr) {
            *count = static_cast<uint32_t>(m_Areas.size());
            return 0;
        }
        uint32_t n = 0;
        for (auto it = m_Areas.begin(); it != m_Areas.end() && n < *count; ++it) ids[n++] = it->first;
        *count = n;
        return 0;
    }
    std::vector<sp<CAreaObject>> areas;
    {
        std::lock_guard<std::mutex> lock(m_AreaMutex);
        for (auto& [id, area] : m_Areas) areas.push_back(area);
    }
    uint32_t given = 0;
    // The caller's count is kept aside as the limit, because it is overwritten with the result at
    // the end.
    const uint32_t room = *count;
    for (auto& area : areas) {
        int members = area->GetChildIdList(type, nullptr, 0);
        if (members <= 0) continue;
        if (ids == nullptr) {
            given += static_cast<uint32_t>(members);
            continue;
        }
        if (given >= room) break;
        std::vector<uint32_t> tmp(static_cast<size_t>(members));
        // Members may come or go between the two calls, so the copy below trusts this result and
        // not the earlier count; the vector's size bounds it if the list grew.
        int got = area->GetChildIdList(type, tmp.data(), static_cast<uint32_t>(tmp.size()));
        if (got < 0) break;
        // With one queue in each of two areas and room for 1, the first area fills ids[0] and the
        // check above then ends the walk with a count of 1.
        for (int i = 0; i < got && given < room; ++i) ids[given++] = tmp[static_cast<size_t>(i)];
    }
    *count = given;
    return 0;
}

int CServiceQueueCenter::GetValue(uint32_t type, uint32_t id, uint32_t propertyId, void* buffer, uint32_t size)
{
    sp<CObjectBase> object = FindObject(type, id);
    return object ? object->GetValue(propertyId, buffer, size) : -1;
}

int CServiceQueueCenter::SetValue(uint32_t type, uint32_t id, uint32_t propertyId, const void* value,
                                  uint32_t length)
{
    sp<CObjectBase> object = FindObject(type, id);
    return object ? object->SetValue(propertyId, value, length) : -1;
}

// The id is stored even when it is 0 or -1. For a real user an existing object is reused and its
// flags and name are overwritten.
void CServiceQueueCenter::SetLocalUser(uint32_t userId, const char* name, uint32_t flags)
{
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_LocalUserId = userId;
    }
    // 0 is the server and -1 means no login yet: neither has an object.
    if (userId == 0 || userId == static_cast<uint32_t>(-1)) return;
    sp<CObjectBase> user = CreateObject(OBJECT_TYPE_CLIENTUSER, userId);
    if (!user) return;
    user->SetValue(OBJECT_INFO_FLAGS, &flags, 4);
    const char* n = name ? name : "";
    // The length leaves out the terminating zero and is capped at 1024 bytes; a null name is
    // stored as empty.
    user->SetValue(OBJECT_INFO_NAME, n, static_cast<uint32_t>(strnlen(n, 1024)));
}

// Works only in mode 0. Create and user-enter do some local work and then still send the control
// to the server, whereas dump and next-event are answered here and send nothing.
int CServiceQueueCenter::ObjectControl(uint32_t type, uint32_t id, uint32_t code, uint32_t param1, uint32_t param2,
                                       uint32_t param3, uint32_t param4, const char* text)
{
    if (GetMode() != 0) return -1;
    if (type == OBJECT_TYPE_CLIENTUSER && code == OBJECT_CTRL_CREATE) CreateObject(type, id);
    if (code == OBJECT_CTRL_USERENTER) {
        sp<CObjectBase> local = FindObject(OBJECT_TYPE_CLIENTUSER, GetLocalUserId());
        if (!local) return -1;
        // The local user's own object goes to the server ahead of the enter control, because an
        // enter from a user the receiving centre does not know is ignored. Without a local user
        // the enter fails before anything is sent.
        local->SendObjectToUser(0);
    } else if (code == OBJECT_CTRL_DUMP) {
        sp<CObjectBase> object = FindObject(type, id);
        if (!object) return -1;
        object->DumpObjectInfo();
        return 0;
    } else if (code == OBJECT_CTRL_NEXTEVENT) {
        sp<CObjectBase> object = FindObject(type, id);
        return object ? object->PopEvent() : -1;
    }
    const ObjectCallbacks cb = Callbacks();
    if (cb.send == nullptr) return -1;
    uint8_t buf[OBJECT_PACK_BUF_LEN];
    uint32_t n = BuildObjectCtrlPack(buf, sizeof(buf), type, id, static_cast<uint16_t>(code), param1, param2, param3,
                                     param4, text);
    // A length of 0 means that no packet was built; one too long for a command is refused as well.
    if (n == 0 || !ObjectPackFitsCommand(n)) return -1;
    return cb.send(0, buf, n, cb.sendContext);
}

int CServiceQueueCenter::OnReceivePropertyData(uint32_t senderId, uint32_t type, uint32_t id, uint32_t propertyId,
                                               const void* value, uint32_t size)
{
    sp<CObjectBase> object = FindObject(type, id);
    // A property may arrive before its object, so areas and client users are made on demand. For
    // member types the create yields null and the value is dropped, still with result 0.
    if (!object) object = CreateObject(type, id);
    if (object) object->OnReceivePropertyData(senderId, propertyId, value, size);
    return 0;
}

int CServiceQueueCenter::OnReceiveObjectEvent(uint32_t senderId, uint32_t type, uint32_t id, uint32_t event,
                                              uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                                              const char* text)
{
    sp<CObjectBase> object = FindObject(type, id);
    if (!object) return 0;
    // The event is stored first, then applied to the object, and the application is told last. The
    // callback carries only type and id, so the details must already be waiting for a next-event
    // control.
    object->PushEvent(event, param1, param2, param3, param4, text);
    object->OnReceiveObjectEvent(senderId, event, param1, param2, param3, param4, text);
    const ObjectCallbacks cb = Callbacks();
    if (cb.event) cb.event(type, id, cb.eventContext);
    return 0;
}

int CServiceQueueCenter::OnReceiveObjectCtrl(uint32_t senderId, uint32_t type, uint32_t id, uint32_t code,
                                             uint32_t param1, uint32_t param2, uint32_t param3, uint32_t param4,
                                             const char* text)
{
    if (code == OBJECT_CTRL_CREATE) {
        sp<CObjectBase> made;
        if (type == OBJECT_TYPE_CLIENTUSER || type == OBJECT_TYPE_AREA) {
            made = CreateObject(type, id);
        } else if (type == OBJECT_TYPE_QUEUE || type == OBJECT_TYPE_AGENT) {
            // For queues and agents param1 is the id of the area, which must exist already. Other
            // member types fall through with nothing made and return -1.
            sp<CObjectBase> area = FindObject(OBJECT_TYPE_AREA, param1);
            if (area) made = static_cast<CAreaObject*>(area.get())->CreateChildObject(type, id);
        }
        return made ? 0 : -1;
    }
    if (sp<CObjectBase> object = FindObject(type, id))
        object->OnReceiveObjectCtrl(senderId, code, param1, param2, param3, param4, text);
    return 0;
}

void CServiceQueueCenter::OnUserLogout(uint32_t, uint32_t)
{
    // In other modes the objects outlive a logout.
    if (GetMode() == 0) Release();
}

void CServiceQueueCenter::Release()
{
    std::map<uint32_t, sp<CAreaObject>> areas;
    {
        std::lock_guard<std::mutex> lock(m_AreaMutex);
        // Swapping the map out lets the members be cleared without the map mutex, while lookups
        // already see no areas.
        areas.swap(m_Areas);
    }
    for (auto& [id, area] : areas) area->ClearMembers();
    std::map<uint32_t, sp<CClientUserObject>> users;
    {
        std::lock_guard<std::mutex> lock(m_ClientUserMutex);
        users.swap(m_ClientUsers);
    }
}

void CServiceQueueCenter::OnTimer()
{
    if (GetMode() == 0) return;
    std::vector<sp<CAreaObject>> areas;
    {
        std::lock_guard<std::mutex> lock(m_AreaMutex);
        for (auto& [id, area] : m_Areas) areas.push_back(area);
    }
    // Runs on the copied references because the areas' queues may send packets from here, and
    // callbacks must not run under the map mutex.
    for (auto& area : areas) area->OnTimer();
}
