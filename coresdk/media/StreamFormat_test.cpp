/*
 * Pins the exact bytes of both records, reads them back, and checks that short, wrongly labelled
 * and null input is refused.
 */
#include "coresdk/media/StreamFormat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(StreamFormat, AudioRecordBytes) {
  AUDIO_STREAM_FORMAT f;
  f.codecId = 13;
  f.captureMode = 2;
  f.channels = 2;
  f.bitsPerSample = 16;
  f.sampleRate = 44100;
  f.frameDuration = 20;
  uint8_t out[AUDIO_STREAM_FORMAT_SIZE];
  WriteAudioStreamFormat(f, out);
  // 44100 is 0xAC44, so 0x44 comes first; the leading 13 is the size and the next 13 the codec id.
  const std::vector<uint8_t> want = {13, 13, 2, 2, 16, 0x44, 0xAC, 20, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), want);
  AUDIO_STREAM_FORMAT back;
  ASSERT_TRUE(ReadAudioStreamFormat(out, sizeof(out), &back));
  EXPECT_EQ(back.cbSize, 13);
  EXPECT_EQ(back.sampleRate, 44100);
  EXPECT_EQ(back.frameDuration, 20);
  EXPECT_EQ(back.channels, 2);
}

TEST(StreamFormat, VideoRecordBytes) {
  VIDEO_STREAM_FORMAT f;
  f.codecId = 1;
  f.width = 640;
  f.height = 480;
  f.frameRate = 25;
  uint8_t out[VIDEO_STREAM_FORMAT_SIZE];
  WriteVideoStreamFormat(f, out);
  // 640 is 0x0280 and 480 is 0x01E0, each low byte first.
  const std::vector<uint8_t> want = {12, 1, 0, 0x80, 0x02, 0xE0, 0x01, 25, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof(out)), want);
  VIDEO_STREAM_FORMAT back;
  ASSERT_TRUE(ReadVideoStreamFormat(out, sizeof(out), &back));
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 480);
  EXPECT_EQ(back.frameRate, 25);
}

TEST(StreamFormat, ShortOrMislabelledRecordsAreRefused) {
  uint8_t audio[AUDIO_STREAM_FORMAT_SIZE] = {13, 13, 0, 2, 16, 0x44, 0xAC};
  uint8_t video[VIDEO_STREAM_FORMAT_SIZE] = {12, 1, 0, 0x40, 0x01, 0xF0, 0x00, 15};
  AUDIO_STREAM_FORMAT a;
  VIDEO_STREAM_FORMAT v;
  EXPECT_FALSE(ReadAudioStreamFormat(audio, 12, &a));
  EXPECT_FALSE(ReadVideoStreamFormat(video, 11, &v));
  EXPECT_FALSE(ReadAudioStreamFormat(video, sizeof(video), &a)) << "a video record is not an audio one";
  // Thirteen bytes are enough for a video record, so here the size byte, 13 instead of 12, causes
  // the refusal.
  EXPECT_FALSE(ReadVideoStreamFormat(audio, sizeof(audio), &v));
  EXPECT_FALSE(ReadAudioStreamFormat(nullptr, 13, &a));
  // Still the default 0, since none of the refused reads stored anything.
  EXPECT_EQ(a.cbSize, 0);
  EXPECT_EQ(v.cbSize, 0);
}

}  // namespace
