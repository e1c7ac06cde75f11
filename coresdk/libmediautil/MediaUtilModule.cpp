// Start, release, callbacks, control and the log of the media util module.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/CodecContext.h"
#include "coresdk/libmediautil/CodecRegistry.h"
#include "coresdk/libmediautil/GlobalManager.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

// Ties the media util module's life cycle, control codes and log together. Texts from mediaUtilLog
// and, while the hook is on, from FFmpeg meet in Deliver, which hands them to the log callback.
// The callbacks and the initialised flag share one mutex in State(), released before callbacks or
// other modules are called. DOMU_Init has to come before DOMU_Release, and a static object
// brackets both with process-wide set-up and teardown.
constexpr uint32_t kMajorVersion = 6;
constexpr uint32_t kMinorVersion = 1;
constexpr const char* kBuildDate = "Jun  2 2016";
constexpr const char* kBuildTime = "14:39:13";

struct Callback {
  DOMU_NotifyCallback fn = nullptr;
  void* user = nullptr;
};

struct ModuleState {
  std::mutex mutex;
  bool initialised = false;
  uint32_t flags = 0;
  Callback log;
  Callback notify;  // kept for the caller; this module does not call it
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

// The callback is copied under the lock and called after its release, so it may itself log or
// replace the callback without blocking on this non-recursive mutex. A text already under way can
// still reach the callback just replaced.
void Deliver(const char* text) {
  Callback cb;
  {
    ModuleState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    cb = s.log;
  }
  if (cb.fn) cb.fn(1, 0, 0, text, cb.user);
}

void ffmpegLogCallback(void* avcl, int level, const char* fmt, va_list vl) {
  // FFmpeg filters by level inside its default callback, so a replacement has to compare with
  // av_log_get_level() itself. Higher numbers mean less severe messages.
  if (level == AV_LOG_WARNING || level > av_log_get_level()) return;
  char line[1024];
  int printPrefix = 1;
  va_list copy;
  va_copy(copy, vl);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &printPrefix);
  va_end(copy);
  Deliver(line);
}

// Process-wide set-up before any entry runs; torn down at exit: objects,
// then open contexts, then the codec list and its libraries.
struct ProcessSetup {
  ProcessSetup() {
    CGlobalManager::Instance().ReleaseAll();
    closeAllCodecContexts();
    freeCodecList();
    // Completes the function-local state before this constructor ends, so it is destroyed after
    // ~ProcessSetup and the teardown can still log.
    State();
    avformat_network_init();
  }
  ~ProcessSetup() {
    CGlobalManager::Instance().ReleaseAll();
    closeAllCodecContexts();
    freeCodecList();
    avformat_network_deinit();
  }
};

ProcessSetup g_processSetup;

}  // namespace

void mediaUtilLog(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Deliver(text);
}

// The FFmpeg callback is process-wide; switching off installs FFmpeg's default, not whatever was
// set before the hook.
void setFFmpegLogHook(bool on) { av_log_set_callback(on ? ffmpegLogCallback : av_log_default_callback); }

void setMediaUtilLogCallback(DOMU_NotifyCallback callback, void* userData) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.log = {callback, userData};
}

void setMediaUtilCallback(DOMU_NotifyCallback callback, void* userData) {
  ModuleState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.notify = {callback, userData};
}

int32_t DOMU_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* buildText, uint32_t size) {
  if (major) *major = kMajorVersion;
  if (minor) *minor = kMinorVersion;
  if (buildText && size > 0) std::snprintf(buildText, size, "%s %s", kBuildDate, kBuildTime);
  return DOMU_OK;
}

int32_t DOMU_Init(uint32_t flags) {
  {
    ModuleState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A repeated call succeeds but changes nothing: its flags are ignored until a release.
    if (s.initialised) return DOMU_OK;
    s.initialised = true;
    s.flags = flags;
  }
  // From here on the mutex is free, because Deliver takes the same one and a log line from these
  // steps would otherwise block.
  setCodecContextInitFlags(flags);
  RegisterBuiltinCodecs();
  if (flags & DOMU_INIT_FFMPEG_LOG) setFFmpegLogHook(true);
  return DOMU_OK;
}

int32_t DOMU_Release() {
  {
    ModuleState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.initialised) return DOMU_ERR_NOT_INITIALISED;
    // Cleared under the lock before the teardown, so of two competing calls one does the work and
    // the other gets DOMU_ERR_NOT_INITIALISED.
    s.initialised = false;
  }
  // Recorders and resamplers first (a recorder closes its own contexts), then
  // the remaining contexts, so that no plug-in state outlives the library
  // whose code it belongs to.
  CGlobalManager::Instance().ReleaseAll();
  closeAllCodecContexts();
  freeCodecList();
  // The log callback goes after the teardown, whose messages can therefore still arrive.
  setMediaUtilLogCallback(nullptr, nullptr);
  setMediaUtilCallback(nullptr, nullptr);
  return DOMU_OK;
}

int32_t DOMU_SetCallback(DOMU_NotifyCallback callback, void* userData) {
  setMediaUtilCallback(callback, userData);
  return DOMU_OK;
}

int32_t DOMU_SetLogCallback(DOMU_NotifyCallback callback, void* userData) {
  setMediaUtilLogCallback(callback, userData);
  return DOMU_OK;
}

namespace {

// The control call's length argument carries the codec id here. The buffer is set to 1 for yes and
// left untouched for no or for an unknown codec, with DOMU_OK in both cases, so the caller has to
// store 0 in it first.
int32_t QueryCapability(uint32_t kind, uint32_t capability, void* buffer, int32_t codecId) {
  if (!buffer) return DOMU_ERR_BAD_ARGUMENT;
  DOMU_CODEC_ENTRY entry;
  if (findCodec(kind, static_cast<uint32_t>(codecId), &entry) && (entry.dwFlags & capability)) {
    *static_cast<uint32_t*>(buffer) = 1;
  }
  return DOMU_OK;
}

}  // namespace

int32_t DOMU_MediaUtilControl(uint32_t code, void* buffer, int32_t length) {
  switch (code) {
    case DOMU_CONTROL_LOAD_CODEC_LIBRARY:
      return loadCodecLibrary(static_cast<const char*>(buffer));
    case DOMU_CONTROL_LIST_CODECS: {
      std::vector<std::string> lines;
      // Lines are collected first and logged afterwards, so the log callback does not run inside
      // the walk over the codec list.
      forEachCodec([&](const DOMU_CODEC_ENTRY& e) {
        char line[96];
        std::snprintf(line, sizeof(line), "Codec:%d(%s)", static_cast<int>(e.dwCodecId), e.szName);
        lines.emplace_back(line);
      });
      for (const std::string& line : lines) mediaUtilLog("%s", line.c_str());
      return DOMU_OK;
    }
    case DOMU_CONTROL_ENCODER_NV21_INPUT:
      return QueryCapability(DOMU_CODEC_VIDEO_ENCODER, DOMU_CODEC_CAP_NV21_INPUT, buffer, length);
    case DOMU_CONTROL_DECODER_CAP_A:
      return QueryCapability(DOMU_CODEC_VIDEO_DECODER, DOMU_CODEC_CAP_DECODER_A, buffer, length);
    case DOMU_CONTROL_DECODER_CAP_B:
      return QueryCapability(DOMU_CODEC_VIDEO_DECODER, DOMU_CODEC_CAP_DECODER_B, buffer, length);
    case DOMU_CONTROL_HARDWARE_ENCODER: {
      if (!buffer) return DOMU_ERR_BAD_ARGUMENT;
      uint32_t id = 0;
      bool found = false;
      forEachCodec([&](const DOMU_CODEC_ENTRY& e) {
        // Both bits must be set, so a hardware decoder does not match. The first match in list
        // order decides, and an id of 0 is reported as not supported.
        const uint32_t want = DOMU_CODEC_CAP_HARDWARE | DOMU_CODEC_VIDEO_ENCODER;
        if (!found && (e.dwFlags & want) == want) {
          found = true;
          id = e.dwCodecId;
        }
      });
      if (!found || id == 0) return DOMU_ERR_NOT_SUPPORTED;
      *static_cast<uint32_t*>(buffer) = id;
      return DOMU_OK;
    }
    case DOMU_CONTROL_FFMPEG_LOG:
      if (!buffer) return DOMU_ERR_BAD_ARGUMENT;
      setFFmpegLogHook(*static_cast<const uint32_t*>(buffer) != 0);
      return DOMU_OK;
    case DOMU_CONTROL_GET_DECODED_WIDTH:
    case DOMU_CONTROL_GET_DECODED_HEIGHT:
    case DOMU_CONTROL_GET_WIDTH:
    case DOMU_CONTROL_GET_HEIGHT:
    case DOMU_CONTROL_SET_WIDTH:
    case DOMU_CONTROL_SET_HEIGHT:
      return codecContextControl(code, buffer, length);
    default:
      return DOMU_ERR_NOT_SUPPORTED;
  }
}
