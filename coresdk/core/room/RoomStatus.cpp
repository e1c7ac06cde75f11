/*
 * Tracks the users of a room in three tables indexed by site. A call names users by id: FindSite
 * turns each id into a site index, and PairIndex or the matrix formula turns two indexes into a
 * cell. Public methods take m_Mutex and the private helpers expect it to be held, since
 * std::shared_mutex must not be locked twice by one thread. InitTables has to run before users can
 * be seated, and users must be seated before bits between them can be set. ApplyRoomStatusUpdate
 * decodes a packet into calls of the public setters.
 */
#include "coresdk/core/room/RoomStatus.h"

#include <mutex>

namespace {

// Marks a free site in m_SiteTable, and is the answer of GetSiteUser for an index outside the
// table.
constexpr uint32_t kNoUser = 0xFFFFFFFFu;

// Joins the bytes one at a time, so p needs no alignment and the host's byte order does not
// matter: 14 00 00 00 (hex) gives 20.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

CRoomStatus::CRoomStatus() = default;

CRoomStatus::~CRoomStatus() = default;

void CRoomStatus::InitTables(size_t siteCount)
{
    // Bounds the sizes below: 255 sites take 32640 pair values and 65025 receive bytes.
    if (siteCount > MAX_SITES) siteCount = MAX_SITES;
    std::unique_lock lock(m_Mutex);
    FreeTablesLocked();
    if (siteCount == 0) return;
    m_SiteTable.assign(siteCount, kNoUser);
    // For 4 sites this is 10 values: six pairs of different sites and four on the diagonal.
    m_PairTable.assign(siteCount * (siteCount + 1) / 2, 0);
    m_RecvMatrix.assign(siteCount * siteCount, 0);
    m_nSites = siteCount;
}

void CRoomStatus::FreeTables()
{
    std::unique_lock lock(m_Mutex);
    FreeTablesLocked();
}

// Split from FreeTables so that InitTables can empty the tables under the exclusive lock it
// already holds.
void CRoomStatus::FreeTablesLocked()
{
    m_SiteTable.clear();
    // clear alone keeps the capacity; this asks the vector to give the memory back.
    m_SiteTable.shrink_to_fit();
    m_PairTable.clear();
    m_PairTable.shrink_to_fit();
    m_RecvMatrix.clear();
    m_RecvMatrix.shrink_to_fit();
    // With a count of 0 the index checks refuse every site and the loops do not run, so the empty
    // vectors are not indexed.
    m_nSites = 0;
}

size_t CRoomStatus::GetSiteCount() const
{
    std::shared_lock lock(m_Mutex);
    return m_nSites;
}

size_t CRoomStatus::PairIndex(size_t a, size_t b) const
{
    // Puts the lower index first, so both orders of two sites reach one cell: (3, 1) becomes a =
    // 1, b = 3 and gives 1 + 6 = 7.
    if (a > b) {
        size_t t = a;
        a = b;
        b = t;
    }
    return a + b * (b + 1) / 2;
}

int CRoomStatus::FindSite(uint32_t dwUserId) const
{
    // Free sites hold -1: user -1 holds no site.
    if (dwUserId == kNoUser) return -1;
    for (size_t i = 0; i < m_nSites; ++i)
        if (m_SiteTable[i] == dwUserId) return static_cast<int>(i);
    return -1;
}

void CRoomStatus::ClearSiteBits(size_t index)
{
    // Towards every site, free ones included, so nothing is left for the next
    // occupant of either site.
    for (size_t i = 0; i < m_nSites; ++i) {
        m_PairTable[PairIndex(index, i)] = 0;
        // The first line clears the column, what others receive from this site; the second clears
        // the row, what this site receives. The two meet on the diagonal when i equals index.
        m_RecvMatrix[index + m_nSites * i] = 0;
        m_RecvMatrix[i + m_nSites * index] = 0;
    }
}

// Other sites are not searched for the user, so one id can hold two sites; the id then leads to
// the lower one.
void CRoomStatus::SetSiteUser(uint32_t dwUserId, int siteIndex)
{
    std::unique_lock lock(m_Mutex);
    if (siteIndex < 0 || static_cast<size_t>(siteIndex) >= m_nSites) return;
    const size_t index = static_cast<size_t>(siteIndex);
    // A new occupant must not inherit what the site held for the previous one.
    if (m_SiteTable[index] != dwUserId) ClearSiteBits(index);
    m_SiteTable[index] = dwUserId;
}

void CRoomStatus::ClearSite(uint32_t dwUserId, int siteIndex)
{
    std::unique_lock lock(m_Mutex);
    if (siteIndex < 0 || static_cast<size_t>(siteIndex) >= m_nSites) return;
    const size_t index = static_cast<size_t>(siteIndex);
    // A late or repeated leave message must not clear the site's next user.
    if (m_SiteTable[index] != dwUserId || dwUserId == kNoUser) return;
    ClearSiteBits(index);
    m_SiteTable[index] = kNoUser;
}

int CRoomStatus::GetUserSite(uint32_t dwUserId) const
{
    std::shared_lock lock(m_Mutex);
    return FindSite(dwUserId);
}

uint32_t CRoomStatus::GetSiteUser(int siteIndex) const
{
    std::shared_lock lock(m_Mutex);
    if (siteIndex < 0 || static_cast<size_t>(siteIndex) >= m_nSites) return kNoUser;
    return m_SiteTable[static_cast<size_t>(siteIndex)];
}

uint32_t* CRoomStatus::PairOf(uint32_t dwUserA, uint32_t dwUserB)
{
    // Reuses the const lookup. Casting const away is valid because this overload runs on a
    // non-const object.
    return const_cast<uint32_t*>(static_cast<const CRoomStatus*>(this)->PairOf(dwUserA, dwUserB));
}

const uint32_t* CRoomStatus::PairOf(uint32_t dwUserA, uint32_t dwUserB) const
{
    const int a = FindSite(dwUserA);
    if (a < 0) return nullptr;
    const int b = FindSite(dwUserB);
    if (b < 0) return nullptr;
    // Points into the vector, so it may be used only while the caller keeps the lock: InitTables
    // replaces the storage.
    return &m_PairTable[PairIndex(static_cast<size_t>(a), static_cast<size_t>(b))];
}

uint8_t* CRoomStatus::RecvOf(uint32_t dwUserA, uint32_t dwUserB)
{
    return const_cast<uint8_t*>(static_cast<const CRoomStatus*>(this)->RecvOf(dwUserA, dwUserB));
}

const uint8_t* CRoomStatus::RecvOf(uint32_t dwUserA, uint32_t dwUserB) const
{
    const int a = FindSite(dwUserA);
    if (a < 0) return nullptr;
    const int b = FindSite(dwUserB);
    if (b < 0) return nullptr;
    // The receiver A picks the row and the source B the column. With 4 sites, site 1 receiving
    // from site 2 is byte 2 + 4 * 1 = 6, and the reverse is byte 1 + 4 * 2 = 9.
    return &m_RecvMatrix[static_cast<size_t>(b) + m_nSites * static_cast<size_t>(a)];
}

// False when either user has no site, with *lpValue left as it was. A null lpValue just asks
// whether the pair exists.
bool CRoomStatus::GetPairValue(uint32_t dwUserA, uint32_t dwUserB, uint32_t* lpValue) const
{
    std::shared_lock lock(m_Mutex);
    const uint32_t* pair = PairOf(dwUserA, dwUserB);
    if (pair == nullptr) return false;
    if (lpValue != nullptr) *lpValue = *pair;
    return true;
}

// Replaces the whole value, so the chat and channel bits of the pair change together. Answers 1
// when stored, 0 when a user has no site.
int CRoomStatus::SetPairValue(uint32_t dwUserA, uint32_t dwUserB, uint32_t dwValue)
{
    std::unique_lock lock(m_Mutex);
    uint32_t* pair = PairOf(dwUserA, dwUserB);
    if (pair == nullptr) return 0;
    *pair = dwValue;
    return 1;
}

// Reads, changes and writes back a cell whose other bits must survive, so the caller needs the
// exclusive lock.
void CRoomStatus::SetPairBit(uint32_t dwUserA, uint32_t dwUserB, uint32_t bit, bool bOn)
{
    uint32_t* pair = PairOf(dwUserA, dwUserB);
    if (pair == nullptr) return;
    if (bOn) *pair |= bit;
    else *pair &= ~bit;
}

void CRoomStatus::SetRecvBit(uint32_t dwUserA, uint32_t dwUserB, uint8_t bit, bool bOn)
{
    uint8_t* recv = RecvOf(dwUserA, dwUserB);
    if (recv == nullptr) return;
    // The operators work on int, hence the cast back to a byte.
    if (bOn) *recv = static_cast<uint8_t>(*recv | bit);
    else *recv = static_cast<uint8_t>(*recv & ~bit);
}

void CRoomStatus::SetPrivateChat(uint32_t dwUserA, uint32_t dwUserB, bool bOn)
{
    std::unique_lock lock(m_Mutex);
    SetPairBit(dwUserA, dwUserB, ROOM_PAIR_PRIVATECHAT, bOn);
}

int CRoomStatus::IsPrivateChat(uint32_t dwUserA, uint32_t dwUserB) const
{
    std::shared_lock lock(m_Mutex);
    const uint32_t* pair = PairOf(dwUserA, dwUserB);
    return pair != nullptr && (*pair & ROOM_PAIR_PRIVATECHAT) != 0 ? 1 : 0;
}

int CRoomStatus::HasPrivateChat(uint32_t dwUserA) const
{
    std::shared_lock lock(m_Mutex);
    const int a = FindSite(dwUserA);
    if (a < 0) return 0;
    for (size_t i = 0; i < m_nSites; ++i) {
        if (m_SiteTable[i] == kNoUser) continue;
        if (m_PairTable[PairIndex(static_cast<size_t>(a), i)] & ROOM_PAIR_PRIVATECHAT) return 1;
    }
    return 0;
}

void CRoomStatus::SetP2PState(uint32_t dwUserA, uint32_t dwUserB, uint32_t dwChannel, bool bOn)
{
    std::unique_lock lock(m_Mutex);
    // A channel value other than ROOM_P2P_CHANNEL_TCP counts as UDP.
    SetPairBit(dwUserA, dwUserB, dwChannel == ROOM_P2P_CHANNEL_TCP ? ROOM_PAIR_P2P_TCP : ROOM_PAIR_P2P_UDP, bOn);
}

int CRoomStatus::IsP2PTcpConnected(uint32_t dwUserA, uint32_t dwUserB) const
{
    std::shared_lock lock(m_Mutex);
    const uint32_t* pair = PairOf(dwUserA, dwUserB);
    return pair != nullptr && (*pair & ROOM_PAIR_P2P_TCP) != 0 ? 1 : 0;
}

int CRoomStatus::IsP2PUdpConnected(uint32_t dwUserA, uint32_t dwUserB) const
{
    std::shared_lock lock(m_Mutex);
    const uint32_t* pair = PairOf(dwUserA, dwUserB);
    return pair != nullptr && (*pair & ROOM_PAIR_P2P_UDP) != 0 ? 1 : 0;
}

void CRoomStatus::SetRecvVideo(uint32_t dwUserA, uint32_t dwUserB, bool bOn)
{
    std::unique_lock lock(m_Mutex);
    SetRecvBit(dwUserA, dwUserB, ROOM_RECV_VIDEO, bOn);
}

void CRoomStatus::SetRecvAudio(uint32_t dwUserA, uint32_t dwUserB, bool bOn)
{
    std::unique_lock lock(m_Mutex);
    SetRecvBit(dwUserA, dwUserB, ROOM_RECV_AUDIO, bOn);
}

int CRoomStatus::IsRecvVideo(uint32_t dwUserA, uint32_t dwUserB) const
{
    std::shared_lock lock(m_Mutex);
    const uint8_t* recv = RecvOf(dwUserA, dwUserB);
    return recv != nullptr && (*recv & ROOM_RECV_VIDEO) != 0 ? 1 : 0;
}

int CRoomStatus::IsRecvAudio(uint32_t dwUserA, uint32_t dwUserB) const
{
    std::shared_lock lock(m_Mutex);
    const uint8_t* recv = RecvOf(dwUserA, dwUserB);
    return recv != nullptr && (*recv & ROOM_RECV_AUDIO) != 0 ? 1 : 0;
}

// Walks the column of A, one row per possible receiver, and stops at the first hit.
int CRoomStatus::HasReceiver(uint32_t dwUserA, uint8_t bit) const
{
    std::shared_lock lock(m_Mutex);
    const int a = FindSite(dwUserA);
    if (a < 0) return 0;
    for (size_t i = 0; i < m_nSites; ++i) {
        const uint32_t user = m_SiteTable[i];
        // Compared by id rather than by index, so a second site of the same user is passed over
        // too.
        if (user == kNoUser || user == dwUserA) continue;
        if (m_RecvMatrix[static_cast<size_t>(a) + m_nSites * i] & bit) return 1;
    }
    return 0;
}

int CRoomStatus::HasVideoReceiver(uint32_t dwUserA) const { return HasReceiver(dwUserA, ROOM_RECV_VIDEO); }

int CRoomStatus::HasAudioReceiver(uint32_t dwUserA) const { return HasReceiver(dwUserA, ROOM_RECV_AUDIO); }

size_t CRoomStatus::ListUsers(uint32_t dwUser, uint8_t bit, bool receivers, uint32_t* lpUsers,
                              size_t* lpCount) const
{
    if (lpCount == nullptr) return 0;
    // A null lpUsers makes the capacity 0, so 0 is stored and returned; the call does not tell how
    // large a buffer is needed.
    const size_t capacity = lpUsers == nullptr ? 0 : *lpCount;
    size_t written = 0;
    std::shared_lock lock(m_Mutex);
    const int site = FindSite(dwUser);
    if (site >= 0) {
        const size_t s = static_cast<size_t>(site);
        // Stops silently at the capacity, so a completely filled buffer may be a cut list.
        for (size_t i = 0; i < m_nSites && written < capacity; ++i) {
            const uint32_t user = m_SiteTable[i];
            if (user == kNoUser || user == dwUser) continue;
            // receivers: user i receives from s; sources: s receives from user i.
            const uint8_t cell = receivers ? m_RecvMatrix[s + m_nSites * i] : m_RecvMatrix[i + m_nSites * s];
            if (cell & bit) lpUsers[written++] = user;
        }
    }
    *lpCount = written;
    return written;
}

size_t CRoomStatus::GetVideoReceivers(uint32_t dwUserB, uint32_t* lpUsers, size_t* lpCount) const
{
    return ListUsers(dwUserB, ROOM_RECV_VIDEO, true, lpUsers, lpCount);
}

size_t CRoomStatus::GetAudioReceivers(uint32_t dwUserB, uint32_t* lpUsers, size_t* lpCount) const
{
    return ListUsers(dwUserB, ROOM_RECV_AUDIO, true, lpUsers, lpCount);
}

size_t CRoomStatus::GetVideoSources(uint32_t dwUserA, uint32_t* lpUsers, size_t* lpCount) const
{
    return ListUsers(dwUserA, ROOM_RECV_VIDEO, false, lpUsers, lpCount);
}

size_t CRoomStatus::GetAudioSources(uint32_t dwUserA, uint32_t* lpUsers, size_t* lpCount) const
{
    return ListUsers(dwUserA, ROOM_RECV_AUDIO, false, lpUsers, lpCount);
}

bool ApplyRoomStatusUpdate(CRoomStatus& status, const uint8_t* pack, size_t packLen)
{
    // User B, the last field, takes bytes 21 to 24.
    constexpr size_t kFieldsEnd = 25;
    if (pack == nullptr || packLen < kFieldsEnd) return false;
    const size_t payload = static_cast<size_t>(pack[3]) | (static_cast<size_t>(pack[4]) << 8);
    // Five bytes come before the payload: a length of 20 gives 25 and passes, 19 gives 24 and is
    // refused.
    if (5 + payload < kFieldsEnd) return false;
    const uint32_t flags = ReadLe32(pack + 9);
    const bool on = ReadLe32(pack + 13) != 0;
    const uint32_t a = ReadLe32(pack + 17);
    const uint32_t b = ReadLe32(pack + 21);
    // One on/off value serves every flag in the packet. Each call locks on its own, so a reader
    // may run between two of them and see the packet partly applied.
    if (flags & ROOM_RECV_VIDEO) status.SetRecvVideo(a, b, on);
    if (flags & ROOM_RECV_AUDIO) status.SetRecvAudio(a, b, on);
    if (flags & ROOM_PAIR_PRIVATECHAT) status.SetPrivateChat(a, b, on);
    if (flags & ROOM_PAIR_P2P_TCP) status.SetP2PState(a, b, ROOM_P2P_CHANNEL_TCP, on);
    if (flags & ROOM_PAIR_P2P_UDP) status.SetP2PState(a, b, ROOM_P2P_CHANNEL_UDP, on);
    // Tells that the packet was long enough, even when a user had no site and nothing changed.
    return true;
}
