/*
 * Shows an alert with one secure field and, on confirmation, sends the page two script calls: the
 * encrypted value or an error text, then a status. Each entry opens its own alert, while the
 * fields of type "1" entries stay in the dialog object, so a later entry can be compared with an
 * earlier one. The tag read from the field decides which slot and which pair an entry belongs to.
 * Refused entries return before any answer is sent.
 */
#include "app/dialogs/PasswordDialogImpl.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "app/ConfigValue.h"
#include "app/MainViewController.h"
#include "app/NVLFunction.h"
#include "app/dialogs/UlvAlertAction.h"
#include "app/dialogs/UlvAlertController.h"

namespace {

// Only the low 32 bits are printed, so a negative 64-bit code still gives eight digits: -1 becomes
// 0xFFFFFFFF.
std::string errorText(std::int64_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "获取加密内容失败，错误码:0x%08X", static_cast<unsigned>(code & 0xFFFFFFFF));
  return buf;
}

// The fields do the comparison themselves, so no plain value is handled here. A missing field
// counts as different, and the error code is dropped.
bool sameValue(const std::shared_ptr<SecureInputField>& a, const std::shared_ptr<SecureInputField>& b) {
  std::int64_t code = 0;
  return a && b && a->checkInputValueEqual(*b, &code);
}

}  // namespace

std::string PasswordDialogImpl::callbackKey() {
  // Read from the configuration on each call, so a changed value applies to the next answer
  // without restarting. Text of another length, or with one non-hex character, falls back to the
  // default.
  auto v = configText(NVLFunction::readConfig(), kPasswordCallbackKeyConfig);
  if (v && v->size() == 32) {
    bool hex = true;
    for (char c : *v) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex) return *v;
  }
  return kPasswordCallbackKeyDefault;
}

void PasswordDialogImpl::pushView(MainViewController& vc, const std::string& serverRandom,
                                  const std::string& publicKey, const std::string& publicSign,
                                  const std::string& jsFunction, const std::string& type, const std::string& flag,
                                  plat::WebView&) {
  auto alert = UlvAlertController::alertControllerWithTitle("请输入密码", std::nullopt, UlvAlertControllerStyleAlert);
  alert->queryRand = serverRandom;
  alert->pergeCert = publicKey;
  alert->debitSignname = publicSign;
  alert->ulvalertFlag = flag;
  alert->addTextFieldWithConfigurationHandler(nullptr);
  // The handler holds the alert weakly: held strongly, the alert and its fields (with the
  // typed value) would keep each other alive.
  std::weak_ptr<UlvAlertController> weakAlert = alert;
  // The raw pointer vcp may be used only while the weak reference can be locked; keepVc then holds
  // the controller alive for the whole of confirm.
  std::weak_ptr<plat::ViewController> weakVc = vc.weak_from_this();
  MainViewController* vcp = &vc;
  alert->addAction(UlvAlertAction::actionWithTitle(
      "确定", UlvAlertActionStyleDefault, [this, weakAlert, weakVc, vcp, jsFunction, type](UlvAlertAction&) {
        auto a = weakAlert.lock();
        auto keepVc = weakVc.lock();
        if (!a || !keepVc) return;
        confirm(*vcp, *a, jsFunction, type);
      }));
  lastAlert = alert;
  vc.presentViewController(alert, true);
}

void PasswordDialogImpl::confirm(MainViewController& vc, UlvAlertController& alert, const std::string& jsFunction,
                                 const std::string& type) {
  if (alert.textFields().empty()) return;
  std::shared_ptr<SecureInputField> f = alert.textFields().front();
  plat::View* over = vc.view().get();
  if (f->text.empty()) {
    vc.show("密码不能为空！！！", over);
    return;
  }
  const std::string& tag = f->flag();
  std::string result;
  std::string next;
  if (type == "1") {
    // Cleared for each entry so that the outcome of an earlier pair is not reported for this one.
    // A first entry, with no partner yet, therefore answers "0".
    isNextAction = "0";
    chaXunOrJiaoYi.reset();
    // Five characters or fewer are refused before the field is stored, so a short entry does not
    // replace an earlier one in its slot.
    if (f->text.size() <= 5) {
      vc.show("必须输入6位密码！！！", over);
      return;
    }
    if (tag == "input1") {
      othertextField1 = f;
      chaXunOrJiaoYi = "chaxun";
    } else if (tag == "input2") {
      othertextField2 = f;
      chaXunOrJiaoYi = "chaxun";
    } else if (tag == "input3") {
      othertextField3 = f;
      chaXunOrJiaoYi = "jiaoyi";
    } else if (tag == "input4") {
      othertextField4 = f;
      chaXunOrJiaoYi = "jiaoyi";
    }
    // The tag test keeps an entry of one pair from re-running the other pair's comparison, since
    // all four fields outlive their alerts. Re-entering "input2" compares it with the "input1"
    // already stored.
    if (othertextField1 && othertextField2 && !othertextField1->text.empty() && !othertextField2->text.empty() &&
        (tag == "input1" || tag == "input2")) {
      if (sameValue(othertextField1, othertextField2)) {
        isNextAction = "1";
      } else {
        vc.show("两次输入的查询密码不一致!!!", over);
        isNextAction = "0";
      }
      chaXunOrJiaoYi = "chaxun";
    }
    if (othertextField3 && othertextField4 && !othertextField3->text.empty() && !othertextField4->text.empty() &&
        (tag == "input3" || tag == "input4")) {
      if (sameValue(othertextField3, othertextField4)) {
        isNextAction = "1";
      } else {
        vc.show("两次输入的交易密码不一致!!!", over);
        isNextAction = "0";
      }
      chaXunOrJiaoYi = "jiaoyi";
    }
    std::int64_t code = 0;
    // A mismatch does not stop the answer: the page still gets the encrypted value, with "0" as
    // its status.
    auto value = f->getEncryptedDataWithError(&code);
    if (code != 0 || !value) {
      result = errorText(code);
      vc.show(result, over);
    } else {
      result = *value;
    }
    next = isNextAction;
  } else {
    if (tag == "input1" || tag == "input2")
      chaXunOrJiaoYi = "chaxun";
    else if (tag == "input3" || tag == "input4")
      chaXunOrJiaoYi = "jiaoyi";
    // Other types skip the length check, the comparison and the toast. A failure reaches the page
    // only as error text in place of the value, and the status is "1" either way.
    std::int64_t code = 0;
    auto value = f->getEncryptedDataWithError(&code);
    result = (code != 0 || !value) ? errorText(code) : *value;
    next = "1";
  }
  // The page's function gets the value and the key text; then the page's common callback.
  vc.answerPage(jsFunction + "('" + result + "','" + callbackKey() + "')");
  // A type "1" entry whose tag is none of the four has no kind, so the page receives the literal
  // text "(null)".
  vc.answerPage("iOSpwdCallBack(\"" + next + "\",\"" + chaXunOrJiaoYi.value_or("(null)") + "\",\"" + result + "\")");
}
