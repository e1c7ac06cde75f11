/*
 * Keeps open codec contexts behind integer handles and passes each encode, decode, control and
 * close call to the plug-in functions stored with the handle. An open entry checks its arguments,
 * fills a record, opens the plug-in and only then registers the context. Process calls look the
 * handle up under the registry's mutex, drop it, and work under the context's own mutex, so a slow
 * codec holds up only its own handle. Audio encoding gathers PCM into whole frames, and H.264
 * encoding repeats cached parameter sets before key frames. Closing first takes the node out of
 * the registry, then closes the plug-in.
 */
#include "coresdk/libmediautil/CodecContext.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <list>

#include "coresdk/media/H264Utils.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

struct ContextRegistry {
  std::mutex mutex;
  // Only counts up, so a closed handle never comes to name another context; 0 and -1 are never
  // given out.
  int32_t nextHandle = 1;
  std::list<CodecContextNode> nodes;  // newest first
};

// Built on first use, so it is ready whichever static initialiser or thread asks first.
ContextRegistry& Registry() {
  static ContextRegistry registry;
  return registry;
}

// Atomic because the video encoder's open entry reads it without holding the registry's mutex.
std::atomic<uint32_t> g_initFlags{0};

constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxSampleRate = 384000;

bool UsableSize(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width <= MEDIA_MAX_PICTURE_DIMENSION && height <= MEDIA_MAX_PICTURE_DIMENSION;
}

// Outer bounds only; a plug-in may accept less, as the Celt one does with its one or two channels.
bool UsableAudio(uint32_t channels, uint32_t rate, uint32_t bits) {
  return channels > 0 && channels <= kMaxChannels && rate > 0 && rate <= kMaxSampleRate && bits >= 8 && bits <= 32;
}

// The kind picks the function set. A set without an open function counts as a failed open, so no
// handle is given out for it.
int CallOpen(uint32_t kind, const DOMU_CODEC_FUNCS& f, DOMU_CODEC_CONTEXT* record) {
  switch (kind) {
    case DOMU_CODEC_AUDIO_ENCODER: return f.audioEncoder.open ? f.audioEncoder.open(record) : -1;
    case DOMU_CODEC_AUDIO_DECODER: return f.audioDecoder.open ? f.audioDecoder.open(record) : -1;
    case DOMU_CODEC_VIDEO_ENCODER: return f.videoEncoder.open ? f.videoEncoder.open(record) : -1;
    case DOMU_CODEC_VIDEO_DECODER: return f.videoDecoder.open ? f.videoDecoder.open(record) : -1;
    default: return -1;
  }
}

// A missing close function is skipped, and the result of a present one is ignored.
void CallClose(uint32_t kind, const DOMU_CODEC_FUNCS& f, DOMU_CODEC_CONTEXT* record) {
  DOMU_CodecCloseFunc close = nullptr;
  switch (kind) {
    case DOMU_CODEC_AUDIO_ENCODER: close = f.audioEncoder.close; break;
    case DOMU_CODEC_AUDIO_DECODER: close = f.audioDecoder.close; break;
    case DOMU_CODEC_VIDEO_ENCODER: close = f.videoEncoder.close; break;
    case DOMU_CODEC_VIDEO_DECODER: close = f.videoDecoder.close; break;
    default: break;
  }
  if (close) close(record);
}

// Closes the plug-in of a removed node, waiting for a call in progress.
void CloseNode(const CodecContextNode& node) {
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  // Set and tested under the context's mutex, so the plug-in is closed at most once.
  if (ctx.closed) return;
  CallClose(node.kind, node.funcs, &ctx.record);
  ctx.closed = true;
  // Swapping with an empty vector gives the memory back, which clear() would not. A thread that
  // found the node earlier may keep the context itself alive for longer.
  std::vector<uint8_t>().swap(ctx.audioFifo);
  std::vector<uint8_t>().swap(ctx.sps);
  std::vector<uint8_t>().swap(ctx.pps);
  std::vector<uint8_t>().swap(ctx.prefix);
}

// The plug-in is opened before the context gets a handle, so no other thread can reach a
// half-opened record and a failed open uses up no handle.
int32_t Open(uint32_t kind, uint32_t codecId, const std::shared_ptr<CMediaCodecContext>& ctx) {
  DOMU_CODEC_ENTRY entry;
  if (!findCodec(kind, codecId, &entry)) return -1;
  if (CallOpen(kind, entry.funcs, &ctx->record) != 0) return -1;
  const int32_t handle = addCodecContext(kind, ctx, entry.funcs);
  if (handle < 0) {
    // The plug-in is already open but no node refers to it, so this is the last chance to free its
    // state.
    CallClose(kind, entry.funcs, &ctx->record);
    return -1;
  }
  return handle;
}

int32_t CloseHandle(int32_t handle) {
  if (handle == -1) return 1;  // -1 is never a context; it would remove every node
  // The nodes have left the registry and its mutex is free again by now, so waiting for a running
  // encode does not block calls on other handles.
  for (const CodecContextNode& node : removeCodecContext(handle)) CloseNode(node);
  return 1;
}

// Caches the first SPS and PPS of an H.264 encoder and puts both in front of
// a later IDR packet that lacks them.
void HandleParameterSets(CMediaCodecContext& ctx, DOMU_FRAME_RECORD* out, uint32_t capacity) {
  const uint8_t* data = out->lpData;
  const size_t len = out->dwSize;
  uint8_t unit[DOMU_PARAMETER_SET_MAX];
  size_t unitLen = 0;
  const bool hasSps = h264ContainsNalType(H264_NAL_SPS, data, len);
  const bool hasPps = h264ContainsNalType(H264_NAL_PPS, data, len);
  // The empty() test keeps the first set: a later SPS does not replace it. Units are stored
  // without their start code, which is why the total below adds 4 for each.
  if (hasSps && ctx.sps.empty() && h264ExtractNalUnit(H264_NAL_SPS, data, len, unit, sizeof(unit), &unitLen)) {
    ctx.sps.assign(unit, unit + unitLen);
  }
  if (hasPps && ctx.pps.empty() && h264ExtractNalUnit(H264_NAL_PPS, data, len, unit, sizeof(unit), &unitLen)) {
    ctx.pps.assign(unit, unit + unitLen);
  }
  if (hasSps || hasPps || ctx.sps.empty() || ctx.pps.empty() || !h264ContainsNalType(H264_NAL_IDR, data, len)) return;

  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  const size_t total = 4 + ctx.sps.size() + 4 + ctx.pps.size() + len;
  // With SPS and PPS of 5 bytes each and a packet of 10, the total is 4 + 5 + 4 + 5 + 10 = 28. At
  // a capacity of 27 the packet goes out as the plug-in wrote it.
  if (total > capacity) return;
  // Put together in a separate buffer because data points into the output buffer: writing the sets
  // there first would overwrite the packet before it is moved.
  ctx.prefix.resize(total);
  uint8_t* p = ctx.prefix.data();
  std::memcpy(p, kStartCode, 4);
  p += 4;
  std::memcpy(p, ctx.sps.data(), ctx.sps.size());
  p += ctx.sps.size();
  std::memcpy(p, kStartCode, 4);
  p += 4;
  std::memcpy(p, ctx.pps.data(), ctx.pps.size());
  p += ctx.pps.size();
  std::memcpy(p, data, len);
  std::memcpy(out->lpData, ctx.prefix.data(), total);
  out->dwSize = static_cast<uint32_t>(total);
  out->dwFlags |= DOMU_FRAME_FLAG_KEY;
}

// Stops a handle of one kind from being run with another kind's functions. The node may be filled
// in even when the answer is false.
bool FindOfKind(int32_t handle, uint32_t kind, CodecContextNode* node) {
  return findCodecContext(handle, node) && node->kind == kind;
}

}  // namespace

CMediaCodecContext::CMediaCodecContext() {
  // Zeroed so that fields an open entry does not set, such as the bitrate of a decoder, reach the
  // plug-in as 0 and the state pointer starts as null.
  std::memset(&record, 0, sizeof(record));
  record.dwSize = sizeof(DOMU_CODEC_CONTEXT);
}

namespace {

// Inserts a node at the head of the list; the registry's mutex is held.
void pushCodecContext(ContextRegistry& reg, CodecContextNode node) { reg.nodes.push_front(std::move(node)); }

}  // namespace

int32_t addCodecContext(uint32_t kind, std::shared_ptr<CMediaCodecContext> context, const DOMU_CODEC_FUNCS& funcs) {
  ContextRegistry& reg = Registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // Stops before the counter would overflow; the last handle given out is 2147483646.
  if (reg.nextHandle == std::numeric_limits<int32_t>::max()) return -1;
  const int32_t handle = reg.nextHandle++;
  pushCodecContext(reg, CodecContextNode{handle, kind, std::move(context), funcs});
  return handle;
}

bool findCodecContext(int32_t handle, CodecContextNode* node) {
  ContextRegistry& reg = Registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (const CodecContextNode& n : reg.nodes) {
    if (n.handle == handle) {
      // Hands out a copy whose shared pointer keeps the context alive after the mutex is dropped,
      // even if another thread removes the node meanwhile.
      if (node) *node = n;
      return true;
    }
  }
  return false;
}

// Only unlinks the nodes. Closing the plug-ins is left to the caller, since that can wait on a
// context's mutex and must not happen under the registry's.
std::vector<CodecContextNode> removeCodecContext(int32_t handle) {
  std::vector<CodecContextNode> removed;
  ContextRegistry& reg = Registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  for (auto it = reg.nodes.begin(); it != reg.nodes.end();) {
    if (handle == -1 || it->handle == handle) {
      removed.push_back(std::move(*it));
      it = reg.nodes.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void closeAllCodecContexts() {
  for (const CodecContextNode& node : removeCodecContext(-1)) CloseNode(node);
}

// Affects contexts opened afterwards; those already open keep the flags they were given.
void setCodecContextInitFlags(uint32_t flags) { g_initFlags.store(flags); }

// Keeps a GOP from 1 to four seconds of frames, unless it equals the width; anything else becomes
// four seconds. At 8 frames per second the limit is 32: 25 stays, 0 and 40 become 32, and 16 with
// a width of 16 becomes 32.
uint32_t videoEncoderGop(uint32_t gop, uint32_t frameRate, uint32_t width) {
  // Computed in 64 bits so that a huge frame rate cannot wrap round; the result is capped on
  // return.
  const uint64_t fallback = uint64_t{4} * frameRate;
  if (gop >= 1 && gop <= fallback && gop != width) return gop;
  return static_cast<uint32_t>(std::min<uint64_t>(fallback, UINT32_MAX));
}

int32_t codecContextControl(uint32_t code, void* buffer, int32_t handle) {
  CodecContextNode node;
  // The handle is checked before the code, so an unknown code on a bad handle answers bad
  // argument, not unsupported.
  if (!findCodecContext(handle, &node)) return DOMU_ERR_BAD_ARGUMENT;
  if (!buffer) return DOMU_ERR_BAD_ARGUMENT;
  auto* value = static_cast<uint32_t*>(buffer);
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  DOMU_CODEC_CONTEXT& r = ctx.record;
  switch (code) {
    case DOMU_CONTROL_GET_DECODED_WIDTH: *value = r.dwDecodedWidth; break;
    case DOMU_CONTROL_GET_DECODED_HEIGHT: *value = r.dwDecodedHeight; break;
    case DOMU_CONTROL_GET_WIDTH: *value = r.dwWidth; break;
    case DOMU_CONTROL_GET_HEIGHT: *value = r.dwHeight; break;
    case DOMU_CONTROL_SET_WIDTH:
    case DOMU_CONTROL_SET_HEIGHT:
      if (*value == 0 || *value > MEDIA_MAX_PICTURE_DIMENSION) return DOMU_ERR_BAD_ARGUMENT;
      if (code == DOMU_CONTROL_SET_WIDTH) r.dwWidth = *value;
      else r.dwHeight = *value;
      // Only the record changes here; the plug-in finds the new size and this mark in the record
      // at its next call.
      r.dwSizeChanged = 1;
      break;
    default: return DOMU_ERR_NOT_SUPPORTED;
  }
  return DOMU_OK;
}

// --- open entries

int32_t DOMU_VideoEncoderOpen(uint32_t codecId, uint32_t frameRate, uint32_t width, uint32_t height,
                              uint32_t pixelFormat, uint32_t bitrate, uint32_t quality, uint32_t preset,
                              uint32_t gop) {
  // A frame rate of 1 to 1000 also keeps the fallback GOP between 4 and 4000, never 0.
  if (!UsableSize(width, height) || frameRate == 0 || frameRate > 1000) return -1;
  auto ctx = std::make_shared<CMediaCodecContext>();
  DOMU_CODEC_CONTEXT& r = ctx->record;
  r.dwCodecId = codecId;
  r.dwWidth = width;
  r.dwHeight = height;
  r.dwFrameRate = frameRate;
  r.dwGop = videoEncoderGop(gop, frameRate, width);
  r.dwPixelFormat = pixelFormat;
  r.dwBitrate = bitrate;
  r.dwQuality = quality;
  r.dwPreset = preset;
  if (g_initFlags.load() & DOMU_INIT_FAST_ENCODER) r.dwFlags |= DOMU_CONTEXT_FLAG_FAST;
  return Open(DOMU_CODEC_VIDEO_ENCODER, codecId, ctx);
}

// The three unnamed arguments are accepted and ignored; only the codec id and size reach the
// record.
int32_t DOMU_VideoDecoderOpen(uint32_t codecId, uint32_t width, uint32_t height, uint32_t, uint32_t, uint32_t) {
  if (!UsableSize(width, height)) return -1;
  auto ctx = std::make_shared<CMediaCodecContext>();
  ctx->record.dwCodecId = codecId;
  ctx->record.dwWidth = width;
  ctx->record.dwHeight = height;
  return Open(DOMU_CODEC_VIDEO_DECODER, codecId, ctx);
}

// The plug-in's open is expected to fill in dwFrameSize, from which DOMU_AudioEncode cuts its
// frames.
int32_t DOMU_AudioEncoderOpen(uint32_t codecId, uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample,
                              uint32_t bitrate) {
  if (!UsableAudio(channels, sampleRate, bitsPerSample)) return -1;
  auto ctx = std::make_shared<CMediaCodecContext>();
  DOMU_CODEC_CONTEXT& r = ctx->record;
  r.dwCodecId = codecId;
  r.dwChannels = channels;
  r.dwSampleRate = sampleRate;
  r.dwBitsPerSample = bitsPerSample;
  r.dwBitrate = bitrate;
  return Open(DOMU_CODEC_AUDIO_ENCODER, codecId, ctx);
}

int32_t DOMU_AudioDecoderOpen(uint32_t codecId, uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample) {
  if (!UsableAudio(channels, sampleRate, bitsPerSample)) return -1;
  auto ctx = std::make_shared<CMediaCodecContext>();
  DOMU_CODEC_CONTEXT& r = ctx->record;
  r.dwCodecId = codecId;
  r.dwChannels = channels;
  r.dwSampleRate = sampleRate;
  r.dwBitsPerSample = bitsPerSample;
  return Open(DOMU_CODEC_AUDIO_DECODER, codecId, ctx);
}

// --- process entries

int32_t DOMU_VideoEncode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output, uint32_t frameFlags) {
  CodecContextNode node;
  if (!input || !output || !output->lpData || !FindOfKind(handle, DOMU_CODEC_VIDEO_ENCODER, &node)) return 0;
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  // The context may have been closed between the lookup and taking the mutex.
  if (ctx.closed) return 0;
  DOMU_CODEC_CONTEXT& r = ctx.record;
  // The caller's low two bits hold for this one frame: they replace the old ones and are cleared
  // after the call. A frameFlags of 0x43 passes on 0x3.
  r.dwFlags = (r.dwFlags & ~uint32_t{0x3}) | (frameFlags & 0x3);
  // Saved first, as the plug-in overwrites dwSize with the bytes it wrote.
  const uint32_t capacity = output->dwSize;
  const int ret = node.funcs.videoEncoder.encode(&r, input, output);
  r.dwFlags &= ~uint32_t{0x3};
  if (ret != 0 || output->dwSize == 0) return 0;
  if (output->dwSize > capacity) {
    mediaUtilLog("Video encoder %u wrote %u bytes into %u, frame dropped", r.dwCodecId, output->dwSize, capacity);
    output->dwSize = 0;
    return 0;
  }
  // Only H.264 carries parameter sets; other streams may hold a start code by chance.
  if ((frameFlags & DOMU_CONTEXT_FLAG_KEYFRAME) && r.dwCodecId == MEDIA_CODEC_H264) {
    HandleParameterSets(ctx, output, capacity);
  }
  return 1;
}

// The count is optional and written only on success; after a failure it keeps the caller's value.
int32_t DOMU_VideoDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output, uint32_t* count) {
  CodecContextNode node;
  if (!input || !output || !output->lpData || !FindOfKind(handle, DOMU_CODEC_VIDEO_DECODER, &node)) return 0;
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.closed) return 0;
  const uint32_t capacity = output->dwSize;
  if (node.funcs.videoDecoder.decode(&ctx.record, input, output) != 0) return 0;
  if (output->dwSize > capacity) {
    output->dwSize = 0;
    return 0;
  }
  if (count) *count = 1;
  return 1;
}

int32_t DOMU_AudioEncode(int32_t handle, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* outputs, uint32_t* count) {
  CodecContextNode node;
  if (!count) return 0;
  // The count goes both ways: records offered on entry, records filled on return. It is zeroed at
  // once so that each refusal below reports none.
  const uint32_t offered = *count;
  *count = 0;
  if (!input || !outputs || !FindOfKind(handle, DOMU_CODEC_AUDIO_ENCODER, &node)) return 0;
  // An empty input without a buffer is allowed; it fetches frames still waiting in the FIFO.
  if (input->dwLength && !input->lpData) return 0;
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.closed) return 0;
  DOMU_CODEC_CONTEXT& r = ctx.record;

  // Input that does not fit is dropped whole, and frames already waiting are still encoded below.
  if (ctx.audioFifo.size() + input->dwLength > DOMU_AUDIO_FIFO_CAP) {
    mediaUtilLog("Audio encoder FIFO full (%zu bytes waiting), %u bytes dropped", ctx.audioFifo.size(),
                 input->dwLength);
  } else {
    if (ctx.audioFifo.capacity() == 0) ctx.audioFifo.reserve(input->dwLength);
    ctx.audioFifo.insert(ctx.audioFifo.end(), input->lpData, input->lpData + input->dwLength);
  }

  // Bytes of one frame over all channels: 1024 samples x 2 channels x 2 bytes = 4096.
  const uint64_t frameBytes = uint64_t{r.dwFrameSize} * r.dwChannels * 2;
  // A size of 0 would let the loop run without consuming anything, and a frame above the cap could
  // never be gathered.
  if (frameBytes == 0 || frameBytes > DOMU_AUDIO_FIFO_CAP) return 0;
  size_t used = 0;
  uint32_t filled = 0;
  while (ctx.audioFifo.size() - used >= frameBytes && filled < offered) {
    // Points into the FIFO itself, so the FIFO must not change until the loop ends; used marks the
    // progress, and one erase afterwards drops what was read.
    DOMU_PCM_RECORD frame{ctx.audioFifo.data() + used, static_cast<uint32_t>(frameBytes)};
    DOMU_FRAME_RECORD& out = outputs[filled];
    const uint32_t capacity = out.dwSize;
    // The frame is read from the FIFO before the call: a plug-in that fails
    // on it may already have taken it, so it is not handed over again.
    used += frameBytes;
    if (!out.lpData || node.funcs.audioEncoder.encode(&r, &frame, &out) != 0 || out.dwSize > capacity) {
      if (out.dwSize > capacity) out.dwSize = 0;
      // Frames encoded before the failure still count. If the second of three fails, one record is
      // reported and the third frame waits for the next call.
      break;
    }
    ++filled;
  }
  ctx.audioFifo.erase(ctx.audioFifo.begin(), ctx.audioFifo.begin() + static_cast<std::ptrdiff_t>(used));
  *count = filled;
  return filled > 0 ? 1 : 0;
}

// No FIFO here: one packet gives at most one PCM record, whose dwLength holds the capacity on
// entry and the bytes written on return.
int32_t DOMU_AudioDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output, uint32_t* count) {
  CodecContextNode node;
  if (!input || !output || !output->lpData || !FindOfKind(handle, DOMU_CODEC_AUDIO_DECODER, &node)) return 0;
  CMediaCodecContext& ctx = *node.context;
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.closed) return 0;
  const uint32_t capacity = output->dwLength;
  if (node.funcs.audioDecoder.decode(&ctx.record, input, output) != 0) return 0;
  if (output->dwLength > capacity) {
    output->dwLength = 0;
    return 0;
  }
  if (count) *count = 1;
  return 1;
}

// --- close entries

int32_t DOMU_VideoEncoderClose(int32_t handle) { return CloseHandle(handle); }
// The four close entries do the same and do not compare the kind. They answer 1 for an unknown
// handle too, so closing twice does no harm.
int32_t DOMU_VideoDecoderClose(int32_t handle) { return CloseHandle(handle); }
int32_t DOMU_AudioEncoderClose(int32_t handle) { return CloseHandle(handle); }
int32_t DOMU_AudioDecoderClose(int32_t handle) { return CloseHandle(handle); }
