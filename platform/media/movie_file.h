// Writes a movie file through libavformat: H.264 (libx264) video from I420 frames and,
// when asked for, AAC audio from float samples. The container follows the file's
// extension (".mov", ".MOV" QuickTime, ".mp4" MPEG-4). A display transform is stored as
// the video stream's display matrix (the muxer writes it into the track header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/transform.h"

namespace plat {

struct MovieSettings {
  int width = 480, height = 360;  // even, 2 to 4096
  int frameRate = 30;              // 1 to 240
  std::int64_t videoBitRate = 700000;
  // Time base of the video frames' times: 1/timeScale seconds (0: 1/frameRate).
  int timeScale = 0;
  int audioRate = 0;  // 0: no audio track; else 8000 to 96000
  int audioChannels = 1;
  std::int64_t audioBitRate = 64000;
  std::optional<AffineTransform> displayTransform;
  bool fastStart = false;  // the index ahead of the media data
};

class MovieWriter {
 public:
  ~MovieWriter();
  // Nothing (and a log line) when the settings are refused or the file cannot be made.
  static std::unique_ptr<MovieWriter> create(const std::filesystem::path& path, const MovieSettings& settings);
  // One frame: three planes with their strides, shown at `time` (in the time base);
  // times must rise. False on a codec or file error.
  bool writeFrame(const std::uint8_t* y, int strideY, const std::uint8_t* u, int strideU, const std::uint8_t* v,
                  int strideV, std::int64_t time);
  // Interleaved samples (frames × channels), in order from time 0.
  bool writeAudio(const float* samples, std::size_t frames);
  // Flushes the encoders and writes the index; false when that failed.
  bool finish();
  const MovieSettings& settings() const { return settings_; }

 private:
  MovieWriter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  MovieSettings settings_;
};

// A test and demo movie: `seconds` long, `width` by `height` at `frameRate`, each
// frame grey with a red 48 by 48 marker at the stored top left that `markerCorner`
// names (0 top left, 1 top right, 2 bottom right, 3 bottom left), a 440 Hz tone at
// `audioRate` (0: none). False when it could not be written.
bool writeMarkerMovie(const std::filesystem::path& path, int width, int height, int frameRate, double seconds,
                      int markerCorner, int audioRate, const std::optional<AffineTransform>& transform);

}  // namespace plat
