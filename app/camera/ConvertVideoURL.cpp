/*
 * Converts a ".MOV" file by copying its first video track, and its first audio track if it has
 * one, into a composition and exporting that at medium quality. The layer instruction carries the
 * track's transform and the render size is swapped for quarter turns, so the rotation goes into
 * the frames themselves. Early failures go through one helper and export results through the
 * completion handler, and both end in the caller's handler.
 */
#include "app/camera/ConvertVideoURL.h"

#include <algorithm>
#include <cmath>

#include "app/AppLog.h"

// Compares exactly and ignores the translation: a=0, b=1, c=-1, d=0 and its opposite are portrait,
// while a half turn or a movie without video is not.
bool ConvertVideoURL::isVideoPortrait(const plat::Asset& asset) {
  const auto tracks = asset.tracksWithMediaType(plat::kMediaTypeVideo);
  if (tracks.empty()) return false;
  const plat::AffineTransform& t = tracks[0].preferredTransform;
  return (t.a == 0 && t.b == 1 && t.c == -1 && t.d == 0) || (t.a == 0 && t.b == -1 && t.c == 1 && t.d == 0);
}

plat::VideoComposition ConvertVideoURL::getVideoComposition(const plat::Asset& asset) {
  plat::VideoComposition vc;
  const auto tracks = asset.tracksWithMediaType(plat::kMediaTypeVideo);
  if (tracks.empty()) return vc;
  const plat::AssetTrack& vt = tracks[0];
  const plat::Size n = vt.naturalSize;
  // A quarter turn swaps the sides: a stored 480 by 360 track renders at 360 by 480.
  vc.renderSize = isVideoPortrait(asset) ? plat::Size{n.height, n.width} : n;
  const double fps = vt.nominalFrameRate > 0 ? vt.nominalFrameRate : 30;
  // At 600 units a second, 30 frames a second gives 20/600 and 25 gives 24/600.
  vc.frameDuration = plat::MediaTime::withSeconds(1 / fps, 600);
  plat::VideoCompositionInstruction instruction;
  instruction.timeRange = {{0, 600}, asset.duration()};
  instruction.layerInstructions.push_back({vt.trackID, vt.preferredTransform});
  vc.instructions.push_back(instruction);
  return vc;
}

void ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(const std::filesystem::path& in,
                                                                         Handler handler) {
  // The comparison is case-sensitive, so "clip.mov" is handed back unconverted, and the handler
  // has run before this method returns.
  if (in.extension() != ".MOV") {
    if (handler) handler(in);
    return;
  }
  // Answers through the export queue, as a finished export does, so the caller sees one thread for
  // either outcome. The handler is copied because the block may run after this method has
  // returned.
  auto fail = [handler](const std::string& why) {
    appLog("video conversion: " + why);
    plat::ExportSession::exportQueue().async([handler] {
      if (handler) handler(std::nullopt);
    });
  };
  std::filesystem::path out = in;
  out.replace_extension(".mp4");
  std::error_code ec;
  // An export into an existing file fails, so the old one must go first. This happens before the
  // movie is examined, so a failed conversion leaves no older result behind either.
  std::filesystem::remove(out, ec);
  auto asset = plat::Asset::assetWithURL(in);
  const auto videos = asset->tracksWithMediaType(plat::kMediaTypeVideo);
  if (videos.empty()) return fail("the movie has no video track");
  const auto audios = asset->tracksWithMediaType(plat::kMediaTypeAudio);
  auto composition = plat::MutableComposition::composition();
  const plat::TimeRange whole{{0, 600}, asset->duration()};
  const int v = composition->addMutableTrackWithMediaType(plat::kMediaTypeVideo);
  composition->insertTimeRange(v, whole, videos[0], {0, 600});
  composition->setPreferredTransform(v, videos[0].preferredTransform);
  if (!audios.empty()) {
    const int a = composition->addMutableTrackWithMediaType(plat::kMediaTypeAudio);
    composition->insertTimeRange(a, whole, audios[0], {0, 600});
  }
  const plat::VideoComposition videoComposition = getVideoComposition(*asset);
  const auto presets = plat::ExportSession::exportPresetsCompatibleWithAsset(*asset);
  if (std::find(presets.begin(), presets.end(), plat::kExportPresetMediumQuality) == presets.end())
    return fail("no medium-quality export for the movie");
  auto session = plat::ExportSession::exportSessionWithAsset(composition, plat::kExportPresetMediumQuality);
  if (!session) return fail("no export session");
  session->outputURL = out;
  session->outputFileType = plat::kFileTypeMPEG4;
  session->shouldOptimizeForNetworkUse = true;
  session->videoComposition = videoComposition;
  // The completion handler does not keep the session alive by itself. If the session is gone by
  // then, the export counts as failed, with an empty error text.
  std::weak_ptr<plat::ExportSession> weak = session;
  session->exportAsynchronouslyWithCompletionHandler([weak, out, handler] {
    auto s = weak.lock();
    const auto status = s ? s->status() : plat::ExportSession::Status::Failed;
    if (status == plat::ExportSession::Status::Failed || status == plat::ExportSession::Status::Cancelled) {
      appLog("video conversion: the export " + std::string(status == plat::ExportSession::Status::Failed
                                                                ? "failed: " + (s ? s->error() : std::string())
                                                                : "was cancelled"));
      if (handler) handler(std::nullopt);
    } else if (handler) {
      handler(out);
    }
  });
}
