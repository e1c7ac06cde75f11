/*
 * Runs the kernel's SM4, SM3 derivation, digest, RSA, random and use-count functions against fixed
 * values obtained outside the kernel, so an error made alike in encryption and decryption still
 * shows. Round trips and failing calls then cover sizes, padding and result codes. Kernel buffers
 * are held in Out, which releases them at the end of the scope. The use-count test reads a
 * process-wide counter that it expects to find at zero.
 */
#include "keyboard/CryptoKernel/Src/AsymCrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "keyboard/CryptoKernel/Src/th_lock.h"
#include "keyboard/testsupport/CryptoTestUtil.h"

using kbtest::Bytes;
using kbtest::FromHex;
using kbtest::ToHex;

namespace {

// Owns a kernel output buffer for the length of a test.
struct Out {
  unsigned char* data = nullptr;
  int32_t size = 0;
  // A null pointer is ignored, so an Out whose call failed needs no special case. Don't copy an
  // Out: both copies would release the same buffer.
  ~Out() { CryptoKernelFree(data, size); }
  Bytes bytes() const { return Bytes(data, data + size); }
  std::string hex() const { return ToHex(data, static_cast<size_t>(size)); }
};

// The IV goes first because the kernel reads bytes 0-15 as the IV and 16-31 as the key. Nothing
// checks the lengths here, so each argument must be 32 hex digits.
Bytes KeyBlock(const std::string& ivHex, const std::string& keyHex) {
  Bytes block = FromHex(ivHex);
  Bytes key = FromHex(keyHex);
  block.insert(block.end(), key.begin(), key.end());
  return block;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Expected values below were computed with the openssl command line
// (enc -sm4-cbc, kdf X963KDF, dgst, pkeyutl -pkeyopt rsa_padding_mode:none).
const char kSm4Key[] = "0123456789abcdeffedcba9876543210";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";

TEST(SM4, StandardBlockAndKnownCbcAnswers) {
  // The published SM4 example: key = plain text = 0123...3210 gives 681e...4246.
  // With a zero IV the first CBC block is that block; the second is the padding.
  Bytes zeroIvBlock = KeyBlock("00000000000000000000000000000000", kSm4Key);
  Bytes plain = FromHex(kSm4Key);
  Out c;
  ASSERT_EQ(SM4_Encrypt_CBC(plain.data(), 16, zeroIvBlock.data(), &c.data, &c.size), KERNEL_OK);
  EXPECT_EQ(c.hex(), "681edf34d206965e86b3e94f536e4246677d307e844d7aa24579d556490dc7aa");

  // The two texts need different amounts of padding: 15 bytes take one padding byte and give 16,
  // while 33 bytes take 15 and give 48.
  struct Case {
    std::string plain;
    const char* cipherHex;
  } cases[] = {
      {"abcdefghijklmno", "b172f1bc48172dc7eedca825b906555c"},
      {"The quick brown fox jumps over it",
       "b6556613480f80c2a4c4beadbdc795ce3a57a1ebdd7141047419c80aa00997b90a40410a862a15d1ea5b92d627559492"},
  };
  Bytes block = KeyBlock(kIv, kSm4Key);
  for (const auto& tc : cases) {
    Bytes p = Text(tc.plain);
    Out e;
    ASSERT_EQ(SM4_Encrypt_CBC(p.data(), static_cast<int32_t>(p.size()), block.data(), &e.data, &e.size), KERNEL_OK);
    EXPECT_EQ(e.hex(), tc.cipherHex) << tc.plain;
    Out d;
    ASSERT_EQ(SM4_Decrypt_CBC(e.data, e.size, block.data(), &d.data, &d.size), KERNEL_OK);
    EXPECT_EQ(d.bytes(), p);
  }
}

TEST(SM4, SizesRoundTripsAndWrongKey) {
  Bytes block = KeyBlock(kIv, kSm4Key);
  // Sizes around the block edges: 0 and 15 give 16 bytes, 16 and 31 give 32, 32 gives 48 and 100
  // gives 112. Empty input is valid and encrypts to one block of padding.
  for (int n : {0, 1, 15, 16, 17, 31, 32, 100}) {
    Bytes p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
    Out e;
    ASSERT_EQ(SM4_Encrypt_CBC(p.data(), n, block.data(), &e.data, &e.size), KERNEL_OK) << n;
    EXPECT_EQ(e.size, n / 16 * 16 + 16) << n;
    Out d;
    ASSERT_EQ(SM4_Decrypt_CBC(e.data, e.size, block.data(), &d.data, &d.size), KERNEL_OK) << n;
    EXPECT_EQ(d.bytes(), p) << n;
  }
  Bytes p = Text("secret value 16!");
  Out e;
  ASSERT_EQ(SM4_Encrypt_CBC(p.data(), 16, block.data(), &e.data, &e.size), KERNEL_OK);
  EXPECT_EQ(e.size, 32);
  // Another key fails at the padding check; damaged lengths fail too.
  Bytes other = KeyBlock(kIv, "00112233445566778899aabbccddeeff");
  Out d;
  // Keep these inputs fixed: a random wrong key would end in valid-looking padding about once in
  // 256 tries, and the call would then succeed.
  EXPECT_EQ(SM4_Decrypt_CBC(e.data, e.size, other.data(), &d.data, &d.size), KERNEL_ERR_FAILED);
  EXPECT_EQ(d.data, nullptr);
  // Ciphertext is a whole number of blocks and at least one, as even empty plain text yields 16
  // bytes; 17 and 0 therefore fail as data, not as parameters.
  EXPECT_EQ(SM4_Decrypt_CBC(e.data, 17, block.data(), &d.data, &d.size), KERNEL_ERR_FAILED);
  EXPECT_EQ(SM4_Decrypt_CBC(e.data, 0, block.data(), &d.data, &d.size), KERNEL_ERR_FAILED);
  EXPECT_EQ(SM4_Encrypt_CBC(p.data(), 16, nullptr, &d.data, &d.size), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SM4_Encrypt_CBC(p.data(), -1, block.data(), &d.data, &d.size), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SM4_Encrypt_CBC(p.data(), 16, block.data(), nullptr, &d.size), KERNEL_ERR_INVALID_PARAMETER);
}

TEST(SM3, KeyDerivationKnownAnswers) {
  Bytes secret = FromHex("00187fde727a0a0b58e4e79d3f738994ef29c82004bcd8a1e2f09a2d92c0bb65");
  unsigned char k[64];
  ASSERT_EQ(SM3_KDF(secret.data(), 32, k, 32), KERNEL_OK);
  // SM3(secret || 00000001)
  EXPECT_EQ(ToHex(k, 32), "eb90d7bcec701103f16bc9f21a2cb24ce6edf5117f10334621d0bec9887337c0");
  // 64 bytes need two rounds of the 32-byte digest, so the second half shows that the counter
  // advances and is hashed with the secret again.
  ASSERT_EQ(SM3_KDF(secret.data(), 32, k, 64), KERNEL_OK);
  // ... followed by SM3(secret || 00000002)
  EXPECT_EQ(ToHex(k + 32, 32), "86f21175c254462def07ea06eca8883c156842833a624181736cc6948fcb7fa8");
  EXPECT_EQ(SM3_KDF(secret.data(), 0, k, 32), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SM3_KDF(nullptr, 32, k, 32), KERNEL_ERR_INVALID_PARAMETER);
}

TEST(SM3, DigestOfAbcThroughTheKdfConstruction) {
  // SM3("abc") is the published value; the derivation from the secret "abc"
  // must equal an independent SM3 of "abc" || 00 00 00 01.
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sm3(), nullptr), 1);
  EXPECT_EQ(ToHex(md, n), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  const unsigned char withCounter[] = {'a', 'b', 'c', 0, 0, 0, 1};
  ASSERT_EQ(EVP_Digest(withCounter, sizeof withCounter, md, &n, EVP_sm3(), nullptr), 1);
  unsigned char k[32];
  // Only the first 3 bytes are passed as the secret, so the kernel has to append the counter 00 00
  // 00 01 itself to reach the digest of all 7 bytes.
  ASSERT_EQ(SM3_KDF(withCounter, 3, k, 32), KERNEL_OK);
  EXPECT_EQ(ToHex(k, 32), ToHex(md, 32));
}

TEST(SM4ByPin, KnownAnswerDeterminismAndRoundTrip) {
  Bytes secret = FromHex("00187fde727a0a0b58e4e79d3f738994ef29c82004bcd8a1e2f09a2d92c0bb65");
  Bytes p = Text("123456");
  Out a;
  ASSERT_EQ(SM4EncryptByPin_CBC(p.data(), 6, secret.data(), 32, &a.data, &a.size), KERNEL_OK);
  EXPECT_EQ(a.hex(), "e4e039d9864dae3a3cb6a1384d2f8739");
  Out b;
  ASSERT_EQ(SM4EncryptByPin_CBC(p.data(), 6, secret.data(), 32, &b.data, &b.size), KERNEL_OK);
  // IV and key both come from the secret and no salt is mixed in, so equal inputs must give equal
  // ciphertext.
  EXPECT_EQ(a.bytes(), b.bytes());
  Out d;
  ASSERT_EQ(SM4DecryptByPin_CBC(a.data, a.size, secret.data(), 32, &d.data, &d.size), KERNEL_OK);
  EXPECT_EQ(d.bytes(), p);
  // Flipping one bit (0x55 becomes 0x54) changes the derived IV and key. The exact error code is
  // left open; what counts is that the call fails and hands out nothing.
  secret[5] ^= 1;
  Out w;
  EXPECT_NE(SM4DecryptByPin_CBC(a.data, a.size, secret.data(), 32, &w.data, &w.size), KERNEL_OK);
  EXPECT_EQ(w.data, nullptr);
}

TEST(Hash, KnownAnswersAndTypes) {
  // Indexed by the type number, so the order must follow KernelHashType: MD5, SHA-1, SHA-256,
  // SHA-384, SHA-512.
  const char* expected[] = {
      "900150983cd24fb0d6963f7d28e17f72",
      "a9993e364706816aba3e25717850c26c9cd0d89d",
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
      ("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
       "4423643ce80e2a9ac94fa54ca49f"),  // one digest split over two lines
  };
  const unsigned char abc[] = {'a', 'b', 'c'};
  for (int type = 0; type <= 4; ++type) {
    Out h;
    ASSERT_EQ(CalculateDataHash(abc, 3, type, &h.data, &h.size), KERNEL_OK) << type;
    EXPECT_EQ(h.hex(), expected[type]) << type;
  }
  Out h;
  EXPECT_EQ(CalculateDataHash(abc, 3, 5, &h.data, &h.size), KERNEL_ERR_HASH_TYPE);
  EXPECT_EQ(CalculateDataHash(abc, 3, -1, &h.data, &h.size), KERNEL_ERR_HASH_TYPE);
  EXPECT_EQ(h.data, nullptr);
}

class RsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = kbtest::LoadPrivateKey("server_rsa1024.pem");
    serverDer_ = FromHex(kbtest::ReadTextFile("server_rsa1024.pub.hex"));
    // Makes sure the private key and the DER public key belong together; a mismatch is fatal here,
    // so the test body doesn't run with keys that can't match.
    ASSERT_EQ(kbtest::RsaPublicDer(server_.get()), serverDer_);
  }
  kbtest::PkeyPtr server_;
  Bytes serverDer_;
};

TEST_F(RsaTest, RawEncryptionKnownAnswerAndBlockLayout) {
  // 4 + 20 + 232 hex digits make 128 bytes, the modulus length that unpadded RSA demands. The
  // leading 00 keeps the number below the modulus.
  Bytes block = FromHex("0002" + std::string(20, '0') + std::string(232, 'f'));
  ASSERT_EQ(block.size(), 128u);
  Out c;
  ASSERT_EQ(RSA_Encrypt(serverDer_.data(), static_cast<int32_t>(serverDer_.size()), block.data(), 128, &c.data,
                        &c.size, RSA_NO_PADDING),
            KERNEL_OK);
  ASSERT_EQ(c.size, 128);
  // Without padding RSA has no random part, so the ciphertext can be compared with a fixed value.
  EXPECT_EQ(c.hex(),
            "1c0b654c7d3923c49c5439f2b42b49d1903760d72e0f29e2dd4981d16eb080098bbbc0d961d44025685b82f6517964114f117c8dd95"
            "30a48ee1515ee62e4010229d883cebd7267eb048400d8bba149704ea5cf48294a2bebd32745f31dc50fa10d8611fb8a5beee47acbd7"
            "1ca27f645653412af3be3067df318b60d0d7c7fc3c");
  EXPECT_EQ(kbtest::RsaRawDecrypt(server_.get(), c.bytes()), block);
}

TEST_F(RsaTest, PaddingModesAndFailures) {
  Bytes shortData = Text("hello");
  Out p;
  ASSERT_EQ(RSA_Encrypt(serverDer_.data(), static_cast<int32_t>(serverDer_.size()), shortData.data(), 5, &p.data,
                        &p.size, RSA_PKCS1_PADDING),
            KERNEL_OK);
  // PKCS#1 encryption padding is random, so only the length is checked: 5 bytes grow to the 128 of
  // the modulus.
  EXPECT_EQ(p.size, 128);
  // Without padding the input must be as long as the modulus.
  Out f;
  EXPECT_EQ(RSA_Encrypt(serverDer_.data(), static_cast<int32_t>(serverDer_.size()), shortData.data(), 5, &f.data,
                        &f.size, RSA_NO_PADDING),
            KERNEL_ERR_ENCRYPT);
  Bytes big(128, 0xff);  // above the modulus
  EXPECT_EQ(RSA_Encrypt(serverDer_.data(), static_cast<int32_t>(serverDer_.size()), big.data(), 128, &f.data, &f.size,
                        RSA_NO_PADDING),
            KERNEL_ERR_ENCRYPT);
  auto key2048 = kbtest::GenerateRsaKey(2048);
  Bytes der2048 = kbtest::RsaPublicDer(key2048.get());
  Bytes block(128, 0x01);
  // With a leading zero the block would suit the 1024-bit key; under the 256-byte modulus its 128
  // bytes are too short, so the length alone causes the failure.
  block[0] = 0;
  EXPECT_EQ(RSA_Encrypt(der2048.data(), static_cast<int32_t>(der2048.size()), block.data(), 128, &f.data, &f.size,
                        RSA_NO_PADDING),
            KERNEL_ERR_ENCRYPT);
  // The cut key announces more content than its 40 bytes hold, so parsing fails before any
  // encryption and the code is KERNEL_ERR_FAILED.
  Bytes broken(serverDer_.begin(), serverDer_.begin() + 40);
  EXPECT_EQ(RSA_Encrypt(broken.data(), 40, block.data(), 128, &f.data, &f.size, RSA_NO_PADDING), KERNEL_ERR_FAILED);
  EXPECT_EQ(RSA_Encrypt(serverDer_.data(), 140, nullptr, 128, &f.data, &f.size, RSA_NO_PADDING),
            KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(RSA_Encrypt(serverDer_.data(), 140, block.data(), 128, nullptr, &f.size, RSA_NO_PADDING),
            KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(f.data, nullptr);
}

TEST(RsaVerify, SignaturesFromTheCommandLineAndTampering) {
  Bytes verifyDer = FromHex(kbtest::ReadTextFile("verify_test_rsa1024.pub.hex"));
  const auto keySize = static_cast<int32_t>(verifyDer.size());
  // openssl dgst -sha1 -sign verify_test_rsa1024.pem over "abc".
  Bytes sig = FromHex(
      "8e9826e562c3d26eeb33d1f25fd107f9b7d46954c2586cc7516be253d149f55c4d23665ad07172ad23b34a7e0aff8ff2577e60a003e627b2"
      "29940ca6d77376127c40c3627d3f2f6b6fa27bdee32dd7f59ef069d5a757ff2d215411efd4401d135dde66a32cd68997ebd8b71b0016e766"
      "fa9c4e5623ab5f395dadaaccb890207d");
  const unsigned char abc[] = {'a', 'b', 'c'};
  const auto sigSize = static_cast<int32_t>(sig.size());
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, KERNEL_HASH_SHA1, sig.data(), sigSize),
            KERNEL_OK);
  const unsigned char abd[] = {'a', 'b', 'd'};
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abd, 3, verifyDer.data(), keySize, KERNEL_HASH_SHA1, sig.data(), sigSize),
            KERNEL_ERR_BAD_SIGNATURE);
  // The signature names SHA-1 along with the digest, so another hash type can't match even for the
  // right data.
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, KERNEL_HASH_SHA256, sig.data(), sigSize),
            KERNEL_ERR_BAD_SIGNATURE);
  // An unknown type counts as a bad signature here, whereas CalculateDataHash reports
  // KERNEL_ERR_HASH_TYPE for it.
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, 5, sig.data(), sigSize),
            KERNEL_ERR_BAD_SIGNATURE);
  Bytes bad = sig;
  bad[60] ^= 0x01;
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, KERNEL_HASH_SHA1, bad.data(), sigSize),
            KERNEL_ERR_BAD_SIGNATURE);
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, KERNEL_HASH_SHA1, sig.data(), 64),
            KERNEL_ERR_BAD_SIGNATURE);
  // The server key's signature that the handle tests rely on.
  std::string serverHex = kbtest::ReadTextFile("server_rsa1024.pub.hex");
  Bytes serverSig = FromHex(kbtest::ReadTextFile("server_rsa1024.pub.hex.sig"));
  // The signed data is the hex text as read from the file, not the DER key decoded from it, so any
  // change to that text needs a new signature.
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(reinterpret_cast<const unsigned char*>(serverHex.data()),
                                          static_cast<int32_t>(serverHex.size()), verifyDer.data(), keySize,
                                          KERNEL_HASH_SHA1, serverSig.data(), static_cast<int32_t>(serverSig.size())),
            KERNEL_OK);
  // Missing arguments.
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 0, verifyDer.data(), keySize, 1, sig.data(), sigSize),
            KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, nullptr, keySize, 1, sig.data(), sigSize),
            KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), keySize, 1, sig.data(), 0),
            KERNEL_ERR_INVALID_PARAMETER);
  // The arguments are all present, but 30 bytes are too few for the key, so the result is a
  // parsing failure and not an invalid parameter.
  EXPECT_EQ(RSA_VerifyFileSignature_PKCS1(abc, 3, verifyDer.data(), 30, 1, sig.data(), sigSize), KERNEL_ERR_FAILED);
}

TEST(Random, NonZeroFillAndArguments) {
  Bytes buf(4096);
  ASSERT_EQ(GenRandomData(buf.data(), 4096, true), KERNEL_OK);
  // 4096 uniform bytes would hold about 4096 / 256 = 16 zeros, so a fill that skipped the redraw
  // would almost surely be caught.
  for (unsigned char b : buf) ASSERT_NE(b, 0);
  Bytes plain(4096, 0);
  ASSERT_EQ(GenRandomData(plain.data(), 4096, false), KERNEL_OK);
  size_t zeros = 0;
  for (unsigned char b : plain) zeros += b == 0;
  EXPECT_LT(zeros, 100u);  // about 16 expected; an untouched buffer would have 4096
  EXPECT_EQ(GenRandomData(buf.data(), 0, true), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GenRandomData(nullptr, 8, true), KERNEL_ERR_INVALID_PARAMETER);
}

TEST(KernelUse, ReleaseLeavesTheLibraryWorkingForOthers) {
  // The counter belongs to the process, so this holds only while other tests in it leave their
  // references balanced.
  EXPECT_EQ(CryptoKernelRefCount(), 0);
  EXPECT_EQ(CryptoKernelAddRef(), 1);
  EXPECT_EQ(CryptoKernelAddRef(), 1);
  EXPECT_EQ(CryptoKernelRefCount(), 2);
  EXPECT_EQ(CryptoKernelRelease(), 1);
  EXPECT_EQ(CryptoKernelRelease(), 1);
  // One release more than there were references: the count stays at 0 instead of going negative,
  // which would upset the next user.
  EXPECT_EQ(CryptoKernelRelease(), 1);
  EXPECT_EQ(CryptoKernelRefCount(), 0);
  // Another user of the library: ciphers, digests and key generation still work.
  auto key = kbtest::GenerateRsaKey(1024);
  ASSERT_NE(key, nullptr);
  unsigned char md[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr), 1);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EXPECT_NE(aes, nullptr);
  EVP_CIPHER_free(aes);
  EXPECT_EQ(CryptoKernelAddRef(), 1);
  Bytes block = KeyBlock(kIv, kSm4Key);
  Out c;
  EXPECT_EQ(SM4_Encrypt_CBC(block.data(), 5, block.data(), &c.data, &c.size), KERNEL_OK);
  // Pairs with the CryptoKernelAddRef above, so the counter is back at 0 for a repeated run.
  CryptoKernelRelease();
}

}  // namespace
