// The two layout resources of the alert controller: the view tree and the named
// constraints with their initial constants.
#include <memory>
#include <mutex>

#include "app/dialogs/UlvAlertController.h"
#include "platform/device/device.h"

namespace {

using plat::LayoutConstraint;
using plat::NibContents;

// An empty second item and attribute make a plain size constraint, as the height and width entries
// in build do. The other entries tie an edge of the first item to an edge of the second, with the
// constant as the distance.
std::shared_ptr<LayoutConstraint> c(const char* first, const char* attr, const char* second, const char* attr2,
                                    double constant) {
  return std::make_shared<LayoutConstraint>(first, attr, second, attr2, constant);
}

// Makes a new tree on each call, so two controllers never share views. The sheet form is 304 wide
// instead of 270, has no text field area and closes the header's constraint chain directly under
// the message.
NibContents build(bool sheet) {
  plat::ScreenBounds s = plat::Device::screenBounds();
  NibContents n;
  n.root = std::make_shared<plat::View>(plat::Rect{0, 0, s.width, s.height});
  auto image = std::make_shared<plat::ImageView>(std::nullopt, n.root->bounds());
  auto background = std::make_shared<plat::View>(n.root->bounds());
  auto container = std::make_shared<plat::View>();
  auto table = std::make_shared<plat::TableView>();
  auto header = std::make_shared<plat::View>(plat::Rect{0, 0, sheet ? 304.0 : 270.0, 100});
  auto title = std::make_shared<plat::Label>();
  auto message = std::make_shared<plat::Label>();
  auto fields = std::make_shared<plat::View>();
  title->numberOfLines = 0;
  message->numberOfLines = 0;
  title->textAlignment = plat::TextAlignment::Center;
  message->textAlignment = plat::TextAlignment::Center;
  n.root->addSubview(image);
  n.root->addSubview(background);
  n.root->addSubview(container);
  container->addSubview(table);
  // The header is added to no parent here; it can be reached only through the "tableViewHeader"
  // entry of views.
  header->addSubview(title);
  header->addSubview(message);
  if (!sheet) header->addSubview(fields);
  n.views = {{"imageView", image},        {"backgroundView", background}, {"tableViewContainer", container},
             {"tableView", table},        {"tableViewHeader", header},    {"titleLabel", title},
             {"messageLabel", message}};
  // Absent for a sheet, like the three text field constraints, so code that serves both layouts
  // has to cope with the missing names.
  if (!sheet) n.views["textFieldContentView"] = fields;

  // The header entries form one vertical chain from top to bottom. With the initial constants an
  // alert adds up to 20+21+8+17+12+35+16 = 129, a sheet to 20+21+8+17+20 = 86.
  n.constraints["superviewTitleConstraint"] = c("titleLabel", "top", "tableViewHeader", "top", 20);
  n.constraints["titleHeightConstraint"] = c("titleLabel", "height", "", "", 21);
  n.constraints["titleMessageConstraint"] = c("messageLabel", "top", "titleLabel", "bottom", 8);
  n.constraints["messageHeightConstraint"] = c("messageLabel", "height", "", "", 17);
  n.constraints["tableViewContainerHeightConstraint"] = c("tableViewContainer", "height", "", "", 200);
  n.constraints["tableViewContarinerSuperviewConstraint"] =
      c("view", "bottom", "tableViewContainer", "bottom", sheet ? 8 : 0);
  n.constraints["tableViewBottomSpaceConstraint"] = c("tableViewContainer", "bottom", "tableView", "bottom", 0);
  n.constraints["tableViewContainerWidthConstraint"] = c("tableViewContainer", "width", "", "", sheet ? 304 : 270);
  n.constraints["tableViewHeightConstraint"] = c("tableView", "height", "", "", 200);
  n.constraints["tableViewContainerBottomSpaceConstraint"] =
      c("view", "bottom", "tableViewContainer", "bottom", 0);
  if (sheet) {
    n.constraints["messageSuperviewConstraint"] = c("tableViewHeader", "bottom", "messageLabel", "bottom", 20);
  } else {
    n.constraints["messageTextFieldConstraint"] = c("textFieldContentView", "top", "messageLabel", "bottom", 12);
    n.constraints["textFieldHeightConstraint"] = c("textFieldContentView", "height", "", "", 35);
    n.constraints["textFieldSuperviewConstraint"] =
        c("tableViewHeader", "bottom", "textFieldContentView", "bottom", 16);
  }
  return n;
}

std::once_flag gOnce;

}  // namespace

// May be called repeatedly: the once flag lets the first call register both layouts and turns
// later ones into no-ops.
void registerUlvAlertNibs() {
  std::call_once(gOnce, [] {
    // The registry gets a function, not a finished tree, so the screen bounds are read when a
    // layout is built.
    plat::NibRegistry::registerNib(kUlvAlertNib, [] { return build(false); });
    plat::NibRegistry::registerNib(kUlvActionSheetNib, [] { return build(true); });
  });
}
