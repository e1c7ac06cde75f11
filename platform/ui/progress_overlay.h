// A progress and text overlay laid over a view: an activity indicator or, in text mode,
// only a label. It can hide itself after a delay on the main loop and then leave its view.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/view.h"

namespace plat {

class ProgressOverlay : public View {
 public:
  enum class Mode { Indeterminate, Text };

  explicit ProgressOverlay(Rect frame = {}) : View(frame) {}
  ~ProgressOverlay() override;
  std::string className() const override { return "ProgressOverlay"; }

  // Makes an overlay the size of the view, adds it on top and shows it.
  static std::shared_ptr<ProgressOverlay> showAdded(View* to, bool animated);
  // Every overlay found among the view's sub-views (tests).
  static std::vector<ProgressOverlay*> overlaysIn(View* view);

  Mode mode = Mode::Indeterminate;
  std::string labelText;
  bool removeFromSuperViewOnHide = false;
  // Called when the overlay has been hidden.
  std::function<void(ProgressOverlay&)> onHidden;

  void show(bool animated);
  void hide(bool animated);
  // Hides after the delay, on the main loop (cancelled when the overlay goes away).
  void hide(bool animated, std::chrono::milliseconds afterDelay);
  bool isShowing() const { return showing_; }
  bool lastShowAnimated() const { return showAnimated_; }
  bool lastHideAnimated() const { return hideAnimated_; }

 private:
  bool showing_ = false;
  bool showAnimated_ = false;
  bool hideAnimated_ = false;
};

}  // namespace plat
