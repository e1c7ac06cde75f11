/*
 * Builds and drives a modal alert whose look comes from a loaded layout resource, with the
 * constraints' constants as the working store for its geometry. The constructor picks the resource
 * and the style's defaults, callers then add actions and fields, viewDidLoad wires up the table
 * and the keyboard observers, and viewWillAppear turns the content into heights. layoutViews reads
 * those heights back and sets the frames, so it has to run after a constant changes: on appearing,
 * on sliding and when the keyboard moves. A touched row or cancel button runs its action's
 * handler, then asks the presenting controller to dismiss.
 */
#include "app/dialogs/UlvAlertController.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "app/AppLog.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/graphics/picture_effects.h"
#include "platform/ui/animation.h"
#include "platform/ui/view_renderer.h"

namespace {

// Takes channels on the 0 to 255 scale and gives an opaque colour on the 0 to 1 scale: 143 becomes
// about 0.561.
plat::Color rgb(double r, double g, double b) { return plat::Color{r / 255.0, g / 255.0, b / 255.0, 1}; }
plat::Color systemGrey() { return plat::Color{0.5, 0.5, 0.5, 1}; }

// Width shared by the labels and the fields; the text heights are measured at this width too, so
// measuring and placing must use the same value.
constexpr double kTextWidth = 234;
constexpr double kFieldHeight = 35;
// Used both as the table's row height and in the height sums of viewWillAppear; the two must agree
// or the box would not fit its rows.
constexpr double kRowHeight = 44;
constexpr double kAnimationSlide = 0.2;

// A missing constraint reads as 0 and, in setValue, ignores writes. That lets the same sums run
// for either style, and for an unknown style that has no layout at all.
double valueOf(const std::shared_ptr<plat::LayoutConstraint>& c) { return c ? c->constant : 0; }
void setValue(const std::shared_ptr<plat::LayoutConstraint>& c, double v) {
  if (c) c->constant = v;
}

}  // namespace

// Creates the controller under shared ownership, which the touch handlers need: they call
// shared_from_this, and that throws for an object no shared_ptr owns.
std::shared_ptr<UlvAlertController> UlvAlertController::alertControllerWithTitle(std::optional<std::string> title,
                                                                                std::optional<std::string> message,
                                                                                int preferredStyle) {
  return std::make_shared<UlvAlertController>(std::move(title), std::move(message), preferredStyle);
}

// A style that is neither alert nor action sheet loads no resource, so nib_ stays empty and the
// view pointers stay null. It still gets colours and fonts, the same grey and smaller ones as a
// sheet.
UlvAlertController::UlvAlertController(std::optional<std::string> t, std::optional<std::string> m, int preferredStyle)
    : title(std::move(t)), message(std::move(m)), style_(preferredStyle) {
  // Has to come before the loads below, which look the resources up by name.
  registerUlvAlertNibs();
  if (style_ == UlvAlertControllerStyleAlert)
    nib_ = plat::NibRegistry::load(kUlvAlertNib);
  else if (style_ == UlvAlertControllerStyleActionSheet)
    nib_ = plat::NibRegistry::load(kUlvActionSheetNib);
  // Makes the controller supply its own transition animation, through the two animationController
  // methods.
  transitioningDelegate = this;
  const bool alertLooks = style_ == UlvAlertControllerStyleAlert;
  titleColor = alertLooks ? plat::Color::black() : rgb(143, 143, 143);
  titleFont = plat::Font::named("HelveticaNeue-Bold", alertLooks ? 16 : 14);
  messageColor = alertLooks ? plat::Color::black() : rgb(143, 143, 143);
  messageFont = plat::Font::named("HelveticaNeue", alertLooks ? 14 : 13);
  backgroundColor = systemGrey();
  separatorColor = rgb(231, 231, 233);
  disabledColor_ = rgb(131, 131, 131);
  // The views and constraints are looked up once, here, and kept as members. Later code tests the
  // pointers before using them, so a resource need not define the whole set.
  if (nib_) {
    const plat::NibContents& n = *nib_;
    imageView = n.view<plat::ImageView>("imageView");
    backgroundView = n.view("backgroundView");
    tableViewContainer = n.view("tableViewContainer");
    tableView = n.view<plat::TableView>("tableView");
    titleLabel = n.view<plat::Label>("titleLabel");
    messageLabel = n.view<plat::Label>("messageLabel");
    textFieldContentView = n.view("textFieldContentView");
    tableViewHeader = n.view("tableViewHeader");
    superviewTitleConstraint = n.constraint("superviewTitleConstraint");
    titleHeightConstraint = n.constraint("titleHeightConstraint");
    titleMessageConstraint = n.constraint("titleMessageConstraint");
    messageHeightConstraint = n.constraint("messageHeightConstraint");
    messageTextFieldConstraint = n.constraint("messageTextFieldConstraint");
    textFieldHeightConstraint = n.constraint("textFieldHeightConstraint");
    textFieldSuperviewConstraint = n.constraint("textFieldSuperviewConstraint");
    messageSuperviewConstraint = n.constraint("messageSuperviewConstraint");
    tableViewContainerHeightConstraint = n.constraint("tableViewContainerHeightConstraint");
    tableViewContarinerSuperviewConstraint = n.constraint("tableViewContarinerSuperviewConstraint");
    tableViewBottomSpaceConstraint = n.constraint("tableViewBottomSpaceConstraint");
    tableViewContainerWidthConstraint = n.constraint("tableViewContainerWidthConstraint");
    tableViewHeightConstraint = n.constraint("tableViewHeightConstraint");
    tableViewContainerBottomSpaceConstraint = n.constraint("tableViewContainerBottomSpaceConstraint");
  }
}

// The keyboard observers capture a plain this, and the table and fields hold plain pointers back
// to the controller. All are cut here, since the table and fields are shared and may live longer
// than the controller.
UlvAlertController::~UlvAlertController() {
  auto& center = plat::NotificationCenter::defaultCenter();
  // A zero token means viewDidLoad never ran, so there is nothing to remove.
  if (showToken_) center.removeObserver(showToken_);
  if (hideToken_) center.removeObserver(hideToken_);
  if (tableView) {
    tableView->dataSource = nullptr;
    tableView->delegate = nullptr;
  }
  for (auto& f : textFields_)
    if (f && f->delegate == this) f->delegate = nullptr;
}

// Compares the dynamic type, so an object of a derived class fails the test and its handler is not
// run by the controller.
bool UlvAlertController::isExactlyAction(const UlvAlertAction& a) { return typeid(a) == typeid(UlvAlertAction); }

bool UlvAlertController::hasCancelAction() const { return static_cast<bool>(cancelAction()); }

// Returns the first action of cancel style, or null when there is none. addAction admits only one,
// so the first is also the only one.
std::shared_ptr<UlvAlertAction> UlvAlertController::cancelAction() const {
  for (const auto& a : actions_)
    if (a && a->style == UlvAlertActionStyleCancel) return a;
  return nullptr;
}

// Keeps the cancel action last whatever the order of adding. Since it was already last before the
// new action arrived, one swap is enough and the others keep their order: [D, C] plus D2 becomes
// [D, C, D2], then [D, D2, C]. A null action is ignored.
void UlvAlertController::addAction(const std::shared_ptr<UlvAlertAction>& action) {
  if (!action) return;
  // Checked before the list is touched, so a refused action leaves the alert as it was.
  if (action->style == UlvAlertActionStyleCancel && hasCancelAction())
    throw InternalInconsistencyException(kUlvOneCancelReason);
  std::vector<std::shared_ptr<UlvAlertAction>> list = actions_;
  list.push_back(action);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->style == UlvAlertActionStyleCancel && i != list.size() - 1) {
      std::swap(list[i], list.back());
      break;
    }
  }
  actions_ = std::move(list);
}

// Creates a field, applies the fixed set-up and appends it. The field is not placed in a view
// here; viewWillAppear does that and sets its row position.
void UlvAlertController::addTextFieldWithConfigurationHandler(const TextFieldHandler& handler) {
  if (style_ == UlvAlertControllerStyleActionSheet) throw InternalInconsistencyException(kUlvTextFieldReason);
  // The factory may return null; the alert then goes on without the field, and callers see it only
  // as a shorter textFields list.
  std::shared_ptr<SecureInputField> field = SecureInputField::make(plat::Rect{0, 0, kTextWidth, kFieldHeight});
  if (!field) {
    appLog("alert: the secure keyboard is not available; no text field added");
    return;
  }
  field->setMaxLength(6);
  field->setMinLength(6);
  // This and the other optional settings are read at the moment of adding, with an empty string
  // for an absent one. Setting them later does not reach fields that already exist.
  field->setFlag(ulvalertFlag.value_or(""));
  field->setZazUzoruzivType(1);
  field->setServerRandom(queryRand.value_or(""));
  field->setPublicKey(pergeCert.value_or(""), debitSignname.value_or(""), 0);
  field->setTextAlignment(plat::TextFieldAlignment::Left);
  field->setTextColor(plat::Color::black());
  field->setClearButtonMode(plat::TextFieldViewMode::WhileEditing);
  field->setBorderStyle(plat::TextBorderStyle::RoundedRect);
  field->setPlaceholder("用户请输入密码");
  field->delegate = this;
  // Runs after the defaults, so the caller can override any of them, and before the field joins
  // the list. If the handler throws, the list is unchanged.
  if (handler) handler(*field);
  std::vector<std::shared_ptr<SecureInputField>> list = textFields_;
  list.push_back(field);
  textFields_ = std::move(list);
}

// Uses the root view of the loaded resource; without one, the base class supplies the view.
void UlvAlertController::loadView() {
  if (nib_ && nib_->root) {
    setView(nib_->root);
  } else {
    plat::ViewController::loadView();
  }
}

void UlvAlertController::viewDidLoad() {
  auto& center = plat::NotificationCenter::defaultCenter();
  // Stores the keyboard's height as the bottom space and lays out again. Only the height of the
  // frame is used, and a missing or unreadable frame leaves the layout untouched.
  showToken_ = center.addObserver(plat::kKeyboardWillShowNotification, [this](const plat::Notification& n) {
    std::optional<std::string> begin = n.userInfo.string(plat::kKeyboardFrameBeginUserInfoKey);
    std::optional<plat::Rect> frame = begin ? plat::keyboardFrameFromText(*begin) : std::nullopt;
    if (!frame) return;
    setValue(tableViewContainerBottomSpaceConstraint, frame->height);
    layoutViews();
  });
  // Puts the bottom space back to 0, which returns the box to its place without a keyboard.
  hideToken_ = center.addObserver(plat::kKeyboardWillHideNotification, [this](const plat::Notification&) {
    setValue(tableViewContainerBottomSpaceConstraint, 0);
    layoutViews();
  });
  plat::ScreenBounds s = plat::Device::screenBounds();
  view()->setFrame(plat::Rect{0, 0, s.width, s.height});
  if (tableView) {
    tableView->setCornerRadius(6);
    tableView->setClipsToBounds(true);
    tableView->setBackgroundColor(plat::Color::clear());
    tableView->registerCellClass("Cell", [] { return std::make_shared<plat::TableViewCell>("Cell"); });
    tableView->dataSource = this;
    tableView->delegate = this;
    tableView->separatorInset = plat::EdgeInsets{};
    tableView->layoutMargins = plat::EdgeInsets{};
    // The table's height is computed from its header and rows, so there is nothing to scroll to.
    tableView->scrollEnabled = false;
    tableView->rowHeight = kRowHeight;
  }
  if (tableViewContainer) tableViewContainer->setBackgroundColor(plat::Color::clear());
}

// Prepares the content in dependent steps: texts and fields first, then the measured heights, then
// the total header height, then the box built on it. Title, message, colours and fonts are read
// here, so changes made afterwards show only at the next appearance.
void UlvAlertController::viewWillAppear(bool) {
  // The picture of the screen is the alert's backdrop, with the tinted background view, at the set
  // alpha, as a separate layer.
  plat::Picture shot = plat::screenshot();
  if (imageView) imageView->setImage(enabledBlurEffect ? plat::bluredImage(shot) : shot);
  if (tableView) tableView->separatorColor = separatorColor;
  if (backgroundView) {
    backgroundView->setBackgroundColor(backgroundColor);
    backgroundView->setAlpha(alpha);
  }
  if (titleLabel) {
    titleLabel->text = title.value_or("");
    titleLabel->textColor = titleColor;
    titleLabel->font = titleFont;
  }
  if (messageLabel) {
    messageLabel->text = message.value_or("");
    messageLabel->textColor = messageColor;
    messageLabel->font = messageFont;
  }
  // The content view grows by 35 for each field: three fields give 105. Below, field number i gets
  // y = 35 * i, while its x, width and height stay as the caller left them.
  setValue(textFieldHeightConstraint, kFieldHeight * static_cast<double>(textFields_.size()));
  if (textFieldContentView) {
    textFieldContentView->setBackgroundColor(plat::Color::white());
    for (size_t i = 0; i < textFields_.size(); ++i) {
      plat::Rect f = textFields_[i]->frame();
      f.y = kFieldHeight * static_cast<double>(i);
      textFields_[i]->setFrame(f);
      textFieldContentView->addSubview(textFields_[i]);
    }
  }
  plat::ScreenBounds s = plat::Device::screenBounds();
  // Uses the shorter screen side, so the sheet keeps its width in either orientation: 320 by 568
  // gives 304.
  if (isSheet()) setValue(tableViewContainerWidthConstraint, std::min(s.width, s.height) - 16);

  setValue(titleHeightConstraint, plat::boundingSizeForText(title.value_or(""), {kTextWidth, 0}, titleFont).height);
  setValue(messageHeightConstraint,
           plat::boundingSizeForText(message.value_or(""), {kTextWidth, 0}, messageFont).height);
  // h is the header's height, summed from the top gap, the title, the gap to the message and the
  // message. The style then decides which lower parts are added.
  double h = valueOf(superviewTitleConstraint) + valueOf(titleHeightConstraint) + valueOf(titleMessageConstraint) +
             valueOf(messageHeightConstraint);
  if (style_ == UlvAlertControllerStyleAlert) {
    // Without fields the gap below them would be empty space, so it is dropped before the sum
    // takes it in.
    if (textFields_.empty()) setValue(textFieldSuperviewConstraint, 0);
    h += valueOf(messageTextFieldConstraint) + valueOf(textFieldHeightConstraint) +
         valueOf(textFieldSuperviewConstraint);
  } else {
    h += valueOf(messageSuperviewConstraint);
  }
  if (tableViewHeader) {
    plat::Rect f = tableViewHeader->frame();
    f.height = h;
    tableViewHeader->setFrame(f);
  }
  const double actions = static_cast<double>(actions_.size());
  // With one action this is h + 43, with two h + 87. In this style the cancel action is an
  // ordinary row and is counted.
  if (style_ == UlvAlertControllerStyleAlert) setValue(tableViewHeightConstraint, h + kRowHeight * actions - 1);
  if (isSheet()) {
    std::shared_ptr<UlvAlertAction> cancel = cancelAction();
    // The cancel action is drawn as a button outside the table, so it takes no row.
    double rows = kRowHeight * (actions - (cancel ? 1 : 0));
    if (cancel) {
      // Room under the table for the button: a gap of 8 plus the button's 44.
      setValue(tableViewBottomSpaceConstraint, 52);
      cancelButton_ = std::make_shared<plat::Button>();
      cancelButton_->setUserInteractionEnabled(cancel->enabled);
      cancelButton_->setEnabled(cancel->enabled);
      cancelButton_->setCornerRadius(6);
      cancelButton_->setClipsToBounds(true);
      cancelButton_->title = cancel->title.value_or("");
      cancelButton_->titleColor = cancel->enabled ? cancel->titleColor : disabledColor_;
      cancelButton_->font = cancel->font;
      // The controller owns the button and the button owns this callback. A strong reference would
      // close that circle and keep the controller alive for good; once it is gone, a touch does
      // nothing.
      std::weak_ptr<plat::ViewController> weak = weak_from_this();
      cancelButton_->addTouchUpInside([weak](plat::Button&) {
        if (auto self = std::static_pointer_cast<UlvAlertController>(weak.lock())) self->cancelButtonClicked();
      });
      if (tableViewContainer) tableViewContainer->addSubview(cancelButton_);
    }
    // Two rows and a cancel button give h + 88 + 52 - 0.5 = h + 139.5. Without a cancel action the
    // bottom space keeps the resource's own constant.
    double containerHeight = h + rows + valueOf(tableViewBottomSpaceConstraint) - 0.5;
    setValue(tableViewContainerHeightConstraint, containerHeight);
    // A negative distance equal to the height puts the sheet's top exactly on the screen's lower
    // edge, out of sight, ready for viewDidAppear to slide it in.
    setValue(tableViewContarinerSuperviewConstraint, -containerHeight);
  }
  if (tableViewHeader) {
    separatorLine_ = std::make_shared<plat::View>();
    separatorLine_->setBackgroundColor(separatorColor);
    tableViewHeader->addSubview(separatorLine_);
  }
  layoutViews();
  // Comes after layoutViews because cellForRow takes the label width from the table's frame.
  if (tableView) tableView->reloadData();
}

// Sets frames from the constants alone and changes none of them, so it can be repeated at will and
// inside an animation block. Views that are missing are skipped.
void UlvAlertController::layoutViews() {
  if (!nib_) return;
  plat::ScreenBounds s = plat::Device::screenBounds();
  const plat::Rect screen{0, 0, s.width, s.height};
  if (imageView) imageView->setFrame(screen);
  if (backgroundView) backgroundView->setFrame(screen);
  const double width = valueOf(tableViewContainerWidthConstraint);
  if (tableViewHeader) {
    plat::Rect f = tableViewHeader->frame();
    // Only the width is renewed; the height is the sum that viewWillAppear stored in the frame.
    tableViewHeader->setFrame(plat::Rect{0, 0, width, f.height});
    const double x = (width - kTextWidth) / 2;
    double y = valueOf(superviewTitleConstraint);
    if (titleLabel) titleLabel->setFrame(plat::Rect{x, y, kTextWidth, valueOf(titleHeightConstraint)});
    y += valueOf(titleHeightConstraint) + valueOf(titleMessageConstraint);
    if (messageLabel) messageLabel->setFrame(plat::Rect{x, y, kTextWidth, valueOf(messageHeightConstraint)});
    y += valueOf(messageHeightConstraint) + valueOf(messageTextFieldConstraint);
    if (textFieldContentView)
      textFieldContentView->setFrame(plat::Rect{x, y, kTextWidth, valueOf(textFieldHeightConstraint)});
    if (separatorLine_) separatorLine_->setFrame(plat::Rect{0, f.height - 0.5, width, 0.5});
  }
  if (!tableViewContainer || !tableView) return;
  const double keyboard = valueOf(tableViewContainerBottomSpaceConstraint);
  if (isSheet()) {
    const double height = valueOf(tableViewContainerHeightConstraint);
    // With no keyboard and a distance of -height this gives y = screen height; with a distance of
    // 8 it gives screen height - 8 - height, the resting place.
    const double y = s.height - keyboard - valueOf(tableViewContarinerSuperviewConstraint) - height;
    tableViewContainer->setFrame(plat::Rect{(s.width - width) / 2, y, width, height});
    const double tableHeight = height - valueOf(tableViewBottomSpaceConstraint);
    tableView->setFrame(plat::Rect{0, 0, width, tableHeight});
    if (cancelButton_) {
      // The table's height is the container's less 52, so a button 44 high placed 8 below it ends
      // flush with the container.
      cancelButton_->setFrame(plat::Rect{0, tableHeight + 8, width, kRowHeight});
      // After layout: the button's backgrounds.
      cancelButton_->setBackgroundImage(plat::imageWithColor(alertBackgroundColor), plat::ControlState::Normal);
      cancelButton_->setBackgroundImage(plat::imageWithColor(rgb(217, 217, 217)), plat::ControlState::Highlighted);
    }
  } else {
    const double height = valueOf(tableViewHeightConstraint);
    // Centres the box in the space above the keyboard, so it rises by half the keyboard's height:
    // 216 lifts it by 108.
    const double y = (s.height - keyboard - height) / 2 - valueOf(tableViewContarinerSuperviewConstraint);
    tableViewContainer->setFrame(plat::Rect{(s.width - width) / 2, y, width, height});
    tableView->setFrame(plat::Rect{0, 0, width, height});
  }
}

// Second half of the sheet's entrance: the distance is changed first, so that the layout inside
// the animation block moves the sheet to 8 above the bottom edge.
void UlvAlertController::viewDidAppear(bool) {
  if (!isSheet()) return;
  setValue(tableViewContarinerSuperviewConstraint, 8);
  plat::animateWithDuration(kAnimationSlide, 0, plat::AnimationCurve::EaseOut, [this] { layoutViews(); });
}

// Reverses the slide by putting back the hidden distance. At 0.2 seconds it is shorter than the
// 0.25 second dismissal running alongside it.
void UlvAlertController::viewWillDisappear(bool) {
  if (!isSheet()) return;
  setValue(tableViewContarinerSuperviewConstraint, -valueOf(tableViewContainerHeightConstraint));
  plat::animateWithDuration(kAnimationSlide, 0, plat::AnimationCurve::EaseOut, [this] { layoutViews(); });
}

// Does nothing when the controller is not presented.
void UlvAlertController::dismissAnimated() {
  if (plat::ViewController* p = presentingViewController()) p->dismissViewController(true);
}

void UlvAlertController::cancelButtonClicked() {
  std::shared_ptr<UlvAlertAction> cancel = cancelAction();
  // Holds the controller for the whole call, since the handler may release the last outside
  // reference to it.
  auto keep = shared_from_this();
  if (cancel && isExactlyAction(*cancel) && cancel->handler) cancel->handler(*cancel);
  dismissAnimated();
}

// One animation object serves both directions, so the direction is set each time just before it is
// handed over.
std::shared_ptr<plat::AnimatedTransitioning> UlvAlertController::animationControllerForPresented(
    plat::ViewController&, plat::ViewController&, plat::ViewController&) {
  animation_->isPresenting = true;
  return animation_;
}

std::shared_ptr<plat::AnimatedTransitioning> UlvAlertController::animationControllerForDismissed(
    plat::ViewController&) {
  animation_->isPresenting = false;
  return animation_;
}

int UlvAlertController::numberOfRowsInSection(plat::TableView&, int) {
  int n = static_cast<int>(actions_.size());
  // Because the cancel action is last, leaving it out needs only a smaller count; row numbers
  // still index actions_ directly.
  if (isSheet() && hasCancelAction()) --n;
  return std::max(n, 0);
}

std::shared_ptr<plat::TableViewCell> UlvAlertController::cellForRow(plat::TableView& table, int, int row) {
  std::shared_ptr<plat::TableViewCell> cell = table.dequeueReusableCell("Cell");
  if (!cell) cell = std::make_shared<plat::TableViewCell>("Cell");
  if (row < 0 || static_cast<size_t>(row) >= actions_.size()) return cell;
  const UlvAlertAction& action = *actions_[static_cast<size_t>(row)];
  auto label = std::make_shared<plat::Label>(plat::Rect{0, 0, table.frame().width, cell->frame().height});
  label->textAlignment = plat::TextAlignment::Center;
  label->text = action.title.value_or("");
  label->textColor = action.enabled ? action.titleColor : disabledColor_;
  label->font = action.font;
  cell->contentView()->addSubview(label);
  cell->separatorInset = plat::EdgeInsets{};
  cell->layoutMargins = plat::EdgeInsets{};
  // This is what keeps a disabled action from being chosen; didSelectRow does not look at enabled
  // itself.
  cell->setUserInteractionEnabled(action.enabled);
  cell->setBackgroundColor(action.normalColor.value_or(alertBackgroundColor));
  if (action.highlightedColor) {
    auto selected = std::make_shared<plat::View>();
    selected->setBackgroundColor(*action.highlightedColor);
    cell->selectedBackgroundView = selected;
  }
  return cell;
}

// The title, message and fields form the table's header; the colour is set here so that it follows
// alertBackgroundColor at each request.
std::shared_ptr<plat::View> UlvAlertController::viewForHeaderInSection(plat::TableView&, int) {
  if (tableViewHeader) tableViewHeader->setBackgroundColor(alertBackgroundColor);
  return tableViewHeader;
}

double UlvAlertController::heightForHeaderInSection(plat::TableView&, int) {
  return tableViewHeader ? tableViewHeader->frame().height : 0;
}

// Deselects first, then runs the handler, then dismisses. An action without a handler, or of a
// derived class, still closes the alert.
void UlvAlertController::didSelectRow(plat::TableView& table, int, int row) {
  table.deselectRow(row, false);
  if (row < 0 || static_cast<size_t>(row) >= actions_.size()) return;
  std::shared_ptr<UlvAlertAction> action = actions_[static_cast<size_t>(row)];
  auto keep = shared_from_this();
  if (isExactlyAction(*action) && action->handler) action->handler(*action);
  dismissAnimated();
}

// Return closes the alert without running any action's handler. A field that cannot give up focus
// leaves it open; the result is true in both cases.
bool UlvAlertController::textFieldShouldReturn(plat::TextField& field) {
  if (field.canResignFirstResponder()) {
    field.resignFirstResponder();
    dismissAnimated();
  }
  return true;
}
