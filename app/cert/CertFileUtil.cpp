#include "app/cert/CertFileUtil.h"

#include <fstream>
#include <system_error>

#include "app/AppLog.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/text.h"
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

bool CertFileUtil::isValidUtf8(std::string_view bytes) { return plat::text::isValidUtf8(bytes); }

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
  // Replaced whole: a reader (or the next start after a crash) sees the old file or the
  // new one, and a link standing at the target is replaced, not written through.
  return plat::writeFileAtomically(path, text, 0644);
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
