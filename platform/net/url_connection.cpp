/*
 * Runs URL requests in two ways: asynchronously with delegate calls, and as a blocking call that
 * follows redirects in a loop. An asynchronous https load with no usable cached answer first makes
 * a probe transfer to collect the server's certificates, puts them to the delegate as a challenge,
 * and loads once that is answered. Transfer callbacks don't touch the connection's state directly;
 * they post steps to the main loop, and a step is dropped once the connection is cancelled or
 * done. Each redirect starts the load stage again with a new transfer. Both ways share the cookie
 * storage, the URL cache and the redirect rules.
 */
#include "platform/net/url_connection.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "platform/core/main_loop.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/net_worker.h"
#include "platform/net/url_cache.h"
#include "platform/net/user_agent.h"

namespace plat {
namespace {

// Counts redirects, not requests: 16 are followed and the 17th ends the request with an error, in
// both the asynchronous and the synchronous path.
constexpr int kMaxRedirects = 16;
// Applies to the synchronous path, which holds the whole body in memory; the asynchronous path
// hands each chunk to the delegate instead.
constexpr size_t kMaxSyncBody = 256u * 1024 * 1024;
std::atomic<double> gTimeoutScale{1.0};

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a plain char above 127 can give.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Request as it goes on the wire: user agent and cookies added.
URLRequest decorate(const URLRequest& in) {
  // Works on a copy, so the added headers don't reach the stored request. A redirect is therefore
  // built from the undecorated request and gets cookies chosen for its own address.
  URLRequest r = in;
  if (!r.header("User-Agent")) r.setHeader("User-Agent", effectiveUserAgent());
  // A Cookie header set by the caller wins over the stored cookies; the two are not merged.
  if (r.shouldHandleCookies && !r.header("Cookie")) {
    std::string c = HTTPCookieStorage::shared().cookieHeaderForURL(r.url);
    if (!c.empty()) r.setHeader("Cookie", c);
  }
  return r;
}

// Without a Location header a 3xx answer counts as a final response. This check is also what lets
// redirected() dereference the header without testing it.
bool isRedirect(const URLResponse& r) {
  int s = r.statusCode;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.header("Location").has_value();
}

// Builds the next request of a redirect. A POST answered with 302 becomes a GET with no body,
// while a PUT answered with 302 stays a PUT, and 307 or 308 repeat method and body as they were. A
// 303 turns each method but HEAD into GET.
URLRequest redirected(const URLRequest& from, const URLResponse& r) {
  URLRequest next = from;
  next.url = resolveURL(from.url, *r.header("Location"));
  int s = r.statusCode;
  if (s == 303 || ((s == 301 || s == 302) && from.method == "POST")) {
    if (next.method != "HEAD") next.method = "GET";
    next.body.clear();
    // The body is gone, so the headers that described it must go too; otherwise the GET would
    // announce content it doesn't carry.
    HTTPHeaders kept;
    for (auto& h : next.headers) {
      std::string k = lower(h.first);
      if (k != "content-type" && k != "content-length") kept.push_back(h);
    }
    next.headers = kept;
  }
  // Cookies are attached again for the new address.
  HTTPHeaders kept;
  for (auto& h : next.headers) {
    if (lower(h.first) != "cookie") kept.push_back(h);
  }
  next.headers = kept;
  return next;
}

// The cached answer a request may use at once, by its cache policy.
std::optional<CachedURLResponse> usableCached(const URLRequest& r) {
  // The policy is consulted for GET alone; other methods go on to the network, or fail under
  // ReturnCacheDataDontLoad.
  if (r.method != "GET") return std::nullopt;
  switch (r.cachePolicy) {
    case URLRequestCachePolicy::ReloadIgnoringLocalCacheData:
      return std::nullopt;
    // These two policies accept a stored answer whatever its age. They differ on a miss, which the
    // callers handle: one loads, the other fails with ResourceUnavailable.
    case URLRequestCachePolicy::ReturnCacheDataElseLoad:
    case URLRequestCachePolicy::ReturnCacheDataDontLoad:
      return URLCache::shared().cachedResponseForRequest(r);
    case URLRequestCachePolicy::UseProtocolCachePolicy: {
      auto c = URLCache::shared().cachedResponseForRequest(r);
      // Under the protocol policy a stale entry counts as a miss, and the request is then sent in
      // full.
      if (c && URLCache::isFresh(*c, static_cast<long long>(std::time(nullptr)))) return c;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Zero, negative and NaN scales fall back to 1.0, since none of them compares greater than 0.
void setNetTimeoutScale(double scale) { gTimeoutScale.store(scale > 0 ? scale : 1.0); }
double netTimeoutScale() { return gTimeoutScale.load(); }

void URLConnectionDelegate::willSendRequestForAuthenticationChallenge(URLConnection& connection,
                                                                      const AuthenticationChallenge& challenge) {
  connection.continueWithoutCredential(challenge);
}

std::optional<URLRequest> URLConnectionDelegate::willSendRequest(URLConnection&, const URLRequest& request,
                                                                 const URLResponse&) {
  return request;
}

// The connection's working state, held apart from URLConnection so that transfer callbacks can
// refer to it weakly. The usual phase order is Idle, Probing, AwaitingChallenge, Loading, Done;
// plain http and cached answers go from Idle straight to Loading. Done is final, and start()
// accepts Idle alone.
struct URLConnection::State : std::enable_shared_from_this<URLConnection::State> {
  enum class Phase { Idle, Probing, AwaitingChallenge, Loading, Done };

  URLRequest original;
  // Starts equal to the original and moves on with each followed redirect; errors and cache
  // entries use this one.
  URLRequest current;
  URLConnectionDelegate* delegate = nullptr;
  // Weak because the connection owns this state; a strong pointer here would be a permanent cycle.
  std::weak_ptr<URLConnection> self;
  // A deliberate cycle from start() to finish(): it keeps a running connection alive even if the
  // caller drops its pointer. A path that ended without finish() would leak both objects.
  std::shared_ptr<URLConnection> keepAlive;
  std::shared_ptr<netdetail::Transfer> transfer;
  // Number of the newest transfer. Callbacks carry the number they were made with, so a late step
  // of an earlier transfer is recognised and ignored.
  unsigned generation = 0;
  Phase phase = Phase::Idle;
  std::atomic<bool> cancelled{false};
  int redirects = 0;
  bool ignoringBody = false;     // a redirect answer is being followed
  // The request to send once the redirect's own transfer has completed.
  std::optional<URLRequest> followUp;
  int challengeSerial = 0;
  // Answer gathered for the URL cache.
  std::optional<URLResponse> response;
  // Collected for the cache alone; the delegate gets its bytes chunk by chunk.
  std::string body;
  bool cacheable = false;

  // Queues a step for the main loop. The checks run when the step is executed, not when it is
  // queued, so a cancel made in between still suppresses it. Locking the weak pointer keeps the
  // connection alive while the step runs.
  void post(std::function<void(State&, URLConnection&)> fn) {
    auto st = shared_from_this();
    MainLoop::main().post([st, fn = std::move(fn)] {
      if (st->cancelled.load() || st->phase == Phase::Done) return;
      auto conn = st->self.lock();
      if (!conn) return;
      fn(*st, *conn);
    });
  }

  // Breaks the keep-alive cycle. The last reference may be the one released here, so a copy
  // travels through the main loop; the connection then outlives this call and the delegate call
  // that fail() or onComplete() makes right after it.
  void finish() {
    phase = Phase::Done;
    transfer.reset();
    auto keep = std::move(keepAlive);  // released when this call returns
    MainLoop::main().post([keep] {});
  }

  void fail(URLConnection& conn, const NetError& e) {
    // The phase becomes Done before the delegate is told, so isFinished() is already true inside
    // didFailWithError and queued steps are dropped.
    auto* d = delegate;
    finish();
    if (d) d->didFailWithError(conn, e);
  }

  void startProbe() {
    phase = Phase::Probing;
    auto t = std::make_shared<netdetail::Transfer>();
    t->request = current;
    t->probe = true;
    NetError err;
    if (!netdetail::prepare(*t, err)) {
      // Posted rather than called directly, so the delegate isn't entered from inside start().
      post([err](State& s, URLConnection& c) { s.fail(c, err); });
      return;
    }
    unsigned gen = ++generation;
    // The callback is stored in the transfer itself, so capturing the shared_ptr would make the
    // transfer own itself. The raw pointer avoids that.
    netdetail::Transfer* raw = t.get();
    auto weakSt = weak_from_this();
    t->onComplete = [weakSt, gen, raw](std::optional<NetError> e) {
      auto st = weakSt.lock();
      if (!st) return;
      std::vector<std::string> chain = raw->recorder.der;
      st->post([gen, chain = std::move(chain), e](State& s, URLConnection& c) {
        if (gen != s.generation) return;
        s.transfer.reset();
        // The probe's error matters only when no certificate was collected. With a chain at hand
        // the challenge goes out even if the probe ended in an error.
        if (chain.empty()) {
          NetError ne = e ? *e : NetError{urlerr::SecureConnectionFailed, kURLErrorDomain, "no certificate", s.current.url};
          s.fail(c, ne);
          return;
        }
        auto parts = parseURL(s.current.url);
        AuthenticationChallenge ch;
        ch.method = AuthenticationMethod::ServerTrust;
        ch.host = parts ? parts->host : std::string();
        ch.port = parts && parts->port > 0 ? parts->port : 443;
        ch.previousFailureCount = 0;
        ch.serverTrust = std::make_shared<ServerTrust>(chain);
        // Must be set before the delegate is called, because the delegate may answer within that
        // call and answerChallenge() ignores answers in other phases.
        s.phase = Phase::AwaitingChallenge;
        ++s.challengeSerial;
        if (s.delegate) {
          s.delegate->willSendRequestForAuthenticationChallenge(c, ch);
        } else {
          c.continueWithoutCredential(ch);
        }
      });
    };
    transfer = t;
    netdetail::submit(t);
  }

  // Runs for the first load and again for each followed redirect, so what the previous answer left
  // behind is cleared first. The cache is consulted anew for the current address.
  void startLoad() {
    phase = Phase::Loading;
    ignoringBody = false;
    followUp.reset();
    response.reset();
    body.clear();
    if (auto cached = usableCached(current)) {
      CachedURLResponse cr = *cached;
      post([cr](State& s, URLConnection& c) {
        if (s.delegate) s.delegate->didReceiveResponse(c, cr.response);
        // The delegate may cancel from inside any of its calls, so the flag is read again before
        // the next one.
        if (s.cancelled.load()) return;
        if (!cr.data.empty() && s.delegate) s.delegate->didReceiveData(c, cr.data);
        if (s.cancelled.load()) return;
        auto* d = s.delegate;
        // The delegate pointer is copied first and finish() comes before the last call, the same
        // order as in fail().
        s.finish();
        if (d) d->didFinishLoading(c);
      });
      return;
    }
    if (current.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
      NetError e{urlerr::ResourceUnavailable, kURLErrorDomain, "no cached answer", current.url};
      post([e](State& s, URLConnection& c) { s.fail(c, e); });
      return;
    }
    auto t = std::make_shared<netdetail::Transfer>();
    t->request = decorate(current);
    NetError err;
    if (!netdetail::prepare(*t, err)) {
      post([err](State& s, URLConnection& c) { s.fail(c, err); });
      return;
    }
    unsigned gen = ++generation;
    bool handleCookies = current.shouldHandleCookies;
    auto weakSt = weak_from_this();
    t->onResponse = [weakSt, gen, handleCookies](const URLResponse& r) {
      // Stored here, ahead of the posted step, so the cookies of a redirect answer are in place
      // when startLoad() decorates the next request.
      if (handleCookies) HTTPCookieStorage::shared().setCookiesFromResponse(r);
      auto st = weakSt.lock();
      if (!st) return;
      st->post([gen, r](State& s, URLConnection& c) {
        if (gen != s.generation) return;
        s.onResponse(c, r);
      });
    };
    t->onData = [weakSt, gen](std::string bytes) {
      auto st = weakSt.lock();
      if (!st) return;
      st->post([gen, bytes = std::move(bytes)](State& s, URLConnection& c) {
        if (gen != s.generation || s.ignoringBody) return;
        if (s.cacheable) {
          // A body that outgrows the cache is dropped from the copy while the delegate goes on
          // receiving it. With a 4 MB capacity, 3 MB gathered and a 2 MB chunk arriving, 5 exceeds
          // 4 and collection stops for this answer.
          if (s.body.size() + bytes.size() <= URLCache::shared().memoryCapacity()) {
            s.body += bytes;
          } else {
            s.cacheable = false;
            s.body.clear();
          }
        }
        if (s.delegate) s.delegate->didReceiveData(c, bytes);
      });
    };
    t->onComplete = [weakSt, gen](std::optional<NetError> e) {
      auto st = weakSt.lock();
      if (!st) return;
      st->post([gen, e](State& s, URLConnection& c) {
        if (gen != s.generation) return;
        s.onComplete(c, e);
      });
    };
    transfer = t;
    netdetail::submit(t);
  }

  // Decides whether an answer is a redirect to follow or the final response. A redirect the
  // delegate declines falls through and is delivered like an ordinary response, body included.
  void onResponse(URLConnection& c, const URLResponse& r) {
    if (isRedirect(r)) {
      if (++redirects > kMaxRedirects) {
        netdetail::abort(transfer);
        fail(c, NetError{urlerr::HTTPTooManyRedirects, kURLErrorDomain, "too many redirects", current.url});
        return;
      }
      URLRequest next = redirected(current, r);
      std::optional<URLRequest> answer = delegate ? delegate->willSendRequest(c, next, r) : std::optional(next);
      // The delegate may have cancelled the connection inside willSendRequest, which leaves
      // nothing to continue.
      if (cancelled.load() || phase == Phase::Done) return;
      if (answer) {
        // The next request waits until this transfer completes; until then the redirect's body is
        // discarded.
        ignoringBody = true;
        followUp = *answer;
        return;
      }
    }
    response = r;
    cacheable = current.method == "GET" && r.statusCode >= 200 && r.statusCode < 300 &&
                URLCache::shared().memoryCapacity() > 0;
    if (delegate) delegate->didReceiveResponse(c, r);
  }

  void onComplete(URLConnection& c, const std::optional<NetError>& e) {
    transfer.reset();
    // Checked before the follow-up, so a transfer that fails after its redirect answer ends the
    // connection instead of going on.
    if (e) {
      fail(c, *e);
      return;
    }
    if (followUp) {
      current = *followUp;
      followUp.reset();
      startLoad();
      return;
    }
    if (cacheable && response) {
      // Filed under the address that gave the answer, which after redirects differs from the
      // original request.
      URLCache::shared().storeCachedResponse(CachedURLResponse{*response, body, 0}, current);
    }
    auto* d = delegate;
    finish();
    if (d) d->didFinishLoading(c);
  }

  // Acts once per challenge: the first answer changes the phase, so a second one is ignored.
  // Cancelling reports didFailWithError before this returns. Actions 0 and 2 lead to the same
  // load.
  void answerChallenge(int action) {  // 0 use, 1 cancel, 2 continue
    if (phase != Phase::AwaitingChallenge || cancelled.load()) return;
    auto conn = self.lock();
    if (!conn) return;
    if (action == 1) {
      fail(*conn, NetError{urlerr::UserCancelledAuthentication, kURLErrorDomain, "The connection was cancelled.",
                           current.url});
      return;
    }
    // The transfer itself still verifies the server with the trusted roots.
    startLoad();
  }
};

URLConnection::URLConnection(const URLRequest& request, URLConnectionDelegate* delegate)
    : state_(std::make_shared<State>()) {
  state_->original = request;
  state_->current = request;
  state_->delegate = delegate;
}

URLConnection::~URLConnection() {
  state_->cancelled.store(true);
  if (state_->transfer) netdetail::abort(state_->transfer);
}

std::shared_ptr<URLConnection> URLConnection::create(const URLRequest& request, URLConnectionDelegate* delegate) {
  // The constructor is private, which rules out make_shared. The weak self pointer can be set only
  // once a shared_ptr exists, and without it post() would drop each step.
  std::shared_ptr<URLConnection> c(new URLConnection(request, delegate));
  c->state_->self = c;
  return c;
}

std::shared_ptr<URLConnection> URLConnection::start(const URLRequest& request, URLConnectionDelegate* delegate) {
  auto c = create(request, delegate);
  c->start();
  return c;
}

void URLConnection::start() {
  State& s = *state_;
  if (s.phase != State::Phase::Idle || s.cancelled.load()) return;
  // Taken before any work begins, so the caller may drop its pointer at once.
  s.keepAlive = shared_from_this();
  auto parts = parseURL(s.current.url);
  // A usable cached answer needs no server contact, hence no probe or challenge. parseURL keeps
  // the scheme's case, so it is lowered for the comparison.
  if (parts && lower(parts->scheme) == "https" && !usableCached(s.current)) {
    s.startProbe();
  } else {
    s.startLoad();
  }
}

void URLConnection::cancel() {
  State& s = *state_;
  // The flag goes up first so that queued steps see it, and the exchange makes a repeated cancel
  // do nothing. Cancelling before start() also marks the connection done, so it can't be started
  // later.
  if (s.cancelled.exchange(true)) return;
  if (s.transfer) netdetail::abort(s.transfer);
  if (s.phase != State::Phase::Done) s.finish();
}

void URLConnection::useCredentialForTrust(const AuthenticationChallenge&) { state_->answerChallenge(0); }
void URLConnection::cancelAuthenticationChallenge(const AuthenticationChallenge&) { state_->answerChallenge(1); }
void URLConnection::continueWithoutCredential(const AuthenticationChallenge&) { state_->answerChallenge(2); }

const URLRequest& URLConnection::originalRequest() const { return state_->original; }
const URLRequest& URLConnection::currentRequest() const { return state_->current; }
bool URLConnection::isFinished() const { return state_->phase == State::Phase::Done || state_->cancelled.load(); }

// Sends one transfer per hop and waits for it, without a probe or challenge. The cache is looked
// up for the first address only, while the final answer is stored under the last one.
SyncResult sendSynchronousRequest(const URLRequest& request, const RedirectFilter& follow) {
  SyncResult result;
  URLRequest current = request;
  if (auto cached = usableCached(current)) {
    result.response = cached->response;
    result.data = cached->data;
    return result;
  }
  if (current.cachePolicy == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    result.error = NetError{urlerr::ResourceUnavailable, kURLErrorDomain, "no cached answer", current.url};
    return result;
  }
  // Hop 0 is the request itself and hops 1 to 16 are redirects; a redirect answer at hop 16 leaves
  // the loop with the error below it.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<URLResponse> response;
      std::string data;
      std::optional<NetError> error;
      bool tooLarge = false;
    };
    // Shared with the callbacks because a transfer given up after the time-out may still call them
    // when this function has returned.
    auto sh = std::make_shared<Shared>();
    auto t = std::make_shared<netdetail::Transfer>();
    t->request = decorate(current);
    NetError err;
    if (!netdetail::prepare(*t, err)) {
      result.error = err;
      return result;
    }
    bool handleCookies = current.shouldHandleCookies;
    t->onResponse = [sh, handleCookies](const URLResponse& r) {
      if (handleCookies) HTTPCookieStorage::shared().setCookiesFromResponse(r);
      std::lock_guard lock(sh->mu);
      sh->response = r;
      sh->data.clear();
    };
    t->onData = [sh](std::string bytes) {
      std::lock_guard lock(sh->mu);
      if (sh->data.size() + bytes.size() > kMaxSyncBody) {
        // Only a flag is set here; the error is reported after the transfer has completed.
        sh->tooLarge = true;
        return;
      }
      sh->data += bytes;
    };
    t->onComplete = [sh](std::optional<NetError> e) {
      std::lock_guard lock(sh->mu);
      sh->error = std::move(e);
      sh->done = true;
      sh->cv.notify_all();
    };
    // The worker ends the transfer after the idle time-out; this bound only
    // guards against a stuck worker.
    auto bound = t->idleTimeout * 4 + std::chrono::seconds(5);
    netdetail::submit(t);
    std::unique_lock lock(sh->mu);
    // The predicate covers spurious wake-ups and a transfer that completes before the wait begins.
    if (!sh->cv.wait_for(lock, bound, [&] { return sh->done; })) {
      // onComplete takes the same mutex, so it is released before the abort in case that leads to
      // the callback.
      lock.unlock();
      netdetail::abort(t);
      result.error = NetError{urlerr::TimedOut, kURLErrorDomain, "The request timed out.", current.url};
      return result;
    }
    if (sh->error) {
      result.error = sh->error;
      return result;
    }
    if (sh->tooLarge) {
      result.error = NetError{urlerr::Unknown, kURLErrorDomain, "the answer is too large", current.url};
      return result;
    }
    if (sh->response && isRedirect(*sh->response)) {
      URLRequest next = redirected(current, *sh->response);
      if (follow && !follow(next)) {
        result.error = NetError{urlerr::Cancelled, kURLErrorDomain, "redirect refused", next.url};
        return result;
      }
      current = std::move(next);
      continue;
    }
    result.response = sh->response;
    result.data = std::move(sh->data);
    if (result.response && current.method == "GET" && result.response->statusCode >= 200 &&
        result.response->statusCode < 300) {
      URLCache::shared().storeCachedResponse(CachedURLResponse{*result.response, result.data, 0}, current);
    }
    return result;
  }
  result.error = NetError{urlerr::HTTPTooManyRedirects, kURLErrorDomain, "too many redirects", request.url};
  return result;
}

}  // namespace plat
