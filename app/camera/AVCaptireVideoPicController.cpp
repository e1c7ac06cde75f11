/*
 * Runs a camera capture that ends by itself: frames are examined on the camera queue and the
 * chosen one is delivered on the main thread. viewDidLoad sets up the session, then starts one
 * timer that moves the scan line and one that sets isStart, before which captureOutput drops what
 * it gets. isStart is atomic because the main thread sets it while the camera queue reads it.
 * close ends the timers and dismisses the screen, and the destructor stops the camera and waits
 * for its queue.
 */
#include "app/camera/AVCaptireVideoPicController.h"

#include <chrono>

#include "app/AppLog.h"
#include "platform/graphics/face_detector.h"
#include "platform/media/frame_sources.h"
#include "platform/ui/image_named.h"

AVCaptireVideoPicController::~AVCaptireVideoPicController() { shutDown(); }

void AVCaptireVideoPicController::shutDown() {
  if (timer) timer->invalidate();
  if (startTimer_) startTimer_->invalidate();
  if (avCaptureSession) avCaptureSession->stopRunning();
  // The delegate is cleared before the wait below, so that no new frame is queued behind it. The
  // isCurrent test is there because a serial queue that waits for itself never gets on.
  if (output) output->setSampleBufferDelegate({}, nullptr);
  // Frames already on the queue run out before the screen's fields go.
  if (cameraQueue && !cameraQueue->isCurrent()) cameraQueue->sync([] {});
}

void AVCaptireVideoPicController::viewDidLoad() {
  pickUIImager = std::make_shared<plat::ImageView>();
  pickUIImager->setImage(plat::imageNamed("pick_bg"));
  line = std::make_shared<plat::ImageView>();
  line->setImage(plat::imageNamed("line"));
  upOrdown = true;
  isStart = false;
  avCaptureSession = plat::CaptureSession::create();
  if (avCaptureSession) {
    avCaptureSession->setSessionPreset("medium");
    // The first front camera only.
    for (const auto& d : plat::CameraSystem::shared().devices())
      if (d->position() == plat::CameraPosition::Front) {
        avCaptureDevice = d;
        // beginSession reports failure only by leaving previewLayer empty, which is what the test
        // for the cancel button below relies on. It also adds the preview to the view, so the
        // frame and the scan line must be added after it to lie on top.
        beginSession();
        break;
      }
  }
  const plat::Rect b = view()->bounds();
  pickUIImager->setFrame({10, b.height / 2 - b.width / 2 - 10, b.width - 20, b.width - 20});
  line->setFrame({10, b.height / 2 - b.width / 2 - 10, b.width - 20, 2});
  view()->addSubview(pickUIImager);
  view()->addSubview(line);
  if (!previewLayer) {
    // No camera to show: the customer leaves with "取消".
    appLog("face capture: the front camera cannot be used");
    cancelButton = std::make_shared<plat::Button>(plat::Rect{b.width / 2 - 40, b.height - 80, 80, 44});
    cancelButton->setTitle(std::string("取消"), plat::ControlState::Normal);
    cancelButton->setTitleColor(plat::Color::white(), plat::ControlState::Normal);
    // The button belongs to the screen, so a strong pointer in its handler would be a cycle that
    // keeps the screen alive.
    std::weak_ptr<ViewController> weak = weak_from_this();
    cancelButton->addTarget(this, "cancel", plat::ControlEvent::TouchUpInside, [weak](plat::Button&) {
      if (auto self = std::static_pointer_cast<AVCaptireVideoPicController>(weak.lock())) self->close();
    });
    view()->addSubview(cancelButton);
  }
  std::weak_ptr<ViewController> weak = weak_from_this();
  // The timers hold the screen weakly: a repeating timer with a strong pointer would keep it
  // alive, and the destructor that stops the camera would not run.
  timer = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(10), true, [weak](plat::Timer&) {
    if (auto self = std::static_pointer_cast<AVCaptireVideoPicController>(weak.lock())) self->animationSate();
  });
  startTimer_ = plat::MainLoop::main().scheduleTimer(std::chrono::seconds(2), false, [weak](plat::Timer&) {
    if (auto self = std::static_pointer_cast<AVCaptireVideoPicController>(weak.lock())) self->isStartTrue();
  });
}

void AVCaptireVideoPicController::beginSession() {
  auto input = plat::CaptureDeviceInput::deviceInputWithDevice(avCaptureDevice);
  if (!input || !avCaptureSession->canAddInput(input)) {
    appLog("face capture: no input for the front camera");
    return;
  }
  avCaptureSession->addInput(input);
  output = plat::VideoDataOutput::create();
  if (!output || !avCaptureSession->canAddOutput(output)) {
    output.reset();
    return;
  }
  // Face detection can take longer than the gap between two frames, so late frames are dropped
  // instead of piling up on the queue.
  output->setAlwaysDiscardsLateVideoFrames(true);
  try {
    output->setPixelFormat(plat::kPixelFormatBGRA);
  } catch (const std::invalid_argument&) {
    appLog("face capture: the camera gives no BGRA frames");
    output.reset();
    return;
  }
  cameraQueue = std::make_shared<plat::DispatchQueue>("cameraQueue");
  // The delegate does not own the screen: the destructor drains the queue first.
  output->setSampleBufferDelegate([this](const plat::SampleBuffer& sb) { captureOutput(sb); }, cameraQueue);
  avCaptureSession->addOutput(output);
  previewLayer = std::make_shared<plat::VideoPreviewLayer>(avCaptureSession, view()->bounds());
  previewLayer->videoGravity = plat::VideoPreviewLayer::Gravity::ResizeAspect;
  previewLayer->frameOrientation = 3;
  view()->addSubview(previewLayer);
  avCaptureSession->startRunning();
}

void AVCaptireVideoPicController::animationSate() {
  if (!line || !pickUIImager) return;
  const double vw = view()->bounds().width;
  plat::Rect f = line->frame();
  const double py = pickUIImager->frame().y;
  if (upOrdown) {
    if (f.y >= py + vw - 20) upOrdown = false;
    else f.y += 2;
  } else {
    if (f.y <= py) upOrdown = true;
    else f.y -= 2;
  }
  line->setFrame(f);
}

std::optional<plat::Picture> AVCaptireVideoPicController::sampleBufferToImage(const plat::SampleBuffer& sb) {
  if (!sb.pixels || sb.pixels->pixelFormat() != plat::kPixelFormatBGRA) return std::nullopt;
  if (sb.pixels->lockBaseAddress() != 0) return std::nullopt;
  // Copied while locked: the camera reuses the buffer afterwards.
  std::optional<plat::Picture> copy = plat::pictureFromBGRABuffer(*sb.pixels);
  // Unlocked before the copy is checked, so a failed copy does not leave the buffer locked.
  sb.pixels->unlockBaseAddress();
  if (!copy) return std::nullopt;
  return copy->withScaleAndOrientation(1, 3);
}

void AVCaptireVideoPicController::captureOutput(const plat::SampleBuffer& sb) {
  // Cheap test first: detection is skipped before the start time and once a frame has been chosen.
  if (!isStart || latch_) return;
  std::optional<plat::Picture> picture = sampleBufferToImage(sb);
  if (!picture) return;
  auto detector = plat::FaceDetector::make();
  bool inPlace = false;
  for (const plat::Rect& face : detector->features(*picture, 6))
    if (face.x < 190) inPlace = true;
  if (!inPlace) return;
  bool expected = false;
  if (!latch_.compare_exchange_strong(expected, true)) return;  // an earlier frame won
  std::weak_ptr<ViewController> weak = weak_from_this();
  // The picture is copied into the task because the frame ends with this call. The screen is
  // closed before block runs, since block may present the next screen from the same presenter, as
  // the photo capture does with its crop screen.
  plat::dispatchMainAsync([weak, shot = *picture] {
    auto self = std::static_pointer_cast<AVCaptireVideoPicController>(weak.lock());
    if (!self || !self->isStart) return;
    self->close();
    self->didReceiveMemoryWarning();
    if (self->block) self->block(shot);
  });
}

void AVCaptireVideoPicController::close() {
  // Dismissing can drop the last owner of this screen, so a reference is held until the method
  // returns.
  auto keep = shared_from_this();
  if (timer) timer->invalidate();
  if (startTimer_) startTimer_->invalidate();
  if (plat::ViewController* presenter = presentingViewController()) presenter->dismissViewController(true);
}

void AVCaptireVideoPicController::didReceiveMemoryWarning() {
  // Also called directly once a face is found, so the camera stops then and does not wait for the
  // destructor.
  if (avCaptureSession) avCaptureSession->stopRunning();
}
