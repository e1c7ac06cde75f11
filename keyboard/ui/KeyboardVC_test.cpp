/*
 * Drives a KeyboardVC by tapping its on-screen keys and by calling it directly, with a fake
 * delegate standing in for the text field. A key passes the length limit, then the delegate, then
 * the handle, and the tests check how far each one got through the delegate's counters, the error
 * code and the value read back from the handle. They also cover which layouts stay alive across
 * switches, and what the encrypted output and the comparison return.
 */
#include "keyboard/ui/KeyboardVC.h"

#include <gtest/gtest.h>

#include "keyboard/testsupport/SIPTestUtil.h"
#include "keyboard/ui/testsupport/KeyboardUITestUtil.h"

namespace {

using kbuitest::KeyboardUITest;

// The field's side, with a switch to refuse keys.
struct FakeField : KeyBoardDelegate {
  bool accept = true;
  // Tests reset asked to 0 before a key, so a later 0 proves the controller refused it without
  // consulting the field.
  int asked = 0, reverted = 0;
  bool inputCommonCharacter(const std::string&) override {
    ++asked;
    return accept;
  }
  bool deleteCharacter() override {
    ++asked;
    return accept;
  }
  bool onKeyDone() override { return true; }
  void revertCharacter() override { ++reverted; }
};

class KeyboardController : public KeyboardUITest {
 protected:
  std::shared_ptr<KeyboardVC> Make(std::int64_t type = 1) {
    auto vc = KeyboardVC::initWithKeyboardType(type, true);
    vc->setKeyboardDelegate(&field_);
    return vc;
  }
  // Types keys by touch on the digit layout.
  static void TypeDigits(KeyboardVC& vc, const std::string& digits) {
    auto* layout = vc.standardDigitalKeyboard().get();
    // An ASSERT in a helper leaves only the helper, so a missing digit layout fails here while the
    // calling test runs on with nothing typed.
    ASSERT_NE(layout, nullptr);
    for (char c : digits) Tap(*layout->view(), *layout->btnNumbers[static_cast<size_t>(c - '0')]);
  }
  // The controller gets only a raw pointer to this. Each test's controller is a local, so it is
  // gone before the fixture destroys the field.
  FakeField field_;
};

TEST_F(KeyboardController, NewControllerDefaults) {
  auto vc = Make();
  EXPECT_EQ(vc->currentInputLength(), 0);
  EXPECT_EQ(vc->maxLength(), 100);
  EXPECT_EQ(vc->minLength(), 4);
  EXPECT_FALSE(vc->keyboardAnimation());
  EXPECT_TRUE(vc->haveKeyClickSound());
  EXPECT_EQ(vc->lastErrorCode(), 0);
  EXPECT_EQ(vc->keyboardType(), 1);
  ASSERT_TRUE(vc->letterKeyboard());
  EXPECT_TRUE(vc->letterKeyboard()->isLowLetterKeyboard());
  EXPECT_FALSE(vc->standardDigitalKeyboard());
  ASSERT_EQ(vc->view()->subviews().size(), 1u);
  EXPECT_EQ(vc->view()->subviews()[0], vc->letterKeyboard()->view());
  EXPECT_EQ(vc->view()->frame().height, 216);
}

TEST_F(KeyboardController, LengthLimitAndRefusedKeys) {
  auto vc = Make(3);
  vc->setMaxLength(6);
  TypeDigits(*vc, "123456");
  EXPECT_EQ(vc->currentInputLength(), 6);
  EXPECT_EQ(kbtest::ValueOf(vc->keyboardSIPHandle()), "123456");  // one byte per key
  // Six keys fill the limit of 6, so the "7" must be stopped by the length check, before the
  // delegate is asked.
  field_.asked = 0;
  TypeDigits(*vc, "7");
  EXPECT_EQ(vc->currentInputLength(), 6);
  EXPECT_EQ(vc->lastErrorCode(), SIPKBD_ERR_LENGTH);
  EXPECT_EQ(field_.asked, 0);

  field_.accept = false;
  // Raising the limit first makes the delegate's refusal the only possible cause of the -1 below.
  vc->setMaxLength(100);
  EXPECT_FALSE(vc->inputCommonCharacter("8"));
  EXPECT_EQ(vc->lastErrorCode(), -1);
  EXPECT_FALSE(vc->deleteCharacter());
  EXPECT_EQ(vc->lastErrorCode(), -1);
  EXPECT_EQ(vc->currentInputLength(), 6);
  EXPECT_EQ(kbtest::ValueOf(vc->keyboardSIPHandle()), "123456");

  // A key the handle refuses is taken off the field again.
  field_.accept = true;
  // The empty key passes the fake, which accepts anything, and fails in the handle, so exactly one
  // revert is expected.
  EXPECT_FALSE(vc->inputCommonCharacter(""));
  EXPECT_EQ(field_.reverted, 1);
  EXPECT_EQ(vc->currentInputLength(), 6);

  // Deletes down to empty; one more is not asked of the field.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(vc->deleteCharacter());
  field_.asked = 0;
  EXPECT_FALSE(vc->deleteCharacter());
  EXPECT_EQ(vc->lastErrorCode(), 0);
  EXPECT_EQ(field_.asked, 0);
}

TEST_F(KeyboardController, LayoutSwitching) {
  auto vc = Make(1);
  auto letters = vc->letterKeyboard();
  vc->setKeyboardType(2);
  auto symbols = vc->symbolKeyboard();
  ASSERT_TRUE(symbols);
  vc->setKeyboardType(1);
  EXPECT_EQ(vc->letterKeyboard(), letters);
  EXPECT_EQ(vc->symbolKeyboard(), symbols);
  EXPECT_EQ(vc->view()->subviews().size(), 1u);
  // 0 and 4 lie outside the layouts 1 to 3 and are ignored; 1 is already showing.
  for (std::int64_t t : {0, 4, 1}) {
    vc->setKeyboardType(t);
    EXPECT_EQ(vc->keyboardType(), 1);
  }
  std::weak_ptr<LetterKeyboardVC> old = letters;
  // The test's own references must go first, or the weak pointer could not expire when the digit
  // layout replaces the other two.
  letters.reset();
  symbols.reset();
  vc->setKeyboardType(3);
  EXPECT_TRUE(old.expired());
  EXPECT_FALSE(vc->symbolKeyboard());
  vc->setKeyboardType(1);
  ASSERT_TRUE(vc->letterKeyboard());
  EXPECT_TRUE(vc->letterKeyboard()->isLowLetterKeyboard());
  EXPECT_FALSE(vc->standardDigitalKeyboard());

  // Upper case, then the symbols; leaving the screen there returns lower-case letters.
  Tap(*vc->letterKeyboard()->view(), *vc->letterKeyboard()->btnSwitchUpAndLow);
  Tap(*vc->letterKeyboard()->view(), *vc->letterKeyboard()->btnSwitchSymbol);
  EXPECT_EQ(vc->keyboardType(), 2);
  vc->viewDidDisappear(false);
  EXPECT_EQ(vc->keyboardType(), 1);
  EXPECT_TRUE(vc->letterKeyboard()->isLowLetterKeyboard());
  EXPECT_EQ(vc->letterKeyboard()->btnCharacters[0]->currentTitle(), "q");
  EXPECT_EQ(vc->view()->subviews()[0], vc->letterKeyboard()->view());
}

TEST_F(KeyboardController, EncryptedOutputAndComparison) {
  auto vc = Make(3);
  ASSERT_EQ(vc->setPublicKey(serverKeyHex_, serverKeySigHex_, 0), 0);
  ASSERT_EQ(vc->setServerRandom("0123456789ABCDEF0123456789ABCDEF"), 0);
  TypeDigits(*vc, "123");
  // 77 is only a marker: finding it unchanged shows that the failed length check left the recorded
  // code alone.
  vc->setLastErrorCode(77);
  std::int64_t code = 0;
  EXPECT_FALSE(vc->getEncryptedDataWithError(&code));
  EXPECT_EQ(code, SIPKBD_ERR_LENGTH);
  EXPECT_EQ(vc->lastErrorCode(), 77);  // the length check records nothing
  TypeDigits(*vc, "4");
  code = 99;
  auto out = vc->getEncryptedDataWithError(&code);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 172u);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(vc->checkIsMatchRegex("[0-9]+", &code));
  // A mismatch is a plain false with code 0, so callers cannot tell it from a match by the code.
  EXPECT_FALSE(vc->checkIsMatchRegex("[a-z]+", &code));
  EXPECT_EQ(code, 0);

  auto other = Make(3);
  TypeDigits(*other, "1234");
  EXPECT_TRUE(vc->isInputEqual(other.get(), &code));
  EXPECT_FALSE(vc->isInputEqual(nullptr, &code));
  // Only the low 32 bits are compared, so the check holds however the code was widened to 64 bits.
  EXPECT_EQ(code & 0xFFFFFFFF, 0xE0010001);

  vc->setNeedEncrypt(false);
  EXPECT_EQ(vc->currentInputLength(), 0);
  // Four digits meet the minimum of 4, so the failure below comes from encryption being off and
  // not from the length.
  TypeDigits(*vc, "5555");
  code = 0;
  EXPECT_FALSE(vc->getEncryptedDataWithError(&code));
  EXPECT_EQ(code, SIPKBD_ERR_NOT_ENCRYPTED);
  EXPECT_EQ(vc->lastErrorCode(), SIPKBD_ERR_NOT_ENCRYPTED);
  EXPECT_EQ(vc->clearAll(), 0);
  EXPECT_EQ(vc->currentInputLength(), 0);

  // The accessory view is kept weakly; nil keeps the previous one.
  auto accessory = std::make_shared<plat::View>(plat::Rect{0, 0, 320, 40});
  vc->setInputAccessoryView(accessory);
  vc->setInputAccessoryView(nullptr);
  EXPECT_EQ(vc->inputAccessoryView(), accessory);
}

}  // namespace
