/*
 * Shows alerts and action sheets whose button taps go to a completion block. The block is attached
 * to the alert or sheet itself, and one stateless delegate per kind, shared by all of them, looks
 * it up when a button is tapped. Without a block the existing delegate stays in place.
 */
#include "app/CompletionBlocks.h"

#include "platform/ui/window.h"

namespace {

// Keys of the attached block: the addresses of these objects.
const char kAlertBlockKey = 0;
const char kSheetBlockKey = 0;

class AlertBlockDelegate : public plat::AlertViewDelegate {
 public:
  void clickedButtonAtIndex(plat::AlertView& alert, int index) override {
    // This local pointer keeps the block alive while it runs, even if the block shows the same
    // alert again and so replaces itself.
    auto block = std::static_pointer_cast<ButtonIndexBlock>(
        alert.associatedObjects().get(&kAlertBlockKey));
    if (block && *block) (*block)(index);
  }
};

class SheetBlockDelegate : public plat::ActionSheetDelegate {
 public:
  void clickedButtonAtIndex(plat::ActionSheet& sheet, int index) override {
    auto block = std::static_pointer_cast<ButtonIndexBlock>(
        sheet.associatedObjects().get(&kSheetBlockKey));
    if (block && *block) (*block)(index);
  }
};

// These live as long as the program, so the plain pointers given to setDelegate stay valid.
AlertBlockDelegate gAlertDelegate;
SheetBlockDelegate gSheetDelegate;

}  // namespace

void showCompleteAlertView(const std::shared_ptr<plat::AlertView>& alert, ButtonIndexBlock block) {
  if (!alert) return;
  if (block) {
    alert->associatedObjects().removeAll();
    alert->associatedObjects().set(&kAlertBlockKey,
                                   std::make_shared<ButtonIndexBlock>(std::move(block)));
    alert->setDelegate(&gAlertDelegate);
  }
  alert->show();
}

void showCompleteActionSheet(const std::shared_ptr<plat::ActionSheet>& sheet,
                             ButtonIndexBlock block) {
  if (!sheet) return;
  if (block) {
    sheet->associatedObjects().removeAll();
    sheet->associatedObjects().set(&kSheetBlockKey,
                                   std::make_shared<ButtonIndexBlock>(std::move(block)));
    sheet->setDelegate(&gSheetDelegate);
  }
  sheet->showInView(plat::Window::keyWindow());
}
