/*
 * Checks the conversion against real movies written into a folder of its own for each test. Result
 * passes a handler to the converter, records what arrives and on which thread, and lets the test
 * wait for it. Portrait detection and the video composition are checked directly on assets;
 * finished exports are examined from outside with ffprobe and ffmpeg and by reading the file's
 * boxes. The last test drives an export session without the converter, to pin down the behaviour
 * the converter relies on.
 */
#include "app/camera/ConvertVideoURL.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/testsupport/TestSupport.h"
#include "platform/media/movie_file.h"

namespace {

namespace fs = std::filesystem;
using plat::AffineTransform;

// The translation moves the turned picture back to the origin: a stored point (x, y) of the 480 by
// 360 frame is shown at (360 - y, x), so the bottom left (0, 360) lands at (0, 0).
const AffineTransform kPortrait{0, 1, -1, 0, 360, 0};
// The opposite quarter turn shows (x, y) at (y, 480 - x).
const AffineTransform kPortraitOther{0, -1, 1, 0, 0, 480};
const AffineTransform kHalfTurn{-1, 0, 0, -1, 480, 360};

// Collects the command's standard output only. A command that cannot be started gives an empty
// string, which then fails the caller's checks.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The top-level boxes of an MPEG-4 file, in order.
std::vector<std::string> topBoxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    // Each box starts with its size, four bytes with the highest first, followed by a four-letter
    // type. The bytes 0, 0, 0, 32 mean that the next box starts 32 bytes on. The unsigned casts
    // keep bytes above 127 from turning negative.
    std::uint64_t size = (std::uint64_t(std::uint8_t(bytes[at])) << 24) | (std::uint8_t(bytes[at + 1]) << 16) |
                         (std::uint8_t(bytes[at + 2]) << 8) | std::uint8_t(bytes[at + 3]);
    out.push_back(bytes.substr(at + 4, 4));
    // The size counts the 8-byte header, so a smaller value is no plain length; stopping here also
    // prevents an endless loop on a size of 0.
    if (size < 8) break;
    at += size;
  }
  return out;
}

// Shared between the test thread and the thread that calls the handler, with m guarding the
// fields. The handler keeps a pointer to this object, so a Result must outlive the export: wait
// for the call before it goes out of scope.
struct Result {
  std::mutex m;
  std::condition_variable cv;
  bool called = false;
  std::optional<fs::path> path;
  bool onExportQueue = false;
  std::thread::id thread;
  bool wait() {
    std::unique_lock<std::mutex> lock(m);
    // Testing the flag also covers a handler that ran before the wait began. The result is false
    // if nothing came within 60 seconds.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return called; });
  }
  ConvertVideoURL::Handler handler() {
    return [this](const std::optional<fs::path>& p) {
      std::lock_guard<std::mutex> lock(m);
      called = true;
      path = p;
      // Whether the queue is current can only be asked from inside the call, so it is stored for
      // the test to check later.
      onExportQueue = plat::ExportSession::exportQueue().isCurrent();
      thread = std::this_thread::get_id();
      // Notifying with the lock held means wait() cannot return, and the test cannot destroy the
      // Result, while notify_all is still running.
      cv.notify_all();
    };
  }
};

class ConvertVideoTest : public ::testing::Test {
 protected:
  // Runs when the fixture is built, once for each test. The process id and test name keep parallel
  // runs apart, and leftovers of an earlier run under the same name are cleared first.
  fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kuvo-convert-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ConvertVideoTest, AssetsReadTheirTracksTransformsAndFrameDurations) {
  // frameDuration is in 600ths of a second: 600 / 30 = 20 and 600 / 25 = 24. Both quarter turns
  // swap the render size; no transform and the half turn keep 480 by 360.
  struct Case {
    const char* name;
    std::optional<AffineTransform> transform;
    int fps;
    bool portrait;
    double renderW, renderH;
    std::int64_t frameDuration;
  } cases[] = {
      {"a.MOV", kPortrait, 30, true, 360, 480, 20},       {"b.MOV", kPortraitOther, 25, true, 360, 480, 24},
      {"c.MOV", std::nullopt, 30, false, 480, 360, 20},   {"d.MOV", kHalfTurn, 30, false, 480, 360, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::writeMarkerMovie(dir / c.name, 480, 360, c.fps, 0.5, 0, 0, c.transform));
    auto asset = plat::Asset::assetWithURL(dir / c.name);
    ASSERT_EQ(asset->tracksWithMediaType(plat::kMediaTypeVideo).size(), 1u);
    EXPECT_TRUE(asset->tracksWithMediaType(plat::kMediaTypeAudio).empty());
    const auto vt = asset->tracksWithMediaType(plat::kMediaTypeVideo)[0];
    EXPECT_EQ(vt.naturalSize.width, 480);
    EXPECT_EQ(vt.naturalSize.height, 360);
    EXPECT_NEAR(vt.nominalFrameRate, c.fps, 0.01);
    EXPECT_EQ(ConvertVideoURL::isVideoPortrait(*asset), c.portrait);
    const plat::VideoComposition vc = ConvertVideoURL::getVideoComposition(*asset);
    EXPECT_EQ(vc.renderSize.width, c.renderW);
    EXPECT_EQ(vc.renderSize.height, c.renderH);
    EXPECT_EQ(vc.frameDuration, (plat::MediaTime{c.frameDuration, 600}));
    ASSERT_EQ(vc.instructions.size(), 1u);
    ASSERT_EQ(vc.instructions[0].layerInstructions.size(), 1u);
    // b is 1 for one quarter turn, -1 for the other and 0 for the remaining cases, so this catches
    // a swapped direction.
    EXPECT_EQ(vc.instructions[0].layerInstructions[0].transform.b, vt.preferredTransform.b);
    EXPECT_NEAR(asset->duration().seconds(), 0.5, 0.05);
  }
  // 29.97 frames a second rounds to 20/600 too; no track is not portrait.
  EXPECT_EQ(plat::MediaTime::withSeconds(1 / 29.97, 600), (plat::MediaTime{20, 600}));
  // A file that is no movie still gives an asset object, just one without tracks.
  std::ofstream(dir / "junk.MOV") << "not a movie at all";
  auto junk = plat::Asset::assetWithURL(dir / "junk.MOV");
  EXPECT_TRUE(junk->tracks().empty());
  EXPECT_FALSE(ConvertVideoURL::isVideoPortrait(*junk));
}

TEST_F(ConvertVideoTest, OtherNamesArePassedThroughAtOnce) {
  // Neither file is created, so the name alone decides; "clip.mov" also pins that only the
  // upper-case extension is converted.
  for (const char* name : {"clip.mov", "clip.mp4"}) {
    Result r;
    ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(dir / name, r.handler());
    ASSERT_TRUE(r.called) << name;  // on this thread, before the call returned
    EXPECT_EQ(r.thread, std::this_thread::get_id());
    EXPECT_EQ(r.path, std::optional<fs::path>(dir / name));
  }
}

TEST_F(ConvertVideoTest, APortraitMovieBecomesAnUprightFastStartMpeg4) {
  // The marker is at the stored bottom left: shown at the top left once turned.
  ASSERT_TRUE(plat::writeMarkerMovie(dir / "clip.MOV", 480, 360, 30, 2.0, 3, 44100, kPortrait));
  // Occupies the output name beforehand, so the test passes only if the converter clears it and a
  // real movie takes its place.
  std::ofstream(dir / "clip.mp4") << "an old export";
  Result r;
  ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(dir / "clip.MOV", r.handler());
  ASSERT_TRUE(r.wait());
  EXPECT_TRUE(r.onExportQueue);
  ASSERT_EQ(r.path, std::optional<fs::path>(dir / "clip.mp4"));
  const std::string out = (dir / "clip.mp4").string();
  const std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height:stream_side_data "
                                "-show_entries format=duration -of flat '" + out + "'");
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("streams.stream.1.codec_name=\"aac\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=360"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=480"), std::string::npos) << probe;
  // With the rotation already in the frames, a remaining display matrix would make players turn
  // the picture a second time.
  EXPECT_EQ(probe.find("Display Matrix"), std::string::npos) << probe;  // identity
  const std::size_t d = probe.find("format.duration=\"");
  ASSERT_NE(d, std::string::npos);
  // 17 is the length of the searched text up to and including the opening quote, and stod stops at
  // the closing one. The tolerance is one frame at 30 a second plus 0.03 seconds.
  EXPECT_NEAR(std::stod(probe.substr(d + 17)), 2.0, 1.0 / 30 + 0.03);
  const auto boxes = topBoxes(out);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  // With the index box "moov" ahead of the media data "mdat", playback can begin before the whole
  // file has arrived; this checks the session's network option.
  EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin());
  // The first frame, upright: marker at the top left, nothing at the other corners.
  const std::string rgb = run("ffmpeg -v error -i '" + out + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  // One 360 by 480 frame at three bytes a pixel is 518400 bytes; a failed decode would give fewer.
  ASSERT_EQ(rgb.size(), 360u * 480 * 3);
  // Rows are 360 pixels wide, so (10, 10) starts at byte (10 * 360 + 10) * 3 = 10830. The wide
  // thresholds allow for colour shifts from lossy compression.
  auto red = [&](int x, int y) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (y * 360 + x) * 3;
    return p[0] > 180 && p[1] < 90 && p[2] < 90;
  };
  // The samples lie 10 pixels in from each corner: 359 - 10 = 349 and 479 - 10 = 469. A wrong turn
  // would put the marker at one of the other three.
  EXPECT_TRUE(red(10, 10));
  EXPECT_FALSE(red(349, 10));
  EXPECT_FALSE(red(10, 469));
  EXPECT_FALSE(red(349, 469));
}

TEST_F(ConvertVideoTest, NoAudioGivesVideoAloneAndACorruptMovieFails) {
  ASSERT_TRUE(plat::writeMarkerMovie(dir / "quiet.MOV", 480, 360, 30, 1.0, 0, 0, std::nullopt));
  Result r;
  ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(dir / "quiet.MOV", r.handler());
  ASSERT_TRUE(r.wait());
  ASSERT_TRUE(r.path);
  const std::string probe =
      run("ffprobe -v error -show_entries stream=codec_name,width,height -of flat '" + r.path->string() + "'");
  EXPECT_NE(probe.find("streams.stream.0.codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_EQ(probe.find("streams.stream.1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=480"), std::string::npos) << probe;  // landscape stays

  // A movie cut short after its header: the tracks are there, the frames are not.
  ASSERT_TRUE(plat::writeMarkerMovie(dir / "whole.MOV", 480, 360, 30, 1.0, 0, 8000, std::nullopt));
  std::ifstream in(dir / "whole.MOV", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Two kinds of damage to the same movie: one keeps only the first third of the bytes, the other
  // alters every seventh byte throughout, header included. Either way the handler must get
  // nothing, and on the export queue.
  for (const char* name : {"cut.MOV", "noise.MOV"}) {
    std::string b = bytes;
    if (std::string(name) == "cut.MOV") b.resize(b.size() / 3);
    else for (std::size_t i = 0; i < b.size(); i += 7) b[i] = static_cast<char>(b[i] ^ 0x5A);
    std::ofstream(dir / name, std::ios::binary) << b;
    Result bad;
    ConvertVideoURL::convertVideoToLowQuailtyAndFixRotationWithInputURL(dir / name, bad.handler());
    ASSERT_TRUE(bad.wait()) << name;
    EXPECT_FALSE(bad.path) << name;
    EXPECT_TRUE(bad.onExportQueue) << name;
  }
}

TEST_F(ConvertVideoTest, PassthroughCopiesIntoAQuickTimeFile) {
  ASSERT_TRUE(plat::writeMarkerMovie(dir / "in.MOV", 480, 360, 30, 0.5, 0, 8000, kPortrait));
  auto asset = plat::Asset::assetWithURL(dir / "in.MOV");
  auto session = plat::ExportSession::exportSessionWithAsset(asset, plat::kExportPresetPassthrough);
  ASSERT_TRUE(session);
  session->outputURL = dir / "copy.mov";
  session->outputFileType = plat::kFileTypeQuickTimeMovie;
  Result r;
  auto h = r.handler();
  // The session's handler takes no arguments, so the Result only records that the call came; the
  // outcome is read from status() afterwards.
  session->exportAsynchronouslyWithCompletionHandler([h] { h(std::nullopt); });
  ASSERT_TRUE(r.wait());
  EXPECT_EQ(session->status(), plat::ExportSession::Status::Completed);
  auto copy = plat::Asset::assetWithURL(dir / "copy.mov");
  ASSERT_EQ(copy->tracks().size(), 2u);
  // Passthrough keeps the track's transform instead of turning the frames, so the copy still
  // counts as portrait.
  EXPECT_TRUE(ConvertVideoURL::isVideoPortrait(*copy));
  // A second export into the same file fails and leaves it alone.
  auto again = plat::ExportSession::exportSessionWithAsset(asset, plat::kExportPresetPassthrough);
  again->outputURL = dir / "copy.mov";
  Result r2;
  auto h2 = r2.handler();
  again->exportAsynchronouslyWithCompletionHandler([h2] { h2(std::nullopt); });
  ASSERT_TRUE(r2.wait());
  EXPECT_EQ(again->status(), plat::ExportSession::Status::Failed);
  EXPECT_TRUE(fs::exists(dir / "copy.mov"));
}

}  // namespace
