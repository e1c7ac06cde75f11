// Films a view into a QuickTime movie: a repeating timer at the frame rate snapshots the
// view on the main thread (the view itself is left as it is) and a background queue
// writes the snapshot as an ARGB frame at its time since the start, less `spaceDate`.
// Stopping finishes the movie off the main thread; the delegate hears the result on the
// main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/main_loop.h"
#include "platform/media/asset_writer.h"
#include "platform/ui/view.h"

class THCaptureDelegate {
 public:
  virtual ~THCaptureDelegate() = default;
  virtual void recordingFinished(const std::string& outputPath) = 0;
  virtual void recordingFaild(const std::optional<std::string>& error) = 0;
};

class THCapture : public std::enable_shared_from_this<THCapture> {
 public:
  ~THCapture();
  std::shared_ptr<plat::AssetWriter> videoWriter;
  std::chrono::steady_clock::time_point startedAt;
  std::shared_ptr<plat::Timer> timer;
  std::shared_ptr<plat::View> captureLayer;
  unsigned frameRate = 10;
  std::weak_ptr<THCaptureDelegate> delegate;
  float spaceDate = 0;
  // How long the end of a recording waits for the writer to leave the unknown status.
  std::chrono::milliseconds statusWaitLimit{3000};

  bool startRecording1();
  void stopRecording();
  void drawFrame();
  bool setUpWriter();
  void cleanupWriter();
  void completeRecordingSession();
  // "output.mov" in the Caches directory.
  static std::string tempFilePath();
  // The filmed size: the view's frame rounded down to even sides.
  static void frameSize(const plat::View& view, int* width, int* height);
  // Copies 4-byte pixels (cairo's native B, G, R, A order) into an ARGB buffer row by
  // row with both strides; false when the buffer is not of that size.
  static bool copyPixels(const std::uint8_t* bgra, std::size_t stride, int width, int height,
                         plat::PixelBuffer& argb);

  bool recording() const { return recording_.load(); }
  bool writing() const { return writing_.load(); }

 private:
  void writeVideoFrameAtTime(const std::shared_ptr<plat::AssetWriter>& writer, std::int64_t ms,
                             const std::shared_ptr<plat::PixelBuffer>& frame);
  std::atomic<int> framesWritten_{0};
  std::atomic<bool> recording_{false};
  std::atomic<bool> writing_{false};
  int width_ = 0, height_ = 0;
  std::mutex lock_;
};

// The queue frames are written and recordings finished on.
plat::DispatchQueue& captureWriteQueue();
