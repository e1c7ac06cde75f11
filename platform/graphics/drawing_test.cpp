/*
 * Checks the picture effects, font lookup, text measurement and drawing context against known
 * pixels, with bounds where blur or type sizes are not exact to the unit. Each test builds its own
 * pictures and contexts. What they share is process-wide: the font aliases, registered once, and
 * the main loop, which the asynchronous test binds to its own thread.
 */
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "platform/core/main_loop.h"
#include "platform/graphics/drawing_context.h"
#include "platform/graphics/font.h"
#include "platform/graphics/picture_effects.h"

using namespace std::chrono_literals;
using plat::Color;
using plat::Picture;

namespace {

// Pixels are 32-bit words, alpha in the top byte, then red, green and blue.
int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 255); }
int alpha(std::uint32_t p) { return static_cast<int>(p >> 24); }

TEST(PictureEffects, AColourPictureIsScaleSquaredPixelsOfTheColour) {
  for (double scale : {1.0, 2.0, 3.0}) {
    // 217 is 0xD9, so going to a fraction of 255 and back to bytes must give exactly D9 in each
    // channel.
    Picture p = plat::imageWithColor(Color{217 / 255.0, 217 / 255.0, 217 / 255.0, 1}, scale);
    ASSERT_EQ(p.width(), static_cast<int>(scale));
    ASSERT_EQ(p.height(), static_cast<int>(scale));
    for (int y = 0; y < p.height(); ++y)
      for (int x = 0; x < p.width(); ++x) EXPECT_EQ(p.pixel(x, y), 0xFFD9D9D9u);
  }
  // Opaque whatever alpha the colour has.
  EXPECT_EQ(plat::imageWithColor(Color{1, 0, 0, 0.2}).pixel(1, 1), 0xFFFF0000u);
}

TEST(PictureEffects, TheBlurSpreadsAnEdgeByAboutThreeSigmaAndKeepsFlatAreas) {
  const int w = 120, h = 40;
  auto p = Picture::make(w, h, 0xFF000000u);
  ASSERT_TRUE(p);
  // Black up to x 59, red from x 60. Both halves are opaque, so alpha must stay 255 while red
  // changes.
  for (int y = 0; y < h; ++y)
    for (int x = 60; x < w; ++x) p->setPixel(x, y, 0xFFFF0000u);
  // With sigma 5 the limit is 3 x 5 + 1 = 16 pixels, so x 43 and x 76 below must be all but
  // unchanged.
  Picture b = plat::bluredImage(*p, 5);
  ASSERT_EQ(b.width(), w);
  ASSERT_EQ(b.height(), h);
  const int y = 20;
  // Flat far from the edge.
  EXPECT_EQ(red(b.pixel(10, y)), 0);
  EXPECT_EQ(red(b.pixel(110, y)), 255);
  EXPECT_EQ(alpha(b.pixel(10, y)), 255);
  // Untouched beyond 3σ + 1 of the edge, changed within.
  EXPECT_LE(red(b.pixel(60 - 17, y)), 1);
  EXPECT_GE(red(b.pixel(60 + 16, y)), 254);
  EXPECT_GT(red(b.pixel(60 - 10, y)), 0);
  EXPECT_LT(red(b.pixel(60 + 9, y)), 255);
  // Symmetric about the edge (half intensity between 59 and 60), monotonic.
  EXPECT_NEAR(red(b.pixel(59, y)) + red(b.pixel(60, y)), 255, 2);
  for (int x = 40; x < 80; ++x) EXPECT_LE(red(b.pixel(x, y)), red(b.pixel(x + 1, y)));
  // Top and bottom rows continue their border: no dark fringe.
  EXPECT_EQ(red(b.pixel(110, 0)), 255);
  EXPECT_EQ(red(b.pixel(110, h - 1)), 255);
  // An empty picture stays empty.
  EXPECT_TRUE(plat::bluredImage(Picture()).empty());
}

TEST(PictureEffects, TheAsynchronousBlurCompletesOnTheMainThread) {
  // This thread has to be the main one before isMainThread() can hold in the completion.
  plat::MainLoop::main().bindToCurrentThread();
  auto p = Picture::make(30, 30, 0xFF00FF00u);
  ASSERT_TRUE(p);
  bool done = false;
  bool onMain = false;
  Picture got;
  plat::bluerdImageWithCompletion(*p, [&](Picture r) {
    done = true;
    onMain = plat::MainLoop::main().isMainThread();
    got = r;
  });
  EXPECT_FALSE(done);  // never inline
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return done; }, 10s));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(got.width(), 30);
  EXPECT_EQ(got.pixel(15, 15), 0xFF00FF00u);
}

TEST(Fonts, InterfaceFamiliesResolveToLiberationSans) {
  plat::ensureFontAliases();
  for (const char* family : {"HelveticaNeue", "Helvetica Neue"}) {
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    // The order matters: the configuration's aliases are applied first, then defaults fill what is
    // still unset, and only then is the pattern matched.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    ASSERT_NE(match, nullptr);
    FcChar8* got = nullptr;
    ASSERT_EQ(FcPatternGetString(match, FC_FAMILY, 0, &got), FcResultMatch);
    // got points into match, so it is copied to a string before the pattern is destroyed.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got)), "Liberation Sans") << family;
    FcPatternDestroy(match);
    FcPatternDestroy(pat);
  }
  // The comma ends the family list, so Bold is read as a style and not as part of the name.
  EXPECT_EQ(plat::Font::named("HelveticaNeue-Bold", 16).pangoDescription(), "HelveticaNeue, Bold");
  EXPECT_EQ(plat::Font::named("HelveticaNeue", 14).pangoDescription(), "HelveticaNeue,");
}

TEST(Fonts, TextMeasurementWrapsAtTheWidth) {
  plat::Font f = plat::Font::named("HelveticaNeue", 14);
  plat::Size one = plat::boundingSizeForText("Short", {234, 0}, f);
  EXPECT_GT(one.height, 14);
  EXPECT_LT(one.height, 25);
  EXPECT_LE(one.width, 234);
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "word ";
  plat::Size many = plat::boundingSizeForText(longText, {234, 0}, f);
  EXPECT_LE(many.width, 234);
  // Thirty words do not fit one line of 234 points. one.height is already rounded up, so three
  // times it gets 1 point of slack.
  EXPECT_GE(many.height, 3 * one.height - 1);
  EXPECT_EQ(plat::boundingSizeForText("", {234, 0}, f).height, 0);
  // Bigger type is taller; invalid UTF-8 is measured, not refused.
  EXPECT_GT(plat::boundingSizeForText("Short", {234, 0}, plat::Font::named("HelveticaNeue-Bold", 28)).height,
            one.height);
  EXPECT_GT(plat::boundingSizeForText(std::string("\xff\xfe", 2), {234, 0}, f).height, 0);
}

TEST(DrawingContexts, PointsBecomeScaledPixels) {
  plat::DrawingContext ctx({10, 5}, false, 2);
  ASSERT_TRUE(ctx.valid());
  // At scale 2 the rectangle covers pixels x 4 to 9 and y 2 to 5. The first two checks are its
  // corners, the next two lie one pixel outside, where a context that is not opaque stays 0.
  ctx.fillRect({2, 1, 3, 2}, Color{1, 0, 0, 1});
  Picture p = ctx.image();
  ASSERT_EQ(p.width(), 20);
  ASSERT_EQ(p.height(), 10);
  EXPECT_EQ(p.pixel(4, 2), 0xFFFF0000u);
  EXPECT_EQ(p.pixel(9, 5), 0xFFFF0000u);
  EXPECT_EQ(p.pixel(3, 2), 0u);
  EXPECT_EQ(p.pixel(10, 5), 0u);
  EXPECT_FALSE(plat::DrawingContext({0, 5}, false, 2).valid());
  // This would be 200000 x 200000 pixels.
  EXPECT_FALSE(plat::DrawingContext({100000, 100000}, false, 2).valid());
}

}  // namespace
