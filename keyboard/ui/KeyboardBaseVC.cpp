/*
 * Provides what the keyboard layouts share: touch routing, loading keys from a nib, forwarding key
 * actions to a delegate, repeated deletion on a long press, and key pop-ups. The root view
 * receives the touches and follows one button from press to release; touches that start outside a
 * usable button go to the onBegan, onMoved and onEnded callbacks. Key actions end in the delegate,
 * whose boolean answer is logged; without a delegate the answer is false. One timer drives the
 * repeated deletion and is parked between presses, so whatever ends a press has to park or
 * invalidate it.
 */
#include "keyboard/ui/KeyboardBaseVC.h"

#include <cairo.h>

#include <chrono>
#include <cmath>

#include "keyboard/Log/LogWriter.h"
#include "platform/device/device.h"
#include "platform/foundation/sandbox.h"
#include "platform/graphics/drawing_context.h"
#include "platform/ui/layer_shadow.h"
#include "platform/ui/system_sound.h"
#include "platform/ui/touch.h"

namespace {
constexpr std::uint32_t kKeyClickSound = 1104;
constexpr int kPopupTag = 0x4B54;  // marks a key's pop-up among its sub-views

// Adds up frame origins from the touched view upwards and stops before root, whose own origin does
// not count. A touch at (5, 5) in a view at (10, 10) inside a key at (40, 60) becomes (55, 75).
plat::Point toView(const plat::View* from, plat::Point p, const plat::View* root) {
  for (const plat::View* v = from; v && v != root; v = v->superview()) {
    p.x += v->frame().x;
    p.y += v->frame().y;
  }
  return p;
}
}  // namespace

std::filesystem::path KeyboardBundlePath() { return plat::Bundle::path() / kKeyboardBundleName; }

// ---- root view -----------------------------------------------------------------------

std::optional<plat::Point> KeyboardRootView::locate(const std::vector<plat::Touch>& touches) const {
  // Only the first touch is used; further fingers in the same event are ignored.
  if (touches.empty()) return std::nullopt;
  const plat::Touch& t = touches.front();
  return toView(t.view, t.location, this);
}

// Finds the button under the finger and makes it the tracked one until release. If there is none,
// the layout gets the point through onBegan.
void KeyboardRootView::touchesBegan(const std::vector<plat::Touch>& touches) {
  auto p = locate(touches);
  if (!p) return;
  tracked_.reset();
  // A callback may drop the last reference to this view, so it is held until the method returns.
  auto keepSelf = shared_from_this();
  const auto& subs = subviews();
  // Later sub-views are drawn above earlier ones, so the search runs backwards and the topmost
  // button wins. Only direct sub-views are searched, which is why loadView puts the keys directly
  // under the root.
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
    auto button = std::dynamic_pointer_cast<plat::Button>(*it);
    if (!button || button->hidden() || !button->userInteractionEnabled() || !button->frame().contains(*p)) continue;
    tracked_ = button;
    button->setHighlighted(true);
    for (auto& r : button->gestureRecognizers())
      if (auto* lp = dynamic_cast<plat::TimedLongPressRecognizer*>(r.get())) lp->touchDown();
    return;
  }
  if (onBegan) onBegan(*p);
}

void KeyboardRootView::touchesMoved(const std::vector<plat::Touch>& touches) {
  auto p = locate(touches);
  if (!p) return;
  if (auto button = tracked_.lock()) {
    // A press stays with the button it began on. Sliding off only removes the highlight, sliding
    // back restores it, and other keys never take the press over.
    button->setHighlighted(button->frame().contains(*p));
    return;
  }
  if (onMoved) onMoved(*p);
}

void KeyboardRootView::touchesEnded(const std::vector<plat::Touch>& touches) {
  auto p = locate(touches);
  if (!p) return;
  auto keepSelf = shared_from_this();
  if (auto button = tracked_.lock()) {
    // Cleared before the action runs, because the action may change the layout or start new touch
    // handling. The local pointer keeps the button alive meanwhile.
    tracked_.reset();
    button->setHighlighted(false);
    bool taken = false;
    for (auto& r : button->gestureRecognizers())
      if (auto* lp = dynamic_cast<plat::TimedLongPressRecognizer*>(r.get())) {
        // Asked before touchUp ends the gesture. If a recogniser has claimed the touch, the
        // release must not count as a tap as well, or a held delete key would delete once more
        // when let go.
        taken = taken || lp->touchesCancelled();
        lp->touchUp();
      }
    if (!taken && button->frame().contains(*p)) button->sendTouchUpInside();
    return;
  }
  if (onEnded) onEnded(*p);
}

// Ends a press without sending its action, for cases where the layout goes away under the finger.
void KeyboardRootView::cancelTouches() {
  auto button = tracked_.lock();
  tracked_.reset();
  if (!button) return;
  button->setHighlighted(false);
  for (auto& r : button->gestureRecognizers())
    if (auto* lp = dynamic_cast<plat::TimedLongPressRecognizer*>(r.get())) lp->cancel();
}

// ---- base ----------------------------------------------------------------------------

KeyboardBaseVC::KeyboardBaseVC(std::string nibName) : nibName_(std::move(nibName)) {}

KeyboardBaseVC::~KeyboardBaseVC() {
  // A timer still scheduled would call a layout that is gone.
  if (longPressDeleteTimer_) longPressDeleteTimer_->invalidate();
}

void KeyboardBaseVC::loadView() {
  // Runs before the nib lookup so that the keyboard's resources are in place when the nib is
  // requested.
  InstallKeyboardResources();
  auto root = std::make_shared<KeyboardRootView>(plat::Rect{0, 0, 320, 216});
  if (auto nib = plat::NibRegistry::load(nibName_); nib && nib->root) {
    root->setFrame(nib->root->frame());
    root->setBackgroundColor(nib->root->backgroundColor());
    // The keys become direct sub-views of the layout's root view.
    std::vector<std::shared_ptr<plat::View>> keys = nib->root->subviews();
    // Iterates over a copy, since adding a key to the new root takes it out of the old root's
    // list.
    for (auto& v : keys) root->addSubview(v);
    // The nib must refer to the new root before the outlets are bound, or bindOutlets would see
    // the emptied one.
    nib->root = root;
    setView(root);
    bindOutlets(*nib);
    return;
  }
  WriteLog(LOG_LEVEL_ERROR, "KeyboardBaseVC, nib %s is missing.", nibName_.c_str());
  // Without a nib the layout still gets an empty root view, so code that uses view() finds one.
  setView(root);
}

KeyboardRootView* KeyboardBaseVC::rootView() { return dynamic_cast<KeyboardRootView*>(view().get()); }

void KeyboardBaseVC::viewDidLoad() { FunctionTrace trace("-[KeyboardBaseVC viewDidLoad]"); }

void KeyboardBaseVC::viewDidDisappear(bool) { pauseLongPressDelete(); }

void KeyboardBaseVC::didReceiveMemoryWarning() { FunctionTrace trace("-[KeyboardBaseVC didReceiveMemoryWarning]"); }

void KeyboardBaseVC::inputCommonCharacter(const std::string& character) {
  FunctionTrace trace("-[KeyboardBaseVC inputCommonCharacter:]");
  bool ok = zazUzoruzivDelegate ? zazUzoruzivDelegate->inputCommonCharacter(character) : false;
  // Only the result is logged. The character itself is input and must stay out of the log.
  WriteLog(LOG_LEVEL_INFO, "inputCommonCharacter bRet is %d.", ok ? 1 : 0);
  playBtnClickSound();
}

void KeyboardBaseVC::deleteCharacter() {
  FunctionTrace trace("-[KeyboardBaseVC deleteCharacter]");
  bool ok = zazUzoruzivDelegate ? zazUzoruzivDelegate->deleteCharacter() : false;
  WriteLog(LOG_LEVEL_INFO, "KeyboardBaseVC, deleteCharacter bRet is %d", ok ? 1 : 0);
  playBtnClickSound();
}

void KeyboardBaseVC::onKeyDone() {
  FunctionTrace trace("-[KeyboardBaseVC onKeyDone]");
  // The click comes before the delegate is called here and in switchKeyboardType, whereas typing
  // and deleting click afterwards.
  playBtnClickSound();
  bool ok = zazUzoruzivDelegate ? zazUzoruzivDelegate->onKeyDone() : false;
  WriteLog(LOG_LEVEL_INFO, "doneInput bRet is %d.", ok ? 1 : 0);
}

void KeyboardBaseVC::switchKeyboardType(std::int64_t type) {
  FunctionTrace trace("-[KeyboardBaseVC switchKeyboardType:]");
  playBtnClickSound();
  bool ok = zazUzoruzivDelegate ? zazUzoruzivDelegate->switchKeyboardType(type) : false;
  WriteLog(LOG_LEVEL_INFO, "switchKeyboardType bRet is %d.", ok ? 1 : 0);
}

void KeyboardBaseVC::playBtnClickSound() {
  FunctionTrace trace("-[KeyboardBaseVC playBtnClickSound]");
  if (haveKeyClickSound_) plat::SystemSound::play(kKeyClickSound);
}

void KeyboardBaseVC::initLongPressDelete(const std::shared_ptr<plat::Button>& key, double minDuration,
                                         double deleteTime) {
  FunctionTrace trace("-[KeyboardBaseVC initLongPressDelete:gestureMinDuration:deleteTime:]");
  // A layout has one delete gesture; further calls are ignored, including their new durations.
  if (longPressDeleteGesture_ || !key) return;
  // The key holds the recogniser and the layout holds the key through its view, so a strong
  // reference here would form a cycle.
  std::weak_ptr<plat::ViewController> weak = weak_from_this();
  auto gesture = std::make_shared<plat::TimedLongPressRecognizer>([weak](plat::TimedLongPressRecognizer& g) {
    if (auto self = std::static_pointer_cast<KeyboardBaseVC>(weak.lock())) self->longPressDeleteGesture(g);
  });
  gesture->minimumPressDuration = minDuration;
  key->addGestureRecognizer(gesture);
  longPressDeleteGesture_ = gesture;
  deleteTime_ = deleteTime;
}

void KeyboardBaseVC::longPressDeleteGesture(plat::TimedLongPressRecognizer& gesture) {
  FunctionTrace trace("-[KeyboardBaseVC longPressDeleteGesture:]");
  using State = plat::TimedLongPressRecognizer::State;
  if (gesture.state() == State::Began) {
    // The timer is created on the first long press and reused later. A new one is needed only when
    // there is none or it has been invalidated.
    if (!longPressDeleteTimer_ || !longPressDeleteTimer_->isValid()) {
      std::weak_ptr<plat::ViewController> weak = weak_from_this();
      // deleteTime_ is in seconds: 0.1 gives 100 ms. Rounding keeps a product just below a whole
      // number from losing a millisecond.
      auto interval = std::chrono::milliseconds(static_cast<long long>(std::llround(deleteTime_ * 1000)));
      // The timer holds the layout weakly: it never keeps a layout alive nor calls a gone one.
      longPressDeleteTimer_ = plat::MainLoop::main().scheduleTimer(interval, true, [weak](plat::Timer& t) {
        auto self = std::static_pointer_cast<KeyboardBaseVC>(weak.lock());
        if (!self) {
          t.invalidate();
          return;
        }
        self->longPressDelete();
      });
    }
    // Makes the first deletion happen without waiting a full interval, and also wakes a timer
    // parked by the previous release.
    longPressDeleteTimer_->setFireDateNow();
  } else if (gesture.state() == State::Ended || gesture.state() == State::Cancelled) {
    // Parked rather than invalidated, so the next long press can use the same timer again.
    if (longPressDeleteTimer_) longPressDeleteTimer_->setFireDateNever();
  }
}

void KeyboardBaseVC::longPressDelete() {
  bool ok = zazUzoruzivDelegate ? zazUzoruzivDelegate->deleteCharacter() : false;
  // Unlike a single tap, a repeat clicks only when the delegate reports success, so holding the
  // key goes quiet once deletions stop succeeding.
  if (ok) playBtnClickSound();
  WriteLog(LOG_LEVEL_INFO, "KeyboardBaseVC, deleteCharacter bRet is %d", ok ? 1 : 0);
}

void KeyboardBaseVC::removeLongPressDeleteGesture(plat::Button* key) {
  FunctionTrace trace("-[KeyboardBaseVC removeLongPressDeleteGesture:]");
  if (!longPressDeleteGesture_) return;
  (void)key;  // the recogniser goes with the key; it is disabled so it begins no more
  // The timer is dropped only after this, because cancelling may still call
  // longPressDeleteGesture, which uses the timer.
  longPressDeleteGesture_->cancel();
  longPressDeleteGesture_->enabled = false;
  if (longPressDeleteTimer_) longPressDeleteTimer_->invalidate();
  longPressDeleteTimer_.reset();
}

void KeyboardBaseVC::pauseLongPressDelete() {
  if (auto* root = rootView()) root->cancelTouches();
  // Parked here as well, since cancelTouches does nothing when no button is being tracked.
  if (longPressDeleteTimer_) longPressDeleteTimer_->setFireDateNever();
}

bool KeyboardBaseVC::isButtonPressed(const plat::Button& key, plat::Point p, double left, double right, double top,
                                     double bottom) {
  plat::Rect f = key.frame();
  // The margins widen the key's frame on each side. A key at x 10 with width 30 and side margins
  // of 3 covers 7 up to, but not including, 43, so areas that merely touch never both claim a
  // point.
  plat::Rect r{f.x - left, f.y - top, f.width + left + right, f.height + top + bottom};
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

plat::ImageView* KeyboardBaseVC::popupOf(const plat::Button& key) {
  for (auto& v : key.subviews())
    if (v->tag() == kPopupTag) return dynamic_cast<plat::ImageView*>(v.get());
  return nullptr;
}

void KeyboardBaseVC::removePopup(plat::Button& key) {
  // Copied because removing a pop-up changes the key's own list during the loop.
  std::vector<std::shared_ptr<plat::View>> subs = key.subviews();
  for (auto& v : subs)
    if (v->tag() == kPopupTag) v->removeFromSuperview();
}

void KeyboardBaseVC::addPopupToButton(plat::Button& key, std::int64_t position, bool isStandardKeyHeight) {
  FunctionTrace trace("-[KeyboardBaseVC addPopupToButton:buttonPosition:isStandardKeyHeight:]");
  // The offset places the pop-up's stem over the key. Position 0 starts at -38 and its stem begins
  // 35 into the image, so it lies from -3 to 29 in the key; positions 1 and 2 give -2 and -1 as
  // the left edge.
  double x = 0;
  switch (position) {
    case 0: x = -38; break;
    case 1: x = -27; break;
    case 2: x = -16; break;
    default: return;
  }
  auto bitmap = createKeytopImageWithKind(position);
  if (!bitmap) return;
  double scale = plat::Device::screenScale();
  auto shown = bitmap->withScaleAndOrientation(scale, 1);
  auto image = std::make_shared<plat::ImageView>(std::nullopt, plat::Rect{x, isStandardKeyHeight ? -76.0 : -81.0, 82, 124});
  // If the turned picture can't be made, the unturned one is shown rather than nothing.
  image->setImage(shown ? shown : bitmap, 1);
  image->setTag(kPopupTag);
  auto label = std::make_shared<plat::Label>(plat::Rect{15, 10, 52, 60});
  label->font = plat::Font::boldSystemFont(44);
  label->textAlignment = plat::TextAlignment::Center;
  label->setBackgroundColor(plat::Color::clear());
  label->text = key.currentTitle();
  plat::LayerShadow shadow;
  shadow.color = plat::Color::white();
  shadow.offset = plat::Size{0, 3};
  shadow.opacity = 1.0;
  shadow.radius = 5;
  plat::setLayerShadow(*image, shadow);
  image->setClipsToBounds(false);
  // Adding the key again moves it to the end of the root's list, so its pop-up is drawn above
  // neighbouring keys.
  if (auto* root = view().get(); root && key.superview() == root) root->addSubview(key.shared_from_this());
  image->addSubview(label);
  key.addSubview(image);
}

std::optional<plat::Picture> KeyboardBaseVC::createKeytopImageWithKind(std::int64_t kind) {
  FunctionTrace trace("-[KeyboardBaseVC createKeytopImageWithKind:]");
  // Left edge of the 32-wide stem; the upper part always spans 15 to 67. Kind 0 puts the stem at
  // 35 to 67, flush right, and kind 2 at 15 to 47, flush left.
  double xs = 0;
  switch (kind) {
    case 0: xs = 35; break;
    case 1: xs = 25; break;
    case 2: xs = 15; break;
    default: return std::nullopt;
  }
  plat::DrawingContext ctx(plat::Size{82, 124}, false, plat::Device::screenScale());
  if (!ctx.valid()) return std::nullopt;
  cairo_t* cr = ctx.cairo();
  cairo_save(cr);
  // Drawn turned by half a turn; the pop-up's orientation turns it back.
  cairo_translate(cr, 82, 124);
  // Together with the translation this maps (x, y) to (82 - x, 124 - y), so the first point (22,
  // 10) lands at (60, 114).
  cairo_rotate(cr, M_PI);
  cairo_new_path(cr);
  cairo_move_to(cr, 22, 10);
  cairo_line_to(cr, 60, 10);
  cairo_arc(cr, 60, 17, 7, -M_PI / 2, 0);
  cairo_line_to(cr, 67, 64);
  // Narrows the right side from 67 to the stem's right edge. For kind 0 both are 67, so the side
  // stays straight.
  cairo_curve_to(cr, 67, 71, xs + 32, 82, xs + 32, 89);
  cairo_line_to(cr, xs + 32, 107);
  cairo_arc(cr, xs + 25, 107, 7, 0, M_PI / 2);
  cairo_line_to(cr, xs + 7, 114);
  cairo_arc(cr, xs + 7, 107, 7, M_PI / 2, M_PI);
  cairo_line_to(cr, xs, 89);
  cairo_curve_to(cr, xs, 82, 15, 71, 15, 64);
  cairo_line_to(cr, 15, 17);
  cairo_arc(cr, 22, 17, 7, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 10, 0, 114);
  const float grays[4] = {0.95f, 0.85f, 0.675f, 0.80f};
  for (int i = 0; i < 4; ++i) {
    double g = grays[i];
    // The four grays sit at 0, 1/3, 2/3 and 1 along the shape's height, from y 10 to 114.
    cairo_pattern_add_color_stop_rgba(gradient, i / 3.0, g, g, g, 1);
  }
  cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, gradient);
  cairo_fill(cr);
  // The context keeps its own reference to the pattern, so this gives up only the local one.
  cairo_pattern_destroy(gradient);
  cairo_restore(cr);
  return ctx.image();
}

std::optional<plat::Picture> KeyboardBaseVC::getBGImageWithImageName(const std::string& fileName) {
  FunctionTrace trace("-[KeyboardBaseVC getBGImageWithImageName:]");
  // A slash or ".." could lead out of the bundle, and a name starting with a slash would replace
  // the bundle path altogether. Such names give no image, just as an empty one does.
  if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "..") return std::nullopt;
  return plat::Picture::imageWithContentsOfFile(KeyboardBundlePath() / fileName);
}
