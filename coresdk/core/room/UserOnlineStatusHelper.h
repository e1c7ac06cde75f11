// Online status of users outside the room: the application asks, the helper
// starts watching the user and queries the server (1/113) until it has a
// fresh answer (1/114); users no longer asked for are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "coresdk/core/room/ServiceSender.h"

class CUserOnlineStatusHelper {
public:
    struct WATCH_RECORD {
        uint32_t dwUserId = 0;
        uint32_t dwStatus = 0;      // 0 until answered
        uint32_t dwAskTick = 0;
        uint32_t dwAnswerTick = 0;
        uint32_t dwQueryTick = 0;
        bool bQueried = false;
    };

    CUserOnlineStatusHelper() = default;
    virtual ~CUserOnlineStatusHelper() = default;
    CUserOnlineStatusHelper(const CUserOnlineStatusHelper&) = delete;
    CUserOnlineStatusHelper& operator=(const CUserOnlineStatusHelper&) = delete;

    void SetSender(IServiceSender* sender, uint32_t initFlags);
    // The kept status (0 for a user seen first now, who is watched from now).
    uint32_t QueryUserStatus(uint32_t dwUserId);
    // A server answer for a watched user; others are ignored.
    void UpdateUserStatus(uint32_t dwUserId, uint32_t dwStatus);
    // At most once a second (the first call notes the time).
    void OnTimer();
    void Clear();
    size_t GetCount();
    bool Find(uint32_t dwUserId, WATCH_RECORD* out);

private:
    std::mutex m_Mutex;
    std::map<uint32_t, WATCH_RECORD> m_Map;
    IServiceSender* m_pSender = nullptr;
    uint32_t m_dwInitFlags = 0;
    bool m_bTimerStarted = false;
    uint32_t m_dwLastTimer = 0;
};
