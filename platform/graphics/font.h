// Fonts by the names the interface uses ("HelveticaNeue", "HelveticaNeue-Bold"), laid out
// with Pango. Fontconfig aliases map those families to Liberation Sans.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui/geometry.h"

typedef struct _cairo cairo_t;

namespace plat {

struct Font {
  std::string name = "HelveticaNeue";
  double pointSize = 17;
  bool operator==(const Font&) const = default;

  static Font named(std::string name, double pointSize) { return Font{std::move(name), pointSize}; }
  static Font systemFont(double pointSize) { return Font{"HelveticaNeue", pointSize}; }
  static Font boldSystemFont(double pointSize) { return Font{"HelveticaNeue-Bold", pointSize}; }

  // The Pango description: the family before a "-Bold" / "-Italic" style suffix, the
  // weight and style from the suffix, the size in points.
  std::string pangoDescription() const;
};

// Registers the aliases of the interface's font families once per process.
void ensureFontAliases();

enum class TextAlignment { Left, Center, Right };

// The size a text takes when wrapped at `constraint.width` (0: no wrapping), lines from
// the top with the font's leading, rounded up to whole points. An empty text has the
// height of nothing (0).
Size boundingSizeForText(std::string_view text, Size constraint, const Font& font);

// Draws the text into the rectangle (wrapped at its width) in the colour.
void drawText(cairo_t* cr, std::string_view text, Rect rect, const Font& font, Color color,
              TextAlignment alignment = TextAlignment::Left, bool centreVertically = false);

}  // namespace plat
