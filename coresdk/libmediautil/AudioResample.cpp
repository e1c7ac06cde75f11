/*
 * Converts interleaved PCM between rates, channel counts and sample formats, handing swresample
 * fixed chunks of input. Convert collects bytes in a FIFO, processes the whole chunks that fit the
 * output and leaves the rest for the next call. Init has to succeed first; until then, and again
 * after Close, Convert returns 0. The DOMU_ functions keep resamplers in the global manager under
 * an integer id, and one mutex per object lets a thread destroy a resampler while another is
 * converting.
 */
#include "coresdk/libmediautil/AudioResample.h"

#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

constexpr int kMaxChannels = 8;
// Also keeps the chunk size above zero: 1000 / 50 is 20 samples, so the loop in Convert moves
// forward with each chunk.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;

AVSampleFormat SampleFormat(int bits) {
  switch (bits) {
    case 8: return AV_SAMPLE_FMT_U8;
    case 16: return AV_SAMPLE_FMT_S16;
    // 32 bits mean float, not integer; 24 bits have no match and are refused.
    case 32: return AV_SAMPLE_FMT_FLT;
    default: return AV_SAMPLE_FMT_NONE;
  }
}

}  // namespace

CAudioResample::~CAudioResample() { Close(); }

bool CAudioResample::Init(int outChannels, int inChannels, int outRate, int inRate, int outBits, int inBits) {
  const AVSampleFormat outFormat = SampleFormat(outBits);
  const AVSampleFormat inFormat = SampleFormat(inBits);
  if (outFormat == AV_SAMPLE_FMT_NONE || inFormat == AV_SAMPLE_FMT_NONE) return false;
  if (outChannels < 1 || outChannels > kMaxChannels || inChannels < 1 || inChannels > kMaxChannels) return false;
  if (outRate < kMinRate || outRate > kMaxRate || inRate < kMinRate || inRate > kMaxRate) return false;

  std::lock_guard<std::mutex> lock(mutex_);
  AVChannelLayout outLayout;
  AVChannelLayout inLayout;
  av_channel_layout_default(&outLayout, outChannels);
  av_channel_layout_default(&inLayout, inChannels);
  SwrContext* swr = nullptr;
  const int ret = swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate, 0, nullptr);
  // The context holds its own copies of the layouts, so these can go whether or not the allocation
  // succeeded.
  av_channel_layout_uninit(&outLayout);
  av_channel_layout_uninit(&inLayout);
  if (ret < 0 || !swr) return false;
  if (swr_init(swr) < 0) {
    swr_free(&swr);
    return false;
  }
  // Stored only after swr_init has succeeded, so Convert finds either no context or a usable one.
  swr_ = swr;
  chunk_ = inRate / 50;
  outSampleBytes_ = av_get_bytes_per_sample(outFormat);
  inSampleBytes_ = av_get_bytes_per_sample(inFormat);
  outChannels_ = outChannels;
  inChannels_ = inChannels;
  inRate_ = inRate;
  outRate_ = outRate;
  fifo_.reserve(4096);
  return true;
}

// Input is taken in first and converted afterwards, so a call without input still drains chunks
// that found no room earlier.
int32_t CAudioResample::Convert(uint8_t* output, uint32_t outputCapacity, const uint8_t* input,
                                uint32_t inputLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!swr_ || !output || (inputLength && !input)) return 0;
  // New input is dropped as a whole, not cut, which keeps the buffered samples aligned. Chunks
  // already waiting are still converted below.
  if (fifo_.size() + inputLength > kFifoCap) {
    mediaUtilLog("Audio resampler buffer full (%zu bytes waiting), %u bytes dropped", fifo_.size(), inputLength);
  } else if (inputLength) {
    fifo_.insert(fifo_.end(), input, input + inputLength);
  }

  // For 44.1 kHz stereo at 16 bits: 882 x 2 x 2 = 3528 bytes.
  const size_t chunkBytes = static_cast<size_t>(chunk_) * inChannels_ * inSampleBytes_;
  const size_t outFrameBytes = static_cast<size_t>(outChannels_) * outSampleBytes_;
  size_t used = 0;
  size_t produced = 0;
  int32_t result = 0;
  bool failed = false;
  while (fifo_.size() - used >= chunkBytes) {
    const int64_t delay = swr_get_delay(swr_, inRate_);
    // Upper bound for this chunk, counting samples still held in the filter. From 44100 to 16000
    // Hz with 16 samples held, (16 + 882) x 16000 / 44100 = 325.8 becomes 326.
    const int64_t outSamples = av_rescale_rnd(delay + chunk_, outRate_, inRate_, AV_ROUND_UP);
    // Tested before the chunk is consumed, so without room it stays in the FIFO for a later call.
    if (outSamples <= 0 || produced + static_cast<size_t>(outSamples) * outFrameBytes > outputCapacity) break;
    uint8_t* out = output + produced;
    const uint8_t* in = fifo_.data() + used;
    const int n = swr_convert(swr_, &out, static_cast<int>(outSamples), &in, chunk_);
    if (n < 0) {
      failed = true;
      // The failing chunk is consumed too, or the next call would meet it again. The call then
      // returns 0, even if earlier chunks were written.
      used += chunkBytes;
      break;
    }
    produced += static_cast<size_t>(n) * outFrameBytes;
    used += chunkBytes;
  }
  // Erasing once after the loop avoids moving the remaining bytes for each chunk.
  fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(used));
  result = failed ? 0 : static_cast<int32_t>(produced);
  return result;
}

void CAudioResample::Close() {
  // Waits for a running Convert to finish before the context is freed. A second Close, such as the
  // one from the destructor, finds nothing left to free.
  std::lock_guard<std::mutex> lock(mutex_);
  if (swr_) swr_free(&swr_);
  swr_ = nullptr;
  // Swapping with an empty vector gives the memory back, which clear would not do.
  std::vector<uint8_t>().swap(fifo_);
}

int32_t DOMU_CreateAudioResample(int outChannels, int inChannels, int outRate, int inRate, int outBits, int inBits) {
  auto resampler = std::make_shared<CAudioResample>();
  if (!resampler->Init(outChannels, inChannels, outRate, inRate, outBits, inBits)) return -1;
  return CGlobalManager::Instance().AddObject(GLOBAL_OBJECT_RESAMPLER, resampler);
}

int32_t DOMU_AudioResample(int32_t id, uint8_t* output, uint32_t outputCapacity, const uint8_t* input,
                           uint32_t inputLength) {
  auto object = CGlobalManager::Instance().FindObject(id, GLOBAL_OBJECT_RESAMPLER);
  if (!object) return 0;
  // The cast relies on the type passed to FindObject, which restricts the lookup to resamplers.
  return static_cast<CAudioResample*>(object.get())->Convert(output, outputCapacity, input, inputLength);
}

void DOMU_DestroyAudioResample(int32_t id) {
  auto object = CGlobalManager::Instance().FindObject(id, GLOBAL_OBJECT_RESAMPLER);
  if (!object) return;
  // Removed first, so new calls no longer find the id; a call that already holds the object is
  // dealt with by the lock in Close.
  CGlobalManager::Instance().RemoveObject(id);
  object->Close();
}
