/*
 * Loads pages into a tree of frames, runs their scripts in one Duktape heap per frame and reports
 * progress to a delegate. A main load waits in pendingMain until its body has arrived; commit()
 * then swaps it in, scans the markup, builds the script context and hands over to runScripts(),
 * which later starts the sub-frames. finishFrame() and childDone() pass completion from the
 * sub-frames up to the main frame. Delegate calls and page scripts can end a frame or the whole
 * view, so the code keeps frame ids and a weak "alive" token and looks frames up again afterwards.
 * Work that must not happen inside a running script or callback is posted through later().
 */
#include "platform/web/web_view.h"

#include <duktape.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "platform/core/main_loop.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/url_connection.h"
#include "platform/net/user_agent.h"
#include "platform/web/dom_prelude.h"
#include "platform/web/html_scanner.h"

namespace plat {
namespace {

// Bounds both the body a Fetcher collects for a document or script and the answer a page gets from
// its own request.
constexpr size_t kMaxDocumentBytes = 8 * 1024 * 1024;
// The main frame is counted too, so a full page has at most 31 sub-frames.
constexpr size_t kMaxFrames = 32;
// The main frame has depth 0, so sub-frames can sit at depths 1 to 5.
constexpr int kMaxFrameDepth = 5;
constexpr size_t kMaxJournal = 10000;
constexpr size_t kMaxConsole = 10000;

constexpr size_t kMaxTimersPerFrame = 10000;
constexpr size_t kMaxNavigationLog = 10000;
// Bytes each of the three logs keeps in all; a page decides how long its texts are.
constexpr size_t kMaxLogBytes = 64u * 1024 * 1024;
constexpr size_t kMaxConsoleLine = 64u * 1024;
constexpr size_t kMaxHeapBytes = 64u * 1024 * 1024;

// Time and memory bounds of one frame's script engine (its heap's user data).
struct ScriptBudget {
  std::chrono::steady_clock::time_point deadline{};
  // The deadline counts only while this is set; Entry sets it for the outermost call and clears it
  // at the end.
  bool armed = false;
  // Sum of the sizes the engine asked for, without the headers. It is kept up to date even while
  // the bound is not enforced.
  size_t heapBytes = 0;
  size_t limit = kMaxHeapBytes;
  // The memory bound applies while page code runs; the view's own pushes
  // and natives run outside it (they are small), so they never fail there.
  bool enforce = false;
};

// Switches the memory bound for a stretch of code and puts the earlier setting back on exit, so
// nested stretches do not disturb the outer one. set() changes the setting in between, around the
// actual call into page code.
class EnforceScope {
 public:
  EnforceScope(ScriptBudget& b, bool on) : b_(b), saved_(b.enforce) { b_.enforce = on; }
  ~EnforceScope() { b_.enforce = saved_; }
  void set(bool on) { b_.enforce = on; }

 private:
  ScriptBudget& b_;
  bool saved_;
};

// Allocation with a size header, so a page cannot take unbounded memory.
constexpr size_t kAllocHeader = 16;

// Refuses a block that would take the heap past its limit, but only while the bound is enforced:
// with a limit of 100 and 90 in use, a request for 20 gives null. The size goes into a header in
// front of the block, because the free callback receives no size and has to read it back.
void* budgetAlloc(void* udata, duk_size_t size) {
  auto* b = static_cast<ScriptBudget*>(udata);
  if (size == 0) return nullptr;
  // Testing size alone first keeps a huge request from wrapping the sum around to a small number.
  if (b->enforce && (size > b->limit || b->heapBytes + size > b->limit)) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
  if (!p) return nullptr;
  *reinterpret_cast<size_t*>(p) = size;
  b->heapBytes += size;
  return p + kAllocHeader;
}

// Steps back over the header to reach the address malloc returned. The pointer must come from
// budgetAlloc or budgetRealloc.
void budgetFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* b = static_cast<ScriptBudget*>(udata);
  auto* p = static_cast<unsigned char*>(ptr) - kAllocHeader;
  size_t size = *reinterpret_cast<size_t*>(p);
  b->heapBytes -= std::min(b->heapBytes, size);
  std::free(p);
}

// Follows realloc's contract: a null pointer allocates, size 0 frees, and on failure the old block
// stays valid and counted.
void* budgetRealloc(void* udata, void* ptr, duk_size_t size) {
  auto* b = static_cast<ScriptBudget*>(udata);
  if (!ptr) return budgetAlloc(udata, size);
  if (size == 0) {
    budgetFree(udata, ptr);
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(ptr) - kAllocHeader;
  size_t old = *reinterpret_cast<size_t*>(p);
  // Only growth is checked, so a heap already over a lowered limit can still shrink. The old size
  // is taken off first: 90 in use, a block going from 40 to 60 and a limit of 100 give 110, which
  // is refused.
  if (b->enforce && size > old &&
      (size > b->limit || b->heapBytes - std::min(b->heapBytes, old) + size > b->limit))
    return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kAllocHeader));
  if (!q) return nullptr;
  *reinterpret_cast<size_t*>(q) = size;
  b->heapBytes = b->heapBytes - std::min(b->heapBytes, old) + size;
  return q + kAllocHeader;
}

bool isWebScheme(const std::string& url) {
  std::string s = lowercaseScheme(url);
  return s == "http" || s == "https";
}

bool isBlank(const std::string& url) { return url.empty() || url == "about:blank"; }

bool isJavaScriptURL(const std::string& url) { return lowercaseScheme(url) == "javascript"; }

// Turns %XX into its byte and leaves anything malformed as written: "%41" gives "A" (4 * 16 + 1 =
// 65), while "%4" and "%zz" pass unchanged. A plus sign is not turned into a space.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

NetError makeError(int code, std::string message, const std::string& url) {
  NetError e;
  e.code = code;
  e.message = std::move(message);
  e.failingURL = url;
  return e;
}

// Collects one fetch and hands the outcome over.
class Fetcher : public URLConnectionDelegate {
 public:
  std::function<void(const URLResponse&, std::string)> onDone;
  std::function<void(const NetError&)> onFail;
  // A redirect of a document load goes through the navigation check with the
  // address that answered it; false refuses it (the handler has then stopped the load).
  std::function<bool(const URLRequest& next, const std::string& from)> onRedirect;

  std::optional<URLRequest> willSendRequest(URLConnection& c, const URLRequest& request,
                                            const URLResponse& redirect) override {
    auto cb = onRedirect;  // the handler may end this fetcher
    // When the redirect answer carries no address, the one the connection is currently asking for
    // stands in for it.
    std::string from = redirect.url.empty() ? c.currentRequest().url : redirect.url;
    if (cb && !cb(request, from)) return std::nullopt;
    return request;
  }
  void didReceiveResponse(URLConnection&, const URLResponse& r) override {
    response_ = r;
    // A new response starts a new body; bytes collected for an earlier one must not be mixed in.
    body_.clear();
  }
  void didReceiveData(URLConnection&, const std::string& d) override {
    if (body_.size() + d.size() <= kMaxDocumentBytes) body_ += d;
  }
  void didFinishLoading(URLConnection& c) override {
    // The response is a local copy, the body is moved out and the callback is copied, because the
    // handler may destroy this fetcher: commit() resets the frame's fetcher while this call is
    // still on the stack.
    URLResponse r = response_ ? *response_ : URLResponse{};
    if (r.url.empty()) r.url = c.currentRequest().url;
    auto cb = onDone;
    if (cb) cb(r, std::move(body_));
  }
  void didFailWithError(URLConnection&, const NetError& e) override {
    auto cb = onFail;
    if (cb) cb(e);
  }

 private:
  std::optional<URLResponse> response_;
  std::string body_;
};

}  // namespace
}  // namespace plat

// Called by the script engine now and then while a script runs.
extern "C" int plat_web_script_timed_out(void* udata) {
  auto* b = static_cast<plat::ScriptBudget*>(udata);
  // A nonzero answer asks the engine to stop the script. An unarmed budget does not time out, so
  // idle time between calls is not held against the page.
  return b && b->armed && std::chrono::steady_clock::now() > b->deadline ? 1 : 0;
}

namespace plat {

// One document with its script heap, timers and current connection, all ended by the destructor.
// The heap keeps the address of the budget member as its user data, so a Frame must not move in
// memory; it is held through unique_ptr, and moving that pointer leaves the object where it is.
struct Frame {
  uint64_t id = 0;
  uint64_t parentId = 0;  // 0 for the main frame
  // Index of the iframe in the parent's doc.elements; -1 for a frame that no element owns.
  long parentElement = -1;
  int depth = 0;
  URLRequest request;
  std::string url;
  duk_context* ctx = nullptr;
  ScriptBudget budget;
  // Number of Entry objects now open on this frame. commit() reads it to see whether one of the
  // frame's scripts is still running.
  int jsDepth = 0;
  html::Document doc;
  std::map<int, std::shared_ptr<Timer>> timers;
  // Stays set from the start of the fetch through scripts and sub-frames until the load finishes,
  // fails or is stopped. Later steps test it to notice that the load has ended in the meantime.
  bool loading = false;
  bool committed = false;
  // Sub-frames the load still waits for; childDone() counts it down.
  int pendingChildren = 0;
  // Position in doc.scripts of the next script, which lets runScripts() stop for a download and
  // resume later.
  size_t nextScript = 0;
  std::shared_ptr<URLConnection> connection;
  std::unique_ptr<Fetcher> fetcher;

  ~Frame() {
    // The connection was given a raw pointer to the fetcher, so it is cancelled here, before the
    // members are destroyed.
    if (connection) connection->cancel();
    for (auto& [id, t] : timers) {
      if (t) t->invalidate();
    }
    // Destroying the heap calls budgetFree with the budget, which still exists because members
    // outlive the destructor's body.
    if (ctx) duk_destroy_heap(ctx);
  }
};

struct WebView::Impl {
  WebView* view = nullptr;
  WebViewDelegate* delegate = nullptr;
  // Code that may outlive the view keeps a weak_ptr to this and tests lock(). The destructor drops
  // the one lasting reference, and it is the expired pointer, not the bool's value, that tells the
  // view is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  Rect frameRect, scrollFrame;
  Color background = Color::white();
  bool scales = false, bounces = true, hidesAccessory = false;
  std::vector<std::pair<double, std::function<void()>>> longPress;
  std::function<void(const std::string&)> externalHandler;
  std::chrono::milliseconds scriptTimeout{2000};
  size_t memoryLimit = kMaxHeapBytes;

  std::vector<ScriptRecord> journal;
  std::vector<NavigationRecord> navigation;
  std::vector<std::string> console;
  size_t journalBytes = 0, navigationBytes = 0, consoleBytes = 0;
  // The last main request, kept for reload(). It is set when a load begins, before the page is
  // committed.
  std::optional<URLRequest> request;

  std::vector<std::unique_ptr<Frame>> frames;  // [0] is the main frame
  std::unique_ptr<Frame> pendingMain;          // a main-frame load not committed yet
  // Starts at 1 because a parentId of 0 marks the main frame. Ids are not reused, so an old id
  // cannot find a newer frame.
  uint64_t nextFrameId = 1;

  // ---- helpers -------------------------------------------------------------

  Frame* find(uint64_t id) {
    // Looks at the uncommitted main load first, then at the current page. Null means the frame has
    // ended, which callers must expect after a script or a delegate call.
    if (pendingMain && pendingMain->id == id) return pendingMain.get();
    for (auto& f : frames) {
      if (f->id == id) return f.get();
    }
    return nullptr;
  }
  Frame* mainFrame() {
    ensureMainFrame();
    return frames[0].get();
  }
  // Gives the view a blank, already committed page when it has none, so that scripts can be
  // evaluated before a first load. A load waiting in pendingMain does not count as a page.
  void ensureMainFrame() {
    if (!frames.empty()) return;
    auto f = std::make_unique<Frame>();
    f->id = nextFrameId++;
    f->url = "about:blank";
    f->committed = true;
    // The frame is not in the list yet, so frameOf() finds nothing while the prelude sets up, and
    // natives called then take their branch for a missing frame; nHref, for one, answers
    // about:blank.
    setupContext(*f);
    frames.push_back(std::move(f));
  }

  void log(std::string line) {
    // A line of 70000 bytes is cut to 65536 plus the three dots. The cut comes before the totals
    // are checked, so they count what is really stored.
    if (line.size() > kMaxConsoleLine) {
      line.resize(kMaxConsoleLine);
      line += "...";
    }
    // A full log drops new lines and keeps the old ones.
    if (console.size() >= kMaxConsole || consoleBytes + line.size() > kMaxLogBytes) return;
    consoleBytes += line.size();
    console.push_back(std::move(line));
  }

  // Runs fn later on the main loop, unless the view is gone by then.
  void later(std::function<void(Impl&)> fn) {
    // Frames can be gone by the time fn runs, so callers should capture a frame's id and look it
    // up again, not hold a pointer.
    std::weak_ptr<bool> token = alive;
    Impl* self = this;
    MainLoop::main().post([token, self, fn = std::move(fn)] {
      if (token.lock()) fn(*self);
    });
  }

  // ---- script engine -------------------------------------------------------

  static Impl* implOf(duk_context* ctx) {
    // The heap stash is out of reach for page code, so a script cannot alter the pointer
    // setupContext() stored there. The two values pushed are popped again, which leaves the
    // native's arguments in place.
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, "impl");
    auto* impl = static_cast<Impl*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return impl;
  }
  // The stash holds the frame's id, not its address, so a frame that has left the view gives null.
  // Ids go through a double, which is exact up to 2^53.
  static Frame* frameOf(duk_context* ctx) {
    Impl* impl = implOf(ctx);
    if (!impl) return nullptr;
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, "frame");
    auto id = static_cast<uint64_t>(duk_get_number(ctx, -1));
    duk_pop_2(ctx);
    return impl->find(id);
  }

  // Marks script activity in a frame for as long as it exists. Only the outermost Entry sets the
  // deadline: if a page script run with 2000 ms navigates to a javascript: address, the nested run
  // shares what is left of that time and cannot extend it.
  struct Entry {
    Frame& f;
    bool outer;
    Entry(Frame& frame, std::chrono::milliseconds limit) : f(frame), outer(frame.jsDepth == 0) {
      if (outer) {
        f.budget.deadline = std::chrono::steady_clock::now() + limit;
        f.budget.armed = true;
      }
      ++f.jsDepth;
    }
    ~Entry() {
      --f.jsDepth;
      if (outer) f.budget.armed = false;
    }
  };

  // Undefined and null become an empty string, and strings are copied by length, so embedded zero
  // bytes survive. Other values are converted in a protected call, since a page's toString may
  // throw, and on a duplicate, since duk_to_string replaces the value in place.
  static std::string valueText(duk_context* ctx, duk_idx_t idx) {
    if (duk_is_undefined(ctx, idx) || duk_is_null(ctx, idx)) return {};
    if (duk_is_string(ctx, idx)) {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, idx, &len);
      return std::string(s, len);
    }
    duk_dup(ctx, idx);
    std::string out;
    auto convert = [](duk_context* c, void*) -> duk_ret_t {
      duk_to_string(c, -1);
      return 1;
    };
    if (duk_safe_call(ctx, convert, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, -1, &len);
      out.assign(s, len);
    }
    duk_pop(ctx);
    return out;  // "" when the value's own conversion throws
  }

  // Text of a thrown value. Read inside a protected call: a page's getter
  // ("stack", toString) may throw again.
  static std::string errorText(duk_context* ctx, duk_idx_t idx) {
    // Prefers the "stack" string of a real Error; another thrown value is converted to text. If
    // that fails as well, the fixed text below remains.
    duk_dup(ctx, idx);
    auto describe = [](duk_context* c, void*) -> duk_ret_t {
      if (duk_is_error(c, -1)) {
        duk_get_prop_string(c, -1, "stack");
        if (duk_is_string(c, -1)) return 1;
        duk_pop(c);
      }
      duk_to_string(c, -1);
      return 1;
    };
    std::string out = "uncaught error";
    if (duk_safe_call(ctx, describe, nullptr, 1, 1) == DUK_EXEC_SUCCESS && duk_is_string(ctx, -1)) {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, -1, &len);
      out.assign(s, len);
    }
    duk_pop(ctx);
    return out;
  }

  // Evaluates code in the frame; result text, or nothing with error set.
  std::optional<std::string> run(Frame& f, const std::string& code, const std::string& where, std::string* error) {
    // A frame without an engine gives an empty result, not an error.
    if (!f.ctx) return std::string();
    duk_context* ctx = f.ctx;
    Entry entry(f, scriptTimeout);
    EnforceScope bound(f.budget, false);
    // The compile call takes this file name off the stack, and it is what error texts show as the
    // source.
    duk_push_string(ctx, where.c_str());
    std::optional<std::string> result;
    bound.set(true);
    // Whether compiling fails, the call throws or the code succeeds, exactly one value is left on
    // the stack: the error or the result. That is why one pop below suits both branches. The
    // memory bound covers this step alone, so reading the result cannot fail on it.
    bool failed = duk_pcompile_lstring_filename(ctx, DUK_COMPILE_EVAL, code.data(), code.size()) != 0 ||
                  duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS;
    bound.set(false);
    if (failed) {
      std::string e = errorText(ctx, -1);
      if (error) *error = e;
      log("script error (" + where + "): " + e);
    } else {
      result = valueText(ctx, -1);
    }
    duk_pop(ctx);
    return result;
  }

  // Whether the dotted path names a function the frame's page made: an ECMAScript
  // function (engine built-ins and bound functions are not) that is not one of the DOM
  // functions the prelude made (its list sits in the hooks, out of the page's reach).
  bool isPageFunction(Frame& f, const std::string& path) {
    // A missing engine, an empty path or one over 1024 bytes counts as "not a page function".
    if (!f.ctx || path.empty() || path.size() > 1024) return false;
    duk_context* ctx = f.ctx;
    Entry entry(f, scriptTimeout);
    EnforceScope bound(f.budget, false);
    struct Lookup {
      const std::string* path;
      bool found;
    } lookup{&path, false};
    // The lookup runs as a protected call because it can enter page getters, which may throw or
    // use up the time. The answer travels through the Lookup struct; a plain return 0 leaves found
    // false.
    auto resolve = [](duk_context* c, void* udata) -> duk_ret_t {
      auto* l = static_cast<Lookup*>(udata);
      const std::string& p = *l->path;
      duk_push_global_object(c);
      size_t start = 0;
      while (true) {
        size_t dot = p.find('.', start);
        size_t len = dot == std::string::npos ? p.size() - start : dot - start;
        // An empty part, as in "a..b" or "a.", ends the search, and so does a parent that is not
        // an object.
        if (len == 0 || !duk_is_object(c, -1)) return 0;
        // Getters along the way are the page's own code.
        duk_get_prop_lstring(c, -1, p.data() + start, len);
        // Drops the parent so that one value remains per step. For "app.init" the loop reads "app"
        // from the global object, then "init" from it, and ends with the function alone.
        duk_remove(c, -2);
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      if (!duk_is_ecmascript_function(c, -1)) return 0;
      duk_idx_t fn = duk_get_top_index(c);
      duk_push_heap_stash(c);
      duk_get_prop_string(c, -1, "hooks");
      if (!duk_is_object(c, -1)) return 0;
      duk_get_prop_string(c, -1, "builtins");
      if (!duk_is_array(c, -1)) return 0;  // without the list nothing counts as the page's
      duk_size_t n = duk_get_length(c, -1);
      // Compares by identity, so a prelude function is recognised under whatever name the page has
      // stored it.
      for (duk_size_t i = 0; i < n; ++i) {
        duk_get_prop_index(c, -1, static_cast<duk_uarridx_t>(i));
        bool same = duk_strict_equals(c, -1, fn) != 0;
        duk_pop(c);
        if (same) return 0;
      }
      l->found = true;
      return 0;
    };
    bound.set(true);
    // The call is asked for one result, so an undefined value or the error sits on the stack
    // afterwards and is popped below.
    duk_int_t rc = duk_safe_call(ctx, resolve, &lookup, 0, 1);
    bound.set(false);
    if (rc != DUK_EXEC_SUCCESS) log("script error (function lookup): " + errorText(ctx, -1));
    duk_pop(ctx);
    return rc == DUK_EXEC_SUCCESS && lookup.found;
  }

  // Calls hooks[name](args...) in the frame; errors are logged.
  void callHook(Frame& f, const char* name, std::function<duk_idx_t(duk_context*)> pushArgs = nullptr) {
    // Does nothing when the engine or the hooks are missing, as after a failed set-up. pushArgs
    // must push exactly as many values as it returns.
    if (!f.ctx) return;
    duk_context* ctx = f.ctx;
    Entry entry(f, scriptTimeout);
    EnforceScope bound(f.budget, false);
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, "hooks");
    if (!duk_is_object(ctx, -1)) {
      duk_pop_2(ctx);
      return;
    }
    duk_push_string(ctx, name);
    duk_idx_t n = pushArgs ? pushArgs(ctx) : 0;
    bound.set(true);
    // The stack holds stash, hooks, name and n arguments, so hooks lies at -2 - n: at -3 for one
    // argument. The call replaces name and arguments with one result or error, leaving three
    // values to pop.
    bool failed = duk_pcall_prop(ctx, -2 - n, n) != DUK_EXEC_SUCCESS;
    bound.set(false);
    if (failed) {
      log("script error (" + f.url + "): " + errorText(ctx, -1));
    }
    duk_pop_3(ctx);
  }

  static void fatal(void*, const char* msg) {
    // The engine cannot go on after a fatal error; there is no safe way back.
    std::fprintf(stderr, "script engine fatal error: %s\n", msg ? msg : "");
    std::abort();
  }

  // ---- natives ---------------------------------------------------------------

  // Natives run outside the page's memory bound (see ScriptBudget).
  struct NativeScope {
    ScriptBudget* b = nullptr;
    bool saved = false;
    explicit NativeScope(duk_context* ctx) {
      Frame* f = frameOf(ctx);
      // The setting is saved because script calls can nest: when navigate runs a javascript:
      // address, this scope turns the bound off, run() turns it on for the new code and back off,
      // and the end of this scope restores it for the calling script.
      if (f) {
        b = &f->budget;
        saved = b->enforce;
        b->enforce = false;
      }
    }
    ~NativeScope() {
      if (b) b->enforce = saved;
    }
  };

  static duk_ret_t nLog(duk_context* ctx) {
    NativeScope scope(ctx);
    Impl* impl = implOf(ctx);
    if (impl) impl->log(duk_safe_to_string(ctx, 0));
    return 0;
  }
  static duk_ret_t nHref(duk_context* ctx) {
    NativeScope scope(ctx);
    Frame* f = frameOf(ctx);
    duk_push_string(ctx, f ? f->url.c_str() : "about:blank");
    return 1;
  }
  static duk_ret_t nUserAgent(duk_context* ctx) {
    NativeScope scope(ctx);
    duk_push_string(ctx, effectiveUserAgent().c_str());
    return 1;
  }
  static duk_ret_t nNavigate(duk_context* ctx) {
    NativeScope scope(ctx);
    Impl* impl = implOf(ctx);
    Frame* f = frameOf(ctx);
    std::string target = duk_safe_to_string(ctx, 0);
    // The native takes a variable number of arguments, so the count is checked before the second
    // is read. A true value makes the delegate see a link click.
    bool link = duk_get_top(ctx) > 1 && duk_to_boolean(ctx, 1);
    if (impl && f) impl->scriptNavigate(*f, target, link ? NavigationType::LinkClicked : NavigationType::Other);
    return 0;
  }
  static duk_ret_t nFrameNavigate(duk_context* ctx) {
    NativeScope scope(ctx);
    Impl* impl = implOf(ctx);
    Frame* f = frameOf(ctx);
    double idx = duk_to_number(ctx, 0);
    std::string target = duk_safe_to_string(ctx, 1);
    // The index refers to doc.elements, in the order setupContext() handed them to the prelude.
    // NaN fails the first comparison, so it is refused together with negative and too large
    // numbers.
    if (impl && f && idx >= 0 && idx < static_cast<double>(f->doc.elements.size())) {
      impl->iframeNavigate(*f, static_cast<long>(idx), target);
    }
    return 0;
  }
  static duk_ret_t nGetCookie(duk_context* ctx) {
    NativeScope scope(ctx);
    Frame* f = frameOf(ctx);
    // Pages without a web address, such as about:blank, have no cookies and read an empty string.
    std::string c = f && isWebScheme(f->url) ? HTTPCookieStorage::shared().cookieHeaderForURL(f->url, false) : "";
    duk_push_lstring(ctx, c.data(), c.size());
    return 1;
  }
  static duk_ret_t nSetCookie(duk_context* ctx) {
    NativeScope scope(ctx);
    Frame* f = frameOf(ctx);
    std::string line = duk_safe_to_string(ctx, 0);
    // A page may not set HttpOnly cookies.
    std::string low = line;
    // The search runs on a lower-cased copy, so "HttpOnly" is caught in whatever case it is
    // written, while the stored line keeps the page's spelling.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (f && isWebScheme(f->url) && low.find("httponly") == std::string::npos) {
      HTTPCookieStorage::shared().setCookieLine(line, f->url);
    }
    return 0;
  }
  static duk_ret_t nSetTimer(duk_context* ctx) {
    NativeScope scope(ctx);
    Impl* impl = implOf(ctx);
    Frame* f = frameOf(ctx);
    int id = duk_to_int(ctx, 0);
    double ms = duk_to_number(ctx, 1);
    bool repeat = duk_to_boolean(ctx, 2);
    if (!(ms >= 0)) ms = 0;  // also NaN
    if (ms > 2147483647.0) ms = 2147483647.0;
    // A repeating timer gets at least 1 ms, so it cannot fire with no pause at all. A one-shot
    // delay is merely cut to whole milliseconds: 0.5 becomes 0.
    if (repeat && ms < 1) ms = 1;
    if (impl && f) impl->addTimer(*f, id, static_cast<long long>(ms), repeat);
    return 0;
  }
  static duk_ret_t nClearTimer(duk_context* ctx) {
    NativeScope scope(ctx);
    Frame* f = frameOf(ctx);
    int id = duk_to_int(ctx, 0);
    if (f) {
      // An unknown id is ignored, as for a one-shot timer that has already fired and been removed.
      auto it = f->timers.find(id);
      if (it != f->timers.end()) {
        if (it->second) it->second->invalidate();
        f->timers.erase(it);
      }
    }
    return 0;
  }
  // Sends a request for the page and blocks until the answer is in. The result is a JSON string
  // with status, body and headers; status 0 stands for no answer, including a refused request.
  static duk_ret_t nXhr(duk_context* ctx) {
    NativeScope scope(ctx);
    Impl* impl = implOf(ctx);
    Frame* f = frameOf(ctx);
    std::string method = duk_safe_to_string(ctx, 0);
    std::string url = duk_safe_to_string(ctx, 1);
    duk_size_t blen = 0;
    const char* b = duk_safe_to_lstring(ctx, 2, &blen);
    std::string body(b, blen);
    // A relative address is resolved against the page first, so the origin check below sees the
    // full one.
    URLRequest req(f ? resolveURL(f->url, url) : url);
    req.method = method.empty() ? "GET" : method;
    req.body = body;
    req.timeoutInterval = 10;
    // Request headers come as a JSON object.
    duk_dup(ctx, 3);
    // Decoding throws on malformed JSON, so it runs protected; in that case the request goes out
    // without the page's headers.
    if (duk_safe_call(
            ctx, [](duk_context* c, void*) -> duk_ret_t { duk_json_decode(c, -1); return 1; }, nullptr, 1, 1) ==
            DUK_EXEC_SUCCESS &&
        duk_is_object(ctx, -1)) {
      duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
      while (duk_next(ctx, -1, 1)) {
        req.setHeader(duk_safe_to_string(ctx, -2), duk_safe_to_string(ctx, -1));
        // duk_next pushed a key and its value; both must go before the next round, which expects
        // the enumerator on top.
        duk_pop_2(ctx);
      }
      duk_pop(ctx);
    }
    duk_pop(ctx);
    // Same origin only, at every hop: a page reads answers of its own site, and a
    // redirect to another origin ends the request unsent (status 0).
    SyncResult r;
    std::string pageURL = f ? f->url : std::string();
    if (!sameOrigin(pageURL, req.url)) {
      if (impl) impl->log("request refused (not the page's origin): " + req.url.substr(0, 200));
    } else {
      r = sendSynchronousRequest(req, [impl, pageURL](const URLRequest& next) {
        if (sameOrigin(pageURL, next.url)) return true;
        if (impl) impl->log("request redirect refused (not the page's origin): " + next.url.substr(0, 200));
        return false;
      });
      // An oversized answer is thrown away whole, so the page sees status 0 rather than part of a
      // body.
      if (r.data.size() > kMaxDocumentBytes) {
        r = SyncResult{};
        if (impl) impl->log("answer too large for the page: " + req.url);
      }
    }
    // The wait for the answer does not count against the script's time.
    if (f && impl && f->budget.armed) f->budget.deadline = std::chrono::steady_clock::now() + impl->scriptTimeout;
    duk_push_object(ctx);
    duk_push_int(ctx, r.response ? r.response->statusCode : 0);
    duk_put_prop_string(ctx, -2, "status");
    duk_push_lstring(ctx, r.data.data(), r.data.size());
    duk_put_prop_string(ctx, -2, "body");
    std::string headers;
    if (r.response) {
      for (const auto& [k, v] : r.response->headers) headers += k + ": " + v + "\r\n";
    }
    duk_push_lstring(ctx, headers.data(), headers.size());
    duk_put_prop_string(ctx, -2, "headers");
    // Replaces the object on top of the stack with its JSON text, which becomes the native's
    // return value.
    duk_json_encode(ctx, -1);
    return 1;
  }

  // Builds the frame's script world in a fixed order: heap, stash entries, prelude, then the
  // prelude's set-up function, whose result is kept as the hooks. f.doc must be scanned
  // beforehand, because its elements and title are passed in here. When the prelude fails, the
  // error is logged and the heap remains without hooks.
  void setupContext(Frame& f) {
    f.budget.limit = memoryLimit;
    f.ctx = duk_create_heap(budgetAlloc, budgetRealloc, budgetFree, &f.budget, &Impl::fatal);
    if (!f.ctx) {
      log("script engine could not start");
      return;
    }
    duk_context* ctx = f.ctx;
    duk_push_heap_stash(ctx);
    // Stored before the prelude runs, because the natives find their view and frame through these
    // two entries.
    duk_push_pointer(ctx, this);
    duk_put_prop_string(ctx, -2, "impl");
    duk_push_number(ctx, static_cast<double>(f.id));
    duk_put_prop_string(ctx, -2, "frame");
    duk_pop(ctx);

    Entry entry(f, scriptTimeout);
    duk_push_string(ctx, "dom");
    if (duk_pcompile_string_filename(ctx, DUK_COMPILE_EVAL, webdetail::kDomPrelude) != 0 ||
        duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
      log("script error (dom): " + errorText(ctx, -1));
      duk_pop(ctx);
      return;
    }
    // The prelude evaluates to its set-up function: call it.
    duk_push_global_object(ctx);
    // The set-up function receives four arguments, pushed in this order: the global object, the
    // natives, the element array and the title. The count in the call below must match.
    duk_push_object(ctx);
    const duk_function_list_entry natives[] = {
        {"log", nLog, 1},
        {"href", nHref, 0},
        {"userAgent", nUserAgent, 0},
        {"navigate", nNavigate, DUK_VARARGS},
        {"frameNavigate", nFrameNavigate, 2},
        {"getCookie", nGetCookie, 0},
        {"setCookie", nSetCookie, 1},
        {"setTimer", nSetTimer, 3},
        {"clearTimer", nClearTimer, 1},
        {"xhr", nXhr, 4},
        {nullptr, nullptr, 0},
    };
    duk_put_function_list(ctx, -1, natives);
    duk_push_array(ctx);
    // Array positions equal positions in doc.elements; nFrameNavigate relies on this when it gets
    // an index back.
    for (size_t i = 0; i < f.doc.elements.size(); ++i) {
      const auto& e = f.doc.elements[i];
      duk_push_object(ctx);
      duk_push_lstring(ctx, e.tag.data(), e.tag.size());
      duk_put_prop_string(ctx, -2, "tag");
      duk_push_lstring(ctx, e.id.data(), e.id.size());
      duk_put_prop_string(ctx, -2, "id");
      duk_push_lstring(ctx, e.text.data(), e.text.size());
      duk_put_prop_string(ctx, -2, "text");
      duk_push_object(ctx);
      for (const auto& [k, v] : e.attributes) {
        duk_push_lstring(ctx, v.data(), v.size());
        duk_put_prop_lstring(ctx, -2, k.data(), k.size());
      }
      duk_put_prop_string(ctx, -2, "attributes");
      duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    }
    duk_push_lstring(ctx, f.doc.title.data(), f.doc.title.size());
    if (duk_pcall(ctx, 4) != DUK_EXEC_SUCCESS) {
      log("script error (dom): " + errorText(ctx, -1));
      duk_pop(ctx);
      return;
    }
    duk_push_heap_stash(ctx);
    // The set-up result lies under the stash just pushed. Swapping puts it on top, where
    // duk_put_prop_string takes its value from.
    duk_swap_top(ctx, -2);
    duk_put_prop_string(ctx, -2, "hooks");
    duk_pop(ctx);
    if (f.parentId != 0) {
      // window.parent and window.top of a sub-frame: a plain marker object.
      duk_push_global_object(ctx);
      duk_push_object(ctx);
      duk_put_prop_string(ctx, -2, "parent");
      duk_pop(ctx);
    }
  }

  // Schedules a timer under the id the prelude chose and replaces an earlier one with that id.
  // Such a replacement is accepted even at the limit, since the number of timers does not grow.
  void addTimer(Frame& f, int id, long long ms, bool repeat) {
    if (f.timers.size() >= kMaxTimersPerFrame && !f.timers.count(id)) {
      log("timer refused (too many timers): " + f.url);
      return;
    }
    std::weak_ptr<bool> token = alive;
    uint64_t frameId = f.id;
    Impl* self = this;
    // The callback holds the frame's id, not its address, because the page may have been replaced
    // before the timer fires.
    auto timer = MainLoop::main().scheduleTimer(std::chrono::milliseconds(ms), repeat, [token, self, frameId, id](Timer&) {
      if (!token.lock()) return;
      Frame* fr = self->find(frameId);
      if (!fr) return;
      // The page may have cleared this id in the meantime, in which case nothing is fired.
      if (fr->timers.find(id) == fr->timers.end()) return;
      self->callHook(*fr, "fire", [id](duk_context* c) -> duk_idx_t {
        duk_push_int(c, id);
        return 1;
      });
      // One-shot timers are done; the hook already forgot them.
      Frame* after = self->find(frameId);
      if (after) {
        auto it = after->timers.find(id);
        // The frame and timer are looked up afresh because the hook ran page code. A repeating
        // timer is still valid here and stays; so does a new one the hook set under the same id.
        if (it != after->timers.end() && it->second && !it->second->isValid()) after->timers.erase(it);
      }
    });
    // The old timer has to be stopped before its map entry is overwritten, or it would go on
    // firing under the same id.
    auto old = f.timers.find(id);
    if (old != f.timers.end() && old->second) old->second->invalidate();
    f.timers[id] = timer;
  }

  // ---- navigation ------------------------------------------------------------

  bool check(const URLRequest& req, NavigationType type, bool mainFrame, const std::string& initiator) {
    // Asks the delegate whether a load may start and records the answer, refusals included;
    // without a delegate it is allowed. The delegate may destroy the view, which is why the token
    // is tested before a member is touched again. A full log drops the record but does not change
    // the answer.
    bool allowed = true;
    std::weak_ptr<bool> token = alive;
    if (delegate) allowed = delegate->shouldStartLoad(*view, req, type, initiator);
    if (!token.lock()) return false;
    NavigationRecord rec;
    rec.url = req.url;
    rec.initiator = initiator;
    rec.type = type;
    rec.mainFrame = mainFrame;
    rec.allowed = allowed;
    size_t bytes = rec.url.size() + rec.initiator.size();
    if (navigation.size() < kMaxNavigationLog && navigationBytes + bytes <= kMaxLogBytes) {
      navigationBytes += bytes;
      navigation.push_back(std::move(rec));
    }
    return allowed;
  }

  void scriptNavigate(Frame& f, const std::string& target, NavigationType type) {
    // Takes what follows the first colon and decodes it: "javascript:a%20b" runs "a b".
    if (isJavaScriptURL(target)) {
      // Runs in the page itself; it is no load, so no check.
      run(f, percentDecode(std::string_view(target).substr(target.find(':') + 1)), "javascript:", nullptr);
      return;
    }
    URLRequest req(resolveURL(f.url, target));
    bool isMain = f.parentId == 0;
    if (!check(req, type, isMain, f.url)) return;
    // The decision is made now, but the load starts later, when the frame may be gone; hence the
    // id and not the reference.
    uint64_t frameId = f.id;
    // Never replace a document from inside its own script: start on the loop.
    later([req, frameId, isMain](Impl& m) {
      if (isMain) {
        m.beginMainLoad(req);
      } else if (Frame* fr = m.find(frameId)) {
        m.restartFrame(*fr, req);
      }
    });
  }

  void iframeNavigate(Frame& parent, long element, const std::string& target) {
    URLRequest req(resolveURL(parent.url, target));
    if (isBlank(req.url)) return;
    if (!check(req, NavigationType::Other, false, parent.url)) return;
    uint64_t parentId = parent.id;
    later([req, parentId, element](Impl& m) {
      Frame* p = m.find(parentId);
      if (!p) return;
      // An iframe that already has a frame gets that one reloaded; otherwise a new one is started.
      // The false leaves the parent's pendingChildren unchanged, since this navigation is not part
      // of the parent's own load.
      for (auto& fr : m.frames) {
        if (fr->parentId == parentId && fr->parentElement == element) {
          m.restartFrame(*fr, req);
          return;
        }
      }
      m.startChild(*p, element, req, false);
    });
  }

  // Stops every load in progress; each loading frame fails with -999.
  void stopAll() {
    // Ends all loads first and tells the delegate afterwards. The delegate may start a new load or
    // destroy the view, and must not do so while the frames are being walked.
    std::vector<std::pair<std::string, bool>> stopped;  // url, was loading
    if (pendingMain) {
      if (pendingMain->connection) pendingMain->connection->cancel();
      stopped.emplace_back(pendingMain->request.url, pendingMain->loading);
      pendingMain.reset();
    }
    for (auto& f : frames) {
      if (!f->loading) continue;
      if (f->connection) f->connection->cancel();
      f->connection.reset();
      f->loading = false;
      stopped.emplace_back(f->request.url, true);
    }
    std::weak_ptr<bool> token = alive;
    for (const auto& [url, wasLoading] : stopped) {
      if (!wasLoading) continue;
      if (delegate) delegate->didFailLoad(*view, makeError(urlerr::Cancelled, "cancelled", url));
      if (!token.lock()) return;
    }
  }

  void beginMainLoad(const URLRequest& req) {
    // Other schemes (tel:, mailto:, ...) leave the page and its loads as they are.
    if (!isWebScheme(req.url) && !isBlank(req.url)) {
      handleOtherScheme(req);
      return;
    }
    std::weak_ptr<bool> token = alive;
    // The running loads end here, but the old page stays in frames with its scripts alive until
    // commit() replaces it. If the new load fails, that page is still there.
    stopAll();
    if (!token.lock()) return;
    request = req;
    auto f = std::make_unique<Frame>();
    f->id = nextFrameId++;
    f->request = req;
    pendingMain = std::move(f);
    startFetch(*pendingMain);
  }

  // Deals with addresses the view does not fetch: javascript: is logged and dropped, others go to
  // the external handler, and without one the delegate gets a failure, posted to the loop so that
  // it does not arrive inside the caller.
  void handleOtherScheme(const URLRequest& req) {
    if (isJavaScriptURL(req.url)) {
      log("javascript URL not loaded: " + req.url.substr(0, 200));
      return;
    }
    if (externalHandler) {
      // A copy, so that the handler can be exchanged while it runs.
      auto h = externalHandler;
      h(req.url);
      return;
    }
    NetError e = makeError(urlerr::UnsupportedURL, "unsupported URL", req.url);
    later([e](Impl& m) {
      if (m.delegate) m.delegate->didFailLoad(*m.view, e);
    });
  }

  void startChild(Frame& parent, long element, const URLRequest& req, bool countForParent) {
    // A parent at depth 5 would give a child of depth 6, which is over the limit. Refused frames
    // are logged and nothing is started.
    if (frames.size() >= kMaxFrames || parent.depth + 1 > kMaxFrameDepth) {
      log("frame not loaded (too many frames): " + req.url);
      return;
    }
    if (!isWebScheme(req.url)) {
      handleOtherScheme(req);
      return;
    }
    auto f = std::make_unique<Frame>();
    f->id = nextFrameId++;
    f->parentId = parent.id;
    f->parentElement = element;
    f->depth = parent.depth + 1;
    f->request = req;
    // Growing the vector moves the unique_ptrs but not the frames, so this reference and the
    // caller's parent reference stay valid.
    Frame& ref = *f;
    frames.push_back(std::move(f));
    if (countForParent) ++parent.pendingChildren;
    startFetch(ref);
  }

  void removeDescendants(uint64_t id) {
    std::vector<uint64_t> kill{id};
    // The list grows while it is walked, so grandchildren are found too; an index is used because
    // push_back may move the storage. With frames 2, 3 in 2 and 4 in 3, starting at 2 gives {2, 3,
    // 4}, and then 3 and 4 are erased while 2 itself stays.
    for (size_t k = 0; k < kill.size(); ++k) {
      for (auto& f : frames) {
        if (f->parentId == kill[k]) kill.push_back(f->id);
      }
    }
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [&](const std::unique_ptr<Frame>& f) {
                                  return f->id != id && std::find(kill.begin(), kill.end(), f->id) != kill.end();
                                }),
                 frames.end());
  }

  // Loads a new document into an existing sub-frame, which keeps its id, parent and element. It
  // destroys the script heap, so it must not be called while a script of this frame runs; the
  // navigation methods reach it through later(). The main frame takes the pendingMain route
  // instead.
  void restartFrame(Frame& f, const URLRequest& req) {
    if (f.parentId == 0) {
      beginMainLoad(req);
      return;
    }
    if (!isWebScheme(req.url)) {
      handleOtherScheme(req);
      return;
    }
    removeDescendants(f.id);
    if (f.connection) f.connection->cancel();
    f.connection.reset();
    // Timers are stopped before the heap goes, because their callbacks would call into it.
    for (auto& [id, t] : f.timers) {
      if (t) t->invalidate();
    }
    f.timers.clear();
    if (f.ctx) duk_destroy_heap(f.ctx);
    f.ctx = nullptr;
    f.doc = {};
    f.committed = false;
    f.pendingChildren = 0;
    f.nextScript = 0;
    f.request = req;
    startFetch(f);
  }

  void startFetch(Frame& f) {
    f.loading = true;
    uint64_t id = f.id;
    std::weak_ptr<bool> token = alive;
    if (delegate) delegate->didStartLoad(*view);
    if (!token.lock()) return;
    // The delegate may have stopped or replaced this load during didStartLoad, so the frame is
    // looked up again before a connection is opened.
    Frame* fr = find(id);
    if (!fr || !fr->loading) return;
    // A blank page needs no connection, but it is still committed from the loop, so the caller
    // returns first, as with a real fetch.
    if (isBlank(fr->request.url)) {
      later([id](Impl& m) {
        if (Frame* x = m.find(id)) m.commit(*x, URLResponse{"about:blank", 200, {}}, std::string());
      });
      return;
    }
    fr->fetcher = std::make_unique<Fetcher>();
    fr->fetcher->onDone = [this, id](const URLResponse& r, std::string body) {
      if (Frame* x = find(id)) {
        x->connection.reset();
        commit(*x, r, std::move(body));
      }
    };
    fr->fetcher->onFail = [this, id](const NetError& e) {
      if (Frame* x = find(id)) {
        x->connection.reset();
        failFrame(*x, e);
      }
    };
    // Judges each redirect of a document like a new navigation, with the redirecting address as
    // initiator. Returning false makes the fetcher refuse the next request.
    fr->fetcher->onRedirect = [this, id](const URLRequest& next, const std::string& from) {
      Frame* x = find(id);
      if (!x || !x->loading) return false;
      std::weak_ptr<bool> alive = this->alive;
      bool allowed = check(next, NavigationType::Other, x->parentId == 0, from);
      if (!alive.lock()) return false;
      if (allowed) return true;
      // Refused: the load ends quietly, as a refused navigation does.
      if ((x = find(id)) && x->loading) {
        if (x->connection) x->connection->cancel();
        x->loading = false;
        // Read before the reset below, which can destroy the frame x points to. The delegate gets
        // no failure call, but a waiting parent is still told, or its load would not finish.
        uint64_t parentId = x->parentId;
        if (pendingMain && pendingMain->id == id) pendingMain.reset();  // this fetcher goes with it
        if (parentId != 0) childDone(parentId);
      }
      return false;
    };
    // The connection gets a raw pointer, so the frame has to keep the fetcher for as long as the
    // connection can call it.
    fr->connection = URLConnection::start(fr->request, fr->fetcher.get());
  }

  void failFrame(Frame& f, const NetError& e) {
    f.loading = false;
    // Copied first because the delegate call below may destroy the frame behind f.
    uint64_t id = f.id, parentId = f.parentId;
    bool pending = pendingMain && pendingMain->id == id;
    std::weak_ptr<bool> token = alive;
    if (delegate) delegate->didFailLoad(*view, e);
    if (!token.lock()) return;
    // The id is compared again because the delegate may have begun another main load. The failed
    // frame is removed on the loop: this code can be running inside a callback of the fetcher that
    // frame owns.
    if (pending && pendingMain && pendingMain->id == id) {
      later([id](Impl& m) {
        if (m.pendingMain && m.pendingMain->id == id) m.pendingMain.reset();
      });
    }
    if (parentId != 0) childDone(parentId);
  }

  void childDone(uint64_t parentId) {
    Frame* p = find(parentId);
    if (!p || !p->loading) return;
    if (p->pendingChildren > 0) --p->pendingChildren;
    // The parent finishes once no sub-frame is pending, its scripts are done and it is committed.
    // A parent that has already finished returned above, so a sub-frame reloaded later does not
    // finish it twice.
    if (p->pendingChildren == 0 && p->nextScript >= p->doc.scripts.size() && p->committed) finishFrame(*p);
  }

  // Turns a received body into a running document: makes it the current page if it is the pending
  // one, scans it, builds the context and starts the scripts. It puts itself off to the loop while
  // a script is running whose heap or page it would replace.
  void commit(Frame& f, const URLResponse& response, std::string body) {
    if (f.jsDepth > 0) {
      // Inside a script of this frame: commit on the loop.
      uint64_t id = f.id;
      later([id, response, body = std::move(body)](Impl& m) mutable {
        if (Frame* x = m.find(id)) m.commit(*x, response, std::move(body));
      });
      return;
    }
    // Swapping the main page destroys the frames of the old one, and a heap must not be destroyed
    // beneath its own running script. This covers sub-frames as well as the old main frame.
    bool inScript = std::any_of(frames.begin(), frames.end(), [](const auto& x) { return x->jsDepth > 0; });
    if (inScript && pendingMain && pendingMain.get() == &f) {
      // A script of the old page is still running: replace the page on the loop.
      uint64_t id = f.id;
      later([id, response, body = std::move(body)](Impl& m) mutable {
        if (Frame* x = m.find(id)) m.commit(*x, response, std::move(body));
      });
      return;
    }
    if (pendingMain && pendingMain.get() == &f) {
      // The new main document replaces the old page and all its frames.
      std::unique_ptr<Frame> next = std::move(pendingMain);
      // The new frame was moved out of pendingMain first, so clearing the list ends just the old
      // page. f stays valid, because moving the unique_ptr does not move the frame.
      frames.clear();
      frames.push_back(std::move(next));
    }
    Frame& fr = *find(f.id);
    // The address that answered becomes the page's own, so after a redirect relative links and
    // origin checks go by the final one.
    fr.url = response.url.empty() ? fr.request.url : response.url;
    fr.doc = html::scan(body);
    if (fr.doc.truncated) log("page truncated: " + fr.url);
    fr.committed = true;
    fr.fetcher.reset();
    setupContext(fr);
    fr.nextScript = 0;
    runScripts(fr.id);
  }

  // Runs the page's scripts in document order and can be entered again: nextScript remembers the
  // position, and the loop returns while an external script is being fetched. After the last one
  // it calls the "ready" hook and starts the sub-frames.
  void runScripts(uint64_t id) {
    while (true) {
      Frame* f = find(id);
      if (!f || !f->loading) return;
      if (f->nextScript >= f->doc.scripts.size()) break;
      const html::Script& s = f->doc.scripts[f->nextScript];
      if (s.external) {
        URLRequest req(resolveURL(f->url, s.src));
        if (!isWebScheme(req.url)) {
          log("script not loaded: " + req.url);
          ++f->nextScript;
          continue;
        }
        auto fetcher = std::make_unique<Fetcher>();
        std::string src = req.url;
        fetcher->onDone = [this, id, src](const URLResponse& r, std::string code) {
          Frame* x = find(id);
          if (!x) return;
          x->connection.reset();
          if (r.statusCode >= 200 && r.statusCode < 300) {
            run(*x, code, src, nullptr);
          } else {
            log("script not loaded (" + std::to_string(r.statusCode) + "): " + src);
          }
          // Failed or not, the script counts as handled and the page goes on. The next step is
          // posted, because runScripts() may replace f->fetcher, the object whose callback is
          // still running here.
          if ((x = find(id))) ++x->nextScript;
          later([id](Impl& m) { m.runScripts(id); });
        };
        fetcher->onFail = [this, id, src](const NetError& e) {
          Frame* x = find(id);
          if (!x) return;
          x->connection.reset();
          log("script not loaded (" + std::to_string(e.code) + "): " + src);
          ++x->nextScript;
          later([id](Impl& m) { m.runScripts(id); });
        };
        f->fetcher = std::move(fetcher);
        f->connection = URLConnection::start(req, f->fetcher.get());
        return;  // continues when the script has arrived
      }
      // f is not used after run(), since page code can reach the delegate; the loop looks the
      // frame up again. The copies keep code and name independent of the frame.
      std::string code = s.code;
      std::string where = f->url;
      ++f->nextScript;
      run(*f, code, where, nullptr);
    }
    Frame* f = find(id);
    if (!f || !f->loading) return;
    callHook(*f, "ready");
    f = find(id);
    if (!f || !f->loading) return;
    // Sub-frames, each through the navigation check.
    std::vector<std::pair<long, URLRequest>> children;
    // The list is copied out first because check() calls the delegate for each entry, and that may
    // end this frame while its document is being read. Iframes without a src or with a blank one
    // get no frame.
    for (size_t idx : f->doc.iframes) {
      const auto& e = f->doc.elements[idx];
      auto src = e.attributes.find("src");
      if (src == e.attributes.end()) continue;
      URLRequest req(resolveURL(f->url, src->second));
      if (isBlank(req.url)) continue;
      children.emplace_back(static_cast<long>(idx), req);
    }
    f->pendingChildren = 0;
    std::weak_ptr<bool> token = alive;
    std::string parentURL = f->url;
    for (auto& [idx, req] : children) {
      if (!check(req, NavigationType::Other, false, parentURL)) continue;
      Frame* p = find(id);
      if (!p || !p->loading) return;
      ++p->pendingChildren;
      startChild(*p, idx, req, false);
      if (!token.lock()) return;
    }
    f = find(id);
    // With no sub-frame to wait for, the page finishes now; otherwise childDone() does it when the
    // count reaches 0.
    if (f && f->loading && f->pendingChildren == 0) finishFrame(*f);
  }

  // Fires the page's load event, reports to the delegate and then tells the parent, so a sub-frame
  // completes before the page that waits for it. didFinishLoad is therefore called per frame, not
  // once per page.
  void finishFrame(Frame& f) {
    uint64_t id = f.id, parentId = f.parentId;
    callHook(f, "load");
    Frame* fr = find(id);
    // The load hook runs page code, which may have led to the load being stopped; then no finish
    // is reported.
    if (!fr || !fr->loading) return;
    fr->loading = false;
    std::weak_ptr<bool> token = alive;
    if (delegate) delegate->didFinishLoad(*view);
    if (!token.lock()) return;
    if (parentId != 0) childDone(parentId);
  }
};

WebView::WebView() : impl_(std::make_unique<Impl>()) { impl_->view = this; }
WebView::WebView(Rect frame) : WebView() { impl_->frameRect = frame; }
WebView::~WebView() {
  *impl_->alive = false;
  // Expires the tokens before the frames are destroyed, so a callback that comes during or after
  // the teardown sees that the view is gone.
  impl_->alive.reset();
  impl_->pendingMain.reset();
  impl_->frames.clear();
}

void WebView::setDelegate(WebViewDelegate* delegate) { impl_->delegate = delegate; }
WebViewDelegate* WebView::delegate() const { return impl_->delegate; }

// The empty initiator marks a load asked for by the application, not by a page. A refusal leaves
// the current page and its loads untouched.
void WebView::loadRequest(const URLRequest& request) {
  assertMainThread("WebView::loadRequest");
  if (!impl_->check(request, NavigationType::Other, true, std::string())) return;
  impl_->beginMainLoad(request);
}

// Shows given markup without a fetch or a navigation check. The frame takes the usual way through
// pendingMain and commit(), so the old page remains until the loop runs. The base address becomes
// the page's URL, against which its relative links are resolved.
void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  assertMainThread("WebView::loadHTMLString");
  std::weak_ptr<bool> token = impl_->alive;
  impl_->stopAll();
  if (!token.lock()) return;
  std::string base = baseURL.empty() ? "about:blank" : baseURL;
  auto f = std::make_unique<Frame>();
  f->id = impl_->nextFrameId++;
  f->request = URLRequest(base);
  f->loading = true;
  uint64_t id = f->id;
  impl_->pendingMain = std::move(f);
  // reload() will therefore ask for the base address, not show this markup again.
  impl_->request = URLRequest(base);
  if (impl_->delegate) impl_->delegate->didStartLoad(*this);
  if (!token.lock()) return;
  impl_->later([id, base, html](Impl& m) {
    if (Frame* x = m.find(id)) m.commit(*x, URLResponse{base, 200, {}}, html);
  });
}

void WebView::stopLoading() {
  assertMainThread("WebView::stopLoading");
  impl_->stopAll();
}

void WebView::reload() {
  // Without an earlier load there is nothing to repeat, and the call does nothing.
  if (impl_->request) {
    URLRequest r = *impl_->request;
    if (!impl_->check(r, NavigationType::Reload, true, std::string())) return;
    impl_->beginMainLoad(r);
  }
}

bool WebView::isLoading() const {
  // A new main page counts as loading until it is committed; after that its own loading flag and
  // those of its sub-frames decide.
  if (impl_->pendingMain) return true;
  for (const auto& f : impl_->frames) {
    if (f->loading) return true;
  }
  return false;
}

// Runs a script in the current main page, which is still the old one while a new load is pending,
// and keeps script, result and error in the journal. A failed script returns an empty string; the
// record's ok flag tells it from an empty result.
std::string WebView::evaluateJavaScript(const std::string& script) {
  assertMainThread("WebView::evaluateJavaScript");
  Frame* f = impl_->mainFrame();
  std::weak_ptr<bool> token = impl_->alive;
  std::string error;
  auto result = impl_->run(*f, script, "evaluateJavaScript", &error);
  // The script may have led the delegate to destroy the view; the journal is gone then, and just
  // the local result can be returned.
  if (!token.lock()) return result.value_or("");
  ScriptRecord rec;
  rec.script = script;
  rec.result = result.value_or("");
  rec.ok = result.has_value();
  rec.error = error;
  size_t bytes = rec.script.size() + rec.result.size() + rec.error.size();
  if (impl_->journal.size() < kMaxJournal && impl_->journalBytes + bytes <= kMaxLogBytes) {
    impl_->journalBytes += bytes;
    impl_->journal.push_back(rec);
  }
  return rec.result;
}

bool WebView::isPageFunction(const std::string& dottedPath) {
  assertMainThread("WebView::isPageFunction");
  return impl_->isPageFunction(*impl_->mainFrame(), dottedPath);
}

std::string WebView::evaluateInFrame(size_t frameIndex, const std::string& script) {
  impl_->ensureMainFrame();
  // Index 0 is the main frame, and positions match frameURLs(). An index out of range gives an
  // empty string, and unlike evaluateJavaScript() nothing goes into the journal.
  if (frameIndex >= impl_->frames.size()) return {};
  auto r = impl_->run(*impl_->frames[frameIndex], script, "evaluateInFrame", nullptr);
  return r.value_or("");
}

std::optional<URLRequest> WebView::request() const { return impl_->request; }

std::string WebView::mainDocumentURL() const {
  if (impl_->frames.empty()) return {};
  const std::string& u = impl_->frames[0]->url;
  return u == "about:blank" && !impl_->frames[0]->request.url.empty() ? impl_->frames[0]->request.url : u;
}

std::string WebView::title() const {
  if (impl_->frames.empty()) return {};
  Frame& f = *impl_->frames[0];
  // Scripts may have changed the title, so the page itself is asked; the scanned title serves when
  // there is no engine.
  if (!f.ctx) return f.doc.title;
  auto r = impl_->run(f, "document.title", "title", nullptr);
  return r.value_or("");
}

void WebView::setFrame(Rect frame) { impl_->frameRect = frame; }
Rect WebView::frame() const { return impl_->frameRect; }
void WebView::setScrollViewFrame(Rect frame) { impl_->scrollFrame = frame; }
Rect WebView::scrollViewFrame() const { return impl_->scrollFrame; }
void WebView::setScalesPageToFit(bool on) { impl_->scales = on; }
bool WebView::scalesPageToFit() const { return impl_->scales; }
void WebView::setBackgroundColor(Color color) { impl_->background = color; }
Color WebView::backgroundColor() const { return impl_->background; }
void WebView::setScrollViewBounces(bool on) { impl_->bounces = on; }
bool WebView::scrollViewBounces() const { return impl_->bounces; }
void WebView::setHackishlyHidesInputAccessoryView(bool on) { impl_->hidesAccessory = on; }
bool WebView::hackishlyHidesInputAccessoryView() const { return impl_->hidesAccessory; }
void WebView::addLongPressRecognizer(double minimumPressSeconds, std::function<void()> action) {
  impl_->longPress.emplace_back(minimumPressSeconds, std::move(action));
}
size_t WebView::longPressRecognizerCount() const { return impl_->longPress.size(); }
void WebView::setExternalURLHandler(std::function<void(const std::string&)> handler) {
  impl_->externalHandler = std::move(handler);
}
void WebView::setScriptTimeout(std::chrono::milliseconds limit) {
  // Zero or a negative limit becomes 1 ms, so scripts keep a time bound.
  impl_->scriptTimeout = limit.count() > 0 ? limit : std::chrono::milliseconds(1);
}

void WebView::setScriptMemoryLimit(size_t bytes) {
  // New frames take this value in setupContext(); the loop below also applies it to the ones that
  // exist. Memory already held is not given back, but further growth by page code is refused while
  // the heap is over the limit.
  impl_->memoryLimit = bytes;
  if (impl_->pendingMain) impl_->pendingMain->budget.limit = bytes;
  for (auto& f : impl_->frames) f->budget.limit = bytes;
}

const std::vector<ScriptRecord>& WebView::journal() const { return impl_->journal; }
void WebView::clearJournal() {
  impl_->journal.clear();
  impl_->journalBytes = 0;
}
const std::vector<NavigationRecord>& WebView::navigationLog() const { return impl_->navigation; }
const std::vector<std::string>& WebView::consoleLog() const { return impl_->console; }

size_t WebView::frameCount() const {
  // Creates the blank page if there is none, so the count is at least 1. A main load not yet
  // committed is not included.
  impl_->ensureMainFrame();
  return impl_->frames.size();
}

std::vector<std::string> WebView::frameURLs() const {
  impl_->ensureMainFrame();
  std::vector<std::string> out;
  // A frame still loading its document has no address of its own yet, so the requested one is
  // listed.
  for (const auto& f : impl_->frames) out.push_back(f->committed ? f->url : f->request.url);
  return out;
}

}  // namespace plat
