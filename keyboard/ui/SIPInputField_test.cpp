/*
 * Exercises the secure field together with its real controller, tapping layout keys and moving the
 * clock forward with Advance. Most checks compare the two sides of the field: the text on show,
 * and the value or length held behind it. They follow both through masking, deletion, clearing,
 * refused keys and the switch to plain mode. The last tests cover destroying a field while a
 * masking request is pending, and keeping typed input out of the log.
 */
#include "keyboard/ui/SIPInputField.h"

#include <gtest/gtest.h>

#include "keyboard/KeyboardLog.h"
#include "keyboard/testsupport/SIPTestUtil.h"
#include "keyboard/ui/testsupport/KeyboardUITestUtil.h"

namespace {

using kbuitest::KeyboardUITest;

class SecureField : public KeyboardUITest {
 protected:
  std::shared_ptr<SIPInputField> MakeDigits() {
    auto f = SIPInputField::initWithFrame({20, 100, 280, 40});
    // TypeDigits needs this switch, since a new field starts with letters and has no digit layout.
    f->setZazUzoruzivType(1);
    return f;
  }
  static void TypeDigits(SIPInputField& f, const std::string& digits) {
    auto* layout = f.zazUzoruziv()->standardDigitalKeyboard().get();
    ASSERT_NE(layout, nullptr);
    for (char c : digits) Tap(*layout->view(), *layout->btnNumbers[static_cast<size_t>(c - '0')]);
  }
  // Reads the real value out of the handle, which the masked text cannot show.
  static std::string Held(SIPInputField& f) { return kbtest::ValueOf(f.zazUzoruziv()->keyboardSIPHandle()); }
};

TEST_F(SecureField, Defaults) {
  auto f = SIPInputField::initWithFrame({});
  EXPECT_EQ(SIPInputField::getVersion(), "3.1.1.6");
  EXPECT_EQ(f->zazUzoruzivType(), 0);
  EXPECT_TRUE(f->needEncrypt());
  EXPECT_EQ(f->minLength(), 4);
  EXPECT_EQ(f->maxLength(), 100);
  EXPECT_EQ(f->lastErrorCode(), 0);
  EXPECT_EQ(f->inputView, f->zazUzoruziv()->view());
  EXPECT_EQ(f->zazUzoruziv()->keyboardType(), 1);
  EXPECT_FALSE(f->canPerformAction("paste:"));
  f->insertText("9");  // text offered by the system is refused
  EXPECT_TRUE(f->text.empty());
  f->setZazUzoruzivType(2);
  EXPECT_EQ(f->lastErrorCode(), SIPFIELD_ERR_KEYBOARD_TYPE);
  EXPECT_EQ(f->zazUzoruzivType(), 0);
  EXPECT_EQ(f->zazUzoruziv()->keyboardType(), 1);
}

TEST_F(SecureField, MaskingAndPlainModes) {
  auto f = MakeDigits();
  TypeDigits(*f, "12");
  EXPECT_EQ(f->text, "#2");
  // 1990 ms is just short of the delay and the next 10 ms complete the 2000, which pins the moment
  // of masking from both sides.
  Advance(std::chrono::milliseconds(1990));
  EXPECT_EQ(f->text, "#2");
  Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(f->text, "##");
  EXPECT_EQ(Held(*f), "12");

  auto hidden = MakeDigits();
  hidden->setShowLastLetter(false);
  TypeDigits(*hidden, "12");
  EXPECT_EQ(hidden->text, "##");

  auto plain = MakeDigits();
  // Switching modes empties the field, so it has to come before the typing.
  plain->setNeedEncrypt(false);
  TypeDigits(*plain, "1234");
  EXPECT_EQ(plain->text, "1234");
  std::int64_t code = 0;
  EXPECT_EQ(plain->getEncryptedDataWithError(&code), std::optional<std::string>("1234"));
  EXPECT_EQ(code, 0);
  // The first match in "ab" is "a", which does not cover the whole text, so the check fails
  // although the second alternative would fit.
  plain->setMatchRegex("a|ab");
  plain->text = "ab";
  EXPECT_FALSE(plain->checkMatchRegexWithError(&code));
  EXPECT_EQ(code, SIPFIELD_ERR_REGEX_MISMATCH);
}

TEST_F(SecureField, LengthAndErrorCodes) {
  auto f = MakeDigits();
  f->setPublicKey(serverKeyHex_, serverKeySigHex_, 0);
  f->setServerRandom("0123456789ABCDEF0123456789ABCDEF");
  TypeDigits(*f, "123");
  std::int64_t code = 0;
  EXPECT_FALSE(f->getEncryptedDataWithError(&code));
  EXPECT_EQ(code, SIPFIELD_ERR_LENGTH);
  EXPECT_EQ(f->lastErrorCode(), SIPFIELD_ERR_LENGTH);
  TypeDigits(*f, "4");
  auto out = f->getEncryptedDataWithError(&code);
  ASSERT_TRUE(out);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f->lastErrorCode(), SIPFIELD_ERR_LENGTH);  // a success keeps the failure's code
  std::int64_t none = 0;
  EXPECT_TRUE(f->checkMatchRegexWithError(&none));  // no pattern
  f->setMaxLength(-1);
  EXPECT_EQ(f->maxLength(), 100);
  f->setMaxLength(4);
  // The field is full at 4, so the fifth digit must reach neither the text nor the handle.
  TypeDigits(*f, "5");
  EXPECT_EQ(f->text.size(), 4u);
  EXPECT_EQ(Held(*f), "1234");
}

TEST_F(SecureField, ClearDeleteAndRevertKeepTextAndValueTogether) {
  auto f = MakeDigits();
  TypeDigits(*f, "987");
  f->tapClearButton();
  EXPECT_EQ(f->getInputLength(), 0);
  TypeDigits(*f, "5");
  EXPECT_EQ(Held(*f), "5");
  EXPECT_EQ(f->getInputLength(), 1);

  auto* layout = f->zazUzoruziv()->standardDigitalKeyboard().get();
  Tap(*layout->view(), *layout->btnDelete);
  EXPECT_TRUE(f->text.empty());
  EXPECT_EQ(Held(*f), "");
  EXPECT_FALSE(f->deleteCharacter());  // empty: refused, the controller emptied
  EXPECT_EQ(f->getInputLength(), 0);

  // The handle refusing a key the field showed: the controller asks the field to take it off.
  TypeDigits(*f, "1");
  // Calling the field directly gives it a second character while the handle still holds only "1",
  // the state a refused key leaves behind.
  EXPECT_TRUE(f->inputCommonCharacter("2"));
  EXPECT_EQ(f->text, "#2");
  f->revertCharacter();
  EXPECT_EQ(f->text, "#");
  EXPECT_FALSE(f->inputCommonCharacter(""));
  // Waiting past the delay shows that the cancelled request changes nothing afterwards.
  Advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(f->text, "#");

  f->setInputRegex("[0-8]");
  TypeDigits(*f, "9");
  // 9 lies outside [0-8]; the field's refusal must also keep it from the handle, so the length
  // stays 1.
  EXPECT_EQ(f->text, "#");
  EXPECT_EQ(f->getInputLength(), 1);

  auto other = MakeDigits();
  TypeDigits(*other, "1");
  std::int64_t code = 0;
  // One field shows "#" and the other "1", yet they are equal, because the held values are
  // compared and not the texts.
  EXPECT_TRUE(f->checkInputValueEqual(other.get(), &code));
  EXPECT_FALSE(f->checkInputValueEqual(nullptr, &code));
  EXPECT_EQ(code & 0xFFFFFFFF, 0xE0010001);
  EXPECT_EQ(f->clearAllInputCharacters(), 0);
  EXPECT_TRUE(f->text.empty());
}

TEST_F(SecureField, FreedFieldLeavesNothingScheduled) {
  auto f = MakeDigits();
  TypeDigits(*f, "1");
  // Only half of the 2000 ms has passed, so the request is still pending when the field is
  // released.
  Advance(std::chrono::milliseconds(1000));
  std::weak_ptr<SIPInputField> weak = f;
  f.reset();
  // Expiry shows that neither the pending request nor the controller keeps the field alive.
  EXPECT_TRUE(weak.expired());
  Advance(std::chrono::milliseconds(2000));  // the masking request went with the field
}

TEST_F(SecureField, NothingTypedReachesTheLog) {
  auto f = SIPInputField::initWithFrame({});
  f->setInputRegex("[a-y]");
  auto* layout = f->zazUzoruziv()->letterKeyboard().get();
  ASSERT_NE(layout, nullptr);
  auto key = [&](char c) -> plat::Button& {
    for (auto& b : layout->btnCharacters)
      if (b->currentTitle() == std::string(1, c)) return *b;
    return *layout->btnCharacters[0];
  };
  const std::string value = "kvqzjx";  // z is refused by the pattern
  for (char c : value) Tap(*layout->view(), key(c));
  // Six keys were tapped and z was refused, which leaves "kvqjx".
  EXPECT_EQ(f->getInputLength(), 5);
  Tap(*layout->view(), *layout->btnDelete);
  // The delete left four characters, so with a limit of 4 the next key is refused and logs its
  // refusal.
  f->setMaxLength(4);
  Tap(*layout->view(), key('w'));  // over the maximum
  f->setMaxLength(-1);                   // an ERROR line flushes the lines before it
  std::string log = kbuitest::ReadAll(KeyboardLogPath());
  // These lines must be present first; with an empty log the searches for typed input below would
  // pass without proving anything.
  ASSERT_NE(log.find("setMaxLength failed, maxLength -1"), std::string::npos);
  ASSERT_NE(log.find("doesn't fit inputRegex [a-y]"), std::string::npos);
  ASSERT_NE(log.find("currentInputLength >= maxLength, out range"), std::string::npos);
  for (const std::string& secret : {std::string("kvq"), std::string("kvqjx"), std::string("character z"),
                                    std::string("character k"), std::string("length is"),
                                    std::string("current length"), std::string("currentInputLength 4")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // The held value went through the lengths 1 to 5, so none of them may follow these words in the
  // log.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(log.find("length " + std::to_string(n)), std::string::npos) << n;
    EXPECT_EQ(log.find("maxlength " + std::to_string(n)), std::string::npos) << n;
  }
}

}  // namespace
