/*
 * Runs AES in ECB mode through OpenSSL, without padding. CAes keeps one lazily made context per
 * direction for single blocks, while the buffer functions go through RunBlocks, which uses a
 * per-thread AES-128 context keyed again on each call. Hex text is turned into bytes first and
 * then takes the same decrypt path. The caller's size variable holds the room on entry and the
 * bytes written on return.
 */
#include "coresdk/core/runtime/Aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// The three ECB ciphers, fetched once for the process (a fetch per call costs
// more than the cipher itself on short buffers).
class EcbCiphers {
public:
    // The static is built on first use, and the language makes that happen once even with several
    // threads. A length other than 24 or 32 gets AES-128. The result is null if the fetch failed,
    // so callers must check it.
    static const EVP_CIPHER* ForKeyLength(int keyBytes)
    {
        static const EcbCiphers ciphers;
        switch (keyBytes) {
        case 24: return ciphers.m_p192;
        case 32: return ciphers.m_p256;
        default: return ciphers.m_p128;
        }
    }

    EcbCiphers(const EcbCiphers&) = delete;
    EcbCiphers& operator=(const EcbCiphers&) = delete;

private:
    EcbCiphers()
        : m_p128(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
          m_p192(EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr)),
          m_p256(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr))
    {
    }
    ~EcbCiphers()
    {
        EVP_CIPHER_free(m_p128);
        EVP_CIPHER_free(m_p192);
        EVP_CIPHER_free(m_p256);
    }

    EVP_CIPHER* m_p128;
    EVP_CIPHER* m_p192;
    EVP_CIPHER* m_p256;
};

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A context keyed for one direction, without padding; null on failure.
CtxPtr NewEcbContext(int keyBytes, const uint8_t* key, bool encrypt)
{
    const EVP_CIPHER* cipher = EcbCiphers::ForKeyLength(keyBytes);
    if (cipher == nullptr) return nullptr;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    // ECB takes no IV, hence the null. With padding left on, decryption would hold back the last
    // block and encryption would add one, and the checks for equal input and output sizes would
    // fail.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return nullptr;
    return ctx;
}

// The buffer helpers' AES-128 context, one per thread: made once, then only
// re-keyed for each call, so a call allocates nothing (the receive path
// deciphers every encrypted packet through here). Freed, key schedule wiped,
// when the thread ends.
EVP_CIPHER_CTX* ThreadEcb128Context(const uint8_t key[16], bool encrypt)
{
    thread_local CtxPtr tls;
    // If creation fails tls stays empty, so the thread's next call tries again.
    if (!tls) {
        tls = NewEcbContext(16, key, encrypt);
        return tls.get();
    }
    // A null cipher keeps the one already set and changes only key and direction.
    if (EVP_CipherInit_ex2(tls.get(), nullptr, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(tls.get(), 0) != 1) {
        // A context that failed to take its key is thrown away, so the next call starts with a new
        // one.
        tls.reset();
        return nullptr;
    }
    return tls.get();
}

// Whole blocks through a keyed context: in and out are the same or apart.
bool UpdateBlocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t bytes)
{
    // 2^30 fits in an int and is a multiple of 16, so each step ends on a block boundary.
    constexpr size_t kStep = size_t{1} << 30;  // EVP counts in int
    while (bytes > 0) {
        const size_t n = bytes < kStep ? bytes : kStep;
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 || written != static_cast<int>(n))
            return false;
        in += n;
        out += n;
        bytes -= n;
    }
    return true;
}

}  // namespace

// A wrong length is recorded in m_bValid but still gives a 16-byte key: length 20 takes the first
// 16 bytes, length 10 copies 10, and a negative length copies none.
CAes::CAes(int keyLength, const uint8_t* key)
{
    m_bValid = keyLength == 16 || keyLength == 24 || keyLength == 32;
    m_nKeyBytes = m_bValid ? keyLength : 16;
    const int given = keyLength > m_nKeyBytes ? m_nKeyBytes : (keyLength < 0 ? 0 : keyLength);
    if (key != nullptr && given > 0) std::memcpy(m_Key, key, static_cast<size_t>(given));
}

CAes::~CAes()
{
    // Freeing a context also wipes its key schedule.
    EVP_CIPHER_CTX_free(m_pEncrypt);
    EVP_CIPHER_CTX_free(m_pDecrypt);
    OPENSSL_cleanse(m_Key, sizeof(m_Key));
}

evp_cipher_ctx_st* CAes::Context(bool encrypt)
{
    evp_cipher_ctx_st*& ctx = encrypt ? m_pEncrypt : m_pDecrypt;
    // release() hands the context to the member, and the destructor frees it. After a failure the
    // member stays null and the next call tries again.
    if (ctx == nullptr) ctx = NewEcbContext(m_nKeyBytes, m_Key, encrypt).release();
    return ctx;
}

bool CAes::EncryptBlock(const uint8_t in[16], uint8_t out[16])
{
    EVP_CIPHER_CTX* ctx = m_pEncrypt != nullptr ? m_pEncrypt : Context(true);
    int written = 0;
    if (ctx != nullptr && EVP_EncryptUpdate(ctx, out, &written, in, 16) == 1 && written == 16) return true;
    // On failure the output is zeroed, so the caller does not go on with old bytes; when in and
    // out are the same block, the input is gone too.
    std::memset(out, 0, 16);
    return false;
}

bool CAes::DecryptBlock(const uint8_t in[16], uint8_t out[16])
{
    EVP_CIPHER_CTX* ctx = m_pDecrypt != nullptr ? m_pDecrypt : Context(false);
    int written = 0;
    if (ctx != nullptr && EVP_DecryptUpdate(ctx, out, &written, in, 16) == 1 && written == 16) return true;
    std::memset(out, 0, 16);
    return false;
}

// ---------------------------------------------------------------------------
// Buffer helpers
// ---------------------------------------------------------------------------

namespace {

// Takes at most 16 characters and fills the rest with zeros: "abc" becomes 61 62 63 and 13 zero
// bytes. strnlen stops at 16, so a 16-character key needs no NUL.
void MakeKey128(const char* keyText, uint8_t key[16])
{
    std::memset(key, 0, 16);
    if (keyText != nullptr) std::memcpy(key, keyText, strnlen(keyText, 16));
}

// True when [in, in + inLen) and [out, out + outLen) share bytes but do not
// start at the same place.
bool PartlyOverlap(const uint8_t* in, size_t inLen, const uint8_t* out, size_t outLen)
{
    // Compared as integers, because ordering pointers into unrelated arrays is unspecified. With
    // 32 bytes each, in at 100 and out at 116 overlap; out at 132 does not.
    const auto x = reinterpret_cast<std::uintptr_t>(in);
    const auto y = reinterpret_cast<std::uintptr_t>(out);
    return x != y && x < y + outLen && y < x + inLen;
}

constexpr uint32_t kSmallBlocks = 16;

int RunBlocks(bool encrypt, const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out,
              uint32_t* ioSize)
{
    if (ioSize == nullptr) return AES_ERR_INPUT;
    // The room is read and the size set to 0 at once, so each error return below reports no bytes.
    const uint32_t room = *ioSize;
    *ioSize = 0;
    if (length > 0 && data == nullptr) return AES_ERR_INPUT;

    // Rounds up without length + 15, which would wrap near the top of 32 bits. Length 20 makes 2
    // blocks: room 40 fits both and reports 32, room 20 fits one, reports 16 and returns
    // AES_ERR_OUTPUT_SIZE.
    const uint32_t blocks = length / 16 + (length % 16 != 0 ? 1 : 0);
    const uint32_t fit = room / 16 < blocks ? room / 16 : blocks;
    if (fit > 0) {
        if (out == nullptr) return AES_ERR_INPUT;
        uint8_t key[16];
        MakeKey128(keyText, key);
        EVP_CIPHER_CTX* ctx = ThreadEcb128Context(key, encrypt);
        // The context holds its own key schedule by now, so the copy on the stack can be wiped.
        OPENSSL_cleanse(key, sizeof(key));
        if (ctx == nullptr) return AES_ERR_CIPHER;

        // Whole input blocks in one pass; the last, short block is zero-padded
        // in a local block. Partly overlapping buffers go block by block in
        // order, each block read before it is written.
        const uint32_t whole = length / 16 < fit ? length / 16 : fit;
        bool ok = true;
        if (PartlyOverlap(data, length, out, static_cast<size_t>(fit) * 16)) {
            for (uint32_t b = 0; b < fit && ok; ++b) {
                uint8_t block[16] = {0};
                const uint32_t offset = b * 16;
                std::memcpy(block, data + offset, length - offset < 16 ? length - offset : 16);
                ok = UpdateBlocks(ctx, block, block, 16);
                std::memcpy(out + offset, block, 16);
            }
        } else if (whole < fit && fit <= kSmallBlocks) {
            // A short buffer with a short last block: one pass over a padded copy.
            uint8_t padded[kSmallBlocks * 16] = {0};
            // whole < fit means every input byte is covered by fit blocks, so length is below fit
            // * 16 and the copy stays inside padded.
            std::memcpy(padded, data, length);
            ok = UpdateBlocks(ctx, padded, out, static_cast<size_t>(fit) * 16);
            // The copy holds the caller's plain text when encrypting.
            OPENSSL_cleanse(padded, static_cast<size_t>(fit) * 16);
        } else {
            ok = UpdateBlocks(ctx, data, out, static_cast<size_t>(whole) * 16);
            if (ok && whole < fit) {
                uint8_t block[16] = {0};
                std::memcpy(block, data + static_cast<size_t>(whole) * 16, length - whole * 16);
                ok = UpdateBlocks(ctx, block, out + static_cast<size_t>(whole) * 16, 16);
            }
        }
        if (!ok) return AES_ERR_CIPHER;
    }
    *ioSize = fit * 16;
    // Too little room is not a plain failure: the blocks that fit have been written and counted.
    return fit < blocks ? AES_ERR_OUTPUT_SIZE : AES_OK;
}

}  // namespace

int AesEncryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize)
{
    // Length 0 with data means a NUL-terminated string, so a caller with an empty buffer must pass
    // null or an empty string.
    if (length == 0 && data != nullptr) length = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(data)));
    return RunBlocks(true, keyText, data, length, out, ioSize);
}

int AesDecryptBuffer(const char* keyText, const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* ioSize)
{
    // Cipher text comes in whole blocks. The zero padding added by encryption is not removed here:
    // 20 bytes encrypted come back as 32, and the caller must know the real length.
    if (length % 16 != 0) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_INPUT;
    }
    return RunBlocks(false, keyText, data, length, out, ioSize);
}

int AesDecryptHexText(const char* keyText, const char* hexText, uint8_t* out, uint32_t* ioSize)
{
    if (hexText == nullptr) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_INPUT;
    }
    std::vector<uint8_t> bytes;
    try {
        // The extra byte keeps the vector from being empty, so data() is a real pointer even for
        // an empty string.
        bytes.resize(std::strlen(hexText) / 2 + 1);
    } catch (const std::bad_alloc&) {
        if (ioSize != nullptr) *ioSize = 0;
        return AES_ERR_MEMORY;
    }
    uint32_t n = 0;
    // n may be any number of bytes; AesDecryptBuffer refuses it unless it is a multiple of 16.
    HexTextToBytes(hexText, bytes.data(), &n);
    return AesDecryptBuffer(keyText, bytes.data(), n, out, ioSize);
}

// A character that is no hex digit counts as 0 and reports nothing: "aF" gives 0xAF, "G7" gives
// 0x07.
uint8_t HexPairToByte(char high, char low)
{
    auto value = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    return static_cast<uint8_t>((value(high) << 4) | value(low));
}

void HexTextToBytes(const char* text, uint8_t* out, uint32_t* outLength)
{
    uint32_t n = 0;
    if (text != nullptr && out != nullptr) {
        const size_t len = std::strlen(text);
        // An odd last digit is dropped: "abc" gives the single byte 0xAB. Writing i + 1 < len
        // avoids len - 1, which would wrap for an empty text. out needs room for half the text
        // length.
        for (size_t i = 0; i + 1 < len; i += 2) out[n++] = HexPairToByte(text[i], text[i + 1]);
    }
    if (outLength != nullptr) *outLength = n;
}
