// The window: the top of a view tree, with a root view controller; one window is the key
// window, the one that receives overlays shown "in the key window".
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

namespace plat {

class Window : public View {
 public:
  explicit Window(Rect frame = {});
  ~Window() override;
  // The application's windows, in the order they were made.
  static std::vector<Window*> windows();
  std::string className() const override { return "Window"; }

  void setRootViewController(std::shared_ptr<ViewController> controller);
  const std::shared_ptr<ViewController>& rootViewController() const { return root_; }

  // Makes this the key window and shows it: the root controller's view fills the window
  // and appears (viewWillAppear, viewDidAppear); while the application is launching it
  // appears at the end of the launch, after the launch URL was handed over.
  void makeKeyAndVisible();
  bool isKeyWindow() const;
  bool isVisible() const { return visible_; }

  static Window* keyWindow();

 protected:
  Window* asWindow() override { return this; }

 private:
  void rootAppears();

  std::shared_ptr<ViewController> root_;
  bool visible_ = false;
};

}  // namespace plat
