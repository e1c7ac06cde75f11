#include "coresdk/core/room/SubscriptHelper.h"

#include "coresdk/core/runtime/DebugInfo.h"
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
    m_Records.push_back({dwUserId, GetTickCount(), dwStreamKind, -1, 0});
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

void CSubscriptHelper::SetLocalUserId(uint32_t dwUserId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_dwLocalUserId = dwUserId;
}

void CSubscriptHelper::SetSender(IServiceSender* sender)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pSender = sender;
}

void CSubscriptHelper::SetVerbose(bool on)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bVerbose = on;
}

void CSubscriptHelper::SetSubscription(uint32_t dwUserId, uint32_t dwStreamKind, int32_t nValue, bool bOpen)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto it = m_Records.begin(); it != m_Records.end(); ++it) {
        if (it->dwUserId == dwUserId && it->dwStreamKind == dwStreamKind) {
            if (!bOpen) m_Records.erase(it);
            return;
        }
    }
    if (bOpen) m_Records.push_back({dwUserId, GetTickCount(), dwStreamKind, nValue, 0});
}

void CSubscriptHelper::RemoveUser(uint32_t dwUserId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::erase_if(m_Records, [&](const SUBSCRIPT_RECORD& r) { return r.dwUserId == dwUserId; });
}

void CSubscriptHelper::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.clear();
}

void CSubscriptHelper::Dump()
{
    std::vector<SUBSCRIPT_RECORD> copy;
    CDebugInfo* log;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        copy = m_Records;
        log = m_lpDebugInfo;
    }
    if (log == nullptr) return;
    const uint32_t now = GetTickCount();
    for (const auto& r : copy)
        log->LogDebugInfo("Self subscipte, userid:%d, interval:%d, %s", static_cast<int>(r.dwUserId),
                          static_cast<int>(now - r.dwLastRecvTick),
                          r.dwStreamKind == KIND_AUDIO ? "audio" : "video");
}

void CSubscriptHelper::OnTimer()
{
    struct Due {
        uint32_t user, kind, times;
    };
    std::vector<Due> due;
    IServiceSender* sender;
    CDebugInfo* log;
    uint32_t local;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const uint32_t now = GetTickCount();
        if (m_bTimerStarted && now - m_dwLastTimer < 1000) return;
        m_bTimerStarted = true;
        m_dwLastTimer = now;
        for (auto& r : m_Records) {
            if (now - r.dwLastRecvTick < 5000) continue;
            ++r.dwRepeatCount;
            r.dwLastRecvTick = now;
            due.push_back({r.dwUserId, r.dwStreamKind, r.dwRepeatCount});
        }
        sender = m_pSender;
        log = m_bVerbose ? m_lpDebugInfo : nullptr;
        local = m_dwLocalUserId;
    }
    for (const Due& d : due) {
        if (sender != nullptr) sender->SendUserDefine(local, d.user, 7, d.kind, 0, 0, nullptr);
        if (log != nullptr)
            log->LogDebugInfo("Check subscript, userid:%d, times:%d, %s", static_cast<int>(d.user),
                              static_cast<int>(d.times), (d.kind & KIND_AUDIO) != 0 ? "audio" : "video");
    }
}
