#include "platform/net/url_connection.h"

namespace plat {
struct URLConnection::State { URLRequest original; URLRequest current; };
void URLConnectionDelegate::willSendRequestForAuthenticationChallenge(URLConnection& c, const AuthenticationChallenge& ch) { c.continueWithoutCredential(ch); }
std::optional<URLRequest> URLConnectionDelegate::willSendRequest(URLConnection&, const URLRequest& r, const URLResponse&) { return r; }
URLConnection::URLConnection(const URLRequest& r, URLConnectionDelegate*) : state_(std::make_shared<State>(State{r, r})) {}
URLConnection::~URLConnection() = default;
std::shared_ptr<URLConnection> URLConnection::create(const URLRequest& r, URLConnectionDelegate* d) { return std::shared_ptr<URLConnection>(new URLConnection(r, d)); }
std::shared_ptr<URLConnection> URLConnection::start(const URLRequest& r, URLConnectionDelegate* d) { auto c = create(r, d); c->start(); return c; }
void URLConnection::start() {}
void URLConnection::cancel() {}
void URLConnection::useCredentialForTrust(const AuthenticationChallenge&) {}
void URLConnection::cancelAuthenticationChallenge(const AuthenticationChallenge&) {}
void URLConnection::continueWithoutCredential(const AuthenticationChallenge&) {}
const URLRequest& URLConnection::originalRequest() const { return state_->original; }
const URLRequest& URLConnection::currentRequest() const { return state_->current; }
bool URLConnection::isFinished() const { return true; }
SyncResult sendSynchronousRequest(const URLRequest&) { SyncResult r; r.error = NetError{urlerr::Unknown, kURLErrorDomain, "not available", ""}; return r; }
void setNetTimeoutScale(double) {}
double netTimeoutScale() { return 1.0; }
}  // namespace plat
