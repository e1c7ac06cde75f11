/*
 * Converts ARGB frames to I420 and feeds them to a MovieWriter, which makes the movie file. The
 * calls must come in order: add the input, start writing, set the session start, append frames,
 * finish. status_ is the gate between these steps, and mutex_ keeps starting, appending and
 * finishing from overlapping.
 */
#include "platform/media/asset_writer.h"

#include <libyuv.h>

#include <vector>

#include "platform/media/media_journal.h"
#include "platform/media/movie_file.h"

namespace plat {

std::shared_ptr<AssetWriter> AssetWriter::assetWriterWithURL(const std::filesystem::path& url,
                                                             const std::string& fileType) {
  if (fileType != kFileTypeQuickTimeMovie) return nullptr;
  std::shared_ptr<AssetWriter> w(new AssetWriter);
  w->url_ = url;
  return w;
}

// Defined here because the header only declares MovieWriter, and unique_ptr needs the whole type
// to delete it.
AssetWriter::~AssetWriter() = default;

bool AssetWriter::addVideoInput(const VideoSettings& s) {
  if (hasInput_ || status_.load() != Status::Unknown) return false;
  // Sides must be even because I420 halves the chroma planes both ways: 320x240 has 160x120
  // chroma.
  if (s.width < 2 || s.height < 2 || s.width > 4096 || s.height > 4096 || s.width % 2 || s.height % 2) return false;
  video_ = s;
  hasInput_ = true;
  return true;
}

bool AssetWriter::startWriting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.load() != Status::Unknown || !hasInput_) return false;
  if (int code = MediaFaults::take("AssetWriter.startWriting")) {
    error_ = "startWriting failed (" + std::to_string(code) + ")";
    MediaJournal::record("AssetWriter: " + error_);
    status_ = Status::Failed;
    return false;
  }
  MovieSettings m;
  m.width = video_.width;
  m.height = video_.height;
  m.frameRate = 30;
  m.timeScale = 1000;
  // A rate of 0 keeps the default of MovieSettings.
  if (video_.averageBitRate > 0) m.videoBitRate = video_.averageBitRate;
  writer_ = MovieWriter::create(url_, m);
  if (!writer_) {
    error_ = "the movie file cannot be made";
    status_ = Status::Failed;
    return false;
  }
  status_ = Status::Writing;
  return true;
}

void AssetWriter::startSessionAtSourceTime(MediaTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept in milliseconds, the movie's time scale: {3, 2} gives 1500.
  start_ = time.timescale > 0 ? time.value * 1000 / time.timescale : 0;
}

std::shared_ptr<PixelBuffer> AssetWriter::pixelBufferFromPool() {
  if (status_.load() != Status::Writing) return nullptr;
  PixelBuffer::Plane p;
  p.width = video_.width;
  p.height = video_.height;
  p.bytesPerRow = static_cast<std::size_t>(video_.width) * 4;
  // Each call allocates a new zeroed buffer, so a caller may keep an earlier one.
  p.bytes.assign(p.bytesPerRow * static_cast<std::size_t>(video_.height), 0);
  std::vector<PixelBuffer::Plane> planes;
  planes.push_back(std::move(p));
  return std::make_shared<PixelBuffer>(kPixelFormatARGB, video_.width, video_.height, std::move(planes));
}

bool AssetWriter::appendPixelBuffer(const PixelBuffer& buffer, MediaTime time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.load() != Status::Writing || inputFinished_ || !writer_) return false;
  // The stride and size checks ensure that libyuv can read height rows of width * 4 bytes. A
  // refusal here leaves the status at Writing, so the next frame can still be appended.
  if (buffer.pixelFormat() != kPixelFormatARGB || buffer.width() != video_.width ||
      buffer.height() != video_.height || buffer.bytesPerRow() < static_cast<std::size_t>(video_.width) * 4 ||
      buffer.dataSize() < buffer.bytesPerRow() * static_cast<std::size_t>(video_.height) || time.timescale <= 0)
    return false;
  const int w = video_.width, h = video_.height;
  // Y, then quarter-size U and V: 320x240 takes 76800 + 19200 + 19200 = 115200 bytes.
  std::vector<std::uint8_t> yuv(static_cast<std::size_t>(w * h * 3 / 2));
  std::uint8_t* y = yuv.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + w * h / 4;
  // Bytes A, R, G, B are libyuv's "BGRA" (named by its little-endian words).
  if (libyuv::BGRAToI420(buffer.baseAddress(), static_cast<int>(buffer.bytesPerRow()), y, w, u, w / 2, v, w / 2, w,
                         h) != 0)
    return false;
  // Whole milliseconds from the session start: {1, 30} gives 33 when the start is 0.
  const std::int64_t ms = time.value * 1000 / time.timescale - start_;
  // Unlike a refused buffer, a failed write ends the movie: later appends and finishWriting return
  // false.
  if (!writer_->writeFrame(y, w, u, w / 2, v, w / 2, ms)) {
    error_ = "a frame could not be written";
    status_ = Status::Failed;
    return false;
  }
  return true;
}

bool AssetWriter::finishWriting() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.load() != Status::Writing || !writer_) return false;
  const bool ok = writer_->finish();
  // The writer is released on failure too, and a second call returns false.
  writer_.reset();
  status_ = ok ? Status::Completed : Status::Failed;
  if (!ok) error_ = "the movie could not be finished";
  return ok;
}

}  // namespace plat
