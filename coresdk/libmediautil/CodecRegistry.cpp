/*
 * Keeps a shared linked list of codec entries behind a mutex and loads outside shared libraries
 * into it. The four register functions fill one triple of function pointers and hand it to
 * Register, which swaps the entry in under the lock; findCodec hands out copies. loadCodecLibrary
 * makes its refusal checks before the first registration and then keeps the library's handle,
 * because the entries point into its code. freeCodecList therefore drops the entries first and
 * unloads the libraries last.
 */
#include "coresdk/libmediautil/CodecRegistry.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

struct LibrarySlot {
  void* handle;
  // Null when the library exports no MediaCodec_Release, which does not stop it from loading.
  MediaCodec_ReleaseFunc release;
};

struct CodecList {
  // Guards head and libraries. It is not recursive, so code that holds it must not call the
  // register functions, findCodec or freeCodecList.
  std::mutex mutex;
  DOMU_CODEC_ENTRY* head = nullptr;
  std::vector<LibrarySlot> libraries;
};

CodecList& List() {
  // Built on first use, so it does not matter which caller comes first; the language makes this
  // initialization thread-safe.
  static CodecList list;
  return list;
}

// The caller holds list.mutex. link points at the pointer that leads to the current entry, so
// removing the head needs no case of its own: with entries A, B, C and B matching, link is the
// address of A's next, which becomes C. No match leaves the list as it is.
void UnregisterLocked(CodecList& list, uint32_t codecId, uint32_t kind) {
  DOMU_CODEC_ENTRY** link = &list.head;
  while (*link) {
    DOMU_CODEC_ENTRY* e = *link;
    if (e->dwCodecId == codecId && (e->dwFlags & kind)) {
      *link = e->next;
      delete e;
      return;
    }
    link = &e->next;
  }
}

void Register(uint32_t codecId, uint32_t kind, uint32_t capabilities, const char* name, const DOMU_CODEC_FUNCS& funcs) {
  auto* entry = new DOMU_CODEC_ENTRY{};
  entry->dwCodecId = codecId;
  entry->dwFlags = kind | capabilities;
  if (name) std::snprintf(entry->szName, sizeof(entry->szName), "%s", name);
  entry->funcs = funcs;
  CodecList& list = List();
  // Removal and insertion share one lock, so a lookup on another thread finds the old entry or the
  // new one, not a gap between them.
  std::lock_guard<std::mutex> lock(list.mutex);
  UnregisterLocked(list, codecId, kind);
  entry->next = list.head;
  list.head = entry;
}

}  // namespace

std::mutex& codecListMutex() { return List().mutex; }
// Takes no lock itself: the caller holds codecListMutex() from before this call until it has
// finished walking the entries.
DOMU_CODEC_ENTRY* codecListHead() { return List().head; }

void registerAudioEncoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_AudioEncodeFunc encode,
                          DOMU_CodecCloseFunc close) {
  DOMU_CODEC_FUNCS funcs{};
  funcs.audioEncoder = {open, encode, close};
  Register(codecId, DOMU_CODEC_AUDIO_ENCODER, 0, name, funcs);
}

void registerAudioDecoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_AudioDecodeFunc decode,
                          DOMU_CodecCloseFunc close) {
  DOMU_CODEC_FUNCS funcs{};
  funcs.audioDecoder = {open, decode, close};
  Register(codecId, DOMU_CODEC_AUDIO_DECODER, 0, name, funcs);
}

void registerVideoEncoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_VideoEncodeFunc encode,
                          DOMU_CodecCloseFunc close, uint32_t capabilities) {
  DOMU_CODEC_FUNCS funcs{};
  funcs.videoEncoder = {open, encode, close};
  // Kind bits among the capabilities are masked off. A stray one would make this entry answer
  // lookups for another kind, whose triple is null.
  Register(codecId, DOMU_CODEC_VIDEO_ENCODER, capabilities & ~DOMU_CODEC_KIND_MASK, name, funcs);
}

void registerVideoDecoder(uint32_t codecId, const char* name, DOMU_CodecOpenFunc open, DOMU_VideoDecodeFunc decode,
                          DOMU_CodecCloseFunc close, uint32_t capabilities) {
  DOMU_CODEC_FUNCS funcs{};
  funcs.videoDecoder = {open, decode, close};
  Register(codecId, DOMU_CODEC_VIDEO_DECODER, capabilities & ~DOMU_CODEC_KIND_MASK, name, funcs);
}

void unregisterCodec(uint32_t codecId, uint32_t kind) {
  CodecList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  UnregisterLocked(list, codecId, kind);
}

// A null entry turns the call into a test for presence. Function pointers copied from a loaded
// library's entry hold only until freeCodecList unloads that library.
bool findCodec(uint32_t kind, uint32_t codecId, DOMU_CODEC_ENTRY* entry) {
  CodecList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const DOMU_CODEC_ENTRY* e = list.head; e; e = e->next) {
    if ((e->dwFlags & kind) && e->dwCodecId == codecId) {
      if (entry) {
        *entry = *e;
        // The copy outlives the lock, so it must not lead back into the list.
        entry->next = nullptr;
      }
      return true;
    }
  }
  return false;
}

void freeCodecList() {
  CodecList& list = List();
  // The slots are moved out under the lock and handled after it, so no library code runs here
  // while the registry mutex is held.
  std::vector<LibrarySlot> libraries;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    while (list.head) {
      DOMU_CODEC_ENTRY* e = list.head;
      list.head = e->next;
      delete e;
    }
    libraries.swap(list.libraries);
  }
  for (const LibrarySlot& slot : libraries) {
    // Release runs code inside the library, so it has to come before dlclose.
    if (slot.release) slot.release();
    dlclose(slot.handle);
  }
}

namespace {

// dlerror returns null when nothing has failed since its last call, and callers build a
// std::string from the result, which null does not allow.
const char* LoaderError() {
  const char* e = dlerror();
  return e ? e : "";
}

void ReportRefusal(const char* path, const char* reason) {
  std::printf("LoadLibrary %s Error:%s\r\n", path, reason);
  std::fflush(stdout);
}

template <typename T>
T Lookup(void* handle, const char* name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

}  // namespace

int32_t loadCodecLibrary(const char* path) {
  if (!path || !*path) {
    mediaUtilLog("Load codec file(%s) failed!(error:%s)", "", "no path");
    return -1;
  }
  // The path comes from the application: only an absolute path naming a
  // regular file is loaded, so no search path or working folder takes part.
  struct stat st;
  if (path[0] != '/') {
    mediaUtilLog("Load codec file(%s) failed!(error:%s)", path, "not an absolute path");
    return -1;
  }
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    mediaUtilLog("Load codec file(%s) failed!(error:%s)", path, "not a regular file");
    return -1;
  }

  dlerror();
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a codec call.
  // RTLD_LOCAL keeps one library's MediaCodec_ names from resolving references in libraries loaded
  // later.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const std::string error = LoaderError();
    mediaUtilLog("Load codec file(%s) failed!(error:%s)", path, error.c_str());
    ReportRefusal(path, error.c_str());
    return -1;
  }
  // Shared exit for refusals after dlopen. Use it only while nothing is registered, since it
  // unloads the code that entries would point to. The error text is copied before dlclose, which
  // may change it.
  auto refuse = [&]() {
    const std::string error = LoaderError();
    ReportRefusal(path, error.c_str());
    dlclose(handle);
    return -1;
  };

  auto getLibraryInfo = Lookup<MediaCodec_GetLibraryInfoFunc>(handle, "MediaCodec_GetLibraryInfo");
  auto getCodecInfo = Lookup<MediaCodec_GetCodecInfoFunc>(handle, "MediaCodec_GetCodecInfo");
  auto release = Lookup<MediaCodec_ReleaseFunc>(handle, "MediaCodec_Release");
  DOMU_CODEC_FUNCS f{};
  f.audioEncoder = {Lookup<DOMU_CodecOpenFunc>(handle, "MediaCodec_AudioCodec_InitEncoder"),
                    Lookup<DOMU_AudioEncodeFunc>(handle, "MediaCodec_AudioCodec_Encode"),
                    Lookup<DOMU_CodecCloseFunc>(handle, "MediaCodec_AudioCodec_CloseEncoder")};
  f.audioDecoder = {Lookup<DOMU_CodecOpenFunc>(handle, "MediaCodec_AudioCodec_InitDecoder"),
                    Lookup<DOMU_AudioDecodeFunc>(handle, "MediaCodec_AudioCodec_Decode"),
                    Lookup<DOMU_CodecCloseFunc>(handle, "MediaCodec_AudioCodec_CloseDecoder")};
  f.videoEncoder = {Lookup<DOMU_CodecOpenFunc>(handle, "MediaCodec_VideoCodec_InitEncoder"),
                    Lookup<DOMU_VideoEncodeFunc>(handle, "MediaCodec_VideoCodec_Encode"),
                    Lookup<DOMU_CodecCloseFunc>(handle, "MediaCodec_VideoCodec_CloseEncoder")};
  f.videoDecoder = {Lookup<DOMU_CodecOpenFunc>(handle, "MediaCodec_VideoCodec_InitDecoder"),
                    Lookup<DOMU_VideoDecodeFunc>(handle, "MediaCodec_VideoCodec_Decode"),
                    Lookup<DOMU_CodecCloseFunc>(handle, "MediaCodec_VideoCodec_CloseDecoder")};

  if (!getLibraryInfo || !getCodecInfo) {
    mediaUtilLog("Cann't find GetLibraryInfo or GetCodecInfo functions, load codec file(%s) failed!", path);
    return refuse();
  }

  uint32_t kinds = 0, major = 0, minor = 0;
  char build[100];
  std::memset(build, 0, sizeof(build));
  const int ret = getLibraryInfo(&kinds, &major, &minor, build, static_cast<int>(sizeof(build)));
  // Ends the string even if the library filled the whole buffer.
  build[sizeof(build) - 1] = '\0';
  if (ret != 0) {
    mediaUtilLog("GetlibraryInfo ret:%d, load codec file(%s) failed!", ret, path);
    return refuse();
  }
  mediaUtilLog("Load codec %s success, V%d.%d(Build time:%s)", path, static_cast<int>(major), static_cast<int>(minor),
               build);

  // Only declared kinds are checked, and one incomplete kind refuses the whole library. If kinds
  // names just the audio decoder, a missing video function does not matter.
  const bool missing = ((kinds & DOMU_CODEC_AUDIO_ENCODER) &&
                        !(f.audioEncoder.open && f.audioEncoder.encode && f.audioEncoder.close)) ||
                       ((kinds & DOMU_CODEC_AUDIO_DECODER) &&
                        !(f.audioDecoder.open && f.audioDecoder.decode && f.audioDecoder.close)) ||
                       ((kinds & DOMU_CODEC_VIDEO_ENCODER) &&
                        !(f.videoEncoder.open && f.videoEncoder.encode && f.videoEncoder.close)) ||
                       ((kinds & DOMU_CODEC_VIDEO_DECODER) &&
                        !(f.videoDecoder.open && f.videoDecoder.decode && f.videoDecoder.close));
  if (missing) {
    mediaUtilLog("Codec file(%s) lacks a function of a kind it declares, load codec file failed!", path);
    return refuse();
  }

  // A false result skips that kind only; the load still succeeds. Resetting id and name keeps one
  // kind's answer out of the next, as all four share these variables.
  auto info = [&](uint32_t kind, uint32_t* id, char* name, size_t size) {
    *id = 0;
    std::memset(name, 0, size);
    const int r = getCodecInfo(kind, id, name, static_cast<int>(size));
    name[size - 1] = '\0';
    return r == 0;
  };
  uint32_t id = 0;
  char name[50];
  if ((kinds & DOMU_CODEC_AUDIO_ENCODER) && info(DOMU_CODEC_AUDIO_ENCODER, &id, name, sizeof(name))) {
    registerAudioEncoder(id, name, f.audioEncoder.open, f.audioEncoder.encode, f.audioEncoder.close);
    mediaUtilLog("Load audio encodec success!(id:%d, name:%s)", static_cast<int>(id), name);
  }
  if ((kinds & DOMU_CODEC_AUDIO_DECODER) && info(DOMU_CODEC_AUDIO_DECODER, &id, name, sizeof(name))) {
    registerAudioDecoder(id, name, f.audioDecoder.open, f.audioDecoder.decode, f.audioDecoder.close);
    mediaUtilLog("Load audio decodec success!(id:%d, name:%s)", static_cast<int>(id), name);
  }
  if ((kinds & DOMU_CODEC_VIDEO_ENCODER) && info(DOMU_CODEC_VIDEO_ENCODER, &id, name, sizeof(name))) {
    registerVideoEncoder(id, name, f.videoEncoder.open, f.videoEncoder.encode, f.videoEncoder.close,
                         kinds & DOMU_CODEC_CAP_ENCODER_MASK);
    mediaUtilLog("Load video encodec success!(id:%d, name:%s)", static_cast<int>(id), name);
  }
  if ((kinds & DOMU_CODEC_VIDEO_DECODER) && info(DOMU_CODEC_VIDEO_DECODER, &id, name, sizeof(name))) {
    registerVideoDecoder(id, name, f.videoDecoder.open, f.videoDecoder.decode, f.videoDecoder.close,
                         kinds & DOMU_CODEC_CAP_DECODER_MASK);
    mediaUtilLog("Load video decodec success!(id:%d, name:%s)", static_cast<int>(id), name);
  }

  CodecList& list = List();
  // Locked only now: the register calls above take the same mutex, so holding it across them would
  // deadlock.
  std::lock_guard<std::mutex> lock(list.mutex);
  list.libraries.push_back(LibrarySlot{handle, release});
  return 0;
}
