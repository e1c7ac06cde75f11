// Every text field of the application draws and edits its text 5 points in from its left
// and right edges.
#pragma once

#include "platform/ui/geometry.h"

// Installs the rule for every text field (done once at start-up by the application
// delegate; calling it again changes nothing).
void installTextFieldInset();
// The rectangle the rule gives for a text field's bounds.
plat::Rect textFieldInsetRect(plat::Rect bounds);
