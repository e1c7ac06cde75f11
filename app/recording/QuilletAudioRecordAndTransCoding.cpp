/*
 * Runs one sound recording from start to end. beginRecordByFileName subscribes to the pause
 * notification, creates the recorder and starts it; toRecordOrPause then routes to startRecord or
 * pauseRecord. endRecord closes the file, tells the delegate and unsubscribes, so notifications
 * are handled just between begin and end.
 */
#include "app/recording/QuilletAudioRecordAndTransCoding.h"

#include "app/AppLog.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/audio_session.h"

// The observer's closure holds a raw this, so it has to go before the object does.
QuilletAudioRecordAndTransCoding::~QuilletAudioRecordAndTransCoding() {
  if (observer_) plat::NotificationCenter::defaultCenter().removeObserver(observer_);
}

std::filesystem::path QuilletAudioRecordAndTransCoding::getPathByFileName(const std::string& name,
                                                                         const std::string& type) {
  return plat::Sandbox::documents() / (name + "." + type);
}

plat::AudioRecorder::Settings QuilletAudioRecordAndTransCoding::getAudioRecorderSettingDict() {
  return {8000, 16, 1};
}

void QuilletAudioRecordAndTransCoding::beginRecordByFileName(const std::string& name) {
  // A second begin without an end keeps the one observer; two would handle a notification twice.
  if (!observer_)
    observer_ = plat::NotificationCenter::defaultCenter().addObserver(
        kToRecordOrPause, [this](const plat::Notification& n) { toRecordOrPause(n); });
  recordFileName = name;
  recordFilePath = getPathByFileName(name, "wav").string();
  recorder = plat::AudioRecorder::create(recordFilePath, getAudioRecorderSettingDict());
  if (!recorder) return;
  recorder->meteringEnabled = true;
  recorder->prepareToRecord();
  plat::AudioSession::shared().setCategory(plat::AudioSession::Category::PlayAndRecord);
  plat::AudioSession::shared().setActive(true);
  if (!recorder->record()) appLog("wav recording: the file cannot be made");
}

// An absent "object" falls back to 0 and so pauses.
void QuilletAudioRecordAndTransCoding::toRecordOrPause(const plat::Notification& n) {
  if (n.userInfo.integer("object").value_or(0) != 0) startRecord();
  else pauseRecord();
}

void QuilletAudioRecordAndTransCoding::startRecord() {
  if (!recorder) return;
  recorder->record();
  nowPause = false;
}

void QuilletAudioRecordAndTransCoding::pauseRecord() {
  if (recorder && recorder->isRecording()) {
    recorder->pause();
    nowPause = true;
  }
}

void QuilletAudioRecordAndTransCoding::endRecord() {
  // A paused recorder no longer reports isRecording, so nowPause lets endRecord close it too.
  if (recorder && (recorder->isRecording() || nowPause)) {
    recorder->stop();
    recorder.reset();
    nowPause = false;
    // The recorder is already stopped and released here, because the delegate may read the WAV
    // inside this call.
    if (auto d = delegate.lock()) d->wavComplete();
  }
  if (observer_) plat::NotificationCenter::defaultCenter().removeObserver(observer_);
  observer_ = 0;
}
