/*
 * Hashes the text in a single OpenSSL call and spells each digest byte as two hex digits, high
 * nibble first; a failed digest gives an empty string.
 */
#include "app/device/StringSha1.h"

#include <openssl/evp.h>

std::string sha1(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}
