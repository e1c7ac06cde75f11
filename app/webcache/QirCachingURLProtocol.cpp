/*
 * Answers web requests from files on disk where it can, and otherwise loads them over the network
 * and keeps suitable answers for later. startLoading replays a stored entry, reports an error when
 * the host is unreachable, or forwards a marked copy of the request with this object as the
 * connection's delegate. The callbacks hand the response and bytes to the client while collecting
 * them in response_ and data_; a finished load or a redirect may then write an entry. ended_ is
 * the shared gate: once it is set, later load callbacks return without reaching the client or the
 * cache.
 */
#include "app/webcache/QirCachingURLProtocol.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/AppLog.h"
#include "app/ConfigValue.h"
#include "app/NVLFunction.h"
#include "app/device/StringSha1.h"
#include "app/webcache/MutableCopyWorkaround.h"
#include "platform/foundation/sandbox.h"
#include "platform/reachability/reachability.h"

namespace {

struct Schemes {
  std::mutex lock;
  std::set<std::string> set{"http", "https"};
};

// Built on first use, so static objects elsewhere may call it during start-up; C++ makes other
// threads wait while the first one builds it.
Schemes& schemes() {
  static Schemes s;
  return s;
}

bool isRedirectStatus(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

QirCachingURLProtocol::QirCachingURLProtocol(const plat::URLRequest& request, plat::URLProtocolClient* client)
    : plat::URLProtocol(request, client) {}

// The connection was given a plain pointer to this object as its delegate, so it is cancelled
// before the object goes.
QirCachingURLProtocol::~QirCachingURLProtocol() {
  if (connection_) connection_->cancel();
}

std::set<std::string> QirCachingURLProtocol::supportedSchemes() {
  std::lock_guard<std::mutex> guard(schemes().lock);
  return schemes().set;
}

void QirCachingURLProtocol::setSupportedSchemes(std::set<std::string> s) {
  std::lock_guard<std::mutex> guard(schemes().lock);
  schemes().set = std::move(s);
}

bool QirCachingURLProtocol::canInitWithRequest(const plat::URLRequest& request) {
  std::string scheme = plat::lowercaseScheme(request.url);
  if (scheme.empty()) return false;
  {
    std::lock_guard<std::mutex> guard(schemes().lock);
    if (!schemes().set.count(scheme)) return false;
  }
  // startLoading puts this header on the copy it forwards. Declining marked requests keeps the
  // class from taking up its own request again without end; presence counts, not the value.
  return !request.header(kQirCacheHeader).has_value();
}

// Errors are not reported here: if the folder cannot be made, reading finds no entry and writing
// fails later. The mode is set again on each call, also for an existing folder.
std::filesystem::path QirCachingURLProtocol::cacheFolder() {
  std::filesystem::path folder = plat::Sandbox::caches() / kQirCacheFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
  }
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// The URL alone picks the file. Method, headers and body play no part, which is why both replaying
// and storing are limited to GET.
std::filesystem::path QirCachingURLProtocol::cachePathForRequest(const plat::URLRequest& request) const {
  return cacheFolder() / sha1(request.url);
}

// True means the host is unreachable. startLoading asks after it has found no entry to replay, so
// true leads to an error there.
bool QirCachingURLProtocol::useCache() const {
  auto reach = plat::Reachability::reachabilityWithHostName(request().host());
  return reach->currentReachabilityStatus() == plat::NetworkStatus::NotReachable;
}

void QirCachingURLProtocol::appendData(const std::string& bytes) {
  if (tooLarge_) return;
  if (!data_) data_ = std::make_unique<std::string>();
  // Exactly 8388608 bytes still fit. With 8000000 held, a block of 500000 would make 8500000, so
  // the whole copy is dropped and tooLarge_ keeps storable false for the rest of the load.
  if (data_->size() + bytes.size() > kQirCacheMaxData) {
    // Handed on but not kept.
    tooLarge_ = true;
    data_.reset();
    return;
  }
  data_->append(bytes);
}

void QirCachingURLProtocol::startLoading() {
  plat::URLProtocolClient* c = client();
  std::optional<QirCachedData> entry = QirCachedData::readFile(cachePathForRequest(request()));
  plat::PlistValue server = NVLFunction::loadConfigPlistSource(std::string("0"));
  std::optional<std::string> startPage = configText(server, "indexUrl");

  // An entry is replayed even when the network is up, with no check of its age. The configured
  // start page is the exception: it goes to the network, or fails when offline.
  if (entry && request().method == "GET" && (!startPage || request().url != *startPage)) {
    ended_ = true;
    if (entry->redirectRequest) {
      c->wasRedirectedToRequest(*this, *entry->redirectRequest, entry->response);
      return;
    }
    c->didReceiveResponse(*this, entry->response, plat::URLCacheStoragePolicy::NotAllowed);
    c->didLoadData(*this, entry->data);
    c->didFinishLoading(*this);
    return;
  }
  if (useCache()) {
    ended_ = true;
    c->didFailWithError(*this, plat::NetError{plat::urlerr::CannotConnectToHost, plat::kURLErrorDomain,
                                              "Could not connect to the server.", request().url});
    return;
  }
  plat::URLRequest forward = mutableCopyWorkaround(request());
  forward.setHeader(kQirCacheHeader, "");
  connection_ = plat::URLConnection::start(forward, this);
}

void QirCachingURLProtocol::stopLoading() {
  // Set before the cancel, so a callback that still arrives does nothing and a partial body is not
  // stored.
  ended_ = true;
  if (connection_) connection_->cancel();
}

// Leaves ended_ and tooLarge_ as they are, so an object serves one load and is not started again.
void QirCachingURLProtocol::clear() {
  connection_.reset();
  data_.reset();
  response_.reset();
}

bool QirCachingURLProtocol::storable() const { return request().method == "GET" && !tooLarge_; }

void QirCachingURLProtocol::willSendRequestForAuthenticationChallenge(plat::URLConnection& connection,
                                                                      const plat::AuthenticationChallenge& challenge) {
  if (challenge.method != plat::AuthenticationMethod::ServerTrust || !challenge.serverTrust) {
    connection.continueWithoutCredential(challenge);
    return;
  }
  // An earlier answer to this challenge was refused, so the load is given up instead of offering
  // the same trust again.
  if (challenge.previousFailureCount != 0) {
    connection.cancelAuthenticationChallenge(challenge);
    return;
  }
  if (challenge.serverTrust->evaluate(challenge.host).trusted)
    connection.useCredentialForTrust(challenge);
  else
    connection.cancelAuthenticationChallenge(challenge);
}

std::optional<plat::URLRequest> QirCachingURLProtocol::willSendRequest(plat::URLConnection& connection,
                                                                       const plat::URLRequest& next,
                                                                       const plat::URLResponse& redirectResponse) {
  if (ended_) return std::nullopt;
  plat::URLRequest copy = mutableCopyWorkaround(next);
  // The marker may have been carried over from the forwarded request. Left in place, it would make
  // canInitWithRequest decline the redirected load. Header names ignore case, hence strcasecmp.
  copy.headers.erase(std::remove_if(copy.headers.begin(), copy.headers.end(),
                                    [](const auto& h) { return ::strcasecmp(h.first.c_str(), kQirCacheHeader) == 0; }),
                     copy.headers.end());
  // A redirect back to the same address would replay for ever from the cache.
  if (storable() && copy.url != request().url) {
    QirCachedData entry;
    if (data_) entry.data = *data_;
    entry.response = redirectResponse;
    // If /a redirects to /b, the entry under /a holds the request for /b; the next GET of /a
    // replays the redirect from disk.
    entry.redirectRequest = copy;
    if (!entry.writeFile(cachePathForRequest(request()))) appLog("web cache: entry not written");
  }
  // The redirect ends this load: the loader starts a new one for the copy, so this
  // connection's later bytes must not reach the entry.
  ended_ = true;
  connection.cancel();
  client()->wasRedirectedToRequest(*this, copy, redirectResponse);
  clear();
  // Returning no request keeps the connection from following the redirect itself.
  return std::nullopt;
}

void QirCachingURLProtocol::didReceiveResponse(plat::URLConnection&, const plat::URLResponse& response) {
  if (ended_) return;
  response_ = response;
  client()->didReceiveResponse(*this, response, plat::URLCacheStoragePolicy::NotAllowed);
}

void QirCachingURLProtocol::didReceiveData(plat::URLConnection&, const std::string& bytes) {
  if (ended_) return;
  // The client gets the bytes before the size limit is applied, so an answer too large to keep
  // still arrives whole.
  client()->didLoadData(*this, bytes);
  appendData(bytes);
}

void QirCachingURLProtocol::didFinishLoading(plat::URLConnection&) {
  if (ended_) return;
  ended_ = true;
  client()->didFinishLoading(*this);
  int status = response_ ? response_->statusCode : 0;
  // A 200 is stored, a 404 is only passed on. An empty body leaves data_ null and is stored as
  // empty data.
  if (storable() && response_ && status >= 200 && status < 300 && !isRedirectStatus(status)) {
    QirCachedData entry;
    if (data_) entry.data = *data_;
    entry.response = *response_;
    if (!entry.writeFile(cachePathForRequest(request()))) appLog("web cache: entry not written");
  }
  clear();
}

// The bytes gathered so far are dropped, and an entry already on disk stays as it was.
void QirCachingURLProtocol::didFailWithError(plat::URLConnection&, const plat::NetError& error) {
  if (ended_) return;
  ended_ = true;
  client()->didFailWithError(*this, error);
  clear();
}
