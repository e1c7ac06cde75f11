/*
 * Checks the AES class and the buffer and hex helpers against published vectors, size tables and
 * OpenSSL called directly. The fixed vectors pin the cipher values, while the random rounds
 * compare key lengths, zero padding and block handling with a second path through EVP. Vectors are
 * written as hex and pass through HexTextToBytes, so a broken hex helper makes the cipher tests
 * fail too. The random generators have fixed seeds, which makes a failing round repeatable. The
 * tests share constant tables only, so they can run in any order.
 */
#include "coresdk/core/runtime/Aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Sized for text.size() / 2 bytes, which is also the count HexTextToBytes reports, so the final
// resize keeps everything for the even-length vectors used here.
std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> out(text.size() / 2);
    uint32_t n = 0;
    HexTextToBytes(text.c_str(), out.data(), &n);
    out.resize(n);
    return out;
}

struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix B and C examples.
const KnownAnswer kKnownAnswers[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// The key length follows from the hex text: 32, 48 or 64 characters give 16, 24 or 32 bytes. Both
// directions run on one CAes object, so setting up the second context must not disturb the first.
TEST(Aes, KnownAnswersForEveryKeySize)
{
    for (const auto& v : kKnownAnswers) {
        SCOPED_TRACE(v.key);
        auto key = Hex(v.key);
        auto plain = Hex(v.plain);
        auto cipher = Hex(v.cipher);
        CAes aes(static_cast<int>(key.size()), key.data());
        EXPECT_TRUE(aes.IsValid());
        uint8_t out[16];
        aes.EncryptBlock(plain.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), cipher);
        aes.DecryptBlock(cipher.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);
    }
}

// A key of an unsupported length must behave as a 16-byte key whose missing bytes are 0. Object a
// gets 10 bytes, object c the same 10 bytes followed by six zeros, and both must encipher a block
// alike.
TEST(Aes, OtherKeyLengthsAreFlaggedAndReadNoFurther)
{
    uint8_t shortKey[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CAes a(10, shortKey);  // exactly 10 bytes are read (the address sanitizer checks)
    EXPECT_FALSE(a.IsValid());
    // A negative length comes with a null key here, so the constructor must not read through the
    // pointer in this case.
    CAes b(-5, nullptr);
    EXPECT_FALSE(b.IsValid());
    uint8_t padded[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CAes c(16, padded);
    uint8_t block[16] = {0}, x[16], y[16];
    a.EncryptBlock(block, x);
    c.EncryptBlock(block, y);
    EXPECT_EQ(std::vector<uint8_t>(x, x + 16), std::vector<uint8_t>(y, y + 16));
}

// Mixed upper and lower case is used on purpose: both must decode to the same nibble values.
TEST(Aes, HexHelpers)
{
    EXPECT_EQ(HexPairToByte('a', 'F'), 0xAF);
    EXPECT_EQ(HexPairToByte('0', '9'), 0x09);
    uint8_t out[4] = {0};
    // Starts at 99 so that the test notices when the helper leaves the count unwritten.
    uint32_t n = 99;
    // Five characters give 5 / 2 = 2 bytes; out[2] must still be 0, which shows that the lone 7
    // wrote nothing.
    HexTextToBytes("0aFf7", out, &n);  // the odd last character is ignored
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0);
}

// One call of a buffer helper with its expected result and byte count. The count matters on errors
// too: 40 bytes need three blocks (48 bytes), but 47 bytes of room hold 47 / 16 = 2 whole blocks,
// so 32 is reported along with the size error.
struct BufferCase {
    const char* name;
    bool encrypt;
    uint32_t inputLength;  // 0 = NUL-ended (encryption only)
    uint32_t outputSize;
    int result;
    uint32_t written;
};

// Output buffers are exactly outputSize bytes long, so a write past them is
// caught by the address sanitizer.
const BufferCase kBufferCases[] = {
    {"17 bytes take two blocks", true, 17, 64, AES_OK, 32},
    {"16 bytes take one block", true, 16, 64, AES_OK, 16},
    {"exact room for three blocks", true, 48, 48, AES_OK, 48},
    {"40 bytes into 16: first block, then error", true, 40, 16, AES_ERR_OUTPUT_SIZE, 16},
    {"40 bytes into 47: two blocks, then error", true, 40, 47, AES_ERR_OUTPUT_SIZE, 32},
    {"no room at all", true, 5, 0, AES_ERR_OUTPUT_SIZE, 0},
    {"decrypt two blocks", false, 32, 32, AES_OK, 32},
    {"decrypt into too small a buffer", false, 32, 31, AES_ERR_OUTPUT_SIZE, 16},
    {"decrypt of partial block refused", false, 17, 64, AES_ERR_INPUT, 0},
    {"decrypt of nothing", false, 0, 16, AES_OK, 0},
};

TEST(Aes, BufferHelperSizes)
{
    std::vector<uint8_t> input(64);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i + 1);
    for (const auto& c : kBufferCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.outputSize);
        // In and out value: it carries the room into the call and the written bytes out of it, so
        // it is set anew for each case.
        uint32_t size = c.outputSize;
        int rc = c.encrypt ? AesEncryptBuffer("key", input.data(), c.inputLength, out.data(), &size)
                           : AesDecryptBuffer("key", input.data(), c.inputLength, out.data(), &size);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(size, c.written);
    }
}

// Length 0 makes the helper measure the text itself: 21 characters become two blocks, 32 bytes.
// Deciphering gives back all 32, with the 11 padding zeros still in place.
TEST(Aes, BufferRoundTripKeepsZeroPaddingAndNulLength)
{
    const char* text = "hello, video platform";  // 21 characters
    uint8_t cipher[64];
    uint32_t size = sizeof(cipher);
    ASSERT_EQ(AesEncryptBuffer("QmortVelka.Zinp", reinterpret_cast<const uint8_t*>(text), 0, cipher, &size), AES_OK);
    ASSERT_EQ(size, 32u);
    uint8_t plain[32];
    uint32_t plainSize = sizeof(plain);
    ASSERT_EQ(AesDecryptBuffer("QmortVelka.Zinp", cipher, size, plain, &plainSize), AES_OK);
    ASSERT_EQ(plainSize, 32u);
    // The string constructor stops at the first padding zero, so the text compares equal without
    // being cut to 21 characters first.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain)), text);
    for (uint32_t i = 21; i < 32; ++i) EXPECT_EQ(plain[i], 0) << i;

    // The key is the first 16 characters: a longer key text gives the same
    // cipher as its first 16 characters.
    uint8_t again[64];
    uint32_t againSize = sizeof(again);
    AesEncryptBuffer("0123456789abcdefEXTRA", reinterpret_cast<const uint8_t*>(text), 0, again, &againSize);
    // size still holds 32 from the first call, exactly the room these two blocks need.
    AesEncryptBuffer("0123456789abcdef", reinterpret_cast<const uint8_t*>(text), 0, cipher, &size);
    EXPECT_EQ(std::vector<uint8_t>(cipher, cipher + 32), std::vector<uint8_t>(again, again + 32));
}

TEST(Aes, HexTextDecryption)
{
    const char* text = "secret text";
    uint8_t cipher[16];
    uint32_t size = sizeof(cipher);
    ASSERT_EQ(AesEncryptBuffer("k", reinterpret_cast<const uint8_t*>(text), 0, cipher, &size), AES_OK);
    std::string hex;
    char pair[3];
    for (uint8_t b : cipher) {
        std::snprintf(pair, sizeof(pair), "%02x", b);
        hex += pair;
    }
    // One byte longer than the block and zeroed, so the result stays NUL-ended even if a text
    // filled all 16 bytes. plainSize offers the helper only the 16.
    uint8_t plain[17] = {0};
    uint32_t plainSize = 16;
    ASSERT_EQ(AesDecryptHexText("k", hex.c_str(), plain, &plainSize), AES_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(plain), text);
}

// OpenSSL serves only as an oracle here.
std::vector<uint8_t> OpenSslEcb(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& data)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(data.size() + 16);
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    // With padding off the output is as long as the input, as in the helpers under test. The data
    // must then be whole blocks, otherwise the final call fails.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

TEST(Aes, RandomizedAgainstOpenSsl)
{
    std::mt19937 rng(12345);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    for (int round = 0; round < 200; ++round) {
        // Cycles 0, 1, 2, which gives keys of 16, 24 and 32 bytes and picks the matching entry of
        // ciphers.
        int which = round % 3;
        auto key = bytes(16 + 8 * static_cast<size_t>(which));
        auto block = bytes(16);
        CAes aes(static_cast<int>(key.size()), key.data());
        uint8_t out[16], back[16];
        aes.EncryptBlock(block.data(), out);
        ASSERT_EQ(std::vector<uint8_t>(out, out + 16), OpenSslEcb(ciphers[which], key, block)) << round;
        aes.DecryptBlock(out, back);
        ASSERT_EQ(std::vector<uint8_t>(back, back + 16), block);
    }
    // The buffer helper equals AES-128 ECB over the zero-padded data.
    for (int round = 0; round < 50; ++round) {
        // At most six characters (k and up to five digits), so the copy below fits the 16-byte key
        // and leaves its tail zero, just as the helper pads a short key text.
        std::string keyText = "k" + std::to_string(rng() % 100000);
        std::vector<uint8_t> key(16, 0);
        std::memcpy(key.data(), keyText.data(), keyText.size());
        // 1 to 100 bytes, never 0, because a length of 0 would make the helper look for a NUL
        // instead.
        auto data = bytes(1 + rng() % 100);
        std::vector<uint8_t> padded = data;
        // Rounds up to whole blocks: 17 becomes (17 + 15) / 16 * 16 = 32, while 16 stays 16.
        padded.resize((data.size() + 15) / 16 * 16, 0);
        std::vector<uint8_t> out(padded.size());
        uint32_t size = static_cast<uint32_t>(out.size());
        ASSERT_EQ(AesEncryptBuffer(keyText.c_str(), data.data(), static_cast<uint32_t>(data.size()), out.data(), &size),
                  AES_OK);
        EXPECT_EQ(out, OpenSslEcb(EVP_aes_128_ecb(), key, padded)) << round;
    }
}

}  // namespace

namespace {

// Long buffers (one pass over the whole blocks, a padded last block), in place
// and with the output shifted over the input, all equal to the plain result.
TEST(Aes, BufferHelpersOverLongAndSharedBuffers)
{
    std::mt19937 rng(777);
    // Lengths on both sides of a block border: 15 is a single padded block, 1500 is 93 blocks and
    // 12 bytes (1504 enciphered), 1504 is exactly 94 blocks, and 4099 leaves 3 bytes for the last
    // block (4112 enciphered).
    for (uint32_t length : {15u, 16u, 1500u, 1504u, 4099u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const uint32_t cipherLen = (length + 15) / 16 * 16;
        std::vector<uint8_t> key(16, 0);
        std::memcpy(key.data(), "QmortVelka.Zinp", 15);
        std::vector<uint8_t> padded = data;
        padded.resize(cipherLen, 0);
        const std::vector<uint8_t> expected = OpenSslEcb(EVP_aes_128_ecb(), key, padded);

        std::vector<uint8_t> cipher(cipherLen);
        uint32_t size = cipherLen;
        ASSERT_EQ(AesEncryptBuffer("QmortVelka.Zinp", data.data(), length, cipher.data(), &size), AES_OK);
        ASSERT_EQ(cipher, expected);

        // In place: the buffer holds the padded plain text and becomes the cipher.
        std::vector<uint8_t> same = padded;
        size = cipherLen;
        // The length passed is the unpadded one, so the helper still has to pad the last block
        // itself while reading and writing the same memory.
        ASSERT_EQ(AesEncryptBuffer("QmortVelka.Zinp", same.data(), length, same.data(), &size), AES_OK);
        EXPECT_EQ(same, expected);
        size = cipherLen;
        ASSERT_EQ(AesDecryptBuffer("QmortVelka.Zinp", same.data(), cipherLen, same.data(), &size), AES_OK);
        EXPECT_EQ(same, padded);

        // Output one block before the input, overlapping it.
        std::vector<uint8_t> shared(16 + cipherLen, 0);
        // The cipher text starts 16 bytes into the buffer and the plain text goes to its start.
        // Output block n therefore lands on input block n - 1, which must have been read by then.
        std::memcpy(shared.data() + 16, expected.data(), cipherLen);
        size = cipherLen;
        ASSERT_EQ(AesDecryptBuffer("QmortVelka.Zinp", shared.data() + 16, cipherLen, shared.data(), &size), AES_OK);
        EXPECT_EQ(std::vector<uint8_t>(shared.begin(), shared.begin() + cipherLen), padded);
    }
}

// Input and output are the same 16 bytes in both directions, so a block must be fully read before
// its result is stored.
TEST(Aes, BlocksInPlaceForEveryKeySize)
{
    for (const auto& v : kKnownAnswers) {
        SCOPED_TRACE(v.key);
        auto key = Hex(v.key);
        auto block = Hex(v.plain);
        CAes aes(static_cast<int>(key.size()), key.data());
        EXPECT_TRUE(aes.EncryptBlock(block.data(), block.data()));
        EXPECT_EQ(block, Hex(v.cipher));
        EXPECT_TRUE(aes.DecryptBlock(block.data(), block.data()));
        EXPECT_EQ(block, Hex(v.plain));
    }
}

}  // namespace
