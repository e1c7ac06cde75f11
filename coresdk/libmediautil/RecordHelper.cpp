/*
 * Records audio and video into a file or network stream with FFmpeg, taking either raw input that
 * it encodes or packets that are already encoded. Parameters are set first, then Open picks the
 * muxer from the path, builds the streams and encoders and normally writes the header; the write
 * calls follow, and CloseRecord drains the encoders and writes the trailer. Raw and encoded input
 * meet in WritePacket, which also holds audio back while the header waits for the first video
 * packet. Timestamps count frames and samples and jump forward when the caller's clock runs ahead.
 * The public calls take mutex_, and the DOMU_ functions at the end reach recorders by id.
 */
#include "coresdk/libmediautil/RecordHelper.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtilLog.h"
#include "coresdk/media/H264Utils.h"

namespace {

// One bit for each stream and stage in loggedErrors_, so a target that keeps failing does not add
// a log line for each frame.
constexpr uint32_t kLoggedAudioEncode = 0x1;
constexpr uint32_t kLoggedAudioWrite = 0x2;
constexpr uint32_t kLoggedVideoEncode = 0x4;
constexpr uint32_t kLoggedVideoWrite = 0x8;
constexpr size_t kMaxPendingPackets = 2000;  // audio packets waiting for the header (about 45 s)
constexpr size_t kMaxPathLength = 255;
// At this rate a frame lasts 1 ms, the unit of the callers' time stamps.
constexpr int kMaxFrameRate = 1000;

std::string ErrorText(int error) {
  char text[100];
  // A negative return means that FFmpeg has no text for the code, so the number is shown instead.
  if (av_strerror(error, text, sizeof(text)) < 0) std::snprintf(text, sizeof(text), "error %d", error);
  return text;
}

// GB18030 to UTF-8; the text unchanged when the conversion gives nothing.
std::string PathToUtf8(const char* path) {
  // Reads at most 1024 bytes of the path, so a missing terminator cannot run the scan further.
  std::string in(path, strnlen(path, 1024));
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    // Four output bytes for one input byte is more than GB18030 to UTF-8 needs: two bytes become
    // at most three, four become four.
    std::vector<char> buf(in.size() * 4 + 4);
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    // iconv moves dst forward as it writes, so the distance from the start is the length of the
    // result. Input that is not valid GB18030 leaves out empty, and the path is then used as it
    // came.
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) {
      out.assign(buf.data(), static_cast<size_t>(dst - buf.data()));
    }
    iconv_close(cd);
  }
  if (out.empty()) out = in;
  if (out.size() > kMaxPathLength) out.resize(kMaxPathLength);
  return out;
}

// The muxers a recording may use.
bool AllowedMuxer(const char* name) {
  static const char* const kAllowed[] = {"flv", "asf", "mp4", "mov", "mp3", "amr", "h264", "m4v", "mjpeg", "image2"};
  for (const char* a : kAllowed) {
    if (std::strcmp(a, name) == 0) return true;
  }
  return false;
}

// libavformat calls this while it blocks in I/O, and a result of 1 makes it give up. The
// recorder's own call holds mutex_ at that moment, so the check must not take the lock.
int InterruptCallback(void* opaque) { return static_cast<CRecordHelper*>(opaque)->DeadlinePassed() ? 1 : 0; }

int64_t NowMs() { return av_gettime_relative() / 1000; }

// Wrap-safe distance of two ms ticks; 0 when b is not after a.
int64_t TickSpan(uint32_t a, uint32_t b) {
  // The unsigned difference read as signed survives the wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
  // Spans of 2^31 ms (about 24 days) or more count as not after a.
  const int32_t d = static_cast<int32_t>(b - a);
  return d > 0 ? d : 0;
}

// Gives null when the object is not a recorder. The returned pointer keeps the recorder alive
// through the call even if another thread removes the id meanwhile.
std::shared_ptr<CRecordHelper> FindRecorder(int32_t id) {
  return std::dynamic_pointer_cast<CRecordHelper>(CGlobalManager::Instance().FindObject(id, GLOBAL_OBJECT_RECORDER));
}

}  // namespace

// Cuts a network target down to scheme and host, since stream keys often sit in the path or query.
// With user:pass@host/app/key after the scheme, only host is kept behind it; a plain file path
// comes back unchanged.
std::string RecordTargetForLog(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  const size_t end = target.find_first_of("/?#", scheme + 3);
  std::string out = target.substr(0, end);
  // Credentials in the authority stay out as well.
  const size_t at = out.rfind('@');
  if (at != std::string::npos && at > scheme) out.erase(scheme + 3, at + 1 - (scheme + 3));
  return out;
}

CRecordHelper::CRecordHelper() : pixelFormat_(AV_PIX_FMT_YUV420P) {}

// Frees without draining the encoders or writing a trailer; a recording that should be complete
// has to go through CloseRecord first.
CRecordHelper::~CRecordHelper() {
  std::lock_guard<std::mutex> lock(mutex_);
  FreeAll();
}

// Belongs before Open: the encoder copies these values there, while WriteVideo keeps reading the
// size and rate to check frames and work out their time.
void CRecordHelper::SetVideoParam(int codecId, int frameRate, int width, int height, int bitrate, int pixelFormat) {
  std::lock_guard<std::mutex> lock(mutex_);
  videoCodecId_ = codecId;
  // The rate is a divisor in WriteVideo and LogStatus, so it must never be zero.
  frameRate_ = frameRate <= 0 ? 25 : std::min(frameRate, kMaxFrameRate);
  width_ = width;
  height_ = height;
  videoBitrate_ = std::max(bitrate, 0);
  pixelFormat_ = pixelFormat == AV_PIX_FMT_NONE ? AV_PIX_FMT_YUV420P : pixelFormat;
}

void CRecordHelper::SetAudioParam(int codecId, int channels, int sampleRate, int bits, int bitrate) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioCodecId_ = codecId;
  // Unset values become 44.1 kHz stereo. WriteAudio divides by the channel count, so that too must
  // stay above zero.
  channels_ = channels <= 0 ? 2 : std::min(channels, 8);
  sampleRate_ = sampleRate <= 0 ? 44100 : std::min(sampleRate, 192000);
  bits_ = bits;
  audioBitrate_ = std::max(bitrate, 0);
}

// Applies to network targets only; a slow disk is not interrupted.
bool CRecordHelper::DeadlinePassed() const { return network_ && NowMs() > deadlineMs_; }

// Called right before each step that may block (opening, header, packet, trailer), so the time
// limit covers one step and not the whole recording.
void CRecordHelper::ArmDeadline() { deadlineMs_ = NowMs() + DOMU_RECORD_NETWORK_TIMEOUT_MS; }

void CRecordHelper::LogOnce(uint32_t bit, const char* what, int error) {
  if (loggedErrors_ & bit) return;
  loggedErrors_ |= bit;
  mediaUtilLog("%s: %s", what, ErrorText(error).c_str());
  LogStatus();
}

bool CRecordHelper::Open(const char* path, uint32_t flags) {
  if (!path) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (opened_ || output_) return false;
  const bool ok = OpenLocked(path, flags);
  // OpenLocked may return from any point with half of its objects built; this single call releases
  // them.
  if (!ok) FreeAll();
  return ok;
}

bool CRecordHelper::OpenLocked(const char* rawPath, uint32_t flags) {
  openFlags_ = flags;
  path_ = PathToUtf8(rawPath);
  logPath_ = RecordTargetForLog(path_);
  mediaUtilLog("Prepare create record file:%s, dwFlags:0x%x", logPath_.c_str(), flags);
  const char* formatName = nullptr;
  const bool rtmp = path_.find("rtmp://") != std::string::npos;
  const bool rtp = path_.find("rtp://") != std::string::npos;
  // A network address has no useful extension, so its muxer is named here. With a null name
  // libavformat guesses from the file name.
  if (rtmp) formatName = "flv";
  if (rtp) formatName = "rtp";
  network_ = rtmp || rtp;

  int ret = avformat_alloc_output_context2(&output_, nullptr, formatName, path_.c_str());
  // Checked before any stream exists, so freeing the bare context is enough.
  if (output_ && !AllowedMuxer(output_->oformat->name)) {
    avformat_free_context(output_);
    output_ = nullptr;
    ret = AVERROR_MUXER_NOT_FOUND;
  }
  if (!output_) {
    mediaUtilLog("Alloc output context failed, '%s': %s", logPath_.c_str(),
                 ErrorText(ret < 0 ? ret : AVERROR_MUXER_NOT_FOUND).c_str());
    return false;
  }
  // Has to be in place before avio_open2, which already blocks while it connects.
  if (network_) {
    output_->interrupt_callback.callback = &InterruptCallback;
    output_->interrupt_callback.opaque = this;
  }
  const AVOutputFormat* format = output_->oformat;
  AVCodecID videoDefault = format->video_codec;
  AVCodecID audioDefault = format->audio_codec;
  // The flv muxer proposes its old video codec, which is replaced by H.264. Audio changes from MP3
  // to AAC on the network, while an flv file keeps MP3.
  if (videoDefault == AV_CODEC_ID_FLV1) {
    videoDefault = AV_CODEC_ID_H264;
    if (audioDefault == AV_CODEC_ID_MP3 && network_) audioDefault = AV_CODEC_ID_AAC;
  }
  if (videoDefault == AV_CODEC_ID_MSMPEG4V3) videoDefault = AV_CODEC_ID_WMV2;

  // The muxer's default decides which codec is used; videoCodecId_ matters only as none or not
  // none. PNG is the mp3 muxer's default for cover art, so an mp3 gets no video stream.
  if (videoDefault != AV_CODEC_ID_NONE && videoDefault != AV_CODEC_ID_PNG && videoCodecId_ != AV_CODEC_ID_NONE) {
    // 4:2:0 chroma has half the luma size on both axes, so odd sides are refused before the
    // encoder is built.
    if (width_ <= 0 || height_ <= 0 || (width_ & 1) || (height_ & 1) ||
        width_ > static_cast<int>(MEDIA_MAX_PICTURE_DIMENSION) ||
        height_ > static_cast<int>(MEDIA_MAX_PICTURE_DIMENSION)) {
      mediaUtilLog("Invalid record video size: %dx%d", width_, height_);
      return false;
    }
    if (!AddVideoStream(videoDefault) || !OpenVideoEncoder()) return false;
  }
  if (audioDefault != AV_CODEC_ID_NONE && audioCodecId_ != AV_CODEC_ID_NONE) {
    if (!AddAudioStream(audioDefault) || !OpenAudioEncoder()) return false;
  }
  // Makes image2 write to the given name itself and not to a numbered series.
  if (std::strcmp(format->name, "image2") == 0) av_opt_set_int(output_->priv_data, "update", 1, 0);

  // Muxers with AVFMT_NOFILE open their own output, so there is no pb to open or close for them.
  if (!(format->flags & AVFMT_NOFILE)) {
    ArmDeadline();
    ret = avio_open2(&output_->pb, path_.c_str(), AVIO_FLAG_WRITE, &output_->interrupt_callback, nullptr);
    if (ret < 0) {
      mediaUtilLog("Could not open '%s': %s", logPath_.c_str(), ErrorText(ret).c_str());
      LogStatus();
      return false;
    }
  }
  // With passed-through H.264 the header needs parameter sets that only the first key frame
  // brings. Open then succeeds without a header, and WritePacket writes it later.
  if (!waitForKeyFrame_ && !WriteHeader()) return false;
  opened_ = true;
  return true;
}

bool CRecordHelper::AddVideoStream(int id) {
  const AVCodecID codecId = static_cast<AVCodecID>(id);
  const AVCodec* codec = avcodec_find_encoder(codecId);
  if (!codec) {
    mediaUtilLog("Could not find encoder for '%s'", avcodec_get_name(codecId));
    return false;
  }
  videoStream_ = avformat_new_stream(output_, nullptr);
  if (!videoStream_) {
    mediaUtilLog("Could not allocate stream");
    return false;
  }
  videoStream_->id = static_cast<int>(output_->nb_streams) - 1;
  videoCodec_ = avcodec_alloc_context3(codec);
  if (!videoCodec_) {
    mediaUtilLog("Could not allocate stream");
    return false;
  }
  AVCodecContext* c = videoCodec_;
  c->codec_id = codecId;
  waitForKeyFrame_ = (openFlags_ & DOMU_RECORD_OPEN_ENCODED_VIDEO) && codecId == AV_CODEC_ID_H264;
  int64_t bitrate = videoBitrate_;
  // Scales with the picture area in units of 320 x 240: 640 x 480 gives 4 x 200000 = 800000 bits
  // per second.
  if (codecId == AV_CODEC_ID_WMV2 && bitrate == 0) bitrate = static_cast<int64_t>(width_) * height_ / 76800 * 200000;
  c->bit_rate = bitrate;
  c->width = width_;
  c->height = height_;
  // One tick is one frame, so frameIndex_ can serve directly as the time stamp.
  c->time_base = AVRational{1, frameRate_};
  c->framerate = AVRational{frameRate_, 1};
  videoStream_->time_base = c->time_base;
  // One key frame per second at the nominal rate, which bounds how far a player has to seek back.
  c->gop_size = frameRate_;
  c->keyint_min = frameRate_;
  // The encoder's own format when it does not take the requested one.
  AVPixelFormat pix = static_cast<AVPixelFormat>(pixelFormat_);
  // An encoder without a format list keeps the requested format.
  if (codec->pix_fmts) {
    bool supported = false;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) supported |= (*p == pix);
    if (!supported) pix = codec->pix_fmts[0];
  }
  c->pix_fmt = pix;
  // Motion JPEG takes full-range 4:2:0, so OpenVideoEncoder sees a format other than YUV420P and
  // prepares a conversion. Equal quantiser limits hold the quality fixed.
  if (codecId == AV_CODEC_ID_MJPEG) {
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->color_range = AVCOL_RANGE_JPEG;
    c->qmin = 2;
    c->qmax = 2;
  } else {
    c->qmin = 10;
    c->qmax = 41;
  }
  // While the header waits for a key frame, the own encoder's key frames
  // carry their parameter sets in the stream as passed-through ones do.
  if ((output_->oformat->flags & AVFMT_GLOBALHEADER) && !waitForKeyFrame_) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return true;
}

bool CRecordHelper::AddAudioStream(int id) {
  const AVCodecID codecId = static_cast<AVCodecID>(id);
  const AVCodec* codec = avcodec_find_encoder(codecId);
  if (!codec) {
    mediaUtilLog("Could not find encoder for '%s'", avcodec_get_name(codecId));
    return false;
  }
  audioStream_ = avformat_new_stream(output_, nullptr);
  if (!audioStream_) {
    mediaUtilLog("Could not allocate stream");
    return false;
  }
  audioStream_->id = static_cast<int>(output_->nb_streams) - 1;
  audioCodec_ = avcodec_alloc_context3(codec);
  if (!audioCodec_) {
    mediaUtilLog("Could not allocate stream");
    return false;
  }
  AVCodecContext* c = audioCodec_;
  // The encoder's first format is taken whatever the input looks like; OpenAudioEncoder adds a
  // resampler to bridge the difference.
  c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  c->bit_rate = audioBitrate_;
  int rate = sampleRate_;
  // An flv stream gets one of three rates here, so 48000 Hz input is recorded at 22050 Hz through
  // the resampler.
  if (std::strcmp(output_->oformat->name, "flv") == 0 && rate != 11025 && rate != 22050 && rate != 44100) {
    rate = 22050;
  }
  c->sample_rate = rate;
  av_channel_layout_uninit(&c->ch_layout);
  // Mono stays mono; any other count is recorded as stereo.
  av_channel_layout_default(&c->ch_layout, channels_ == 1 ? 1 : 2);
  if (codecId == AV_CODEC_ID_AAC) {
    c->profile = FF_PROFILE_AAC_LOW;
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  }
  // One tick is one sample, so samplesWritten_ can serve directly as the time stamp.
  c->time_base = AVRational{1, rate};
  audioStream_->time_base = c->time_base;
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  return true;
}

bool CRecordHelper::OpenVideoEncoder() {
  AVCodecContext* c = videoCodec_;
  AVDictionary* options = nullptr;
  if (c->codec_id == AV_CODEC_ID_H264 || c->codec_id == AV_CODEC_ID_VP8) {
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "preset", "veryfast", 0);
    // Without a bit rate the encoder works to constant quality. With one, the equal minimum and
    // maximum below ask for a constant rate with a buffer of one second.
    if (c->bit_rate == 0) av_dict_set(&options, "crf", "26", 0);
    c->bit_rate_tolerance = 0;
    c->rc_max_rate = c->bit_rate;
    c->rc_min_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(c->bit_rate, INT32_MAX));
  }
  // 0 lets FFmpeg choose the number of threads; otherwise the encoder runs on one.
  c->thread_count = (openFlags_ & DOMU_RECORD_OPEN_DEFAULT_THREADS) ? 0 : 1;
  int ret = avcodec_open2(c, c->codec, &options);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it has to be freed on
  // success and on failure.
  av_dict_free(&options);
  if (ret < 0) {
    mediaUtilLog("Could not open video codec: %s", ErrorText(ret).c_str());
    return false;
  }
  // Must follow avcodec_open2, because the encoder fills in its extradata while opening and the
  // muxer needs it for the header.
  ret = avcodec_parameters_from_context(videoStream_->codecpar, c);
  if (ret < 0) {
    mediaUtilLog("Could not open video codec: %s", ErrorText(ret).c_str());
    return false;
  }
  videoFrame_ = av_frame_alloc();
  if (!videoFrame_) {
    mediaUtilLog("Could not allocate video frame");
    return false;
  }
  videoFrame_->format = c->pix_fmt;
  videoFrame_->width = c->width;
  videoFrame_->height = c->height;
  ret = av_frame_get_buffer(videoFrame_, 0);
  if (ret < 0) {
    mediaUtilLog("Could not allocate picture: %s", ErrorText(ret).c_str());
    return false;
  }
  // Callers deliver YUV420P. WriteVideo takes the presence of tempFrame_ as the sign that the
  // encoder wants something else and converts.
  if (c->pix_fmt != AV_PIX_FMT_YUV420P) {
    tempFrame_ = av_frame_alloc();
    if (tempFrame_) {
      tempFrame_->format = AV_PIX_FMT_YUV420P;
      tempFrame_->width = c->width;
      tempFrame_->height = c->height;
    }
    ret = tempFrame_ ? av_frame_get_buffer(tempFrame_, 0) : AVERROR(ENOMEM);
    if (ret < 0) {
      mediaUtilLog("Could not allocate temporary picture: %s", ErrorText(ret).c_str());
      return false;
    }
  }
  return true;
}

bool CRecordHelper::OpenAudioEncoder() {
  AVCodecContext* c = audioCodec_;
  audioFrame_ = av_frame_alloc();
  if (!audioFrame_) {
    mediaUtilLog("Could not allocate audio frame");
    return false;
  }
  int ret = avcodec_open2(c, c->codec, nullptr);
  if (ret < 0) {
    mediaUtilLog("Could not open audio codec: %s", ErrorText(ret).c_str());
    return false;
  }
  ret = avcodec_parameters_from_context(audioStream_->codecpar, c);
  if (ret < 0) {
    mediaUtilLog("Could not open audio codec: %s", ErrorText(ret).c_str());
    return false;
  }
  // Known only after avcodec_open2. Encoders that take any length get a fixed one: 160 samples for
  // A-law, 20 ms at 8 kHz, and 1024 for the rest.
  frameSize_ = c->frame_size;
  if ((c->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) || frameSize_ <= 0) {
    frameSize_ = (c->codec_id == AV_CODEC_ID_PCM_ALAW && c->frame_size == 0) ? 160 : 1024;
  }
  audioFrame_->format = c->sample_fmt;
  audioFrame_->sample_rate = c->sample_rate;
  audioFrame_->nb_samples = frameSize_;
  ret = av_channel_layout_copy(&audioFrame_->ch_layout, &c->ch_layout);
  if (ret >= 0) ret = av_frame_get_buffer(audioFrame_, 0);
  if (ret < 0) {
    mediaUtilLog("Could not allocate source samples");
    return false;
  }
  // Raw input counts as interleaved 16-bit samples whatever bits_ says. A difference in format,
  // channel count or rate calls for the resampler.
  if (c->sample_fmt != AV_SAMPLE_FMT_S16 || c->ch_layout.nb_channels != channels_ || c->sample_rate != sampleRate_) {
    AVChannelLayout in;
    av_channel_layout_default(&in, channels_);
    ret = swr_alloc_set_opts2(&resampler_, &c->ch_layout, c->sample_fmt, c->sample_rate, &in, AV_SAMPLE_FMT_S16,
                              sampleRate_, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (ret < 0 || !resampler_) {
      mediaUtilLog("Could not allocate resampler context");
      return false;
    }
    ret = swr_init(resampler_);
    if (ret < 0) {
      mediaUtilLog("Failed to initialize the resampling context");
      return false;
    }
  }
  // Input blocks rarely match the encoder's frame size, so samples collect here. Two frames is a
  // starting size; the FIFO grows when more is written.
  fifo_ = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 2 * frameSize_);
  if (!fifo_) {
    mediaUtilLog("Could not allocate destination samples");
    return false;
  }
  return true;
}

bool CRecordHelper::WriteHeader() {
  // A failed header is not tried again, so later packets fail at once.
  if (headerFailed_) return false;
  ArmDeadline();
  const int ret = avformat_write_header(output_, nullptr);
  if (ret < 0) {
    headerFailed_ = true;
    // avio_closep also clears pb, so the close in FreeAll finds null and does nothing.
    if (!(output_->oformat->flags & AVFMT_NOFILE)) avio_closep(&output_->pb);
    mediaUtilLog("Error occurred when opening output file: %s", ErrorText(ret).c_str());
    LogStatus();
    return false;
  }
  // Must be set before the loop: without it WritePacket would put each packet back into pending_
  // and the loop would not end.
  headerWritten_ = true;
  while (!pending_.empty()) {
    AVPacket* p = pending_.front();
    pending_.pop_front();
    if (!WritePacket(p, audioCodec_, audioStream_)) LogOnce(kLoggedAudioWrite, "Error writing audio frame", -1);
    av_packet_free(&p);
  }
  return true;
}

// Copies SPS and PPS out of a key frame into the stream's extradata, each behind a 4-byte start
// code: an SPS of 20 and a PPS of 4 bytes make 32. If either is missing the extradata stays as it
// was.
bool CRecordHelper::TakeParameterSets(const uint8_t* data, uint32_t size) {
  if (!videoStream_ || videoStream_->codecpar->codec_id != AV_CODEC_ID_H264) return false;
  // A NAL unit cannot be longer than the packet that holds it, so the packet size is room enough
  // for each.
  std::vector<uint8_t> sps(size), pps(size);
  size_t spsLen = 0, ppsLen = 0;
  if (!h264ExtractNalUnit(H264_NAL_SPS, data, size, sps.data(), sps.size(), &spsLen) ||
      !h264ExtractNalUnit(H264_NAL_PPS, data, size, pps.data(), pps.size(), &ppsLen)) {
    return false;
  }
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  const size_t total = 8 + spsLen + ppsLen;
  // FFmpeg may read a little past the end of extradata, hence the zeroed padding, which
  // extradata_size does not count.
  auto* extra = static_cast<uint8_t*>(av_mallocz(total + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!extra) return false;
  std::memcpy(extra, kStart, 4);
  std::memcpy(extra + 4, sps.data(), spsLen);
  std::memcpy(extra + 4 + spsLen, kStart, 4);
  std::memcpy(extra + 8 + spsLen, pps.data(), ppsLen);
  AVCodecParameters* par = videoStream_->codecpar;
  // The stream owns its extradata: the old block is freed first, and the new one goes when the
  // output context is freed.
  av_freep(&par->extradata);
  par->extradata = extra;
  par->extradata_size = static_cast<int>(total);
  return true;
}

// Takes times in the codec's time base. On success the packet's data has been handed on to the
// muxer or to pending_, and the caller frees only the empty shell.
bool CRecordHelper::WritePacket(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
  if (!headerWritten_ && stream == videoStream_) {
    // The first video packet is a key frame with its parameter sets.
    TakeParameterSets(packet->data, static_cast<uint32_t>(packet->size));
    // Also sends out the audio held in pending_, so that audio reaches the muxer ahead of this
    // video packet.
    if (!WriteHeader()) return false;
  }
  if (!headerWritten_) {
    if (headerFailed_) return false;
    // Audio made before the header: kept for later.
    if (pending_.size() >= kMaxPendingPackets) {
      AVPacket* old = pending_.front();
      pending_.pop_front();
      av_packet_free(&old);
    }
    // The copy is queued in codec time units; they are converted on the way out, once the header
    // has fixed the stream's time base.
    AVPacket* copy = av_packet_clone(packet);
    if (!copy) return false;
    pending_.push_back(copy);
    av_packet_unref(packet);
    return true;
  }
  packet->stream_index = stream->index;
  // Writing the header may change stream->time_base, so this must come after it. In flv, with
  // 1/1000, frame 50 at 25 fps becomes 2000.
  av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
  ArmDeadline();
  return av_interleaved_write_frame(output_, packet) >= 0;
}

// Sends one frame and writes out whatever packets the encoder has ready, which may be none or
// several. A null frame starts the drain, and ended is set once the encoder has nothing left.
bool CRecordHelper::EncodeAndWrite(AVCodecContext* codec, AVStream* stream, AVFrame* frame, bool* ended,
                                   bool video) {
  const uint32_t encodeBit = video ? kLoggedVideoEncode : kLoggedAudioEncode;
  const uint32_t writeBit = video ? kLoggedVideoWrite : kLoggedAudioWrite;
  const char* encodeText = video ? "Error encoding video frame" : "Error encoding audio frame";
  const char* writeText = video ? "Error writing video frame" : "Error writing audio frame";
  int ret = avcodec_send_frame(codec, frame);
  if (ret == AVERROR_EOF) {
    *ended = true;
    return true;
  }
  if (ret < 0) {
    LogOnce(encodeBit, encodeText, ret);
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  if (!packet) return false;
  bool ok = true;
  for (;;) {
    ret = avcodec_receive_packet(codec, packet);
    // The encoder wants more input before it gives another packet: the normal end of a call.
    if (ret == AVERROR(EAGAIN)) break;
    if (ret == AVERROR_EOF) {
      *ended = true;
      break;
    }
    if (ret < 0) {
      LogOnce(encodeBit, encodeText, ret);
      ok = false;
      break;
    }
    if (video && packet->duration <= 0) packet->duration = 1;  // one frame
    if (!WritePacket(packet, codec, stream)) {
      LogOnce(writeBit, writeText, AVERROR(EIO));
      // WritePacket can fail before it hands the data on, so the packet is emptied here.
      av_packet_unref(packet);
      ok = false;
      break;
    }
  }
  av_packet_free(&packet);
  return ok;
}

int CRecordHelper::WriteVideo(const DOMU_RECORD_VIDEO_FRAME& frame, bool encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_ || !videoStream_ || !frame.lpData || frame.dwSize == 0) return 0;
  const bool key = frame.dwFlags & DOMU_FRAME_FLAG_KEY;
  // An encoded recording has to start with a key frame, since nothing before it could be decoded;
  // earlier frames are refused.
  if (encoded && !acceptedVideo_ && !key) return 0;
  const size_t pictureBytes = static_cast<size_t>(width_) * height_ * 3 / 2;
  // A raw frame must hold a whole packed YUV420P picture, because the copy below trusts the
  // configured size and not dwSize.
  if (!encoded && frame.dwSize < pictureBytes) return 0;
  if (headerFailed_) return 0;
  acceptedVideo_ = true;
  if (!haveVideoTime_) {
    haveVideoTime_ = true;
    firstVideoTime_ = frame.dwTimeStamp;
  }
  lastVideoTime_ = frame.dwTimeStamp;
  ++inputFrames_;
  // If audio started earlier, the video skips ahead by its delay as the index stands at 1. At 25
  // fps, 400 ms after the first audio gives 400 / 40 = 10.
  if (frameIndex_ == 1 && haveAudioTime_ && TickSpan(firstAudioTime_, frame.dwTimeStamp) > 0) {
    frameIndex_ = std::max<int64_t>(1, TickSpan(firstAudioTime_, frame.dwTimeStamp) / std::max(1, 1000 / frameRate_));
  }
  // The frame number that the caller's clock asks for: 2000 ms at 25 fps is 50. An index of 40 is
  // more than two behind and jumps to 49; smaller lags pass as jitter. The index is not moved
  // back, so time stamps keep rising.
  const int64_t expected = TickSpan(firstVideoTime_, frame.dwTimeStamp) * frameRate_ / 1000;
  if (frameIndex_ + 2 < expected) frameIndex_ = expected - 1;

  if (encoded) {
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(frame.dwSize)) < 0) {
      av_packet_free(&packet);
      return 0;
    }
    // The packet gets its own copy, because the muxer may keep it for interleaving after the
    // caller's buffer is gone.
    std::memcpy(packet->data, frame.lpData, frame.dwSize);
    packet->pts = frameIndex_;
    packet->dts = frameIndex_;
    packet->duration = 1;  // one frame: the last one counts in the file's length too
    if (key) packet->flags |= AV_PKT_FLAG_KEY;
    const bool ok = WritePacket(packet, videoCodec_, videoStream_);
    av_packet_free(&packet);
    if (!ok) {
      LogOnce(kLoggedVideoWrite, "Error writing video frame", AVERROR(EIO));
      return 0;
    }
    ++frameIndex_;
    return 1;
  }

  // The encoder may still hold the buffer from the last call; this gives the frame a new one
  // before it is overwritten.
  if (av_frame_make_writable(videoFrame_) < 0) return 0;
  uint8_t* planes[4] = {};
  int lines[4] = {};
  av_image_fill_arrays(planes, lines, frame.lpData, AV_PIX_FMT_YUV420P, width_, height_, 1);
  if (tempFrame_) {
    // Built on the first frame that needs it and kept until FreeAll. Source and target sizes are
    // equal, so only the pixel format changes.
    if (!scaler_) {
      scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_YUV420P, width_, height_, videoCodec_->pix_fmt,
                               SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
      if (!scaler_) {
        mediaUtilLog("Could not initialize the conversion context");
        return 0;
      }
    }
    sws_scale(scaler_, planes, lines, 0, height_, videoFrame_->data, videoFrame_->linesize);
  } else {
    av_image_copy(videoFrame_->data, videoFrame_->linesize, const_cast<const uint8_t**>(planes), lines,
                  AV_PIX_FMT_YUV420P, width_, height_);
  }
  videoFrame_->pts = frameIndex_;
  const bool ok = EncodeAndWrite(videoCodec_, videoStream_, videoFrame_, &videoEnded_, true);
  // Counts up even after a failure, because the encoder may already have taken this time stamp and
  // the next one must be larger.
  ++frameIndex_;
  return ok ? 1 : 0;
}

// Encodes whole frames and leaves the rest for the next call. With 2500 samples and frames of
// 1024, two frames go out and 452 samples stay; a flush pads those with 572 samples of silence.
bool CRecordHelper::EncodeAudioFifo(bool flush) {
  while (av_audio_fifo_size(fifo_) >= frameSize_ || (flush && av_audio_fifo_size(fifo_) > 0)) {
    if (av_frame_make_writable(audioFrame_) < 0) return false;
    const int got = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(audioFrame_->data), frameSize_);
    if (got <= 0) return false;
    if (got < frameSize_) {
      av_samples_set_silence(audioFrame_->data, got, frameSize_ - got, audioCodec_->ch_layout.nb_channels,
                             audioCodec_->sample_fmt);
    }
    audioFrame_->pts = samplesWritten_;
    if (!EncodeAndWrite(audioCodec_, audioStream_, audioFrame_, &audioEnded_, false)) return false;
    samplesWritten_ += frameSize_;
  }
  return true;
}

int CRecordHelper::WriteAudio(const DOMU_RECORD_AUDIO_FRAME& frame, bool encoded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_ || !audioStream_ || !fifo_ || !frame.lpData || frame.dwLength == 0) return 0;
  if (!haveAudioTime_) {
    haveAudioTime_ = true;
    firstAudioTime_ = frame.dwTimeStamp;
  }
  const int rate = audioCodec_->sample_rate;
  const int64_t expected = TickSpan(firstAudioTime_, frame.dwTimeStamp) * rate / 1000;
  const int64_t queued = av_audio_fifo_size(fifo_);
  // Jumps ahead when audio lags by more than two frames. One second at 44100 Hz expects 44100:
  // with 20480 written, 500 queued and frames of 1024 the position becomes 43600, so the queued
  // samples end where the new block begins.
  if (samplesWritten_ + queued + 2 * static_cast<int64_t>(frameSize_) < expected) samplesWritten_ = expected - queued;

  if (encoded) {
    AVPacket* packet = av_packet_alloc();
    if (!packet || av_new_packet(packet, static_cast<int>(frame.dwLength)) < 0) {
      av_packet_free(&packet);
      return 0;
    }
    std::memcpy(packet->data, frame.lpData, frame.dwLength);
    packet->pts = samplesWritten_;
    packet->dts = samplesWritten_;
    const bool ok = WritePacket(packet, audioCodec_, audioStream_);
    av_packet_free(&packet);
    if (!ok) {
      LogOnce(kLoggedAudioWrite, "Error writing audio frame", AVERROR(EIO));
      return 0;
    }
    // Each call with encoded audio counts as one encoder frame, so the caller must pass one frame
    // at a time.
    samplesWritten_ += frameSize_;
    return 1;
  }

  // Two bytes per sample and channel: 4096 bytes of stereo are 1024 samples. Bytes that do not
  // fill a sample for all channels are dropped.
  const int inSamples = static_cast<int>(frame.dwLength / (2 * static_cast<uint32_t>(channels_)));
  if (inSamples <= 0) return 0;
  const uint8_t* in = frame.lpData;
  if (resampler_) {
    // An upper bound that includes samples still held inside the resampler, so the buffer can take
    // whatever swr_convert returns.
    const int outCapacity = swr_get_out_samples(resampler_, inSamples);
    if (outCapacity < 0) return 0;
    const int channels = audioCodec_->ch_layout.nb_channels;
    const int bytes = av_samples_get_buffer_size(nullptr, channels, std::max(outCapacity, 1), audioCodec_->sample_fmt, 1);
    if (bytes < 0) return 0;
    convertBuffer_.resize(static_cast<size_t>(bytes));
    uint8_t* planes[8] = {};
    av_samples_fill_arrays(planes, nullptr, convertBuffer_.data(), channels, std::max(outCapacity, 1),
                           audioCodec_->sample_fmt, 1);
    const int got = swr_convert(resampler_, planes, outCapacity, &in, inSamples);
    if (got < 0) {
      mediaUtilLog("Error while converting");
      return 0;
    }
    // The resampler may keep the whole input for filtering and return 0 samples, which is not an
    // error.
    if (got > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), got) < got) return 0;
  } else {
    // Interleaved samples form a single plane. The FIFO only reads from it, so the cast does not
    // lead to a write.
    uint8_t* planes[1] = {const_cast<uint8_t*>(in)};
    if (av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes), inSamples) < inSamples) return 0;
  }
  return EncodeAudioFifo(false) ? 1 : 0;
}

bool CRecordHelper::CloseRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing to finish, but settings or a failed attempt may have left something to free; false
  // tells the caller that no recording was open.
  if (!opened_) {
    FreeAll();
    return false;
  }
  opened_ = false;
  // If no key frame came, the header is still missing. Writing it now lets the audio held in
  // pending_ reach the file.
  const bool header = headerWritten_ || WriteHeader();
  if (header) {
    // Must come before the drain: once an encoder has been given a null frame it takes no more
    // samples.
    if (fifo_) EncodeAudioFifo(true);
    // A stream that does not exist counts as ended, so the loop skips its null encoder.
    audioEnded_ = !audioCodec_;
    videoEnded_ = !videoCodec_;
    while (!audioEnded_ || !videoEnded_) {
      // A stream whose drain fails ends there.
      if (!audioEnded_ && !EncodeAndWrite(audioCodec_, audioStream_, nullptr, &audioEnded_, false)) audioEnded_ = true;
      if (!videoEnded_ && !EncodeAndWrite(videoCodec_, videoStream_, nullptr, &videoEnded_, true)) videoEnded_ = true;
    }
    ArmDeadline();
    av_write_trailer(output_);
  }
  // Has to run before FreeAll, as it reads the audio encoder's sample rate.
  if (openFlags_ & DOMU_RECORD_OPEN_STATUS_LINES) LogStatus();
  FreeAll();
  return true;
}

void CRecordHelper::LogStatus() {
  mediaUtilLog("Record audio parameters: %s(%d), %d channel, %.1fkHz, %dkbps",
               avcodec_get_name(static_cast<AVCodecID>(audioCodecId_)), audioCodecId_, channels_, sampleRate_ / 1000.0,
               audioBitrate_ / 1000);
  mediaUtilLog("Record video parameters: %s(%d), %dx%d, %dfps, %dkbps",
               avcodec_get_name(static_cast<AVCodecID>(videoCodecId_)), videoCodecId_, width_, height_, frameRate_,
               videoBitrate_ / 1000);
  // samplesWritten_ counts at the encoder's rate, which may differ from the rate of the input.
  const int rate = audioCodec_ ? audioCodec_->sample_rate : sampleRate_;
  // Durations are whole-number estimates: 50 frames at 25 fps are 2000 ms, while 44100 samples are
  // divided by 44 and show as 1002 ms. The test on rate keeps that divisor above zero.
  mediaUtilLog(
      "Record status, input video count:%d(%d ms), record video count:%d(%d ms), %d fps, audio frame count:%d(%d ms), "
      "audio_eof:%d, video_eof:%d",
      static_cast<int>(inputFrames_), static_cast<int>(TickSpan(firstVideoTime_, lastVideoTime_)),
      static_cast<int>(frameIndex_), static_cast<int>(frameIndex_ * 1000 / frameRate_), frameRate_,
      static_cast<int>(samplesWritten_), static_cast<int>(rate >= 1000 ? samplesWritten_ / (rate / 1000) : 0),
      audioEnded_ ? 1 : 0, videoEnded_ ? 1 : 0);
  mediaUtilLog("Record filename: %s", logPath_.c_str());
}

// Works from any half-built state, since the FFmpeg calls used here accept null and the other
// cases are tested. The caller holds mutex_.
void CRecordHelper::FreeAll() {
  while (!pending_.empty()) {
    AVPacket* p = pending_.front();
    pending_.pop_front();
    av_packet_free(&p);
  }
  avcodec_free_context(&videoCodec_);
  avcodec_free_context(&audioCodec_);
  av_frame_free(&videoFrame_);
  av_frame_free(&tempFrame_);
  av_frame_free(&audioFrame_);
  sws_freeContext(scaler_);
  scaler_ = nullptr;
  swr_free(&resampler_);
  if (fifo_) av_audio_fifo_free(fifo_);
  fifo_ = nullptr;
  if (output_) {
    // The I/O context does not belong to the format context, so it is closed first, while output_
    // can still be reached.
    if (!(output_->oformat->flags & AVFMT_NOFILE)) avio_closep(&output_->pb);
    avformat_free_context(output_);
    output_ = nullptr;
  }
  // The streams were freed together with output_, so these pointers are only cleared.
  videoStream_ = nullptr;
  audioStream_ = nullptr;
  opened_ = false;
}

// ---------------------------------------------------------------------------

int32_t DOMU_RecordCreate() {
  // The manager keeps the recorder alive until DOMU_RecordClose removes the id.
  return CGlobalManager::Instance().AddObject(GLOBAL_OBJECT_RECORDER, std::make_shared<CRecordHelper>());
}

int32_t DOMU_RecordSetVideoParam(int32_t id, uint32_t codecId, uint32_t frameRate, uint32_t width, uint32_t height,
                                 uint32_t pixelFormat, uint32_t bitrate) {
  auto r = FindRecorder(id);
  if (!r) return 0;
  // Ids outside 1 to 21 become none, and OpenLocked then leaves out the video stream.
  const AVCodecID codec = (codecId >= 1 && codecId <= 21) ? toAVCodecID(codecId) : AV_CODEC_ID_NONE;
  // Limits are applied while the values are still unsigned, as a large one would turn negative in
  // the cast to int.
  r->SetVideoParam(codec, static_cast<int>(std::min<uint32_t>(frameRate, kMaxFrameRate)),
                   static_cast<int>(std::min<uint32_t>(width, 1u << 20)),
                   static_cast<int>(std::min<uint32_t>(height, 1u << 20)),
                   static_cast<int>(std::min<uint32_t>(bitrate, INT32_MAX)), toAVPixelFormat(pixelFormat));
  return 1;
}

int32_t DOMU_RecordSetAudioParam(int32_t id, uint32_t codecId, uint32_t channels, uint32_t sampleRate,
                                 uint32_t bitsPerSample, uint32_t bitrate) {
  auto r = FindRecorder(id);
  if (!r) return 0;
  const AVCodecID codec = (codecId >= 1 && codecId <= 21) ? toAVCodecID(codecId) : AV_CODEC_ID_NONE;
  r->SetAudioParam(codec, static_cast<int>(std::min<uint32_t>(channels, 64)),
                   static_cast<int>(std::min<uint32_t>(sampleRate, 1u << 20)),
                   static_cast<int>(std::min<uint32_t>(bitsPerSample, 64)),
                   static_cast<int>(std::min<uint32_t>(bitrate, INT32_MAX)));
  return 1;
}

int32_t DOMU_RecordOpen(int32_t id, const char* path, uint32_t flags) {
  auto r = FindRecorder(id);
  return (r && r->Open(path, flags)) ? 1 : 0;
}

int32_t DOMU_RecordWriteVideo(int32_t id, const DOMU_RECORD_VIDEO_FRAME* frame, int32_t encoded) {
  auto r = FindRecorder(id);
  return (r && frame) ? r->WriteVideo(*frame, encoded != 0) : 0;
}

int32_t DOMU_RecordWriteAudio(int32_t id, const DOMU_RECORD_AUDIO_FRAME* frame, int32_t encoded) {
  auto r = FindRecorder(id);
  return (r && frame) ? r->WriteAudio(*frame, encoded != 0) : 0;
}

// The id is gone afterwards whether or not the recording had been opened; the result tells which
// it was.
int32_t DOMU_RecordClose(int32_t id) {
  auto r = FindRecorder(id);
  if (!r) return 0;
  const bool wasOpen = r->CloseRecord();
  CGlobalManager::Instance().RemoveObject(id);
  return wasOpen ? 1 : 0;
}

int32_t DOMU_WritePictureFile(int width, int height, uint32_t pixelFormat, const DOMU_RECORD_VIDEO_FRAME* picture,
                              uint32_t flags, const char* path) {
  if (!picture || !picture->lpData || !path || width <= 0 || height <= 0) return 0;
  // A shallow copy, so pointer, size and flags can be changed without touching the caller's
  // structure.
  DOMU_RECORD_VIDEO_FRAME frame = *picture;
  std::vector<uint8_t> converted;
  const bool encoded = flags & DOMU_PICTURE_FILE_ENCODED;
  if (!encoded && pixelFormat != MEDIA_PIXFMT_YUV420) {
    const int32_t bytes = DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, width, height);
    if (bytes <= 0) return 0;
    // converted must live until WriteVideo returns, since frame.lpData points into it.
    converted.resize(static_cast<size_t>(bytes));
    uint32_t size = static_cast<uint32_t>(bytes);
    if (DOMU_ConvertPicture(width, height, pixelFormat, picture->lpData, width, height, MEDIA_PIXFMT_YUV420,
                            converted.data(), &size) != 1) {
      return 0;
    }
    frame.lpData = converted.data();
    frame.dwSize = size;
  }
  // A local recorder without an id, used for one frame. The codec given below only asks for video;
  // the path's muxer picks the real one.
  CRecordHelper recorder;
  recorder.SetVideoParam(AV_CODEC_ID_MJPEG, 25, width, height, 100000, AV_PIX_FMT_YUV420P);
  if (!recorder.Open(path, flags)) return 0;
  // WriteVideo refuses an encoded first frame without this flag, and a single picture is complete
  // in itself.
  frame.dwFlags |= DOMU_FRAME_FLAG_KEY;
  const int result = recorder.WriteVideo(frame, encoded);
  recorder.CloseRecord();
  return result;
}
