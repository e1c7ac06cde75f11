// Result codes and shared constants of the keyboard's crypto kernel.
#pragma once

#include <cstdint>

constexpr int32_t KERNEL_OK = 0;
constexpr int32_t KERNEL_ERR_INVALID_PARAMETER = static_cast<int32_t>(0x80070057u);
constexpr int32_t KERNEL_ERR_ENCRYPT = static_cast<int32_t>(0x80071770u);
constexpr int32_t KERNEL_ERR_DECRYPT = static_cast<int32_t>(0x80071771u);
constexpr int32_t KERNEL_ERR_HASH_TYPE = static_cast<int32_t>(0x80090002u);
constexpr int32_t KERNEL_ERR_BAD_SIGNATURE = static_cast<int32_t>(0x80090006u);
constexpr int32_t KERNEL_ERR_BASE64 = static_cast<int32_t>(0xA0071004u);
// A library step failed (cipher, key derivation, key parsing, digest, random
// pool, ASN.1 parsing, number conversion).
constexpr int32_t KERNEL_ERR_FAILED = -1;

// Hash types of CalculateDataHash and RSA_VerifyFileSignature_PKCS1.
enum KernelHashType : int32_t {
  KERNEL_HASH_MD5 = 0,
  KERNEL_HASH_SHA1 = 1,
  KERNEL_HASH_SHA256 = 2,
  KERNEL_HASH_SHA384 = 3,
  KERNEL_HASH_SHA512 = 4,
};

// Size of the SM4 key block: bytes 0-15 the IV, bytes 16-31 the key.
constexpr int32_t kSM4KeyBlockSize = 32;

// Releases a buffer handed out by the kernel, wiping it first. size is the
// buffer's length in bytes (for texts: the text's length; the terminator is
// wiped as well). A null pointer is ignored.
void CryptoKernelFree(void* buffer, int32_t size);
// Releases a NUL-terminated text handed out by the kernel, wiping it first.
void CryptoKernelFreeText(char* text);
