// Owner of the user information store: after new records it tells the
// application (1240) and announces friends of the local user who are online
// and not yet announced (1241); the server's friend status changes (system
// command 5) are announced once each way.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "coresdk/core/room/UserInfoMgr.h"

class CDebugInfo;

class CUserInfoHelper {
public:
    // (notice id, wParam, lParam)
    using NotifySender = std::function<void(uint32_t, uint32_t, uint32_t)>;

    CUserInfoHelper() = default;
    virtual ~CUserInfoHelper() = default;
    CUserInfoHelper(const CUserInfoHelper&) = delete;
    CUserInfoHelper& operator=(const CUserInfoHelper&) = delete;

    void SetDebugInfo(CDebugInfo* log);
    void SetNotifySender(NotifySender sender);
    void SetLocalUserId(int32_t userId);
    CUserInfoMgr& Store() { return m_Store; }

    void OnUserInfoUpdate();
    void OnFriendStatusChange(int32_t friendId, uint32_t status);
    // The store and the online list emptied.
    void Reset();
    std::vector<int32_t> GetOnlineFriends();

private:
    void Notify(uint32_t id, uint32_t w, uint32_t l);

    CUserInfoMgr m_Store;
    std::mutex m_Mutex;
    int32_t m_nLocalUserId = -1;
    std::vector<int32_t> m_Online;
    NotifySender m_Sender;
    CDebugInfo* m_lpLog = nullptr;
};
