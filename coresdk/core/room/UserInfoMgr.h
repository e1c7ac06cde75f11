// The store of what the server tells the client about users (1/71 records):
// per user its information items, its friends with their online status and
// its groups with names and members. A record is checked whole (version,
// checksum, every entry inside its length) before anything of it is applied.
//
// Locks: the map mutex, then a user record's mutex. Intake and queries hold
// both, so Clear cannot recycle a record under them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "coresdk/core/runtime/MemoryPool.h"

class CUserInfoMgr {
public:
    static constexpr int ERR_RECORD = 4;
    static constexpr int ERR_VERSION = 32;
    static constexpr int ERR_NO_USER = 205;

    struct USER_INFO_STRUCT {
        struct FRIEND {
            int32_t nFriendId;
            uint32_t dwStatus;  // bit 0x2 online
        };
        struct INFO_ITEM {
            int32_t nInfoId;
            int32_t nValue;
            std::string text;
        };
        struct GROUP {
            int32_t nGroupId;
            std::string name;
            std::list<int32_t> members;  // newest first
        };
        virtual ~USER_INFO_STRUCT() = default;
        void Clear()
        {
            friends.clear();
            infos.clear();
            groups.clear();
        }
        std::mutex mutex;
        std::list<FRIEND> friends;  // newest first
        std::list<INFO_ITEM> infos;
        std::list<GROUP> groups;
    };

    CUserInfoMgr() = default;
    virtual ~CUserInfoMgr();
    CUserInfoMgr(const CUserInfoMgr&) = delete;
    CUserInfoMgr& operator=(const CUserInfoMgr&) = delete;

    // Record intake: 0, 4 (missing, short, checksum, an entry past the end, no
    // memory) or 32 (version other than 1); on an error nothing changes.
    int OnReceiveUserInfo(const uint8_t* record, uint32_t length);
    int OnReceiveFriendStatus(const uint8_t* record, uint32_t length);
    int OnReceiveGroupInfo(const uint8_t* record, uint32_t length);

    // Queries: 205 when the user has no record.
    int GetUserFriends(int32_t userId, uint32_t* ids, uint32_t* ioCount);
    int GetFriendStatus(int32_t userId, int32_t friendId, uint32_t* status);
    int SetFriendStatus(int32_t userId, int32_t friendId, bool online);
    int GetUserGroups(int32_t userId, uint32_t* ids, uint32_t* ioCount);
    int GetGroupFriends(int32_t userId, int32_t groupId, uint32_t* ids, uint32_t* ioCount);
    int GetUserInfo(int32_t userId, int32_t infoId, char* buffer, uint32_t size);
    int GetGroupName(int32_t userId, int32_t groupId, char* buffer, uint32_t size);
    // The user's friends with their status flags, in list order.
    std::vector<std::pair<int32_t, uint32_t>> GetFriendList(int32_t userId);
    void Clear();
    size_t GetUserCount();

    // The checksum a record carries at offset 5: of its bytes from 9 on.
    static uint16_t RecordChecksum(const uint8_t* record, uint32_t length);

private:
    // 0 and the user id and entry count when the head is good.
    static int CheckHead(const uint8_t* record, uint32_t length, int32_t* userId, uint32_t* count);
    USER_INFO_STRUCT* FindOrMake(int32_t userId);  // map mutex held
    USER_INFO_STRUCT* Find(int32_t userId);        // map mutex held
    static int WriteIds(const std::vector<int32_t>& all, uint32_t* ids, uint32_t* ioCount);

    std::mutex m_Mutex;
    std::map<int32_t, USER_INFO_STRUCT*> m_Map;
    CMemoryPool<USER_INFO_STRUCT> m_Pool;
};
