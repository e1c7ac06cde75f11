/*
 * Plays a real client against the receiver over loopback and compares what was recorded and
 * answered with what was sent. Both client helpers send one whole request and read until the
 * connection ends, which works because the receiver closes after each request. The request list is
 * checked right after an exchange, without waiting, since the receiver records a request before it
 * answers.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tools/broker_site/upload_receiver.h"

namespace {

// Sends the bytes to the receiver and reads until it closes (bounded).
std::string exchange(int port, const std::string& request, bool* closedUnanswered = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string out;
  // At most 100 waits of 50 ms, about 5 seconds of silence in all, which leaves room for the 200
  // ms hang limit used by the tests.
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close and a reset both end the reading; what came before is kept.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Any received byte counts as an answer. Running out of waits with nothing received gives the
  // same result as a close.
  if (closedUnanswered) *closedUnanswered = out.empty();
  return out;
}

// The same over TLS, trusting only the CA file and checking the name 127.0.0.1; "" when
// the handshake or the check failed.
std::string exchangeTls(int port, const std::filesystem::path& ca, const std::string& request) {
  std::string out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(ctx, nullptr);
  if (!ctx) return out;
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr), 1);
  // Without SSL_VERIFY_PEER a client handshake succeeds with a certificate from any CA, and the
  // loaded CA file would prove nothing.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ssl) {
    SSL_set_fd(ssl, fd);
    // Set before SSL_connect so that the address check is part of the certificate verification in
    // the handshake.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK &&
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  // SSL_free accepts null, so a failed SSL_new takes the same way out. SSL_set_fd leaves the
  // descriptor to its owner, so it is closed separately.
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace

// The form exactly as the uploads build it: CR LF and the closing delimiter end the body,
// with no line end after it. Taken as it stands over both transports.
TEST(UploadReceiver, TakesTheUploadFormAsSentOverHttpAndHttps) {
  // The bytes above 0x7F show that the body is kept byte for byte. It must hold no zero byte, as
  // the string is built from a literal and would end there.
  const std::string body =
      "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"picType\"\r\n\r\nfront\r\n"
      "--0xKhTmLbOuNdArY\r\nContent-Disposition: form-data; name=\"myFiles\"; filename=\"temp.jpg\"\r\n"
      "Content-Type: image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg\r\n\r\n"
      "\xFF\xD8\xFF\xE0 jpeg \r\n--0xKhTmLbOuNdArY--";
  const std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: multipart/form-data; boundary=0xKhTmLbOuNdArY\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // A new receiver for each transport, so the request count starts at zero both times.
    broker::UploadReceiver rx(std::chrono::milliseconds(200));
    ASSERT_TRUE(https ? rx.startHttps() : rx.start());
    EXPECT_EQ(rx.url().rfind(https ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u) << rx.url();
    EXPECT_EQ(rx.caFile().empty(), !https);
    rx.setAnswer(broker::ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"1\"}}"));
    std::string answer = https ? exchangeTls(rx.port(), rx.caFile(), request) : exchange(rx.port(), request);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"resMap\":{\"fileType\":\"1\"}}"), std::string::npos) << answer;
    ASSERT_EQ(rx.requestCount(), 1u);
    EXPECT_TRUE(rx.requests()[0].body == body);
    if (https) {
      // A plain-text client gets nothing from the TLS listener, and nothing is recorded.
      bool unanswered = false;
      std::string plain = exchange(rx.port(), request, &unanswered);
      // The TLS layer may send an alert before it closes, so the check is for the missing HTTP
      // answer and not for complete silence.
      EXPECT_EQ(plain.find("HTTP/1.1"), std::string::npos);
      EXPECT_EQ(rx.requestCount(), 1u);
    }
    rx.stop();
  }
}

// The four queued answers are used up in order by the first four exchanges; the fifth falls back
// to the answer given to setAnswer().
TEST(UploadReceiver, KeepsTheRawRequestAndAnswersByScript) {
  broker::UploadReceiver rx(std::chrono::milliseconds(200));
  ASSERT_TRUE(rx.start());
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--";
  std::string request = "POST /upload?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\nCookie: a=1\r\n\r\n" + body;
  rx.queueAnswer(broker::ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"1\"}}"));
  rx.queueAnswer(broker::ScriptedAnswer::serverError("broken"));
  rx.queueAnswer(broker::ScriptedAnswer::close());
  rx.queueAnswer(broker::ScriptedAnswer::hang());
  rx.setAnswer(broker::ScriptedAnswer::nonUtf8());

  std::string first = exchange(rx.port(), request);
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("\r\n\r\n{\"resMap\":{\"fileType\":\"1\"}}"), std::string::npos);
  ASSERT_EQ(rx.requestCount(), 1u);
  // A copy, because requests() returns a temporary list.
  broker::RawRequest r = rx.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/upload?x=1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-type"), "multipart/form-data; boundary=B");
  EXPECT_EQ(r.header("Cookie"), "a=1");
  // Asks hasHeader(), since header() would give "" for an empty value as well.
  EXPECT_FALSE(r.hasHeader("Expect"));

  EXPECT_EQ(exchange(rx.port(), request).substr(0, 12), "HTTP/1.1 500");
  bool unanswered = false;
  exchange(rx.port(), request, &unanswered);
  EXPECT_TRUE(unanswered);
  exchange(rx.port(), request, &unanswered);  // hangs until the limit, then closes
  EXPECT_TRUE(unanswered);
  std::string bad = exchange(rx.port(), request);
  EXPECT_NE(bad.find("\xff\xfe"), std::string::npos);
  // The closed and the hanging exchange count too, as their requests were read whole. All five are
  // already there, so this returns without waiting.
  EXPECT_TRUE(rx.waitForRequests(5, std::chrono::seconds(2)));

  // A body split over several packets and an announced continue.
  std::string slow = "POST /u HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  rx.setAnswer(broker::ScriptedAnswer::text("ok"));
  std::string answer = exchange(rx.port(), slow + "hello");
  // The receiver sends the interim answer whenever Expect is present, even if the body came along
  // with the head. Its status line has 21 characters, and two line ends make 25.
  EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(rx.requests().back().body, "hello");
  rx.stop();
  // The second call finds no thread to join and no listener to close, and must do nothing.
  rx.stop();
}
