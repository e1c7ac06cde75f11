/*
 * Both public functions go through run(), which builds the 16-byte key and IV, checks the input
 * length and makes one OpenSSL pass. OpenSSL's own padding is off, so the zero bytes added before
 * encryption are the only padding, and decryption hands them back.
 */
#include "app/device/DataAES.h"

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr size_t kBlock = 16;

bool fill16(std::string_view text, unsigned char out[kBlock]) {
  if (text.size() > kBlock) return false;
  for (size_t i = 0; i < kBlock; ++i) out[i] = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  return true;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<Bytes> run(const Bytes& in, std::string_view key, std::string_view iv, bool encrypt) {
  unsigned char k[kBlock], v[kBlock];
  if (!fill16(key, k) || !fill16(iv, v)) return std::nullopt;
  if (in.size() % kBlock != 0) return std::nullopt;
  // EVP_CipherUpdate takes its length as an int, so the size is bounded before the cast in that
  // call.
  if (in.size() > static_cast<size_t>(INT32_MAX) - kBlock) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return std::nullopt;
  // With padding off, the final call fails on a partial block, which the whole-block check above
  // has already ruled out.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size() + kBlock);
  int n = 0, tail = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::optional<Bytes> AES128EncryptWithKey(const Bytes& data, std::string_view key, std::string_view iv) {
  Bytes padded = data;
  // 11 bytes give (0 + 1) * 16 = 16, while 16 bytes give (1 + 1) * 16 = 32.
  padded.resize((data.size() / kBlock + 1) * kBlock, 0);  // always 1 to 16 zero bytes
  return run(padded, key, iv, true);
}

std::optional<Bytes> AES128DecryptWithKey(const Bytes& data, std::string_view key, std::string_view iv) {
  return run(data, key, iv, false);
}
