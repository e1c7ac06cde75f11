// Turns the picker's QuickTime movie into an upright MPEG-4 file at medium quality.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/media/asset.h"

class ConvertVideoURL {
 public:
  using Handler = std::function<void(const std::optional<std::filesystem::path>&)>;
  // A "*.MOV" movie is exported to "*.mp4" beside it (an older file of that name is
  // removed first): the handler gets that address on the export queue, or nothing when
  // the movie has no video, no medium preset is offered, or the export failed or was
  // cancelled. Any other file is handed back at once on the caller's thread.
  static void convertVideoToLowQuailtyAndFixRotationWithInputURL(const std::filesystem::path& in, Handler handler);
  // Render size turned for a portrait track, frame duration 1/frame rate (30 when the
  // track has none) at time scale 600, one layer with the track's preferred transform.
  static plat::VideoComposition getVideoComposition(const plat::Asset& asset);
  // Whether the first video track's transform is a quarter turn either way.
  static bool isVideoPortrait(const plat::Asset& asset);
};
