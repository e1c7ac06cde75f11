/*
 * Paints a capture session's latest BGRA frame into a view: drawRect makes a picture of it, remaps
 * that when an orientation is set, and draws it where frameRect says.
 */
#include "platform/media/preview_layer.h"

#include <algorithm>

#include "platform/graphics/drawing_context.h"
#include "platform/media/frame_sources.h"

namespace plat {

Rect VideoPreviewLayer::frameRect(double fw, double fh) const {
  Rect b = bounds();
  if (videoGravity == Gravity::Resize || fw <= 0 || fh <= 0) return b;
  // A 200x100 frame in 100x100 bounds gets k 0.5 and (0, 25, 100, 50) with ResizeAspect, k 1 and
  // (-50, 0, 200, 100) with ResizeAspectFill.
  const double k = videoGravity == Gravity::ResizeAspect ? std::min(b.width / fw, b.height / fh)
                                                         : std::max(b.width / fw, b.height / fh);
  return {(b.width - fw * k) / 2, (b.height - fh * k) / 2, fw * k, fh * k};
}

void VideoPreviewLayer::drawRect(DrawingContext& ctx, Rect) {
  if (!session_) return;
  auto frame = session_->latestFrame();
  if (!frame) return;
  auto picture = pictureFromBGRABuffer(*frame);
  if (picture && frameOrientation != 0) picture = picture->remapped(frameOrientation);
  if (!picture) return;
  ctx.saveState();
  // Needed because an aspect fill rect reaches past the bounds.
  ctx.clip(bounds());
  ctx.drawPicture(*picture, frameRect(picture->width(), picture->height()), 1, "preview");
  ctx.restoreState();
}

}  // namespace plat
