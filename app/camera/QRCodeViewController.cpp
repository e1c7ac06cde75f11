/*
 * Builds the scanning screen and carries a camera report from capture to the caller. Loading the
 * view lays out the square and the line and starts a repeating timer that calls animation1; each
 * appearance starts the existing session or, without one, runs setupCamera. Reports arrive through
 * the output's delegate in captureOutput, which passes the text on and ends in dismissQRCodeView.
 */
#include "app/camera/QRCodeViewController.h"

#include <chrono>

#include "app/AppLog.h"
#include "platform/device/device.h"
#include "platform/ui/image_named.h"

namespace {
double screenWidth() { return plat::Device::screenBounds().width; }
double screenHeight() { return plat::Device::screenBounds().height; }
}  // namespace

QRCodeViewController::~QRCodeViewController() { stopCamera(); }

// Both pointers are checked because the timer exists only after viewDidLoad and the session only
// after a setupCamera that got its input. Dismissal and the destructor both come here, so it has
// to bear repeated calls.
void QRCodeViewController::stopCamera() {
  if (timer) timer->invalidate();
  if (session) session->stopRunning();
}

void QRCodeViewController::viewDidLoad() {
  const double sw = screenWidth();
  navigationItem.title = "扫一扫二维码";
  cancelButton = std::make_shared<plat::Button>(plat::Rect{0, 0, 44, 30});
  cancelButton->setTitle(std::string("取消"), plat::ControlState::Normal);
  // The screen owns the timer and the button, so their callbacks hold it weakly. A strong pointer
  // would close an ownership cycle, and the destructor that stops the camera would not run.
  std::weak_ptr<ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<QRCodeViewController>(weak.lock()); };
  cancelButton->addTarget(this, "dismissQRCodeView", plat::ControlEvent::TouchUpInside, [self](plat::Button&) {
    if (auto s = self()) s->dismissQRCodeView();
  });
  navigationItem.leftBarButton = cancelButton;
  view()->setBackgroundColor(plat::Color{2 / 3.0, 2 / 3.0, 2 / 3.0, 1});
  // A margin of 20 on both sides: a screen 320 wide gives a 280 by 280 square at (20, 80).
  rectImage = std::make_shared<plat::ImageView>(std::nullopt, plat::Rect{20, 80, sw - 40, sw - 40});
  rectImage->setImage(plat::imageNamed("qrRectImage"));
  view()->addSubview(rectImage);
  upOrdown = false;
  num = 0;
  // This frame lasts only until the first timer tick, when animation1 sets its own.
  scanLine = std::make_shared<plat::ImageView>(std::nullopt, plat::Rect{50, 110, sw - 100, 2});
  scanLine->setImage(plat::imageNamed("qrLineimage"));
  view()->addSubview(scanLine);
  timer = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(20), true, [self](plat::Timer&) {
    if (auto s = self()) s->animation1();
  });
}

void QRCodeViewController::viewWillAppear(bool) {
  if (session) session->startRunning();
  else setupCamera();
}

void QRCodeViewController::setupCamera() {
  device = plat::CameraSystem::shared().defaultDevice();
  // A missing device also yields a null input, so having no camera and being refused one both end
  // in the alert below.
  input = device ? plat::CaptureDeviceInput::deviceInputWithDevice(device) : nullptr;
  if (!input) {
    if (timer) timer->invalidate();
    alert = std::make_shared<plat::AlertView>(std::string("温馨提示"),
                                              std::string("无法访问您摄像头权限，请您前往设置中心开启摄像头权限..."),
                                              nullptr, std::string("确定"));
    alert->show();
    return;
  }
  output = plat::MetadataOutput::create();
  session = plat::CaptureSession::create();
  if (!session) return;
  session->setSessionPreset("high");
  if (session->canAddInput(input)) session->addInput(input);
  if (output && session->canAddOutput(output)) {
    session->addOutput(output);
    // Configured only once the session took it (the code types are known only then).
    std::weak_ptr<ViewController> weak = weak_from_this();
    output->setMetadataObjectsDelegate([weak](const std::vector<plat::MetadataObject>& objects) {
      if (auto s = std::static_pointer_cast<QRCodeViewController>(weak.lock())) s->captureOutput(objects);
    });
    output->setMetadataObjectTypes({plat::kMetadataObjectTypeQRCode});
  }
  preview = std::make_shared<plat::VideoPreviewLayer>(session, plat::Rect{0, 64, screenWidth(), screenHeight() - 64});
  preview->videoGravity = plat::VideoPreviewLayer::Gravity::ResizeAspectFill;
  preview->frameOrientation = 3;
  // viewDidLoad has already added the square and the line. Inserting below the first subview keeps
  // the live picture from covering them.
  view()->insertSubviewBelow(preview, view()->subviews().empty() ? nullptr : view()->subviews().front().get());
  session->startRunning();
}

// One tick moves the line by 2: num 1 puts it at y 87, num 100 at 285. The tick after that resets
// it to 85, so a full round takes 101 ticks.
void QRCodeViewController::animation1() {
  const double sw = screenWidth();
  if (upOrdown) {
    scanLine->setFrame({40, 85, sw - 80, 4});
    num = 0;
    upOrdown = false;
    return;
  }
  ++num;
  scanLine->setFrame({40, 85 + 2.0 * num, sw - 80, 4});
  if (num == 100) upOrdown = true;
}

void QRCodeViewController::captureOutput(const std::vector<plat::MetadataObject>& objects) {
  if (reported_) return;  // a report queued before the stop
  reported_ = true;
  // The handler or the dismissal may drop the last outside owner; this reference keeps the members
  // valid until the method returns.
  auto keep = shared_from_this();
  if (session) session->stopRunning();
  std::optional<std::string> text;
  // Only the first object counts. An empty report leaves the text absent, which the handler can
  // tell from an empty string.
  if (!objects.empty()) text = objects.front().stringValue;
  if (timer) timer->invalidate();
  if (returnResut_) returnResut_(text);
  dismissQRCodeView();
}

void QRCodeViewController::dismissQRCodeView() {
  auto keep = shared_from_this();
  stopCamera();
  // Inside a navigation controller it is that controller which was presented, so its presenter is
  // the one to ask.
  plat::ViewController* shown = navigationController() ? navigationController() : this;
  if (plat::ViewController* presenter = shown->presentingViewController()) presenter->dismissViewController(true);
}
