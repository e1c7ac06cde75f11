// The keyboard's crypto kernel: SM4-CBC, the SM3 key derivation, digests, RSA
// public-key encryption and PKCS#1 v1.5 verification on DER keys, random bytes,
// a small ASN.1 reader and SM2 public-key encryption.
//
// Every function returns a 32-bit code (KernelDefs.h), 0 for success. Output
// buffers are allocated by the kernel and belong to the caller, who releases
// them with CryptoKernelFree; nothing is handed out on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "keyboard/CryptoKernel/Src/KernelDefs.h"

// SM4 in CBC mode with PKCS#7 padding under a 32-byte key block (IV, then key).
// The ciphertext buffer holds (size / 16) * 16 + 16 bytes.
int32_t SM4_Encrypt_CBC(const unsigned char* pbyPlainData, int32_t nPlainDataSize,
                        const unsigned char* pbyKeyBlock, unsigned char** ppbyEncryptedData,
                        int32_t* pnEncryptedDataSize);
// The plain-text buffer holds size + 16 bytes; the out size is the plain length.
int32_t SM4_Decrypt_CBC(const unsigned char* pbyEncryptedData, int32_t nEncryptedDataSize,
                        const unsigned char* pbyKeyBlock, unsigned char** ppbyPlainData,
                        int32_t* pnPlainDataSize);

// The key derivation over SM3 (X9.63 without shared information): the
// concatenation of SM3(secret || counter) for counter 1, 2, ... (32-bit
// big-endian), cut to nKeySize bytes.
int32_t SM3_KDF(const unsigned char* pbySecret, int32_t nSecretSize, unsigned char* pbyKey,
                int32_t nKeySize);

// SM4-CBC under the key block derived from a secret with SM3_KDF.
int32_t SM4EncryptByPin_CBC(const unsigned char* pbyPlainData, int32_t nPlainDataSize,
                            const unsigned char* pbySecret, int32_t nSecretSize,
                            unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize);
int32_t SM4DecryptByPin_CBC(const unsigned char* pbyEncryptedData, int32_t nEncryptedDataSize,
                            const unsigned char* pbySecret, int32_t nSecretSize,
                            unsigned char** ppbyPlainData, int32_t* pnPlainDataSize);

// One-shot digest of the given type (KernelHashType).
int32_t CalculateDataHash(const unsigned char* pbyData, int32_t nDataSize, int32_t nHashType,
                          unsigned char** ppbyHash, int32_t* pnHashSize);

// RSA public-key encryption of the whole input under a DER RSAPublicKey with the
// library's padding mode (RSA_NO_PADDING, RSA_PKCS1_PADDING, ...). The output
// is as long as the modulus.
int32_t RSA_Encrypt(const unsigned char* pbyPubKey, int32_t nPubKeySize, const unsigned char* pbyPlainData,
                    int32_t nPlainDataSize, unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize,
                    int32_t nPadding);

// Verifies a PKCS#1 v1.5 signature over the digest (of the given type) of the
// data under a DER RSAPublicKey; 0 when it verifies.
int32_t RSA_VerifyFileSignature_PKCS1(const unsigned char* pbySrcData, int32_t nSrcDataSize,
                                      const unsigned char* pbyPubKey, int32_t nPubKeySize,
                                      int32_t nHashType, const unsigned char* pbySignature,
                                      int32_t nSignatureSize);

// Fills the caller's buffer from the library's random generator; with bNonZero
// every zero byte is drawn again from the same generator.
int32_t GenRandomData(unsigned char* pbyRandomData, int32_t nRandomDataSize, bool bNonZero);

// One node of a decoded ASN.1 (BER/DER) tree. A node owns its children.
struct ASN1Node {
  const unsigned char* pbyData = nullptr;  // the input
  int32_t nValueOffset = 0;                // offset of the value
  unsigned char byTag = 0;
  int32_t nLengthFieldSize = 0;  // 1 for the short form and an indefinite length, 1 + n for n length bytes
  int32_t nValueLength = -1;     // -1 while indefinite
  int32_t nTotalLength = -1;     // tag + length field + value; -1 while indefinite
  int32_t nLastOffset = -1;      // last valid offset of the input
  bool bIndefinite = false;
  ASN1Node* pParent = nullptr;
  std::vector<std::unique_ptr<ASN1Node>> vetNodes;
};

// Most nodes one tree may hold.
constexpr int32_t kASN1MaxNodes = 255;

// Reads the length field at nPosition: the value length (-1 when indefinite),
// the size of the length field and the indefinite flag.
int32_t GetASN1ValueLengthEx(const unsigned char* pbyData, int32_t nLastOffset, int32_t nPosition,
                             int32_t* pnValueLength, int32_t* pnLengthFieldSize, bool* pbIndefinite);
// Reads the tag and length at nPosition into node; *pnValueLastOffset gets the
// value's last offset (-1 when indefinite).
int32_t ParseASN1TLVEx(ASN1Node* node, int32_t nPosition, int32_t* pnValueLastOffset);
// Expands node: resolves indefinite lengths and reads the children of
// constructed nodes, recursively. *pnNodeCount counts the tree's nodes.
int32_t ParseNodeEx(ASN1Node* node, int32_t* pnNodeCount);
// Decodes the element at offset 0 of a memory buffer. The buffer must outlive
// the tree; release the root with FreeASN1Node.
int32_t DecodeASN1MemoryEx(const unsigned char* pbyData, int32_t nDataSize, ASN1Node** ppRoot);
void FreeASN1Node(ASN1Node* root);

// Splits a DER SEQUENCE of two values (an SM2 public key x, y or a signature
// r, s; 66 to 72 bytes) into two 32-byte big-endian buffers.
int32_t Decode_SM2PubKeyorSignature(const unsigned char* pbyPubKeyorSignature, int32_t nPubKeyorSignatureSize,
                                    unsigned char** ppbyFirst, int32_t* pnFirstSize, unsigned char** ppbySecond,
                                    int32_t* pnSecondSize);

// SM2 public-key encryption with SM3; the output is x1 || y1 || C3 || C2
// (96 + plain size bytes). The key is a DER SEQUENCE of the coordinates x and y.
int32_t SM2_Encrypt(const unsigned char* pbyPubKey, int32_t nPubKeySize, const unsigned char* pbyPlainData,
                    int32_t nPlainDataSize, unsigned char** ppbyEncryptedData, int32_t* pnEncryptedDataSize);
