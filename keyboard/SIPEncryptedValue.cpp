// The encrypted password: the only form in which a typed value leaves the
// keyboard. The 128-byte block is the broker server's format:
//
//   00 02 | R as "%02d" | server random (R bytes) | N non-zero random bytes | 00 | value (L bytes)
//
// with N = 123 - R - L, encrypted with raw RSA (no padding: the block carries
// its own PKCS#1 type-2 layout, which the server's private-key operation
// expects) and written as Base64 without line breaks.
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keyboard/CryptoKernel/Src/AsymCrypto.h"
#include "keyboard/CryptoKernel/Src/Base64Utility.h"
#include "keyboard/Log/LogWriter.h"
#include "keyboard/SIPHandle.h"
#include "keyboard/SIPHandleInternal.h"

namespace {

constexpr int32_t kBlockSize = 128;
// The plain block before RSA; its layout is described at the top of this file.
using EncryptedPasswordBlock = unsigned char[kBlockSize];
// The length of the random is written as two digits.
constexpr int32_t kMaxServerRandomLength = 99;
// Fewest filler bytes allowed (the PKCS#1 minimum), so that the block always
// carries a real amount of fresh randomness.
constexpr int32_t kMinFillerLength = 8;

int32_t Fail(const char* step, int32_t code) {
  LogStepFailure("GetEncryptedValue", step, code);
  return code;
}

void Passed(const char* step) { LogStepSuccess("GetEncryptedValue", step); }

// "%02d" of the random's length followed by the random; its length R + 2.
int32_t GetServerRandomPaddingValue(const SIPHandle* handle, char** ppszPadding, int32_t* pnPaddingSize) {
  if (handle->m_pszSeverRandom == nullptr || handle->m_pszSeverRandom[0] == '\0') {
    LogStepFailure("GetServerRandomPaddingValue", "Check m_pbyServerRandom and m_nServerRandomSize",
                   SIPHANDLE_ERR_NO_SERVER_RANDOM);
    return SIPHANDLE_ERR_NO_SERVER_RANDOM;
  }
  size_t randomLength = strlen(handle->m_pszSeverRandom);
  if (randomLength > static_cast<size_t>(INT32_MAX - 16)) return -1;
  size_t size = randomLength + 8;
  char* padding = static_cast<char*>(OPENSSL_zalloc(size));
  if (padding == nullptr) return -1;
  int n = snprintf(padding, size, "%02d%s", static_cast<int>(randomLength), handle->m_pszSeverRandom);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    OPENSSL_clear_free(padding, size);
    return -1;
  }
  *ppszPadding = padding;
  *pnPaddingSize = n;
  return SIPHANDLE_OK;
}

}  // namespace

namespace sipinternal {

int32_t BuildEncryptedValue(SIPHandle* handle, char** ppszEncryptedOutputValue) {
  if (ppszEncryptedOutputValue == nullptr) return Fail("Check ppszEncryptedOutputValue", KERNEL_ERR_INVALID_PARAMETER);
  Passed("Check ppszEncryptedOutputValue");
  if (handle->m_pbyTempEncryptedValue == nullptr || handle->m_nTempEncryptedValueSize <= 0) {
    return Fail("Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize", SIPHANDLE_ERR_NO_VALUE);
  }
  Passed("Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize");
  if (handle->m_pszSeverRandom == nullptr) return Fail("Check m_pszSeverRandom", SIPHANDLE_ERR_NO_SERVER_RANDOM);
  Passed("Check m_pszSeverRandom");
  if (handle->m_pbyPublicKey == nullptr || handle->m_nPublicKeySize <= 0) {
    return Fail("Check m_pbyPublicKey and m_nPublicKeySize", SIPHANDLE_ERR_NO_PUBLIC_KEY);
  }
  Passed("Check m_pbyPublicKey and m_nPublicKeySize");

  // Everything below holds the password or the block: wiped on every path.
  char* value = nullptr;
  int32_t valueBufferSize = 0;
  char* padding = nullptr;
  int32_t paddingSize = 0;
  EncryptedPasswordBlock block = {};
  unsigned char* cipher = nullptr;
  int32_t cipherSize = 0;
  auto cleanup = [&] {
    CryptoKernelFree(value, valueBufferSize);
    if (padding != nullptr) CryptoKernelFreeText(padding);
    CryptoKernelFree(cipher, cipherSize);
    OPENSSL_cleanse(block, sizeof block);
  };
  auto fail = [&](const char* step, int32_t code) {
    cleanup();
    return Fail(step, code);
  };

  int32_t rc = GetSrcValueText(handle, &value, &valueBufferSize);
  if (rc != SIPHANDLE_OK) return fail("GetSrcValue", rc);
  Passed("GetSrcValue");
  const auto valueLength = static_cast<int32_t>(strlen(value));

  if (GetServerRandomPaddingValue(handle, &padding, &paddingSize) != SIPHANDLE_OK) {
    return fail("GetServerRandomPaddingValue", -1);
  }
  Passed("GetServerRandomPaddingValue");
  // A random longer than 99 characters has no form in the two-digit length field.
  const int32_t randomLength = paddingSize - 2;
  if (paddingSize + 2 > kBlockSize || randomLength > kMaxServerRandomLength) {
    return fail("Check server random padding length", SIPHANDLE_ERR_PADDING_LENGTH);
  }
  Passed("Check server random padding length");
  block[0] = 0x00;
  block[1] = 0x02;
  memcpy(block + 2, padding, static_cast<size_t>(paddingSize));

  const int32_t fillerLength = kBlockSize - 3 - paddingSize - valueLength;
  if (fillerLength < kMinFillerLength) return fail("Check server random padding length", SIPHANDLE_ERR_PADDING_LENGTH);
  unsigned char* filler = block + 2 + paddingSize;
  if (GenRandomData(filler, fillerLength, true) != KERNEL_OK) return fail("GenRandomData", -1);
  Passed("GenRandomData");
  filler[fillerLength] = 0x00;
  memcpy(filler + fillerLength + 1, value, static_cast<size_t>(valueLength));

  if (handle->m_nAlgType == SIP_ALG_SM2) {
    rc = SM2_Encrypt(handle->m_pbyPublicKey, handle->m_nPublicKeySize, block, kBlockSize, &cipher, &cipherSize);
    if (rc != KERNEL_OK) return fail("SM2_Encrypt", rc);
    Passed("SM2_Encrypt");
  } else {
    rc = RSA_Encrypt(handle->m_pbyPublicKey, handle->m_nPublicKeySize, block, kBlockSize, &cipher, &cipherSize,
                     RSA_NO_PADDING);
    if (rc != KERNEL_OK) return fail("RSA_Encrypt", rc);
    Passed("RSA_Encrypt");
  }

  char* text = nullptr;
  int32_t textLength = 0;
  rc = Base64EncodeEx(cipher, cipherSize, &text, &textLength, BASE64_FLAG_NOCRLF);
  if (rc != KERNEL_OK) return fail("Base64EncodeEx", rc);
  Passed("Base64EncodeEx");
  Passed("ALLOCATE_MEMORY : New buffer");
  cleanup();
  *ppszEncryptedOutputValue = text;
  return SIPHANDLE_OK;
}

}  // namespace sipinternal
