// Alerts and action sheets answered through a completion block that receives the index of
// the tapped button.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/alert_view.h"

using ButtonIndexBlock = std::function<void(int buttonIndex)>;

// With a block: drops every object attached to the alert, attaches the block, makes the
// alert answer to itself; then shows it. Without a block: only shows it.
void showCompleteAlertView(const std::shared_ptr<plat::AlertView>& alert, ButtonIndexBlock block);
// The same for an action sheet, shown in the application's key window.
void showCompleteActionSheet(const std::shared_ptr<plat::ActionSheet>& sheet,
                             ButtonIndexBlock block);
