// The live picture of a capture session: a view that paints the session's latest frame
// (BGRA) into its bounds by its gravity.
#pragma once

#include <memory>

#include "platform/media/capture.h"
#include "platform/ui/view.h"

namespace plat {

class VideoPreviewLayer : public View {
 public:
  enum class Gravity { Resize, ResizeAspect, ResizeAspectFill };
  explicit VideoPreviewLayer(std::shared_ptr<CaptureSession> session, Rect frame = {})
      : View(frame), session_(std::move(session)) {}
  std::string className() const override { return "VideoPreviewLayer"; }
  const std::shared_ptr<CaptureSession>& session() const { return session_; }
  Gravity videoGravity = Gravity::ResizeAspect;
  // How the camera's grid is shown (a picture orientation code; 3 turns the landscape
  // grid of a phone held upright a quarter clockwise).
  int frameOrientation = 0;
  // Where a frame of that size is painted in the bounds.
  Rect frameRect(double frameWidth, double frameHeight) const;
  void drawRect(DrawingContext& context, Rect rect) override;

 private:
  std::shared_ptr<CaptureSession> session_;
};

}  // namespace plat
