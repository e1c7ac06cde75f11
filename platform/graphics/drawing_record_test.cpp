#include <gtest/gtest.h>

#include <cmath>

#include "platform/graphics/drawing_context.h"

using plat::Color;
using plat::DrawOp;

namespace {

TEST(DrawingRecord, OperationsKeepTheirGeometryAndTransformAndStillDraw) {
  plat::DrawingContext ctx({40, 20}, false, 2);
  ctx.setRecording(true);
  ctx.setStrokeColor(Color{0, 1, 0, 1});
  ctx.setLineWidth(2);
  ctx.moveTo(1, 1);
  ctx.lineTo(1, 11);
  ctx.moveTo(5, 5);
  ctx.lineTo(9, 5);
  ctx.lineTo(9, 9);
  ctx.strokePath();
  ctx.setFillColor(Color{0, 0, 0, 0.3});
  ctx.fillRect({20, 0, 10, 10});
  ctx.saveState();
  ctx.translate(3, 4);
  ctx.rotate(M_PI / 2);
  ctx.drawPicture(*plat::Picture::make(2, 2), {0, 0, 2, 2}, 1, "dot");
  ctx.restoreState();
  const auto& ops = ctx.operations();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].kind, DrawOp::Kind::Stroke);
  ASSERT_EQ(ops[0].segments.size(), 3u);  // a move starts a new segment chain
  EXPECT_EQ(ops[0].segments[0].second, (plat::Point{1, 11}));
  EXPECT_EQ(ops[0].segments[2].first, (plat::Point{9, 5}));
  EXPECT_EQ(ops[0].lineWidth, 2);
  EXPECT_EQ(ops[1].kind, DrawOp::Kind::Fill);
  EXPECT_EQ(ops[1].color.alpha, 0.3);
  EXPECT_EQ(ops[2].text, "dot");
  // The transform without the context's own scale of 2.
  EXPECT_NEAR(ops[2].ctm[1], 1, 1e-12);
  EXPECT_NEAR(ops[2].ctm[2], -1, 1e-12);
  EXPECT_NEAR(ops[2].ctm[4], 3, 1e-12);
  EXPECT_NEAR(ops[2].ctm[5], 4, 1e-12);
  // The stroke was drawn too: the vertical segment at x 1 covers pixel (2, 18) at scale 2.
  EXPECT_EQ(ctx.image().pixel(2, 18), 0xFF00FF00u);
  EXPECT_EQ(ctx.image().pixel(70, 30), 0u);
}

}  // namespace
