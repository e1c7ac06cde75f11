// A headless web view: loads pages through the navigation check, runs their
// ES5 scripts with a small DOM and evaluates scripts synchronously.
// Lives on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/url_request.h"
#include "platform/ui/geometry.h"

namespace plat {

class WebView;

enum class NavigationType { LinkClicked = 0, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  // Every request the view (or one of its frames) is about to load; false refuses it.
  // `initiator` is the address of the content that asked for the load: the document of
  // the frame whose script (or link) navigated, the document holding an iframe whose
  // source is loaded, or the address that answered with a redirect. It is empty when the
  // application itself asked (loadRequest, reload).
  virtual bool shouldStartLoad(WebView&, const URLRequest&, NavigationType, const std::string& /*initiator*/) {
    return true;
  }
  virtual void didStartLoad(WebView&) {}
  // Once per finished page or frame load.
  virtual void didFinishLoad(WebView&) {}
  // code, domain, message; urlerr::Cancelled (-999) when stopped or replaced.
  virtual void didFailLoad(WebView&, const NetError&) {}
};

struct ScriptRecord {
  std::string script;
  std::string result;
  bool ok = true;        // false: the script threw (the error is in `error`)
  std::string error;
};

struct NavigationRecord {
  std::string url;
  std::string initiator;  // as handed to shouldStartLoad
  NavigationType type = NavigationType::Other;
  bool mainFrame = true;
  bool allowed = false;  // what shouldStartLoad answered
};

class WebView {
 public:
  WebView();
  explicit WebView(Rect frame);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void setDelegate(WebViewDelegate* delegate);
  WebViewDelegate* delegate() const;

  void loadRequest(const URLRequest& request);
  // Shows markup as if loaded from baseURL (no fetch, no navigation check).
  void loadHTMLString(const std::string& html, const std::string& baseURL);
  void stopLoading();
  void reload();
  bool isLoading() const;

  // Runs the script in the main frame and answers its result as text:
  // strings as they are, numbers and booleans as text, undefined/null/errors "".
  std::string evaluateJavaScript(const std::string& script);

  // Whether the dotted path ("cb", "window.APP.done") names, in the main frame, a
  // function that the page's own scripts made: not one of the script engine's built-in
  // functions, not a bound function and not one of the view's DOM functions (timers,
  // location, document, XMLHttpRequest, ...). Each segment is read as an ordinary
  // property of the one before, starting at the global object.
  bool isPageFunction(const std::string& dottedPath);

  std::optional<URLRequest> request() const;  // the main document's
  std::string mainDocumentURL() const;
  std::string title() const;

  // Presentation settings (kept, not drawn).
  void setFrame(Rect frame);
  Rect frame() const;
  void setScrollViewFrame(Rect frame);
  Rect scrollViewFrame() const;
  void setScalesPageToFit(bool on);
  bool scalesPageToFit() const;
  void setBackgroundColor(Color color);
  Color backgroundColor() const;
  void setScrollViewBounces(bool on);
  bool scrollViewBounces() const;
  void setHackishlyHidesInputAccessoryView(bool on);
  bool hackishlyHidesInputAccessoryView() const;
  // Long-press recognizers attached to the view (their actions are kept).
  void addLongPressRecognizer(double minimumPressSeconds, std::function<void()> action);
  size_t longPressRecognizerCount() const;

  // Non-web schemes (tel:, mailto:, ...) the delegate allowed go here instead of loading.
  void setExternalURLHandler(std::function<void(const std::string& url)> handler);

  // Upper bound of one script run; a script running longer is stopped with an error.
  void setScriptTimeout(std::chrono::milliseconds limit);

  // Upper bound of the memory one frame's page code may hold (64 MiB unless set).
  void setScriptMemoryLimit(size_t bytes);

  // Test hooks.
  const std::vector<ScriptRecord>& journal() const;  // every evaluateJavaScript call
  void clearJournal();
  const std::vector<NavigationRecord>& navigationLog() const;
  const std::vector<std::string>& consoleLog() const;  // console.log lines and script errors
  size_t frameCount() const;                           // main frame included (a blank one before any page)
  std::vector<std::string> frameURLs() const;          // main first
  // Runs a script in a frame (0 = main) without the journal; answers as evaluateJavaScript.
  std::string evaluateInFrame(size_t frameIndex, const std::string& script);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
