// Facts about the device the application runs on. Every value can be set, so tests and
// the demo can play any phone; the defaults come from the Linux host.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// What kind of device the interface is laid out for.
enum class UserInterfaceIdiom { Phone, Pad };

struct ScreenBounds {
  double width = 320;
  double height = 568;
};

class Device {
 public:
  // Main screen size in points.
  static ScreenBounds screenBounds();
  static void setScreenBounds(ScreenBounds bounds);
  // Pixels per point of the main screen (2 unless set).
  static double screenScale();
  static void setScreenScale(double scale);

  // System version as text ("7.0") and as the floating value the code above compares.
  static std::string systemVersion();
  static double systemVersionValue();
  static void setSystemVersion(std::string version);

  // The device model text ("iPhone" unless set).
  static std::string model();
  static void setModel(std::string model);

  // Physical memory in bytes (host memory unless set).
  static std::uint64_t physicalMemory();
  static void setPhysicalMemory(std::uint64_t bytes);

  // Whether a camera is available as an image source.
  static bool hasCamera();
  static void setHasCamera(bool yes);

  // The idle timer: when disabled the screen never dims or locks.
  static bool idleTimerDisabled();
  static void setIdleTimerDisabled(bool disabled);

  // The status bar's interface orientation: 1 portrait (default), 2 upside down,
  // 3 landscape right, 4 landscape left.
  static int statusBarOrientation();
  static void setStatusBarOrientation(int orientation);

  // Phone unless set.
  static UserInterfaceIdiom userInterfaceIdiom();
  static void setUserInterfaceIdiom(UserInterfaceIdiom idiom);

  // Back to the defaults (tests).
  static void reset();
};

}  // namespace plat
