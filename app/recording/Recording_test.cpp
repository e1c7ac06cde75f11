/*
 * Tests the recording chain end to end, from a tap on the button to the stored movie, and then
 * some of its helpers alone. The fixture gives a test its own folder, a virtual clock and a
 * microphone tone, so the timers fire when the test advances the clock and drains the main loop.
 * Frame writing and finishing run on captureWriteQueue in real time, which is why tests sync that
 * queue or wait with runUntil. The movie is checked from outside by ffprobe, which has to be
 * installed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/recording/QuilletScreenAndAudioRecordViewController.h"
#include "platform/core/clock.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/user_defaults.h"
#include "platform/graphics/drawing_context.h"
#include "platform/media/audio_device.h"
#include "platform/media/media_journal.h"
#include "platform/media/photo_album.h"
#include "platform/ui/view_renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns what the command prints to standard output, and an empty string if it cannot be started;
// the exit status is dropped, so the callers judge the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, so tests running in parallel processes do
    // not share files.
    root = fs::temp_directory_path() / ("kuvo-recording-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    plat::Sandbox::setRoot(root);
    plat::PhotoAlbum::setFolder(root / "album");
    plat::MainLoop::main().bindToCurrentThread();
    clock = std::make_shared<plat::VirtualClock>();
    plat::MainLoop::main().setClock(clock);
    plat::AudioDevice::shared().microphone().setTone(440, 0.3);
    vc = std::make_shared<QuilletScreenAndAudioRecordViewController>();
    vc->CameroView = std::make_shared<plat::View>(plat::Rect{0, 100, 321, 240});
    vc->CameroView->setBackgroundColor(plat::Color{0, 0, 1, 1});
    // Asking for the view makes viewDidLoad run, which creates the button the tests tap.
    vc->view();
  }
  void TearDown() override {
    plat::MediaFaults::clear();
    plat::AudioDevice::shared().microphone().setSilence();
    plat::MainLoop::main().setClock(nullptr);
    plat::PhotoAlbum::setFolder({});
    plat::Sandbox::setRoot({});
    fs::remove_all(root);
  }
  // One frame interval: the view gets a new colour, the timer fires and its frame is
  // written before the next.
  void tick(int n) {
    // The three cycles of 7, 3 and 5 repeat together after 105 ticks, so 35 frames differ in
    // colour.
    vc->CameroView->setBackgroundColor(plat::Color{(n % 7) / 7.0, (n % 3) / 3.0, 1 - (n % 5) / 5.0, 1});
    // 1000 / 35 + 1 is 29 ms, one more than the 28 ms timer interval, so a tick makes a frame due.
    clock->advance(std::chrono::milliseconds(1000 / 35 + 1));
    plat::MainLoop::main().drain();
    // Waiting for the queue clears writing_, without which drawFrame would skip the next frame.
    captureWriteQueue().sync([] {});
  }
  fs::path root;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<QuilletScreenAndAudioRecordViewController> vc;
};

TEST_F(RecordingTest, ASecondOfAChangingViewAndTheMicrophoneBecomeOneStoredMovie) {
  vc->button->sendTouchUpInside();  // page 0: only stops, and there is nothing to stop
  EXPECT_FALSE(vc->capture);
  vc->page = 1;
  EXPECT_EQ(vc->button->currentTitle(), "开始录制");
  EXPECT_EQ(vc->button->tag(), 1);
  plat::DrawingContext before({321, 240}, true, 1);
  plat::renderViewContents(*vc->CameroView, before);
  vc->button->sendTouchUpInside();
  ASSERT_TRUE(vc->capture);
  EXPECT_TRUE(vc->capture->recording());
  // 35 ticks of 29 ms make 1015 ms; the sound's 100 ms delay is over by the fourth, at 116 ms.
  for (int n = 0; n < 35; ++n) tick(n);
  ASSERT_TRUE(vc->audioRecord->recorder);
  vc->page = 2;
  vc->button->sendTouchUpInside();
  // The merge finishes later through the main loop, and savedName is set after the file has been
  // moved. On a timeout the media journal is printed.
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return vc->savedName.has_value(); }, 10s)) << [] {
    std::string all;
    for (const auto& e : plat::MediaJournal::entries()) all += e + "\n";
    return all;
  }();
  const fs::path stored = plat::Sandbox::documents() / *vc->savedName;
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(vc->savedName->rfind("白板录制,", 0), 0u);
  EXPECT_FALSE(vc->audioRecord->recorder);
  auto list = plat::UserDefaults::standard().object(QuilletScreenAndAudioRecordViewController::kVideoList);
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->at(0).asString(), *vc->savedName);
  ASSERT_TRUE(vc->albumCopy);
  EXPECT_EQ(fs::file_size(*vc->albumCopy), fs::file_size(stored));

  const std::string probe = run("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,"
                                "channels -show_entries format=duration -of flat '" + stored.string() + "'");
  EXPECT_NE(probe.find("codec_name=\"h264\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=\"pcm_s16le\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=\"8000\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  EXPECT_EQ(probe.find("streams.stream.2"), std::string::npos) << probe;
  const std::size_t d = probe.find("format.duration=\"");
  ASSERT_NE(d, std::string::npos);
  // 17 is the length of the searched text up to and including the opening quote; stod stops at the
  // closing one.
  EXPECT_NEAR(std::stod(probe.substr(d + 17)), 1.0, 0.2);
  const std::string times = run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" +
                                stored.string() + "'");
  std::vector<double> pts;
  for (std::size_t at = 0; at < times.size();) {
    const std::size_t nl = times.find('\n', at);
    const std::string line = times.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty()) pts.push_back(std::stod(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_GE(pts.size(), 30u);
  // Packets come in file order, which need not be display order, and adjacent_find compares
  // neighbours, so equal times must be brought together first.
  std::sort(pts.begin(), pts.end());
  EXPECT_TRUE(std::adjacent_find(pts.begin(), pts.end()) == pts.end());  // no two frames share a time

  // The filmed view is left as it was drawn.
  vc->CameroView->setBackgroundColor(plat::Color{0, 0, 1, 1});
  plat::DrawingContext after({321, 240}, true, 1);
  plat::renderViewContents(*vc->CameroView, after);
  EXPECT_EQ(after.image().pixel(160, 120), before.image().pixel(160, 120));
}

TEST_F(RecordingTest, AWriterThatCannotStartLeavesNoSoundRecording) {
  // The fault is spent on the first start: the second tap below is expected to record.
  plat::MediaFaults::fail("AssetWriter.startWriting", -11800);
  vc->page = 1;
  vc->button->sendTouchUpInside();
  EXPECT_FALSE(vc->capture->recording());
  // Twice the 100 ms delay, so a sound start left scheduled would have fired.
  clock->advance(200ms);
  plat::MainLoop::main().drain();
  EXPECT_FALSE(vc->audioRecord->recorder);
  // A first recording finds no old output.mov, which is no failure.
  EXPECT_FALSE(fs::exists(THCapture::tempFilePath()));
  vc->button->sendTouchUpInside();
  EXPECT_TRUE(vc->capture->recording());
  vc->capture->stopRecording();
  // The queued finish is waited out before TearDown deletes the folder.
  captureWriteQueue().sync([] {});
}

// Frames drawn on the main thread while the previous ones are encoded on the capture
// queue, and the end of the recording waited for off the main thread.
class RecordingThreads : public RecordingTest {};

TEST_F(RecordingThreads, FramesAreWrittenOffTheMainThreadWhileItGoesOn) {
  vc->page = 1;
  vc->button->sendTouchUpInside();
  ASSERT_TRUE(vc->capture->recording());
  for (int n = 0; n < 12; ++n) {
    vc->CameroView->setBackgroundColor(plat::Color{n / 12.0, 0.5, 0.5, 1});
    clock->advance(std::chrono::milliseconds(30));
    plat::MainLoop::main().drain();  // no wait for the queue: frames may be skipped, never raced
  }
  vc->page = 2;
  vc->button->sendTouchUpInside();
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return vc->savedName.has_value(); }, 20s));
  EXPECT_TRUE(fs::exists(plat::Sandbox::documents() / *vc->savedName));
}

TEST(RecordingParts, NamesPixelsAndSizes) {
  using Clock = std::chrono::system_clock;
  const std::time_t t = 1766131200;  // a whole second
  const std::string name = QuilletScreenAndAudioRecordViewController::movieName(Clock::from_time_t(t) + 370ms);
  // 370 ms become the hundredths 37, independent of the time zone.
  EXPECT_EQ(name.substr(name.size() - 7), ":37.mov");
  int w = 0, h = 0;
  THCapture::frameSize(plat::View({0, 0, 321, 241}), &w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // Rows with padding are copied by their own stride into the buffer's.
  std::vector<std::uint8_t> src(2 * 12, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      // Two pixels take 8 of the 12 bytes; row 1 starts at byte 12 after 4 bytes of padding.
      std::uint8_t* p = &src[static_cast<std::size_t>(y * 12 + x * 4)];
      p[0] = 1;  // B
      p[1] = 2;  // G
      p[2] = 3;  // R
      p[3] = 255;
    }
  plat::PixelBuffer::Plane plane;
  plane.width = 2;
  plane.height = 2;
  plane.bytesPerRow = 16;
  plane.bytes.assign(32, 0);
  plat::PixelBuffer argb(plat::kPixelFormatARGB, 2, 2, {plane});
  ASSERT_TRUE(THCapture::copyPixels(src.data(), 12, 2, 2, argb));
  // Row 1 of the target starts 16 bytes in, so a copy that ignored either stride would fail here.
  // The source 1, 2, 3 comes out as 255, 3, 2, 1.
  const std::uint8_t* d = argb.baseAddress() + 16;
  EXPECT_EQ(d[0], 255);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[2], 2);
  EXPECT_EQ(d[3], 1);
  EXPECT_FALSE(THCapture::copyPixels(src.data(), 4, 2, 2, argb));  // stride too short
  // The stride 12 is enough for 3 pixels, so it is the buffer's width of 2 that refuses.
  EXPECT_FALSE(THCapture::copyPixels(src.data(), 12, 3, 2, argb));  // another size
}

}  // namespace
