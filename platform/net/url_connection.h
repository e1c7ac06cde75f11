// Asynchronous URL connection with delegate calls on the main loop, and the
// synchronous request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/server_trust.h"
#include "platform/net/url_request.h"

namespace plat {

class URLConnection;

enum class AuthenticationMethod { ServerTrust, Other };

// A challenge the connection puts to its delegate before it goes on.
struct AuthenticationChallenge {
  AuthenticationMethod method = AuthenticationMethod::ServerTrust;
  std::string host;
  int port = 443;
  int previousFailureCount = 0;
  std::shared_ptr<const ServerTrust> serverTrust;  // set for ServerTrust challenges
};

// Every call arrives on the main loop (MainLoop::main()). All have defaults.
class URLConnectionDelegate {
 public:
  virtual ~URLConnectionDelegate() = default;
  // Answer with one of useCredentialForTrust / cancelAuthenticationChallenge /
  // continueWithoutCredential on the connection (now or later). The default
  // continues without a credential (the normal certificate check decides).
  virtual void willSendRequestForAuthenticationChallenge(URLConnection& connection,
                                                         const AuthenticationChallenge& challenge);
  // Redirect: answer the request to follow, or nothing to stop and take the
  // redirect answer as the final response. The default follows unchanged.
  virtual std::optional<URLRequest> willSendRequest(URLConnection& connection, const URLRequest& request,
                                                    const URLResponse& redirectResponse);
  virtual void didReceiveResponse(URLConnection&, const URLResponse&) {}
  virtual void didReceiveData(URLConnection&, const std::string& /*bytes*/) {}
  virtual void didFinishLoading(URLConnection&) {}
  virtual void didFailWithError(URLConnection&, const NetError&) {}
};

// A connection is owned by a shared_ptr; it keeps itself alive while it runs.
// The delegate must outlive the connection or cancel it first.
class URLConnection : public std::enable_shared_from_this<URLConnection> {
 public:
  // Starts at once (like the phone's connectionWithRequest:delegate:).
  static std::shared_ptr<URLConnection> start(const URLRequest& request, URLConnectionDelegate* delegate);
  // Made without starting; call start() later.
  static std::shared_ptr<URLConnection> create(const URLRequest& request, URLConnectionDelegate* delegate);
  ~URLConnection();

  void start();
  // Stops the transfer; no delegate call follows (as on the phone).
  void cancel();

  // Answers to a pending challenge.
  void useCredentialForTrust(const AuthenticationChallenge& challenge);
  void cancelAuthenticationChallenge(const AuthenticationChallenge& challenge);
  void continueWithoutCredential(const AuthenticationChallenge& challenge);

  const URLRequest& originalRequest() const;
  const URLRequest& currentRequest() const;
  bool isFinished() const;  // finished, failed or cancelled

  struct State;

 private:
  URLConnection(const URLRequest& request, URLConnectionDelegate* delegate);
  std::shared_ptr<State> state_;
};

struct SyncResult {
  std::optional<URLResponse> response;
  std::string data;
  std::optional<NetError> error;  // set when the request failed
};
// Decides whether a redirect is followed: the request the redirect asks for next.
using RedirectFilter = std::function<bool(const URLRequest& next)>;

// Blocks the calling thread until the request ends or its time-out passes.
// Cookies and the URL cache take part as for the connection; no delegate.
// Redirects are followed when `follow` is empty or answers true for the next
// request; a refused redirect is not sent and ends the request with the error
// urlerr::Cancelled and no response.
SyncResult sendSynchronousRequest(const URLRequest& request, const RedirectFilter& follow = {});

// Test hook: every time-out is multiplied by this (default 1.0).
void setNetTimeoutScale(double scale);
double netTimeoutScale();

}  // namespace plat
