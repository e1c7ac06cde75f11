// Test helpers: a send callback that decodes and records every object packet,
// and a clock the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/objects/ObjectBase.h"
#include "coresdk/core/objects/ObjectPacket.h"
#include "coresdk/core/runtime/Platform.h"

// Captures what an object manager sends and logs, so a test can compare the traffic with short
// strings. Callbacks() hands out the static hooks with the sink as their context; Send decodes
// each packet into a SentObjectPacket, Take or TakeDescribed drains them, and one mutex guards
// both lists. TestClock replaces the tick source separately, so timed behaviour runs without
// waiting.
struct SentObjectPacket {
    uint32_t target = 0;
    OBJECT_PACKET_FIELDS fields;
    uint32_t IntValue() const
    {
        // The lowest byte comes first: bytes 01 02 00 00 give 0x0201, which is 513.
        return static_cast<uint32_t>(fields.intValue[0]) | (static_cast<uint32_t>(fields.intValue[1]) << 8) |
               (static_cast<uint32_t>(fields.intValue[2]) << 16) | (static_cast<uint32_t>(fields.intValue[3]) << 24);
    }
    // "P<type>/<id>:<prop>=<value>", "E<type>/<id>:<event>(p1)", "C<type>/<id>:<code>(p1)", each "@target".
    std::string Describe() const
    {
        // The fixed buffer serves the numeric forms; a text property is built as a std::string, so
        // its length is not bound to 160 bytes.
        char b[160];
        const auto& f = fields;
        if (f.packType == OBJECT_PACK_PROPERTY) {
            if (f.kind != 0)
                snprintf(b, sizeof(b), "P%u/%u:%u=%u@%u", f.objectType, f.objectId, f.propertyId, IntValue(), target);
            else
                return "P" + std::to_string(f.objectType) + "/" + std::to_string(f.objectId) + ":" +
                       std::to_string(f.propertyId) + "='" + std::string(f.text) + "'@" + std::to_string(target);
        } else {
            snprintf(b, sizeof(b), "%c%u/%u:%u(%u)@%u", f.packType == OBJECT_PACK_EVENT ? 'E' : 'C', f.objectType,
                     f.objectId, f.kind, f.params[0], target);
        }
        return b;
    }
};

class RecordingObjectSink {
public:
    static int Send(uint32_t target, const uint8_t* pack, uint32_t length, void* context)
    {
        auto* self = static_cast<RecordingObjectSink*>(context);
        SentObjectPacket p;
        p.target = target;
        // A packet that does not decode is reported as a failed send and leaves no entry in the
        // list.
        if (DecodeObjectPacket(pack, length, &p.fields) != 0) return -1;
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Sent.push_back(p);
        // The packet is already recorded here, so a test that sets a failing result still sees
        // what was attempted.
        return self->result;
    }
    static void Log(uint32_t, uint32_t, const char* text, void* context)
    {
        auto* self = static_cast<RecordingObjectSink*>(context);
        std::lock_guard<std::mutex> lock(self->m_Mutex);
        self->m_Logs.push_back(text);
    }
    // The contexts are raw pointers to this sink, so it must outlive every use of the callbacks.
    ObjectCallbacks Callbacks()
    {
        ObjectCallbacks cb;
        cb.send = &Send;
        cb.sendContext = this;
        cb.log = &Log;
        cb.logContext = this;
        return cb;
    }
    std::vector<SentObjectPacket> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<SentObjectPacket> out;
        // Swapping empties the list under the lock, so the next Take returns just the packets sent
        // since.
        out.swap(m_Sent);
        return out;
    }
    std::vector<std::string> TakeDescribed()
    {
        std::vector<std::string> out;
        for (auto& p : Take()) out.push_back(p.Describe());
        return out;
    }
    // Returns a copy and keeps the texts, unlike Take.
    std::vector<std::string> Logs()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Logs;
    }
    int result = 0;

private:
    std::mutex m_Mutex;
    std::vector<SentObjectPacket> m_Sent;
    std::vector<std::string> m_Logs;
};

// GetTickCount returns TestClock::now while one of these lives.
class TestClock {
public:
    // The start value is stored before the override is set, so the first read through it already
    // sees start.
    explicit TestClock(uint32_t start) { now = start; SetTickCountOverride(&Read); }
    ~TestClock() { SetTickCountOverride(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
    static inline std::atomic<uint32_t> now{1};

private:
    static uint32_t Read() { return now; }
};
