// Audio plug-ins over FFmpeg: MP3 (libmp3lame), AAC, WMA version 2 and PCM
// A-law encoders; MP3, AAC and PCM A-law decoders. PCM in and out is 16-bit
// interleaved.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

// Both Open functions refuse more channels than this, which keeps the byte counts built from
// channels times two small.
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxRate = 384000;
// Packets an encoder may hold back beyond the one handed out per frame.
constexpr size_t kMaxQueuedPackets = 16;
// Silent frames fed to a delaying encoder at open, at most.
constexpr int kMaxPrimingFrames = 8;

// Both Open functions call this before the rate and channel count are cast to int. It also rules
// out zero, so an encoder's frameBytes cannot become 0 through the channel count.
bool UsableAudio(const DOMU_CODEC_CONTEXT* c) {
  return c->dwChannels > 0 && c->dwChannels <= kMaxChannels && c->dwSampleRate > 0 && c->dwSampleRate <= kMaxRate;
}

// ---------------------------------------------------------------------------
// Encoder

struct AudioEncoderState {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwrContext* swr = nullptr;  // 16-bit interleaved to the encoder's format
  // Samples per channel times channels times 2 bytes: 1152 samples in stereo give 4608 bytes.
  // Encode refuses shorter input.
  uint32_t frameBytes = 0;    // one input frame of 16-bit interleaved PCM
  // Counted in samples, because the time base is one over the sample rate. The priming silence
  // counts too.
  int64_t pts = 0;
  std::deque<std::vector<uint8_t>> queue;  // packets waiting to be handed out

  // FFmpeg's free functions accept pointers that are still null, so an Open that gives up halfway
  // can simply drop the state.
  ~AudioEncoderState() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
  }
};

// The cast is unchecked: the record must have been opened by FFmpegAudioEncoder_Open, not by the
// decoder.
AudioEncoderState* EncoderState(const DOMU_CODEC_CONTEXT* c) {
  return c ? static_cast<AudioEncoderState*>(c->lpCodecState) : nullptr;
}

bool Supports(const AVCodec* codec, AVSampleFormat fmt) {
  // A codec without a format list counts as not supporting the format.
  if (!codec->sample_fmts) return false;
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == fmt) return true;
  }
  return false;
}

// Moves every packet the encoder has ready into the queue.
void DrainPackets(AudioEncoderState* st) {
  // Any non-zero result ends the loop, whether the encoder wants more input or has failed.
  while (avcodec_receive_packet(st->codec, st->packet) == 0) {
    // At the limit the oldest packet is discarded, so the queue keeps the newest ones.
    if (st->queue.size() >= kMaxQueuedPackets) st->queue.pop_front();
    // The bytes are copied because the unref below gives up the packet's data.
    st->queue.emplace_back(st->packet->data, st->packet->data + st->packet->size);
    av_packet_unref(st->packet);
  }
}

// Fills the reusable frame from one frame of 16-bit interleaved PCM (null:
// silence) and hands it to the encoder.
bool SendFrame(AudioEncoderState* st, const uint8_t* pcm) {
  AVFrame* f = st->frame;
  // The encoder may still hold a reference to the buffer sent last time. In that case this call
  // gives the frame a new buffer, so the samples being encoded are not overwritten.
  if (av_frame_make_writable(f) < 0) return false;
  std::vector<uint8_t> silence;
  if (!pcm) {
    // Zero bytes are silence in signed 16-bit PCM. The vector lives until the function ends, so
    // the pointer stays valid for the conversion below.
    silence.assign(st->frameBytes, 0);
    pcm = silence.data();
  }
  if (st->swr) {
    const uint8_t* in[1] = {pcm};
    // Input and output rates are equal, so the converter has to return as many samples as it was
    // given; a different count is a failure.
    if (swr_convert(st->swr, f->data, f->nb_samples, in, f->nb_samples) != f->nb_samples) return false;
  } else {
    std::memcpy(f->data[0], pcm, st->frameBytes);
  }
  // Time stamps advance by the frame length: with 1024 samples per frame they run 0, 1024, 2048.
  f->pts = st->pts;
  st->pts += f->nb_samples;
  return avcodec_send_frame(st->codec, f) >= 0;
}

// ---------------------------------------------------------------------------
// Decoder

struct AudioDecoderState {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwrContext* swr = nullptr;  // the decoded frames' format to 16-bit interleaved
  // This and the next two fields describe the input that swr was built for. AppendFrame compares
  // them with each frame to decide whether the converter can be reused.
  int swrFormat = -1;
  int swrRate = 0;
  AVChannelLayout swrLayout{};

  ~AudioDecoderState() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    av_channel_layout_uninit(&swrLayout);
  }
};

AudioDecoderState* DecoderState(const DOMU_CODEC_CONTEXT* c) {
  return c ? static_cast<AudioDecoderState*>(c->lpCodecState) : nullptr;
}

// Low-complexity AAC configuration for a decoder that receives raw packets.
bool SetAacConfig(AVCodecContext* ctx, uint32_t rate, uint32_t channels) {
  // The position in this table is the rate index written to the configuration, so the order must
  // not change.
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
  int index = -1;
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) index = i;
  }
  // Eight channels are written as configuration 7, so a count of 7 has no value of its own and is
  // refused.
  if (index < 0 || channels == 0 || channels == 7 || channels > 8) return false;
  const uint32_t config = channels == 8 ? 7 : channels;
  // The codec context frees extradata itself, so it has to come from FFmpeg's allocator. The
  // zeroed padding is there for readers that run past the end.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ctx->extradata) return false;
  // The first byte holds object type 2 (low complexity) and the upper bits of the rate index; the
  // lowest index bit opens the second byte. At 44100 Hz in stereo the index is 4 and config is 2,
  // giving 0x12 0x10. At 48000 Hz the index is 3, giving 0x11 0x90.
  ctx->extradata[0] = static_cast<uint8_t>((2 << 3) | (index >> 1));
  ctx->extradata[1] = static_cast<uint8_t>(((index & 1) << 7) | (config << 3));
  ctx->extradata_size = 2;
  return true;
}

// Appends one decoded frame as 16-bit interleaved PCM of the record's
// channels; false when it does not fit or cannot be converted.
bool AppendFrame(const DOMU_CODEC_CONTEXT* c, AudioDecoderState* st, const AVFrame* f, DOMU_PCM_RECORD* out,
                 uint32_t capacity, uint32_t* written) {
  if (f->nb_samples <= 0) return true;
  // Worked out in 64 bits so that the capacity check below cannot wrap. 1152 samples in stereo
  // need 4608 bytes.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(f->nb_samples)} * c->dwChannels * 2;
  if (*written + bytes > capacity) {
    mediaUtilLog("Audio decoder %u: %llu bytes of PCM do not fit into %u", c->dwCodecId,
                 static_cast<unsigned long long>(*written + bytes), capacity);
    return false;
  }
  uint8_t* dst = out->lpData + *written;
  // Packed 16-bit samples with the right channel count already have the output layout, all in the
  // first plane, so no converter is needed.
  if (f->format == AV_SAMPLE_FMT_S16 && static_cast<uint32_t>(f->ch_layout.nb_channels) == c->dwChannels) {
    std::memcpy(dst, f->data[0], bytes);
  } else {
    // The converter is kept between frames and rebuilt when format, rate or layout changes. It
    // converts format and channels only: the rate is the same on both sides, so the sample count
    // stays the same.
    if (!st->swr || st->swrFormat != f->format || st->swrRate != f->sample_rate ||
        av_channel_layout_compare(&st->swrLayout, &f->ch_layout) != 0) {
      swr_free(&st->swr);
      AVChannelLayout outLayout;
      av_channel_layout_default(&outLayout, static_cast<int>(c->dwChannels));
      // The call does not change the layouts it is given.
      const int ret = swr_alloc_set_opts2(&st->swr, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate,
                                          const_cast<AVChannelLayout*>(&f->ch_layout),
                                          static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&outLayout);
      if (ret < 0 || swr_init(st->swr) < 0) {
        swr_free(&st->swr);
        return false;
      }
      // Recorded only after swr_init has succeeded, so these values describe a working converter.
      st->swrFormat = f->format;
      st->swrRate = f->sample_rate;
      av_channel_layout_uninit(&st->swrLayout);
      if (av_channel_layout_copy(&st->swrLayout, &f->ch_layout) < 0) return false;
    }
    uint8_t* outPlanes[1] = {dst};
    // extended_data lists the planes of planar audio even when there are more of them than data
    // has room for.
    const int got = swr_convert(st->swr, outPlanes, f->nb_samples, const_cast<const uint8_t**>(f->extended_data),
                                f->nb_samples);
    if (got != f->nb_samples) return false;
  }
  *written += static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

// Builds the state in a unique_ptr and hands it to the record as the last step, so a failed open
// leaves lpCodecState null. Close a record before opening it again, because the old pointer is
// overwritten here.
int FFmpegAudioEncoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  if (!UsableAudio(c)) return -1;
  const AVCodecID id = toAVCodecID(c->dwCodecId);
  if (id == AV_CODEC_ID_NONE) return -1;
  const AVCodec* codec = id == AV_CODEC_ID_MP3 ? avcodec_find_encoder_by_name("libmp3lame") : nullptr;
  if (!codec) codec = avcodec_find_encoder(id);
  if (!codec) return -1;

  auto st = std::make_unique<AudioEncoderState>();
  st->codec = avcodec_alloc_context3(codec);
  st->frame = av_frame_alloc();
  st->packet = av_packet_alloc();
  if (!st->codec || !st->frame || !st->packet) return -1;
  AVCodecContext* ctx = st->codec;
  ctx->bit_rate = c->dwBitrate ? c->dwBitrate : (id == AV_CODEC_ID_WMAV2 ? 64000 : 32000);
  ctx->sample_rate = static_cast<int>(c->dwSampleRate);
  ctx->time_base = AVRational{1, ctx->sample_rate};
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(c->dwChannels));
  // Planar 16-bit is preferred for MP3: the converter then only separates the channels and does
  // not change the sample depth.
  if (id == AV_CODEC_ID_MP3 && Supports(codec, AV_SAMPLE_FMT_S16P)) ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  else ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  // Has to be set before avcodec_open2. It puts the stream's configuration into extradata instead
  // of the packets.
  if (id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_WMAV2) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (id == AV_CODEC_ID_AAC) {
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;

  int frameSize = ctx->frame_size;
  // PCM encoders report no frame size of their own. 160 samples are 20 ms at 8000 Hz, or 320 bytes
  // of mono input.
  if (frameSize <= 0 && id == AV_CODEC_ID_PCM_ALAW) frameSize = 160;
  if (frameSize <= 0) return -1;
  st->frameBytes = static_cast<uint32_t>(frameSize) * c->dwChannels * 2;
  AVFrame* f = st->frame;
  f->nb_samples = frameSize;
  f->format = ctx->sample_fmt;
  f->sample_rate = ctx->sample_rate;
  // The buffer's size follows from the sample count, format and layout, so these are set first.
  if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) return -1;
  if (ctx->sample_fmt != AV_SAMPLE_FMT_S16) {
    if (swr_alloc_set_opts2(&st->swr, &ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate, &ctx->ch_layout,
                            AV_SAMPLE_FMT_S16, ctx->sample_rate, 0, nullptr) < 0 ||
        swr_init(st->swr) < 0) {
      return -1;
    }
  }
  // An encoder that holds samples back (AAC, MP3) gets silence until its
  // first packet is out: from then on every frame handed in brings a packet
  // (held in the queue when the encoder gives two at once), so the caller gets
  // one packet per frame from the first frame on.
  if (codec->capabilities & AV_CODEC_CAP_DELAY) {
    // If the first packet appears after the second silent frame, the queue holds one packet before
    // the caller's first frame; each Encode then adds one and takes one. The loop also ends after
    // the maximum number of frames without a packet, which is not an error.
    for (int i = 0; i < kMaxPrimingFrames && st->queue.empty(); ++i) {
      if (!SendFrame(st.get(), nullptr)) return -1;
      DrainPackets(st.get());
    }
  }
  c->dwFrameSize = static_cast<uint32_t>(frameSize);
  c->lpCodecState = st.release();
  return 0;
}

// out->dwSize is the buffer's capacity on entry and the packet's size on success. Exactly
// frameBytes are read from the input, and anything beyond that is ignored.
int FFmpegAudioEncoder_Encode(DOMU_CODEC_CONTEXT* c, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  AudioEncoderState* st = EncoderState(c);
  if (!st || !in || !in->lpData || in->dwLength < st->frameBytes || !out || !out->lpData) return -1;
  if (!SendFrame(st, in->lpData)) return -1;
  DrainPackets(st);
  out->dwFlags = 0;
  // No packet yet: the frame was taken and its samples come out with a later one.
  if (st->queue.empty()) return -1;
  // Taken off the queue before the size check, so a packet that is too large is gone and the next
  // call moves on to the following one.
  std::vector<uint8_t> packet = std::move(st->queue.front());
  st->queue.pop_front();
  if (packet.size() > out->dwSize) {
    mediaUtilLog("Audio encoder %u: packet of %zu bytes does not fit into %u, dropped", c->dwCodecId, packet.size(),
                 out->dwSize);
    return -1;
  }
  std::memcpy(out->lpData, packet.data(), packet.size());
  out->dwSize = static_cast<uint32_t>(packet.size());
  return 0;
}

// Clearing the pointer lets a second Close do nothing, since deleting null has no effect.
int FFmpegAudioEncoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete EncoderState(c);
  c->lpCodecState = nullptr;
  return 0;
}

// Follows the encoder's pattern: the record receives the state only when every step has succeeded.
int FFmpegAudioDecoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  if (!UsableAudio(c)) return -1;
  const AVCodecID id = toAVCodecID(c->dwCodecId);
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
  if (!codec) return -1;
  auto st = std::make_unique<AudioDecoderState>();
  st->codec = avcodec_alloc_context3(codec);
  st->frame = av_frame_alloc();
  st->packet = av_packet_alloc();
  if (!st->codec || !st->frame || !st->packet) return -1;
  AVCodecContext* ctx = st->codec;
  // A-law data carries no header, so the decoder can learn the rate and channel count only from
  // here.
  ctx->sample_rate = static_cast<int>(c->dwSampleRate);
  av_channel_layout_default(&ctx->ch_layout, static_cast<int>(c->dwChannels));
  ctx->thread_count = 1;
  // Must come before avcodec_open2, where the decoder reads extradata. AAC with a rate missing
  // from the table is refused at this point.
  if (id == AV_CODEC_ID_AAC && !SetAacConfig(ctx, c->dwSampleRate, c->dwChannels)) return -1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;
  // Some decoders know their frame size only after the first packet, so usual sizes stand in. For
  // other codecs dwFrameSize stays 0.
  uint32_t frameSize = ctx->frame_size > 0 ? static_cast<uint32_t>(ctx->frame_size) : 0;
  if (frameSize == 0) {
    switch (id) {
      case AV_CODEC_ID_PCM_ALAW: frameSize = 160; break;
      case AV_CODEC_ID_MP3: frameSize = 1152; break;
      case AV_CODEC_ID_AAC: frameSize = 1024; break;
      default: break;
    }
  }
  c->dwFrameSize = frameSize;
  c->lpCodecState = st.release();
  return 0;
}

// out->dwLength is the capacity on entry and the number of bytes written on success. A packet may
// yield several frames, which are appended one after another.
int FFmpegAudioDecoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_PCM_RECORD* out) {
  AudioDecoderState* st = DecoderState(c);
  if (!st || !in || !in->lpData || in->dwSize == 0 || in->dwSize > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
      !out || !out->lpData) {
    return -1;
  }
  const uint32_t capacity = out->dwLength;
  // Allocates padding behind the data, which the decoder may read past the end.
  if (av_new_packet(st->packet, static_cast<int>(in->dwSize)) < 0) return -1;
  std::memcpy(st->packet->data, in->lpData, in->dwSize);
  const int sent = avcodec_send_packet(st->codec, st->packet);
  av_packet_unref(st->packet);
  if (sent < 0) return -1;
  uint32_t written = 0;
  int frames = 0;
  bool failed = false;
  // The loop keeps receiving after a failed append, so no frames of this packet are left over for
  // the next call.
  while (avcodec_receive_frame(st->codec, st->frame) == 0) {
    if (!failed && AppendFrame(c, st, st->frame, out, capacity, &written)) ++frames;
    else failed = true;
    av_frame_unref(st->frame);
  }
  // One frame that does not fit fails the whole packet. A packet that yields no frame is reported
  // the same way.
  if (failed || frames == 0) {
    out->dwLength = 0;
    return -1;
  }
  out->dwLength = written;
  return 0;
}

int FFmpegAudioDecoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete DecoderState(c);
  c->lpCodecState = nullptr;
  return 0;
}
