/*
 * Checks the audio codec plug-ins on two levels: through the DOMU_ contexts, which are opened by
 * codec id and return a handle, and straight on a DOMU_CODEC_CONTEXT record through DirectAudio,
 * where frame sizes and raw result codes can be read. The round trips generate a signal, let
 * RunAudio push it through an encoder and, if given, a decoder, and compare lengths and sound. The
 * other tests pin down packet sizes, refused formats and output limits, often with guard bytes of
 * 0xEE behind the buffer. The fixture brings the module up and down around each test, which the
 * handle-based calls depend on.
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

using namespace codectest;

namespace {

class AudioCodecs : public ::testing::Test {
 protected:
  // DOMU_Init registers the built-in codecs, so it has to run before a context can be opened by
  // codec id. The log level keeps FFmpeg quiet below errors.
  void SetUp() override {
    av_log_set_level(AV_LOG_ERROR);
    DOMU_Init(0);
  }
  void TearDown() override { DOMU_Release(); }
};

// The sines suit codecs that preserve the waveform; the voiced signal is for the speech codecs,
// which are judged by their harmonics and level instead.
enum class Signal { kSine1k, kSine440, kVoiced };

// A plug-in opened straight on a record, to read what it publishes there.
struct DirectAudio {
  DOMU_CODEC_CONTEXT record{};
  int (*close)(DOMU_CODEC_CONTEXT*);
  bool opened = false;
  // Fills in the request before calling open, because the plug-in reads the format from the record
  // and publishes its frame size in the same place. The result of open is only noted in opened, so
  // a test can also expect a refusal.
  DirectAudio(int (*open)(DOMU_CODEC_CONTEXT*), int (*closeFn)(DOMU_CODEC_CONTEXT*), uint32_t id, uint32_t channels,
              uint32_t rate, uint32_t bits, uint32_t bitrate)
      : close(closeFn) {
    record.dwSize = sizeof(record);
    record.dwCodecId = id;
    record.dwChannels = channels;
    record.dwSampleRate = rate;
    record.dwBitsPerSample = bits;
    record.dwBitrate = bitrate;
    opened = open(&record) == 0;
  }
  // Runs after a refused open as well, so a plug-in's close has to cope with a record whose open
  // did not succeed.
  ~DirectAudio() { close(&record); }
  uint32_t frameSize() const { return record.dwFrameSize; }
};

}  // namespace

// Every audio codec with a decoder: one second of signal through the encoder
// context (fed in 20 ms chunks), every packet decoded; the decoded signal is
// aligned with the input by cross-correlation and then compared.
TEST_F(AudioCodecs, RoundTripsKeepTheSignal) {
  struct Case {
    const char* name;
    uint32_t codec, channels, rate, bitrate;
    Signal signal;
    // Rounded down, as an unfinished frame yields no packet: AAC has 44100 / 1024 = 43.07, hence
    // 43, and MP3 has 44100 / 1152 = 38.28, hence 38.
    size_t packets;         // whole frames in one second
    // Samples per frame x channels x 2 bytes: stereo CELT at 48 kHz gives 480 x 2 x 2 = 1920, mono
    // AAC 1024 x 2 = 2048.
    uint32_t decodedBytes;  // per packet
    // Largest shift, in samples per channel, that the alignment may try; it has to cover the delay
    // of encoder and decoder together.
    int maxDelay;
    double minCorrelation;
    double minSnr;  // dB; 0: not a waveform codec, level only
  };
  const Case cases[] = {
      {"A-law", MEDIA_CODEC_G711A, 1, 8000, 0, Signal::kSine440, 50, 320, 4, 0.999, 30},
      {"AAC", MEDIA_CODEC_AAC, 1, 44100, 64000, Signal::kSine1k, 43, 2048, 4096, 0.99, 20},
      {"MP3", MEDIA_CODEC_MP3, 1, 44100, 64000, Signal::kSine1k, 38, 2304, 4096, 0.99, 20},
      {"CELT 48k stereo", MEDIA_CODEC_CELT, 2, 48000, 64000, Signal::kSine1k, 100, 1920, 2000, 0.99, 15},
      {"CELT 44.1k", MEDIA_CODEC_CELT, 1, 44100, 48000, Signal::kSine1k, 100, 882, 2000, 0.99, 15},
      {"CELT 32k", MEDIA_CODEC_CELT, 1, 32000, 48000, Signal::kSine1k, 100, 640, 2000, 0.99, 15},
      {"G.729", MEDIA_CODEC_G729, 1, 8000, 8000, Signal::kVoiced, 100, 160, 400, 0.4, 0},
      {"AMR-WB", MEDIA_CODEC_AMRWB, 1, 16000, 23850, Signal::kVoiced, 50, 640, 800, 0.75, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t enc = DOMU_AudioEncoderOpen(c.codec, c.channels, c.rate, 16, c.bitrate);
    const int32_t dec = DOMU_AudioDecoderOpen(c.codec, c.channels, c.rate, 16);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    Samples input;
    switch (c.signal) {
      case Signal::kSine1k: input = Sine(1000, int(c.rate), int(c.channels), int(c.rate), 10000); break;
      case Signal::kSine440: input = Sine(440, int(c.rate), int(c.channels), int(c.rate), 10000); break;
      // Takes no channel count, so the voiced rows of the table are mono.
      case Signal::kVoiced: input = Voiced(int(c.rate), int(c.rate)); break;
    }
    // Bytes of 20 ms. At 44100 Hz mono this is 882 x 2 = 1764, which is less than the 2048 bytes
    // of an AAC frame, so the encoder context has to gather input across calls.
    const size_t chunk = c.rate / 50 * c.channels * 2;
    const AudioRoundTrip rt = RunAudio(enc, dec, input, chunk);
    EXPECT_EQ(rt.packets.size(), c.packets);
    EXPECT_EQ(rt.decodeFailures, 0);
    for (uint32_t len : rt.decodedLengths) EXPECT_EQ(len, c.decodedBytes);
    // Both channels carry the same sine, so comparing the left one is enough, and positions below
    // can count single samples.
    const Samples ref = c.channels == 2 ? Left(input) : input;
    const Samples out = c.channels == 2 ? Left(rt.decoded) : rt.decoded;
    // Starts an eighth of a second in, past the codec's start-up, and compares a quarter of a
    // second. At 44100 Hz that is sample 5512 plus 11025 plus a delay of up to 4096, well inside
    // the one second of output.
    const size_t from = c.rate / 8;
    const size_t length = c.rate / 4;
    const Alignment a = Align(ref, out, c.maxDelay, from, length);
    const double snr = Snr(ref, out, a.delay, from, length);
    // The delay shifts the output window but not the reference window, so both cover the same
    // stretch of the signal.
    const double level = Rms(out.data() + from + a.delay, length) / Rms(ref.data() + from, length);
    EXPECT_GE(a.correlation, c.minCorrelation);
    if (c.minSnr > 0) {
      EXPECT_GE(snr, c.minSnr);
    } else {
      // A speech codec rebuilds the sound without following the waveform, so an SNR would say
      // little. The output must instead show a clear harmonic structure, yet not one noticeably
      // stronger than that of the input.
      const double contrast = HarmonicContrast(out, from + a.delay, length, int(c.rate));
      EXPECT_GE(contrast, 10.0);
      EXPECT_LT(contrast, HarmonicContrast(ref, from, length, int(c.rate)) + 3);
    }
    // Catches a gain error, which correlation would miss because it does not depend on scale.
    EXPECT_GT(level, 0.5);
    EXPECT_LT(level, 1.5);
    DOMU_AudioEncoderClose(enc);
    DOMU_AudioDecoderClose(dec);
  }
}

TEST_F(AudioCodecs, LowDelayCodecFramesAndAllowance) {
  EXPECT_EQ(celtPacketAllowance(2, 64000, 48000), 510u);  // 2 x ((64000 x 512 / 48000 + 4) / 8)
  EXPECT_EQ(celtPacketAllowance(2, 510000, 48000), 1024u);
  // Even a bitrate of zero leaves room for a small packet.
  EXPECT_EQ(celtPacketAllowance(1, 0, 48000), 24u);
  // 10 ms frames at the caller's rate; rates Opus lacks are resampled.
  const struct {
    // A frame of 0 marks a format both plug-ins must refuse: 10 ms at 22050 Hz would be 220.5
    // samples, and three channels are too many.
    uint32_t rate, channels, frame;
  } rates[] = {{48000, 2, 480}, {44100, 1, 441}, {32000, 2, 320}, {16000, 1, 160}, {8000, 1, 80},
               {22050, 1, 0},   {48000, 3, 0}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.rate);
    DirectAudio enc(CeltEncoder_Open, CeltEncoder_Close, MEDIA_CODEC_CELT, r.channels, r.rate, 16, 64000);
    DirectAudio dec(CeltDecoder_Open, CeltDecoder_Close, MEDIA_CODEC_CELT, r.channels, r.rate, 16, 0);
    EXPECT_EQ(enc.opened, r.frame != 0);
    EXPECT_EQ(dec.opened, r.frame != 0);
    if (r.frame) {
      EXPECT_EQ(enc.frameSize(), r.frame);
      EXPECT_EQ(dec.frameSize(), r.frame);
    }
  }
  // No packet is larger than the allowance.
  const int32_t enc = DOMU_AudioEncoderOpen(MEDIA_CODEC_CELT, 2, 48000, 16, 64000);
  ASSERT_GT(enc, 0);
  // The -1 stands for no decoder, so packets are collected without being decoded. The 9600 samples
  // are read as 4800 stereo pairs, which makes ten frames of 480.
  const AudioRoundTrip rt = RunAudio(enc, -1, Voiced(48000, 9600), 3840);
  EXPECT_EQ(rt.packets.size(), 10u);
  for (const Bytes& p : rt.packets) {
    ASSERT_GT(p.size(), 0u);
    // The allowance checked at the top of this test for the same channels, bitrate and rate.
    EXPECT_LE(p.size(), 510u);
    // Table of contents: a CELT-only configuration (16 and up) of 10 ms frames.
    const int config = p[0] >> 3;
    EXPECT_GE(config, 16);
    // CELT-only configurations come in groups of four sizes, 2.5, 5, 10 and 20 ms, so the low two
    // bits must be 2 for 10 ms, as in 18, 22, 26 or 30.
    EXPECT_EQ(config & 3, 2);
  }
  DOMU_AudioEncoderClose(enc);
}

// A packet whose PCM does not fit the caller's buffer is refused; the
// packets after it come out at their own length again.
TEST_F(AudioCodecs, LowDelayDecoderRefusesWhatDoesNotFitAndGoesOn) {
  const struct {
    uint32_t rate, channels;
  } cases[] = {{48000, 2}, {44100, 1}, {32000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const int32_t enc = DOMU_AudioEncoderOpen(MEDIA_CODEC_CELT, c.channels, c.rate, 16, 64000);
    const int32_t dec = DOMU_AudioDecoderOpen(MEDIA_CODEC_CELT, c.channels, c.rate, 16);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    // One 10 ms frame: 1920 bytes at 48 kHz stereo, 882 at 44.1 kHz mono.
    const uint32_t frameBytes = c.rate / 100 * c.channels * 2;
    const AudioRoundTrip rt = RunAudio(enc, -1, Sine(1000, int(c.rate), int(c.channels), int(c.rate) / 10, 8000),
                                       frameBytes);
    ASSERT_EQ(rt.packets.size(), 10u);
    for (size_t i = 0; i < rt.packets.size(); ++i) {
      // Copied because the frame record takes a pointer to writable data, while the round trip's
      // result is const.
      Bytes packet = rt.packets[i];
      Bytes pcm(frameBytes + 64, 0xEE);
      // Only the fourth packet gets half the room. If its PCM were kept back in the decoder, the
      // fifth would come out too long, which the length check below would show.
      const uint32_t capacity = i == 3 ? frameBytes / 2 : frameBytes;
      DOMU_FRAME_RECORD in{packet.data(), static_cast<uint32_t>(packet.size()), 0};
      DOMU_PCM_RECORD out{pcm.data(), capacity};
      uint32_t count = 0;
      EXPECT_EQ(DOMU_AudioDecode(dec, &in, &out, &count), i == 3 ? 0 : 1) << i;
      if (i != 3) {
        EXPECT_EQ(out.dwLength, frameBytes) << i;
      }
      // Checks from the offered capacity on, so for the refused packet this includes the second
      // half of the frame as well as the 64 guard bytes.
      for (size_t b = capacity; b < pcm.size(); ++b) ASSERT_EQ(pcm[b], 0xEE) << i;
    }
    DOMU_AudioEncoderClose(enc);
    DOMU_AudioDecoderClose(dec);
  }
}

TEST_F(AudioCodecs, AmrWbModesAndRefusals) {
  const struct {
    uint32_t bitrate;
    // The lowest mode whose rate reaches the requested bitrate: 12650 is exactly mode 2, while
    // 12651 already needs mode 3. Requests above the highest rate stay at mode 8.
    int mode;
  } rules[] = {{0, 0},     {6600, 0},  {6601, 1},  {8850, 1},  {12650, 2}, {12651, 3},
               {14250, 3}, {15850, 4}, {18250, 5}, {19850, 6}, {23050, 7}, {23051, 8}, {23851, 8}};
  for (const auto& r : rules) EXPECT_EQ(amrwbModeForBitrate(r.bitrate), r.mode) << r.bitrate;

  // One frame per 320 samples, its length set by the mode; each decodes to 640 bytes.
  const uint32_t bits[9] = {132, 177, 253, 285, 317, 365, 397, 461, 477};
  // Indexed by mode, like the bit counts above; each is the exact rate of its mode, so the encoder
  // must choose that very mode.
  const uint32_t rates[9] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050, 23850};
  const Samples voiced = Voiced(16000, 1600);
  for (int mode = 0; mode < 9; ++mode) {
    SCOPED_TRACE(mode);
    const int32_t enc = DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 16000, 16, rates[mode]);
    const int32_t dec = DOMU_AudioDecoderOpen(MEDIA_CODEC_AMRWB, 1, 16000, 16);
    ASSERT_GT(enc, 0);
    ASSERT_GT(dec, 0);
    const AudioRoundTrip rt = RunAudio(enc, dec, voiced, 640);
    ASSERT_EQ(rt.packets.size(), 5u);
    for (const Bytes& p : rt.packets) {
      // One header byte plus the speech bits rounded up to bytes: mode 2 has (253 + 7) / 8 = 32,
      // so 33 bytes, and mode 8 has 60, so 61.
      EXPECT_EQ(p.size(), 1 + (bits[mode] + 7) / 8);
      // The frame type sits in bits 3 to 6 of the header byte.
      EXPECT_EQ((p[0] >> 3) & 0x0F, mode);
    }
    EXPECT_EQ(rt.decodeFailures, 0);
    for (uint32_t len : rt.decodedLengths) EXPECT_EQ(len, 640u);
    DOMU_AudioEncoderClose(enc);
    DOMU_AudioDecoderClose(dec);
  }

  // AMR-WB accepts 16 kHz, mono and 16 bits; each of these three calls breaks one of the
  // conditions.
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 8000, 16, 12650), -1);
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 2, 16000, 16, 12650), -1);
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 16000, 8, 12650), -1);

  // The decoder wants the whole frame of its type and only speech types.
  DirectAudio dec(AMRWBDecoder_Open, AMRWBDecoder_Close, MEDIA_CODEC_AMRWB, 1, 16000, 16, 0);
  ASSERT_TRUE(dec.opened);
  EXPECT_EQ(dec.frameSize(), 320u);
  Bytes frame(64, 0);
  Bytes pcm(640 + 16, 0xEE);
  const struct {
    uint8_t header;
    uint32_t size, capacity;
    int result;
  } packets[] = {{2 << 3 | 4, 32, 640, -1}, {2 << 3 | 4, 33, 640, 0}, {2 << 3 | 4, 33, 638, -1},
                 {9 << 3 | 4, 61, 640, -1}, {15 << 3 | 4, 61, 640, -1}};
  for (const auto& p : packets) {
    frame[0] = p.header;
    DOMU_FRAME_RECORD in{frame.data(), p.size, 0};
    DOMU_PCM_RECORD out{pcm.data(), p.capacity};
    EXPECT_EQ(AMRWBDecoder_Decode(&dec.record, &in, &out), p.result) << int(p.header) << " " << p.size;
    if (p.result == 0) {
      EXPECT_EQ(out.dwLength, 640u);
    }
    for (size_t i = 640; i < pcm.size(); ++i) EXPECT_EQ(pcm[i], 0xEE);
  }
}

TEST_F(AudioCodecs, G729FramesAndCapacity) {
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_G729, 1, 16000, 16, 0), -1);
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_G729, 2, 8000, 16, 0), -1);
  DirectAudio enc(G729Encoder_Open, G729Encoder_Close, MEDIA_CODEC_G729, 1, 8000, 16, 0);
  DirectAudio dec(G729Decoder_Open, G729Decoder_Close, MEDIA_CODEC_G729, 1, 8000, 16, 0);
  ASSERT_TRUE(enc.opened);
  ASSERT_TRUE(dec.opened);
  EXPECT_EQ(enc.frameSize(), 80u);
  EXPECT_EQ(dec.frameSize(), 80u);
  const Samples voiced = Voiced(8000, 240);
  Bytes coded;
  for (int f = 0; f < 3; ++f) {
    uint8_t packet[16];
    // The PCM record has no const pointer, hence the cast. A step of 160 bytes is one frame of 80
    // samples.
    DOMU_PCM_RECORD in{const_cast<uint8_t*>(AsBytes(voiced)) + f * 160, 160};
    DOMU_FRAME_RECORD out{packet, sizeof(packet), 0};
    ASSERT_EQ(G729Encoder_Encode(&enc.record, &in, &out), 0);
    ASSERT_EQ(out.dwSize, 10u);
    // The packets are joined without gaps, since the decoder finds the frames in one buffer by
    // their fixed length of 10 bytes.
    coded.insert(coded.end(), packet, packet + 10);
  }
  // 30 bytes are three frames: 480 bytes of PCM, and not one byte more than offered.
  Bytes pcm(480 + 16, 0xEE);
  DOMU_FRAME_RECORD in{coded.data(), 30, 0};
  // One byte too little for the three frames. The whole call must fail, although two frames would
  // have fitted.
  DOMU_PCM_RECORD small{pcm.data(), 479};
  EXPECT_EQ(G729Decoder_Decode(&dec.record, &in, &small), -1);
  for (size_t i = 479; i < pcm.size(); ++i) EXPECT_EQ(pcm[i], 0xEE);
  DOMU_PCM_RECORD out{pcm.data(), 480};
  EXPECT_EQ(G729Decoder_Decode(&dec.record, &in, &out), 0);
  EXPECT_EQ(out.dwLength, 480u);
  // The output still offers 480 bytes, so the incomplete frame is what gets refused here.
  DOMU_FRAME_RECORD part{coded.data(), 9, 0};
  EXPECT_EQ(G729Decoder_Decode(&dec.record, &part, &out), -1);
}

TEST_F(AudioCodecs, FFmpegFrameSizesAndDecoderCapacity) {
  const struct {
    // Frame sizes are samples per channel. The 160 of G.711 are 20 ms at 8000 Hz.
    uint32_t codec, rate, channels, encoderFrame, decoderFrame;
  } sizes[] = {{MEDIA_CODEC_AAC, 44100, 2, 1024, 1024},
               {MEDIA_CODEC_MP3, 44100, 1, 1152, 1152},
               {MEDIA_CODEC_G711A, 8000, 1, 160, 160},
               {MEDIA_CODEC_WMAV2, 44100, 2, 2048, 0}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.codec);
    DirectAudio enc(FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Close, s.codec, s.channels, s.rate, 16, 0);
    ASSERT_TRUE(enc.opened);
    EXPECT_EQ(enc.frameSize(), s.encoderFrame);
    if (s.decoderFrame) {  // WMA has no decoder in the table
      DirectAudio dec(FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Close, s.codec, s.channels, s.rate, 16, 0);
      ASSERT_TRUE(dec.opened);
      EXPECT_EQ(dec.frameSize(), s.decoderFrame);
    }
  }
  // Ids without an FFmpeg codec are refused.
  DirectAudio none(FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Close, MEDIA_CODEC_G729, 1, 8000, 16, 0);
  EXPECT_FALSE(none.opened);

  // WMA version 2 encodes a packet for every frame.
  const int32_t wma = DOMU_AudioEncoderOpen(MEDIA_CODEC_WMAV2, 2, 44100, 16, 0);
  ASSERT_GT(wma, 0);
  // 8192 stereo samples are four frames of 2048, and each 8192-byte chunk holds exactly one of
  // them.
  const AudioRoundTrip w = RunAudio(wma, -1, Sine(1000, 44100, 2, 8192, 8000), 8192);
  EXPECT_EQ(w.packets.size(), 4u);
  DOMU_AudioEncoderClose(wma);

  // A decoded frame that does not fit the output is refused, nothing written past it.
  const int32_t enc = DOMU_AudioEncoderOpen(MEDIA_CODEC_AAC, 2, 44100, 16, 64000);
  const int32_t dec = DOMU_AudioDecoderOpen(MEDIA_CODEC_AAC, 2, 44100, 16);
  ASSERT_GT(enc, 0);
  ASSERT_GT(dec, 0);
  const AudioRoundTrip rt = RunAudio(enc, -1, Sine(1000, 44100, 2, 4096, 8000), 4096);
  ASSERT_GE(rt.packets.size(), 2u);
  Bytes packet = rt.packets[0];
  Bytes pcm(4096 + 16, 0xEE);
  DOMU_FRAME_RECORD in{packet.data(), static_cast<uint32_t>(packet.size()), 0};
  // An AAC frame decodes to 1024 x 2 channels x 2 bytes = 4096 bytes, so this is one byte short.
  DOMU_PCM_RECORD out{pcm.data(), 4095};
  uint32_t count = 0;
  // The context reports a failure as 0, where the plug-ins called directly return -1.
  EXPECT_EQ(DOMU_AudioDecode(dec, &in, &out, &count), 0);
  for (size_t i = 4095; i < pcm.size(); ++i) EXPECT_EQ(pcm[i], 0xEE);
  Bytes junk(100, 0xFF);
  DOMU_FRAME_RECORD bad{junk.data(), static_cast<uint32_t>(junk.size()), 0};
  // Offers full room this time, so the undecodable input is what makes the call return 0.
  DOMU_PCM_RECORD out2{pcm.data(), 4096};
  EXPECT_EQ(DOMU_AudioDecode(dec, &bad, &out2, &count), 0);
  DOMU_AudioEncoderClose(enc);
  DOMU_AudioDecoderClose(dec);
}
