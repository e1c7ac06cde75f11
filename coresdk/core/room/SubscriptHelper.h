// The control centre's stream subscriptions: one record per (user, stream
// kind), the local user's open request for that user's video or audio. Its
// tick is renewed by every request and by each media packet the protocol
// centre takes for it; a record silent for 5 s is asked for again (system
// command 7) by the timer step, which counts the repeats.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "coresdk/core/room/ServiceSender.h"

class CDebugInfo;

struct SUBSCRIPT_RECORD {
    uint32_t dwUserId = 0;
    uint32_t dwLastRecvTick = 0;  // last request or stream data
    uint32_t dwStreamKind = 0;    // 2 video, 4 audio
    int32_t nValue = -1;
    uint32_t dwRepeatCount = 0;
};

class CSubscriptHelper {
public:
    static constexpr uint32_t KIND_VIDEO = 2;
    static constexpr uint32_t KIND_AUDIO = 4;

    // Adds the (user, kind) record stamped now, or stamps the one there.
    void AddSubscript(uint32_t dwUserId, uint32_t dwStreamKind);
    void RemoveSubscript(uint32_t dwUserId, uint32_t dwStreamKind);
    // The record of (user, kind) gets the current tick; no record, no change.
    void UpdateRecvTime(uint32_t dwUserId, uint32_t dwStreamKind);
    std::optional<SUBSCRIPT_RECORD> Find(uint32_t dwUserId, uint32_t dwStreamKind);
    size_t GetCount();

    // The helper's own log; null until the helper is set up.
    void SetDebugInfo(CDebugInfo* log);
    CDebugInfo* GetDebugInfo();

    // Set up by the control centre.
    void SetLocalUserId(uint32_t dwUserId);
    void SetSender(IServiceSender* sender);
    void SetVerbose(bool on);
    // Open: a record of (user, kind) is added unless there is one. Close: it
    // is removed.
    void SetSubscription(uint32_t dwUserId, uint32_t dwStreamKind, int32_t nValue, bool bOpen);
    void RemoveUser(uint32_t dwUserId);
    void Clear();
    // One log line per record (when a log is set).
    void Dump();
    // At most once a second: every record whose tick is 5000 ms old or more
    // is asked for again (system command 7 to the user, wParam = its kind).
    void OnTimer();

private:
    std::mutex m_Mutex;
    std::vector<SUBSCRIPT_RECORD> m_Records;
    CDebugInfo* m_lpDebugInfo = nullptr;
    uint32_t m_dwLocalUserId = 0xFFFFFFFFu;
    IServiceSender* m_pSender = nullptr;
    bool m_bVerbose = false;
    bool m_bTimerStarted = false;
    uint32_t m_dwLastTimer = 0;
};
