#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (closedUnanswered) *closedUnanswered = out.empty();
  return out;
}

}  // namespace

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
  broker::RawRequest r = rx.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/upload?x=1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-type"), "multipart/form-data; boundary=B");
  EXPECT_EQ(r.header("Cookie"), "a=1");
  EXPECT_FALSE(r.hasHeader("Expect"));

  EXPECT_EQ(exchange(rx.port(), request).substr(0, 12), "HTTP/1.1 500");
  bool unanswered = false;
  exchange(rx.port(), request, &unanswered);
  EXPECT_TRUE(unanswered);
  exchange(rx.port(), request, &unanswered);  // hangs until the limit, then closes
  EXPECT_TRUE(unanswered);
  std::string bad = exchange(rx.port(), request);
  EXPECT_NE(bad.find("\xff\xfe"), std::string::npos);
  EXPECT_TRUE(rx.waitForRequests(5, std::chrono::seconds(2)));

  // A body split over several packets and an announced continue.
  std::string slow = "POST /u HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  rx.setAnswer(broker::ScriptedAnswer::text("ok"));
  std::string answer = exchange(rx.port(), slow + "hello");
  EXPECT_EQ(answer.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(rx.requests().back().body, "hello");
  rx.stop();
  rx.stop();
}
