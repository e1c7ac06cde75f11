/*
 * Lays the first audio track of one file and the first video track of the other side by side from
 * time zero and exports the pair. A source without such a track adds none to the result.
 */
#include "app/recording/THCaptureUtilities.h"

#include "platform/foundation/sandbox.h"
#include "platform/media/asset.h"

void THCaptureUtilities::mergeVideo(const std::string& videoPath, const std::string& audioPath, Action action) {
  auto audio = plat::Asset::assetWithURL(audioPath);
  auto video = plat::Asset::assetWithURL(videoPath);
  auto composition = plat::MutableComposition::composition();
  const auto audios = audio->tracksWithMediaType(plat::kMediaTypeAudio);
  const auto videos = video->tracksWithMediaType(plat::kMediaTypeVideo);
  if (!audios.empty()) {
    const int a = composition->addMutableTrackWithMediaType(plat::kMediaTypeAudio);
    // Each track keeps its own source's length: 10 s of sound beside 8 s of film is not trimmed.
    composition->insertTimeRange(a, {{0, 600}, audio->duration()}, audios[0], {0, 600});
  }
  if (!videos.empty()) {
    const int v = composition->addMutableTrackWithMediaType(plat::kMediaTypeVideo);
    composition->insertTimeRange(v, {{0, 600}, video->duration()}, videos[0], {0, 600});
  }
  const std::string out = (plat::Sandbox::caches() / "export2.mov").string();
  std::error_code ec;
  std::filesystem::remove(out, ec);
  auto session = plat::ExportSession::exportSessionWithAsset(composition, plat::kExportPresetPassthrough);
  session->outputURL = out;
  session->outputFileType = plat::kFileTypeQuickTimeMovie;
  session->shouldOptimizeForNetworkUse = true;
  // Held weakly, because a session storing a handler that owned it would keep itself alive.
  std::weak_ptr<plat::ExportSession> weak = session;
  session->exportAsynchronouslyWithCompletionHandler([weak, out, action] {
    auto s = weak.lock();
    if (!action) return;
    // A session that is already gone counts as a failure, reported as "no export".
    if (s && s->status() == plat::ExportSession::Status::Completed) action(out, std::nullopt);
    else action(out, s ? s->error() : std::string("no export"));
  });
}
