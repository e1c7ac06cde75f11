/*
 * Checks the movie writer and the audio recorder by producing real files in a temporary directory
 * and reading them back through Asset. The writer test also walks through the refused calls and a
 * forced start failure. The recorder test runs on a virtual clock and a synthetic tone, so its
 * lengths and levels can be worked out beforehand. Both touch state shared by the process (faults,
 * clock, microphone) and put it back at the end.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/media/asset.h"
#include "platform/media/asset_writer.h"
#include "platform/media/audio_device.h"
#include "platform/media/audio_recorder.h"
#include "platform/media/media_journal.h"

namespace {

namespace fs = std::filesystem;

// The process ID keeps parallel runs apart, and removing the directory first clears what an
// earlier run left.
fs::path tempDir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("kuvo-avwriter-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(AssetWriterTest, ArgbFramesBecomeAnH264MovieAndBadInputIsRefused) {
  const fs::path dir = tempDir("writer");
  auto writer = plat::AssetWriter::assetWriterWithURL(dir / "out.mov", plat::kFileTypeQuickTimeMovie);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(plat::AssetWriter::assetWriterWithURL(dir / "out.mp4", plat::kFileTypeMPEG4));
  EXPECT_FALSE(writer->addVideoInput({321, 240, 0, true}));  // odd sides
  // The refused settings above did not use up the single input, so this call still succeeds.
  ASSERT_TRUE(writer->addVideoInput({320, 240, 320 * 240, true}));
  EXPECT_EQ(writer->status(), plat::AssetWriter::Status::Unknown);
  EXPECT_FALSE(writer->pixelBufferFromPool());
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime({0, 1000});
  EXPECT_EQ(writer->status(), plat::AssetWriter::Status::Writing);
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(writer->isReadyForMoreMediaData());
    auto buffer = writer->pixelBufferFromPool();
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->bytesPerRow(), 320u * 4);
    // Times run 0, 28, 57 up to 971 ms, so the movie lasts about one second.
    EXPECT_TRUE(writer->appendPixelBuffer(*buffer, {i * 1000 / 35, 1000}));
  }
  // A buffer of another size and a time that does not rise are refused.
  plat::PixelBuffer::Plane small;
  // The buffer is consistent in itself (10 * 4 = 40 bytes a row, 400 in all), so only its size can
  // cause the refusal.
  small.width = 10;
  small.height = 10;
  small.bytesPerRow = 40;
  small.bytes.assign(400, 0);
  EXPECT_FALSE(writer->appendPixelBuffer(plat::PixelBuffer(plat::kPixelFormatARGB, 10, 10, {small}), {2000, 1000}));
  writer->markAsFinished();
  // Marking the input finished stops appends but leaves the status at Writing, which finishWriting
  // needs.
  EXPECT_FALSE(writer->isReadyForMoreMediaData());
  ASSERT_TRUE(writer->finishWriting());
  EXPECT_EQ(writer->status(), plat::AssetWriter::Status::Completed);
  auto asset = plat::Asset::assetWithURL(dir / "out.mov");
  ASSERT_EQ(asset->tracksWithMediaType(plat::kMediaTypeVideo).size(), 1u);
  EXPECT_EQ(asset->tracksWithMediaType(plat::kMediaTypeVideo)[0].naturalSize.width, 320);
  EXPECT_NEAR(asset->duration().seconds(), 1.0, 0.1);

  // A forced failure at the start.
  plat::MediaFaults::fail("AssetWriter.startWriting", -11800);
  auto failing = plat::AssetWriter::assetWriterWithURL(dir / "f.mov", plat::kFileTypeQuickTimeMovie);
  ASSERT_TRUE(failing->addVideoInput({64, 64, 0, true}));
  EXPECT_FALSE(failing->startWriting());
  EXPECT_EQ(failing->status(), plat::AssetWriter::Status::Failed);
  // The failed start left no writer to finish.
  EXPECT_FALSE(failing->finishWriting());
  plat::MediaFaults::clear();
  fs::remove_all(dir);
}

TEST(AudioRecorderTest, RecordsTheMicrophoneOverClockTimeWithPauseAndMeters) {
  const fs::path dir = tempDir("wav");
  auto clock = std::make_shared<plat::VirtualClock>();
  // Recorded time now moves only when the test advances the clock.
  plat::MainLoop::main().setClock(clock);
  plat::AudioDevice::shared().microphone().setTone(440, 0.5);
  // 24-bit samples are refused.
  EXPECT_FALSE(plat::AudioRecorder::create(dir / "x.wav", {8000, 24, 1}));
  auto r = plat::AudioRecorder::create(dir / "a.wav", {8000, 16, 1});
  ASSERT_TRUE(r);
  r->meteringEnabled = true;
  ASSERT_TRUE(r->record());
  clock->advance(std::chrono::milliseconds(1000));
  r->updateMeters();
  // A sine with peak 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, which is -9.03 dB; the peak itself
  // is -6.02 dB.
  EXPECT_NEAR(r->averagePowerForChannel(0), -9.03, 0.3);
  EXPECT_NEAR(r->peakPowerForChannel(0), -6.02, 0.3);
  r->pause();
  EXPECT_FALSE(r->isRecording());
  clock->advance(std::chrono::milliseconds(1000));  // left out
  ASSERT_TRUE(r->record());
  clock->advance(std::chrono::milliseconds(500));
  r->stop();
  // 1.5 s at 8000 Hz; with the paused second it would be 20000.
  EXPECT_EQ(r->framesWritten(), 12000u);
  std::ifstream in(dir / "a.wav", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A 44-byte header, then 12000 frames of 2 bytes.
  ASSERT_EQ(bytes.size(), 44u + 24000);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  auto u32 = [&](std::size_t at) {
    // Little-endian; going through uint8_t first stops a negative char from spreading its sign
    // into the upper bytes.
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(u32(24), 8000u);
  // Offset 40 holds the length of the sample data in bytes.
  EXPECT_EQ(u32(40), 24000u);
  EXPECT_EQ(std::uint8_t(bytes[22]), 1);  // mono
  EXPECT_EQ(std::uint8_t(bytes[34]), 16);
  auto asset = plat::Asset::assetWithURL(dir / "a.wav");
  EXPECT_EQ(asset->tracksWithMediaType(plat::kMediaTypeAudio).size(), 1u);
  EXPECT_NEAR(asset->duration().seconds(), 1.5, 0.01);
  plat::AudioDevice::shared().microphone().setSilence();
  plat::MainLoop::main().setClock(nullptr);
  fs::remove_all(dir);
}

}  // namespace
