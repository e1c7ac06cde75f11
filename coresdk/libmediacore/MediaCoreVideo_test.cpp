// Real captured frames through the phone's camera driver over synthetic cameras.
#include <gtest/gtest.h>

#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/testsupport/temp_dir.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediacore/testsupport/MediaCoreTestSupport.h"
#include "platform/foundation/sandbox.h"
#include "platform/media/capture.h"
#include "platform/media/media_journal.h"

namespace {

using mctest::Recorder;
using plat::CameraSpec;
using plat::CameraSystem;

// The result stays -2 when no event arrives in time, which sets a silent open apart from success
// (0) and a reported failure (10001).
struct Opened {
    int32_t result = -2;
    DOMC_VIDEO_FORMAT format{};
};

// Opens camera `device` in `slot` and waits for event 3.
Opened OpenCamera(Recorder& rec, uint32_t slot, uint32_t device, uint32_t width, uint32_t height)
{
    plat::Sandbox::setRoot(plat::test::ProcessTempDir() + "mc_video");
    EXPECT_EQ(DOMC_Init(0), 0);
    uint32_t count = 0;
    DOMC_EnumDevices(DOMC_DEVICE_CAMERA, nullptr, &count);
    DOMC_DEVICE_PARAM p{36, static_cast<int32_t>(device), width, height, 25, 100, 0, slot, 0};
    EXPECT_EQ(DOMC_OpenDevice(DOMC_DEVICE_CAMERA, &p, sizeof(p), 0), 0);
    Opened o;
    if (!rec.waitFor([&] { return !rec.events().empty(); }, 6000)) return o;
    // Reads the first event, so the recorder must be fresh: an earlier event in it would be taken
    // for this open's answer.
    o.result = rec.events()[0].result;
    o.format = mctest::RecordAs<DOMC_VIDEO_FORMAT>(rec.events()[0]);
    return o;
}

// Needs exactly one running session. Callers read the recorder right after it returns, with no
// wait, so they count on the frames having been delivered by then. A failed ASSERT leaves this
// helper but not the test.
void Pump(int frames)
{
    auto sessions = CameraSystem::shared().runningSessions();
    ASSERT_EQ(sessions.size(), 1u);
    sessions[0]->pumpFrames(frames);
}

// cameraPresets is what the camera offers, where an empty set sets no limit, as the first case
// shows. refused holds presets that the session turns down although the camera has them. gotWidth
// and gotHeight are the size the open must report.
struct PresetCase {
    const char* name;
    uint32_t width, height;
    std::set<std::string> cameraPresets, refused;
    uint32_t gotWidth, gotHeight;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const PresetCase& c, std::ostream* os) { *os << c.name; }

class MediaCoreVideoPreset : public ::testing::TestWithParam<PresetCase> {};

// The open must succeed even when the wanted size cannot be had, and must report the size it got,
// since the receiver needs that to read the frames.
TEST_P(MediaCoreVideoPreset, Chain)
{
    const PresetCase& c = GetParam();
    CameraSpec cam;
    cam.presets = c.cameraPresets;
    CameraSystem::shared().setDevices({cam});
    CameraSystem::shared().setRefusedSessionPresets(c.refused);
    Recorder rec;
    const Opened o = OpenCamera(rec, 0, 0, c.width, c.height);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.format.dwWidth, c.gotWidth);
    EXPECT_EQ(o.format.dwHeight, c.gotHeight);
    EXPECT_EQ(o.format.dwFps, 25u);
    EXPECT_EQ(o.format.dwSlot, 0u);
    DOMC_Release();
}

// Refusing 640x480 moves the choice to 352x288. A camera with just medium and low, asked for
// 352x288, gives medium, 480x360. With all six presets refused the open still succeeds, at
// 192x144. The lambda makes the case names part of the test names, so they must be unique and hold
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Presets, MediaCoreVideoPreset,
    ::testing::Values(PresetCase{"Taken", 352, 288, {}, {}, 352, 288},
                      PresetCase{"Refused640GoesTo352", 640, 480, {}, {"640x480"}, 352, 288},
                      PresetCase{"CameraLacks352GoesToMedium", 352, 288, {"medium", "low"}, {}, 480, 360},
                      PresetCase{"AllRefusedTakesLow", 640, 480, {},
                                 {"1920x1080", "1280x720", "640x480", "352x288", "medium", "low"}, 192, 144}),
    [](const testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });

// Refusing pixel formats pushes the choice to the next one, and padding adds unused bytes at the
// end of each camera row. pixelFormat is the code the open must report and the layout the
// delivered bytes must have.
struct FormatCase {
    const char* name;
    std::set<uint32_t> refused;
    int padding;
    int32_t pixelFormat;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Builds the picture that frame n must equal byte for byte. The nv12 flag matters just for codes
// not listed here; without it they give an empty vector, which no real frame matches.
std::vector<uint8_t> Expected(int32_t pixelFormat, bool nv12, int w, int h, uint32_t n)
{
    switch (pixelFormat) {
    case 100: return plat::syntheticI420(w, h, n);
    case 106: return plat::syntheticNV12(w, h, n);
    case 1: return plat::syntheticBGRA(w, h, n);
    case 103: return plat::syntheticUYVY(w, h, n);
    default: return nv12 ? plat::syntheticNV12(w, h, n) : std::vector<uint8_t>{};
    }
}

class MediaCoreVideoFormat : public ::testing::TestWithParam<FormatCase> {};

// Compares whole frames, so row padding left in the output or a swapped plane fails the test.
TEST_P(MediaCoreVideoFormat, PixelsExact)
{
    const FormatCase& c = GetParam();
    CameraSpec cam;
    cam.rowPadding = c.padding;
    CameraSystem::shared().setDevices({cam});
    CameraSystem::shared().setRefusedPixelFormats(c.refused);
    Recorder rec;
    const Opened o = OpenCamera(rec, 0, 0, 352, 288);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.format.iPixelFormat, c.pixelFormat);
    // Slot 0 holds its frames back until option 1 switches it on. These two frames are lost, not
    // queued, which is why the first one delivered later is number 3.
    Pump(2);
    EXPECT_EQ(rec.dataCount(DOMC_DATA_VIDEO), 0u) << "nothing before the camera is switched on";
    uint8_t on = 1;
    ASSERT_EQ(DOMC_MediaCoreOption(1, &on, 1), 0);
    Pump(3);
    auto frames = rec.data(DOMC_DATA_VIDEO);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(3 + i);  // frame 0 opened the camera, 1 and 2 came while off
        EXPECT_TRUE(frames[i].bytes == Expected(c.pixelFormat, false, 352, 288, n)) << "frame " << n;
        EXPECT_EQ(frames[i].context, 0u);
    }
    DOMC_Release();
}

// Padding alone changes the result for two-plane frames: 100 without it, 106 with it. Three-plane
// frames come out as 100 despite their padding. Each further refusal moves on, to BGRA as 1 and
// then to UYVY as 103.
INSTANTIATE_TEST_SUITE_P(
    Formats, MediaCoreVideoFormat,
    ::testing::Values(FormatCase{"BiPlanarUnpadded", {}, 0, 100}, FormatCase{"BiPlanarPadded", {}, 16, 106},
                      FormatCase{"ThreePlanesPadded", {plat::kPixelFormat420v}, 6, 100},
                      FormatCase{"BGRAPadded", {plat::kPixelFormat420v, plat::kPixelFormatY420}, 12, 1},
                      FormatCase{"UYVY", {plat::kPixelFormat420v, plat::kPixelFormatY420, plat::kPixelFormatBGRA}, 0,
                                 103}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Opens the second of two cameras in slot 2, so a mix-up of device and slot would show in the
// reported format or in the frames' context.
TEST(MediaCoreVideo, FramesInOrderWithPositionOrientationAndSlot)
{
    CameraSpec back, front;
    back.position = plat::CameraPosition::Back;
    front.position = plat::CameraPosition::Front;
    CameraSystem::shared().setDevices({back, front});
    plat::setDeviceOrientation(plat::DeviceOrientation::LandscapeLeft);
    Recorder rec;
    const Opened o = OpenCamera(rec, 2, 1, 352, 288);  // slots other than 0 start at once
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.format.iDeviceId, 1);
    EXPECT_EQ(o.format.dwSlot, 2u);
    Pump(5);
    auto frames = rec.data(DOMC_DATA_VIDEO);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The number is read back from the pixels, so it shows which picture arrived. The open
        // used up frame 0, so the five pumped frames are 1 to 5.
        EXPECT_EQ(plat::syntheticFrameNumber(frames[i].bytes.data(), 352, 352, 288), static_cast<int>(i + 1))
            << "the first frame is never delivered";
        EXPECT_EQ(frames[i].value, 0x10003u);
        EXPECT_EQ(frames[i].context, 2u) << "the slot";
    }
    DOMC_Release();
}

struct FailureCase {
    const char* name;
    const char* fault;  // nullptr: the camera never sends a frame
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MediaCoreVideoFailure : public ::testing::TestWithParam<FailureCase> {};

// Whatever step fails, the open must report 10001 and leave no session running. The silent camera
// must be given up within OpenCamera's six seconds, or the result would stay -2.
TEST_P(MediaCoreVideoFailure, ReportedAndTornDown)
{
    const FailureCase& c = GetParam();
    CameraSpec cam;
    if (!c.fault) cam.firstFrame = CameraSpec::FirstFrame::Never;
    CameraSystem::shared().setDevices({cam});
    if (c.fault) plat::MediaFaults::fail(c.fault, 1);
    Recorder rec;
    const Opened o = OpenCamera(rec, 0, 0, 352, 288);
    EXPECT_EQ(o.result, 10001);
    EXPECT_TRUE(CameraSystem::shared().runningSessions().empty()) << "the session is torn down";
    if (!c.fault) {
        // Here the session had started before the open gave up, so it must be stopped, and just
        // once.
        EXPECT_EQ(plat::MediaJournal::entries("CaptureSession.stopRunning").size(), 1u);
    }
    // A new open retries.
    plat::MediaFaults::clear();
    // The camera without a first frame would fail again, so the retry covers the injected faults.
    // The failure was the first event, which makes the retry's answer the second.
    if (c.fault) {
        ASSERT_EQ(DOMC_OpenVideoCapture(0, 352, 288, 25, 100, 0), 0);
        ASSERT_TRUE(rec.waitFor([&] { return rec.events().size() == 2; }));
        EXPECT_EQ(rec.events()[1].result, 0);
    }
    DOMC_Release();
}

// The cases fail at successive points: creating the session, its input and its output, and waiting
// for a frame once all of them exist.
INSTANTIATE_TEST_SUITE_P(Failures, MediaCoreVideoFailure,
                         ::testing::Values(FailureCase{"NoFirstFrame", nullptr},
                                           FailureCase{"NoSession", "CaptureSession.create"},
                                           FailureCase{"NoInput", "CaptureDeviceInput.create"},
                                           FailureCase{"NoOutput", "VideoDataOutput.create"}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
