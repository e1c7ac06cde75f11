#include "coresdk/core/room/SubscriptHelper.h"

#include "coresdk/core/runtime/Platform.h"

void CSubscriptHelper::AddSubscript(uint32_t dwUserId, uint32_t dwStreamKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& r : m_Records) {
        if (r.dwUserId == dwUserId && r.dwStreamKind == dwStreamKind) {
            r.dwLastRecvTick = GetTickCount();
            return;
        }
    }
    m_Records.push_back({dwUserId, GetTickCount(), dwStreamKind});
}

void CSubscriptHelper::RemoveSubscript(uint32_t dwUserId, uint32_t dwStreamKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Records.begin(); it != m_Records.end(); ++it) {
        if (it->dwUserId == dwUserId && it->dwStreamKind == dwStreamKind) {
            m_Records.erase(it);
            return;
        }
    }
}

void CSubscriptHelper::UpdateRecvTime(uint32_t dwUserId, uint32_t dwStreamKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& r : m_Records)
        if (r.dwUserId == dwUserId && r.dwStreamKind == dwStreamKind) r.dwLastRecvTick = GetTickCount();
}

std::optional<SUBSCRIPT_RECORD> CSubscriptHelper::Find(uint32_t dwUserId, uint32_t dwStreamKind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& r : m_Records)
        if (r.dwUserId == dwUserId && r.dwStreamKind == dwStreamKind) return r;
    return std::nullopt;
}

size_t CSubscriptHelper::GetCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Records.size();
}

void CSubscriptHelper::SetDebugInfo(CDebugInfo* log)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_lpDebugInfo = log;
}

CDebugInfo* CSubscriptHelper::GetDebugInfo()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_lpDebugInfo;
}
