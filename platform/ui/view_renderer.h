// Draws a view tree into a drawing context: background colours, rounded corners and
// clipping, opacity and transforms, labels, buttons, text fields and pictures.
#pragma once

#include <filesystem>

#include "platform/graphics/drawing_context.h"
#include "platform/graphics/picture.h"
#include "platform/ui/view.h"

namespace plat {

// Draws the view at its frame in the context's current coordinates (its superview's).
void renderView(View& view, DrawingContext& context);
// Draws the view's own content and sub-views in its own coordinates.
void renderViewContents(View& view, DrawingContext& context);

// The whole screen as a picture at scale 2: every window of the application in order,
// about its centre with its transform (before system version 8.0 in a landscape status
// bar orientation the screen's sides are exchanged and the drawing turned).
Picture screenshot();

// Writes the picture as PNG; false when it cannot be written.
bool writePNG(const Picture& picture, const std::filesystem::path& file);

}  // namespace plat
