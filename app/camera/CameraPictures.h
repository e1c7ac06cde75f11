// The pictures the camera screens load by name, drawn here so that a bundle can be made
// without image files: "alert.png" (the upright card hint strip), "kuang.png" (the face
// frame), "nvl-video-prompt" and "nvl_videostart_prompt" (the reading video's page 0),
// "qrRectImage" and "qrLineimage" (QR scanner), "pick_bg" and "line" (face capture),
// "canelB.png", "canel.png" and "startAction" (the image picker's restyled buttons).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writes the pictures as PNG files into the folder (each under its name as given,
// the names without an extension with ".png" added); false when one cannot be written.
bool writeCameraPictures(const std::filesystem::path& folder);
std::vector<std::string> cameraPictureNames();
