/*
 * Holds one waiting queue and plays both ends of it. Received properties and events update the
 * position, length and waiting clock that GetValue reports, while received controls add or remove
 * users in the ordered list and send the results out. Enter, Leave and PopFirstUser change the
 * list and call MarkChanged; OnTimer later sends everybody their new place, at most once per
 * interval. m_ListMutex guards the list and m_Mutex the plain values; where both are needed, the
 * list mutex is taken first.
 */
#include "coresdk/core/objects/QueueObject.h"

#include <ctime>

#include "coresdk/core/objects/AreaObject.h"
#include "coresdk/core/objects/ServiceQueueCenter.h"
#include "coresdk/core/runtime/Platform.h"

namespace {
// Wall-clock seconds, used for the time of entry in the list; the client's waiting clock runs on
// GetTickCount instead.
uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }
}  // namespace

CQueueObject::CQueueObject(uint32_t queueId) : CAreaMemberBase(OBJECT_TYPE_QUEUE, queueId)
{
    // Starts the broadcast interval at construction, so the first broadcast cannot come earlier
    // than one interval from here.
    m_BroadcastTick = GetTickCount();
}

int CQueueObject::GetValue(uint32_t propertyId, void* buffer, uint32_t size)
{
    // The base class answers first; only ids it refuses reach the queue's own values.
    if (CObjectBase::GetValue(propertyId, buffer, size) == 0) return 0;
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (propertyId) {
    // Positions are signed, and -1 for "not waiting" goes out as the bit pattern 0xFFFFFFFF.
    case QUEUE_INFO_POSITION: return WriteIntValue(static_cast<uint32_t>(m_Position), buffer, size);
    case QUEUE_INFO_ENTERPOSITION: return WriteIntValue(static_cast<uint32_t>(m_EnterPosition), buffer, size);
    case QUEUE_INFO_LENGTH: return WriteIntValue(m_Length, buffer, size);
    case QUEUE_INFO_WAITSECONDS:
        // The unsigned difference survives the tick counter's wrap: entered at 0xFFFFFF00 and read
        // at 0x00000F00 gives 4096 ms, so 4 seconds. It is 0 until an enter has been accepted.
        return WriteIntValue(m_Entered ? static_cast<uint32_t>(GetTickCount() - m_EnterTick) / 1000 : 0, buffer,
                             size);
    default: return -1;
    }
}

int CQueueObject::SetValue(uint32_t propertyId, const void* value, uint32_t length)
{
    // Position and length cannot be set by this route; they come in through OnReceivePropertyData.
    return CObjectBase::SetValue(propertyId, value, length);
}

int CQueueObject::ObjectControl(uint32_t code, uint32_t param1, uint32_t, uint32_t, uint32_t, const char*)
{
    return code == OBJECT_CTRL_SENDTOUSER ? SendObjectToUser(param1) : -1;
}

int CQueueObject::SendObjectToUser(uint32_t userId)
{
    // The create control goes first and OBJECTEND last, so the receiver knows the object before
    // its values arrive and can tell when they are complete.
    SendObjectCtrl(userId, OBJECT_CTRL_CREATE, GetAreaId(), 0, 0, 0, nullptr);
    SendProperties(userId);
    uint32_t length = 0;
    {
        // The length is copied under the lock and sent after its release, so no send happens while
        // m_Mutex is held.
        std::lock_guard<std::mutex> lock(m_Mutex);
        length = m_Length;
    }
    SendIntProperty(userId, QUEUE_INFO_LENGTH, length);
    SendObjectEvent(userId, GetObjectType(), GetObjectId(), OBJECT_EVENT_OBJECTEND, 0, 0, 0, 0, nullptr);
    return 0;
}

void CQueueObject::DumpObjectInfo()
{
    LogObjectText("Queue object(type:%d) id:%d \r\n\tQueue Name:%s", static_cast<int>(GetObjectType()),
                  static_cast<int>(GetObjectId()), GetTextValue(OBJECT_INFO_NAME).c_str());
}

void CQueueObject::OnReceivePropertyData(uint32_t, uint32_t propertyId, const void* value, uint32_t size)
{
    if (CObjectBase::SetValue(propertyId, value, size) == 0) return;
    uint32_t v = 0;
    // A value that is not a valid integer is ignored and the old one stays.
    if (!ReadIntValue(value, size, &v)) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (propertyId) {
    case QUEUE_INFO_POSITION: m_Position = static_cast<int32_t>(v); break;
    case QUEUE_INFO_ENTERPOSITION: m_EnterPosition = static_cast<int32_t>(v); break;
    case QUEUE_INFO_LENGTH: m_Length = v; break;
    default: break;
    }
}

void CQueueObject::OnReceiveObjectEvent(uint32_t, uint32_t event, uint32_t param1, uint32_t, uint32_t, uint32_t,
                                        const char*)
{
    const int id = static_cast<int>(GetObjectId());
    switch (event) {
    case QUEUE_EVENT_ENTERRESULT: {
        LogObjectText("Queue(%d) Object Event, Enter Result:%d", id, static_cast<int>(param1));
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only an accepted enter starts the waiting clock.
        if (param1 == 0 && !m_Entered) {
            // Reached only for result 0 while not yet entered, so a repeated acceptance, as Enter
            // sends to a user already listed, does not restart the clock.
            m_Entered = true;
            m_EnterTick = GetTickCount();
        }
        break;
    }
    case QUEUE_EVENT_LEAVERESULT: {
        LogObjectText("Queue(%d) Object Event, Leave Result:%d", id, static_cast<int>(param1));
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Any leave result clears the waiting state, whatever its code, so a user taken by
        // PopFirstUser is reset like one who left by request.
        m_Position = -1;
        m_EnterPosition = -1;
        m_Entered = false;
        m_EnterTick = 0;
        break;
    }
    // Nothing to store here: SendPositions delivers the numbers as properties before it sends the
    // position event.
    case QUEUE_EVENT_POSITION:
    case QUEUE_EVENT_USERLEAVE: break;
    default:
        LogObjectText("Queue(%d) Object Event, unknow event:%d, dwParam1:%d", id, static_cast<int>(event),
                      static_cast<int>(param1));
        break;
    }
}

void CQueueObject::OnReceiveObjectCtrl(uint32_t senderId, uint32_t code, uint32_t param1, uint32_t, uint32_t,
                                       uint32_t, const char*)
{
    // The sender's id is used as the user id, so a control can enter or remove only the user who
    // sent it.
    if (code == QUEUE_CTRL_ENTER)
        Enter(senderId);
    else if (code == QUEUE_CTRL_LEAVE)
        Leave(senderId, param1);
}

uint32_t CQueueObject::CenterFlags()
{
    // Without an owner the flags read as 0, which switches off the enter and leave notices to the
    // waiting users.
    CServiceQueueCenter* centre = GetOwner();
    return centre ? centre->GetInitFlags() : 0;
}

// Call this without holding m_Mutex, which is not recursive. The lock is released again before the
// area is told, so the area's code does not run under it.
void CQueueObject::MarkChanged()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Changed = true;
        m_ChangeTick = GetTickCount();
    }
    if (sp<CAreaObject> area = GetArea()) area->MarkQueueChanged();
}

// Takes m_ListMutex and keeps it during the sends, so callers must have released it first.
void CQueueObject::SendToListed(uint16_t event, uint32_t param1, uint32_t param2)
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    for (const Entry& e : m_List)
        SendObjectEvent(e.userId, GetObjectType(), GetObjectId(), event, param1, param2, 0, 0, nullptr);
}

int CQueueObject::Enter(uint32_t userId)
{
    CServiceQueueCenter* centre = GetOwner();
    sp<CObjectBase> found = centre ? centre->FindObject(OBJECT_TYPE_CLIENTUSER, userId) : nullptr;
    if (!found) return -1;
    auto* user = static_cast<CClientUserObject*>(found.get());
    // The priority is read once, on entering; a later change of the property does not move the
    // entry.
    uint32_t priority = user->GetIntValue(OBJECT_INFO_PRIORITY);

    uint32_t error = 0;
    {
        std::lock_guard<std::mutex> lock(m_ListMutex);
        bool listed = false;
        for (const Entry& e : m_List) listed = listed || e.userId == userId;
        if (listed) {
            error = QUEUE_ERR_ALREADY_IN;
        } else {
            // Finds the first entry with a lower priority, so equal priorities stay in order of
            // arrival: a new 3 in the list 5, 3, 3, 1 goes in just before the 1.
            auto at = m_List.begin();
            while (at != m_List.end() && at->priority >= priority) ++at;
            m_List.insert(at, Entry{userId, priority, NowSeconds()});
            // Updating the length while the list is still locked keeps the two in step. Taking
            // these mutexes in the opposite order elsewhere could deadlock.
            std::lock_guard<std::mutex> props(m_Mutex);
            m_Length = static_cast<uint32_t>(m_List.size());
        }
    }
    if (error != 0) {
        // Already waiting counts as entered.
        SendObjectEvent(userId, GetObjectType(), GetObjectId(), QUEUE_EVENT_ENTERRESULT,
                        error == QUEUE_ERR_ALREADY_IN ? 0 : error, 0, 0, 0, nullptr);
        // The list has not changed on this path, so no positions are sent and no broadcast is
        // asked for.
        return 0;
    }
    user->SetQueueId(static_cast<int32_t>(GetObjectId()));
    // Only the newcomer learns its place at once, and before the result event; the others get
    // theirs from OnTimer.
    SendPositions(userId);
    MarkChanged();
    // The newcomer is already listed, so it receives this notice about itself too.
    if (CenterFlags() & OBJECT_CENTER_FLAG_NOTIFY_QUEUE) SendToListed(QUEUE_EVENT_USERENTER, userId, 0);
    SendObjectEvent(userId, GetObjectType(), GetObjectId(), QUEUE_EVENT_ENTERRESULT, 0, 0, 0, 0, nullptr);
    return 0;
}

int CQueueObject::Leave(uint32_t userId, uint32_t parameter)
{
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_ListMutex);
        auto it = m_List.begin();
        while (it != m_List.end() && it->userId != userId) ++it;
        // A user who is not waiting gets no leave result and nothing is marked as changed.
        if (it == m_List.end()) return -1;
        m_List.erase(it);
        count = static_cast<uint32_t>(m_List.size());
        std::lock_guard<std::mutex> props(m_Mutex);
        m_Length = count;
    }
    // Sent directly, because SendPositions reaches listed users only and this one has just been
    // removed.
    SendIntProperty(userId, QUEUE_INFO_LENGTH, count);
    SendObjectEvent(userId, GetObjectType(), GetObjectId(), QUEUE_EVENT_LEAVERESULT, 0, 0, 0, 0, nullptr);
    MarkChanged();
    // Goes to those still waiting, not to the user who left.
    if (CenterFlags() & OBJECT_CENTER_FLAG_NOTIFY_QUEUE) SendToListed(QUEUE_EVENT_USERLEAVE, userId, parameter);
    CServiceQueueCenter* centre = GetOwner();
    // The user object may already be gone; the list has been cleaned up by then in any case.
    if (sp<CObjectBase> user = centre ? centre->FindObject(OBJECT_TYPE_CLIENTUSER, userId) : nullptr)
        static_cast<CClientUserObject*>(user.get())->SetQueueId(-1);
    return 0;
}

// Drops the area link and all entries without sending anything to the users who were waiting.
void CQueueObject::Reset()
{
    SetArea(nullptr);
    std::lock_guard<std::mutex> lock(m_ListMutex);
    m_List.clear();
    std::lock_guard<std::mutex> props(m_Mutex);
    m_Length = 0;
}

void CQueueObject::OnTimer()
{
    uint32_t now = GetTickCount();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Unsigned differences: correct across the 32-bit wrap.
        if (!m_Changed || static_cast<uint32_t>(now - m_BroadcastTick) < QUEUE_BROADCAST_INTERVAL_MS) return;
        // Cleared before the sends, so a change that comes in meanwhile sets it again and gets a
        // broadcast of its own. Several changes within one interval share a single broadcast.
        m_Changed = false;
        m_BroadcastTick = now;
    }
    // Called after m_Mutex is released: SendPositions takes m_ListMutex, and taking it under
    // m_Mutex would reverse the lock order used in Enter and Leave.
    SendPositions(static_cast<uint32_t>(-1));
}

// Sends to one user, or to everyone when the id is -1. Positions count from 0: the second of three
// gets length 3, position 1 and then an event with param1 3.
void CQueueObject::SendPositions(uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    const uint32_t count = static_cast<uint32_t>(m_List.size());
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t u = m_List[i].userId;
        if (userId != static_cast<uint32_t>(-1) && u != userId) continue;
        SendIntProperty(u, QUEUE_INFO_LENGTH, count);
        SendIntProperty(u, QUEUE_INFO_ENTERPOSITION, i);
        SendIntProperty(u, QUEUE_INFO_POSITION, i);
        SendObjectEvent(u, GetObjectType(), GetObjectId(), QUEUE_EVENT_POSITION, count, 0, 0, 0, nullptr);
    }
}

int CQueueObject::IsUserInQueue(uint32_t userId)
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    for (const Entry& e : m_List)
        if (e.userId == userId) return 1;
    return 0;
}

// Removes the front entry before looking up its area user, and returns nullptr for an empty list
// as well as for a failed lookup, so nullptr alone does not mean that nobody is waiting.
sp<CObjectBase> CQueueObject::PopFirstUser()
{
    uint32_t userId = 0;
    {
        std::lock_guard<std::mutex> lock(m_ListMutex);
        if (m_List.empty()) return nullptr;
        userId = m_List.front().userId;
        m_List.erase(m_List.begin());
        std::lock_guard<std::mutex> props(m_Mutex);
        m_Length = static_cast<uint32_t>(m_List.size());
    }
    if (userId == static_cast<uint32_t>(-1)) return nullptr;
    CServiceQueueCenter* centre = GetOwner();
    sp<CObjectBase> areaUser = centre ? centre->FindObject(OBJECT_TYPE_AREAUSER, userId) : nullptr;
    if (!areaUser) return nullptr;
    // Sent after both locks are released; the code tells the client that an agent took it, rather
    // than that it left.
    SendObjectEvent(userId, GetObjectType(), GetObjectId(), QUEUE_EVENT_LEAVERESULT, QUEUE_ERR_TAKEN_BY_AGENT, 0, 0,
                    0, nullptr);
    MarkChanged();
    return areaUser;
}

// Either pointer may be null when the caller does not need that value. With an empty queue it
// returns -1 and writes neither.
int CQueueObject::GetFirstUserWait(uint32_t* seconds, uint32_t* priority)
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    if (m_List.empty()) return -1;
    if (seconds) *seconds = NowSeconds() - m_List.front().enqueueSeconds;
    if (priority) *priority = m_List.front().priority;
    return 0;
}

uint32_t CQueueObject::GetWaitingCount()
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    return static_cast<uint32_t>(m_List.size());
}

// Returns a copy in queue order, so the caller can walk it without the lock; the queue may have
// changed by then.
std::vector<uint32_t> CQueueObject::GetWaitingUsers()
{
    std::lock_guard<std::mutex> lock(m_ListMutex);
    std::vector<uint32_t> users;
    for (const Entry& e : m_List) users.push_back(e.userId);
    return users;
}
