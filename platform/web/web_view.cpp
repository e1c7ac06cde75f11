#include "platform/web/web_view.h"

namespace plat {
struct WebView::Impl {
  WebViewDelegate* delegate = nullptr;
  Rect frame, scrollFrame;
  Color background;
  bool scales = false, bounces = true, hides = false;
  size_t longPress = 0;
  std::vector<ScriptRecord> journal;
  std::vector<NavigationRecord> nav;
  std::vector<std::string> console;
  std::optional<URLRequest> request;
};
WebView::WebView() : impl_(std::make_unique<Impl>()) {}
WebView::WebView(Rect f) : WebView() { impl_->frame = f; }
WebView::~WebView() = default;
void WebView::setDelegate(WebViewDelegate* d) { impl_->delegate = d; }
WebViewDelegate* WebView::delegate() const { return impl_->delegate; }
void WebView::loadRequest(const URLRequest& r) {
  bool ok = impl_->delegate ? impl_->delegate->shouldStartLoad(*this, r, NavigationType::Other) : true;
  impl_->nav.push_back({r.url, NavigationType::Other, true, ok});
}
void WebView::loadHTMLString(const std::string&, const std::string&) {}
void WebView::stopLoading() {}
void WebView::reload() {}
bool WebView::isLoading() const { return false; }
std::string WebView::evaluateJavaScript(const std::string& s) { impl_->journal.push_back({s, "", true, ""}); return ""; }
std::optional<URLRequest> WebView::request() const { return impl_->request; }
std::string WebView::mainDocumentURL() const { return impl_->request ? impl_->request->url : std::string(); }
std::string WebView::title() const { return {}; }
void WebView::setFrame(Rect f) { impl_->frame = f; }
Rect WebView::frame() const { return impl_->frame; }
void WebView::setScrollViewFrame(Rect f) { impl_->scrollFrame = f; }
Rect WebView::scrollViewFrame() const { return impl_->scrollFrame; }
void WebView::setScalesPageToFit(bool on) { impl_->scales = on; }
bool WebView::scalesPageToFit() const { return impl_->scales; }
void WebView::setBackgroundColor(Color c) { impl_->background = c; }
Color WebView::backgroundColor() const { return impl_->background; }
void WebView::setScrollViewBounces(bool on) { impl_->bounces = on; }
bool WebView::scrollViewBounces() const { return impl_->bounces; }
void WebView::setHackishlyHidesInputAccessoryView(bool on) { impl_->hides = on; }
bool WebView::hackishlyHidesInputAccessoryView() const { return impl_->hides; }
void WebView::addLongPressRecognizer(double, std::function<void()>) { ++impl_->longPress; }
size_t WebView::longPressRecognizerCount() const { return impl_->longPress; }
void WebView::setExternalURLHandler(std::function<void(const std::string&)>) {}
void WebView::setScriptTimeout(std::chrono::milliseconds) {}
const std::vector<ScriptRecord>& WebView::journal() const { return impl_->journal; }
void WebView::clearJournal() { impl_->journal.clear(); }
const std::vector<NavigationRecord>& WebView::navigationLog() const { return impl_->nav; }
const std::vector<std::string>& WebView::consoleLog() const { return impl_->console; }
size_t WebView::frameCount() const { return 0; }
std::vector<std::string> WebView::frameURLs() const { return {}; }
std::string WebView::evaluateInFrame(size_t, const std::string&) { return {}; }
}  // namespace plat
