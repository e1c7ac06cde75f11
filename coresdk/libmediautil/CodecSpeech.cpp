// Speech codecs: G.729 over bcg729 and AMR-WB over vo-amrwbenc (encoder) and
// opencore-amrwb (decoder).
#include <cstring>
#include <memory>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
}

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

// At 8000 Hz, 80 samples are 10 ms of speech; coded into 10 bytes, that is 8 kbit/s.
constexpr uint32_t kG729FrameSamples = 80;
constexpr uint32_t kG729FrameBytes = 10;
constexpr uint32_t kAmrwbFrameSamples = 320;
// Longest AMR-WB storage frame: header byte and 477 bits (mode 8).
constexpr uint32_t kAmrwbMaxFrameBytes = 1 + (477 + 7) / 8;
// Bits of the speech modes 0 to 8.
constexpr uint32_t kAmrwbModeBits[9] = {132, 177, 253, 285, 317, 365, 397, 461, 477};

// The four state structs own their codec handle and close it only if it was obtained. An open that
// fails halfway can therefore just return, and the unique_ptr cleans up.
struct G729EncoderState {
  bcg729EncoderChannelContextStruct* channel = nullptr;
  ~G729EncoderState() {
    if (channel) closeBcg729EncoderChannel(channel);
  }
};

struct G729DecoderState {
  bcg729DecoderChannelContextStruct* channel = nullptr;
  ~G729DecoderState() {
    if (channel) closeBcg729DecoderChannel(channel);
  }
};

struct AmrwbEncoderState {
  void* encoder = nullptr;
  int mode = 0;
  ~AmrwbEncoderState() {
    if (encoder) E_IF_exit(encoder);
  }
};

struct AmrwbDecoderState {
  void* decoder = nullptr;
  ~AmrwbDecoderState() {
    if (decoder) D_IF_exit(decoder);
  }
};

// The cast is unchecked: T has to be the type that the matching open stored in lpCodecState.
template <typename T>
T* State(const DOMU_CODEC_CONTEXT* c) {
  return c ? static_cast<T*>(c->lpCodecState) : nullptr;
}

// Clearing the pointer after the delete makes a second close harmless, and a context whose open
// failed can be closed too, since deleting null does nothing.
template <typename T>
int CloseState(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete State<T>(c);
  c->lpCodecState = nullptr;
  return 0;
}

}  // namespace

// --- G.729 (8000 Hz mono only: the codec knows nothing else)

int G729Encoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  // Cleared before the checks, so that after a failed open the encode call finds no state and
  // returns -1. A context that is still open must be closed first, because its old pointer is
  // dropped here without being deleted.
  c->lpCodecState = nullptr;
  if (c->dwSampleRate != 8000 || c->dwChannels != 1) return -1;
  auto st = std::make_unique<G729EncoderState>();
  // The 0 turns voice activity detection off, so silence is coded as ordinary 10-byte frames and
  // not as shorter comfort noise frames.
  st->channel = initBcg729EncoderChannel(0);
  if (!st->channel) return -1;
  c->dwFrameSize = kG729FrameSamples;
  c->lpCodecState = st.release();
  return 0;
}

// Codes one frame per call: at least 160 bytes of PCM are needed, and samples after the first 80
// are ignored. The caller has to split longer input.
int G729Encoder_Encode(DOMU_CODEC_CONTEXT* c, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  auto* st = State<G729EncoderState>(c);
  if (!st || !in || !in->lpData || in->dwLength < kG729FrameSamples * 2 || !out || !out->lpData ||
      out->dwSize < kG729FrameBytes) {
    return -1;
  }
  int16_t pcm[kG729FrameSamples];
  // The record holds a byte pointer with no promised alignment, so the samples are copied into a
  // real int16_t array before the codec reads them.
  std::memcpy(pcm, in->lpData, sizeof(pcm));
  uint8_t bits[kG729FrameBytes] = {};
  uint8_t length = 0;
  bcg729Encoder(st->channel, pcm, bits, &length);
  if (length == 0 || length > kG729FrameBytes) return -1;
  std::memcpy(out->lpData, bits, length);
  out->dwSize = length;
  out->dwFlags = 0;
  return 0;
}

int G729Encoder_Close(DOMU_CODEC_CONTEXT* c) { return CloseState<G729EncoderState>(c); }

int G729Decoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  if (c->dwSampleRate != 8000 || c->dwChannels != 1) return -1;
  auto st = std::make_unique<G729DecoderState>();
  st->channel = initBcg729DecoderChannel();
  if (!st->channel) return -1;
  c->dwFrameSize = kG729FrameSamples;
  c->lpCodecState = st.release();
  return 0;
}

// The input is a run of 10-byte frames (a trailing part frame is left out).
int G729Decoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_PCM_RECORD* out) {
  auto* st = State<G729DecoderState>(c);
  if (!st || !in || !in->lpData || !out || !out->lpData) return -1;
  const uint32_t frames = in->dwSize / kG729FrameBytes;
  if (frames == 0) return -1;
  // Computed in 64 bits because the frame count times 160 can exceed 32 bits. For example, 25
  // input bytes make 2 frames and need 320 bytes of output. Once the result has passed the check
  // against dwLength, narrowing it below loses nothing.
  const uint64_t bytes = uint64_t{frames} * kG729FrameSamples * 2;
  if (bytes > out->dwLength) {
    mediaUtilLog("G.729 decoder: %u frames need %llu bytes, %u offered", frames,
                 static_cast<unsigned long long>(bytes), out->dwLength);
    return -1;
  }
  int16_t pcm[kG729FrameSamples];
  for (uint32_t i = 0; i < frames; ++i) {
    // The three zeros say that the frame is not erased, not a silence descriptor and not an RFC
    // 3389 payload. The channel carries its history from one frame to the next, so frames must be
    // decoded in stream order.
    bcg729Decoder(st->channel, in->lpData + size_t{i} * kG729FrameBytes, kG729FrameBytes, 0, 0, 0, pcm);
    std::memcpy(out->lpData + size_t{i} * sizeof(pcm), pcm, sizeof(pcm));
  }
  out->dwLength = static_cast<uint32_t>(bytes);
  return 0;
}

int G729Decoder_Close(DOMU_CODEC_CONTEXT* c) { return CloseState<G729DecoderState>(c); }

// --- AMR-WB

int amrwbModeForBitrate(uint32_t bitrate) {
  // Upper limits of modes 0 to 7 in bit/s. The first limit not below the request wins, so the rate
  // is rounded up to a codec rate: 16000 gives mode 5 (18250), 0 gives mode 0, and anything above
  // 23050 gives mode 8.
  static constexpr uint32_t kUpTo[8] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050};
  for (int mode = 0; mode < 8; ++mode) {
    if (bitrate <= kUpTo[mode]) return mode;
  }
  return 8;
}

int AMRWBEncoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  if (c->dwSampleRate != 16000 || c->dwBitsPerSample != 16 || c->dwChannels != 1) return -1;
  auto st = std::make_unique<AmrwbEncoderState>();
  st->encoder = E_IF_init();
  if (!st->encoder) return -1;
  // The mode is fixed here; changing dwBitrate later has no effect on an open encoder.
  st->mode = amrwbModeForBitrate(c->dwBitrate);
  c->dwFrameSize = kAmrwbFrameSamples;
  c->lpCodecState = st.release();
  return 0;
}

// Codes every whole 320-sample frame of the input, each with its header byte,
// without discontinuous transmission.
int AMRWBEncoder_Encode(DOMU_CODEC_CONTEXT* c, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  auto* st = State<AmrwbEncoderState>(c);
  if (!st || !in || !in->lpData || !out || !out->lpData) return -1;
  // A frame is 640 bytes of PCM. With 1300 bytes, 2 frames are coded and the last 20 bytes are
  // neither coded nor kept for the next call.
  const uint32_t frames = in->dwLength / (kAmrwbFrameSamples * 2);
  if (frames == 0) return -1;
  const uint32_t capacity = out->dwSize;
  uint32_t written = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    int16_t pcm[kAmrwbFrameSamples];
    std::memcpy(pcm, in->lpData + size_t{i} * sizeof(pcm), sizeof(pcm));
    uint8_t frame[64];
    const int bytes = E_IF_encode(st->encoder, st->mode, pcm, frame, 0);
    // Stopping early keeps the frames already written, and the call still returns 0 if there is at
    // least one.
    if (bytes <= 0 || static_cast<uint32_t>(bytes) > sizeof(frame)) break;
    // written never exceeds capacity, so the subtraction cannot wrap.
    if (static_cast<uint32_t>(bytes) > capacity - written) {
      mediaUtilLog("AMR-WB frame of %d bytes does not fit, %u of %u bytes used", bytes, written, capacity);
      break;
    }
    std::memcpy(out->lpData + written, frame, static_cast<size_t>(bytes));
    written += static_cast<uint32_t>(bytes);
  }
  if (written == 0) return -1;
  out->dwSize = written;
  out->dwFlags = 0;
  return 0;
}

int AMRWBEncoder_Close(DOMU_CODEC_CONTEXT* c) { return CloseState<AmrwbEncoderState>(c); }

int AMRWBDecoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  auto st = std::make_unique<AmrwbDecoderState>();
  st->decoder = D_IF_init();
  if (!st->decoder) return -1;
  c->dwFrameSize = kAmrwbFrameSamples;
  c->lpCodecState = st.release();
  return 0;
}

// One storage-format frame of a speech mode (0 to 8) in, 320 samples out.
int AMRWBDecoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_PCM_RECORD* out) {
  auto* st = State<AmrwbDecoderState>(c);
  if (!st || !in || !in->lpData || in->dwSize == 0 || !out || !out->lpData) return -1;
  if (out->dwLength < kAmrwbFrameSamples * 2) return -1;
  // Bits 3 to 6 of the header byte hold the frame type. A header of 0x44 gives 8, which needs 1 +
  // 60 = 61 bytes; type 0 needs 1 + 17 = 18. Types 9 to 15 carry no speech mode and are refused,
  // which also keeps the table index in range.
  const uint32_t type = (in->lpData[0] >> 3) & 0x0F;
  if (type > 8) return -1;
  const uint32_t need = 1 + (kAmrwbModeBits[type] + 7) / 8;
  if (in->dwSize < need) return -1;
  // The decoder reads as many bytes as the mode has; hand it exactly those.
  uint8_t frame[kAmrwbMaxFrameBytes + 3] = {};
  std::memcpy(frame, in->lpData, need);
  int16_t pcm[kAmrwbFrameSamples];
  D_IF_decode(st->decoder, frame, pcm, _good_frame);
  std::memcpy(out->lpData, pcm, sizeof(pcm));
  out->dwLength = sizeof(pcm);
  return 0;
}

int AMRWBDecoder_Close(DOMU_CODEC_CONTEXT* c) { return CloseState<AmrwbDecoderState>(c); }
