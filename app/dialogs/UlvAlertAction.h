// One action of the alert controller: a title, a style, a handler and its looks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/font.h"
#include "platform/ui/geometry.h"

enum UlvAlertControllerStyle : int {
  UlvAlertControllerStyleActionSheet = 0,
  UlvAlertControllerStyleAlert = 1,
};

enum UlvAlertActionStyle : int {
  UlvAlertActionStyleDefault = 0,
  UlvAlertActionStyleCancel = 1,
  UlvAlertActionStyleDestructive = 2,
};

class UlvAlertAction {
 public:
  using Handler = std::function<void(UlvAlertAction&)>;

  // A new enabled action with the style's font and title colour.
  static std::shared_ptr<UlvAlertAction> actionWithTitle(std::optional<std::string> title, int style,
                                                          Handler handler);
  UlvAlertAction(std::optional<std::string> title, int style, Handler handler);
  virtual ~UlvAlertAction() = default;

  // Carries title, style, handler, font, title colour and the enabled flag.
  virtual std::shared_ptr<UlvAlertAction> copy() const;

  std::optional<std::string> title;
  int style = UlvAlertActionStyleDefault;
  Handler handler;
  bool enabled = true;
  plat::Color titleColor;
  plat::Font font;
  std::optional<plat::Color> normalColor;
  std::optional<plat::Color> highlightedColor;

  // The process-wide tables of fonts and title colours by style (built once).
  static plat::Font defaultFont(int style);
  static plat::Color defaultTitleColor(int style);
  // How many times the tables were built (tests).
  static int tablesBuilt();
};
