// Joins a filmed movie and a WAV recording into "export2.mov" in the Caches directory
// without re-encoding.
#pragma once

#include <functional>
#include <optional>
#include <string>

class THCaptureUtilities {
 public:
  // Called on the export queue with the export's path and nothing, or with an error.
  using Action = std::function<void(const std::string& path, const std::optional<std::string>& error)>;
  static void mergeVideo(const std::string& videoPath, const std::string& audioPath, Action action);
};
