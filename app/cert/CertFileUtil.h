// The "cert" folder in Documents and the per-serial password entries.
//
// The certificate request and the certificates are public and are plain files in the
// folder; the passwords are secrets and live only in the protected secret store, one item
// per entry, named by the entry name ("sn_<serial>.sn").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CertFileUtil {
 public:
  // The secret-store service that holds the private keys and the certificate passwords.
  static constexpr const char* kSecretService = "cert";

  // Serial numbers become entry and file names: only 1 to 64 characters of A-Z, a-z,
  // 0-9, "_" and "-" are serial numbers; anything else counts as no serial.
  static bool isValidSerial(std::string_view serial);
  // Whether the bytes are well-formed UTF-8.
  static bool isValidUtf8(std::string_view bytes);

  // Makes the "cert" folder in Documents when needed and answers its path.
  static std::filesystem::path getCertFileDir();

  // Stores the password as the serial's password entry, replacing an earlier one; false
  // when the serial is no serial or the entry could not be stored.
  static bool saveSnPassFile(const std::string& serial, const std::string& pass);
  // "-10" when the serial is no serial, "-2" when it has no entry, else the stored
  // password; nothing when the entry cannot be read or is not UTF-8.
  static std::optional<std::string> readSnPassFile(const std::string& serial);
  // The entry name of a serial's password ("sn_<serial>.sn").
  static std::string snPassEntry(const std::string& serial);

  // Create or replace a plain file with the text's bytes / the bytes, through a new file
  // renamed over the old one (a link at the path is replaced); false on failure.
  static bool writeFileWithNSStrng(const std::filesystem::path& path, const std::string& text);
  static bool writeFileWithNSData(const std::filesystem::path& path,
                                  const std::vector<uint8_t>& bytes);
  // The file's content when it exists, is at most 16 MiB and is valid UTF-8.
  static std::optional<std::string> readFile(const std::filesystem::path& path);
};
