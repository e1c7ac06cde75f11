// The keyboard's bundle: the controller's nib and the three layouts' nibs, built in
// code, and the case key's two pictures, drawn once into the bundle folder.
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "keyboard/Log/LogWriter.h"
#include "keyboard/ui/KeyboardBaseVC.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/view_renderer.h"

namespace {

const plat::Color kKeyColor{1, 1, 1, 1};
const plat::Color kFunctionKeyColor{0.67, 0.70, 0.74, 1};
const plat::Color kBoardColor{0.82, 0.84, 0.86, 1};

// Builds one button, puts it into the root view and files it under its name, so a name must be
// used once per nib: a second use would take over the entry in views while both buttons stayed on
// the board. For a character key the byte range leaves out the space: "7" (0x37) passes, while " "
// (0x20) and the multi-byte "⌫" throw.
std::shared_ptr<plat::Button> key(plat::NibContents& nib, const std::string& name, plat::Rect frame,
                                  const std::string& title, bool character, bool touches) {
  // A character key types its title, so it must be one byte in the handle.
  if (character && (title.size() != 1 || static_cast<unsigned char>(title[0]) < 0x21 ||
                    static_cast<unsigned char>(title[0]) > 0x7E))
    throw std::logic_error("keyboard nib: a character key's title is not one ASCII character");
  auto b = std::make_shared<plat::Button>(frame);
  b->setTitle(title, plat::ControlState::Normal);
  b->setBackgroundColor(character ? kKeyColor : kFunctionKeyColor);
  b->setCornerRadius(5);
  b->titleColor = plat::Color::black();
  b->font = plat::Font::systemFont(character ? 20 : 15);
  // Letter and symbol character keys are built with this off; the digit pad's keys and the
  // function keys have it on.
  b->setUserInteractionEnabled(touches);
  nib.root->addSubview(b);
  nib.views[name] = b;
  return b;
}

plat::NibContents board() {
  plat::NibContents nib;
  // The frames in the nibs below are worked out for this size, so a change here means new rows and
  // columns too.
  nib.root = std::make_shared<plat::View>(plat::Rect{0, 0, 320, 216});
  nib.root->setBackgroundColor(kBoardColor);
  return nib;
}

// Rows of 36-point keys, 6 points apart; columns of 29-point keys, 3 points apart.
constexpr double kRowY[5] = {6, 48, 90, 132, 174};
// The last row ends at 174 + 36 = 210, which leaves the same 6 points below it as above the first
// row.
constexpr double kKeyH = 36;
// Left edge of column i. Column 9 starts at 1.5 + 288 = 289.5 and ends at 318.5, so a row of ten
// has equal margins of 1.5; the inset shifts shorter rows.
double col(double i, double inset = 0) { return 1.5 + inset + i * 32; }

plat::NibContents letterNib() {
  auto nib = board();
  const char* digits = "1234567890";
  for (int i = 0; i < 10; ++i) {
    // btnDigitals index d is the key of digit d: "1" left-most (index 1), "0" right-most (index 0).
    int d = digits[i] - '0';
    key(nib, "btnDigitals." + std::to_string(d), {col(i), kRowY[0], 29, kKeyH}, std::string(1, digits[i]), true, false);
  }
  const std::string rows[3] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  // An inset of 16 is half a column and centres nine keys (17.5 to 302.5). An inset of 48 puts
  // seven keys at 49.5 to 270.5, 6 points clear of the case key on the left and the delete key on
  // the right.
  const double insets[3] = {0, 16, 48};
  // The index runs on across the rows in keyboard order, not alphabetical order: q is 0, a is 10,
  // z is 19 and m is 25.
  int n = 0;
  for (int r = 0; r < 3; ++r)
    for (size_t i = 0; i < rows[r].size(); ++i)
      key(nib, "btnCharacters." + std::to_string(n++), {col(static_cast<double>(i), insets[r]), kRowY[r + 1], 29, kKeyH},
          std::string(1, rows[r][i]), true, false);
  auto caps = key(nib, "btnSwitchUpAndLow", {1.5, kRowY[3], 42, kKeyH}, "", false, true);
  // The title is empty because the picture is the key's face; InstallKeyboardResources draws the
  // file of this name.
  caps->setBackgroundImage(KeyboardBaseVC::getBGImageWithImageName("Full_SwitchNormal.png"), plat::ControlState::Normal);
  key(nib, "btnDelete", {276.5, kRowY[3], 42, kKeyH}, "⌫", false, true);
  key(nib, "btnSwitchSymbol", {1.5, kRowY[4], 90, kKeyH}, "#+=", false, true);
  key(nib, "btnDone", {228.5, kRowY[4], 90, kKeyH}, "完成", false, true);
  return nib;
}

plat::NibContents symbolNib() {
  auto nib = board();
  // Thirty symbols fill three rows of ten, and the position in this string is the key's index. The
  // backslash has index 18, so it lands in row 1, column 8. A longer string would run into the
  // delete key's row.
  const std::string symbols = "!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?";
  for (size_t i = 0; i < symbols.size(); ++i)
    key(nib, "btnSymbols." + std::to_string(i), {col(static_cast<double>(i % 10)), kRowY[i / 10], 29, kKeyH},
        std::string(1, symbols[i]), true, false);
  key(nib, "btnSwitchToLetter", {1.5, kRowY[4], 90, kKeyH}, "ABC", false, true);
  key(nib, "btnDelete", {276.5, kRowY[3], 42, kKeyH}, "⌫", false, true);
  key(nib, "btnDone", {228.5, kRowY[4], 90, kKeyH}, "完成", false, true);
  return nib;
}

plat::NibContents digitNib() {
  auto nib = board();
  // Cells repeat every 106 points across and 53 down, leaving gaps of 2 and 3 points between keys.
  auto frame = [](int row, int column) {
    return plat::Rect{1 + column * 106.0, 4 + row * 53.0, 104, 50};
  };
  // Digit 6 gives row 5 / 3 = 1 and column 5 % 3 = 2. Zero doesn't fit this formula and is placed
  // by itself below.
  for (int d = 1; d <= 9; ++d) key(nib, "btnNumbers." + std::to_string(d), frame((d - 1) / 3, (d - 1) % 3), std::to_string(d), true, true);
  key(nib, "btnNumbers.0", frame(3, 1), "0", true, true);
  key(nib, "btnDelete", frame(3, 2), "⌫", false, true);
  key(nib, "btnDone", frame(3, 0), "完成", false, true);
  return nib;
}

// An empty board: KeyboardVC::show puts the current layout's view into it.
plat::NibContents controllerNib() { return board(); }

// The case key's pictures: an arrow, outlined for lower case, filled for upper case.
void writeSwitchImage(const std::filesystem::path& file, bool caps) {
  plat::DrawingContext ctx(plat::Size{42, 36}, false, 2);
  if (!ctx.valid()) return;
  ctx.fillRect(plat::Rect{0, 0, 42, 36}, kFunctionKeyColor, 5);
  ctx.setStrokeColor(plat::Color::black());
  ctx.setLineWidth(2);
  // The outline starts and ends at the arrow's tip, so the stroke closes.
  ctx.moveTo(21, 7);
  ctx.lineTo(31, 19);
  ctx.lineTo(25, 19);
  ctx.lineTo(25, 29);
  ctx.lineTo(17, 29);
  ctx.lineTo(17, 19);
  ctx.lineTo(11, 19);
  ctx.lineTo(21, 7);
  ctx.strokePath();
  if (caps) ctx.fillRect(plat::Rect{18, 19, 6, 9}, plat::Color::black());
  if (!plat::writePNG(ctx.image(), file))
    WriteLog(LOG_LEVEL_ERROR, "keyboard bundle, cannot write %s.", file.filename().c_str());
}

}  // namespace

// The lock makes the check and the registration one step when several keyboards are created at
// once.
void InstallKeyboardResources() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // The four nibs are registered together, so the first name stands for all of them.
  if (!plat::NibRegistry::contains("KeyboardVC")) {
    plat::NibRegistry::registerNib("KeyboardVC", controllerNib);
    plat::NibRegistry::registerNib("LetterKeyboardVC", letterNib);
    plat::NibRegistry::registerNib("SymbolKeyboardVC", symbolNib);
    plat::NibRegistry::registerNib("StandardDigitalKeyboardVC", digitNib);
  }
  // The bundle follows the application's bundle folder, which tests move.
  auto dir = KeyboardBundlePath();
  // With an error code these calls don't throw; a folder that can't be made shows up as a failed
  // write in the log.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (bool caps : {false, true}) {
    auto file = dir / (caps ? "Full_SwitchCaps.png" : "Full_SwitchNormal.png");
    // A file already there is kept, so a changed drawing appears only after the old file is
    // removed.
    if (!std::filesystem::exists(file, ec)) writeSwitchImage(file, caps);
  }
}
