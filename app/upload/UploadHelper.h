// Sends a picture, a video or a text file to the broker's web server as one multipart
// POST, shows a progress overlay while a picture or video goes up, and hands the answer
// (or the failure) to its delegate.
//
// The form: boundary "0xKhTmLbOuNdArY"; a part per parameter in the given order, then the
// file part "myFiles" with the content-type line the server knows for the kind of file;
// then CR LF and the closing delimiter. Parameter names and values and file names that
// hold CR, LF or the boundary (names and file names also a double quote) are refused:
// the upload fails at once instead of sending a broken form.
//
// Answers: a 2xx answer whose "resMap"."fileType" is the text "0" answers a log upload
// (an "errorNo" of 0 empties the business log; the delegate is not told); any other 2xx
// answer goes to requstSuccess with the whole text. A status outside 2xx, a network
// failure, an answer larger than kAnswerLimit and a refused form go to requstFail and
// write one business-log line.
//
// Redirects are followed only on the same host and never from https to http: the form
// (the customer's pictures) and its cookies go nowhere else. A refused redirect ends the
// upload as a failure.
//
// One upload at a time in the process: while one runs, a new one is refused (its
// delegate gets requstFail); each upload has its own receive buffer.
//
// Everything runs on the main thread. Make uploaders with create(); the running
// connection and the 60-second overlay timer keep an uploader alive, so the creator may
// drop its reference right after starting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/picture.h"
#include "app/upload/UploadDelegate.h"
#include "platform/net/url_connection.h"
#include "platform/ui/geometry.h"

namespace plat {
class ProgressOverlay;
class Timer;
}  // namespace plat

// Form parameters in the order they are sent.
using PostParams = std::vector<std::pair<std::string, std::string>>;

class UploadHelper : public plat::URLConnectionDelegate, public std::enable_shared_from_this<UploadHelper> {
 public:
  static constexpr const char* kBoundary = "0xKhTmLbOuNdArY";
  static constexpr const char* kFilePartName = "myFiles";
  static constexpr const char* kImageContentType =
      "Content-Type: image/jpge,image/gif, image/jpeg, image/pjpeg, image/pjpeg\r\n\r\n";
  static constexpr const char* kVideoContentType = "Content-Type: video/mpeg4\r\n\r\n";
  static constexpr const char* kTextContentType = "Content-Type: multipart/form-data\r\n\r\n";
  static constexpr const char* kVideoFileName = "s.mp4";
  static constexpr const char* kTextFileName = "fromClient.txt";
  static constexpr const char* kFailMessage = "上传文件异常，请重新上传";
  static constexpr const char* kOverlayText = "正在上传和识别，请稍等...";
  static constexpr std::chrono::seconds kOverlayTime{60};
  static constexpr double kTimeout = 60.0;
  static constexpr std::size_t kAnswerLimit = 8u << 20;

  static std::shared_ptr<UploadHelper> create();
  ~UploadHelper() override;

  std::shared_ptr<UploadDelegate> delegate;
  // The overlay this uploader shows, while it shows one.
  std::shared_ptr<plat::ProgressOverlay> HUD;

  // A picture (absent: parameters only) under the given file name, with the cookies.
  void uploadImageWithURL(const std::string& url, const PostParams& postParems, const std::optional<plat::Picture>& image,
                          const std::string& picFileName, const std::optional<std::string>& cookieDomain,
                          const std::optional<std::string>& cookiePath, const std::optional<std::string>& cookiestr);
  // A video as "s.mp4", with the cookies.
  void uploadVideoWithURL(const std::string& url, const PostParams& postParems, const plat::Picture::Bytes& data,
                          const std::optional<std::string>& cookieDomain, const std::optional<std::string>& cookiePath,
                          const std::optional<std::string>& cookiestr);
  // A text file as "fromClient.txt" (no path: parameters only; unreadable: no bytes).
  void uploadFileWithURL(const std::string& url, const std::optional<std::filesystem::path>& picFilePath,
                         const PostParams& postParems);
  void uploadFileWithURL(const std::string& url, const plat::Picture::Bytes& fileData, const PostParams& postParems);
  // Loads the picture at the path and uploads it as uploadImageWithURL does; nothing
  // happens without a path.
  void postRequestWithURL(const std::string& url, const PostParams& postParems,
                          const std::optional<std::filesystem::path>& picFilePath, const std::string& picFileName,
                          const std::optional<std::string>& domain, const std::optional<std::string>& cookiePath,
                          const std::optional<std::string>& cookiestr);

  // The picture drawn at the size's width and the height that keeps its proportions;
  // nothing for an empty picture or a width that gives no pixels.
  static std::optional<plat::Picture> imageWithImageSimple(const plat::Picture& image, plat::Size newSize);
  // Writes the picture (PNG, else JPEG at quality 1.0) into Documents under the name and
  // answers the path, written or not. A name that is not a plain file name writes
  // nothing and answers an empty path.
  static std::filesystem::path saveImage(const plat::Picture& image, const std::string& name);

  // The overlay timer's action: the overlay leaves its view.
  void handleTimer();

  // --- building blocks ------------------------------------------------------------------
  struct FilePart {
    std::string fileName;
    std::string contentTypeLine;
    plat::Picture::Bytes bytes;
  };
  // The whole body, or nothing when a name, value or file name is refused.
  static std::optional<std::string> multipartBody(const PostParams& params, const std::optional<FilePart>& file);
  // Name and value pairs of a cookie text: split at ";", each piece at its first "=",
  // both trimmed; pieces without "=" or a name, or with control characters, are skipped.
  static std::vector<std::pair<std::string, std::string>> parseCookieString(const std::string& cookiestr);
  // The Cookie header for a request to the URL: nothing when there are no cookies, the
  // domain or path is missing, or the URL's host is not within the cookie domain.
  static std::optional<std::string> cookieHeader(const std::string& url, const std::optional<std::string>& cookieDomain,
                                                 const std::optional<std::string>& cookiePath,
                                                 const std::optional<std::string>& cookiestr);

  // Whether an upload is running in the process.
  static bool uploadRunning();
  // The request of this uploader's upload, once it went out.
  const std::optional<plat::URLRequest>& request() const { return request_; }
  bool finished() const { return finished_; }

  // Whether an upload to `from` may follow a redirect to `to`: the same host, and not
  // from https to http.
  static bool redirectAllowed(const std::string& from, const std::string& to);

  // Connection delegate (main thread).
  std::optional<plat::URLRequest> willSendRequest(plat::URLConnection&, const plat::URLRequest& request,
                                                  const plat::URLResponse& redirect) override;
  void didReceiveResponse(plat::URLConnection&, const plat::URLResponse&) override;
  void didReceiveData(plat::URLConnection&, const std::string& bytes) override;
  void didFinishLoading(plat::URLConnection&) override;
  void didFailWithError(plat::URLConnection&, const plat::NetError&) override;

 private:
  UploadHelper() = default;
  enum class Kind { Picture, Video, TextFile };
  void startUpload(const std::string& url, const PostParams& params, std::optional<FilePart> file, Kind kind,
                   const std::optional<std::string>& cookieDomain, const std::optional<std::string>& cookiePath,
                   const std::optional<std::string>& cookiestr);
  void refuse(const std::string& why);
  void fail(long long code, const std::string& description);
  void finishAnswer();
  void showOverlay();
  void removeOverlay();
  void done();

  std::shared_ptr<UploadHelper> self_;  // while the connection runs
  std::shared_ptr<plat::URLConnection> connection_;
  std::shared_ptr<plat::Timer> timer_;
  std::optional<plat::URLRequest> request_;
  std::string buffer_;
  int status_ = 0;
  bool started_ = false;
  bool finished_ = false;
};
