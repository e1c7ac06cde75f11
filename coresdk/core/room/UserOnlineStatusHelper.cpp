/*
 * Keeps a map of watched users, filled by QueryUserStatus, answered by UpdateUserStatus and worked
 * through by OnTimer, which picks the users to query again or drop. One mutex guards the map, the
 * sender and the timer state. OnTimer has to be called regularly, since asking for a status sends
 * nothing by itself.
 */
#include "coresdk/core/room/UserOnlineStatusHelper.h"

#include <vector>

#include "coresdk/core/runtime/Platform.h"

void CUserOnlineStatusHelper::SetSender(IServiceSender* sender, uint32_t initFlags)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pSender = sender;
    m_dwInitFlags = initFlags;
}

uint32_t CUserOnlineStatusHelper::QueryUserStatus(uint32_t dwUserId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const uint32_t now = GetTickCount();
    auto it = m_Map.find(dwUserId);
    // A first question gets 0 and only starts the watch; bQueried is still false, so the next
    // working OnTimer pass sends the query.
    if (it == m_Map.end()) {
        WATCH_RECORD r;
        r.dwUserId = dwUserId;
        r.dwAskTick = now;
        m_Map[dwUserId] = r;
        return 0;
    }
    it->second.dwAskTick = now;
    return it->second.dwStatus;
}

void CUserOnlineStatusHelper::UpdateUserStatus(uint32_t dwUserId, uint32_t dwStatus)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Map.find(dwUserId);
    // An answer never creates an entry.
    if (it == m_Map.end()) return;
    it->second.dwStatus = dwStatus;
    it->second.dwAnswerTick = GetTickCount();
}

void CUserOnlineStatusHelper::OnTimer()
{
    std::vector<uint32_t> queries;
    IServiceSender* sender;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint32_t now = GetTickCount();
        if (!m_bTimerStarted) {
            m_bTimerStarted = true;
            m_dwLastTimer = now;
            return;
        }
        // The unsigned difference stays right when the tick wraps: 0x10 - 0xFFFFFFF0 is 0x20, so
        // 32 ms.
        if (now - m_dwLastTimer < 1000) return;
        m_dwLastTimer = now;
        for (auto it = m_Map.begin(); it != m_Map.end();) {
            WATCH_RECORD& r = it->second;
            const bool askedRecently = now - r.dwAskTick < 5000;
            if (!askedRecently) {
                if (r.dwStatus != 0 && now - r.dwAnswerTick >= 5000) {
                    it = m_Map.erase(it);
                    continue;
                }
            } else if (r.dwStatus != 0 && now - r.dwAnswerTick <= 3000) {
                ++it;
                continue;
            }
            // bQueried marks a user never queried, whose dwQueryTick of 0 says nothing. Later
            // queries are more than 3000 ms apart.
            if (!r.bQueried || now - r.dwQueryTick > 3000) {
                r.bQueried = true;
                r.dwQueryTick = now;
                queries.push_back(r.dwUserId);
            }
            ++it;
        }
        sender = m_pSender;
    }
    if (sender == nullptr) return;
    // Sent after the lock is released, so a sender that calls back into this object does not
    // deadlock.
    for (uint32_t u : queries) sender->SendUserStatusQuery(u, 0);
}

void CUserOnlineStatusHelper::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Map.clear();
}

size_t CUserOnlineStatusHelper::GetCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Map.size();
}

bool CUserOnlineStatusHelper::Find(uint32_t dwUserId, WATCH_RECORD* out)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Map.find(dwUserId);
    if (it == m_Map.end()) return false;
    if (out) *out = it->second;
    return true;
}
