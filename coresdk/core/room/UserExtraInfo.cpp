#include "coresdk/core/room/UserExtraInfo.h"

#include <cstring>
#include <iterator>

#include "coresdk/core/runtime/DebugInfo.h"

bool CopyUserExtraInfoItem(USER_EXTRA_INFO_ITEM* dst, const USER_EXTRA_INFO_ITEM& src)
{
    if (dst == nullptr || src.wDataLen > USER_EXTRA_INFO_MAX_DATA) return false;
    // The whole record is rewritten: a shorter item leaves no bytes of the
    // previous one behind, and a NUL follows data of up to 1023 bytes.
    USER_EXTRA_INFO_ITEM copy;
    std::memset(&copy, 0, sizeof(copy));
    copy.dwUserId = src.dwUserId;
    copy.byKind = src.byKind;
    copy.byFlags = src.byFlags;
    copy.wDataLen = src.wDataLen;
    std::memcpy(copy.data, src.data, src.wDataLen);
    std::memcpy(dst, &copy, sizeof(copy));
    return true;
}

CUserExtraInfoMgr::CUserExtraInfoMgr() = default;

CUserExtraInfoMgr::~CUserExtraInfoMgr() = default;

void CUserExtraInfoMgr::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Items.clear();
    m_StreamEntries.clear();
}

int CUserExtraInfoMgr::Update(const USER_EXTRA_INFO_ITEM& item)
{
    if (item.wDataLen > USER_EXTRA_INFO_MAX_DATA) {
        g_DebugInfo.LogDebugInfo("user extra info refused: user %d kind %u length %u",
                                 static_cast<int32_t>(item.dwUserId), item.byKind, item.wDataLen);
        return USER_EXTRA_REFUSED;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (item.byFlags & USER_EXTRA_FLAG_STORE) {
        StoreLocked(item);
        if (item.byKind == USER_EXTRA_KIND_VIDEOFORMAT || item.byKind == USER_EXTRA_KIND_AUDIOFORMAT)
            UpdateStreamLocked(item, 0);
    } else if (item.byFlags & USER_EXTRA_FLAG_DELETE) {
        RemoveLocked(item.dwUserId, item.byKind);
    }
    return USER_EXTRA_OK;
}

int CUserExtraInfoMgr::UpdateFromNetwork(const USER_EXTRA_INFO_ITEM& item)
{
    if (item.dwUserId == USER_EXTRA_ALL_USERS && (item.byFlags & USER_EXTRA_FLAG_DELETE)) {
        g_DebugInfo.LogDebugInfo("user extra info refused: delete for user -1 from the network (kind %u)",
                                 item.byKind);
        return USER_EXTRA_REFUSED;
    }
    return Update(item);
}

void CUserExtraInfoMgr::StoreLocked(const USER_EXTRA_INFO_ITEM& item)
{
    for (USER_EXTRA_INFO_ITEM& record : m_Items) {
        if (record.dwUserId == item.dwUserId && record.byKind == item.byKind) {
            CopyUserExtraInfoItem(&record, item);
            return;
        }
    }
    m_Items.emplace_front();
    CopyUserExtraInfoItem(&m_Items.front(), item);
}

std::optional<USER_EXTRA_INFO_ITEM> CUserExtraInfoMgr::Find(uint32_t dwUserId, uint8_t kind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const USER_EXTRA_INFO_ITEM& record : m_Items)
        if (record.dwUserId == dwUserId && record.byKind == kind) return record;
    return std::nullopt;
}

std::optional<std::string> CUserExtraInfoMgr::FindText(uint32_t dwUserId, uint8_t kind)
{
    std::optional<USER_EXTRA_INFO_ITEM> record = Find(dwUserId, kind);
    if (!record) return std::nullopt;
    const size_t length = record->wDataLen > USER_EXTRA_INFO_MAX_DATA ? USER_EXTRA_INFO_MAX_DATA : record->wDataLen;
    const char* text = reinterpret_cast<const char*>(record->data);
    return std::string(text, strnlen(text, length));
}

void CUserExtraInfoMgr::Remove(uint32_t dwUserId, uint8_t kind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    RemoveLocked(dwUserId, kind);
}

void CUserExtraInfoMgr::RemoveLocked(uint32_t dwUserId, uint8_t kind)
{
    if (dwUserId == USER_EXTRA_ALL_USERS || kind == USER_EXTRA_KIND_ALL)
        ClearStreamLocked(dwUserId, USER_EXTRA_ALL_STREAMS, USER_EXTRA_KIND_ALL);
    else if (kind == USER_EXTRA_KIND_VIDEOFORMAT || kind == USER_EXTRA_KIND_AUDIOFORMAT)
        ClearStreamLocked(dwUserId, 0, kind);

    for (auto it = m_Items.begin(); it != m_Items.end();) {
        bool remove = false;
        if (it->dwUserId == dwUserId) remove = kind == USER_EXTRA_KIND_ALL || it->byKind == kind;
        else remove = dwUserId == USER_EXTRA_ALL_USERS;
        it = remove ? m_Items.erase(it) : std::next(it);
    }
}

int CUserExtraInfoMgr::UpdateStreamRecord(const USER_EXTRA_INFO_ITEM& item, uint32_t dwStreamIndex)
{
    if (item.wDataLen > USER_EXTRA_INFO_MAX_DATA) return USER_EXTRA_REFUSED;
    if (item.byKind != USER_EXTRA_KIND_VIDEOFORMAT && item.byKind != USER_EXTRA_KIND_AUDIOFORMAT)
        return USER_EXTRA_REFUSED;
    std::lock_guard<std::mutex> lock(m_Mutex);
    UpdateStreamLocked(item, dwStreamIndex);
    return USER_EXTRA_OK;
}

void CUserExtraInfoMgr::UpdateStreamLocked(const USER_EXTRA_INFO_ITEM& item, uint32_t dwStreamIndex)
{
    const bool audio = item.byKind == USER_EXTRA_KIND_AUDIOFORMAT;
    if (!audio && item.byKind != USER_EXTRA_KIND_VIDEOFORMAT) return;
    if (item.byFlags & USER_EXTRA_FLAG_STORE) {
        for (USER_EXTRA_STREAM_ENTRY& entry : m_StreamEntries) {
            if (entry.dwUserId == item.dwUserId && entry.dwStreamIndex == dwStreamIndex) {
                CopyUserExtraInfoItem(audio ? &entry.audio : &entry.video, item);
                return;
            }
        }
        m_StreamEntries.emplace_front();
        USER_EXTRA_STREAM_ENTRY& entry = m_StreamEntries.front();
        entry.dwUserId = item.dwUserId;
        entry.dwStreamIndex = dwStreamIndex;
        CopyUserExtraInfoItem(audio ? &entry.audio : &entry.video, item);
    } else if (item.byFlags & USER_EXTRA_FLAG_DELETE) {
        ClearStreamLocked(item.dwUserId, dwStreamIndex, item.byKind);
    }
}

void CUserExtraInfoMgr::ClearStreamRecord(uint32_t dwUserId, uint32_t dwStreamIndex, uint8_t kind)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ClearStreamLocked(dwUserId, dwStreamIndex, kind);
}

void CUserExtraInfoMgr::ClearStreamLocked(uint32_t dwUserId, uint32_t dwStreamIndex, uint8_t kind)
{
    for (auto it = m_StreamEntries.begin(); it != m_StreamEntries.end();) {
        const bool userMatch = dwUserId == USER_EXTRA_ALL_USERS || it->dwUserId == dwUserId;
        const bool streamMatch = dwStreamIndex == USER_EXTRA_ALL_STREAMS || it->dwStreamIndex == dwStreamIndex;
        if (!userMatch || !streamMatch) {
            ++it;
            continue;
        }
        if (kind == USER_EXTRA_KIND_AUDIOFORMAT) {
            std::memset(&it->audio, 0, sizeof(it->audio));
            ++it;
        } else if (kind == USER_EXTRA_KIND_VIDEOFORMAT) {
            std::memset(&it->video, 0, sizeof(it->video));
            ++it;
        } else {
            it = m_StreamEntries.erase(it);
        }
    }
}

std::optional<USER_EXTRA_INFO_ITEM> CUserExtraInfoMgr::FindStreamRecord(uint32_t dwUserId, uint32_t dwStreamIndex,
                                                                        uint8_t kind)
{
    if (kind != USER_EXTRA_KIND_VIDEOFORMAT && kind != USER_EXTRA_KIND_AUDIOFORMAT) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const USER_EXTRA_STREAM_ENTRY& entry : m_StreamEntries) {
        if (entry.dwUserId != dwUserId || entry.dwStreamIndex != dwStreamIndex) continue;
        const USER_EXTRA_INFO_ITEM& half = kind == USER_EXTRA_KIND_AUDIOFORMAT ? entry.audio : entry.video;
        if (half.wDataLen == 0) return std::nullopt;
        return half;
    }
    return std::nullopt;
}

size_t CUserExtraInfoMgr::GetItemCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Items.size();
}

size_t CUserExtraInfoMgr::GetStreamEntryCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_StreamEntries.size();
}
