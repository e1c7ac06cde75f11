// The text cipher shared with the broker's server: AES-128-CBC with zero padding, the
// text key as both key and IV, and the encrypted text form (standard Base64 with "="
// padding and no line breaks, in which "+" is written "." and "/" is written "_").
//
// The key is the application setting kTextKeySetting (a user default); when it is not
// set, the value the broker's server ships with is used. Neither the key nor any plain
// text is ever logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/device/DataAES.h"

class TextCipher {
 public:
  static constexpr const char* kTextKeySetting = "KUVOTextCipherKey";

  // The key in force: the setting, or the shipped value when it is unset or empty.
  static std::string textKey();

  // The encrypted text form of the text's UTF-8 bytes; "" when the cipher fails.
  static std::string AESEncrypt(const std::string& text);
  // Blanks and line ends are dropped, "." and "_" are read as "+" and "/", the Base64
  // is decoded and decrypted and the zero padding removed. Nothing when the text is not
  // Base64, the ciphertext is not whole blocks, or the plain bytes are not UTF-8.
  static std::optional<std::string> AESDecrypt(const std::string& text);

  // The encrypted text form of bytes, and back (nothing when it is not strict Base64
  // after the substitution).
  static std::string encodeTextForm(const Bytes& bytes);
  static std::optional<Bytes> decodeTextForm(std::string_view text);
};
