/*
 * Keeps the photo album as a plain folder on disk. folder picks and creates it on each call, and
 * saveVideo and videos both go through it, so a change with setFolder applies from their next
 * call.
 */
#include "platform/media/photo_album.h"

#include <algorithm>
#include <mutex>

#include "platform/foundation/sandbox.h"
#include "platform/media/asset.h"

namespace plat {

namespace {
// Guards chosen.
std::mutex mutex;
std::filesystem::path chosen;
}  // namespace

std::filesystem::path PhotoAlbum::folder() {
  std::lock_guard<std::mutex> lock(mutex);
  // An empty path means the default, so setting one brings the default back.
  std::filesystem::path f = chosen.empty() ? Sandbox::root() / "Album" : chosen;
  std::error_code ec;
  std::filesystem::create_directories(f, ec);
  return f;
}

void PhotoAlbum::setFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  chosen = folder;
}

bool PhotoAlbum::isVideoCompatibleWithSavedPhotosAlbum(const std::filesystem::path& movie) {
  return !Asset::assetWithURL(movie)->tracksWithMediaType(kMediaTypeVideo).empty();
}

std::optional<std::filesystem::path> PhotoAlbum::saveVideo(const std::filesystem::path& movie) {
  const std::filesystem::path dir = folder();
  std::filesystem::path target = dir / movie.filename();
  std::error_code ec;
  // A taken name gets a number: clip.mov, then clip 2.mov, clip 3.mov.
  for (int n = 2; std::filesystem::exists(target, ec) && n < 10000; ++n)
    target = dir / (movie.stem().string() + " " + std::to_string(n) + movie.extension().string());
  // With copy_options::none an existing target is an error, so nothing is overwritten even if the
  // name was taken since the check.
  if (!std::filesystem::copy_file(movie, target, std::filesystem::copy_options::none, ec)) return std::nullopt;
  return target;
}

std::vector<std::filesystem::path> PhotoAlbum::videos() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder(), ec)) out.push_back(e.path());
  // Directory order is unspecified; sorting makes it stable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace plat
