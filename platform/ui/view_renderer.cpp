#include "platform/ui/view_renderer.h"

#include <cmath>
#include <fstream>
#include <string>

#include "platform/device/device.h"
#include "platform/ui/button.h"
#include "platform/ui/picture_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"

namespace plat {

namespace {

constexpr int kMaxDepth = 64;  // a deeper tree is not drawn further

Color placeholderGrey() { return Color{0.7, 0.7, 0.75, 1}; }

TextAlignment alignmentOf(TextFieldAlignment a) {
  switch (a) {
    case TextFieldAlignment::Center:
      return TextAlignment::Center;
    case TextFieldAlignment::Right:
      return TextAlignment::Right;
    case TextFieldAlignment::Left:
      break;
  }
  return TextAlignment::Left;
}

void drawOwnContent(View& view, DrawingContext& ctx) {
  Rect b = view.bounds();
  if (auto* pv = dynamic_cast<PictureView*>(&view)) {
    if (pv->image()) ctx.drawPicture(*pv->image(), b);
  } else if (auto* button = dynamic_cast<Button*>(&view)) {
    if (auto bg = button->currentBackgroundImage()) ctx.drawPicture(*bg, b);
    ctx.drawText(button->title, b, button->font, button->titleColor.value_or(Color::black()), TextAlignment::Center,
                 true);
  } else if (auto* label = dynamic_cast<Label*>(&view)) {
    ctx.drawText(label->text, b, label->font, label->textColor.value_or(Color::black()), label->textAlignment,
                 label->numberOfLines == 1);
  } else if (auto* field = dynamic_cast<TextField*>(&view)) {
    if (field->borderStyle == TextBorderStyle::RoundedRect) {
      ctx.fillRect(b, Color{0.8, 0.8, 0.8, 1}, 5);
      ctx.fillRect(insetRect(b, {1, 1, 1, 1}), Color::white(), 4);
    } else if (field->borderStyle != TextBorderStyle::None) {
      ctx.fillRect(b, Color{0.5, 0.5, 0.5, 1});
      ctx.fillRect(insetRect(b, {1, 1, 1, 1}), Color::white());
    }
    Rect textRect = field->textRectForBounds(b);
    std::string shown = field->text;
    if (field->secureTextEntry) {
      std::string dots;
      for (unsigned char c : field->text)
        if ((c & 0xC0) != 0x80) dots += "\xE2\x80\xA2";
      shown = dots;
    }
    Font f = Font::systemFont(15);
    if (!shown.empty())
      ctx.drawText(shown, textRect, f, field->textColor.value_or(Color::black()), alignmentOf(field->textAlignment),
                   true);
    else if (field->placeholder)
      ctx.drawText(*field->placeholder, textRect, f, placeholderGrey(), alignmentOf(field->textAlignment), true);
  }
}

void render(View& view, DrawingContext& ctx, bool atFrame, int depth) {
  if (depth > kMaxDepth || view.hidden() || view.alpha() <= 0) return;
  Rect f = view.frame();
  if (!(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height))) return;
  ctx.saveState();
  if (atFrame) {
    ctx.translate(f.x, f.y);
    AffineTransform t = view.transform();
    if (!t.isIdentity()) {
      ctx.translate(f.width / 2, f.height / 2);
      ctx.concat(t.a, t.b, t.c, t.d, t.tx, t.ty);
      ctx.translate(-f.width / 2, -f.height / 2);
    }
  }
  const bool group = view.alpha() < 1;
  if (group) ctx.beginGroup();
  if (view.clipsToBounds()) ctx.clip(view.bounds(), view.cornerRadius());
  if (auto bg = view.backgroundColor()) ctx.fillRect(view.bounds(), *bg, view.cornerRadius());
  drawOwnContent(view, ctx);
  auto subviews = view.subviews();  // a copy: drawing never changes the tree, but be safe
  for (auto& s : subviews) render(*s, ctx, true, depth + 1);
  if (group) ctx.endGroup(view.alpha());
  ctx.restoreState();
}

}  // namespace

void renderView(View& view, DrawingContext& context) { render(view, context, true, 0); }
void renderViewContents(View& view, DrawingContext& context) { render(view, context, false, 0); }

Picture screenshot() {
  ScreenBounds s = Device::screenBounds();
  double width = s.width, height = s.height;
  const bool before8 = Device::systemVersionValue() < 8.0;
  const int orientation = Device::statusBarOrientation();
  const bool landscape = orientation == 3 || orientation == 4;
  if (before8 && landscape) std::swap(width, height);
  DrawingContext ctx({width, height}, false, 2);
  if (!ctx.valid()) return Picture();
  for (Window* w : Window::windows()) {
    if (!w) continue;
    Rect f = w->frame();
    ctx.saveState();
    ctx.translate(f.x + f.width / 2, f.y + f.height / 2);
    AffineTransform t = w->transform();
    ctx.concat(t.a, t.b, t.c, t.d, t.tx, t.ty);
    ctx.translate(-f.width * 0.5, -f.height * 0.5);
    if (before8) {
      if (orientation == 2) {
        ctx.rotate(M_PI);
        ctx.translate(-width, -height);
      } else if (orientation == 3) {
        ctx.rotate(-M_PI / 2);
        ctx.translate(-height, 0);
      } else if (orientation == 4) {
        ctx.rotate(M_PI / 2);
        ctx.translate(0, -width);
      }
    }
    renderViewContents(*w, ctx);
    ctx.restoreState();
  }
  return ctx.image();
}

bool writePNG(const Picture& picture, const std::filesystem::path& file) {
  Picture::Bytes png = picture.PNGRepresentation();
  if (png.empty()) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

}  // namespace plat
