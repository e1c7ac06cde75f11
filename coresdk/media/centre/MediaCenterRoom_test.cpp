// The control centre with its own media centre over the loopback server:
// room members get media items and lose them, the local devices follow the
// room's media control, and log-out and log-in stop and start the centre.
#include <gtest/gtest.h>

#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/stream/RemoteUserStream.h"

namespace {

using namespace cctest;

// A loopback client driving the control centre's own media centre.
struct MediaClient : Client {
    MediaClient() { cc.SetMediaCenter(nullptr); }
    CMediaCenter& Media() { return *cc.MediaCenter(); }
};

class MediaCenterRoom : public testing::Test {
protected:
    void SetUp() override { g_CoreValues.dwInitFlags = MEDIA_INIT_PLAY_AUDIO; }
    void TearDown() override { g_CoreValues.dwInitFlags = 0; }
};

TEST_F(MediaCenterRoom, MembersGetItemsAndLoseThemWhenTheyLeave)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    MediaClient a;
    MediaClient b;
    a.Start();
    b.Start();
    EXPECT_TRUE(a.Media().IsRunning());
    LogIn(a, s, 1);
    LogIn(b, s, 2);
    Enter(a, 8, 1);
    EXPECT_EQ(a.Media().GetPlaybackState(), MEDIA_STATE_OPEN) << "entering a room opens the loudspeaker";
    Enter(b, 8, 2);
    ASSERT_TRUE(WaitUntil([&] { return a.Media().GetUserMediaItem(1002) != nullptr; }));
    EXPECT_TRUE(b.Media().GetUserMediaItem(1001));
    EXPECT_NE(a.Media().GetRemoteStream(1002, 0, false), nullptr);

    EXPECT_EQ(b.cc.LeaveRoom(-1), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.Media().GetUserMediaItem(1002) == nullptr; }));
    EXPECT_FALSE(b.Media().GetUserMediaItem(1001)) << "leaving drops every member's item";
    EXPECT_EQ(b.Media().GetPlaybackState(), MEDIA_STATE_CLOSED);
}

TEST_F(MediaCenterRoom, LocalDevicesFollowTheRoomsMediaControl)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    MediaClient a;
    a.Start();
    LogIn(a, s, 1);
    Enter(a, 8, 1);

    a.cc.UserSpeakControl(0xFFFFFFFFu, true, 0);
    EXPECT_NE(a.Media().GetAudioCaptureState(), MEDIA_STATE_CLOSED);
    a.cc.UserCameraControl(0xFFFFFFFFu, true, 0);
    EXPECT_NE(a.Media().GetCameraRunState(), MEDIA_STATE_CLOSED);
    EXPECT_TRUE(a.Media().IsCameraOn());
    a.cc.UserCameraControl(0xFFFFFFFFu, false, 0);
    EXPECT_FALSE(a.Media().IsCameraOn());

    EXPECT_EQ(a.cc.LeaveRoom(-1), 0);
    EXPECT_EQ(a.Media().GetAudioCaptureState(), MEDIA_STATE_CLOSED);
    EXPECT_EQ(a.Media().GetCameraRunState(), MEDIA_STATE_CLOSED);
}

TEST_F(MediaCenterRoom, LogOutStopsTheCentreAndTheNextLoginStartsIt)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    MediaClient a;
    a.Start();
    LogIn(a, s, 1);
    Enter(a, 8, 1);
    a.cc.LogoutServer();
    ASSERT_TRUE(WaitUntil([&] { return !a.Media().IsRunning(); }));
    EXPECT_FALSE(a.Media().GetUserMediaItem(0xFFFFFFFFu));
    // The second login (the first one's notices are in the log already).
    ASSERT_EQ(a.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_CONNECT, 2));
    ASSERT_EQ(a.cc.Login("user1001", "pw"), 0);
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM, 2));
    ASSERT_TRUE(a.cc.IsLoggedIn());
    EXPECT_TRUE(a.Media().IsRunning());
    Enter(a, 8, 1);
    EXPECT_EQ(a.Media().GetPlaybackState(), MEDIA_STATE_OPEN);
}

}  // namespace
