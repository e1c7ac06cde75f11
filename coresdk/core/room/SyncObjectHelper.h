// Synchronous server queries: the caller makes a wait object, sends its
// query with the object's id and waits; the answer (system command 22) comes
// on the control thread and wakes it. Wait objects are shared-owned, so an
// erase or a release never frees one under a waiting caller, and a late
// answer for an erased id touches nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct SYNC_ANSWER {
    int result = 100;
    std::vector<uint8_t> data;  // empty when none came
};

class CSyncObjectHelper {
public:
    static constexpr int RESULT_PENDING = 100;

    // Ids start at a random value, so an answer cannot be guessed from the
    // count of queries.
    CSyncObjectHelper();
    virtual ~CSyncObjectHelper();
    CSyncObjectHelper(const CSyncObjectHelper&) = delete;
    CSyncObjectHelper& operator=(const CSyncObjectHelper&) = delete;

    // The new query id.
    uint32_t CreateSyncObject();
    // Waits until the answer is there or the time-out passes (spurious
    // wake-ups wait on to the deadline). The object's result and a copy of
    // the answer; nullopt (result -1) for an id not in the map.
    std::optional<SYNC_ANSWER> WaitSyncObject(uint32_t id, uint32_t timeoutMs);
    // The result code of the wait alone (-1 for an unknown id).
    int WaitSyncObjectResult(uint32_t id, uint32_t timeoutMs);
    void OnSyncAnswer(uint32_t id, uint32_t result, const uint8_t* data, uint32_t length);
    void EraseSyncObject(uint32_t id);
    // Wakes every waiter and empties the map.
    void ReleaseAll();
    size_t GetCount();

private:
    struct WaitObject {
        std::mutex mutex;
        std::condition_variable cond;
        bool waiting = false;
        bool arrived = false;
        bool released = false;
        int result = RESULT_PENDING;
        std::vector<uint8_t> data;
    };
    std::shared_ptr<WaitObject> Find(uint32_t id);

    std::mutex m_Mutex;
    std::map<uint32_t, std::shared_ptr<WaitObject>> m_Map;
    uint32_t m_dwNextId = 0;
};
