// Steps shared by the handle's entries (not for use outside the keyboard).
#pragma once

#include <cstdint>

#include "keyboard/SIPHandle.h"

namespace sipinternal {

// Wipes and releases a buffer, then clears the pointer and its size.
void ReleaseBuffer(unsigned char*& buffer, int32_t& size);
void ReleaseText(char*& text);

// The value key's source: the seed with every byte XOR a one-byte mask taken from three of its bytes.
int32_t GetTempRandom(const unsigned char* pbySeed, int32_t nSeedSize, unsigned char** ppbyTempRandom,
                      int32_t* pnTempRandomSize);
// Decrypts the stored value (no bytes and success when nothing is stored).
int32_t GetSrcValue(const SIPHandle* handle, unsigned char** ppbyValue, int32_t* pnValueSize);
// The same as NUL-terminated text (its length is that of the text up to its first zero byte).
int32_t GetSrcValueText(const SIPHandle* handle, char** ppszValue, int32_t* pnBufferSize);
// Encrypts a plain value under the handle's value key.
int32_t EncryptSrcValue(const SIPHandle* handle, const unsigned char* pbyValue, int32_t nValueSize,
                        unsigned char** ppbyEncrypted, int32_t* pnEncryptedSize);

// Whether the whole text matches an ECMAScript pattern; SIPHANDLE_ERR_REGEX
// when the pattern is invalid or the engine gives up.
int32_t CheckRegexMatch(const char* pszReg, const char* pszString, bool* pIsMatch);

// The encrypted-password body (the entry's look-up and closing lines are written by the caller).
int32_t BuildEncryptedValue(SIPHandle* handle, char** ppszEncryptedOutputValue);

}  // namespace sipinternal
