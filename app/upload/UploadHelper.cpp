/*
 * Posts a form, with or without one file, as multipart data and turns the server's answer into a
 * delegate call or a clean-up of the log. The upload calls lead to startUpload, which admits one
 * upload at a time in the process and one per object, then starts a connection that reports back
 * here. The callbacks collect status_ and buffer_ until fail or finishAnswer ends the upload
 * through done; once finished_ is set, late data, end and error callbacks return at once. self_
 * keeps the object alive meanwhile. Picture and video uploads also show an overlay with a timer
 * that takes it down.
 */
#include "app/upload/UploadHelper.h"

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>

#include "app/AppLog.h"
#include "app/bizlog/LogUtil.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/json.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/text.h"
#include "platform/ui/progress_overlay.h"

namespace {

// The upload now running in the process, if any.
std::weak_ptr<UploadHelper>& currentUpload() {
  // Never deleted, so it can still be used while other statics are destroyed at exit. Being weak,
  // it does not prolong an upload.
  static auto* current = new std::weak_ptr<UploadHelper>();
  return *current;
}

// Form texts go into the body unescaped, so a line end or the boundary inside one could end its
// part early. Names stand between quotes and may not contain one; values may.
bool safeFormText(const std::string& s, bool isName) {
  if (s.find('\r') != std::string::npos || s.find('\n') != std::string::npos) return false;
  if (s.find(UploadHelper::kBoundary) != std::string::npos) return false;
  if (isName && s.find('"') != std::string::npos) return false;
  return true;
}

// Read as unsigned, so that the bytes of non-ASCII UTF-8 text, 0x80 and up, do not look like
// negative numbers below 0x20.
bool hasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts a single path component only, so that the name joined to a directory stays directly
// inside it.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "errorNo" read as an integer: a number, or the integer value of a text; absent is 0.
long long integerValue(const Json::Value& v) {
  if (v.isString()) return plat::text::longLongValue(v.asString());
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return 1;  // too large for a signed value, and certainly not 0
  if (v.isDouble()) {
    double d = v.asDouble();
    // The caller only asks whether the number is 0, so this gives 0 or 1 and avoids a cast that
    // could overflow: 0.5 and -0.9 truncate to 0, while 2.7, infinity and NaN give 1.
    return std::isfinite(d) && d > -1 && d < 1 ? 0 : 1;
  }
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

// The business-log line of a failed upload: "上传文件异常: [code]description".
std::string failureLine(long long code, const std::string& description) {
  return "上传文件异常: [" + std::to_string(code) + "]" + description;
}

}  // namespace

// The object has to belong to a shared_ptr, because startUpload calls shared_from_this, which
// throws without one.
std::shared_ptr<UploadHelper> UploadHelper::create() { return std::shared_ptr<UploadHelper>(new UploadHelper()); }

UploadHelper::~UploadHelper() {
  // The connection was given a plain pointer to this object, so it must not go on calling once the
  // object is gone.
  if (connection_ && !connection_->isFinished()) connection_->cancel();
}

bool UploadHelper::uploadRunning() {
  auto running = currentUpload().lock();
  return running && !running->finished_;
}

// --- the form ---------------------------------------------------------------------------

std::optional<std::string> UploadHelper::multipartBody(const PostParams& params, const std::optional<FilePart>& file) {
  // Writes one part per parameter, in the order of `params`, then the file part, then the closing
  // boundary. One unacceptable name, value or file name rejects the whole form with nullopt,
  // rather than dropping that part.
  const std::string open = std::string("--") + kBoundary;
  std::string head;
  for (const auto& [key, value] : params) {
    if (!safeFormText(key, true) || !safeFormText(value, false)) return std::nullopt;
    head += open + "\r\n";
    head += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
    head += value + "\r\n";
  }
  if (file) {
    if (!safeFormText(file->fileName, true)) return std::nullopt;
    head += open + "\r\n";
    head += std::string("Content-Disposition: form-data; name=\"") + kFilePartName + "\"; filename=\"" +
            file->fileName + "\"\r\n";
    // Added as it stands: contentTypeLine has to bring its own line end and the blank line that
    // separates a part's headers from its bytes.
    head += file->contentTypeLine;
  }
  std::string body = head;
  if (file) body.append(file->bytes.begin(), file->bytes.end());
  body += "\r\n" + open + "--";
  return body;
}

std::vector<std::pair<std::string, std::string>> UploadHelper::parseCookieString(const std::string& cookiestr) {
  // Splits at ";" and then at the first "=", so "a=1; b=x=y; c" gives (a, 1) and (b, x=y), and "c"
  // is dropped. Order and duplicates are kept, and a value may be empty but a name may not.
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // A last piece without ";" sets pos to size() + 1, which ends the loop; an empty string passes
  // through once and yields no pair.
  while (pos <= cookiestr.size()) {
    size_t end = cookiestr.find(';', pos);
    if (end == std::string::npos) end = cookiestr.size();
    std::string piece = cookiestr.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = plat::text::trim(piece.substr(0, eq));
    std::string value = plat::text::trim(piece.substr(eq + 1));
    // A line end inside a name or value would break the Cookie header apart, so such a pair is
    // left out and the others stay.
    if (name.empty() || hasControl(name) || hasControl(value)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> UploadHelper::cookieHeader(const std::string& url, const std::optional<std::string>& cookieDomain,
                                                      const std::optional<std::string>& cookiePath,
                                                      const std::optional<std::string>& cookiestr) {
  // The cookies go out only when text, domain and path are all given and the URL's host is the
  // domain or lies below it. In every other case the result is nullopt, and the upload goes ahead
  // without a Cookie header.
  if (!cookiestr || !cookieDomain || !cookiePath) return std::nullopt;
  // Case, outer blanks and leading dots do not count: " .Example.com" is compared as
  // "example.com".
  std::string domain = lower(plat::text::trim(*cookieDomain));
  while (!domain.empty() && domain.front() == '.') domain.erase(domain.begin());
  if (domain.empty() || cookiePath->empty()) return std::nullopt;
  auto parts = plat::parseURL(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  const std::string& host = parts->host;
  // An address literal matches only itself: 10.0.0.1 is not "within" 0.0.1.
  in6_addr literal;
  // Only the return values matter. One in6_addr can take either result, as an IPv4 address fills
  // just 4 of its 16 bytes.
  bool isAddress = inet_pton(AF_INET, host.c_str(), &literal) == 1 || inet_pton(AF_INET6, host.c_str(), &literal) == 1;
  // The dot in front of the domain makes the match end at a label: "pay.example.com" is within
  // "example.com", "myexample.com" is not.
  bool within = host == domain || (!isAddress && host.size() > domain.size() && host.ends_with("." + domain));
  if (!within) {
    appLog("upload: cookies not sent, the address is outside the cookie domain");
    return std::nullopt;
  }
  auto pairs = parseCookieString(*cookiestr);
  if (pairs.empty()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : pairs) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

// --- operations -------------------------------------------------------------------------

void UploadHelper::uploadImageWithURL(const std::string& url, const PostParams& postParems,
                                      const std::optional<plat::Picture>& image, const std::string& picFileName,
                                      const std::optional<std::string>& cookieDomain,
                                      const std::optional<std::string>& cookiePath,
                                      const std::optional<std::string>& cookiestr) {
  std::optional<FilePart> file;
  // Without a usable picture the form is still sent, with its parameters and no file part. PNG is
  // the fallback for a picture that yields no JPEG data.
  if (image && !image->empty()) {
    plat::Picture::Bytes bytes = image->JPEGRepresentation(0.9);
    if (bytes.empty()) bytes = image->PNGRepresentation();
    file = FilePart{picFileName, kImageContentType, std::move(bytes)};
  }
  startUpload(url, postParems, std::move(file), Kind::Picture, cookieDomain, cookiePath, cookiestr);
}

void UploadHelper::uploadVideoWithURL(const std::string& url, const PostParams& postParems, const plat::Picture::Bytes& data,
                                      const std::optional<std::string>& cookieDomain,
                                      const std::optional<std::string>& cookiePath,
                                      const std::optional<std::string>& cookiestr) {
  startUpload(url, postParems, FilePart{kVideoFileName, kVideoContentType, data}, Kind::Video, cookieDomain,
              cookiePath, cookiestr);
}

void UploadHelper::uploadFileWithURL(const std::string& url, const std::optional<std::filesystem::path>& picFilePath,
                                     const PostParams& postParems) {
  std::optional<FilePart> file;
  // No path means no file part, while a path that cannot be read gives a file part with no bytes.
  if (picFilePath) file = FilePart{kTextFileName, kTextContentType, plat::Picture::readFile(*picFilePath).value_or(plat::Picture::Bytes())};
  startUpload(url, postParems, std::move(file), Kind::TextFile, std::nullopt, std::nullopt, std::nullopt);
}

void UploadHelper::uploadFileWithURL(const std::string& url, const plat::Picture::Bytes& fileData,
                                     const PostParams& postParems) {
  startUpload(url, postParems, FilePart{kTextFileName, kTextContentType, fileData}, Kind::TextFile, std::nullopt,
              std::nullopt, std::nullopt);
}

void UploadHelper::postRequestWithURL(const std::string& url, const PostParams& postParems,
                                      const std::optional<std::filesystem::path>& picFilePath,
                                      const std::string& picFileName, const std::optional<std::string>& domain,
                                      const std::optional<std::string>& cookiePath,
                                      const std::optional<std::string>& cookiestr) {
  // Without a path nothing happens at all: no upload, no delegate call, and the object stays
  // unused. A path whose picture cannot be loaded still sends the parameters.
  if (!picFilePath) return;
  std::optional<plat::Picture> image = plat::Picture::imageWithContentsOfFile(*picFilePath);
  uploadImageWithURL(url, postParems, image, picFileName, domain, cookiePath, cookiestr);
}

void UploadHelper::startUpload(const std::string& url, const PostParams& params, std::optional<FilePart> file,
                               Kind kind, const std::optional<std::string>& cookieDomain,
                               const std::optional<std::string>& cookiePath,
                               const std::optional<std::string>& cookiestr) {
  plat::assertMainThread("UploadHelper");
  if (started_) return refuse("this uploader has already been used");
  // Set before the check for another upload, so an object refused because one is running is used
  // up as well; the next try needs a new object.
  started_ = true;
  if (uploadRunning()) return refuse("another upload is running");
  std::optional<std::string> body = multipartBody(params, file);
  if (!body) return refuse("a form name or value holds a line end, a quote or the boundary");

  plat::URLRequest request(url, plat::URLRequestCachePolicy::UseProtocolCachePolicy, kTimeout);
  request.method = "POST";
  request.setHeader("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  request.setHeader("Content-Length", std::to_string(body->size()));
  request.body = std::move(*body);
  // Text files travel without cookies, and further down without overlay and timer.
  if (kind != Kind::TextFile) {
    if (auto cookie = cookieHeader(url, cookieDomain, cookiePath, cookiestr)) request.setHeader("Cookie", *cookie);
  }
  request_ = request;

  buffer_.clear();
  status_ = 0;
  // The object owns itself from here until done, so the caller may let go of it. This and the
  // cleared buffer and status come before the start, so that the first callback finds them ready.
  self_ = shared_from_this();
  currentUpload() = self_;
  connection_ = plat::URLConnection::start(request, this);

  if (kind != Kind::TextFile) {
    // The timer's handler owns the object, which therefore outlives done if need be: after a
    // failure this timer is what takes the overlay down.
    std::shared_ptr<UploadHelper> keep = shared_from_this();
    timer_ = plat::MainLoop::main().scheduleTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kOverlayTime),
                                                  false, [keep](plat::Timer&) { keep->handleTimer(); });
    showOverlay();
  }
}

void UploadHelper::refuse(const std::string& why) {
  // Neither finished_ nor the current upload is touched, so an upload already running goes on
  // undisturbed. The log gets the reason with code -1, the delegate only the fixed message.
  appLog("upload refused: " + why);
  LogUtil::writeBusinessLog(failureLine(-1, why));
  // Told on the next turn of the main loop, never from inside the caller's call.
  std::shared_ptr<UploadDelegate> d = delegate;
  plat::MainLoop::main().post([d] {
    if (d) d->requstFail(kFailMessage);
  });
}

// --- overlay ----------------------------------------------------------------------------

void UploadHelper::showOverlay() {
  // Without a delegate or a view HUD stays null, and removeOverlay then does nothing.
  plat::View* view = delegate ? delegate->uploadOverlayView() : nullptr;
  if (!view) return;
  HUD = plat::ProgressOverlay::showAdded(view, true);
  HUD->labelText = kOverlayText;
  // Weak, because this object owns HUD and HUD owns the handler; a strong pointer would close a
  // cycle.
  std::weak_ptr<UploadHelper> weak = weak_from_this();
  HUD->onHidden = [weak](plat::ProgressOverlay& overlay) {
    overlay.removeFromSuperview();
    // Let go of it once its own call has returned.
    plat::MainLoop::main().post([weak] {
      if (auto self = weak.lock()) self->HUD.reset();
    });
  };
}

void UploadHelper::removeOverlay() {
  // May run twice in one upload, on the answer and again from the timer. HUD itself is not reset
  // here but in the onHidden handler.
  if (HUD) HUD->removeFromSuperview();
}

void UploadHelper::handleTimer() { removeOverlay(); }

// --- connection -------------------------------------------------------------------------

bool UploadHelper::redirectAllowed(const std::string& from, const std::string& to) {
  // The host must be the same and the scheme http or https, and https may not fall back: http to
  // https on one host passes, https to http does not. An address that cannot be parsed is refused.
  auto a = plat::parseURL(from);
  auto b = plat::parseURL(to);
  if (!a || !b || a->host.empty() || a->host != b->host) return false;
  std::string sa = lower(a->scheme), sb = lower(b->scheme);
  if (sb != "http" && sb != "https") return false;
  return !(sa == "https" && sb == "http");
}

std::optional<plat::URLRequest> UploadHelper::willSendRequest(plat::URLConnection& connection,
                                                              const plat::URLRequest& request,
                                                              const plat::URLResponse& redirect) {
  // The redirect response names the address that sent it; when that is empty, the connection's
  // current request stands in.
  std::string from = redirect.url.empty() ? connection.currentRequest().url : redirect.url;
  if (finished_) return std::nullopt;
  if (redirectAllowed(from, request.url)) return request;
  // The address is the server's text: cut, with control characters shown as "?".
  std::string shown = request.url.substr(0, 200);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  appLog("upload: redirect refused (another host, or https to http): " + shown);
  // Cancelled before fail, because done lets go of connection_. Marking the upload finished also
  // keeps a later error callback from reporting a second time.
  connection.cancel();
  fail(plat::urlerr::Cancelled, "redirect refused: " + shown);
  return std::nullopt;
}

void UploadHelper::didReceiveResponse(plat::URLConnection&, const plat::URLResponse& response) {
  status_ = response.statusCode;
  buffer_.clear();  // the answer starts here
}

void UploadHelper::didReceiveData(plat::URLConnection& connection, const std::string& bytes) {
  if (finished_) return;
  // Tested before appending, so the buffer never exceeds the limit; an answer of exactly
  // kAnswerLimit bytes is accepted.
  if (buffer_.size() + bytes.size() > kAnswerLimit) {
    connection.cancel();
    fail(plat::urlerr::Unknown, "the answer is larger than " + std::to_string(kAnswerLimit) + " bytes");
    return;
  }
  buffer_ += bytes;
}

void UploadHelper::didFinishLoading(plat::URLConnection&) {
  if (finished_) return;
  // A connection that ends without a response still has status 0 and fails here too.
  if (status_ < 200 || status_ > 299) {
    fail(status_, "HTTP status " + std::to_string(status_));
    return;
  }
  finishAnswer();
}

void UploadHelper::didFailWithError(plat::URLConnection&, const plat::NetError& error) {
  if (finished_) return;
  fail(error.code, error.message);
}

void UploadHelper::fail(long long code, const std::string& description) {
  // Ends the upload with one delegate call. The description goes to the business log only: a 404
  // is logged as "[404]HTTP status 404", while the delegate gets the fixed message.
  std::shared_ptr<UploadHelper> keep = self_;  // alive until this returns
  // Done comes before the delegate call, so a delegate that starts another uploader from inside
  // requstFail is not refused because of this one.
  done();
  if (delegate) delegate->requstFail(kFailMessage);
  LogUtil::writeBusinessLog(failureLine(code, description));
  // The overlay stays until the timer.
}

void UploadHelper::finishAnswer() {
  // Sorts a complete answer into two kinds: one for a log upload, dealt with here, and any other,
  // passed to the delegate as text. Text that is not JSON is no error and takes the second way.
  std::shared_ptr<UploadHelper> keep = self_;
  done();
  std::optional<std::string> answer;
  if (plat::text::isValidUtf8(buffer_)) answer = buffer_;
  buffer_.clear();

  std::optional<Json::Value> json = answer ? plat::parseJson(*answer) : std::nullopt;
  const Json::Value* resMap = nullptr;
  if (json && json->isObject() && json->isMember("resMap") && (*json)["resMap"].isObject()) resMap = &(*json)["resMap"];
  // Only the text "0" marks a log answer; a fileType that is the number 0 goes to the delegate.
  bool logAnswer = resMap && resMap->isMember("fileType") && (*resMap)["fileType"].isString() &&
                   (*resMap)["fileType"].asString() == "0";
  if (logAnswer) {
    long long errorNo = resMap->isMember("errorNo") ? integerValue((*resMap)["errorNo"]) : 0;
    // The log file is emptied only when the server reports no error: a missing errorNo, 0 or "0"
    // clears it, while 5 or "5" leaves the log in place.
    if (errorNo == 0) LogUtil::clearLogFile();
    return;  // the delegate is not told; the overlay waits for the timer
  }
  removeOverlay();
  if (delegate) delegate->requstSuccess(answer);
}

void UploadHelper::done() {
  // Frees the process-wide slot only if this object holds it. Dropping self_ may release the last
  // owner, so callers keep their own shared_ptr to go on using members afterwards.
  finished_ = true;
  if (currentUpload().lock().get() == this) currentUpload().reset();
  connection_.reset();
  self_.reset();
}

// --- picture utilities ------------------------------------------------------------------

std::optional<plat::Picture> UploadHelper::imageWithImageSimple(const plat::Picture& image, plat::Size newSize) {
  // Scales to the requested width and derives the height from the picture's proportions;
  // newSize.height is not used. A 4000 x 3000 picture at width 800 becomes 800 x 600.
  if (image.empty() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  double w = newSize.width;
  // A width below 0.5 would round to 0 pixels.
  if (!std::isfinite(w) || w < 0.5) return std::nullopt;
  double h = static_cast<double>(image.height()) * w / static_cast<double>(image.width());
  // Checked before rounding, so that both values fit an int.
  if (!std::isfinite(h) || w > plat::Picture::kMaxDimension || h > plat::Picture::kMaxDimension) return std::nullopt;
  int pw = static_cast<int>(std::lround(w));
  int ph = static_cast<int>(std::lround(h));
  // Very flat pictures keep one row: 4000 x 2 at width 100 gives a height of 0.05, which rounds to
  // 0.
  if (ph < 1) ph = 1;
  std::optional<plat::Picture> out = plat::Picture::make(pw, ph, 0);
  if (!out) return std::nullopt;
  cairo_t* cr = cairo_create(out->surface());
  // Uses the rounded sizes, not the exact ratio, so the source covers the target right up to its
  // last row and column.
  cairo_scale(cr, static_cast<double>(pw) / image.width(), static_cast<double>(ph) / image.height());
  cairo_set_source_surface(cr, image.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Repeats the border pixels outward; otherwise the filter would blend the edges with
  // transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Completes pending drawing before the pixels are read directly.
  cairo_surface_flush(out->surface());
  return out;
}

std::filesystem::path UploadHelper::saveImage(const plat::Picture& image, const std::string& name) {
  // An empty path means the name was refused. Any other result is the intended place, returned
  // also when the file cannot be opened or writing stops early.
  if (!plainName(name)) {
    appLog("upload: picture file name refused");
    return {};
  }
  std::filesystem::path path = plat::Sandbox::documents() / name;
  plat::Picture::Bytes bytes = image.PNGRepresentation();
  if (bytes.empty()) bytes = image.JPEGRepresentation(1.0);
  // A file of the same name is emptied and overwritten. Mode 0600 limits a newly created file to
  // its owner and does not change an existing one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path;
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop continues from `done`; an interrupted
    // call is repeated, any other failure ends the loop.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}
