// A retained view tree without a window system: frames, colours, sub-views and gesture
// recognizers. Views live on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/picture.h"
#include "platform/graphics/font.h"
#include "platform/ui/geometry.h"
#include "platform/ui/transform.h"

namespace plat {

class View;
class Window;
class DrawingContext;

// One finger on the screen, as a view's touch handlers get it (see touch.h).
struct Touch;

// Objects attached to another object under a key of the caller's own (the address of a
// static), held strongly for as long as the owner lives.
class AssociatedObjects {
 public:
  void set(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> get(const void* key) const;
  void removeAll();
  size_t size() const { return objects_.size(); }

 private:
  std::map<const void*, std::shared_ptr<void>> objects_;
};

class GestureRecognizer {
 public:
  virtual ~GestureRecognizer() = default;
  View* view() const { return view_; }
  bool enabled = true;

 private:
  friend class View;
  View* view_ = nullptr;
};

class LongPressGestureRecognizer : public GestureRecognizer {
 public:
  explicit LongPressGestureRecognizer(std::function<void(LongPressGestureRecognizer&)> action = {})
      : action_(std::move(action)) {}
  // Seconds the finger must rest before the gesture begins.
  double minimumPressDuration = 0.5;
  // A press of the given length: the action runs when it is long enough.
  bool press(double seconds);

 private:
  std::function<void(LongPressGestureRecognizer&)> action_;
};

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {}) : frame_(frame) {}
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual std::string className() const { return "View"; }

  Rect frame() const { return frame_; }
  virtual void setFrame(Rect frame) { frame_ = frame; }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }

  std::optional<Color> backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(std::optional<Color> color) { backgroundColor_ = color; }

  bool hidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  // Opacity from 0 to 1, applied to the view and its sub-views when drawn.
  double alpha() const { return alpha_; }
  void setAlpha(double alpha) { alpha_ = alpha < 0 ? 0 : alpha > 1 ? 1 : alpha; }
  // About the view's centre.
  AffineTransform transform() const { return transform_; }
  void setTransform(AffineTransform t) { transform_ = t; }
  // A view that does not take touches passes none to its sub-views either.
  bool userInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool yes) { userInteractionEnabled_ = yes; }
  // The layer's rounded corners and whether sub-views are clipped to the bounds.
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r < 0 ? 0 : r; }
  bool clipsToBounds() const { return clipsToBounds_; }
  void setClipsToBounds(bool yes) { clipsToBounds_ = yes; }

  // A number the owner finds the view by (0: none).
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  // How the view follows its superview's size: 1 flexible left margin, 2 flexible
  // width, 4 flexible right margin, 8 flexible top margin, 16 flexible height, 32
  // flexible bottom margin.
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  // The layer's border (drawn inside the bounds, following the corners).
  std::optional<Color> borderColor() const { return borderColor_; }
  void setBorderColor(std::optional<Color> color) { borderColor_ = color; }
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width) { borderWidth_ = width < 0 ? 0 : width; }

  // The view's own drawing, called by the renderer after the background and before the
  // sub-views are drawn (it may change the sub-views; the renderer draws them afterwards).
  virtual void drawRect(DrawingContext& /*context*/, Rect /*rect*/) {}
  // Asks the owner of the screen to draw the view again; counted.
  void setNeedsDisplay() { ++displayRequests_; }
  int displayRequests() const { return displayRequests_; }

  // Touches: each handler passes the touches to the superview unless overridden.
  virtual void touchesBegan(const std::vector<Touch>& touches);
  virtual void touchesMoved(const std::vector<Touch>& touches);
  virtual void touchesEnded(const std::vector<Touch>& touches);

  // Adds on top of the other sub-views; a view that already has a superview moves.
  void addSubview(const std::shared_ptr<View>& view);
  // Inserts just below `sibling` (on top when it is not a sub-view of this one).
  void insertSubviewBelow(const std::shared_ptr<View>& view, const View* sibling);
  void removeFromSuperview();
  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  bool isDescendantOf(const View* other) const;
  // The window at the top of the tree, or none.
  Window* window();

  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  AssociatedObjects& associatedObjects() { return associated_; }

  // Found by a walk of the tree, depth first.
  template <typename T>
  std::vector<T*> descendantsOfType() {
    std::vector<T*> out;
    collect<T>(out);
    return out;
  }

 protected:
  virtual Window* asWindow() { return nullptr; }

 private:
  template <typename T>
  void collect(std::vector<T*>& out) {
    for (auto& v : subviews_) {
      if (auto* t = dynamic_cast<T*>(v.get())) out.push_back(t);
      v->collect<T>(out);
    }
  }

  Rect frame_;
  int tag_ = 0;
  unsigned autoresizingMask_ = 0;
  std::optional<Color> borderColor_;
  double borderWidth_ = 0;
  int displayRequests_ = 0;
  std::optional<Color> backgroundColor_;
  bool hidden_ = false;
  double alpha_ = 1;
  AffineTransform transform_;
  bool userInteractionEnabled_ = true;
  double cornerRadius_ = 0;
  bool clipsToBounds_ = false;
  View* superview_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  AssociatedObjects associated_;
};

// A view that shows a picture file (or nothing when the file is absent), or a picture set
// with setImage (kept as given: the view shares the picture's pixels).
class ImageView : public View {
 public:
  explicit ImageView(std::optional<std::string> imagePath = std::nullopt, Rect frame = {})
      : View(frame), imagePath_(std::move(imagePath)) {}
  std::string className() const override { return "ImageView"; }
  const std::optional<std::string>& imagePath() const { return imagePath_; }
  void setImagePath(std::optional<std::string> path) { imagePath_ = std::move(path); }
  const std::optional<Picture>& image() const { return image_; }
  // Orientation of the picture as shown: 0 up, 1 down, 2 left, 3 right, 4-7 the same mirrored.
  int imageOrientation() const { return imageOrientation_; }
  void setImage(std::optional<Picture> image, int orientation = 0) {
    image_ = std::move(image);
    imageOrientation_ = orientation;
  }
  // A picture shown with its own orientation.
  void setPicture(std::optional<Picture> image) {
    int o = image ? image->imageOrientation() : 0;
    setImage(std::move(image), o);
  }
  // How the picture fills the bounds.
  enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill };
  ContentMode contentMode = ContentMode::ScaleToFill;

 private:
  std::optional<std::string> imagePath_;
  std::optional<Picture> image_;
  int imageOrientation_ = 0;
};

// A text label (one line unless numberOfLines says otherwise; 0: as many as needed).
class Label : public View {
 public:
  using View::View;
  std::string className() const override { return "Label"; }
  std::string text;
  Font font = Font::systemFont(17);
  std::optional<Color> textColor;
  TextAlignment textAlignment = TextAlignment::Left;
  int numberOfLines = 1;
};

}  // namespace plat
