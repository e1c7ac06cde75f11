/*
 * Keeps both sides of the view tree in step: a parent owns its sub-views through shared pointers,
 * while a child holds a plain pointer back. Adding or inserting refuses null, the view itself and
 * its ancestors, then detaches the view from its old parent before linking it to the new one. The
 * walks up the tree rely on that refusal, since a cycle would never let them end.
 */
#include "platform/ui/view.h"

#include <algorithm>

#include "platform/core/main_loop.h"
#include "platform/ui/window.h"

namespace plat {

void AssociatedObjects::set(const void* key, std::shared_ptr<void> value) {
  // Setting null removes the key, so size() counts just the keys that hold an object.
  if (value)
    objects_[key] = std::move(value);
  else
    objects_.erase(key);
}

std::shared_ptr<void> AssociatedObjects::get(const void* key) const {
  auto it = objects_.find(key);
  return it == objects_.end() ? nullptr : it->second;
}

void AssociatedObjects::removeAll() {
  // Moved out first: a destructor of an attached object may look at this store.
  auto old = std::move(objects_);
  objects_.clear();
}

bool LongPressGestureRecognizer::press(double seconds) {
  if (!enabled || seconds < minimumPressDuration) return false;
  if (action_) action_(*this);
  return true;
}

// Sub-views can outlive this view when someone else holds them, so their back pointers must not be
// left dangling.
View::~View() {
  for (auto& v : subviews_) v->superview_ = nullptr;
}

void View::addSubview(const std::shared_ptr<View>& view) {
  assertMainThread("View::addSubview");
  if (!view || view.get() == this || isDescendantOf(view.get())) return;  // no cycles
  std::shared_ptr<View> keep = view;  // the old superview may hold the last reference
  if (view->superview_) view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(keep));
}

void View::insertSubviewBelow(const std::shared_ptr<View>& view, const View* sibling) {
  assertMainThread("View::insertSubviewBelow");
  if (!view || view.get() == this || isDescendantOf(view.get()) || view.get() == sibling) return;
  std::shared_ptr<View> keep = view;
  if (view->superview_) view->removeFromSuperview();
  view->superview_ = this;
  // The search comes after the removal, because a view already in this list shifts the others when
  // it leaves. With sibling at index 2 and the view moved from index 0, the right place is index
  // 1.
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [sibling](const std::shared_ptr<View>& v) { return v.get() == sibling; });
  subviews_.insert(it, std::move(keep));
}

void View::removeFromSuperview() {
  assertMainThread("View::removeFromSuperview");
  View* parent = superview_;
  if (!parent) return;
  superview_ = nullptr;
  auto& list = parent->subviews_;
  auto it = std::find_if(list.begin(), list.end(),
                         [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  if (it != list.end()) {
    std::shared_ptr<View> keep = *it;  // keeps this view alive until the erase is done
    list.erase(it);
  }
}

bool View::isDescendantOf(const View* other) const {
  for (const View* v = this; v; v = v->superview_)
    if (v == other) return true;
  return false;
}

Window* View::window() {
  View* v = this;
  while (v->superview_) v = v->superview_;
  return v->asWindow();
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  if (!recognizer) return;
  recognizer->view_ = this;
  recognizers_.push_back(std::move(recognizer));
}

}  // namespace plat
