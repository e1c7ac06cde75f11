// The photo album: a folder (default: "Album" in the sandbox root) that movies are
// copied into. A copy never replaces a movie already there.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace plat {

class PhotoAlbum {
 public:
  static std::filesystem::path folder();
  static void setFolder(const std::filesystem::path& folder);  // empty: the default
  // A readable movie with a video track.
  static bool isVideoCompatibleWithSavedPhotosAlbum(const std::filesystem::path& movie);
  // Copies the movie into the album; its path there, or nothing.
  static std::optional<std::filesystem::path> saveVideo(const std::filesystem::path& movie);
  static std::vector<std::filesystem::path> videos();
};

}  // namespace plat
