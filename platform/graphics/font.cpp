/*
 * Lays text out with Pango for measuring and for drawing. boundingSizeForText() and drawText()
 * both go through makeLayout(), so the font, its size, the UTF-8 repair and the wrapping rule are
 * the same for both. makeLayout() registers the font aliases before it creates a layout. The
 * sanitizer hooks at the end do not take part in any of this.
 */
#include "platform/graphics/font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace plat {

namespace {

// The prefer element puts Liberation Sans ahead of the family asked for, and the same binding
// makes it count as strongly as that family did.
constexpr const char* kAliases = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>HelveticaNeue</family><prefer><family>Liberation Sans</family></prefer></alias>
  <alias binding="same"><family>Helvetica Neue</family><prefer><family>Liberation Sans</family></prefer></alias>
</fontconfig>
)";

std::once_flag gAliasesOnce;

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
struct DescDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

std::unique_ptr<PangoLayout, LayoutDeleter> makeLayout(cairo_t* cr, std::string_view text, const Font& font,
                                                       double width) {
  ensureFontAliases();
  std::unique_ptr<PangoLayout, LayoutDeleter> layout(pango_cairo_create_layout(cr));
  std::unique_ptr<PangoFontDescription, DescDeleter> desc(
      pango_font_description_from_string(font.pangoDescription().c_str()));
  // An absolute size is not scaled by the screen resolution: 14 points become 14 x 1024 Pango
  // units, which is 14 units of user space.
  pango_font_description_set_absolute_size(desc.get(), font.pointSize * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), desc.get());
  // Pango wants valid UTF-8; anything else is drawn as replacement characters.
  std::string checked(text);
  const gchar* end = nullptr;
  if (!g_utf8_validate(checked.data(), static_cast<gssize>(checked.size()), &end)) {
    gchar* fixed = g_utf8_make_valid(checked.data(), static_cast<gssize>(checked.size()));
    checked = fixed;
    g_free(fixed);
  }
  // Pango keeps its own copy, so checked may go out of scope on return.
  pango_layout_set_text(layout.get(), checked.data(), static_cast<int>(checked.size()));
  // Without a width the layout keeps its default of no wrapping. With one, a word too long for a
  // line is broken inside.
  if (width > 0) {
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

}  // namespace

// Splits at the last dash, and only for a known suffix: "HelveticaNeue-Bold" gives "HelveticaNeue,
// Bold", while "Foo-Wide" stays whole as "Foo-Wide,". The comma keeps Pango from reading the last
// word of a family as a style.
std::string Font::pangoDescription() const {
  std::string family = name;
  std::string style;
  size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0) {
    family = name.substr(0, dash);
    std::string suffix = name.substr(dash + 1);
    if (suffix == "Bold") style = " Bold";
    else if (suffix == "Italic") style = " Italic";
    else if (suffix == "BoldItalic") style = " Bold Italic";
    else if (suffix == "Medium") style = " Medium";
    else if (suffix == "Light") style = " Light";
    else family = name;
  }
  return family + "," + style;
}

void ensureFontAliases() {
  // Other threads wait here until the first has finished, so none goes on to a font lookup before
  // the aliases are loaded.
  std::call_once(gAliasesOnce, [] {
    FcConfig* config = FcConfigGetCurrent();
    if (config) {
      FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kAliases), FcTrue);
    }
  });
}

Size boundingSizeForText(std::string_view text, Size constraint, const Font& font) {
  if (text.empty()) return {0, 0};
  // A layout needs a Cairo context; nothing is drawn on this one pixel.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  Size out;
  {
    // The inner block releases the layout before the context it was made from is destroyed.
    auto layout = makeLayout(cr, text, font, constraint.width);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    // Logical extents count the line spacing and not just the inked area; a width of 18.2 becomes
    // 19.
    out.width = std::ceil(static_cast<double>(logical.width) / PANGO_SCALE);
    out.height = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  if (constraint.height > 0 && out.height > constraint.height) out.height = constraint.height;
  return out;
}

void drawText(cairo_t* cr, std::string_view text, Rect rect, const Font& font, Color color, TextAlignment alignment,
              bool centreVertically) {
  // A width of 0 would mean no wrapping in makeLayout(), hence the early return.
  if (text.empty() || rect.width <= 0) return;
  auto layout = makeLayout(cr, text, font, rect.width);
  pango_layout_set_alignment(layout.get(), alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                           : alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                               : PANGO_ALIGN_LEFT);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  double h = static_cast<double>(logical.height) / PANGO_SCALE;
  // Text taller than the rectangle starts above it: height 20 and text 30 give an offset of -5,
  // and the clip cuts both ends alike.
  double y = rect.y + (centreVertically ? (rect.height - h) / 2 : 0);
  // Saved and restored so that the clip and the source colour do not reach the caller's later
  // drawing.
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
  cairo_move_to(cr, rect.x, y);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

}  // namespace plat

// Fontconfig and Pango keep their font caches for the life of the process; the leak
// checker of sanitizer builds is told so (it calls this when the program defines it).
extern "C" const char* __lsan_default_suppressions();
// The used attribute keeps the function although nothing in the program calls it.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libharfbuzz.so\n";
}

// Under ThreadSanitizer: Pango matches font sets on a thread of its own and hands the
// results over through GLib's locks, which are not instrumented; what is reported
// between fontconfig's and Pango's own code there is not a race of this program.
#if defined(__SANITIZE_THREAD__)
#define KUVO_FONT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KUVO_FONT_TSAN 1
#endif
#endif
#ifdef KUVO_FONT_TSAN
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpangoft2-1.0.so.0\n"
         "called_from_lib:libfontconfig.so.1\n"
         "race:FcValueSave\n"
         "mutex:g_rw_lock_reader_lock\n"
         "mutex:g_rw_lock_writer_lock\n";
}
#endif
