// Movies as assets: their tracks (kind, preferred transform, natural size, nominal frame
// rate, time range) read through libavformat; compositions that take tracks of assets;
// video compositions (render size, frame duration, one transform per layer); and the
// export session that writes a composition or an asset to a new file.
//
// Export presets: "ExportPresetMediumQuality" decodes, turns each frame by the video
// composition's layer transform (libyuv), scales the long side to at most 480 pixels
// and encodes H.264 at about 700 kbit/s and AAC at 64 kbit/s; "ExportPresetPassthrough"
// copies the streams into a QuickTime file. The completion handler runs on the serial
// export queue, never on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/dispatch.h"
#include "platform/ui/geometry.h"
#include "platform/ui/transform.h"

namespace plat {

constexpr const char* kMediaTypeVideo = "vide";
constexpr const char* kMediaTypeAudio = "soun";
constexpr const char* kExportPresetMediumQuality = "ExportPresetMediumQuality";
constexpr const char* kExportPresetPassthrough = "ExportPresetPassthrough";
constexpr const char* kFileTypeMPEG4 = "public.mpeg-4";
constexpr const char* kFileTypeQuickTimeMovie = "com.apple.quicktime-movie";

// A time as value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  double seconds() const { return timescale > 0 ? static_cast<double>(value) / timescale : 0; }
  // The seconds rounded to the nearest step of the timescale.
  static MediaTime withSeconds(double seconds, std::int32_t timescale);
  bool operator==(const MediaTime&) const = default;
};

struct TimeRange {
  MediaTime start, duration;
};

struct AssetTrack {
  std::string mediaType;
  int trackID = 0;      // in its asset or composition
  int streamIndex = 0;  // the stream's index in `file`
  std::filesystem::path file;
  AffineTransform preferredTransform;
  Size naturalSize;
  float nominalFrameRate = 0;
  TimeRange timeRange;
};

class Asset {
 public:
  // Reads the file's tracks; an unreadable file gives an asset without tracks.
  static std::shared_ptr<Asset> assetWithURL(const std::filesystem::path& file);
  const std::filesystem::path& url() const { return url_; }
  bool isReadable() const { return readable_; }
  std::vector<AssetTrack> tracksWithMediaType(const std::string& type) const;
  const std::vector<AssetTrack>& tracks() const { return tracks_; }
  MediaTime duration() const { return duration_; }

 protected:
  Asset() = default;
  std::filesystem::path url_;
  bool readable_ = false;
  std::vector<AssetTrack> tracks_;
  MediaTime duration_{0, 600};
};

// A composition: tracks made empty, then filled with a time range of an asset's track.
class MutableComposition : public Asset {
 public:
  static std::shared_ptr<MutableComposition> composition();
  // A new empty track; its ID is its index.
  int addMutableTrackWithMediaType(const std::string& type);
  // The track's contents become the range of the source track at the time; false for
  // an unknown track, another kind of source or an empty range.
  bool insertTimeRange(int trackID, const TimeRange& range, const AssetTrack& source, const MediaTime& at);
  bool setPreferredTransform(int trackID, const AffineTransform& transform);
  // The filled source of a track.
  const std::optional<AssetTrack>& sourceOf(int trackID) const;

 private:
  std::vector<std::optional<AssetTrack>> sources_;
};

struct VideoCompositionLayerInstruction {
  int trackID = 0;
  AffineTransform transform;  // at time 0
};
struct VideoCompositionInstruction {
  TimeRange timeRange;
  std::vector<VideoCompositionLayerInstruction> layerInstructions;
};
struct VideoComposition {
  Size renderSize;
  MediaTime frameDuration{1, 30};
  std::vector<VideoCompositionInstruction> instructions;
};

class ExportSession : public std::enable_shared_from_this<ExportSession> {
 public:
  enum class Status { Unknown, Waiting, Exporting, Completed, Failed, Cancelled };

  // The presets an asset can be exported with (none for an asset without a video track).
  static std::vector<std::string> exportPresetsCompatibleWithAsset(const Asset& asset);
  // Nothing for an unknown preset.
  static std::shared_ptr<ExportSession> exportSessionWithAsset(std::shared_ptr<const Asset> asset,
                                                                const std::string& preset);
  // The queue completions run on.
  static DispatchQueue& exportQueue();

  std::filesystem::path outputURL;
  std::string outputFileType = kFileTypeMPEG4;
  bool shouldOptimizeForNetworkUse = false;
  std::optional<VideoComposition> videoComposition;

  Status status() const { return status_.load(); }
  const std::string& error() const { return error_; }
  // Runs the export on the export queue; the handler runs there when it has ended.
  void exportAsynchronouslyWithCompletionHandler(std::function<void()> handler);
  // Makes a running export stop as cancelled.
  void cancelExport() { cancel_ = true; }

 private:
  ExportSession() = default;
  bool run();
  bool transcode(const AssetTrack* video, const AssetTrack* audio);
  bool passthrough(const AssetTrack* video, const AssetTrack* audio);
  std::shared_ptr<const Asset> asset_;
  std::string preset_;
  std::atomic<Status> status_{Status::Unknown};
  std::atomic<bool> cancel_{false};
  std::string error_;
  bool createdOutput_ = false;  // an output file of this export exists (removed on failure)
};

}  // namespace plat
