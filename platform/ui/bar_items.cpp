/*
 * Lays out a toolbar's row in two passes: one adds up the view widths and counts the flexible
 * spaces, the other places the views from the left margin. New items and a new frame both trigger
 * it.
 */
#include "platform/ui/bar_items.h"

namespace plat {

void Toolbar::setItems(std::vector<BarButtonItem> items) {
  for (auto& item : items_)
    if (item.customView && item.customView->superview() == this) item.customView->removeFromSuperview();
  items_ = std::move(items);
  for (auto& item : items_)
    if (item.kind == BarButtonItem::Kind::CustomView && item.customView) addSubview(item.customView);
  layoutItems();
}

void Toolbar::setFrame(Rect frame) {
  View::setFrame(frame);
  layoutItems();
}

void Toolbar::layoutItems() {
  const double margin = 12;
  double fixed = 0;
  int spaces = 0;
  for (auto& item : items_) {
    if (item.kind == BarButtonItem::Kind::FlexibleSpace) ++spaces;
    else if (item.customView) fixed += item.customView->frame().width;
  }
  const double width = frame().width, height = frame().height;
  double rest = width - 2 * margin - fixed;
  // Width 300 with two 50-wide views and one space leaves 300 - 24 - 100 = 176 for the space.
  // Without room to spare, spaces shrink to 0.
  double space = spaces > 0 && rest > 0 ? rest / spaces : 0;
  double x = margin;
  for (auto& item : items_) {
    if (item.kind == BarButtonItem::Kind::FlexibleSpace) {
      x += space;
      continue;
    }
    if (!item.customView) continue;
    Rect f = item.customView->frame();
    item.customView->setFrame({x, (height - f.height) / 2, f.width, f.height});
    x += f.width;
  }
}

}  // namespace plat
