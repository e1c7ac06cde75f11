// A recorder of a view and the microphone: its button ("开始录制") starts filming the view
// (`CameroView`) at 35 frames a second with a WAV recording beside it, and stops them;
// the movie and the sound are then joined, moved into Documents as
// "白板录制,<time>.mov", listed first in the "allVideoInfo" default and copied into the
// photo album. Nothing in the application starts it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/recording/QuilletAudioRecordAndTransCoding.h"
#include "app/recording/THCapture.h"
#include "platform/ui/button.h"
#include "platform/ui/view_controller.h"

class QuilletScreenAndAudioRecordViewController : public plat::ViewController,
                                                  public THCaptureDelegate,
                                                  public QuilletAudioRecordAndTransCodingDelegate {
 public:
  static constexpr const char* kAudioName = "vedioPath";
  static constexpr const char* kVideoList = "allVideoInfo";

  std::shared_ptr<THCapture> capture;
  std::shared_ptr<QuilletAudioRecordAndTransCoding> audioRecord;
  std::string opPath;
  std::shared_ptr<plat::Button> button;
  unsigned page = 0;
  std::shared_ptr<plat::View> CameroView;
  // The last stored movie (its name in Documents and its album copy), for the creator.
  std::optional<std::string> savedName;
  std::optional<std::filesystem::path> albumCopy;

  void viewDidLoad() override;
  void recordOrStopRecord();
  void recordMustSuccess();
  void toStartAudioRecord();
  void StopRecord();
  static std::filesystem::path getPathByFileName(const std::string& name, const std::string& type);
  void recordingFinished(const std::string& outputPath) override;
  void recordingFaild(const std::optional<std::string>& error) override;
  void wavComplete() override;
  void mergedidFinish(const std::string& path, const std::optional<std::string>& error);
  // "白板录制,<yyyy-MM-dd HH:mm:SS>.mov", SS the hundredths of the second.
  static std::string movieName(std::chrono::system_clock::time_point when);

 private:
  std::shared_ptr<plat::Timer> audioStart_;
};
