#include "app/cert/CertFileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "app/AppLog.h"
#include "platform/foundation/sandbox.h"
#include "platform/security/keychain.h"

namespace {
constexpr std::uintmax_t kMaxFileSize = 16u << 20;
}

bool CertFileUtil::isValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64) return false;
  for (char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool CertFileUtil::isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::filesystem::path CertFileUtil::getCertFileDir() {
  std::filesystem::path dir = plat::Sandbox::documents() / "cert";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) appLog("cert: the cert folder could not be made");
  return dir;
}

std::string CertFileUtil::snPassEntry(const std::string& serial) { return "sn_" + serial + ".sn"; }

bool CertFileUtil::saveSnPassFile(const std::string& serial, const std::string& pass) {
  if (!isValidSerial(serial)) return false;
  bool ok = plat::Keychain::writeString(kSecretService, snPassEntry(serial), pass);
  if (!ok) appLog("cert: the certificate password could not be stored");
  return ok;
}

std::optional<std::string> CertFileUtil::readSnPassFile(const std::string& serial) {
  if (!isValidSerial(serial)) return std::string("-10");
  const std::string entry = snPassEntry(serial);
  if (!plat::Keychain::contains(kSecretService, entry)) return std::string("-2");
  std::optional<std::string> pass = plat::Keychain::readString(kSecretService, entry);
  if (!pass) {
    appLog("cert: a stored certificate password could not be read");
    return std::nullopt;
  }
  if (!isValidUtf8(*pass)) return std::nullopt;
  return pass;
}

bool CertFileUtil::writeFileWithNSStrng(const std::filesystem::path& path,
                                        const std::string& text) {
  // Written whole to a new file beside the target, then renamed over it: a reader (or the
  // next start after a crash) sees the old file or the new one, never half of one, and a
  // link standing at the target is replaced, not written through.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  tmp += ".writing." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  size_t put = 0;
  while (ok && put < text.size()) {
    ssize_t n = ::write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

bool CertFileUtil::writeFileWithNSData(const std::filesystem::path& path,
                                       const std::vector<uint8_t>& bytes) {
  return writeFileWithNSStrng(path, std::string(bytes.begin(), bytes.end()));
}

std::optional<std::string> CertFileUtil::readFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileSize) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (static_cast<std::uintmax_t>(f.gcount()) != size) return std::nullopt;
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}
