/*
 * Formats log lines and passes each one to the log file, the sink and the system log. Both
 * printf-style calls test the on/off switch and the threshold and then go through OutputLogString,
 * which tests the threshold again but not the switch. A line the sink refuses joins the pending
 * list if keeping is on, and the next line that is not nested offers the list again before itself.
 * The mutex guards the path, the sink and the list; the switches and the threshold are atomics. A
 * per-thread depth counter marks lines logged from inside a sink.
 */
#include "coresdk/core/runtime/DebugInfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "coresdk/core/runtime/Platform.h"

namespace {

// Depth of log calls made by a sink on this thread.
thread_local int t_sinkDepth = 0;

// Raises the depth for the length of a sink call. The destructor lowers it on every way out,
// including the break in the flush loop.
struct SinkScope {
    SinkScope() { ++t_sinkDepth; }
    ~SinkScope() { --t_sinkDepth; }
};

}  // namespace

CDebugInfo::CDebugInfo() = default;

CDebugInfo::~CDebugInfo() { Release(); }

void CDebugInfo::LogDebugInfo(const char* format, ...)
{
    if (!m_bEnabled.load() || m_dwLevelThreshold.load() > LOG_DEFAULT_LEVEL || format == nullptr) return;
    char text[LOG_TEXT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    OutputLogString(LOG_DEFAULT_LEVEL, text);
}

void CDebugInfo::LogDebugInfoEx(uint32_t level, const char* format, ...)
{
    if (!m_bEnabled.load() || level < m_dwLevelThreshold.load() || format == nullptr) return;
    char text[LOG_TEXT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    OutputLogString(level, text);
}

void CDebugInfo::OutputLogString(uint32_t level, const char* text)
{
    if (text == nullptr || level < m_dwLevelThreshold.load()) return;
    SYSTEMTIME st{};
    GetLocalTime(&st);
    // Read before this call opens a SinkScope, so it is true only when a sink on this thread made
    // the call.
    const bool nested = t_sinkDepth > 0;

    LogSinkFunc sink = nullptr;
    void* userData = nullptr;
    {
        // Held over the whole file write, so lines from several threads do not mix. If the file
        // cannot be opened, the line still goes to the other outputs.
        std::lock_guard<std::recursive_mutex> lock(m_Mutex);
        if (m_szLogPath[0] != '\0') {
            if (FILE* f = std::fopen(m_szLogPath, "a+b")) {
                std::fprintf(f, "[%04d-%02d-%02d %02d:%02d:%02d(%03d)]\t%s\r\n", st.wYear, st.wMonth, st.wDay,
                             st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, text);
                std::fclose(f);
            }
        }
        // Copied under the lock, so that the current line can be offered after the lock is
        // released.
        sink = m_pSink;
        userData = m_pSinkUserData;
        if (!nested && sink != nullptr) {
            // Pending lines first, in order, until the sink refuses one.
            SinkScope scope;
            while (!m_PendingList.empty()) {
                // Lines logged from inside the sink skip the pending list, so this reference stays
                // valid during the call.
                PendingLine& line = m_PendingList.front();
                if (sink(line.level, line.time, line.milliseconds, line.text.c_str(), userData) != 0) break;
                m_PendingList.pop_front();
            }
        }
    }

    if (!nested) {
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        // Starts as refused, so that without a sink the line waits in the list when keeping is on.
        int refused = 1;
        if (sink != nullptr) {
            SinkScope scope;
            refused = sink(level, now, st.wMilliseconds, text, userData);
        }
        if (refused != 0 && m_bKeepPending.load()) AddPendingLog(level, now, st.wMilliseconds, text);
    }
    OutputDebugString(text);
}

void CDebugInfo::SetLogFilePath(const char* path, int remove)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // A null path is stored as empty, which turns the file output off.
    std::snprintf(m_szLogPath, sizeof(m_szLogPath), "%s", path != nullptr ? path : "");
    if (remove && m_szLogPath[0] != '\0') std::remove(m_szLogPath);
}

bool CDebugInfo::SetLogFileName(const char* name)
{
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0 ||
        std::strcmp(name, ".") == 0)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    char* slash = std::strrchr(m_szLogPath, '/');
    // Counts the characters up to and including the last '/': "/a/b.log" keeps 3. Without a '/'
    // the name replaces the whole path.
    size_t keep = slash != nullptr ? static_cast<size_t>(slash - m_szLogPath) + 1 : 0;
    std::snprintf(m_szLogPath + keep, sizeof(m_szLogPath) - keep, "%s", name);
    return true;
}

std::string CDebugInfo::GetLogFilePath()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_szLogPath;
}

void CDebugInfo::AddPendingLog(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    AddPendingLocked(level, time, milliseconds, text);
}

// The caller holds the mutex. A full list loses its oldest line first, so the size stays within
// LOG_PENDING_MAX.
void CDebugInfo::AddPendingLocked(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text)
{
    if (text == nullptr) return;
    if (m_PendingList.size() >= LOG_PENDING_MAX) m_PendingList.pop_front();
    try {
        // The values follow the field order of PendingLine, which differs from the parameter
        // order.
        m_PendingList.push_back(PendingLine{time, milliseconds, level, text});
    } catch (const std::bad_alloc&) {
        // The line is dropped.
    }
}

void CDebugInfo::Release()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_PendingList.clear();
}

size_t CDebugInfo::GetPendingCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_PendingList.size();
}

void CDebugInfo::SetLogSink(LogSinkFunc sink, void* userData)
{
    // Both fields change under one lock, so a sink is not paired with the user data of another.
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_pSink = sink;
    m_pSinkUserData = userData;
}
