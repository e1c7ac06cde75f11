/*
 * Keeps the business log and the branch record as files in Documents. Writes first pass through
 * createFile, which refuses names that hold a path and creates the file when needed; new content
 * then replaces the file atomically, while appends go straight to its end. Reads take a whole file
 * of limited size, settle its encoding and give nothing on failure, which the blank tests treat
 * like an empty file. A log that would pass its limit is started again with the newest line.
 */
#include "app/bizlog/LogUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/AppLog.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/text.h"

namespace {

// Files larger than this are not ours to read whole.
constexpr std::uintmax_t kReadLimit = 4u << 20;
// One business-log line at most (longer lines are cut).
constexpr size_t kLineLimit = 4096;

// A NUL is refused as well, because c_str() would end the path there and open another file than
// the one named.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// write() may take only part of the bytes, so the loop continues from where it stopped; an
// interrupted call is repeated. A false result can leave part of the text written.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::error_code ec;
  // Leaves out directories and special files such as pipes, where opening or reading could block.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kReadLimit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The text of a file whose encoding is not written down: UTF-8 when it is valid,
// else GB18030.
std::optional<std::string> readText(const std::filesystem::path& path) {
  std::optional<std::string> bytes = readWhole(path);
  if (!bytes) return std::nullopt;
  // UTF-8 has to be tried first: its bytes can also form valid GB18030 and would then turn into
  // other characters.
  if (plat::text::isValidUtf8(*bytes)) return bytes;
  return plat::text::gb18030ToUtf8(*bytes);
}

bool isBlank(const std::optional<std::string>& text) {
  return !text || plat::text::trim(*text).empty();
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

}  // namespace

std::filesystem::path LogUtil::getDocumentDirectory() { return plat::Sandbox::documents(); }

std::filesystem::path LogUtil::createFile(const std::string& name) {
  if (!plainName(name)) {
    appLog("business log: file name refused");
    return {};
  }
  std::filesystem::path path = getDocumentDirectory() / name;
  // Without O_TRUNC an existing file keeps its content. The path is returned even when opening
  // fails; the later write then finds that out.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return path;
}

void LogUtil::createFiles() {
  createFile(kLogFileName);
  createFile(kBranchFileName);
}

void LogUtil::writeFile(const std::string& name, const std::string& text, bool append) {
  std::filesystem::path path = createFile(name);
  if (path.empty()) return;
  if (append) {
    // O_CREAT is not needed, since createFile has just run, and O_APPEND puts each write at the
    // current end.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    writeAll(fd, text);
    ::close(fd);
    return;
  }
  if (plat::writeFileAtomically(path, text, 0600)) return;
  appLog("business log: " + name + " could not be written");
}

void LogUtil::writeBranchInfo(const std::string& first, const std::string& second) {
  writeFile(kBranchFileName, first + "#" + second, false);
}

std::optional<std::string> LogUtil::readBranchInfo() { return readText(getMobileFilePath()); }

std::optional<std::pair<std::string, std::string>> LogUtil::splitBranchInfo(const std::string& record) {
  size_t at = record.find('#');
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(record.substr(0, at), record.substr(at + 1));
}

void LogUtil::writeBusinessLog(const std::string& line) {
  std::string entry = "[" + timeStamp() + "] ";
  for (char c : line) entry.push_back(c == '\r' || c == '\n' ? ' ' : c);
  if (entry.size() > kLineLimit) {
    // If byte 4096 is the third byte of a character, cut goes back to its first byte at 4094 and
    // the whole character is dropped. The line end is added afterwards, so a line takes at most
    // 4097 bytes.
    size_t cut = kLineLimit;
    // Never cut inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(entry[cut]) & 0xC0) == 0x80) --cut;
    entry.resize(cut);
  }
  entry.push_back('\n');
  std::filesystem::path path = createFile(kLogFileName);
  if (path.empty()) return;
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  // A log of exactly 262144 bytes still fits; one byte more, or an unreadable size, replaces the
  // old lines with this entry.
  if (ec || size + entry.size() > kLogFileLimit) {
    writeFile(kLogFileName, entry, false);
    return;
  }
  writeFile(kLogFileName, entry, true);
}

void LogUtil::clearFile(const std::string& name) {
  if (!plainName(name)) return;
  std::error_code ec;
  std::filesystem::remove(getDocumentDirectory() / name, ec);
  createFile(name);
}

void LogUtil::clearLogFile() { clearFile(kLogFileName); }

bool LogUtil::isLogFileEmpty() { return isBlank(readText(getLogFilePath())); }

bool LogUtil::isMobileEmpty() { return isBlank(readText(getMobileFilePath())); }

std::filesystem::path LogUtil::getLogFilePath() { return getDocumentDirectory() / kLogFileName; }

// Despite its name, this is the path of the branch file.
std::filesystem::path LogUtil::getMobileFilePath() { return getDocumentDirectory() / kBranchFileName; }

void LogUtilBusinessLog::writeBranchInfo(const std::string& first, const std::string& second) {
  LogUtil::writeBranchInfo(first, second);
}

std::optional<std::string> LogUtilBusinessLog::readBranchInfo() { return LogUtil::readBranchInfo(); }

