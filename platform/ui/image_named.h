// Pictures of the application's resources by name: "<name>" or "<name>.png" in the
// bundle; nothing when neither is a readable picture.
#pragma once

#include <optional>
#include <string_view>

#include "platform/graphics/picture.h"

namespace plat {

std::optional<Picture> imageNamed(std::string_view name);

}  // namespace plat
