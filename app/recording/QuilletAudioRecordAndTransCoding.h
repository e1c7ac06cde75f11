// Records the microphone into "<name>.wav" in the Documents directory (8 kHz, 16-bit,
// mono, metering on). The notification "toRecordOrPause" pauses it (its user info's
// integer "object" 0) or resumes it (any other value) while it is observed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/media/audio_recorder.h"

class QuilletAudioRecordAndTransCodingDelegate {
 public:
  virtual ~QuilletAudioRecordAndTransCodingDelegate() = default;
  virtual void wavComplete() = 0;
};

class QuilletAudioRecordAndTransCoding {
 public:
  static constexpr const char* kToRecordOrPause = "toRecordOrPause";
  ~QuilletAudioRecordAndTransCoding();

  std::unique_ptr<plat::AudioRecorder> recorder;
  std::string recordFileName, recordFilePath;
  std::weak_ptr<QuilletAudioRecordAndTransCodingDelegate> delegate;
  bool nowPause = false;

  void beginRecordByFileName(const std::string& name);
  void toRecordOrPause(const plat::Notification& notification);
  void startRecord();
  void pauseRecord();
  void endRecord();
  static std::filesystem::path getPathByFileName(const std::string& name, const std::string& type);
  static plat::AudioRecorder::Settings getAudioRecorderSettingDict();

 private:
  plat::ObserverToken observer_ = 0;
};
