// The application's own modal alert: in alert or action-sheet style, a title, a message,
// optional secure password fields and a table of action rows over a blurred picture of
// the screen, with its own presentation and dismissal animation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/AlertExceptions.h"
#include "app/dialogs/UlvAlertAction.h"
#include "app/dialogs/UlvAlertAnimation.h"
#include "keyboard/ui/SecureInputField.h"
#include "platform/foundation/notification_center.h"
#include "platform/graphics/font.h"
#include "platform/ui/button.h"
#include "platform/ui/nib.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"

// The names under which the constructor loads the layouts; registration has to use the same ones.
inline constexpr const char* kUlvAlertNib = "UlvAlertController";
inline constexpr const char* kUlvActionSheetNib = "UlvAlertController_ActionSheet";
// Texts of the exceptions thrown by addAction and addTextFieldWithConfigurationHandler; the tests
// compare them word for word.
inline constexpr const char* kUlvOneCancelReason =
    "UlvAlertController can only have one action with a style of UlvAlertActionStyleCancel";
inline constexpr const char* kUlvTextFieldReason =
    "Text fields can only be added to an alert controller of style UlvAlertControllerStyleAlert";

// Registers the two layout resources (once; also done by the controller).
void registerUlvAlertNibs();

// Acts as its own transition delegate, table data source, table delegate and field delegate. Those
// links lead back to the controller itself, so the destructor has to undo the ones held by the
// table and the fields.
class UlvAlertController : public plat::ViewController,
                           public plat::ViewControllerTransitioningDelegate,
                           public plat::TableViewDataSource,
                           public plat::TableViewDelegate,
                           public plat::TextFieldDelegate {
 public:
  using TextFieldHandler = std::function<void(SecureInputField&)>;

  // The way to create an alert: instances must be owned by a shared_ptr before a row or button is
  // touched.
  static std::shared_ptr<UlvAlertController> alertControllerWithTitle(std::optional<std::string> title,
                                                                      std::optional<std::string> message,
                                                                      int preferredStyle);
  // Loads the layout and fills in the style's default colours and fonts, so callers override them
  // after construction.
  UlvAlertController(std::optional<std::string> title, std::optional<std::string> message, int preferredStyle);
  ~UlvAlertController() override;

  // --- content -------------------------------------------------------------------------
  std::optional<std::string> title, message;
  int preferredStyle() const { return style_; }
  // A view of the live list, in display order with the cancel action last. addAction replaces the
  // contents, so iterators do not survive it.
  const std::vector<std::shared_ptr<UlvAlertAction>>& actions() const { return actions_; }
  const std::vector<std::shared_ptr<SecureInputField>>& textFields() const { return textFields_; }
  // Raises InternalInconsistencyException for a second cancel action (list unchanged).
  void addAction(const std::shared_ptr<UlvAlertAction>& action);
  // Raises InternalInconsistencyException on an action sheet.
  void addTextFieldWithConfigurationHandler(const TextFieldHandler& handler);

  // Secure-field settings (set before adding text fields).
  std::optional<std::string> queryRand, pergeCert, debitSignname, ulvalertFlag;

  // --- appearance ----------------------------------------------------------------------
  plat::Color titleColor, messageColor;
  // Also used to measure the text, so a change of font alters the height of the box at the next
  // appearance.
  plat::Font titleFont, messageFont;
  // Chooses between a blurred and a plain picture of the screen; read once for each appearance.
  bool enabledBlurEffect = true;
  plat::Color backgroundColor;
  // Opacity of backgroundView, the coloured layer, not of the whole alert.
  double alpha = 0.5;
  // Fills the header, the normal state of the cancel button and the rows whose action sets no
  // normalColor.
  plat::Color alertBackgroundColor = plat::Color::white();
  plat::Color separatorColor;
  const plat::Color& disabledRowColor() const { return disabledColor_; }
  const std::shared_ptr<UlvAlertAnimation>& animation() const { return animation_; }
  // Null until a sheet with a cancel action is about to appear; it stays null in alert style.
  const std::shared_ptr<plat::Button>& cancelButton() const { return cancelButton_; }

  // --- views and constraints of the layout resource ---------------------------------------
  std::shared_ptr<plat::ImageView> imageView;
  // tableViewContainer is the visible box: it holds the table and, on a sheet, the cancel button.
  // It is the view that the keyboard and the slide move.
  std::shared_ptr<plat::View> backgroundView, tableViewContainer, textFieldContentView, tableViewHeader;
  std::shared_ptr<plat::TableView> tableView;
  std::shared_ptr<plat::Label> titleLabel, messageLabel;
  // Only the constants matter: viewWillAppear writes the measured ones, the others keep the
  // resource's values, and layoutViews reads them. Pointers may be null, which counts as 0.
  std::shared_ptr<plat::LayoutConstraint> superviewTitleConstraint, titleHeightConstraint, titleMessageConstraint,
      messageHeightConstraint, messageTextFieldConstraint, textFieldHeightConstraint, textFieldSuperviewConstraint,
      messageSuperviewConstraint, tableViewContainerHeightConstraint, tableViewContarinerSuperviewConstraint,
      tableViewBottomSpaceConstraint, tableViewContainerWidthConstraint, tableViewHeightConstraint,
      tableViewContainerBottomSpaceConstraint;
  // Whether a layout resource was loaded (not for an unknown style).
  bool hasLayout() const { return static_cast<bool>(nib_); }

  // --- view life cycle -------------------------------------------------------------------
  void loadView() override;
  // Starts the keyboard observation, which then lasts until the destructor.
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  // With viewWillDisappear, slides a sheet in and out; in alert style both return at once.
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  // Places the views from the constraints' constants (there is no solver).
  void layoutViews();
  // The cancel button was touched (action sheet).
  void cancelButtonClicked();

  // --- delegates ---------------------------------------------------------------------------
  std::shared_ptr<plat::AnimatedTransitioning> animationControllerForPresented(plat::ViewController& presented,
                                                                               plat::ViewController& presenting,
                                                                               plat::ViewController& source) override;
  std::shared_ptr<plat::AnimatedTransitioning> animationControllerForDismissed(plat::ViewController&) override;
  int numberOfRowsInSection(plat::TableView&, int section) override;
  std::shared_ptr<plat::TableViewCell> cellForRow(plat::TableView& table, int section, int row) override;
  std::shared_ptr<plat::View> viewForHeaderInSection(plat::TableView&, int section) override;
  double heightForHeaderInSection(plat::TableView&, int section) override;
  void didSelectRow(plat::TableView& table, int section, int row) override;
  // Called for the secure fields, whose delegate is this controller unless a configuration handler
  // changed it.
  bool textFieldShouldReturn(plat::TextField& field) override;

 private:
  bool isSheet() const { return style_ == UlvAlertControllerStyleActionSheet; }
  bool hasCancelAction() const;
  std::shared_ptr<UlvAlertAction> cancelAction() const;
  void dismissAnimated();
  static bool isExactlyAction(const UlvAlertAction& a);

  // Fixed at construction, because the layout and the defaults were chosen from it.
  int style_;
  // Empty for an unknown style; layoutViews then does nothing.
  std::optional<plat::NibContents> nib_;
  // Holds no null entries, at most one cancel action, and that one at the end. Row numbers are
  // used as indexes into it.
  std::vector<std::shared_ptr<UlvAlertAction>> actions_;
  // In the order of adding, which is also the order from top to bottom.
  std::vector<std::shared_ptr<SecureInputField>> textFields_;
  plat::Color disabledColor_;
  // Shared by presentation and dismissal; its isPresenting flag is set before each.
  std::shared_ptr<UlvAlertAnimation> animation_ = std::make_shared<UlvAlertAnimation>();
  std::shared_ptr<plat::Button> cancelButton_;
  std::shared_ptr<plat::View> separatorLine_;
  // Zero means not registered, which the destructor relies on.
  plat::ObserverToken showToken_ = 0, hideToken_ = 0;
};
