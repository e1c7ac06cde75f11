// Makes the face-detection fixtures beside this file, deterministically (Cairo only, no
// photographs):
//   face_frame.png  a 480 x 360 camera frame holding one drawn front face, stored a
//                   quarter turn anticlockwise of upright (the front camera's grid, shown
//                   with EXIF orientation 6); the face's box in the upright picture is
//                   printed, and its x in the grid is the upright top.
//   no_face.png     a card-like layout with text and gradients, no face.
//
//   make_face_fixtures <output folder>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/graphics/face_detector.h"
#include "platform/graphics/picture.h"

namespace {

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry) {
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

// A front face of width fw centred at (cx, cy).
void drawFace(cairo_t* cr, double cx, double cy, double fw) {
  const double fh = fw * 1.3;
  // Shaded oval.
  cairo_pattern_t* skin = cairo_pattern_create_radial(cx - fw * 0.1, cy - fh * 0.1, fw * 0.05, cx, cy, fw * 0.75);
  cairo_pattern_add_color_stop_rgb(skin, 0, 0.93, 0.80, 0.70);
  cairo_pattern_add_color_stop_rgb(skin, 0.8, 0.78, 0.62, 0.52);
  cairo_pattern_add_color_stop_rgb(skin, 1, 0.45, 0.33, 0.28);
  ellipse(cr, cx, cy, fw / 2, fh / 2);
  cairo_set_source(cr, skin);
  cairo_fill(cr);
  cairo_pattern_destroy(skin);
  const double ey = cy - fh * 0.10, ex = fw * 0.21;
  for (int side = -1; side <= 1; side += 2) {
    // Eye socket, eye, pupil, brow.
    ellipse(cr, cx + side * ex, ey, fw * 0.15, fw * 0.085);
    cairo_set_source_rgb(cr, 0.42, 0.30, 0.26);
    cairo_fill(cr);
    ellipse(cr, cx + side * ex, ey, fw * 0.09, fw * 0.04);
    cairo_set_source_rgb(cr, 0.92, 0.90, 0.88);
    cairo_fill(cr);
    ellipse(cr, cx + side * ex, ey, fw * 0.04, fw * 0.04);
    cairo_set_source_rgb(cr, 0.08, 0.06, 0.05);
    cairo_fill(cr);
    cairo_save(cr);
    cairo_translate(cr, cx + side * ex, ey - fw * 0.13);
    cairo_rotate(cr, side * 0.12);
    cairo_rectangle(cr, -fw * 0.13, -fw * 0.025, fw * 0.26, fw * 0.05);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0.20, 0.14, 0.10);
    cairo_fill(cr);
  }
  // Nose shadow and nostrils.
  cairo_pattern_t* nose = cairo_pattern_create_linear(cx - fw * 0.08, 0, cx + fw * 0.08, 0);
  cairo_pattern_add_color_stop_rgba(nose, 0, 0.45, 0.32, 0.26, 0.0);
  cairo_pattern_add_color_stop_rgba(nose, 0.7, 0.45, 0.32, 0.26, 0.6);
  cairo_pattern_add_color_stop_rgba(nose, 1, 0.45, 0.32, 0.26, 0.0);
  cairo_rectangle(cr, cx - fw * 0.08, ey + fw * 0.05, fw * 0.16, fh * 0.22);
  cairo_set_source(cr, nose);
  cairo_fill(cr);
  cairo_pattern_destroy(nose);
  for (int side = -1; side <= 1; side += 2) {
    ellipse(cr, cx + side * fw * 0.05, cy + fh * 0.15, fw * 0.035, fw * 0.02);
    cairo_set_source_rgb(cr, 0.30, 0.20, 0.17);
    cairo_fill(cr);
  }
  // Mouth.
  ellipse(cr, cx, cy + fh * 0.28, fw * 0.17, fw * 0.045);
  cairo_set_source_rgb(cr, 0.45, 0.20, 0.20);
  cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_face_fixtures <output folder>\n");
    return 2;
  }
  const std::string out = argv[1];
  // Upright picture 360 x 480: background, shoulders, the face.
  cairo_surface_t* up = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 360, 480);
  cairo_t* cr = cairo_create(up);
  cairo_pattern_t* wall = cairo_pattern_create_linear(0, 0, 0, 480);
  cairo_pattern_add_color_stop_rgb(wall, 0, 0.70, 0.74, 0.78);
  cairo_pattern_add_color_stop_rgb(wall, 1, 0.50, 0.54, 0.60);
  cairo_set_source(cr, wall);
  cairo_paint(cr);
  cairo_pattern_destroy(wall);
  ellipse(cr, 180, 480, 170, 110);
  cairo_set_source_rgb(cr, 0.15, 0.20, 0.35);
  cairo_fill(cr);
  const double cx = 180, cy = 200, fw = 170;
  ellipse(cr, cx, cy - fw * 0.55, fw * 0.56, fw * 0.35);  // hair
  cairo_set_source_rgb(cr, 0.12, 0.09, 0.07);
  cairo_fill(cr);
  drawFace(cr, cx, cy, fw);
  cairo_destroy(cr);
  plat::Picture upright(std::shared_ptr<cairo_surface_t>(up, cairo_surface_destroy));
  // The camera's grid: a quarter turn anticlockwise of upright.
  plat::Picture frame = *upright.remapped(2);
  frame.writePNG(out + "/face_frame.png");
  std::printf("face drawn at upright (%.0f, %.0f) width %.0f: grid x %.0f to %.0f\n", cx, cy, fw,
              cy - fw * 0.65, cy + fw * 0.65);

  // No face: a card layout with text and gradients.
  cairo_surface_t* card = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 360);
  cr = cairo_create(card);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 480, 360);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.85, 0.88, 0.95);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.55, 0.65, 0.85);
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_pattern_destroy(g);
  cairo_rectangle(cr, 30, 40, 420, 280);
  cairo_set_source_rgb(cr, 0.97, 0.96, 0.92);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.2);
  cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 22);
  const char* lines[] = {"IDENTITY CARD", "Name  SAMPLE HOLDER", "Born  1990-01-01", "No.  110101199001011234"};
  for (int i = 0; i < 4; ++i) {
    cairo_move_to(cr, 50, 90 + i * 55);
    cairo_show_text(cr, lines[i]);
  }
  cairo_rectangle(cr, 330, 200, 100, 90);
  cairo_pattern_t* badge = cairo_pattern_create_radial(380, 245, 5, 380, 245, 60);
  cairo_pattern_add_color_stop_rgb(badge, 0, 0.9, 0.3, 0.3);
  cairo_pattern_add_color_stop_rgb(badge, 1, 0.5, 0.1, 0.1);
  cairo_set_source(cr, badge);
  cairo_fill(cr);
  cairo_pattern_destroy(badge);
  cairo_destroy(cr);
  plat::Picture noFace(std::shared_ptr<cairo_surface_t>(card, cairo_surface_destroy));
  noFace.writePNG(out + "/no_face.png");

  // What the cascade finds, to check the fixtures.
  plat::CascadeFaceDetector detector;
  for (const auto& [name, pic, exif] : {std::tuple{"face_frame.png", frame, 6}, std::tuple{"face_frame.png", frame, 1},
                                        std::tuple{"no_face.png", noFace, 1}}) {
    auto faces = detector.features(pic, exif);
    std::printf("%s orientation %d: %zu faces", name, exif, faces.size());
    for (const auto& r : faces) std::printf(" (%.0f, %.0f, %.0f, %.0f)", r.x, r.y, r.width, r.height);
    std::printf("\n");
  }
  return 0;
}
