/*
 * Writes the bytes to a uniquely named sibling of the destination, syncs and closes it, then
 * renames it over the destination. A sibling is used because rename cannot cross file systems. A
 * failure once the sibling exists unlinks it.
 */
#include "platform/foundation/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace plat {

std::filesystem::path writeTempFileBeside(const std::filesystem::path& path, std::string_view data,
                                          mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  // The process id separates processes and the counter separates calls within one, as in
  // record.txt.tmp.812.0 and record.txt.tmp.812.1.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {};
  // The umask trims the mode given to open, so it is set again here.
  bool ok = ::fchmod(fd, mode) == 0;
  size_t put = 0;
  while (ok && put < data.size()) {
    ssize_t n = ::write(fd, data.data() + put, data.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked; the next pass continues from here.
    put += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return {};
  }
  return tmp;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = writeTempFileBeside(path, data, mode);
  if (tmp.empty()) return false;
  if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace plat
