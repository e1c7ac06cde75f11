/*
 * Keeps two process-wide lists of shared pointers, one for alerts and one for sheets, newest at
 * the back. Showing sets the visible flag and appends; a tap clears the flag, leaves the list and
 * only then calls the delegate, which therefore no longer finds the tapped object in the list and
 * may show it again. The objects must already be owned by a shared_ptr when shown, since
 * shared_from_this throws otherwise.
 */
#include "platform/ui/alert_view.h"

#include <algorithm>

#include "platform/core/main_loop.h"
#include "platform/ui/window.h"

namespace plat {
namespace {

std::vector<std::shared_ptr<AlertView>>& alertList() {
  static std::vector<std::shared_ptr<AlertView>> list;
  return list;
}

std::vector<std::shared_ptr<ActionSheet>>& sheetList() {
  static std::vector<std::shared_ptr<ActionSheet>> list;
  return list;
}

}  // namespace

AlertView::AlertView(std::optional<std::string> title, std::optional<std::string> message,
                     AlertViewDelegate* delegate, std::optional<std::string> cancelButtonTitle,
                     std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)),
      message_(std::move(message)),
      delegate_(delegate),
      hasCancel_(cancelButtonTitle.has_value()) {
  // Goes in first because cancelButtonIndex() answers 0 whenever hasCancel_ is set.
  if (cancelButtonTitle) buttons_.push_back(*cancelButtonTitle);
  for (auto& b : otherButtonTitles) buttons_.push_back(std::move(b));
}

void AlertView::show() {
  assertMainThread("AlertView::show");
  // A second show is ignored, so an alert is in the list at most once.
  if (visible_) return;
  visible_ = true;
  Alerts::add(shared_from_this());
}

bool AlertView::tap(int index) {
  if (!visible_ || index < 0 || index >= numberOfButtons()) return false;
  // The list may hold the last reference; this one keeps the alert alive until the delegate has
  // returned.
  auto keep = shared_from_this();
  visible_ = false;
  Alerts::remove(this);
  if (delegate_) delegate_->clickedButtonAtIndex(*this, index);
  return true;
}

ActionSheet::ActionSheet(std::optional<std::string> title, ActionSheetDelegate* delegate,
                         std::optional<std::string> cancelButtonTitle,
                         std::optional<std::string> destructiveButtonTitle,
                         std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), delegate_(delegate) {
  if (destructiveButtonTitle) {
    destructiveIndex_ = 0;
    buttons_.push_back(*destructiveButtonTitle);
  }
  for (auto& b : otherButtonTitles) buttons_.push_back(std::move(b));
  if (cancelButtonTitle) {
    // Read before the push, so it is the index the cancel title gets: with a destructive button
    // and two others it is 3.
    cancelIndex_ = static_cast<int>(buttons_.size());
    buttons_.push_back(*cancelButtonTitle);
  }
}

void ActionSheet::showInView(View* view) {
  assertMainThread("ActionSheet::showInView");
  if (visible_) return;
  shownIn_ = view ? view : Window::keyWindow();
  visible_ = true;
  Alerts::add(shared_from_this());
}

bool ActionSheet::tap(int index) {
  if (!visible_ || index < 0 || index >= numberOfButtons()) return false;
  auto keep = shared_from_this();
  visible_ = false;
  shownIn_ = nullptr;
  Alerts::remove(this);
  if (delegate_) delegate_->clickedButtonAtIndex(*this, index);
  return true;
}

// Returns a copy, so a caller can tap alerts while looping over the result.
std::vector<std::shared_ptr<AlertView>> Alerts::visible() { return alertList(); }
std::vector<std::shared_ptr<ActionSheet>> Alerts::visibleSheets() { return sheetList(); }

std::shared_ptr<AlertView> Alerts::top() {
  return alertList().empty() ? nullptr : alertList().back();
}

std::shared_ptr<ActionSheet> Alerts::topSheet() {
  return sheetList().empty() ? nullptr : sheetList().back();
}

void Alerts::clear() {
  // The local vector keeps the alerts alive while their flags are reset. A moved-from vector has
  // no guaranteed content, hence the explicit clear. No delegate is called.
  auto alerts = std::move(alertList());
  alertList().clear();
  for (auto& a : alerts) a->visible_ = false;
  auto sheets = std::move(sheetList());
  sheetList().clear();
  for (auto& s : sheets) s->visible_ = false;
}

void Alerts::add(std::shared_ptr<AlertView> alert) { alertList().push_back(std::move(alert)); }

void Alerts::remove(AlertView* alert) {
  auto& l = alertList();
  l.erase(std::remove_if(l.begin(), l.end(), [alert](auto& a) { return a.get() == alert; }),
          l.end());
}

void Alerts::add(std::shared_ptr<ActionSheet> sheet) { sheetList().push_back(std::move(sheet)); }

void Alerts::remove(ActionSheet* sheet) {
  auto& l = sheetList();
  l.erase(std::remove_if(l.begin(), l.end(), [sheet](auto& s) { return s.get() == sheet; }),
          l.end());
}

}  // namespace plat
