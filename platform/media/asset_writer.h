// A movie writer for frames made by the application: a QuickTime file with one H.264
// video input fed with 32-bit ARGB pixel buffers (bytes A, R, G, B) from its own pool,
// frame times in milliseconds (time scale 1000). Status goes from unknown to writing at
// startWriting, then to completed or failed. Thread-safe: frames may be appended on
// another thread than the one that finishes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/media/asset.h"
#include "platform/media/capture.h"

namespace plat {

constexpr std::uint32_t kPixelFormatARGB = 0x20;  // 32-bit A R G B, one plane

class MovieWriter;

class AssetWriter {
 public:
  enum class Status { Unknown, Writing, Completed, Failed, Cancelled };
  struct VideoSettings {
    int width = 0, height = 0;  // even, 2 to 4096
    std::int64_t averageBitRate = 0;
    bool expectsMediaDataInRealTime = false;
  };

  // Nothing when the file type is not a QuickTime movie.
  static std::shared_ptr<AssetWriter> assetWriterWithURL(const std::filesystem::path& url, const std::string& fileType);
  ~AssetWriter();

  // One video input; false after the writing started or for settings that cannot be met.
  bool addVideoInput(const VideoSettings& settings);
  // Opens the file (fails with the injected code "AssetWriter.startWriting").
  bool startWriting();
  void startSessionAtSourceTime(MediaTime time);
  Status status() const { return status_.load(); }
  bool isReadyForMoreMediaData() const { return status_.load() == Status::Writing && !inputFinished_.load(); }
  // A buffer of the input's size, or nothing before the writing started.
  std::shared_ptr<PixelBuffer> pixelBufferFromPool();
  // Appends the frame at the time (milliseconds from the session start, rising).
  bool appendPixelBuffer(const PixelBuffer& buffer, MediaTime time);
  void markAsFinished() { inputFinished_ = true; }
  // Writes the index; true when the file is complete.
  bool finishWriting();
  const std::string& error() const { return error_; }

 private:
  AssetWriter() = default;
  std::filesystem::path url_;
  VideoSettings video_;
  bool hasInput_ = false;
  std::mutex mutex_;
  std::unique_ptr<MovieWriter> writer_;
  std::atomic<Status> status_{Status::Unknown};
  std::atomic<bool> inputFinished_{false};
  std::int64_t start_ = 0;
  std::string error_;
};

}  // namespace plat
