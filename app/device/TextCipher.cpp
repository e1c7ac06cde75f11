/*
 * Turns text into a compact encrypted form and back. Encryption runs AES first, then Base64, then
 * the swap of two characters; decryption undoes these steps in the opposite order and gives up at
 * the first one that fails. Both directions read the key afresh on each call, so a text sealed
 * under one setting needs that same setting to be opened.
 */
#include "app/device/TextCipher.h"

#include <openssl/evp.h>

#include "app/AppLog.h"
#include "platform/foundation/text.h"
#include "platform/foundation/user_defaults.h"

namespace {

// The value the broker's server holds; used until the setting says otherwise.
constexpr const char* kShippedTextKey = "vopqdaste6483971";

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string TextCipher::textKey() {
  std::optional<std::string> set = plat::UserDefaults::standard().string(kTextKeySetting);
  return set && !set->empty() ? *set : std::string(kShippedTextKey);
}

std::string TextCipher::encodeTextForm(const Bytes& bytes) {
  // EVP_EncodeBlock takes and returns int. The largest input let through, 1610612730 bytes,
  // encodes to 2147483640 characters, which still fits.
  if (bytes.size() > (static_cast<size_t>(INT32_MAX) / 4) * 3 - 3) return {};
  // The extra byte holds the NUL that EVP_EncodeBlock appends: 16 bytes need 24 characters plus
  // one, and the resize then drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (char& c : out) {
    if (c == '+') c = '.';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<Bytes> TextCipher::decodeTextForm(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    if (c == '.') c = '+';
    else if (c == '_') c = '/';
  }
  if (b64.size() % 4 != 0 || b64.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') ++pad;
  // Checked here because EVP_DecodeBlock itself tolerates surrounding white space. A "=" before
  // the counted padding, as in "ab=c", is refused too.
  for (size_t i = 0; i < b64.size() - pad; ++i) {
    if (!isBase64Char(b64[i])) return std::nullopt;
  }
  Bytes out(b64.size() / 4 * 3);
  if (b64.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" decode to 18 bytes,
  // of which 16 are real.
  out.resize(out.size() - pad);
  return out;
}

std::string TextCipher::AESEncrypt(const std::string& text) {
  std::string key = textKey();
  std::optional<Bytes> sealed = AES128EncryptWithKey(Bytes(text.begin(), text.end()), key, key);
  if (!sealed) {
    appLog("text cipher: encryption failed (is the key setting longer than 16 bytes?)");
    return {};
  }
  return encodeTextForm(*sealed);
}

std::optional<std::string> TextCipher::AESDecrypt(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r') compact.push_back(c);
  }
  std::optional<Bytes> sealed = decodeTextForm(compact);
  if (!sealed) return std::nullopt;
  std::string key = textKey();
  std::optional<Bytes> plain = AES128DecryptWithKey(*sealed, key, key);
  if (!plain) return std::nullopt;
  std::string out(plain->begin(), plain->end());
  if (!plat::text::isValidUtf8(out)) return std::nullopt;
  std::erase(out, '\0');
  return out;
}
