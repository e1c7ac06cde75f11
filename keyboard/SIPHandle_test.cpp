/*
 * Exercises the input handle through its public calls and, where a rule concerns storage, by
 * reading the handle's fields directly. The handle tests take handles from the fixture's Make(),
 * feed them one byte at a time with Type() and read the value back with ValueOf(), which runs the
 * handle's own decryption. Verification keys are process-wide state: the fixture switches the test
 * key on before a test and restores the defaults after it, so a test may change them freely. The
 * log test adds a temporary sandbox, because it has to read the written file back.
 */
#include "keyboard/SIPHandle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keyboard/CryptoKernel/Src/th_lock.h"
#include "keyboard/KeyboardLog.h"
#include "keyboard/Log/LogWriter.h"
#include "keyboard/testsupport/SIPTestUtil.h"
#include "platform/foundation/sandbox.h"

using kbtest::Bytes;
using kbtest::Type;
using kbtest::ValueOf;

namespace {

// TEST_F pastes the fixture's name into the class names it generates, so it can't take a qualified
// name. This local subclass supplies a plain one.
class SIPHandleTest : public kbtest::SIPHandleTest {};

// Every entry refuses a pointer it did not hand out.
void ExpectRefusedEverywhere(SIPHandle* h, SIPHandle* valid) {
  // The two outputs start at values that a refused call must leave alone: match stays true and out
  // stays null. A call that cleared its output before checking the handle would fail here.
  const unsigned char a = 'a';
  bool match = true;
  char* out = nullptr;
  EXPECT_EQ(SetPublicKey(h, 0, "00", "00"), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(SetServerRandom(h, "r"), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(SetMatchReg(h, "x"), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(InsertCharacter(h, &a, 1), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(ClearAllCharacters(h), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(GetEncryptedValue(h, &out), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CheckCharactersMatchReg(h, ".*", &match), SIPHANDLE_ERR_INVALID_HANDLE);
  // The comparison takes two handles, so the bad one is tried in each position. Checking only the
  // first argument would pass this line and fail the next.
  EXPECT_EQ(CheckInputValueMatch(h, valid, &match), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_EQ(CheckInputValueMatch(valid, h, &match), SIPHANDLE_ERR_INVALID_HANDLE);
  EXPECT_TRUE(match);
  EXPECT_EQ(UninitializeSIPHadle(h), SIPHANDLE_ERR_INVALID_HANDLE);
}

TEST_F(SIPHandleTest, HandlesNotHandedOutOrDestroyedAreRefused) {
  SIPHandle* valid = Make();
  ASSERT_EQ(Type(valid, "1"), SIPHANDLE_OK);
  SIPHandle stranger;  // never handed out
  ExpectRefusedEverywhere(&stranger, valid);
  ExpectRefusedEverywhere(nullptr, valid);

  // This handle is made directly rather than with Make(), so the fixture's list never holds it and
  // the test alone controls its lifetime.
  SIPHandle* gone = nullptr;
  ASSERT_EQ(InitializeSIPHandle(&gone), SIPHANDLE_OK);
  ASSERT_EQ(UninitializeSIPHadle(gone), SIPHANDLE_OK);
  // No handle may be created between the destroy above and this call. A new one could land at the
  // same address, and the stale pointer would then name a live handle.
  ExpectRefusedEverywhere(gone, valid);
  EXPECT_EQ(InitializeSIPHandle(nullptr), KERNEL_ERR_INVALID_PARAMETER);
  // The valid handle is untouched.
  EXPECT_EQ(ValueOf(valid), "1");
}

// Follows the kernel's reference count through 0, 2, 0 and 1 as handles come and go, and checks
// that each handle gets its own random seed.
TEST_F(SIPHandleTest, SeedsAreRandomAndTheKernelCountFollowsTheHandles) {
  EXPECT_EQ(CryptoKernelRefCount(), 0);
  SIPHandle* a = Make();
  SIPHandle* b = Make();
  EXPECT_EQ(CryptoKernelRefCount(), 2);
  ASSERT_EQ(a->m_nTempRandomSize, kSIPTempRandomSize);
  // The seed must hold no zero byte at all, so this loop looks at each position instead of
  // comparing the whole with zeros.
  for (int i = 0; i < kSIPTempRandomSize; ++i) EXPECT_NE(a->m_pbyTempRandom[i], 0);
  EXPECT_NE(memcmp(a->m_pbyTempRandom, b->m_pbyTempRandom, kSIPTempRandomSize), 0);
  ASSERT_EQ(Type(a, "42"), SIPHANDLE_OK);
  ASSERT_EQ(Type(b, "42"), SIPHANDLE_OK);
  // Equal values, different keys: different ciphertexts.
  ASSERT_EQ(a->m_nTempEncryptedValueSize, b->m_nTempEncryptedValueSize);
  // The size check before this line matters: memcmp reads a's size from both buffers, so unequal
  // sizes could read past the end of b's.
  EXPECT_NE(memcmp(a->m_pbyTempEncryptedValue, b->m_pbyTempEncryptedValue,
                   static_cast<size_t>(a->m_nTempEncryptedValueSize)),
            0);
  // The fixture's TearDown will pass a and b to the same function again. It ignores the result,
  // and a handle already destroyed is refused, so destroying them early is allowed.
  EXPECT_EQ(UninitializeSIPHadle(a), SIPHANDLE_OK);
  EXPECT_EQ(UninitializeSIPHadle(b), SIPHANDLE_OK);
  EXPECT_EQ(CryptoKernelRefCount(), 0);
  // The library stays usable for the rest of the process.
  unsigned char md[32];
  unsigned int mdSize = 0;
  // The count is zero at this point. A digest and a key generation must still succeed, which
  // proves that releasing the last handle does not shut OpenSSL down for other users in the
  // process.
  EXPECT_EQ(EVP_Digest("abc", 3, md, &mdSize, EVP_sha256(), nullptr), 1);
  EXPECT_NE(kbtest::GenerateRsaKey(1024), nullptr);
  // After the last handle a new one works as before.
  SIPHandle* c = Make();
  EXPECT_EQ(CryptoKernelRefCount(), 1);
  ASSERT_EQ(Type(c, "7"), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(c), "7");
}

// Walks one handle through empty, filled, shortened and cleared states. An empty value is
// represented by a null ciphertext pointer with size 0, not by an encrypted empty string.
TEST_F(SIPHandleTest, InsertDeleteAndClear) {
  SIPHandle* h = Make();
  // Deleting from or clearing an empty handle is a success that does nothing, so callers need not
  // check for content first.
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_OK);
  EXPECT_EQ(ClearAllCharacters(h), SIPHANDLE_OK);
  EXPECT_EQ(h->m_pbyTempEncryptedValue, nullptr);

  ASSERT_EQ(Type(h, "ab"), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(h), "ab");
  // The value is held only encrypted.
  ASSERT_EQ(h->m_nTempEncryptedValueSize, 16);
  // The search runs over the raw 16 ciphertext bytes with an explicit length, because they may
  // contain zero bytes that would end a C string early.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->m_pbyTempEncryptedValue), 16).find("ab"), std::string::npos);
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(h), "a");
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_OK);
  // Removing the last byte must bring back the same state as a new handle: null pointer and zero
  // size.
  EXPECT_EQ(h->m_pbyTempEncryptedValue, nullptr);
  EXPECT_EQ(h->m_nTempEncryptedValueSize, 0);
  bool match = false;
  // The pattern ".*" would accept an empty text, so the error shows that the missing value is
  // detected before any matching takes place.
  EXPECT_EQ(CheckCharactersMatchReg(h, ".*", &match), SIPHANDLE_ERR_NO_VALUE);

  // Multi-byte characters are stored byte for byte; bad arguments change nothing.
  const std::string yuan = "\xe5\x85\x83";
  ASSERT_EQ(InsertCharacter(h, reinterpret_cast<const unsigned char*>(yuan.data()), 3), SIPHANDLE_OK);
  ASSERT_EQ(Type(h, "x"), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(h), yuan + "x");
  const unsigned char c = 'c';
  // Null data, a zero length and a negative length are each refused, and the value is read
  // afterwards to show that none of them altered it.
  EXPECT_EQ(InsertCharacter(h, nullptr, 1), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(InsertCharacter(h, &c, 0), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(InsertCharacter(h, &c, -3), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ValueOf(h), yuan + "x");
  // The value is four bytes here, three for the character and one for "x". Two deletes leave the
  // first two bytes of the character, an incomplete UTF-8 sequence that the handle keeps as it is.
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_OK);
  EXPECT_EQ(DeleteCharacter(h), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(h), "\xe5\x85");  // a delete removes one byte

  ASSERT_EQ(Type(h, "0123456789abcdefXYZ"), SIPHANDLE_OK);
  // Two bytes were left and 19 are typed, 21 in all, which need two 16-byte blocks: 32 bytes of
  // ciphertext.
  EXPECT_EQ(h->m_nTempEncryptedValueSize, 32);
  EXPECT_EQ(ClearAllCharacters(h), SIPHANDLE_OK);
  EXPECT_EQ(h->m_pbyTempEncryptedValue, nullptr);
  // Typing after a clear must start from nothing; if old content survived the clear, ValueOf would
  // return more than "z".
  ASSERT_EQ(Type(h, "z"), SIPHANDLE_OK);
  EXPECT_EQ(ValueOf(h), "z");
}

// Runs patterns against typed values and separates three results: a match, a valid pattern that
// does not match, and a pattern that can't be compiled. For example, "(\d)\1+" accepts "1111"
// because the group takes the first 1 and the back reference takes the other three.
TEST_F(SIPHandleTest, PatternMatchTable) {
  struct Case {
    const char* pattern;
    const char* value;
    int32_t rc;
    bool match;
  } cases[] = {
      {"^[0-9]{6}$", "123456", SIPHANDLE_OK, true},
      {"[0-9]{6}", "123456", SIPHANDLE_OK, true},
      {"[0-9]{6}", "1234567", SIPHANDLE_OK, false},  // the whole value must match
      {"[0-9]{6}", "12345a", SIPHANDLE_OK, false},
      {"(\\d)\\1+", "1111", SIPHANDLE_OK, true},
      {"[a-z]+\\d*", "abc12", SIPHANDLE_OK, true},
      {"", "a", SIPHANDLE_OK, false},
      {"([0-9]", "123456", SIPHANDLE_ERR_REGEX, false},
      {"[0-9]{6", "123456", SIPHANDLE_ERR_REGEX, false},
      {"*1", "1", SIPHANDLE_ERR_REGEX, false},
  };
  for (const auto& tc : cases) {
    SIPHandle* h = Make();
    ASSERT_EQ(Type(h, tc.value), SIPHANDLE_OK);
    // The output starts as the opposite of the expected answer, so a call that returns success
    // without writing it fails the test.
    bool match = !tc.match;
    EXPECT_EQ(CheckCharactersMatchReg(h, tc.pattern, &match), tc.rc) << tc.pattern << " / " << tc.value;
    // With an invalid pattern the match output carries no meaning, so only the return code is
    // compared in that case.
    if (tc.rc == SIPHANDLE_OK) {
      EXPECT_EQ(match, tc.match) << tc.pattern << " / " << tc.value;
    }
    // Checking has to decrypt the value for a moment. Reading it back shows that the stored one
    // survives, also when the pattern is rejected.
    EXPECT_EQ(ValueOf(h), tc.value);
  }
  SIPHandle* h = Make();
  ASSERT_EQ(Type(h, "1"), SIPHANDLE_OK);
  bool match = false;
  EXPECT_EQ(CheckCharactersMatchReg(h, nullptr, &match), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CheckCharactersMatchReg(h, ".", nullptr), KERNEL_ERR_INVALID_PARAMETER);
  // The stored pattern is kept but serves no check.
  EXPECT_EQ(SetMatchReg(h, "^x$"), SIPHANDLE_OK);
  ASSERT_NE(h->m_pszMatchReg, nullptr);
  EXPECT_STREQ(h->m_pszMatchReg, "^x$");
  // The stored pattern "^x$" would reject the value "1". A successful match therefore shows that
  // only the pattern passed in the call is used.
  EXPECT_EQ(CheckCharactersMatchReg(h, "1", &match), SIPHANDLE_OK);
  EXPECT_TRUE(match);
  // An empty pattern removes the stored one and leaves a null pointer. A null argument is accepted
  // too, unlike in SetServerRandom, where both are errors.
  EXPECT_EQ(SetMatchReg(h, ""), SIPHANDLE_OK);
  EXPECT_EQ(h->m_pszMatchReg, nullptr);
  EXPECT_EQ(SetMatchReg(h, nullptr), SIPHANDLE_OK);
}

// Each handle encrypts under its own key, so equal values have different ciphertexts and the
// comparison has to look at the values themselves. The cases cover missing values, equality in
// both orders, and differences in length and content.
TEST_F(SIPHandleTest, TwoHandlesCompareEqualOnlyForEqualValues) {
  SIPHandle* a = Make();
  SIPHandle* b = Make();
  bool match = true;
  // Two empty handles do not count as equal: a missing value on either side is an error, tried
  // here with both empty and then with each one empty in turn.
  EXPECT_EQ(CheckInputValueMatch(a, b, &match), SIPHANDLE_ERR_NO_VALUE);
  ASSERT_EQ(Type(a, "135790"), SIPHANDLE_OK);
  EXPECT_EQ(CheckInputValueMatch(a, b, &match), SIPHANDLE_ERR_NO_VALUE);
  EXPECT_EQ(CheckInputValueMatch(b, a, &match), SIPHANDLE_ERR_NO_VALUE);
  ASSERT_EQ(Type(b, "135790"), SIPHANDLE_OK);
  // Reset before each expected match, so that a true left over from an earlier call can't satisfy
  // the check.
  match = false;
  EXPECT_EQ(CheckInputValueMatch(a, b, &match), SIPHANDLE_OK);
  EXPECT_TRUE(match);
  match = false;
  EXPECT_EQ(CheckInputValueMatch(b, a, &match), SIPHANDLE_OK);
  EXPECT_TRUE(match);
  match = false;
  // Passing the same handle twice is allowed, and the value equals itself.
  EXPECT_EQ(CheckInputValueMatch(a, a, &match), SIPHANDLE_OK);
  EXPECT_TRUE(match);

  ASSERT_EQ(Type(b, "1"), SIPHANDLE_OK);  // a one-byte extension
  // Now a holds "135790" and b "1357901". A comparison over the shorter length only would wrongly
  // report a match.
  EXPECT_EQ(CheckInputValueMatch(a, b, &match), SIPHANDLE_OK);
  EXPECT_FALSE(match);
  ASSERT_EQ(DeleteCharacter(b), SIPHANDLE_OK);
  ASSERT_EQ(DeleteCharacter(b), SIPHANDLE_OK);
  // The two deletes cut "1357901" to "13579", and the new digit makes it "135791".
  ASSERT_EQ(Type(b, "1"), SIPHANDLE_OK);  // same length, last digit differs
  EXPECT_EQ(CheckInputValueMatch(a, b, &match), SIPHANDLE_OK);
  EXPECT_FALSE(match);
  // A value 16 bytes long compared with one of 17: the ciphertext sizes differ.
  SIPHandle* c = Make();
  SIPHandle* d = Make();
  ASSERT_EQ(Type(c, "0123456789abcdef"), SIPHANDLE_OK);
  ASSERT_EQ(Type(d, "0123456789abcdefg"), SIPHANDLE_OK);
  // Here c is the whole beginning of d, with the extra byte lying just beyond a 16-byte boundary.
  EXPECT_EQ(CheckInputValueMatch(c, d, &match), SIPHANDLE_OK);
  EXPECT_FALSE(match);
  EXPECT_EQ(CheckInputValueMatch(a, b, nullptr), KERNEL_ERR_INVALID_PARAMETER);
  // Neither value changed.
  EXPECT_EQ(ValueOf(a), "135790");
  EXPECT_EQ(ValueOf(b), "135791");
}

// A rejected server random is not a call without effect: the value set earlier is released too, so
// the handle is left with none. Both rejected forms, empty and null, are tried after a successful
// set.
TEST_F(SIPHandleTest, ServerRandomIsDroppedByAFailedCall) {
  SIPHandle* h = Make();
  EXPECT_EQ(SetServerRandom(h, "abc"), SIPHANDLE_OK);
  ASSERT_NE(h->m_pszSeverRandom, nullptr);
  EXPECT_STREQ(h->m_pszSeverRandom, "abc");
  EXPECT_EQ(SetServerRandom(h, "def"), SIPHANDLE_OK);
  // A second successful call replaces the text rather than appending to it or keeping the first.
  EXPECT_STREQ(h->m_pszSeverRandom, "def");
  EXPECT_EQ(SetServerRandom(h, ""), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h->m_pszSeverRandom, nullptr);
  EXPECT_EQ(SetServerRandom(h, "ghi"), SIPHANDLE_OK);
  EXPECT_EQ(SetServerRandom(h, nullptr), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(h->m_pszSeverRandom, nullptr);
}

// Uses plain TEST because the conversion needs no handle. Digits of either case are accepted;
// separators and an "0x" prefix are refused. Reversal works on whole bytes, so "0102" becomes
// "0201" and not "2010".
TEST(ConvertStringToBinaryData, Table) {
  struct Case {
    const char* text;
    bool reverse;
    int32_t rc;
    const char* bytesHex;
  } cases[] = {
      {"0aFf", false, SIPHANDLE_OK, "0aff"},
      {"0102", true, SIPHANDLE_OK, "0201"},
      {"abc", false, SIPHANDLE_OK, "ab"},  // an odd last digit is ignored
      {"", false, SIPHANDLE_OK, ""},
      {"0g", false, KERNEL_ERR_INVALID_PARAMETER, nullptr},
      {"12 4", false, KERNEL_ERR_INVALID_PARAMETER, nullptr},
      {"0x12", false, KERNEL_ERR_INVALID_PARAMETER, nullptr},
  };
  for (const auto& tc : cases) {
    unsigned char* out = nullptr;
    int32_t size = -1;
    EXPECT_EQ(ConvertStringToBinaryData(tc.text, &out, &size, tc.reverse), tc.rc) << tc.text;
    if (tc.rc == SIPHANDLE_OK) {
      EXPECT_EQ(kbtest::ToHex(out, static_cast<size_t>(size)), tc.bytesHex) << tc.text;
      // The caller owns the converted buffer and must hand it back with the size it was given.
      CryptoKernelFree(out, size);
    } else {
      // A failed conversion must leave no buffer behind, since a caller that sees an error frees
      // nothing.
      EXPECT_EQ(out, nullptr);
    }
  }
  unsigned char* out = nullptr;
  int32_t size = 0;
  EXPECT_EQ(ConvertStringToBinaryData(nullptr, &out, &size, false), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ConvertStringToBinaryData("00", nullptr, &size, false), KERNEL_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ConvertStringToBinaryData("00", &out, nullptr, false), KERNEL_ERR_INVALID_PARAMETER);
}

// Tries SetPublicKey with good and bad signatures, algorithms and texts. The server key is
// accepted when either verification key confirms its signature, and a failure of any kind in the
// table leaves the handle without a key.
TEST_F(SIPHandleTest, SetPublicKeyTable) {
  // Production key of this test: a fresh pair, so both verification keys are exercised.
  auto production = kbtest::GenerateRsaKey(1024);
  // This is a copy, so the edit on the next line takes effect only when the settings are stored
  // again. The test key and its switch keep the fixture's values.
  SIPVerifyKeySettings settings = GetSIPVerifyKeySettings();
  settings.productKeyHex = kbtest::ToHex(kbtest::RsaPublicDer(production.get()));
  SetSIPVerifyKeySettings(settings);
  // The signature covers the hexadecimal text of the key, not the bytes it stands for. This is why
  // the upper-case text in the table fails, although it decodes to the same key.
  const std::string productionSig = kbtest::ToHex(kbtest::SignSha1(production.get(), serverKeyHex_));
  std::string badSig = serverKeySigHex_;
  // Exchanges one digit for another valid digit. The text still converts, so the failure has to
  // come from the verification and not from the hex parser.
  badSig[10] = badSig[10] == '0' ? '1' : '0';
  std::string upperKey = serverKeyHex_;
  for (char& ch : upperKey) ch = static_cast<char>(toupper(ch));

  struct Case {
    const char* name;
    int32_t alg;
    const char* key;
    const char* sig;
    int32_t rc;
  } cases[] = {
      {"test-key signature", 0, serverKeyHex_.c_str(), serverKeySigHex_.c_str(), SIPHANDLE_OK},
      {"production signature", 0, serverKeyHex_.c_str(), productionSig.c_str(), SIPHANDLE_OK},
      {"bad signature", 0, serverKeyHex_.c_str(), badSig.c_str(), KERNEL_ERR_BAD_SIGNATURE},
      {"signed text differs in case", 0, upperKey.c_str(), serverKeySigHex_.c_str(), KERNEL_ERR_BAD_SIGNATURE},
      {"sm2", 1, serverKeyHex_.c_str(), serverKeySigHex_.c_str(), SIPHANDLE_ERR_UNSUPPORTED_ALG},
      {"other algorithm", 7, serverKeyHex_.c_str(), serverKeySigHex_.c_str(), SIPHANDLE_ERR_UNSUPPORTED_ALG},
      {"bad key hex", 0, "30zz", serverKeySigHex_.c_str(), KERNEL_ERR_INVALID_PARAMETER},
      {"bad signature hex", 0, serverKeyHex_.c_str(), "9c54-2c5", KERNEL_ERR_INVALID_PARAMETER},
      {"empty signature", 0, serverKeyHex_.c_str(), "", KERNEL_ERR_INVALID_PARAMETER},
      {"missing key", 0, nullptr, serverKeySigHex_.c_str(), KERNEL_ERR_INVALID_PARAMETER},
      {"missing signature", 0, serverKeyHex_.c_str(), nullptr, KERNEL_ERR_INVALID_PARAMETER},
  };
  for (const auto& tc : cases) {
    SIPHandle* h = Make();
    // Each case starts with a key accepted earlier, which a failure must drop.
    ASSERT_EQ(SetPublicKey(h, 0, serverKeyHex_.c_str(), serverKeySigHex_.c_str()), SIPHANDLE_OK);
    // Without a key in place here, the null checks after a failed call would pass even if the
    // failure dropped nothing.
    ASSERT_NE(h->m_pbyPublicKey, nullptr);
    EXPECT_EQ(SetPublicKey(h, tc.alg, tc.key, tc.sig), tc.rc) << tc.name;
    if (tc.rc == SIPHANDLE_OK) {
      ASSERT_NE(h->m_pbyPublicKey, nullptr) << tc.name;
      // The handle keeps the decoded bytes, so they are turned back into lower-case hex before
      // they are compared with the text.
      EXPECT_EQ(kbtest::ToHex(h->m_pbyPublicKey, static_cast<size_t>(h->m_nPublicKeySize)), serverKeyHex_);
      EXPECT_EQ(h->m_nAlgType, SIP_ALG_RSA);
    } else {
      EXPECT_EQ(h->m_pbyPublicKey, nullptr) << tc.name;
      EXPECT_EQ(h->m_nPublicKeySize, 0) << tc.name;
    }
  }
}

// The same key and signature are refused while acceptTestKey is off and accepted by the same
// handle once it is on, so the settings are consulted at each call and not fixed when a handle is
// made.
TEST_F(SIPHandleTest, TestVerificationKeyNeedsTheSetting) {
  SIPVerifyKeySettings settings = GetSIPVerifyKeySettings();
  settings.acceptTestKey = false;
  SetSIPVerifyKeySettings(settings);
  SIPHandle* h = Make();
  EXPECT_EQ(SetPublicKey(h, 0, serverKeyHex_.c_str(), serverKeySigHex_.c_str()), KERNEL_ERR_BAD_SIGNATURE);
  EXPECT_EQ(h->m_pbyPublicKey, nullptr);
  // This expects a build that leaves KUVO_SIP_ACCEPT_TEST_KEY at 0. The fixture's own change does
  // not show here, because the defaults are built anew from the macros.
  EXPECT_FALSE(DefaultSIPVerifyKeySettings().acceptTestKey);
  // Ties the key compiled into the build to the committed file; replacing only one of them fails
  // here.
  EXPECT_EQ(DefaultSIPVerifyKeySettings().testKeyHex, kbtest::ReadTextFile("verify_test_rsa1024.pub.hex"));
  settings.acceptTestKey = true;
  SetSIPVerifyKeySettings(settings);
  EXPECT_EQ(SetPublicKey(h, 0, serverKeyHex_.c_str(), serverKeySigHex_.c_str()), SIPHANDLE_OK);
}

// The kit's log in a temporary sandbox: steps are recorded, typed characters never.
class SIPHandleLogTest : public kbtest::SIPHandleTest {
 protected:
  void SetUp() override {
    kbtest::SIPHandleTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kbsip-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // and root_ is taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    plat::Sandbox::setRoot(root_);
  }
  void TearDown() override {
    // The base class goes first: destroying the handles may still write log lines, which need the
    // sandbox and its directory.
    kbtest::SIPHandleTest::TearDown();
    plat::Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

// Runs a complete input session with the log open, then reads the file and checks that it names
// the steps taken but contains neither the typed value nor the encrypted result.
TEST_F(SIPHandleLogTest, StepsAreLoggedAndTheValueIsNot) {
  ASSERT_EQ(OpenKeyboardLog(), SIPLOG_OK);
  EXPECT_EQ(OpenKeyboardLog(), SIPLOG_ERR_ALREADY_INITIALIZED);
  const std::filesystem::path logPath = root_ / "Documents" / "Log" / "VEVOLog.log";
  EXPECT_EQ(KeyboardLogPath(), logPath);

  SIPHandle* h = MakeReady("Rnd4Qv8Lm2Xp9Ts1Rnd4Qv8Lm2Xp9Ts1");
  ASSERT_EQ(Type(h, "Zq7wX9"), SIPHANDLE_OK);
  SIPHandle* other = Make();
  ASSERT_EQ(Type(other, "Zq7wX9"), SIPHANDLE_OK);
  bool match = false;
  ASSERT_EQ(CheckInputValueMatch(h, other, &match), SIPHANDLE_OK);
  // The pattern is deliberately the typed value itself, so a log line that printed the pattern
  // would be caught by the search at the end.
  ASSERT_EQ(CheckCharactersMatchReg(h, "Zq7wX9", &match), SIPHANDLE_OK);
  char* text = nullptr;
  ASSERT_EQ(GetEncryptedValue(h, &text), SIPHANDLE_OK);
  // Copied before the release, as the text is needed later for the search in the log.
  const std::string encrypted = text;
  ReleaseEncryptedValue(text);
  // A refused call writes the lines kept so far.
  EXPECT_EQ(ClearAllCharacters(nullptr), SIPHANDLE_ERR_INVALID_HANDLE);
  ASSERT_TRUE(std::filesystem::exists(logPath));
  std::ifstream in(logPath);
  std::stringstream s;
  s << in.rdbuf();
  const std::string log = s.str();
  EXPECT_NE(log.find("InsertCharacter - Check pSIPHandle invalid success"), std::string::npos);
  EXPECT_NE(log.find("InsertCharacter - EncryptSrcValue success"), std::string::npos);
  // The test key is tried only after the production key's INFO failure line.
  const size_t productFailed =
      log.find("[INFO] : KELD_RSAVerifyPublicKey - RSA_VerifyFileSignature_PKCS1 with RSA_VERIFY_PUBLIC_KEY_PRODUCT failed");
  const size_t testPassed =
      log.find("KELD_RSAVerifyPublicKey - RSA_VerifyFileSignature_PKCS1 with RSA_VERIFY_PUBLIC_KEY_TEST success");
  // Both positions must be real before they are compared: npos is the largest value, so a missing
  // second line would otherwise pass the order check.
  ASSERT_NE(productFailed, std::string::npos);
  ASSERT_NE(testPassed, std::string::npos);
  EXPECT_LT(productFailed, testPassed);
  EXPECT_NE(log.find("GetEncryptedValue - GetEncryptedValue success"), std::string::npos);
  EXPECT_NE(log.find("[ERROR] : ClearAllCharacters - Check pSIPHandle invalid failed(0xe0010001)"), std::string::npos);
  EXPECT_EQ(log.find(encrypted), std::string::npos);
  // The two halves are searched for as well as the whole, so a line that shows only part of the
  // value fails too.
  for (const char* secret : {"Zq7wX9", "Zq7", "wX9"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
