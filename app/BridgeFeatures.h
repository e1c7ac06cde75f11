// The native features the bridge starts that live outside the web container: each one is
// an interface the main view controller holds. A feature that is not plugged in (null)
// makes its commands log that it is not available and answer nothing.
//
// Which bridge commands reach which feature (the bridge parses the parts, fills the
// controller's fields and builds every answer; the feature does the work):
//   DeviceHelpers       getDeviceInfo, getAdId, getNetInfo, AESEncryptPassword,
//                       getClipMobile, copy2Clipboard (0.9 s later, with the text of the call)
//   PhotoCapture        takePictures, startSVideo (camera), takePictures4sdk through the
//                       camera-or-album menu
//   QRScanner           scanQRCode (system version 7 and later)
//   CertificateService  callIOSCertPass, callIOSSaveCert, callIOSCheckLocalSn, callIOSSign
//                       (held as the controller's caHandle from the first appearance)
//   BusinessLog         saveBranchInfo, nearbyBranch with a callback
//   LocationService     first appearance when isOpenLocation is "1"; it sets the
//                       controller's locationManager, which start/stopUpdatingLocation use
//   PasswordDialog      modileSecurtKey
//   VideoWitness        startVideo (initVavovarEVI), callIOSQuit and the load-failure
//                       dialog's "返回" (releasePlatform), the screen made on first appearance
//
// A feature that answers the page later (an upload's answer, the password dialog, the end
// of a witness) does so through MainViewController::answerPage, which calls only a
// function the broker's page defined.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class MainViewController;
namespace plat {
class ViewController;
class WebView;
}  // namespace plat

// Where the image picker takes its pictures from.
enum class PickerSource { Camera, PhotoLibrary };

// Device id, network kind and information, the text cipher shared with the broker's
// server and the clipboard.
class DeviceHelpers {
 public:
  struct NetInfo {
    std::string code;                 // "0", "1" or "2"
    std::optional<std::string> kind;  // "3G", "WIFI" or absent
  };
  virtual ~DeviceHelpers() = default;
  virtual std::string getDeviceId(MainViewController& vc) = 0;
  // May block for the network probe (bounded time-out).
  virtual std::string getNetWorkType(MainViewController& vc) = 0;
  virtual NetInfo getNetInfo(MainViewController& vc) = 0;
  virtual std::string AESEncrypt(const std::string& text) = 0;
  virtual std::optional<std::string> AESDecrypt(const std::string& text) = 0;
  // The text on the general clipboard, if any.
  virtual std::optional<std::string> clipboardText() = 0;
  // Puts the text on the general clipboard and tells the customer.
  virtual void copy(MainViewController& vc, const std::string& text) = 0;
};

// Photographs and the reading video: the picker with its overlay, crop and upload.
class PhotoCapture {
 public:
  virtual ~PhotoCapture() = default;
  virtual void takePictures(MainViewController& vc, const std::string& kind,
                            const std::string& cookie) = 0;
  virtual void startCamera(MainViewController& vc, PickerSource source) = 0;
};

// The QR code scanner; onResult gets the scanned text on the main thread, nothing when
// the report held no code.
class QRScanner {
 public:
  virtual ~QRScanner() = default;
  virtual void scan(MainViewController& vc, std::function<void(const std::optional<std::string>&)> onResult) = 0;
};

// The certificate handler and its files.
class CertificateService {
 public:
  virtual ~CertificateService() = default;
  // Keeps the password for the next saved certificate; answers the certificate request text.
  virtual std::optional<std::string> setPassWord(const std::string& password) = 0;
  // Stores the certificate, the password and the key under the serial; true when the key
  // was written.
  virtual bool saveCert(const std::string& serial, const std::string& cert) = 0;
  virtual std::optional<std::string> readSnPassFile(const std::string& serial) = 0;
  // The signature text over the data, or nothing when the serial has no private key.
  virtual std::optional<std::string> signBySn(const std::string& serial,
                                              const std::string& data) = 0;
};

// The customer's chosen branch (two texts) kept beside the business log.
class BusinessLog {
 public:
  virtual ~BusinessLog() = default;
  virtual void writeBranchInfo(const std::string& first, const std::string& second) = 0;
  // The saved text, "first#second", or nothing.
  virtual std::optional<std::string> readBranchInfo() = 0;
  // The two saved texts, split at the first "#" (so a "#" inside the second text
  // survives); nothing when there is no record or it holds no "#".
  virtual std::optional<std::pair<std::string, std::string>> readBranchTexts() {
    std::optional<std::string> saved = readBranchInfo();
    if (!saved) return std::nullopt;
    size_t at = saved->find('#');
    if (at == std::string::npos) return std::nullopt;
    return std::make_pair(saved->substr(0, at), saved->substr(at + 1));
  }
};

// The controller's location manager.
class LocationManager {
 public:
  virtual ~LocationManager() = default;
  virtual void startUpdatingLocation() = 0;
  virtual void stopUpdatingLocation() = 0;
};

// Starts the location feature (it fills latitudeValue, longitudeValue, province, city and
// sets the controller's locationManager).
class LocationService {
 public:
  virtual ~LocationService() = default;
  virtual void startLocation(MainViewController& vc) = 0;
};

// The dialog that takes a password on the secure keyboard.
class PasswordDialog {
 public:
  virtual ~PasswordDialog() = default;
  virtual void pushView(MainViewController& vc, const std::string& serverRandom,
                        const std::string& publicKey, const std::string& publicSign,
                        const std::string& jsFunction, const std::string& type,
                        const std::string& flag, plat::WebView& webView) = 0;
};

// The video witness: the video platform instance and its screen.
class VideoWitness {
 public:
  virtual ~VideoWitness() = default;
  // Makes the video witness screen once, on the controller's first appearance.
  virtual std::shared_ptr<plat::ViewController> makeScreen(MainViewController& vc) = 0;
  // Starts the witness with the controller's video fields.
  virtual void initVavovarEVI(MainViewController& vc) = 0;
  // Drops the video platform instance (a new one is made by the next witness).
  virtual void releasePlatform(MainViewController& vc) = 0;
};

struct BridgeFeatures {
  std::shared_ptr<DeviceHelpers> device;
  std::shared_ptr<PhotoCapture> photos;
  std::shared_ptr<QRScanner> qrScanner;
  std::shared_ptr<CertificateService> certificates;
  std::shared_ptr<BusinessLog> businessLog;
  std::shared_ptr<LocationService> location;
  std::shared_ptr<PasswordDialog> passwordDialog;
  std::shared_ptr<VideoWitness> videoWitness;
};
