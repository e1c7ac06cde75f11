/*
 * Finds a resource's path, trying the bare name before the png extension, and loads the picture
 * from the first path found.
 */
#include "platform/ui/image_named.h"

#include <string>

#include "platform/foundation/sandbox.h"

namespace plat {

std::optional<Picture> imageNamed(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto path = Bundle::pathForResource(name, "");
  if (!path) path = Bundle::pathForResource(name, "png");
  if (!path) return std::nullopt;
  return Picture::imageWithContentsOfFile(*path);
}

}  // namespace plat
