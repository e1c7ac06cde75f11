// The codec registry: built-in plug-ins and those of loaded codec libraries,
// newest first, by codec id and kind.
#pragma once

#include <cstdint>

#include "coresdk/libmediautil/MediaUtil.h"

struct DOMU_AUDIO_ENCODER_FUNCS {
  DOMU_CodecOpenFunc open;
  DOMU_AudioEncodeFunc encode;
  DOMU_CodecCloseFunc close;
};
struct DOMU_AUDIO_DECODER_FUNCS {
  DOMU_CodecOpenFunc open;
  DOMU_AudioDecodeFunc decode;
  DOMU_CodecCloseFunc close;
};
struct DOMU_VIDEO_ENCODER_FUNCS {
  DOMU_CodecOpenFunc open;
  DOMU_VideoEncodeFunc encode;
  DOMU_CodecCloseFunc close;
};
struct DOMU_VIDEO_DECODER_FUNCS {
  DOMU_CodecOpenFunc open;
  DOMU_VideoDecodeFunc decode;
  DOMU_CodecCloseFunc close;
};

// The four triples; only the one of an entry's kind is set.
struct DOMU_CODEC_FUNCS {
  DOMU_AUDIO_ENCODER_FUNCS audioEncoder;
  DOMU_AUDIO_DECODER_FUNCS audioDecoder;
  DOMU_VIDEO_ENCODER_FUNCS videoEncoder;
  DOMU_VIDEO_DECODER_FUNCS videoDecoder;
};

struct DOMU_CODEC_ENTRY {
  uint32_t dwCodecId;
  uint32_t dwFlags;  // one kind bit, or-ed with capability bits
  char szName[56];
  DOMU_CODEC_FUNCS funcs;
  DOMU_CODEC_ENTRY* next;
};

// Registering replaces the first entry of the same id and kind and puts the
// new one at the head. Names longer than 55 characters are cut.
void registerAudioEncoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_AudioEncodeFunc encode,
                          DOMU_CodecCloseFunc close);
void registerAudioDecoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_AudioDecodeFunc decode,
                          DOMU_CodecCloseFunc close);
void registerVideoEncoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_VideoEncodeFunc encode,
                          DOMU_CodecCloseFunc close, uint32_t capabilities = 0);
void registerVideoDecoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_VideoDecodeFunc decode,
                          DOMU_CodecCloseFunc close, uint32_t capabilities = 0);
// Removes the first entry of that id whose bits share the kind bit.
void unregisterCodec(uint32_t codecId, uint32_t kind);

// Copies the first entry (newest first) of that kind and id; false when none.
bool findCodec(uint32_t kind, uint32_t codecId, DOMU_CODEC_ENTRY* entry);

// Calls fn for every entry, newest first, under the registry's lock (fn must
// not change the registry).
template <typename Fn>
void forEachCodec(Fn&& fn);

// Frees every entry; then calls MediaCodec_Release of every loaded library
// and unloads it.
void freeCodecList();

// Loads an outside codec library and registers its codecs. The path must be
// absolute and name a regular file. 0 when loaded, -1 when not.
int32_t loadCodecLibrary(const char* path);

// Registers the module's own plug-ins (called by DOMU_Init).
void RegisterBuiltinCodecs();

// --- implementation detail of forEachCodec
#include <mutex>
std::mutex& codecListMutex();
DOMU_CODEC_ENTRY* codecListHead();

template <typename Fn>
void forEachCodec(Fn&& fn) {
  std::lock_guard<std::mutex> lock(codecListMutex());
  for (const DOMU_CODEC_ENTRY* e = codecListHead(); e; e = e->next) fn(*e);
}
