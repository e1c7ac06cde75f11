// Scans one QR code with the camera: the live picture under a square frame and a scan
// line sweeping down inside it; the whole picture is searched. The first report hands
// the code's text (or nothing for a report without a code) to the result handler once
// per presentation, then the screen closes. Closing, by a code or by "取消", and the
// screen's end stop the camera and the scan line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/main_loop.h"
#include "platform/media/capture.h"
#include "platform/media/metadata_output.h"
#include "platform/media/preview_layer.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

class QRCodeViewController : public plat::ViewController {
 public:
  using Result = std::function<void(const std::optional<std::string>&)>;
  ~QRCodeViewController() override;

  bool upOrdown = false;
  std::int32_t num = 0;
  std::shared_ptr<plat::Timer> timer;
  std::shared_ptr<plat::CaptureDevice> device;
  std::shared_ptr<plat::CaptureDeviceInput> input;
  std::shared_ptr<plat::MetadataOutput> output;
  std::shared_ptr<plat::CaptureSession> session;
  std::shared_ptr<plat::VideoPreviewLayer> preview;
  std::shared_ptr<plat::ImageView> scanLine;
  std::shared_ptr<plat::ImageView> rectImage;
  std::shared_ptr<plat::Button> cancelButton;
  std::shared_ptr<plat::AlertView> alert;

  void scanResult(Result result) { returnResut_ = std::move(result); }
  void dismissQRCodeView();
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void setupCamera();
  void animation1();
  void captureOutput(const std::vector<plat::MetadataObject>& objects);

 private:
  void stopCamera();
  Result returnResut_;
  bool reported_ = false;
};
