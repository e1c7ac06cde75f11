/*
 * Keeps a typed value only as ciphertext between calls, and lets callers edit, test and export it
 * through a handle pointer. InitializeSIPHandle puts each new handle on a global list, and the
 * entries that take a handle look it up there before reading any of its fields. An edit decrypts
 * the value, changes the plain bytes, encrypts the result and then swaps it in, with the key
 * derived afresh from the handle's seed each time. The seed must therefore stay the same while a
 * value is stored. The list has no lock, so the entries depend on being called from one thread.
 */
#include "keyboard/SIPHandle.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "keyboard/CryptoKernel/Src/AsymCrypto.h"
#include "keyboard/CryptoKernel/Src/th_lock.h"
#include "keyboard/Log/LogWriter.h"
#include "keyboard/SIPHandleInternal.h"
#include "keyboard/SIPVerifyKeys.h"

using namespace sipinternal;

namespace {

constexpr const char* kAllocateStep = "ALLOCATE_MEMORY : New buffer";

// Handles handed out and not yet destroyed.
std::vector<SIPHandle*> g_vetSIPHandles;

// Compares addresses only and never reads through the pointer, so a null or already destroyed
// handle can be tested here.
bool IsValidSIPHandle(const SIPHandle* handle) {
  return handle != nullptr && std::find(g_vetSIPHandles.begin(), g_vetSIPHandles.end(), handle) != g_vetSIPHandles.end();
}

void AddSIPHandle(SIPHandle* handle) {
  if (!IsValidSIPHandle(handle)) g_vetSIPHandles.push_back(handle);
}

// Owns the deletion as well as the list entry. A pointer that is not listed is left alone, so it
// is never deleted on a caller's word.
void RemoveSIPHandle(SIPHandle* handle) {
  auto it = std::find(g_vetSIPHandles.begin(), g_vetSIPHandles.end(), handle);
  if (it == g_vetSIPHandles.end()) return;
  // The entry goes before the object, so the list never holds a pointer to a deleted handle.
  g_vetSIPHandles.erase(it);
  delete handle;
}

// Returns the code it logs, so that a caller can log and leave in a single return statement.
int32_t Fail(const char* function, const char* step, int32_t code) {
  LogStepFailure(function, step, code);
  return code;
}

// Looks the handle up, runs the body and writes the closing line.
template <class Body>
int32_t RunEntry(const char* entry, const SIPHandle* handle, const char* checkStep, const char* bodyName, Body body) {
  // The body may dereference the handle freely because it runs only after this look-up. An unknown
  // handle ends here and the body is not called.
  if (!IsValidSIPHandle(handle)) return Fail(entry, checkStep, SIPHANDLE_ERR_INVALID_HANDLE);
  LogStepSuccess(entry, checkStep);
  // The body's code is returned unchanged. Bodies log their own failing step first, so a failed
  // call leaves both a detailed line and this closing one.
  int32_t rc = body();
  if (rc == SIPHANDLE_OK) {
    LogStepSuccess(entry, bodyName);
  } else {
    LogStepFailure(entry, bodyName, rc);
  }
  return rc;
}

// The text must not be null, since strlen reads it. The result is null when the allocation fails;
// otherwise the caller owns it.
char* CopyText(const char* text) {
  size_t n = strlen(text);
  // The extra byte holds the terminator, which the memcpy below copies along with the text.
  char* copy = static_cast<char*>(OPENSSL_malloc(n + 1));
  if (copy != nullptr) memcpy(copy, text, n + 1);
  return copy;
}

// The three seed positions from which the value key's mask is formed.
void MaskPositions(int32_t seedSize, int32_t positions[3]) {
  // Integer division keeps each position below seedSize. A 32-byte seed gives 3, 17 and 29; the
  // smallest accepted seed, 3 bytes, gives 0, 1 and 2, which are still three different bytes.
  positions[0] = seedSize * 3 / 32;
  positions[1] = seedSize * 17 / 32;
  positions[2] = seedSize * 29 / 32;
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal steps

namespace sipinternal {

void ReleaseBuffer(unsigned char*& buffer, int32_t& size) {
  // The size is passed on before it is zeroed below. Both parameters are references, so the
  // owner's own fields are reset and no stale pointer stays behind in a handle.
  CryptoKernelFree(buffer, size);
  buffer = nullptr;
  size = 0;
}

void ReleaseText(char*& text) {
  CryptoKernelFreeText(text);
  text = nullptr;
}

// Derivation is deterministic: the same seed gives the same output, which is how a later call can
// decrypt what an earlier one encrypted. The output is as long as the seed, belongs to the caller,
// and is handed over only on success.
int32_t GetTempRandom(const unsigned char* pbySeed, int32_t nSeedSize, unsigned char** ppbyTempRandom,
                      int32_t* pnTempRandomSize) {
  const char* function = "GetTempRandom";
  if (ppbyTempRandom == nullptr) return Fail(function, "Check ppbyTempRandom", KERNEL_ERR_INVALID_PARAMETER);
  if (pnTempRandomSize == nullptr) return Fail(function, "Check pnTempRandomSize", KERNEL_ERR_INVALID_PARAMETER);
  // Below 3 bytes the mask positions would overlap: a 2-byte seed would give 0, 1 and 1.
  if (pbySeed == nullptr || nSeedSize < 3) return Fail(function, "Check client session key", -1);
  auto* out = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(nSeedSize)));
  if (out == nullptr) return Fail(function, kAllocateStep, -1);
  int32_t pos[3];
  MaskPositions(nSeedSize, pos);
  // With seed bytes 0x12, 0x41 and 0x0F at the three positions, 0x12 | 0x41 is 0x53, and 0x53 &
  // 0x0F gives the mask 0x03. A seed byte 0x12 then becomes 0x11.
  unsigned char mask = static_cast<unsigned char>((pbySeed[pos[0]] | pbySeed[pos[1]]) & pbySeed[pos[2]]);
  for (int32_t i = 0; i < nSeedSize; ++i) out[i] = static_cast<unsigned char>(pbySeed[i] ^ mask);
  mask = 0;
  // A compiler may drop a plain store to a variable that is not read again; OPENSSL_cleanse is
  // made so that the wipe stays.
  OPENSSL_cleanse(&mask, sizeof mask);
  *ppbyTempRandom = out;
  *pnTempRandomSize = nSeedSize;
  return SIPHANDLE_OK;
}

// The caller owns the plain bytes and must free them. The outputs are cleared first, so an empty
// value comes back as null and 0 with a success code, and callers have to accept a null buffer.
int32_t GetSrcValue(const SIPHandle* handle, unsigned char** ppbyValue, int32_t* pnValueSize) {
  const char* function = "GetSrcValue";
  *ppbyValue = nullptr;
  *pnValueSize = 0;
  if (handle->m_pbyTempEncryptedValue == nullptr || handle->m_nTempEncryptedValueSize <= 0) return SIPHANDLE_OK;
  unsigned char* key = nullptr;
  int32_t keySize = 0;
  // The key is rebuilt for this one decryption and is not kept in the handle. Any derivation
  // failure is reported as -1, whatever its own code was.
  if (GetTempRandom(handle->m_pbyTempRandom, handle->m_nTempRandomSize, &key, &keySize) != SIPHANDLE_OK) {
    return Fail(function, "GetTempRandom", -1);
  }
  int32_t rc = SM4DecryptByPin_CBC(handle->m_pbyTempEncryptedValue, handle->m_nTempEncryptedValueSize, key, keySize,
                                   ppbyValue, pnValueSize);
  // Freed before the result is tested, so the success and failure paths both drop the key.
  CryptoKernelFree(key, keySize);
  // The kernel's own code is replaced, so callers see one code for every failed decryption.
  if (rc != KERNEL_OK) return Fail(function, "decrypt data by sm4", KERNEL_ERR_DECRYPT);
  LogStepSuccess(function, "decrypt data by sm4");
  return SIPHANDLE_OK;
}

int32_t GetSrcValueText(const SIPHandle* handle, char** ppszValue, int32_t* pnBufferSize) {
  unsigned char* value = nullptr;
  int32_t size = 0;
  int32_t rc = GetSrcValue(handle, &value, &size);
  if (rc != SIPHANDLE_OK) return rc;
  // Zeroed memory supplies the terminator. A 6-byte value gets a 7-byte buffer, and an empty one
  // gets a single zero byte, which is a valid empty text.
  char* text = static_cast<char*>(OPENSSL_zalloc(static_cast<size_t>(size) + 1));
  if (text == nullptr) {
    CryptoKernelFree(value, size);
    return Fail("GetSrcValue", kAllocateStep, -1);
  }
  // An empty value has a null buffer, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (size > 0) memcpy(text, value, static_cast<size_t>(size));
  CryptoKernelFree(value, size);
  *ppszValue = text;
  *pnBufferSize = size + 1;
  return SIPHANDLE_OK;
}

// Counterpart of GetSrcValue, using the same derivation on the same seed. It leaves the handle
// untouched: the caller receives the new ciphertext and decides when to store it.
int32_t EncryptSrcValue(const SIPHandle* handle, const unsigned char* pbyValue, int32_t nValueSize,
                        unsigned char** ppbyEncrypted, int32_t* pnEncryptedSize) {
  const char* function = "EncryptSrcValue";
  unsigned char* key = nullptr;
  int32_t keySize = 0;
  int32_t rc = GetTempRandom(handle->m_pbyTempRandom, handle->m_nTempRandomSize, &key, &keySize);
  if (rc != SIPHANDLE_OK) return Fail(function, "GetTempRandom", rc);
  rc = SM4EncryptByPin_CBC(pbyValue, nValueSize, key, keySize, ppbyEncrypted, pnEncryptedSize);
  CryptoKernelFree(key, keySize);
  if (rc != KERNEL_OK) return Fail(function, "SM4 encrypt data", KERNEL_ERR_ENCRYPT);
  LogStepSuccess(function, "SM4 encrypt data");
  return SIPHANDLE_OK;
}

}  // namespace sipinternal

// ---------------------------------------------------------------------------

SIPHandle::~SIPHandle() {
  ReleaseBuffer(m_pbyPublicKey, m_nPublicKeySize);
  ReleaseBuffer(m_pbyTempRandom, m_nTempRandomSize);
  ReleaseBuffer(m_pbyTempEncryptedValue, m_nTempEncryptedValueSize);
  ReleaseText(m_pszSeverRandom);
  ReleaseText(m_pszMatchReg);
  // Comes last because the releases above still use the kernel. It balances the CryptoKernelAddRef
  // made in InitializeSIPHandle, so a handle created any other way would upset the count.
  CryptoKernelRelease();
}

// All checks come before the allocation, and the outputs are written only on success. For "1A2B"
// the result is 1A 2B, or 2B 1A when bReverse is set.
int32_t ConvertStringToBinaryData(const char* pszString, unsigned char** ppbyBinaryData, int32_t* pnBinaryDataSize,
                                  bool bReverse) {
  const char* function = "ConvertStringToBinaryData";
  FunctionTrace trace(function);
  if (pszString == nullptr) return Fail(function, "Check pszString", KERNEL_ERR_INVALID_PARAMETER);
  if (ppbyBinaryData == nullptr) return Fail(function, "Check ppbyBinaryData", KERNEL_ERR_INVALID_PARAMETER);
  if (pnBinaryDataSize == nullptr) return Fail(function, "Check pnBinaryDataSize", KERNEL_ERR_INVALID_PARAMETER);
  size_t length = strlen(pszString);
  // Gives 0 to 15 for a hexadecimal digit and -1 for any other character, which the validation
  // loop below relies on.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The byte count is returned as int32_t, so a text whose half length would not fit is refused
  // before the narrowing.
  if (length / 2 > static_cast<size_t>(INT_MAX - 1)) {
    return Fail(function, "Check pszString format", KERNEL_ERR_INVALID_PARAMETER);
  }
  // Every character is checked, including an odd last one that is not converted: "123" yields the
  // single byte 12, while "12G" fails.
  for (size_t i = 0; i < length; ++i) {
    if (digit(pszString[i]) < 0) return Fail(function, "Check pszString format", KERNEL_ERR_INVALID_PARAMETER);
  }
  size_t count = length / 2;
  // An empty text is valid and gives a count of 0. One byte is still allocated, so a null result
  // can only mean that the allocation failed.
  auto* out = static_cast<unsigned char*>(OPENSSL_zalloc(count > 0 ? count : 1));
  if (out == nullptr) return Fail(function, kAllocateStep, -1);
  LogStepSuccess(function, kAllocateStep);
  for (size_t i = 0; i < count; ++i) {
    // With two bytes and bReverse set, output 0 reads pair 1 and output 1 reads pair 0. Only the
    // order of the pairs changes, not the digits within a pair.
    size_t pair = bReverse ? count - 1 - i : i;
    out[i] = static_cast<unsigned char>(digit(pszString[2 * pair]) << 4 | digit(pszString[2 * pair + 1]));
  }
  *ppbyBinaryData = out;
  *pnBinaryDataSize = static_cast<int32_t>(count);
  return SIPHANDLE_OK;
}

// ---------------------------------------------------------------------------
// Creation and destruction

int32_t InitializeSIPHandle(SIPHandle** ppSIPHandle) {
  const char* entry = "InitializeSIPHandle";
  if (ppSIPHandle == nullptr) return Fail(entry, "Check ppSIPHandle", KERNEL_ERR_INVALID_PARAMETER);
  // The kernel reference is taken first, so that the handle's destructor can always drop it.
  CryptoKernelAddRef();
  // From here on every failure path deletes the handle, and the destructor gives back the kernel
  // reference.
  auto* handle = new SIPHandle();
  handle->m_pbyTempRandom = static_cast<unsigned char*>(OPENSSL_zalloc(kSIPTempRandomSize));
  if (handle->m_pbyTempRandom == nullptr) {
    // The handle is not on the list yet, so it is deleted directly; RemoveSIPHandle would not find
    // it and would do nothing.
    delete handle;
    return Fail("SIPHandle", kAllocateStep, -1);
  }
  // Set only once the buffer exists, so that pointer and size agree whenever the destructor runs.
  handle->m_nTempRandomSize = kSIPTempRandomSize;
  LogStepSuccess("SIPHandle", kAllocateStep);
  // Without a good seed the value key would be known: refuse to make the handle.
  int32_t rc = GenRandomData(handle->m_pbyTempRandom, kSIPTempRandomSize, true);
  if (rc != KERNEL_OK) {
    delete handle;
    return Fail(entry, "GenRandomData", rc);
  }
  LogStepSuccess(entry, "GenRandomData");
  LogStepSuccess(entry, "ALLOCATE_OBJECT : New object");
  // Listed last, when the seed is in place, so no entry can accept a half-built handle. On failure
  // the caller's pointer is not written.
  AddSIPHandle(handle);
  *ppSIPHandle = handle;
  return SIPHANDLE_OK;
}

int32_t UninitializeSIPHadle(SIPHandle* pSIPHandle) {
  const char* entry = "UninitializeSIPHadle";
  const char* step = "Check pDstSIPHandle invalid";
  if (!IsValidSIPHandle(pSIPHandle)) return Fail(entry, step, SIPHANDLE_ERR_INVALID_HANDLE);
  // This unlists and deletes the handle, so the caller's pointer must not be used afterwards.
  RemoveSIPHandle(pSIPHandle);
  LogStepSuccess(entry, step);
  return SIPHANDLE_OK;
}

// ---------------------------------------------------------------------------
// Server key, server random and pattern

namespace {

// Tries the product key first, and the test key only when the settings allow it. Success under
// either is enough, and on failure the code of the last step tried is returned. Because the
// signature covers the text and not the decoded bytes, changing "0a" to "0A" breaks it even though
// the key is the same.
int32_t KELD_RSAVerifyPublicKey(const char* pszPublicKey, const unsigned char* pbyPublicKeySig,
                                int32_t nPublicKeySigSize) {
  const char* function = "KELD_RSAVerifyPublicKey";
  if (pszPublicKey == nullptr) return Fail(function, "Check pszPublicKey", KERNEL_ERR_INVALID_PARAMETER);
  if (pbyPublicKeySig == nullptr) return Fail(function, "Check pbyPublicKeySig", KERNEL_ERR_INVALID_PARAMETER);
  if (nPublicKeySigSize < 1) return Fail(function, "Check nPublicKeySigSize", KERNEL_ERR_INVALID_PARAMETER);
  size_t textLength = strlen(pszPublicKey);
  // The verifier takes a 32-bit size, so the length is checked before it is narrowed.
  if (textLength > static_cast<size_t>(INT_MAX)) {
    return Fail(function, "Check pszPublicKey", KERNEL_ERR_INVALID_PARAMETER);
  }
  // The signed data is the key's text exactly as given.
  const auto* data = reinterpret_cast<const unsigned char*>(pszPublicKey);
  const auto dataSize = static_cast<int32_t>(textLength);
  const SIPVerifyKeySettings& settings = GetSIPVerifyKeySettings();

  unsigned char* verifyKey = nullptr;
  int32_t verifyKeySize = 0;
  int32_t rc = ConvertStringToBinaryData(settings.productKeyHex.c_str(), &verifyKey, &verifyKeySize, false);
  if (rc != SIPHANDLE_OK) return Fail(function, "ConvertStringToBinaryData for RSA_VERIFY_PUBLIC_KEY", rc);
  LogStepSuccess(function, "ConvertStringToBinaryData for RSA_VERIFY_PUBLIC_KEY");
  rc = RSA_VerifyFileSignature_PKCS1(data, dataSize, verifyKey, verifyKeySize, KERNEL_HASH_SHA1, pbyPublicKeySig,
                                     nPublicKeySigSize);
  // Released before the result is examined, which leaves the variables free for the test key
  // below.
  CryptoKernelFree(verifyKey, verifyKeySize);
  const char* productStep = "RSA_VerifyFileSignature_PKCS1 with RSA_VERIFY_PUBLIC_KEY_PRODUCT";
  if (rc == KERNEL_OK) {
    LogStepSuccess(function, productStep);
    return SIPHANDLE_OK;
  }
  // Without the test key the product key's result is final, and its code goes back to the caller.
  if (!settings.acceptTestKey) return Fail(function, productStep, rc);
  WriteLog(LOG_LEVEL_INFO, "%s - %s failed", function, productStep);

  rc = ConvertStringToBinaryData(settings.testKeyHex.c_str(), &verifyKey, &verifyKeySize, false);
  if (rc != SIPHANDLE_OK) return Fail(function, "ConvertStringToBinaryData for RSA_VERIFY_PUBLIC_KEY_TEST", rc);
  LogStepSuccess(function, "ConvertStringToBinaryData for RSA_VERIFY_PUBLIC_KEY_TEST");
  rc = RSA_VerifyFileSignature_PKCS1(data, dataSize, verifyKey, verifyKeySize, KERNEL_HASH_SHA1, pbyPublicKeySig,
                                     nPublicKeySigSize);
  CryptoKernelFree(verifyKey, verifyKeySize);
  const char* testStep = "RSA_VerifyFileSignature_PKCS1 with RSA_VERIFY_PUBLIC_KEY_TEST";
  if (rc != KERNEL_OK) return Fail(function, testStep, rc);
  LogStepSuccess(function, testStep);
  return SIPHANDLE_OK;
}

// Verifies the new key completely before the handle takes it. Both texts are decoded before the
// algorithm is checked, so malformed hexadecimal is reported ahead of an unsupported algorithm.
int32_t SetPublicKeyBody(SIPHandle* handle, int32_t nAlgType, const char* pszPublicKey, const char* pszPublicKeySig) {
  const char* function = "SetPublicKey";
  unsigned char* key = nullptr;
  int32_t keySize = 0;
  unsigned char* sig = nullptr;
  int32_t sigSize = 0;
  // Captures by reference, so it frees whatever has been allocated by the time it is called. The
  // pointers start as null with size 0 because the first checks can fail before either buffer
  // exists.
  auto fail = [&](const char* step, int32_t code) {
    CryptoKernelFree(key, keySize);
    CryptoKernelFree(sig, sigSize);
    // After a failed call the handle has no key.
    ReleaseBuffer(handle->m_pbyPublicKey, handle->m_nPublicKeySize);
    return Fail(function, step, code);
  };
  if (pszPublicKey == nullptr) return fail("Check pszPublicKey", KERNEL_ERR_INVALID_PARAMETER);
  LogStepSuccess(function, "Check pszPublicKey");
  if (pszPublicKeySig == nullptr) return fail("Check pszPublicKeySig", KERNEL_ERR_INVALID_PARAMETER);
  LogStepSuccess(function, "Check pszPublicKeySig");
  int32_t rc = ConvertStringToBinaryData(pszPublicKey, &key, &keySize, false);
  if (rc != SIPHANDLE_OK) return fail("ConvertStringToBinaryData for pszPublicKey", rc);
  LogStepSuccess(function, "ConvertStringToBinaryData for pszPublicKey");
  rc = ConvertStringToBinaryData(pszPublicKeySig, &sig, &sigSize, false);
  if (rc != SIPHANDLE_OK) return fail("ConvertStringToBinaryData for pszPublicKeySig", rc);
  LogStepSuccess(function, "ConvertStringToBinaryData for pszPublicKeySig");
  if (nAlgType == SIP_ALG_SM2) return fail("Unsupport sm2 now", SIPHANDLE_ERR_UNSUPPORTED_ALG);
  if (nAlgType != SIP_ALG_RSA) return fail("Unsupported alg type", SIPHANDLE_ERR_UNSUPPORTED_ALG);
  // Takes the original text, because that is what was signed; the decoded key is only for storing.
  rc = KELD_RSAVerifyPublicKey(pszPublicKey, sig, sigSize);
  if (rc != SIPHANDLE_OK) return fail("KELD_RSAVerifyPublicKey", rc);
  LogStepSuccess(function, "KELD_RSAVerifyPublicKey");
  CryptoKernelFree(sig, sigSize);
  ReleaseBuffer(handle->m_pbyPublicKey, handle->m_nPublicKeySize);
  // Ownership of the buffer moves to the handle, so key is not freed on this path. The previous
  // key was released just above.
  handle->m_pbyPublicKey = key;
  handle->m_nPublicKeySize = keySize;
  handle->m_nAlgType = SIP_ALG_RSA;
  return SIPHANDLE_OK;
}

}  // namespace

int32_t SetPublicKey(SIPHandle* pSIPHandle, int32_t nAlgType, const char* pszPublicKey, const char* pszPublicKeySig) {
  return RunEntry("SetPublicKey", pSIPHandle, "Check pSIPHandle invalid", "SetPublicKey",
                  [&] { return SetPublicKeyBody(pSIPHandle, nAlgType, pszPublicKey, pszPublicKeySig); });
}

int32_t SetServerRandom(SIPHandle* pSIPHandle, const char* pszServerRandom) {
  return RunEntry("SetServerRandom", pSIPHandle, "Check pSIPHandle invalid", "SetServerRandom", [&]() -> int32_t {
    const char* function = "SetServerRandom";
    if (pszServerRandom == nullptr || pszServerRandom[0] == '\0') {
      // A rejected text also drops the earlier one, so after a failed call the handle has no
      // server random rather than an outdated one.
      ReleaseText(pSIPHandle->m_pszSeverRandom);
      return Fail(function, "Check pszServerRandom", KERNEL_ERR_INVALID_PARAMETER);
    }
    LogStepSuccess(function, "Check pszServerRandom");
    // Copied before the old text is released, so the argument may even point to the stored text.
    char* copy = CopyText(pszServerRandom);
    if (copy == nullptr) {
      ReleaseText(pSIPHandle->m_pszSeverRandom);
      return Fail(function, kAllocateStep, -1);
    }
    LogStepSuccess(function, kAllocateStep);
    ReleaseText(pSIPHandle->m_pszSeverRandom);
    pSIPHandle->m_pszSeverRandom = copy;
    return SIPHANDLE_OK;
  });
}

int32_t SetMatchReg(SIPHandle* pSIPHandle, const char* pszMatchReg) {
  return RunEntry("SetMatchReg", pSIPHandle, "Check pSIPHandle invalid", "SetMatchReg", [&]() -> int32_t {
    // The old pattern goes first, whatever follows, so a failed copy leaves no pattern. The
    // argument must therefore not point to the stored text.
    ReleaseText(pSIPHandle->m_pszMatchReg);
    if (pszMatchReg == nullptr || pszMatchReg[0] == '\0') return SIPHANDLE_OK;
    pSIPHandle->m_pszMatchReg = CopyText(pszMatchReg);
    if (pSIPHandle->m_pszMatchReg == nullptr) return Fail("SetMatchReg", kAllocateStep, -1);
    LogStepSuccess("SetMatchReg", kAllocateStep);
    return SIPHANDLE_OK;
  });
}

// ---------------------------------------------------------------------------
// Editing the value

int32_t InsertCharacter(SIPHandle* pSIPHandle, const unsigned char* pbyInsertedContent, int32_t nInsertedContentSize) {
  // Rebuilds the whole value: 5 stored bytes plus 3 new ones are joined into 8 and encrypted
  // again. The stored ciphertext is replaced only at the end, so any failure leaves the earlier
  // value intact.
  return RunEntry("InsertCharacter", pSIPHandle, "Check pSIPHandle invalid", "InsertCharacter", [&]() -> int32_t {
    const char* function = "InsertCharacter";
    if (pbyInsertedContent == nullptr || nInsertedContentSize <= 0) {
      return Fail(function, "Check pbyInsertedContent and nInsertedContentSize", KERNEL_ERR_INVALID_PARAMETER);
    }
    LogStepSuccess(function, "Check pbyInsertedContent and nInsertedContentSize");
    unsigned char* value = nullptr;
    int32_t valueSize = 0;
    int32_t rc = GetSrcValue(pSIPHandle, &value, &valueSize);
    if (rc != SIPHANDLE_OK) return Fail(function, "GetSrcValue", rc);
    LogStepSuccess(function, "GetSrcValue");
    // Written as a subtraction because the sum itself could overflow. With 10 bytes stored, the
    // largest accepted insertion is INT_MAX - 74.
    if (nInsertedContentSize > INT_MAX - 64 - valueSize) {
      CryptoKernelFree(value, valueSize);
      return Fail(function, "Check pbyInsertedContent and nInsertedContentSize", KERNEL_ERR_INVALID_PARAMETER);
    }
    int32_t newSize = valueSize + nInsertedContentSize;
    auto* joined = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(newSize)));
    if (joined == nullptr) {
      CryptoKernelFree(value, valueSize);
      return Fail(function, kAllocateStep, -1);
    }
    LogStepSuccess(function, kAllocateStep);
    // The first insertion finds no stored value, so value is null and there is nothing to copy.
    if (valueSize > 0) memcpy(joined, value, static_cast<size_t>(valueSize));
    memcpy(joined + valueSize, pbyInsertedContent, static_cast<size_t>(nInsertedContentSize));
    CryptoKernelFree(value, valueSize);
    unsigned char* encrypted = nullptr;
    int32_t encryptedSize = 0;
    rc = EncryptSrcValue(pSIPHandle, joined, newSize, &encrypted, &encryptedSize);
    // The joined plain text is released before the result is tested, so a failed encryption does
    // not leave it behind.
    CryptoKernelFree(joined, newSize);
    if (rc != SIPHANDLE_OK) return Fail(function, "EncryptSrcValue", KERNEL_ERR_ENCRYPT);
    LogStepSuccess(function, "EncryptSrcValue");
    // The old ciphertext is released only now that its replacement exists.
    ReleaseBuffer(pSIPHandle->m_pbyTempEncryptedValue, pSIPHandle->m_nTempEncryptedValueSize);
    pSIPHandle->m_pbyTempEncryptedValue = encrypted;
    pSIPHandle->m_nTempEncryptedValueSize = encryptedSize;
    return SIPHANDLE_OK;
  });
}

int32_t DeleteCharacter(SIPHandle* pSIPHandle) {
  // Works on bytes, not characters: a character inserted as three bytes takes three calls to
  // remove. As with insertion, a failure leaves the stored value as it was.
  return RunEntry("DeleteCharacter", pSIPHandle, "Check pSIPHandle invalid", "DeleteLastCharacter", [&]() -> int32_t {
    const char* function = "DeleteLastCharacter";
    // Deleting from an empty value succeeds and changes nothing.
    if (pSIPHandle->m_pbyTempEncryptedValue == nullptr || pSIPHandle->m_nTempEncryptedValueSize <= 0) {
      return SIPHANDLE_OK;
    }
    unsigned char* value = nullptr;
    int32_t valueSize = 0;
    if (GetSrcValue(pSIPHandle, &value, &valueSize) != SIPHANDLE_OK) return Fail(function, "GetSrcValue", -1);
    LogStepSuccess(function, "GetSrcValue");
    // Removing the only byte stores no ciphertext at all instead of an encrypted empty value. The
    // other entries recognise an empty value by this missing buffer.
    if (valueSize <= 1) {
      CryptoKernelFree(value, valueSize);
      ReleaseBuffer(pSIPHandle->m_pbyTempEncryptedValue, pSIPHandle->m_nTempEncryptedValueSize);
      return SIPHANDLE_OK;
    }
    unsigned char* encrypted = nullptr;
    int32_t encryptedSize = 0;
    // Passing one byte less drops the last byte without a second buffer. The release below still
    // gives the full size, so that it covers the dropped byte too.
    int32_t rc = EncryptSrcValue(pSIPHandle, value, valueSize - 1, &encrypted, &encryptedSize);
    CryptoKernelFree(value, valueSize);
    if (rc != SIPHANDLE_OK) return Fail(function, "EncryptSrcValue", -1);
    LogStepSuccess(function, "EncryptSrcValue");
    ReleaseBuffer(pSIPHandle->m_pbyTempEncryptedValue, pSIPHandle->m_nTempEncryptedValueSize);
    pSIPHandle->m_pbyTempEncryptedValue = encrypted;
    pSIPHandle->m_nTempEncryptedValueSize = encryptedSize;
    return SIPHANDLE_OK;
  });
}

int32_t ClearAllCharacters(SIPHandle* pSIPHandle) {
  return RunEntry("ClearAllCharacters", pSIPHandle, "Check pSIPHandle invalid", "ClearAllCharacter", [&] {
    // Only the ciphertext goes. The seed stays, so the next insertion is encrypted under the same
    // value key.
    ReleaseBuffer(pSIPHandle->m_pbyTempEncryptedValue, pSIPHandle->m_nTempEncryptedValueSize);
    return SIPHANDLE_OK;
  });
}

// ---------------------------------------------------------------------------
// Checks

namespace {

// Moves a value from its own key to one derived from another seed: decrypt with the handle's seed,
// then encrypt with pbyRandom. The handle is not changed, and the caller owns the new ciphertext.
int32_t GetTempEncryptValueWithRandomKey(const SIPHandle* handle, const unsigned char* pbyRandom, int32_t nRandomSize,
                                         unsigned char** ppbyTempEncryptedValue, int32_t* pnTempEncryptedValueSize) {
  const char* function = "GetTempEncryptValueWithRandomKey";
  if (pbyRandom == nullptr || nRandomSize < 3) {
    return Fail(function, "Check pbyRandom and nRandomSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  if (ppbyTempEncryptedValue == nullptr || pnTempEncryptedValueSize == nullptr) {
    return Fail(function, "Check ppbyTempEncryptedValue and pnTempEncryptedValueSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  // GetSrcValue reports an empty value as success, so it has to be refused here to give the caller
  // a distinct code.
  if (handle->m_pbyTempEncryptedValue == nullptr || handle->m_nTempEncryptedValueSize <= 0) {
    return Fail(function, "Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize", SIPHANDLE_ERR_NO_VALUE);
  }
  unsigned char* value = nullptr;
  int32_t valueSize = 0;
  int32_t rc = GetSrcValue(handle, &value, &valueSize);
  if (rc != SIPHANDLE_OK) return Fail(function, "GetSrcValue", rc);
  LogStepSuccess(function, "GetSrcValue");
  unsigned char* key = nullptr;
  int32_t keySize = 0;
  rc = GetTempRandom(pbyRandom, nRandomSize, &key, &keySize);
  if (rc != SIPHANDLE_OK) {
    // The value is already decrypted at this point, so this early exit has to release it as well.
    CryptoKernelFree(value, valueSize);
    return Fail(function, "GetTempRandom", rc);
  }
  rc = SM4EncryptByPin_CBC(value, valueSize, key, keySize, ppbyTempEncryptedValue, pnTempEncryptedValueSize);
  // Both the plain value and the key are released before the result is tested, whichever way the
  // encryption went.
  CryptoKernelFree(value, valueSize);
  CryptoKernelFree(key, keySize);
  if (rc != KERNEL_OK) return Fail(function, "SM4EncryptByPin_CBC", KERNEL_ERR_ENCRYPT);
  LogStepSuccess(function, "SM4EncryptByPin_CBC");
  return SIPHANDLE_OK;
}

}  // namespace

int32_t CheckCharactersMatchReg(SIPHandle* pSIPHandle, const char* pszMatchReg, bool* pIsMatch) {
  // Tests against the pattern passed in; the one stored by SetMatchReg is not consulted. The
  // caller's flag is written only on success, so it must not be read after an error.
  return RunEntry(
      "CheckCharactersMatchReg", pSIPHandle, "Check pSIPHandle invalid", "CheckCurrentValueMatchReg", [&]() -> int32_t {
        const char* function = "CheckCurrentValueMatchReg";
        if (pszMatchReg == nullptr) return Fail(function, "Check pszMatchReg", KERNEL_ERR_INVALID_PARAMETER);
        if (pIsMatch == nullptr) return Fail(function, "Check pIsMatch", KERNEL_ERR_INVALID_PARAMETER);
        // An empty value is an error here, not a failed match, even for a pattern that would
        // accept an empty text.
        if (pSIPHandle->m_pbyTempEncryptedValue == nullptr || pSIPHandle->m_nTempEncryptedValueSize <= 0) {
          return Fail(function, "Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize", SIPHANDLE_ERR_NO_VALUE);
        }
        char* text = nullptr;
        int32_t textBufferSize = 0;
        int32_t rc = GetSrcValueText(pSIPHandle, &text, &textBufferSize);
        if (rc != SIPHANDLE_OK) return Fail(function, "Check GetSrcValue", rc);
        LogStepSuccess(function, "Check GetSrcValue");
        bool match = false;
        rc = CheckRegexMatch(pszMatchReg, text, &match);
        // The plain text is released as soon as the match is done, before the result is looked at.
        CryptoKernelFree(text, textBufferSize);
        if (rc != SIPHANDLE_OK) return Fail(function, "Check CheckRegexMatch", SIPHANDLE_ERR_REGEX);
        LogStepSuccess(function, "Check CheckRegexMatch");
        *pIsMatch = match;
        return SIPHANDLE_OK;
      });
}

int32_t CheckInputValueMatch(SIPHandle* pSrcSIPHandle, SIPHandle* pDstSIPHandle, bool* pIsMatch) {
  const char* entry = "CheckInputValueMatch";
  // RunEntry looks up only one handle, so the first is checked here. The body reads both.
  if (!IsValidSIPHandle(pSrcSIPHandle)) return Fail(entry, "Check pSrcSIPHandle invalid", SIPHANDLE_ERR_INVALID_HANDLE);
  LogStepSuccess(entry, "Check pSrcSIPHandle invalid");
  return RunEntry(entry, pDstSIPHandle, "Check pDstSIPHandle invalid", "CheckInputValueMatch", [&]() -> int32_t {
    if (pIsMatch == nullptr) return Fail(entry, "Check pIsMatch", KERNEL_ERR_INVALID_PARAMETER);
    LogStepSuccess(entry, "Check pIsMatch");
    // Covers the first handle only; the second is checked in GetTempEncryptValueWithRandomKey with
    // the same code. Two empty values therefore give SIPHANDLE_ERR_NO_VALUE and not a match.
    if (pSrcSIPHandle->m_pbyTempEncryptedValue == nullptr || pSrcSIPHandle->m_nTempEncryptedValueSize <= 0) {
      return Fail(entry, "Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize", SIPHANDLE_ERR_NO_VALUE);
    }
    LogStepSuccess(entry, "Check m_pbyTempEncryptedValue and m_nTempEncryptedValueSize");
    // The second value, encrypted under the first handle's value key, equals
    // the first handle's ciphertext exactly when the values are equal.
    unsigned char* reencrypted = nullptr;
    int32_t reencryptedSize = 0;
    // The second handle supplies the value and the first supplies the seed. The comparison that
    // follows tests the sizes first, because CRYPTO_memcmp reads the same number of bytes from
    // both buffers. Its running time does not depend on where they differ.
    int32_t rc = GetTempEncryptValueWithRandomKey(pDstSIPHandle, pSrcSIPHandle->m_pbyTempRandom,
                                                  pSrcSIPHandle->m_nTempRandomSize, &reencrypted, &reencryptedSize);
    if (rc != SIPHANDLE_OK) return Fail(entry, "GetTempEncryptValueWithRandomKey", rc);
    LogStepSuccess(entry, "GetTempEncryptValueWithRandomKey");
    *pIsMatch = reencryptedSize == pSrcSIPHandle->m_nTempEncryptedValueSize &&
                CRYPTO_memcmp(reencrypted, pSrcSIPHandle->m_pbyTempEncryptedValue,
                              static_cast<size_t>(reencryptedSize)) == 0;
    CryptoKernelFree(reencrypted, reencryptedSize);
    return SIPHANDLE_OK;
  });
}

// ---------------------------------------------------------------------------
// The encrypted password (body in SIPEncryptedValue.cpp)

int32_t GetEncryptedValue(SIPHandle* pSIPHandle, char** ppszEncryptedOutputValue) {
  return RunEntry("GetEncryptedValue", pSIPHandle, "Check pSIPHandle invalid", "GetEncryptedValue",
                  [&] { return BuildEncryptedValue(pSIPHandle, ppszEncryptedOutputValue); });
}

// Takes the text alone, so no handle is looked up and no result is returned.
void ReleaseEncryptedValue(char* pszEncryptedOutputValue) { CryptoKernelFreeText(pszEncryptedOutputValue); }
