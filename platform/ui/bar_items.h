// Bar items: a toolbar's row of items (custom views and flexible spaces, laid out left
// to right with the spaces sharing what is left), and a controller's navigation item
// (title and left button).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/font.h"
#include "platform/ui/view.h"

namespace plat {

struct BarButtonItem {
  enum class Kind { CustomView, FlexibleSpace, Plain };
  Kind kind = Kind::CustomView;
  std::shared_ptr<View> customView;
  std::string title;           // Plain
  std::optional<Font> titleFont;
  static BarButtonItem custom(std::shared_ptr<View> view) { return {Kind::CustomView, std::move(view), {}, {}}; }
  static BarButtonItem flexibleSpace() { return {Kind::FlexibleSpace, nullptr, {}, {}}; }
};

class Toolbar : public View {
 public:
  using View::View;
  std::string className() const override { return "Toolbar"; }
  // Places the items' custom views as sub-views.
  void setItems(std::vector<BarButtonItem> items);
  const std::vector<BarButtonItem>& items() const { return items_; }
  void setFrame(Rect frame) override;
  std::optional<Color> tintColor;
  std::optional<Color> barTintColor;

 private:
  void layoutItems();
  std::vector<BarButtonItem> items_;
};

struct NavigationItem {
  std::string title;
  // The left button: a plain item whose action is the view.
  std::shared_ptr<View> leftBarButton;
};

}  // namespace plat
