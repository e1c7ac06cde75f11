// What the picture side sends the server through the loopback server: a
// snapshot as a JPEG in a record-data packet, the user control value as
// system command 16 and its resend.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/libmediautil/testsupport/CodecTestSupport.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/centre/testsupport/SendTestSupport.h"

namespace {

using namespace mcsend;
using cctest::WaitUntil;

struct PictureToServer : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(s.server->start());
        a.cc.Init(nullptr);
        b.Start();
        LogInAndEnter(a, s, 1, 7, 1);
        LogInAndEnter(b, s, 2, 7, 2);
        ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    }
    cctest::RoomServer s{{}, RelayingLogin()};
    MediaClient a;
    cctest::Client b;
};

TEST_F(PictureToServer, UserControlValueAsSystemCommand16)
{
    ASSERT_EQ(a.media.SetUserControlFlags(1002, 0x4000), 0);
    // 1/69 from user 1001 to the server: command 16, no data, wParam the
    // user 1002, lParam the value.
    const std::vector<uint8_t> command = {0xE9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x00, 0x00, 0xEA, 0x03, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 69, command) == 1; }));
    {
        auto item = a.media.GetUserMediaItem(1002);
        ASSERT_NE(item, nullptr);
        std::lock_guard<std::mutex> lock(item->mutex);
        EXPECT_EQ(item->dwUserControl, 0x4000u);
    }
    // The server's failed answer: every non-zero value again; a success
    // sends nothing.
    a.media.ResendUserControlFlags(false, 0);
    a.media.ResendUserControlFlags(true, 0);
    ASSERT_TRUE(WaitUntil([&] { return CountPacketsHolding(s, 1, 69, command) == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(CountPacketsHolding(s, 1, 69, command), 2u);
}

TEST_F(PictureToServer, SnapshotGoesAsJpegInRecordData)
{
    a.media.AddUserMediaItem(MEDIA_LOCAL_USER);
    ASSERT_EQ(a.media.SnapShot(MEDIA_LOCAL_USER, 0x4, 0, "for the agent"), 0);
    const codectest::Bytes pic = codectest::MovingGradient(320, 240, 1);
    a.media.FeedVideoFrameToRecorders(MEDIA_LOCAL_USER, 0, pic.data(), static_cast<uint32_t>(pic.size()), 320, 240,
                                      MEDIA_PIXFMT_YUV420, 1, 0, 0);
    // The record data travels in 1/21 fragments; they hold the JPEG's start
    // and the caller's text.
    const std::vector<uint8_t> jpegStart = {0xFF, 0xD8, 0xFF};
    const std::vector<uint8_t> text = {'f', 'o', 'r', ' ', 't', 'h', 'e', ' ', 'a', 'g', 'e', 'n', 't'};
    ASSERT_TRUE(WaitUntil([&] {
        return CountPacketsHolding(s, 1, 21, jpegStart) + CountPacketsHolding(s, 3, 100, jpegStart) >= 1;
    }));
    EXPECT_GE(CountPacketsHolding(s, 1, 21, text) + CountPacketsHolding(s, 3, 100, text), 1u);
}

}  // namespace
