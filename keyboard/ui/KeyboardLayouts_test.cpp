#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "keyboard/ui/KeyboardLayouts.h"
#include "keyboard/ui/testsupport/KeyboardUITestUtil.h"
#include "platform/ui/layer_shadow.h"
#include "platform/ui/view_renderer.h"

namespace {

using kbuitest::KeyboardUITest;

// Stands in for the keyboard controller: keeps what was typed, refuses deletes on empty.
struct RecordingDelegate : ZAZUzoRuzivDelegate {
  std::string typed;
  int deletes = 0, dones = 0;
  std::vector<std::int64_t> switches;
  bool inputCommonCharacter(const std::string& c) override {
    typed += c;
    return true;
  }
  bool deleteCharacter() override {
    if (typed.empty()) return false;
    typed.pop_back();
    ++deletes;
    return true;
  }
  bool onKeyDone() override {
    ++dones;
    return true;
  }
  bool switchKeyboardType(std::int64_t t) override {
    switches.push_back(t);
    return true;
  }
};

template <typename Layout>
std::shared_ptr<Layout> Make(RecordingDelegate& d, bool animation) {
  auto layout = std::make_shared<Layout>();
  layout->zazUzoruzivDelegate = &d;
  layout->view();
  layout->setHaveKeyClickSound(true);
  layout->setKeyboardAnimation(animation);
  return layout;
}

class KeyLayouts : public KeyboardUITest {};

TEST_F(KeyLayouts, HeldDeleteRepeatsOnTheClockPausesAndResumes) {
  RecordingDelegate d;
  d.typed = "abcdefgh";
  auto layout = Make<StandardDigitalKeyboardVC>(d, false);
  auto& root = *layout->view();
  auto at = Centre(*layout->btnDelete);
  plat::SystemSound::clearPlayed();
  plat::Touch::press(root, at);
  Advance(std::chrono::milliseconds(290));
  EXPECT_EQ(d.deletes, 0);
  Advance(std::chrono::milliseconds(10));  // 0.30 s
  EXPECT_EQ(d.deletes, 1);
  Advance(std::chrono::milliseconds(120));  // 0.42 s
  EXPECT_EQ(d.deletes, 2);
  Advance(std::chrono::milliseconds(120));  // 0.54 s
  EXPECT_EQ(d.deletes, 3);
  EXPECT_EQ(Clicks(), 3u);
  auto timer = layout->longPressDeleteTimer();
  ASSERT_TRUE(timer);
  plat::Touch::release(root, at);  // the long press took the touch: no extra tap delete
  Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(d.deletes, 3);
  EXPECT_EQ(d.typed, "abcde");

  // The next long press resumes the same timer; on an empty value the repeats are silent.
  d.typed = "x";
  plat::SystemSound::clearPlayed();
  plat::Touch::press(root, at);
  Advance(std::chrono::milliseconds(300 + 120 * 3));
  EXPECT_EQ(layout->longPressDeleteTimer(), timer);
  EXPECT_TRUE(d.typed.empty());
  EXPECT_EQ(Clicks(), 1u);
  plat::Touch::release(root, at);

  // A short tap deletes once through the key's action, with its click.
  d.typed = "yz";
  plat::SystemSound::clearPlayed();
  Tap(root, *layout->btnDelete);
  EXPECT_EQ(d.typed, "y");
  EXPECT_EQ(Clicks(), 1u);
}

TEST_F(KeyLayouts, HeldDeleteStopsWhenTheLayoutGoesAway) {
  RecordingDelegate d;
  d.typed = "abcdefghijkl";
  std::weak_ptr<LetterKeyboardVC> weak;
  {
    auto layout = Make<LetterKeyboardVC>(d, false);
    weak = layout;
    plat::Touch::press(*layout->view(), Centre(*layout->btnDelete));
    Advance(std::chrono::milliseconds(420));
    EXPECT_EQ(d.deletes, 2);
    layout->viewDidDisappear(false);  // left the screen with the key still held
    Advance(std::chrono::milliseconds(500));
    EXPECT_EQ(d.deletes, 2);
    plat::Touch::press(*layout->view(), Centre(*layout->btnDelete));
    Advance(std::chrono::milliseconds(300));
    EXPECT_EQ(d.deletes, 3);
  }
  EXPECT_TRUE(weak.expired());  // the timer does not keep the layout
  Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(d.deletes, 3);
}

TEST_F(KeyLayouts, HitTestExtendsTheFrameHalfOpen) {
  plat::Button key(plat::Rect{10, 20, 30, 40});
  struct Case {
    plat::Point p;
    bool hit;
  } cases[] = {
      {{7, 30}, true},     // 3 points left, within the left extension
      {{6.9, 30}, false},  // beyond it
      {{43, 30}, false},   // exactly on the extended right edge
      {{42.9, 30}, true},
      {{20, 65}, false},   // exactly on the extended bottom edge
      {{20, 15}, true},    // on the extended top edge
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeyboardBaseVC::isButtonPressed(key, c.p, 3, 3, 5, 5), c.hit) << c.p.x << "," << c.p.y;
  EXPECT_TRUE(KeyboardBaseVC::isButtonPressed(key, {20, 12.5}, 3, 3, 8, 8));  // symbols: 8 points
}

TEST_F(KeyLayouts, PopupFramesByPositionAndKeyHeight) {
  RecordingDelegate d;
  auto layout = Make<LetterKeyboardVC>(d, true);
  auto& key = *layout->btnCharacters[4];
  struct Case {
    std::int64_t position;
    bool standard;
    plat::Rect frame;
  } cases[] = {{0, false, {-38, -81, 82, 124}}, {1, true, {-27, -76, 82, 124}}, {2, false, {-16, -81, 82, 124}}};
  for (const auto& c : cases) {
    KeyboardBaseVC::removePopup(key);
    layout->addPopupToButton(key, c.position, c.standard);
    auto* popup = KeyboardBaseVC::popupOf(key);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->frame().x, c.frame.x);
    EXPECT_EQ(popup->frame().y, c.frame.y);
    EXPECT_EQ(popup->frame().width, 82);
    EXPECT_EQ(popup->frame().height, 124);
    ASSERT_EQ(popup->subviews().size(), 1u);
    auto* label = dynamic_cast<plat::Label*>(popup->subviews()[0].get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text, "t");
    auto shadow = plat::layerShadow(*popup);
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->radius, 5);
    EXPECT_EQ(shadow->offset.height, 3);
    EXPECT_EQ(layout->view()->subviews().back().get(), &key);  // the key came to the front
  }
  KeyboardBaseVC::removePopup(key);
  layout->addPopupToButton(key, 3, false);
  EXPECT_TRUE(key.subviews().empty());
}

TEST_F(KeyLayouts, KeytopImageGeometryAndGradient) {
  plat::Device::setScreenScale(2);
  auto image = KeyboardBaseVC::createKeytopImageWithKind(1);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width(), 164);
  ASSERT_EQ(image->height(), 248);
  // The bitmap is turned by half a turn: the upright pixel (x, y) is at (W-1-x, H-1-y).
  auto upright = [&](double px, double py) {
    int x = static_cast<int>(px * 2), y = static_cast<int>(py * 2);
    return image->pixel(image->width() - 1 - x, image->height() - 1 - y);
  };
  auto gray = [](std::uint32_t argb) { return ((argb >> 16) & 0xFF) / 255.0; };
  auto alpha = [](std::uint32_t argb) { return (argb >> 24) & 0xFF; };
  EXPECT_EQ(alpha(upright(41, 10.5)), 255u);
  EXPECT_NEAR(gray(upright(41, 10.5)), 0.95, 0.02);   // the balloon's top edge
  EXPECT_NEAR(gray(upright(41, 113.5)), 0.80, 0.02);  // the stem's bottom (xs 25 .. 57)
  EXPECT_EQ(alpha(upright(2, 2)), 0u);                // outside the outline
  EXPECT_EQ(alpha(upright(16.5, 10.5)), 0u);          // outside the rounded corner
  EXPECT_EQ(alpha(upright(70, 100)), 0u);             // beside the stem
  EXPECT_FALSE(KeyboardBaseVC::createKeytopImageWithKind(3));
  EXPECT_FALSE(KeyboardBaseVC::getBGImageWithImageName("NoSuchImage.png"));
  EXPECT_TRUE(KeyboardBaseVC::getBGImageWithImageName("Full_SwitchCaps.png"));
}

TEST_F(KeyLayouts, LetterTouchesWithAndWithoutAnimation) {
  for (bool animation : {true, false}) {
    SCOPED_TRACE(animation);
    RecordingDelegate d;
    auto layout = Make<LetterKeyboardVC>(d, animation);
    auto& root = *layout->view();
    auto& q = *layout->btnCharacters[0];
    auto& w = *layout->btnCharacters[1];
    // Press and lift on q.
    plat::Touch::press(root, Centre(q));
    EXPECT_EQ(KeyboardBaseVC::popupOf(q) != nullptr, animation);
    if (animation) {
      EXPECT_EQ(KeyboardBaseVC::popupOf(q)->frame().x, -16);  // left-most: extends right
    }
    plat::Touch::release(root, Centre(q));
    EXPECT_EQ(KeyboardBaseVC::popupOf(q), nullptr);
    // Slide to the neighbour: the pop-up follows; lifting types the neighbour.
    plat::Touch::press(root, Centre(q));
    plat::Touch::move(root, Centre(w));
    EXPECT_EQ(KeyboardBaseVC::popupOf(q), nullptr);
    EXPECT_EQ(KeyboardBaseVC::popupOf(w) != nullptr, animation);
    plat::Touch::release(root, Centre(w));
    // Lift in the gap between q and w, within the margin: q (first in order) types.
    plat::Touch::press(root, Centre(w));
    plat::Touch::release(root, {q.frame().x + q.frame().width + 1.5, Centre(q).y});
    // Slide far from every key and lift there: nothing typed.
    plat::Touch::press(root, Centre(q));
    plat::Touch::move(root, {160, 300});
    plat::Touch::release(root, {160, 300});
    EXPECT_EQ(d.typed, "qwq");
    // The right-most top-row key's balloon extends left; the digit row follows its order.
    if (animation) {
      plat::Touch::press(root, Centre(*layout->btnCharacters[9]));
      EXPECT_EQ(KeyboardBaseVC::popupOf(*layout->btnCharacters[9])->frame().x, -38);
      plat::Touch::move(root, Centre(*layout->btnDigitals[1]));
      EXPECT_EQ(KeyboardBaseVC::popupOf(*layout->btnDigitals[1])->frame().x, -16);
      plat::Touch::release(root, Centre(*layout->btnDigitals[1]));
      EXPECT_EQ(d.typed, "qwq1");
    }
    for (auto& b : layout->btnCharacters) EXPECT_EQ(b->adjustsImageWhenHighlighted, animation);
  }
}

TEST_F(KeyLayouts, CaseKeyAndSymbolsRoundTrip) {
  RecordingDelegate d;
  auto layout = Make<LetterKeyboardVC>(d, false);
  auto& root = *layout->view();
  auto normal = KeyboardBaseVC::getBGImageWithImageName("Full_SwitchNormal.png");
  auto caps = KeyboardBaseVC::getBGImageWithImageName("Full_SwitchCaps.png");
  ASSERT_TRUE(normal && caps);
  auto same = [](const std::optional<plat::Picture>& a, const std::optional<plat::Picture>& b) {
    return a && b && a->width() == b->width() && a->pixel(20, 40) == b->pixel(20, 40) &&
           a->pixel(42, 50) == b->pixel(42, 50);
  };
  EXPECT_TRUE(layout->isLowLetterKeyboard());
  EXPECT_TRUE(same(layout->btnSwitchUpAndLow->backgroundImage(plat::ControlState::Normal), normal));
  plat::SystemSound::clearPlayed();
  Tap(root, *layout->btnSwitchUpAndLow);
  EXPECT_EQ(Clicks(), 1u);
  EXPECT_FALSE(layout->isLowLetterKeyboard());
  for (auto& b : layout->btnCharacters) {
    auto t = b->currentTitle();
    EXPECT_TRUE(t.size() == 1 && std::isupper(static_cast<unsigned char>(t[0]))) << t;
    EXPECT_EQ(b->titleForState(plat::ControlState::Selected), t);
  }
  EXPECT_EQ(layout->btnDigitals[5]->currentTitle(), "5");
  EXPECT_TRUE(same(layout->btnSwitchUpAndLow->backgroundImage(plat::ControlState::Normal), caps));
  Tap(root, *layout->btnCharacters[0]);
  EXPECT_EQ(d.typed, "Q");
  Tap(root, *layout->btnSwitchUpAndLow);
  EXPECT_EQ(layout->btnCharacters[0]->currentTitle(), "q");
  EXPECT_TRUE(same(layout->btnSwitchUpAndLow->backgroundImage(plat::ControlState::Normal), normal));
  // The symbols key clicks twice and asks for layout 2; done clicks before the delegate.
  plat::SystemSound::clearPlayed();
  Tap(root, *layout->btnSwitchSymbol);
  EXPECT_EQ(Clicks(), 2u);
  EXPECT_EQ(d.switches, std::vector<std::int64_t>{2});
  Tap(root, *layout->btnDone);
  EXPECT_EQ(d.dones, 1);

  auto symbols = Make<SymbolKeyboardVC>(d, true);
  Tap(*symbols->view(), *symbols->btnSymbols[0]);
  EXPECT_EQ(d.typed, "Q!");
  Tap(*symbols->view(), *symbols->btnSwitchToLetter);
  EXPECT_EQ(d.switches.back(), 1);
  // Symbols take 8 points vertically (below the bottom row, no key there).
  auto f = symbols->btnSymbols[22]->frame();
  plat::Touch::press(*symbols->view(), {f.x + 5, f.y + f.height + 7});
  plat::Touch::release(*symbols->view(), {f.x + 5, f.y + f.height + 7});
  EXPECT_EQ(d.typed, "Q!'");

  // With the click switched off no key plays a sound.
  layout->setHaveKeyClickSound(false);
  plat::SystemSound::clearPlayed();
  Tap(root, *layout->btnCharacters[1]);
  Tap(root, *layout->btnDone);
  EXPECT_EQ(Clicks(), 0u);
}

TEST_F(KeyLayouts, DigitOrderPlainOrShuffled) {
  RecordingDelegate d;
  auto layout = Make<StandardDigitalKeyboardVC>(d, false);
  auto titles = [&] {
    std::string s;
    for (auto& b : layout->btnNumbers) s += b->currentTitle();
    return s;
  };
  ASSERT_EQ(layout->btnNumbers.size(), 10u);
  layout->viewDidAppear(false);
  EXPECT_EQ(titles(), "0123456789");
  layout->setIsDigitalKeyboardDisorder(true);
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    layout->viewDidAppear(false);
    std::string t = titles();
    std::string sorted = t;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "0123456789");
    seen.insert(t);
  }
  EXPECT_GT(seen.size(), 1u);
  // Each key types the digit it shows.
  for (auto& b : layout->btnNumbers) Tap(*layout->view(), *b);
  EXPECT_EQ(d.typed, titles());
  layout->setIsDigitalKeyboardDisorder(false);
  EXPECT_EQ(titles(), "0123456789");
}

TEST_F(KeyLayouts, PicturesOfTheLayoutsForAPerson) {
  RecordingDelegate d;
  auto out = kbuitest::ProcessSandbox() / "pictures";
  std::filesystem::create_directories(out);
  auto letters = Make<LetterKeyboardVC>(d, true);
  auto symbols = Make<SymbolKeyboardVC>(d, true);
  auto digits = Make<StandardDigitalKeyboardVC>(d, true);
  plat::Touch::press(*letters->view(), Centre(*letters->btnCharacters[14]));
  int n = 0;
  for (auto* v : {letters->view().get(), symbols->view().get(), digits->view().get()}) {
    plat::DrawingContext ctx(plat::Size{320, 216}, true, 2);
    plat::renderViewContents(*v, ctx);
    auto file = out / ("keyboard_layout_" + std::to_string(n++) + ".png");
    EXPECT_TRUE(plat::writePNG(ctx.image(), file));
    std::printf("keyboard picture: %s\n", file.c_str());
  }
  plat::Touch::release(*letters->view(), Centre(*letters->btnCharacters[14]));
}

}  // namespace
