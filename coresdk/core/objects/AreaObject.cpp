/*
 * Keeps the members of one area in three maps (queues, agents and area users), each with its own
 * mutex, along with four counts and a change tick. Enter and leave requests come in through
 * OnReceiveObjectCtrl, which updates the maps and sends the area's state to users. Properties and
 * events received from sender 0 can instead overwrite the counts or empty the maps. Sending
 * methods copy what they need under a lock and send after releasing it.
 */
#include "coresdk/core/objects/AreaObject.h"

#include <algorithm>

#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/objects/ServiceQueueCenter.h"
#include "coresdk/core/runtime/Platform.h"

CAreaObject::CAreaObject(uint32_t areaId) : CObjectBase(OBJECT_TYPE_AREA, areaId) {}

// Picks the map and the mutex that guards it, without locking; the caller must lock before
// touching the map. For another type it returns false and leaves both outputs unset.
bool CAreaObject::MapFor(uint32_t type, MemberMap** map, std::mutex** mutex)
{
    switch (type) {
    case OBJECT_TYPE_QUEUE: *map = &m_Queues; *mutex = &m_QueueMutex; return true;
    case OBJECT_TYPE_AGENT: *map = &m_Agents; *mutex = &m_AgentMutex; return true;
    case OBJECT_TYPE_AREAUSER: *map = &m_AreaUsers; *mutex = &m_AreaUserMutex; return true;
    default: return false;
    }
}

int CAreaObject::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    // The base class gets the first try, and the area's own ids are looked at only when it does
    // not return 0.
    if (CObjectBase::GetValue(propertyId, buffer, size) == 0) return 0;
    if (propertyId < AREA_INFO_AGENTCOUNT || propertyId > AREA_INFO_QUEUECOUNT) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The property id doubles as an index: AREA_INFO_AGENTCOUNT maps to slot 0 and the next id to
    // slot 1. The ids must therefore stay consecutive and in the order in which Recount fills the
    // slots.
    return WriteIntValue(m_Counts[propertyId - AREA_INFO_AGENTCOUNT], buffer, size);
}

int CAreaObject::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    if (CObjectBase::SetValue(propertyId, value, length) == 0) return 0;
    uint32_t v = 0;
    // The range test comes first, so the value is parsed only for an area id; a value that cannot
    // be read leaves the count as it was.
    if (propertyId < AREA_INFO_AGENTCOUNT || propertyId > AREA_INFO_QUEUECOUNT || !ReadIntValue(value, length, &v))
        return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Counts[propertyId - AREA_INFO_AGENTCOUNT] = v;
    return 0;
}

int CAreaObject::ObjectControl(uint32_t code, uint32_t param1, uint32_t, uint32_t, uint32_t, const char*)
{
    return code == OBJECT_CTRL_SENDTOUSER ? SendObjectToUser(param1) : -1;
}

int CAreaObject::SendAreaProperties(uint32_t userId, bool withEnd)
{
    uint32_t counts[4];
    {
        // Copying the four counts together gives one consistent set and keeps m_Mutex free during
        // the sends.
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::copy(std::begin(m_Counts), std::end(m_Counts), counts);
    }
    int r = 0;
    for (uint32_t i = 0; i < 4; ++i) r = SendIntProperty(userId, static_cast<uint16_t>(AREA_INFO_AGENTCOUNT + i), counts[i]);
    // SendObjectToUser passes false because it closes the sequence with its own end event; with
    // true, the counts form a complete update by themselves.
    if (withEnd)
        r = SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_AREAPROPS, 0, 0, 0, 0, nullptr);
    return r;
}

int CAreaObject::SendObjectToUser(uint32_t userId)
{
    SendProperties(userId);
    SendAreaProperties(userId, false);
    // The end event must go last, since it tells the receiver that the properties sent before it
    // are complete.
    return SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_OBJECTEND, 0, 0, 0, 0, nullptr);
}

void CAreaObject::DumpObjectInfo()
{
    LogObjectText("Area object(type:%d) id:%d \r\n\tArea Name:%s \r\n\tGuest Count:%d \r\n\tAgent Count:%d",
                  static_cast<int>(GetObjectType()), static_cast<int>(GetObjectId()),
                  GetTextValue(OBJECT_INFO_NAME).c_str(), static_cast<int>(GetIntValue(AREA_INFO_GUESTCOUNT)),
                  static_cast<int>(GetIntValue(AREA_INFO_AGENTCOUNT)));
}

void CAreaObject::OnReceivePropertyData(uint32_t senderId, uint32_t propertyId, const void* value, uint32_t size)
{
    // Property values count only when the sender id is 0; those from other senders are dropped
    // silently.
    if (senderId == 0) SetValue(propertyId, value, size);
}

void CAreaObject::OnReceiveObjectEvent(uint32_t senderId, uint32_t event, uint32_t param1, uint32_t param2, uint32_t,
                                       uint32_t, const char*)
{
    const int id = static_cast<int>(GetObjectId());
    switch (event) {
    case OBJECT_EVENT_OBJECTEND: break;
    case OBJECT_EVENT_ENTERRESULT:
        LogObjectText("Area(%d) Object Event, Enter Result:%d", id, static_cast<int>(param1));
        break;
    case OBJECT_EVENT_USERLEAVE:
        LogObjectText("Area(%d) Object Event, User(%d) Leave, errorcode:%d", id, static_cast<int>(param1),
                      static_cast<int>(param2));
        // The event does not say which kind of user left, so both maps are tried; removing an id
        // that is absent does nothing.
        RemoveChildObject(OBJECT_TYPE_AGENT, param1);
        RemoveChildObject(OBJECT_TYPE_AREAUSER, param1);
        break;
    case OBJECT_EVENT_LEAVERESULT:
        LogObjectText("Area(%d) Object Event, Leave Result:%d", id, static_cast<int>(param1));
        // Members are dropped only on a leave result from sender 0; one from another sender is
        // just logged.
        if (senderId == 0) ClearMembers();
        break;
    default:
        LogObjectText("Area(%d) Object Event, unknow event:%d, dwParam1:%d", id, static_cast<int>(event),
                      static_cast<int>(param1));
        break;
    }
}

void CAreaObject::OnReceiveObjectCtrl(uint32_t senderId, uint32_t code, uint32_t param1, uint32_t, uint32_t,
                                      uint32_t, const char*)
{
    if (code != OBJECT_CTRL_USERENTER && code != OBJECT_CTRL_USERLEAVE) return;
    CServiceQueueCenter* centre = GetOwner();
    // The sender must be a client user known to the owner. It is also the user who enters or
    // leaves, so a request cannot name somebody else; param1 serves only as the error code on
    // leaving.
    if (centre == nullptr || !centre->FindObject(OBJECT_TYPE_CLIENTUSER, senderId)) return;
    if (code == OBJECT_CTRL_USERENTER)
        OnUserEnter(senderId);
    else
        OnUserLeave(senderId, param1);
}

// Finds or creates: an id already in the map returns the existing object. Lookup and insertion
// share one lock, so two threads asking for the same id get the same object. An unsupported type
// gives null.
sp<CObjectBase> CAreaObject::CreateChildObject(uint32_t type, uint32_t id)
{
    MemberMap* map = nullptr;
    std::mutex* mutex = nullptr;
    if (!MapFor(type, &map, &mutex)) return nullptr;
    sp<CObjectBase> made;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = map->find(id);
        if (it != map->end()) return it->second;
        switch (type) {
        case OBJECT_TYPE_QUEUE: made = new CQueueObject(id); break;
        case OBJECT_TYPE_AGENT: made = new CAgentObject(id); break;
        // MapFor has already turned away other types, so only OBJECT_TYPE_AREAUSER can arrive
        // here.
        default: made = new CAreaUserObject(id); break;
        }
        // The child takes over the area's send and event callbacks with their contexts, so its
        // traffic leaves by the same route as the area's.
        ObjectCallbacks own = GetCallbacks();
        ObjectCallbacks cb;
        cb.send = own.send;
        cb.sendContext = own.sendContext;
        cb.event = own.event;
        cb.eventContext = own.eventContext;
        made->SetCallbacks(cb);
        made->SetOwner(GetOwner());
        // Links the child back to this area before it becomes visible in the map;
        // RemoveChildObject clears the link again. The cast needs each of the three child classes
        // to derive from CAreaMemberBase.
        static_cast<CAreaMemberBase*>(made.get())->SetArea(sp<CAreaObject>(this));
        (*map)[id] = made;
    }
    return made;
}

sp<CObjectBase> CAreaObject::FindChildObject(uint32_t type, uint32_t id)
{
    MemberMap* map = nullptr;
    std::mutex* mutex = nullptr;
    if (!MapFor(type, &map, &mutex)) return nullptr;
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = map->find(id);
    return it == map->end() ? nullptr : it->second;
}

int CAreaObject::GetChildIdList(uint32_t type, uint32_t* ids, uint32_t count)
{
    MemberMap* map = nullptr;
    std::mutex* mutex = nullptr;
    if (!MapFor(type, &map, &mutex)) return -1;
    std::lock_guard<std::mutex> lock(*mutex);
    // A null array asks for the size alone. Members may come and go before a second call, so the
    // caller must use that call's result as the number of ids filled in, not the earlier size.
    if (ids == nullptr) return static_cast<int>(map->size());
    uint32_t n = 0;
    for (auto it = map->begin(); it != map->end() && n < count; ++it) ids[n++] = it->first;
    return static_cast<int>(n);
}

void CAreaObject::RemoveChildObject(uint32_t type, uint32_t id)
{
    MemberMap* map = nullptr;
    std::mutex* mutex = nullptr;
    if (!MapFor(type, &map, &mutex)) return;
    // This reference keeps the object alive after the erase, so that SetArea can run once the
    // map's lock is released.
    sp<CObjectBase> gone;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = map->find(id);
        if (it == map->end()) return;
        gone = it->second;
        map->erase(it);
    }
    static_cast<CAreaMemberBase*>(gone.get())->SetArea(nullptr);
}

// Returns counted references, so callers can work on the queues without holding m_QueueMutex, even
// if one is removed from the map meanwhile.
std::vector<sp<CQueueObject>> CAreaObject::GetQueues()
{
    std::vector<sp<CQueueObject>> queues;
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    for (auto& [id, q] : m_Queues) queues.push_back(sp<CQueueObject>(static_cast<CQueueObject*>(q.get())));
    return queues;
}

// Each total is gathered under its own lock, released before the next is taken, and m_Mutex comes
// last; no two of the area's locks are held together.
void CAreaObject::Recount()
{
    uint32_t agents = 0;
    uint32_t users = 0;
    {
        std::lock_guard<std::mutex> lock(m_AgentMutex);
        agents = static_cast<uint32_t>(m_Agents.size());
    }
    {
        std::lock_guard<std::mutex> lock(m_AreaUserMutex);
        users = static_cast<uint32_t>(m_AreaUsers.size());
    }
    std::vector<sp<CQueueObject>> queues = GetQueues();
    uint32_t waiting = 0;
    for (auto& q : queues) waiting += q->GetWaitingCount();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Counts[0] = agents;
    // Slot 1 holds the area users who are not waiting: 10 users with 3 waiting give 7. The totals
    // are read at different moments, so waiting may exceed users; 2 users with 3 waiting give 0
    // instead of wrapping to a huge unsigned number.
    m_Counts[1] = users >= waiting ? users - waiting : 0;
    m_Counts[2] = waiting;
    m_Counts[3] = static_cast<uint32_t>(queues.size());
}

void CAreaObject::OnUserEnter(uint32_t userId)
{
    CServiceQueueCenter* centre = GetOwner();
    sp<CObjectBase> found = centre ? centre->FindObject(OBJECT_TYPE_CLIENTUSER, userId) : nullptr;
    if (!found) return;
    auto* user = static_cast<CClientUserObject*>(found.get());
    const uint32_t flags = user->GetIntValue(OBJECT_INFO_FLAGS);
    const bool agent = (flags & OBJECT_FLAG_AGENT) != 0;
    const uint32_t type = agent ? OBJECT_TYPE_AGENT : OBJECT_TYPE_AREAUSER;
    const uint32_t areaId = GetObjectId();
    // A repeated enter adds no member and resends no data. The user gets just a result: 0 if its
    // record names this area, or OBJECT_ERR_OTHER_AREA if it names a different one.
    if (FindChildObject(type, userId)) {
        uint32_t result = user->GetAreaId() == static_cast<int32_t>(areaId) ? 0 : OBJECT_ERR_OTHER_AREA;
        SendObjectEvent(userId, GetObjectType(), areaId, OBJECT_EVENT_ENTERRESULT, result, 0, 0, 0, nullptr);
        return;
    }
    sp<CObjectBase> member = CreateChildObject(type, userId);
    if (!member) return;
    user->SetAreaId(static_cast<int32_t>(areaId));
    // Runs after the member is inserted and before SendObjectToUser, so the counts the user
    // receives include the newcomer: the first agent to enter sees an agent count of 1.
    Recount();
    MarkQueueChanged();
    // The new member has to take over the user's properties before it is sent to anyone below.
    user->CopyProperties(member.get());
    // An entering agent is in the agent map by now, so it receives its own object here;
    // SendObjectToMembers then skips it by id.
    SendMembersToUser(userId);
    // Agents are announced to the other agents and to area users; a plain user's arrival is not
    // announced here.
    if (agent) SendObjectToMembers(member.get(), false);
    SendObjectToUser(userId);
    // The success result follows the members and area data, so a user who sees it has already been
    // sent the whole state.
    SendObjectEvent(userId, GetObjectType(), areaId, OBJECT_EVENT_ENTERRESULT, 0, 0, 0, 0, nullptr);
}

void CAreaObject::OnUserLeave(uint32_t userId, uint32_t errorCode)
{
    CServiceQueueCenter* centre = GetOwner();
    sp<CObjectBase> found = centre ? centre->FindObject(OBJECT_TYPE_CLIENTUSER, userId) : nullptr;
    if (!found) return;
    auto* user = static_cast<CClientUserObject*>(found.get());
    const bool agent = (user->GetIntValue(OBJECT_INFO_FLAGS) & OBJECT_FLAG_AGENT) != 0;
    // The map is chosen by the user's present agent flag, which must match the one used on entry;
    // if the id is not in that map, the leave is ignored.
    const uint32_t type = agent ? OBJECT_TYPE_AGENT : OBJECT_TYPE_AREAUSER;
    if (!FindChildObject(type, userId)) return;
    // Each queue is told, whether or not the user waits in it, while the user is still an area
    // member. Agents skip this step.
    if (!agent)
        for (auto& q : GetQueues()) q->Leave(userId, errorCode);
    SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_LEAVERESULT, 0, 0, 0, 0, nullptr);
    RemoveChildObject(type, userId);
    // The reference in found keeps the user object valid here; -1 marks it as being in no area and
    // no queue.
    user->SetAreaId(-1);
    user->SetQueueId(-1);
}

// Swapping each map into a local empties it at once for other threads, while the objects live on
// until this method returns. The resets and unlinking then run without the area's locks, so they
// may call back into it.
void CAreaObject::ClearMembers()
{
    MemberMap queues;
    MemberMap users;
    MemberMap agents;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        queues.swap(m_Queues);
    }
    {
        std::lock_guard<std::mutex> lock(m_AreaUserMutex);
        users.swap(m_AreaUsers);
    }
    {
        std::lock_guard<std::mutex> lock(m_AgentMutex);
        agents.swap(m_Agents);
    }
    for (auto& [id, q] : queues) static_cast<CQueueObject*>(q.get())->Reset();
    for (auto& [id, u] : users) static_cast<CAreaMemberBase*>(u.get())->SetArea(nullptr);
    for (auto& [id, a] : agents) static_cast<CAreaMemberBase*>(a.get())->SetArea(nullptr);
}

// Sends agents first, then queues; area users are left out, so a newcomer does not get the list of
// plain users from here.
void CAreaObject::SendMembersToUser(uint32_t userId)
{
    std::vector<sp<CObjectBase>> members;
    {
        std::lock_guard<std::mutex> lock(m_AgentMutex);
        for (auto& [id, a] : m_Agents) members.push_back(a);
    }
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        for (auto& [id, q] : m_Queues) members.push_back(q);
    }
    for (auto& m : members) m->SendObjectToUser(userId);
}

void CAreaObject::SendObjectToMembers(CObjectBase* object, bool agentsOnly)
{
    if (object == nullptr) return;
    std::vector<uint32_t> targets;
    {
        std::lock_guard<std::mutex> lock(m_AgentMutex);
        for (auto& [id, a] : m_Agents) targets.push_back(id);
    }
    if (!agentsOnly) {
        std::lock_guard<std::mutex> lock(m_AreaUserMutex);
        for (auto& [id, u] : m_AreaUsers) targets.push_back(id);
    }
    // The object itself is skipped when its id is among the targets. With agentsOnly set, area
    // users never enter the list.
    for (uint32_t id : targets)
        if (id != object->GetObjectId()) object->SendObjectToUser(id);
}

// Stores a time and not a counter, so two changes within the same tick cannot be told apart.
void CAreaObject::MarkQueueChanged() { m_ChangeTick = GetTickCount(); }

uint32_t CAreaObject::GetChangeTick() { return m_ChangeTick; }

void CAreaObject::OnTimer()
{
    // Works on a copied list, so a queue's timer can call area methods that take m_QueueMutex
    // without deadlock.
    for (auto& q : GetQueues()) q->OnTimer();
}
