// The record task with the real file sink and recorder: a user's tone and
// pictures become a file that ffprobe and ffmpeg read back.
#include <gtest/gtest.h>

#include <filesystem>

extern "C" {
#include <libavutil/log.h>
}

#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/libmediautil/testsupport/MediaProbe.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/record/testsupport/RecordTestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"

using namespace rectest;
using mediaprobe::TempDir;

namespace {

// Runs CStreamRecordHelper over synthetic input and checks the file or result it leaves. Start
// builds a configured task and switches recording on, Feed pushes sound and pictures while moving
// the virtual clock, and StopAndTakeFile ends the record and returns the one file name caught in
// results. CheckFile then probes and decodes that file for codec, size, length, tone and marker.
// The order is fixed: the result appears only after recording is switched off. One test drops the
// result hook and waits for the notification on the main loop instead.
constexpr int32_t kLocal = 1;
constexpr int kRate = 44100;

class RecordEndToEnd : public mediaprobe::RecordingTest {
 protected:
  void TearDown() override {
    // The task holds a pointer to results, so it goes before the base class tears down and before
    // the other members are destroyed.
    task.reset();
    RecordingTest::TearDown();
  }

  void Start(uint32_t flags, uint32_t fileType) {
    task = std::make_unique<CStreamRecordHelper>(kLocal);
    task->SetResultCallback(&ResultCatcher::On, &results);
    task->m_iRecordUserId = kLocal;
    task->m_strUserName = "user1";
    // The trailing slash makes the folder a plain prefix of the file name, which FiveSecondsToMp4
    // checks.
    task->m_strFolder = dir.path().string() + "/";
    task->m_dwFlags = flags;
    task->m_Info.dwVersion = 1;
    task->m_Info.dwFlags = flags;
    // The 9 and the text below are opaque to the record; the tests expect both back unchanged with
    // the result.
    task->m_Info.dwParam = 9;
    task->m_Info.dwFileType = fileType;
    task->m_Info.dwSampleRate = kRate;
    task->m_Info.dwChannels = 2;
    task->m_Info.dwAudioBitrate = 64000;
    SetRecordInfoText(&task->m_Info, "{\"case\":1}");
    task->m_AudioFormat.cbSize = AUDIO_STREAM_FORMAT_SIZE;
    task->m_AudioFormat.codecId = MEDIA_CODEC_AAC;
    task->m_AudioFormat.channels = 2;
    task->m_AudioFormat.bitsPerSample = 16;
    task->m_AudioFormat.sampleRate = kRate;
    task->m_VideoFormat.cbSize = VIDEO_STREAM_FORMAT_SIZE;
    task->m_VideoFormat.codecId = MEDIA_CODEC_H264;
    task->m_VideoFormat.width = 320;
    task->m_VideoFormat.height = 240;
    task->m_VideoFormat.frameRate = 25;
    // No room announces formats here, so both are filled in and marked ready by hand before
    // recording starts.
    task->m_bAudioReady = true;
    task->m_bVideoReady = true;
    // The start is taken from the virtual clock that Feed advances, so the measured length doesn't
    // depend on how fast the test runs.
    task->m_dwStartTick = VirtualTick::now.load();
    task->RecordCtrl(true);
  }

  // ms of a steady 600 Hz tone in 20 ms blocks and marker pictures at 25 fps
  // (or encoded frames with InputVideoData), on the virtual clock.
  void Feed(int ms, const std::vector<std::pair<codectest::Bytes, bool>>* encoded = nullptr) {
    // ms must be a multiple of 20: 50 ms would give 2205 sample pairs, but the loop would read
    // three blocks of 882. The product is an int, so ms must also stay below about 48,600.
    const codectest::Samples tone = codectest::Sine(600, kRate, 2, kRate * ms / 1000, 8000);
    const std::vector<uint8_t> pic = Marker(320, 240, 40, 40, 48);
    // Counts samples of both channels: 44100 / 50 * 2 = 1764, or 3528 bytes, which is why offset
    // and length are doubled again below.
    const size_t block = kRate / 50 * 2;
    for (int t = 0, i = 0; t < ms; t += 20, ++i) {
      task->InputAudioData(-1, 0, kRate, 2, 16, codectest::AsBytes(tone) + size_t(i) * block * 2,
                           static_cast<uint32_t>(block * 2));
      // Every second block carries a picture, so 5000 ms gives 125 and 2000 ms gives 50, the
      // counts passed to CheckFile.
      if (t % 40 == 0) {
        if (encoded) {
          const size_t n = static_cast<size_t>(t / 40);
          // Once the encoded frames run out, the sound goes on without pictures.
          if (n < encoded->size()) {
            const auto& [data, key] = (*encoded)[n];
            task->InputVideoData(data.data(), static_cast<uint32_t>(data.size()), key ? 0x10 : 0);
          }
        } else {
          task->InputVideoFrame(-1, 0, 320, 240, MEDIA_PIXFMT_YUV420, pic.data(), static_cast<uint32_t>(pic.size()));
        }
      }
      // The clock moves before mixing, so MixAudio runs at the end of the 20 ms just fed.
      VirtualTick::Advance(20);
      task->MixAudio();
    }
  }

  std::string StopAndTakeFile() {
    task->RecordCtrl(false);
    // Anything but exactly one result gives an empty name, which the callers assert against;
    // earlier results must be cleared first.
    if (results.size() != 1) return "";
    return results.results[0].fileName;
  }

  // slack: the audio codec's priming and last frame (s).
  void CheckFile(const std::string& path, const char* audioCodec, int fileRate, double seconds, long frames,
                 double slack) {
    // A failed ASSERT here leaves only this helper, not the calling test, so callers do it last.
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok) << path;
    ASSERT_EQ(p.streams.size(), 2u);
    const mediaprobe::Stream* v = p.Find("video");
    const mediaprobe::Stream* a = p.Find("audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    EXPECT_EQ(v->packets, frames);
    EXPECT_EQ(a->codec, audioCodec);
    EXPECT_EQ(a->sampleRate, fileRate);
    EXPECT_NEAR(p.duration, seconds, slack);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
    const codectest::Samples pcm = mediaprobe::DecodedPcm(path, 16000);
    // At least 90% of the expected sound must decode: for 5 s, more than 72,000 samples at 16 kHz.
    ASSERT_GT(pcm.size(), 16000u * static_cast<size_t>(seconds) * 9 / 10);
    // Only the middle three fifths are measured, keeping codec start and end effects out.
    const size_t from = pcm.size() / 5, len = pcm.size() * 3 / 5;
    // 1700 Hz is no multiple of 600 Hz, so it shows the noise floor; the tone must be 100 times
    // (20 dB) stronger.
    EXPECT_GT(codectest::PowerAt(pcm, from, len, 600, 16000), 100 * codectest::PowerAt(pcm, from, len, 1700, 16000));
    const std::vector<uint8_t> luma = mediaprobe::DecodedLuma(path, static_cast<int>(frames / 2));
    ASSERT_EQ(luma.size(), 320u * 240u);
    // The window lies 10 pixels inside the 48-pixel marker at 40, 40, so blurred edges don't
    // count; the next one samples the background far from it.
    EXPECT_GT(MeanLuma(luma, 320, 50, 50, 28, 28), 180) << "the marker";
    EXPECT_LT(MeanLuma(luma, 320, 200, 150, 60, 60), 60);
  }

  VirtualTick tick{5000};
  TempDir dir;
  ResultCatcher results;
  std::unique_ptr<CStreamRecordHelper> task;
};

TEST_F(RecordEndToEnd, FiveSecondsToMp4) {
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, RECORD_FILETYPE_MP4);
  Feed(5000);
  const std::string path = StopAndTakeFile();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.size() - 4), ".mp4");
  EXPECT_EQ(path.rfind(dir.path().string() + "/", 0), 0u);
  const RecordResult& r = results.results[0];
  // The length is in whole seconds, rounded down.
  EXPECT_EQ(r.elapse, 4u) << "4.96 s between the first and the last input";
  EXPECT_EQ(r.flags, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO);
  EXPECT_EQ(r.param, 9u);
  EXPECT_EQ(r.text, "{\"case\":1}");
  CheckFile(path, "aac", kRate, 5.0, 125, 0.04);
}

TEST_F(RecordEndToEnd, FiveSecondsToFlv) {
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, RECORD_FILETYPE_FLV);
  Feed(5000);
  const std::string path = StopAndTakeFile();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.size() - 4), ".flv");
  // The FLV sound is expected as MP3 at 22050 Hz although the input is 44100 Hz. One such MP3
  // frame lasts 576 / 22050 s, about 26 ms, hence more slack than for AAC.
  CheckFile(path, "mp3", 22050, 5.0, 125, 0.07);
}

// The recorded user's encoded H.264 passes through the task and the sink.
TEST_F(RecordEndToEnd, EncodedStreamPassesThrough) {
  std::vector<std::pair<codectest::Bytes, bool>> frames;
  const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 25, 320, 240, MEDIA_PIXFMT_YUV420, 300000, 3, 3, 25);
  ASSERT_GT(enc, 0);
  codectest::Bytes buf(1 << 20);
  const std::vector<uint8_t> pic = Marker(320, 240, 40, 40, 48);
  for (int i = 0; i < 50; ++i) {
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(pic.data()), static_cast<uint32_t>(pic.size()), 0};
    DOMU_FRAME_RECORD out{buf.data(), static_cast<uint32_t>(buf.size()), 0};
    // Each picture must yield a frame at once, because Feed picks frames by index, one per 40 ms.
    ASSERT_EQ(DOMU_VideoEncode(enc, &in, &out, 0), 1);
    // The bytes are copied since buf is reused for the next picture.
    frames.emplace_back(codectest::Bytes(buf.begin(), buf.begin() + out.dwSize), (out.dwFlags & 1) != 0);
  }
  DOMU_VideoEncoderClose(enc);
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO | RECORD_FLAG_STREAM, RECORD_FILETYPE_MP4);
  Feed(2000, &frames);
  const std::string path = StopAndTakeFile();
  ASSERT_FALSE(path.empty());
  CheckFile(path, "aac", kRate, 2.0, 50, 0.04);
}

// Without a result hook the record result goes out through the callback
// delivery and reaches the application as a "DERODUDNOTIFY" of type 7.
TEST_F(RecordEndToEnd, ResultReachesTheApplication) {
  // The test thread acts as the main thread, and draining first keeps leftover work from being
  // counted as this record's notification.
  plat::MainLoop::main().bindToCurrentThread();
  plat::MainLoop::main().drain();
  std::vector<plat::UserInfo> received;
  const plat::ObserverToken token = plat::NotificationCenter::defaultCenter().addObserver(
      DERODUD_NOTIFY_NAME, [&](const plat::Notification& n) { received.push_back(n.userInfo); });
  ASSERT_EQ(g_DerOdudCallbackHelper.Init(nullptr, 0), 1);
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, RECORD_FILETYPE_MP4);
  // Start installs the catcher, so the hook must be removed again before the stop that produces
  // the result.
  task->SetResultCallback(nullptr, nullptr);
  Feed(1200);
  task->RecordCtrl(false);
  // This wait uses real time, unlike the recording, and pumps the loop that delivers the
  // notification.
  EXPECT_TRUE(plat::MainLoop::main().runUntil([&] { return !received.empty(); }, std::chrono::seconds(5)));
  g_DerOdudCallbackHelper.Release();
  // Work still queued runs while the observer is registered, so a duplicate notification would
  // break the count of one below.
  plat::MainLoop::main().drain();
  plat::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_EQ(received.size(), 1u);
  const plat::UserInfo& info = received[0];
  namespace K = DerOdudNotifyKey;
  EXPECT_EQ(info.integer(K::NOTIFYTYPE), DERODUD_NOTIFYTYPE_RECORDSNAPSHOT);
  EXPECT_EQ(info.integer(K::USERID), kLocal);
  EXPECT_EQ(info.integer(K::ERRORCODE), 0);
  EXPECT_EQ(info.integer(K::ELAPSE), 1);
  EXPECT_EQ(info.integer(K::FLAGS), RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO);
  EXPECT_EQ(info.integer(K::WPARAM), 9);
  EXPECT_EQ(info.string(K::USERSTR), "{\"case\":1}");
  const std::optional<std::string> file = info.string(K::FILENAME);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(std::filesystem::exists(*file));
  mediaprobe::ExpectReadable(*file);
}

// Half a second of data still gives a result (length 0); no data gives
// neither a file nor a result.
TEST_F(RecordEndToEnd, ShortAndEmptyRecords) {
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, RECORD_FILETYPE_MP4);
  Feed(500);
  const std::string path = StopAndTakeFile();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(results.results[0].elapse, 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  mediaprobe::ExpectReadable(path);
  // Removed so that the file count at the end sees only what the two empty records leave.
  std::filesystem::remove(path);

  results.results.clear();
  Start(RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, RECORD_FILETYPE_MP4);
  // The formats are known but no input came: nothing is opened.
  task->RecordCtrl(false);
  // An opened record that got nothing written.
  Start(RECORD_FLAG_AUDIO, RECORD_FILETYPE_MP4);
  const codectest::Samples s = codectest::Sine(600, kRate, 2, kRate / 50, 8000);
  // One block opens the record, but neither the clock nor MixAudio runs afterwards, so no sound
  // gets written.
  task->InputAudioData(-1, 0, kRate, 2, 16, codectest::AsBytes(s), static_cast<uint32_t>(s.size() * 2));
  EXPECT_TRUE(task->IsRecording());
  task->RecordCtrl(false);
  EXPECT_EQ(results.size(), 0u);
  size_t files = 0;
  // Searches subfolders too and counts regular files only, so an empty folder left behind is
  // accepted.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

}  // namespace
