// Modal alerts and action sheets. A shown alert stays in the list of visible alerts (which
// keeps it alive) until one of its buttons is tapped; the tap removes it and tells its
// delegate the button index. Tests and the demo tap buttons through Alerts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace plat {

class AlertView;
class ActionSheet;

class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  virtual void clickedButtonAtIndex(AlertView& alert, int index) = 0;
};

class ActionSheetDelegate {
 public:
  virtual ~ActionSheetDelegate() = default;
  virtual void clickedButtonAtIndex(ActionSheet& sheet, int index) = 0;
};

// Buttons: the cancel button (when given) has index 0, the other buttons follow.
class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  AlertView(std::optional<std::string> title, std::optional<std::string> message,
            AlertViewDelegate* delegate, std::optional<std::string> cancelButtonTitle,
            std::vector<std::string> otherButtonTitles = {});

  const std::optional<std::string>& title() const { return title_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  int cancelButtonIndex() const { return hasCancel_ ? 0 : -1; }
  int numberOfButtons() const { return static_cast<int>(buttons_.size()); }

  AlertViewDelegate* delegate() const { return delegate_; }
  void setDelegate(AlertViewDelegate* delegate) { delegate_ = delegate; }

  void show();
  bool isVisible() const { return visible_; }
  // The button at index is tapped: the alert goes away, then the delegate is told.
  // An index outside the buttons is ignored (answers false).
  bool tap(int index);

  AssociatedObjects& associatedObjects() { return associated_; }

 private:
  friend class Alerts;
  std::optional<std::string> title_;
  std::optional<std::string> message_;
  AlertViewDelegate* delegate_;
  std::vector<std::string> buttons_;
  bool hasCancel_;
  bool visible_ = false;
  AssociatedObjects associated_;
};

// Buttons: a destructive button first (when given), then the other buttons, then the
// cancel button last (when given).
class ActionSheet : public std::enable_shared_from_this<ActionSheet> {
 public:
  ActionSheet(std::optional<std::string> title, ActionSheetDelegate* delegate,
              std::optional<std::string> cancelButtonTitle,
              std::optional<std::string> destructiveButtonTitle,
              std::vector<std::string> otherButtonTitles = {});

  const std::optional<std::string>& title() const { return title_; }
  const std::vector<std::string>& buttonTitles() const { return buttons_; }
  int cancelButtonIndex() const { return cancelIndex_; }
  int destructiveButtonIndex() const { return destructiveIndex_; }
  int numberOfButtons() const { return static_cast<int>(buttons_.size()); }

  ActionSheetDelegate* delegate() const { return delegate_; }
  void setDelegate(ActionSheetDelegate* delegate) { delegate_ = delegate; }

  // Shows the sheet over a view (or over the key window when the view is null).
  void showInView(View* view);
  View* shownInView() const { return shownIn_; }
  bool isVisible() const { return visible_; }
  bool tap(int index);

  AssociatedObjects& associatedObjects() { return associated_; }

 private:
  friend class Alerts;
  std::optional<std::string> title_;
  ActionSheetDelegate* delegate_;
  std::vector<std::string> buttons_;
  int cancelIndex_ = -1;
  int destructiveIndex_ = -1;
  View* shownIn_ = nullptr;
  bool visible_ = false;
  AssociatedObjects associated_;
};

// The alerts and sheets on screen, oldest first.
class Alerts {
 public:
  static std::vector<std::shared_ptr<AlertView>> visible();
  static std::vector<std::shared_ptr<ActionSheet>> visibleSheets();
  // The newest visible alert, or null.
  static std::shared_ptr<AlertView> top();
  static std::shared_ptr<ActionSheet> topSheet();
  // Forgets every alert and sheet without tapping (tests).
  static void clear();

 private:
  friend class AlertView;
  friend class ActionSheet;
  static void add(std::shared_ptr<AlertView> alert);
  static void remove(AlertView* alert);
  static void add(std::shared_ptr<ActionSheet> sheet);
  static void remove(ActionSheet* sheet);
};

}  // namespace plat
