// AES block cipher (128, 192 and 256-bit keys) and the ECB buffer helpers used
// by the protocol's AES envelope and the opener of stored enciphered texts.
// Both run on OpenSSL's EVP interface (ECB, no padding).
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

// One key, set up once per direction (at the first block of that direction);
// blocks are enciphered one at a time (no chaining lives in the class).
class CAes {
public:
    // keyLength: 16, 24 or 32 bytes. Any other length is taken as 16 (the
    // missing key bytes are 0); IsValid() tells whether the length was one of
    // the three.
    CAes(int keyLength, const uint8_t* key);
    virtual ~CAes();

    CAes(const CAes&) = delete;
    CAes& operator=(const CAes&) = delete;

    bool IsValid() const { return m_bValid; }
    // in and out may be the same block. False (and a zeroed out) only when the
    // cipher library could not set up the key.
    bool EncryptBlock(const uint8_t in[16], uint8_t out[16]);
    bool DecryptBlock(const uint8_t in[16], uint8_t out[16]);

private:
    // The keyed context of one direction, made at its first use (null when
    // the cipher library refuses).
    evp_cipher_ctx_st* Context(bool encrypt);

    bool m_bValid = false;
    int m_nKeyBytes = 16;
    uint8_t m_Key[32] = {0};                  // wiped by the destructor
    evp_cipher_ctx_st* m_pEncrypt = nullptr;  // keyed contexts, made at first use
    evp_cipher_ctx_st* m_pDecrypt = nullptr;
};

// Results of the buffer helpers.
constexpr int AES_OK = 0;
constexpr int AES_ERR_OUTPUT_SIZE = -1;  // the output cannot hold the next block
constexpr int AES_ERR_INPUT = -2;        // null pointers, or a cipher text that is not whole blocks
constexpr int AES_ERR_MEMORY = -3;       // working memory could not be allocated
constexpr int AES_ERR_CIPHER = -4;       // the cipher library could not set up the key

// AES-128 ECB. Key: the first 16 characters of keyText, zero-padded. length 0
// takes the NUL-ended length of data. The last block is padded with zero bytes.
// *ioSize: in the output size, out the bytes written (16 x blocks). Returns
// AES_OK, or AES_ERR_OUTPUT_SIZE when the output is too small for every block
// (the blocks that fit are written and counted). The key is set up once per
// call; out may be data itself.
int AesEncryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize);
// The inverse, block by block; length is the cipher text's length and must be
// a multiple of 16 (0 gives no block). The zero padding stays in the output.
int AesDecryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize);
// Hex text to bytes, then AesDecryptBuffer.
int AesDecryptHexText(const char* keyText, const char* hexText, uint8_t* out, uint32_t* ioSize);

// Every pair of characters becomes one byte; a last odd character is ignored.
// Non-hexadecimal characters count as 0. *outLength = strlen(text) / 2.
void HexTextToBytes(const char* text, uint8_t* out, uint32_t* outLength);
uint8_t HexPairToByte(char high, char low);
