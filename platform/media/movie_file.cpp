/*
 * Encodes I420 pictures and float samples and muxes them into one movie file through FFmpeg.
 * MovieWriter::create builds the whole chain (muxer, encoders, streams, reusable frames) and
 * writes the header. Then writeFrame and writeAudio feed the encoders, and drain moves finished
 * packets into the file. Audio passes through a FIFO, because callers may bring other amounts than
 * the encoder's frame size. finish flushes both encoders and writes the trailer, after which
 * nothing more is accepted. writeMarkerMovie drives the same chain with generated content.
 */
#include "platform/media/movie_file.h"

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "platform/media/media_journal.h"

namespace plat {

namespace {

void logLine(const std::string& text) { MediaJournal::record(text); }

std::string avError(int e) {
  char text[128];
  // A negative result means FFmpeg has no text for this code, so the number is shown instead.
  if (av_strerror(e, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", e);
  return text;
}

}  // namespace

// Owns all the FFmpeg objects. Each pointer starts null, so the destructor can clean up after a
// create that stopped halfway.
struct MovieWriter::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* venc = nullptr;
  AVCodecContext* aenc = nullptr;
  AVStream* vst = nullptr;
  AVStream* ast = nullptr;
  AVFrame* vframe = nullptr;
  AVFrame* aframe = nullptr;
  AVPacket* pkt = nullptr;
  AVAudioFifo* fifo = nullptr;
  // Time of the next audio frame, counted in samples as the encoder's time base is 1/audioRate.
  std::int64_t audioPts = 0;
  // Time of the last video frame taken. Starting at -1 lets the first frame be at 0 and refuses
  // negative times.
  std::int64_t lastTime = -1;
  bool headerWritten = false;
  bool finished = false;

  ~Impl() {
    // A writer dropped before finish still gets its trailer, but only if the header went out. The
    // encoders are not flushed here; finish does that.
    if (fmt && headerWritten && !finished) av_write_trailer(fmt);
    avcodec_free_context(&venc);
    avcodec_free_context(&aenc);
    av_frame_free(&vframe);
    av_frame_free(&aframe);
    av_packet_free(&pkt);
    if (fifo) av_audio_fifo_free(fifo);
    if (fmt) {
      // The file is closed first, because avformat_free_context does not close it.
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  // Takes packets until the encoder has no more. EAGAIN means it wants more input and EOF that a
  // flush is complete; both are a normal end.
  bool drain(AVCodecContext* enc, AVStream* st) {
    for (;;) {
      int r = avcodec_receive_packet(enc, pkt);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        logLine("movie writer: encoder: " + avError(r));
        return false;
      }
      // The muxer may choose another time base for the stream when the header is written. With
      // 1/15360 there, time 3 in 1/30 seconds becomes 1536.
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      // The muxer takes over the packet's data and leaves pkt blank, ready for the next round.
      r = av_interleaved_write_frame(fmt, pkt);
      if (r < 0) {
        logLine("movie writer: write: " + avError(r));
        return false;
      }
    }
  }

  // Sends whole encoder frames from the FIFO and leaves the rest for later. With frames of 1024,
  // 1600 samples give one frame and leave 576; the next 1600 make 2176, two frames and 128 left.
  // With flushAll the last 128 go out too, followed by 896 zeros.
  bool sendAudio(bool flushAll) {
    const int n = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    while (av_audio_fifo_size(fifo) >= n || (flushAll && av_audio_fifo_size(fifo) > 0)) {
      const int take = std::min(n, av_audio_fifo_size(fifo));
      aframe->nb_samples = n;
      // The encoder may still hold the buffers of the frame sent before; this gives the frame
      // fresh ones in that case.
      if (av_frame_make_writable(aframe) < 0) return false;
      for (int c = 0; c < aenc->ch_layout.nb_channels; ++c)
        std::memset(aframe->data[c], 0, sizeof(float) * static_cast<std::size_t>(n));
      if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(aframe->data), take) < take) return false;
      aframe->pts = audioPts;
      // Moves on by the full frame, padding included, so that times match what the encoder was
      // given.
      audioPts += n;
      if (avcodec_send_frame(aenc, aframe) < 0 || !drain(aenc, ast)) return false;
    }
    return true;
  }
};

// Defined here because unique_ptr needs the complete Impl to delete it.
MovieWriter::~MovieWriter() = default;

std::unique_ptr<MovieWriter> MovieWriter::create(const std::filesystem::path& path, const MovieSettings& s) {
  // Width and height must be even since the colour planes have half the size each way. The channel
  // count is checked even without an audio track.
  if (s.width < 2 || s.width > 4096 || s.height < 2 || s.height > 4096 || s.width % 2 || s.height % 2 ||
      s.frameRate < 1 || s.frameRate > 240 || s.timeScale < 0 || s.timeScale > 1000000 ||
      (s.audioRate != 0 && (s.audioRate < 8000 || s.audioRate > 96000)) || s.audioChannels < 1 ||
      s.audioChannels > 2) {
    logLine("movie writer: settings refused");
    return nullptr;
  }
  // From here on each failing return destroys w, and with it whatever Impl holds by then.
  std::unique_ptr<MovieWriter> w(new MovieWriter);
  w->settings_ = s;
  w->impl_ = std::make_unique<Impl>();
  Impl& m = *w->impl_;
  std::string ext = path.extension().string();
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Every extension other than .mp4, in any case, gets the QuickTime muxer, and so does a name
  // without one.
  const char* muxer = ext == ".mp4" ? "mp4" : "mov";
  if (avformat_alloc_output_context2(&m.fmt, nullptr, muxer, path.c_str()) < 0 || !m.fmt) {
    logLine("movie writer: no muxer");
    return nullptr;
  }
  const AVCodec* vc = avcodec_find_encoder_by_name("libx264");
  if (!vc) {
    logLine("movie writer: no H.264 encoder");
    return nullptr;
  }
  m.venc = avcodec_alloc_context3(vc);
  m.venc->width = s.width;
  m.venc->height = s.height;
  m.venc->pix_fmt = AV_PIX_FMT_YUV420P;
  // With timeScale 600 and 30 frames a second, the caller's times go up by 20 a frame; with 0 they
  // go up by 1.
  m.venc->time_base = AVRational{1, s.timeScale ? s.timeScale : s.frameRate};
  m.venc->framerate = AVRational{s.frameRate, 1};
  m.venc->bit_rate = s.videoBitRate;
  m.venc->gop_size = s.frameRate;
  // Without B-frames packets leave the encoder in the order they are shown.
  m.venc->max_b_frames = 0;
  av_opt_set(m.venc->priv_data, "preset", "veryfast", 0);
  // These containers keep the codec's parameter sets in the header, not in each key frame. The
  // flag counts only if set before avcodec_open2.
  if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(m.venc, vc, nullptr);
  if (r < 0) {
    logLine("movie writer: video encoder: " + avError(r));
    return nullptr;
  }
  m.vst = avformat_new_stream(m.fmt, nullptr);
  // Copied after opening, when the encoder has filled in its extradata.
  avcodec_parameters_from_context(m.vst->codecpar, m.venc);
  m.vst->time_base = m.venc->time_base;
  if (s.displayTransform) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(m.vst, AV_PKT_DATA_DISPLAYMATRIX, sizeof(std::int32_t) * 9));
    if (matrix) {
      const AffineTransform& t = *s.displayTransform;
      // The matrix holds 16.16 fixed point numbers: 1.0 becomes 65536 and 0.5 becomes 32768.
      auto fx = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536)); };
      matrix[0] = fx(t.a);
      matrix[1] = fx(t.b);
      matrix[2] = 0;
      matrix[3] = fx(t.c);
      matrix[4] = fx(t.d);
      matrix[5] = 0;
      matrix[6] = fx(t.tx);
      matrix[7] = fx(t.ty);
      // The last column is 2.30 fixed point instead, so this is 1.0.
      matrix[8] = 1 << 30;
    }
  }
  if (s.audioRate) {
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!ac) {
      logLine("movie writer: no AAC encoder");
      return nullptr;
    }
    m.aenc = avcodec_alloc_context3(ac);
    m.aenc->sample_rate = s.audioRate;
    av_channel_layout_default(&m.aenc->ch_layout, s.audioChannels);
    m.aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m.aenc->bit_rate = s.audioBitRate;
    m.aenc->time_base = AVRational{1, s.audioRate};
    if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(m.aenc, ac, nullptr);
    if (r < 0) {
      logLine("movie writer: audio encoder: " + avError(r));
      return nullptr;
    }
    m.ast = avformat_new_stream(m.fmt, nullptr);
    avcodec_parameters_from_context(m.ast->codecpar, m.aenc);
    m.ast->time_base = m.aenc->time_base;
    // 4096 samples is only the starting size; av_audio_fifo_write grows the FIFO when needed.
    m.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.audioChannels, 4096);
    m.aframe = av_frame_alloc();
    m.aframe->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&m.aframe->ch_layout, &m.aenc->ch_layout);
    m.aframe->sample_rate = s.audioRate;
    // Has to be set before av_frame_get_buffer, which sizes the planes by it, and to match the
    // frame length in sendAudio.
    m.aframe->nb_samples = m.aenc->frame_size > 0 ? m.aenc->frame_size : 1024;
    if (!m.fifo || av_frame_get_buffer(m.aframe, 0) < 0) return nullptr;
  }
  m.vframe = av_frame_alloc();
  m.vframe->format = AV_PIX_FMT_YUV420P;
  m.vframe->width = s.width;
  m.vframe->height = s.height;
  m.pkt = av_packet_alloc();
  if (!m.vframe || !m.pkt || av_frame_get_buffer(m.vframe, 0) < 0) return nullptr;
  // Opened only after the encoders are ready, so refused settings or a missing encoder leave a
  // file already at this path untouched.
  r = avio_open(&m.fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) {
    logLine("movie writer: cannot open the file: " + avError(r));
    return nullptr;
  }
  AVDictionary* opts = nullptr;
  if (s.fastStart) av_dict_set(&opts, "movflags", "+faststart", 0);
  r = avformat_write_header(m.fmt, &opts);
  // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
  // success and failure alike.
  av_dict_free(&opts);
  if (r < 0) {
    logLine("movie writer: header: " + avError(r));
    return nullptr;
  }
  m.headerWritten = true;
  return w;
}

bool MovieWriter::writeFrame(const std::uint8_t* y, int strideY, const std::uint8_t* u, int strideU,
                             const std::uint8_t* v, int strideV, std::int64_t time) {
  Impl& m = *impl_;
  // A repeated or earlier time is turned down before anything changes, so the caller can go on
  // with a later one.
  if (m.finished || !y || !u || !v || time <= m.lastTime) return false;
  if (av_frame_make_writable(m.vframe) < 0) return false;
  const int w = settings_.width, h = settings_.height;
  // Copied row by row, as the frame's line size may be padded and differ from the caller's stride.
  for (int row = 0; row < h; ++row)
    std::memcpy(m.vframe->data[0] + row * m.vframe->linesize[0], y + static_cast<std::ptrdiff_t>(row) * strideY,
                static_cast<std::size_t>(w));
  for (int row = 0; row < h / 2; ++row) {
    std::memcpy(m.vframe->data[1] + row * m.vframe->linesize[1], u + static_cast<std::ptrdiff_t>(row) * strideU,
                static_cast<std::size_t>(w / 2));
    std::memcpy(m.vframe->data[2] + row * m.vframe->linesize[2], v + static_cast<std::ptrdiff_t>(row) * strideV,
                static_cast<std::size_t>(w / 2));
  }
  m.vframe->pts = time;
  // Set before sending: even when the encoder fails, the same time is not accepted again.
  m.lastTime = time;
  if (avcodec_send_frame(m.venc, m.vframe) < 0) return false;
  return m.drain(m.venc, m.vst);
}

bool MovieWriter::writeAudio(const float* samples, std::size_t frames) {
  Impl& m = *impl_;
  if (m.finished || !m.aenc || !samples) return false;
  const int ch = settings_.audioChannels;
  // The encoder wants one plane per channel, so stereo input L0 R0 L1 R1 is split into L0 L1 and
  // R0 R1.
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(ch), std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) planes[static_cast<std::size_t>(c)][i] = samples[i * static_cast<std::size_t>(ch) + static_cast<std::size_t>(c)];
  // Two entries are enough because create allows at most two channels.
  void* data[2] = {planes[0].data(), ch > 1 ? planes[1].data() : nullptr};
  if (av_audio_fifo_write(m.fifo, data, static_cast<int>(frames)) < static_cast<int>(frames)) return false;
  return m.sendAudio(false);
}

// Each step runs even if one before it failed, as ok stands last in every &&; the result is true
// only if all went well. A second call returns false.
bool MovieWriter::finish() {
  Impl& m = *impl_;
  if (m.finished) return false;
  bool ok = true;
  if (m.aenc) {
    ok = m.sendAudio(true) && ok;
    // A null frame tells the encoder that no more input comes, so drain then runs until EOF.
    avcodec_send_frame(m.aenc, nullptr);
    ok = m.drain(m.aenc, m.ast) && ok;
  }
  avcodec_send_frame(m.venc, nullptr);
  ok = m.drain(m.venc, m.vst) && ok;
  ok = av_write_trailer(m.fmt) >= 0 && ok;
  // Set even after a failure, so that the destructor does not write a second trailer.
  m.finished = true;
  return ok;
}

bool writeMarkerMovie(const std::filesystem::path& path, int width, int height, int frameRate, double seconds,
                      int markerCorner, int audioRate, const std::optional<AffineTransform>& transform) {
  MovieSettings s;
  s.width = width;
  s.height = height;
  s.frameRate = frameRate;
  s.audioRate = audioRate;
  s.displayTransform = transform;
  auto w = MovieWriter::create(path, s);
  if (!w) return false;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height)), u(static_cast<std::size_t>(width * height / 4)),
      v(u.size());
  // For a width of 480 the right corners start at column 432. Other corner numbers fall back to
  // the top left.
  const int mx = (markerCorner == 1 || markerCorner == 2) ? width - 48 : 0;
  const int my = (markerCorner == 2 || markerCorner == 3) ? height - 48 : 0;
  const int frames = static_cast<int>(std::lround(seconds * frameRate));
  // 48000 / 30 gives 1600 samples a frame. frameRate can't be 0 here, since create refuses it.
  const int perFrame = audioRate / frameRate;
  std::vector<float> tone(static_cast<std::size_t>(perFrame));
  std::int64_t sample = 0;
  for (int n = 0; n < frames; ++n) {
    // The grey runs from 110 to 129 and starts over every 20 frames, so neighbouring frames
    // differ.
    std::fill(y.begin(), y.end(), static_cast<std::uint8_t>(110 + n % 20));
    std::fill(u.begin(), u.end(), 128);
    std::fill(v.begin(), v.end(), 128);
    for (int row = my; row < my + 48; ++row)
      for (int col = mx; col < mx + 48; ++col) {
        y[static_cast<std::size_t>(row * width + col)] = 81;  // red in BT.601
        // Four pixels share one colour sample, so each is written four times with the same value.
        u[static_cast<std::size_t>((row / 2) * (width / 2) + col / 2)] = 90;
        v[static_cast<std::size_t>((row / 2) * (width / 2) + col / 2)] = 240;
      }
    // timeScale is left at 0, so the frame number is the time.
    if (!w->writeFrame(y.data(), width, u.data(), width / 2, v.data(), width / 2, n)) return false;
    if (audioRate) {
      // sample counts on across frames, which keeps the tone free of jumps where they meet.
      for (auto& t : tone) t = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(sample++) / audioRate));
      if (!w->writeAudio(tone.data(), tone.size())) return false;
    }
  }
  return w->finish();
}

}  // namespace plat
