#pragma once
// The protected secret store: generic-password items, one per (service, account).
//
// Every item is a file in <sandbox>/Library/Keychains (folder 0700, files 0600), sealed
// with AES-256-GCM under the store key, a random 32-byte key kept in its own 0600 file
// in that folder and nowhere else. The service and account are bound into each seal, so
// an item file moved to another name does not open. An item that was changed, cut or
// sealed under another store key reads as absent.
//
// Items are never carried to another store: the store key is made on first use and is
// not exported.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class Keychain {
 public:
  // The largest secret an item holds; write() refuses a longer one.
  static constexpr size_t kMaxSecretSize = 1u << 20;  // items are keys and passwords

  // The secret, or nothing when there is no item, it cannot be opened or reading was made
  // to fail.
  static std::optional<std::vector<uint8_t>> read(const std::string& service,
                                                  const std::string& account);
  // Creates or replaces the item; false when it could not be sealed and stored.
  static bool write(const std::string& service, const std::string& account,
                    const std::vector<uint8_t>& secret);
  // Removes the item; true when there is none afterwards.
  static bool remove(const std::string& service, const std::string& account);
  // Whether an item file exists for the pair (whether or not it opens).
  static bool contains(const std::string& service, const std::string& account);

  static std::optional<std::string> readString(const std::string& service,
                                               const std::string& account);
  static bool writeString(const std::string& service, const std::string& account,
                          const std::string& secret);

  // Tests: while set, every read answers nothing.
  static void injectReadFailure(bool fail);

  // The store's folder in the current sandbox (created 0700 on first use).
  static std::filesystem::path folder();
  // The file an item lives in (it need not exist).
  static std::filesystem::path itemPath(const std::string& service, const std::string& account);
};

}  // namespace plat
