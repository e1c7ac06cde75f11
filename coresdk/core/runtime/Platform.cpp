/*
 * Implements the tick count, date and time, error tests, module folder and debug output on POSIX
 * calls and syslog. The tick and local time functions look at an atomic override pointer first and
 * use the system clock when it is null. Debug text goes to the system log and then to an optional
 * hook.
 */
#include "coresdk/core/runtime/Platform.h"

#include <syslog.h>

#include <cstdio>
#include <string>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/foundation/sandbox.h"

namespace {

std::atomic<uint32_t (*)()> g_tickOverride{nullptr};
std::atomic<void (*)(SYSTEMTIME*)> g_localTimeOverride{nullptr};

// One mutex covers both fields, so a function is never called with another hook's context.
struct DebugHook {
    std::mutex mutex;
    void (*fn)(const char*, void*) = nullptr;
    void* context = nullptr;
};

// Built on first use, so output from a global constructor in another file still finds a
// constructed mutex.
DebugHook& Hook()
{
    static DebugHook hook;
    return hook;
}

uint64_t MonotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void FillTime(SYSTEMTIME* st, bool local)
{
    if (st == nullptr) return;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    if (local) localtime_r(&ts.tv_sec, &tm);
    else gmtime_r(&ts.tv_sec, &tm);
    // The C library counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    st->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    st->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    st->wDay = static_cast<uint16_t>(tm.tm_mday);
    st->wHour = static_cast<uint16_t>(tm.tm_hour);
    st->wMinute = static_cast<uint16_t>(tm.tm_min);
    st->wSecond = static_cast<uint16_t>(tm.tm_sec);
    st->wMilliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

}  // namespace

uint32_t GetTickCount()
{
    if (auto fn = g_tickOverride.load(std::memory_order_acquire)) return fn();
    const uint64_t now = MonotonicMs();
    static const uint64_t base = now;  // the first call's own reading: it returns exactly 1
    // The cut to 32 bits makes the wrap: 2^32 - 1 ms after the base the result is 0. Measure
    // intervals by unsigned subtraction.
    return static_cast<uint32_t>(now - base + 1);
}

void SetTickCountOverride(uint32_t (*fn)()) { g_tickOverride.store(fn, std::memory_order_release); }

// Read it straight after the failed call, since a later library call may overwrite errno.
int GetLastError() { return errno; }

bool IsConnectInProgressError(int error) { return error == EINPROGRESS || IsWouldBlockError(error); }

// POSIX lets the two codes be equal or different, so both are tested.
bool IsWouldBlockError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void GetSystemTime(SYSTEMTIME* st) { FillTime(st, false); }

void GetLocalTime(SYSTEMTIME* st)
{
    if (auto fn = g_localTimeOverride.load(std::memory_order_acquire)) {
        if (st) fn(st);
        return;
    }
    FillTime(st, true);
}

void SetLocalTimeOverride(void (*fn)(SYSTEMTIME* st)) { g_localTimeOverride.store(fn, std::memory_order_release); }

void* GetModuleHandle(const char*) { return nullptr; }

uint32_t GetModuleFileName(void*, char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0) return 0;
    // Failures below leave an empty string in buf, and an exception from the folder lookup is
    // handled as an empty folder.
    buf[0] = '\0';
    std::string folder;
    try {
        folder = plat::Sandbox::documents().string();
    } catch (...) {
        folder.clear();
    }
    if (folder.empty()) {
        std::fputs("GetModuleFileName error!\r\n", stderr);
        return 0;
    }
    if (folder.back() != '/') folder += '/';
    int n = std::snprintf(buf, size, "%s", folder.c_str());
    if (n < 0) return 0;
    // snprintf returns the uncut length: 50 characters into a buffer of 20 give n = 50, and 19 is
    // returned.
    return static_cast<uint32_t>(n) < size ? static_cast<uint32_t>(n) : size - 1;
}

void OutputDebugString(const char* text)
{
    if (text == nullptr) return;
    // The fixed format keeps percent signs in the text from being interpreted.
    syslog(LOG_DEBUG, "%s", text);
    DebugHook& hook = Hook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    // The hook runs with the mutex held, so it must not call OutputDebugString or
    // SetDebugOutputHook itself. In return, once a hook has been replaced, no call to the old one
    // is still running.
    if (hook.fn != nullptr) hook.fn(text, hook.context);
}

void SetDebugOutputHook(void (*fn)(const char*, void*), void* context)
{
    DebugHook& hook = Hook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    hook.fn = fn;
    hook.context = context;
}
