// Relay route tables. The server tells each client, per user and route kind,
// a byte string of site indexes (positions in the room status table's site
// table; 255 separates segments). The client keeps them and answers, for a
// media packet of the local user, to whom it passes the packet directly and
// whether some receiver still needs it through the server.
//
// Route kinds read here:
// - 16: segments of a key byte (the site of the user whose stream is passed
//   on) and the sites of a path, ended by 255; the path's first site is the
//   next hop;
// - 128: the sites that get the user's stream through the server.
//
// Lock order: the route mutex, then the room status table's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class CRoomStatus;

constexpr uint32_t ROUTE_KIND_RELAY = 16;
constexpr uint32_t ROUTE_KIND_SERVER = 128;
constexpr uint8_t ROUTE_SEPARATOR = 255;
constexpr size_t ROUTE_SET_ENTRIES = 10;     // route kinds kept per user
constexpr size_t ROUTE_SEARCH_BYTES = 100;   // the searches read at most this much of a record
constexpr size_t ROUTE_MAX_RECEIVERS = 200;  // receivers looked at by HasRelayPath
constexpr uint32_t ROUTE_STREAM_VIDEO = 0x2;
constexpr uint32_t ROUTE_STREAM_AUDIO = 0x4;

// SetRoute results.
constexpr int ROUTE_UNCHANGED = 0;
constexpr int ROUTE_CHANGED = 1;
constexpr int ROUTE_REFUSED = -1;  // all entries of the user's set taken, or the map is full

class CRouteTableBase {
public:
    CRouteTableBase();
    virtual ~CRouteTableBase();

    CRouteTableBase(const CRouteTableBase&) = delete;
    CRouteTableBase& operator=(const CRouteTableBase&) = delete;

    void SetRoomStatus(CRoomStatus* pRoomStatus);

    // Copies the user's record of the kind, at most *lpLength bytes; stores
    // the number copied. 1 when there is one, else 0 with *lpLength = 0.
    // Takes no lock: callers hold the route mutex.
    virtual int GetRoute(uint32_t dwUserId, uint32_t dwKind, uint8_t* lpBuf, size_t* lpLength) = 0;

    // The users to pass a packet of A's stream to directly, each once, in the
    // order found; at most *lpCount; the number written is stored and returned.
    size_t GetRelayUsers(uint32_t dwUserA, uint32_t dwUserId, uint32_t dwUserB, uint32_t dwStreamFlags,
                         uint32_t* lpUsers, size_t* lpCount);
    // 1 when some receiver of A's stream gets it through the server.
    int HasRelayPath(uint32_t dwUserA, uint32_t dwStreamFlags);

    // Searches record[*position, length) for the first byte equal to key.
    // Found: *position := the first byte after the key, *lastIndex := the end
    // of the segment (the next separator or length), and 1.
    static int FindRouteSegment(const uint8_t* record, size_t length, uint8_t key, size_t* position,
                                size_t* lastIndex);
    // 1 when u may get A's stream of the flags.
    int CheckStreamReceiver(uint32_t dwUserA, uint32_t dwUser, uint32_t dwStreamFlags);

protected:
    // CheckStreamReceiver for callers that hold the route mutex; aPrivate is
    // A's HasPrivateChat when the caller knows it, else -1.
    int CheckReceiverLocked(uint32_t dwUserA, uint32_t dwUser, uint32_t dwStreamFlags, int aPrivate = -1);

    std::mutex m_RouteMutex;
    CRoomStatus* m_pRoomStatus = nullptr;
};

class CRouteTableClient : public CRouteTableBase {
public:
    struct ROUTE_ENTRY {
        uint32_t dwKind = 0;  // 0 = free entry
        std::vector<uint8_t> bytes;
    };
    struct ROUTE_SET {
        uint32_t dwUserId = 0;
        ROUTE_ENTRY entries[ROUTE_SET_ENTRIES];
    };

    CRouteTableClient();
    ~CRouteTableClient() override;

    // ROUTE_UNCHANGED for the same bytes again or an empty record of a kind the
    // user does not have; ROUTE_CHANGED when stored, replaced or deleted (an
    // empty record deletes); ROUTE_REFUSED when the user's ten entries are all
    // taken by other kinds, or a new user would make the map larger than the
    // room (its site count; 255 before a room status table is set) once the
    // sets of users without a site (other than -1) are dropped. Kind 0 (a
    // free entry) is never stored.
    int SetRoute(uint32_t dwUserId, uint32_t dwKind, const uint8_t* lpBytes, size_t length);
    int GetRoute(uint32_t dwUserId, uint32_t dwKind, uint8_t* lpBuf, size_t* lpLength) override;
    // GetRoute under the route mutex.
    int QueryRoute(uint32_t dwUserId, uint32_t dwKind, uint8_t* lpBuf, size_t* lpLength);
    // Frees every route set and forgets the room status table.
    void Reset();
    size_t GetUserCount();

    // A route record (2/13: 5 u32 not read, 9 u32 user id, 13 u32 route kind,
    // 17 8 bytes not read, 25 the route bytes, payload length - 20 of them)
    // of packLen bytes, passed to SetRoute. ROUTE_REFUSED for a record whose
    // payload is under 20 bytes or runs past the bytes given.
    int OnRouteRecord(const uint8_t* pack, size_t packLen);

private:
    std::map<uint32_t, ROUTE_SET> m_Routes;
};
