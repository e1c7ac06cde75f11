// The low-delay audio codec of id 15. No library of the original low-delay
// bitstream is at hand, so libopus serves it in its CELT-only restricted
// low-delay mode: the codec id, the names and the bytes allowed per frame stay,
// the bitstream is Opus. Frames are 10 ms; 32000 and 44100 Hz, which Opus does
// not take, are resampled to 48000 Hz inside the plug-in.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <opus/opus.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "coresdk/libmediautil/CodecPlugins.h"

namespace {

// Longest Opus packet: 120 ms at 48 kHz.
constexpr int kMaxPacketSamples = 5760;

// The rate the codec runs at for a record rate; 0 when not served.
uint32_t CodecRate(uint32_t rate) {
  switch (rate) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000: return rate;
    case 32000:
    case 44100: return 48000;
    default: return 0;
  }
}

struct CeltState {
  OpusEncoder* encoder = nullptr;
  OpusDecoder* decoder = nullptr;
  SwrContext* swr = nullptr;
  uint32_t channels = 0;
  uint32_t rate = 0;        // the record's
  uint32_t codecRate = 0;   // what Opus runs at
  uint32_t frameSize = 0;   // samples per channel at the record's rate
  uint32_t codecFrame = 0;  // samples per channel at the codec's rate
  uint32_t allowance = 0;   // most bytes of one coded frame
  std::vector<int16_t> fifo;  // resampled PCM waiting, interleaved
  std::vector<int16_t> work;  // decoder output before resampling; encoder input copy
  uint64_t decodedCodecSamples = 0;
  uint64_t emittedSamples = 0;

  ~CeltState() {
    if (encoder) opus_encoder_destroy(encoder);
    if (decoder) opus_decoder_destroy(decoder);
    swr_free(&swr);
  }
};

CeltState* State(const DOMU_CODEC_CONTEXT* c) { return c ? static_cast<CeltState*>(c->lpCodecState) : nullptr; }

bool MakeResampler(CeltState* st, uint32_t inRate, uint32_t outRate) {
  AVChannelLayout layout;
  av_channel_layout_default(&layout, static_cast<int>(st->channels));
  const int ret = swr_alloc_set_opts2(&st->swr, &layout, AV_SAMPLE_FMT_S16, static_cast<int>(outRate), &layout,
                                      AV_SAMPLE_FMT_S16, static_cast<int>(inRate), 0, nullptr);
  av_channel_layout_uninit(&layout);
  return ret >= 0 && swr_init(st->swr) >= 0;
}

// Runs PCM through the resampler and appends the result to the FIFO.
bool Resample(CeltState* st, const int16_t* pcm, int samples) {
  const int room = swr_get_out_samples(st->swr, samples);
  if (room < 0) return false;
  const size_t at = st->fifo.size();
  st->fifo.resize(at + size_t(room) * st->channels);
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(st->fifo.data() + at)};
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm)};
  const int got = swr_convert(st->swr, out, room, in, samples);
  if (got < 0) {
    st->fifo.resize(at);
    return false;
  }
  st->fifo.resize(at + size_t(got) * st->channels);
  return true;
}

std::unique_ptr<CeltState> NewState(const DOMU_CODEC_CONTEXT* c) {
  if (c->dwChannels < 1 || c->dwChannels > 2) return nullptr;
  const uint32_t codecRate = CodecRate(c->dwSampleRate);
  if (codecRate == 0) return nullptr;
  auto st = std::make_unique<CeltState>();
  st->channels = c->dwChannels;
  st->rate = c->dwSampleRate;
  st->codecRate = codecRate;
  st->frameSize = c->dwSampleRate / 100;
  st->codecFrame = codecRate / 100;
  return st;
}

}  // namespace

uint32_t celtPacketAllowance(uint32_t channels, uint32_t bitrate, uint32_t sampleRate) {
  if (sampleRate == 0) return 0;
  const uint64_t n = uint64_t{channels} * ((uint64_t{bitrate} * 512 / sampleRate + 4) / 8);
  const uint64_t allowance = 3 * std::max<uint64_t>(n, 8);
  return allowance > 1024 ? 1024 : static_cast<uint32_t>(allowance);
}

int CeltEncoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  std::unique_ptr<CeltState> st = NewState(c);
  if (!st) return -1;
  int err = OPUS_OK;
  st->encoder = opus_encoder_create(static_cast<opus_int32>(st->codecRate), static_cast<int>(st->channels),
                                    OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!st->encoder || err != OPUS_OK) return -1;
  const uint32_t requested = c->dwBitrate;
  const opus_int32 bitrate =
      requested == 0 ? OPUS_AUTO : static_cast<opus_int32>(std::clamp<uint32_t>(requested, 6000, 510000));
  opus_encoder_ctl(st->encoder, OPUS_SET_BITRATE(bitrate));
  st->allowance = celtPacketAllowance(st->channels, c->dwBitrate, st->rate);
  st->work.resize(size_t{st->frameSize} * st->channels);
  if (st->codecRate != st->rate) {
    if (!MakeResampler(st.get(), st->rate, st->codecRate)) return -1;
    // One frame of silence ahead covers the resampler's delay, so every frame
    // handed in makes a whole codec frame.
    st->fifo.assign(size_t{st->codecFrame} * st->channels, 0);
  }
  c->dwFrameSize = st->frameSize;
  c->lpCodecState = st.release();
  return 0;
}

int CeltEncoder_Encode(DOMU_CODEC_CONTEXT* c, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  CeltState* st = State(c);
  if (!st || !st->encoder || !in || !in->lpData || !out || !out->lpData) return -1;
  if (in->dwLength < st->frameSize * st->channels * 2) return -1;
  // Opus reads the PCM as aligned 16-bit samples; the caller's buffer may not be.
  std::memcpy(st->work.data(), in->lpData, size_t{st->frameSize} * st->channels * 2);
  const int16_t* frame = st->work.data();
  if (st->swr) {
    if (!Resample(st, st->work.data(), static_cast<int>(st->frameSize))) return -1;
    if (st->fifo.size() < size_t{st->codecFrame} * st->channels) return -1;
    frame = st->fifo.data();
  }
  const opus_int32 room = static_cast<opus_int32>(std::min(st->allowance, out->dwSize));
  const opus_int32 bytes = opus_encode(st->encoder, frame, static_cast<int>(st->codecFrame), out->lpData, room);
  if (st->swr) st->fifo.erase(st->fifo.begin(), st->fifo.begin() + st->codecFrame * st->channels);
  if (bytes <= 0) return -1;
  out->dwSize = static_cast<uint32_t>(bytes);
  out->dwFlags = 0;
  return 0;
}

int CeltEncoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete State(c);
  c->lpCodecState = nullptr;
  return 0;
}

int CeltDecoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  std::unique_ptr<CeltState> st = NewState(c);
  if (!st) return -1;
  int err = OPUS_OK;
  st->decoder = opus_decoder_create(static_cast<opus_int32>(st->codecRate), static_cast<int>(st->channels), &err);
  if (!st->decoder || err != OPUS_OK) return -1;
  st->work.resize(size_t{kMaxPacketSamples} * st->channels);
  if (st->codecRate != st->rate) {
    if (!MakeResampler(st.get(), st->codecRate, st->rate)) return -1;
    st->fifo.assign(size_t{st->frameSize} * st->channels, 0);
  }
  c->dwFrameSize = st->frameSize;
  c->lpCodecState = st.release();
  return 0;
}

int CeltDecoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_PCM_RECORD* out) {
  CeltState* st = State(c);
  if (!st || !st->decoder || !in || !in->lpData || in->dwSize == 0 || in->dwSize > INT32_MAX || !out ||
      !out->lpData) {
    return -1;
  }
  const int n = opus_decode(st->decoder, in->lpData, static_cast<opus_int32>(in->dwSize), st->work.data(),
                            kMaxPacketSamples, 0);
  if (n <= 0) return -1;
  if (!st->swr) {
    const size_t bytes = size_t(n) * st->channels * 2;
    if (bytes > out->dwLength) return -1;
    std::memcpy(out->lpData, st->work.data(), bytes);
    out->dwLength = static_cast<uint32_t>(bytes);
    return 0;
  }
  // Hand out exactly the samples this packet stands for at the record's rate;
  // the silence put ahead at open covers the resampler's delay. A packet whose
  // samples do not fit is refused before it reaches the resampler, so the
  // next packet comes out at its own length again.
  const uint64_t due = (st->decodedCodecSamples + static_cast<uint64_t>(n)) * st->rate / st->codecRate;
  if ((due - st->emittedSamples) * st->channels * 2 > out->dwLength) return -1;
  if (!Resample(st, st->work.data(), n)) return -1;
  st->decodedCodecSamples += static_cast<uint64_t>(n);
  const size_t samples = std::min<size_t>(due - st->emittedSamples, st->fifo.size() / st->channels);
  const size_t bytes = samples * st->channels * 2;
  std::memcpy(out->lpData, st->fifo.data(), bytes);
  st->fifo.erase(st->fifo.begin(), st->fifo.begin() + static_cast<std::ptrdiff_t>(samples * st->channels));
  st->emittedSamples += samples;
  out->dwLength = static_cast<uint32_t>(bytes);
  return 0;
}

int CeltDecoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete State(c);
  c->lpCodecState = nullptr;
  return 0;
}
