/*
 * Drives the caching handler against a local broker site, with a client standing in for the URL
 * loading system, and checks both what reaches that client and what is left on disk. A load starts
 * a handler, the main loop turns until an end is reported, and the test then compares the record,
 * the site's request log and the entry files. The CA bundle, the forced reachability and the
 * supported schemes are set through static calls, so a test that changes them must put them back.
 * Reachability is forced rather than real: the site keeps running while a load believes it is cut
 * off.
 */
#include "app/webcache/QirCachingURLProtocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MainViewController.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/net/server_trust.h"
#include "platform/reachability/reachability.h"
#include "tools/broker_site/broker_site.h"

using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

// Plays the URL loading system: starts the handler, records what it reports and, like
// the loader, follows a redirect with a new handler, at most kMaxRedirects times.
class RecordingClient : public plat::URLProtocolClient {
 public:
  // The limit is on redirects followed, so a load may make one request more than this.
  static constexpr int kMaxRedirects = 5;

  // What the client was told over the whole chain of handlers: response and policy hold the last
  // values reported, while data is appended to from hop to hop.
  struct Result {
    std::optional<plat::URLResponse> response;
    std::optional<plat::URLCacheStoragePolicy> policy;
    std::string data;
    bool finished = false;
    std::optional<plat::NetError> error;
    std::vector<std::string> redirects;  // URLs the loads were redirected to
    bool tooManyRedirects = false;
  };

  // Runs one request to its end and returns a copy of the record. Turning the main loop lets the
  // posted redirect steps run; after 15 seconds without an end the expectation fails instead of
  // the test hanging.
  Result load(const plat::URLRequest& request) {
    result_ = Result{};
    start(request);
    plat::MainLoop::main().runUntil([&] { return done_; }, 15s);
    EXPECT_TRUE(done_) << request.url;
    // The last handler is destroyed here, after the loop has returned, because done_ is set inside
    // the handler's own call to the client. Handlers of earlier hops stay in old_ until the client
    // goes.
    protocol_.reset();
    return result_;
  }

  void didReceiveResponse(plat::URLProtocol&, const plat::URLResponse& response,
                          plat::URLCacheStoragePolicy policy) override {
    result_.response = response;
    result_.policy = policy;
  }
  void didLoadData(plat::URLProtocol&, const std::string& bytes) override { result_.data += bytes; }
  void didFinishLoading(plat::URLProtocol&) override {
    result_.finished = true;
    done_ = true;
  }
  void didFailWithError(plat::URLProtocol&, const plat::NetError& error) override {
    result_.error = error;
    done_ = true;
  }
  void wasRedirectedToRequest(plat::URLProtocol& protocol, const plat::URLRequest& request,
                              const plat::URLResponse&) override {
    // The redirecting handler is stopped from inside its own call, so it must bear stopLoading at
    // that point.
    protocol.stopLoading();
    result_.redirects.push_back(request.url);
    // Tested after the push, so the redirect that breaks the limit is counted too and the list
    // ends at kMaxRedirects + 1.
    if (static_cast<int>(result_.redirects.size()) > kMaxRedirects) {
      result_.tooManyRedirects = true;
      done_ = true;
      return;
    }
    // The loader starts the next handler outside the redirect call.
    plat::MainLoop::main().post([this, request] {
      // start overwrites protocol_, which would destroy the redirecting handler, so it is parked
      // first.
      old_.push_back(std::move(protocol_));
      start(request);
    });
  }

 private:
  // done_ is cleared before the handler starts, so an end reported from within startLoading is not
  // lost.
  void start(const plat::URLRequest& request) {
    done_ = false;
    protocol_ = std::make_unique<QirCachingURLProtocol>(request, this);
    protocol_->startLoading();
  }

  Result result_;
  bool done_ = false;
  std::unique_ptr<QirCachingURLProtocol> protocol_;
  std::vector<std::unique_ptr<QirCachingURLProtocol>> old_;
};

// Members go in reverse order of declaration: the client and the handlers it holds are destroyed
// before the site and the app.
class WebCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::resetMainThread();
    // The site starts first, because its CA file and page addresses are used below. A failed
    // assertion here keeps the test body from running.
    ASSERT_TRUE(site.start()) << site.lastError();
    plat::TrustSettings::setCABundlePath(site.caFile().string());
    // Makes /index.html on the HTTP listener the start page, the one address that must not be
    // answered from its entry.
    app.writeConfig(ts::dict({{"defaultServerNo", ts::integer(0)},
                              {"servers", ts::array({ts::server(site.httpURL("/index.html"), ts::integer(0))})}}));
    site.addPage("/index.html", "<html>start</html>");
    site.addPage("/a", "page a bytes");
    // Forced, so the outcome does not depend on the network of the machine running the tests.
    plat::Reachability::forceFlags(plat::reach::Reachable);
  }
  // These settings outlive the fixture and would otherwise carry over into the next test.
  void TearDown() override {
    plat::Reachability::clearForcedFlags();
    plat::TrustSettings::setCABundlePath(std::nullopt);
    site.stop();
  }

  // Asks a throwaway handler for the path. It gets no client, which is enough because it is never
  // started.
  std::filesystem::path fileFor(const std::string& url) {
    QirCachingURLProtocol p(plat::URLRequest(url), nullptr);
    return p.cachePathForRequest(plat::URLRequest(url));
  }
  // Requests the site saw for a path since its log was last cleared. A count that does not grow
  // shows that a load was answered from disk or refused.
  std::size_t hits(const std::string& path) const { return site.requestsTo(path).size(); }

  ts::TempApp app;
  broker::BrokerSite site;
  RecordingClient client;
};

enum class Listener { Http, Untrusted };

// One request of a case. reachable changes only what the handler believes, so a load that wrongly
// went out while unreachable would still show up in the hits.
struct Load {
  std::string method;
  std::string path;
  bool reachable = true;
  Listener listener = Listener::Http;
};

struct Expect {
  // -1 asks for an error but leaves its code open.
  int errorCode = 0;          // of the last load; 0: it finished
  int status = 0;             // of the last load's response; 0: not checked
  std::size_t bytes = 0;      // of the last load's data; 0: not checked
  std::vector<std::pair<std::string, std::size_t>> hits;
  std::vector<std::pair<std::string, bool>> files;  // path on the first load's listener → entry kept
  bool tooManyRedirects = false;
  std::size_t redirects = 0;  // of the last load
};

// setup runs after the shared page /a has been reset, so it may put a fault on it; null keeps the
// defaults.
struct Case {
  const char* name;
  std::function<void(broker::BrokerSite&)> setup;
  std::vector<Load> loads;
  Expect expect;
};

TEST_F(WebCacheTest, LoadsAgainstTheBrokerSite) {
  // 9 * 1024 * 1024 = 9437184 bytes, one MiB above the size up to which answers are stored.
  const std::size_t nineMiB = 9u * 1024 * 1024;
  // The rows are positional. {0, 200, 12, {{"/a", 1}}, {{"/a", true}}} reads: no error, status
  // 200, 12 bytes (the length of "page a bytes"), one request at the site, entry kept.
  const std::vector<Case> cases = {
      {"GET twice: one hit, the second from the entry", nullptr,
       {{"GET", "/a"}, {"GET", "/a"}},
       {0, 200, 12, {{"/a", 1}}, {{"/a", true}}}},
      {"the start page is never answered from its entry", nullptr,
       {{"GET", "/index.html"}, {"GET", "/index.html"}},
       {0, 200, 0, {{"/index.html", 2}}, {}}},
      {"POST with an entry is forwarded", nullptr,
       {{"GET", "/a"}, {"POST", "/a"}},
       {0, 200, 12, {{"/a", 2}}, {{"/a", true}}}},
      {"POST unreachable fails, its answer never stored",
       [](broker::BrokerSite& s) { s.addPage("/p", "posted"); },
       {{"POST", "/p"}, {"POST", "/p", false}},
       {plat::urlerr::CannotConnectToHost, 0, 0, {{"/p", 1}}, {{"/p", false}}}},
      {"a redirect is replayed from its entry while unreachable",
       [](broker::BrokerSite& s) {
         // The first load stores both /r and /a. The second gets the redirect and then the page
         // from disk, so both hits stay at 1.
         s.addResponse("/r", broker::Page{302, "text/plain", "moved", {{"Location", "/a"}}});
       },
       {{"GET", "/r"}, {"GET", "/r", false}},
       {0, 200, 12, {{"/r", 1}, {"/a", 1}}, {{"/r", true}, {"/a", true}}, false, 1}},
      {"a redirect to its own address is not stored and does not loop",
       [](broker::BrokerSite& s) {
         // With a limit of 5, the first request and five followed redirects make 6 hits; the sixth
         // answer is one redirect too many and ends the load.
         s.addResponse("/s", broker::Page{302, "text/plain", "again", {{"Location", "/s"}}});
       },
       {{"GET", "/s"}},
       {0, 0, 0, {{"/s", RecordingClient::kMaxRedirects + 1}}, {{"/s", false}}, true,
        RecordingClient::kMaxRedirects + 1}},
      {"unreachable without an entry fails at once", nullptr,
       {{"GET", "/a", false}},
       {plat::urlerr::CannotConnectToHost, 0, 0, {{"/a", 0}}, {{"/a", false}}}},
      {"an untrusted certificate fails, nothing stored", nullptr,
       {{"GET", "/a", true, Listener::Untrusted}},
       {-1, 0, 0, {}, {{"/a", false}}}},
      {"a close in the middle of the answer fails, nothing stored",
       [](broker::BrokerSite& s) { s.setFault("/a", broker::Fault::CloseMidAnswer); },
       {{"GET", "/a"}},
       {-1, 0, 0, {{"/a", 1}}, {{"/a", false}}}},
      {"an error answer is handed on, not stored",
       [](broker::BrokerSite& s) { s.setFault("/a", broker::Fault::ServerError); },
       {{"GET", "/a"}},
       {0, 500, 0, {{"/a", 1}}, {{"/a", false}}}},
      {"an answer above 8 MiB is handed on whole, not stored",
       [nineMiB](broker::BrokerSite& s) { s.addPage("/big", std::string(nineMiB, 'b'), "application/octet-stream"); },
       {{"GET", "/big"}},
       {0, 200, nineMiB, {{"/big", 1}}, {{"/big", false}}}},
  };

  // The cases share one site and one folder, so the entries, the request log and /a are reset
  // before each.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAllWebCacheEntries();
    site.clearRequests();
    site.addPage("/a", "page a bytes");
    site.setFault("/a", broker::Fault::None);
    if (c.setup) c.setup(site);
    // The file name is derived from the whole URL, so the same path on the other listener names
    // another file. Entries are looked up under the first load's listener.
    const Listener first = c.loads.front().listener;
    auto url = [&](Listener l, const std::string& path) {
      return l == Listener::Untrusted ? site.untrustedURL(path) : site.httpURL(path);
    };

    RecordingClient::Result last;
    std::optional<RecordingClient::Result> firstGet;
    for (const Load& l : c.loads) {
      // Flags of 0 mean that the host is not reachable.
      plat::Reachability::forceFlags(l.reachable ? plat::reach::Reachable : 0u);
      plat::URLRequest request(url(l.listener, l.path));
      request.method = l.method;
      if (l.method == "POST") request.body = "k=v";
      last = client.load(request);
      if (!firstGet && l.method == "GET") firstGet = last;
    }
    const Expect& e = c.expect;
    // A redirect loop ends with neither an error nor a finish, hence the expectation on finished.
    if (e.errorCode == 0) {
      // The streamed code is evaluated only when the expectation fails, which is when error holds
      // a value.
      EXPECT_FALSE(last.error) << last.error->code;
      EXPECT_EQ(last.finished, !e.tooManyRedirects);
    } else {
      // The lines below read the error, so a missing one ends the test, along with the cases still
      // to come.
      ASSERT_TRUE(last.error);
      if (e.errorCode != -1) {
        EXPECT_EQ(last.error->code, e.errorCode);
      }
      EXPECT_FALSE(last.finished);
    }
    if (e.status) {
      ASSERT_TRUE(last.response);
      EXPECT_EQ(last.response->statusCode, e.status);
      // Answers are handed on as NotAllowed whether they came from the site or from an entry, so
      // the loader keeps no second copy.
      EXPECT_EQ(last.policy, plat::URLCacheStoragePolicy::NotAllowed);
    }
    if (e.bytes) {
      EXPECT_EQ(last.data.size(), e.bytes);
    }
    // However the last load was served, its bytes must equal those of the first GET. Failures and
    // redirect loops have no complete answer to compare.
    if (firstGet && e.errorCode == 0 && !e.tooManyRedirects) {
      EXPECT_EQ(last.data, firstGet->data);
    }
    for (const auto& [path, n] : e.hits) EXPECT_EQ(hits(path), n) << path;
    for (const auto& [path, kept] : e.files) {
      std::filesystem::path f = fileFor(url(first, path));
      EXPECT_EQ(std::filesystem::exists(f), kept) << path;
      // Existing is not enough: a partly written file would exist too, but would not read back.
      if (kept) {
        EXPECT_TRUE(QirCachedData::readFile(f)) << path;
      }
    }
    EXPECT_EQ(last.tooManyRedirects, e.tooManyRedirects);
    EXPECT_EQ(last.redirects.size(), e.redirects);
  }
  // Nothing but whole entries is left in the folder.
  for (const auto& f : std::filesystem::directory_iterator(QirCachingURLProtocol::cacheFolder()))
    EXPECT_EQ(f.path().filename().string().size(), 40u) << f.path();
}

// The scheme is matched without regard to case, and the marker header counts by its presence, even
// when its value is empty.
TEST_F(WebCacheTest, WhichRequestsTheHandlerTakes) {
  struct Row {
    const char* url;
    std::optional<std::string> marker;
    bool handled;
  };
  const Row rows[] = {
      {"http://broker.test/a", std::nullopt, true},
      {"HTTPS://broker.test/a", std::nullopt, true},
      {"https://broker.test/a", std::string(""), false},
      {"https://broker.test/a", std::string("1"), false},
      {"ftp://broker.test/a", std::nullopt, false},
      {"not a url", std::nullopt, false},
  };
  for (const Row& r : rows) {
    plat::URLRequest req(r.url);
    // Spelled differently from kQirCacheHeader, so the lookup has to ignore case.
    if (r.marker) req.setHeader("x-qircache", *r.marker);
    EXPECT_EQ(QirCachingURLProtocol::canInitWithRequest(req), r.handled) << r.url;
    EXPECT_EQ(QirCachingURLProtocol::canonicalRequestForRequest(req).url, req.url);
  }
  QirCachingURLProtocol::setSupportedSchemes({"https"});
  EXPECT_FALSE(QirCachingURLProtocol::canInitWithRequest(plat::URLRequest("http://broker.test/a")));
  EXPECT_EQ(QirCachingURLProtocol::supportedSchemes(), std::set<std::string>{"https"});
  // The set is static and shared with the other tests. Only EXPECTs come before this line, so it
  // is reached even when one fails.
  QirCachingURLProtocol::setSupportedSchemes({"http", "https"});
}

TEST_F(WebCacheTest, EntryFilesAreNamedBySha1AndPrivate) {
  std::filesystem::path f = fileFor("https://broker.test/app/index.html");
  // A literal digest pins the naming: if the hashed text changed, entries already on disk would no
  // longer be found.
  EXPECT_EQ(f.filename().string(), "c9bd38eb4f80d78be03a2c094838947aae95536f");
  EXPECT_EQ(f.parent_path(), plat::Sandbox::caches() / "NVLWebCachesFile");
  struct stat st {};
  ASSERT_EQ(::stat(f.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits. 0700 leaves the folder, and 0600 below the entry, to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  client.load(plat::URLRequest(site.httpURL("/a")));
  ASSERT_EQ(::stat(fileFor(site.httpURL("/a")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WebCacheTest, ATruncatedOrForeignFileIsNoEntry) {
  const std::string url = site.httpURL("/a");
  client.load(plat::URLRequest(url));
  std::filesystem::path f = fileFor(url);
  ASSERT_TRUE(QirCachedData::readFile(f));
  const std::uintmax_t size = std::filesystem::file_size(f);

  // Cuts from a single lost byte down to an empty file.
  for (std::uintmax_t keep : {size - 1, size / 2, std::uintmax_t{8}, std::uintmax_t{0}}) {
    client.load(plat::URLRequest(url));  // rewrites nothing: served from the entry
    client.load(plat::URLRequest(site.httpURL("/index.html")));
    std::filesystem::resize_file(f, keep);
    EXPECT_FALSE(QirCachedData::readFile(f)) << keep;
    // While unreachable, a damaged file that was accepted would be served, so the error proves
    // that it counts as no entry.
    plat::Reachability::forceFlags(0u);
    RecordingClient::Result r = client.load(plat::URLRequest(url));
    ASSERT_TRUE(r.error) << keep;
    EXPECT_EQ(r.error->code, plat::urlerr::CannotConnectToHost);
    plat::Reachability::forceFlags(plat::reach::Reachable);
    client.load(plat::URLRequest(url));  // forwarded again and stored whole
    // The next round needs a whole file again, as resize_file would also lengthen a shorter one.
    ASSERT_TRUE(QirCachedData::readFile(f)) << keep;
  }
  // A property list of another shape.
  plat::PlistValue foreign = plat::PlistValue::dictionary({{"data", plat::PlistValue("text, not bytes")}});
  // The list itself is well formed, so it is the type of its contents that must be refused.
  ASSERT_TRUE(plat::writePlistFile(f, foreign));
  EXPECT_FALSE(QirCachedData::readFile(f));
  QirCachedData entry;
  entry.response.url = url;
  // Below 100, the lowest HTTP status. writeFile accepts it, so the refusal has to come from
  // readFile.
  entry.response.statusCode = 99;
  ASSERT_TRUE(entry.writeFile(f));
  EXPECT_FALSE(QirCachedData::readFile(f));
}

TEST_F(WebCacheTest, EntriesKeepResponseAndRedirectExactly) {
  QirCachedData entry;
  // The explicit length keeps the leading zero byte, at which a plain C string would end: \0, b,
  // i, n and \xff make 5.
  entry.data = std::string("\0bin\xff", 5);
  entry.response.url = "https://broker.test/r";
  entry.response.statusCode = 302;
  // Two headers of one name must both come back, in order; a map keyed by name would lose one.
  entry.response.headers = {{"Location", "/a"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  plat::URLRequest next("https://broker.test/a", plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 20);
  next.method = "POST";
  next.body = "x=1";
  next.headers = {{"Accept", "*/*"}};
  entry.redirectRequest = next;
  std::filesystem::path f = QirCachingURLProtocol::cacheFolder() / "entry";
  ASSERT_TRUE(entry.writeFile(f));
  std::optional<QirCachedData> back = QirCachedData::readFile(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, entry.data);
  EXPECT_EQ(back->response.statusCode, 302);
  EXPECT_EQ(back->response.headers, entry.response.headers);
  ASSERT_TRUE(back->redirectRequest);
  EXPECT_EQ(back->redirectRequest->url, next.url);
  EXPECT_EQ(back->redirectRequest->method, "POST");
  EXPECT_EQ(back->redirectRequest->body, "x=1");
  EXPECT_EQ(back->redirectRequest->headers, next.headers);
  EXPECT_EQ(back->redirectRequest->cachePolicy, plat::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_EQ(back->redirectRequest->timeoutInterval, 20);
}

// The loader plays two loads of one address at once; both write the same entry.
class TwoLoads : public plat::URLProtocolClient {
 public:
  // Each kind of end is counted, so an unexpected failure or redirect shows up in the checks below
  // rather than as a timeout.
  int ended = 0;
  void didReceiveResponse(plat::URLProtocol&, const plat::URLResponse&, plat::URLCacheStoragePolicy) override {}
  void didLoadData(plat::URLProtocol&, const std::string&) override {}
  void didFinishLoading(plat::URLProtocol&) override { ++ended; }
  void didFailWithError(plat::URLProtocol&, const plat::NetError&) override { ++ended; }
  void wasRedirectedToRequest(plat::URLProtocol&, const plat::URLRequest&, const plat::URLResponse&) override {
    ++ended;
  }
};

TEST_F(WebCacheTest, TwoLoadsOfOneAddressAtOnceLeaveOneWholeEntry) {
  const std::string body(512 * 1024, 'z');
  site.addPage("/both", body, "application/octet-stream");
  const std::string url = site.httpURL("/both");
  // Declared before the handlers, which hold its address, so it outlives them.
  TwoLoads loader;
  QirCachingURLProtocol one(plat::URLRequest(url), &loader), two(plat::URLRequest(url), &loader);
  one.startLoading();
  two.startLoading();
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return loader.ended == 2; }, 15s));
  // Two hits show that the loads really overlapped: neither found an entry left by the other.
  EXPECT_EQ(hits("/both"), 2u);
  std::optional<QirCachedData> entry = QirCachedData::readFile(fileFor(url));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->data, body);
  std::size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(QirCachingURLProtocol::cacheFolder())) {
    (void)f;
    ++files;
  }
  // Both writers ended on the same name, and no partial file was left beside it.
  EXPECT_EQ(files, 1u);
}

TEST_F(WebCacheTest, ClearingTheCookieCacheEmptiesTheEntries) {
  client.load(plat::URLRequest(site.httpURL("/a")));
  ASSERT_TRUE(std::filesystem::exists(fileFor(site.httpURL("/a"))));
  MainViewController vc;
  // Goes through the controller rather than removeAllWebCacheEntries, to show that its clearing
  // reaches this folder.
  vc.clearCookieCache();
  EXPECT_FALSE(std::filesystem::exists(fileFor(site.httpURL("/a"))));
  EXPECT_TRUE(std::filesystem::is_directory(QirCachingURLProtocol::cacheFolder()));
}

}  // namespace
