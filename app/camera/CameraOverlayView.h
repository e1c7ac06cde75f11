// The transparent view laid over the camera: a dimmed surround with green corner marks
// for the identity card ("front", "back"), a dashed green frame for the face ("face"),
// and the reading video's three-page guide ("video": page 0 notice band and start
// prompt, page 1 face frame and the text to read, page 2 and beyond nothing). Its
// drawing routine also builds and removes the video pages' sub-views, found by tag.
//
// The photo frames are computed in single precision. The timers it starts (the face
// frame's removal, the text view's nudge) are cancelled when the overlay goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/main_loop.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view.h"

// The scrolling text with the text to read; a touch keeps its scroll indicator visible.
class TouchTextView : public plat::TextView {
 public:
  using plat::TextView::TextView;
  std::string className() const override { return "TouchTextView"; }
  void touchesEnded(const std::vector<plat::Touch>& touches) override;
};

// Every direct sub-view of the text view that is an image view with the autoresizing
// mask 1 (its scroll indicator) gets alpha 1.
void showScrollIndicator(plat::TextView& textView);

class CameraOverlayView : public plat::View, public plat::TextViewDelegate {
 public:
  static constexpr int kBandTag = 10001, kTextTag = 10002, kPromptTag = 10003;

  CameraOverlayView(plat::Rect frame, std::string picType);
  ~CameraOverlayView() override;
  std::string className() const override { return "CameraOverlayView"; }

  std::int64_t flag = 0;
  std::array<std::string, 3> eventArray;
  std::shared_ptr<plat::Label> titleLable;
  std::shared_ptr<plat::ImageView> kuangImage;
  std::shared_ptr<plat::Timer> repetTimer;
  std::string picType;
  std::uint64_t page = 0;
  std::uint64_t msgIndex = 0;
  std::uint64_t showMsgLength = 5;
  bool rifImg = false;
  std::vector<std::string> msg;

  void drawRect(plat::DrawingContext& context, plat::Rect rect) override;
  void beginVideo();
  void removeRectBord();
  void run();
  void scrollViewDidEndDecelerating(plat::TextView& scrollView) override;
  bool textViewShouldBeginEditing(plat::TextView&) override { return false; }
  void touchesEnded(const std::vector<plat::Touch>& touches) override;
  void drawText3(plat::DrawingContext& context, const std::string& text, float x, float y);

  // The height the card and face drawings centre on and their upward shift, for the
  // overlay's own height, the screen height and the system version.
  static std::pair<float, float> shortScreenAdjustment(float ownHeight, float screenHeight, double version);

 private:
  void drawCard(plat::DrawingContext& c);
  void drawFace(plat::DrawingContext& c);
  void drawVideo(plat::DrawingContext& c);
  void removeTagged(int tag);
  std::shared_ptr<plat::Timer> runTimer_;
};
