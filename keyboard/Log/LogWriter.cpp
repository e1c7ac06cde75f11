/*
 * Collects log lines in two memory buffers and writes them to a size-limited file when an ERROR
 * line arrives. WriteLog formats a text and hands it to WriteLogText, which finds the level name
 * and calls the one LogWriter; that stamps the line into the current buffer under its mutex. When
 * the buffer is full the two swap, and the older lines give way. InitializeLogWriter must have
 * succeeded first, since lines written before it are refused, not kept.
 */
#include "keyboard/Log/LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

// Goes from null to a writer once and is not deleted after that, so a loaded pointer can be used
// without a lock.
std::atomic<LogWriter*> g_logWriter{nullptr};

const char* LevelName(int32_t level) {
  switch (level) {
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARNING: return "WARNING";
    case LOG_LEVEL_ERROR: return "ERROR";
    // Null marks an unknown level, which WriteLogText turns into SIPLOG_ERR_LEVEL.
    default: return nullptr;
  }
}

// Local date and time with milliseconds, e.g. "2026-12-17 10:09:33.123".
std::string TimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Continues right after the 19 characters of strftime; 123456789 ns gives ".123".
  snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

// Size of the file at path; SIPLOG_ERR_FILE_STAT when it cannot be read (missing).
int32_t GetFileSize(const char* path, long long* size) {
  struct stat st {};
  if (stat(path, &st) != 0) return SIPLOG_ERR_FILE_STAT;
  *size = static_cast<long long>(st.st_size);
  return SIPLOG_OK;
}

// Creates every missing folder on the way to path. The log holds diagnostics of
// the password keyboard, so its folders are private to the user.
void CreateParentDirectories(const std::string& path) {
  // The search starts at 1 to skip the leading slash, and the last component is left out:
  // "/a/b/c.log" makes "/a" and "/a/b". A folder that cannot be made shows up later as a failed
  // open.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    struct stat st {};
    if (stat(part.c_str(), &st) != 0) mkdir(part.c_str(), 0700);
  }
}

int32_t WriteFileData(const char* path, const char* data, int32_t size, bool truncate) {
  CreateParentDirectories(path);
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  int fd = open(path, flags, 0600);
  if (fd < 0) return SIPLOG_ERR_OPEN;
  // Does not decide where the data goes: with O_APPEND each write moves to the end of the file
  // first.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    close(fd);
    return SIPLOG_ERR_SEEK;
  }
  int32_t done = 0;
  // write may take fewer bytes than asked or be interrupted by a signal, so it goes on from done
  // until all are written.
  while (done < size) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return SIPLOG_ERR_WRITE;
    }
    done += static_cast<int32_t>(n);
  }
  // A late write error can surface at close; reporting it keeps the buffer from being cleared.
  if (close(fd) != 0) return SIPLOG_ERR_WRITE;
  return SIPLOG_OK;
}

}  // namespace

// A capacity of 0 or less still gets one byte, so data_ is a valid pointer, but capacity_ stays 0
// and no line fits.
LogBuffer::LogBuffer(int32_t capacity)
    : data_(new char[capacity > 0 ? capacity : 1]()), position_(data_), used_(0),
      capacity_(capacity > 0 ? capacity : 0) {}

LogBuffer::~LogBuffer() { delete[] data_; }

void LogBuffer::Clear() {
  memset(data_, 0, static_cast<size_t>(capacity_ > 0 ? capacity_ : 1));
  position_ = data_;
  used_ = 0;
}

// Builds the whole line first, so that it is either stored complete or the buffer stays as it was.
int32_t LogBuffer::Append(const char* levelName, const char* text) {
  std::string line = TimeStamp();
  line += " [";
  line += levelName;
  line += "] : ";
  line += text;
  line += '\n';
  // Every line keeps its line feed, so that lines never run together in the file.
  if (line.size() > static_cast<size_t>(capacity_ - used_)) return SIPLOG_ERR_BUFFER_FULL;
  memcpy(position_, line.data(), line.size());
  position_ += line.size();
  used_ += static_cast<int32_t>(line.size());
  return SIPLOG_OK;
}

int32_t LogBuffer::FlushToFile(const char* path, int32_t cap) {
  if (path == nullptr || cap <= 0) return SIPLOG_ERR_INVALID_PARAMETER;
  long long size = 0;
  // With a cap of 1000, a file of 980 bytes and 46 used bytes make 1026, so the file is started
  // afresh. The sum is done in long long and cannot overflow.
  bool truncate = GetFileSize(path, &size) != SIPLOG_OK || size + used_ > cap;
  int32_t rc = WriteFileData(path, data_, used_, truncate);
  // After a failure the lines stay here, and the next ERROR tries them again.
  if (rc == SIPLOG_OK) Clear();
  return rc;
}

int32_t LogWriter::BufferCapacityFor(int32_t fileCap) {
  // Widened before multiplying, as three times a large int32_t would overflow. A cap of 102400
  // gives 30720.
  long long capacity = static_cast<long long>(fileCap) * 3 / 10;
  if (capacity > kLogMaxBufferCapacity) capacity = kLogMaxBufferCapacity;
  return static_cast<int32_t>(capacity);
}

LogWriter::LogWriter(std::string path, int32_t fileCap)
    : path_(std::move(path)), fileCap_(fileCap), current_(new LogBuffer(BufferCapacityFor(fileCap))) {}

// Retires the full buffer to spare_ and starts on an empty one; the lines that were in spare_
// until now are lost. The second buffer is made at the first overflow. The caller must hold
// mutex_.
void LogWriter::SwapBuffers() {
  if (spare_ == nullptr) spare_ = new LogBuffer(current_->capacity());
  spare_->Clear();
  LogBuffer* full = current_;
  current_ = spare_;
  spare_ = full;
}

int32_t LogWriter::Write(const char* levelName, const char* text, bool flush) {
  std::lock_guard<std::mutex> lock(mutex_);
  int32_t rc = current_->Append(levelName, text);
  if (rc == SIPLOG_ERR_BUFFER_FULL) {
    SwapBuffers();
    // Fails again only if the line is larger than a whole empty buffer; it is then dropped, though
    // the swap stays.
    rc = current_->Append(levelName, text);
    if (rc != SIPLOG_OK) return rc;
  }
  if (!flush) return rc;
  // The spare holds the older lines, so it goes first to keep the file in time order.
  if (spare_ != nullptr && spare_->used() > 0) spare_->FlushToFile(path_.c_str(), fileCap_);
  return current_->FlushToFile(path_.c_str(), fileCap_);
}

int32_t InitializeLogWriter(const char* path, int32_t fileCap) {
  if (path == nullptr || fileCap <= 0) return SIPLOG_ERR_INVALID_PARAMETER;
  // Saves building a writer in the usual repeated call; the exchange below settles the race
  // between simultaneous first calls.
  if (g_logWriter.load() != nullptr) return SIPLOG_ERR_ALREADY_INITIALIZED;
  if (fileCap > kLogMaxFileCap) fileCap = kLogMaxFileCap;
  LogWriter* writer = new (std::nothrow) LogWriter(path, fileCap);
  if (writer == nullptr) return SIPLOG_ERR_NO_MEMORY;
  LogWriter* expected = nullptr;
  if (!g_logWriter.compare_exchange_strong(expected, writer)) {
    delete writer;
    return SIPLOG_ERR_ALREADY_INITIALIZED;
  }
  return SIPLOG_OK;
}

int32_t WriteLogText(int32_t level, const char* text) {
  if (text == nullptr) return SIPLOG_ERR_INVALID_PARAMETER;
  LogWriter* writer = g_logWriter.load();
  if (writer == nullptr) return SIPLOG_ERR_NOT_INITIALIZED;
  const char* name = LevelName(level);
  if (name == nullptr) return SIPLOG_ERR_LEVEL;
  return writer->Write(name, text, level == LOG_LEVEL_ERROR);
}

int32_t WriteLog(int32_t level, const char* format, ...) {
  if (g_logWriter.load() == nullptr) return SIPLOG_ERR_NOT_INITIALIZED;
  if (format == nullptr) return SIPLOG_ERR_INVALID_PARAMETER;
  std::vector<char> text;
  size_t size = 1024;
  // Doubles the buffer until the text and its terminator fit: 1023 characters fit in 1024 bytes,
  // 1024 need 2048. The arguments are started anew each round because vsnprintf uses them up.
  for (;;) {
    try {
      text.resize(size);
    } catch (const std::bad_alloc&) {
      return SIPLOG_ERR_NO_MEMORY;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n < 0) return SIPLOG_ERR_INVALID_PARAMETER;
    if (static_cast<size_t>(n) < text.size()) break;
    if (size > (static_cast<size_t>(1) << 30)) return SIPLOG_ERR_NO_MEMORY;
    size *= 2;
  }
  return WriteLogText(level, text.data());
}

void LogStepSuccess(const char* function, const char* step) {
  WriteLog(LOG_LEVEL_INFO, "%s - %s success", function, step);
}

// Being an ERROR line, it also flushes all lines held so far. The cast lets negative codes print
// as plain hex: -1 becomes 0xffffffff.
void LogStepFailure(const char* function, const char* step, int32_t code) {
  WriteLog(LOG_LEVEL_ERROR, "%s - %s failed(0x%08x)", function, step, static_cast<unsigned>(code));
}

// Keeps only the pointer, so name must stay valid until the destructor has logged it.
FunctionTrace::FunctionTrace(const char* name) : name_(name) {
  WriteLog(LOG_LEVEL_INFO, "Enter function : %s", name_);
}

FunctionTrace::~FunctionTrace() { WriteLog(LOG_LEVEL_INFO, "Leave function : %s", name_); }
