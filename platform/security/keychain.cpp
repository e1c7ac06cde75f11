#include "platform/security/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/foundation/file_util.h"
#include "platform/foundation/sandbox.h"

namespace plat {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kMagic[4] = {'K', 'C', 'I', '1'};
constexpr size_t kMaxSecret = Keychain::kMaxSecretSize;
constexpr const char* kKeyFileName = "store.key";

std::atomic<bool> gReadFailure{false};

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

using StoreKey = std::array<uint8_t, kKeySize>;

// Wipes a store key or a plain secret when it goes out of scope.
template <typename T>
struct Wipe {
  T& buf;
  ~Wipe() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

// The name of an item: its service and account, each preceded by its length, so that no
// two pairs give the same bytes. Used for the file name and bound into the seal.
std::vector<uint8_t> itemName(const std::string& service, const std::string& account) {
  std::vector<uint8_t> out;
  auto put = [&out](const std::string& s) {
    uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), s.begin(), s.end());
  };
  put(service);
  put(account);
  return out;
}

std::string hexSha256(const std::vector<uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The whole content of a regular file (never through a symbolic link), at most maxSize bytes.
std::optional<std::vector<uint8_t>> readFileBytes(const std::filesystem::path& path,
                                                  size_t maxSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > maxSize) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// The store's folder, made 0700 (and put back to 0700) on every use; empty when it is not
// a real folder.
std::filesystem::path storeFolder() {
  std::filesystem::path dir = Sandbox::library() / "Keychains";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

// The store key; made on first use when `create` is set. A key file of the wrong size is
// never replaced (the items sealed under it would be lost for good).
std::optional<StoreKey> storeKey(const std::filesystem::path& dir, bool create) {
  std::filesystem::path keyPath = dir / kKeyFileName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) ::chmod(keyPath.c_str(), 0600);
      auto bytes = readFileBytes(keyPath, kKeySize);
      if (!bytes) return std::nullopt;
      Wipe<std::vector<uint8_t>> wipe{*bytes};
      if (bytes->size() != kKeySize) return std::nullopt;
      StoreKey key;
      std::memcpy(key.data(), bytes->data(), kKeySize);
      return key;
    }
    if (errno != ENOENT || !create) return std::nullopt;
    StoreKey fresh;
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return std::nullopt;
    std::filesystem::path tmp = plat::writeTempFileBeside(
        keyPath, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (tmp.empty()) return std::nullopt;
    // link() never replaces: when another process made the key first, its key is used.
    int rc = ::link(tmp.c_str(), keyPath.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::vector<uint8_t>> seal(const StoreKey& key, const std::vector<uint8_t>& aad,
                                         const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(sizeof kMagic + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  uint8_t* nonce = out.data() + sizeof kMagic;
  uint8_t* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (!plain.empty() &&
      (EVP_EncryptUpdate(c.ctx, body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
       static_cast<size_t>(len) != plain.size()))
    return std::nullopt;
  if (EVP_EncryptFinal_ex(c.ctx, body + plain.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plain.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> openSealed(const StoreKey& key, const std::vector<uint8_t>& aad,
                                         const std::vector<uint8_t>& sealed) {
  if (sealed.size() < sizeof kMagic + kNonceSize + kTagSize ||
      std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const uint8_t* nonce = sealed.data() + sizeof kMagic;
  const uint8_t* body = nonce + kNonceSize;
  size_t bodySize = sealed.size() - sizeof kMagic - kNonceSize - kTagSize;
  std::vector<uint8_t> tag(body + bodySize, body + bodySize + kTagSize);
  std::vector<uint8_t> plain(bodySize);
  CipherCtx c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  if (bodySize > 0 &&
      (EVP_DecryptUpdate(c.ctx, plain.data(), &len, body, static_cast<int>(bodySize)) != 1 ||
       static_cast<size_t>(len) != bodySize)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(c.ctx, plain.data() + bodySize, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace

std::filesystem::path Keychain::folder() {
  std::lock_guard<std::mutex> lock(storeMutex());
  return storeFolder();
}

std::filesystem::path Keychain::itemPath(const std::string& service, const std::string& account) {
  return Sandbox::library() / "Keychains" / (hexSha256(itemName(service, account)) + ".item");
}

std::optional<std::vector<uint8_t>> Keychain::read(const std::string& service,
                                                   const std::string& account) {
  if (gReadFailure.load()) return std::nullopt;
  std::lock_guard<std::mutex> lock(storeMutex());
  std::filesystem::path dir = storeFolder();
  if (dir.empty()) return std::nullopt;
  auto sealed = readFileBytes(itemPath(service, account),
                              kMaxSecret + sizeof kMagic + kNonceSize + kTagSize);
  if (!sealed) return std::nullopt;
  auto key = storeKey(dir, false);
  if (!key) return std::nullopt;
  Wipe<StoreKey> wipe{*key};
  return openSealed(*key, itemName(service, account), *sealed);
}

bool Keychain::write(const std::string& service, const std::string& account,
                     const std::vector<uint8_t>& secret) {
  if (secret.size() > kMaxSecret) return false;
  std::lock_guard<std::mutex> lock(storeMutex());
  std::filesystem::path dir = storeFolder();
  if (dir.empty()) return false;
  auto key = storeKey(dir, true);
  if (!key) return false;
  Wipe<StoreKey> wipe{*key};
  auto sealed = seal(*key, itemName(service, account), secret);
  if (!sealed) return false;
  std::filesystem::path path = itemPath(service, account);
  return plat::writeFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), 0600);
}

bool Keychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(storeMutex());
  if (storeFolder().empty()) return false;
  std::filesystem::path path = itemPath(service, account);
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool Keychain::contains(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> lock(storeMutex());
  if (storeFolder().empty()) return false;
  struct stat st {};
  return ::lstat(itemPath(service, account).c_str(), &st) == 0;
}

std::optional<std::string> Keychain::readString(const std::string& service,
                                                const std::string& account) {
  auto bytes = read(service, account);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

bool Keychain::writeString(const std::string& service, const std::string& account,
                           const std::string& secret) {
  std::vector<uint8_t> bytes(secret.begin(), secret.end());
  Wipe<std::vector<uint8_t>> wipe{bytes};
  return write(service, account, bytes);
}

void Keychain::injectReadFailure(bool fail) { gReadFailure.store(fail); }

}  // namespace plat
