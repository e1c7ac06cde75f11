// A scrolling, optionally editable text view. Its scroll indicator is an image view
// sub-view with the autoresizing mask 1 (flexible left margin), shown faded (alpha 0)
// until somebody makes it visible. A delegate decides whether editing may begin and
// hears when a scroll comes to rest.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/font.h"
#include "platform/ui/view.h"

namespace plat {

class TextView;

class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool textViewShouldBeginEditing(TextView& /*textView*/) { return true; }
  virtual void scrollViewDidEndDecelerating(TextView& /*scrollView*/) {}
};

class TextView : public View {
 public:
  explicit TextView(Rect frame = {});
  // Built on its own text-layout stack: a text container of the given size (the text
  // is laid out within it).
  TextView(Rect frame, Size textContainerSize);
  std::string className() const override { return "TextView"; }

  std::string text;
  Font font = Font::systemFont(12);
  std::optional<Color> textColor;
  TextAlignment textAlignment = TextAlignment::Left;
  bool editable = true;
  // The delegate is not retained.
  TextViewDelegate* delegate = nullptr;

  Point contentOffset() const { return contentOffset_; }
  void setContentOffset(Point offset, bool animated);
  Size textContainerSize() const { return containerSize_; }
  bool usesTextLayoutStack() const { return layoutStack_; }

  // The scroll indicator sub-view.
  ImageView* scrollIndicator() const { return indicator_.get(); }

  // A touch that would start editing: asks the delegate; true when editing began.
  bool beginEditing();
  bool isEditing() const { return editing_; }
  // A scroll that came to rest at the offset: tells the delegate.
  void endDecelerating(Point offset);

  // A touch on an editable view asks to begin editing.
  void touchesEnded(const std::vector<Touch>& touches) override;

 private:
  void makeIndicator();
  Point contentOffset_;
  Size containerSize_;
  bool layoutStack_ = false;
  bool editing_ = false;
  std::shared_ptr<ImageView> indicator_;
};

}  // namespace plat
