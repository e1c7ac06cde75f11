// The control centre's stream subscriptions: one record per (user, stream
// kind) with the tick of the last stream data received for it. The protocol
// centre stamps a record for each media packet it takes; the subscription
// logic that adds and expires records builds on this.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

class CDebugInfo;

struct SUBSCRIPT_RECORD {
    uint32_t dwUserId = 0;
    uint32_t dwLastRecvTick = 0;
    uint32_t dwStreamKind = 0;  // 2 video, 4 audio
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

private:
    std::mutex m_Mutex;
    std::vector<SUBSCRIPT_RECORD> m_Records;
    CDebugInfo* m_lpDebugInfo = nullptr;
};
