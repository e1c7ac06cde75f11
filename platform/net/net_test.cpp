/*
 * Exercises connections, server trust, cookies, the URL cache and URL parsing, mostly against a
 * local BrokerSite. The fixture binds the main loop, starts the site and empties the process-wide
 * cookie store and cache before each of its tests, so that none sees what another left there.
 * Asynchronous tests pass a Recorder to URLConnection::start and run the main loop until it has an
 * end or an error; the others use sendSynchronousRequest. Many then ask the site which requests it
 * saw, which checks what went over the wire and not just what came back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/server_trust.h"
#include "platform/net/url_cache.h"
#include "platform/net/url_connection.h"
#include "platform/net/url_request.h"
#include "platform/net/user_agent.h"
#include "tools/broker_site/broker_site.h"

namespace {

using namespace std::chrono_literals;
using plat::MainLoop;
using plat::NetError;
using plat::URLConnection;
using plat::URLRequest;
using plat::URLResponse;

// Records every delegate call; answers trust challenges as told.
class Recorder : public plat::URLConnectionDelegate {
 public:
  // Evaluate judges the certificate and then accepts or cancels; the other three answer at once
  // without looking at it, to show what the connection does with such an answer.
  enum class Answer { Evaluate, Cancel, Continue, UseAlways };
  Answer answer = Answer::Evaluate;
  std::vector<std::string> calls;
  std::vector<plat::AuthenticationChallenge> challenges;
  std::vector<plat::TrustResult> trustResults;
  std::optional<URLResponse> response;
  std::string data;
  std::optional<NetError> error;
  bool finished = false;
  // Starts true and is cleared by check() at the first call from another thread; nothing sets it
  // back, so one stray call is enough to fail a test.
  bool mainThreadOnly = true;

  void willSendRequestForAuthenticationChallenge(URLConnection& c, const plat::AuthenticationChallenge& ch) override {
    check();
    calls.push_back("challenge");
    challenges.push_back(ch);
    switch (answer) {
      case Answer::Cancel: c.cancelAuthenticationChallenge(ch); return;
      case Answer::Continue: c.continueWithoutCredential(ch); return;
      case Answer::UseAlways: c.useCredentialForTrust(ch); return;
      case Answer::Evaluate: break;
    }
    auto r = ch.serverTrust->evaluate(ch.host);
    trustResults.push_back(r);
    // A challenge that follows a failure is cancelled even if the certificate evaluates well, so a
    // refused credential is not offered again and again.
    if (ch.previousFailureCount == 0 && r.trusted) {
      c.useCredentialForTrust(ch);
    } else {
      c.cancelAuthenticationChallenge(ch);
    }
  }
  void didReceiveResponse(URLConnection&, const URLResponse& r) override {
    check();
    calls.push_back("response");
    response = r;
  }
  void didReceiveData(URLConnection&, const std::string& d) override {
    check();
    // A body may arrive in any number of pieces. Runs of them are folded into one "data" entry, so
    // the expected call lists don't depend on how it was split.
    if (calls.empty() || calls.back() != "data") calls.push_back("data");
    data += d;
  }
  void didFinishLoading(URLConnection&) override {
    check();
    calls.push_back("finish");
    finished = true;
  }
  void didFailWithError(URLConnection&, const NetError& e) override {
    check();
    calls.push_back("fail");
    error = e;
  }
  // A cancelled connection is expected to report neither, so tests that cancel must wait for
  // isFinished() or for a fixed time instead.
  bool done() const { return finished || error.has_value(); }

 private:
  void check() {
    if (!MainLoop::main().isMainThread()) mainThreadOnly = false;
  }
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainLoop::main().bindToCurrentThread();
    // The process id keeps test processes running side by side out of each other's folder.
    sandbox = std::filesystem::temp_directory_path() / ("net-web-test-" + std::to_string(::getpid()));
    plat::Sandbox::setRoot(sandbox);
    ASSERT_TRUE(site.start()) << site.lastError();
    // Set again for each test, since TrustEvaluationChecksRootAndHostName switches the bundle to
    // another CA. The site must have started first, as the file is asked of it.
    plat::TrustSettings::setCABundlePath(site.caFile().string());
    plat::HTTPCookieStorage::shared().deleteAllCookies();
    plat::URLCache::shared().removeAllCachedResponses();
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code overload a folder that is missing or can't be removed doesn't throw out
    // of the teardown.
    std::filesystem::remove_all(sandbox, ec); site.stop(); }

  // Delegate calls are expected on the main thread, so the loop has to run here for them to
  // arrive. False means that the limit passed first.
  bool run(Recorder& r, std::chrono::milliseconds limit = 10s) {
    return MainLoop::main().runUntil([&] { return r.done(); }, limit);
  }

  std::filesystem::path sandbox;
  broker::BrokerSite site;
};

TEST_F(NetTest, GetOverHttpAndHttpsWithTheTestCATrusted) {
  site.addPage("/hello", "hello, world", "text/plain");
  for (const std::string& url : {site.httpURL("/hello"), site.httpsURL("/hello")}) {
    SCOPED_TRACE(url);
    Recorder r;
    auto c = URLConnection::start(URLRequest(url), &r);
    ASSERT_TRUE(run(r));
    ASSERT_FALSE(r.error) << r.error->message;
    EXPECT_TRUE(r.mainThreadOnly);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_EQ(r.response->mimeType(), "text/plain");
    EXPECT_EQ(r.data, "hello, world");
    bool https = url.rfind("https:", 0) == 0;
    std::vector<std::string> expected = {"response", "data", "finish"};
    // The trust challenge comes before the response, and only over https; apart from that both
    // schemes must give the same calls in the same order.
    if (https) expected.insert(expected.begin(), "challenge");
    EXPECT_EQ(r.calls, expected);
    if (https) {
      ASSERT_EQ(r.challenges.size(), 1u);
      EXPECT_EQ(r.challenges[0].method, plat::AuthenticationMethod::ServerTrust);
      EXPECT_EQ(r.challenges[0].previousFailureCount, 0);
      EXPECT_EQ(r.challenges[0].host, "127.0.0.1");
      ASSERT_EQ(r.trustResults.size(), 1u);
      EXPECT_TRUE(r.trustResults[0].trusted) << r.trustResults[0].reason;
    }
  }
  auto seen = site.requestsTo("/hello");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].listener, "http");
  EXPECT_EQ(seen[1].listener, "https");
  // Compared with the function's own result rather than a fixed text, so a changed user agent
  // doesn't break the test.
  EXPECT_EQ(seen[0].header("User-Agent"), plat::effectiveUserAgent());
}

TEST_F(NetTest, TrustEvaluationChecksRootAndHostName) {
  // The code tells the two failures apart: a chain that ends in a CA outside the bundle gives the
  // unknown root code, a known CA with the wrong name gives the untrusted code.
  struct Case {
    const char* name;
    int port;
    std::string host;
    bool trusted;
    int code;
  } cases[] = {
      {"test CA, IP address", site.httpsPort(), "127.0.0.1", true, 0},
      {"test CA, DNS name", site.httpsPort(), "localhost", true, 0},
      {"test CA, other name", site.httpsPort(), "example.org", false, plat::urlerr::ServerCertificateUntrusted},
      {"unknown CA", site.untrustedPort(), "127.0.0.1", false, plat::urlerr::ServerCertificateHasUnknownRoot},
      {"wrong host", site.wrongHostPort(), "127.0.0.1", false, plat::urlerr::ServerCertificateUntrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trust = plat::ServerTrust::fetch("127.0.0.1", c.port, 5.0);
    ASSERT_TRUE(trust);
    EXPECT_FALSE(trust->certificates().empty());
    auto r = trust->evaluate(c.host);
    EXPECT_EQ(r.trusted, c.trusted) << r.reason;
    EXPECT_EQ(r.urlErrorCode, c.code);
  }
  // The untrusted site passes once its own CA is the trusted bundle.
  plat::TrustSettings::setCABundlePath(site.untrustedCAFile().string());
  auto trust = plat::ServerTrust::fetch("127.0.0.1", site.untrustedPort(), 5.0);
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->evaluate("127.0.0.1").trusted);
  // A ServerTrust made without fetching has no certificate to judge and must not count as trusted.
  EXPECT_FALSE(plat::ServerTrust().evaluate("127.0.0.1").trusted);
  EXPECT_FALSE(plat::ServerTrust::fetch("127.0.0.1", broker::BrokerSite::refusedPort(), 2.0));
}

TEST_F(NetTest, UntrustedServersFailWhateverTheDelegateAnswers) {
  site.addPage("/secret", "secret", "text/plain");
  // Where the Recorder evaluates, it cancels, and the error is the cancelled authentication. Where
  // it forces a credential or goes on without one, the connection itself must still refuse, with
  // the code of the certificate's own fault.
  struct Case {
    const char* name;
    std::string url;
    Recorder::Answer answer;
    int code;
  } cases[] = {
      {"unknown CA, evaluated", site.untrustedURL("/secret"), Recorder::Answer::Evaluate,
       plat::urlerr::UserCancelledAuthentication},
      {"wrong host, evaluated", site.wrongHostURL("/secret"), Recorder::Answer::Evaluate,
       plat::urlerr::UserCancelledAuthentication},
      {"unknown CA, credential forced", site.untrustedURL("/secret"), Recorder::Answer::UseAlways,
       plat::urlerr::ServerCertificateHasUnknownRoot},
      {"wrong host, without credential", site.wrongHostURL("/secret"), Recorder::Answer::Continue,
       plat::urlerr::ServerCertificateUntrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.answer = c.answer;
    auto conn = URLConnection::start(URLRequest(c.url), &r);
    ASSERT_TRUE(run(r));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code) << r.error->message;
    EXPECT_EQ(r.error->domain, plat::kURLErrorDomain);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.data, "");
  }
  // The failure has to come before the request is sent: the site must not have seen the path at
  // all, not even to have its answer thrown away.
  EXPECT_TRUE(site.requestsTo("/secret").empty());
}

TEST_F(NetTest, CookiesFromAnswersAreSentBack) {
  broker::Page login;
  login.body = "welcome";
  login.headers = {{"Set-Cookie", "sid=abc123; Path=/"},
                   {"Set-Cookie", "pref=zh; Path=/app; HttpOnly"},
                   {"Set-Cookie", "evil=1; Domain=example.org"},
                   {"Set-Cookie", "gone=1; Max-Age=0"}};
  site.addResponse("/login", login);
  site.addPage("/app/next", "next");
  site.addPage("/other", "other");

  auto login1 = plat::sendSynchronousRequest(URLRequest(site.httpURL("/login")));
  ASSERT_FALSE(login1.error);
  auto& store = plat::HTTPCookieStorage::shared();
  // The path defaults to "/", which a cookie for /app doesn't cover, so "pref" shows up only in
  // the next lookup.
  auto all = store.cookiesForDomain("127.0.0.1");
  ASSERT_EQ(all.size(), 1u);  // "pref" has path /app; "evil" and "gone" were dropped
  EXPECT_EQ(all[0].name, "sid");
  EXPECT_EQ(store.cookiesForDomain("127.0.0.1", "/app").size(), 2u);
  EXPECT_EQ(store.cookies().size(), 2u);

  ASSERT_FALSE(plat::sendSynchronousRequest(URLRequest(site.httpURL("/app/next"))).error);
  ASSERT_FALSE(plat::sendSynchronousRequest(URLRequest(site.httpURL("/other"))).error);
  // Both cookies match /app/next and "pref" goes first because its path is longer, although "sid"
  // was stored first.
  EXPECT_EQ(site.requestsTo("/app/next").at(0).header("Cookie"), "pref=zh; sid=abc123");
  EXPECT_EQ(site.requestsTo("/other").at(0).header("Cookie"), "sid=abc123");
  // Passing false leaves out HttpOnly cookies, here "pref", though its path matches /app/x.
  EXPECT_EQ(store.cookieHeaderForURL(site.httpURL("/app/x"), false), "sid=abc123");

  store.deleteAllCookies();
  ASSERT_FALSE(plat::sendSynchronousRequest(URLRequest(site.httpURL("/other"))).error);
  // Index 1 is the second request to /other; the site still holds the first one, which carried the
  // cookie.
  EXPECT_EQ(site.requestsTo("/other").at(1).header("Cookie"), "");
}

TEST_F(NetTest, PageCookieLinesAreCheckedAndTheStoreIsBounded) {
  auto& store = plat::HTTPCookieStorage::shared();
  std::string url = site.httpURL("/page");
  // Control characters in a value or a name, line breaks among them, refuse the whole line, while
  // a space inside a value is kept.
  struct Case {
    std::string line;
    bool stored;
  } cases[] = {
      {"a=1", true},
      {"b=2\r\nX-Injected: 1", false},
      {std::string("c=\x01"), false},
      {"d\x02" "x=1", false},
      {"e=x y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each case, so the count below is exactly 1 or 0 for the line under test.
    store.deleteAllCookies();
    EXPECT_EQ(store.setCookieLine(c.line, url), c.stored);
    EXPECT_EQ(store.cookies().size(), c.stored ? 1u : 0u);
  }
  store.deleteAllCookies();
  // The names all differ, so nothing is replaced and the last 100 lines go past the bound of 3000,
  // each pushing out the oldest cookie. The checks leave room for another bound or a coarser
  // clearing, but the newest cookie must survive.
  for (int i = 0; i < 3100; ++i) store.setCookieLine("k" + std::to_string(i) + "=v", url);
  auto all = store.cookies();
  EXPECT_LE(all.size(), 3000u);
  EXPECT_GE(all.size(), 100u);
  EXPECT_EQ(all.back().name, "k3099");
  store.deleteAllCookies();
}

TEST_F(NetTest, RedirectsAreFollowedWithCookiesOfTheRedirectAnswer) {
  broker::Page moved;
  moved.status = 302;
  moved.headers = {{"Location", "/new?x=1"}, {"Set-Cookie", "step=1"}};
  site.addResponse("/old", moved);
  site.addPage("/new", "arrived", "text/plain");
  Recorder r;
  auto c = URLConnection::start(URLRequest(site.httpURL("/old")), &r);
  ASSERT_TRUE(run(r));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->url, site.httpURL("/new?x=1"));
  EXPECT_EQ(r.data, "arrived");
  // The connection's current request moves along with the redirect, so it no longer holds the URL
  // it was started with.
  EXPECT_EQ(c->currentRequest().url, site.httpURL("/new?x=1"));
  // The cookie came with the 302 itself, so it must be stored before the follow-up request is
  // built.
  EXPECT_EQ(site.requestsTo("/new").at(0).header("Cookie"), "step=1");
}

TEST_F(NetTest, CancelStopsTheTransferWithoutFurtherCalls) {
  site.setFault("/hang", broker::Fault::Hang);
  Recorder r;
  auto c = URLConnection::start(URLRequest(site.httpURL("/hang")), &r);
  // Waits until the site has the request, so that cancel() meets a transfer under way and not one
  // that hasn't begun.
  ASSERT_TRUE(site.waitForRequest("/hang", 5s));
  c->cancel();
  EXPECT_TRUE(c->isFinished());
  // The condition is never true, so this runs the loop for the full 300 ms and gives a late
  // delegate call the chance to show itself.
  MainLoop::main().runUntil([] { return false; }, 300ms);
  EXPECT_TRUE(r.calls.empty());
}

TEST_F(NetTest, CancelInADelegateCallEndsTheConnection) {
  broker::Page moved;
  moved.status = 302;
  // The redirect answer has a body of its own, which must not reach the delegate as a response or
  // data once the redirect is cancelled.
  moved.body = "<script>var redirectBody = 1;</script>";
  moved.headers = {{"Location", "/elsewhere"}};
  site.addResponse("/moved", moved);
  // Large enough that much of the body can still be on its way when the delegate cancels in
  // didReceiveResponse.
  site.addPage("/big", std::string(2000000, 'b'), "text/plain");
  struct Canceller : Recorder {
    bool onRedirect = false;
    std::optional<URLRequest> willSendRequest(URLConnection& c, const URLRequest& r, const URLResponse&) override {
      calls.push_back("redirect");
      if (onRedirect) c.cancel();
      // Returns the request even after cancelling: the cancel must win over the returned request,
      // which the empty list for /elsewhere confirms.
      return r;
    }
    void didReceiveResponse(URLConnection& c, const URLResponse& r) override {
      // The base class records the call first, so "response" is in the list before the connection
      // ends.
      Recorder::didReceiveResponse(c, r);
      c.cancel();
    }
  };
  for (bool redirect : {true, false}) {
    SCOPED_TRACE(redirect ? "in the redirect" : "in the response");
    Canceller r;
    r.onRedirect = redirect;
    auto c = URLConnection::start(URLRequest(site.httpURL(redirect ? "/moved" : "/big")), &r);
    // Waits on the connection and not on done(), because after a cancel neither finish nor fail is
    // expected. The 200 ms that follow would bring out any call still queued.
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return c->isFinished(); }, 10s));
    MainLoop::main().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(r.calls, std::vector<std::string>{redirect ? "redirect" : "response"});
    EXPECT_TRUE(site.requestsTo("/elsewhere").empty());
  }
}

TEST_F(NetTest, SyncRequestTimesOutAgainstAHangingServer) {
  site.setFault("/hang", broker::Fault::Hang);
  URLRequest req(site.httpURL("/hang"));
  // Half a second keeps the test short; the site takes the request but never answers, so only this
  // limit can end it.
  req.timeoutInterval = 0.5;
  auto result = plat::sendSynchronousRequest(req);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, plat::urlerr::TimedOut);
  EXPECT_FALSE(result.response);
}

TEST_F(NetTest, FaultsGiveDistinctErrors) {
  site.addPage("/boom", "server says no");
  site.setFault("/boom", broker::Fault::ServerError);
  site.addPage("/cut", std::string(10000, 'a'));
  site.setFault("/cut", broker::Fault::CloseMidAnswer);
  site.setFault("/binary", broker::Fault::NonUtf8Body);

  auto boom = plat::sendSynchronousRequest(URLRequest(site.httpURL("/boom")));
  // An HTTP error status is an answer like any other: 500 and 404 come with a response and no
  // error. An error stands for a transfer that failed, such as the cut body below.
  ASSERT_FALSE(boom.error);
  EXPECT_EQ(boom.response->statusCode, 500);
  EXPECT_EQ(boom.data, "server says no");

  auto missing = plat::sendSynchronousRequest(URLRequest(site.httpURL("/nothing-here")));
  ASSERT_FALSE(missing.error);
  EXPECT_EQ(missing.response->statusCode, 404);

  auto cut = plat::sendSynchronousRequest(URLRequest(site.httpURL("/cut")));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->code, plat::urlerr::NetworkConnectionLost);

  auto bin = plat::sendSynchronousRequest(URLRequest(site.httpURL("/binary")));
  ASSERT_FALSE(bin.error);
  // Bytes that are not valid UTF-8 must come through without being dropped or replaced, which a
  // changed length would show.
  EXPECT_EQ(bin.data.size(), 13u);

  URLRequest refused("http://127.0.0.1:" + std::to_string(broker::BrokerSite::refusedPort()) + "/");
  refused.timeoutInterval = 5;
  auto r = plat::sendSynchronousRequest(refused);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, plat::urlerr::CannotConnectToHost);

  for (const char* bad : {"objc://callIOSQuit", "ftp://127.0.0.1/x", "no scheme", ""}) {
    SCOPED_TRACE(bad);
    auto b = plat::sendSynchronousRequest(URLRequest(bad));
    ASSERT_TRUE(b.error);
    // Which of the two codes a URL gets depends on whether it parses at all, so the loop accepts
    // either; the delegate case below asks for the exact one.
    EXPECT_TRUE(b.error->code == plat::urlerr::UnsupportedURL || b.error->code == plat::urlerr::BadURL);
  }
  Recorder objc;
  // The same refusal by way of the delegate: start() must report it as a failure call and not
  // leave the connection waiting.
  auto c = URLConnection::start(URLRequest("objc://callIOSQuit"), &objc);
  ASSERT_TRUE(run(objc));
  ASSERT_TRUE(objc.error);
  EXPECT_EQ(objc.error->code, plat::urlerr::UnsupportedURL);
  for (const auto& req : site.requests()) EXPECT_EQ(req.path.find("callIOSQuit"), std::string::npos);
}

TEST_F(NetTest, URLCacheServesFreshAnswersUntilTurnedOff) {
  broker::Page page;
  page.body = "cached body";
  page.headers = {{"Cache-Control", "max-age=600"}};
  site.addResponse("/c", page);
  auto& cache = plat::URLCache::shared();
  // SetUp empties the cache but leaves its capacities alone, so the test sets them itself before
  // relying on stored answers.
  cache.setMemoryCapacity(1 << 20);
  cache.setDiskCapacity(1 << 20);

  for (int i = 0; i < 2; ++i) {
    auto r = plat::sendSynchronousRequest(URLRequest(site.httpURL("/c")));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.data, "cached body");
  }
  // Two loads but one request: the second was served from the cache, as max-age=600 keeps the
  // answer fresh for ten minutes.
  EXPECT_EQ(site.requestsTo("/c").size(), 1u);
  Recorder async;
  auto c = URLConnection::start(URLRequest(site.httpURL("/c")), &async);
  ASSERT_TRUE(run(async));
  EXPECT_EQ(async.data, "cached body");
  // Still one, so the delegate path reads the same cache as the synchronous one.
  EXPECT_EQ(site.requestsTo("/c").size(), 1u);

  URLRequest reload(site.httpURL("/c"), plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  ASSERT_FALSE(plat::sendSynchronousRequest(reload).error);
  // The reload policy passes over the fresh copy and goes to the site, which makes the count 2.
  EXPECT_EQ(site.requestsTo("/c").size(), 2u);

  cache.removeAllCachedResponses();
  cache.setMemoryCapacity(0);
  cache.setDiskCapacity(0);
  EXPECT_EQ(cache.count(), 0u);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(plat::sendSynchronousRequest(URLRequest(site.httpURL("/c"))).error);
  // With both capacities at 0 nothing is kept, so the two loads both reach the site: 2 + 2 = 4.
  EXPECT_EQ(site.requestsTo("/c").size(), 4u);
  EXPECT_EQ(cache.count(), 0u);

  // This policy may use only the cache, which is empty by now, so it has to fail rather than go to
  // the network.
  URLRequest offline(site.httpURL("/c"), plat::URLRequestCachePolicy::ReturnCacheDataDontLoad);
  auto r = plat::sendSynchronousRequest(offline);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, plat::urlerr::ResourceUnavailable);
}

// Uses plain TEST because these functions work on strings alone and need no site or main loop.
TEST(URLParsing, ResolveAndParse) {
  struct Case {
    const char* base;
    const char* ref;
    const char* expected;
  } cases[] = {
      {"http://h:8/a/b/c.html?q#f", "d.js", "http://h:8/a/b/d.js"},
      {"http://h:8/a/b/c.html", "../x", "http://h:8/a/x"},
      {"http://h:8/a/b/c.html", "/root", "http://h:8/root"},
      {"http://h:8/a/b/c.html", "//other/p", "http://other/p"},
      {"http://h:8/a/b/c.html", "?x=1", "http://h:8/a/b/c.html?x=1"},
      {"http://h:8/a/b/c.html?q", "#top", "http://h:8/a/b/c.html?q#top"},
      {"http://h:8/a/", "objc://callIOSQuit", "objc://callIOSQuit"},
      {"https://h/", "./", "https://h/"},
      {"about:blank", "x.html", "x.html"},
  };
  // A relative path replaces what follows the last slash of the base: "../x" on /a/b/c.html drops
  // c.html, climbs from /a/b/ to /a/ and gives /a/x. A lone "#top" keeps the base's query, and a
  // base like about:blank leaves the reference as it is.
  for (const auto& c : cases) EXPECT_EQ(plat::resolveURL(c.base, c.ref), c.expected) << c.base << " + " << c.ref;

  auto p = plat::parseURL("HTTPS://User@Example.COM:8443/p/q?a=1#frag");
  ASSERT_TRUE(p);
  // The scheme keeps its case while the host is lowered and loses the user part. Code that
  // compares schemes must lower them itself, as cookiesForURL does.
  EXPECT_EQ(p->scheme, "HTTPS");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->path, "/p/q");
  EXPECT_EQ(p->query, "a=1");
  EXPECT_EQ(plat::parseURL("http://[::1]:80/")->host, "::1");
  // Ports end at 65535, and a port with anything but digits is refused as a whole instead of being
  // read up to the first letter.
  EXPECT_FALSE(plat::parseURL("http://h:99999/"));
  EXPECT_FALSE(plat::parseURL("http://h:8x/"));
  EXPECT_FALSE(plat::parseURL("nocolon"));
  EXPECT_EQ(URLRequest("objc://abc").scheme(), "objc");
}

TEST(URLParsing, OriginIsSchemeHostAndPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://h/a?b#c", "http://h:80"},
      {"HTTP://H:80/", "http://h:80"},
      {"https://h", "https://h:443"},
      {"https://h:443/x", "https://h:443"},
      {"https://h:8443/x", "https://h:8443"},
      {"http://h:443/", "http://h:443"},
      {"http://[::1]:8/", "http://[::1]:8"},
      {"http://user@h/", std::nullopt},     // user information
      {"http://evil\\@h/", std::nullopt},  // a backslash in the authority
      {"http://h%2e/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http:h/", std::nullopt},
      {"ftp://h/", std::nullopt},
      {"objc://getVersionCode", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(plat::urlOrigin(url), origin) << url;
  // Differs in case, in the explicit default port, in path and in query, none of which change the
  // origin.
  EXPECT_TRUE(plat::sameOrigin("http://h/a", "HTTP://h:80/b?c"));
  EXPECT_FALSE(plat::sameOrigin("http://h/a", "http://h:81/a"));
  EXPECT_FALSE(plat::sameOrigin("http://h/a", "https://h/a"));
  EXPECT_FALSE(plat::sameOrigin("http://h/a", "http://g/a"));
  EXPECT_FALSE(plat::sameOrigin("ftp://h/a", "ftp://h/a"));  // no origin is never the same
}

}  // namespace

namespace {

TEST_F(NetTest, PostSendsTheExactBodyAndHeaders) {
  site.addPage("/upload", "{\"errorNo\":0}", "application/json");
  std::string body;
  // The low byte of i * 7 runs through all 256 values, zero and line breaks included, so a body
  // cut at a zero byte or converted as text would not compare equal.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) body += static_cast<char>(i * 7);
  URLRequest req(site.httpURL("/upload"));
  req.method = "POST";
  req.body = body;
  req.setHeader("Content-Type", "application/octet-stream");
  // Line breaks in a header's name or value would start a header of their own, so neither
  // "Injected" may arrive, while the request itself still goes out.
  req.setHeader("X-Bad\r\nInjected", "1");
  req.setHeader("X-Also-Bad", "a\r\nInjected: 2");
  auto r = plat::sendSynchronousRequest(req);
  ASSERT_FALSE(r.error) << r.error->message;
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.data, "{\"errorNo\":0}");
  auto seen = site.requestsTo("/upload");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Compared inside EXPECT_TRUE, so a failure doesn't print two bodies of 3 MiB.
  EXPECT_TRUE(seen[0].body == body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("Injected"), "");
}

TEST_F(NetTest, MethodsAndHeaderNamesThatAreNoTokensNeverReachTheWire) {
  site.addPage("/m", "m", "text/plain");
  struct Case {
    const char* method;
    bool sent;
  } cases[] = {
      {"GET", true},
      {"PUT", true},
      {"GET /m HTTP/1.1\r\nX-Injected: 1\r\nX-Rest:", false},
      {"PO ST", false},
      {"GET\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Cleared for each case, so the counts below belong to this method alone.
    site.clearRequests();
    URLRequest req(site.httpURL("/m"));
    req.method = c.method;
    // A header name with a space is left out and the request goes on without it, whereas a bad
    // method fails the whole request with BadURL.
    req.setHeader("X Spaced", "1");
    auto r = plat::sendSynchronousRequest(req);
    if (c.sent) {
      ASSERT_FALSE(r.error) << r.error->message;
      ASSERT_EQ(site.requestsTo("/m").size(), 1u);
      EXPECT_EQ(site.requestsTo("/m")[0].header("X Spaced"), "");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->code, plat::urlerr::BadURL);
      // Counts requests to any path: a method with a line break could otherwise arrive as a
      // request for something other than /m and go unnoticed.
      EXPECT_EQ(site.requestCount(), 0u);
    }
  }
}

}  // namespace
