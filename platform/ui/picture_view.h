// A view that shows a picture held in memory, scaled to its bounds.
#pragma once

#include <optional>

#include "platform/graphics/picture.h"
#include "platform/ui/view.h"

namespace plat {

class PictureView : public View {
 public:
  using View::View;
  std::string className() const override { return "PictureView"; }
  const std::optional<Picture>& image() const { return image_; }
  void setImage(std::optional<Picture> picture) { image_ = std::move(picture); }

 private:
  std::optional<Picture> image_;
};

}  // namespace plat
