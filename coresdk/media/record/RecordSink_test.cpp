/*
 * Runs both record sinks and checks what they produce: container, codecs, duration, file name,
 * position of the picture and layout of the packets. Prepare fills the fields of a sink, the test
 * calls Open, feeds raw media through FeedRaw or frames made by EncodeFrames, and CloseSink
 * returns the name under which the result is probed. Fields have to be set before Open, so the
 * cases change them between Prepare and Open. For the stream sink, StreamPackets gathers what the
 * callbacks deliver and ParsePacked takes the audio blocks apart. Clock and random number are
 * fixed by the fixture, so names are predictable, but cases with the same settings also get the
 * same name.
 */
#include "coresdk/media/record/RecordSink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern "C" {
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/libmediautil/testsupport/MediaProbe.h"
#include "coresdk/media/record/testsupport/RecordTestSupport.h"

using namespace rectest;
using mediaprobe::TempDir;

namespace {

// Shows up in the expected file names wherever the user name cannot stand in one, as in
// 09-05-07-042_5_7.mp4.
constexpr int32_t kUser = 5;

// Keeps the temporary folder and the fixed names for one test. The sinks are locals of the test
// bodies, so they are destroyed before these members.
class FileSink : public mediaprobe::RecordingTest {
 protected:
  // A sink of user 5 ("user1") recording into the temporary folder.
  void Prepare(CRecordSinkBase& sink, uint32_t flags, uint32_t fileType, const std::string& text = "",
               uint32_t options = 0, int w = 320, int h = 240, uint32_t rate = 44100) {
    sink.m_iUserId = kUser;
    sink.m_strUserName = "user1";
    sink.m_strFolder = dir.path().string() + "/";
    sink.m_Info.dwVersion = 1;
    sink.m_Info.dwFlags = flags;
    sink.m_Info.dwFileType = fileType;
    sink.m_Info.dwOptions = options;
    sink.m_Info.dwWidth = static_cast<uint32_t>(w);
    sink.m_Info.dwHeight = static_cast<uint32_t>(h);
    sink.m_Info.dwSampleRate = rate;
    sink.m_Info.dwChannels = 2;
    SetRecordInfoText(&sink.m_Info, text);
    // A format is filled in only when its flag is set; otherwise its cbSize stays 0, which marks
    // the stream as absent. FeedRaw goes by cbSize and not by the flags.
    if (flags & RECORD_FLAG_AUDIO) {
      sink.m_AudioFormat.cbSize = AUDIO_STREAM_FORMAT_SIZE;
      sink.m_AudioFormat.codecId = MEDIA_CODEC_AAC;
      sink.m_AudioFormat.channels = 2;
      sink.m_AudioFormat.bitsPerSample = 16;
      // The field has 16 bits, so a rate has to stay below 65536; 44100 and 22050 both fit.
      sink.m_AudioFormat.sampleRate = static_cast<uint16_t>(rate);
    }
    if (flags & RECORD_FLAG_VIDEO) {
      sink.m_VideoFormat.cbSize = VIDEO_STREAM_FORMAT_SIZE;
      sink.m_VideoFormat.codecId = MEDIA_CODEC_H264;
      sink.m_VideoFormat.width = static_cast<uint16_t>(w);
      sink.m_VideoFormat.height = static_cast<uint16_t>(h);
      sink.m_VideoFormat.frameRate = 25;
    }
  }

  // ms of raw input: pictures at 25 fps and 20 ms PCM blocks of a 500 Hz tone
  // (whole periods in a block: the repeated block is one steady tone).
  void FeedRaw(CRecordSinkBase& sink, int ms, int w = 320, int h = 240, uint32_t rate = 44100, uint32_t start = 0) {
    // One block is rate / 50 frames: 882 at 44100 Hz, which is exactly ten periods of 500 Hz. A
    // length with a broken period would click at each block border and spoil the tone measurement.
    codectest::Samples tone = codectest::Sine(500, static_cast<int>(rate), 2, static_cast<int>(rate / 50), 8000);
    for (int t = 0; t < ms; t += 20) {
      // Pictures go in at every second step. 2000 ms give 50 pictures, the last at 1960 ms, and
      // 100 audio blocks, the last at 1980 ms.
      if (t % 40 == 0 && sink.m_VideoFormat.cbSize) {
        codectest::Bytes pic = codectest::MovingGradient(w, h, t / 40);
        EXPECT_EQ(sink.Write(pic.data(), static_cast<uint32_t>(pic.size()), start + t, RECORD_SINK_RAW_VIDEO), 0);
      }
      if (sink.m_AudioFormat.cbSize) {
        // The sample count is doubled because Write takes bytes and a sample has two.
        EXPECT_EQ(sink.Write(codectest::AsBytes(tone), static_cast<uint32_t>(tone.size() * 2), start + t,
                             RECORD_SINK_RAW_AUDIO),
                  0);
      }
    }
  }

  std::string CloseSink(CRecordSinkBase& sink, uint32_t* seconds = nullptr) {
    char name[RECORD_FILENAME_SIZE];
    // The start value 99 lets a Close that does not write the seconds show up, since no test
    // records that long. The name buffer is not preset either, so Close has to write a terminated
    // string even when it reports no file.
    uint32_t s = 99;
    EXPECT_EQ(sink.Close(name, sizeof(name), &s), 0);
    if (seconds) *seconds = s;
    return name;
  }

  TempDir dir;
  FixedNameClock names;
};

// Containers through the file sink, by file type.
TEST_F(FileSink, ContainersByFileType) {
  struct Case {
    uint32_t fileType;
    const char* ext;
    const char* video;  // "" when no video stream
    const char* audio;
    int rate;
    double slack;  // the audio codec's priming and last frame; ASF's send times (s)
  };
  // The input is the same for each row. FLV is expected at 22050 Hz although 44100 Hz goes in, and
  // MP3 is expected to have no video although pictures are written.
  const Case cases[] = {
      {RECORD_FILETYPE_FLV, ".flv", "h264", "mp3", 22050, 0.07},
      {RECORD_FILETYPE_MP4, ".mp4", "h264", "aac", 44100, 0.04},
      {RECORD_FILETYPE_WMV, ".wmv", "wmv2", "wmav2", 44100, 0.1},
      {RECORD_FILETYPE_MP3, ".mp3", "", "mp3", 44100, 0.07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, c.fileType, "", RECORD_OPTION_NO_DATE_FOLDER);
    ASSERT_EQ(sink.Open(), 0);
    // Read after Open, because the sink picks its name while opening.
    const std::string path = sink.GetFileName();
    EXPECT_EQ(path.substr(path.size() - std::strlen(c.ext)), c.ext);
    FeedRaw(sink, 2000);
    uint32_t seconds = 0;
    EXPECT_EQ(CloseSink(sink, &seconds), path);
    // Whole seconds are cut, not rounded: 1.98 s gives 1, while the container below still measures
    // about 2.0 s, since its last frames have a length too.
    EXPECT_EQ(seconds, 1u) << "the input spans 1.98 s";
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    ASSERT_NE(p.Find("audio"), nullptr);
    EXPECT_EQ(p.Find("audio")->codec, c.audio);
    EXPECT_EQ(p.Find("audio")->sampleRate, c.rate);
    if (*c.video) {
      ASSERT_NE(p.Find("video"), nullptr);
      EXPECT_EQ(p.Find("video")->codec, c.video);
      // 2000 ms at 40 ms a picture: none may be lost or doubled.
      EXPECT_EQ(p.Find("video")->packets, 50);
    } else {
      // The audio-only container takes the pictures without an error, as FeedRaw expects 0 from
      // each Write, but must not hold a stream for them.
      EXPECT_EQ(p.streams.size(), 1u);
    }
    EXPECT_NEAR(p.duration, 2.0, c.slack);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
  }
}

// File names at 2016-06-02 09:05:07.042 with random number 7.
TEST_F(FileSink, FileNames) {
  const std::string folder = dir.path().string() + "/";
  struct Case {
    const char* name;
    std::string text;
    uint32_t options;
    std::string userName;
    uint32_t fileType;
    std::string want;
  };
  // A relative name gets the extension added even if it already has one, so a.mp4 becomes
  // a.mp4.mp4, while an absolute name is used unchanged and without a date folder. Text that
  // cannot be parsed, or that lacks the key, falls back to the made-up name. A user name that
  // cannot stand in a file name is replaced by the user id 5.
  const Case cases[] = {
      {"no text", "", 0, "user1", 0, folder + "2016-06-02/09-05-07-042_user1_7.mp4"},
      {"no date folder", "", 1, "user1", 0, folder + "2016-06-02_09-05-07-042_user1_7.mp4"},
      {"relative name", R"({"filename":"a.mp4"})", 0, "user1", 0, folder + "2016-06-02/a.mp4.mp4"},
      {"relative name, no date folder", R"({"filename":"b"})", 1, "user1", 0, folder + "b.mp4"},
      {"absolute name", R"({"filename":")" + folder + R"(abs.mp4"})", 0, "user1", 0, folder + "abs.mp4"},
      {"name with a slash", "", 0, "a/b", 0, folder + "2016-06-02/09-05-07-042_5_7.mp4"},
      {"dots", "", 0, "..", 0, folder + "2016-06-02/09-05-07-042_5_7.mp4"},
      {"empty name", "", 0, "", 0, folder + "2016-06-02/09-05-07-042_5_7.mp4"},
      {"backslash", "", 0, "x\\y", 0, folder + "2016-06-02/09-05-07-042_5_7.mp4"},
      {"text that is not JSON", "{filename: a.mp4", 0, "user1", 0, folder + "2016-06-02/09-05-07-042_user1_7.mp4"},
      {"other keys only", R"({"other":"x.mp4"})", 0, "user1", 0, folder + "2016-06-02/09-05-07-042_user1_7.mp4"},
      {"wmv", "", 0, "user1", 1, folder + "2016-06-02/09-05-07-042_user1_7.wmv"},
      {"flv", "", 0, "user1", 2, folder + "2016-06-02/09-05-07-042_user1_7.flv"},
      {"mp3", "", 0, "user1", 3, folder + "2016-06-02/09-05-07-042_user1_7.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_AUDIO, c.fileType, c.text, c.options);
    // Has to follow Prepare, which sets the name to "user1".
    sink.m_strUserName = c.userName;
    ASSERT_EQ(sink.Open(), 0);
    EXPECT_EQ(sink.GetFileName(), c.want);
    // The file is there as soon as the sink is open, before any data.
    EXPECT_TRUE(std::filesystem::exists(c.want));
    // Ten blocks of audio are enough to keep the file; with no data at all the close would remove
    // it.
    FeedRaw(sink, 200);
    EXPECT_EQ(CloseSink(sink), c.want);
    mediaprobe::ExpectReadable(c.want);
    // Clock and random number do not change, so several rows expect the same name. Removing the
    // file lets the next row start without it.
    std::filesystem::remove(c.want);
  }
}

// Opening creates the file at once, so a record that gets no Write has to take it away again on
// close and report an empty name and 0 seconds.
TEST_F(FileSink, EmptyRecordLeavesNoFile) {
  CRecordFileSink sink;
  Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, 0);
  ASSERT_EQ(sink.Open(), 0);
  const std::string path = sink.GetFileName();
  ASSERT_TRUE(std::filesystem::exists(path));
  uint32_t seconds = 99;
  EXPECT_EQ(CloseSink(sink, &seconds), "");
  EXPECT_EQ(seconds, 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(sink.IsOpen());
}

// A file the caller names and that is there already is never removed.
TEST_F(FileSink, ExistingNamedFileSurvives) {
  const std::string path = dir / "keep.mp4";
  { std::ofstream(path) << "precious"; }
  // The path goes into the JSON text without escaping, so it must not contain a quote or a
  // backslash. With /tmp/x/keep.mp4 the text is {"filename":"/tmp/x/keep.mp4"}.
  const std::string text = R"({"filename":")" + path + R"("})";
  {
    // The inner scope destroys this sink and closes the input stream before the second sink opens
    // the same path.
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, 0, text, 0, 322, 240);
    sink.m_VideoFormat.width = 322;
    // Only the record width becomes odd; the stream format keeps 322.
    sink.m_Info.dwWidth = 321;  // refused by the recorder: the open fails
    EXPECT_EQ(sink.Open(), -1);
    EXPECT_EQ(sink.GetFileName(), "");
    // Extraction stops at white space, which is enough because the content is a single word.
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious") << "a failed open leaves the file alone";
  }
  {
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_AUDIO, 0, text);
    ASSERT_EQ(sink.Open(), 0);
    // An empty name here means that the record got no data, not that there is no file: the path
    // was named by the caller and stays. Its old content is gone, though, as the probe below reads
    // it as a media file.
    EXPECT_EQ(CloseSink(sink), "");
    EXPECT_TRUE(std::filesystem::exists(path)) << "an empty close leaves the file";
    EXPECT_TRUE(mediaprobe::ProbeFile(path).ok) << "a file without samples, readable all the same";
  }
}

// A failed open removes the file the sink made for its own name.
TEST_F(FileSink, FailedOpenRemovesOwnFile) {
  CRecordFileSink sink;
  // Without a date folder the file lies directly in the temporary folder, so an empty folder
  // proves that it was removed. With one, the folder of the day could remain and hide the answer.
  Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, 0, "", RECORD_OPTION_NO_DATE_FOLDER);
  sink.m_Info.dwWidth = 321;
  EXPECT_EQ(sink.Open(), -1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// One packet from the encoder. The key mark has to travel with it, because the tests pass it on to
// Write as RECORD_SINK_KEYFRAME.
struct Encoded {
  codectest::Bytes data;
  bool key;
};

// Encodes the pictures in order and keeps the packets that come out. A picture without output is
// left out, so the result can be shorter than the input; callers check its size. Failures use
// EXPECT, as ASSERT cannot be used in a function that returns a value.
std::vector<Encoded> EncodeFrames(uint32_t codec, const std::vector<codectest::Bytes>& pictures, int w, int h) {
  std::vector<Encoded> out;
  const int32_t enc = DOMU_VideoEncoderOpen(codec, 25, w, h, MEDIA_PIXFMT_YUV420, 400000, 3, 3, 25);
  EXPECT_GT(enc, 0);
  codectest::Bytes buf(1 << 20);
  for (const codectest::Bytes& pic : pictures) {
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(pic.data()), static_cast<uint32_t>(pic.size()), 0};
    // Made anew for each picture, because dwSize goes in as the room in the buffer, 1048576 bytes,
    // and comes back as the length of the packet. Reusing the record would offer the encoder only
    // the length of the last packet.
    DOMU_FRAME_RECORD o{buf.data(), static_cast<uint32_t>(buf.size()), 0};
    if (DOMU_VideoEncode(enc, &in, &o, 0) == 1 && o.dwSize > 0) {
      // Copied out, since the next picture overwrites the buffer.
      out.push_back({codectest::Bytes(buf.begin(), buf.begin() + o.dwSize), (o.dwFlags & DOMU_FRAME_FLAG_KEY) != 0});
    }
  }
  DOMU_VideoEncoderClose(enc);
  return out;
}

// Centre of the bright pixels of a luma plane.
std::pair<double, double> BrightCentre(const std::vector<uint8_t>& luma, int w, int h) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The row offset is computed in size_t. The caller has to make sure that the plane holds w *
      // h bytes.
      if (luma[size_t(y) * w + x] > 150) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  // The pair (-1, -1) stands for no bright pixel at all, and it also avoids a division by zero. No
  // real centre is negative, so the caller can test for it.
  return n ? std::make_pair(sx / n, sy / n) : std::make_pair(-1.0, -1.0);
}

// Encoded H.264 frames marked "turn 90 degrees" are decoded, turned and fitted
// back to the record size by the clip mode: the marker in the top-left
// quadrant ends up in the top-right one.
TEST_F(FileSink, TurnedFramesUnderEachClipMode) {
  // Ten equal pictures, so the marker is expected in the same place whichever frame is decoded
  // later.
  std::vector<codectest::Bytes> pictures(10, Marker(320, 240, 60, 60, 40));
  const std::vector<Encoded> frames = EncodeFrames(MEDIA_CODEC_H264, pictures, 320, 240);
  ASSERT_EQ(frames.size(), 10u);
  struct Case {
    uint32_t clipMode;
    uint32_t turn;
    bool right, top;
  };
  // In a 320x240 picture the point (60, 60) goes to (179, 60) of a 240x320 picture under a quarter
  // turn: right of the middle 120 and above the middle 160. Half a turn takes it to (259, 179),
  // right and below. The last row has no turn and shows that the marker stays top left by itself.
  const Case cases[] = {
      {0, RECORD_SINK_ROTATE90, true, true}, {1, RECORD_SINK_ROTATE90, true, true},
      {2, RECORD_SINK_ROTATE90, true, true}, {3, RECORD_SINK_ROTATE90, true, true},
      {3, RECORD_SINK_ROTATE180, true, false}, {3, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "clip " << c.clipMode << " turn 0x" << std::hex << c.turn);
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_VIDEO, 0, "", RECORD_OPTION_NO_DATE_FOLDER);
    sink.m_Info.dwClipMode = c.clipMode;
    ASSERT_EQ(sink.Open(), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
      // The turn is given with every frame, not once for the record.
      const uint32_t flags = RECORD_SINK_VIDEO | c.turn | (frames[i].key ? RECORD_SINK_KEYFRAME : 0);
      EXPECT_EQ(sink.Write(frames[i].data.data(), static_cast<uint32_t>(frames[i].data.size()),
                           static_cast<uint32_t>(40 * i), flags),
                0);
    }
    const std::string path = CloseSink(sink);
    ASSERT_FALSE(path.empty());
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    ASSERT_NE(p.Find("video"), nullptr);
    EXPECT_EQ(p.Find("video")->width, 320);
    EXPECT_EQ(p.Find("video")->height, 240);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
    const std::vector<uint8_t> luma = mediaprobe::DecodedLuma(path, 5);
    // 76800 bytes; the check protects BrightCentre, which indexes the plane without looking at its
    // size.
    ASSERT_EQ(luma.size(), 320u * 240u);
    const auto [x, y] = BrightCentre(luma, 320, 240);
    // Catches the -1 of a picture without a marker, which would otherwise count as left and top.
    ASSERT_GE(x, 0);
    EXPECT_EQ(x > 160, c.right) << x;
    EXPECT_EQ(y < 120, c.top) << y;
    // The next case makes the same name again.
    std::filesystem::remove(path);
  }
}

// The user's real codec is kept: VP8 frames are decoded with the VP8 decoder
// and recorded as H.264; H.264 into a WMV file becomes WMV2.
TEST_F(FileSink, OtherCodecsAreDecodedAndReencoded) {
  std::vector<codectest::Bytes> pictures;
  for (int i = 0; i < 25; ++i) pictures.push_back(codectest::MovingGradient(320, 240, i));
  struct Case {
    uint32_t sourceCodec;
    uint32_t fileType;
    const char* want;
  };
  for (const Case c : {Case{MEDIA_CODEC_VP8, RECORD_FILETYPE_MP4, "h264"},
                       Case{MEDIA_CODEC_H264, RECORD_FILETYPE_WMV, "wmv2"}}) {
    SCOPED_TRACE(c.want);
    const std::vector<Encoded> frames = EncodeFrames(c.sourceCodec, pictures, 320, 240);
    ASSERT_FALSE(frames.empty());
    CRecordFileSink sink;
    Prepare(sink, RECORD_FLAG_VIDEO | RECORD_FLAG_STREAM, c.fileType, "", RECORD_OPTION_NO_DATE_FOLDER);
    // Replaces the H.264 that Prepare set. It must happen before Open, so that the sink knows
    // which codec the frames will have.
    sink.m_VideoFormat.codecId = static_cast<uint8_t>(c.sourceCodec);
    ASSERT_EQ(sink.Open(), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
      // The result is not checked here; the packet count below shows whether each frame reached
      // the file.
      sink.Write(frames[i].data.data(), static_cast<uint32_t>(frames[i].data.size()), static_cast<uint32_t>(40 * i),
                 RECORD_SINK_VIDEO | (frames[i].key ? RECORD_SINK_KEYFRAME : 0));
    }
    const std::string path = CloseSink(sink);
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    ASSERT_NE(p.Find("video"), nullptr);
    EXPECT_EQ(p.Find("video")->codec, c.want);
    // One packet out for each frame in: decoding and encoding again may not drop the first or the
    // last frames.
    EXPECT_EQ(p.Find("video")->packets, static_cast<long>(frames.size()));
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
  }
}

// A "filename" with an rtmp:// address: the address unchanged, FLV, audio at
// 22050 Hz.
TEST_F(FileSink, RtmpAddressIsUsedAsItIs) {
  mediaprobe::RtmpListener listener;
  CRecordFileSink sink;
  Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, 0, R"({"filename":")" + listener.url() + R"("})");
  int opened = -1;
  // Tries for up to 100 rounds with 50 ms between them, about 5 s of waiting, until the listener
  // takes the connection. The same sink is used each time, so a failed Open must leave it fit for
  // another.
  for (int attempt = 0; attempt < 100 && opened != 0; ++attempt) {
    opened = sink.Open();
    if (opened != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(sink.GetFileName(), listener.url());
  // The sink itself changes the type: Prepare set 0, which gives .mp4 for files.
  EXPECT_EQ(sink.m_Info.dwFileType, RECORD_FILETYPE_FLV);
  FeedRaw(sink, 1000);
  EXPECT_EQ(CloseSink(sink), listener.url());
  // The results of the listener are read only after Join.
  listener.Join();
  EXPECT_EQ(listener.videoCodec, "h264");
  // AAC at 22050 Hz, whereas an FLV file at the same rate holds MP3.
  EXPECT_EQ(listener.audioCodec, "aac");
  EXPECT_EQ(listener.sampleRate, 22050);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no folder or file for an address";
}

// ---------------------------------------------------------------------------

struct StreamPackets {
  // Formats and packets are kept in the order of the calls, which the checks on formats[0] and
  // formats[1] rely on.
  struct Format {
    uint32_t stream, kind;
    std::vector<uint8_t> record;
  };
  struct Packet {
    uint32_t stream, flags, sequence;
    std::vector<uint8_t> data;
  };
  std::vector<Format> formats;
  std::vector<Packet> packets;
  // A plain function pointer carries no object, so the collector comes back through the user
  // pointer. The bytes are copied because they are examined long after the call has returned.
  static void OnFormat(uint32_t stream, const uint8_t* record, uint32_t length, uint32_t kind, void* user) {
    static_cast<StreamPackets*>(user)->formats.push_back({stream, kind, std::vector<uint8_t>(record, record + length)});
  }
  static void OnPacket(uint32_t stream, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t sequence,
                       uint32_t, void* user) {
    static_cast<StreamPackets*>(user)->packets.push_back({stream, flags, sequence, std::vector<uint8_t>(data, data + length)});
  }
};

// Packed audio block: n (1..20), n u16 lengths, the frames. Empty on a bad block.
std::vector<std::vector<uint8_t>> ParsePacked(const std::vector<uint8_t>& block) {
  std::vector<std::vector<uint8_t>> frames;
  if (block.empty()) return frames;
  const size_t n = block[0];
  // The count is checked before the length table is read: with n = 3 the block needs at least 7
  // bytes. A block without frames counts as bad, so an empty result always means an error.
  if (n < 1 || n > RECORD_PACKED_MAX_FRAMES || block.size() < 1 + 2 * n) return {};
  // The frames start behind the table. For n = 2 with lengths 3 and 2 they start at 5, the second
  // at 8, and the block must be exactly 10 bytes long.
  size_t at = 1 + 2 * n;
  for (size_t i = 0; i < n; ++i) {
    // The low byte comes first: 0x2C, 0x01 is 300.
    const size_t len = block[1 + 2 * i] | (block[2 + 2 * i] << 8);
    if (at + len > block.size()) return {};
    frames.emplace_back(block.begin() + at, block.begin() + at + len);
    at += len;
  }
  // Bytes left over behind the last frame make the block bad as well.
  if (at != block.size()) return {};
  return frames;
}

// Follows a stream record from the published formats through the packets back to audible sound:
// the audio blocks are unpacked and decoded, and the tone that went in has to be found in the
// result.
TEST_F(FileSink, StreamSinkPacketsAndFormats) {
  struct Case {
    uint32_t fileType;
    uint32_t codec;
    uint32_t rate;
  };
  // The file type selects the audio codec even though no file is written. The second row also
  // needs a change of rate, from 44100 Hz in to 22050 Hz out.
  for (const Case c : {Case{RECORD_FILETYPE_MP4, MEDIA_CODEC_AAC, 44100}, Case{RECORD_FILETYPE_FLV, MEDIA_CODEC_MP3, 22050}}) {
    SCOPED_TRACE(c.fileType);
    StreamPackets got;
    CRecordStreamSink sink;
    Prepare(sink, RECORD_FLAG_AUDIO | RECORD_FLAG_VIDEO, c.fileType, "", 0, 160, 120, 44100);
    sink.m_iStreamIndex = 3;
    sink.m_pfnFormat = &StreamPackets::OnFormat;
    sink.m_pFormatUser = &got;
    sink.m_pfnPacket = &StreamPackets::OnPacket;
    sink.m_pPacketUser = &got;
    EXPECT_EQ(sink.GetFileName(), "Stream Record");
    ASSERT_EQ(sink.Open(), 0);
    EXPECT_TRUE(sink.IsOpen());
    // Both formats have to arrive during Open, before any packet, and the video format comes
    // first.
    ASSERT_EQ(got.formats.size(), 2u);
    VIDEO_STREAM_FORMAT v;
    AUDIO_STREAM_FORMAT a;
    EXPECT_EQ(got.formats[0].kind, RECORD_FORMAT_KIND_VIDEO);
    EXPECT_EQ(got.formats[0].stream, 3u);
    ASSERT_TRUE(ReadVideoStreamFormat(got.formats[0].record.data(), got.formats[0].record.size(), &v));
    EXPECT_EQ(v.codecId, MEDIA_CODEC_H264);
    EXPECT_EQ(v.width, 160);
    EXPECT_EQ(v.height, 120);
    EXPECT_EQ(v.frameRate, 25);
    EXPECT_EQ(got.formats[1].kind, RECORD_FORMAT_KIND_AUDIO);
    ASSERT_TRUE(ReadAudioStreamFormat(got.formats[1].record.data(), got.formats[1].record.size(), &a));
    EXPECT_EQ(a.codecId, c.codec);
    EXPECT_EQ(a.sampleRate, c.rate);
    EXPECT_EQ(a.channels, 2);

    FeedRaw(sink, 1000, 160, 120, 44100);
    EXPECT_EQ(sink.Write(got.formats[0].record.data(), 12, 0, RECORD_SINK_VIDEO), -1) << "encoded input is refused";
    // Video and audio are numbered separately, each from 0 and without gaps.
    uint32_t videoSeq = 0, audioSeq = 0;
    const int32_t dec = DOMU_AudioDecoderOpen(c.codec, 2, c.rate, 16);
    ASSERT_GT(dec, 0);
    codectest::Samples decoded;
    for (const StreamPackets::Packet& p : got.packets) {
      EXPECT_EQ(p.stream, 3u);
      // Both kinds share the stream index, so only the flags tell them apart.
      if (p.flags == RECORD_PACKET_AUDIO_PACKED) {
        EXPECT_EQ(p.sequence, audioSeq++);
        const auto frames = ParsePacked(p.data);
        ASSERT_FALSE(frames.empty());
        for (const auto& f : frames) {
          // 64 KiB is far more than a frame decodes to: 1024 stereo samples of AAC take 4096
          // bytes.
          codectest::Bytes pcm(1 << 16);
          DOMU_FRAME_RECORD in{const_cast<uint8_t*>(f.data()), static_cast<uint32_t>(f.size()), 0};
          DOMU_PCM_RECORD out{pcm.data(), static_cast<uint32_t>(pcm.size())};
          uint32_t count = 1;
          // A decoder may give nothing for its first frames; these are passed over and not counted
          // as errors.
          if (DOMU_AudioDecode(dec, &in, &out, &count) == 1) {
            const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
            decoded.insert(decoded.end(), s, s + out.dwLength / 2);
          }
        }
      } else {
        // Only the first video packet has to be a key frame. For later ones the flags are compared
        // with themselves, and the next line checks that they are one of the two video values.
        EXPECT_EQ(p.flags, videoSeq == 0 ? RECORD_PACKET_VIDEO_KEY : p.flags);
        EXPECT_TRUE(p.flags == RECORD_PACKET_VIDEO || p.flags == RECORD_PACKET_VIDEO_KEY);
        EXPECT_EQ(p.sequence, videoSeq++);
      }
    }
    DOMU_AudioDecoderClose(dec);
    EXPECT_EQ(videoSeq, 25u);
    // 1000 ms make ten chunks; the lower bound allows for sound still held back at the end.
    EXPECT_GE(audioSeq, 8u) << "100 ms chunks";
    const codectest::Samples left = Channel(decoded, 0);
    // At least half a second of sound must come out, or the measurement below would mean little.
    ASSERT_GT(left.size(), c.rate / 2);
    // The quarter and the half keep the measurement away from both ends of the sound, where the
    // codec starts and stops. 1300 Hz is not a multiple of 500 Hz, so overtones of the tone do not
    // raise the value it is compared with.
    const double tone = codectest::PowerAt(left, left.size() / 4, left.size() / 2, 500, static_cast<int>(c.rate));
    const double off = codectest::PowerAt(left, left.size() / 4, left.size() / 2, 1300, static_cast<int>(c.rate));
    EXPECT_GT(tone, 100 * off);
    // A stream record leaves no file, so there is no name to report.
    EXPECT_EQ(CloseSink(sink), "");
    EXPECT_FALSE(sink.IsOpen());
  }
}

TEST_F(FileSink, StreamSinkNeedsRawDataAndACallback) {
  CRecordStreamSink sink;
  Prepare(sink, RECORD_FLAG_VIDEO, 0, "", 0, 160, 120);
  // Opening works without callbacks; their absence shows only when there is a packet to hand over.
  ASSERT_EQ(sink.Open(), 0);
  codectest::Bytes pic = codectest::MovingGradient(160, 120, 0);
  EXPECT_EQ(sink.Write(pic.data(), static_cast<uint32_t>(pic.size()), 0, RECORD_SINK_RAW_VIDEO), -1)
      << "no packet callback";
}

}  // namespace
