// A one-line text field. The rectangles in which it draws and edits its text come from
// textRectForBounds / editingRectForBounds; the application can install one rule for
// every text field at start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/view.h"

namespace plat {

class TextField;

// Keyboard notices, posted on the default notification centre when a field with an
// input view takes or gives up the focus. Their user information carries the
// keyboard's start and end frames (x, y, width, height in points, rounded) under
// these keys, as "x,y,width,height" texts.
inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
// Reads a frame text of the keyboard notices; nothing when it is not four numbers.
std::optional<Rect> keyboardFrameFromText(const std::string& text);

// Posted by a field (as the object) when the user changed its text, e.g. with the clear button.
inline constexpr const char* kTextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";

enum class TextFieldViewMode { Never, WhileEditing, UnlessEditing, Always };
enum class TextBorderStyle { None, Line, Bezel, RoundedRect };
enum class TextFieldAlignment { Left, Center, Right };

class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  // The return key was pressed.
  virtual bool textFieldShouldReturn(TextField&) { return true; }
};

class TextField : public View {
 public:
  using RectRule = std::function<Rect(const TextField&, Rect bounds)>;

  using View::View;
  std::string className() const override { return "TextField"; }

  std::string text;
  std::optional<std::string> placeholder;
  bool secureTextEntry = false;
  TextFieldAlignment textAlignment = TextFieldAlignment::Left;
  std::optional<Color> textColor;
  TextFieldViewMode clearButtonMode = TextFieldViewMode::Never;
  TextBorderStyle borderStyle = TextBorderStyle::None;
  // The keyboard shown while the field has the focus (none: the system keyboard, which
  // this platform does not show).
  std::shared_ptr<View> inputView;
  TextFieldDelegate* delegate = nullptr;

  // Focus. Taking it with an input view posts the will-show notice; giving it up posts
  // will-hide. Only one field has the focus at a time.
  bool becomeFirstResponder();
  virtual bool canResignFirstResponder() const { return true; }
  bool resignFirstResponder();
  bool isFirstResponder() const;
  static TextField* firstResponder();
  // The return key: the delegate is asked (true when there is none).
  bool pressReturn();
  // The clear button: empties the text and posts the text-change notice.
  void tapClearButton();
  // Text typed or offered by the system at the end of the text (for a field without a
  // keyboard of its own); a field may refuse it.
  virtual bool shouldChangeText(const std::string& /*replacement*/) { return true; }
  virtual void insertText(const std::string& piece) {
    if (shouldChangeText(piece)) text += piece;
  }
  // A view shown above the keyboard while the field has the focus.
  std::shared_ptr<View> inputAccessoryView;
  ~TextField() override;

  virtual Rect textRectForBounds(Rect bounds) const;
  virtual Rect editingRectForBounds(Rect bounds) const;

  // The rule every text field uses for both rectangles; none: the bounds themselves.
  static void setRectRule(RectRule rule);
  static bool hasRectRule();
};

}  // namespace plat
