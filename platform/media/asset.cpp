/*
 * Movie files are described as lists of tracks, tracks can be joined into a composition, and an
 * export session writes either kind of asset to a new file. An asset holds no open file: a track
 * remembers its path and stream index, and the export opens the file again from these. A session
 * exports once, on a shared queue, moving from Unknown through Waiting and Exporting to a final
 * status before its handler is called. The export either copies packets unchanged or decodes,
 * turns, shrinks and encodes them again. A failed export removes the output it had begun.
 */
#include "platform/media/asset.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/media/media_journal.h"
#include "platform/media/movie_file.h"

namespace plat {

namespace {

// Bounds both sides so that plane sizes fit an int: 8192 * 8192 * 3 is about 201 million.
constexpr int kMaxSide = 8192;
// Upper limit for the longer side of a transcoded picture, in pixels.
constexpr int kLongSide = 480;

void logLine(const std::string& text) { MediaJournal::record("ExportSession: " + text); }

// Owns the demuxer context and closes it on whatever path the function returns. It must not be
// copied, or the context would be closed twice.
struct Input {
  AVFormatContext* fmt = nullptr;
  ~Input() {
    if (fmt) avformat_close_input(&fmt);
  }
  bool open(const std::filesystem::path& file) {
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) {
      // libavformat frees a context it fails to open, so the destructor must not see the old
      // pointer. If reading the stream info fails instead, the context stays open and the
      // destructor closes it.
      fmt = nullptr;
      return false;
    }
    return avformat_find_stream_info(fmt, nullptr) >= 0;
  }
};

// The matrix is nine integers stored row by row. The six read here are 16.16 fixed point, so 65536
// means 1.0; the third column uses another scale and is not read. A missing or short matrix gives
// the default transform.
AffineTransform transformOf(const AVStream* st) {
  AffineTransform t;
  size_t size = 0;
  const std::uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < sizeof(std::int32_t) * 9) return t;
  std::int32_t m[9];
  std::memcpy(m, data, sizeof m);
  t.a = m[0] / 65536.0;
  t.b = m[1] / 65536.0;
  t.c = m[3] / 65536.0;
  t.d = m[4] / 65536.0;
  t.tx = m[6] / 65536.0;
  t.ty = m[7] / 65536.0;
  return t;
}

bool near(double a, double b) { return std::fabs(a - b) < 1e-3; }

// The quarter turns (clockwise as shown) a transform makes; -1 when it is no such turn.
int turnOf(const AffineTransform& t) {
  // Only a to d are compared, so a translation does not matter, while a mirror or a scale ends in
  // -1. For one turn, (x, y) goes to (-y, x): with y pointing down, right becomes down, which is
  // clockwise.
  if (near(t.a, 1) && near(t.b, 0) && near(t.c, 0) && near(t.d, 1)) return 0;
  if (near(t.a, 0) && near(t.b, 1) && near(t.c, -1) && near(t.d, 0)) return 1;
  if (near(t.a, -1) && near(t.b, 0) && near(t.c, 0) && near(t.d, -1)) return 2;
  if (near(t.a, 0) && near(t.b, -1) && near(t.c, 1) && near(t.d, 0)) return 3;
  return -1;
}

// Owns the codec context. A failed open needs no cleanup by the caller, since avcodec_free_context
// accepts a null context.
struct Decoder {
  AVCodecContext* ctx = nullptr;
  ~Decoder() { avcodec_free_context(&ctx); }
  bool open(const AVStream* st) {
    const AVCodec* c = avcodec_find_decoder(st->codecpar->codec_id);
    if (!c) return false;
    ctx = avcodec_alloc_context3(c);
    if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0) return false;
    // The codec parameters do not carry the unit of packet times, so the decoder is told it
    // separately.
    ctx->pkt_timebase = st->time_base;
    return avcodec_open2(ctx, c, nullptr) >= 0;
  }
};

}  // namespace

// Rounds to the nearest tick: 1.5 s at 600 ticks per second is 900. A time that is not finite
// becomes zero, and a timescale of zero or less becomes 1, so the denominator stays positive.
MediaTime MediaTime::withSeconds(double seconds, std::int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return {0, timescale > 0 ? timescale : 1};
  return {static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale};
}

// --- assets --------------------------------------------------------------------------

std::shared_ptr<Asset> Asset::assetWithURL(const std::filesystem::path& file) {
  std::shared_ptr<Asset> asset(new Asset);
  asset->url_ = file;
  Input in;
  // An unreadable file still gives an asset, one without tracks, rather than null.
  if (!in.open(file)) return asset;
  asset->readable_ = true;
  double total = in.fmt->duration > 0 ? static_cast<double>(in.fmt->duration) / AV_TIME_BASE : 0;
  for (unsigned i = 0; i < in.fmt->nb_streams; ++i) {
    const AVStream* st = in.fmt->streams[i];
    const AVCodecParameters* p = st->codecpar;
    AssetTrack t;
    // The ID is the stream's index in the file, so IDs have gaps where a stream is skipped below.
    t.trackID = static_cast<int>(i);
    t.streamIndex = static_cast<int>(i);
    t.file = file;
    // A stream counts its duration in its own time base: 90000 ticks of 1/30000 s are 3 s. Without
    // one, the duration of the whole file is used.
    double duration = st->duration > 0 ? static_cast<double>(st->duration) * av_q2d(st->time_base) : total;
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    t.timeRange = {{0, 600}, MediaTime::withSeconds(duration, 600)};
    if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
      // A video stream with a bad size is left out, and the rest of the file stays usable.
      if (p->width <= 0 || p->height <= 0 || p->width > kMaxSide || p->height > kMaxSide) continue;
      t.mediaType = kMediaTypeVideo;
      t.naturalSize = {static_cast<double>(p->width), static_cast<double>(p->height)};
      // The frame rate the track is stored at (the average is skewed on short tracks by
      // the last frame's length).
      AVRational r = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? st->r_frame_rate : st->avg_frame_rate;
      // Zero means that the rate is unknown; transcode() then assumes 30 unless the video
      // composition gives a frame duration.
      t.nominalFrameRate = r.num > 0 && r.den > 0 ? static_cast<float>(av_q2d(r)) : 0;
      if (!std::isfinite(t.nominalFrameRate) || t.nominalFrameRate > 1000) t.nominalFrameRate = 0;
      t.preferredTransform = transformOf(st);
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      t.mediaType = kMediaTypeAudio;
    } else {
      continue;
    }
    asset->tracks_.push_back(t);
  }
  asset->duration_ = MediaTime::withSeconds(total, 600);
  return asset;
}

std::vector<AssetTrack> Asset::tracksWithMediaType(const std::string& type) const {
  std::vector<AssetTrack> out;
  for (const auto& t : tracks_)
    if (t.mediaType == type) out.push_back(t);
  return out;
}

std::shared_ptr<MutableComposition> MutableComposition::composition() {
  auto c = std::shared_ptr<MutableComposition>(new MutableComposition);
  c->readable_ = true;
  return c;
}

int MutableComposition::addMutableTrackWithMediaType(const std::string& type) {
  AssetTrack t;
  t.mediaType = type;
  t.trackID = static_cast<int>(tracks_.size());
  tracks_.push_back(t);
  // Both lists grow together, so a track's ID is its index in either.
  sources_.emplace_back();
  return t.trackID;
}

bool MutableComposition::insertTimeRange(int id, const TimeRange& range, const AssetTrack& source, const MediaTime& at) {
  if (id < 0 || static_cast<std::size_t>(id) >= tracks_.size()) return false;
  AssetTrack& t = tracks_[static_cast<std::size_t>(id)];
  if (t.mediaType != source.mediaType || range.duration.value <= 0) return false;
  // The assignment below overwrites the whole track, so its ID and transform are put back
  // afterwards. A transform set before the insertion therefore survives it.
  const AffineTransform keep = t.preferredTransform;
  t = source;
  t.trackID = id;
  t.preferredTransform = keep;
  t.timeRange = {at, range.duration};
  sources_[static_cast<std::size_t>(id)] = source;
  // The duration never shrinks: 3 s inserted at 2 s make it 5 s, unless it was already longer.
  duration_ = MediaTime::withSeconds(std::max(duration_.seconds(), at.seconds() + range.duration.seconds()), 600);
  return true;
}

bool MutableComposition::setPreferredTransform(int id, const AffineTransform& transform) {
  if (id < 0 || static_cast<std::size_t>(id) >= tracks_.size()) return false;
  tracks_[static_cast<std::size_t>(id)].preferredTransform = transform;
  return true;
}

const std::optional<AssetTrack>& MutableComposition::sourceOf(int id) const {
  // Static, so that the returned reference stays valid for an unknown ID. A known track with
  // nothing inserted also gives an empty optional.
  static const std::optional<AssetTrack> none;
  if (id < 0 || static_cast<std::size_t>(id) >= sources_.size()) return none;
  return sources_[static_cast<std::size_t>(id)];
}

// --- export --------------------------------------------------------------------------

std::vector<std::string> ExportSession::exportPresetsCompatibleWithAsset(const Asset& asset) {
  // Both presets need a picture, because run() refuses an asset without a video track.
  if (asset.tracksWithMediaType(kMediaTypeVideo).empty()) return {};
  return {kExportPresetMediumQuality, kExportPresetPassthrough};
}

std::shared_ptr<ExportSession> ExportSession::exportSessionWithAsset(std::shared_ptr<const Asset> asset,
                                                                      const std::string& preset) {
  if (!asset || (preset != kExportPresetMediumQuality && preset != kExportPresetPassthrough)) return nullptr;
  std::shared_ptr<ExportSession> s(new ExportSession);
  s->asset_ = std::move(asset);
  s->preset_ = preset;
  return s;
}

DispatchQueue& ExportSession::exportQueue() {
  static DispatchQueue queue("media.export");
  return queue;
}

void ExportSession::exportAsynchronouslyWithCompletionHandler(std::function<void()> handler) {
  Status expected = Status::Unknown;
  // Lets one call through per session, even from several threads. A later call returns at once and
  // its handler is never called.
  if (!status_.compare_exchange_strong(expected, Status::Waiting)) return;
  // The task holds the session, so the caller may let go of it before the export ends.
  auto self = shared_from_this();
  exportQueue().async([self, handler = std::move(handler)] {
    self->status_ = Status::Exporting;
    const bool ok = self->run();
    // The flag is set after run() has checked that the output does not exist, so a file that was
    // there before is not deleted.
    if (!ok && self->createdOutput_) {
      std::error_code ec;
      std::filesystem::remove(self->outputURL, ec);
    }
    // Cancellation is looked at first, so an export that it stopped is not reported as failed. The
    // status is final before the handler reads it.
    self->status_ = self->cancel_ ? Status::Cancelled : ok ? Status::Completed : Status::Failed;
    if (handler) handler();
  });
}

bool ExportSession::run() {
  std::error_code ec;
  if (outputURL.empty() || std::filesystem::exists(outputURL, ec)) {
    error_ = outputURL.empty() ? "no output address" : "the output file exists";
    logLine(error_);
    return false;
  }
  const AssetTrack* video = nullptr;
  const AssetTrack* audio = nullptr;
  for (const auto& t : asset_->tracks()) {
    if (t.file.empty()) continue;  // an empty composition track
    // The first filled track of either type is taken and later ones are ignored.
    if (!video && t.mediaType == kMediaTypeVideo) video = &t;
    if (!audio && t.mediaType == kMediaTypeAudio) audio = &t;
  }
  if (!video) {
    error_ = "no video track";
    logLine(error_);
    return false;
  }
  // transcode() opens just the video's file, so sound from another file cannot be reached there;
  // passthrough() opens one input per track.
  if (audio && audio->file != video->file && preset_ != kExportPresetPassthrough) {
    logLine("the audio track is in another file; exported without it");
    audio = nullptr;
  }
  return preset_ == kExportPresetPassthrough ? passthrough(video, audio) : transcode(video, audio);
}

// Copies compressed packets without decoding, so the quality is unchanged. The order is fixed by
// the muxer: streams first, then header, packets and trailer.
bool ExportSession::passthrough(const AssetTrack* video, const AssetTrack* audio) {
  // Each track is read from its own file (a composition may join a movie and a sound).
  struct Source {
    Input in;
    int stream = -1;
    int out = -1;
  };
  // Held by pointer, since a growing vector would otherwise copy an Input and close its file
  // early.
  std::vector<std::unique_ptr<Source>> sources;
  for (const AssetTrack* t : {video, audio}) {
    if (!t) continue;
    auto src = std::make_unique<Source>();
    if (!src->in.open(t->file) || t->streamIndex < 0 ||
        static_cast<unsigned>(t->streamIndex) >= src->in.fmt->nb_streams) {
      error_ = "a track cannot be read";
      logLine(error_);
      return false;
    }
    src->stream = t->streamIndex;
    sources.push_back(std::move(src));
  }
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mov", outputURL.c_str()) < 0 || !out) return false;
  bool ok = true;
  for (auto& src : sources) {
    AVStream* in = src->in.fmt->streams[src->stream];
    AVStream* dst = avformat_new_stream(out, nullptr);
    if (!dst || avcodec_parameters_copy(dst->codecpar, in->codecpar) < 0) {
      ok = false;
      break;
    }
    // A codec tag from another container may not suit this one; zero lets the muxer choose.
    dst->codecpar->codec_tag = 0;
    // A wish only: writing the header may change the time base, which is why packets are rescaled
    // to the value found afterwards.
    dst->time_base = in->time_base;
    size_t size = 0;
    // Carries the display matrix over, without which a turned movie would play unturned.
    if (const std::uint8_t* m = av_stream_get_side_data(in, AV_PKT_DATA_DISPLAYMATRIX, &size)) {
      if (std::uint8_t* d = av_stream_new_side_data(dst, AV_PKT_DATA_DISPLAYMATRIX, size)) std::memcpy(d, m, size);
    }
    src->out = dst->index;
  }
  if (ok && avio_open(&out->pb, outputURL.c_str(), AVIO_FLAG_WRITE) < 0) ok = false;
  // From here a file exists on disk and must go if a later step fails.
  createdOutput_ = createdOutput_ || ok;
  AVDictionary* opts = nullptr;
  // Puts the index in front of the media data, so playback can begin before the whole file has
  // arrived.
  if (shouldOptimizeForNetworkUse) av_dict_set(&opts, "movflags", "+faststart", 0);
  if (ok && avformat_write_header(out, &opts) < 0) ok = false;
  // The muxer leaves options it did not use in the dictionary, so it is freed whether or not the
  // header was written.
  av_dict_free(&opts);
  AVPacket* pkt = av_packet_alloc();
  // Tracks from the same file are read in separate passes over separate inputs, and a pass keeps
  // just its own stream.
  for (auto& src : sources) {
    while (ok && pkt && av_read_frame(src->in.fmt, pkt) >= 0) {
      if (cancel_) ok = false;
      if (ok && pkt->stream_index == src->stream) {
        AVStream* dst = out->streams[src->out];
        av_packet_rescale_ts(pkt, src->in.fmt->streams[src->stream]->time_base, dst->time_base);
        pkt->stream_index = dst->index;
        // The byte position belonged to the source file and means nothing in the new one.
        pkt->pos = -1;
        if (av_interleaved_write_frame(out, pkt) < 0) ok = false;
      }
      // The write above takes over the packet's data and leaves it blank, so this matters for
      // packets that were skipped.
      av_packet_unref(pkt);
    }
  }
  // The trailer completes the index that players need to find the samples.
  if (ok && av_write_trailer(out) < 0) ok = false;
  av_packet_free(&pkt);
  // Freeing the context does not close its file, so the file is closed first.
  if (out->pb) avio_closep(&out->pb);
  avformat_free_context(out);
  if (!ok) {
    error_ = cancel_ ? "cancelled" : "the copy failed";
    logLine(error_);
  }
  return ok;
}

// Decodes the movie in one pass and hands pictures and sound to a MovieWriter. Trouble with the
// video ends the export, while sound that cannot be decoded or converted is left out and the
// picture goes on alone.
bool ExportSession::transcode(const AssetTrack* video, const AssetTrack* audio) {
  Input in;
  if (!in.open(video->file) || video->streamIndex < 0 ||
      static_cast<unsigned>(video->streamIndex) >= in.fmt->nb_streams) {
    error_ = "the movie cannot be read";
    logLine(error_);
    return false;
  }
  AVStream* vst = in.fmt->streams[video->streamIndex];
  AVStream* ast = audio && audio->streamIndex >= 0 && static_cast<unsigned>(audio->streamIndex) < in.fmt->nb_streams
                      ? in.fmt->streams[audio->streamIndex]
                      : nullptr;
  Decoder vdec, adec;
  if (!vdec.open(vst)) {
    error_ = "the video cannot be decoded";
    logLine(error_);
    return false;
  }
  if (ast && !adec.open(ast)) {
    logLine("the audio cannot be decoded; exported without it");
    ast = nullptr;
  }
  AffineTransform turn = video->preferredTransform;
  // The first layer instruction of the video composition, if there is one, replaces the track's
  // own transform.
  if (videoComposition && !videoComposition->instructions.empty() &&
      !videoComposition->instructions[0].layerInstructions.empty())
    turn = videoComposition->instructions[0].layerInstructions[0].transform;
  int quarter = turnOf(turn);
  if (quarter < 0) {
    logLine("a transform that is no quarter turn is exported unturned");
    quarter = 0;
  }
  const int sw = vdec.ctx->width, sh = vdec.ctx->height;
  if (sw <= 0 || sh <= 0 || sw > kMaxSide || sh > kMaxSide) {
    error_ = "bad frame size";
    logLine(error_);
    return false;
  }
  const int ew = sw & ~1, eh = sh & ~1;  // even sides for the turn
  // An odd number of quarter turns swaps width and height.
  const int tw = quarter % 2 ? eh : ew, th = quarter % 2 ? ew : eh;
  // Fits the longer side into 480 without ever enlarging, and keeps both sides even. 1920x1080
  // with one quarter turn is 1080x1920 here, so f is 0.25 and the output is 270x480. The minimum
  // of 2 keeps a very thin picture from losing a side.
  const double f = std::min(1.0, static_cast<double>(kLongSide) / std::max(tw, th));
  const int ow = std::max(2, static_cast<int>(std::lround(tw * f / 2)) * 2);
  const int oh = std::max(2, static_cast<int>(std::lround(th * f / 2)) * 2);

  MovieSettings s;
  s.width = ow;
  s.height = oh;
  float fps = video->nominalFrameRate;
  if (videoComposition && videoComposition->frameDuration.value > 0)
    fps = static_cast<float>(1.0 / videoComposition->frameDuration.seconds());
  // A frame duration of 1/25 s gives 25. The clamp keeps extreme rates within 1 to 240.
  s.frameRate = std::clamp(static_cast<int>(std::lround(fps > 0 ? fps : 30)), 1, 240);
  s.timeScale = 1000;
  s.videoBitRate = 700000;
  s.audioBitRate = 64000;
  s.fastStart = shouldOptimizeForNetworkUse;
  SwrContext* swr = nullptr;
  if (ast) {
    const int rate = adec.ctx->sample_rate;
    // Sound with more than two channels is mixed down to stereo; mono stays mono.
    const int channels = std::min(2, adec.ctx->ch_layout.nb_channels);
    if (rate < 8000 || rate > 96000 || channels < 1) {
      logLine("audio of that shape is exported without it");
      ast = nullptr;
    } else {
      s.audioRate = rate;
      s.audioChannels = channels;
      AVChannelLayout outLayout;
      av_channel_layout_default(&outLayout, channels);
      // Rate in and rate out are equal, so this changes just the sample format, to interleaved
      // float, and the channel layout.
      if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, rate, &adec.ctx->ch_layout, adec.ctx->sample_fmt,
                              rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        swr_free(&swr);
        logLine("no audio converter; exported without audio");
        ast = nullptr;
        // The rate was set above before the converter was known to work, so it is withdrawn before
        // the writer sees the settings.
        s.audioRate = 0;
      }
      av_channel_layout_uninit(&outLayout);
    }
  }
  // Set before the writer is created, since a failed attempt may already have left a file.
  createdOutput_ = true;
  auto writer = MovieWriter::create(outputURL, s);
  if (!writer) {
    swr_free(&swr);
    error_ = "the output cannot be written";
    logLine(error_);
    return false;
  }
  // An I420 picture takes a full luma plane and two quarter-size chroma planes, 1.5 bytes per
  // pixel: 194400 bytes for 270x480. Turning swaps the sides but keeps the size, so `turned`
  // matches `src`.
  std::vector<std::uint8_t> src(static_cast<std::size_t>(ew * eh * 3 / 2)), turned(src.size()),
      scaled(static_cast<std::size_t>(ow * oh * 3 / 2));
  SwsContext* sws = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // One below zero, so that the first frame may have time 0.
  std::int64_t lastMs = -1;
  std::vector<float> pcm;
  bool ok = frame && pkt;
  int frames = 0;

  auto onVideo = [&](AVFrame* fr) -> bool {
    // The buffers are sized once, so a change of frame size in mid-stream ends the export.
    if (fr->width != sw || fr->height != sh) return false;
    // Returns the same converter while the format holds, and a new one if the pixel format
    // changes.
    sws = sws_getCachedContext(sws, sw, sh, static_cast<AVPixelFormat>(fr->format), ew, eh, AV_PIX_FMT_YUV420P,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return false;
    std::uint8_t* dst[3] = {src.data(), src.data() + ew * eh, src.data() + ew * eh + ew * eh / 4};
    int dstStride[3] = {ew, ew / 2, ew / 2};
    sws_scale(sws, fr->data, fr->linesize, 0, sh, dst, dstStride);
    const libyuv::RotationMode mode = quarter == 1   ? libyuv::kRotate90
                                      : quarter == 2 ? libyuv::kRotate180
                                      : quarter == 3 ? libyuv::kRotate270
                                                     : libyuv::kRotate0;
    std::uint8_t* t[3] = {turned.data(), turned.data() + tw * th, turned.data() + tw * th + tw * th / 4};
    libyuv::I420Rotate(dst[0], ew, dst[1], ew / 2, dst[2], ew / 2, t[0], tw, t[1], tw / 2, t[2], tw / 2, ew, eh, mode);
    std::uint8_t* o[3] = {t[0], t[1], t[2]};
    int os[3] = {tw, tw / 2, tw / 2};
    // A picture that already has the output size is written straight from the turned buffer.
    if (ow != tw || oh != th) {
      o[0] = scaled.data();
      o[1] = scaled.data() + ow * oh;
      o[2] = scaled.data() + ow * oh + ow * oh / 4;
      os[0] = ow;
      os[1] = os[2] = ow / 2;
      libyuv::I420Scale(t[0], tw, t[1], tw / 2, t[2], tw / 2, tw, th, o[0], ow, o[1], ow / 2, o[2], ow / 2, ow, oh,
                        libyuv::kFilterBilinear);
    }
    // Times are converted from stream ticks to milliseconds. A frame without one is placed a frame
    // length after the last: 33 ms at 30 frames per second.
    std::int64_t ms = fr->best_effort_timestamp != AV_NOPTS_VALUE
                          ? av_rescale_q(fr->best_effort_timestamp, vst->time_base, AVRational{1, 1000})
                          : lastMs + 1000 / s.frameRate;
    // Keeps times strictly rising. A repeated 40 becomes 41, and a first frame at -20 becomes 0.
    if (ms <= lastMs) ms = lastMs + 1;
    lastMs = ms;
    ++frames;
    return writer->writeFrame(o[0], os[0], o[1], os[1], o[2], os[2], ms);
  };
  auto onAudio = [&](AVFrame* fr) -> bool {
    // Empty or oversized blocks are skipped and do not count as failures.
    if (!swr || fr->nb_samples <= 0 || fr->nb_samples > (1 << 20)) return true;
    // An upper limit that includes samples the converter still holds; swr_convert returns the
    // number really written.
    const int outMax = swr_get_out_samples(swr, fr->nb_samples);
    if (outMax <= 0) return true;
    pcm.resize(static_cast<std::size_t>(outMax) * static_cast<std::size_t>(s.audioChannels));
    std::uint8_t* outData[1] = {reinterpret_cast<std::uint8_t*>(pcm.data())};
    const int n = swr_convert(swr, outData, outMax, const_cast<const std::uint8_t**>(fr->extended_data), fr->nb_samples);
    return n < 0 || writer->writeAudio(pcm.data(), static_cast<std::size_t>(n));
  };
  // One packet may give no frame or several, so frames are taken until the decoder asks for more
  // input or, after a flush, reports its end.
  auto drainDecoder = [&](Decoder& d, bool isVideo) -> bool {
    for (;;) {
      const int r = avcodec_receive_frame(d.ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      const bool good = isVideo ? onVideo(frame) : onAudio(frame);
      av_frame_unref(frame);
      if (!good) return false;
    }
  };
  while (ok && av_read_frame(in.fmt, pkt) >= 0) {
    if (cancel_) ok = false;
    if (ok && pkt->stream_index == vst->index) {
      if (avcodec_send_packet(vdec.ctx, pkt) < 0 || !drainDecoder(vdec, true)) ok = false;
    } else if (ok && ast && pkt->stream_index == ast->index) {
      // Results for sound are ignored, so a damaged audio packet does not stop the video.
      if (avcodec_send_packet(adec.ctx, pkt) >= 0) drainDecoder(adec, false);
    }
    av_packet_unref(pkt);
  }
  if (ok) {
    // A null packet makes the decoder give up the frames it holds back for reordering; without it
    // the end of the movie would be missing.
    avcodec_send_packet(vdec.ctx, nullptr);
    ok = drainDecoder(vdec, true);
    if (ast) {
      avcodec_send_packet(adec.ctx, nullptr);
      drainDecoder(adec, false);
    }
  }
  if (ok && frames == 0) ok = false;
  // Called after a failure too, and kept out of the condition below so that `ok && ...` cannot
  // skip it.
  const bool finished = writer->finish();
  ok = ok && finished;
  sws_freeContext(sws);
  swr_free(&swr);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  if (!ok) {
    // Cancellation comes first because an early one also leaves the frame count at zero.
    error_ = cancel_ ? "cancelled" : frames == 0 ? "no frame could be decoded" : "the conversion failed";
    logLine(error_);
  }
  return ok;
}

}  // namespace plat
