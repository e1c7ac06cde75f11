/*
 * Keeps route records per user and kind and turns them into forwarding answers for media packets.
 * A packet enters at OnRouteRecord, which checks its lengths and hands the route bytes to
 * SetRoute; the two searches later copy a record back through the virtual GetRoute and match its
 * site bytes against the room status. One mutex guards both the map and the room status pointer.
 * It is not recursive, so methods that lock take it once and then call GetRoute and
 * CheckReceiverLocked, which do not lock.
 */
#include "coresdk/core/room/RouteTable.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/room/RoomStatus.h"

namespace {

// User -1 marks a site that holds nobody, and is also the owner of the record GetRelayUsers reads
// when dwUserB is -1.
constexpr uint32_t kNoUser = 0xFFFFFFFFu;
// 25 is the 5-byte packet header plus the 20 payload bytes below, so the two constants must change
// together.
constexpr size_t kRouteRecordHead = 25;     // header and fixed fields of 2/13
constexpr size_t kRouteRecordFields = 20;   // payload bytes before the route bytes

// Built byte by byte, so the pointer needs no alignment and the host's byte order does not matter:
// bytes 16, 0, 0, 0 give 16. The casts come before the shifts so that a high top byte is not
// shifted into a sign bit.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// CRouteTableBase
// ---------------------------------------------------------------------------

CRouteTableBase::CRouteTableBase() = default;

CRouteTableBase::~CRouteTableBase() = default;

// The table borrows the pointer and never deletes it, so the room status must stay alive until it
// is replaced here or dropped by Reset.
void CRouteTableBase::SetRoomStatus(CRoomStatus* pRoomStatus)
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    m_pRoomStatus = pRoomStatus;
}

// Writes neither output when the key is not found, so callers test the result first. With {0, 1,
// 2, 255}, key 0 and *position 0, it sets *position to 1 and *lastIndex to 3: the path is the
// half-open range [1, 3). A key right before a separator gives an empty range.
int CRouteTableBase::FindRouteSegment(const uint8_t* record, size_t length, uint8_t key, size_t* position,
                                      size_t* lastIndex)
{
    if (record == nullptr || position == nullptr || lastIndex == nullptr) return 0;
    for (size_t i = *position; i < length; ++i) {
        if (record[i] != key) continue;
        size_t end = i + 1;
        while (end < length && record[end] != ROUTE_SEPARATOR) ++end;
        *position = i + 1;
        *lastIndex = end;
        return 1;
    }
    return 0;
}

int CRouteTableBase::CheckStreamReceiver(uint32_t dwUserA, uint32_t dwUser, uint32_t dwStreamFlags)
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    return CheckReceiverLocked(dwUserA, dwUser, dwStreamFlags);
}

// Each stream bit adds a condition, so video and audio together need a user who receives both,
// while flags with neither bit leave just the private chat test.
int CRouteTableBase::CheckReceiverLocked(uint32_t dwUserA, uint32_t dwUser, uint32_t dwStreamFlags, int aPrivate)
{
    CRoomStatus* status = m_pRoomStatus;
    if (status == nullptr) return 0;
    if ((dwStreamFlags & ROUTE_STREAM_VIDEO) && !status->IsRecvVideo(dwUser, dwUserA)) return 0;
    if ((dwStreamFlags & ROUTE_STREAM_AUDIO) && !status->IsRecvAudio(dwUser, dwUserA)) return 0;
    if (aPrivate < 0) aPrivate = status->HasPrivateChat(dwUserA);
    if (aPrivate && !status->IsPrivateChat(dwUserA, dwUser)) return 0;
    return 1;
}

// Picks the segments keyed by B's site. A segment yields its first hop if the path meets a
// permitted receiver before it comes back to A. A null lpUsers counts as capacity 0 and yields
// nobody.
size_t CRouteTableBase::GetRelayUsers(uint32_t dwUserA, uint32_t /*dwUserId*/, uint32_t dwUserB,
                                      uint32_t dwStreamFlags, uint32_t* lpUsers, size_t* lpCount)
{
    if (lpCount == nullptr) return 0;
    const size_t capacity = lpUsers == nullptr ? 0 : *lpCount;
    std::lock_guard<std::mutex> lock(m_RouteMutex);

    uint8_t record[ROUTE_SEARCH_BYTES];
    size_t length = sizeof(record);
    const uint32_t owner = dwUserB == kNoUser ? kNoUser : dwUserA;
    if (GetRoute(owner, ROUTE_KIND_RELAY, record, &length) == 0 || length == 0 || m_pRoomStatus == nullptr) {
        *lpCount = 0;
        return 0;
    }
    CRoomStatus* status = m_pRoomStatus;
    int site = dwUserB == kNoUser ? -1 : status->GetUserSite(dwUserB);
    // 255 ends segments and cannot be a site key, so a B without a site below 255 is looked up
    // under the separator itself; paths then start right after a 255.
    const uint8_t key = (site < 0 || site >= ROUTE_SEPARATOR) ? ROUTE_SEPARATOR : static_cast<uint8_t>(site);

    const int aPrivate = status->HasPrivateChat(dwUserA);
    size_t found = 0;
    size_t position = 0;
    while (found < capacity && position < length) {
        size_t end = 0;
        // An empty path ends the whole search, not just this segment. The check also ensures that
        // position moves forward on each round.
        if (!FindRouteSegment(record, length, key, &position, &end) || end == position) break;
        for (size_t i = position; i < end; ++i) {
            const uint32_t u = status->GetSiteUser(record[i]);
            if (u == kNoUser) continue;  // a site without a user is no hop
            // The path returns to A before any receiver was met, so this segment adds no hop.
            if (u == dwUserA) break;
            if (!CheckReceiverLocked(dwUserA, u, dwStreamFlags, aPrivate)) continue;
            // The hop is the path's first site even if that user does not receive the stream,
            // because the receiver may sit further along.
            const uint32_t first = status->GetSiteUser(record[position]);
            if (first == dwUserA || first == kNoUser) continue;
            if (std::find(lpUsers, lpUsers + found, first) == lpUsers + found) lpUsers[found++] = first;
            break;
        }
        // Resuming at the segment's end keeps key bytes inside the path just handled from being
        // matched again.
        position = end;
    }
    *lpCount = found;
    return found;
}

int CRouteTableBase::HasRelayPath(uint32_t dwUserA, uint32_t dwStreamFlags)
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    CRoomStatus* status = m_pRoomStatus;
    if (status == nullptr) return 0;
    uint32_t receivers[ROUTE_MAX_RECEIVERS];
    size_t count = ROUTE_MAX_RECEIVERS;
    // With both bits set the video receivers are listed, and CheckReceiverLocked then also demands
    // audio.
    if (dwStreamFlags & ROUTE_STREAM_VIDEO) status->GetVideoReceivers(dwUserA, receivers, &count);
    else if (dwStreamFlags & ROUTE_STREAM_AUDIO) status->GetAudioReceivers(dwUserA, receivers, &count);
    else return 0;
    uint8_t record[ROUTE_SEARCH_BYTES];
    size_t length = sizeof(record);
    if (count == 0 || GetRoute(dwUserA, ROUTE_KIND_SERVER, record, &length) == 0 || length == 0) return 0;
    const int aPrivate = status->HasPrivateChat(dwUserA);
    for (size_t r = 0; r < count; ++r) {
        if (!CheckReceiverLocked(dwUserA, receivers[r], dwStreamFlags, aPrivate)) continue;
        const int site = status->GetUserSite(receivers[r]);
        // memchr compares as unsigned char, so without this test a site of -1 would match the
        // separators and 256 would match site 0.
        if (site < 0 || site >= ROUTE_SEPARATOR) continue;
        if (std::memchr(record, site, length) != nullptr) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CRouteTableClient
// ---------------------------------------------------------------------------

CRouteTableClient::CRouteTableClient() = default;

CRouteTableClient::~CRouteTableClient() = default;

// Null bytes count as an empty record, which deletes. A deleted entry is free for another kind,
// but the user's set stays in the map and still counts towards the limit.
int CRouteTableClient::SetRoute(uint32_t dwUserId, uint32_t dwKind, const uint8_t* lpBytes, size_t length)
{
    if (lpBytes == nullptr) length = 0;
    if (dwKind == 0) return ROUTE_UNCHANGED;  // 0 marks a free entry: nothing to store
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    auto it = m_Routes.find(dwUserId);
    if (it != m_Routes.end()) {
        ROUTE_SET& set = it->second;
        for (ROUTE_ENTRY& entry : set.entries) {
            if (entry.dwKind != dwKind) continue;
            if (entry.bytes.size() == length && std::equal(entry.bytes.begin(), entry.bytes.end(), lpBytes))
                return ROUTE_UNCHANGED;
            if (length != 0) {
                entry.bytes.assign(lpBytes, lpBytes + length);
            } else {
                entry.bytes.clear();
                entry.bytes.shrink_to_fit();
                entry.dwKind = 0;
            }
            return ROUTE_CHANGED;
        }
        if (length == 0) return ROUTE_UNCHANGED;
        // Free entries are looked at only after the whole set was searched for the kind; taking
        // the first free one earlier could store a kind twice.
        for (ROUTE_ENTRY& entry : set.entries) {
            if (entry.dwKind != 0) continue;
            entry.dwKind = dwKind;
            entry.bytes.assign(lpBytes, lpBytes + length);
            return ROUTE_CHANGED;
        }
        g_DebugInfo.LogDebugInfo("SetRoute: user %d has no free route entry for kind %u",
                                 static_cast<int32_t>(dwUserId), dwKind);
        return ROUTE_REFUSED;
    }
    if (length == 0) return ROUTE_UNCHANGED;
    const size_t limit = m_pRoomStatus != nullptr ? m_pRoomStatus->GetSiteCount() : CRoomStatus::MAX_SITES;
    if (m_Routes.size() >= limit && m_pRoomStatus != nullptr) {
        // Users who left the room keep no place: their sets make room for
        // the newcomers. The record of user -1 stays.
        for (auto old = m_Routes.begin(); old != m_Routes.end();) {
            const bool gone = old->first != kNoUser && m_pRoomStatus->GetUserSite(old->first) < 0;
            old = gone ? m_Routes.erase(old) : std::next(old);
        }
    }
    // Checked again because the sweep may have freed no place, as when every stored user still has
    // a site.
    if (m_Routes.size() >= limit) {
        g_DebugInfo.LogDebugInfo("SetRoute: route table full (%u users), user %d refused",
                                 static_cast<unsigned>(m_Routes.size()), static_cast<int32_t>(dwUserId));
        return ROUTE_REFUSED;
    }
    ROUTE_SET& set = m_Routes[dwUserId];
    set.dwUserId = dwUserId;
    set.entries[0].dwKind = dwKind;
    set.entries[0].bytes.assign(lpBytes, lpBytes + length);
    return ROUTE_CHANGED;
}

// Kind 0 is ruled out because it would match a free entry. A null buffer still returns 1 for an
// existing record, with length 0.
int CRouteTableClient::GetRoute(uint32_t dwUserId, uint32_t dwKind, uint8_t* lpBuf, size_t* lpLength)
{
    if (lpLength == nullptr) return 0;
    const size_t capacity = lpBuf == nullptr ? 0 : *lpLength;
    auto it = m_Routes.find(dwUserId);
    if (it != m_Routes.end() && dwKind != 0) {
        for (const ROUTE_ENTRY& entry : it->second.entries) {
            if (entry.dwKind != dwKind) continue;
            const size_t n = std::min(capacity, entry.bytes.size());
            if (n != 0) std::memcpy(lpBuf, entry.bytes.data(), n);
            *lpLength = n;
            return 1;
        }
    }
    *lpLength = 0;
    return 0;
}

int CRouteTableClient::QueryRoute(uint32_t dwUserId, uint32_t dwKind, uint8_t* lpBuf, size_t* lpLength)
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    return GetRoute(dwUserId, dwKind, lpBuf, lpLength);
}

void CRouteTableClient::Reset()
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    m_Routes.clear();
    // Until SetRoomStatus is called again the searches answer nothing and the user limit is
    // MAX_SITES.
    m_pRoomStatus = nullptr;
}

size_t CRouteTableClient::GetUserCount()
{
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    return m_Routes.size();
}

int CRouteTableClient::OnRouteRecord(const uint8_t* pack, size_t packLen)
{
    if (pack == nullptr || packLen < kRouteRecordHead) return ROUTE_REFUSED;
    const size_t payload = static_cast<size_t>(pack[3]) | (static_cast<size_t>(pack[4]) << 8);
    // The 5 header bytes are not part of the payload length: three route bytes mean payload 23 and
    // a packet of 28 bytes. The lower bound also keeps the subtraction below from wrapping around.
    if (payload < kRouteRecordFields || 5 + payload > packLen) {
        g_DebugInfo.LogDebugInfo("route record refused: payload %u bytes", static_cast<unsigned>(payload));
        return ROUTE_REFUSED;
    }
    const uint32_t user = ReadLe32(pack + 9);
    const uint32_t kind = ReadLe32(pack + 13);
    return SetRoute(user, kind, pack + kRouteRecordHead, payload - kRouteRecordFields);
}
