/*
 * Exercises the codec registry, the DOMU_Init and DOMU_Release life cycle, the control codes, and
 * codec libraries loaded at run time. The registry is mostly observed through the log: a control
 * call prints one line per codec, and ListCodecs keeps those that are not built in. Registry and
 * libraries are process-wide state, so each test has to end released for the next to start clean.
 * For loaded libraries, IsLoaded asks the dynamic loader and SetCounters lets the library count
 * its releases and closes in the test's own integers.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediautil/CodecRegistry.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/MediaUtilTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Placeholders to fill registry entries; the tests that register them look only at ids, names and
// order, and don't open these codecs.
int StubOpen(DOMU_CODEC_CONTEXT*) { return 0; }
int StubClose(DOMU_CODEC_CONTEXT*) { return 0; }
int StubAudioEncode(DOMU_CODEC_CONTEXT*, DOMU_PCM_RECORD*, DOMU_FRAME_RECORD*) { return 0; }
int StubAudioDecode(DOMU_CODEC_CONTEXT*, DOMU_FRAME_RECORD*, DOMU_PCM_RECORD*) { return 0; }

int32_t Load(const std::string& path) {
  return DOMU_MediaUtilControl(DOMU_CONTROL_LOAD_CODEC_LIBRARY, const_cast<char*>(path.c_str()), 0);
}

// Clears the log first so that only this listing is returned. Messages captured earlier are lost,
// so check them before calling this or ListCodecs.
std::vector<std::string> AllCodecs(LogCatcher& log) {
  log.clear();
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_LIST_CODECS, nullptr, 0), 0);
  return log.starting("Codec:");
}

// The built-in table as DOMU_Init lists it, newest first.
const std::vector<std::string>& BuiltinCodecLines() {
  // Lines are compared as whole strings, so a built-in codec that is added or renamed has to be
  // changed here too; otherwise it turns up as an extra codec in the tests that use ListCodecs.
  static const std::vector<std::string> lines = {
      "Codec:18(G.729 Audio Decoder)", "Codec:18(G.729 Audio Encoder)", "Codec:11(AMR WB Audio Decoder)",
      "Codec:11(AMR WB Audio Encoder)", "Codec:17(WMAV2 Audio Encoder)", "Codec:4(WMV2 Video Encoder)",
      "Codec:2(MJPEG Video Decoder)", "Codec:2(MJPEG Video Encoder)", "Codec:1(H.264 Video Decoder)",
      "Codec:1(H.264 Video Encoder)", "Codec:13(AAC Audio Decoder)", "Codec:13(AAC Audio Encoder)",
      "Codec:20(G.711A Audio Decoder)", "Codec:20(G.711A Audio Encoder)", "Codec:12(MP3 Audio Decoder)",
      "Codec:12(MP3 Audio Encoder)", "Codec:3(VP8 Video Decoder)", "Codec:3(VP8 Video Encoder)",
      "Codec:15(Celt Audio Decoder)", "Codec:15(Celt Audio Encoder)"};
  return lines;
}

// The listed codecs less the built-in ones.
std::vector<std::string> ListCodecs(LogCatcher& log) {
  std::vector<std::string> extra;
  // Filtering goes by text alone: an entry registered by a test under the id and name of a
  // built-in codec disappears from the result as well.
  for (const std::string& l : AllCodecs(log)) {
    const auto& builtin = BuiltinCodecLines();
    if (std::find(builtin.begin(), builtin.end(), l) == builtin.end()) extra.push_back(l);
  }
  return extra;
}

bool IsLoaded(const std::string& path) {
  // RTLD_NOLOAD yields a handle only when the library is already in the process, and loads
  // nothing. A handle found this way adds a reference, which dlclose gives back; keeping it would
  // hold the library in memory past DOMU_Release.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Points the loaded library's counters at the given integers.
void SetCounters(const std::string& path, int* releases, int* closes) {
  // Works only after a successful Load. The integers must outlive the library, which writes to
  // them as late as DOMU_Release. A failing ASSERT here ends this helper, not the calling test.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr) << path;
  auto set = reinterpret_cast<void (*)(int*, int*)>(dlsym(h, "TestCodec_SetCounters"));
  ASSERT_NE(set, nullptr);
  set(releases, closes);
  dlclose(h);
}

using plat::test::TempDir;

}  // namespace

TEST(MediaUtilModule, LibraryInfoAndLifecycle) {
  uint32_t major = 0, minor = 0;
  char build[64];
  EXPECT_EQ(DOMU_GetLibraryInfo(&major, &minor, build, sizeof(build)), 0);
  EXPECT_EQ(major, 6u);
  EXPECT_EQ(minor, 1u);
  EXPECT_STREQ(build, "Jun  2 2016 14:39:13");
  // Four bytes hold three characters and the terminator, so the build text is cut and still ends
  // properly.
  char tiny[4];
  DOMU_GetLibraryInfo(&major, &minor, tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "Jun");

  // Release answers 2 when the module isn't running, so this first check also relies on earlier
  // tests in the process having released it. Init is not counted: after two of them one Release,
  // answering 0, stops the module and the next answers 2 again.
  EXPECT_EQ(DOMU_Release(), 2);
  EXPECT_EQ(DOMU_Init(0), 0);
  EXPECT_EQ(DOMU_Init(0), 0);
  EXPECT_EQ(DOMU_Release(), 0);
  EXPECT_EQ(DOMU_Release(), 2);
  EXPECT_EQ(DOMU_Init(0), 0);
  EXPECT_EQ(DOMU_Release(), 0);
}

TEST(MediaUtilModule, RegistryIsNewestFirstAndReplacesSameKind) {
  DOMU_Init(0);
  LogCatcher log;
  registerAudioEncoder(13, "First AAC Encoder", StubOpen, StubAudioEncode, StubClose);
  registerAudioDecoder(13, "AAC Decoder", StubOpen, StubAudioDecode, StubClose);
  registerAudioEncoder(12, "MP3 Encoder", StubOpen, StubAudioEncode, StubClose);
  registerAudioEncoder(13, "Second AAC Encoder", StubOpen, StubAudioEncode, StubClose);
  // An entry is identified by kind and id together. The second AAC encoder removes the first and
  // goes to the front, while the decoder with the same id 13 stays and, as the oldest left, is
  // listed last.
  EXPECT_EQ(ListCodecs(log), (std::vector<std::string>{"Codec:13(Second AAC Encoder)", "Codec:12(MP3 Encoder)",
                                                       "Codec:13(AAC Decoder)"}));
  DOMU_CODEC_ENTRY e;
  ASSERT_TRUE(findCodec(DOMU_CODEC_AUDIO_ENCODER, 13, &e));
  EXPECT_STREQ(e.szName, "Second AAC Encoder");
  EXPECT_FALSE(findCodec(DOMU_CODEC_VIDEO_ENCODER, 13, &e));
  registerAudioEncoder(14, "A name far longer than fifty-five characters, which is cut off", StubOpen,
                       StubAudioEncode, StubClose);
  ASSERT_TRUE(findCodec(DOMU_CODEC_AUDIO_ENCODER, 14, &e));
  EXPECT_EQ(std::string(e.szName).size(), 55u);

  // Release frees every entry; a new start has none of them.
  EXPECT_EQ(DOMU_Release(), 0);
  DOMU_Init(0);
  LogCatcher again;
  EXPECT_TRUE(ListCodecs(again).empty());
  DOMU_Release();
}

TEST(MediaUtilModule, SecondInitRegistersNothingMore) {
  DOMU_Init(0);
  LogCatcher log;
  const auto once = ListCodecs(log);
  registerAudioEncoder(13, "Replacement AAC Encoder", StubOpen, StubAudioEncode, StubClose);
  // ListCodecs leaves out the built-in AAC encoder that was there before, so the replacement
  // appears as one additional line, at the front.
  const auto replaced = ListCodecs(log);
  EXPECT_EQ(DOMU_Init(0), 0);
  // The built-in table was not registered again over the replacement.
  EXPECT_EQ(ListCodecs(log), replaced);
  EXPECT_EQ(replaced.front(), "Codec:13(Replacement AAC Encoder)");
  EXPECT_EQ(replaced.size(), once.size() + (std::count(once.begin(), once.end(), "Codec:13(AAC Audio Encoder)") ? 0 : 1));
  DOMU_Release();
}

TEST(MediaUtilModule, ControlCodesWithoutCodecs) {
  DOMU_Init(0);
  // 7 is neither 0 nor 1, so an output that was left alone can be told from one that was written.
  uint32_t flag = 7;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_ENCODER_NV21_INPUT, &flag, 1), 0);
  EXPECT_EQ(flag, 7u);  // no encoder for the id: left alone
  uint32_t id = 0;
  // 20 is the answer both when no hardware encoder is registered and for the codes 99 and 0; 21
  // stands for a bad handle or a null pointer.
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_HARDWARE_ENCODER, &id, 0), 20);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_WIDTH, &id, 0), 21);  // handles start at 1
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_HEIGHT, &id, -1), 21);
  EXPECT_EQ(DOMU_MediaUtilControl(99, &id, 0), 20);
  EXPECT_EQ(DOMU_MediaUtilControl(0, &id, 0), 20);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_ENCODER_NV21_INPUT, nullptr, 1), 21);
  DOMU_Release();
}

TEST(MediaUtilModule, FFmpegLogHookDropsWarnings) {
  DOMU_Init(DOMU_INIT_FFMPEG_LOG);
  LogCatcher log;
  av_log(nullptr, AV_LOG_ERROR, "decoder broke %d\n", 7);
  av_log(nullptr, AV_LOG_WARNING, "only a warning\n");
  EXPECT_TRUE(log.contains("decoder broke 7"));
  EXPECT_FALSE(log.contains("only a warning"));
  // A zero takes the hook out again, so later FFmpeg messages go to FFmpeg's default printer and
  // no longer reach the log.
  uint32_t off = 0;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_FFMPEG_LOG, &off, 0), 0);
  log.clear();
  av_log_set_level(AV_LOG_QUIET);  // keep the default printer quiet
  av_log(nullptr, AV_LOG_ERROR, "after removal\n");
  EXPECT_FALSE(log.contains("after removal"));
  DOMU_Release();
}

TEST(CodecLibrary, CompleteLibraryRegistersEveryKind) {
  DOMU_Init(0);
  LogCatcher log;
  const std::string path = TESTCODEC_FULL;
  ASSERT_EQ(Load(path), 0);
  // These messages are checked before ListCodecs, which clears the log.
  EXPECT_TRUE(log.contains("Load codec " + path + " success, V2.7(Build time:test build)"));
  EXPECT_TRUE(log.contains("Load audio encodec success!(id:19, name:Test Audio Encoder)"));
  EXPECT_TRUE(log.contains("Load audio decodec success!(id:19, name:Test Audio Decoder)"));
  EXPECT_TRUE(log.contains("Load video encodec success!(id:5, name:Test Video Encoder)"));
  EXPECT_TRUE(log.contains("Load video decodec success!(id:5, name:Test Video Decoder)"));
  // Newest first, so the list is the reverse of the loading order: audio encoder, audio decoder,
  // video encoder, video decoder.
  EXPECT_EQ(ListCodecs(log), (std::vector<std::string>{"Codec:5(Test Video Decoder)", "Codec:5(Test Video Encoder)",
                                                       "Codec:19(Test Audio Decoder)",
                                                       "Codec:19(Test Audio Encoder)"}));
  // Capability bits: the encoder keeps 0x900 of them, the decoder 0xE00.
  uint32_t nv21 = 0, capA = 0, capB = 0, hw = 0;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_ENCODER_NV21_INPUT, &nv21, 5), 0);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_DECODER_CAP_A, &capA, 5), 0);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_DECODER_CAP_B, &capB, 5), 0);
  // The answer is 0 here, with the id of the hardware encoder, 5, stored in hw; without such an
  // encoder the same call gives 20.
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_HARDWARE_ENCODER, &hw, 0), 0);
  EXPECT_EQ(nv21, 1u);
  EXPECT_EQ(capA, 1u);
  EXPECT_EQ(capB, 0u);
  EXPECT_EQ(hw, 5u);

  // Its codecs work through the context entries.
  const int32_t enc = DOMU_AudioEncoderOpen(19, 1, 8000, 16, 0);
  ASSERT_GT(enc, 0);
  std::vector<uint8_t> pcm(320, 9);
  DOMU_PCM_RECORD in{pcm.data(), static_cast<uint32_t>(pcm.size())};
  uint8_t packet[16];
  // dwSize carries the 16 bytes of room in and comes back as the 4 bytes written. The first packet
  // byte is the PCM value 9, which shows that the library's encoder really saw the input.
  DOMU_FRAME_RECORD out{packet, sizeof(packet), 0};
  uint32_t count = 1;
  EXPECT_EQ(DOMU_AudioEncode(enc, &in, &out, &count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out.dwSize, 4u);
  EXPECT_EQ(packet[0], 9);
  EXPECT_EQ(DOMU_AudioEncoderClose(enc), 1);

  int releases = 0;
  SetCounters(path, &releases, nullptr);
  EXPECT_EQ(DOMU_Release(), 0);
  // The library's release function runs exactly once, and only then may the code be unmapped; the
  // last check confirms that no reference is left.
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(IsLoaded(path));
}

TEST(CodecLibrary, DeclaredKindWithoutItsFunctionIsRefused) {
  DOMU_Init(0);
  LogCatcher log;
  const std::string path = TESTCODEC_MISSING;
  // A kind that is announced but has no function spoils the whole library: nothing is registered
  // and the file is unloaded again.
  EXPECT_EQ(Load(path), -1);
  EXPECT_TRUE(ListCodecs(log).empty());
  EXPECT_FALSE(IsLoaded(path));
  DOMU_Release();
}

TEST(CodecLibrary, FailingCodecInfoSkipsOnlyThatKind) {
  DOMU_Init(0);
  LogCatcher log;
  ASSERT_EQ(Load(TESTCODEC_FAILKIND), 0);
  // Here only the audio decoder is missing. A kind that fails to describe itself is left out, and
  // the load still succeeds with the other three.
  EXPECT_EQ(ListCodecs(log), (std::vector<std::string>{"Codec:5(Test Video Decoder)", "Codec:5(Test Video Encoder)",
                                                       "Codec:19(Test Audio Encoder)"}));
  DOMU_Release();
}

TEST(CodecLibrary, FailingLibraryInfoIsRefused) {
  DOMU_Init(0);
  LogCatcher log;
  const std::string path = TESTCODEC_FAILINFO;
  EXPECT_EQ(Load(path), -1);
  // The library's own result, 3, appears only in the log; the caller gets -1 as for other load
  // failures.
  EXPECT_TRUE(log.contains("GetlibraryInfo ret:3, load codec file(" + path + ") failed!"));
  EXPECT_TRUE(ListCodecs(log).empty());
  EXPECT_FALSE(IsLoaded(path));
  DOMU_Release();
}

TEST(CodecLibrary, OnlyAbsolutePathsToRegularFilesAreLoaded) {
  DOMU_Init(0);
  LogCatcher log;
  TempDir dir;
  const fs::path full = TESTCODEC_FULL;
  fs::copy_file(full, dir.path() / "libcodec.so");
  const fs::path cwd = fs::current_path();
  // With the copy in the working folder both relative names do lead to a real library, so the
  // refusal can only come from the form of the path. The folder is a process-wide setting and is
  // put back right after the two calls.
  fs::current_path(dir.path());
  EXPECT_EQ(Load("libcodec.so"), -1);    // no search path, no working folder
  EXPECT_EQ(Load("./libcodec.so"), -1);
  fs::current_path(cwd);
  EXPECT_TRUE(log.contains("Load codec file(libcodec.so) failed!(error:not an absolute path)"));
  EXPECT_EQ(Load(dir.path().string()), -1);  // a folder
  EXPECT_EQ(Load((dir.path() / "absent.so").string()), -1);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_LOAD_CODEC_LIBRARY, nullptr, 0), -1);
  const fs::path junk = dir.path() / "junk.so";
  { FILE* f = fopen(junk.c_str(), "w"); fputs("not a library", f); fclose(f); }
  log.clear();
  EXPECT_EQ(Load(junk.string()), -1);
  // The junk file is absolute and regular, so it gets as far as the dynamic loader. The text after
  // "error:" is the loader's own and is left unchecked.
  EXPECT_TRUE(log.contains("Load codec file(" + junk.string() + ") failed!(error:"));
  EXPECT_TRUE(ListCodecs(log).empty());
  // The same copy loads by its absolute path, which rules out a broken copy as the cause of the
  // refusals above.
  EXPECT_EQ(Load((dir.path() / "libcodec.so").string()), 0);
  DOMU_Release();
}

TEST(CodecLibrary, ElevenLibrariesAreAllLoadedAndReleased) {
  DOMU_Init(0);
  LogCatcher log;
  TempDir dir;
  int releases = 0;
  for (int i = 0; i < 11; ++i) {
    const fs::path copy = dir.path() / ("libcodec" + std::to_string(i) + ".so");
    // Separate files are needed: the loader recognises a file it already has, so loading one path
    // eleven times would give a single library with more references. Each copy has its own
    // counters, all pointed at the same integer.
    fs::copy_file(TESTCODEC_FULL, copy);
    ASSERT_EQ(Load(copy.string()), 0) << i;
    SetCounters(copy.string(), &releases, nullptr);
  }
  // Each copy replaces the codecs of the one before.
  EXPECT_EQ(ListCodecs(log).size(), 4u);
  EXPECT_EQ(DOMU_Release(), 0);
  // Libraries whose codecs have been replaced stay loaded until the release, so all eleven are
  // counted, not just the last.
  EXPECT_EQ(releases, 11);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(IsLoaded((dir.path() / ("libcodec" + std::to_string(i) + ".so")).string()));
}

TEST(CodecLibrary, LibraryCodecReplacesEarlierRegistration) {
  DOMU_Init(0);
  LogCatcher log;
  registerAudioEncoder(19, "Own Encoder", StubOpen, StubAudioEncode, StubClose);
  registerAudioEncoder(20, "G.711A Audio Encoder", StubOpen, StubAudioEncode, StubClose);
  ASSERT_EQ(Load(TESTCODEC_FULL), 0);
  // Takes the full list because the entry for id 20 has the same line as a built-in one, which
  // ListCodecs would filter out. Its count of 1 also shows that registering it replaced the
  // built-in entry.
  const auto codecs = AllCodecs(log);
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), "Codec:19(Own Encoder)"), 0);
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), "Codec:19(Test Audio Encoder)"), 1);
  EXPECT_EQ(std::count(codecs.begin(), codecs.end(), "Codec:20(G.711A Audio Encoder)"), 1);
  DOMU_Release();
}

TEST(CodecLibrary, ReleaseClosesOpenContextsBeforeUnloading) {
  DOMU_Init(0);
  const std::string path = TESTCODEC_FULL;
  ASSERT_EQ(Load(path), 0);
  int releases = 0, closes = 0;
  SetCounters(path, &releases, &closes);
  const int32_t enc = DOMU_AudioEncoderOpen(19, 1, 8000, 16, 0);
  const int32_t dec = DOMU_VideoDecoderOpen(5, 16, 16);
  ASSERT_GT(enc, 0);
  ASSERT_GT(dec, 0);
  // One encoder and one decoder are still open, hence two closes. They must come before the
  // unloading, since the close functions are code inside the library.
  EXPECT_EQ(DOMU_Release(), 0);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(releases, 1);
  // The handles are gone: process calls do nothing, closes answer 1.
  std::vector<uint8_t> pic(16 * 16 * 3 / 2);
  DOMU_FRAME_RECORD in{pic.data(), 1, 0};
  DOMU_FRAME_RECORD out{pic.data(), static_cast<uint32_t>(pic.size()), 0};
  uint32_t count = 0;
  // The stale handle is turned away before any decoding, so the one-byte input and the buffer
  // shared by in and out don't matter.
  EXPECT_EQ(DOMU_VideoDecode(dec, &in, &out, &count), 0);
  EXPECT_EQ(DOMU_VideoDecoderClose(dec), 1);
  EXPECT_EQ(DOMU_AudioEncoderClose(enc), 1);
}
