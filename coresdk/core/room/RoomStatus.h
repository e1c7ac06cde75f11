// The room status table: which user sits in which site of the room, and how
// every two users relate (private chat, direct TCP or UDP channel, who
// receives whose video and audio).
//
// Tables, for N sites:
// - site table, N user ids (-1 free);
// - pair table, N(N+1)/2 values, one per unordered pair of sites with the
//   diagonal; pair (a, b), a <= b, at a + b(b+1)/2; bits ROOM_PAIR_*;
// - receive matrix, N x N bytes; (row r, column c) at c + N r tells what the
//   user of site r receives from the user of site c; bits ROOM_RECV_*.
// Users are found by a linear search of the site table (first site holding
// the id); an operation on a user without a site does nothing or answers 0.
//
// Every public operation takes the table lock (shared for queries, exclusive
// for changes), so the table may be read and written from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <vector>

constexpr uint32_t ROOM_PAIR_PRIVATECHAT = 0x1;
constexpr uint32_t ROOM_PAIR_P2P_TCP = 0x2;
constexpr uint32_t ROOM_PAIR_P2P_UDP = 0x4;
constexpr uint8_t ROOM_RECV_VIDEO = 0x10;
constexpr uint8_t ROOM_RECV_AUDIO = 0x20;

// Direct-channel kind of SetP2PState.
constexpr uint32_t ROOM_P2P_CHANNEL_UDP = 0;
constexpr uint32_t ROOM_P2P_CHANNEL_TCP = 1;

class CRoomStatus {
public:
    // A site count from the network is capped at this.
    static constexpr size_t MAX_SITES = 255;

    CRoomStatus();
    virtual ~CRoomStatus();

    CRoomStatus(const CRoomStatus&) = delete;
    CRoomStatus& operator=(const CRoomStatus&) = delete;

    // New tables of min(siteCount, MAX_SITES) free sites, no bits.
    void InitTables(size_t siteCount);
    // No tables, N = 0.
    void FreeTables();
    size_t GetSiteCount() const;

    // Puts the user in the site (ignored outside 0..N-1). A site that gets
    // another occupant starts with no pair or receive bits.
    void SetSiteUser(uint32_t dwUserId, int siteIndex);
    // Clears the site's pair values and receive bytes towards every site and
    // frees it, only when the site holds that user.
    void ClearSite(uint32_t dwUserId, int siteIndex);
    int GetUserSite(uint32_t dwUserId) const;
    // -1 outside the table or when no tables exist.
    uint32_t GetSiteUser(int siteIndex) const;

    bool GetPairValue(uint32_t dwUserA, uint32_t dwUserB, uint32_t* lpValue) const;
    int SetPairValue(uint32_t dwUserA, uint32_t dwUserB, uint32_t dwValue);

    void SetPrivateChat(uint32_t dwUserA, uint32_t dwUserB, bool bOn);
    int IsPrivateChat(uint32_t dwUserA, uint32_t dwUserB) const;
    // 1 when A is in a private chat with any occupied site, its own
    // private-chat mode (the diagonal) included.
    int HasPrivateChat(uint32_t dwUserA) const;

    void SetP2PState(uint32_t dwUserA, uint32_t dwUserB, uint32_t dwChannel, bool bOn);
    int IsP2PTcpConnected(uint32_t dwUserA, uint32_t dwUserB) const;
    int IsP2PUdpConnected(uint32_t dwUserA, uint32_t dwUserB) const;

    // A receives B's video / audio.
    void SetRecvVideo(uint32_t dwUserA, uint32_t dwUserB, bool bOn);
    void SetRecvAudio(uint32_t dwUserA, uint32_t dwUserB, bool bOn);
    int IsRecvVideo(uint32_t dwUserA, uint32_t dwUserB) const;
    int IsRecvAudio(uint32_t dwUserA, uint32_t dwUserB) const;

    // 1 when some other user of an occupied site receives A's video / audio.
    int HasVideoReceiver(uint32_t dwUserA) const;
    int HasAudioReceiver(uint32_t dwUserA) const;

    // The users other than the one asked about, in site order: who receives
    // B's video / audio, whose video / audio A receives. At most *lpCount are
    // written; the number written is stored in *lpCount and returned.
    size_t GetVideoReceivers(uint32_t dwUserB, uint32_t* lpUsers, size_t* lpCount) const;
    size_t GetAudioReceivers(uint32_t dwUserB, uint32_t* lpUsers, size_t* lpCount) const;
    size_t GetVideoSources(uint32_t dwUserA, uint32_t* lpUsers, size_t* lpCount) const;
    size_t GetAudioSources(uint32_t dwUserA, uint32_t* lpUsers, size_t* lpCount) const;

private:
    // Callers hold the lock.
    int FindSite(uint32_t dwUserId) const;
    size_t PairIndex(size_t a, size_t b) const;
    uint32_t* PairOf(uint32_t dwUserA, uint32_t dwUserB);
    const uint32_t* PairOf(uint32_t dwUserA, uint32_t dwUserB) const;
    uint8_t* RecvOf(uint32_t dwUserA, uint32_t dwUserB);
    const uint8_t* RecvOf(uint32_t dwUserA, uint32_t dwUserB) const;
    void SetPairBit(uint32_t dwUserA, uint32_t dwUserB, uint32_t bit, bool bOn);
    void SetRecvBit(uint32_t dwUserA, uint32_t dwUserB, uint8_t bit, bool bOn);
    int HasReceiver(uint32_t dwUserA, uint8_t bit) const;
    size_t ListUsers(uint32_t dwUser, uint8_t bit, bool receivers, uint32_t* lpUsers, size_t* lpCount) const;
    void ClearSiteBits(size_t index);
    void FreeTablesLocked();

    mutable std::shared_mutex m_Mutex;
    size_t m_nSites = 0;
    std::vector<uint32_t> m_SiteTable;
    std::vector<uint32_t> m_PairTable;
    std::vector<uint8_t> m_RecvMatrix;
};

// Applies a room status update (2/14: 5 u32 not read, 9 u32 flags, 13 u32
// on/off, 17 u32 user A, 21 u32 user B) of packLen bytes. The flags are
// applied in the order 0x10 receive video, 0x20 receive audio, 0x1 private
// chat, 0x2 TCP channel, 0x4 UDP channel. False (nothing applied) when the
// packet is shorter than its fields or its payload length says less.
bool ApplyRoomStatusUpdate(CRoomStatus& status, const uint8_t* pack, size_t packLen);
