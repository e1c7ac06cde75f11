/*
 * Drives the DOMU_Record* calls end to end and checks what lands in the file or reaches the
 * network peer. A recorder goes through create, set parameters, open, timed writes and close;
 * MakeRecorder covers the first two steps and FeedRecorder the writes. Ticks come from the tests
 * and not from a wall clock, so expected times and frame counts can be worked out exactly. Results
 * are read back after close through the mediaprobe helpers, through LogCatcher, or with FFmpeg
 * directly where the H.264 parameter sets matter. Encoded input for the pass-through tests comes
 * from two local encoder helpers.
 */
#include "coresdk/libmediautil/RecordHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
}

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/libmediautil/testsupport/MediaProbe.h"
#include "coresdk/libmediautil/testsupport/MediaUtilTestSupport.h"
#include "coresdk/media/H264Utils.h"

using namespace codectest;
using mediaprobe::TempDir;

namespace {

// googletest builds a new fixture object for each test, so dir is not shared between tests and
// names such as a.mp4 can be used again.
class Recorder : public mediaprobe::RecordingTest {
 protected:
  TempDir dir;
};

// One description serves both sides: MakeRecorder declares the streams from it and FeedRecorder
// makes matching input. Pass the same object to both, or the picture sizes and block lengths no
// longer fit what the recorder was told.
struct Feed {
  bool video = true;
  bool audio = true;
  int width = 320, height = 240, fps = 25;
  int rate = 44100, channels = 2;
  int ms = 2000;  // span of the input
};

// Writes pictures every frame interval and 20 ms PCM blocks, in time order, on
// a virtual clock starting at tick 1000. Counts the frames taken.
struct FeedResult {
  int videoTaken = 0;
  int audioTaken = 0;
};

// Merges two clocks: the stream whose next tick is earlier is written next, and each then advances
// by its own step. With the defaults, 2000 ms gives 2000 / 40 = 50 pictures and 2000 / 20 = 100
// audio blocks, written as one picture followed by two blocks, over and over.
FeedResult FeedRecorder(int32_t id, const Feed& f, uint32_t start = 1000) {
  FeedResult r;
  // Integer division: 25 fps gives exactly 40 ms, but 30 fps would give 33 ms, and the ticks would
  // run a little faster than the declared rate. Expected counts and durations hold only for rates
  // that divide 1000.
  const int frameMs = 1000 / f.fps;
  // A fiftieth of a second, to match the 20 ms step below: 44100 / 50 = 882 samples, 32000 / 50 =
  // 640.
  const int blockSamples = f.rate / 50;
  int nextVideo = 0, nextAudio = 0;
  for (;;) {
    const bool v = f.video && nextVideo < f.ms;
    const bool a = f.audio && nextAudio < f.ms;
    if (!v && !a) break;
    // On a tie the picture goes first, so the recorder sees video at the start tick before any
    // audio. Once one stream has reached its span, the other is written alone until it is done
    // too.
    if (v && (!a || nextVideo <= nextAudio)) {
      Bytes pic = MovingGradient(f.width, f.height, nextVideo / frameMs);
      DOMU_RECORD_VIDEO_FRAME fr{pic.data(), static_cast<uint32_t>(pic.size()), 0, start + nextVideo};
      // The return value is added up directly: a taken frame answers 1 and a refused one 0, which
      // makes the sum the number of frames taken.
      r.videoTaken += DOMU_RecordWriteVideo(id, &fr, 0);
      nextVideo += frameMs;
    } else {
      Samples s = Sine(440, f.rate, f.channels, blockSamples, 8000);
      // The size is in bytes while s counts 16-bit samples, hence the factor 2; it agrees with the
      // 16 bits declared in MakeRecorder.
      DOMU_RECORD_AUDIO_FRAME fr{AsBytes(s), static_cast<uint32_t>(s.size() * 2), start + nextAudio};
      r.audioTaken += DOMU_RecordWriteAudio(id, &fr, 0);
      nextAudio += 20;
    }
  }
  return r;
}

// Leaves the recorder configured but not opened, since the stream parameters have to be known
// before DOMU_RecordOpen. A stream switched off in the Feed is never declared. The checks are
// EXPECT because googletest's ASSERT macros can't be used in a function that returns a value;
// after a failure the id is still handed back, so the caller goes on with it.
int32_t MakeRecorder(const Feed& f, uint32_t videoCodec = MEDIA_CODEC_H264, uint32_t audioCodec = MEDIA_CODEC_AAC) {
  const int32_t id = DOMU_RecordCreate();
  EXPECT_GE(id, 0);
  if (f.video) {
    EXPECT_EQ(DOMU_RecordSetVideoParam(id, videoCodec, f.fps, f.width, f.height, MEDIA_PIXFMT_YUV420, 0), 1);
  }
  if (f.audio) {
    EXPECT_EQ(DOMU_RecordSetAudioParam(id, audioCodec, f.channels, f.rate, 16, 64000), 1);
  }
  return id;
}

// The container follows the extension, with the stream codecs the container
// defaults give after the substitutions.
struct ContainerCase {
  const char* name;
  int rate;                 // requested sample rate
  bool video;
  const char* videoCodec;   // expected; "" when no video stream
  const char* audioCodec;
  int fileRate;             // expected sample rate in the file
  double slack;             // the audio codec's priming and last frame; ASF's send times (s)
};

TEST_F(Recorder, ContainersFollowTheExtension) {
  // MakeRecorder asks for H.264 and AAC in each row, so a row expecting something else shows the
  // extension overriding the request. FLV has no 32 kHz rate for MP3, so a.flv must be resampled
  // and is expected at 22050 Hz.
  const ContainerCase cases[] = {
      {"a.flv", 32000, true, "h264", "mp3", 22050, 0.07},
      {"a.mp4", 44100, true, "h264", "aac", 44100, 0.04},
      {"a.wmv", 44100, true, "wmv2", "wmav2", 44100, 0.1},
      {"a.mp3", 44100, true, "", "mp3", 44100, 0.07},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.rate = c.rate;
    f.ms = 2000;
    const int32_t id = MakeRecorder(f);
    const std::string path = dir / c.name;
    ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), DOMU_RECORD_OPEN_DEFAULT_THREADS), 1);
    const FeedResult fed = FeedRecorder(id, f);
    EXPECT_EQ(DOMU_RecordClose(id), 1);
    EXPECT_EQ(DOMU_RecordClose(id), 0) << "the id is gone after close";

    // Probing has to wait for the close: an MP4's index is only complete once the file has been
    // finished.
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    const mediaprobe::Stream* a = p.Find("audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->codec, c.audioCodec);
    EXPECT_EQ(a->sampleRate, c.fileRate);
    EXPECT_EQ(a->channels, 2);
    // Pictures are fed in the a.mp3 case too, but an empty expected codec means none of them may
    // show up as a stream, so the file holds exactly one.
    if (*c.videoCodec) {
      const mediaprobe::Stream* v = p.Find("video");
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->codec, c.videoCodec);
      EXPECT_EQ(v->width, 320);
      EXPECT_EQ(v->height, 240);
      // One packet for each picture taken: nothing is lost in the encoder at close and nothing is
      // written twice. At 40 ms a picture the 2000 ms feed makes 50.
      EXPECT_EQ(v->packets, fed.videoTaken);
      EXPECT_EQ(fed.videoTaken, 50);
    } else {
      EXPECT_EQ(p.Count("video"), 0u);
      EXPECT_EQ(p.streams.size(), 1u);
    }
    EXPECT_NEAR(p.duration, 2.0, c.slack);
    if (*c.videoCodec && std::string(c.name) == "a.mp4") {
      // The video track is checked on its own because the slack above is there for the audio
      // codec. 50 pictures of 40 ms make 2.0 s, with one picture of tolerance.
      EXPECT_NEAR(p.Find("video")->duration, 2.0, 0.04);
    }
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
  }
}

TEST_F(Recorder, TargetsWithoutAnAllowedMuxerFailAtOpen) {
  LogCatcher log;
  // The braced list and its strings live until the loop ends, so holding path by reference is
  // valid throughout the body.
  for (const std::string& path : {dir / "a.aac", std::string("rtp://127.0.0.1:9/x"), dir / "a.unknownext"}) {
    SCOPED_TRACE(path);
    Feed f;
    const int32_t id = MakeRecorder(f);
    // After the failed open the id is of no further use: the write answers 0, and the close
    // answers 0 just as it does for an id that doesn't exist.
    EXPECT_EQ(DOMU_RecordOpen(id, path.c_str(), 0), 0);
    Samples s = Sine(440, 44100, 2, 882, 8000);
    DOMU_RECORD_AUDIO_FRAME fr{AsBytes(s), static_cast<uint32_t>(s.size() * 2), 5};
    EXPECT_EQ(DOMU_RecordWriteAudio(id, &fr, 0), 0);
    EXPECT_EQ(DOMU_RecordClose(id), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Matches the start of the line only, which leaves the wording after the path free to change.
  EXPECT_FALSE(log.starting("Alloc output context failed, '" + (dir / "a.aac")).empty());
}

TEST_F(Recorder, UnregisteredIdsAreRefused) {
  // 12345 was not handed out by DOMU_RecordCreate. The sizes and rates are ordinary ones, so the
  // unknown id is what the refusal rests on.
  EXPECT_EQ(DOMU_RecordSetVideoParam(12345, 1, 25, 320, 240, 100, 0), 0);
  EXPECT_EQ(DOMU_RecordSetAudioParam(12345, 13, 2, 44100, 16, 0), 0);
  EXPECT_EQ(DOMU_RecordOpen(12345, "/tmp/x.mp4", 0), 0);
  EXPECT_EQ(DOMU_RecordClose(12345), 0);
}

TEST_F(Recorder, StatusLinesAtCloseWithFlag8) {
  // Must exist before the open, because the first line looked for below is written while the file
  // is being prepared.
  LogCatcher log;
  Feed f;
  f.ms = 400;
  const int32_t id = MakeRecorder(f);
  const std::string path = dir / "s.mp4";
  ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), DOMU_RECORD_OPEN_STATUS_LINES), 1);
  FeedRecorder(id, f);
  ASSERT_EQ(DOMU_RecordClose(id), 1);
  mediaprobe::ExpectReadable(path);
  EXPECT_TRUE(log.contains("Prepare create record file:" + path + ", dwFlags:0x8"));
  EXPECT_TRUE(log.contains("Record audio parameters: aac(86018), 2 channel, 44.1kHz, 64kbps"));
  EXPECT_TRUE(log.contains("Record video parameters: h264(27), 320x240, 25fps, 0kbps"));
  // The two spans are measured differently. 400 ms at 25 fps is 10 pictures with ticks 0 to 360
  // after the start: the input span runs from first to last tick, 9 x 40 = 360 ms, while the
  // recorded span counts whole frames, 10 x 40 = 400 ms.
  EXPECT_TRUE(log.contains("Record status, input video count:10(360 ms), record video count:10(400 ms), 25 fps"));
  EXPECT_TRUE(log.contains("audio_eof:1, video_eof:1"));
  EXPECT_TRUE(log.contains("Record filename: " + path));
}

// Video frame indices follow the clock: a stall under three frames is left,
// a larger lag jumps to one frame short of the clock.
TEST_F(Recorder, VideoTimeStampsFollowTheClock) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ticks;
    std::vector<long> indices;
  };
  // At 40 ms a frame, tick 1080 is clock index 27. The next index would have been 3, a lag of 24,
  // so the picture gets 27 - 1 = 26; tick 1120 is index 28 and follows as 27. In the second row
  // tick 200 is index 5 against a next index of 3, a lag of two frames, so counting simply goes on
  // with 3.
  const Case cases[] = {
      {"one second jump", {0, 40, 80, 1080, 1120}, {0, 1, 2, 26, 27}},
      {"two frame stall", {0, 40, 80, 200, 240}, {0, 1, 2, 3, 4}},
      {"frame rate kept", {0, 40, 80, 120}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.audio = false;
    const int32_t id = MakeRecorder(f);
    const std::string path = dir / "ts.mp4";
    ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), 0), 1);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      Bytes pic = MovingGradient(320, 240, static_cast<int>(i));
      // The base of 7000 shows that indices count from the first picture's tick and not from zero
      // on the clock.
      DOMU_RECORD_VIDEO_FRAME fr{pic.data(), static_cast<uint32_t>(pic.size()), 0, 7000 + c.ticks[i]};
      EXPECT_EQ(DOMU_RecordWriteVideo(id, &fr, 0), 1);
    }
    ASSERT_EQ(DOMU_RecordClose(id), 1);
    std::vector<long> got;
    // Turns seconds back into frame indices at 25 fps. Rounding absorbs the error of the
    // container's time base, and sorting makes the comparison independent of the order in which
    // packets are stored.
    for (double t : mediaprobe::PacketTimes(path, "v")) got.push_back(std::lround(t * 25));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.indices);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
  }
}

// Audio presentation times: a gap of more than two codec frames jumps to the
// clock; 200 s at 44.1 kHz (past the 32-bit product) stay monotonic and right.
TEST_F(Recorder, AudioTimeStampsFollowTheClock) {
  struct Case {
    const char* name;
    uint32_t gapTo;     // tick of the second run of blocks
    double lastTime;    // expected time of the last packet (s)
  };
  // The second run starts at gapTo and holds ten 20 ms blocks, so sound ends 200 ms later: 1000 +
  // 200 ms gives 1.2 s and 199000 + 200 ms gives 199.2 s.
  const Case cases[] = {
      {"gap over two frames", 1000, 1.2},
      {"two hundred seconds", 199000, 199.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    f.video = false;
    const int32_t id = MakeRecorder(f);
    const std::string path = dir / "a.mp4";
    ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), 0), 1);
    Samples s = Sine(440, 44100, 2, 882, 8000);
    for (uint32_t t : {0u, c.gapTo}) {
      for (uint32_t ms = 0; ms < 200; ms += 20) {
        // The base lies 4096 ms below the 32-bit limit. The first case stays under it, ending at
        // 1180 ms, but adding 199000 wraps the tick past zero, so the recorder has to take elapsed
        // time as an unsigned 32-bit difference to come out right.
        DOMU_RECORD_AUDIO_FRAME fr{AsBytes(s), static_cast<uint32_t>(s.size() * 2), 0xFFFFF000u + t + ms};
        EXPECT_EQ(DOMU_RecordWriteAudio(id, &fr, 0), 1);
      }
    }
    ASSERT_EQ(DOMU_RecordClose(id), 1);
    const std::vector<double> times = mediaprobe::PacketTimes(path, "a");
    // 400 ms of sound is 17640 samples, about 17 AAC frames of 1024, so ten is a loose lower
    // limit. It also guarantees that times.back() below has an element to return.
    ASSERT_GT(times.size(), 10u);
    for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "packet " << i;
    double biggestStep = 0;
    for (size_t i = 1; i < times.size(); ++i) biggestStep = std::max(biggestStep, times[i] - times[i - 1]);
    // The first run ends near 200 ms, so the silent step is about gapTo - 200 ms: 0.8 s against a
    // limit of 0.7 in the first case, 198.8 s against 198.7 in the second. If the gap were closed
    // up, no step would come near this.
    EXPECT_GT(biggestStep, c.gapTo / 1000.0 - 0.3);
    EXPECT_NEAR(times.back(), c.lastTime, 0.06);
    mediaprobe::ExpectReadable(path);
  }
}

// The SPS and PPS of the file's video stream parameters (avcC extradata).
std::vector<uint8_t> FileParameterSets(const std::string& path) {
  std::vector<uint8_t> sets;
  AVFormatContext* in = nullptr;
  // A failed open frees the context itself, so returning here leaves nothing to close. The empty
  // result then fails the caller's comparison.
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return sets;
  if (avformat_find_stream_info(in, nullptr) >= 0) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      const AVCodecParameters* par = in->streams[i]->codecpar;
      // Byte 0 of an avcC record is its version, 1, which tells it from Annex B data beginning
      // with a start code. At least 8 bytes are needed before the SPS length in bytes 6 and 7 can
      // be read.
      if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->extradata_size < 8 || par->extradata[0] != 1) continue;
      const uint8_t* e = par->extradata;
      const size_t size = static_cast<size_t>(par->extradata_size);
      // The SPS starts at byte 8, after its big-endian length. Behind it come one count byte and a
      // two-byte PPS length, which is where the 3 comes from: with a 20-byte SPS the count is at
      // 28, the length at 29 and 30, and the PPS at 31. Only the first set of each kind is read,
      // and both lengths are checked against the extradata size before anything is copied.
      const size_t spsLen = static_cast<size_t>(e[6] << 8 | e[7]);
      if (8 + spsLen + 3 > size) continue;
      const size_t ppsAt = 8 + spsLen + 3;
      const size_t ppsLen = static_cast<size_t>(e[ppsAt - 2] << 8 | e[ppsAt - 1]);
      if (ppsAt + ppsLen > size) continue;
      sets.assign(e + 8, e + 8 + spsLen);
      sets.insert(sets.end(), e + ppsAt, e + ppsAt + ppsLen);
    }
  }
  avformat_close_input(&in);
  return sets;
}

struct EncodedFrame {
  Bytes data;
  bool key = false;
};

// Uses the library's own encoder. A picture that yields no output adds no entry, so the result can
// be shorter than n and callers check it before indexing.
std::vector<EncodedFrame> EncodeH264(int n, int w, int h, int gop) {
  std::vector<EncodedFrame> out;
  const int32_t enc = DOMU_VideoEncoderOpen(MEDIA_CODEC_H264, 25, w, h, MEDIA_PIXFMT_YUV420, 300000, 3, 3, gop);
  EXPECT_GT(enc, 0);
  Bytes buf(1 << 20);
  for (int i = 0; i < n; ++i) {
    Bytes pic = MovingGradient(w, h, i);
    DOMU_FRAME_RECORD in{pic.data(), static_cast<uint32_t>(pic.size()), 0};
    // Built anew for each picture because dwSize works both ways: the room in buf going in, the
    // bytes written coming out. Reusing the record would shrink the room to the last frame's size.
    DOMU_FRAME_RECORD o{buf.data(), static_cast<uint32_t>(buf.size()), 0};
    if (DOMU_VideoEncode(enc, &in, &o, 0) == 1 && o.dwSize > 0) {
      out.push_back({Bytes(buf.begin(), buf.begin() + o.dwSize), (o.dwFlags & DOMU_FRAME_FLAG_KEY) != 0});
    }
  }
  DOMU_VideoEncoderClose(enc);
  return out;
}

// H.264 from another encoder than the recorder's own: baseline profile, so
// its parameter sets differ from those the recorder's encoder would give.
std::vector<EncodedFrame> EncodeBaselineH264(int n, int w, int h, int gop) {
  std::vector<EncodedFrame> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
  // Without an H.264 encoder in FFmpeg the result is empty, and the caller's check for 50 frames
  // reports it.
  if (!c) return out;
  c->width = w;
  c->height = h;
  c->time_base = AVRational{1, 25};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // AV_CODEC_FLAG_GLOBAL_HEADER is left unset, which keeps the SPS and PPS inside the key frames.
  // The pass-through test depends on that, as the recorder has to find them there.
  c->gop_size = gop;
  c->thread_count = 1;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "profile", "baseline", 0);
  // Zero latency makes each picture come out as soon as it is sent. The loop below can then do
  // without a final flush and still return n frames.
  av_dict_set(&opts, "tune", "zerolatency", 0);
  av_dict_set(&opts, "preset", "ultrafast", 0);
  const bool opened = avcodec_open2(c, codec, &opts) == 0;
  // avcodec_open2 leaves the options it didn't use in the dictionary, so it has to be freed
  // whether or not the open succeeded.
  av_dict_free(&opts);
  AVFrame* f = av_frame_alloc();
  AVPacket* p = av_packet_alloc();
  if (opened && f && p) {
    f->format = c->pix_fmt;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    for (int i = 0; i < n; ++i) {
      Bytes pic = MovingGradient(w, h, i);
      uint8_t* planes[4] = {};
      int lines[4] = {};
      // Only points planes into pic, with rows packed at alignment 1; the copy below moves them to
      // the frame's own, possibly wider, line sizes.
      av_image_fill_arrays(planes, lines, pic.data(), AV_PIX_FMT_YUV420P, w, h, 1);
      // The encoder may still hold a reference to the previous picture's buffer. This gives the
      // frame a fresh one in that case, so the copy doesn't overwrite a picture still in use.
      av_frame_make_writable(f);
      av_image_copy(f->data, f->linesize, const_cast<const uint8_t**>(planes), lines, AV_PIX_FMT_YUV420P, w, h);
      f->pts = i;
      if (avcodec_send_frame(c, f) < 0) break;
      while (avcodec_receive_packet(c, p) == 0) {
        // The bytes are copied out before av_packet_unref releases the packet's buffer.
        out.push_back({Bytes(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(p);
      }
    }
  }
  // The free calls accept null pointers, so this one cleanup path also serves a failed allocation
  // or a failed open.
  av_packet_free(&p);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

// Encoded H.264 passes through; the stream parameters come from the first key
// frame's parameter sets, and frames before it are dropped.
TEST_F(Recorder, PassedThroughH264DecodesClean) {
  // With a group of 25, the 50 frames have key frames at 0 and 25.
  std::vector<EncodedFrame> frames = EncodeBaselineH264(50, 320, 240, 25);
  ASSERT_EQ(frames.size(), 50u);
  ASSERT_TRUE(frames[0].key);
  for (const char* name : {"p.mp4", "p.flv"}) {
    SCOPED_TRACE(name);
    Feed f;
    f.audio = false;
    const int32_t id = MakeRecorder(f);
    const std::string path = dir / name;
    ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), DOMU_RECORD_OPEN_ENCODED_VIDEO), 1);
    // Start in the middle of the first group: those frames are not taken.
    int taken = 0;
    // Frames 10 to 24 depend on key frame 0, which the recorder never sees, so they must be
    // refused. Taking starts at key frame 25 and covers 25 to 49: 25 frames, 1.0 s at 40 ms each.
    // The first one taken has tick 1000, so the expected duration also shows that the lead-in
    // isn't counted.
    for (size_t i = 10; i < frames.size(); ++i) {
      DOMU_RECORD_VIDEO_FRAME fr{frames[i].data.data(), static_cast<uint32_t>(frames[i].data.size()),
                                 frames[i].key ? DOMU_FRAME_FLAG_KEY : 0u, static_cast<uint32_t>(40 * i)};
      // The last argument tells encoded data, 1, from raw pictures, 0, which is what FeedRecorder
      // passes.
      const int32_t r = DOMU_RecordWriteVideo(id, &fr, 1);
      if (i < 25) {
        EXPECT_EQ(r, 0) << "frame " << i << " comes before the first key frame";
      } else {
        EXPECT_EQ(r, 1) << "frame " << i;
      }
      taken += r;
    }
    ASSERT_EQ(DOMU_RecordClose(id), 1);
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    const mediaprobe::Stream* v = p.Find("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(v->height, 240);
    EXPECT_EQ(v->packets, taken);
    EXPECT_EQ(taken, 25);
    EXPECT_NEAR(p.duration, 1.0, 0.04);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
    // The stream parameters are the passed-through frames' own.
    const codectest::Bytes& key = frames[25].data;
    // A unit can't be longer than the frame that holds it, so the frame's size is room enough for
    // either. SPS and PPS are then joined in the order FileParameterSets uses, to compare both at
    // once.
    std::vector<uint8_t> sps(key.size()), pps(key.size());
    size_t spsLen = 0, ppsLen = 0;
    ASSERT_EQ(h264ExtractNalUnit(H264_NAL_SPS, key.data(), key.size(), sps.data(), sps.size(), &spsLen), 1);
    ASSERT_EQ(h264ExtractNalUnit(H264_NAL_PPS, key.data(), key.size(), pps.data(), pps.size(), &ppsLen), 1);
    sps.resize(spsLen);
    sps.insert(sps.end(), pps.begin(), pps.begin() + static_cast<std::ptrdiff_t>(ppsLen));
    EXPECT_EQ(FileParameterSets(path), sps);
  }
}

// With the encoded-video flag, pictures encoded by the recorder itself make a
// file that decodes as well (their parameter sets give the header).
TEST_F(Recorder, PicturesUnderTheEncodedVideoFlagDecodeClean) {
  Feed f;
  f.ms = 1000;
  const int32_t id = MakeRecorder(f);
  const std::string path = dir / "own.mp4";
  ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), DOMU_RECORD_OPEN_ENCODED_VIDEO), 1);
  // The open flag only permits encoded input. FeedRecorder still writes raw pictures, so the
  // recorder has to encode them and get the parameter sets from its own output.
  const FeedResult fed = FeedRecorder(id, f);
  ASSERT_EQ(DOMU_RecordClose(id), 1);
  const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
  ASSERT_TRUE(p.ok);
  ASSERT_NE(p.Find("video"), nullptr);
  EXPECT_EQ(p.Find("video")->codec, "h264");
  EXPECT_EQ(p.Find("video")->packets, fed.videoTaken);
  ASSERT_NE(p.Find("audio"), nullptr);
  EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
}

// Audio made before the first key frame waits for the header and is kept.
TEST_F(Recorder, AudioBeforeTheFirstKeyFrameIsKept) {
  std::vector<EncodedFrame> frames = EncodeH264(25, 320, 240, 25);
  ASSERT_FALSE(frames.empty());
  Feed f;
  const int32_t id = MakeRecorder(f);
  const std::string path = dir / "early.mp4";
  ASSERT_EQ(DOMU_RecordOpen(id, path.c_str(), DOMU_RECORD_OPEN_ENCODED_VIDEO), 1);
  Samples s = Sine(440, 44100, 2, 882, 8000);
  // Sound starts at 0 and video at 200 ms, one frame for every second block: ms 200 takes frame 0,
  // 240 frame 1, and 960 frame 19.
  for (uint32_t ms = 0; ms < 1000; ms += 20) {
    if (ms >= 200 && (ms - 200) % 40 == 0 && (ms - 200) / 40 < frames.size()) {
      const EncodedFrame& e = frames[(ms - 200) / 40];
      DOMU_RECORD_VIDEO_FRAME fr{e.data.data(), static_cast<uint32_t>(e.data.size()), e.key ? 1u : 0u, ms};
      EXPECT_EQ(DOMU_RecordWriteVideo(id, &fr, 1), 1);
    }
    DOMU_RECORD_AUDIO_FRAME fr{AsBytes(s), static_cast<uint32_t>(s.size() * 2), ms};
    // Blocks answer 1 even before the header can be written, so they have to be held until then.
    // Losing them would leave 0.8 s of sound, well outside the tolerance on the 1.0 s checked
    // below.
    EXPECT_EQ(DOMU_RecordWriteAudio(id, &fr, 0), 1);
  }
  ASSERT_EQ(DOMU_RecordClose(id), 1);
  const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
  ASSERT_TRUE(p.ok);
  ASSERT_NE(p.Find("audio"), nullptr);
  EXPECT_NEAR(p.Find("audio")->duration, 1.0, 0.05);
  EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
}

TEST_F(Recorder, PictureFileIsAJpegOfItsSize) {
  struct Case {
    uint32_t format;
    int w, h;
  };
  for (const Case c : {Case{MEDIA_PIXFMT_YUV420, 320, 240}, Case{MEDIA_PIXFMT_RGB24, 176, 144}}) {
    SCOPED_TRACE(c.format);
    Bytes pic = MovingGradient(c.w, c.h, 3);
    // RGB24 needs three bytes a pixel, 176 x 144 x 3 = 76032, so the planar gradient is replaced
    // by a flat picture of the right size.
    if (c.format == MEDIA_PIXFMT_RGB24) pic.assign(static_cast<size_t>(c.w) * c.h * 3, 0x60);
    const std::string path = dir / ("snap" + std::to_string(c.format) + ".jpg");
    DOMU_RECORD_VIDEO_FRAME fr{pic.data(), static_cast<uint32_t>(pic.size()), 0, 0};
    EXPECT_EQ(DOMU_WritePictureFile(c.w, c.h, c.format, &fr, 0, path.c_str()), 1);
    const mediaprobe::Probe p = mediaprobe::ProbeFile(path);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.streams.size(), 1u);
    EXPECT_EQ(p.streams[0].codec, "mjpeg");
    EXPECT_EQ(p.streams[0].width, c.w);
    EXPECT_EQ(p.streams[0].height, c.h);
    EXPECT_EQ(mediaprobe::DecodeErrors(path), "");
  }
  // 320 x 240 in YUV420 takes 115200 bytes; with only 10 given, the call must answer 0 and not
  // read past the buffer.
  Bytes pic(10);
  DOMU_RECORD_VIDEO_FRAME fr{pic.data(), 10, 0, 0};
  EXPECT_EQ(DOMU_WritePictureFile(320, 240, MEDIA_PIXFMT_YUV420, &fr, 0, (dir / "short.jpg").c_str()), 0)
      << "a picture shorter than its size is refused";
}

// A listener on loopback receives the stream as FLV with H.264 and AAC.
TEST_F(Recorder, RtmpStreamReachesALoopbackListener) {
  LogCatcher log;
  mediaprobe::RtmpListener listener;
  const int port = listener.port();
  ASSERT_GT(port, 0);
  const std::string& url = listener.url();
  Feed f;
  f.ms = 1500;
  int32_t id = -1;
  // The listener binds a moment after it starts.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt makes a new recorder, as one whose open failed is not opened again. Resetting
    // id to -1 lets the check after the loop tell that all attempts failed.
    id = MakeRecorder(f);
    if (DOMU_RecordOpen(id, url.c_str(), 0) == 1) break;
    DOMU_RecordClose(id);
    id = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(id, 0);
  FeedRecorder(id, f);
  EXPECT_EQ(DOMU_RecordClose(id), 1);
  // Wait for the listener to finish before reading its fields, so that they hold the complete
  // result.
  listener.Join();
  EXPECT_EQ(listener.videoCodec, "h264");
  EXPECT_EQ(listener.audioCodec, "aac");
  // 1500 ms makes 38 pictures alone, so 30 packets is a loose lower limit.
  EXPECT_GT(listener.packets, 30);
  EXPECT_TRUE(log.contains("Prepare create record file:rtmp://127.0.0.1:" + std::to_string(port) + ", dwFlags:0x0"));
  // Goes through every captured line, since the stream key could slip out in a message other than
  // the opening one.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("live/key"), std::string::npos) << line;
}

TEST(RecordTargetForLog, StreamAddressesLoseKeys) {
  // File paths pass unchanged. For a stream only scheme, host and a given port stay; user name,
  // password, application path and query are all dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/a/b.mp4", "/tmp/a/b.mp4"},
      {"rtmp://host:1935/live/secretkey", "rtmp://host:1935"},
      {"rtmp://user:pw@host/app?token=1", "rtmp://host"},
      {"rtmp://host", "rtmp://host"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordTargetForLog(c.first), c.second);
}

// A peer that accepts the connection and then says nothing: the open gives
// up after the network time-out instead of the TCP one.
TEST_F(Recorder, SilentRtmpPeerIsGivenUp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port in a is still 0, so the system picks a free one, and getsockname below reads back
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // accept is never called. The kernel completes the TCP connection from the backlog by itself, so
  // the recorder connects and then waits for an RTMP handshake that doesn't come.
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live/key";
  Feed f;
  const int32_t id = MakeRecorder(f);
  EXPECT_EQ(DOMU_RecordOpen(id, url.c_str(), 0), 0);
  EXPECT_EQ(DOMU_RecordClose(id), 0);
  ::close(fd);
}

// Writers on two threads and a close from a third: the recorder's lock keeps
// them apart.
TEST(RecorderThreads, WritersAndClose) {
  DOMU_Init(0);
  TempDir dir;
  Feed f;
  f.width = 160;
  f.height = 120;
  const int32_t id = MakeRecorder(f);
  ASSERT_EQ(DOMU_RecordOpen(id, (dir / "t.mp4").c_str(), 0), 1);
  std::atomic<bool> stop{false};
  // The loops don't wait between frames, and the results are ignored because a write that comes
  // after the close is refused. The lambdas capture id, f and stop by reference, so both threads
  // must be joined before these go out of scope.
  std::thread video([&] {
    Bytes pic = MovingGradient(160, 120, 1);
    for (uint32_t t = 0; !stop && t < 4000; t += 40) {
      DOMU_RECORD_VIDEO_FRAME fr{pic.data(), static_cast<uint32_t>(pic.size()), 0, t};
      DOMU_RecordWriteVideo(id, &fr, 0);
    }
  });
  std::thread audio([&] {
    Samples s = Sine(440, 44100, 2, 882, 8000);
    for (uint32_t t = 0; !stop && t < 4000; t += 20) {
      DOMU_RECORD_AUDIO_FRAME fr{AsBytes(s), static_cast<uint32_t>(s.size() * 2), t};
      DOMU_RecordWriteAudio(id, &fr, 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Closed while the writers may still be running, with stop set only afterwards, so writes can
  // meet the recorder during and after its close.
  EXPECT_EQ(DOMU_RecordClose(id), 1);
  stop = true;
  video.join();
  audio.join();
  mediaprobe::ExpectReadable(dir / "t.mp4");
  DOMU_Release();
}

}  // namespace
