/*
 * Checks the AES functions, the text form built on them and the SHA-1 helper. Ciphertexts are
 * compared with fixed answers and with what the openssl command line makes of the same padded
 * bytes, so an error shared by encryption and decryption cannot hide behind a round trip. The
 * tests run in a fixture with its own TempApp: its fresh defaults matter because the text key can
 * be set there, and its folder takes the files exchanged with the tool.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testsupport/TestSupport.h"
#include "app/device/DataAES.h"
#include "app/device/StringSha1.h"
#include "app/device/TextCipher.h"
#include "platform/foundation/user_defaults.h"

extern char** environ;

namespace {

// Lower-case digits, high half of the byte first; openssl takes -K and -iv in this form.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Pads with zero bytes as the cipher does for a short key: "short" becomes 73686f7274 followed by
// 22 zeros. A text over 16 bytes would be cut here, whereas the cipher refuses it, so pass only
// keys that fit.
std::string hex16(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.resize(16, 0);
  return hex(b);
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What the openssl command line makes of the zero-padded data; nothing (and a failure of
// the calling test) when the tool cannot be run.
std::optional<Bytes> opensslEncrypt(const std::filesystem::path& dir, const std::string& key, const Bytes& data) {
  // The tool runs with -nopad and needs whole blocks, so the padding is added here by the same
  // rule as in AES128EncryptWithKey.
  Bytes padded = data;
  padded.resize((data.size() / 16 + 1) * 16, 0);
  std::filesystem::path in = dir / "in.bin", out = dir / "out.bin";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the tool opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(padded.data()),
                                            static_cast<std::streamsize>(padded.size()));
  std::string k = hex16(key);
  std::vector<std::string> args = {"openssl", "enc", "-aes-128-cbc", "-nopad", "-K", k, "-iv", k,
                                   "-in", in.string(), "-out", out.string()};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "no openssl program on PATH: scripts/install-deps.sh installs it";
    return std::nullopt;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the openssl program did not finish";
    return std::nullopt;
  }
  // A spawn can report success although the program could not be executed; the child then exits
  // with 127, which gets its own hint below.
  if (WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "openssl enc exited with " << WEXITSTATUS(status)
                  << (WEXITSTATUS(status) == 127 ? " (not found: scripts/install-deps.sh installs it)" : "");
    return std::nullopt;
  }
  std::ifstream r(out, std::ios::binary);
  std::ostringstream ss;
  ss << r.rdbuf();
  return bytes(ss.str());
}

class CipherTest : public ::testing::Test {
 protected:
  testsupport::TempApp app;  // fresh user defaults
};

}  // namespace

TEST_F(CipherTest, KnownAnswersAgreeWithTheOpensslTool) {
  // Fixed answer with the shipped key for a 16-byte text: two blocks, the second all padding.
  std::optional<Bytes> fixed = AES128EncryptWithKey(bytes("1234567890abcdef"), "vopqdaste6483971", "vopqdaste6483971");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(hex(*fixed), "f930fbf3da15e62853897593343c53dcd589d598e26de4159d304acbf6357fcb");
  // And a mobile number in the encrypted text form the broker's server reads.
  EXPECT_EQ(TextCipher::AESEncrypt("13912345678"), "DC9yIUwg1TsW5nVolDObHw==");
  EXPECT_EQ(TextCipher::AESDecrypt("DC9yIUwg1TsW5nVolDObHw=="), std::optional<std::string>("13912345678"));

  // The limit counts bytes, not characters: the four Chinese characters take 12 bytes in UTF-8 and
  // fit.
  const std::string keys[] = {"vopqdaste6483971", "short", "", "中文密钥"};
  // The lengths lie on both sides of a block edge: 15 bytes give one block, 16 and 17 give two,
  // and 100 give seven (112 bytes).
  const std::string texts[] = {"", "a", "123456789012345", "1234567890abcdef", "1234567890abcdefg",
                               "13912345678", "开户密码", std::string(100, 'z')};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      std::optional<Bytes> ours = AES128EncryptWithKey(bytes(text), key, key);
      ASSERT_TRUE(ours) << text;
      EXPECT_EQ(ours->size(), (text.size() / 16 + 1) * 16) << text;
      std::optional<Bytes> tool = opensslEncrypt(app.root(), key, bytes(text));
      ASSERT_TRUE(tool) << "key " << key << " text " << text;
      EXPECT_EQ(hex(*ours), hex(*tool)) << "key " << key << " text " << text;
      // Decryption gives the data back with its zero padding.
      std::optional<Bytes> back = AES128DecryptWithKey(*ours, key, key);
      ASSERT_TRUE(back);
      Bytes padded = bytes(text);
      padded.resize(ours->size(), 0);
      EXPECT_EQ(*back, padded);
    }
  }
}

TEST_F(CipherTest, KeyAndInputChecks) {
  // The long text is 17 bytes, one over the limit; it is tried as the key and then as the IV
  // because each is checked by itself.
  EXPECT_FALSE(AES128EncryptWithKey(bytes("x"), "seventeen bytes!!", "iv"));  // key too long
  EXPECT_FALSE(AES128EncryptWithKey(bytes("x"), "k", "seventeen bytes!!"));
  EXPECT_FALSE(AES128DecryptWithKey(Bytes(15, 1), "k", "k"));  // not whole blocks
  EXPECT_FALSE(AES128DecryptWithKey(Bytes(17, 1), "k", "k"));
  // Empty input is zero whole blocks: it passes the length check and skips the update call, so the
  // answer is present but empty, not a refusal.
  std::optional<Bytes> none = AES128DecryptWithKey(Bytes(), "k", "k");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CipherTest, Sha1) {
  EXPECT_EQ(sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A digest has 20 bytes, hence 40 hex characters whatever the length of the input.
  EXPECT_EQ(sha1("http://127.0.0.1/a.js").size(), 40u);
}

TEST_F(CipherTest, TextFormRoundTrip) {
  EXPECT_EQ(TextCipher::textKey(), "vopqdaste6483971");
  // 16 bytes of text are padded to 32, and Base64 writes 32 bytes as 11 groups of 4 characters.
  EXPECT_EQ(TextCipher::AESEncrypt("1234567890abcdef").size(), 44u);  // 32 bytes
  EXPECT_EQ(TextCipher::AESEncrypt("").size(), 24u);                  // 16 bytes

  int withSubstitutes = 0;
  for (int i = 0; i < 300; ++i) {
    // Every number has 11 digits and fits one block; when i is a multiple of 3, the two Chinese
    // characters add 6 bytes, and the 17 bytes need two blocks.
    std::string text = "1" + std::to_string(3900000000LL + i * 7919LL) + (i % 3 ? "" : "开户");
    std::string form = TextCipher::AESEncrypt(text);
    ASSERT_FALSE(form.empty());
    EXPECT_EQ(form.find_first_of("+/"), std::string::npos) << form;
    if (form.find_first_of("._") != std::string::npos) ++withSubstitutes;
    // What AESEncrypt writes, AESDecrypt reads back, also with blanks and line breaks.
    EXPECT_EQ(TextCipher::AESDecrypt(form), std::optional<std::string>(text)) << form;
    // The break comes after 10 characters, inside a group of four, so it cannot pass for a
    // boundary between groups.
    std::string wrapped = form.substr(0, 10) + "\r\n " + form.substr(10);
    EXPECT_EQ(TextCipher::AESDecrypt(wrapped), std::optional<std::string>(text));
  }
  EXPECT_GT(withSubstitutes, 0);  // the substitution was exercised

  // The same ciphertext in standard Base64 ("+" and "/") is read too.
  std::string form = TextCipher::AESEncrypt("13912345678");
  std::string standard = form;
  for (char& c : standard) c = c == '.' ? '+' : c == '_' ? '/' : c;
  EXPECT_EQ(TextCipher::AESDecrypt(standard), std::optional<std::string>("13912345678"));
}

TEST_F(CipherTest, DecryptionRefusesWhatIsNotOurs) {
  const std::string bad[] = {
      "not base64!",
      "QUJD",                                              // 3 bytes: not whole blocks
      TextCipher::encodeTextForm(Bytes(15, 7)),            // 15 bytes
      "AAAAAAAAAAAAAAAAAAAAAA=",                           // length not a multiple of 4
      "AA=A",
      "====",
  };
  for (const auto& b : bad) EXPECT_FALSE(TextCipher::AESDecrypt(b).has_value()) << b;

  // Plain bytes that are not UTF-8.
  std::string key = TextCipher::textKey();
  // The bytes 0xff and 0xfe never occur in UTF-8. They are sealed in a whole block, so the refusal
  // below cannot come from the length check.
  std::optional<Bytes> sealed = AES128EncryptWithKey(Bytes{0xff, 0xfe, 0x80}, key, key);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(TextCipher::AESDecrypt(TextCipher::encodeTextForm(*sealed)).has_value());

  EXPECT_EQ(TextCipher::AESDecrypt(""), std::optional<std::string>(""));  // no blocks, no text
}

TEST_F(CipherTest, KeyComesFromTheSetting) {
  std::string shipped = TextCipher::AESEncrypt("13912345678");
  // The new key takes effect at the next call, so the form for the shipped key has to be made
  // before this line.
  plat::UserDefaults::standard().set(TextCipher::kTextKeySetting, plat::PlistValue(std::string("0123456789abcdef")));
  EXPECT_EQ(TextCipher::textKey(), "0123456789abcdef");
  std::string other = TextCipher::AESEncrypt("13912345678");
  EXPECT_NE(other, shipped);
  EXPECT_EQ(TextCipher::AESDecrypt(other), std::optional<std::string>("13912345678"));
  // CBC carries no integrity check: a wrong key may give other text or nothing at all. The test
  // therefore asks only that the original text does not come back.
  std::optional<std::string> wrong = TextCipher::AESDecrypt(shipped);
  EXPECT_NE(wrong, std::optional<std::string>("13912345678"));

  // A key setting that does not fit the cipher encrypts nothing.
  plat::UserDefaults::standard().set(TextCipher::kTextKeySetting,
                                     plat::PlistValue(std::string("a key that is far too long")));
  // The key text has 26 bytes. The empty answer cannot be mistaken for a result, since even an
  // empty text encrypts to 24 characters.
  EXPECT_EQ(TextCipher::AESEncrypt("13912345678"), "");
  plat::UserDefaults::standard().set(TextCipher::kTextKeySetting, plat::PlistValue(std::string()));
  EXPECT_EQ(TextCipher::AESEncrypt("13912345678"), shipped);
}
