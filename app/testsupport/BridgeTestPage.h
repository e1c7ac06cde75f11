// A page for bridge tests: every listed function (dotted names allowed) records its name and
// arguments in the global array `got`.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "platform/core/main_loop.h"
#include "platform/net/url_request.h"
#include "platform/web/web_view.h"

namespace testsupport {

// The answer scripts that one bridge URL, asked for by the page shown, made the controller
// evaluate in its web view.
inline std::vector<std::string> runBridge(MainViewController& vc, const std::string& url) {
  size_t before = vc.myWebView->journal().size();
  EXPECT_TRUE(JavaScriptFromOC::execute(plat::URLRequest(url), vc, vc.myWebView->mainDocumentURL())) << url;
  std::vector<std::string> out;
  const auto& journal = vc.myWebView->journal();
  for (size_t i = before; i < journal.size(); ++i) out.push_back(journal[i].script);
  return out;
}

// What the recorder page's last called function got: its name and arguments, joined by "|".
inline std::string lastReceived(MainViewController& vc) {
  return vc.myWebView->evaluateInFrame(0, "got.length ? got[got.length-1].join('|') : ''");
}

inline std::string recorderScript(const std::vector<std::string>& names) {
  std::string js =
      "var got = [];\n"
      "function rec(n){return function(){var a=[n];"
      "for(var i=0;i<arguments.length;i++){a.push(arguments[i]);}got.push(a);};}\n"
      "function def(path){var parts=path.split('.');var o=window;"
      "for(var i=0;i<parts.length-1;i++){if(!o[parts[i]]){o[parts[i]]={};}o=o[parts[i]];}"
      "o[parts[parts.length-1]]=rec(path);}\n";
  for (const auto& n : names) js += "def('" + n + "');\n";
  return js;
}

inline std::string recorderPage(const std::vector<std::string>& names,
                                const std::string& bodyScript = "") {
  return "<html><head><title>Broker</title><script>" + recorderScript(names) +
         "</script></head><body><p>test</p><script>" + bodyScript + "</script></body></html>";
}

inline const std::vector<std::string>& allAnswerNames() {
  static const std::vector<std::string> names = {
      "checkVersion", "v.cb", "cb", "mine", "my.cb", "u.cb", "a", "b", "c", "d", "done",
      "getRegistMobileNoCallback", "getDeviceInfoCallBack", "APP_cert.setPassCallBack",
      "APP_cert.downInstalCertCallBack", "CERT.checkLocalSnCallBack", "APP.certSignCallBack",
      "getMacAddrCallBack", "getChnlExtInfoCallback", "getGlobalShortUrlCallback", "selectNearby",
      "AESEncryptPasswordCallback", "getClipMobileCallback", "scanQRCodeCallback"};
  return names;
}

// Gives the controller a web view that it delegates, loads the page at origin and lets the
// main loop show it.
inline void showPage(MainViewController& vc, const std::string& html, const std::string& origin) {
  vc.myWebView = std::make_shared<plat::WebView>();
  vc.myWebView->setDelegate(&vc);
  vc.myWebView->loadHTMLString(html, origin);
  plat::MainLoop::main().drain();
}

// Undoes what a bridge test left: the bridge's remembered answers and the web view's delegate.
inline void closePage(MainViewController* vc) {
  JavaScriptFromOC::resetForTesting();
  if (vc && vc->myWebView) vc->myWebView->setDelegate(nullptr);
}

}  // namespace testsupport
