// The capture session's metadata output: machine-readable codes found in the camera's
// frames (zbar), reported on the main queue. Only the types set with
// setMetadataObjectTypes are read (none at first); QR codes and EAN-13 bar codes are the
// types available once the output belongs to a session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class PixelBuffer;

inline constexpr const char* kMetadataObjectTypeQRCode = "org.iso.QRCode";
inline constexpr const char* kMetadataObjectTypeEAN13Code = "org.gs1.EAN-13";

struct MetadataObject {
  std::string type;
  // The code's bytes as they are encoded in it (not necessarily UTF-8).
  std::string stringValue;
};

// Codes of the given types in a BGRA frame, or in the luma plane of a planar one;
// nothing for other formats. QR codes hand back their raw bytes.
std::vector<MetadataObject> readCodes(const PixelBuffer& frame, const std::vector<std::string>& types);

class MetadataOutput {
 public:
  using Delegate = std::function<void(const std::vector<MetadataObject>&)>;
  // Null when refused ("MetadataOutput.create").
  static std::shared_ptr<MetadataOutput> create();

  // The delegate is called on the main queue with the codes of one frame.
  void setMetadataObjectsDelegate(Delegate delegate);
  std::vector<std::string> availableMetadataObjectTypes() const;
  // Throws std::invalid_argument for a type that is not available.
  void setMetadataObjectTypes(const std::vector<std::string>& types);
  std::vector<std::string> metadataObjectTypes() const;
  // Reports posted to the main queue so far.
  int reportsPosted() const { return posted_; }

  // The session's side.
  void attached(bool yes) { attached_ = yes; }
  void process(const PixelBuffer& frame);

 private:
  mutable std::mutex mutex_;
  Delegate delegate_;
  std::vector<std::string> types_;
  std::atomic<bool> attached_{false};
  std::atomic<int> posted_{0};
};

}  // namespace plat
