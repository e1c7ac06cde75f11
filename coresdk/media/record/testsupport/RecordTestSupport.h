// Test helpers of the record module: a virtual tick and local time, a fixed
// random number, a sink that keeps what it is given, a record-result catcher
// and signal measures.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/record/RecordSink.h"
#include "coresdk/media/record/StreamRecordHelper.h"

namespace rectest {

// GetTickCount returns VirtualTick::now while one lives.
struct VirtualTick {
  static inline std::atomic<uint32_t> now{1000};
  explicit VirtualTick(uint32_t start = 1000) {
    now = start;
    SetTickCountOverride(&Read);
  }
  ~VirtualTick() { SetTickCountOverride(nullptr); }
  static uint32_t Read() { return now.load(); }
  static void Advance(uint32_t ms) { now += ms; }
};

// GetLocalTime gives 2016-06-02 09:05:07.042 and names take random number 7
// while one lives.
struct FixedNameClock {
  FixedNameClock() {
    SetLocalTimeOverride(&Fill);
    SetRecordRandomOverride([] { return 7; });
  }
  ~FixedNameClock() {
    SetLocalTimeOverride(nullptr);
    SetRecordRandomOverride(nullptr);
  }
  static void Fill(SYSTEMTIME* st) {
    *st = SYSTEMTIME{2016, 6, 4, 2, 9, 5, 7, 42};
  }
};

struct SinkWrite {
  std::vector<uint8_t> data;
  uint32_t timeStamp = 0;
  uint32_t flags = 0;
};

// What a RecordingSink saw; shared with the test (the task owns the sink).
struct SinkLog {
  std::mutex mutex;
  int opens = 0;
  int closes = 0;
  bool failOpen = false;
  bool stream = false;
  bool keepData = true;  // false: writes are counted with their flags only
  AUDIO_STREAM_FORMAT audio;
  VIDEO_STREAM_FORMAT video;
  RECORD_INFO_BLOCK info{};
  std::string fileName = "recorded.mp4";
  std::vector<SinkWrite> writes;

  size_t Count(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const SinkWrite& w : writes) n += (w.flags == flags);
    return n;
  }
  std::vector<SinkWrite> Of(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<SinkWrite> out;
    for (const SinkWrite& w : writes) {
      if (w.flags == flags) out.push_back(w);
    }
    return out;
  }
};

class RecordingSink : public CRecordSinkBase {
 public:
  explicit RecordingSink(SinkLog* log) : log_(log) {}
  bool IsOpen() override { return open_; }
  std::string GetFileName() override { return log_->fileName; }
  int Open() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->opens;
    log_->audio = m_AudioFormat;
    log_->video = m_VideoFormat;
    log_->info = m_Info;
    if (log_->failOpen) return -1;
    open_ = true;
    return 0;
  }
  int Write(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    SinkWrite w;
    // Mixed audio blocks are kept whole; pictures too (tests keep them small).
    if (log_->keepData) w.data.assign(data, data + length);
    w.timeStamp = timeStamp;
    w.flags = flags;
    log_->writes.push_back(std::move(w));
    wrote_ = true;
    return 0;
  }
  int Close(char* fileName, uint32_t size, uint32_t* seconds) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->closes;
    open_ = false;
    *seconds = 2;
    if (wrote_) {
      std::snprintf(fileName, size, "%s", log_->fileName.c_str());
    } else if (size) {
      fileName[0] = '\0';
    }
    return 0;
  }

  static std::unique_ptr<CRecordSinkBase> Make(bool stream, void* user) {
    auto* log = static_cast<SinkLog*>(user);
    log->stream = stream;
    return std::make_unique<RecordingSink>(log);
  }

 private:
  SinkLog* log_;
  bool open_ = false;
  bool wrote_ = false;
};

struct RecordResult {
  uint32_t userId = 0, errorCode = 0, elapse = 0, flags = 0, param = 0;
  std::string fileName, text;
};

struct ResultCatcher {
  std::mutex mutex;
  std::vector<RecordResult> results;
  static void On(void* user, uint32_t userId, uint32_t errorCode, const char* fileName, uint32_t elapse,
                 uint32_t flags, uint32_t param, const char* text) {
    auto* self = static_cast<ResultCatcher*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->results.push_back({userId, errorCode, elapse, flags, param, fileName ? fileName : "", text ? text : ""});
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
};

// A solid I420 picture.
inline std::vector<uint8_t> Solid(int w, int h, uint8_t luma, uint8_t u = 128, uint8_t v = 128) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  std::memset(p.data(), luma, static_cast<size_t>(w) * h);
  std::memset(p.data() + static_cast<size_t>(w) * h, u, static_cast<size_t>(w) * h / 4);
  std::memset(p.data() + static_cast<size_t>(w) * h * 5 / 4, v, static_cast<size_t>(w) * h / 4);
  return p;
}

// A dark picture with a bright square of side s at (x, y).
inline std::vector<uint8_t> Marker(int w, int h, int x, int y, int s) {
  std::vector<uint8_t> p = Solid(w, h, 30);
  for (int r = y; r < y + s && r < h; ++r) std::memset(p.data() + static_cast<size_t>(r) * w + x, 230, s);
  return p;
}

// Mean luma of a rectangle of a luma plane of width w.
inline double MeanLuma(const std::vector<uint8_t>& luma, int w, int x, int y, int rw, int rh) {
  double s = 0;
  for (int r = y; r < y + rh; ++r) {
    for (int c = x; c < x + rw; ++c) s += luma[static_cast<size_t>(r) * w + c];
  }
  return s / (double(rw) * rh);
}

// One channel of interleaved stereo.
inline std::vector<int16_t> Channel(const std::vector<int16_t>& stereo, int which) {
  std::vector<int16_t> out(stereo.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + which];
  return out;
}

// The 16-bit samples of the sink's mixed audio blocks, in order.
inline std::vector<int16_t> MixedPcm(SinkLog& log) {
  std::vector<int16_t> out;
  for (const SinkWrite& w : log.Of(RECORD_SINK_RAW_AUDIO)) {
    const size_t n = w.data.size() / 2;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, w.data.data(), n * 2);
  }
  return out;
}

}  // namespace rectest
