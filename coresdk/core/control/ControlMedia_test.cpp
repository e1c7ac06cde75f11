// User media control between two members through the loopback server, the
// members' media state, the stream buffer callbacks fired from a stand-in
// manager's thread, buffer times, traffic samples on a settable tick and the
// state queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"

namespace {

using namespace cctest;
using Notice = NoticeLog::Notice;
using Strings = std::vector<std::string>;

// Two members, a and b, in room 7.
struct TwoMembers : ::testing::Test {
    // Starts the server, logs both clients in as users 1001 and 1002, and lets a enter first. The
    // final wait is needed because a learns of b through a notice; without it a test could act on
    // a member that a does not know yet.
    void SetUp() override
    {
        ASSERT_TRUE(s.server->start());
        a.Start();
        b.Start();
        LogIn(a, s, 1);
        LogIn(b, s, 2);
        Enter(a, 7, 1);
        Enter(b, 7, 2);
        ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM));
    }
    // A moment for the packets sent to reach the server.
    void Settle() { std::this_thread::sleep_for(250ms); }
    // The server is declared before the clients, so it is destroyed after them and they can still
    // close their connections to it.
    RoomServer s;
    Client a, b;
};

// Runs a list of media controls on a and checks for each how many packets reached the server,
// which media calls were made and what the receive state became.
TEST_F(TwoMembers, MediaControlSteps)
{
    // The three counters are differences for one step, not totals.
    struct Step {
        const char* name;
        bool local;
        bool camera;
        bool open;
        uint32_t stream;
        size_t control, reset, streamCtrl;  // 3/97, 3/98, 3/99 sent
        Strings media;                      // a's media calls of the step
    };
    // The order of the rows matters, since each starts from the state the one before left. The
    // "again" rows prove that an unchanged request sends nothing, and they would fail if moved in
    // front of the row that makes the change.
    const std::vector<Step> steps = {
        {"open b's microphone", false, false, true, 0, 1, 0, 0, {}},
        {"again: nothing", false, false, true, 0, 0, 0, 0, {}},
        {"close b's microphone", false, false, false, 0, 1, 0, 0, {"StopAudio(1002)"}},
        {"close again: nothing", false, false, false, 0, 0, 0, 0, {}},
        {"open b's camera", false, true, true, 0, 1, 0, 0, {}},
        {"close b's camera", false, true, false, 0, 1, 0, 0, {"StopVideo(1002)"}},
        {"open the local microphone", true, false, true, 0, 0, 0, 0, {"OpenAudioCapture", "AudioCapture(1)"}},
        {"close the local microphone", true, false, false, 0, 0, 1, 1, {"AudioCapture(0)"}},
        {"close the local camera of stream 3", true, true, false, 3, 0, 1, 1,
         {"LocalCapture(3,0)", "CloseVideoCapture"}},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.name);
        // Waiting before the counters are read keeps late packets of the preceding step out of
        // this step's differences.
        Settle();
        const size_t c0 = s.CountPackets(3, 97), r0 = s.CountPackets(3, 98), x0 = s.CountPackets(3, 99);
        a.media.clear();
        // 0xFFFFFFFF selects the local user, so these rows also cover the substitution of a's own
        // id.
        const uint32_t user = k.local ? 0xFFFFFFFFu : 1002u;
        if (k.camera)
            a.cc.UserCameraControl(user, k.open, k.stream);
        else
            a.cc.UserSpeakControl(user, k.open, k.stream);
        Settle();
        EXPECT_EQ(s.CountPackets(3, 97) - c0, k.control);
        EXPECT_EQ(s.CountPackets(3, 98) - r0, k.reset);
        EXPECT_EQ(s.CountPackets(3, 99) - x0, k.streamCtrl);
        // The whole list is compared, so an unexpected extra call fails the step as well as a
        // missing one.
        EXPECT_EQ(a.media.calls(), k.media);
        // The receive state describes what a takes from b, so it has no meaning for the rows about
        // a's own devices.
        if (!k.local) {
            const bool receiving = k.camera ? a.cc.RoomStatus().IsRecvVideo(1001, 1002) != 0
                                            : a.cc.RoomStatus().IsRecvAudio(1001, 1002) != 0;
            EXPECT_EQ(receiving, k.open);
        }
    }
    // b heard a open its camera: b's next frame is a key frame.
    EXPECT_EQ(b.media.callsOf("KeyFrame").size(), 1u);
}

// Shows that under policy 3 the direct channels wait for media to be opened: a request that
// changes nothing must not arm the peer, and the first real opening must.
TEST_F(TwoMembers, OpeningUnderPolicyThreeStartsTheDirectChannels)
{
    CClientUser* peer = a.cc.GetClientUser(1002);
    ASSERT_NE(peer, nullptr);
    a.cc.SetP2PPolicy(3);
    // b's audio is not being received yet, so closing it returns at the no-change check, before
    // the policy is looked at.
    a.cc.UserSpeakControl(1002, false, 0);  // no change: nothing starts
    EXPECT_FALSE(peer->IsArmed());
    a.cc.UserCameraControl(1002, true, 0);
    EXPECT_TRUE(peer->IsArmed());
    // The policy belongs to the process and would otherwise carry over into the tests that follow,
    // one of which expects 0 at its start.
    a.cc.SetP2PPolicy(0);
}

// Covers both halves of the suspension: a repeated call has no second effect, and resuming opens
// again what was saved, except for members who have left.
TEST_F(TwoMembers, SuspendClosesOnceAndResumesOnlyUsersStillThere)
{
    a.cc.UserCameraControl(1002, true, 0);
    a.cc.UserSpeakControl(1002, true, 0);
    Settle();
    const size_t opened = s.CountPackets(3, 97);
    a.cc.SuspendRemoteMedia(0);
    // The second call must stop at the unchanged switch. If it ran, it would save empty lists and
    // the resume below would open nothing.
    a.cc.SuspendRemoteMedia(0);
    Settle();
    // One control packet closes the video and one the audio, which makes two; the resume below
    // adds two more, hence the later + 4.
    EXPECT_EQ(s.CountPackets(3, 97), opened + 2);
    EXPECT_EQ(a.media.callsOf("Stop"), (Strings{"StopVideo(1002)", "StopAudio(1002)"}));
    a.cc.SuspendRemoteMedia(1);
    Settle();
    EXPECT_EQ(s.CountPackets(3, 97), opened + 4);
    EXPECT_TRUE(a.cc.RoomStatus().IsRecvVideo(1001, 1002));

    a.cc.SuspendRemoteMedia(0);
    ASSERT_EQ(b.cc.LeaveRoom(-1), 0);
    // The first notice of this kind was b's arrival during SetUp, so b's departure is the second
    // one and has to be waited for by count.
    ASSERT_TRUE(a.notices.WaitFor(NOTIFYMSG_USERATROOM, 2));
    Settle();
    // This baseline is taken after the suspension's own closing packets have arrived, so the
    // resume must leave it exactly as it is.
    const size_t before = s.CountPackets(3, 97);
    a.cc.SuspendRemoteMedia(1);
    Settle();
    EXPECT_EQ(s.CountPackets(3, 97), before);
}

// Feeds state reports about b straight into a and checks, after each, the notice and what the two
// queries say.
TEST_F(TwoMembers, UserStateTable)
{
    struct Row {
        const char* name;
        uint32_t kind, value;
        Notice notice;
        uint32_t camera, speak;  // a's view of b afterwards
    };
    // The rows build on each other. "microphone 7" expects an open microphone because the row
    // before opened it, and the camera column stays 0 after "no camera" because the device bit is
    // gone.
    const std::vector<Row> rows = {
        {"active", 0, 9, Notice(NOTIFYMSG_ACTIVESTATE, 1002, 9), 0, 0},
        {"camera open", 1, 2, Notice(NOTIFYMSG_CAMERASTATE, 1002, 2), 2, 0},
        {"camera closed", 1, 1, Notice(NOTIFYMSG_CAMERASTATE, 1002, 1), 1, 0},
        {"no camera", 1, 0, Notice(NOTIFYMSG_CAMERASTATE, 1002, 0), 0, 0},
        {"microphone open", 2, 2, Notice(NOTIFYMSG_MICSTATECHANGE, 1002, 1), 0, 1},
        {"microphone 7 leaves the record", 2, 7, Notice(NOTIFYMSG_MICSTATECHANGE, 1002, 1), 0, 1},
        {"microphone closed", 2, 1, Notice(NOTIFYMSG_MICSTATECHANGE, 1002, 0), 0, 0},
        {"private mode", 3, 1, Notice(NOTIFYMSG_CHATMODECHANGE, 1002, 1), 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        a.cc.OnReceiveUserState(7, 1002, r.kind, r.value, 0);
        // The notice is compared directly after the call, without a wait, since the report is
        // handled on the test's own thread.
        EXPECT_EQ(a.notices.All().back(), r.notice);
        EXPECT_EQ(a.cc.GetCameraState(1002), r.camera);
        EXPECT_EQ(a.cc.GetSpeakState(1002), r.speak);
    }
    EXPECT_EQ(a.cc.GetChatMode(1002), 1u);
    // A user outside the map: nothing.
    const size_t n = a.notices.All().size();
    // Id 4242 belongs to no member, so the report must end before a notice is posted.
    a.cc.OnReceiveUserState(7, 4242, 0, 1, 0);
    EXPECT_EQ(a.notices.All().size(), n);
}

TEST_F(TwoMembers, PolicyZeroReachesTheOtherAsAStateChange)
{
    // The test relies on the process-wide policy being 0; with another value the first call below
    // would be a change and the count would be three.
    EXPECT_EQ(g_CoreValues.dwP2PPolicy.load(), 0u);
    Settle();
    const size_t before = s.CountPackets(2, 22);
    a.cc.SetP2PPolicy(0);  // unchanged: nothing
    a.cc.SetP2PPolicy(1);
    a.cc.SetP2PPolicy(0);
    Settle();
    // Of the three calls two change the policy, 0 to 1 and 1 to 0, and each change sends one state
    // packet.
    EXPECT_EQ(s.CountPackets(2, 22), before + 2);
    EXPECT_EQ(a.cc.GetP2PConnectState(1002), 0u);
    // The local user has no direct channel to itself, so asking about it gives 0 without a lookup.
    EXPECT_EQ(a.cc.GetP2PConnectState(0xFFFFFFFFu), 0u);
}

// Compares two entries of b into the same room, one under policy 0 and one under policy 1, to show
// that the policy decides whether the existing member is armed.
TEST_F(TwoMembers, DirectChannelsStartWhenTheListIsCompleteOnlyUnderPolicyOne)
{
    // Policy 0 after the start: b's complete list armed nothing.
    CClientUser* peer = b.cc.GetClientUser(1001);
    ASSERT_NE(peer, nullptr);
    EXPECT_FALSE(peer->IsArmed());
    // Both clients of this process follow the policy set here.
    b.cc.SetP2PPolicy(1);
    ASSERT_EQ(b.cc.LeaveRoom(-1), 0);
    Enter(b, 7, 2);
    // The user object is fetched anew, because the earlier pointer belongs to the stay in the room
    // that has just ended.
    peer = b.cc.GetClientUser(1001);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(peer->IsArmed());
    // Restores the process-wide policy for the tests that follow.
    b.cc.SetP2PPolicy(0);
}

// ---------------------------------------------------------------------------
// Stream buffers through the stand-in manager
// ---------------------------------------------------------------------------

TEST(ControlStreamCallbacks, BufferTimesFromTheServerInformation)
{
    // Each case changes the buffer times in the server's information record, logs in and reads
    // what the stream buffer manager was given.
    struct Case {
        const char* name;
        bool flag;
        uint32_t base;
        uint32_t expectedBase;
    };
    const std::vector<Case> cases = {
        {"300 becomes 800", true, 300, 800},
        {"9000 is capped at 5000", true, 9000, 5000},
        {"without the flag the manager keeps its own", false, 300, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        videoserver::LoginOptions lo;
        lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
        uint32_t flags = ReadU32(lo.serverInfo.data() + 2);
        // Bit 0x4000 of the flag word at offset 2 decides whether the times at offsets 34 and 38
        // are used at all. The other bits are kept, so the login behaves as with the default
        // record.
        flags = k.flag ? (flags | 0x4000) : (flags & ~0x4000u);
        WriteU32(lo.serverInfo.data() + 2, flags);
        WriteU32(lo.serverInfo.data() + 34, 120);
        WriteU32(lo.serverInfo.data() + 38, k.base);
        RoomServer s({}, lo);
        ASSERT_TRUE(s.server->start());
        Client c;
        std::vector<std::shared_ptr<CRecordingStreamBuffer>> made;
        std::mutex madeMutex;
        c.cc.SetStreamBufferFactory([&](uint32_t index) {
            auto m = std::make_shared<CRecordingStreamBuffer>(index);
            // The factory may be called on a thread other than the test's, so the list is filled
            // under a mutex. The list also keeps the managers alive for as long as the case runs.
            std::lock_guard<std::mutex> lock(madeMutex);
            made.push_back(m);
            return m;
        });
        c.Start();
        LogIn(c, s, 1);
        // The wait covers the gap between login and the arrival of the information record; without
        // it the manager could be read before the server's values had been applied. The flag is
        // compared as well, so the record must be the one prepared for this case.
        ASSERT_TRUE(WaitUntil([&] { return !c.cc.GetServerInfoRecord().empty() &&
                                           (ReadU32(c.cc.GetServerInfoRecord().data() + 2) & 0x4000) == (k.flag ? 0x4000u : 0u); }));
        auto mgr = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(3));
        ASSERT_TRUE(mgr);
        EXPECT_EQ(mgr->mode.load(), 7u);
        EXPECT_EQ(mgr->startUser.load(), 0xFFFFFFFFu);
        EXPECT_EQ(mgr->streamIndex.load(), 3u);
        EXPECT_EQ(mgr->localUser.load(), 1001u);
        EXPECT_EQ(mgr->baseTime.load(), k.expectedBase);
        EXPECT_EQ(mgr->minTime.load(), k.flag ? 120u : 0u);
    }
}

TEST_F(TwoMembers, CallbacksFiredFromTheManagersThread)
{
    // A fresh client with the stand-in manager in the same room.
    std::shared_ptr<CRecordingStreamBuffer> made[2];
    Client c;
    // The factory keeps a second reference to each manager, so the test can still inspect it after
    // the control centre has let go.
    c.cc.SetStreamBufferFactory([&](uint32_t index) {
        auto m = std::make_shared<CRecordingStreamBuffer>(index);
        made[index == 0 ? 0 : 1] = m;
        return m;
    });
    // Not logged in: the callbacks still run, the sends go nowhere.
    c.Start();
    auto main = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(0));
    auto extra = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(3));
    ASSERT_TRUE(main && extra);
    const uint8_t data[4] = {1, 2, 3, 4};
    // The callbacks run on another thread, as they do with a real manager, and the context they
    // carry is what leads them back to this client.
    main->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        ASSERT_NE(cb.play, nullptr);
        cb.play(0, 1002, 0x2, data, 4, 1, 100, cb.context);
        cb.play(0, 1002, 0x4, data, 3, 1, 100, cb.context);
    });
    // The flags 0x12 contain the video bit 0x2 together with 0x10, so this piece must go to the
    // video side, recorded as 18.
    extra->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) { cb.play(3, 1002, 0x12, data, 2, 1, 5, cb.context); });
    // The recorded numbers are stream index, user, flags and length, so the two streams can be
    // told apart by the first one.
    EXPECT_EQ(c.media.callsOf("Video("), (Strings{"Video(0,1002,2,4)", "Video(3,1002,18,2)"}));
    EXPECT_EQ(c.media.callsOf("Audio("), Strings{"Audio(0,1002,4,3)"});

    uint32_t word = 4;
    main->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        // Kind 2 reads media core option 31 (0 here: not answered); an
        // unknown kind is not answered; no context: -1.
        EXPECT_EQ(cb.query(0, 2, 1002, 0, &word, cb.context), 23);
        EXPECT_EQ(cb.query(0, 9, 1002, 0, &word, cb.context), 23);
        EXPECT_EQ(cb.query(0, 1, 1002, 0, &word, nullptr), -1);
        // The word holds 4, the audio kind, so this query does reach the format records; the ones
        // before it ended earlier.
        EXPECT_EQ(cb.query(0, 1, 1002, 0, &word, cb.context), 23);  // no format record
    });
    // Release has to take the callbacks away from the manager and stop it. The test still holds
    // its own reference, so both marks can be read afterwards.
    c.cc.Release();
    EXPECT_TRUE(main->cleared.load());
    EXPECT_TRUE(main->stopped.load());
}

// Checks the sums of the traffic window on a tick the test moves itself, so the result does not
// depend on how fast the machine runs.
TEST(ControlTraffic, BitrateOverTheTwoSecondWindow)
{
    VirtualTick::Install(10000);
    {
        // The inner block destroys the client before the virtual tick is removed.
        Client c;
        c.Start();
        // The samples get the ticks 10000, 10100 and so on up to 13900, and the tick stands at
        // 14000 after the loop. Two kinds are mixed to show that one kind's bytes do not enter the
        // other's sum.
        for (int i = 0; i < 40; ++i) {
            c.cc.AddBitrateSample(7, 0, 1, 1000);
            c.cc.AddBitrateSample(7, 0, 2, 10);
            VirtualTick::Now() += 100;
        }
        // Asked 50 ms after the last sample: 20 samples of 1000 bytes lie in
        // the window, 20 000 bytes over two seconds.
        VirtualTick::Now() -= 50;
        // At 13950 the window reaches back to 11950, so the samples from 12000 to 13900 count: 20
        // times 1000 bytes, halved, is 10000. The second kind gives 20 times 10, halved, which is
        // 100.
        EXPECT_EQ(c.cc.GetUserBitrate(7, 0, 1), 10000u);
        EXPECT_EQ(c.cc.GetUserBitrate(7, 0, 2), 100u);
        EXPECT_EQ(c.cc.GetUserBitrate(7, 1, 1), 0u);
        // The tick is now 18950 and the newest sample 5050 ms old, so nothing counts although the
        // samples were not removed.
        VirtualTick::Now() += 5000;
        EXPECT_EQ(c.cc.GetUserBitrate(7, 0, 1), 0u);
        c.cc.Release();
        EXPECT_EQ(c.cc.GetUserBitrate(7, 0, 1), 0u);
    }
    VirtualTick::Uninstall();
}

// Walks a client through connecting, login, room and logout to check the state number at each
// stage, then checks the two queries that read the extra information records.
TEST(ControlQueries, ClientStateTerminalTypeAndStringId)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client c;
    c.Start();
    EXPECT_EQ(c.cc.GetClientState(), 0u);
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT));
    EXPECT_EQ(c.cc.GetClientState(), 1u);
    ASSERT_EQ(c.cc.Login("user1001", "pw"), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    EXPECT_EQ(c.cc.GetClientState(), 2u);
    Enter(c, 4, 1);
    EXPECT_EQ(c.cc.GetClientState(), 3u);
    c.cc.LogoutServer();
    EXPECT_EQ(c.cc.GetClientState(), 4u);

    struct Terminal {
        uint32_t flags, type;
    };
    // The rows with two bits test the precedence: 0x2080 must give 4 and not 1, and 0x84 must give
    // 1 and not 2. The last row has a bit that selects no type.
    const std::vector<Terminal> terminals = {{0x2000 | 0x80, 4}, {0x80 | 0x4, 1}, {0x4 | 0x8, 2}, {0x8, 3},
                                             {0x2, 8},           {0x20, 5},       {0x40, 5},      {0x1, 0}};
    for (const Terminal& t : terminals) {
        USER_EXTRA_INFO_ITEM item{};
        // User 3003 is in no room; the query depends on the extra information alone, so membership
        // is not needed.
        item.dwUserId = 3003;
        item.byKind = 5;
        item.byFlags = USER_EXTRA_FLAG_STORE;
        // The length must be at least 5 for the flag word at bytes 1 to 4 to be read; a shorter
        // item would give type 0 in every row.
        item.wDataLen = 23;
        WriteU32(item.data + 1, t.flags);
        c.cc.ExtraInfo().Update(item);
        EXPECT_EQ(c.cc.GetUserTerminalType(3003), t.type) << t.flags;
    }
    EXPECT_EQ(c.cc.GetUserTerminalType(3004), 0u);

    struct StrId {
        std::string json;
        int result;
        std::string text;
    };
    // The number shows the line feed that comes with a value that is not a string, and the
    // ten-letter text is cut to seven characters because the buffer holds 8 with the terminator.
    const std::vector<StrId> ids = {{"{\"userstrid\":\"u-77\"}", 0, "u-77"},
                                    {"{\"userstrid\":42}", 0, "42\n"},
                                    {"not json", -1, ""},
                                    {"{\"userstrid\":\"abcdefghij\"}", 0, "abcdefg"}};
    for (const StrId& k : ids) {
        USER_EXTRA_INFO_ITEM item{};
        item.dwUserId = 3003;
        item.byKind = 7;
        item.byFlags = USER_EXTRA_FLAG_STORE;
        item.wDataLen = static_cast<uint16_t>(k.json.size());
        std::memcpy(item.data, k.json.data(), k.json.size());
        c.cc.ExtraInfo().Update(item);
        char buffer[8] = {0};
        EXPECT_EQ(c.cc.GetUserStrId(3003, buffer, sizeof(buffer)), k.result) << k.json;
        // On -1 the buffer is not written, so its content is compared for the successful rows
        // alone.
        if (k.result == 0) {
            EXPECT_EQ(std::string(buffer), k.text) << k.json;
        }
    }
    // A missing record is found before the buffer is looked at, so the result is -1 and not the 0
    // that a missing buffer gives for a valid text.
    EXPECT_EQ(c.cc.GetUserStrId(3009, nullptr, 0), -1);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

// A media centre whose play-out reaches back into the control centre.
class CReachingMedia : public CRecordingMedia {
public:
    // Set by the test before the players start; while it is null, plays are just counted.
    CControlCenter* cc = nullptr;
    // Atomic because two player threads count in it while the test thread reads it.
    std::atomic<int> plays{0};
    void OnReceiveVideoData(uint32_t index, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, bool) override
    {
        // Calls back into the control centre from inside a delivery. If the centre held a lock
        // during the delivery that this call also needs, the player would block and the test would
        // hang.
        if (cc) cc->GetStreamBufferMgr(index);
        ++plays;
    }
};

// Two threads deliver video without pause while the client leaves the room and is released. The
// test passes if nothing deadlocks and the manager ends up stopped.
TEST(ControlStreamCallbacksThreads, PlayWhileLeavingAndReleasing)
{
    RoomServer s;
    ASSERT_TRUE(s.server->start());
    Client c;
    CReachingMedia media;
    media.cc = &c.cc;
    c.cc.SetMediaCenter(&media);
    std::shared_ptr<CRecordingStreamBuffer> mgr;
    c.cc.SetStreamBufferFactory([&](uint32_t index) { return std::make_shared<CRecordingStreamBuffer>(index); });
    c.Start();
    LogIn(c, s, 1);
    Enter(c, 8, 1);
    mgr = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(0));
    ASSERT_TRUE(mgr);
    // The callbacks are copied, so the players can go on calling after Release has cleared the
    // manager's own set. Such late calls must be turned away by the release check in OnStreamPlay.
    STREAM_BUFFER_CALLBACKS cb = mgr->callbacks;
    std::atomic<bool> stop{false};
    std::vector<std::thread> players;
    for (int t = 0; t < 2; ++t)
        players.emplace_back([&] {
            const uint8_t data[8] = {0};
            while (!stop.load()) cb.play(0, 1002, 0x2, data, sizeof(data), 1, 0, cb.context);
        });
    // Waiting for more than ten plays makes sure that the players are really running when the room
    // is left.
    ASSERT_TRUE(WaitUntil([&] { return media.plays.load() > 10; }));
    EXPECT_EQ(c.cc.LeaveRoom(-1), 0);
    c.cc.Release();
    stop = true;
    // The players are joined before the test ends, since they use the client and the media centre,
    // which are local objects.
    for (auto& t : players) t.join();
    EXPECT_TRUE(mgr->stopped.load());
}

}  // namespace

#include "coresdk/media/stream/StreamBufferAdapter.h"

namespace {

// No factory is set here, so this covers the manager that the client makes by default, including
// its start and its stop at release.
TEST(ControlStreamCallbacks, TheDefaultFactoryMakesTheMediaSidesManager)
{
    cctest::Client c;
    c.Start();
    // The dynamic cast gives null for any other manager type, so the next line also checks which
    // class was made.
    auto made = std::dynamic_pointer_cast<CStreamBufferAdapter>(c.cc.GetStreamBufferShared(2));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->Manager().IsRunning());
    EXPECT_EQ(made->Manager().GetStreamIndex(), 2u);
    c.cc.Release();
    // The shared pointer keeps the manager alive past Release, which makes it possible to see that
    // it was stopped.
    EXPECT_FALSE(made->Manager().IsRunning());
}

}  // namespace

namespace {

using namespace cctest;

// The packet-send callback's main-stream packet as the server receives it.
TEST(ControlStreamCallbacks, PacketSendBuildsTheMainStreamPacket)
{
    // Room packets go through the server.
    videoserver::LoginOptions lo;
    lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
    // Bit 0x100 is added to the server's flags so that room packets take the way through the
    // server, where the trace can record them.
    WriteU32(lo.serverInfo.data() + 2, ReadU32(lo.serverInfo.data() + 2) | 0x100);
    RoomServer s({}, lo);
    ASSERT_TRUE(s.server->start());
    Client c;
    std::shared_ptr<CRecordingStreamBuffer> mgr;
    c.cc.SetStreamBufferFactory([](uint32_t index) { return std::make_shared<CRecordingStreamBuffer>(index); });
    c.Start();
    LogIn(c, s, 1);
    Enter(c, 7, 1);
    Client b;
    b.Start();
    LogIn(b, s, 2);
    Enter(b, 7, 2);
    // The sender waits until it knows of the second member before it fires, so the room is
    // complete when the packets leave.
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_USERATROOM));
    mgr = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(0));
    ASSERT_TRUE(mgr);
    const uint8_t data[2] = {0xAA, 0xBB};
    mgr->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        // The arguments give piece index 1 before count 2, but the packet carries the count first,
        // so its header ends with 0x02, 0x01. The second call is audio with one byte of data.
        cb.packetSend(GUID{}, 0, 1001, 0, 0x2, 0x11223344, 5, 1, 2, data, 2, cb.context);
        cb.packetSend(GUID{}, 0, 1001, 0, 0x4, 0x01020304, 6, 0, 1, data, 1, cb.context);
    });
    // Video: room, owner, target, flags, then time stamp, sequence, packet
    // count and index (what the receiver's buffer reads at 29 and 30); audio:
    // time stamp and sequence only.
    const std::vector<uint8_t> video = {0x01, 0x03, 0x50, 0x1C, 0x00, 0x07, 0x00, 0x00, 0x00, 0xE9, 0x03,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x44,
                                        0x33, 0x22, 0x11, 0x05, 0x00, 0x00, 0x00, 0x02, 0x01, 0xAA, 0xBB};
    // The fourth byte is the length after the first five bytes: 0x19 is 25, for 30 bytes in all.
    // The video packet has 28 after them, because it carries two more header bytes and one more
    // byte of data.
    const std::vector<uint8_t> audio = {0x01, 0x03, 0x50, 0x19, 0x00, 0x07, 0x00, 0x00, 0x00, 0xE9,
                                        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                        0x00, 0x04, 0x03, 0x02, 0x01, 0x06, 0x00, 0x00, 0x00, 0xAA};
    auto received = [&] {
        // Collects the received packets of type 3, subtype 80, anew at each call, so the wait
        // below sees packets as they arrive.
        std::vector<std::vector<uint8_t>> out;
        for (const auto& e : s.server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.type == 3 && e.subType == 80)
                out.push_back(e.bytes);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return received().size() >= 2; }, 5s));
    // The two may arrive in either order.
    const auto got = received();
    EXPECT_NE(std::find(got.begin(), got.end(), video), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), audio), got.end());

    // A loss report for the local user asks nobody.
    const size_t before = s.CountPackets(3, 81);
    // User 1001 is the local user, so the report must end before a request is built; the count of
    // 3/81 packets shows it.
    mgr->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        cb.lossReport(GUID{}, 0, 1001, 2, 9, 3, cb.context);
    });
    // The absence of a packet can't be waited for, so a wrong one is given a moment to arrive
    // before the count is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.CountPackets(3, 81), before);
}

// Checks that a media control too short to hold its fields, or missing altogether, has no effect
// on the media side.
TEST(ControlStreamCallbacks, ShortRemoteMediaControlIsRefused)
{
    Client c;
    c.Start();
    c.cc.OnEnterRoom(3, 0, 0);
    // The bytes are all 0xFF, so reading an open field from them would give true; the length check
    // has to refuse the packet first.
    std::vector<uint8_t> shortPack(10, 0xFF);
    c.cc.OnRemoteMediaControl(shortPack.data(), static_cast<uint32_t>(shortPack.size()));
    c.cc.OnRemoteMediaControl(nullptr, 0);
    EXPECT_TRUE(c.media.callsOf("KeyFrame").empty());
}

}  // namespace

namespace {

using namespace cctest;

// A media centre whose media core option 31 reads 0x10005 for any playback
// stream (option 31's length names the stream asked about).
class CAnsweringMedia : public CRecordingMedia {
public:
    int MediaCoreOption(uint32_t option, uint8_t* value, uint32_t length) override
    {
        if (value == nullptr || length == 0) return -1;
        // Four bytes are written although the length may be 1: for this option the length names
        // the playback slot and not the buffer's size, and the caller provides four bytes.
        WriteU32(value, option == 31 ? 0x10005u : 0u);
        return 0;
    }
};

// The packets the callbacks hand to the network centre, with the route flags
// they leave with, and as the server receives them.
TEST(ControlStreamCallbacks, SendFlagsResendRequestsAndAnsweredQueries)
{
    videoserver::LoginOptions lo;
    lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
    WriteU32(lo.serverInfo.data() + 2, ReadU32(lo.serverInfo.data() + 2) | 0x100);  // room packets via the server
    RoomServer s({}, lo);
    ASSERT_TRUE(s.server->start());
    CAnsweringMedia media;  // outlives the client that uses it
    Client c;
    c.cc.SetMediaCenter(&media);
    c.cc.SetStreamBufferFactory([](uint32_t index) { return std::make_shared<CRecordingStreamBuffer>(index); });
    c.Start();
    LogIn(c, s, 1);
    Enter(c, 7, 1);
    Client b;
    b.Start();
    LogIn(b, s, 2);
    Enter(b, 7, 2);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_USERATROOM));

    // One packet as the network centre was asked to send it: its type, subtype, target user and
    // send flags.
    struct Sent {
        uint8_t type, subType;
        uint32_t user, flags;
        // The defaulted comparison lets the whole list be checked against the expected one, order
        // included.
        bool operator==(const Sent&) const = default;
    };
    std::mutex sentMutex;
    std::vector<Sent> sent;
    c.cc.NetworkCenter().SetSendObserver([&](const uint8_t* d, uint32_t n, uint32_t user, uint32_t flags) {
        // Other traffic of the client passes the observer too, so just the main stream (80),
        // resend (81) and extended stream (84) packets are kept. The length is tested first,
        // before the type bytes are read.
        if (n < 5 || d[1] != 3 || (d[2] != 80 && d[2] != 81 && d[2] != 84)) return;
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({d[1], d[2], user, flags});
    });
    auto main = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(0));
    auto extra = std::static_pointer_cast<CRecordingStreamBuffer>(c.cc.GetStreamBufferShared(3));
    ASSERT_TRUE(main && extra);

    const uint8_t data[2] = {0xAA, 0xBB};
    // The bytes differ from each other, so a wrong byte order in the packet would show. The first
    // three fields travel low byte first, 0x11223344 as 44 33 22 11, and the last eight bytes as
    // they stand.
    const GUID session{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
    main->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        cb.packetSend(session, 0, 1001, 0, 0x02, 1, 1, 0, 1, data, 2, cb.context);  // video
        cb.packetSend(session, 0, 1001, 0, 0x12, 2, 2, 0, 1, data, 2, cb.context);  // video key frame
        cb.packetSend(session, 0, 1001, 0, 0x04, 3, 3, 0, 1, data, 1, cb.context);  // audio
        cb.packetSend(session, 0, 1001, 0, 0x14, 4, 4, 0, 1, data, 1, cb.context);  // audio, flag 0x10
        // Resend requests: video, audio, none for the local user.
        cb.lossReport(session, 0, 1002, 0x2, 9, 0x103, cb.context);
        // This index fits into one byte and is sent unchanged, while 0x103 in the call above must
        // arrive as 0x03.
        cb.lossReport(session, 0, 1002, 0x4, 10, 4, cb.context);
        cb.lossReport(session, 0, 1001, 0x2, 11, 5, cb.context);
    });
    extra->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        // Stream 3 has to take the extended form, subtype 84, but with the same send flags as
        // main-stream video.
        cb.packetSend(session, 3, 1001, 0, 0x02, 0x01020304, 9, 1, 2, data, 2, cb.context);
    });
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        const std::vector<Sent> expected = {
            {3, 80, 0, 0x20030042}, {3, 80, 0, 0x60030052}, {3, 80, 0, 0x40030044}, {3, 80, 0, 0x40030054},
            {3, 81, 0, 0x40030002}, {3, 81, 0, 0x40030004}, {3, 84, 0, 0x20030042},
        };
        // The sends are observed while the callbacks run, so the order here is the order of the
        // calls. The loss report for user 1001 leaves no entry.
        EXPECT_EQ(sent, expected);
    }
    // The observer refers to local variables that are destroyed before the client, so it is
    // removed as soon as it has done its work.
    c.cc.NetworkCenter().SetSendObserver(nullptr);

    // As the server receives them: the resend requests by UDP (room, the
    // user asked, the local user, kind, sequence, the low byte of the packet
    // index), the stream-3 packet in the extended form (session, owner,
    // target, flags with 0x20000, stream index, room, time stamp, sequence,
    // packet count, packet index).
    const std::vector<uint8_t> resendVideo = {0x01, 0x03, 0x51, 0x15, 0x00, 0x07, 0x00, 0x00, 0x00,
                                              0xEA, 0x03, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x02,
                                              0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x03};
    // Differs from the video request in the kind, 4, the sequence, 10, and the last byte, the
    // piece index 4.
    const std::vector<uint8_t> resendAudio = {0x01, 0x03, 0x51, 0x15, 0x00, 0x07, 0x00, 0x00, 0x00,
                                              0xEA, 0x03, 0x00, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x04,
                                              0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x04};
    const std::vector<uint8_t> stream3 = {
        0x01, 0x03, 0x54, 0x2F, 0x00, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
        0xEE, 0xFF, 0x00, 0xE9, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x03, 0x07, 0x00,
        0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0xAA, 0xBB};
    // The trace can be limited to packets that came by UDP, which is used to check the transport
    // of the resend requests.
    auto received = [&](uint8_t subType, bool udpOnly) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& e : s.server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.type == 3 && e.subType == subType &&
                (!udpOnly || e.transport == videoserver::Transport::Udp))
                out.push_back(e.bytes);
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return received(81, true).size() >= 2 && !received(84, false).empty(); }, 5s));
    // Leaves time for a third, unwanted resend request to show up before exactly two are demanded.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(received(81, true).size(), 2u);  // none for the local user
    const auto resends = received(81, true);
    EXPECT_NE(std::find(resends.begin(), resends.end(), resendVideo), resends.end());
    EXPECT_NE(std::find(resends.begin(), resends.end(), resendAudio), resends.end());
    EXPECT_EQ(received(84, false), std::vector<std::vector<uint8_t>>{stream3});

    // Answered queries: kind 2 from media core option 31 (its low 16 bits),
    // kind 1 from the user's stream format records (audio: bit 0x1 for a
    // record with its flag byte set).
    USER_EXTRA_INFO_ITEM format{};
    format.dwUserId = 1002;
    format.byKind = USER_EXTRA_KIND_AUDIOFORMAT;
    format.byFlags = USER_EXTRA_FLAG_STORE;
    format.wDataLen = 4;
    // Both records are stored for stream 3, so the same query about stream 0 at the end must still
    // find nothing.
    ASSERT_EQ(c.cc.ExtraInfo().UpdateStreamRecord(format, 3), USER_EXTRA_OK);
    format.byKind = USER_EXTRA_KIND_VIDEOFORMAT;
    ASSERT_EQ(c.cc.ExtraInfo().UpdateStreamRecord(format, 3), USER_EXTRA_OK);
    extra->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        uint32_t word = 0;
        // The media centre answers 0x10005; the part above 16 bits marks it as an answer, and the
        // low part, 5, is what the word receives.
        EXPECT_EQ(cb.query(3, 2, 1002, 1, &word, cb.context), 0);  // about the user's play slot 1
        EXPECT_EQ(word, 5u);
        word = 0;
        EXPECT_EQ(cb.query(3, 2, 1002, 0, &word, cb.context), 23);  // no slot: not asked
        word = 4;
        EXPECT_EQ(cb.query(3, 1, 1002, 0, &word, cb.context), 0);
        // The audio record's flag byte is not zero, so bit 0x1 is added to the kind: 4 becomes 5.
        EXPECT_EQ(word, 5u);
        word = 2;
        EXPECT_EQ(cb.query(3, 1, 1002, 0, &word, cb.context), 0);
        // For video the existence of the record is the whole answer, so the word keeps its input
        // value.
        EXPECT_EQ(word, 2u);
        word = 4;
        EXPECT_EQ(cb.query(0, 1, 1002, 0, &word, cb.context), 23);  // no record for stream 0
    });
}

}  // namespace
