// The native input handle of a secure password field.
//
// A handle holds the typed value SM4-encrypted in memory under a key derived
// from its own random seed, together with the server's public key (accepted
// only with a valid signature), the server random and a match pattern. It is
// reached through plain functions that take the handle first and return a
// 32-bit code, 0 for success. Entries are called on the main thread only.
#pragma once

#include <cstdint>

// Result codes of the handle (the crypto kernel's codes come through unchanged).
constexpr int32_t SIPHANDLE_OK = 0;
constexpr int32_t SIPHANDLE_ERR_INVALID_HANDLE = static_cast<int32_t>(0xE0010001u);
constexpr int32_t SIPHANDLE_ERR_UNSUPPORTED_ALG = static_cast<int32_t>(0xE0010002u);
constexpr int32_t SIPHANDLE_ERR_NO_VALUE = static_cast<int32_t>(0xE0010003u);
constexpr int32_t SIPHANDLE_ERR_NO_SERVER_RANDOM = static_cast<int32_t>(0xE0010004u);
constexpr int32_t SIPHANDLE_ERR_NO_PUBLIC_KEY = static_cast<int32_t>(0xE0010005u);
constexpr int32_t SIPHANDLE_ERR_REGEX = static_cast<int32_t>(0xE0010006u);
constexpr int32_t SIPHANDLE_ERR_PADDING_LENGTH = static_cast<int32_t>(0xE0010007u);

// Algorithm types of SetPublicKey.
constexpr int32_t SIP_ALG_RSA = 0;
constexpr int32_t SIP_ALG_SM2 = 1;

// Size of the handle's seed.
constexpr int32_t kSIPTempRandomSize = 32;

struct SIPHandle {
  SIPHandle() = default;
  ~SIPHandle();
  SIPHandle(const SIPHandle&) = delete;
  SIPHandle& operator=(const SIPHandle&) = delete;

  unsigned char* m_pbyPublicKey = nullptr;  // accepted server key, DER RSAPublicKey
  int32_t m_nPublicKeySize = 0;
  unsigned char* m_pbyTempRandom = nullptr;  // the seed: 32 non-zero random bytes, never changed
  int32_t m_nTempRandomSize = 0;
  unsigned char* m_pbyTempEncryptedValue = nullptr;  // the typed value, SM4-CBC under the value key
  int32_t m_nTempEncryptedValueSize = 0;
  char* m_pszSeverRandom = nullptr;  // the server random, or none
  char* m_pszMatchReg = nullptr;     // the pattern stored by SetMatchReg, or none
  int32_t m_nAlgType = SIP_ALG_RSA;
};

// Creates a handle; a failed random seed makes the call fail with the kernel's code.
int32_t InitializeSIPHandle(SIPHandle** ppSIPHandle);
// Destroys a handle handed out by InitializeSIPHandle, wiping what it held.
int32_t UninitializeSIPHadle(SIPHandle* pSIPHandle);
// Accepts the server key (hexadecimal DER RSAPublicKey) when pszPublicKeySig
// (hexadecimal PKCS#1 v1.5 SHA-1 signature over the key's text) verifies under
// a verification key (SIPVerifyKeys.h). Any failure drops the key held before.
int32_t SetPublicKey(SIPHandle* pSIPHandle, int32_t nAlgType, const char* pszPublicKey, const char* pszPublicKeySig);
// Stores a copy of the server random; an empty or missing text fails and drops the stored one.
int32_t SetServerRandom(SIPHandle* pSIPHandle, const char* pszServerRandom);
// Stores a copy of the pattern (an empty or missing one clears it).
int32_t SetMatchReg(SIPHandle* pSIPHandle, const char* pszMatchReg);
// Appends the bytes of one typed character to the value.
int32_t InsertCharacter(SIPHandle* pSIPHandle, const unsigned char* pbyInsertedContent, int32_t nInsertedContentSize);
// Removes the value's last byte.
int32_t DeleteCharacter(SIPHandle* pSIPHandle);
// Empties the value.
int32_t ClearAllCharacters(SIPHandle* pSIPHandle);
// The password for the broker's server: Base64 (172 characters) of the 128-byte
// block 00 02 | "%02d" of the random's length | random | non-zero filler | 00 |
// value, RSA-encrypted without padding under the accepted key. The text is new
// and belongs to the caller (release with ReleaseEncryptedValue).
int32_t GetEncryptedValue(SIPHandle* pSIPHandle, char** ppszEncryptedOutputValue);
// Whether the whole value matches an ECMAScript pattern.
int32_t CheckCharactersMatchReg(SIPHandle* pSIPHandle, const char* pszMatchReg, bool* pIsMatch);
// Whether two handles hold the same value; neither value leaves its handle.
int32_t CheckInputValueMatch(SIPHandle* pSrcSIPHandle, SIPHandle* pDstSIPHandle, bool* pIsMatch);
// Releases a text handed out by GetEncryptedValue.
void ReleaseEncryptedValue(char* pszEncryptedOutputValue);

// Hexadecimal text to bytes: digits only (0-9, a-f, A-F), an odd last digit is
// ignored; bReverse takes the pairs last first. The buffer belongs to the
// caller (release with CryptoKernelFree).
int32_t ConvertStringToBinaryData(const char* pszString, unsigned char** ppbyBinaryData, int32_t* pnBinaryDataSize,
                                  bool bReverse);
