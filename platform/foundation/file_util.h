// Whole-file writes that a crash cannot leave half done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace plat {

// Writes `data` to a new file beside `path` with the given mode (never through a link,
// synced to disk) and answers that file's name; empty on failure, with nothing left behind.
std::filesystem::path writeTempFileBeside(const std::filesystem::path& path, std::string_view data,
                                          mode_t mode);

// Replaces `path` with a file holding exactly `data`: a temporary file beside it, then a
// rename, so readers see the old file or the new one, never a part. A link standing at
// `path` is replaced, not written through.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                         mode_t mode = 0600);

}  // namespace plat
