// The confirmation step between taking a picture and uploading it: the picture fitted to
// the screen, turned by quarter turns with "旋转", handed to the delegate as shown on
// "确定", or reported cancelled on "取消". For every kind but "face" a hint band asks for
// an uncut card picture.
//
// "确定" and "取消" act once per screen. A picture without pixels cannot be fitted: the
// screen cancels itself when it appears with one. The screen keeps itself alive until its
// delegate call (made after the dismissal began) has returned.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/graphics/picture.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

class ImageCropViewController;

class ImageCropViewControllerDelegate {
 public:
  virtual ~ImageCropViewControllerDelegate() = default;
  virtual void didFinishViewController(ImageCropViewController& controller, const plat::Picture& cropImage) = 0;
  virtual void didCancelViewController(ImageCropViewController& controller) = 0;
};

class ImageCropViewController : public plat::ViewController {
 public:
  // Not retained.
  std::weak_ptr<ImageCropViewControllerDelegate> delegate;
  std::optional<plat::Picture> image;
  std::shared_ptr<plat::ImageView> imageView;
  std::shared_ptr<plat::Toolbar> toolbar;
  std::string picType;
  // Set by a creator that presents the screen over the photo picker: closing then closes
  // the picker as well.
  bool presentedOverPicker = false;

  std::shared_ptr<plat::Button> cancelButton, okButton, rotateButton;
  std::shared_ptr<plat::View> hintBand;

  // Stores the delegate and the picture; the presenting controller is not used.
  void show(plat::ViewController* presenting, const plat::Picture& picture,
            std::weak_ptr<ImageCropViewControllerDelegate> delegate);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;

  void ok();
  void cancel();
  void right() { rotateImage(3); }
  void left() { rotateImage(2); }
  // Turns the stored pixel grid by the orientation code (its own orientation flag is not
  // applied); throws std::logic_error "Invalid image orientation" outside 0-7.
  void rotateImage(int orientation);
  bool shouldAutorotateToInterfaceOrientation(int orientation) const { return orientation == 1; }

  // The size a picture of iw by ih points is shown at in a width Aw and available height a.
  static plat::Size fitSize(float iw, float ih, float Aw, float a);
  // The application frame (the screen without a 20-point status bar).
  static plat::Size applicationFrame();

 private:
  void layoutPicture(double top);
  void close(bool confirmed);
  bool closed_ = false;
};
