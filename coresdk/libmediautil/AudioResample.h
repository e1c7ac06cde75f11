// PCM resampler in fixed 20 ms input chunks over swresample.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "coresdk/libmediautil/GlobalManager.h"

struct SwrContext;

class CAudioResample : public CGlobalObject {
 public:
  CAudioResample() = default;
  ~CAudioResample() override;

  // Bits 8 (unsigned), 16 (signed) or 32 (float), interleaved.
  bool Init(int outChannels, int inChannels, int outRate, int inRate, int outBits, int inBits);
  // Appends the converted samples of every whole chunk to output, never past
  // outputCapacity; the rest stays buffered. Bytes written, 0 on an error.
  int32_t Convert(uint8_t* output, uint32_t outputCapacity, const uint8_t* input, uint32_t inputLength);
  void Close() override;

  // Most input kept waiting for output room.
  static constexpr size_t kFifoCap = 4 << 20;

 private:
  std::mutex mutex_;
  SwrContext* swr_ = nullptr;
  int chunk_ = 0;  // input samples per channel in one chunk (20 ms)
  int outSampleBytes_ = 0;
  int inSampleBytes_ = 0;
  int outChannels_ = 0;
  int inChannels_ = 0;
  int inRate_ = 0;
  int outRate_ = 0;
  std::vector<uint8_t> fifo_;
};
