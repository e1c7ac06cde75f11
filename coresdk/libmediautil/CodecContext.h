// Open encoder and decoder contexts and their registry of handles.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "coresdk/libmediautil/CodecRegistry.h"
#include "coresdk/libmediautil/MediaUtil.h"

class CMediaCodecContext {
 public:
  CMediaCodecContext();
  virtual ~CMediaCodecContext() = default;

  std::mutex mutex;    // held during every plug-in call on this context
  bool closed = false;  // set by the close entry; later calls do nothing

  // Audio encoders: PCM waiting to make a whole frame.
  std::vector<uint8_t> audioFifo;
  // Video encoders (H.264): first parameter sets seen, and the key-frame prefix.
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> prefix;

  DOMU_CODEC_CONTEXT record;
};

// Most PCM an audio encoder context keeps waiting for output records.
constexpr size_t DOMU_AUDIO_FIFO_CAP = 1 << 20;
// Longest parameter set that is cached.
constexpr size_t DOMU_PARAMETER_SET_MAX = 1024;

struct CodecContextNode {
  int32_t handle;
  uint32_t kind;
  std::shared_ptr<CMediaCodecContext> context;
  DOMU_CODEC_FUNCS funcs;
};

// Registers a context; its handle, or -1 when no handle is left.
int32_t addCodecContext(uint32_t kind, std::shared_ptr<CMediaCodecContext> context, const DOMU_CODEC_FUNCS& funcs);
// The node of a handle; false when it is not registered.
bool findCodecContext(int32_t handle, CodecContextNode* node);
// Removes the nodes of a handle (every node for -1) and returns them.
std::vector<CodecContextNode> removeCodecContext(int32_t handle);

// Closes the plug-ins of every open context and forgets all handles.
void closeAllCodecContexts();

// Control codes 8 to 13 on a context.
int32_t codecContextControl(uint32_t code, void* buffer, int32_t handle);

// GOP a video encoder uses for the given one.
uint32_t videoEncoderGop(uint32_t gop, uint32_t frameRate, uint32_t width);

// Module init flags, read by the open entries.
void setCodecContextInitFlags(uint32_t flags);
