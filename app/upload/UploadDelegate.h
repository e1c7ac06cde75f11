// What an uploader answers: the party that started it (the main view controller, or a
// photo or video flow on its behalf) implements this and turns the answer into a page
// callback. Calls arrive on the main thread.
#pragma once

#include <optional>
#include <string>

namespace plat {
class View;
}

class UploadDelegate {
 public:
  virtual ~UploadDelegate() = default;
  // The server's whole answer as UTF-8 text; nothing when its bytes are not UTF-8.
  virtual void requstSuccess(const std::optional<std::string>& answer) = 0;
  // Always UploadHelper::kFailMessage.
  virtual void requstFail(const std::string& message) = 0;
  // The view the progress overlay of a picture or video upload is laid over; null: none.
  virtual plat::View* uploadOverlayView() { return nullptr; }
};
