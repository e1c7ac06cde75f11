// The media show module: channels, show areas, orientation and frames into image views.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "coresdk/libmediashow/MediaShow.h"
#include "platform/core/main_loop.h"
#include "platform/media/capture.h"
#include "platform/ui/view.h"

namespace {

// The rectangle matches the 4 by 2 channels used below; size can be set too small to test the
// cbSize check.
DOMS_CHANNEL_SHOWAREA Area(uint32_t channel, const plat::ImageView* view, uint32_t size = 32)
{
    return DOMS_CHANNEL_SHOWAREA{size, channel, 0, 0, 4, 2, reinterpret_cast<uint64_t>(view)};
}

// Pins the byte layout that callers fill in: 320 is 0x140 and so appears as 0x40, 1, the -1 as
// four 0xFF bytes, and the view's address takes the last 8 bytes, lowest first.
TEST(MediaShow, ShowAreaIsPackedLittleEndian)
{
    DOMS_CHANNEL_SHOWAREA a{32, 5, -1, 2, 320, 240, 0x0102030405060708ull};
    std::vector<uint8_t> b(32);
    std::memcpy(b.data(), &a, 32);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x20, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,
                                       0x40, 1, 0, 0, 0xF0, 0, 0, 0, 8,    7,    6,    5,    4, 3, 2, 1}));
}

// Expecting id 0 works only if no earlier test in the same process has opened a channel, since the
// counter survives DOMS_Release.
TEST(MediaShow, ChannelIdsGrowAcrossReleaseAndInit)
{
    uint32_t id = 0;
    EXPECT_EQ(DOMS_OpenChannel(4, 2, 1, 0, 7, &id), 2) << "not initialised";
    // The failed open overwrote the 0 set above with the no-channel value.
    EXPECT_EQ(id, 0xFFFFFFFFu);
    ASSERT_EQ(DOMS_Init(0), 0);
    ASSERT_EQ(DOMS_OpenChannel(4, 2, 1, 0, 7, &id), 0);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(DOMS_OpenChannel(4, 2, 1, 0, 8, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(DOMS_CloseChannel(1), 0);
    EXPECT_EQ(DOMS_CloseChannel(1), 23);
    EXPECT_EQ(DOMS_Release(), 0);
    EXPECT_EQ(DOMS_Release(), 2);
    ASSERT_EQ(DOMS_Init(0), 0);
    ASSERT_EQ(DOMS_OpenChannel(4, 2, 1, 0, 7, &id), 0);
    // Ids 0 and 1 were used before the release, so the counter goes on with 2.
    EXPECT_EQ(id, 2u) << "ids are never reused";
    EXPECT_EQ(DOMS_ShowFrame(0, nullptr, 0, 0, 0, 0), 23) << "released with the module";
    DOMS_Release();
}

TEST(MediaShow, OptionsAndPixelFormats)
{
    ASSERT_EQ(DOMS_Init(0), 0);
    int32_t format = 0;
    EXPECT_EQ(DOMS_MediaShowOption(3, &format, 4), 0);
    // -1 means that no format has been accepted yet. DOMS_Release does not reset it, so an earlier
    // successful check in this process would change this result.
    EXPECT_EQ(format, -1);
    EXPECT_EQ(DOMS_CheckPixelFormat(100), 10002);
    EXPECT_EQ(DOMS_MediaShowOption(3, &format, 4), 0);
    EXPECT_EQ(format, -1);
    EXPECT_EQ(DOMS_CheckPixelFormat(1), 0);
    EXPECT_EQ(DOMS_CheckPixelFormat(100), 10002);
    // The refused 100 did not replace the accepted 1.
    EXPECT_EQ(DOMS_MediaShowOption(3, &format, 4), 0);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(DOMS_MediaShowOption(3, &format, 2), 21) << "option 3 needs 4 bytes";
    uint32_t flag = 1;
    EXPECT_EQ(DOMS_MediaShowOption(1, &flag, 3), 21);
    EXPECT_EQ(DOMS_MediaShowOption(1, &flag, 4), 0);
    // A null buffer is refused before the type is looked at.
    EXPECT_EQ(DOMS_MediaShowOption(0, nullptr, 32), 21);
    auto view = std::make_shared<plat::ImageView>();
    // The length passed below is a full 32, so only the structure's own size field can cause the
    // refusal.
    auto shortArea = Area(0, view.get(), 24);
    EXPECT_EQ(DOMS_MediaShowOption(0, &shortArea, 32), 21) << "cbSize 24";
    auto unknown = Area(77, view.get());
    EXPECT_EQ(DOMS_MediaShowOption(0, &unknown, 32), 0) << "a channel not in the map changes nothing";
    EXPECT_EQ(DOMS_MediaShowOption(9, &flag, 4), 0);
    DOMS_Release();
}

// The rows depend on their order, because a flat device reuses the last position. FaceUp follows
// LandscapeLeft and gives 90, code 3; FaceDown then adds 180 to that 90 and gives 270, code 2.
// Rows with 0x20 ignore the device.
TEST(MediaShow, OrientationTable)
{
    using O = plat::DeviceOrientation;
    struct Case {
        uint32_t flags;
        O device;
        int32_t orientation;
    } cases[] = {
        {0x20 | 0x02 | 0x10, O::LandscapeRight, 6}, {0x20 | 0x02 | 0x10, O::Portrait, 6},
        {0, O::LandscapeRight, 2},                  {0, O::Portrait, 0},
        {0x10, O::Portrait, 4},                     {0, O::LandscapeLeft, 3},
        {0, O::FaceUp, 3},  // lying flat keeps the last upright position
        {0x04, O::FaceDown, 2},                     {0, O::PortraitUpsideDown, 1},
        {0x08 | 0x10, O::PortraitUpsideDown, 6},    {0x20 | 0x08, O::LandscapeLeft, 2},
        {0x20 | 0x04 | 0x10, O::Unknown, 5},
    };
    for (auto& c : cases) {
        plat::setDeviceOrientation(c.device);
        EXPECT_EQ(imageOrientationForFlags(c.flags), c.orientation)
            << "flags " << c.flags << " device " << static_cast<int>(c.device);
    }
}

// Follows one channel from no show area through a drawn frame and a refused one to its close.
// Portrait is set first so that the device adds no rotation.
TEST(MediaShow, FrameIsCopiedIntoTheView)
{
    auto& loop = plat::MainLoop::main();
    loop.bindToCurrentThread();
    plat::setDeviceOrientation(plat::DeviceOrientation::Portrait);
    ASSERT_EQ(DOMS_Init(0), 0);
    auto view = std::make_shared<plat::ImageView>();
    uint32_t id = 0;
    ASSERT_EQ(DOMS_OpenChannel(4, 2, 1, 0, 9, &id), 0);
    std::vector<uint8_t> frame(4 * 2 * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        // The second pixel starts at i = 4, so its blue is 40, or 0x28; with green 0x14 and red
        // 0x1E it reads 0xFF1E1428.
        frame[i] = static_cast<uint8_t>(10 * i);  // B
        frame[i + 1] = 20;                        // G
        frame[i + 2] = 30;                        // R
        frame[i + 3] = 255;
    }
    // Returns 0 although nothing is drawn, because the driver's refusal is not passed on.
    EXPECT_EQ(DOMS_ShowFrame(id, frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0), 0);
    loop.drain();
    EXPECT_FALSE(view->image()) << "no show area: nothing drawn";
    auto area = Area(id, view.get());
    ASSERT_EQ(DOMS_MediaShowOption(0, &area, 32), 0);
    EXPECT_EQ(DOMS_ShowFrame(id, frame.data(), static_cast<uint32_t>(frame.size()), 0x10, 0, 0), 0);
    std::fill(frame.begin(), frame.end(), 0);  // the caller reuses its buffer at once
    // The view changes only here, after the buffer was zeroed, so the colours checked below can
    // come only from a copy made during the call.
    loop.drain();
    ASSERT_TRUE(view->image());
    EXPECT_EQ(view->image()->width(), 4);
    EXPECT_EQ(view->image()->height(), 2);
    EXPECT_EQ(view->image()->pixel(1, 0), 0xFF1E1428u) << "A R G B of the second pixel";
    // Flag 0x10 mirrors and the total rotation is 0, which gives code 4.
    EXPECT_EQ(view->imageOrientation(), 4);
    EXPECT_EQ(DOMS_ShowFrame(id, frame.data(), 31, 0, 0, 0), 0) << "a short frame is refused quietly";
    loop.drain();
    // 31 bytes is one short of the 32 needed, so the earlier picture stays.
    EXPECT_EQ(view->image()->pixel(1, 0), 0xFF1E1428u);
    EXPECT_EQ(DOMS_CloseChannel(id), 0);
    // The id has left the map, so the length is not even looked at.
    EXPECT_EQ(DOMS_ShowFrame(id, frame.data(), 32, 0, 0, 0), 23);
    DOMS_Release();
}

}  // namespace
