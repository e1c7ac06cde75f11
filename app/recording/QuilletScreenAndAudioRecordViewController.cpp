/*
 * Films a view and records sound side by side, then joins the two files. A tap reaches
 * recordOrStopRecord, which starts or stops according to page; the movie starts first and the
 * sound 100 ms later. Stopping is a chain of callbacks: recordingFinished ends the sound,
 * wavComplete starts the merge, and mergedidFinish stores the result. The steps share opPath and
 * one fixed WAV name, so a new recording reuses the same working files. The timer, button and
 * merge callbacks hold the controller weakly, so destroying it drops the steps still to come.
 */
#include "app/recording/QuilletScreenAndAudioRecordViewController.h"

#include <ctime>

#include "app/AppLog.h"
#include "app/recording/THCaptureUtilities.h"
#include "platform/device/device.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/photo_album.h"

std::filesystem::path QuilletScreenAndAudioRecordViewController::getPathByFileName(const std::string& name,
                                                                                  const std::string& type) {
  return plat::Sandbox::documents() / (name + "." + type);
}

void QuilletScreenAndAudioRecordViewController::viewDidLoad() {
  view()->setBackgroundColor(plat::Color::white());
  button = std::make_shared<plat::Button>(plat::Rect{0, 40, plat::Device::screenBounds().width, 40});
  button->setTitle(std::string("开始录制"), plat::ControlState::Normal);
  button->setTitleColor(plat::Color{1, 0, 0, 1}, plat::ControlState::Normal);
  button->setTag(1);
  // The controller owns the button and the button its handler, so a strong pointer in the handler
  // would keep both alive for good.
  std::weak_ptr<QuilletScreenAndAudioRecordViewController> weak =
      std::static_pointer_cast<QuilletScreenAndAudioRecordViewController>(shared_from_this());
  button->addTarget(this, "recordOrStopRecord", plat::ControlEvent::TouchUpInside, [weak](plat::Button&) {
    if (auto self = weak.lock()) self->recordOrStopRecord();
  });
  view()->addSubview(button);
}

void QuilletScreenAndAudioRecordViewController::recordOrStopRecord() {
  // Nothing in this class changes page: its owner sets 1 before the tap that starts, and another
  // value, such as 2, before the one that stops. At the initial 0 a tap just stops.
  if (page == 1) recordMustSuccess();
  else StopRecord();
}

void QuilletScreenAndAudioRecordViewController::recordMustSuccess() {
  auto self = std::static_pointer_cast<QuilletScreenAndAudioRecordViewController>(shared_from_this());
  // The capture is built once and reused, and it takes CameroView at that moment, so the view has
  // to be set before the first start.
  if (!capture) {
    capture = std::make_shared<THCapture>();
    capture->frameRate = 35;
    capture->delegate = self;
    capture->captureLayer = CameroView;
  }
  if (!audioRecord) {
    audioRecord = std::make_shared<QuilletAudioRecordAndTransCoding>();
    audioRecord->delegate = self;
  }
  if (!capture->startRecording1()) {
    // No movie: no sound recording either.
    appLog("screen recording: the recording could not start");
    // startRecording1 reports failure just by its result, without calling the delegate, so the
    // failure path is run by hand.
    recordingFaild(std::nullopt);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(getPathByFileName(kAudioName, "wav"), ec);
  std::weak_ptr<QuilletScreenAndAudioRecordViewController> weak = self;
  audioStart_ = plat::MainLoop::main().scheduleTimer(std::chrono::milliseconds(100), false, [weak](plat::Timer&) {
    if (auto s = weak.lock()) s->toStartAudioRecord();
  });
}

void QuilletScreenAndAudioRecordViewController::toStartAudioRecord() {
  if (audioRecord) audioRecord->beginRecordByFileName(kAudioName);
}

void QuilletScreenAndAudioRecordViewController::StopRecord() {
  if (capture) capture->stopRecording();
}

void QuilletScreenAndAudioRecordViewController::recordingFinished(const std::string& outputPath) {
  // Set before endRecord, which calls wavComplete before it returns, and that reads opPath.
  opPath = outputPath;
  if (audioRecord) audioRecord->endRecord();
}

void QuilletScreenAndAudioRecordViewController::recordingFaild(const std::optional<std::string>&) {
  appLog("screen recording: the movie could not be written");
  // The sound recording ends with it (no merge follows).
  if (audioRecord) {
    audioRecord->delegate.reset();
    audioRecord->endRecord();
  }
  // The failure can arrive within the 100 ms delay; without this the sound would start after the
  // movie had failed.
  if (audioStart_) audioStart_->invalidate();
}

void QuilletScreenAndAudioRecordViewController::wavComplete() {
  if (!audioRecord) return;
  std::weak_ptr<QuilletScreenAndAudioRecordViewController> weak =
      std::static_pointer_cast<QuilletScreenAndAudioRecordViewController>(shared_from_this());
  THCaptureUtilities::mergeVideo(opPath, getPathByFileName(kAudioName, "wav").string(),
                                 [weak](const std::string& path, const std::optional<std::string>& error) {
                                   // Posting brings the result to the main loop, whichever thread
                                   // the merge reports on.
                                   plat::MainLoop::main().post([weak, path, error] {
                                     if (auto self = weak.lock()) self->mergedidFinish(path, error);
                                   });
                                 });
}

std::string QuilletScreenAndAudioRecordViewController::movieName(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  const auto sinceSecond = when - std::chrono::system_clock::from_time_t(t);
  // 370 ms past the second gives 37. The fallback to 0 covers a to_time_t that rounds up, which
  // makes the difference negative.
  long hundredths = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count() / 10);
  if (hundredths < 0 || hundredths > 99) hundredths = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, hundredths);
  return std::string("白板录制,") + text + ".mov";
}

void QuilletScreenAndAudioRecordViewController::mergedidFinish(const std::string& path,
                                                               const std::optional<std::string>& error) {
  if (error) {
    appLog("screen recording: the merge failed: " + *error);
    return;
  }
  const std::string name = movieName(std::chrono::system_clock::now());
  const std::filesystem::path docs = plat::Sandbox::documents();
  std::filesystem::path target = docs / name;
  std::string stored = name;
  std::error_code ec;
  // A name already taken gets a number; nothing is overwritten.
  for (int n = 2; std::filesystem::exists(target, ec) && n < 1000; ++n) {
    // Dropping the last four characters removes ".mov": a second "...:37.mov" is stored as "...:37
    // 2.mov".
    stored = name.substr(0, name.size() - 4) + " " + std::to_string(n) + ".mov";
    target = docs / stored;
  }
  std::filesystem::rename(path, target, ec);
  if (ec) {
    appLog("screen recording: the movie could not be moved: " + ec.message());
    return;
  }
  auto& defaults = plat::UserDefaults::standard();
  // The new name goes in front of the old ones; a stored value that is not an array is replaced.
  plat::PlistValue::Array names;
  names.push_back(plat::PlistValue(stored));
  if (auto old = defaults.object(kVideoList); old && old->isArray())
    for (std::size_t i = 0; i < old->size(); ++i) names.push_back(old->at(i));
  defaults.set(kVideoList, plat::PlistValue::array(std::move(names)));
  defaults.synchronize();
  savedName = stored;
  if (plat::PhotoAlbum::isVideoCompatibleWithSavedPhotosAlbum(target)) albumCopy = plat::PhotoAlbum::saveVideo(target);
}
