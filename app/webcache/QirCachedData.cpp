/*
 * Turns a cache entry into a property list and back, and moves it between memory and disk.
 * writeFile encodes the tree from archive as a binary plist and renames it into place; readFile
 * checks the file's size, parses its bytes and hands the tree to unarchive. Reading treats a file
 * as foreign until its members pass type and range checks, so a bad file gives no entry instead of
 * a half-filled one. The keys that archive writes and unarchive reads must stay in step. The
 * request copy used by the protocol class is made here too.
 */
#include "app/webcache/QirCachedData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/AppLog.h"
#include "app/webcache/MutableCopyWorkaround.h"

namespace {

using plat::PlistValue;

// An entry file is a small archive; anything far larger than the biggest entry is foreign.
constexpr std::uintmax_t kMaxEntryFile = kQirCacheMaxData * 2 + 1024 * 1024;
constexpr std::size_t kMaxHeaders = 256;
constexpr std::size_t kMaxText = 64 * 1024;

// Stores the fields as a list of two-item arrays, which keeps their order and any repeated names;
// a dictionary would fold two Set-Cookie fields into one.
PlistValue headersArchive(const plat::HTTPHeaders& headers) {
  PlistValue list = PlistValue::array();
  for (const auto& [name, value] : headers) {
    PlistValue pair = PlistValue::array();
    pair.append(PlistValue(name));
    pair.append(PlistValue(value));
    list.append(std::move(pair));
  }
  return list;
}

// Appends while it checks, so out can hold the leading pairs when this returns false; unarchive
// then drops the whole entry. An empty name is refused, an empty value is accepted.
bool headersUnarchive(const PlistValue& list, plat::HTTPHeaders& out) {
  if (!list.isArray() || list.size() > kMaxHeaders) return false;
  for (const PlistValue& pair : list.elements()) {
    if (!pair.isArray() || pair.size() != 2 || !pair[0].isString() || !pair[1].isString()) return false;
    if (pair[0].asString().empty() || pair[0].asString().size() > kMaxText || pair[1].asString().size() > kMaxText)
      return false;
    out.emplace_back(pair[0].asString(), pair[1].asString());
  }
  return true;
}

// Leaves out untouched on failure. The limit counts bytes and is inclusive: with the default,
// 65536 pass and 65537 do not.
bool text(const PlistValue& v, std::string& out, std::size_t max = kMaxText) {
  if (!v.isString() || v.asString().size() > max) return false;
  out = v.asString();
  return true;
}

}  // namespace

plat::URLRequest mutableCopyWorkaround(const plat::URLRequest& request) {
  plat::URLRequest copy(request.url, request.cachePolicy, request.timeoutInterval);
  copy.headers = request.headers;
  copy.body = request.body;
  copy.method = request.method;
  copy.shouldHandleCookies = request.shouldHandleCookies;
  return copy;
}

PlistValue QirCachedData::archive() const {
  PlistValue root = PlistValue::dictionary();
  root.set("data", PlistValue(PlistValue::Bytes(data.begin(), data.end())));
  PlistValue r = PlistValue::dictionary();
  r.set("url", PlistValue(response.url));
  r.set("statusCode", PlistValue(response.statusCode));
  r.set("headers", headersArchive(response.headers));
  root.set("response", std::move(r));
  // The absence of this key is what marks a plain answer. shouldHandleCookies is not stored, so a
  // request read back has that field's default.
  if (redirectRequest) {
    PlistValue q = PlistValue::dictionary();
    q.set("url", PlistValue(redirectRequest->url));
    q.set("method", PlistValue(redirectRequest->method));
    q.set("headers", headersArchive(redirectRequest->headers));
    q.set("body", PlistValue(PlistValue::Bytes(redirectRequest->body.begin(), redirectRequest->body.end())));
    q.set("cachePolicy", PlistValue(static_cast<int>(redirectRequest->cachePolicy)));
    q.set("timeoutInterval", PlistValue(redirectRequest->timeoutInterval));
    root.set("redirectRequest", std::move(q));
  }
  return root;
}

std::optional<QirCachedData> QirCachedData::unarchive(const PlistValue& root) {
  if (!root.isDictionary()) return std::nullopt;
  QirCachedData entry;
  const PlistValue& d = root["data"];
  if (!d.isData() || d.asData().size() > kQirCacheMaxData) return std::nullopt;
  entry.data.assign(d.asData().begin(), d.asData().end());

  const PlistValue& r = root["response"];
  if (!r.isDictionary() || !text(r["url"], entry.response.url) || !r["statusCode"].isInteger()) return std::nullopt;
  std::int64_t status = r["statusCode"].asInt64();
  // Checked on the 64-bit value before narrowing: 4294967496 could otherwise turn into 200 in a
  // 32-bit int.
  if (status < 100 || status > 599) return std::nullopt;
  entry.response.statusCode = static_cast<int>(status);
  if (!headersUnarchive(r["headers"], entry.response.headers)) return std::nullopt;

  if (const PlistValue* q = root.find("redirectRequest")) {
    plat::URLRequest req;
    if (!q->isDictionary() || !text((*q)["url"], req.url) || req.url.empty() || !text((*q)["method"], req.method) ||
        !headersUnarchive((*q)["headers"], req.headers) || !(*q)["body"].isData() ||
        (*q)["body"].asData().size() > kQirCacheMaxData || !(*q)["cachePolicy"].isInteger() ||
        !(*q)["timeoutInterval"].isReal())
      return std::nullopt;
    req.body.assign((*q)["body"].asData().begin(), (*q)["body"].asData().end());
    std::int64_t policy = (*q)["cachePolicy"].asInt64();
    if (policy < 0 || policy > 3) return std::nullopt;
    req.cachePolicy = static_cast<plat::URLRequestCachePolicy>(policy);
    double timeout = (*q)["timeoutInterval"].asDouble();
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well; 0
    // is refused and 3600 accepted.
    if (!(timeout > 0 && timeout <= 3600)) return std::nullopt;
    req.timeoutInterval = timeout;
    entry.redirectRequest = std::move(req);
  }
  return entry;
}

std::optional<QirCachedData> QirCachedData::readFile(const std::filesystem::path& file) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file, ec);
  // A missing file ends here without a log line, since that is an ordinary cache miss.
  if (ec || size == 0) return std::nullopt;
  if (size > kMaxEntryFile) {
    appLog("web cache: entry file too large, ignored");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Catches a file that became shorter between the size query and the read.
  if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  std::optional<PlistValue> root = plat::parsePlist(bytes);
  if (!root) {
    appLog("web cache: unreadable entry file ignored");
    return std::nullopt;
  }
  std::optional<QirCachedData> entry = unarchive(*root);
  if (!entry) appLog("web cache: foreign entry file ignored");
  return entry;
}

bool QirCachedData::writeFile(const std::filesystem::path& file) const {
  std::optional<std::vector<std::uint8_t>> bytes = plat::writePlistBinary(archive());
  if (!bytes) return false;
  std::string tmpl = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name into its argument, so it needs a changeable, null-terminated
  // buffer; rename and unlink then use that name.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // 0600
  if (fd < 0) return false;
  const std::uint8_t* p = bytes->data();
  std::size_t left = bytes->size();
  bool ok = true;
  while (left > 0) {
    // write may take fewer bytes than asked: with 10000 left and 4096 taken, p moves on and 5904
    // remain. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result also decides whether the
  // rename may happen.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(name.data(), file.c_str()) != 0) ok = false;
  if (!ok) ::unlink(name.data());
  return ok;
}
