/*
 * Builds alert actions whose font and title colour come from tables keyed by style. The tables are
 * created on first use and shared by the whole process, while each action holds its own values, so
 * changing one action's looks leaves the others alone.
 */
#include "app/dialogs/UlvAlertAction.h"

#include <map>

namespace {

struct Tables {
  std::map<int, plat::Font> fonts;
  std::map<int, plat::Color> colours;
};

// Raised inside the table initialiser, so it stays 0 until the first lookup and is 1 afterwards.
int gBuilt = 0;

const Tables& tables() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Tables t = [] {
    ++gBuilt;
    Tables m;
    const plat::Color blue{0 / 255.0, 122 / 255.0, 255 / 255.0, 1};
    m.fonts[UlvAlertActionStyleDefault] = plat::Font::named("HelveticaNeue", 18);
    m.fonts[UlvAlertActionStyleCancel] = plat::Font::named("HelveticaNeue-Bold", 18);
    m.fonts[UlvAlertActionStyleDestructive] = plat::Font::named("HelveticaNeue", 18);
    m.colours[UlvAlertActionStyleDefault] = blue;
    m.colours[UlvAlertActionStyleCancel] = blue;
    m.colours[UlvAlertActionStyleDestructive] = plat::Color{255 / 255.0, 59 / 255.0, 48 / 255.0, 1};
    return m;
  }();
  return t;
}

}  // namespace

plat::Font UlvAlertAction::defaultFont(int style) {
  // find is used because the tables are const and an unknown style must not add an entry; it gets
  // the system font at 18.
  auto it = tables().fonts.find(style);
  return it == tables().fonts.end() ? plat::Font::systemFont(18) : it->second;
}

plat::Color UlvAlertAction::defaultTitleColor(int style) {
  auto it = tables().colours.find(style);
  return it == tables().colours.end() ? plat::Color::black() : it->second;
}

int UlvAlertAction::tablesBuilt() { return gBuilt; }

std::shared_ptr<UlvAlertAction> UlvAlertAction::actionWithTitle(std::optional<std::string> title, int style,
                                                                Handler handler) {
  return std::make_shared<UlvAlertAction>(std::move(title), style, std::move(handler));
}

UlvAlertAction::UlvAlertAction(std::optional<std::string> t, int s, Handler h)
    : title(std::move(t)), style(s), handler(std::move(h)), titleColor(defaultTitleColor(s)), font(defaultFont(s)) {}

std::shared_ptr<UlvAlertAction> UlvAlertAction::copy() const {
  // The constructor fills in the style's default looks, so customised font and colour have to be
  // assigned afterwards.
  auto c = std::make_shared<UlvAlertAction>(title, style, handler);
  c->font = font;
  c->titleColor = titleColor;
  c->enabled = enabled;
  return c;
}
