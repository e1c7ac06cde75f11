/*
 * The tests push synthetic pictures through the video encoders and decoders and judge packets,
 * flags, picture quality and refusals. Most go through the DOMU_ entries with integer handles:
 * Encode turns a picture into a Packet, and Decode turns that Packet back into I420 bytes, with
 * the flags travelling along. Where a test needs an encoder's settings or an exact return code, it
 * calls the plug-in functions straight on a DOMU_CODEC_CONTEXT instead. The two layers report
 * success differently: the encode and decode entries return 1, the plug-in functions 0. Packets
 * must reach a decoder in coding order, starting with a key frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/MediaUtilTestSupport.h"
#include "coresdk/media/H264Utils.h"

using namespace codectest;

namespace {

class VideoCodecs : public ::testing::Test {
 protected:
  // Runs before each fixture test, and TearDown after it, so no handle may be kept from one test
  // to the next.
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    DOMU_Init(0);
  }
  void TearDown() override { DOMU_Release(); }
};

// Empty data stands for a refused call; flags holds what the encoder wrote and is handed on to the
// decoder.
struct Packet {
  Bytes data;
  uint32_t flags = 0;
};

// Encodes one picture; an empty packet when the entry says no.
Packet Encode(int32_t enc, Bytes picture, uint32_t inputFlags, uint32_t frameFlags, uint32_t capacity = 1 << 20) {
  Packet p;
  // The 16 extra bytes are a guard: the record offers only capacity, so a small overrun lands in
  // memory the test owns and shows up as a changed 0xEE.
  Bytes buf(capacity + 16, 0xEE);
  // The picture parameter is a by-value copy, which gives the record a writable pointer even when
  // the caller's picture is const.
  DOMU_FRAME_RECORD in{picture.data(), static_cast<uint32_t>(picture.size()), inputFlags};
  // On entry dwSize is the room offered; after a success it is the packet's length.
  DOMU_FRAME_RECORD out{buf.data(), capacity, 0};
  if (DOMU_VideoEncode(enc, &in, &out, frameFlags) == 1) {
    p.data.assign(buf.begin(), buf.begin() + out.dwSize);
    p.flags = out.dwFlags;
  }
  // Checked after a refusal too, since a failing encoder must not write past the capacity either.
  for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the capacity";
  return p;
}

// Decodes one packet into a buffer of the given capacity; empty when refused.
Bytes Decode(int32_t dec, Packet& p, uint32_t capacity) {
  Bytes buf(capacity + 16, 0xEE);
  DOMU_FRAME_RECORD in{p.data.data(), static_cast<uint32_t>(p.data.size()), p.flags};
  DOMU_FRAME_RECORD out{buf.data(), capacity, 0};
  uint32_t count = 0;
  // Kept in a variable so that the guard bytes are checked before a refusal returns early.
  const int32_t ok = DOMU_VideoDecode(dec, &in, &out, &count);
  for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << "written past the capacity";
  if (ok != 1) return {};
  EXPECT_EQ(count, 1u);
  return Bytes(buf.begin(), buf.begin() + out.dwSize);
}

// Uses EXPECT, not ASSERT, because ASSERT needs a function returning void; a failed call is
// reported and the test goes on with v as it stands.
uint32_t Control(uint32_t code, int32_t handle) {
  uint32_t v = 0;
  EXPECT_EQ(DOMU_MediaUtilControl(code, &v, handle), 0);
  return v;
}

// Returns -1 when no unit is found, a value no H.264 NAL type can have, so comparisons with a real
// type fail.
int FirstNalType(const Bytes& b) {
  H264NalUnit unit;
  return h264NextNalUnit(b.data(), b.size(), &unit) ? unit.type : -1;
}

// A plug-in opened straight on a record, for reading its settings back.
struct DirectEncoder {
  // Open and close both work on this one record, so keep the object in place: a copy would run
  // close a second time on the same codec state.
  DOMU_CODEC_CONTEXT record{};
  int (*close)(DOMU_CODEC_CONTEXT*);
  DirectEncoder(int (*open)(DOMU_CODEC_CONTEXT*), int (*closeFn)(DOMU_CODEC_CONTEXT*), uint32_t id, uint32_t w,
                uint32_t h, uint32_t bitrate, uint32_t quality, uint32_t preset, uint32_t flags = 0)
      : close(closeFn) {
    record.dwSize = sizeof(record);
    record.dwCodecId = id;
    record.dwWidth = w;
    record.dwHeight = h;
    record.dwFrameRate = 15;
    record.dwGop = 60;
    record.dwPixelFormat = MEDIA_PIXFMT_YUV420;
    record.dwBitrate = bitrate;
    record.dwQuality = quality;
    record.dwPreset = preset;
    record.dwFlags = flags;
    // ASSERT cannot be used in a constructor, so the result is stored and each test asserts it
    // before reading options.
    opened = open(&record) == 0;
  }
  // Runs after a failed open as well, so the close function given must accept such a record.
  ~DirectEncoder() { close(&record); }
  std::string option(const char* name) {
    std::string v;
    EXPECT_TRUE(ffmpegVideoEncoderOption(&record, name, &v)) << name;
    return v;
  }
  // The initialiser runs before the constructor body although it is declared last, so the value
  // set there stands.
  bool opened = false;
};

}  // namespace

// Round trips of a moving gradient through every video encoder that has a
// decoder here, each with its quality floor.
TEST_F(VideoCodecs, RoundTripsKeepThePicture) {
  struct Case {
    uint32_t codec;
    int width, height, frames;
    uint32_t bitrate;
    double minPsnr;
  };
  const Case cases[] = {
      {MEDIA_CODEC_H264, 320, 240, 30, 0, 30.0},
      {MEDIA_CODEC_VP8, 160, 120, 20, 400000, 28.0},
      {MEDIA_CODEC_MJPEG, 96, 64, 3, 0, 35.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const int32_t enc = DOMU_VideoEncoderOpen(c.codec, 15, c.width, c.height, MEDIA_PIXFMT_YUV420, c.bitrate, 3, 1, 0);
    const int32_t dec = DOMU_VideoDecoderOpen(c.codec, c.width, c.height);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    // I420 has a full luma plane and two quarter-size chroma planes: 320 x 240 gives 76800 + 2 x
    // 19200 = 115200 bytes.
    const size_t size = static_cast<size_t>(c.width) * c.height * 3 / 2;
    const size_t luma = static_cast<size_t>(c.width) * c.height;
    // Starts at the value Psnr returns for identical pictures, so the first lossy frame replaces
    // it.
    double worst = 99;
    for (int t = 0; t < c.frames; ++t) {
      const Bytes pic = MovingGradient(c.width, c.height, t);
      Packet p = Encode(enc, pic, 0, 0);
      // Each picture has to give its packet in the same call; an encoder that holds frames back
      // would fail here.
      ASSERT_FALSE(p.data.empty()) << "frame " << t;
      if (t == 0) {
        EXPECT_TRUE(p.flags & DOMU_FRAME_FLAG_KEY);
      }
      const Bytes out = Decode(dec, p, static_cast<uint32_t>(size));
      ASSERT_EQ(out.size(), size) << "frame " << t;
      // Only luma is measured, and the minimum is kept so that one bad frame cannot hide behind a
      // good average.
      worst = std::min(worst, Psnr(pic.data(), out.data(), luma));
    }
    EXPECT_GE(worst, c.minPsnr);
    EXPECT_EQ(Control(DOMU_CONTROL_GET_DECODED_WIDTH, dec), static_cast<uint32_t>(c.width));
    EXPECT_EQ(Control(DOMU_CONTROL_GET_DECODED_HEIGHT, dec), static_cast<uint32_t>(c.height));
    DOMU_VideoEncoderClose(enc);
    DOMU_VideoDecoderClose(dec);
  }
}

TEST_F(VideoCodecs, H264StartsWithParameterSetsAndRequestedKeyFramesAreIdr) {
  const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 15, 160, 120, MEDIA_PIXFMT_YUV420, 0, 3, 1, 0);
  ASSERT_GT(enc, 0);
  // Fourteen frames stay well inside the GOP of 60, so an IDR at frame 10 can come only from the
  // request.
  for (int t = 0; t < 14; ++t) {
    // Frame 12 asks for the encoder's buffers to be restarted: it still codes.
    const uint32_t flags = t == 10 ? DOMU_CONTEXT_FLAG_KEYFRAME : (t == 12 ? DOMU_CONTEXT_FLAG_RESTART : 0);
    Packet p = Encode(enc, MovingGradient(160, 120, t), 0, flags);
    ASSERT_FALSE(p.data.empty()) << t;
    const bool idr = h264ContainsNalType(H264_NAL_IDR, p.data.data(), p.data.size());
    if (t == 0) {
      // Parameter sets in front of the first picture let a decoder start from this packet alone.
      EXPECT_EQ(FirstNalType(p.data), H264_NAL_SPS);
      EXPECT_TRUE(idr);
      EXPECT_TRUE(p.flags & DOMU_FRAME_FLAG_KEY);
    } else if (t == 10) {
      EXPECT_TRUE(idr);
      EXPECT_TRUE(h264ContainsNalType(H264_NAL_SPS, p.data.data(), p.data.size()));
      EXPECT_TRUE(p.flags & DOMU_FRAME_FLAG_KEY);
    } else {
      EXPECT_FALSE(idr) << t;  // GOP 60: no key frame of its own in between
      EXPECT_FALSE(p.flags & DOMU_FRAME_FLAG_KEY) << t;
    }
  }
  DOMU_VideoEncoderClose(enc);
}

TEST_F(VideoCodecs, H264PresetAndCrfFollowTheLevels) {
  struct Case {
    uint32_t bitrate, quality, preset;
    const char* presetName;
    double crf;  // negative: not set
  };
  // With no bit rate given, crf is 34 - 2 x quality in these rows: quality 3 gives 28, 1 gives 32,
  // 6 gives 22. The last row sets a bit rate, and crf then has to be off.
  const Case cases[] = {
      {0, 3, 0, "medium", 28}, {0, 1, 1, "ultrafast", 32}, {0, 6, 5, "fast", 22},
      {0, 4, 3, "veryfast", 26}, {300000, 3, 2, "superfast", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presetName);
    DirectEncoder e(H264Encoder_Open, H264Encoder_Close, MEDIA_CODEC_H264, 64, 48, c.bitrate, c.quality, c.preset);
    ASSERT_TRUE(e.opened);
    EXPECT_EQ(e.option("preset"), c.presetName);
    EXPECT_EQ(e.option("tune"), "zerolatency");
    const double crf = std::stod(e.option("crf"));
    if (c.crf < 0) {
      EXPECT_LT(crf, 0);
    } else {
      EXPECT_DOUBLE_EQ(crf, c.crf);
    }
    // Both limits equal the requested rate, so they read "0" in the rows that work by crf.
    EXPECT_EQ(e.option("b"), std::to_string(c.bitrate));
    EXPECT_EQ(e.option("maxrate"), std::to_string(c.bitrate));
  }
}

TEST_F(VideoCodecs, FFmpegEncodersChooseTheirBitRateByPictureSize) {
  struct Case {
    uint32_t codec, width, height, bitrate;
    const char* expectedMaxrate;
  };
  // A bit rate of 0 asks for the default. The figures fit a value cut to whole thousands: 640 x
  // 480 has four times the pixels of 320 x 240 but gives 454000, not 452000, and 16 x 16 drops to
  // 0.
  const Case cases[] = {
      {MEDIA_CODEC_MJPEG, 320, 240, 0, "113000"}, {MEDIA_CODEC_WMV2, 320, 240, 0, "113000"},
      {MEDIA_CODEC_MJPEG, 640, 480, 0, "454000"}, {MEDIA_CODEC_WMV2, 640, 480, 0, "454000"},
      {MEDIA_CODEC_MJPEG, 16, 16, 0, "0"},        {MEDIA_CODEC_WMV2, 320, 240, 250000, "250000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.width));
    if (c.bitrate == 0) {
      EXPECT_EQ(std::to_string(ffmpegVideoDefaultBitrate(c.width, c.height)), c.expectedMaxrate);
    }
    DirectEncoder e(FFmpegVideoEncoder_Open, FFmpegVideoEncoder_Close, c.codec, c.width, c.height, c.bitrate, 3, 0);
    ASSERT_TRUE(e.opened);
    EXPECT_EQ(e.option("maxrate"), c.expectedMaxrate);
    // Where the default comes out as 0, only maxrate is compared and b is left open.
    if (std::string(c.expectedMaxrate) != "0") {
      EXPECT_EQ(e.option("b"), c.expectedMaxrate);
    }
    // FFmpeg's lambda factor FF_QP2LAMBDA is 118, so 1180 is a quantiser scale of 10, and the 118
    // expected further down is a scale of 1.
    EXPECT_EQ(e.option("global_quality"), "1180");
  }
  // Quality 6 narrows the quantisers; the fast profile fixes the quantiser scale.
  DirectEncoder q6(FFmpegVideoEncoder_Open, FFmpegVideoEncoder_Close, MEDIA_CODEC_WMV2, 64, 48, 0, 6, 0,
                   DOMU_CONTEXT_FLAG_FAST);
  ASSERT_TRUE(q6.opened);
  EXPECT_EQ(q6.option("global_quality"), "118");
  EXPECT_EQ(q6.option("qmin"), "10");
  EXPECT_EQ(q6.option("qmax"), "41");
}

TEST_F(VideoCodecs, WMV2EncodesAndOtherInputFormatsAreConverted) {
  // WMV2 has no decoder here: it encodes.
  const int32_t wmv = DOMU_VideoEncoderOpen(MEDIA_CODEC_WMV2, 15, 64, 48, MEDIA_PIXFMT_YUV420, 0, 3, 0, 0);
  ASSERT_GT(wmv, 0);
  EXPECT_FALSE(Encode(wmv, MovingGradient(64, 48, 0), 0, 0).data.empty());
  EXPECT_EQ(DOMU_VideoDecoderOpen(MEDIA_CODEC_WMV2, 64, 48), -1);
  DOMU_VideoEncoderClose(wmv);

  // YV12 carries V before U: the coded picture has the chroma in its place.
  const int w = 64, h = 48;
  Bytes i420 = MovingGradient(w, h, 2);
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  // Flat and clearly different chroma planes make a U/V swap visible: the means checked below
  // would come out as 200 and 60 instead of 60 and 200.
  std::fill(i420.begin() + luma, i420.begin() + luma + chroma, 60);
  std::fill(i420.begin() + luma + chroma, i420.end(), 200);
  Bytes yv12 = i420;
  std::copy(i420.begin() + luma, i420.begin() + luma + chroma, yv12.begin() + luma + chroma);
  std::copy(i420.begin() + luma + chroma, i420.end(), yv12.begin() + luma);
  // NV12 keeps the luma plane and then interleaves the chroma as U, V pairs, so U is pushed first.
  Bytes nv12(i420.begin(), i420.begin() + luma);
  for (size_t i = 0; i < chroma; ++i) {
    nv12.push_back(i420[luma + i]);
    nv12.push_back(i420[luma + chroma + i]);
  }
  const struct {
    uint32_t format;
    const Bytes* picture;
  } inputs[] = {{MEDIA_PIXFMT_YV12, &yv12}, {MEDIA_PIXFMT_NV12, &nv12}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.format);
    const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_MJPEG, 15, w, h, input.format, 0, 3, 0, 0);
    const int32_t dec = DOMU_VideoDecoderOpen(MEDIA_CODEC_MJPEG, w, h);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    // A picture shorter than its format is refused.
    EXPECT_TRUE(Encode(enc, Bytes(input.picture->begin(), input.picture->end() - 1), 0, 0).data.empty());
    // The same encoder is used right after the refusal, so a short picture must leave it working.
    Packet p = Encode(enc, *input.picture, 0, 0);
    ASSERT_FALSE(p.data.empty());
    const Bytes out = Decode(dec, p, static_cast<uint32_t>(i420.size()));
    ASSERT_EQ(out.size(), i420.size());
    EXPECT_GE(Psnr(i420.data(), out.data(), luma), 35.0);
    // The tolerance of 3 leaves room for JPEG loss but is far too small to pass swapped planes.
    EXPECT_NEAR(MeanOf(out.data() + luma, chroma), 60, 3);
    EXPECT_NEAR(MeanOf(out.data() + luma + chroma, chroma), 200, 3);
    DOMU_VideoEncoderClose(enc);
    DOMU_VideoDecoderClose(dec);
  }
}

// The decoders write the context's picture size and no more than the caller
// offers; a changed size makes the FFmpeg decoder scale to it.
TEST_F(VideoCodecs, DecodersKeepToTheOutputCapacity) {
  const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 15, 160, 120, MEDIA_PIXFMT_YUV420, 0, 3, 1, 0);
  const int32_t dec = DOMU_VideoDecoderOpen(MEDIA_CODEC_H264, 160, 120);
  ASSERT_GT(enc, 0);
  ASSERT_GT(dec, 0);
  // 160 x 120 gives 19200 luma and 9600 chroma bytes, 28800 in all.
  const uint32_t full = 160 * 120 * 3 / 2;
  {
    // An encoder packet that does not fit is refused and logged.
    LogCatcher log;
    EXPECT_TRUE(Encode(enc, MovingGradient(160, 120, 0), 0, DOMU_CONTEXT_FLAG_KEYFRAME, 64).data.empty());
    EXPECT_TRUE(log.contains("does not fit into 64"));
  }
  // The refused packet never reached the decoder, so another key frame is requested to give it a
  // valid start.
  Packet first = Encode(enc, MovingGradient(160, 120, 0), 0, DOMU_CONTEXT_FLAG_KEYFRAME);
  EXPECT_TRUE(Decode(dec, first, full - 1).empty());
  Packet second = Encode(enc, MovingGradient(160, 120, 1), 0, 0);
  // This packet asks for no key frame and follows one whose output was refused for a single
  // missing byte; the decoder must still deliver a full picture.
  EXPECT_EQ(Decode(dec, second, full).size(), full);

  // The caller asks for 80 x 60: the decoder scales and reports the real size.
  uint32_t w = 80, hgt = 60;
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_WIDTH, &w, dec), 0);
  EXPECT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_SET_HEIGHT, &hgt, dec), 0);
  Packet third = Encode(enc, MovingGradient(160, 120, 2), 0, 0);
  // The full 28800 bytes are offered, but only the 7200 of an 80 x 60 picture are written.
  EXPECT_EQ(Decode(dec, third, full).size(), 80u * 60 * 3 / 2);
  EXPECT_EQ(Control(DOMU_CONTROL_GET_DECODED_WIDTH, dec), 160u);
  EXPECT_EQ(Control(DOMU_CONTROL_GET_DECODED_HEIGHT, dec), 120u);

  // Garbage is refused without harm.
  Packet junk{Bytes(64, 0x5A), 0};
  // A run of 0x5A bytes holds no 00 00 01 start code, so there is no NAL unit to find.
  EXPECT_TRUE(Decode(dec, junk, full).empty());
  DOMU_VideoEncoderClose(enc);
  DOMU_VideoDecoderClose(dec);
}

TEST_F(VideoCodecs, VP8KeyRequestsOverflowAndSizeChange) {
  const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_VP8, 15, 160, 120, MEDIA_PIXFMT_YUV420, 300000, 3, 0, 0);
  ASSERT_GT(enc, 0);
  for (int t = 0; t < 8; ++t) {
    // VP8 takes the key request from the input record's flags, whereas the H.264 test passes it in
    // the frame flags argument.
    Packet p = Encode(enc, MovingGradient(160, 120, t), t == 5 ? DOMU_FRAME_FLAG_KEY : 0, 0);
    ASSERT_FALSE(p.data.empty()) << t;
    EXPECT_EQ((p.flags & DOMU_FRAME_FLAG_KEY) != 0, t == 0 || t == 5) << t;
  }
  // A packet that does not fit is a failure, not an empty success.
  EXPECT_TRUE(Encode(enc, MovingGradient(160, 120, 9), DOMU_FRAME_FLAG_KEY, 0, 16).data.empty());
  DOMU_VideoEncoderClose(enc);

  // A 320 x 240 stream into a decoder with room for 160 x 120.
  const int32_t big = DOMU_VideoEncoderOpen(MEDIA_CODEC_VP8, 15, 320, 240, MEDIA_PIXFMT_YUV420, 300000, 3, 0, 0);
  ASSERT_GT(big, 0);
  // The first packet is a key frame and Encode has copied it out, so it stays decodable after its
  // encoder is closed.
  Packet key = Encode(big, MovingGradient(320, 240, 0), 0, 0);
  ASSERT_FALSE(key.data.empty());
  DOMU_VideoEncoderClose(big);

  DOMU_CODEC_CONTEXT record{};
  // The plug-in is called directly because the Decode helper turns every refusal into an empty
  // result and would hide VP8_DECODE_SIZE_CHANGED.
  record.dwSize = sizeof(record);
  record.dwCodecId = MEDIA_CODEC_VP8;
  record.dwWidth = 160;
  record.dwHeight = 120;
  ASSERT_EQ(VP8Decoder_Open(&record), 0);
  LogCatcher log;
  Bytes small(160 * 120 * 3 / 2 + 16, 0xEE);
  DOMU_FRAME_RECORD in{key.data.data(), static_cast<uint32_t>(key.data.size()), key.flags};
  DOMU_FRAME_RECORD out{small.data(), 160 * 120 * 3 / 2, 0};
  // The stream needs 115200 bytes and 28800 are offered, so the size change is reported with its
  // own code and the guard bytes must stay intact.
  EXPECT_EQ(VP8Decoder_Decode(&record, &in, &out), VP8_DECODE_SIZE_CHANGED);
  EXPECT_TRUE(log.contains("dimension change! 160x120 -> 320x240"));
  for (size_t i = 160 * 120 * 3 / 2; i < small.size(); ++i) EXPECT_EQ(small[i], 0xEE);
  // With room enough the picture comes out at its own size.
  Bytes room(320 * 240 * 3 / 2);
  DOMU_FRAME_RECORD out2{room.data(), static_cast<uint32_t>(room.size()), 0};
  // The same key packet is given again: after a size change the caller can retry with a larger
  // buffer.
  EXPECT_EQ(VP8Decoder_Decode(&record, &in, &out2), 0);
  EXPECT_EQ(out2.dwSize, room.size());
  const uint32_t decodedWidth = record.dwDecodedWidth, decodedHeight = record.dwDecodedHeight;
  EXPECT_EQ(decodedWidth, 320u);
  EXPECT_EQ(decodedHeight, 240u);
  // A broken packet is logged and refused.
  Bytes junk(40, 0x11);
  DOMU_FRAME_RECORD bad{junk.data(), static_cast<uint32_t>(junk.size()), 0};
  // out2 needs no reset, because the previous decode left dwSize equal to the room's full size.
  EXPECT_EQ(VP8Decoder_Decode(&record, &bad, &out2), -1);
  EXPECT_TRUE(log.contains("Failed to decode frame: "));
  EXPECT_EQ(VP8Decoder_Close(&record), 0);
  const void* state = record.lpCodecState;
  // Close must clear the state pointer, not just release what it points to.
  EXPECT_EQ(state, nullptr);
}

TEST(VideoCodecRules, VP8TargetBitRate) {
  // A given rate is divided by 1000, since 1024 would yield 292; the computed default below is
  // divided by 1024 and truncated.
  EXPECT_EQ(vp8TargetKbps(300000, 320, 240, 15), 300u);
  // floor(320 * 240 * 15 * 2 * 0.07) = 161280 bits, / 1024 = 157.5
  EXPECT_EQ(vp8TargetKbps(0, 320, 240, 15), 157u);
}
