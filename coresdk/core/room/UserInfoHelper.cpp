/*
 * Turns new user records and friend status changes into notices, using m_Online to remember which
 * friends were already announced as online. Both event methods bring that list up to date before
 * they announce a friend. m_Mutex guards the helper's own fields and is released before the store
 * or the sender is called.
 */
#include "coresdk/core/room/UserInfoHelper.h"

#include <algorithm>

#include "coresdk/core/room/DerOdudNotify.h"

void CUserInfoHelper::SetDebugInfo(CDebugInfo* log)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_lpLog = log;
}

void CUserInfoHelper::SetNotifySender(NotifySender sender)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Sender = std::move(sender);
}

void CUserInfoHelper::SetLocalUserId(int32_t userId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_nLocalUserId = userId;
}

void CUserInfoHelper::Notify(uint32_t id, uint32_t w, uint32_t l)
{
    // The sender runs as a copy outside the lock, so one that calls back into the helper does not
    // deadlock on the non-recursive mutex.
    NotifySender s;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        s = m_Sender;
    }
    if (s) s(id, w, l);
}

void CUserInfoHelper::OnUserInfoUpdate()
{
    Notify(NOTIFYMSG_USERINFOUPDATE, 0, 0);
    int32_t local;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        local = m_nLocalUserId;
    }
    const auto friends = m_Store.GetFriendList(local);
    std::vector<int32_t> announce;
    {
        // Selecting and recording an id under one lock keeps concurrent calls from announcing a
        // friend twice. With statuses 10:2, 11:1, 12:3 and 10 already listed, only 12 is
        // announced.
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& [id, status] : friends) {
            if ((status & 0x2) == 0) continue;
            if (std::find(m_Online.begin(), m_Online.end(), id) != m_Online.end()) continue;
            m_Online.push_back(id);
            announce.push_back(id);
        }
    }
    for (int32_t id : announce) Notify(NOTIFYMSG_FRIENDSTATUS, static_cast<uint32_t>(id), 1);
}

void CUserInfoHelper::OnFriendStatusChange(int32_t friendId, uint32_t status)
{
    int32_t local;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        local = m_nLocalUserId;
    }
    m_Store.SetFriendStatus(local, friendId, status != 0);
    bool announce = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = std::find(m_Online.begin(), m_Online.end(), friendId);
        // Only a change against m_Online is announced; a repeated status still reached the store
        // above.
        if (status != 0 && it == m_Online.end()) {
            m_Online.push_back(friendId);
            announce = true;
        } else if (status == 0 && it != m_Online.end()) {
            m_Online.erase(it);
            announce = true;
        }
    }
    if (announce) Notify(NOTIFYMSG_FRIENDSTATUS, static_cast<uint32_t>(friendId), status);
}

void CUserInfoHelper::Reset()
{
    // With the list emptied, a friend found online after the next update is announced again.
    m_Store.Clear();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Online.clear();
}

std::vector<int32_t> CUserInfoHelper::GetOnlineFriends()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Online;
}
