// The automatic face photo: the front camera's live picture under a square frame with a
// scan line. Two seconds after it opens it looks for a face in every frame (on the serial
// queue "cameraQueue"); the first frame with a face whose box starts left of x 190 (frame
// pixels, before the orientation) closes the screen and is handed back once, on the main
// thread, as the whole frame turned upright by its orientation flag (right).
//
// One hand-back per presentation: a compare-and-exchange latch on the camera queue lets
// only the first qualifying frame through. When no front camera input can be made (no
// front camera, access refused, or the session does not take it) the screen shows the
// button "取消", which closes it without an answer. The session is stopped and the camera
// queue drained before the screen goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/core/dispatch.h"
#include "platform/core/main_loop.h"
#include "platform/graphics/picture.h"
#include "platform/media/capture.h"
#include "platform/media/preview_layer.h"
#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

class AVCaptireVideoPicController : public plat::ViewController {
 public:
  AVCaptireVideoPicController() = default;
  ~AVCaptireVideoPicController() override;

  std::shared_ptr<plat::CaptureSession> avCaptureSession;
  std::shared_ptr<plat::CaptureDevice> avCaptureDevice;
  std::shared_ptr<plat::VideoPreviewLayer> previewLayer;
  std::shared_ptr<plat::ImageView> pickUIImager;
  std::shared_ptr<plat::ImageView> line;
  std::shared_ptr<plat::Timer> timer;
  bool upOrdown = true;
  std::atomic<bool> isStart{false};
  std::function<void(const plat::Picture&)> block;
  std::shared_ptr<plat::VideoDataOutput> output;
  std::shared_ptr<plat::DispatchQueue> cameraQueue;
  // Shown when the camera cannot be used.
  std::shared_ptr<plat::Button> cancelButton;

  void viewDidLoad() override;
  void beginSession();
  void animationSate();
  void isStartTrue() { isStart = true; }
  // On the camera queue.
  void captureOutput(const plat::SampleBuffer& sampleBuffer);
  // The frame's pixels copied (before the buffer is given back) as a picture at scale 1,
  // orientation right; nothing for a frame that is not BGRA or cannot be locked.
  static std::optional<plat::Picture> sampleBufferToImage(const plat::SampleBuffer& sampleBuffer);
  void didReceiveMemoryWarning() override;

  bool handedBack() const { return latch_; }

 private:
  void close();
  void shutDown();
  std::atomic<bool> latch_{false};
  std::shared_ptr<plat::Timer> startTimer_;
};
