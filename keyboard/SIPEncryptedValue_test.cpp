// The encrypted password text: decrypted with the server's private key it must
// show the block layout the broker's server reads.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

#include "keyboard/SIPHandle.h"
#include "keyboard/testsupport/SIPTestUtil.h"

using kbtest::Bytes;
using kbtest::Type;

namespace {

// Plays the server's part: it holds the private key, opens the encrypted texts and compares the
// block inside with what was typed and set.
class EncryptedValueTest : public kbtest::SIPHandleTest {
 protected:
  void SetUp() override {
    kbtest::SIPHandleTest::SetUp();
    serverKey_ = kbtest::LoadPrivateKey("server_rsa1024.pem");
  }

  // The 128-byte block inside an encrypted password text.
  Bytes OpenBlock(const std::string& text) {
    // 128 bytes are 42 groups of three and two bytes over, so Base64 gives 43 groups of four
    // characters, 172 in all, with one "=" at the end.
    EXPECT_EQ(text.size(), 172u);
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    Bytes raw(text.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    EXPECT_EQ(n, 129);  // 43 groups; the last "=" stands for a byte that is not there
    // EVP_DecodeBlock counts the padding as a zero byte; it has to go, because the raw decryption
    // takes exactly the 128 bytes of the RSA block.
    raw.resize(128);
    return kbtest::RsaRawDecrypt(serverKey_.get(), raw);
  }

  // Returns the text as a string, or an empty one on failure, with the result code in rc.
  std::string Encrypt(SIPHandle* h, int32_t* rc) {
    // A marker that is never read or released. If it is still there after a failure, the call left
    // the output alone; null could not show that.
    char* text = reinterpret_cast<char*>(0x1);
    *rc = GetEncryptedValue(h, &text);
    if (*rc != SIPHANDLE_OK) {
      EXPECT_EQ(text, reinterpret_cast<char*>(0x1)) << "no output on failure";
      return {};
    }
    // Copied first, because the text must not be used once it has been released.
    std::string out = text;
    ReleaseEncryptedValue(text);
    return out;
  }

  // Checks the layout: 00 02 | R "%02d" | random | N non-zero | 00 | password.
  void ExpectLayout(const Bytes& block, const std::string& random, const std::string& password) {
    // Stops here if the size is wrong, since the checks below index into the block.
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    char digits[3];
    snprintf(digits, sizeof digits, "%02d", static_cast<int>(random.size()));
    EXPECT_EQ(std::string(block.begin() + 2, block.begin() + 4), digits);
    EXPECT_EQ(std::string(block.begin() + 4, block.begin() + 4 + static_cast<long>(random.size())), random);
    // 123 is the block less its five fixed bytes: 00 02, two digits and the 00 before the
    // password. With a random of 32 and a password of 6, 85 filler bytes remain.
    size_t filler = 123 - random.size() - password.size();
    // The server finds the password by the first 00 after the filler, so a zero inside it would
    // cut the block in the wrong place.
    for (size_t i = 0; i < filler; ++i) EXPECT_NE(block[4 + random.size() + i], 0x00) << i;
    EXPECT_EQ(block[4 + random.size() + filler], 0x00);
    // The password has no length field; it runs to the end of the block.
    EXPECT_EQ(std::string(block.end() - static_cast<long>(password.size()), block.end()), password);
  }

  kbtest::PkeyPtr serverKey_;
};

TEST_F(EncryptedValueTest, DecryptedTextCarriesTheRandomAndThePassword) {
  const std::string random = "8f3a91c2d4e5f60718293a4b5c6d7e8f";  // 32 characters
  SIPHandle* h = MakeReady(random);
  ASSERT_EQ(Type(h, "123456"), SIPHANDLE_OK);
  int32_t rc = 0;
  std::string text = Encrypt(h, &rc);
  ASSERT_EQ(rc, SIPHANDLE_OK);
  Bytes block = OpenBlock(text);
  ExpectLayout(block, random, "123456");
  EXPECT_EQ(block[2], '3');
  EXPECT_EQ(block[3], '2');
  // Offset 121 holds the separator, and the six password characters fill 122 to 127.
  EXPECT_EQ(block[4 + 32 + 85], 0x00);  // N = 85
  // The handle is unchanged and a second call gives a new text (fresh filler).
  std::string again = Encrypt(h, &rc);
  ASSERT_EQ(rc, SIPHANDLE_OK);
  // RSA without padding gives the same output for the same block, so a different text proves that
  // the filler changed.
  EXPECT_NE(again, text);
  ExpectLayout(OpenBlock(again), random, "123456");
  EXPECT_EQ(kbtest::ValueOf(h), "123456");
}

// The filler is 123 - R - L bytes and must be at least 8. 32 and 83 leave 8, while 32 and 84 leave
// 7 and are refused. A random of 100 with one character would leave 22, so that case fails on the
// two-digit length alone.
TEST_F(EncryptedValueTest, LengthLimitsOfTheBlock) {
  struct Case {
    size_t randomLength;
    size_t passwordLength;
    int32_t rc;
  } cases[] = {
      {8, 6, SIPHANDLE_OK},             // "08"
      {1, 1, SIPHANDLE_OK},
      {32, 83, SIPHANDLE_OK},           // 8 filler bytes, the fewest allowed
      {99, 16, SIPHANDLE_OK},           // the longest random
      {32, 84, SIPHANDLE_ERR_PADDING_LENGTH},
      {60, 62, SIPHANDLE_ERR_PADDING_LENGTH},  // would leave a single filler byte
      {60, 63, SIPHANDLE_ERR_PADDING_LENGTH},  // no room for a filler byte
      {100, 1, SIPHANDLE_ERR_PADDING_LENGTH},  // no two-digit length
      {125, 1, SIPHANDLE_ERR_PADDING_LENGTH},
      {300, 1, SIPHANDLE_ERR_PADDING_LENGTH},
  };
  for (const auto& tc : cases) {
    std::string random;
    for (size_t i = 0; i < tc.randomLength; ++i) random += static_cast<char>('a' + i % 26);
    std::string password;
    for (size_t i = 0; i < tc.passwordLength; ++i) password += static_cast<char>('0' + i % 10);
    // Each case takes a handle of its own, so no typed value or random carries over from the one
    // before.
    SIPHandle* h = MakeReady(random);
    ASSERT_EQ(Type(h, password), SIPHANDLE_OK);
    int32_t rc = 0;
    std::string text = Encrypt(h, &rc);
    EXPECT_EQ(rc, tc.rc) << "R=" << tc.randomLength << " L=" << tc.passwordLength;
    if (rc == SIPHANDLE_OK) ExpectLayout(OpenBlock(text), random, password);
  }
}

// Adds one missing item at a time, so each call gets one check further and reports the next item
// that is missing.
TEST_F(EncryptedValueTest, ChecksRunInTheOrderValueRandomKey) {
  SIPHandle* h = Make();
  int32_t rc = 0;
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_ERR_NO_VALUE);
  ASSERT_EQ(Type(h, "1234"), SIPHANDLE_OK);
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_ERR_NO_SERVER_RANDOM);
  ASSERT_EQ(SetServerRandom(h, "r4nd0m"), SIPHANDLE_OK);
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_ERR_NO_PUBLIC_KEY);
  ASSERT_EQ(SetPublicKey(h, 0, serverKeyHex_.c_str(), serverKeySigHex_.c_str()), SIPHANDLE_OK);
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_OK);
  EXPECT_EQ(GetEncryptedValue(h, nullptr), KERNEL_ERR_INVALID_PARAMETER);

  // A failed SetServerRandom or SetPublicKey takes its item away again.
  EXPECT_EQ(SetServerRandom(h, ""), KERNEL_ERR_INVALID_PARAMETER);
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_ERR_NO_SERVER_RANDOM);
  // The random is put back first, otherwise its absence would be reported before that of the key.
  ASSERT_EQ(SetServerRandom(h, "r4nd0m"), SIPHANDLE_OK);
  EXPECT_EQ(SetPublicKey(h, SIP_ALG_SM2, serverKeyHex_.c_str(), serverKeySigHex_.c_str()),
            SIPHANDLE_ERR_UNSUPPORTED_ALG);
  Encrypt(h, &rc);
  EXPECT_EQ(rc, SIPHANDLE_ERR_NO_PUBLIC_KEY);
  // Losing the random or the key must not touch what the user has typed.
  EXPECT_EQ(kbtest::ValueOf(h), "1234");
}

// A valid signature is enough for SetPublicKey to accept a key; whether it can encrypt the block
// shows only in GetEncryptedValue. A 2048-bit key takes 256 bytes in raw RSA, and the block has
// 128.
TEST_F(EncryptedValueTest, KeysOtherThanRsa1024FailToEncrypt) {
  auto key2048 = kbtest::GenerateRsaKey(2048);
  const std::string hex = kbtest::ToHex(kbtest::RsaPublicDer(key2048.get()));
  auto verify = kbtest::LoadPrivateKey("verify_test_rsa1024.pem");
  // The signature covers the hex text of the key, not the bytes it stands for.
  const std::string sig = kbtest::ToHex(kbtest::SignSha1(verify.get(), hex));
  SIPHandle* h = Make();
  ASSERT_EQ(SetPublicKey(h, 0, hex.c_str(), sig.c_str()), SIPHANDLE_OK);
  ASSERT_EQ(SetServerRandom(h, "abc"), SIPHANDLE_OK);
  ASSERT_EQ(Type(h, "9"), SIPHANDLE_OK);
  int32_t rc = 0;
  Encrypt(h, &rc);
  EXPECT_EQ(rc, KERNEL_ERR_ENCRYPT);

  // Signed bytes that are no RSA key at all.
  const std::string junk = "0102030405";
  const std::string junkSig = kbtest::ToHex(kbtest::SignSha1(verify.get(), junk));
  ASSERT_EQ(SetPublicKey(h, 0, junk.c_str(), junkSig.c_str()), SIPHANDLE_OK);
  Encrypt(h, &rc);
  // A different code from the one above: here there is no key to load, there the encryption itself
  // fails.
  EXPECT_EQ(rc, KERNEL_ERR_FAILED);
}

// One character each for random and password leaves the longest filler these two allow, 121 bytes,
// which gives a stray zero the most places to appear.
TEST_F(EncryptedValueTest, FillerIsFreshAndNeverZero) {
  SIPHandle* h = MakeReady("x");
  ASSERT_EQ(Type(h, "1"), SIPHANDLE_OK);
  std::set<std::string> fillers;
  for (int i = 0; i < 20; ++i) {
    int32_t rc = 0;
    Bytes block = OpenBlock(Encrypt(h, &rc));
    ASSERT_EQ(rc, SIPHANDLE_OK);
    ExpectLayout(block, "x", "1");
    // The filler starts at offset 5, after 00 02, the two digits and the one-character random.
    fillers.insert(std::string(block.begin() + 5, block.begin() + 5 + 121));
  }
  // A set drops duplicates, so 20 entries mean that no filler came twice.
  EXPECT_EQ(fillers.size(), 20u);
}

}  // namespace
