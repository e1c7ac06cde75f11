// Face detection over a picture's pixels. The picture is first shown upright by an EXIF
// orientation (1 as stored, 6 a quarter turn clockwise, ...), the faces are found in
// the upright picture and their bounds are handed back in the stored grid's pixels (origin
// top left), before the orientation.
//
// Two detectors: OpenCV's frontal-face Haar cascade (the default), and a marker detector
// for synthetic frames that reports every 8-connected block of pure magenta pixels
// (0xFFFF00FF) as a face.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/graphics/picture.h"
#include "platform/ui/geometry.h"

namespace plat {

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // Bounds of the faces in `picture`'s stored grid; none for an empty picture or an
  // orientation outside 1-8.
  std::vector<Rect> features(const Picture& picture, int exifOrientation) const;

  // A new detector of the kind chosen for the process (the cascade unless a test chose
  // the marker detector).
  static std::unique_ptr<FaceDetector> make();
  static void useMarkerDetector(bool yes);
  // Whether the cascade file was found when the tree was configured.
  static bool cascadeAvailable();

 protected:
  // Faces in an upright picture, in its pixels.
  virtual std::vector<Rect> detectUpright(const Picture& upright) const = 0;
};

class CascadeFaceDetector : public FaceDetector {
 public:
  CascadeFaceDetector();
  ~CascadeFaceDetector() override;
  bool loaded() const;

 protected:
  std::vector<Rect> detectUpright(const Picture& upright) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MarkerFaceDetector : public FaceDetector {
 protected:
  std::vector<Rect> detectUpright(const Picture& upright) const override;
};

// The picture orientation code (0-7) for an EXIF orientation (1-8); -1 for another value.
int orientationForExif(int exif);

}  // namespace plat
