// The keyboard kit's diagnostic log: one logger per process. Lines are kept in
// memory and reach the file only when an ERROR line arrives, so that the file
// holds each failure together with the lines that led up to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Result codes of the log.
constexpr int32_t SIPLOG_OK = 0;
constexpr int32_t SIPLOG_ERR_NO_MEMORY = static_cast<int32_t>(0x20010001u);
constexpr int32_t SIPLOG_ERR_INVALID_PARAMETER = static_cast<int32_t>(0x20010002u);
constexpr int32_t SIPLOG_ERR_BUFFER_FULL = static_cast<int32_t>(0x20010003u);
constexpr int32_t SIPLOG_ERR_FILE_STAT = static_cast<int32_t>(0x20010004u);
constexpr int32_t SIPLOG_ERR_ALREADY_INITIALIZED = static_cast<int32_t>(0x20010005u);
constexpr int32_t SIPLOG_ERR_NOT_INITIALIZED = static_cast<int32_t>(0x20010006u);
constexpr int32_t SIPLOG_ERR_LEVEL = static_cast<int32_t>(0x20010007u);
constexpr int32_t SIPLOG_ERR_OPEN = static_cast<int32_t>(0x20010008u);
constexpr int32_t SIPLOG_ERR_SEEK = static_cast<int32_t>(0x20010009u);
constexpr int32_t SIPLOG_ERR_WRITE = static_cast<int32_t>(0x2001000Au);

enum LogLevel : int32_t {
  LOG_LEVEL_INFO = 0,
  LOG_LEVEL_WARNING = 1,
  LOG_LEVEL_ERROR = 2,
};

// Largest file cap the logger accepts; larger caps are lowered to it.
constexpr int32_t kLogMaxFileCap = 0x100000;
// Largest capacity of one in-memory buffer.
constexpr int32_t kLogMaxBufferCapacity = 102400;

// One in-memory area of log lines.
class LogBuffer {
 public:
  explicit LogBuffer(int32_t capacity);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Appends "<time> [<level>] : <text>\n"; SIPLOG_ERR_BUFFER_FULL when the
  // line and its line feed do not fit in what is left.
  int32_t Append(const char* levelName, const char* text);
  // Writes the used bytes to the file at path (creating its folders), appending
  // unless the file is missing or would grow beyond cap, in which case it is
  // started afresh. The buffer is cleared only after a successful write.
  int32_t FlushToFile(const char* path, int32_t cap);
  void Clear();

  int32_t used() const { return used_; }
  int32_t capacity() const { return capacity_; }
  const char* data() const { return data_; }

 private:
  char* data_;
  char* position_;
  int32_t used_;
  int32_t capacity_;
};

// The single logger of the process; created by InitializeLogWriter, never destroyed.
class LogWriter {
 public:
  LogWriter(std::string path, int32_t fileCap);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  int32_t Write(const char* levelName, const char* text, bool flush);

  const std::string& path() const { return path_; }
  int32_t fileCap() const { return fileCap_; }
  static int32_t BufferCapacityFor(int32_t fileCap);

 private:
  void SwapBuffers();

  std::string path_;
  int32_t fileCap_;
  std::mutex mutex_;
  LogBuffer* current_;
  LogBuffer* spare_ = nullptr;
};

// Opens the process's log at path with the given file cap (bytes).
int32_t InitializeLogWriter(const char* path, int32_t fileCap);
// Formats a line (printf rules) and writes it at the given level.
int32_t WriteLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes a ready text at the given level; ERROR lines flush the buffers to the file.
int32_t WriteLogText(int32_t level, const char* text);

// Step lines used across the kit: "%s - %s success" (INFO) and
// "%s - %s failed(0x%08x)" (ERROR).
void LogStepSuccess(const char* function, const char* step);
void LogStepFailure(const char* function, const char* step, int32_t code);

// Writes "Enter function : %s" when made and "Leave function : %s" when it goes
// out of scope, on every exit path.
class FunctionTrace {
 public:
  explicit FunctionTrace(const char* name);
  ~FunctionTrace();
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

 private:
  const char* name_;
};
