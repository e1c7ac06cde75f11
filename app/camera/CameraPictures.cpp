/*
 * Draws the camera screens' pictures from code and saves them as PNG files. Each picture is a
 * recipe: a name, a size and a function that paints into a drawing context of that size.
 * writeCameraPictures() walks the recipe table, gives each recipe a fresh context, runs its
 * function and writes the result, while cameraPictureNames() reads the names from the same table,
 * so the two agree. The table is built anew on each call and nothing is kept between calls.
 */
#include "app/camera/CameraPictures.h"

#include <cairo.h>

#include <cmath>
#include <functional>

#include "platform/graphics/drawing_context.h"
#include "platform/graphics/font.h"

namespace {

using plat::Color;
using plat::DrawingContext;
using plat::Rect;

const Color kGreen{0, 1, 0, 1};

// The draw function uses the same units as width and height, so a changed size needs the numbers
// inside the function changed too.
struct Recipe {
  const char* name;
  double width, height;
  std::function<void(DrawingContext&)> draw;
};

// The line is centred on the rectangle's edge, so half of its width falls outside r; callers inset
// r to keep the whole line in the picture.
void strokeRect(DrawingContext& c, Rect r, Color color, double width) {
  c.setStrokeColor(color);
  c.setLineWidth(width);
  c.moveTo(r.x, r.y);
  c.lineTo(r.x + r.width, r.y);
  c.lineTo(r.x + r.width, r.y + r.height);
  c.lineTo(r.x, r.y + r.height);
  c.lineTo(r.x, r.y);
  c.strokePath();
}

std::vector<Recipe> recipes() {
  return {
      {"alert.png", 15, 286,
       [](DrawingContext& c) {
         c.fillRect({0, 0, 15, 286}, Color{1, 1, 1, 0.25}, 4);
         c.fillRect({6, 10, 3, 266}, Color{1, 0.8, 0, 1}, 1);
       }},
      {"kuang.png", 280, 317,
       [](DrawingContext& c) {
         // 4 + 272 = 276 and 4 + 309 = 313 leave 4 units on each side of the 280 by 317 picture,
         // of which the line's outer half takes 2.
         strokeRect(c, {4, 4, 272, 309}, kGreen, 4);
         c.fillRect({40, 60, 200, 200}, Color{0, 1, 0, 0.08}, 100);
       }},
      {"nvl-video-prompt", 310, 52,
       [](DrawingContext& c) {
         c.fillRect({0, 0, 310, 52}, Color{0, 0, 0, 0.5}, 8);
         c.drawText("请正对屏幕，朗读上方文字", {0, 0, 310, 52}, plat::Font::named("Arial", 16), Color::white(),
                    plat::TextAlignment::Center, true);
       }},
      {"nvl_videostart_prompt", 310, 66,
       [](DrawingContext& c) {
         c.fillRect({0, 0, 310, 66}, Color{0.1, 0.6, 0.2, 0.8}, 10);
         c.drawText("点击下方按钮开始录制", {0, 0, 310, 66}, plat::Font::named("Arial", 16), Color::white(),
                    plat::TextAlignment::Center, true);
       }},
      {"qrRectImage", 280, 280,
       [](DrawingContext& c) {
         c.setStrokeColor(kGreen);
         c.setLineWidth(6);
         const double L = 40, e = 3, s = 277;
         // dx and dy point inward from each corner. For (277, 3) with -1, 1 the path runs (277,
         // 43), (277, 3), (237, 3). The corners lie 3 from the edges, half the line width of 6, so
         // the brackets reach the border uncut.
         for (auto [x, y, dx, dy] : {std::tuple{e, e, 1, 1}, std::tuple{s, e, -1, 1}, std::tuple{e, s, 1, -1},
                                     std::tuple{s, s, -1, -1}}) {
           c.moveTo(x, y + dy * L);
           c.lineTo(x, y);
           c.lineTo(x + dx * L, y);
         }
         c.strokePath();
         strokeRect(c, {1, 1, 278, 278}, Color{1, 1, 1, 0.6}, 1);
       }},
      {"qrLineimage", 220, 4, [](DrawingContext& c) { c.fillRect({0, 0, 220, 4}, kGreen, 2); }},
      {"pick_bg", 300, 300,
       [](DrawingContext& c) {
         strokeRect(c, {2, 2, 296, 296}, Color{0.2, 0.7, 1, 1}, 3);
         c.fillRect({0, 0, 300, 300}, Color{0.2, 0.7, 1, 0.06});
       }},
      {"line", 300, 2, [](DrawingContext& c) { c.fillRect({0, 0, 300, 2}, Color{0.2, 0.7, 1, 1}); }},
      {"canelB.png", 60, 60,
       [](DrawingContext& c) {
         c.fillRect({0, 0, 60, 60}, Color{0, 0, 0, 0.5}, 30);
         c.setStrokeColor(Color::white());
         c.setLineWidth(4);
         c.moveTo(18, 18);
         c.lineTo(42, 42);
         // A new moveTo keeps the two diagonals apart, so one strokePath draws both without a
         // joining line.
         c.moveTo(42, 18);
         c.lineTo(18, 42);
         c.strokePath();
       }},
      {"canel.png", 30, 30,
       [](DrawingContext& c) {
         c.setStrokeColor(Color::white());
         c.setLineWidth(3);
         c.moveTo(7, 7);
         c.lineTo(23, 23);
         c.moveTo(23, 7);
         c.lineTo(7, 23);
         c.strokePath();
       }},
      {"startAction", 66, 66,
       [](DrawingContext& c) {
         c.fillRect({0, 0, 66, 66}, Color::white(), 33);
         c.fillRect({6, 6, 54, 54}, Color{0, 0.6, 0.3, 1}, 27);
       }},
  };
}

}  // namespace

std::vector<std::string> cameraPictureNames() {
  std::vector<std::string> out;
  for (const auto& r : recipes()) out.push_back(r.name);
  return out;
}

bool writeCameraPictures(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error here is not reported by itself; without the folder the PNG writes fail and make the
  // result false.
  std::filesystem::create_directories(folder, ec);
  bool ok = true;
  for (const auto& r : recipes()) {
    DrawingContext c({r.width, r.height}, false, 2);
    if (!c.valid()) return false;
    r.draw(c);
    std::string file = r.name;
    // "alert.png" stays as it is, "line" becomes "line.png".
    if (file.find('.') == std::string::npos) file += ".png";
    // The write stands before ok in the condition, so after one failure the remaining pictures are
    // still attempted.
    ok = c.image().withScaleAndOrientation(2, 0)->writePNG(folder / file) && ok;
  }
  return ok;
}
