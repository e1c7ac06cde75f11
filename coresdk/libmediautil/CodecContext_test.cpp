/*
 * Tests the codec contexts through the module's entries, with stub plug-ins in place of real
 * codecs. The fixture starts the module and registers the stubs, which note what they are handed
 * in the global g_seen and write the packet a test has put there. The tests then compare those
 * notes and the returned packets with the expected handles, GOPs, flags, parameter sets and PCM
 * frames. As g_seen has no lock, the threaded test fills it before its worker starts and reads it
 * after the join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "coresdk/libmediautil/CodecContext.h"
#include "coresdk/libmediautil/CodecRegistry.h"
#include "coresdk/libmediautil/MediaUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the stub plug-ins saw.
struct Seen {
  // The value in the record at open, so after videoEncoderGop has settled it.
  uint32_t gop = 0;
  uint32_t openFlags = 0;
  // Taken during the call, because DOMU_VideoEncode clears the low two bits again afterwards.
  uint32_t encodeFlags = 0;
  uint32_t sizeChanged = 0;
  int encodeCalls = 0;
  // Counts closes of each stub kind, as they share one close function.
  int closes = 0;
  Bytes frames;      // concatenated PCM frames handed to the audio encoder
  Bytes nextPacket;  // what the video encoder writes
  bool failOpen = false;
};
Seen g_seen;

// Serves the video encoders and the decoder. The state pointer refers to the global, so Close has
// nothing to free.
int VideoOpen(DOMU_CODEC_CONTEXT* c) {
  if (g_seen.failOpen) return -1;
  g_seen.gop = c->dwGop;
  g_seen.openFlags = c->dwFlags;
  c->lpCodecState = &g_seen;
  return 0;
}
int Close(DOMU_CODEC_CONTEXT* c) {
  ++g_seen.closes;
  c->lpCodecState = nullptr;
  return 0;
}
int VideoEncode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD* out) {
  ++g_seen.encodeCalls;
  g_seen.encodeFlags = c->dwFlags;
  // A packet that does not fit is a failed encode, while an empty nextPacket succeeds with size 0;
  // the tests need both outcomes.
  if (g_seen.nextPacket.size() > out->dwSize) return -1;
  std::memcpy(out->lpData, g_seen.nextPacket.data(), g_seen.nextPacket.size());
  out->dwSize = static_cast<uint32_t>(g_seen.nextPacket.size());
  return 0;
}
int VideoDecode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD* out) {
  g_seen.sizeChanged = c->dwSizeChanged;
  // Clears the mark after noting it, as a plug-in does once it has taken up a new size.
  c->dwSizeChanged = 0;
  // Differs from the 320x240 the decoder is opened with, so a test can tell the decoded size from
  // the requested one.
  c->dwDecodedWidth = 352;
  c->dwDecodedHeight = 288;
  out->dwSize = 6;
  return 0;
}
// 1024 samples per channel make frames of 2048 bytes in mono and 4096 in stereo.
int AudioOpen1024(DOMU_CODEC_CONTEXT* c) {
  c->dwFrameSize = 1024;
  return 0;
}
int AudioEncode(DOMU_CODEC_CONTEXT*, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  // Keeps the PCM in the order it arrives, to be compared byte by byte with what was fed in.
  g_seen.frames.insert(g_seen.frames.end(), in->lpData, in->lpData + in->dwLength);
  out->lpData[0] = static_cast<uint8_t>(in->dwLength >> 8);
  out->dwSize = 1;
  return 0;
}
// Leaves dwFrameSize at the 0 of the fresh record.
int AudioOpenNoFrame(DOMU_CODEC_CONTEXT*) { return 0; }
// An audio encoder that takes every frame it is handed and fails on the
// listed calls (1-based); it records the first byte of each frame.
std::vector<int> g_failingAudioCalls;
Bytes g_audioFrameTags;
int AudioEncodeFailing(DOMU_CODEC_CONTEXT*, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  // Noted before the failure check, so frames that fail are listed as well; the list's new length
  // is the number of this call.
  g_audioFrameTags.push_back(in->lpData[0]);
  const int call = static_cast<int>(g_audioFrameTags.size());
  if (std::find(g_failingAudioCalls.begin(), g_failingAudioCalls.end(), call) != g_failingAudioCalls.end()) return -1;
  out->lpData[0] = in->lpData[0];
  out->dwSize = 1;
  return 0;
}
// A broken plug-in that writes more than it was offered.
int VideoEncodeOverrun(DOMU_CODEC_CONTEXT*, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD* out) {
  // Only the reported size exceeds the offer; the buffer itself is not touched.
  out->dwSize += 10;
  return 0;
}

class CodecContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    DOMU_Init(0);
    // Registered after DOMU_Init so that the stubs take the place of the built-in codecs with the
    // same id and kind.
    registerVideoEncoder(MEDIA_CODEC_H264, "Stub H.264 Encoder", VideoOpen, VideoEncode, Close);
    registerVideoEncoder(MEDIA_CODEC_VP8, "Stub VP8 Encoder", VideoOpen, VideoEncode, Close);
    registerVideoDecoder(MEDIA_CODEC_H264, "Stub H.264 Decoder", VideoOpen, VideoDecode, Close);
    registerAudioEncoder(MEDIA_CODEC_AAC, "Stub AAC Encoder", AudioOpen1024, AudioEncode, Close);
    registerAudioEncoder(MEDIA_CODEC_MP3, "Stub without frame size", AudioOpenNoFrame, AudioEncode, Close);
  }
  void TearDown() override { DOMU_Release(); }
};

// The units carry no start code; Join adds kSc where a packet needs one. The low five bits of the
// first byte are the H.264 unit type: 7, 8 and 5 for these three.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0x95};
const Bytes kPps = {0x68, 0xce, 0x38, 0x80, 0x11};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43, 0x10};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kSc = {0, 0, 0, 1};

// A GOP of 30 at 15 frames per second is within the limit of 60, so it passes unchanged.
int32_t OpenH264() { return DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 15, 320, 240, 100, 0, 3, 0, 30); }

Bytes Encode(int32_t handle, uint32_t frameFlags, uint32_t capacity, uint32_t* outFlags, int32_t* result) {
  // Eight guard bytes follow the capacity that is offered, and the loop below checks that they
  // keep their filling.
  Bytes buf(capacity + 8, 0xEE);
  uint8_t pic[4] = {};
  DOMU_FRAME_RECORD in{pic, sizeof(pic), 0};
  DOMU_FRAME_RECORD out{buf.data(), capacity, 0};
  *result = DOMU_VideoEncode(handle, &in, &out, frameFlags);
  *outFlags = out.dwFlags;
  for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the capacity";
  // After a result of 0 the size means nothing, so an empty packet is returned.
  return Bytes(buf.begin(), buf.begin() + (*result ? out.dwSize : 0));
}

}  // namespace

TEST_F(CodecContextTest, HandlesStartAtOneAndAreNotReused) {
  const int32_t a = OpenH264();
  const int32_t b = OpenH264();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(DOMU_VideoEncoderClose(a), 1);
  EXPECT_EQ(OpenH264(), 3);
  EXPECT_EQ(DOMU_VideoEncoderClose(a), 1);  // again: nothing to do
  EXPECT_EQ(DOMU_VideoEncoderClose(-1), 1);
  EXPECT_EQ(DOMU_VideoEncoderClose(0), 1);
  // Of the four close calls only the first found a node. The -1 in particular must not have closed
  // the second context, which is still open.
  EXPECT_EQ(g_seen.closes, 1);
  EXPECT_EQ(DOMU_VideoDecoderOpen(99, 320, 240), -1);        // no such codec
  EXPECT_EQ(DOMU_AudioDecoderOpen(MEDIA_CODEC_WMAV2, 1, 8000, 16), -1);  // no decoder of that id
  g_seen.failOpen = true;
  EXPECT_EQ(OpenH264(), -1);
  g_seen.failOpen = false;
  EXPECT_EQ(OpenH264(), 4);  // a failed open takes no handle
  // Refused by the size check before a plug-in is looked up, as are the zero channels below.
  EXPECT_EQ(DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 15, 100000, 240, 100, 0, 3, 0, 30), -1);
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_AAC, 0, 44100, 16, 0), -1);
}

TEST_F(CodecContextTest, ProcessCallsWithBadHandlesDoNothing) {
  uint8_t buf[64];
  DOMU_FRAME_RECORD in{buf, 4, 0};
  DOMU_FRAME_RECORD out{buf, sizeof(buf), 0};
  DOMU_PCM_RECORD pcm{buf, sizeof(buf)};
  uint32_t count = 1;
  for (int32_t h : {0, -1, 77}) {
    EXPECT_EQ(DOMU_VideoEncode(h, &in, &out, 0), 0);
    EXPECT_EQ(DOMU_VideoDecode(h, &in, &out, &count), 0);
    // Set again so that the 0 checked below must come from DOMU_AudioEncode; the decode call
    // before it leaves the count alone on failure.
    count = 1;
    EXPECT_EQ(DOMU_AudioEncode(h, &pcm, &out, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DOMU_AudioDecode(h, &in, &pcm, &count), 0);
  }
  // A handle of another kind is not called with the wrong function.
  const int32_t audio = DOMU_AudioEncoderOpen(MEDIA_CODEC_AAC, 2, 44100, 16, 0);
  EXPECT_EQ(DOMU_VideoEncode(audio, &in, &out, 0), 0);
  EXPECT_EQ(g_seen.encodeCalls, 0);
  EXPECT_EQ(DOMU_VideoEncode(OpenH264(), nullptr, &out, 0), 0);
}

TEST_F(CodecContextTest, GopRule) {
  struct Case {
    uint32_t fps, width, gop, expected;
  };
  // At 8 frames per second the limit is 32, and both ends of the range, 1 and 32, are kept. A GOP
  // of 16 is replaced only because the width is 16 too; 17 beside it stays.
  const Case cases[] = {
      {8, 320, 0, 32}, {8, 320, 40, 32}, {8, 320, 25, 25}, {8, 320, 32, 32},
      {8, 320, 1, 1},  {8, 16, 16, 32},  {8, 16, 17, 17},  {30, 640, 120, 120},
  };
  for (const Case& c : cases) {
    const int32_t h = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, c.fps, c.width, 240, 100, 0, 3, 0, c.gop);
    ASSERT_GT(h, 0);
    EXPECT_EQ(g_seen.gop, c.expected) << c.fps << " " << c.width << " " << c.gop;
    DOMU_VideoEncoderClose(h);
  }
}

TEST_F(CodecContextTest, FastProfileFlagFollowsInitFlags) {
  OpenH264();
  EXPECT_EQ(g_seen.openFlags & DOMU_CONTEXT_FLAG_FAST, 0u);
  DOMU_Release();
  DOMU_Init(DOMU_INIT_FAST_ENCODER);
  // Registered again after the second DOMU_Init, so that the open below reaches the stub and not a
  // built-in encoder.
  registerVideoEncoder(MEDIA_CODEC_H264, "Stub H.264 Encoder", VideoOpen, VideoEncode, Close);
  OpenH264();
  EXPECT_EQ(g_seen.openFlags & DOMU_CONTEXT_FLAG_FAST, DOMU_CONTEXT_FLAG_FAST);
}

TEST_F(CodecContextTest, FrameFlagsReachThePlugin) {
  const int32_t h = OpenH264();
  g_seen.nextPacket = {1, 2, 3};
  uint32_t flags;
  int32_t r;
  // 0x40 lies outside the two bits a caller may pass per frame and must not show up in the
  // plug-in.
  Encode(h, 0x3 | 0x40, 64, &flags, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(g_seen.encodeFlags & 0x3, 0x3u);
  EXPECT_EQ(g_seen.encodeFlags & 0x40, 0u);
  // The request was for one frame, so the next call without flags must not still see it.
  Encode(h, 0, 64, &flags, &r);
  EXPECT_EQ(g_seen.encodeFlags & 0x3, 0u);
  // No packet and a failed encode both answer 0.
  g_seen.nextPacket.clear();
  Encode(h, 0, 64, &flags, &r);
  EXPECT_EQ(r, 0);
  // 100 bytes against a capacity of 64 make the stub fail.
  g_seen.nextPacket = Bytes(100, 1);
  Encode(h, 0, 64, &flags, &r);
  EXPECT_EQ(r, 0);
}

TEST_F(CodecContextTest, KeyFrameGetsCachedParameterSets) {
  const int32_t h = OpenH264();
  uint32_t flags = 0;
  int32_t r = 0;
  const Bytes first = Join({kSc, kSps, kSc, kPps, kSc, kIdr});
  g_seen.nextPacket = first;
  // Fills the cache; the packet carries its own sets and so comes back unchanged.
  EXPECT_EQ(Encode(h, 0x2, 256, &flags, &r), first);

  // A later key frame without its parameter sets gets both in front.
  const Bytes idrOnly = Join({kSc, kIdr});
  g_seen.nextPacket = idrOnly;
  const Bytes expected = Join({kSc, kSps, kSc, kPps, idrOnly});
  EXPECT_EQ(Encode(h, 0x2, 256, &flags, &r), expected);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(flags & DOMU_FRAME_FLAG_KEY, DOMU_FRAME_FLAG_KEY);

  // Too small an output buffer: the packet stays as it is.
  EXPECT_EQ(Encode(h, 0x2, static_cast<uint32_t>(expected.size() - 1), &flags, &r), idrOnly);
  // The flag is added together with the prefix. The stub sets none itself, so an untouched packet
  // shows 0.
  EXPECT_EQ(flags & DOMU_FRAME_FLAG_KEY, 0u);
  // Without the key-frame request nothing is added.
  EXPECT_EQ(Encode(h, 0, 256, &flags, &r), idrOnly);
  // A packet that carries one parameter set itself is left alone.
  const Bytes withPps = Join({kSc, kPps, kSc, kIdr});
  // Both sets are cached by now, yet one set in the packet is enough to skip the prefix.
  g_seen.nextPacket = withPps;
  EXPECT_EQ(Encode(h, 0x2, 256, &flags, &r), withPps);
}

TEST_F(CodecContextTest, ParameterSetsNeedBothCached) {
  const int32_t h = OpenH264();
  uint32_t flags;
  int32_t r;
  // Caches the SPS alone, and one set without the other must not be put in front.
  g_seen.nextPacket = Join({kSc, kSps, kSc, kIdr});  // no PPS yet
  Encode(h, 0x2, 256, &flags, &r);
  const Bytes idrOnly = Join({kSc, kIdr});
  g_seen.nextPacket = idrOnly;
  EXPECT_EQ(Encode(h, 0x2, 256, &flags, &r), idrOnly);
}

TEST_F(CodecContextTest, OtherCodecsKeepTheirPackets) {
  // A VP8 frame may hold bytes that look like start codes.
  const int32_t h = DOMU_VideoEncoderOpen(MEDIA_CODEC_VP8, 15, 320, 240, 100, 0, 3, 0, 30);
  uint32_t flags;
  int32_t r;
  // The packets that bring about the prefix for H.264; here the codec id alone must prevent it.
  g_seen.nextPacket = Join({kSc, kSps, kSc, kPps, kSc, kIdr});
  Encode(h, 0x2, 256, &flags, &r);
  const Bytes idrOnly = Join({kSc, kIdr});
  g_seen.nextPacket = idrOnly;
  EXPECT_EQ(Encode(h, 0x2, 256, &flags, &r), idrOnly);
}

TEST_F(CodecContextTest, PluginOverrunIsRefused) {
  registerVideoEncoder(MEDIA_CODEC_WMV2, "Broken", VideoOpen, VideoEncodeOverrun, Close);
  const int32_t h = DOMU_VideoEncoderOpen(MEDIA_CODEC_WMV2, 15, 320, 240, 100, 0, 3, 0, 30);
  uint8_t buf[16];
  DOMU_FRAME_RECORD in{buf, 1, 0};
  DOMU_FRAME_RECORD out{buf, 4, 0};
  // The stub reports 4 + 10 = 14 bytes for a buffer of 4, which has to be answered as no packet.
  EXPECT_EQ(DOMU_VideoEncode(h, &in, &out, 0), 0);
}

TEST_F(CodecContextTest, AudioFifoCutsWholeFrames) {
  const int32_t h = DOMU_AudioEncoderOpen(MEDIA_CODEC_AAC, 2, 44100, 16, 0);
  ASSERT_GT(h, 0);
  Bytes fed;
  uint8_t packets[4][8];
  auto feed = [&](size_t bytes, uint32_t offered) {
    Bytes chunk(bytes);
    // Each byte is its position in the whole stream modulo 256, so lost, repeated or swapped PCM
    // shows up in the comparison.
    for (auto& b : chunk) b = static_cast<uint8_t>(fed.size() + (&b - chunk.data()));
    fed.insert(fed.end(), chunk.begin(), chunk.end());
    DOMU_PCM_RECORD in{chunk.data(), static_cast<uint32_t>(chunk.size())};
    DOMU_FRAME_RECORD outs[4];
    for (int i = 0; i < 4; ++i) outs[i] = {packets[i], sizeof(packets[i]), 0};
    uint32_t count = offered;
    const int32_t r = DOMU_AudioEncode(h, &in, outs, &count);
    EXPECT_EQ(r, count > 0 ? 1 : 0);
    return count;
  };
  // 1024 samples x 2 channels x 2 bytes = 4096 bytes a frame.
  for (int call = 1; call <= 4; ++call) EXPECT_EQ(feed(1000, 4), 0u) << call;
  // Four calls gave 4000 bytes, short of 4096. Now one frame is cut and 5000 - 4096 = 904 bytes
  // wait.
  EXPECT_EQ(feed(1000, 4), 1u);  // fifth call: 5000 bytes
  ASSERT_EQ(g_seen.frames.size(), 4096u);
  EXPECT_TRUE(std::equal(g_seen.frames.begin(), g_seen.frames.end(), fed.begin()));

  // 904 waiting + 11384 = 12288 = 3 frames; two records offered: two frames.
  EXPECT_EQ(feed(11384, 2), 2u);
  EXPECT_EQ(feed(0, 4), 1u);  // the third stays for the next call
  // 5000 + 11384 = 16384 bytes were fed, exactly four frames, so nothing is left for the call
  // below.
  ASSERT_EQ(g_seen.frames.size(), 4u * 4096);
  EXPECT_TRUE(std::equal(g_seen.frames.begin(), g_seen.frames.end(), fed.begin()));
  EXPECT_EQ(feed(0, 4), 0u);
}

TEST_F(CodecContextTest, FailedAudioFrameIsNotHandedAgain) {
  // Three mono frames of 2048 bytes, frame k filled with byte k, offered four
  // records; then a call with no new input. A frame the plug-in failed on has
  // been read from the FIFO: it is never handed to the plug-in a second time.
  struct Case {
    std::vector<int> failingCalls;
    uint32_t firstCount, secondCount;
    Bytes tagsSeen;
  };
  // A failure ends the call. With call 1 failing, the first encode reports 0 and the second
  // delivers frames 1 and 2. With calls 1 and 2 failing, each encode stops at its first frame, so
  // frame 2 is never reached.
  const Case cases[] = {
      {{}, 3, 0, {0, 1, 2}},
      {{1}, 0, 2, {0, 1, 2}},
      {{2}, 1, 1, {0, 1, 2}},
      {{3}, 2, 0, {0, 1, 2}},
      {{1, 2}, 0, 0, {0, 1}},
  };
  for (const Case& c : cases) {
    g_failingAudioCalls = c.failingCalls;
    g_audioFrameTags.clear();
    registerAudioEncoder(MEDIA_CODEC_CELT, "Failing Encoder", AudioOpen1024, AudioEncodeFailing, Close);
    const int32_t h = DOMU_AudioEncoderOpen(MEDIA_CODEC_CELT, 1, 16000, 16, 0);
    ASSERT_GT(h, 0);
    Bytes pcm;
    // The fill byte is the frame's number, so the first byte the stub notes tells which frame it
    // was given.
    for (uint8_t k = 0; k < 3; ++k) pcm.insert(pcm.end(), 2048, k);
    uint8_t packets[4][4];
    DOMU_FRAME_RECORD outs[4];
    auto encode = [&](const Bytes& input) {
      for (int i = 0; i < 4; ++i) outs[i] = {packets[i], sizeof(packets[i]), 0};
      DOMU_PCM_RECORD in{const_cast<uint8_t*>(input.data()), static_cast<uint32_t>(input.size())};
      uint32_t count = 4;
      const int32_t r = DOMU_AudioEncode(h, &in, outs, &count);
      EXPECT_EQ(r, count > 0 ? 1 : 0);
      return count;
    };
    EXPECT_EQ(encode(pcm), c.firstCount) << c.failingCalls.size();
    // An empty input, so any packets come from frames left in the FIFO.
    EXPECT_EQ(encode(Bytes()), c.secondCount) << c.failingCalls.size();
    EXPECT_EQ(g_audioFrameTags, c.tagsSeen) << c.failingCalls.size();
    DOMU_AudioEncoderClose(h);
  }
  g_failingAudioCalls.clear();
}

TEST_F(CodecContextTest, AudioFifoWithoutFrameSizeOrOverCapDoesNotSpin) {
  const int32_t h = DOMU_AudioEncoderOpen(MEDIA_CODEC_MP3, 1, 44100, 16, 0);
  ASSERT_GT(h, 0);
  Bytes pcm(4096, 1);
  uint8_t packet[8];
  DOMU_PCM_RECORD in{pcm.data(), static_cast<uint32_t>(pcm.size())};
  DOMU_FRAME_RECORD out{packet, sizeof(packet), 0};
  uint32_t count = 1;
  // The stub leaves the frame size at 0, so the call must return without a packet instead of
  // looping.
  EXPECT_EQ(DOMU_AudioEncode(h, &in, &out, &count), 0);
  EXPECT_EQ(count, 0u);

  // With no output records offered the FIFO fills up to its cap and no further.
  const int32_t aac = DOMU_AudioEncoderOpen(MEDIA_CODEC_AAC, 1, 44100, 16, 0);
  Bytes big(256 * 1024, 2);
  DOMU_PCM_RECORD bigIn{big.data(), static_cast<uint32_t>(big.size())};
  // Four chunks of 262144 bytes fill the cap of 1048576 exactly; the fifth and sixth must be
  // dropped.
  for (int i = 0; i < 6; ++i) {
    count = 0;
    DOMU_AudioEncode(aac, &bigIn, &out, &count);
  }
  CodecContextNode node;
  ASSERT_TRUE(findCodecContext(aac, &node));
  EXPECT_LE(node.context->audioFifo.size(), DOMU_AUDIO_FIFO_CAP);
}

TEST_F(CodecContextTest, DecoderSizeControls) {
  const int32_t h = DOMU_VideoDecoderOpen(MEDIA_CODEC_H264, 320, 240);
  ASSERT_GT(h, 0);
  uint8_t buf[64];
  DOMU_FRAME_RECORD in{buf, 4, 0};
  DOMU_FRAME_RECORD out{buf, sizeof(buf), 0};
  uint32_t count = 0;
  EXPECT_EQ(DOMU_VideoDecode(h, &in, &out, &count), 1);
  EXPECT_EQ(count, 1u);
  uint32_t v = 0;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_WIDTH, &v, h), 0);
  EXPECT_EQ(v, 352u);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_HEIGHT, &v, h), 0);
  EXPECT_EQ(v, 288u);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_WIDTH, &v, h), 0);
  EXPECT_EQ(v, 320u);
  // Opening with a size does not count as a change; only the set controls raise the mark.
  EXPECT_EQ(g_seen.sizeChanged, 0u);
  v = 352;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_WIDTH, &v, h), 0);
  v = 288;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_HEIGHT, &v, h), 0);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_HEIGHT, &v, h), 0);
  EXPECT_EQ(v, 288u);
  DOMU_VideoDecode(h, &in, &out, &count);
  EXPECT_EQ(g_seen.sizeChanged, 1u);
  v = 0;
  // A width of 0 and the unknown handle 0 below are both answered as a bad argument.
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_WIDTH, &v, h), 21);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_GET_WIDTH, &v, 0), 21);
}

TEST_F(CodecContextTest, CloseWhileAnotherThreadEncodes) {
  const int32_t h = OpenH264();
  g_seen.nextPacket = {1, 2, 3, 4};
  std::atomic<bool> started{false};
  std::thread worker([&] {
    uint8_t pic[4] = {};
    uint8_t buf[16];
    // The bound keeps the worker from running for ever; normally the 0 answered after the close
    // ends the loop.
    for (int i = 0; i < 100000; ++i) {
      DOMU_FRAME_RECORD in{pic, sizeof(pic), 0};
      DOMU_FRAME_RECORD out{buf, sizeof(buf), 0};
      const int32_t r = DOMU_VideoEncode(h, &in, &out, 0);
      started = true;
      if (r == 0) break;
    }
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(DOMU_VideoEncoderClose(h), 1);
  worker.join();
  // The close may have had to wait for a running encode, but the plug-in is closed exactly once.
  EXPECT_EQ(g_seen.closes, 1);
}
