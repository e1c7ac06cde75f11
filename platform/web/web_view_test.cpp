/*
 * Drives a real WebView against a BrokerSite running on this machine and checks the outcome from
 * three sides: what the delegate recorded, what the view's own logs hold, and which requests the
 * site received. The fixture connects the three, and the test thread is also the main loop, so
 * loads and timers progress only while a test runs or drains that loop. Tests that expect
 * something not to happen keep the loop running for a short fixed time first and then compare
 * counts. Cookies, the certificate bundle path and the sandbox root are set through process-wide
 * calls, so the fixture sets them again before each test.
 */
#include "platform/web/web_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/server_trust.h"
#include "platform/net/user_agent.h"
#include "tools/broker_site/broker_site.h"

namespace {

using namespace std::chrono_literals;
using plat::MainLoop;
using plat::NetError;
using plat::URLRequest;
using plat::WebView;

// Takes every "objc:" URL like the container's bridge does: it refuses the
// navigation and answers in the page when told to.
class Delegate : public plat::WebViewDelegate {
 public:
  // Recorded in the order of the checks, objc: addresses included, and kept over the whole test;
  // tests that load several pages remember the size first and look only past it.
  std::vector<std::string> asked;  // every URL shouldStartLoad saw
  std::vector<std::string> initiators;  // and who asked for it
  // The objc: part of `asked`, in the same order. Nothing removes entries, so the expected sizes
  // in the tests are running totals.
  std::vector<std::string> objc;
  int starts = 0;
  int finishes = 0;
  std::vector<NetError> failures;
  // Runs inside shouldStartLoad, before the refusal is returned, so a script it evaluates runs
  // while the page's navigation is still being decided.
  std::function<void(WebView&, const std::string&)> onObjc;
  // Decides for addresses that are not objc:. Left empty, it allows them.
  std::function<bool(const URLRequest&)> allow;

  // Both lists get their entry before onObjc runs. The handler may evaluate a script that
  // navigates again and re-enters this method, and recording first keeps `asked` and `initiators`
  // in the order of the checks, with equal indexes describing the same check.
  bool shouldStartLoad(WebView& v, const URLRequest& r, plat::NavigationType, const std::string& from) override {
    initiators.push_back(from);
    asked.push_back(r.url);
    if (r.scheme() == "objc") {
      objc.push_back(r.url);
      if (onObjc) onObjc(v, r.url);
      return false;
    }
    return allow ? allow(r) : true;
  }
  void didStartLoad(WebView&) override { ++starts; }
  void didFinishLoad(WebView&) override { ++finishes; }
  void didFailLoad(WebView&, const NetError& e) override { failures.push_back(e); }
};

// Members are destroyed in reverse order of declaration, so `view` goes first, while the delegate
// it points to and the site it may still be loading from exist. Keep `view` last.
class WebViewTest : public ::testing::Test {
 protected:
  // The site has to be running before its CA file is handed to the trust settings, and the view
  // gets its delegate last. A failed start ends the set-up with a fatal failure, and the test body
  // is then skipped.
  void SetUp() override {
    MainLoop::main().bindToCurrentThread();
    // The process id in the name keeps test processes running side by side out of each other's
    // directory.
    sandbox = std::filesystem::temp_directory_path() / ("net-web-test-" + std::to_string(::getpid()));
    plat::Sandbox::setRoot(sandbox);
    ASSERT_TRUE(site.start()) << site.lastError();
    plat::TrustSettings::setCABundlePath(site.caFile().string());
    plat::HTTPCookieStorage::shared().deleteAllCookies();
    view.setDelegate(&delegate);
  }
  // The view outlives this method because it is a member. Its delegate is removed before the site
  // stops, so a load broken off by the stop is not reported to it. The error_code overload keeps a
  // failed clean-up from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(sandbox, ec);
    view.setDelegate(nullptr);
    site.stop();
  }
  // Runs the loop on the calling thread instead of sleeping, since the view's callbacks are
  // delivered there. A predicate that returns false throughout turns such a run into a plain
  // waiting time, which several tests use with runUntil directly.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    return MainLoop::main().runUntil(pred, limit);
  }
  // Waits for `finishes` more finished loads than there were before the call, counting frames as
  // well: a page with one iframe needs 2. A recorded failure ends the wait too and still gives
  // true, so callers check `failures` themselves. One left from an earlier load would end the wait
  // at once, which is why the list is cleared between loads that fail.
  bool loadAndWait(const std::string& url, int finishes = 1) {
    int before = delegate.finishes;
    view.loadRequest(URLRequest(url));
    return waitFor([&] { return delegate.finishes >= before + finishes || !delegate.failures.empty(); });
  }
  // Single-quoted JavaScript literal of a text, escaped like the bridge's answers.
  static std::string jsLiteral(const std::string& s) {
    std::string out = "'";
    // Works on UTF-8 bytes. Only quote, backslash, line feed, carriage return and the two Unicode
    // line separators are escaped, as those would end or alter an ES5 literal; other bytes,
    // including the rest of UTF-8, are copied. For example it's becomes 'it\'s'.
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' || c == '\'') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        // A separator takes three bytes (E2 80 A8 or E2 80 A9). The loop's own step passes the
        // first and `i += 2` the other two. Near the end of the text, compare() uses the shorter
        // rest, which cannot equal three bytes, so no length check is needed.
        out += "\\r";
      } else if (s.compare(i, 3, "\xE2\x80\xA8") == 0) {
        out += "\\u2028";
        i += 2;
      } else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) {
        out += "\\u2029";
        i += 2;
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  std::filesystem::path sandbox;
  broker::BrokerSite site;
  Delegate delegate;
  WebView view;
};

// Follows one running total of objc: checks: 2 from the bridge page, 3 from location changes, 1
// from a clicked link and 2 when the bridge page loads again, 8 in all. The site's request count
// grows only with the three page loads, which shows that the refused addresses were not fetched.
TEST_F(WebViewTest, ObjcNavigationReachesTheCheckAndNeverTheNetwork) {
  site.addPage("/bridge.html",
               broker::BrokerSite::bridgeTestPage({"getGlobalShortUrlCallback", "APP_video.finishVideo"},
                                                  {"objc://callIOSGetGlobalShortUrl", "objc://startVideo?7/8"}));
  // Answers while the check is still running, as the page's callbacks may be called from inside
  // the navigation that asked for them.
  delegate.onObjc = [](WebView& v, const std::string& url) {
    if (url == "objc://callIOSGetGlobalShortUrl") v.evaluateJavaScript("getGlobalShortUrlCallback('chan-1');");
    if (url.rfind("objc://startVideo", 0) == 0) v.evaluateJavaScript("APP_video.finishVideo(0);");
  };
  ASSERT_TRUE(loadAndWait(site.httpURL("/bridge.html")));
  ASSERT_TRUE(delegate.failures.empty());
  EXPECT_EQ(delegate.objc, (std::vector<std::string>{"objc://callIOSGetGlobalShortUrl", "objc://startVideo?7/8"}));
  // `received` is a variable of the test page that lists the calls its callbacks got. Order and
  // argument types matter here: 'chan-1' arrives as text, 0 as a number.
  EXPECT_EQ(view.evaluateJavaScript("JSON.stringify(received)"),
            R"([{"name":"getGlobalShortUrlCallback","args":["chan-1"]},{"name":"APP_video.finishVideo","args":[0]}])");
  // Every other way a page navigates goes through the same check.
  view.evaluateJavaScript("window.location = 'objc://a'; location.assign('objc://b'); document.location.href = 'objc://c';");
  MainLoop::main().drain();
  EXPECT_EQ(delegate.objc.size(), 5u);
  site.addPage("/links.html", "<a id='go' href='objc://callIOSQuit'>quit</a>");
  ASSERT_TRUE(loadAndWait(site.httpURL("/links.html")));
  // The next check reads the delegate without running the loop, so a click has to reach
  // shouldStartLoad before evaluateJavaScript returns.
  view.evaluateJavaScript("document.getElementById('go').click();");
  EXPECT_EQ(delegate.objc.back(), "objc://callIOSQuit");
  EXPECT_EQ(view.navigationLog().back().type, plat::NavigationType::LinkClicked);
  EXPECT_EQ(site.requestCount(), 2u);
  view.loadRequest(URLRequest(site.httpURL("/bridge.html")));
  // 6 earlier objc: checks plus the 2 of the reloaded page make 8, and it is the third finished
  // load.
  ASSERT_TRUE(waitFor([&] { return delegate.objc.size() == 8u && delegate.finishes == 3; }));
  EXPECT_EQ(view.mainDocumentURL(), site.httpURL("/bridge.html"));
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('status').textContent"), "ready");
  for (const auto& r : site.requests()) {
    EXPECT_EQ(r.path.find("callIOS"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("startVideo"), std::string::npos) << r.path;
  }
  EXPECT_EQ(site.requestCount(), 3u);
  // Entry 0 is the page itself and entry 1 its first objc: address, which came from the main frame
  // and was refused.
  ASSERT_GE(view.navigationLog().size(), 3u);
  EXPECT_TRUE(view.navigationLog()[0].allowed);
  EXPECT_FALSE(view.navigationLog()[1].allowed);
  EXPECT_TRUE(view.navigationLog()[1].mainFrame);
}

// Four documents load: the top page, a.html, the inner.html nested in it, and b.html. The refused
// objc: frame and the about:blank frame start nothing, finish nothing and do not appear in
// frameCount().
TEST_F(WebViewTest, EveryFrameFinishesOnceAndFrameNavigationIsChecked) {
  site.addPage("/top.html",
               "<html><head><title>Top</title></head><body>"
               "<iframe id='a' src='/a.html'></iframe>"
               "<iframe id='b' src=\"b.html\"></iframe>"
               "<iframe id='c' src='objc://frameCommand'></iframe>"
               "<iframe id='d' src='about:blank'></iframe>"
               "</body></html>");
  site.addPage("/a.html", "<html><body><iframe src='/inner.html'></iframe><script>var inA = 1;</script></body></html>");
  site.addPage("/b.html", "<p id='t'>b</p>");
  site.addPage("/inner.html", "<p>inner</p>");
  site.addPage("/late.html", "<p>late</p>");
  ASSERT_TRUE(loadAndWait(site.httpURL("/top.html"), 4));
  EXPECT_EQ(delegate.starts, 4);
  EXPECT_EQ(delegate.finishes, 4);
  EXPECT_TRUE(delegate.failures.empty());
  EXPECT_EQ(delegate.objc, std::vector<std::string>{"objc://frameCommand"});
  EXPECT_EQ(view.frameCount(), 4u);
  EXPECT_EQ(view.title(), "Top");
  EXPECT_EQ(view.frameURLs()[0], site.httpURL("/top.html"));
  // Index 1 is the first iframe of the page. Its global variable is visible there but not in the
  // main frame, so frames do not share a global object.
  EXPECT_EQ(view.evaluateInFrame(1, "typeof inA"), "number");
  EXPECT_EQ(view.evaluateJavaScript("typeof inA"), "undefined");
  size_t subFrameChecks = 0;
  for (const auto& n : view.navigationLog()) subFrameChecks += n.mainFrame ? 0 : 1;
  // Checked frame loads are a.html, b.html, inner.html and the objc: address. The about:blank
  // frame is not put to the check.
  EXPECT_EQ(subFrameChecks, 4u);

  // A frame's src set from the script loads that frame again, through the check.
  view.evaluateJavaScript("document.getElementById('b').src = '/late.html'; document.getElementById('a').src = 'objc://x';");
  // The fifth finish is late.html in frame b. The refused address for frame a leaves its document
  // in place, and since b's document was replaced rather than added, the frame count stays 4.
  ASSERT_TRUE(waitFor([&] { return delegate.finishes == 5; }));
  EXPECT_EQ(delegate.objc.back(), "objc://x");
  EXPECT_EQ(site.requestsTo("/late.html").size(), 1u);
  EXPECT_EQ(view.frameCount(), 4u);
  // A refused frame load is not fetched.
  delegate.allow = [](const URLRequest& r) { return r.url.find("late") == std::string::npos; };
  view.evaluateJavaScript("document.getElementById('b').src = '/late.html?again';");
  // A refused load produces no event to wait for, so the loop runs for a fixed time in which a
  // wrong fetch could show up.
  MainLoop::main().runUntil([] { return false; }, 200ms);
  EXPECT_EQ(site.requestsTo("/late.html").size(), 1u);
  EXPECT_EQ(delegate.finishes, 5);
}

// A redirect is a new load for the check, whether it happens in the page or in a frame. Refusing
// its target ends the load quietly, with neither a finish nor a failure, whereas calling
// stopLoading() from inside the check ends it with one Cancelled failure.
TEST_F(WebViewTest, RedirectsOfPagesAndFramesGoThroughTheCheck) {
  auto moved = [&](const std::string& to) {
    broker::Page p;
    p.status = 302;
    // Would define a variable if the redirect's own body were shown as a page, which the loop
    // below rules out.
    p.body = "<script>var redirectBody = 1;</script>";
    p.headers = {{"Location", to}};
    return p;
  };
  site.addResponse("/moved", moved("/target.html"));
  site.addResponse("/frame-moved", moved("/frame-target.html"));
  site.addResponse("/to-bridge", moved("objc://fromRedirect"));
  site.addPage("/target.html", "<title>target</title>");
  site.addPage("/frame-target.html", "<p>frame</p>");
  site.addPage("/framed.html", "<title>framed</title><iframe src='/frame-moved'></iframe>");
  // Refuses by a part of the address, so it covers both target.html and frame-target.html. The
  // objc: target does not get here, because the delegate refuses it earlier.
  delegate.allow = [](const URLRequest& r) { return r.url.find("target") == std::string::npos; };
  struct Case {
    const char* name;
    std::string url;
    std::string refused;   // the redirect target the check saw and refused
    std::string notFetched;
    int finishes;          // finished loads (the framed page finishes, its refused frame not)
  } cases[] = {
      {"page", site.httpURL("/moved"), site.httpURL("/target.html"), "/target.html", 0},
      {"frame", site.httpURL("/framed.html"), site.httpURL("/frame-target.html"), "/frame-target.html", 1},
      {"bridge URL", site.httpURL("/to-bridge"), "objc://fromRedirect", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = delegate.finishes;
    // `asked` keeps growing over the cases. Searching from this position keeps an address of an
    // earlier case from satisfying the wait.
    size_t asked = delegate.asked.size();
    view.loadRequest(URLRequest(c.url));
    ASSERT_TRUE(waitFor([&] {
      return std::find(delegate.asked.begin() + static_cast<long>(asked), delegate.asked.end(), c.refused) !=
             delegate.asked.end();
    }));
    // The wait above ends as soon as the check was asked, before the refusal has taken full
    // effect. This run lets the load settle before the counts are compared.
    MainLoop::main().runUntil([] { return false; }, 150ms);
    EXPECT_EQ(delegate.finishes - before, c.finishes);
    EXPECT_TRUE(delegate.failures.empty());
    // A refused redirect must leave no load pending, although no failure is reported for it.
    EXPECT_FALSE(view.isLoading());
    if (!c.notFetched.empty()) {
      EXPECT_TRUE(site.requestsTo(c.notFetched).empty());
    }
    EXPECT_NE(view.evaluateJavaScript("typeof redirectBody"), "number");
  }
  EXPECT_EQ(delegate.objc, std::vector<std::string>{"objc://fromRedirect"});
  // A check that stops the view itself (as the container's pre-flight does) ends the load as cancelled.
  site.addResponse("/to-https", moved(site.httpsURL("/target.html")));
  // The first address is http and passes; only the redirect to https gets to stopLoading(), which
  // is thus called from within the view's own check. The expected result is one failure, not one
  // for the stop and another for the refusal.
  delegate.allow = [&](const URLRequest& r) {
    if (r.scheme() != "https") return true;
    view.stopLoading();
    return false;
  };
  view.loadRequest(URLRequest(site.httpURL("/to-https")));
  ASSERT_TRUE(waitFor([&] { return !delegate.failures.empty(); }));
  MainLoop::main().runUntil([] { return false; }, 150ms);
  ASSERT_EQ(delegate.failures.size(), 1u);
  EXPECT_EQ(delegate.failures[0].code, plat::urlerr::Cancelled);
  EXPECT_FALSE(view.isLoading());
  EXPECT_TRUE(site.requestsTo("/target.html").empty());
  delegate.failures.clear();
  // An allowed redirect loads its target.
  delegate.allow = nullptr;
  // After an allowed redirect the document's address is the target, not the address that was
  // requested.
  ASSERT_TRUE(loadAndWait(site.httpURL("/moved")));
  EXPECT_EQ(view.title(), "target");
  EXPECT_EQ(view.mainDocumentURL(), site.httpURL("/target.html"));
  EXPECT_EQ(delegate.asked.back(), site.httpURL("/target.html"));
}

// Needs no page: scripts run in the blank main frame the view starts with, and a variable set by
// one call is still there for the next.
TEST_F(WebViewTest, EvaluateJavaScriptRoundTripsTrickyText) {
  const std::vector<std::string> texts = {
      "plain",
      "it's",
      "back\\slash",
      "line\nfeed",
      "carriage\rreturn",
      "sep\xE2\x80\xA8line",
      "sep\xE2\x80\xA9para",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95",
      "'\\'\r\n\xE2\x80\xA8\xE4\xB8\xAD\"",
      "",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string script = "var got = " + jsLiteral(t) + "; got";
    EXPECT_EQ(view.evaluateJavaScript(script), t);
    // Both lengths are taken by the script engine, so the comparison does not depend on how many
    // bytes a character takes in C++.
    EXPECT_EQ(view.evaluateJavaScript("got.length === " + jsLiteral(t) + ".length ? 'same' : 'differs'"), "same");
  }
  ASSERT_EQ(view.journal().size(), texts.size() * 2);
  // Two scripts run per text, so the first one for texts[3] is at index 2 * 3 = 6.
  EXPECT_EQ(view.journal()[6].script, "var got = " + jsLiteral(texts[3]) + "; got");
  EXPECT_EQ(view.journal()[6].result, texts[3]);
  EXPECT_TRUE(view.journal()[6].ok);

  // An empty result alone does not tell a failure from undefined, null or a bare var statement;
  // `ok` does. Two of the thrown values throw again when their text or stack is read, and the view
  // still has to come back with an empty result. A result whose toString throws counts as ok,
  // since the script itself ran to its end.
  struct Case {
    const char* script;
    const char* result;
    bool ok;
  } cases[] = {
      {"1 + 2", "3", true},          {"1.5 * 2", "3", true},    {"0.1", "0.1", true},
      {"true", "true", true},        {"undefined", "", true},   {"null", "", true},
      {"'a' + 1", "a1", true},       {"[1, 2]", "1,2", true},   {"var x = 5;", "", true},
      {"throw new Error('x')", "", false}, {"syntax error (", "", false},
      {"throw {toString: function () { throw 1; }}", "", false},
      {"var e = new Error('x'); Object.defineProperty(e, 'stack', {get: function () { throw e; }}); throw e;", "", false},
      {"({toString: function () { throw 2; }})", "", true},
      // An unescaped line separator ends a string literal in ES5.
      {"'a\xE2\x80\xA8" "b'", "", false},
  };
  view.clearJournal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(view.evaluateJavaScript(c.script), c.result);
    EXPECT_EQ(view.journal().back().ok, c.ok);
    EXPECT_EQ(view.journal().back().script, c.script);
  }
  EXPECT_EQ(view.journal().size(), std::size(cases));
  // The cases that threw left their errors in the console log, in addition to the journal.
  EXPECT_FALSE(view.consoleLog().empty());
  EXPECT_EQ(view.evaluateJavaScript("navigator.userAgent"), plat::effectiveUserAgent());
}

// Covers a one-shot timer with an extra argument, a cleared timer and an interval that clears
// itself on its third tick. That tick also navigates, so timer callbacks are shown to pass through
// the navigation check too.
TEST_F(WebViewTest, TimersRunThroughTheMainLoop) {
  site.addPage("/timers.html",
               "<script>var fired = []; var ticks = 0;"
               "setTimeout(function (a) { fired.push(a); }, 30, 'once');"
               "var gone = setTimeout(function () { fired.push('cancelled'); }, 10); clearTimeout(gone);"
               "var iv = setInterval(function () { ticks++; if (ticks === 3) { clearInterval(iv);"
               " location.href = 'objc://ticked'; } }, 5);"
               "var firedAtLoad = -1; window.onload = function () { firedAtLoad = fired.length; };"
               "console.log('scheduled', 3);</script>");
  ASSERT_TRUE(loadAndWait(site.httpURL("/timers.html")));
  // Read at the page's load (a busy machine may pass the 30 ms before the test looks).
  EXPECT_EQ(view.evaluateJavaScript("firedAtLoad"), "0");
  ASSERT_TRUE(waitFor([&] { return view.evaluateJavaScript("fired.join()") == "once" && !delegate.objc.empty(); }));
  // The interval is 5 ms, so if clearing it had no effect, `ticks` would go past 3 in this time,
  // and the cancelled 10 ms timer would have fired as well.
  MainLoop::main().runUntil([] { return false; }, 100ms);
  EXPECT_EQ(view.evaluateJavaScript("ticks"), "3");
  EXPECT_EQ(view.evaluateJavaScript("fired.join()"), "once");
  EXPECT_EQ(delegate.objc, std::vector<std::string>{"objc://ticked"});
  // Arguments of console.log are joined with a space, and the number is written as text.
  EXPECT_EQ(view.consoleLog().front(), "scheduled 3");
}

// Each stop is followed by ordinary work in the same view, because the limit must end one script
// and not the page. The same holds for scripts of a loading page, for memory and for timers.
TEST_F(WebViewTest, ALoopingScriptIsStoppedAndThePageGoesOn) {
  view.setScriptTimeout(200ms);
  EXPECT_EQ(view.evaluateJavaScript("while (true) {}"), "");
  EXPECT_FALSE(view.journal().back().ok);
  // The inner loop sits in a try block whose catch swallows the error, inside another endless
  // loop. The stop therefore must not be something page code can catch and carry on from, or this
  // call would not return.
  EXPECT_EQ(view.evaluateJavaScript("for (;;) { try { for (;;) {} } catch (e) {} }"), "");
  EXPECT_EQ(view.evaluateJavaScript("6 * 7"), "42");
  site.addPage("/loop.html",
               "<script>var before = 1; while (true) {}</script><script>var after = 2;</script>"
               "<p id='p'>still here</p>");
  // The first script is stopped after it set `before`, and the second still runs. A stopped script
  // does not fail the load either, so the markup after it is there.
  ASSERT_TRUE(loadAndWait(site.httpURL("/loop.html")));
  EXPECT_EQ(view.evaluateJavaScript("before + ',' + after"), "1,2");
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('p').innerHTML"), "still here");
  // Memory is bounded too.
  EXPECT_EQ(view.evaluateJavaScript("var big = 'x'; while (true) { big = big + big; }"), "");
  EXPECT_FALSE(view.journal().back().ok);
  EXPECT_EQ(view.evaluateJavaScript("big = null; 'ok'"), "ok");
  // A page that keeps nearly all of its memory cannot bring the view down
  // (a smaller bound keeps this light when many tests run at once).
  view.setScriptMemoryLimit(8u * 1024 * 1024);
  // Raised so that the script below reaches the memory bound before the time bound.
  view.setScriptTimeout(5s);
  // Doubling 'k' 16 times gives 65536 characters, so 8 MiB has room for fewer than 128 copies. The
  // appended index makes each string different, so they cannot be stored as one. Unlike the time
  // limit, running out of memory can be caught by the page, and the script goes on holding what it
  // collected.
  view.evaluateJavaScript("var s = 'k'; for (var i = 0; i < 16; i++) { s = s + s; } var keep = [];"
                          " try { while (true) { keep.push(s + keep.length); } } catch (e) { console.log('memory: ' + e); }");
  EXPECT_EQ(view.consoleLog().back(), "memory: Error: alloc failed");
  // Runs while the frame's memory is nearly used up; only surviving the call matters, so its
  // result is not looked at.
  view.evaluateJavaScript("keep.length");
  view.evaluateJavaScript("setTimeout(function () { keep = null; }, 0);");
  // Polls with a script because the timer that drops the array, and so frees the memory, runs only
  // with the main loop.
  ASSERT_TRUE(waitFor([&] { return view.evaluateJavaScript("keep === null") == "true"; }));
  view.setScriptTimeout(200ms);
  // A timer that loops is stopped the same way.
  view.evaluateJavaScript("setTimeout(function () { while (true) {} }, 0); var later = 0; setTimeout(function () { later = 1; }, 0);");
  ASSERT_TRUE(waitFor([&] { return view.evaluateJavaScript("later") == "1"; }));
}

// The site accepts the request and does not answer, which keeps the load pending for as long as
// the test needs.
TEST_F(WebViewTest, StopLoadingFailsThePendingLoadWithCancelled) {
  site.setFault("/hang", broker::Fault::Hang);
  view.loadRequest(URLRequest(site.httpURL("/hang")));
  // Makes sure the request is really under way, so the stop meets an open connection and not a
  // load that has yet to begin.
  ASSERT_TRUE(site.waitForRequest("/hang", 5s));
  EXPECT_TRUE(view.isLoading());
  EXPECT_EQ(delegate.starts, 1);
  view.stopLoading();
  // Read straight after the call, without running the loop: stopLoading() reports the failure
  // before it returns.
  ASSERT_EQ(delegate.failures.size(), 1u);
  EXPECT_EQ(delegate.failures[0].code, plat::urlerr::Cancelled);
  EXPECT_FALSE(view.isLoading());
  // Gives a late completion of the stopped request the chance to arrive; it must add neither a
  // finish nor a second failure.
  MainLoop::main().runUntil([] { return false; }, 100ms);
  EXPECT_EQ(delegate.finishes, 0);
  EXPECT_EQ(delegate.failures.size(), 1u);
  // Nothing pending: stopping again reports nothing.
  view.stopLoading();
  EXPECT_EQ(delegate.failures.size(), 1u);
}

// A load fails only when no answer could be had: no connection, a certificate that is not
// accepted, or a scheme the view does not load. An HTTP error status still delivers a document, so
// the missing page counts as loaded.
TEST_F(WebViewTest, LoadFailuresReachTheDelegate) {
  site.addPage("/ok.html", "<title>ok</title>");
  struct Case {
    const char* name;
    std::string url;
    int code;  // 0: loads
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(broker::BrokerSite::refusedPort()) + "/", plat::urlerr::CannotConnectToHost},
      {"not found still loads", site.httpURL("/missing.html"), 0},
      {"server error still loads", site.httpURL("/ok.html?x"), 0},
      {"unknown CA", site.untrustedURL("/ok.html"), plat::urlerr::ServerCertificateHasUnknownRoot},
      {"wrong host", site.wrongHostURL("/ok.html"), plat::urlerr::ServerCertificateUntrusted},
      {"trusted TLS", site.httpsURL("/ok.html"), 0},
      {"unsupported scheme", "gopher://127.0.0.1/", plat::urlerr::UnsupportedURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before loadRequest, because the wait below also ends on a failure left by the
    // case before.
    delegate.failures.clear();
    int before = delegate.finishes;
    view.loadRequest(URLRequest(c.url));
    ASSERT_TRUE(waitFor([&] { return delegate.finishes > before || !delegate.failures.empty(); }));
    if (c.code == 0) {
      // The message is built only if the expectation fails, and then the list is not empty, so
      // reading entry 0 is in range.
      EXPECT_TRUE(delegate.failures.empty()) << delegate.failures[0].message;
      EXPECT_EQ(view.mainDocumentURL(), c.url);
    } else {
      ASSERT_EQ(delegate.failures.size(), 1u);
      EXPECT_EQ(delegate.failures[0].code, c.code) << delegate.failures[0].message;
      EXPECT_EQ(delegate.failures[0].domain, plat::kURLErrorDomain);
    }
  }
  // A new load replaces a pending one, which fails as cancelled.
  site.setFault("/hang", broker::Fault::Hang);
  delegate.failures.clear();
  view.loadRequest(URLRequest(site.httpURL("/hang")));
  // The first load must be pending at the site before the next one replaces it; otherwise there
  // may be nothing to cancel.
  ASSERT_TRUE(site.waitForRequest("/hang", 5s));
  ASSERT_TRUE(loadAndWait(site.httpURL("/ok.html")));
  ASSERT_EQ(delegate.failures.size(), 1u);
  EXPECT_EQ(delegate.failures[0].code, plat::urlerr::Cancelled);
  EXPECT_EQ(view.title(), "ok");
}

// Follows cookies both ways: those the server sets, the one a script adds, and the one marked
// HttpOnly, which goes out with requests but stays hidden from document.cookie. The page also
// covers entities in markup and a script loaded from its own address.
TEST_F(WebViewTest, PageSeesCookiesUserAgentAndElements) {
  broker::Page page;
  page.body =
      "<html><head><title>A &amp; B</title></head><body>"
      "<input id='name' value='&#x4E2D;x'><textarea id='note'>a &lt; b</textarea>"
      "<div id='box'>Hello <b>there</b></div>"
      "<script src='/lib.js'></script>"
      "<script>document.cookie = 'fromPage=1; path=/'; var seen = document.cookie;"
      " document.documentElement.style.webkitUserSelect = 'none';</script></body></html>";
  page.headers = {{"Set-Cookie", "server=2; Path=/"}, {"Set-Cookie", "secret=3; Path=/; HttpOnly"}};
  site.addResponse("/page.html", page);
  site.addPage("/lib.js", "var lib = 'loaded:' + location.pathname;", "application/javascript");
  site.addPage("/next.html", "<p>next</p>");
  // Set before the load, because the header of the page request and navigator.userAgent are both
  // expected to carry the suffix.
  plat::registerUserAgent(plat::defaultUserAgent() + " nvlsdk");
  ASSERT_TRUE(loadAndWait(site.httpURL("/page.html")));
  EXPECT_EQ(view.title(), "A & B");
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('name').value"), "\xE4\xB8\xADx");
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('note').value"), "a < b");
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('box').textContent"), "Hello there");
  EXPECT_EQ(view.evaluateJavaScript("document.getElementById('nope') === null"), "true");
  // An external script runs as part of the page, so location names page.html and not lib.js.
  EXPECT_EQ(view.evaluateJavaScript("lib"), "loaded:/page.html");
  // The HttpOnly cookie is missing here, yet it appears in the Cookie header of the next request
  // below.
  EXPECT_EQ(view.evaluateJavaScript("seen"), "server=2; fromPage=1");
  EXPECT_EQ(view.evaluateJavaScript("document.documentElement.style.webkitUserSelect"), "none");
  EXPECT_EQ(view.evaluateJavaScript("location.host === '127.0.0.1:" + std::to_string(site.httpPort()) + "'"), "true");
  EXPECT_EQ(view.evaluateJavaScript("navigator.userAgent"), plat::defaultUserAgent() + " nvlsdk");
  EXPECT_EQ(site.requestsTo("/page.html").at(0).header("User-Agent"), plat::defaultUserAgent() + " nvlsdk");

  // Allowed script navigation loads the next page with the cookies.
  view.evaluateJavaScript("location.href = 'next.html';");
  // The script gave a relative address, which is resolved against the page. The first load was
  // finish 1, so this one is number 2.
  ASSERT_TRUE(waitFor([&] { return delegate.finishes == 2; }));
  EXPECT_EQ(view.mainDocumentURL(), site.httpURL("/next.html"));
  EXPECT_EQ(site.requestsTo("/next.html").at(0).header("Cookie"), "server=2; secret=3; fromPage=1");
  EXPECT_EQ(view.request()->url, site.httpURL("/next.html"));
}

// The page uses synchronous requests (third argument of open() is false), so send() returns with
// the answer and the status can be the result of the very script that sent it.
TEST_F(WebViewTest, PagesPostWhatTheyReceivedBackToTheSite) {
  site.addPage("/post.html",
               "<script>function answer(v) { var x = new XMLHttpRequest(); x.open('POST', '/record', false);"
               " x.send(JSON.stringify({got: v})); return x.status; }</script>");
  ASSERT_TRUE(loadAndWait(site.httpURL("/post.html")));
  // The script holds an escaped quote, so the function receives the character followed by a plain
  // quote, which JSON then writes without escaping.
  EXPECT_EQ(view.evaluateJavaScript("answer('\xE4\xB8\xAD\\'')"), "200");
  EXPECT_EQ(site.records(), std::vector<std::string>{"{\"got\":\"\xE4\xB8\xAD'\"}"});
  // An address the page may not request gives status 0 and no exception, so the script reaches its
  // last expression.
  EXPECT_EQ(view.evaluateJavaScript("var r = new XMLHttpRequest(); r.open('GET', 'objc://never', false); r.send(); r.status"), "0");
  EXPECT_TRUE(site.requestsTo("/never").empty());
  // Another origin (the TLS listener) is not reachable from the page.
  EXPECT_EQ(view.evaluateJavaScript("var o = new XMLHttpRequest(); o.open('GET', '" + site.httpsURL("/record?x") +
                                    "', false); o.send(); o.status"),
            "0");
  // Still the one record from the POST above: the request to the TLS address was not merely hidden
  // from the page but did not reach the site.
  EXPECT_EQ(site.records().size(), 1u);
}

// A page request may follow redirects only while they stay on the page's scheme, host and port.
// Leaving them gives status 0 with an empty text, and the target must not even be contacted, which
// the request counts of both sites confirm.
TEST_F(WebViewTest, RedirectsOfPageRequestsStayOnThePagesOrigin) {
  broker::BrokerSite other(broker::Options{std::chrono::seconds(60), std::chrono::seconds(10), false});
  ASSERT_TRUE(other.start()) << other.lastError();
  auto moved = [](const std::string& to, int status) {
    broker::Page p;
    p.status = status;
    // If the view handed the redirect answer itself to the page, the script would return
    // "302|moved" instead of "0|".
    p.body = "moved";
    p.headers = {{"Location", to}};
    return p;
  };
  site.addPage("/xhr.html",
               "<script>function get(u) { var x = new XMLHttpRequest(); x.open('GET', u, false); x.send();"
               " return x.status + '|' + x.responseText; }"
               "function post(u) { var x = new XMLHttpRequest(); x.open('POST', u, false); x.send('secret');"
               " return x.status + '|' + x.responseText; }</script>");
  site.addPage("/here", "same");
  other.addPage("/there", "other");
  site.addResponse("/to-here", moved("/here", 302));
  site.addResponse("/to-other", moved(other.httpURL("/there"), 302));
  // Status 307 keeps the method and body, so following it would send the posted text to the other
  // site.
  site.addResponse("/post-to-other", moved(other.httpURL("/there"), 307));
  site.addResponse("/to-tls", moved(site.httpsURL("/here"), 302));  // same host, another scheme and port
  site.addResponse("/twice", moved("/to-other", 301));             // the second hop leaves
  ASSERT_TRUE(loadAndWait(site.httpURL("/xhr.html")));
  struct Case {
    const char* script;
    std::string answer;
  } cases[] = {
      {"get('/to-here')", "200|same"},
      {"get('/to-other')", "0|"},
      {"post('/post-to-other')", "0|"},
      {"get('/to-tls')", "0|"},
      {"get('/twice')", "0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(view.evaluateJavaScript(c.script), c.answer);
  }
  // The other site never saw a request, the TLS listener neither.
  EXPECT_EQ(other.requestCount(), 0u);
  for (const auto& r : site.requests()) EXPECT_NE(r.listener, "https") << r.path;
  // Only the case that stays on the origin fetched it; following the redirect to the TLS address
  // would have added a second request.
  EXPECT_EQ(site.requestsTo("/here").size(), 1u);
}

// Checks the list of initiators entry by entry. A load called for by the application has none,
// while a script run through evaluateJavaScript counts as the page it runs in, even though the
// application started it.
TEST_F(WebViewTest, EveryCheckNamesTheContentThatAsked) {
  broker::Page moved;
  moved.status = 302;
  moved.headers = {{"Location", "/landing.html"}};
  site.addResponse("/moved", moved);
  site.addPage("/landing.html", "<p>landing</p>");
  site.addPage("/outer.html", "<iframe src='/inner.html'></iframe>");
  site.addPage("/inner.html", "<script>setTimeout(function () { location.href = 'objc://fromFrame'; }, 0);</script>");
  // Two finishes are the outer page and its frame. The frame's navigation comes from a timer and
  // may be later, so it gets its own wait.
  ASSERT_TRUE(loadAndWait(site.httpURL("/outer.html"), 2));
  ASSERT_TRUE(waitFor([&] { return !delegate.objc.empty(); }));
  view.evaluateJavaScript("location.href = 'objc://fromPage';");
  view.loadRequest(URLRequest(site.httpURL("/moved")));
  // Both conditions are needed: the address shows that the redirect was followed, and isLoading()
  // that nothing is left over to add entries to the log.
  ASSERT_TRUE(waitFor([&] { return view.mainDocumentURL() == site.httpURL("/landing.html") && !view.isLoading(); }));
  struct Expected {
    std::string url, initiator;
  } expected[] = {
      {site.httpURL("/outer.html"), ""},  // the application's own load
      {site.httpURL("/inner.html"), site.httpURL("/outer.html")},
      {"objc://fromFrame", site.httpURL("/inner.html")},
      {"objc://fromPage", site.httpURL("/outer.html")},
      {site.httpURL("/moved"), ""},
      {site.httpURL("/landing.html"), site.httpURL("/moved")},  // the address that redirected
  };
  const auto& log = view.navigationLog();
  // A fatal check, because the loop below uses one index for the log, the delegate's list and the
  // expected entries.
  ASSERT_EQ(log.size(), std::size(expected));
  ASSERT_EQ(delegate.initiators.size(), std::size(expected));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].url);
    EXPECT_EQ(log[i].url, expected[i].url);
    EXPECT_EQ(log[i].initiator, expected[i].initiator);
    EXPECT_EQ(delegate.initiators[i], expected[i].initiator);
  }
}

// The page provides one name for each way a value can look like its own function: an alias of a
// view function, a built-in, a bound function, a setter taken from location, and text. What counts
// is where the function was made, not the name it is stored under.
TEST_F(WebViewTest, OnlyFunctionsThePageMadeCountAsPageFunctions) {
  site.addPage("/fns.html",
               "<iframe src='/framefn.html'></iframe><script>"
               "function onVersion() {} var APP = { cert: { done: function () {} } };"
               "var alias = setTimeout; var native = Object.keys; var bound = onVersion.bind(null);"
               "var data = { fn: 'text' }; var made = new Function('return 1');"
               "var getter = {}; Object.defineProperty(getter, 'fn', { get: function () { return onVersion; } });"
               "Object.defineProperty(window, 'thrower', { get: function () { throw new Error('no'); } });"
               "var nav = Object.getOwnPropertyDescriptor(location, 'href').set;"
               "</script>");
  site.addPage("/framefn.html", "<script>function inFrame() {}</script>");
  // Waits for the frame too, so that `inFrame` exists when it is looked up and the answer false
  // comes from the search being limited to the main frame.
  ASSERT_TRUE(loadAndWait(site.httpURL("/fns.html"), 2));
  // In the main frame self, top, parent and frames all lead back to the window. Getters are run
  // like any property read: one that returns a page function counts, one that throws gives false.
  // An empty segment, as in "APP..done" or "onVersion.", makes the whole path fail.
  const std::pair<const char*, bool> cases[] = {
      {"onVersion", true},          {"window.onVersion", true},  {"self.onVersion", true},
      {"top.onVersion", true},      {"parent.onVersion", true},  {"frames.onVersion", true},
      {"APP.cert.done", true},      {"made", true},              {"getter.fn", true},
      {"alias", false},             {"setTimeout", false},       {"location.assign", false},
      {"location.replace", false},  {"document.getElementById", false}, {"XMLHttpRequest", false},
      {"console.log", false},       {"alert", false},            {"nav", false},
      {"eval", false},              {"Function", false},         {"native", false},
      {"bound", false},             {"data.fn", false},          {"APP.cert", false},
      {"nothing", false},           {"nothing.deeper", false},   {"inFrame", false},
      {"thrower", false},           {"onVersion.", false},       {".onVersion", false},
      {"", false},                  {"APP..done", false},
  };
  for (const auto& [path, page] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(view.isPageFunction(path), page);
  }
  // Nothing of the look-ups ran as a script of the journal.
  EXPECT_TRUE(view.journal().empty());
}

// Destroys a view in three states: waiting for the main document, with timers running and a frame
// pending, and in the middle of a page whose script has not arrived. The delegate's counts are
// taken just before and must be unchanged afterwards.
TEST_F(WebViewTest, AViewDestroyedWithLoadsAndTimersPendingCallsNobody) {
  site.setFault("/hang", broker::Fault::Hang);
  site.addPage("/timers.html",
               "<script>setInterval(function () { location.href = 'objc://tick'; }, 5);"
               "setTimeout(function () { location.href = 'objc://late'; }, 50);</script>"
               "<iframe src='/hang'></iframe>");
  site.addPage("/lib.html", "<script src='/hang'></script>");
  for (const char* path : {"/hang", "/timers.html", "/lib.html"}) {
    SCOPED_TRACE(path);
    // Declared before the view so that it outlives it. A callback arriving too late then changes a
    // count instead of touching a destroyed object.
    Delegate d;
    auto v = std::make_unique<WebView>();
    v->setDelegate(&d);
    // Otherwise the /hang request of the previous round would satisfy the wait before this view
    // has sent its own.
    site.clearRequests();
    v->loadRequest(URLRequest(site.httpURL(path)));
    bool timers = std::string(path) == "/timers.html";
    // For the timer page it also waits for a first tick, so the interval is known to be running
    // when the view goes away.
    ASSERT_TRUE(MainLoop::main().runUntil(
        [&] { return !site.requestsTo("/hang").empty() && (!timers || !d.objc.empty()); }, 5s));
    int starts = d.starts, finishes = d.finishes;
    size_t asked = d.asked.size(), failures = d.failures.size();
    if (timers) {
      // A number handed to the phone leaves the page and its pending frame alone.
      std::vector<std::string> external;
      v->setExternalURLHandler([&](const std::string& u) { external.push_back(u); });
      v->loadRequest(URLRequest("tel:10086"));
      EXPECT_EQ(external, std::vector<std::string>{"tel:10086"});
      // The pending iframe still counts as loading; an address handed to the external handler
      // neither replaces the page nor cancels its loads.
      EXPECT_TRUE(v->isLoading());
      EXPECT_EQ(d.failures.size(), failures);
      EXPECT_EQ(v->request()->url, site.httpURL(path));
      // The handler refers to `external`, which ends with this block while the view lives on, so
      // it is taken out first.
      v->setExternalURLHandler(nullptr);
      // Taken again because the tel: address was put to the delegate as well and added an entry.
      asked = d.asked.size();
    }
    v.reset();  // the delegate stays, but nothing may reach it any more
    // Longer than both the 5 ms interval and the 50 ms timer, so either would have fired in this
    // time had it survived the view.
    MainLoop::main().runUntil([] { return false; }, 150ms);
    EXPECT_EQ(d.starts, starts);
    EXPECT_EQ(d.finishes, finishes);
    EXPECT_EQ(d.asked.size(), asked);
    EXPECT_EQ(d.failures.size(), failures);
  }
}

// Uses no fixture: there is no site and no delegate, so whatever is shown here comes from the view
// alone, starting with the blank page it has before a load.
TEST(WebViewBlank, WorksWithoutAPageOrDelegate) {
  MainLoop::main().bindToCurrentThread();
  auto sandbox = std::filesystem::temp_directory_path() / ("web-blank-test-" + std::to_string(::getpid()));
  plat::Sandbox::setRoot(sandbox);
  WebView v;
  EXPECT_EQ(v.evaluateJavaScript("navigator.userAgent"), plat::effectiveUserAgent());
  EXPECT_EQ(v.evaluateJavaScript("location.href"), "about:blank");
  EXPECT_EQ(v.frameCount(), 1u);
  // Without a delegate an objc URL is allowed but still not fetched.
  v.loadRequest(URLRequest("objc://callIOSQuit"));
  MainLoop::main().drain();
  // The check is logged even with nobody to ask, and the answer then is yes. The address is still
  // not loaded, so the blank page stays.
  EXPECT_EQ(v.navigationLog().size(), 1u);
  EXPECT_TRUE(v.navigationLog()[0].allowed);
  EXPECT_EQ(v.evaluateJavaScript("location.href"), "about:blank");
  std::vector<std::string> external;
  v.setExternalURLHandler([&](const std::string& u) { external.push_back(u); });
  v.loadRequest(URLRequest("tel:10086"));
  EXPECT_EQ(external, std::vector<std::string>{"tel:10086"});
  // Nothing needs to listen at this address. It only serves as the document's location, and the
  // scripts in the markup run as in a fetched page.
  v.loadHTMLString("<title>t</title><script>var z = 3;</script>", "http://127.0.0.1:1/");
  ASSERT_TRUE(MainLoop::main().runUntil([&] { return v.title() == "t"; }, 5s));
  EXPECT_EQ(v.evaluateJavaScript("z"), "3");
  // javascript: addresses run in the page; they are never loaded nor handed out.
  external.clear();
  // Taken before the javascript: addresses, which must not add entries to the navigation log.
  size_t navigations = v.navigationLog().size();
  // The three ways add different amounts so that the sum shows which ones ran: the click adds 1
  // once %2B%2B is decoded to ++, the address with capital letters adds 10 and the last one 100,
  // giving 111. A missing or repeated run would give another number.
  v.evaluateJavaScript(
      "var ran = 0; var a = document.createElement('a'); a.setAttribute('href', 'javascript:ran%2B%2B');"
      "a.click(); location.href = 'JavaScript:ran += 10'; window.location = 'javascript:void(ran += 100)';");
  MainLoop::main().drain();
  EXPECT_EQ(v.evaluateJavaScript("ran"), "111");
  EXPECT_EQ(v.navigationLog().size(), navigations);
  // Asked for by the application and not by the page, such an address is ignored: had it run,
  // `ran` would be -1.
  v.loadRequest(URLRequest("javascript:ran = -1"));
  MainLoop::main().drain();
  EXPECT_TRUE(external.empty());
  EXPECT_EQ(v.evaluateJavaScript("ran"), "111");
  EXPECT_EQ(v.evaluateJavaScript("location.href"), "http://127.0.0.1:1/");
  // A page's log line is kept only up to a bound.
  v.evaluateJavaScript("var l = 'x'; while (l.length < 1000000) { l = l + l; } console.log(l); l.length");
  ASSERT_FALSE(v.consoleLog().empty());
  // The string doubles until it passes a million characters, reaching 1048576, while the kept line
  // may have at most 65536 + 3 bytes. The next check shows that it is the beginning that is kept.
  EXPECT_LE(v.consoleLog().back().size(), 64u * 1024 + 3);
  EXPECT_EQ(v.consoleLog().back().substr(0, 4), "xxxx");
  std::error_code ec;
  std::filesystem::remove_all(sandbox, ec);
}

}  // namespace
