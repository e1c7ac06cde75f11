/*
 * Checks pixel-format sizes and names, the bitmap and wave header records, the audio codec lookups
 * and the two 16-bit level routines against fixed expected values. Table-driven tests run their
 * rows through one or two functions and stream the input into the failure message, so a broken row
 * can be told from its neighbours. The mix limiter differs: its gain index outlives a call, so
 * both of its tests set the index first, and their later expectations depend on the samples before
 * them.
 */
#include "coresdk/media/MediaUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Sizes here are tightly packed: 3 x 2 at three bytes per pixel is 18 bytes, without the row
// padding that the bitmap header test expects. Formats 200 and 201 have size 0 but still a name,
// and a side of 8193 gives 0 while 8192 x 8192 x 4 = 268435456 is accepted.
TEST(PixelFormat, NamesAndFrameSizes) {
  struct Case {
    uint32_t format;
    int width, height;
    uint32_t size;
    const char* name;
  };
  const Case cases[] = {
      {106, 640, 480, 460800, "NV12"},   {1, 4, 2, 32, "RGB32"},     {200, 640, 480, 0, "MJPG"},
      {201, 640, 480, 0, "H264"},        {0, 3, 2, 18, "RGB24"},     {100, 320, 240, 115200, "YUV420"},
      {108, 2, 2, 8, "NV16"},            {999, 640, 480, 0, "unknow format"},
      {100, 0, 480, 0, "YUV420"},        {100, -2, 480, 0, "YUV420"},  // unusable sides
      {1, 8193, 8192, 0, "RGB32"},       {1, 8192, 8192, 268435456, "RGB32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFrameSize(c.format, c.width, c.height), c.size) << c.format << " " << c.width << "x" << c.height;
    EXPECT_STREQ(GetPixelFormatName(c.format), c.name);
  }
}

TEST(FrameRecords, BitmapInfoHeader) {
  BITMAPINFOHEADER h;
  std::memset(&h, 0, sizeof(h));
  FillBitmapInfoHeader(0, 3, 2, &h);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 3);
  EXPECT_EQ(h.biHeight, 2);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biCompression, 0u);
  // Each 9-byte row is padded to 12, so two rows take 24 bytes.
  EXPECT_EQ(h.biSizeImage, 24u);

  std::memset(&h, 0, sizeof(h));
  FillBitmapInfoHeader(100, 640, 480, &h);
  EXPECT_EQ(h.biPlanes, 3);
  EXPECT_EQ(h.biBitCount, 12);
  // Compared byte by byte, since the four characters must lie in memory in this order.
  const uint8_t fourcc[4] = {'I', '4', '2', '0'};
  EXPECT_EQ(std::memcmp(&h.biCompression, fourcc, 4), 0);
  // Twelve bits is the average over all three planes: 960 bytes per row times 480.
  EXPECT_EQ(h.biSizeImage, 640u * 12 / 8 * 480);

  std::memset(&h, 0, sizeof(h));
  FillBitmapInfoHeader(2, 5, 1, &h);
  EXPECT_EQ(h.biCompression, 3u);
  EXPECT_EQ(h.biSizeImage, 12u);  // 10 bytes padded to 12
}

TEST(FrameRecords, WaveFormatEx) {
  WAVEFORMATEX w;
  std::memset(&w, 0, sizeof(w));
  FillWaveFormatEx(2, 44100, 16, &w);
  EXPECT_EQ(w.wFormatTag, 1);
  EXPECT_EQ(w.nChannels, 2);
  EXPECT_EQ(w.nSamplesPerSec, 44100u);
  EXPECT_EQ(w.nBlockAlign, 4);
  EXPECT_EQ(w.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(w.wBitsPerSample, 16);
  EXPECT_EQ(w.cbSize, 18);
  // The record is packed exactly as it goes over the wire.
  const auto* raw = reinterpret_cast<const uint8_t*>(&w);
  // Offsets are the sums of the field sizes before them: 2 + 2 = 4 for the rate, 2 + 2 + 4 + 4 + 2
  // + 2 = 16 for cbSize.
  EXPECT_EQ(raw[4], 0x44);  // 44100 = 0xAC44 little-endian
  EXPECT_EQ(raw[5], 0xAC);
  EXPECT_EQ(raw[16], 18);
}

TEST(Codecs, CodecIdFromMask) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x5, 1},        {0x1220000, 11}, {0x0, 0},         {0x10 | 0x1, 5}, {0x24, 6},       {0xC, 3},
      {0xA, 4},        {0x2, 2},        {0x1200000, 18},  {0x210000, 10},  {0x8200000, 15}, {0x8400000, 21},
      {0x480000, 16},  {0x880000, 13},  {0x900000, 17},   {0x140000, 14},  {0x4040000, 12}, {0x6000000, 20},
      {0x2000000, 19}, {0x40000000, 0},
  };
  // Masks without a codec, here 0 and 0x40000000, must give id 0.
  for (const auto& [mask, id] : cases) EXPECT_EQ(CodecIdFromMask(mask), id) << std::hex << mask;
}

TEST(Codecs, AudioFormatsAndChoice) {
  struct Case {
    uint32_t codec;
    int channels, rate, bits;
    int ok;
  };
  const Case cases[] = {
      {10, 1, 8000, 16, 1},  {10, 1, 16000, 16, 0}, {11, 1, 16000, 16, 1}, {11, 2, 16000, 16, 0},
      {11, 1, 16000, 8, 0},  {13, 2, 44100, 16, 1}, {13, 3, 44100, 16, 0}, {15, 1, 8000, 16, 0},
      {15, 1, 8001, 16, 1},  {16, 1, 16000, 16, 1}, {18, 1, 8000, 16, 1},  {18, 1, 11025, 16, 0},
      {12, 1, 44100, 16, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAudioCodecFormat(c.codec, c.channels, c.rate, c.bits), c.ok) << c.codec << " " << c.rate;
  }
  // Several codecs can accept one format, so these pin the preference: 18 also takes 8000 Hz mono,
  // yet 16 is chosen. A result of 0 means no codec fits.
  EXPECT_EQ(ChooseAudioCodec(1, 8000, 16), 16u);
  EXPECT_EQ(ChooseAudioCodec(1, 16000, 16), 11u);
  EXPECT_EQ(ChooseAudioCodec(2, 48000, 16), 15u);
  EXPECT_EQ(ChooseAudioCodec(2, 8000, 16), 0u);
  EXPECT_EQ(ChooseAudioCodec(1, 16000, 8), 0u);
}

TEST(Codecs, SnapAudioBitrate) {
  // Codec 11 goes up to the next rate of its list (7000 gives 8850) and stops at 23850; 13 and 15
  // are held to their limits; 12 and 1 pass the value through.
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {11, 0, 6600},      {11, 6600, 6600},   {11, 7000, 8850},   {11, 12650, 12650}, {11, 12651, 14250},
      {11, 23050, 23050}, {11, 23051, 23850}, {11, 30000, 23850}, {13, 128000, 96000}, {13, 64000, 64000},
      {15, 10000, 24000}, {15, 96001, 96000}, {12, 5, 5},          {1, 300000, 300000},
  };
  for (const auto& [codec, in, out] : cases) EXPECT_EQ(SnapAudioBitrate(codec, in), out) << codec << " " << in;
}

TEST(Audio, ApplyGain16Saturates) {
  struct Case {
    int gain;
    int16_t in, out;
  };
  // Gain is a percentage added to 100 and held to -100..100: 150 acts as 100, so 1000 becomes
  // 2000. Fractions are cut towards zero, so -1001 at half level is -500.
  const Case cases[] = {
      {50, 30000, 32767}, {50, -1000, -1500}, {150, 1000, 2000},  {150, -20000, -32768}, {0, 1234, 1234},
      {-50, 1001, 500},   {-50, -1001, -500}, {-100, 32767, 0},   {-250, 100, 0},         {10, 7, 7},
  };
  for (const Case& c : cases) {
    int16_t s = c.in;
    ApplyGain16(&s, 1, c.gain);
    EXPECT_EQ(s, c.out) << "gain " << c.gain << " in " << c.in;
  }
}

TEST(Audio, MixLimitSequenceRecovers) {
  // Index i stands for a gain of (i + 1) / 16, so 15 leaves samples unscaled.
  SetMixLimitGainIndex(15);
  struct Step {
    int64_t sum;
    int16_t out;
    int indexAfter;
  };
  const Step steps[] = {
      {40000, 32767, 12},          // 40000 x 13/16 = 32500 fits
      {100, 81, 13},               // 100 x 0.8125
      {100, 87, 14},               // 100 x 0.875
      {-100, -93, 15},             // truncated towards zero
      {-100, -100, 15},            // the gain stays at its top
      {-1000000, -32768, 0},       // nothing fits: index 0
      {1600, 100, 1},              // 1600 / 16
      {INT64_MAX, 32767, 0},       // huge sums clip without overflow
      {INT64_MIN, -32768, 0},
  };
  for (const Step& s : steps) {
    int16_t out = 0;
    MixLimitInt16(&s.sum, 1, &out);
    EXPECT_EQ(out, s.out) << s.sum;
    EXPECT_EQ(GetMixLimitGainIndex(), s.indexAfter) << s.sum;
  }
}

TEST(Audio, MixLimitIndexCarriesAcrossCalls) {
  SetMixLimitGainIndex(15);
  const std::vector<int64_t> sums = {40000, 100, 100};
  std::vector<int16_t> out(3);
  // The first call ends with index 12, and the second must start from it: 100 x 13/16 gives 81,
  // then 100 x 14/16 gives 87.
  MixLimitInt16(sums.data(), 1, out.data());
  MixLimitInt16(sums.data() + 1, 2, out.data() + 1);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, 81, 87}));
}
