// Cameras and the capture session over synthetic frames.
//
// CameraSystem (one per process) holds the camera devices (position, presets and pixel
// formats they take, row padding of their buffers, when the first frame comes) and what
// sessions and outputs refuse. A running session makes frames for its camera input and
// hands them to its video data output's delegate on the delegate's serial queue: the
// first at once, after a delay or never (per camera), the rest by pumpFrames(n). Each
// synthetic frame carries its number in luma blocks and its capture tick; the expected
// pixels of frame n are available to compare with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/dispatch.h"

namespace plat {

class MetadataOutput;
class PixelBuffer;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}
constexpr std::uint32_t kPixelFormat420v = fourcc("420v");  // two planes: Y, interleaved CbCr
constexpr std::uint32_t kPixelFormatY420 = fourcc("y420");  // three planes: Y, Cb, Cr
constexpr std::uint32_t kPixelFormatBGRA = fourcc("BGRA");
constexpr std::uint32_t kPixelFormat2vuy = fourcc("2vuy");  // packed 4:2:2, U Y V Y

// Device orientation codes as the phone reports them.
enum class DeviceOrientation {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6
};
DeviceOrientation currentDeviceOrientation();
void setDeviceOrientation(DeviceOrientation orientation);

enum class CameraPosition { Unspecified = 0, Back = 1, Front = 2 };

// Frame size of a session preset ("1920x1080", "1280x720", "640x480", "352x288",
// "medium" 480x360, "low" 192x144); 0 x 0 for an unknown name.
void presetSize(const std::string& preset, int* width, int* height);

struct CameraSpec {
  std::string name = "Camera";
  CameraPosition position = CameraPosition::Back;
  // Presets the camera supports (empty: every preset).
  std::set<std::string> presets;
  // Bytes added at the end of every row of its buffers (every plane).
  int rowPadding = 0;
  enum class FirstFrame { AtOnce, Late, Never } firstFrame = FirstFrame::AtOnce;
  int firstFrameDelayMs = 0;
  // lockForConfiguration fails.
  bool lockFails = false;
  // Where its frames come from (frame_sources.h: a picture, a file); empty: the
  // synthetic numbered frames. Called with the output's pixel format, the preset's
  // size and the frame number; a null answer makes no frame.
  std::function<std::shared_ptr<PixelBuffer>(std::uint32_t format, int width, int height, std::uint32_t n)>
      frameSource;
};

class PixelBuffer {
 public:
  struct Plane {
    std::vector<std::uint8_t> bytes;
    int width = 0, height = 0;  // in samples of that plane
    std::size_t bytesPerRow = 0;
  };
  PixelBuffer(std::uint32_t format, int width, int height, std::vector<Plane> planes)
      : format_(format), width_(width), height_(height), planes_(std::move(planes)) {}
  std::uint32_t pixelFormat() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  bool isPlanar() const { return planes_.size() > 1; }
  std::size_t planeCount() const { return isPlanar() ? planes_.size() : 0; }
  // 0, or an injected failure ("PixelBuffer.lockBaseAddress").
  int lockBaseAddress();
  void unlockBaseAddress() {}
  const std::uint8_t* baseAddress() const { return planes_[0].bytes.data(); }
  const std::uint8_t* baseAddressOfPlane(std::size_t i) const {
    return i < planes_.size() ? planes_[i].bytes.data() : nullptr;
  }
  std::size_t bytesPerRow() const { return planes_[0].bytesPerRow; }
  std::size_t bytesPerRowOfPlane(std::size_t i) const { return i < planes_.size() ? planes_[i].bytesPerRow : 0; }
  int widthOfPlane(std::size_t i) const { return i < planes_.size() ? planes_[i].width : 0; }
  int heightOfPlane(std::size_t i) const { return i < planes_.size() ? planes_[i].height : 0; }
  std::size_t dataSize() const;

 private:
  std::uint32_t format_;
  int width_, height_;
  std::vector<Plane> planes_;
};

struct SampleBuffer {
  std::shared_ptr<PixelBuffer> pixels;
  std::uint32_t frameNumber = 0;
  std::uint32_t captureTickMs = 0;  // steady clock, milliseconds
};

// The synthetic picture of frame n, tightly packed, and the number it carries.
std::vector<std::uint8_t> syntheticI420(int width, int height, std::uint32_t n);
std::vector<std::uint8_t> syntheticNV12(int width, int height, std::uint32_t n);
std::vector<std::uint8_t> syntheticBGRA(int width, int height, std::uint32_t n);
std::vector<std::uint8_t> syntheticUYVY(int width, int height, std::uint32_t n);
// The number in a luma plane (or, with `step` 4 and `offset` 1, in BGRA pixels; step 2
// offset 1 for UYVY); -1 when the blocks are not readable.
int syntheticFrameNumber(const std::uint8_t* pixels, std::size_t bytesPerRow, int width, int height, int step = 1,
                         int offset = 0);
// A buffer of the format for frame n, with the padding at every row's end.
std::shared_ptr<PixelBuffer> makeSyntheticBuffer(std::uint32_t format, int width, int height, std::uint32_t n,
                                                 int rowPadding);

class CaptureDevice {
 public:
  explicit CaptureDevice(CameraSpec spec) : spec_(std::move(spec)) {}
  const std::string& localizedName() const { return spec_.name; }
  CameraPosition position() const { return spec_.position; }
  const CameraSpec& spec() const { return spec_; }
  bool supportsSessionPreset(const std::string& preset) const;
  bool lockForConfiguration();
  void unlockForConfiguration();

 private:
  CameraSpec spec_;
};

class CaptureDeviceInput {
 public:
  // Null when refused ("CaptureDeviceInput.create").
  static std::shared_ptr<CaptureDeviceInput> deviceInputWithDevice(std::shared_ptr<CaptureDevice> device);
  std::shared_ptr<CaptureDevice> device() const { return device_; }
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}

 private:
  std::shared_ptr<CaptureDevice> device_;
};

class VideoDataOutput {
 public:
  using Delegate = std::function<void(const SampleBuffer&)>;
  // Null when refused ("VideoDataOutput.create").
  static std::shared_ptr<VideoDataOutput> create();
  // Throws std::invalid_argument for a format the output refuses.
  void setPixelFormat(std::uint32_t format);
  std::uint32_t pixelFormat() const;
  void setSampleBufferDelegate(Delegate delegate, std::shared_ptr<DispatchQueue> queue);
  // With discarding on, a frame that arrives while the delegate still works on the
  // previous one is dropped instead of waiting.
  void setAlwaysDiscardsLateVideoFrames(bool discard);
  std::uint32_t framesDropped() const { return dropped_; }
  bool supportsMinFrameDuration() const { return true; }
  void setMinFrameDuration(int numerator, int denominator);
  int minFrameDurationDenominator() const;

  // The session's side: delivers on the delegate's queue and waits.
  void deliver(const SampleBuffer& buffer);

 private:
  mutable std::mutex mutex_;
  std::uint32_t format_ = kPixelFormat420v;
  Delegate delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  int minDenominator_ = 0;
  std::atomic<bool> discardLate_{false};
  std::atomic<bool> busy_{false};
  std::atomic<std::uint32_t> dropped_{0};
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  // Null when refused ("CaptureSession.create").
  static std::shared_ptr<CaptureSession> create();
  ~CaptureSession();
  bool canSetSessionPreset(const std::string& preset) const;
  void setSessionPreset(const std::string& preset);
  std::string sessionPreset() const;
  bool canAddInput(const std::shared_ptr<CaptureDeviceInput>& input) const;
  void addInput(std::shared_ptr<CaptureDeviceInput> input);
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
  bool canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const;
  void addOutput(std::shared_ptr<VideoDataOutput> output);
  void removeOutput(const std::shared_ptr<VideoDataOutput>& output);
  // A metadata output (codes found in the frames), beside a video data output.
  bool canAddOutput(const std::shared_ptr<MetadataOutput>& output) const;
  void addOutput(std::shared_ptr<MetadataOutput> output);
  void removeOutput(const std::shared_ptr<MetadataOutput>& output);
  // Hands a frame made elsewhere to the outputs as the camera's next frame (nothing when
  // not running or without an input).
  void pushFrame(std::shared_ptr<PixelBuffer> pixels);
  // The last frame the camera delivered (what a preview shows); null before the first.
  std::shared_ptr<PixelBuffer> latestFrame() const;
  void startRunning();
  void stopRunning();
  bool isRunning() const { return running_; }
  // Makes n frames and waits until the delegate has had them (nothing when not running).
  void pumpFrames(int n);
  std::uint32_t framesMade() const { return next_; }

 private:
  void makeFrame();
  void handOut(const std::shared_ptr<VideoDataOutput>& output, const std::shared_ptr<MetadataOutput>& metadata,
               SampleBuffer sb);
  std::shared_ptr<MetadataOutput> metadata_;
  std::shared_ptr<PixelBuffer> latest_;
  mutable std::mutex mutex_;
  std::string preset_ = "high";
  std::shared_ptr<CaptureDeviceInput> input_;
  std::shared_ptr<VideoDataOutput> output_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint32_t> next_{0};
  std::mutex frameMutex_;
  std::thread late_;
  std::mutex lateMutex_;
  std::condition_variable lateCv_;
  bool lateStop_ = false;
};

class CameraSystem {
 public:
  static CameraSystem& shared();
  // Default: a front camera "Front" and a back camera "Back", every preset, no padding,
  // first frame at once.
  void setDevices(std::vector<CameraSpec> cameras);
  std::vector<std::shared_ptr<CaptureDevice>> devices() const;
  std::shared_ptr<CaptureDevice> defaultDevice() const;
  // Presets every session refuses; formats every output refuses.
  void setRefusedSessionPresets(std::set<std::string> presets);
  void setRefusedPixelFormats(std::set<std::uint32_t> formats);
  bool sessionRefuses(const std::string& preset) const;
  bool outputRefuses(std::uint32_t format) const;
  // Sessions that run now (for pumping frames from a test).
  std::vector<std::shared_ptr<CaptureSession>> runningSessions() const;
  void reset();

  // The session's side.
  void sessionStarted(const std::shared_ptr<CaptureSession>& session);
  void sessionStopped(const CaptureSession* session);

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureDevice>> devices_;
  std::set<std::string> refusedPresets_;
  std::set<std::uint32_t> refusedFormats_;
  std::vector<std::weak_ptr<CaptureSession>> running_;
  bool initialised_ = false;
  void ensureDefaults();
};

}  // namespace plat
