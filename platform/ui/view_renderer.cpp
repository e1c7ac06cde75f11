/*
 * Draws a view and its sub-views by recursion, each level working in its own coordinates inside a
 * saved graphics state that is restored on the way out. A level paints from back to front:
 * background, the content its class calls for, what drawRect adds, sub-views, table separators and
 * last the border. A view with an alpha below 1 does all of this inside a group, which is then
 * blended as one. The screenshot runs the same recursion for the application's windows on one
 * shared context, placing each window itself, and the resulting picture can then be written out as
 * PNG.
 */
#include "platform/ui/view_renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "platform/device/device.h"
#include "platform/ui/button.h"
#include "platform/ui/text_view.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"

namespace plat {

namespace {

// The starting view has depth 0 and the test is depth > kMaxDepth, so up to 65 levels are drawn.
// The bound also ends the recursion if a view were to turn up among its own descendants.
constexpr int kMaxDepth = 64;  // a deeper tree is not drawn further

Color placeholderGrey() { return Color{0.7, 0.7, 0.75, 1}; }

// Left leaves the switch and shares the final return, so a value outside the enumerators is
// aligned left as well.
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

// Draws in the view's own coordinates and expects render to have painted the background already.
// The casts are tried in order and the first match wins, so a class derived from one of these
// types is drawn as its base; a view of another type draws nothing here.
void drawOwnContent(View& view, DrawingContext& ctx) {
  Rect b = view.bounds();
  if (auto* iv = dynamic_cast<ImageView*>(&view)) {
    std::optional<Picture> shown = iv->image();
    // A set image wins over a path. A picture loaded from the path is held only in this local, so
    // the load is asked for again at the next drawing.
    if (!shown && iv->imagePath()) shown = Picture::imageWithContentsOfFile(*iv->imagePath());
    if (shown && !shown->empty()) {
      // Shown upright by its orientation, then fitted by the content mode.
      std::optional<Picture> upright = iv->imageOrientation() == 0 ? shown : shown->remapped(iv->imageOrientation());
      // A remap that gives no picture leaves the view without one. The sizes below are read from
      // the upright picture because a quarter turn exchanges width and height.
      if (upright) {
        Rect r = b;
        double pw = upright->width(), ph = upright->height();
        if (iv->contentMode != ImageView::ContentMode::ScaleToFill && pw > 0 && ph > 0) {
          // Fit takes the smaller scale, so the whole picture shows; the remaining mode takes the
          // larger, so the bounds are covered. A 200 by 200 picture in bounds of 100 by 50 is
          // fitted with k = 0.25 to 50 by 50 at x = 25, or filled with k = 0.5 to 100 by 100 at y
          // = -25, where the clip cuts off the overhang.
          double k = iv->contentMode == ImageView::ContentMode::ScaleAspectFit ? std::min(b.width / pw, b.height / ph)
                                                                               : std::max(b.width / pw, b.height / ph);
          r = {(b.width - pw * k) / 2, (b.height - ph * k) / 2, pw * k, ph * k};
          ctx.saveState();
          ctx.clip(b);
          ctx.drawPicture(*upright, r);
          ctx.restoreState();
        } else {
          ctx.drawPicture(*upright, r);
        }
      }
    }
  } else if (auto* tv = dynamic_cast<TextView*>(&view)) {
    // The text starts 4 points in and moves against the scroll offset. The height grows by the
    // same offset so that the lower end stays put: with a height of 100 and an offset of 30 the
    // text runs from -26 to 104, and the clip keeps it within the view.
    Rect r{4 - tv->contentOffset().x, 4 - tv->contentOffset().y, b.width - 8, b.height + tv->contentOffset().y};
    ctx.saveState();
    ctx.clip(b);
    ctx.drawText(tv->text, r, tv->font, tv->textColor.value_or(Color::black()), tv->textAlignment, false);
    ctx.restoreState();
  } else if (auto* button = dynamic_cast<Button*>(&view)) {
    // The background picture is stretched to the bounds; the state's image, or the one for Normal
    // when the state has none, goes over it, and the title is drawn last, on top of both.
    if (auto bg = button->currentBackgroundImage()) ctx.drawPicture(*bg, b);
    if (auto img = button->imageForState(button->state()) ? button->imageForState(button->state())
                                                          : button->imageForState(ControlState::Normal)) {
      // Each side is limited on its own, so a picture 30 points wide and 10 high in a button 20
      // wide and 20 high is drawn 20 by 10, squeezed in width only. A smaller picture keeps its
      // size and is centred.
      double w = std::min(b.width, img->pointWidth()), h = std::min(b.height, img->pointHeight());
      ctx.drawPicture(*img, {(b.width - w) / 2, (b.height - h) / 2, w, h});
    }
    ctx.drawText(button->currentTitle(), b, button->font, button->currentTitleColor().value_or(Color::black()),
                 TextAlignment::Center, true);
  } else if (auto* label = dynamic_cast<Label*>(&view)) {
    ctx.drawText(label->text, b, label->font, label->textColor.value_or(Color::black()), label->textAlignment,
                 label->numberOfLines == 1);
  } else if (auto* field = dynamic_cast<TextField*>(&view)) {
    // A border is made of two fills: grey over the bounds, then white one point further in, which
    // leaves a one-point ring. The inner radius of 4 is the outer 5 less that point, so the
    // corners stay concentric. With a border, the white also covers the view's own background
    // colour.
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
      // Adds one bullet for each code point, not for each byte: UTF-8 continuation bytes have the
      // top bits 10 and are skipped, so the two bytes C3 A9 give a single bullet.
      for (unsigned char c : field->text)
        if ((c & 0xC0) != 0x80) dots += "\xE2\x80\xA2";
      shown = dots;
    }
    Font f = Font::systemFont(15);
    // The placeholder is drawn only while the text is empty, in the same rectangle and alignment
    // as the text.
    if (!shown.empty())
      ctx.drawText(shown, textRect, f, field->textColor.value_or(Color::black()), alignmentOf(field->textAlignment),
                   true);
    else if (field->placeholder)
      ctx.drawText(*field->placeholder, textRect, f, placeholderGrey(), alignmentOf(field->textAlignment), true);
  }
}

// With atFrame the origin is moved to the view's frame and its transform is applied; without it
// the caller has already set the coordinates. Sub-views are drawn with atFrame set, since their
// frames are relative to this view. Save and restore, and group begin and end, must stay paired on
// each path through the function.
void render(View& view, DrawingContext& ctx, bool atFrame, int depth) {
  // A hidden or fully transparent view takes its whole subtree with it, because the sub-views are
  // reached only from here.
  if (depth > kMaxDepth || view.hidden() || view.alpha() <= 0) return;
  Rect f = view.frame();
  // A NaN or infinite frame must not reach the context's matrix. The test stands before saveState,
  // so returning here leaves nothing to restore.
  if (!(std::isfinite(f.x) && std::isfinite(f.y) && std::isfinite(f.width) && std::isfinite(f.height))) return;
  ctx.saveState();
  if (atFrame) {
    ctx.translate(f.x, f.y);
    AffineTransform t = view.transform();
    if (!t.isIdentity()) {
      // The transform works about the centre of the view: the centre becomes the origin, the
      // matrix is applied, and the origin goes back. For a frame of 100 by 50 the point (50, 25)
      // stays in place under a pure rotation or scale.
      ctx.translate(f.width / 2, f.height / 2);
      ctx.concat(t.a, t.b, t.c, t.d, t.tx, t.ty);
      ctx.translate(-f.width / 2, -f.height / 2);
    }
  }
  // Fading the subtree as one group keeps overlapping sub-views from showing through each other,
  // which would happen if each were faded alone. The decision is kept in a constant so that
  // beginGroup and endGroup stay paired even if drawRect changes the alpha.
  const bool group = view.alpha() < 1;
  if (group) ctx.beginGroup();
  // The clip is set before the background and lasts until restoreState, so it also bounds the
  // content, the sub-views, the separators and the border.
  if (view.clipsToBounds()) ctx.clip(view.bounds(), view.cornerRadius());
  if (auto bg = view.backgroundColor()) ctx.fillRect(view.bounds(), *bg, view.cornerRadius());
  drawOwnContent(view, ctx);
  view.drawRect(ctx, view.bounds());
  auto subviews = view.subviews();  // a copy: drawRect may have changed the sub-views
  for (auto& s : subviews) render(*s, ctx, true, depth + 1);
  // Separators come after the sub-views so that the cells' backgrounds do not cover them.
  if (auto* table = dynamic_cast<TableView*>(&view); table && table->separatorColor) {
    // A hairline under every row but the last.
    for (int r = 0; r + 1 < table->numberOfRows(); ++r) {
      // The strip is the lowest half point of the row: a cell at y = 44 with a height of 44 gets
      // it from 87.5 to 88. At scale 2 that is one pixel row.
      Rect f = table->cellForRow(r)->frame();
      ctx.fillRect(Rect{f.x, f.y + f.height - 0.5, f.width, 0.5}, *table->separatorColor);
    }
  }
  if (auto border = view.borderColor(); border && view.borderWidth() > 0) {
    // A ring of the width inside the bounds.
    const double w = view.borderWidth();
    Rect b = view.bounds();
    cairo_t* cr = ctx.cairo();
    if (cr) {
      cairo_save(cr);
      cairo_set_source_rgba(cr, border->red, border->green, border->blue, border->alpha);
      cairo_set_line_width(cr, w);
      // A stroke lies half on each side of its path, so the path is moved in by w / 2 and the
      // radius shrinks by as much. For bounds of 100 by 40, a corner radius of 30 and a width of
      // 4, the radius is first limited to 20 and then becomes 18, exactly half of the 36-point
      // inner height.
      const double r = std::max(0.0, std::min(view.cornerRadius(), std::min(b.width, b.height) / 2) - w / 2);
      Rect in{w / 2, w / 2, b.width - w, b.height - w};
      if (r > 0) {
        // Starting a new sub-path keeps the first arc from being joined by a line to an earlier
        // current point. The arcs run from the top right corner clockwise, and cairo draws the
        // straight sides between them.
        cairo_new_sub_path(cr);
        cairo_arc(cr, in.x + in.width - r, in.y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, in.x + in.width - r, in.y + in.height - r, r, 0, M_PI / 2);
        cairo_arc(cr, in.x + r, in.y + in.height - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, in.x + r, in.y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
      } else {
        cairo_rectangle(cr, in.x, in.y, in.width, in.height);
      }
      cairo_stroke(cr);
      cairo_restore(cr);
    }
  }
  // The group has to end before restoreState, which belongs to the saveState made before the group
  // began.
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
  // The canvas takes the turned shape: a screen of 320 by 480 becomes 480 by 320. The rotations
  // below use these exchanged values.
  if (before8 && landscape) std::swap(width, height);
  DrawingContext ctx({width, height}, false, 2);
  if (!ctx.valid()) return Picture();
  for (Window* w : Window::windows()) {
    if (!w) continue;
    Rect f = w->frame();
    ctx.saveState();
    // Moves the origin to the window's centre, applies the transform there and steps back by half
    // the size, so the window's own top left corner is the origin for what follows.
    ctx.translate(f.x + f.width / 2, f.y + f.height / 2);
    AffineTransform t = w->transform();
    ctx.concat(t.a, t.b, t.c, t.d, t.tx, t.ty);
    ctx.translate(-f.width * 0.5, -f.height * 0.5);
    if (before8) {
      // A turn about the origin swings the drawing off the canvas, and the translation after it
      // brings it back. It is given in the turned axes: with a canvas of 480 by 320, orientation 3
      // shifts by 320 along x and orientation 4 by 480 along y.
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
    // Frame and transform are already in the context here; renderView would apply them a second
    // time. Later windows are painted over earlier ones.
    renderViewContents(*w, ctx);
    ctx.restoreState();
  }
  return ctx.image();
}

bool writePNG(const Picture& picture, const std::filesystem::path& file) {
  // The picture is encoded before the file is opened, so one that gives no PNG data leaves an
  // existing file untouched.
  Picture::Bytes png = picture.PNGRepresentation();
  if (png.empty()) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // A failed open puts the stream in its failed state, write then does nothing, and the conversion
  // gives false.
  return static_cast<bool>(out);
}

}  // namespace plat
