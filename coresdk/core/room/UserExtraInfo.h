// Typed per-user records (name, stream formats, terminal description, media
// information, identity) kept from the batch items of the server and from
// the client's own publications, and the video and audio stream formats per
// (user, stream index).
//
// Every operation runs as one critical section under the manager's mutex;
// look-ups hand out copies, so a record can be removed at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "coresdk/core/protocol/ProtocolDefs.h"

// Kinds of USER_EXTRA_INFO_ITEM.
constexpr uint8_t USER_EXTRA_KIND_NAME = 1;
constexpr uint8_t USER_EXTRA_KIND_VIDEOFORMAT = 2;
constexpr uint8_t USER_EXTRA_KIND_AUDIOFORMAT = 3;
constexpr uint8_t USER_EXTRA_KIND_TERMINAL = 5;
constexpr uint8_t USER_EXTRA_KIND_MEDIAINFO = 6;
constexpr uint8_t USER_EXTRA_KIND_IDENTITY = 7;
constexpr uint8_t USER_EXTRA_KIND_ALL = 255;  // with the delete flag: every kind of the user

// Flags of USER_EXTRA_INFO_ITEM.
constexpr uint8_t USER_EXTRA_FLAG_STORE = 0x1;
constexpr uint8_t USER_EXTRA_FLAG_DELETE = 0x2;
constexpr uint8_t USER_EXTRA_FLAG_LOCAL = 0x4;

constexpr uint32_t USER_EXTRA_ALL_USERS = 0xFFFFFFFFu;    // user -1
constexpr uint32_t USER_EXTRA_ALL_STREAMS = 0xFFFFFFFFu;  // stream index -1

// Results of Update and UpdateStreamRecord.
constexpr int USER_EXTRA_OK = 0;
constexpr int USER_EXTRA_REFUSED = -1;  // data length above 1024, or a refused network item

struct USER_EXTRA_STREAM_ENTRY {
    uint32_t dwUserId = 0;
    uint32_t dwStreamIndex = 0;
    USER_EXTRA_INFO_ITEM audio{};  // kind 3; wDataLen 0 while empty
    USER_EXTRA_INFO_ITEM video{};  // kind 2; wDataLen 0 while empty
};

class CUserExtraInfoMgr {
public:
    CUserExtraInfoMgr();
    virtual ~CUserExtraInfoMgr();

    CUserExtraInfoMgr(const CUserExtraInfoMgr&) = delete;
    CUserExtraInfoMgr& operator=(const CUserExtraInfoMgr&) = delete;

    // Frees every entry of both tables.
    void Clear();

    // Applies one item: the store flag (it wins over delete) stores or
    // overwrites the (user, kind) record, and for kinds 2 and 3 the user's
    // stream-0 half; the delete flag removes as Remove (user, kind) does.
    // USER_EXTRA_REFUSED for a data length above 1024.
    int Update(const USER_EXTRA_INFO_ITEM& item);
    // Update for an item received from the network: an item for user -1 with
    // the delete flag (which would wipe every user) is refused.
    int UpdateFromNetwork(const USER_EXTRA_INFO_ITEM& item);

    // A copy of the (user, kind) record.
    std::optional<USER_EXTRA_INFO_ITEM> Find(uint32_t dwUserId, uint8_t kind);
    // The record's data as text, ending at its first NUL or its length.
    std::optional<std::string> FindText(uint32_t dwUserId, uint8_t kind);

    // Removes the user's records of the kind (every kind for 255). User -1:
    // every record of every other user id whatever the kind, and records
    // filed under -1 of the kind (or all for 255). The stream table follows:
    // kinds 2 and 3 clear that half of stream 0; kind 255 and user -1 clear
    // every stream index.
    void Remove(uint32_t dwUserId, uint8_t kind);

    // Kinds 2 and 3 only: the store flag writes the item into its half of the
    // (user, stream index) entry, the delete flag clears that half.
    int UpdateStreamRecord(const USER_EXTRA_INFO_ITEM& item, uint32_t dwStreamIndex);
    // For every entry of the user (or -1) and stream index (or -1): kind 3
    // zeroes the audio half, kind 2 the video half, any other kind removes it.
    void ClearStreamRecord(uint32_t dwUserId, uint32_t dwStreamIndex, uint8_t kind);
    // A copy of the stored half of kind 2 or 3 when its length is not 0.
    std::optional<USER_EXTRA_INFO_ITEM> FindStreamRecord(uint32_t dwUserId, uint32_t dwStreamIndex, uint8_t kind);

    size_t GetItemCount();
    size_t GetStreamEntryCount();

private:
    // Callers hold the mutex.
    void StoreLocked(const USER_EXTRA_INFO_ITEM& item);
    void RemoveLocked(uint32_t dwUserId, uint8_t kind);
    void UpdateStreamLocked(const USER_EXTRA_INFO_ITEM& item, uint32_t dwStreamIndex);
    void ClearStreamLocked(uint32_t dwUserId, uint32_t dwStreamIndex, uint8_t kind);

    std::mutex m_Mutex;
    std::list<USER_EXTRA_INFO_ITEM> m_Items;             // newest first
    std::list<USER_EXTRA_STREAM_ENTRY> m_StreamEntries;  // newest first
};

// Copies an item into a record: header, data, zeros after the data (a NUL
// when the length is at most 1023). False for a length above 1024.
bool CopyUserExtraInfoItem(USER_EXTRA_INFO_ITEM* dst, const USER_EXTRA_INFO_ITEM& src);
