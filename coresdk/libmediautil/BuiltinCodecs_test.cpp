#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/libmediautil/CodecRegistry.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/MediaUtilTestSupport.h"

TEST(BuiltinCodecs, ListingShowsTheTableNewestFirst) {
  DOMU_Init(0);
  LogCatcher log;
  ASSERT_EQ(DOMU_MediaUtilControl(DOMU_CONTROL_LIST_CODECS, nullptr, 0), 0);
  // Registered from the Celt encoder up to the G.729 decoder; id 11 once per
  // kind, as the own AMR-WB plug-ins replaced the FFmpeg pair.
  const std::vector<std::string> expected = {
      "Codec:18(G.729 Audio Decoder)",  "Codec:18(G.729 Audio Encoder)",  "Codec:11(AMR WB Audio Decoder)",
      "Codec:11(AMR WB Audio Encoder)", "Codec:17(WMAV2 Audio Encoder)",  "Codec:4(WMV2 Video Encoder)",
      "Codec:2(MJPEG Video Decoder)",   "Codec:2(MJPEG Video Encoder)",   "Codec:1(H.264 Video Decoder)",
      "Codec:1(H.264 Video Encoder)",   "Codec:13(AAC Audio Decoder)",    "Codec:13(AAC Audio Encoder)",
      "Codec:20(G.711A Audio Decoder)", "Codec:20(G.711A Audio Encoder)", "Codec:12(MP3 Audio Decoder)",
      "Codec:12(MP3 Audio Encoder)",    "Codec:3(VP8 Video Decoder)",     "Codec:3(VP8 Video Encoder)",
      "Codec:15(Celt Audio Decoder)",   "Codec:15(Celt Audio Encoder)"};
  EXPECT_EQ(log.lines(), expected);
  DOMU_CODEC_ENTRY e;
  EXPECT_FALSE(findCodec(DOMU_CODEC_VIDEO_DECODER, MEDIA_CODEC_WMV2, &e));
  EXPECT_FALSE(findCodec(DOMU_CODEC_AUDIO_DECODER, MEDIA_CODEC_WMAV2, &e));
  // The AMR-WB entries open the own plug-ins: 8000 Hz is refused by them
  // (FFmpeg's decoder would take it, but has no encoder).
  EXPECT_EQ(DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 8000, 16, 12650), -1);
  const int32_t h = DOMU_AudioEncoderOpen(MEDIA_CODEC_AMRWB, 1, 16000, 16, 12650);
  EXPECT_GT(h, 0);
  DOMU_AudioEncoderClose(h);
  DOMU_Release();
}
