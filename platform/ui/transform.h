// Affine transforms of views: (a b c d tx ty), applied as x' = a·x + c·y + tx,
// y' = b·x + d·y + ty.
#pragma once

namespace plat {

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const AffineTransform&) const = default;
  static AffineTransform identity() { return {}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  bool isIdentity() const { return *this == AffineTransform{}; }
};

}  // namespace plat
