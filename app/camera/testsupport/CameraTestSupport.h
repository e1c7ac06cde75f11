// Helpers of the camera screens' tests: a bundle holding the screens' pictures, cameras
// whose frames come from pictures, and screenshots of views written for a person to look
// at (the folder is printed once).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/camera/CameraPictures.h"
#include "platform/graphics/drawing_context.h"
#include "platform/media/capture.h"
#include "platform/media/frame_sources.h"
#include "platform/ui/view_renderer.h"

namespace camtest {

inline std::filesystem::path shotsFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path f = std::filesystem::temp_directory_path() / "kuvo-camera-shots";
    std::error_code ec;
    std::filesystem::create_directories(f, ec);
    std::printf("camera screens drawn into %s\n", f.c_str());
    return f;
  }();
  return folder;
}

// Draws the view (at scale 2, on black) into <shots>/<name>.png.
inline void saveShot(plat::View& view, const std::string& name) {
  plat::DrawingContext ctx({view.frame().width, view.frame().height}, true, 2);
  if (!ctx.valid()) return;
  plat::renderViewContents(view, ctx);
  ctx.image().writePNG(shotsFolder() / (name + ".png"));
}

// A front and a back camera; the front one shows the picture (null: synthetic frames).
inline void camerasShowing(const std::optional<plat::Picture>& front, const std::optional<plat::Picture>& back = {}) {
  plat::CameraSystem::shared().reset();
  plat::CameraSpec b;
  b.name = "Back Camera";
  b.position = plat::CameraPosition::Back;
  if (back) b.frameSource = plat::pictureFrames(*back);
  plat::CameraSpec f;
  f.name = "Front Camera";
  f.position = plat::CameraPosition::Front;
  if (front) f.frameSource = plat::pictureFrames(*front);
  plat::CameraSystem::shared().setDevices({b, f});
}

}  // namespace camtest
