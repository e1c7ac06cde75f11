// Test-only: a service sender that records each send as a line of text.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/room/ServiceSender.h"

namespace roomtest {

// Each send adds one line and one data entry under the same lock, so calls()[i] and data()[i]
// belong to the same send. The sends return 0, so the code under test sees them succeed.
class CRecordingServiceSender : public IServiceSender {
public:
    int SendUserDefine(uint32_t src, uint32_t dst, uint16_t cmd, uint32_t w, uint32_t l, uint16_t len,
                       const uint8_t* data) override
    {
        Rec("UserDefine(" + N(src) + "," + N(dst) + "," + N(cmd) + "," + N(w) + "," + N(l) + "," + N(len) + ")",
            data, len);
        return 0;
    }
    int SendUserStatusQuery(uint32_t user, uint32_t value) override
    {
        Rec("StatusQuery(" + N(user) + "," + N(value) + ")", nullptr, 0);
        return 0;
    }
    int SendVideoCallEvent(uint16_t e, uint32_t src, uint32_t user, uint32_t err, uint32_t flags, uint32_t param,
                           uint32_t length, const char* text) override
    {
        Rec("VideoCall(" + N(e) + "," + N(src) + "," + N(user) + "," + N(err) + "," + N(flags) + "," + N(param) +
                "," + N(length) + ")",
            reinterpret_cast<const uint8_t*>(text), length);
        return 0;
    }
    // The four unnamed values between p3 and p8 do not appear in the line, so a test cannot check
    // them here.
    int SendStreamCtrl(bool udp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t p8, const uint8_t* data, uint32_t length) override
    {
        Rec("StreamCtrl(" + std::string(udp ? "udp" : "tcp") + "," + N(kind) + "," + N(p1) + "," + N(p2) + "," +
                N(p3) + "," + N(p8) + "," + N(length) + ")",
            data, length);
        return 0;
    }
    // Returns a copy, so a test can look through it while other threads go on sending.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    std::vector<std::vector<uint8_t>> data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
        m_data.clear();
    }

private:
    // Prints the low 32 bits as a signed number: user 0xFFFFFFFF shows as -1, so expected lines
    // must be written that way.
    static std::string N(uint64_t v) { return std::to_string(static_cast<int64_t>(static_cast<int32_t>(v))); }
    void Rec(std::string line, const uint8_t* d, uint32_t n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(line));
        // Null data adds an empty entry instead of none, which keeps both lists in step.
        m_data.emplace_back(d, d + (d ? n : 0));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<std::vector<uint8_t>> m_data;
};

// A settable tick for the helpers' timing rules.
struct TestTick {
    // A static inside an inline function is one object for the whole program, so every file that
    // includes this header shares the tick. It starts at 1 and is atomic, so a test can move it
    // while other threads read it.
    static std::atomic<uint32_t>& Value()
    {
        static std::atomic<uint32_t> v{1};
        return v;
    }
    static uint32_t Get() { return Value().load(); }
};

}  // namespace roomtest
