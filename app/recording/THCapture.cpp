/*
 * Turns a view into a QuickTime movie. startRecording1 opens a writer and starts a repeating
 * timer; drawFrame snapshots the view on the main thread and queues the frame, and
 * writeVideoFrameAtTime appends it on captureWriteQueue. writing_ lets one frame be in flight at a
 * time, so slow encoding skips frames rather than piling them up. stopRecording queues the finish
 * behind the last frame, and the outcome returns to the delegate on the main loop. The queued
 * tasks carry their own writer, since the member is released as soon as recording stops.
 */
#include "app/recording/THCapture.h"

#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/foundation/sandbox.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/view_renderer.h"

plat::DispatchQueue& captureWriteQueue() {
  static plat::DispatchQueue queue("recording.capture");
  return queue;
}

THCapture::~THCapture() {
  if (timer) timer->invalidate();
}

// One fixed path serves successive recordings: setUpWriter deletes the previous movie, so a
// finished one has to be moved or read before the next start.
std::string THCapture::tempFilePath() { return (plat::Sandbox::caches() / "output.mov").string(); }

// Clearing the lowest bit makes a size even: 321 x 241 gives 320 x 240. A side below 2 or above
// 4096 gives 0, which setUpWriter refuses.
void THCapture::frameSize(const plat::View& view, int* width, int* height) {
  const plat::Rect f = view.frame();
  *width = f.width >= 2 && f.width <= 4096 ? static_cast<int>(f.width) & ~1 : 0;
  *height = f.height >= 2 && f.height <= 4096 ? static_cast<int>(f.height) & ~1 : 0;
}

// Copies row by row, source and target each by its own stride, and reverses the bytes: B, G, R, A
// of 1, 2, 3, 255 becomes 255, 3, 2, 1. Alpha is written as 255 whatever the source holds. Too
// short a stride or another buffer size or format gives false before anything is written.
bool THCapture::copyPixels(const std::uint8_t* bgra, std::size_t stride, int width, int height,
                           plat::PixelBuffer& argb) {
  if (!bgra || width <= 0 || height <= 0 || stride < static_cast<std::size_t>(width) * 4 ||
      argb.pixelFormat() != plat::kPixelFormatARGB || argb.width() != width || argb.height() != height ||
      argb.bytesPerRow() < static_cast<std::size_t>(width) * 4 ||
      argb.dataSize() < argb.bytesPerRow() * static_cast<std::size_t>(height))
    return false;
  auto* out = const_cast<std::uint8_t*>(argb.baseAddress());
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = bgra + static_cast<std::size_t>(y) * stride;
    std::uint8_t* d = out + static_cast<std::size_t>(y) * argb.bytesPerRow();
    for (int x = 0; x < width; ++x) {
      d[4 * x] = 0xFF;
      d[4 * x + 1] = s[4 * x + 2];
      d[4 * x + 2] = s[4 * x + 1];
      d[4 * x + 3] = s[4 * x];
    }
  }
  return true;
}

bool THCapture::setUpWriter() {
  frameSize(*captureLayer, &width_, &height_);
  if (width_ == 0 || height_ == 0) {
    std::fprintf(stderr, "Context not created!\n");
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(tempFilePath(), ec);
  if (ec) return false;  // an absent file is no error
  videoWriter = plat::AssetWriter::assetWriterWithURL(tempFilePath(), plat::kFileTypeQuickTimeMovie);
  if (!videoWriter ||
      !videoWriter->addVideoInput({width_, height_, static_cast<std::int64_t>(width_) * height_, true}) ||
      !videoWriter->startWriting()) {
    videoWriter.reset();
    return false;
  }
  videoWriter->startSessionAtSourceTime({0, 1000});
  return true;
}

bool THCapture::startRecording1() {
  // Checked in this order so that a start during a recording returns before setUpWriter deletes
  // the output file in use.
  if (recording_ || !captureLayer || !setUpWriter()) return false;
  startedAt = plat::MainLoop::main().clock().now();
  spaceDate = 0;
  recording_ = true;
  writing_ = false;
  // A frameRate of 0 falls back to 10, which also avoids dividing by zero; 35 gives 1000 / 35 = 28
  // ms.
  const unsigned rate = frameRate ? frameRate : 10;
  std::weak_ptr<THCapture> weak = weak_from_this();
  timer = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(1000 / rate), true, [weak](plat::Timer&) {
    if (auto self = weak.lock()) self->drawFrame();
  });
  return true;
}

void THCapture::drawFrame() {
  if (writing_ || !recording_ || !captureLayer || !videoWriter) return;
  // The snapshot is taken here, on the main thread; only the copy and the encoding run
  // in the background.
  plat::DrawingContext ctx({static_cast<double>(width_), static_cast<double>(height_)}, true, 1);
  if (!ctx.valid()) return;
  plat::renderViewContents(*captureLayer, ctx);
  plat::Picture image = ctx.image();
  cairo_surface_t* surface = image.surface();
  if (!surface) return;
  cairo_surface_flush(surface);
  const std::uint8_t* data = cairo_image_surface_get_data(surface);
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  auto buffer = videoWriter->pixelBufferFromPool();
  if (!buffer || cairo_image_surface_get_width(surface) < width_ || cairo_image_surface_get_height(surface) < height_ ||
      !copyPixels(data, stride, width_, height_, *buffer))
    return;
  const auto now = plat::MainLoop::main().clock().now();
  // Milliseconds since the start, less spaceDate seconds, later used as {ms, 1000}: a frame drawn
  // 29 ms in gets the time 0.029 s.
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - startedAt).count() -
      static_cast<std::int64_t>(spaceDate * 1000);
  // Set after the last early return: a flag raised for a frame that was not queued would stay up
  // and stop the drawing.
  writing_ = true;
  // The frame keeps its writer: a frame still queued when the recording stops is written
  // before the movie is finished (that runs after it on the same queue).
  std::shared_ptr<plat::AssetWriter> writer = videoWriter;
  std::weak_ptr<THCapture> weak = weak_from_this();
  captureWriteQueue().async([weak, writer, ms, buffer] {
    if (auto self = weak.lock()) self->writeVideoFrameAtTime(writer, ms, buffer);
  });
}

void THCapture::writeVideoFrameAtTime(const std::shared_ptr<plat::AssetWriter>& writer, std::int64_t ms,
                                      const std::shared_ptr<plat::PixelBuffer>& frame) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (writer && writer->isReadyForMoreMediaData() && ms >= 0 && writer->appendPixelBuffer(*frame, {ms, 1000}))
      ++framesWritten_;
  }
  // Cleared even when the frame was not appended, or drawFrame would skip the rest.
  writing_ = false;
}

void THCapture::stopRecording() {
  if (!recording_) return;
  recording_ = false;
  if (timer) timer->invalidate();
  timer.reset();
  completeRecordingSession();
}

void THCapture::completeRecordingSession() {
  std::shared_ptr<plat::AssetWriter> writer = videoWriter;
  cleanupWriter();
  std::weak_ptr<THCaptureDelegate> d = delegate;
  std::weak_ptr<THCapture> weak = weak_from_this();
  const auto limit = statusWaitLimit;
  // Off the main thread: after the frames already queued, wait (bounded) for the writer
  // to leave the unknown status, then finish it.
  captureWriteQueue().async([writer, d, limit, weak] {
    bool ok = false;
    auto self = weak.lock();
    // exchange also sets the count back to 0 for the next recording.
    const bool anyFrame = self && self->framesWritten_.exchange(0) > 0;
    if (writer && !anyFrame) writer->markAsFinished();  // a movie without frames is no movie
    if (writer && anyFrame) {
      writer->markAsFinished();
      // The limit runs on the real clock, so a main loop on a virtual clock cannot stall the wait.
      const auto until = std::chrono::steady_clock::now() + limit;
      while (writer->status() == plat::AssetWriter::Status::Unknown && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ok = writer->status() == plat::AssetWriter::Status::Writing && writer->finishWriting();
    }
    plat::MainLoop::main().post([d, ok] {
      auto delegate = d.lock();
      if (!delegate) return;
      if (ok) delegate->recordingFinished(tempFilePath());
      else delegate->recordingFaild(std::nullopt);
    });
  });
}

void THCapture::cleanupWriter() {
  std::lock_guard<std::mutex> lock(lock_);
  videoWriter.reset();
  startedAt = {};
}
