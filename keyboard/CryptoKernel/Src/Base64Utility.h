// Base64 encoding (RFC 4648 alphabet) with the kernel's flags and line rule.
//
// Without BASE64_FLAG_NOCRLF a CR LF pair follows every complete line of 76
// characters (57 input bytes); the partial last group, if any, ends the text
// without a line break. Without BASE64_FLAG_NOPAD a partial last group is
// filled up with "=" to 4 characters.
#pragma once

#include <cstdint>

constexpr int32_t BASE64_FLAG_NONE = 0;
constexpr int32_t BASE64_FLAG_NOPAD = 1;
constexpr int32_t BASE64_FLAG_NOCRLF = 2;

// Upper bound of the output length for nSrcLen input bytes (-1 when it would not fit an int).
int32_t Base64EncodeGetRequiredLength(int32_t nSrcLen, int32_t dwFlags);
// Encodes into the caller's buffer of *pnDestLen bytes, which must be at least
// Base64EncodeGetRequiredLength; *pnDestLen receives the characters written
// (no terminator is added). 1 done, 0 refused (missing pointer, short buffer).
int32_t Base64Encode(const unsigned char* pbySrcData, int32_t nSrcLen, char* szDest, int32_t* pnDestLen,
                     int32_t dwFlags);
// Encodes into a new NUL-terminated text (release with CryptoKernelFreeText).
int32_t Base64EncodeEx(const unsigned char* pbySrcData, int32_t nSrcLen, char** ppszDest, int32_t* pnDestLen,
                       int32_t dwFlags);
