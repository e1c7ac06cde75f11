/*
 * Keeps infos, friends and groups per user, filled from binary records and read back by the Get
 * methods. Each OnReceive method checks the head and all entry bounds before it takes a lock, so a
 * malformed record changes nothing, then merges the entries into the user's existing data. The map
 * mutex is taken before a record's own mutex, and this order must hold everywhere to avoid
 * deadlock. It stays held while the record is used, so Clear cannot recycle the record meanwhile.
 */
#include "coresdk/core/room/UserInfoMgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {
// Version (1 byte), user id (4), checksum (2) and entry count (2).
constexpr uint32_t kHeadLen = 9;
}

CUserInfoMgr::~CUserInfoMgr()
{
    // Clear first hands the mapped records to the pool, so that Release comes after the last of
    // them has gone back.
    Clear();
    m_Pool.Release();
}

// Covers only the bytes after the head, which holds the checksum itself. A record with no body
// gets the checksum of zero bytes.
uint16_t CUserInfoMgr::RecordChecksum(const uint8_t* record, uint32_t length)
{
    return length <= kHeadLen ? CalcInternetChecksum(record, 0) : CalcInternetChecksum(record + kHeadLen, length - kHeadLen);
}

// Fills userId and count only on success. The length test comes first because the reads below need
// all 9 head bytes; whether count fits the body is left to the caller.
int CUserInfoMgr::CheckHead(const uint8_t* record, uint32_t length, int32_t* userId, uint32_t* count)
{
    if (record == nullptr || length < kHeadLen) return ERR_RECORD;
    if (record[0] != 1) return ERR_VERSION;
    if (ReadU16(record + 5) != RecordChecksum(record, length)) return ERR_RECORD;
    *userId = static_cast<int32_t>(ReadU32(record + 1));
    *count = ReadU16(record + 7);
    return 0;
}

// The caller must hold m_Mutex, and keep it for as long as it uses the pointer.
CUserInfoMgr::USER_INFO_STRUCT* CUserInfoMgr::Find(int32_t userId)
{
    auto it = m_Map.find(userId);
    return it == m_Map.end() ? nullptr : it->second;
}

// Takes a pooled record before allocating one. The caller holds m_Mutex; the record's own mutex is
// not needed for Clear, since the record is not yet in the map. Null means that allocation failed.
CUserInfoMgr::USER_INFO_STRUCT* CUserInfoMgr::FindOrMake(int32_t userId)
{
    if (USER_INFO_STRUCT* r = Find(userId)) return r;
    USER_INFO_STRUCT* r = m_Pool.FetchItem();
    if (r == nullptr) r = new (std::nothrow) USER_INFO_STRUCT();
    if (r == nullptr) return nullptr;
    r->Clear();
    m_Map[userId] = r;
    return r;
}

int CUserInfoMgr::OnReceiveUserInfo(const uint8_t* record, uint32_t length)
{
    int32_t user;
    uint32_t count;
    if (int e = CheckHead(record, length, &user, &count)) return e;
    struct Entry {
        int32_t id, value;
        std::string text;
    };
    std::vector<Entry> entries;
    // 64 bits wide, so adding a text length close to 4 GiB cannot wrap and slip past the bounds
    // checks.
    uint64_t off = kHeadLen;
    for (uint32_t i = 0; i < count; ++i) {
        // The fixed part must fit before the text length at offset 8 is read.
        if (off + 16 > length) return ERR_RECORD;
        const uint8_t* p = record + off;
        const uint64_t n = ReadU32(p + 8);
        // An entry is 16 fixed bytes, n bytes of text and one byte after it that is skipped. With
        // n = 3 it takes 20 bytes, so a first entry at 9 puts the next at 29.
        if (off + 17 + n > length) return ERR_RECORD;
        entries.push_back({static_cast<int32_t>(ReadU32(p)), static_cast<int32_t>(ReadU32(p + 4)),
                           std::string(reinterpret_cast<const char*>(p + 16), static_cast<size_t>(n))});
        off += 17 + n;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = FindOrMake(user);
    if (r == nullptr) return ERR_RECORD;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (Entry& e : entries) {
        bool found = false;
        // A known info id is overwritten and a new one goes to the front; if an id occurs twice in
        // one record, the later entry wins.
        for (auto& item : r->infos) {
            if (item.nInfoId != e.id) continue;
            item.nValue = e.value;
            item.text = std::move(e.text);
            found = true;
            break;
        }
        if (!found) r->infos.push_front({e.id, e.value, std::move(e.text)});
    }
    return 0;
}

int CUserInfoMgr::OnReceiveFriendStatus(const uint8_t* record, uint32_t length)
{
    int32_t user;
    uint32_t count;
    if (int e = CheckHead(record, length, &user, &count)) return e;
    // Entries are 8 bytes each, so one check covers the loop: a count of 2 needs 25 bytes. The
    // cast keeps the product in 64 bits.
    if (kHeadLen + static_cast<uint64_t>(count) * 8 > length) return ERR_RECORD;
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = FindOrMake(user);
    if (r == nullptr) return ERR_RECORD;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = record + kHeadLen + static_cast<size_t>(i) * 8;
        const int32_t id = static_cast<int32_t>(ReadU32(p));
        const uint32_t status = ReadU32(p + 4);
        bool found = false;
        for (auto& f : r->friends)
            if (f.nFriendId == id) {
                f.dwStatus = status;
                found = true;
                break;
            }
        if (!found) r->friends.push_front({id, status});
    }
    return 0;
}

// Merges groups by id: the name is replaced, but members are only added, so a member absent from
// the new record stays in the group.
int CUserInfoMgr::OnReceiveGroupInfo(const uint8_t* record, uint32_t length)
{
    int32_t user;
    uint32_t count;
    if (int e = CheckHead(record, length, &user, &count)) return e;
    struct Entry {
        int32_t id;
        std::vector<int32_t> members;
        std::string name;
    };
    std::vector<Entry> entries;
    uint64_t off = kHeadLen;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 6 > length) return ERR_RECORD;
        const uint8_t* p = record + off;
        Entry e;
        e.id = static_cast<int32_t>(ReadU32(p));
        const uint64_t m = ReadU16(p + 4);
        // The variable member list precedes the name length, so the list and those 2 bytes are
        // checked before either is read. With m = 2 and n = 3, the name length is at 14, the name
        // at 16, and the entry takes 20 bytes with its skipped last byte.
        if (off + 6 + 4 * m + 2 > length) return ERR_RECORD;
        for (uint64_t k = 0; k < m; ++k) e.members.push_back(static_cast<int32_t>(ReadU32(p + 6 + 4 * k)));
        const uint64_t n = ReadU16(p + 6 + 4 * m);
        if (off + 9 + 4 * m + n > length) return ERR_RECORD;
        e.name.assign(reinterpret_cast<const char*>(p + 8 + 4 * m), static_cast<size_t>(n));
        entries.push_back(std::move(e));
        off += 9 + 4 * m + n;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = FindOrMake(user);
    if (r == nullptr) return ERR_RECORD;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (Entry& e : entries) {
        USER_INFO_STRUCT::GROUP* g = nullptr;
        for (auto& x : r->groups)
            if (x.nGroupId == e.id) {
                g = &x;
                break;
            }
        if (g == nullptr) {
            r->groups.push_front({e.id, {}, {}});
            g = &r->groups.front();
        }
        g->name = std::move(e.name);
        for (int32_t m : e.members) {
            bool present = false;
            // Members stay unique, even when one record repeats an id.
            for (int32_t x : g->members) present = present || x == m;
            if (!present) g->members.push_front(m);
        }
    }
    return 0;
}

// Always reports the full count, even when fewer ids fit: with 5 ids and room for 3, three are
// written, *ioCount becomes 5 and the result is 0. An empty list sets the count to 0 and returns
// ERR_RECORD.
int CUserInfoMgr::WriteIds(const std::vector<int32_t>& all, uint32_t* ids, uint32_t* ioCount)
{
    if (ioCount == nullptr) return 21;
    // A null ids gives capacity 0, which lets a caller ask for the count alone.
    const uint32_t cap = ids != nullptr ? *ioCount : 0;
    for (uint32_t i = 0; i < cap && i < all.size(); ++i) ids[i] = static_cast<uint32_t>(all[i]);
    *ioCount = static_cast<uint32_t>(all.size());
    return all.empty() ? ERR_RECORD : 0;
}

int CUserInfoMgr::GetUserFriends(int32_t userId, uint32_t* ids, uint32_t* ioCount)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    std::vector<int32_t> all;
    for (const auto& f : r->friends) all.push_back(f.nFriendId);
    return WriteIds(all, ids, ioCount);
}

// Reduces the stored status to its 0x2 bit: 3 gives 1, 1 gives 0. *status is written only when the
// friend is found.
int CUserInfoMgr::GetFriendStatus(int32_t userId, int32_t friendId, uint32_t* status)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (const auto& f : r->friends)
        if (f.nFriendId == friendId && status != nullptr) *status = (f.dwStatus & 0x2) != 0 ? 1 : 0;
    return 0;
}

int CUserInfoMgr::SetFriendStatus(int32_t userId, int32_t friendId, bool online)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (auto& f : r->friends) {
        if (f.nFriendId != friendId) continue;
        // Online sets 0x2 and clears 0x1, offline clears both, and higher bits survive: 0x5
        // becomes 0x6 or 0x4.
        if (online) f.dwStatus = (f.dwStatus | 0x2) & ~0x1u;
        else f.dwStatus &= ~0x3u;
    }
    return 0;
}

int CUserInfoMgr::GetUserGroups(int32_t userId, uint32_t* ids, uint32_t* ioCount)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    std::vector<int32_t> all;
    for (const auto& g : r->groups) all.push_back(g.nGroupId);
    return WriteIds(all, ids, ioCount);
}

// Returns -1 for an unknown group, while a known group without members gives ERR_RECORD through
// WriteIds.
int CUserInfoMgr::GetGroupFriends(int32_t userId, int32_t groupId, uint32_t* ids, uint32_t* ioCount)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (const auto& g : r->groups) {
        if (g.nGroupId != groupId) continue;
        return WriteIds(std::vector<int32_t>(g.members.begin(), g.members.end()), ids, ioCount);
    }
    return -1;
}

// The text is cut to size - 1 characters plus a NUL. The result 0 says that the user has infos;
// the buffer is written only if infoId is among them.
int CUserInfoMgr::GetUserInfo(int32_t userId, int32_t infoId, char* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    if (r->infos.empty()) return ERR_RECORD;
    for (const auto& i : r->infos)
        if (i.nInfoId == infoId && buffer != nullptr && size > 0) snprintf(buffer, size, "%s", i.text.c_str());
    return 0;
}

int CUserInfoMgr::GetGroupName(int32_t userId, int32_t groupId, char* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return ERR_NO_USER;
    std::lock_guard<std::mutex> rlock(r->mutex);
    if (r->groups.empty()) return ERR_RECORD;
    for (const auto& g : r->groups)
        if (g.nGroupId == groupId && buffer != nullptr && size > 0) snprintf(buffer, size, "%s", g.name.c_str());
    return 0;
}

// Returns copies with the raw status bits, so the caller can walk the list with no lock held. An
// unknown user gives an empty list.
std::vector<std::pair<int32_t, uint32_t>> CUserInfoMgr::GetFriendList(int32_t userId)
{
    std::vector<std::pair<int32_t, uint32_t>> out;
    std::lock_guard<std::mutex> lock(m_Mutex);
    USER_INFO_STRUCT* r = Find(userId);
    if (r == nullptr) return out;
    std::lock_guard<std::mutex> rlock(r->mutex);
    for (const auto& f : r->friends) out.emplace_back(f.nFriendId, f.dwStatus);
    return out;
}

void CUserInfoMgr::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& [id, r] : m_Map) {
        {
            // The scope ends this lock before the record goes to the pool, so no pooled record is
            // left locked.
            std::lock_guard<std::mutex> rlock(r->mutex);
            r->Clear();
        }
        m_Pool.PushItem(r);
    }
    m_Map.clear();
    m_Pool.ReleaseIdleItems(60000);
}

size_t CUserInfoMgr::GetUserCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Map.size();
}
