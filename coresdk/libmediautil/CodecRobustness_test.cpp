/*
 * Puts the codec plug-ins under bad input and hard use: damaged packets, an odd-sized 4:2:2 JPEG,
 * several threads at once and opens that must be refused. The first four tests work through DOMU_
 * handles, the last calls plug-in functions on a bare record. A damaged packet may be refused or
 * decoded; what counts is that the decoder stays within its output capacity, which ExpectGuard
 * checks through a tail of guard bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/libmediautil/MediaUtil.h"

using namespace codectest;

namespace {

class CodecRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    // FFmpeg logs to stderr by default, and the damaged packets would fill the test output with
    // its errors.
    av_log_set_level(AV_LOG_QUIET);
    DOMU_Init(0);
  }
  void TearDown() override { DOMU_Release(); }
};

// Damaged copies of a packet: cut short, bytes flipped, overwritten.
std::vector<Bytes> Damaged(const Bytes& packet, unsigned seed) {
  std::vector<Bytes> out;
  // A fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  // The packet must not be empty, as the code below takes remainders by its size. For 10 bytes the
  // cuts are 1, 3, 5 and 9 bytes long; for 2 bytes the cut of size / 3 is 0 and is dropped, and
  // the other three are 1 byte each.
  for (size_t len : {size_t{1}, packet.size() / 3, packet.size() / 2, packet.size() - 1}) {
    if (len > 0 && len < packet.size()) out.emplace_back(packet.begin(), packet.begin() + static_cast<long>(len));
  }
  for (int i = 0; i < 12; ++i) {
    Bytes b = packet;
    // One to six single-bit flips. The same bit can be drawn twice and flip back, so a copy may
    // equal the original and callers cannot demand that decoding fails.
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    out.push_back(std::move(b));
  }
  Bytes ones(packet.size(), 0xFF);
  out.push_back(ones);
  Bytes random(packet.size());
  for (auto& x : random) x = static_cast<uint8_t>(rng());
  out.push_back(random);
  return out;
}

constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 64;

// ASSERT_EQ returns from this function only, so an overrun gives one message and the calling test
// goes on.
void ExpectGuard(const Bytes& buf, size_t capacity, const std::string& what) {
  for (size_t i = capacity; i < buf.size(); ++i) {
    ASSERT_EQ(buf[i], kGuard) << what << ": written past the capacity at " << i;
  }
}

}  // namespace

TEST_F(CodecRobustness, VideoDecodersSurviveDamagedPackets) {
  const int w = 64, h = 48;
  const uint32_t codecs[] = {MEDIA_CODEC_H264, MEDIA_CODEC_VP8, MEDIA_CODEC_MJPEG};
  for (uint32_t codec : codecs) {
    SCOPED_TRACE(codec);
    const int32_t enc = DOMU_VideoEncoderOpen(codec, 15, w, h, MEDIA_PIXFMT_YUV420, 200000, 3, 1, 0);
    ASSERT_GT(enc, 0);
    std::vector<Bytes> packets;
    for (int t = 0; t < 3; ++t) {
      Bytes pic = MovingGradient(w, h, t);
      Bytes out(1 << 16);
      DOMU_FRAME_RECORD in{pic.data(), static_cast<uint32_t>(pic.size()), 0};
      // dwSize is the buffer's capacity going in and the coded length coming out, which the copy
      // below relies on.
      DOMU_FRAME_RECORD pkt{out.data(), static_cast<uint32_t>(out.size()), 0};
      ASSERT_EQ(DOMU_VideoEncode(enc, &in, &pkt, 0), 1);
      packets.emplace_back(out.begin(), out.begin() + pkt.dwSize);
    }
    DOMU_VideoEncoderClose(enc);
    // One decoder takes all damaged copies of a codec in turn, so state left behind by one bad
    // packet meets the next.
    const int32_t dec = DOMU_VideoDecoderOpen(codec, w, h);
    ASSERT_GT(dec, 0);
    // I420 has one luma byte per pixel and two quarter-size chroma planes: 64 * 48 * 3 / 2 = 4608
    // bytes. The record is told this size, although the buffer is 64 bytes longer.
    const size_t capacity = static_cast<size_t>(w) * h * 3 / 2;
    unsigned seed = 1;
    for (const Bytes& good : packets) {
      for (Bytes& bad : Damaged(good, seed++)) {
        Bytes buf(capacity + kGuardBytes, kGuard);
        DOMU_FRAME_RECORD in{bad.data(), static_cast<uint32_t>(bad.size()), 0};
        DOMU_FRAME_RECORD out{buf.data(), static_cast<uint32_t>(capacity), 0};
        uint32_t count = 0;
        const int32_t r = DOMU_VideoDecode(dec, &in, &out, &count);
        if (r == 1) {
          EXPECT_LE(out.dwSize, capacity);
        }
        ExpectGuard(buf, capacity, "video");
      }
      // The decoder still works on a good key picture afterwards.
    }
    Bytes buf(capacity + kGuardBytes, kGuard);
    // The encoder's first packet needs no earlier picture, so the decoder can pick up from it
    // after the damage.
    Bytes first = packets[0];
    DOMU_FRAME_RECORD in{first.data(), static_cast<uint32_t>(first.size()), DOMU_FRAME_FLAG_KEY};
    DOMU_FRAME_RECORD out{buf.data(), static_cast<uint32_t>(capacity), 0};
    uint32_t count = 0;
    EXPECT_EQ(DOMU_VideoDecode(dec, &in, &out, &count), 1);
    ExpectGuard(buf, capacity, "video");
    DOMU_VideoDecoderClose(dec);
  }
}

TEST_F(CodecRobustness, AudioDecodersSurviveDamagedPackets) {
  // The low-delay codec is listed twice because 48000 Hz is coded directly, while 44100 Hz also
  // runs the plug-in's resampler.
  const struct {
    uint32_t codec, channels, rate, bitrate;
  } cases[] = {{MEDIA_CODEC_AAC, 2, 44100, 64000}, {MEDIA_CODEC_MP3, 1, 44100, 64000},
               {MEDIA_CODEC_G711A, 1, 8000, 0},    {MEDIA_CODEC_CELT, 2, 48000, 64000},
               {MEDIA_CODEC_CELT, 1, 44100, 48000}, {MEDIA_CODEC_G729, 1, 8000, 8000},
               {MEDIA_CODEC_AMRWB, 1, 16000, 23850}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.rate));
    const int32_t enc = DOMU_AudioEncoderOpen(c.codec, c.channels, c.rate, 16, c.bitrate);
    const int32_t dec = DOMU_AudioDecoderOpen(c.codec, c.channels, c.rate, 16);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    const Samples pcm = c.codec == MEDIA_CODEC_G729 || c.codec == MEDIA_CODEC_AMRWB
                            ? Voiced(int(c.rate), int(c.rate) / 5)
                            : Sine(1000, int(c.rate), int(c.channels), int(c.rate) / 5, 9000);
    // The -1 stands where a decoder handle would go, as only the packets are wanted. The last
    // argument is 20 ms of 16-bit PCM in bytes: for 44100 Hz stereo, 44100 / 50 * 2 * 2 = 3528.
    const AudioRoundTrip rt = RunAudio(enc, -1, pcm, c.rate / 50 * c.channels * 2);
    ASSERT_GE(rt.packets.size(), 3u);
    // Enough room for any one packet of these codecs, and a tight capacity.
    for (uint32_t capacity : {65536u, 100u}) {
      // Restarted for each capacity, so both passes use the same damaged copies.
      unsigned seed = 7;
      for (size_t p = 1; p < 4 && p < rt.packets.size(); ++p) {
        // Damaged cannot take an empty packet, and a single byte leaves no shorter cut.
        if (rt.packets[p].size() < 2) continue;
        for (Bytes& bad : Damaged(rt.packets[p], seed++)) {
          Bytes buf(capacity + kGuardBytes, kGuard);
          DOMU_FRAME_RECORD in{bad.data(), static_cast<uint32_t>(bad.size()), 0};
          DOMU_PCM_RECORD out{buf.data(), capacity};
          uint32_t count = 0;
          if (DOMU_AudioDecode(dec, &in, &out, &count) == 1) {
            EXPECT_LE(out.dwLength, capacity);
          }
          ExpectGuard(buf, capacity, "audio");
        }
      }
    }
    DOMU_AudioEncoderClose(enc);
    DOMU_AudioDecoderClose(dec);
  }
}

// A 4:2:2 JPEG of an odd size, as cameras send them, goes through the
// decoder's conversion path into I420 of the context's size.
TEST_F(CodecRobustness, MjpegOf422IsConvertedAndScaled) {
  // Both sides are odd, so chroma sizes round up: the 4:2:2 planes are 51 x 71, those of the I420
  // output 51 x 36.
  const int w = 101, h = 71;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->time_base = AVRational{1, 15};
  ctx->pix_fmt = AV_PIX_FMT_YUVJ422P;
  // A fixed quantizer in place of rate control keeps the JPEG's loss small for the comparisons
  // below.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 2;
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = w;
  frame->height = h;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  const Bytes ref = MovingGradient(w, h, 4);
  for (int y = 0; y < h; ++y) {
    // Copied row by row, because linesize may exceed the width for alignment.
    std::memcpy(frame->data[0] + y * frame->linesize[0], ref.data() + static_cast<size_t>(y) * w, w);
    // 4:2:2 halves chroma only across, so each luma row has its own chroma row. Flat values
    // survive scaling, so their means can be checked at both output sizes.
    std::memset(frame->data[1] + y * frame->linesize[1], 90, (w + 1) / 2);
    std::memset(frame->data[2] + y * frame->linesize[2], 170, (w + 1) / 2);
  }
  frame->quality = ctx->global_quality;
  ASSERT_EQ(avcodec_send_frame(ctx, frame), 0);
  AVPacket* pkt = av_packet_alloc();
  ASSERT_EQ(avcodec_receive_packet(ctx, pkt), 0);
  Bytes jpeg(pkt->data, pkt->data + pkt->size);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);

  const struct {
    int width, height;
  } outputs[] = {{w, h}, {64, 48}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.width);
    const int32_t dec = DOMU_VideoDecoderOpen(MEDIA_CODEC_MJPEG, o.width, o.height);
    ASSERT_GT(dec, 0);
    // The odd sides rule out width * height * 3 / 2. For 101 x 71 this is 7171 + 2 * 51 * 36 =
    // 10843 bytes, where the short formula gives 10756.
    const size_t size = static_cast<size_t>(o.width) * o.height + 2 * size_t((o.width + 1) / 2) * ((o.height + 1) / 2);
    Bytes buf(size + kGuardBytes, kGuard);
    DOMU_FRAME_RECORD in{jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0};
    DOMU_FRAME_RECORD out{buf.data(), static_cast<uint32_t>(size), 0};
    uint32_t count = 0;
    ASSERT_EQ(DOMU_VideoDecode(dec, &in, &out, &count), 1);
    EXPECT_EQ(out.dwSize, size);
    ExpectGuard(buf, size, "mjpeg");
    const size_t luma = static_cast<size_t>(o.width) * o.height;
    const size_t chroma = size_t((o.width + 1) / 2) * ((o.height + 1) / 2);
    // The tolerance of 3 covers coding and conversion loss; swapped planes would miss by 80.
    EXPECT_NEAR(MeanOf(buf.data() + luma, chroma), 90, 3);
    EXPECT_NEAR(MeanOf(buf.data() + luma + chroma, chroma), 170, 3);
    // The reference has the JPEG's size, so its samples line up only with the unscaled output. Its
    // chroma was not used, hence luma alone.
    if (o.width == w) {
      EXPECT_GE(Psnr(ref.data(), buf.data(), luma), 30.0);
    }
    // These give the JPEG's own size, 101 x 71 for both outputs, not the size the decoder was
    // opened with.
    uint32_t dw = 0, dh = 0;
    DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_WIDTH, &dw, dec);
    DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_HEIGHT, &dh, dec);
    EXPECT_EQ(dw, static_cast<uint32_t>(w));
    EXPECT_EQ(dh, static_cast<uint32_t>(h));
    DOMU_VideoDecoderClose(dec);
  }
}

// Capture threads encode while play threads decode, each on its own contexts.
TEST_F(CodecRobustness, ContextsWorkOnSeveralThreadsAtOnce) {
  // Each thread writes through its own result pointer and the test reads the values after join, so
  // they need no lock.
  auto video = [](uint32_t codec, int* ok) {
    const int w = 64, h = 48;
    const int32_t enc = DOMU_VideoEncoderOpen(codec, 15, w, h, MEDIA_PIXFMT_YUV420, 200000, 3, 1, 0);
    const int32_t dec = DOMU_VideoDecoderOpen(codec, w, h);
    Bytes packet(1 << 16), picture(static_cast<size_t>(w) * h * 3 / 2);
    // A failed open skips the loop and leaves the count at 0, which the check at the end of the
    // test reports.
    for (int t = 0; t < 8 && enc > 0 && dec > 0; ++t) {
      Bytes pic = MovingGradient(w, h, t);
      DOMU_FRAME_RECORD in{pic.data(), static_cast<uint32_t>(pic.size()), 0};
      DOMU_FRAME_RECORD out{packet.data(), static_cast<uint32_t>(packet.size()), 0};
      if (DOMU_VideoEncode(enc, &in, &out, 0) != 1) continue;
      // Size and flags come from the encoder's output record; the full size of the packet buffer
      // would feed bytes past the coded data to the decoder.
      DOMU_FRAME_RECORD din{packet.data(), out.dwSize, out.dwFlags};
      DOMU_FRAME_RECORD dout{picture.data(), static_cast<uint32_t>(picture.size()), 0};
      uint32_t count = 0;
      *ok += DOMU_VideoDecode(dec, &din, &dout, &count);
    }
    DOMU_VideoEncoderClose(enc);
    DOMU_VideoDecoderClose(dec);
  };
  auto audio = [](uint32_t codec, uint32_t rate, size_t* decoded) {
    const int32_t enc = DOMU_AudioEncoderOpen(codec, 2, rate, 16, 64000);
    const int32_t dec = DOMU_AudioDecoderOpen(codec, 2, rate, 16);
    if (enc > 0 && dec > 0) {
      *decoded = RunAudio(enc, dec, Sine(1000, int(rate), 2, int(rate) / 5, 8000), 4096).decoded.size();
    }
    DOMU_AudioEncoderClose(enc);
    DOMU_AudioDecoderClose(dec);
  };
  int h264 = 0, vp8 = 0;
  size_t aac = 0, celt = 0;
  std::thread a(video, MEDIA_CODEC_H264, &h264);
  std::thread b(video, MEDIA_CODEC_VP8, &vp8);
  std::thread c(audio, MEDIA_CODEC_AAC, 44100, &aac);
  std::thread d(audio, MEDIA_CODEC_CELT, 48000, &celt);
  a.join();
  b.join();
  c.join();
  d.join();
  // Eight of eight also means that no picture is held back: each packet must give its picture in
  // the same call.
  EXPECT_EQ(h264, 8);
  EXPECT_EQ(vp8, 8);
  EXPECT_GT(aac, 0u);
  EXPECT_GT(celt, 0u);
}

// Opens the plug-ins refuse: each answers -1 and keeps no state (the
// sanitizer build reports anything a refused open left allocated).
TEST_F(CodecRobustness, RefusedOpensLeaveNothingBehind) {
  struct Case {
    const char* what;
    // Called directly and not by codec id, so a refusal seen here comes from the plug-in itself.
    int (*open)(DOMU_CODEC_CONTEXT*);
    int (*close)(DOMU_CODEC_CONTEXT*);
    uint32_t codec, width, height, channels, rate;
  };
  const Case cases[] = {
      {"H.264 of odd sides", H264Encoder_Open, H264Encoder_Close, MEDIA_CODEC_H264, 63, 47, 0, 0},
      {"H.264 of odd width", H264Encoder_Open, H264Encoder_Close, MEDIA_CODEC_H264, 65, 48, 0, 0},
      {"WMV2 of odd sides", FFmpegVideoEncoder_Open, FFmpegVideoEncoder_Close, MEDIA_CODEC_WMV2, 63, 47, 0, 0},
      {"MP3 at 7000 Hz", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Close, MEDIA_CODEC_MP3, 0, 0, 1, 7000},
      {"AAC at 7000 Hz", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Close, MEDIA_CODEC_AAC, 0, 0, 1, 7000},
      {"WMA at 96000 Hz", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Close, MEDIA_CODEC_WMAV2, 0, 0, 1, 96000},
      {"AAC decoder, 7 channels", FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Close, MEDIA_CODEC_AAC, 0, 0, 7, 44100},
      {"low-delay, 3 channels", CeltEncoder_Open, CeltEncoder_Close, MEDIA_CODEC_CELT, 0, 0, 3, 48000},
      {"AMR-WB at 8000 Hz", AMRWBEncoder_Open, AMRWBEncoder_Close, MEDIA_CODEC_AMRWB, 0, 0, 1, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed, so lpCodecState starts out null and the check below fails if a refused open leaves a
    // pointer in it.
    DOMU_CODEC_CONTEXT record{};
    record.dwSize = sizeof(record);
    record.dwCodecId = c.codec;
    record.dwWidth = c.width;
    record.dwHeight = c.height;
    record.dwFrameRate = 15;
    record.dwGop = 60;
    record.dwPixelFormat = MEDIA_PIXFMT_YUV420;
    record.dwChannels = c.channels;
    record.dwSampleRate = c.rate;
    record.dwBitsPerSample = 16;
    EXPECT_EQ(c.open(&record), -1);
    const void* state = record.lpCodecState;
    EXPECT_EQ(state, nullptr);
    // Close has to accept the null state and answer 0, so that closing after a failed open does no
    // harm.
    EXPECT_EQ(c.close(&record), 0);
  }
}
