// AES-128-CBC over byte buffers with the zero padding the broker's server expects.
//
// Key and IV are the UTF-8 bytes of their texts followed by zero bytes up to 16; texts
// longer than 16 bytes are refused (nothing is answered) rather than cut. Encryption
// always appends 1 to 16 zero bytes, so the ciphertext is the data's length rounded up
// to the next multiple of 16 (empty data gives one block). Decryption removes nothing:
// the padding stays in the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Ciphertext, or nothing when the key or IV is too long or the cipher fails.
std::optional<Bytes> AES128EncryptWithKey(const Bytes& data, std::string_view key, std::string_view iv);
// Plaintext with its padding, or nothing when the input is not whole blocks, the key or
// IV is too long, or the cipher fails.
std::optional<Bytes> AES128DecryptWithKey(const Bytes& data, std::string_view key, std::string_view iv);
