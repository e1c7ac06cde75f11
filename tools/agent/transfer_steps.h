// The agent's buffer and file transfers: steps that send a buffer or a file
// through the control centre's transfer manager, and a watcher that prints
// every buffer and file the agent receives. The received ones arrive as the
// "DERODUDNOTIFY" notifications of the callback helper, posted to the agent's
// main loop (main_thread.h).
//
//   buffer:<user>:<wParam>:<lParam>:<bytes>  a buffer of that many bytes
//       (byte i = (i * 7 + 3) & 0xFF), printed as "sent buffer <task> <sha256>"
//   file:<user>:<wParam>:<lParam>:<path>     printed as "sent file <task>"
//   received:<n>                             waits until n transfers came
//
// A received one is printed as
//   "recv buffer <from> <wParam> <lParam> <task> <length> <sha256>" or
//   "recv file <from> <wParam> <lParam> <task> <length> <sha256>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class CControlCenter;

namespace agent {

std::string Sha256Hex(const uint8_t* data, size_t n);
// The bytes of a "buffer" step.
std::string PatternBytes(uint32_t n);

class TransferWatch {
public:
    using Say = std::function<void(const std::string&)>;
    explicit TransferWatch(Say say);
    ~TransferWatch();
    TransferWatch(const TransferWatch&) = delete;
    TransferWatch& operator=(const TransferWatch&) = delete;

    // True when it is a transfer step: *result its result, *idleOut set when
    // a wait heard nothing for the idle time.
    bool RunStep(CControlCenter& cc, const std::string& step, std::chrono::milliseconds idle, int* result,
                 bool* idleOut);
    // Stops hearing notices.
    void Stop();

private:
    void OnNotice(int64_t type, const void* info);

    Say m_say;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_received = 0;
    uint64_t m_token = 0;
    bool m_stopped = false;
};

}  // namespace agent
