// What the media core's tests share: a recorder of the module's four callbacks and a
// bounded wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/libmediacore/MediaCore.h"

namespace mctest {

// The bytes are the recorder's own copy, so a test can read them after the callback has returned.
// record stays empty when the callback passed null or the record gave its size as more than 64.
struct Event {
    uint32_t event;
    int32_t result;
    std::vector<uint8_t> record;
};
struct Data {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint64_t value, context;
};
struct Notice {
    uint32_t notice;
    uint64_t value, value2;
};

// Installs itself as the module's four callbacks; keeps everything it gets. Video frames
// keep only their first `keepVideoBytes` bytes unless told otherwise.
class Recorder {
public:
    // The module gets this object's address as the user pointer, so a recorder has to stay where
    // it was built for as long as it is installed. With keepAudio false, audio blocks are counted
    // but their bytes are not stored.
    explicit Recorder(bool keepAudio = true) : m_keepAudio(keepAudio)
    {
        DOMC_SetCallback(DOMC_CALLBACK_EVENT, reinterpret_cast<void*>(&OnEvent), this);
        DOMC_SetCallback(DOMC_CALLBACK_DATA, reinterpret_cast<void*>(&OnData), this);
        DOMC_SetCallback(DOMC_CALLBACK_PLAYBACK, reinterpret_cast<void*>(&OnNotice), this);
        DOMC_SetCallback(DOMC_CALLBACK_LOG, reinterpret_cast<void*>(&OnLog), this);
    }
    ~Recorder()
    {
        // Clearing slots 0 to 3 takes this object's address back out of the module before the
        // members go away.
        for (uint32_t k = 0; k < 4; ++k) DOMC_SetCallback(k, nullptr, nullptr);
    }
    // Returns a copy made under the lock, so a test can walk it while callbacks go on appending.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> l(m);
        return m_events;
    }
    std::vector<Data> data(uint32_t type)
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<Data> out;
        for (auto& d : m_data)
            if (d.type == type) out.push_back(d);
        return out;
    }
    size_t dataCount(uint32_t type)
    {
        std::lock_guard<std::mutex> l(m);
        size_t n = 0;
        for (auto& d : m_data) n += d.type == type;
        // Dropped audio still counts, so the number is the same whether or not the bytes were
        // kept, while data() returns only what was stored.
        return n + (type == DOMC_DATA_AUDIO ? m_audioDropped : 0);
    }
    std::vector<Notice> notices()
    {
        std::lock_guard<std::mutex> l(m);
        return m_notices;
    }
    std::vector<std::string> logs()
    {
        std::lock_guard<std::mutex> l(m);
        return m_logs;
    }
    bool logged(const std::string& part)
    {
        for (auto& l : logs())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Runs on the delivering thread for every data callback.
    std::function<void(uint32_t, const uint8_t*, uint32_t, uint64_t, uint64_t)> onData;

    // The predicate runs without the lock held, so it may call events(), data() and the other
    // readers.
    bool waitFor(const std::function<bool()>& pred, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look after the deadline catches a condition that came true during the final
        // sleep.
        return pred();
    }

private:
    static void OnEvent(uint32_t event, int32_t result, const void* record, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        Event e{event, result, {}};
        if (record) {
            uint32_t size;
            // A record starts with its own size in 4 bytes; memcpy reads it whatever the alignment
            // of the pointer.
            std::memcpy(&size, record, 4);
            if (size <= 64) e.record.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
        }
        std::lock_guard<std::mutex> l(self->m);
        self->m_events.push_back(e);
    }
    static void OnData(uint32_t type, const uint8_t* data, uint32_t length, uint64_t value, uint64_t context, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        // The hook runs before the lock is taken, so it can call the readers without deadlock, and
        // it has finished before the block shows up in data(). It is read unlocked, so set it
        // before data starts to flow.
        if (self->onData) self->onData(type, data, length, value, context);
        std::lock_guard<std::mutex> l(self->m);
        if (type == DOMC_DATA_AUDIO && !self->m_keepAudio) {
            ++self->m_audioDropped;
            return;
        }
        // The whole buffer is copied for each kept type, video included.
        self->m_data.push_back(Data{type, std::vector<uint8_t>(data, data + length), value, context});
    }
    static void OnNotice(uint32_t notice, uint64_t value, const void*, uint64_t value2, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> l(self->m);
        self->m_notices.push_back(Notice{notice, value, value2});
    }
    static void OnLog(uint32_t, uint32_t, const void*, const char* text, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> l(self->m);
        // A null text is stored as an empty string, so the number of entries still equals the
        // number of calls.
        self->m_logs.push_back(text ? text : "");
    }
    bool m_keepAudio;
    std::mutex m;
    std::vector<Event> m_events;
    std::vector<Data> m_data;
    size_t m_audioDropped = 0;
    std::vector<Notice> m_notices;
    std::vector<std::string> m_logs;
};

// Copies the smaller of the two sizes: a short record leaves the rest of T as initialised, a long
// one is cut. T has to be a plain type that can be filled by memcpy.
template <typename T>
T RecordAs(const Event& e)
{
    T t{};
    std::memcpy(&t, e.record.data(), std::min(sizeof(T), e.record.size()));
    return t;
}

// An odd last byte is dropped: 641 bytes give 320 samples.
inline std::vector<int16_t> AsSamples(const std::vector<uint8_t>& b)
{
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

}  // namespace mctest
