/*
 * Drives CStreamRecordHelper the way its owner does: fields and formats are set first, then audio,
 * pictures or encoded frames are fed in, and a recording sink logs what the task opens and writes.
 * The fixture's tests move a virtual clock by hand and call MixAudio directly, so the number of
 * blocks and frames follows from exact milliseconds. Sound is checked by tone power per channel
 * and video by luma probes in the composed I420 picture. A last test outside the fixture runs
 * inputs and Stop on real threads and real time.
 */
#include "coresdk/media/record/StreamRecordHelper.h"

#include <gtest/gtest.h>

#include <thread>

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/record/testsupport/RecordTestSupport.h"

using namespace rectest;

namespace {

// The tests pass real ids throughout; the -1 alias for the local user is not used here.
constexpr int32_t kLocal = 1;
constexpr int32_t kRemote = 2;

// The rate is 16 bits wide, so values up to 65535 fit, 44100 included.
AUDIO_STREAM_FORMAT AudioFormat(uint16_t rate, uint8_t channels) {
  AUDIO_STREAM_FORMAT f;
  // A nonzero size also marks a format as present: the opening test reads cbSize != 0 in the
  // sink's log as "this format was given".
  f.cbSize = AUDIO_STREAM_FORMAT_SIZE;
  f.codecId = MEDIA_CODEC_AAC;
  f.channels = channels;
  f.bitsPerSample = 16;
  f.sampleRate = rate;
  return f;
}

VIDEO_STREAM_FORMAT VideoFormat(uint16_t w, uint16_t h, uint8_t codec = MEDIA_CODEC_H264) {
  VIDEO_STREAM_FORMAT f;
  f.cbSize = VIDEO_STREAM_FORMAT_SIZE;
  f.codecId = codec;
  f.width = w;
  f.height = h;
  // 25 fps means 40 ms a frame; the pacing test counts on this value.
  f.frameRate = 25;
  return f;
}

// Every test gets a new fixture, but tests that loop over cases share one log and one result
// catcher between passes, so they reset what they count before each Start.
class RecordTask : public ::testing::Test {
 protected:
  void SetUp() override { DOMU_Init(0); }
  void TearDown() override {
    // The task is destroyed before the media library is released, so its destructor still runs
    // with the library up.
    task.reset();
    DOMU_Release();
  }
  // Starts a task of the local user with the record recording sink.
  CStreamRecordHelper& Start(uint32_t flags, uint32_t rate = 16000, uint32_t channels = 2, uint32_t width = 0,
                             uint32_t height = 0) {
    // In a second Start the new task is built before the old one is destroyed, and both point at
    // the same log. Callers therefore stop the old task first.
    task = std::make_unique<CStreamRecordHelper>(kLocal);
    task->SetSinkFactory(&RecordingSink::Make, &log);
    task->SetResultCallback(&ResultCatcher::On, &results);
    task->m_iRecordUserId = kLocal;
    task->m_strUserName = "user1";
    task->m_dwFlags = flags;
    task->m_Info.dwVersion = 1;
    task->m_Info.dwFlags = flags;
    task->m_Info.dwParam = 77;
    task->m_Info.dwSampleRate = rate;
    task->m_Info.dwChannels = channels;
    task->m_Info.dwWidth = width;
    task->m_Info.dwHeight = height;
    // Clip mode 3 stretches a picture to the whole target, without bars or cropping.
    task->m_Info.dwClipMode = 3;
    SetRecordInfoText(&task->m_Info, "caller text");
    // The 3000 ms wait for a missing format is measured from here; without it the elapsed time
    // would be taken from tick 0.
    task->m_dwStartTick = VirtualTick::now.load();
    task->RecordCtrl(true);
    return *task;
  }
  // The format is written before the atomic flag is set. In the other order a thread that sees the
  // flag could read a half-filled format.
  void AudioKnown(uint16_t rate = 16000, uint8_t channels = 2) {
    task->m_AudioFormat = AudioFormat(rate, channels);
    task->m_bAudioReady = true;
  }
  void VideoKnown(uint16_t w = 320, uint16_t h = 240) {
    task->m_VideoFormat = VideoFormat(w, h);
    task->m_bVideoReady = true;
  }
  // Feeds one 20 ms block: rate / 50 frames, such as 320 at 16 kHz or 441 at 22050 Hz. The byte
  // length is twice the sample count, as samples are 16 bits. With stereo, which picks the only
  // side that keeps its tone; -1, or mono input, leaves the block as it is.
  void Audio(int32_t user, double hz, uint32_t channels, uint32_t rate = 16000, int which = -1) {
    codectest::Samples s = codectest::Sine(hz, static_cast<int>(rate), static_cast<int>(channels),
                                           static_cast<int>(rate / 50), 6000);
    if (which >= 0 && channels == 2) {
      // Samples are interleaved, left first. For which = 0 the index i + 1 is cleared and left
      // stays; for which = 1 the index i is cleared and right stays.
      for (size_t i = 0; i < s.size(); i += 2) s[i + 1 - which] = 0;
    }
    task->InputAudioData(user, 0, rate, channels, 16, codectest::AsBytes(s), static_cast<uint32_t>(s.size() * 2));
  }
  void Picture(int32_t user, const std::vector<uint8_t>& pic, int w, int h, uint32_t stream = 0) {
    task->InputVideoFrame(user, stream, w, h, MEDIA_PIXFMT_YUV420, pic.data(), static_cast<uint32_t>(pic.size()));
  }

  VirtualTick tick{1000};
  SinkLog log;
  ResultCatcher results;
  // Declared last and so destroyed first: the task holds raw pointers to log and results, which
  // must outlive it.
  std::unique_ptr<CStreamRecordHelper> task;
};

// The record opens once the formats it needs are known, or with the one it
// has after 3000 ms.
TEST_F(RecordTask, OpensWhenTheFormatsAreKnown) {
  // The 2999 and 3000 ms pairs fix the limit as inclusive. With no format at all the task keeps
  // waiting, even after 60 seconds.
  struct Case {
    const char* name;
    bool audio, video;
    uint32_t ms;
    bool opens, withAudio, withVideo;
  };
  const Case cases[] = {
      {"both known", true, true, 0, true, true, true},
      {"video missing, 2999 ms", true, false, 2999, false, false, false},
      {"video missing, 3000 ms", true, false, 3000, true, true, false},
      {"audio missing, 2999 ms", false, true, 2999, false, false, false},
      {"audio missing, 3000 ms", false, true, 3000, true, false, true},
      {"neither known", false, false, 60000, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.opens = 0;
    Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO);
    if (c.audio) AudioKnown();
    if (c.video) VideoKnown();
    // The clock moves before the inputs, because it is an input that makes the task try to open
    // its sink.
    VirtualTick::now = task->m_dwStartTick + c.ms;
    Audio(kLocal, 440, 2);
    std::vector<uint8_t> pic = Solid(320, 240, 90);
    Picture(kLocal, pic, 320, 240);
    EXPECT_EQ(task->IsRecording(), c.opens);
    EXPECT_EQ(log.opens > 0, c.opens);
    if (c.opens) {
      EXPECT_EQ(log.audio.cbSize != 0, c.withAudio);
      EXPECT_EQ(log.video.cbSize != 0, c.withVideo);
      EXPECT_FALSE(log.stream);
    }
    task->RecordCtrl(false);
  }
}

TEST_F(RecordTask, SinkGetsTheBlockAndTheUsersFormats) {
  // Rate, channels and size are all left at 0, so each value the sink sees must be filled in by
  // the task: 2 x 320 = 640 wide, 240 high, two channels although the user has one, and the user's
  // 22050 Hz.
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO | RECORD_FLAG_CELLS, 0, 0);
  AudioKnown(22050, 1);
  task->m_VideoFormat = VideoFormat(320, 240, MEDIA_CODEC_VP8);
  task->m_bVideoReady = true;
  Audio(kLocal, 440, 1, 22050);
  EXPECT_TRUE(task->IsRecording());
  EXPECT_EQ(log.info.dwWidth, 640u) << "cells double the width";
  EXPECT_EQ(log.info.dwHeight, 240u);
  EXPECT_EQ(log.info.dwChannels, 2u) << "no channels given: two";
  EXPECT_EQ(log.info.dwSampleRate, 22050u) << "no rate given: the user's";
  EXPECT_EQ(log.video.codecId, MEDIA_CODEC_VP8) << "the user's own codec reaches the sink";
  EXPECT_EQ(log.info.dwParam, 77u);
  EXPECT_EQ(RecordInfoText(log.info), "caller text");
}

TEST_F(RecordTask, StreamSinkForServerStreamFlags) {
  // Only audio is asked for, so the first audio input opens the sink at once, with no wait for a
  // video format.
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_SERVER | RECORD_FLAG_STREAM);
  AudioKnown();
  Audio(kLocal, 440, 2);
  EXPECT_TRUE(task->IsRecording());
  EXPECT_TRUE(log.stream);
}

TEST_F(RecordTask, FailedOpenIsTriedAgainWithTheNextInput) {
  log.failOpen = true;
  Start(RECORD_FLAG_AUDIO);
  AudioKnown();
  // Each input makes one attempt, and failed ones count too: two inputs give two opens. The third
  // succeeds on the same task, without a restart.
  Audio(kLocal, 440, 2);
  Audio(kLocal, 440, 2);
  EXPECT_EQ(log.opens, 2);
  EXPECT_FALSE(task->IsRecording());
  log.failOpen = false;
  Audio(kLocal, 440, 2);
  EXPECT_TRUE(task->IsRecording());
}

// Goertzel per channel of the mixed record: a 500 Hz local user and a 1 kHz
// remote one.
TEST_F(RecordTask, MixerPlacesUsersInChannels) {
  struct Case {
    const char* name;
    uint32_t channels;
    uint32_t flags;
    bool leftHasLocal, leftHasRemote, rightHasLocal, rightHasRemote;
  };
  const Case cases[] = {
      {"stereo keeps left and right", 2, RECORD_FLAG_MIXAUDIO, true, false, false, true},
      {"mono: local left, other right", 1, RECORD_FLAG_MIXAUDIO, true, false, false, true},
      {"mono, both channels", 1, RECORD_FLAG_MIXAUDIO | RECORD_FLAG_BOTHCHANNELS, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.writes.clear();
    Start(RECORD_FLAG_AUDIO | c.flags, 16000, c.channels);
    AudioKnown(16000, static_cast<uint8_t>(c.channels));
    // 50 rounds of 20 ms make one second of sound. Both users are fed before the clock moves, so
    // each block that falls due has data from both.
    for (int i = 0; i < 50; ++i) {
      // In stereo the local user speaks on the left only, the remote one on the right.
      Audio(kLocal, 500, c.channels, 16000, 0);
      Audio(kRemote, 1000, c.channels, 16000, 1);
      VirtualTick::Advance(20);
      task->MixAudio();
    }
    const std::vector<int16_t> pcm = MixedPcm(log);
    // One second of 16 kHz stereo is 32,000 samples; at least 90 % of it, 28,800, must be there
    // before the tones are measured. The record has two channels in the mono cases as well.
    ASSERT_GE(pcm.size(), 2u * 16000 * 9 / 10);
    for (int ch = 0; ch < 2; ++ch) {
      const codectest::Samples s = Channel(pcm, ch);
      const double p500 = codectest::PowerAt(s, 0, s.size(), 500, 16000);
      const double p1000 = codectest::PowerAt(s, 0, s.size(), 1000, 16000);
      // A tone counts as present when its power is above a hundredth (20 dB below) of the stronger
      // tone in the same channel, so small leakage from mixing does not count.
      const double strong = std::max(p500, p1000);
      const bool hasLocal = ch == 0 ? c.leftHasLocal : c.rightHasLocal;
      const bool hasRemote = ch == 0 ? c.leftHasRemote : c.rightHasRemote;
      EXPECT_EQ(p500 > strong / 100, hasLocal) << "channel " << ch;
      EXPECT_EQ(p1000 > strong / 100, hasRemote) << "channel " << ch;
    }
    task->RecordCtrl(false);
  }
}

TEST_F(RecordTask, OnlyTheRecordedUserWithoutMixFlag) {
  Start(RECORD_FLAG_AUDIO, 16000, 2);
  AudioKnown();
  for (int i = 0; i < 25; ++i) {
    // The other user is fed first in each round, so a task that just took whoever came first would
    // fail here.
    Audio(kRemote, 1000, 2);
    Audio(kLocal, 500, 2);
    VirtualTick::Advance(20);
    task->MixAudio();
  }
  const codectest::Samples s = Channel(MixedPcm(log), 0);
  ASSERT_FALSE(s.empty());
  EXPECT_GT(codectest::PowerAt(s, 0, s.size(), 500, 16000), 100 * codectest::PowerAt(s, 0, s.size(), 1000, 16000));
}

// The due count is 64-bit: 200 s at 44.1 kHz are exactly 10,000 blocks.
TEST_F(RecordTask, TwoHundredSecondJumpGivesExactBlocks) {
  // Only counts and flags are checked, so the sound itself is not needed: 10,000 blocks of 882
  // stereo frames would be about 35 MB.
  log.keepData = false;
  Start(RECORD_FLAG_AUDIO, 44100, 2);
  AudioKnown(44100, 2);
  Audio(kLocal, 440, 2, 44100);
  // 200,000 ms x 44,100 is 8.82 billion, beyond the 32-bit limit of about 4.29 billion, so a
  // narrower product would give a wrong count. One MixAudio call must catch up on all 200,000 / 20
  // = 10,000 blocks.
  VirtualTick::Advance(200000);
  task->MixAudio();
  EXPECT_EQ(log.Count(RECORD_SINK_RAW_AUDIO), 10000u);
  // 19 ms more is not yet a full block; the next millisecond completes the 20 ms, so time left
  // over from one round carries on to the next.
  VirtualTick::Advance(19);
  task->MixAudio();
  EXPECT_EQ(log.Count(RECORD_SINK_RAW_AUDIO), 10000u);
  VirtualTick::Advance(1);
  task->MixAudio();
  EXPECT_EQ(log.Count(RECORD_SINK_RAW_AUDIO), 10001u);
  for (const SinkWrite& w : log.writes) ASSERT_EQ(w.flags, RECORD_SINK_RAW_AUDIO);
}

TEST_F(RecordTask, CellLayoutsByItemCount) {
  // The smallest layout that holds the items is taken, with 2, 4, 8, 9 or 16 cells. More than 16
  // items stay at layout 15, and the surplus gets no cell.
  const std::pair<size_t, int> layouts[] = {{1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 7}, {6, 7}, {8, 7},
                                            {9, 8}, {10, 15}, {12, 15}, {17, 15}};
  for (const auto& [items, layout] : layouts) EXPECT_EQ(CStreamRecordHelper::CellLayout(items), layout) << items;
  EXPECT_EQ(CStreamRecordHelper::CellCount(1), 2);
  EXPECT_EQ(CStreamRecordHelper::CellCount(8), 9);
  EXPECT_EQ(CStreamRecordHelper::CellCount(15), 16);
}

// Composed frames: the recorded user's picture in the first cell, the others
// after it in the order they came, up to the layout's cell count.
TEST_F(RecordTask, CellsHoldTheUsersInOrder) {
  const int W = 480, H = 360;
  for (int users : {2, 4, 6, 9, 12, 17}) {
    SCOPED_TRACE(users);
    log.writes.clear();
    Start(RECORD_FLAG_VIDEO | RECORD_FLAG_CELLS, 16000, 2, W, H);
    VideoKnown(64, 48);
    std::vector<uint8_t> lumaOf(static_cast<size_t>(users) + 1);
    for (int u = 2; u <= users; ++u) {
      // Lumas run from 40 for u = 2 to 190 for u = 17, all different from each other, from the
      // recorded user's 250 and from the 0 of an empty cell.
      lumaOf[u] = static_cast<uint8_t>(20 + 10 * u);
      Picture(u + 100, Solid(64, 48, lumaOf[u]), 64, 48);
    }
    // The recorded user's picture comes last because it is the one that triggers composing:
    // exactly one frame results, and it already holds everyone. It still takes the first cell.
    Picture(kLocal, Solid(64, 48, 250), 64, 48);
    const std::vector<SinkWrite> frames = log.Of(RECORD_SINK_RAW_VIDEO);
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<uint8_t>& f = frames[0].data;
    ASSERT_EQ(f.size(), size_t(W) * H * 3 / 2);
    const int layout = CStreamRecordHelper::CellLayout(static_cast<size_t>(users));
    for (int cell = 0; cell < CStreamRecordHelper::CellCount(layout); ++cell) {
      int x, y, w, h;
      ASSERT_EQ(GetCompositeCell(W, H, layout, cell, &x, &y, &w, &h), 0);
      // Cell 1 holds u = 2, cell 2 holds u = 3, and so on; cells past the last user stay black.
      // With 17 users the last cell, 15, shows u = 16, and u = 17 is left out.
      const uint8_t want = cell == 0 ? 250 : (cell < users ? lumaOf[cell + 1] : 0);
      EXPECT_EQ(f[size_t(y + h / 2) * W + x + w / 2], want) << "cell " << cell;
    }
    task->RecordCtrl(false);
  }
}

TEST_F(RecordTask, PictureInPictureCorner) {
  Start(RECORD_FLAG_VIDEO | RECORD_FLAG_PICINPIC, 16000, 2, 640, 480);
  VideoKnown(640, 480);
  Picture(kRemote, Solid(320, 240, 200), 320, 240);
  EXPECT_TRUE(log.Of(RECORD_SINK_RAW_VIDEO).empty()) << "another user's picture composes nothing";
  Picture(kLocal, Solid(640, 480, 50), 640, 480);
  const std::vector<SinkWrite> frames = log.Of(RECORD_SINK_RAW_VIDEO);
  ASSERT_EQ(frames.size(), 1u);
  const std::vector<uint8_t>& f = frames[0].data;
  auto at = [&](int x, int y) { return int(f[size_t(y) * 640 + x]); };
  // 196 x 148 at (444, 332).
  EXPECT_EQ(at(444 + 98, 332 + 74), 200);
  // The inset reaches the right and bottom edges, as 444 + 196 = 640 and 332 + 148 = 480. Probes 4
  // pixels inside its corners and 2 pixels outside its left and top edges pin down its place and
  // size.
  EXPECT_EQ(at(444 + 4, 332 + 4), 200);
  EXPECT_EQ(at(639 - 4, 479 - 4), 200);
  EXPECT_EQ(at(444 - 2, 332 + 74), 50);
  EXPECT_EQ(at(444 + 98, 332 - 2), 50);
  EXPECT_EQ(at(100, 100), 50);
}

TEST_F(RecordTask, PacingByFrameRate) {
  Start(RECORD_FLAG_VIDEO | RECORD_FLAG_PICINPIC, 16000, 2, 320, 240);
  VideoKnown(320, 240);
  std::vector<uint8_t> pic = Solid(320, 240, 80);
  // The first picture is composed without any time having passed; the other nine are over the
  // frame rate and are dropped.
  for (int i = 0; i < 10; ++i) Picture(kLocal, pic, 320, 240);
  EXPECT_EQ(log.Count(RECORD_SINK_RAW_VIDEO), 1u) << "one frame until the clock moves";
  VirtualTick::Advance(200);
  for (int i = 0; i < 10; ++i) Picture(kLocal, pic, 320, 240);
  // 200 ms / 40 ms = 5 frames due in total. The first burst wrote one, so the second adds four of
  // its ten pictures.
  EXPECT_EQ(log.Count(RECORD_SINK_RAW_VIDEO), 5u) << "25 fps over 200 ms";
}

TEST_F(RecordTask, EncodedVideoKeepsKeyAndTurnBits) {
  Start(RECORD_FLAG_VIDEO | RECORD_FLAG_STREAM);
  VideoKnown();
  const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  task->InputVideoData(frame, sizeof(frame), 0x10 | 0x2000 | 0x400 | 0x4);
  const std::vector<SinkWrite>& w = log.writes;
  ASSERT_EQ(w.size(), 1u);
  // 0x2012 is 0x2000 + 0x10 + 0x02: the first two bits are kept from the input, 0x400 and 0x4 are
  // dropped, and the task adds 0x02 itself.
  EXPECT_EQ(w[0].flags, 0x2012u);
  EXPECT_EQ(w[0].data.size(), sizeof(frame));
}

TEST_F(RecordTask, StopReportsOnlyARecordWithData) {
  Start(RECORD_FLAG_AUDIO, 16000, 2);
  AudioKnown();
  Audio(kLocal, 440, 2);
  ASSERT_TRUE(task->IsRecording());
  // The clock has not moved since the first audio input, so no block was due. The sink is open and
  // gets closed, but an empty record is not reported.
  task->RecordCtrl(false);
  EXPECT_EQ(results.size(), 0u) << "nothing was mixed: no result";
  EXPECT_EQ(log.closes, 1);

  Start(RECORD_FLAG_AUDIO | 0x8000, 16000, 2);
  AudioKnown();
  Audio(kLocal, 440, 2);
  // 40 ms make two blocks due, which is enough data for a result. The extra 0x8000 shows that the
  // flags are reported whole.
  VirtualTick::Advance(40);
  task->MixAudio();
  task->Stop();
  ASSERT_EQ(results.size(), 1u);
  const RecordResult& r = results.results[0];
  EXPECT_EQ(r.userId, uint32_t(kLocal));
  EXPECT_EQ(r.errorCode, 0u);
  EXPECT_EQ(r.fileName, "recorded.mp4");
  EXPECT_EQ(r.elapse, 2u);
  EXPECT_EQ(r.flags, RECORD_FLAG_AUDIO | 0x8000u);
  EXPECT_EQ(r.param, 77u);
  EXPECT_EQ(r.text, "caller text");
  EXPECT_FALSE(task->IsRecording());
}

TEST_F(RecordTask, ScaleToRecordSizeByClipMode) {
  // A 320x240 picture with a bright left half into 160x160.
  std::vector<uint8_t> pic = Solid(320, 240, 20);
  // Only luma rows are painted: columns 0 to 159 are bright, so the edge lies at source column
  // 160.
  for (int r = 0; r < 240; ++r) std::memset(pic.data() + r * 320, 220, 160);
  std::vector<uint8_t> out(160 * 160 * 3 / 2);
  struct Case {
    uint32_t mode;
    int probeX, probeY;
    int want;  // luma at the probe
  };
  // All modes put the bright edge at output column 80. Mode 1 takes source columns 80 to 239, so
  // probe 40 reads column 120 (bright) and probe 120 reads column 200 (dark). Mode 2 leaves (160 -
  // 120) / 2 = 20 black rows above, where the probe at row 10 falls.
  const Case cases[] = {
      {3, 40, 80, 220},   // stretched: left half bright
      {3, 120, 80, 20},
      {2, 80, 10, 0},     // fitted 160x120 with black bars top and bottom
      {2, 40, 80, 220},
      {1, 40, 80, 220},   // centre 160x160 placed: the middle of the picture
      {1, 120, 80, 20},
      {0, 40, 80, 220},   // centred crop then scaled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(CStreamRecordHelper::ScaleToRecordSize(pic.data(), 320, 240, out.data(), 160, 160, c.mode));
    // A difference of 3 allows for rounding in the scaler.
    EXPECT_NEAR(out[size_t(c.probeY) * 160 + c.probeX], c.want, 3);
  }
}

// Two inputs, the mixer thread and a stop from a third thread.
TEST(RecordTaskThreads, InputsMixerAndStop) {
  DOMU_Init(0);
  SinkLog log;
  log.keepData = false;
  ResultCatcher results;
  // Created after log and results, so it is destroyed before them, and by hand below, before the
  // library is released.
  auto task = std::make_unique<CStreamRecordHelper>(kLocal);
  task->SetSinkFactory(&RecordingSink::Make, &log);
  task->SetResultCallback(&ResultCatcher::On, &results);
  task->m_iRecordUserId = kLocal;
  task->m_dwFlags = RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO | RECORD_FLAG_MIXAUDIO | RECORD_FLAG_PICINPIC;
  task->m_Info.dwFlags = task->m_dwFlags;
  task->m_Info.dwSampleRate = 16000;
  task->m_Info.dwChannels = 2;
  task->m_Info.dwWidth = 160;
  task->m_Info.dwHeight = 120;
  task->m_AudioFormat = AudioFormat(16000, 2);
  task->m_VideoFormat = VideoFormat(160, 120);
  task->m_bAudioReady = true;
  task->m_bVideoReady = true;
  task->m_dwStartTick = GetTickCount();
  task->RecordCtrl(true);
  std::atomic<bool> stop{false};
  std::thread audio([&] {
    codectest::Samples s = codectest::Sine(440, 16000, 2, 320, 5000);
    while (!stop) {
      task->InputAudioData(kLocal, 0, 16000, 2, 16, codectest::AsBytes(s), static_cast<uint32_t>(s.size() * 2));
      task->InputAudioData(kRemote, 0, 16000, 2, 16, codectest::AsBytes(s), static_cast<uint32_t>(s.size() * 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread video([&] {
    std::vector<uint8_t> pic = Solid(160, 120, 100);
    while (!stop) {
      task->InputVideoFrame(kRemote, 0, 160, 120, MEDIA_PIXFMT_YUV420, pic.data(), static_cast<uint32_t>(pic.size()));
      task->InputVideoFrame(kLocal, 0, 160, 120, MEDIA_PIXFMT_YUV420, pic.data(), static_cast<uint32_t>(pic.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The inputs keep running while Stop works and until the flag is set after it, so some of them
  // can reach a task that is already stopped. They must neither open a new record nor cause a
  // second result.
  std::thread stopper([&] { task->Stop(); });
  stopper.join();
  stop = true;
  // Both feeders use task by reference and must have ended before it is reset.
  audio.join();
  video.join();
  EXPECT_FALSE(task->IsRecording());
  EXPECT_GT(log.Count(RECORD_SINK_RAW_AUDIO), 0u);
  EXPECT_EQ(results.size(), 1u);
  task.reset();
  DOMU_Release();
}

}  // namespace
