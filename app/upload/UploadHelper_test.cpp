/*
 * Drives real uploads against a receiver on the loopback address and compares the bytes that
 * arrive with forms written out by hand, then checks what the delegate, the overlay and the
 * business log were left with. The fixture binds the main loop to the test thread and puts it on a
 * virtual clock, so a test has to pump the loop through waitDone, waitCalls or drain before it can
 * see a result. Receiver counts, delegate calls and the log add up within a test, so loops either
 * compare differences or start with a new delegate and a reset log. The single upload slot is
 * shared by the process: an upload has to end before the next one starts. Cookie, redirect,
 * scaling and saving helpers are called directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testsupport/TestSupport.h"
#include "app/upload/testsupport/RedirectingServer.h"
#include "app/bizlog/LogUtil.h"
#include "app/upload/UploadHelper.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/sandbox.h"
#include "platform/net/server_trust.h"
#include "platform/net/url_connection.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/view.h"
#include "tools/broker_site/broker_site.h"
#include "tools/broker_site/test_certificates.h"
#include "tools/broker_site/upload_receiver.h"

using broker::ScriptedAnswer;

namespace {

// Two hyphens and the boundary, without a line end: each use below adds its own CR LF before the
// part's headers.
const std::string kOpen = "--0xKhTmLbOuNdArY";
// The leading CR LF belongs to the delimiter, not to the file's bytes. After a parameter, whose
// value already ends in CR LF, it therefore shows up as an empty line before the closing
// delimiter.
const std::string kTail = "\r\n--0xKhTmLbOuNdArY--";

// Keeps answers and failures apart and owns the view that overlays are put into. An absent answer
// stays distinct from an empty one, which the routing table relies on for text that is not UTF-8.
struct RecordingDelegate : UploadDelegate {
  std::vector<std::optional<std::string>> successes;
  std::vector<std::string> failures;
  std::shared_ptr<plat::View> view = std::make_shared<plat::View>(plat::Rect{0, 0, 320, 568});
  void requstSuccess(const std::optional<std::string>& answer) override { successes.push_back(answer); }
  void requstFail(const std::string& message) override { failures.push_back(message); }
  plat::View* uploadOverlayView() override { return view.get(); }
  size_t calls() const { return successes.size() + failures.size(); }
  // The pointers don't own the overlays, so ask again after the loop has turned: an answer or the
  // timer may have taken an overlay away.
  std::vector<plat::ProgressOverlay*> overlays() { return plat::ProgressOverlay::overlaysIn(view.get()); }
};

// Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
// string, so a search in it simply finds nothing.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::MainLoop::main().bindToCurrentThread();
    // The clock is in place before a test can start an upload, so the 60-second overlay timer
    // counts virtual time and a test can step over it with advance().
    clock = std::make_shared<plat::VirtualClock>();
    plat::MainLoop::main().setClock(clock);
    ASSERT_TRUE(rx.start());
  }
  void TearDown() override {
    rx.stop();
    plat::setNetTimeoutScale(1.0);
  }
  // The uploader takes whatever delegate the fixture holds at this moment. A test that swaps the
  // delegate has to do so before calling this; uploaders made earlier keep the old one.
  std::shared_ptr<UploadHelper> uploader() {
    auto up = UploadHelper::create();
    up->delegate = delegate;
    return up;
  }
  // Drains the main loop until the uploader has finished (bounded).
  bool waitDone(const std::shared_ptr<UploadHelper>& up) {
    // Gives false if the uploader hasn't finished within the bound. It needs a live reference, so
    // tests that drop theirs wait with waitCalls instead.
    return plat::MainLoop::main().runUntil([&] { return up->finished(); }, std::chrono::seconds(15));
  }
  // n is the total of successes and failures since the delegate was made, not the number of new
  // calls to wait for.
  bool waitCalls(size_t n) {
    return plat::MainLoop::main().runUntil([&] { return delegate->calls() >= n; }, std::chrono::seconds(15));
  }
  // The one request the receiver got, checked against the expected body and its headers.
  void expectSent(const std::string& body, size_t nth = 1) {
    // A failed ASSERT here leaves this helper but not the test that called it. The exact count
    // that follows also catches an upload that was sent twice.
    ASSERT_TRUE(rx.waitForRequests(nth, std::chrono::seconds(10)));
    ASSERT_EQ(rx.requestCount(), nth);
    // With the count equal to nth, the last request is the nth one, so a test's second upload
    // passes 2.
    broker::RawRequest r = rx.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upload");
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << "sent:\n" << r.body << "\nexpected:\n" << body;
  }

  // Declared first and so destroyed last, after the receiver and the delegate below it.
  testsupport::TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  broker::UploadReceiver rx{std::chrono::seconds(5)};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Pixels are 0xAARRGGBB. The white corner keeps the picture from being one flat colour, and
// repeated calls give the same pixels, so a test can encode its own copy for comparison.
plat::Picture testPicture() {
  std::optional<plat::Picture> p = plat::Picture::make(8, 6, 0xFF3366CCu);
  EXPECT_TRUE(p);
  p->setPixel(0, 0, 0xFFFFFFFFu);
  return *p;
}

}  // namespace

// With no parameters and no picture the body is just the closing delimiter: 2 bytes of CR LF, 2
// hyphens, 15 boundary characters and 2 hyphens make 21.
TEST_F(UploadTest, EmptyFormIsTheTailAlone) {
  auto up = uploader();
  up->uploadImageWithURL(rx.url(), {}, std::nullopt, "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  up.reset();  // the running upload keeps itself
  expectSent(kTail);
  EXPECT_EQ(kTail.size(), 21u);
  EXPECT_TRUE(waitCalls(1));
  EXPECT_EQ(delegate->successes.size(), 1u);  // "{}" has no fileType: success
}

TEST_F(UploadTest, PictureFormByteForByte) {
  plat::Picture picture = testPicture();
  // Encoding the same picture here at 0.9 pins the uploader's JPEG quality: another quality in the
  // uploader would give other bytes and fail the comparison. FF D8 is the marker that opens a JPEG
  // stream.
  plat::Picture::Bytes jpeg = picture.JPEGRepresentation(0.9);
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  auto up = uploader();
  up->uploadImageWithURL(rx.url(), {{"picType", "front"}}, picture, "temp.jpg", std::nullopt, std::nullopt,
                         std::nullopt);
  // The form is spelled out instead of being built from the class's constants, so a change to a
  // constant fails here. An empty line ends each part's headers, and the picture's bytes follow
  // with no line end of their own before the closing delimiter.
  std::string body = kOpen + "\r\n" +
                     "Content-Disposition: form-data; name=\"picType\"\r\n" + "\r\n" + "front\r\n" + kOpen + "\r\n" +
                     "Content-Disposition: form-data; name=\"myFiles\"; filename=\"temp.jpg\"\r\n" +
                     "Content-Type: image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg\r\n" + "\r\n" +
                     std::string(jpeg.begin(), jpeg.end()) + "\r\n--0xKhTmLbOuNdArY--";
  expectSent(body);
  EXPECT_TRUE(waitDone(up));
}

// The listener takes the form exactly as built (no line end after the closing delimiter)
// and its answer reaches the delegate, over http and over https with the test CA trusted.
TEST_F(UploadTest, ListenerTakesTheExactFormOverHttpAndHttps) {
  plat::Picture picture = testPicture();
  plat::Picture::Bytes jpeg = picture.JPEGRepresentation(0.9);
  const std::string body = kOpen + "\r\nContent-Disposition: form-data; name=\"picType\"\r\n\r\nfront\r\n" + kOpen +
                           "\r\nContent-Disposition: form-data; name=\"myFiles\"; filename=\"temp.jpg\"\r\n"
                           "Content-Type: image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg\r\n\r\n" +
                           std::string(jpeg.begin(), jpeg.end()) + kTail;
  // A fileType of "1" is not the log marker "0", so the delegate should get this text unchanged.
  const std::string answer = "{\"resMap\":{\"fileType\":\"1\",\"url\":\"/p/1.jpg\"}}";
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // A new listener per round lets the request count be checked against exactly 1, while the
    // delegate is shared and has to be compared with its earlier count.
    broker::UploadReceiver listener(std::chrono::seconds(5));
    ASSERT_TRUE(https ? listener.startHttps() : listener.start());
    // The trust setting is process-wide. It has to be in place before the https upload connects,
    // and the end of the round takes it back so later connections don't trust the test CA.
    if (https) plat::TrustSettings::setCABundlePath(listener.caFile().string());
    listener.setAnswer(ScriptedAnswer::json(answer));
    size_t before = delegate->successes.size();
    auto up = uploader();
    // The cookie domain is the listener's address without its port; an address has to equal the
    // URL's host exactly for the cookie to go along.
    up->uploadImageWithURL(listener.url(), {{"picType", "front"}}, picture, "temp.jpg", std::string("127.0.0.1"),
                           std::string("/"), std::string("JSESSIONID=abc"));
    EXPECT_TRUE(waitDone(up));
    ASSERT_EQ(listener.requestCount(), 1u);
    broker::RawRequest r = listener.requests()[0];
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=0xKhTmLbOuNdArY");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("Cookie"), "JSESSIONID=abc");
    EXPECT_TRUE(r.body == body);
    ASSERT_EQ(delegate->successes.size(), before + 1);
    EXPECT_EQ(delegate->successes.back(), std::optional<std::string>(answer));
    EXPECT_TRUE(delegate->failures.empty());
    plat::TrustSettings::setCABundlePath(std::nullopt);
  }
}

TEST_F(UploadTest, ParametersKeepTheirOrderAndVideoHasItsOwnPart) {
  // Zero bytes, CR LF and two hyphens inside the data must pass through untouched: the body can't
  // be handled as a zero-terminated string, and the check for refused text does not apply to a
  // file's contents.
  plat::Picture::Bytes video = {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p', '\r', '\n', '-', '-'};
  auto up = uploader();
  // "z" before "a" would show any sorting of the parameters. Double quotes are fine in a value,
  // which stands on its own line, but are refused in names and file names, which stand between
  // quotes.
  up->uploadVideoWithURL(rx.url(), {{"z", "last letter"}, {"a", "say \"hi\""}}, video, std::nullopt, std::nullopt,
                         std::nullopt);
  std::string body = kOpen + "\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\nlast letter\r\n" + kOpen +
                     "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsay \"hi\"\r\n" + kOpen +
                     "\r\nContent-Disposition: form-data; name=\"myFiles\"; filename=\"s.mp4\"\r\n"
                     "Content-Type: video/mpeg4\r\n\r\n" +
                     std::string(video.begin(), video.end()) + kTail;
  expectSent(body);
  EXPECT_TRUE(waitDone(up));

  // The reading-video flow passes no parameters: the body opens with the file part.
  rx.setAnswer(ScriptedAnswer::json("{}"));
  // A second uploader is needed because one that has run refuses another upload.
  auto second = uploader();
  second->uploadVideoWithURL(rx.url(), {}, video, std::nullopt, std::nullopt, std::nullopt);
  expectSent(kOpen + "\r\nContent-Disposition: form-data; name=\"myFiles\"; filename=\"s.mp4\"\r\n"
                     "Content-Type: video/mpeg4\r\n\r\n" +
             std::string(video.begin(), video.end()) + kTail,
             2);
  EXPECT_TRUE(waitDone(second));
}

TEST_F(UploadTest, TextFileForms) {
  // The real business log serves as the file. A failed upload would add a line to it, so the exact
  // body expected below also depends on nothing failing before it is read.
  std::filesystem::path log = LogUtil::getLogFilePath();
  LogUtil::writeFile(LogUtil::kLogFileName, "line one\n", false);
  const std::string part = kOpen + "\r\nContent-Disposition: form-data; name=\"myFiles\"; filename=\"fromClient.txt\"\r\n"
                                   "Content-Type: multipart/form-data\r\n\r\n";
  const std::string param = kOpen + "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nlog\r\n";
  // Each case carries its own call because uploadFileWithURL has two overloads with different
  // argument orders.
  struct Case {
    std::function<void(UploadHelper&)> start;
    std::string body;
  };
  // The cases separate "no path" from "unreadable file": without a path the file part is left out,
  // while a missing file still sends the part's headers with zero bytes after them. The
  // spelled-out optional type keeps these calls on the path overload.
  const Case cases[] = {
      {[&](UploadHelper& u) { u.uploadFileWithURL(rx.url(), std::optional<std::filesystem::path>(log), {{"type", "log"}}); },
       param + part + "line one\n" + kTail},
      {[&](UploadHelper& u) { u.uploadFileWithURL(rx.url(), std::optional<std::filesystem::path>(), {{"type", "log"}}); },
       param + kTail},
      {[&](UploadHelper& u) {
         u.uploadFileWithURL(rx.url(), std::optional<std::filesystem::path>(app.root() / "missing.txt"), {});
       },
       part + kTail},
      {[&](UploadHelper& u) { u.uploadFileWithURL(rx.url(), plat::Picture::Bytes{'a', 'b'}, {}); }, part + "ab" + kTail},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto up = uploader();
    c.start(*up);
    // The count runs on over the cases, so waiting for ++n makes back() the request of this case
    // and not the one before it.
    ASSERT_TRUE(rx.waitForRequests(++n, std::chrono::seconds(10)));
    broker::RawRequest r = rx.requests().back();
    EXPECT_TRUE(r.body == c.body) << r.body;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(r.hasHeader("Cookie"));
    EXPECT_TRUE(waitDone(up));
    EXPECT_TRUE(delegate->overlays().empty());  // text files show no overlay
  }
}

// Covers the splitting of a cookie text first, then the decision whether the resulting pairs may
// go to a URL's host.
TEST(UploadCookies, PairsAreSplitAtTheFirstEqualsAndTrimmed) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(UploadHelper::parseCookieString("a=1; b=2"), (P{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(UploadHelper::parseCookieString("x=y=z"), (P{{"x", "y=z"}}));
  // The pieces in turn: the first is trimmed and keeps the "==" of its value, the empty one and
  // "noequals" have no "=", " =v" has no name, and "t=" stays with an empty value.
  EXPECT_EQ(UploadHelper::parseCookieString(" JSESSIONID = abc== ;;noequals; =v;t="), (P{{"JSESSIONID", "abc=="}, {"t", ""}}));
  EXPECT_EQ(UploadHelper::parseCookieString(""), P{});
  // Only ";" separates pairs, so the first piece is "a=1", CR LF and the injected text together.
  // It is dropped whole; keeping its "a=1" or passing it on would let a cookie text add header
  // lines.
  EXPECT_EQ(UploadHelper::parseCookieString("a=1\r\nX-Injected: 1; b=2"), (P{{"b", "2"}}));

  const std::string url = "https://open.broker.example/upload";
  // A subdomain matches: "open.broker.example" ends in "broker.example" with a dot before it. A
  // leading dot in the cookie domain, as in the next check, changes nothing.
  EXPECT_EQ(UploadHelper::cookieHeader(url, "broker.example", "/", "a=1; b=2"), std::optional<std::string>("a=1; b=2"));
  EXPECT_EQ(UploadHelper::cookieHeader(url, ".broker.example", "/", "x=y=z"), std::optional<std::string>("x=y=z"));
  EXPECT_EQ(UploadHelper::cookieHeader(url, "open.broker.example", "/", "a=1"), std::optional<std::string>("a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader(url, "other.example", "/", "a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader(url, "ker.example", "/", "a=1"));  // not a domain boundary
  // Here the domain stands at the front of the host, not at its end, so a mere substring search
  // would wrongly match.
  EXPECT_FALSE(UploadHelper::cookieHeader("https://broker.example.evil/u", "broker.example", "/", "a=1"));
  // An address matches only itself, never as a suffix.
  EXPECT_EQ(UploadHelper::cookieHeader("http://10.0.0.1/u", "10.0.0.1", "/", "a=1"), std::optional<std::string>("a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader("http://10.0.0.1/u", "0.0.1", "/", "a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader("http://10.0.0.1/u", ".0.1", "/", "a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader("http://[::ffff:10.0.0.1]/u", "0.0.1", "/", "a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader(url, std::nullopt, "/", "a=1"));
  EXPECT_FALSE(UploadHelper::cookieHeader(url, "broker.example", std::nullopt, "a=1"));
  // When no usable pair is left there is no header at all, rather than an empty one.
  EXPECT_FALSE(UploadHelper::cookieHeader(url, "broker.example", "/", "noequals"));
  EXPECT_FALSE(UploadHelper::cookieHeader(url, "broker.example", "/", std::nullopt));
}

TEST_F(UploadTest, CookieHeaderGoesOnlyToTheCookieDomain) {
  auto up = uploader();
  // The header is built from the parsed pairs: the outer blanks go, and "x=y" stays whole as the
  // value of b.
  up->uploadImageWithURL(rx.url(), {}, testPicture(), "temp.jpg", "127.0.0.1", "/", " a=1; b=x=y ");
  ASSERT_TRUE(rx.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(rx.requests().back().header("Cookie"), "a=1; b=x=y");
  EXPECT_TRUE(waitDone(up));

  auto other = uploader();
  // A domain that doesn't match costs the upload its cookie, not the upload itself: the request
  // still arrives.
  other->uploadImageWithURL(rx.url(), {}, testPicture(), "temp.jpg", "broker.example", "/", "a=1");
  ASSERT_TRUE(rx.waitForRequests(2, std::chrono::seconds(10)));
  EXPECT_FALSE(rx.requests().back().hasHeader("Cookie"));
  EXPECT_TRUE(waitDone(other));
}

TEST_F(UploadTest, UnsafeFormTextIsRefusedNotSent) {
  // One case for each kind of refused text: a line break that would start a header of its own, a
  // bare LF in a name, the boundary in the middle of a value, and a quote that would end the name
  // early.
  const PostParams bad[] = {
      {{"picType", "front\r\nContent-Disposition: form-data; name=\"evil\""}},
      {{"pic\nType", "front"}},
      {{"picType", "x--0xKhTmLbOuNdArY"}},
      {{"na\"me", "v"}},
  };
  size_t n = 0;
  for (const auto& params : bad) {
    auto up = uploader();
    up->uploadImageWithURL(rx.url(), params, std::nullopt, "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(delegate->failures.size(), n);  // told on the next turn of the loop, not inside the call
    // Counting up inside the wait ties each refusal to its case: the first waits for 1 failure,
    // the second for 2, and so on.
    ASSERT_TRUE(waitCalls(++n));
    EXPECT_EQ(delegate->failures.back(), "上传文件异常，请重新上传");
    // A refusal must not hold the process-wide slot; otherwise the following cases would fail
    // because an upload seems to be running, not because of their text.
    EXPECT_FALSE(UploadHelper::uploadRunning());
  }
  auto up = uploader();
  up->uploadImageWithURL(rx.url(), {}, testPicture(), "te\"mp.jpg", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(waitCalls(++n));
  // Checked once at the end, this covers every form above: none of them reached the receiver.
  EXPECT_EQ(rx.requestCount(), 0u);
  EXPECT_TRUE(delegate->overlays().empty());
  EXPECT_FALSE(LogUtil::isLogFileEmpty());
}

TEST_F(UploadTest, AnswerRoutingTable) {
  // Silent means a log answer, which the delegate hears nothing about, neither as success nor as
  // failure.
  enum Want { Success, Fail, Silent };
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    Want want;
    std::optional<std::string> text;  // what requstSuccess gets
    bool logCleared;
  };
  const std::string fileTypeTwo = "{\"resMap\":{\"fileType\":\"2\"}}";
  // The log marker is strict: fileType must be the text "0", so the number 0 is an ordinary
  // success. A missing errorNo counts as 0 and clears the log. The large answer has 8388609 bytes,
  // one more than the limit of 8 << 20.
  const std::vector<Case> cases = {
      {"log confirmed", ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"0\",\"errorNo\":\"0\"}}"), Silent, {}, true},
      {"log confirmed, no errorNo", ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"0\"}}"), Silent, {}, true},
      {"log refused", ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"0\",\"errorNo\":\"5\"}}"), Silent, {}, false},
      {"log refused, number", ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"0\",\"errorNo\":7}}"), Silent, {}, false},
      {"picture", ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"1\",\"url\":\"a.jpg\"}}"), Success,
       std::string("{\"resMap\":{\"fileType\":\"1\",\"url\":\"a.jpg\"}}"), false},
      {"fileType 2", ScriptedAnswer::json(fileTypeTwo), Success, fileTypeTwo, false},
      {"fileType number 0", ScriptedAnswer::json("{\"resMap\":{\"fileType\":0}}"), Success,
       std::string("{\"resMap\":{\"fileType\":0}}"), false},
      {"resMap not an object", ScriptedAnswer::json("{\"resMap\":\"0\"}"), Success, std::string("{\"resMap\":\"0\"}"), false},
      {"array", ScriptedAnswer::json("[1,2]"), Success, std::string("[1,2]"), false},
      {"plain text", ScriptedAnswer::text("上传成功 ok"), Success, std::string("上传成功 ok"), false},
      {"empty", ScriptedAnswer::text(""), Success, std::string(""), false},
      {"not UTF-8", ScriptedAnswer::nonUtf8(), Success, std::nullopt, false},
      {"server error", ScriptedAnswer::serverError("{\"resMap\":{\"fileType\":\"1\"}}"), Fail, {}, false},
      {"not found", ScriptedAnswer::text("no", 404), Fail, {}, false},
      {"closed unanswered", ScriptedAnswer::close(), Fail, {}, false},
      {"answer too large", ScriptedAnswer::text(std::string(UploadHelper::kAnswerLimit + 1, 'x')), Fail, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log starts with a line in every case. Without it, an upload that wrongly left the log
    // alone could not be told from one that emptied it.
    LogUtil::writeFile(LogUtil::kLogFileName, "earlier failure\n", false);
    // A new delegate starts the counts at zero, and it must be in place before uploader() hands it
    // on.
    delegate = std::make_shared<RecordingDelegate>();
    rx.setAnswer(c.answer);
    auto up = uploader();
    up->uploadFileWithURL(rx.url(), plat::Picture::Bytes{'l', 'o', 'g'}, {});
    ASSERT_TRUE(waitDone(up));
    // Runs whatever is still queued, so a late or second call to the delegate would be counted.
    // The Silent cases depend on this.
    plat::MainLoop::main().drain();
    EXPECT_EQ(LogUtil::isLogFileEmpty(), c.logCleared);
    switch (c.want) {
      case Silent:
        EXPECT_EQ(delegate->calls(), 0u);
        break;
      case Success:
        ASSERT_EQ(delegate->successes.size(), 1u);
        EXPECT_TRUE(delegate->failures.empty());
        // For the answer that isn't UTF-8 both sides are absent; the empty answer must instead
        // arrive as an empty string.
        EXPECT_EQ(delegate->successes[0], c.text);
        break;
      case Fail:
        EXPECT_TRUE(delegate->successes.empty());
        ASSERT_EQ(delegate->failures.size(), 1u);
        EXPECT_EQ(delegate->failures[0], "上传文件异常，请重新上传");
        EXPECT_NE(fileText(LogUtil::getLogFilePath()).find("上传文件异常: ["), std::string::npos);
        break;
    }
  }

  // A refused connection.
  LogUtil::clearLogFile();
  delegate = std::make_shared<RecordingDelegate>();
  auto up = uploader();
  up->uploadImageWithURL("http://127.0.0.1:" + std::to_string(broker::BrokerSite::refusedPort()) + "/upload", {},
                         testPicture(), "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(waitDone(up));
  ASSERT_EQ(delegate->failures.size(), 1u);
  EXPECT_TRUE(delegate->successes.empty());
  // The log line carries the error code in brackets, and a refused connection is logged as -1004.
  EXPECT_NE(fileText(LogUtil::getLogFilePath()).find("上传文件异常: [-1004]"), std::string::npos)
      << fileText(LogUtil::getLogFilePath());
}

TEST_F(UploadTest, RedirectsStayOnTheHostAndNeverLeaveTls) {
  std::string error;
  auto dir = std::filesystem::path(app.root()) / "certs";
  std::filesystem::create_directories(dir);
  auto certs = broker::makeTestCertificates(dir, error);
  ASSERT_TRUE(certs) << error;
  // Trust is set before either server is used, so a refusal on the TLS routes comes from the
  // redirect rule and not from an untrusted certificate.
  plat::TrustSettings::setCABundlePath(certs->caCert.string());
  testsupport::RedirectingServer plain, tls;
  ASSERT_TRUE(plain.start());
  ASSERT_TRUE(tls.start(std::make_pair(certs->serverCert, certs->serverKey)));
  // The receiver on the same host, by its address and by another name.
  plain.redirect("/same-host", rx.url("/upload"));
  // After a 302 the client goes on with a GET and no body, whereas the route above keeps the POST
  // and its form. Both stay on the host, so both count as uploads.
  plain.redirect("/same-host-get", rx.url("/upload"), 302);
  // "localhost" leads to the same machine, but the rule compares host names as written, so it
  // counts as another host than 127.0.0.1.
  plain.redirect("/other-host", "http://localhost:" + std::to_string(rx.port()) + "/upload");
  plain.redirect("/other-host-get", "http://localhost:" + std::to_string(rx.port()) + "/upload", 302);
  plain.redirect("/to-tls", tls.url("/final"));
  tls.redirect("/tls-to-plain", rx.url("/upload"));
  tls.redirect("/tls-to-tls", tls.url("/final"));
  tls.redirect("/tls-to-other-host", tls.url("/final", "localhost"));
  // sent speaks of the plain receiver alone. That is why the routes ending at the TLS server's
  // /final have sent false and uploaded true.
  struct Case {
    std::string url;
    bool sent;               // the form reached the receiver
    bool uploaded;           // the delegate heard of success
    bool reachedTls;         // it reached the TLS server's /final
  } cases[] = {
      {plain.url("/same-host"), true, true, false},
      {plain.url("/same-host-get"), true, true, false},  // followed as a GET, without the form
      {plain.url("/other-host"), false, false, false},
      {plain.url("/other-host-get"), false, false, false},
      {plain.url("/to-tls"), false, true, true},  // http to https on the same host
      {tls.url("/tls-to-plain"), false, false, false},
      {tls.url("/tls-to-tls"), false, true, true},
      {tls.url("/tls-to-other-host"), false, false, false},
  };
  // Counts the requests for /final and leaves out those for the redirecting routes on the same
  // server. The space after the path makes it match the whole target, and each comparison adds 0
  // or 1.
  auto tlsFinals = [&] {
    size_t n = 0;
    for (const auto& r : tls.requests()) n += r.head.rfind("POST /final ", 0) == 0 || r.head.rfind("GET /final ", 0) == 0;
    return n;
  };
  const std::string form = kOpen + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n" + kTail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    delegate = std::make_shared<RecordingDelegate>();
    LogUtil::clearLogFile();
    // Both servers keep their counts over the cases, so each case looks at the growth since this
    // point.
    size_t received = rx.requestCount();
    size_t finals = tlsFinals();
    auto up = uploader();
    up->uploadImageWithURL(c.url, {{"k", "v"}}, std::nullopt, "temp.jpg", std::string("127.0.0.1"), std::string("/"),
                           std::string("session=s1"));
    ASSERT_TRUE(waitDone(up));
    plat::MainLoop::main().drain();
    EXPECT_EQ(delegate->successes.size(), c.uploaded ? 1u : 0u);
    EXPECT_EQ(delegate->failures.size(), c.uploaded ? 0u : 1u);
    if (!c.uploaded) {
      // The log was emptied before this upload, so the text must come from this case, and it shows
      // that the redirect was refused rather than the connection having failed.
      EXPECT_NE(fileText(LogUtil::getLogFilePath()).find("redirect refused"), std::string::npos);
    }
    if (c.sent) {
      ASSERT_EQ(rx.requestCount(), received + 1);
      broker::RawRequest r = rx.requests().back();
      // The 302 route arrives as a GET without a form, so the body is compared for a POST alone.
      if (r.method == "POST") {
        EXPECT_TRUE(r.body == form);
      }
    } else {
      EXPECT_EQ(rx.requestCount(), received);  // the other address never saw a request
    }
    EXPECT_EQ(tlsFinals() - finals, c.reachedTls ? 1u : 0u);
  }
  // A 307 keeps the method and the form.
  EXPECT_EQ(rx.requests().front().method, "POST");
  plat::TrustSettings::setCABundlePath(std::nullopt);
  plain.stop();
  tls.stop();
}

// The port may change and the case of scheme and host doesn't matter, but the host has to be equal
// as a whole: "h.evil" merely starts with "h". Targets with another scheme, or that are no URL,
// are refused too.
TEST(UploadRedirects, OnlyTheSameHostAndNeverDownToHttp) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://h/a", "http://h/b", true},        {"http://h/a", "http://h:81/b", true},
      {"http://h/a", "https://h/b", true},       {"https://h/a", "https://H:8443/b", true},
      {"https://h/a", "http://h/b", false},      {"HTTPS://h/a", "Http://h/b", false},
      {"http://h/a", "http://g/b", false},       {"http://h/a", "http://h.evil/b", false},
      {"http://127.0.0.1/a", "http://localhost/a", false},
      {"http://h/a", "ftp://h/b", false},        {"http://h/a", "objc://x", false},
      {"http://h/a", "not a url", false},
  };
  for (const auto& [from, to, allowed] : cases) EXPECT_EQ(UploadHelper::redirectAllowed(from, to), allowed) << from << " -> " << to;
}

TEST_F(UploadTest, OverlayStaysSixtySecondsOnTheLoopsClock) {
  // A failure leaves the overlay up until the timer.
  auto up = uploader();
  up->uploadImageWithURL("http://127.0.0.1:" + std::to_string(broker::BrokerSite::refusedPort()) + "/upload", {},
                         testPicture(), "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  std::weak_ptr<UploadHelper> weak = up;
  up.reset();
  // The loop hasn't turned yet, so the overlay must have been put up inside the upload call
  // itself.
  ASSERT_EQ(delegate->overlays().size(), 1u);
  EXPECT_EQ(delegate->overlays()[0]->labelText, "正在上传和识别，请稍等...");
  EXPECT_TRUE(delegate->overlays()[0]->lastShowAnimated());
  ASSERT_TRUE(waitCalls(1));
  EXPECT_EQ(delegate->failures.size(), 1u);
  EXPECT_EQ(delegate->overlays().size(), 1u);
  EXPECT_FALSE(weak.expired());  // the timer holds the uploader
  // Two steps, 59 seconds and then 1, show that the timer fires at 60 and not before. The loop has
  // to be drained after each step for a due timer to run.
  clock->advance(std::chrono::seconds(59));
  plat::MainLoop::main().drain();
  EXPECT_EQ(delegate->overlays().size(), 1u);
  clock->advance(std::chrono::seconds(1));
  plat::MainLoop::main().drain();
  EXPECT_TRUE(delegate->overlays().empty());
  EXPECT_TRUE(weak.expired());  // nothing holds it any more

  // A picture answer takes the overlay down at once.
  rx.setAnswer(ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"1\"}}"));
  // The earlier overlay is already gone from the shared delegate's view, so a count of 1 below can
  // belong to this upload alone.
  auto ok = uploader();
  ok->uploadImageWithURL(rx.url(), {}, testPicture(), "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(delegate->overlays().size(), 1u);
  ASSERT_TRUE(waitDone(ok));
  EXPECT_TRUE(delegate->overlays().empty());

  // A log answer leaves it for the timer.
  rx.setAnswer(ScriptedAnswer::json("{\"resMap\":{\"fileType\":\"0\",\"errorNo\":\"0\"}}"));
  auto log = uploader();
  log->uploadVideoWithURL(rx.url(), {}, plat::Picture::Bytes{1, 2, 3}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(waitDone(log));
  EXPECT_EQ(delegate->overlays().size(), 1u);
  // The upload is already finished here; the timer alone still has to act, and the full 60 seconds
  // pass in one step.
  clock->advance(std::chrono::seconds(60));
  plat::MainLoop::main().drain();
  EXPECT_TRUE(delegate->overlays().empty());
}

TEST_F(UploadTest, OneUploadAtATime) {
  // A receiver that takes the request but gives no answer keeps the first upload running, and with
  // it the slot.
  rx.setAnswer(ScriptedAnswer::hang());
  auto first = uploader();
  first->uploadFileWithURL(rx.url(), plat::Picture::Bytes{'1'}, {});
  ASSERT_TRUE(rx.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(UploadHelper::uploadRunning());

  // A delegate of its own shows that the refusal goes to the second uploader's delegate and leaves
  // the first one's count at 0.
  auto secondDelegate = std::make_shared<RecordingDelegate>();
  auto second = UploadHelper::create();
  second->delegate = secondDelegate;
  second->uploadFileWithURL(rx.url(), plat::Picture::Bytes{'2'}, {});
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return secondDelegate->calls() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(secondDelegate->failures.size(), 1u);
  EXPECT_EQ(delegate->calls(), 0u);  // the first one is untouched

  // The first one ends on its own (the receiver gives up), and then uploads may start again.
  rx.stop();
  ASSERT_TRUE(waitDone(first));
  // Stopping the receiver cut the first upload off, which counts as a failure and must free the
  // slot for the third.
  EXPECT_EQ(delegate->failures.size(), 1u);
  EXPECT_FALSE(UploadHelper::uploadRunning());
  ASSERT_TRUE(rx.start());
  rx.setAnswer(ScriptedAnswer::text("third"));
  auto third = uploader();
  third->uploadFileWithURL(rx.url(), plat::Picture::Bytes{'3'}, {});
  ASSERT_TRUE(waitDone(third));
  EXPECT_EQ(delegate->successes.back(), std::optional<std::string>("third"));

  // An uploader is used for one upload only.
  third->uploadFileWithURL(rx.url(), plat::Picture::Bytes{'4'}, {});
  // finished() is already true for this uploader, so waitDone would return at once. The three
  // calls are the first upload's failure, the third's success and this refusal, which makes two
  // failures.
  ASSERT_TRUE(waitCalls(3));
  EXPECT_EQ(delegate->failures.size(), 2u);
}

TEST_F(UploadTest, PostRequestLoadsThePicture) {
  plat::Picture picture = testPicture();
  // PNG is lossless, so the picture read back has the same pixels and the JPEG made from it can be
  // compared with what was sent.
  std::filesystem::path saved = UploadHelper::saveImage(picture, "photo.png");
  EXPECT_EQ(saved, plat::Sandbox::documents() / "photo.png");
  auto up = uploader();
  up->postRequestWithURL(rx.url(), {{"picType", "back"}}, saved, "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx.waitForRequests(1, std::chrono::seconds(10)));
  plat::Picture::Bytes jpeg = plat::Picture::imageWithContentsOfFile(saved)->JPEGRepresentation(0.9);
  EXPECT_NE(rx.requests().back().body.find(std::string(jpeg.begin(), jpeg.end())), std::string::npos);
  ASSERT_TRUE(waitDone(up));

  // A file that is not a picture: the parameters go alone.
  std::ofstream(app.root() / "not-a-picture.png") << "text";
  auto noPic = uploader();
  // The stream that wrote the text was a temporary, closed at the end of its statement, so the
  // file is complete by now. A file that can't be decoded drops the file part, unlike an
  // unreadable text file, which keeps an empty one.
  noPic->postRequestWithURL(rx.url(), {{"picType", "back"}}, app.root() / "not-a-picture.png", "temp.jpg",
                            std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(rx.waitForRequests(2, std::chrono::seconds(10)));
  EXPECT_EQ(rx.requests().back().body,
            kOpen + "\r\nContent-Disposition: form-data; name=\"picType\"\r\n\r\nback\r\n" + kTail);
  ASSERT_TRUE(waitDone(noPic));

  // No path: nothing at all.
  auto nothing = uploader();
  nothing->postRequestWithURL(rx.url(), {}, std::nullopt, "temp.jpg", std::nullopt, std::nullopt, std::nullopt);
  // Gives anything that might have been queued a chance to run before the count and the missing
  // request are checked.
  plat::MainLoop::main().drain();
  EXPECT_EQ(rx.requestCount(), 2u);
  EXPECT_FALSE(nothing->request().has_value());
}

TEST_F(UploadTest, PictureScalingAndFiles) {
  std::optional<plat::Picture> red = plat::Picture::make(200, 100, 0xFFFF0000u);
  ASSERT_TRUE(red);
  // The height follows from the width: 50 / 200 * 100 = 25.
  std::optional<plat::Picture> small = UploadHelper::imageWithImageSimple(*red, plat::Size{50, 999});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 50);
  EXPECT_EQ(small->height(), 25);  // the requested height is not used
  EXPECT_EQ(small->pixel(25, 12), 0xFFFF0000u);
  // The scale goes up as well: 20 / 10 * 400 = 800, although a height of 1 was asked for.
  std::optional<plat::Picture> tall = UploadHelper::imageWithImageSimple(*plat::Picture::make(10, 400), plat::Size{20, 1});
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->height(), 800);

  // Pictures without width, and widths that give no pixels, fail cleanly.
  EXPECT_FALSE(UploadHelper::imageWithImageSimple(plat::Picture(), plat::Size{50, 50}));
  EXPECT_FALSE(UploadHelper::imageWithImageSimple(*red, plat::Size{0, 50}));
  EXPECT_FALSE(UploadHelper::imageWithImageSimple(*red, plat::Size{-5, 50}));
  EXPECT_FALSE(UploadHelper::imageWithImageSimple(*red, plat::Size{1e9, 50}));
  // NaN compares false with every number, so a check for "width <= 0" alone would let it through.
  EXPECT_FALSE(UploadHelper::imageWithImageSimple(*red, plat::Size{std::nan(""), 50}));
  EXPECT_FALSE(plat::Picture::make(0, 10));

  // Saved as PNG in Documents, read back with the same pixels.
  std::filesystem::path p = UploadHelper::saveImage(*small, "small.png");
  std::optional<plat::Picture> back = plat::Picture::imageWithContentsOfFile(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 50);
  EXPECT_EQ(back->pixel(3, 3), 0xFFFF0000u);
  // A name with a path in it must not lead out of Documents. The empty path is how the caller
  // learns that nothing was written.
  EXPECT_TRUE(UploadHelper::saveImage(*small, "../out.png").empty());
  EXPECT_FALSE(std::filesystem::exists(plat::Sandbox::root() / "out.png"));
  // An empty picture writes an empty file, and the path is still answered.
  EXPECT_EQ(UploadHelper::saveImage(plat::Picture(), "empty.png"), plat::Sandbox::documents() / "empty.png");

  // JPEG round trip keeps the size and roughly the colour.
  plat::Picture::Bytes jpeg = red->JPEGRepresentation(0.9);
  std::optional<plat::Picture> decoded = plat::Picture::fromData(jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 200);
  std::uint32_t px = decoded->pixel(100, 50);
  // JPEG is lossy, so the colour is checked within bounds: bits 16 to 23 hold red, which was 255,
  // and bits 8 to 15 hold green, which was 0.
  EXPECT_GT((px >> 16) & 0xFF, 240u);
  EXPECT_LT((px >> 8) & 0xFF, 16u);

  // Broken or oversized encodings are refused without a crash.
  plat::Picture::Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 3));
  plat::Picture::fromData(cut);  // a cut JPEG may decode partly; it must not crash
  // Starts like a JPEG and then breaks off, so a look at the first bytes is not enough to refuse
  // it.
  plat::Picture::Bytes junk = {0xFF, 0xD8, 0xFF, 0x00, 0x01};
  EXPECT_FALSE(plat::Picture::fromData(junk));
  plat::Picture::Bytes png = red->PNGRepresentation();
  // In a PNG the 8-byte signature, a 4-byte length and the 4-byte chunk type come first, so bytes
  // 16 to 23 hold width and height, highest byte first.
  ASSERT_GT(png.size(), 24u);
  // The width 200, stored as 00 00 00 C8, becomes 7F 00 00 C8, which is 2130706632. The header's
  // checksum no longer fits either.
  png[16] = 0x7F;  // width far beyond the limit
  EXPECT_FALSE(plat::Picture::fromData(png));
  EXPECT_FALSE(plat::Picture::fromData(plat::Picture::Bytes{1, 2, 3}));
}
