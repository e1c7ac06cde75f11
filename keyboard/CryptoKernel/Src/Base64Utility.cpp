/*
 * Turns bytes into Base64 text in lines of 76 characters, with flags to leave out the padding or
 * the line breaks. Base64EncodeEx asks for an upper bound of the length, allocates that plus a
 * terminator and has Base64Encode fill it. Base64Encode checks the bound and the exact length
 * before it writes, then encodes whole lines and the rest through a scratch buffer.
 */
#include "keyboard/CryptoKernel/Src/Base64Utility.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "keyboard/CryptoKernel/Src/KernelDefs.h"
#include "keyboard/Log/LogWriter.h"

namespace {

constexpr int32_t kLineBytes = 57;  // input bytes of one 76-character line

// Exact number of characters Base64Encode writes.
int64_t EncodedLength(int64_t n, int32_t flags) {
  int64_t lines = n / kLineBytes;
  int64_t rest = n % kLineBytes;
  int64_t length = lines * 76 + (rest / 3) * 4;
  // 58 bytes are one line and 1 byte: 76 + 4 + 2 = 82 characters, or 80 without padding, where 1
  // byte needs 2 characters.
  if (rest % 3 != 0) length += (flags & BASE64_FLAG_NOPAD) ? rest % 3 + 1 : 4;
  if (!(flags & BASE64_FLAG_NOCRLF)) length += lines * 2;
  return length;
}

}  // namespace

int32_t Base64EncodeGetRequiredLength(int32_t nSrcLen, int32_t dwFlags) {
  if (nSrcLen < 0) return -1;
  int64_t n = nSrcLen;
  // Computed in 64 bits, as n * 4 could overflow an int. For n = 58 with no flags: 77, plus 1 is
  // 78, rounded up to 80, plus 4 for line breaks gives 84, above the exact 82.
  int64_t a = n * 4 / 3;
  if (!(dwFlags & BASE64_FLAG_NOPAD)) a += n % 3;
  int64_t lines = a / 76;
  int64_t lineRest = a % 76;
  if (lineRest != 0 && lineRest % 4 != 0) a = a - lineRest % 4 + 4;
  if (!(dwFlags & BASE64_FLAG_NOCRLF)) a += 2 * lines + 2;
  if (a > INT32_MAX - 1) return -1;
  return static_cast<int32_t>(a);
}

int32_t Base64Encode(const unsigned char* pbySrcData, int32_t nSrcLen, char* szDest, int32_t* pnDestLen,
                     int32_t dwFlags) {
  if (pbySrcData == nullptr || szDest == nullptr || pnDestLen == nullptr || nSrcLen < 0) return 0;
  int32_t required = Base64EncodeGetRequiredLength(nSrcLen, dwFlags);
  if (required < 0 || *pnDestLen < required || EncodedLength(nSrcLen, dwFlags) > *pnDestLen) return 0;

  char* out = szDest;
  int32_t done = 0;
  // Complete lines first: 57 bytes give exactly 76 characters, no padding.
  unsigned char line[77];
  while (nSrcLen - done >= kLineBytes) {
    // EVP_EncodeBlock also writes a terminating NUL, so the scratch buffer has 77 bytes and only
    // 76 are copied.
    EVP_EncodeBlock(line, pbySrcData + done, kLineBytes);
    memcpy(out, line, 76);
    out += 76;
    if (!(dwFlags & BASE64_FLAG_NOCRLF)) {
      *out++ = '\r';
      *out++ = '\n';
    }
    done += kLineBytes;
  }
  int32_t rest = nSrcLen - done;
  if (rest > 0) {
    int written = EVP_EncodeBlock(line, pbySrcData + done, rest);
    if (dwFlags & BASE64_FLAG_NOPAD) {
      while (written > 0 && line[written - 1] == '=') --written;
    }
    memcpy(out, line, static_cast<size_t>(written));
    out += written;
  }
  OPENSSL_cleanse(line, sizeof line);
  *pnDestLen = static_cast<int32_t>(out - szDest);
  return 1;
}

int32_t Base64EncodeEx(const unsigned char* pbySrcData, int32_t nSrcLen, char** ppszDest, int32_t* pnDestLen,
                       int32_t dwFlags) {
  const char* function = "Base64EncodeEx";
  // The flags can't be combined here: 3 is refused, though Base64Encode accepts it.
  if ((pbySrcData == nullptr && nSrcLen > 0) || ppszDest == nullptr || pnDestLen == nullptr || dwFlags < 0 ||
      dwFlags > 2) {
    LogStepFailure(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
    return KERNEL_ERR_INVALID_PARAMETER;
  }
  int32_t required = Base64EncodeGetRequiredLength(nSrcLen, dwFlags);
  // Empty input passes the check above but ends here, even with a null pointer.
  if (nSrcLen <= 0 || required <= 0) {
    LogStepFailure(function, "Base64EncodeGetRequiredLength", KERNEL_ERR_BASE64);
    return KERNEL_ERR_BASE64;
  }
  LogStepSuccess(function, "Base64EncodeGetRequiredLength");
  // The extra zeroed byte becomes the terminator, which Base64Encode doesn't add.
  char* text = static_cast<char*>(OPENSSL_zalloc(static_cast<size_t>(required) + 1));
  if (text == nullptr) {
    LogStepFailure(function, "ALLOCATE_MEMORY : New buffer", KERNEL_ERR_FAILED);
    return KERNEL_ERR_FAILED;
  }
  LogStepSuccess(function, "ALLOCATE_MEMORY : New buffer");
  int32_t length = required;
  if (Base64Encode(pbySrcData, nSrcLen, text, &length, dwFlags) != 1) {
    OPENSSL_clear_free(text, static_cast<size_t>(required) + 1);
    LogStepFailure(function, "Base64Encode", KERNEL_ERR_BASE64);
    return KERNEL_ERR_BASE64;
  }
  LogStepSuccess(function, "Base64Encode");
  *ppszDest = text;
  *pnDestLen = length;
  return KERNEL_OK;
}
