/*
 * Wraps OpenSSL's EVP interface for SM4-CBC, an SM3-based key derivation, hashing, RSA and SM2
 * encryption, and adds a small ASN.1 reader that the SM2 code uses to take keys and ciphertexts
 * apart. The calls share one shape: check the parameters, work in a wiping buffer, log the steps,
 * and set the output pointer and size only on success. Buffers handed out come from OpenSSL's
 * allocator and belong to the caller, who returns them through CryptoKernelFree; parsed ASN.1
 * trees go to FreeASN1Node instead. The PIN variants of SM4 first derive an IV and key from the
 * secret and then run the plain SM4 calls. No mutable state of this code's own survives between
 * calls.
 */
#include "keyboard/CryptoKernel/Src/AsymCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "keyboard/Log/LogWriter.h"

namespace {

constexpr const char* kAllocateStep = "ALLOCATE_MEMORY : New buffer";

// These deleters let unique_ptr own the OpenSSL handles, so the many early returns below release
// them without cleanup code at each exit.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A kernel-allocated buffer that is wiped and released unless handed out.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  ~OwnedBuffer() { reset(); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;

  // Drops any earlier buffer first, so an object can be reused. A request for 0 bytes still
  // allocates one byte, so get() is non-null and a null pointer means only that memory ran out;
  // size() still reports 0 in that case.
  bool allocate(size_t size) {
    reset();
    data_ = static_cast<unsigned char*>(OPENSSL_zalloc(size > 0 ? size : 1));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  unsigned char* get() const { return data_; }
  size_t size() const { return size_; }
  // Passes ownership to the caller and forgets the pointer, so the destructor no longer wipes it.
  // size() is 0 afterwards, so a length that is still needed must be taken before this call.
  unsigned char* release() {
    unsigned char* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
  }
  // Wipes size_ bytes before freeing, so key material or partial plaintext does not stay in freed
  // memory when a function fails halfway.
  void reset() {
    if (data_ != nullptr) OPENSSL_clear_free(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Logs the failed step and gives the code back, so an error exit is a single return expression.
// When calls nest, each level that uses it adds its own log entry, from the innermost step
// outwards.
int32_t Fail(const char* function, const char* step, int32_t code) {
  LogStepFailure(function, step, code);
  return code;
}

// The returned digests are OpenSSL's own static objects and must not be freed. Null marks an
// unknown type, and the callers turn it into different codes: CalculateDataHash returns
// KERNEL_ERR_HASH_TYPE, the signature check KERNEL_ERR_BAD_SIGNATURE.
const EVP_MD* DigestForType(int32_t type) {
  switch (type) {
    case KERNEL_HASH_MD5: return EVP_md5();
    case KERNEL_HASH_SHA1: return EVP_sha1();
    case KERNEL_HASH_SHA256: return EVP_sha256();
    case KERNEL_HASH_SHA384: return EVP_sha384();
    case KERNEL_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Parses a DER RSAPublicKey (SEQUENCE of modulus and public exponent).
Pkey ParseRSAPublicKey(const unsigned char* der, int32_t size) {
  // d2i_PublicKey advances the pointer it is given past the bytes it reads, so it works on a copy
  // and der keeps pointing at the start.
  const unsigned char* p = der;
  return Pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, size));
}

// Shared body of both SM4 directions; encrypt selects the cipher mode, the buffer size and the
// step names in the log. A null input is accepted only together with size 0. Until the last step
// succeeds the result stays in the OwnedBuffer, so a failed call wipes whatever was already
// produced.
int32_t SM4Crypt(bool encrypt, const char* function, const unsigned char* in, int32_t inSize,
                 const unsigned char* keyBlock, unsigned char** out, int32_t* outSize) {
  if ((in == nullptr && inSize != 0) || inSize < 0 || keyBlock == nullptr || out == nullptr ||
      outSize == nullptr) {
    return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  }
  // Keeps every size and the cipher's own arithmetic inside int.
  if (inSize > INT_MAX - 64) return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  // Encryption pads up to the next full block and adds a whole block when the input is already
  // aligned: 20 bytes need 1 * 16 + 16 = 32, 16 bytes also need 32, and 0 bytes need 16.
  // Decryption never yields more than its input, but the update call may need one block of extra
  // room.
  size_t capacity = encrypt ? static_cast<size_t>(inSize / 16) * 16 + 16 : static_cast<size_t>(inSize) + 16;
  OwnedBuffer buffer;
  if (!buffer.allocate(capacity)) return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
  LogStepSuccess(function, kAllocateStep);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const char* initStep = encrypt ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex";
  const char* updateStep = encrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate";
  const char* finalStep = encrypt ? "EVP_EncryptFinal_ex" : "EVP_DecryptFinal_ex";
  // The key block holds the IV in bytes 0 to 15 and the SM4 key in bytes 16 to 31, while OpenSSL
  // takes the key argument before the IV. Swapping the two would still run but give different
  // ciphertext.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, keyBlock + 16, keyBlock, encrypt ? 1 : 0) != 1) {
    return Fail(function, initStep, KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, initStep);
  int updated = 0;
  // For a null input the output buffer stands in as a valid address; inSize is 0 then, so nothing
  // is read from it.
  if (EVP_CipherUpdate(ctx.get(), buffer.get(), &updated, in != nullptr ? in : buffer.get(), inSize) != 1) {
    return Fail(function, updateStep, KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, updateStep);
  int finished = 0;
  // Writes the padded last block when encrypting, or checks and strips the padding when
  // decrypting. It has to write right behind the bytes of the update step. Decryption fails here
  // if the input is empty, is not a multiple of 16 bytes, or ends in wrong padding, as a wrong key
  // usually causes.
  if (EVP_CipherFinal_ex(ctx.get(), buffer.get() + updated, &finished) != 1) {
    return Fail(function, finalStep, KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, finalStep);
  *outSize = updated + finished;
  *out = buffer.release();
  return KERNEL_OK;
}

// Derives the IV and key from the secret and passes them to the plain SM4 call. The derivation
// takes no random input, so decryption rebuilds the same key block from the same secret and
// nothing else has to be stored with the ciphertext.
int32_t SM4CryptByPin(bool encrypt, const char* function, const unsigned char* in, int32_t inSize,
                      const unsigned char* secret, int32_t secretSize, unsigned char** out, int32_t* outSize) {
  unsigned char keyBlock[kSM4KeyBlockSize];
  const char* keyStep = encrypt ? "Get session key for encrypt" : "Get session key for decrypt";
  // Every derivation failure, including a null or empty secret, is reported as KERNEL_ERR_FAILED;
  // the more exact code appears only in SM3_KDF's own log entry.
  if (SM3_KDF(secret, secretSize, keyBlock, sizeof keyBlock) != KERNEL_OK) {
    OPENSSL_cleanse(keyBlock, sizeof keyBlock);
    return Fail(function, keyStep, KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, keyStep);
  const char* cryptStep = encrypt ? "SM4_Encrypt_CBC" : "SM4_Decrypt_CBC";
  int32_t rc = encrypt ? SM4_Encrypt_CBC(in, inSize, keyBlock, out, outSize)
                       : SM4_Decrypt_CBC(in, inSize, keyBlock, out, outSize);
  // The wipe comes before rc is examined, so the key block leaves the stack on success and on
  // failure alike.
  OPENSSL_cleanse(keyBlock, sizeof keyBlock);
  if (rc != KERNEL_OK) return Fail(function, cryptStep, rc);
  LogStepSuccess(function, cryptStep);
  return KERNEL_OK;
}

}  // namespace

// Counterpart to the buffers handed out here, which come from OPENSSL_zalloc and so must not go to
// free or delete. The size only controls how much is wiped: with 0 or a negative size the memory
// is still freed but not cleared, and the check keeps a negative value from turning into a huge
// size_t.
void CryptoKernelFree(void* buffer, int32_t size) {
  if (buffer == nullptr) return;
  OPENSSL_clear_free(buffer, size > 0 ? static_cast<size_t>(size) : 0);
}

// Takes the length from the terminator, so the text must be NUL-terminated and come from OpenSSL's
// allocator. The wipe covers the text and its terminator, not bytes that lie behind the first NUL.
void CryptoKernelFreeText(char* text) {
  if (text == nullptr) return;
  OPENSSL_clear_free(text, strlen(text) + 1);
}

// pbyKeyBlock must point to 32 readable bytes, IV first and key second; its length is not passed
// and so cannot be checked. The output is always longer than the input, by 1 to 16 bytes of
// padding.
int32_t SM4_Encrypt_CBC(const unsigned char* pbyPlainData, int32_t nPlainDataSize, const unsigned char* pbyKeyBlock,
                        unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize) {
  return SM4Crypt(true, "SM4_Encrypt_CBC", pbyPlainData, nPlainDataSize, pbyKeyBlock, ppbyEncryptedData,
                  pnEncryptedDataSize);
}

// Expects the same 32-byte block that was used for encryption. The reported plaintext size
// excludes the padding, so it can be 0 for a 16-byte ciphertext made from empty input.
int32_t SM4_Decrypt_CBC(const unsigned char* pbyEncryptedData, int32_t nEncryptedDataSize,
                        const unsigned char* pbyKeyBlock, unsigned char** ppbyPlainData, int32_t* pnPlainDataSize) {
  return SM4Crypt(false, "SM4_Decrypt_CBC", pbyEncryptedData, nEncryptedDataSize, pbyKeyBlock, ppbyPlainData,
                  pnPlainDataSize);
}

// Fills the caller's buffer with nKeySize bytes using the X9.63 derivation over SM3, without
// shared info. Each round hashes the secret with a counter and yields 32 bytes, so a 32-byte
// request takes one round and a 33-byte request two, the second one cut short.
int32_t SM3_KDF(const unsigned char* pbySecret, int32_t nSecretSize, unsigned char* pbyKey, int32_t nKeySize) {
  const char* function = "SM3_KDF";
  if (pbySecret == nullptr || nSecretSize <= 0 || pbyKey == nullptr || nKeySize <= 0) {
    return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  }
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_X963KDF, nullptr));
  if (!kdf) return Fail(function, "EVP_KDF_fetch", KERNEL_ERR_FAILED);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(function, "EVP_KDF_CTX_new", KERNEL_ERR_FAILED);
  // The parameter constructor takes a non-const char pointer, hence a local array instead of a
  // literal. The length 0 passed with it below makes OpenSSL measure the string itself.
  char digest[] = "SM3";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(pbySecret),
                                        static_cast<size_t>(nSecretSize)),
      OSSL_PARAM_construct_end(),
  };
  // The parameters point at the secret and the digest name without copying them, so both must stay
  // alive until this call returns.
  if (EVP_KDF_derive(ctx.get(), pbyKey, static_cast<size_t>(nKeySize), params) != 1) {
    // Clears the whole output so the caller cannot go on with a partly derived key.
    OPENSSL_cleanse(pbyKey, static_cast<size_t>(nKeySize));
    return Fail(function, "EVP_KDF_derive", KERNEL_ERR_FAILED);
  }
  return KERNEL_OK;
}

// The secret can have any positive length, since the derivation turns it into a fixed-size key
// block. Error codes of the SM4 step are passed on unchanged.
int32_t SM4EncryptByPin_CBC(const unsigned char* pbyPlainData, int32_t nPlainDataSize, const unsigned char* pbySecret,
                            int32_t nSecretSize, unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize) {
  return SM4CryptByPin(true, "SM4EncryptByPin_CBC", pbyPlainData, nPlainDataSize, pbySecret, nSecretSize,
                       ppbyEncryptedData, pnEncryptedDataSize);
}

int32_t SM4DecryptByPin_CBC(const unsigned char* pbyEncryptedData, int32_t nEncryptedDataSize,
                            const unsigned char* pbySecret, int32_t nSecretSize, unsigned char** ppbyPlainData,
                            int32_t* pnPlainDataSize) {
  return SM4CryptByPin(false, "SM4DecryptByPin_CBC", pbyEncryptedData, nEncryptedDataSize, pbySecret, nSecretSize,
                       ppbyPlainData, pnPlainDataSize);
}

// Hashes the data in one call and hands out a new buffer of the digest's size, for example 32
// bytes for KERNEL_HASH_SHA256. Empty data is valid and gives the digest of the empty message; a
// null pointer is accepted only with size 0.
int32_t CalculateDataHash(const unsigned char* pbyData, int32_t nDataSize, int32_t nHashType,
                          unsigned char** ppbyHash, int32_t* pnHashSize) {
  const char* function = "CalculateDataHash";
  if ((pbyData == nullptr && nDataSize != 0) || nDataSize < 0 || ppbyHash == nullptr || pnHashSize == nullptr) {
    return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  }
  const EVP_MD* md = DigestForType(nHashType);
  if (md == nullptr) return Fail(function, "Unsupported hash type", KERNEL_ERR_HASH_TYPE);
  int size = EVP_MD_get_size(md);
  if (size <= 0) return Fail(function, "EVP_MD_size", KERNEL_ERR_FAILED);
  OwnedBuffer digest;
  if (!digest.allocate(static_cast<size_t>(size))) return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
  LogStepSuccess(function, kAllocateStep);
  unsigned int written = 0;
  // Gives EVP_Digest a real address when the data pointer is null; with a length of 0 the byte is
  // not read.
  static const unsigned char kEmpty = 0;
  if (EVP_Digest(pbyData != nullptr ? pbyData : &kEmpty, static_cast<size_t>(nDataSize), digest.get(), &written, md,
                 nullptr) != 1) {
    return Fail(function, "EVP_Digest", KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, "EVP_Digest");
  *pnHashSize = static_cast<int32_t>(written);
  *ppbyHash = digest.release();
  return KERNEL_OK;
}

// Encrypts one block with a DER public key, and nPadding is handed to OpenSSL as it is. The
// padding limits the plaintext: a 2048-bit key has a 256-byte modulus, so PKCS#1 v1.5 padding
// leaves room for 245 bytes. Longer input is not split but fails with KERNEL_ERR_ENCRYPT.
int32_t RSA_Encrypt(const unsigned char* pbyPubKey, int32_t nPubKeySize, const unsigned char* pbyPlainData,
                    int32_t nPlainDataSize, unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize,
                    int32_t nPadding) {
  const char* function = "RSA_Encrypt";
  if (pbyPlainData == nullptr || nPlainDataSize <= 0) {
    return Fail(function, "Check pbyPlainData", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "Check pbyPlainData");
  if (ppbyEncryptedData == nullptr || pnEncryptedDataSize == nullptr) {
    return Fail(function, "Check ppbyEncryptedData", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "Check ppbyEncryptedData");
  // A missing key gets the same step name and code as one that does not parse, not
  // KERNEL_ERR_INVALID_PARAMETER as for the other arguments.
  if (pbyPubKey == nullptr || nPubKeySize <= 0) return Fail(function, "d2i_RSAPublicKey", KERNEL_ERR_FAILED);
  Pkey key = ParseRSAPublicKey(pbyPubKey, nPubKeySize);
  if (!key) return Fail(function, "d2i_RSAPublicKey", KERNEL_ERR_FAILED);
  LogStepSuccess(function, "d2i_RSAPublicKey");
  int modulusSize = EVP_PKEY_get_size(key.get());
  if (modulusSize <= 0) return Fail(function, "RSA_size", KERNEL_ERR_FAILED);
  LogStepSuccess(function, "RSA_size");
  OwnedBuffer out;
  if (!out.allocate(static_cast<size_t>(modulusSize))) return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
  LogStepSuccess(function, kAllocateStep);

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Holds the buffer's capacity going into EVP_PKEY_encrypt and the real ciphertext length coming
  // out, so it must start at the full size.
  size_t written = out.size();
  // The setup calls must run in this order, because the padding can only be set once the context
  // is initialised for encryption. The padding call reports failure as 0 or a negative number,
  // hence the test for <= 0.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), nPadding) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), out.get(), &written, pbyPlainData, static_cast<size_t>(nPlainDataSize)) != 1 ||
      written == 0) {
    return Fail(function, "RSA_public_encrypt", KERNEL_ERR_ENCRYPT);
  }
  LogStepSuccess(function, "RSA_public_encrypt");
  *pnEncryptedDataSize = static_cast<int32_t>(written);
  *ppbyEncryptedData = out.release();
  return KERNEL_OK;
}

// Hashes the data and checks the signature against that digest with PKCS#1 v1.5 padding. KERNEL_OK
// is the only result that means the signature matches. An unknown hash type and a mismatch both
// give KERNEL_ERR_BAD_SIGNATURE, while a key that does not parse gives KERNEL_ERR_FAILED.
int32_t RSA_VerifyFileSignature_PKCS1(const unsigned char* pbySrcData, int32_t nSrcDataSize,
                                      const unsigned char* pbyPubKey, int32_t nPubKeySize, int32_t nHashType,
                                      const unsigned char* pbySignature, int32_t nSignatureSize) {
  const char* function = "RSA_VerifyFileSignature_PKCS1";
  if (pbySrcData == nullptr || nSrcDataSize <= 0) {
    return Fail(function, "Check pbySrcData and nSrcDataSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "Check pbySrcData and nSrcDataSize");
  if (pbyPubKey == nullptr || nPubKeySize <= 0) {
    return Fail(function, "Check pbyPubKey and nPubKeySize", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "Check pbyPubKey and nPubKeySize");
  if (pbySignature == nullptr || nSignatureSize <= 0) {
    return Fail(function, "Check pbySignature and nSignatureSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "Check pbySignature and nSignatureSize");
  const EVP_MD* md = DigestForType(nHashType);
  if (md == nullptr) return Fail(function, "Unsupported hash type", KERNEL_ERR_BAD_SIGNATURE);
  // The key is parsed before hashing, so a bad key is rejected without reading through the data,
  // and no digest buffer exists yet that this exit would have to free.
  Pkey key = ParseRSAPublicKey(pbyPubKey, nPubKeySize);
  if (!key) return Fail(function, "d2i_RSAPublicKey", KERNEL_ERR_FAILED);
  LogStepSuccess(function, "d2i_RSAPublicKey");

  unsigned char* digest = nullptr;
  int32_t digestSize = 0;
  int32_t rc = CalculateDataHash(pbySrcData, nSrcDataSize, nHashType, &digest, &digestSize);
  if (rc != KERNEL_OK) return Fail(function, "CalculateDataHash", rc);
  LogStepSuccess(function, "CalculateDataHash");

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for errors, so
  // only == 1 counts. Setting the digest type makes OpenSSL also check the hash algorithm named
  // inside the signature and expect a digest of that length.
  bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
                  EVP_PKEY_verify(ctx.get(), pbySignature, static_cast<size_t>(nSignatureSize), digest,
                                  static_cast<size_t>(digestSize)) == 1;
  // The digest is held by a raw pointer, so it is freed here, before the result is tested, to
  // cover both exits.
  CryptoKernelFree(digest, digestSize);
  if (!verified) return Fail(function, "RSA_verify", KERNEL_ERR_BAD_SIGNATURE);
  LogStepSuccess(function, "RSA_verify");
  return KERNEL_OK;
}

// Fills the caller's buffer with random bytes. With bNonZero set, each byte ends up between 1 and
// 255. If drawing fails, the whole buffer is cleared, so partial output cannot be mistaken for
// random data.
int32_t GenRandomData(unsigned char* pbyRandomData, int32_t nRandomDataSize, bool bNonZero) {
  const char* function = "GenRandomData";
  if (pbyRandomData == nullptr) return Fail(function, "Check pbyRandomData", KERNEL_ERR_INVALID_PARAMETER);
  LogStepSuccess(function, "Check pbyRandomData");
  if (nRandomDataSize <= 0) return Fail(function, "Check nRandomDataSize", KERNEL_ERR_INVALID_PARAMETER);
  LogStepSuccess(function, "Check nRandomDataSize");
  if (RAND_status() != 1) return Fail(function, "RAND_status", KERNEL_ERR_FAILED);
  LogStepSuccess(function, "RAND_status");
  if (RAND_bytes(pbyRandomData, nRandomDataSize) != 1) {
    OPENSSL_cleanse(pbyRandomData, static_cast<size_t>(nRandomDataSize));
    return Fail(function, "RAND_bytes", KERNEL_ERR_INVALID_PARAMETER);
  }
  LogStepSuccess(function, "RAND_bytes");
  if (!bNonZero) return KERNEL_OK;
  // Each zero byte is drawn again until it is not zero; a generator that keeps
  // answering zeros is broken and the call fails.
  for (int32_t i = 0; i < nRandomDataSize; ++i) {
    // Only the zero byte itself is replaced, so its neighbours keep their values. About one byte
    // in 256 needs this; the call gives up after 64 redraws of the same byte have all been zero.
    for (int attempt = 0; pbyRandomData[i] == 0; ++attempt) {
      if (attempt == 64 || RAND_bytes(pbyRandomData + i, 1) != 1) {
        OPENSSL_cleanse(pbyRandomData, static_cast<size_t>(nRandomDataSize));
        return Fail(function, "RAND_bytes for non-zero bytes", KERNEL_ERR_FAILED);
      }
    }
  }
  LogStepSuccess(function, "RAND_bytes for non-zero bytes");
  return KERNEL_OK;
}

// ---------------------------------------------------------------------------
// ASN.1 reader. Every read is checked against the input's last offset.

int32_t GetASN1ValueLengthEx(const unsigned char* pbyData, int32_t nLastOffset, int32_t nPosition,
                             int32_t* pnValueLength, int32_t* pnLengthFieldSize, bool* pbIndefinite) {
  const char* function = "GetASN1ValueLengthEx";
  if (pbyData == nullptr || pnValueLength == nullptr || pnLengthFieldSize == nullptr || pbIndefinite == nullptr ||
      nPosition < 0 || nPosition > nLastOffset) {
    return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  }
  unsigned char first = pbyData[nPosition];
  if (first < 0x80) {
    *pnValueLength = first;
    *pnLengthFieldSize = 1;
    *pbIndefinite = false;
    return KERNEL_OK;
  }
  // 0x80 means the length is not stated and the value ends at a marker of two zero bytes. The -1
  // is a placeholder until ParseNodeEx has found that marker.
  if (first == 0x80) {
    *pnValueLength = -1;
    *pnLengthFieldSize = 1;
    *pbIndefinite = true;
    return KERNEL_OK;
  }
  // In the long form the low seven bits count the length bytes that follow. For 82 01 00 the count
  // is 2, the length is 1 * 256 + 0 = 256 and the field takes 3 bytes.
  int32_t count = first & 0x7F;
  // More than four length bytes cannot describe a value inside this input.
  if (count > 4 || count > nLastOffset - nPosition) return Fail(function, "Check length bytes", KERNEL_ERR_FAILED);
  uint64_t length = 0;
  for (int32_t i = 1; i <= count; ++i) length = (length << 8) | pbyData[nPosition + i];
  // Four bytes can reach 4294967295, which the 64-bit sum holds without overflow, so values too
  // large for int32_t are caught here before the cast.
  if (length > static_cast<uint64_t>(INT32_MAX)) return Fail(function, "Check length bytes", KERNEL_ERR_FAILED);
  *pnValueLength = static_cast<int32_t>(length);
  *pnLengthFieldSize = 1 + count;
  *pbIndefinite = false;
  return KERNEL_OK;
}

// Reads one tag and length at nPosition into the node, whose pbyData and nLastOffset must already
// be set; children are left to ParseNodeEx. For 30 06 02 01 05 02 01 07 at position 0 the value
// offset is 2, the value length 6, the total length 8 and the last value offset 7. Tags are taken
// as a single byte.
int32_t ParseASN1TLVEx(ASN1Node* node, int32_t nPosition, int32_t* pnValueLastOffset) {
  const char* function = "ParseASN1TLVEx";
  if (node == nullptr || node->pbyData == nullptr || pnValueLastOffset == nullptr || nPosition < 0 ||
      nPosition >= node->nLastOffset) {
    // A tag needs at least its length byte after it.
    return Fail(function, "Check parameter", KERNEL_ERR_INVALID_PARAMETER);
  }
  node->byTag = node->pbyData[nPosition];
  int32_t valueLength = 0;
  int32_t fieldSize = 0;
  bool indefinite = false;
  int32_t rc = GetASN1ValueLengthEx(node->pbyData, node->nLastOffset, nPosition + 1, &valueLength, &fieldSize,
                                    &indefinite);
  if (rc != KERNEL_OK) return Fail(function, "GetASN1ValueLengthEx", KERNEL_ERR_FAILED);
  node->nLengthFieldSize = fieldSize;
  node->nValueOffset = nPosition + 1 + fieldSize;
  node->bIndefinite = indefinite;
  // The end is not known yet, so both lengths stay -1 until ParseNodeEx replaces them. Code that
  // uses the lengths must run after that.
  if (indefinite) {
    node->nValueLength = -1;
    node->nTotalLength = -1;
    *pnValueLastOffset = -1;
    return KERNEL_OK;
  }
  // The value must end inside the input (it may be empty and end right at its end).
  int64_t valueEnd = static_cast<int64_t>(node->nValueOffset) + valueLength;
  if (valueEnd > static_cast<int64_t>(node->nLastOffset) + 1) {
    return Fail(function, "Check value length", KERNEL_ERR_FAILED);
  }
  node->nValueLength = valueLength;
  // This sum fits in int32_t only because the check above has already tied the value's end to the
  // input's size.
  node->nTotalLength = 1 + fieldSize + valueLength;
  *pnValueLastOffset = static_cast<int32_t>(valueEnd - 1);
  return KERNEL_OK;
}

namespace {

// Decides whether ParseNodeEx treats the value as plain bytes or as a list of children. Tags such
// as 0x02 and 0x04 are plain; 0x30 and 0xA0 are descended into.
bool IsPrimitiveTag(unsigned char tag) { return tag < 0x20 || (tag >= 0x80 && tag <= 0x8F); }

// The bounds test comes first and covers both bytes, so a position at or past the last byte gives
// false without being read. The 64-bit position keeps pos + 1 from overflowing.
bool EndOfContentsAt(const ASN1Node* node, int64_t pos) {
  return pos + 1 <= node->nLastOffset && node->pbyData[pos] == 0 && node->pbyData[pos + 1] == 0;
}

}  // namespace

// Completes a node whose header ParseASN1TLVEx has read: it finds the end of indefinite values and
// builds the children recursively. *pnNodeCount is shared by the whole tree, so its limit bounds
// the recursion depth as well as the memory used. After a failure the node may hold some children,
// and they are freed together with it.
int32_t ParseNodeEx(ASN1Node* node, int32_t* pnNodeCount) {
  const char* function = "ParseNodeEx";
  if (node == nullptr || pnNodeCount == nullptr) return Fail(function, "Check parameter", KERNEL_ERR_FAILED);
  if (IsPrimitiveTag(node->byTag)) {
    if (!node->bIndefinite) return KERNEL_OK;
    // The value runs up to and including the first two consecutive zero bytes.
    for (int64_t pos = node->nValueOffset; pos + 1 <= node->nLastOffset; ++pos) {
      if (EndOfContentsAt(node, pos)) {
        // The two marker bytes count as part of the value. For 04 80 41 42 00 00 the value starts
        // at 2 and the marker is at 4, so the value length is 4 - 2 + 2 = 4 and the total length 1
        // + 1 + 4 = 6.
        node->nValueLength = static_cast<int32_t>(pos - node->nValueOffset + 2);
        node->nTotalLength = 1 + node->nLengthFieldSize + node->nValueLength;
        return KERNEL_OK;
      }
    }
    return Fail(function, "Find end of indefinite value", KERNEL_ERR_FAILED);
  }

  // Counts the value bytes covered by finished children. In 30 06 02 01 05 02 01 07 the children
  // start at offsets 2 and 5 and take 3 bytes each, so it goes 0, 3, 6 and the loop stops at the
  // value length of 6.
  int64_t consumed = 0;
  for (;;) {
    int64_t pos = static_cast<int64_t>(node->nValueOffset) + consumed;
    if (node->bIndefinite) {
      // The marker is looked for before a child is parsed; otherwise 00 00 would be read as an
      // element with tag 0 and no content.
      if (EndOfContentsAt(node, pos)) {
        node->nValueLength = static_cast<int32_t>(consumed + 2);
        node->nTotalLength = 1 + node->nLengthFieldSize + node->nValueLength;
        return KERNEL_OK;
      }
      if (pos > node->nLastOffset) return Fail(function, "Find end of indefinite value", KERNEL_ERR_FAILED);
    } else if (consumed >= node->nValueLength) {
      return KERNEL_OK;
    }
    if (*pnNodeCount >= kASN1MaxNodes) return Fail(function, "Check node count", KERNEL_ERR_FAILED);
    auto child = std::make_unique<ASN1Node>();
    child->pbyData = node->pbyData;
    // The child gets the end of the whole input as its limit, not the end of its parent, which may
    // be unknown. That is why its length is compared with the parent's further down.
    child->nLastOffset = node->nLastOffset;
    // A plain back pointer without ownership. It stays valid when child is moved into vetNodes,
    // because the move transfers the unique_ptr and leaves the nodes where they are.
    child->pParent = node;
    int32_t valueLast = 0;
    if (pos > INT32_MAX || ParseASN1TLVEx(child.get(), static_cast<int32_t>(pos), &valueLast) != KERNEL_OK) {
      return Fail(function, "ParseASN1TLVEx", KERNEL_ERR_FAILED);
    }
    ++*pnNodeCount;
    // Must run before nTotalLength is used, because a child of indefinite length holds -1 there
    // until its own end has been found.
    if (ParseNodeEx(child.get(), pnNodeCount) != KERNEL_OK) return KERNEL_ERR_FAILED;
    consumed += child->nTotalLength;
    // Catches a child that fits the input but runs past its parent: in 30 03 02 02 01 01 the child
    // takes 4 bytes where the parent has only 3.
    if (!node->bIndefinite && consumed > node->nValueLength) {
      return Fail(function, "Check children length", KERNEL_ERR_FAILED);
    }
    node->vetNodes.push_back(std::move(child));
  }
}

// Parses the element at the start of the data into a tree. The nodes point into pbyData instead of
// copying it, so the input must stay unchanged and alive as long as the tree is used. *ppRoot is
// set only on success.
int32_t DecodeASN1MemoryEx(const unsigned char* pbyData, int32_t nDataSize, ASN1Node** ppRoot) {
  const char* function = "DecodeASN1MemoryEx";
  if (pbyData == nullptr || nDataSize <= 0 || ppRoot == nullptr) {
    return Fail(function, "Check parameter", KERNEL_ERR_FAILED);
  }
  auto root = std::make_unique<ASN1Node>();
  root->pbyData = pbyData;
  root->nLastOffset = nDataSize - 1;
  int32_t valueLast = 0;
  if (ParseASN1TLVEx(root.get(), 0, &valueLast) != KERNEL_OK) {
    return Fail(function, "ParseASN1TLVEx", KERNEL_ERR_FAILED);
  }
  // Starts at 1 because the root counts towards the node limit too.
  int32_t count = 1;
  if (ParseNodeEx(root.get(), &count) != KERNEL_OK) return Fail(function, "ParseNodeEx", KERNEL_ERR_FAILED);
  *ppRoot = root.release();
  return KERNEL_OK;
}

// Deleting the root also deletes the nodes below it, since each parent owns its children. It must
// not be called on a child, and the parsed input bytes are not touched. A null root does nothing.
void FreeASN1Node(ASN1Node* root) { delete root; }

// ---------------------------------------------------------------------------
// SM2

namespace {

constexpr int32_t kSM2CoordinateSize = 32;

// Copies an unsigned big-endian value into a 32-byte field: right-aligned with
// zeros in front, keeping the last 32 bytes of a longer value.
void CopyCoordinate(const ASN1Node& node, unsigned char* out) {
  // Clearing the field first supplies the zeros in front of a short value: a 31-byte value is
  // copied to offset 1 and byte 0 stays 0.
  memset(out, 0, kSM2CoordinateSize);
  int32_t length = node.nValueLength;
  const unsigned char* value = node.pbyData + node.nValueOffset;
  if (length > kSM2CoordinateSize) {
    // A DER INTEGER gets a leading 00 when its top bit is set, so a 32-byte coordinate often
    // arrives as 33 bytes; skipping 33 - 32 = 1 byte drops that sign byte.
    value += length - kSM2CoordinateSize;
    length = kSM2CoordinateSize;
  }
  if (length > 0) memcpy(out + (kSM2CoordinateSize - length), value, static_cast<size_t>(length));
}

}  // namespace

// Splits a SEQUENCE of two INTEGERs, used for a public key's x and y or for the two halves of a
// signature, into two fixed 32-byte buffers. The caller frees both with CryptoKernelFree.
int32_t Decode_SM2PubKeyorSignature(const unsigned char* pbyPubKeyorSignature, int32_t nPubKeyorSignatureSize,
                                    unsigned char** ppbyFirst, int32_t* pnFirstSize, unsigned char** ppbySecond,
                                    int32_t* pnSecondSize) {
  const char* function = "Decode_SM2PubKeyorSignature";
  // The headers take 2 + 2 + 2 = 6 bytes, so the accepted range leaves 60 to 66 bytes for both
  // numbers together; two 33-byte values with sign bytes give the upper limit of 72.
  if (pbyPubKeyorSignature == nullptr || nPubKeyorSignatureSize < 66 || nPubKeyorSignatureSize > 72 ||
      ppbyFirst == nullptr || pnFirstSize == nullptr || ppbySecond == nullptr || pnSecondSize == nullptr) {
    return Fail(function, "Check nPubKeyorSignatureSize and nPubKeyorSignatureSize", KERNEL_ERR_FAILED);
  }
  ASN1Node* rawRoot = nullptr;
  if (DecodeASN1MemoryEx(pbyPubKeyorSignature, nPubKeyorSignatureSize, &rawRoot) != KERNEL_OK) {
    return Fail(function, "DecodeASN1MemoryEx", KERNEL_ERR_FAILED);
  }
  // Takes over the tree so every exit below frees it.
  std::unique_ptr<ASN1Node> root(rawRoot);
  if (root->vetNodes.size() != 2) return Fail(function, "Check vetNodes size is 2", KERNEL_ERR_FAILED);
  OwnedBuffer first;
  OwnedBuffer second;
  // Both buffers are obtained before any output is written, so the caller gets either two results
  // or none.
  if (!first.allocate(kSM2CoordinateSize) || !second.allocate(kSM2CoordinateSize)) {
    return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
  }
  LogStepSuccess(function, kAllocateStep);
  CopyCoordinate(*root->vetNodes[0], first.get());
  CopyCoordinate(*root->vetNodes[1], second.get());
  *pnFirstSize = kSM2CoordinateSize;
  *pnSecondSize = kSM2CoordinateSize;
  *ppbyFirst = first.release();
  *ppbySecond = second.release();
  return KERNEL_OK;
}

// Takes the public key in the DER form that Decode_SM2PubKeyorSignature reads and returns a
// ciphertext 96 bytes longer than the plaintext. The plaintext limit leaves 256 bytes of headroom
// so that the output size still fits in int32_t.
int32_t SM2_Encrypt(const unsigned char* pbyPubKey, int32_t nPubKeySize, const unsigned char* pbyPlainData,
                    int32_t nPlainDataSize, unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize) {
  const char* function = "SM2_Encrypt";
  if (pbyPubKey == nullptr || nPubKeySize <= 0) {
    return Fail(function, "Check pbyPubKey and nPubKeySize", KERNEL_ERR_INVALID_PARAMETER);
  }
  if (nPubKeySize < 66 || nPubKeySize > 72) return Fail(function, "Check nPubKeySize", KERNEL_ERR_INVALID_PARAMETER);
  if (pbyPlainData == nullptr || nPlainDataSize <= 0 || nPlainDataSize > INT32_MAX - 256) {
    return Fail(function, "Check pbyPlainData and nPlainDataSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  if (ppbyEncryptedData == nullptr || pnEncryptedDataSize == nullptr) {
    return Fail(function, "Check ppbyEncryptedData and pnEncryptedDataSize", KERNEL_ERR_INVALID_PARAMETER);
  }
  unsigned char* x = nullptr;
  unsigned char* y = nullptr;
  int32_t xSize = 0;
  int32_t ySize = 0;
  if (Decode_SM2PubKeyorSignature(pbyPubKey, nPubKeySize, &x, &xSize, &y, &ySize) != KERNEL_OK) {
    return Fail(function, "Decode_SM2PubKeyorSignature", KERNEL_ERR_FAILED);
  }
  // Uncompressed point: 04 || x || y.
  unsigned char point[1 + 2 * kSM2CoordinateSize];
  point[0] = 0x04;
  memcpy(point + 1, x, kSM2CoordinateSize);
  memcpy(point + 1 + kSM2CoordinateSize, y, kSM2CoordinateSize);
  // The coordinates now live in point, so the heap copies are released before the first exit that
  // could leak them.
  CryptoKernelFree(x, xSize);
  CryptoKernelFree(y, ySize);

  PkeyCtx importCtx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* rawKey = nullptr;
  if (!importCtx || EVP_PKEY_fromdata_init(importCtx.get()) != 1 ||
      EVP_PKEY_fromdata(importCtx.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fail(function, "_SM2_Bytes2BN", KERNEL_ERR_FAILED);
  }
  Pkey key(rawKey);
  LogStepSuccess(function, "_SM2_Bytes2BN");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Explicitly checks the imported point before anything is encrypted to it; a failure gives
  // KERNEL_ERR_ENCRYPT, while a key that cannot be imported gives KERNEL_ERR_FAILED.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    return Fail(function, "_SM2_point_is_on_curve", KERNEL_ERR_ENCRYPT);
  }
  LogStepSuccess(function, "_SM2_point_is_on_curve");

  // The library answers SEQUENCE { x1 INTEGER, y1 INTEGER, C3 OCTET STRING,
  // C2 OCTET STRING }; the output is the raw x1 || y1 || C3 || C2.
  for (int attempt = 0; attempt < 16; ++attempt) {
    size_t derSize = 0;
    // With a null output the call only reports how much room is needed. This is an upper bound,
    // since the two INTEGERs vary in length; the second call replaces derSize with the real
    // length, and that is what gets parsed.
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derSize, pbyPlainData, static_cast<size_t>(nPlainDataSize)) != 1 ||
        derSize > static_cast<size_t>(INT32_MAX)) {
      return Fail(function, "_SM2_encrypt_v2", KERNEL_ERR_ENCRYPT);
    }
    OwnedBuffer der;
    if (!der.allocate(derSize)) return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
    if (EVP_PKEY_encrypt(ctx.get(), der.get(), &derSize, pbyPlainData, static_cast<size_t>(nPlainDataSize)) != 1) {
      return Fail(function, "_SM2_encrypt_v2", KERNEL_ERR_ENCRYPT);
    }
    ASN1Node* rawRoot = nullptr;
    if (DecodeASN1MemoryEx(der.get(), static_cast<int32_t>(derSize), &rawRoot) != KERNEL_OK) {
      return Fail(function, "_SM2_encrypt_v2", KERNEL_ERR_ENCRYPT);
    }
    std::unique_ptr<ASN1Node> root(rawRoot);
    // C3 is an SM3 digest of 32 bytes, the same length as a coordinate, and C2 is as long as the
    // message. The copies below rely on these checks for their fixed lengths.
    if (root->vetNodes.size() != 4 || root->vetNodes[2]->nValueLength != kSM2CoordinateSize ||
        root->vetNodes[3]->nValueLength != nPlainDataSize) {
      return Fail(function, "_SM2_encrypt_v2", KERNEL_ERR_ENCRYPT);
    }
    const ASN1Node& c2 = *root->vetNodes[3];
    // A key stream of zeros would leave the message as it is: draw again.
    if (CRYPTO_memcmp(c2.pbyData + c2.nValueOffset, pbyPlainData, static_cast<size_t>(nPlainDataSize)) == 0) {
      // Short messages make this likely enough to matter: a one-byte key stream is zero about once
      // in 256 draws. The next round encrypts again with a fresh random value, and der and root
      // are released on the way.
      continue;
    }
    OwnedBuffer out;
    // For a 10-byte message this is 3 * 32 + 10 = 106 bytes, with x1 at 0, y1 at 32, C3 at 64 and
    // C2 at 96.
    size_t outSize = 3 * kSM2CoordinateSize + static_cast<size_t>(nPlainDataSize);
    if (!out.allocate(outSize)) return Fail(function, kAllocateStep, KERNEL_ERR_FAILED);
    LogStepSuccess(function, kAllocateStep);
    // x1 and y1 go through CopyCoordinate because their INTEGER encodings may be shorter or longer
    // than 32 bytes, while the raw layout needs fixed positions.
    CopyCoordinate(*root->vetNodes[0], out.get());
    CopyCoordinate(*root->vetNodes[1], out.get() + kSM2CoordinateSize);
    memcpy(out.get() + 2 * kSM2CoordinateSize, root->vetNodes[2]->pbyData + root->vetNodes[2]->nValueOffset,
           kSM2CoordinateSize);
    memcpy(out.get() + 3 * kSM2CoordinateSize, c2.pbyData + c2.nValueOffset, static_cast<size_t>(nPlainDataSize));
    LogStepSuccess(function, "_SM2_encrypt_v2");
    *pnEncryptedDataSize = static_cast<int32_t>(outSize);
    *ppbyEncryptedData = out.release();
    return KERNEL_OK;
  }
  // Reached only when all 16 attempts produced a C2 equal to the plaintext.
  return Fail(function, "_SM2_encrypt_v2", KERNEL_ERR_ENCRYPT);
}
