/*
 * Checks code reading on drawn pictures, then the same path through a capture session, and last
 * how a video output treats a frame that comes while its delegate is busy. The session tests share
 * the one CameraSystem, so they reset it at both ends. Reports of codes wait for the main loop to
 * be drained, while the video delegate works on its own queue and is steered with atomic flags.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/core/dispatch.h"
#include "platform/core/main_loop.h"
#include "platform/graphics/drawing_context.h"
#include "platform/media/capture.h"
#include "platform/media/frame_sources.h"
#include "platform/media/metadata_output.h"
#include "platform/media/preview_layer.h"
#include "platform/media/testsupport/code_pictures.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kQROnly{kMetadataObjectTypeQRCode};

TEST(CodeReading, QRCodesAnywhereInTheFrameAndBarCodesOnlyWhenAskedFor) {
  auto qr = codes::qrFrame("a'b\n\xE8\xAF\xBB", 1280, 720, 1000, 420);
  ASSERT_TRUE(qr);
  auto codes = readCodes(*bgraBufferFromPicture(*qr, 12), kQROnly);
  // The code sits well away from the top left corner, so finding it shows that the whole frame is
  // scanned.
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].type, kMetadataObjectTypeQRCode);
  EXPECT_EQ(codes[0].stringValue, "a'b\n\xE8\xAF\xBB");
  // Bytes that are not UTF-8 come back as they are.
  auto raw = codes::qrFrame(std::string("x\xFF\xC3y", 4), 640, 480, 10, 10);
  codes = readCodes(*bgraBufferFromPicture(*raw), kQROnly);
  ASSERT_EQ(codes.size(), 1u);
  // Compared with its length of 4, byte for byte: 0xFF can't occur in UTF-8, so any conversion on
  // the way would show here.
  EXPECT_EQ(codes[0].stringValue, std::string("x\xFF\xC3y", 4));

  // Twelve digits go in and the check digit makes the thirteenth. By the EAN-13 rule it is 1 here:
  // 20 from the odd places plus 3 * 23 from the even ones is 89, and 1 more reaches 90.
  const std::string ean = codes::ean13WithCheck("400638133393");
  auto bar = codes::ean13Frame(ean, 640, 360, 100, 100);
  ASSERT_TRUE(bar);
  auto buffer = bgraBufferFromPicture(*bar);
  // The drawn bar code is a real one: read with EAN-13 on.
  codes = readCodes(*buffer, {kMetadataObjectTypeEAN13Code});
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].stringValue, ean);
  // The same picture gives nothing when its type isn't asked for, or when no type is.
  EXPECT_TRUE(readCodes(*buffer, kQROnly).empty());
  EXPECT_TRUE(readCodes(*buffer, {}).empty());
}

TEST(CodeReading, ASessionReportsTheCodesOfAFrameOnTheMainQueue) {
  // Makes this thread the main one, so that drain below runs the posted reports here and
  // isMainThread can be checked.
  MainLoop::main().bindToCurrentThread();
  CameraSystem::shared().reset();
  CameraSpec cam;
  cam.name = "Back";
  cam.frameSource = pictureFrames(*codes::qrFrame("hello", 1280, 720, 40, 40));
  CameraSystem::shared().setDevices({cam});
  auto session = CaptureSession::create();
  session->setSessionPreset("high");
  auto input = CaptureDeviceInput::deviceInputWithDevice(CameraSystem::shared().defaultDevice());
  ASSERT_TRUE(session->canAddInput(input));
  session->addInput(input);
  auto output = MetadataOutput::create();
  EXPECT_TRUE(output->availableMetadataObjectTypes().empty());  // not yet in a session
  EXPECT_THROW(output->setMetadataObjectTypes(kQROnly), std::invalid_argument);
  ASSERT_TRUE(session->canAddOutput(output));
  session->addOutput(output);
  // A session takes one metadata output; a second is refused.
  EXPECT_FALSE(session->canAddOutput(MetadataOutput::create()));
  // The same call that threw above passes now that the output is in the session.
  output->setMetadataObjectTypes(kQROnly);
  std::vector<std::string> seen;
  bool onMain = false;
  // Captures the locals by reference, which works because the reports run inside drain, while this
  // test is still on the stack.
  output->setMetadataObjectsDelegate([&](const std::vector<MetadataObject>& codes) {
    onMain = MainLoop::main().isMainThread();
    for (const auto& c : codes) seen.push_back(c.stringValue);
  });
  session->startRunning();  // the first frame at once
  session->pumpFrames(1);
  EXPECT_TRUE(seen.empty());  // not before the main loop runs
  MainLoop::main().drain();
  // One report for the frame from startRunning and one for the pumped frame, both showing the same
  // picture.
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_TRUE(onMain);
  ASSERT_TRUE(session->latestFrame());
  EXPECT_EQ(session->latestFrame()->width(), 1280);

  // The preview paints the latest frame, kept in its aspect inside its bounds.
  auto preview = std::make_shared<VideoPreviewLayer>(session, Rect{0, 0, 320, 360});
  preview->videoGravity = VideoPreviewLayer::Gravity::ResizeAspect;
  // Fit takes the smaller scale, min(320 / 1280, 360 / 720) = 0.25: 320 by 180, centred with (360
  // - 180) / 2 = 90 above.
  EXPECT_EQ(preview->frameRect(1280, 720), (Rect{0, 90, 320, 180}));
  preview->videoGravity = VideoPreviewLayer::Gravity::ResizeAspectFill;
  // Fill takes the larger scale, 0.5: 640 by 360, with (320 - 640) / 2 = -160 cut off on the left.
  EXPECT_EQ(preview->frameRect(1280, 720), (Rect{-160, 0, 640, 360}));
  DrawingContext ctx({320, 360}, false, 1);
  ctx.setRecording(true);
  preview->drawRect(ctx, preview->bounds());
  ASSERT_EQ(ctx.operations().size(), 1u);
  EXPECT_EQ(ctx.operations()[0].text, "preview");
  // Still in fill mode, so point (5, 5) shows frame pixel (330, 10), which is white background. In
  // fit mode the picture would start only at y 90.
  EXPECT_EQ(ctx.image().pixel(5, 5), 0xFFFFFFFFu);
  session->stopRunning();
  CameraSystem::shared().reset();
}

TEST(CaptureFramesThreads, ADiscardingOutputDropsAFrameThatArrivesWhileTheLastIsWorkedOn) {
  CameraSystem::shared().reset();
  auto session = CaptureSession::create();
  session->setSessionPreset("medium");
  session->addInput(CaptureDeviceInput::deviceInputWithDevice(CameraSystem::shared().defaultDevice()));
  auto output = VideoDataOutput::create();
  output->setPixelFormat(kPixelFormatBGRA);
  output->setAlwaysDiscardsLateVideoFrames(true);
  auto queue = std::make_shared<DispatchQueue>("cameraQueue");
  // Atomic because the delegate and the test body touch them from different threads.
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> had{0};
  output->setSampleBufferDelegate(
      [&](const SampleBuffer& sb) {
        EXPECT_EQ(sb.pixels->width(), 480);
        EXPECT_EQ(sb.pixels->height(), 360);
        ++had;
        inside = true;
        while (!release) std::this_thread::sleep_for(1ms);
      },
      queue);
  session->addOutput(output);
  // Open before the start, or the delegate would wait for a release that this thread could not
  // give while it is inside startRunning.
  release = true;
  session->startRunning();  // the first frame goes through
  EXPECT_EQ(had, 1);
  release = false;
  // Still true from the first frame; without clearing it the wait below would end before the
  // second frame is in the delegate.
  inside = false;
  // Pumped from another thread, since the delegate now holds the frame until release and this
  // thread has to push the late one meanwhile.
  std::thread pumping([&] { session->pumpFrames(1); });
  while (!inside) std::this_thread::sleep_for(1ms);
  session->pushFrame(makeSyntheticBuffer(kPixelFormatBGRA, 480, 360, 99, 0));  // late: dropped
  EXPECT_EQ(output->framesDropped(), 1u);
  release = true;
  pumping.join();
  // The first frame and the held one; the late frame never reached the delegate.
  EXPECT_EQ(had, 2);
  session->pushFrame(makeSyntheticBuffer(kPixelFormatBGRA, 480, 360, 100, 0));
  // With the delegate free again a new frame gets through, so dropping doesn't last.
  EXPECT_EQ(had, 3);
  session->stopRunning();
  CameraSystem::shared().reset();
}

}  // namespace
