// The video platform's single log: a level threshold, an on/off switch, the
// log file (opened and closed for every line), a sink that receives every
// line and a bounded list of the lines the sink refused. Called from every
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

constexpr const char* CORE_LOG_FILE_NAME = "DerOdudCore.log";
constexpr uint32_t LOG_DEFAULT_LEVEL = 4;
constexpr size_t LOG_TEXT_BUFFER_SIZE = 8192;  // a formatted line is cut at 8191 characters
constexpr size_t LOG_PENDING_MAX = 1001;        // pending lines kept at most

// Receives every line: (level, seconds since 1970, milliseconds, text, user
// data); 0 when it took the line, anything else keeps the line pending.
using LogSinkFunc = int (*)(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text, void* userData);

class CDebugInfo {
public:
    CDebugInfo();
    virtual ~CDebugInfo();

    CDebugInfo(const CDebugInfo&) = delete;
    CDebugInfo& operator=(const CDebugInfo&) = delete;

    // printf-style, at level 4. Nothing when the log is off or the threshold
    // is above 4.
    void LogDebugInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same with an explicit level; nothing when the level is below the
    // threshold.
    void LogDebugInfoEx(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Writes one line (file, sink or pending list, system log).
    void OutputLogString(uint32_t level, const char* text);

    // Stores the path (cut to 255 characters); remove != 0 deletes that file.
    void SetLogFilePath(const char* path, int remove);
    // Replaces the part of the path after its last '/' by name. Names with a
    // '/' or naming a parent folder are refused (returns false).
    bool SetLogFileName(const char* name);
    std::string GetLogFilePath();

    void AddPendingLog(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text);
    // Frees every pending line.
    void Release();
    size_t GetPendingCount();

    void SetLogSink(LogSinkFunc sink, void* userData);
    void SetEnabled(bool enabled) { m_bEnabled.store(enabled); }
    bool IsEnabled() const { return m_bEnabled.load(); }
    void SetKeepPending(bool keep) { m_bKeepPending.store(keep); }
    bool GetKeepPending() const { return m_bKeepPending.load(); }
    void SetLevelThreshold(uint32_t level) { m_dwLevelThreshold.store(level); }
    uint32_t GetLevelThreshold() const { return m_dwLevelThreshold.load(); }

private:
    struct PendingLine {
        uint32_t time;
        uint32_t milliseconds;
        uint32_t level;
        std::string text;
    };
    void AddPendingLocked(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text);

    // Recursive so that a sink that logs again from inside the pending flush
    // does not deadlock; such nested lines go to the file and the system log
    // only.
    std::recursive_mutex m_Mutex;
    std::atomic<bool> m_bEnabled{true};
    char m_szLogPath[256] = {0};
    LogSinkFunc m_pSink = nullptr;
    void* m_pSinkUserData = nullptr;
    std::list<PendingLine> m_PendingList;
    std::atomic<bool> m_bKeepPending{false};
    std::atomic<uint32_t> m_dwLevelThreshold{LOG_DEFAULT_LEVEL};
};

// The process-wide log.
extern CDebugInfo g_DebugInfo;
