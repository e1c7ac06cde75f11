// The media side of the protocol centre against recording stand-ins: frames
// cut into packets, intake by room status, acknowledgements and resend
// answers as golden bytes, stream controls, the audio loss resend with a
// scripted random source, relay and truncated media packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/protocol/testsupport/ProtocolTestUtil.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pctest::CapturingLog;
using pctest::CRecordingPeers;
using pctest::Sent;

constexpr uint32_t kLocal = 1001;
constexpr uint32_t kPeer = 2002;
constexpr uint32_t kThird = 3003;
constexpr uint32_t kRoom = 7;
constexpr int kUdpSock = 6;
constexpr uint32_t kPeerIp = 0x7F000002;
constexpr uint32_t kPeerPort = 7000;

using B = LeBytes;

// Builds a complete packet, a five-byte header followed by the payload. The sub type lands at
// offset 2 and the payload length at offset 3, which the tests below read or rewrite directly. An
// empty payload skips the copy, because data() of an empty vector may be null.
Bytes Pack(uint8_t type, uint8_t sub, const Bytes& payload)
{
    Bytes p(PACK_HEADER_LEN + payload.size());
    WritePackHeader(p.data(), type, sub, static_cast<uint16_t>(payload.size()));
    if (!payload.empty()) std::memcpy(p.data() + PACK_HEADER_LEN, payload.data(), payload.size());
    return p;
}

// A 3/80 from kPeer.
Bytes Media(uint32_t target, uint32_t flags, uint32_t seq, uint8_t pieceIndex, size_t dataLen)
{
    B b;
    b.u32(kRoom).u32(kPeer).u32(target).u32(flags).u32(100).u32(seq);
    // The piece count and index exist only when the video bit is set. Media data therefore starts
    // at offset 31 for video and at offset 29 for everything else.
    if (flags & MEDIA_PACKFLAG_VIDEO) b.u8(3).u8(pieceIndex);
    b.raw(Bytes(dataLen, 0x5C));
    return Pack(3, 80, b.b);
}

// Sixteen bytes counting up from 0xC0. SetUp gives the same bytes to the peers as the session id,
// so packets built with this prefix carry the id of the current session.
Bytes Guid()
{
    Bytes g(16);
    for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(0xC0 + i);
    return g;
}

// Builds a 3/99 packet: session id, user, kind, eight 32-bit parameters, then a 16-bit data length
// and the data. Tests list only the leading parameters they care about.
Bytes StreamCtrl(uint32_t user, uint32_t kind, std::vector<uint32_t> p, const Bytes& data = {})
{
    // The parameter block has a fixed size, so missing values become zero. For example {350, 0, 2,
    // 21, 4} goes out with three zeros after it.
    p.resize(8, 0);
    B b;
    b.raw(Guid()).u32(user).u32(kind);
    for (uint32_t v : p) b.u32(v);
    b.u16(static_cast<uint32_t>(data.size())).raw(data);
    return Pack(3, 99, b.b);
}

// One recorder stands behind the control, network, service and media links, so calls made through
// different links land in a single ordered list. That lets a test compare the whole list and prove
// both the order and the absence of other calls.
class MediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        room.InitTables(4);
        room.SetSiteUser(kLocal, 0);
        room.SetSiteUser(kPeer, 1);
        room.SetSiteUser(kThird, 2);
        peers.localUserId = kLocal;
        peers.roomUsers = {kLocal, kPeer, kThird};
        std::memcpy(&peers.sessionGuid, Guid().data(), 16);
        // Exactly one socket and address pair resolves to kPeer. Everything else, such as the
        // address Feed uses when fromPeer is false, resolves to 0xFFFFFFFF.
        peers.userByAddr = [](int sock, uint32_t ip, uint32_t port) {
            return (sock == kUdpSock && ip == kPeerIp && port == kPeerPort) ? kPeer : 0xFFFFFFFFu;
        };
        ProtocolCenterLinks links;
        links.control = &peers;
        links.network = &peers;
        links.services = &peers;
        links.media = &peers;
        links.roomStatus = &room;
        links.extraInfo = &extra;
        links.subscripts = &subs;
        links.log = &log.log;
        centre.SetLinks(links);
    }
    // From the peer's direct UDP address.
    void Feed(const Bytes& p, bool fromPeer = true)
    {
        centre.OnReceiveItem(kUdpSock, NET_KIND_LOCAL_UDP, fromPeer ? kPeerIp : 0x7F000009,
                             fromPeer ? kPeerPort : 4444, p.data(), static_cast<uint32_t>(p.size()));
    }
    std::vector<std::string> Calls() { return peers.calls(); }

    CapturingLog log;
    CRecordingPeers peers;
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    // Declared last so that it is destroyed first, while the log, peers and room objects it was
    // linked to still exist.
    CProtocolCenter centre;
};

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

TEST_F(MediaTest, FramesAreCutIntoPieces)
{
    // The pieces are the data lengths expected in each packet, headers excluded, and their count
    // is also the expected return value.
    struct Case {
        uint32_t length;
        uint32_t stream;
        std::vector<uint32_t> pieces;
    };
    // A piece holds at most 1200 data bytes, so 2500 becomes 1200, 1200 and 100, and 1201 leaves a
    // one-byte tail. An empty frame gives no packet at all. Both streams must cut alike although
    // their headers differ.
    const Case cases[] = {
        {0, 0, {}},      {1200, 0, {1200}}, {1201, 0, {1200, 1}}, {2500, 0, {1200, 1200, 100}},
        {0, 2, {}},      {1200, 2, {1200}}, {1201, 2, {1200, 1}}, {2500, 2, {1200, 1200, 100}},
    };
    // Stream 2 needs a receive buffer here, since a stream without one sends nothing.
    peers.bufferedStreams = {0, 2};
    for (const Case& c : cases) {
        peers.clear();
        // Each copy enters the stream buffer before its packet is queued.
        std::vector<size_t> sentAtCopy;
        peers.onCall = [&](const std::string& call) {
            if (call.find(".OnRecvStreamPack(") != std::string::npos) sentAtCopy.push_back(peers.sent().size());
        };
        Bytes frame(c.length);
        // Each byte holds its own offset modulo 256, so the first data byte of a piece tells where
        // in the frame it was taken from.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
        const int n = centre.SendVideoStream(c.stream, frame.data(), c.length, MEDIA_PACKFLAG_VIDEO, 40, 900,
                                             0xFFFFFFFFu);
        // The callback refers to sentAtCopy, which dies with this pass of the loop, so it is
        // removed before then.
        peers.onCall = nullptr;
        const std::string what = std::to_string(c.length) + " bytes on stream " + std::to_string(c.stream);
        ASSERT_EQ(n, static_cast<int>(c.pieces.size())) << what;
        auto sent = peers.sent();
        ASSERT_EQ(sent.size(), c.pieces.size()) << what;
        for (size_t i = 0; i < sent.size(); ++i) {
            // When piece i is copied into the buffer, exactly i packets may have been sent. If
            // sending came first, the copy of piece 0 would already see one packet.
            EXPECT_EQ(sentAtCopy[i], i) << what;
            const Bytes& p = sent[i].bytes;
            EXPECT_EQ(sent[i].route, ROUTE_VIDEO_STREAM) << what;
            EXPECT_EQ(sent[i].userId, 0xFFFFFFFFu) << what;
            if (c.stream == 0) {
                EXPECT_EQ(p[2], 80) << what;
                EXPECT_EQ(ReadU32(p.data() + 17), MEDIA_PACKFLAG_VIDEO) << what;
                EXPECT_EQ(p[29], c.pieces.size()) << what;
                EXPECT_EQ(p[30], i) << what;
                // 31 is the five-byte header, six 32-bit fields and the two piece bytes. The last
                // piece of a 2500-byte frame therefore makes a packet of 131 bytes.
                EXPECT_EQ(p.size(), 31 + c.pieces[i]) << what;
                // Piece 1 must start with 1200 modulo 256, which is 176, and piece 2 with 2400
                // modulo 256, which is 96.
                EXPECT_EQ(p[31], static_cast<uint8_t>(i * 1200)) << what;
            } else {
                EXPECT_EQ(p[2], 84) << what;
                EXPECT_EQ(ReadU32(p.data() + 29), MEDIA_PACKFLAG_VIDEO | MEDIA_PACKFLAG_EXTENDED) << what;
                EXPECT_EQ(p[33], 2) << what;
                // Extended packets carry piece count and index as 16-bit values, where stream 0
                // has one byte for each.
                EXPECT_EQ(ReadU16(p.data() + 46), c.pieces.size()) << what;
                EXPECT_EQ(ReadU16(p.data() + 48), i) << what;
                EXPECT_EQ(p.size(), 50 + c.pieces[i]) << what;
            }
        }
    }
}

TEST_F(MediaTest, TraceCounterMarksTheFirstPieceRouteAndEveryPieceFlag)
{
    // A send count of one covers one frame, not one packet: all three pieces below carry the trace
    // flag and the counter then reads zero.
    centre.SetMediaTraceCounters(1, 0);
    Bytes frame(2500, 1);
    ASSERT_EQ(centre.SendVideoStream(0, frame.data(), 2500, MEDIA_PACKFLAG_VIDEO, 1, 1, 0xFFFFFFFFu), 3);
    auto sent = peers.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Only the first piece is traced on its route, while the flag inside the packet is set on all
    // of them.
    EXPECT_EQ(sent[0].route, ROUTE_VIDEO_STREAM | ROUTE_TRACED);
    EXPECT_EQ(sent[1].route, ROUTE_VIDEO_STREAM);
    for (const Sent& s : sent) EXPECT_TRUE(ReadU32(s.bytes.data() + 17) & MEDIA_PACKFLAG_TRACE);
    EXPECT_EQ(centre.SendTraceCounter(), 0);
}

TEST_F(MediaTest, RecordNetworkModeAndTargetShapeTheSend)
{
    // Each setting shows up in a different place: recording adds a route bit, while network mode 3
    // adds a flag inside the packet. The target is used twice, as the user the route is sent to
    // and as the field at offset 13.
    peers.serverRecord = true;
    peers.networkMode = 3;
    Bytes frame(10, 1);
    ASSERT_EQ(centre.SendAudioStream(0, frame.data(), 10, MEDIA_PACKFLAG_AUDIO, 5, 6, kPeer), 1);
    auto s = peers.sent().at(0);
    EXPECT_EQ(s.route, ROUTE_AUDIO_STREAM | ROUTE_SERVER_RECORD);
    EXPECT_EQ(s.userId, kPeer);
    EXPECT_EQ(s.bytes.size(), 29u + 10);
    EXPECT_EQ(ReadU32(s.bytes.data() + 17), MEDIA_PACKFLAG_AUDIO | MEDIA_PACKFLAG_NETMODE);
    EXPECT_EQ(ReadU32(s.bytes.data() + 13), kPeer);
}

TEST_F(MediaTest, FramesStreamZeroCannotCarryAreRefused)
{
    // One byte more than 255 full pieces. It would need 256 pieces, and the piece count on stream
    // 0 is a single byte. The next call, one byte shorter, is the largest frame that still passes.
    Bytes big(255 * 1200 + 1, 0);
    EXPECT_EQ(centre.SendVideoStream(0, big.data(), static_cast<uint32_t>(big.size()), 2, 1, 1, 0xFFFFFFFFu), -1);
    EXPECT_EQ(centre.SendVideoStream(0, big.data(), 255 * 1200, 2, 1, 1, 0xFFFFFFFFu), 255);
    // Drops the 255 packets just recorded, so the emptiness check below speaks only of the refused
    // audio frame.
    peers.clear();
    // Audio on stream 0 has no piece fields, so a receiver could not join two packets. The limit
    // is therefore a single piece of 1200 bytes, and 1201 is refused with -1.
    EXPECT_EQ(centre.SendAudioStream(0, big.data(), 1201, 4, 1, 1, 0xFFFFFFFFu), -1);
    EXPECT_TRUE(peers.sent().empty());
    EXPECT_EQ(log.count("cannot be rebuilt"), 1u);
    EXPECT_EQ(log.count("stream 0 carries at most 255"), 1u);
    // Without a receive buffer for the stream nothing is sent.
    EXPECT_EQ(centre.SendVideoStream(3, big.data(), 10, 2, 1, 1, 0xFFFFFFFFu), 0);
    EXPECT_TRUE(peers.sent().empty());
}

TEST_F(MediaTest, AudioLossResendFollowsTheRandomSource)
{
    int next = 0;
    // The source counts upwards and reads the local by reference, so setting it back to zero in
    // the loop gives both loss rates the same sequence of draws.
    centre.SetRandom([&] { return next++; });
    Bytes frame(100, 1);
    for (int loss : {10, 20}) {
        peers.lossRate = loss;
        next = 0;
        peers.clear();
        for (int i = 0; i < 100; ++i) centre.SendAudioStream(0, frame.data(), 100, 4, 50, 1, 0xFFFFFFFFu);
        size_t resends = 0;
        // The frame being sent is number 50 and the resend asks for 49, the one before it. Each
        // matching call adds one to the total.
        for (const auto& c : peers.calls()) resends += c == "Buffer[0].ResendPacket(4,49,65535)";
        EXPECT_EQ(resends, loss == 10 ? 0u : 60u) << loss;
    }
}

// ---------------------------------------------------------------------------
// Intake
// ---------------------------------------------------------------------------

TEST_F(MediaTest, IntakeByTargetSubscriptionAndPrivateChat)
{
    // One row is a packet plus the room settings in force when it arrives. Flag 2 is video, 4 is
    // audio, 6 is both and 0 is neither.
    struct Case {
        uint32_t target;
        bool recvVideo, recvAudio, privateWithThird;
        uint32_t flags;
        bool taken;
    };
    // A packet must be addressed to everyone or to this user, and each kind it contains must be
    // enabled, so flags 6 fails if either video or audio is off. Flags 0 needs neither setting. A
    // private chat between the sender and a third user blocks everything, even flags 0.
    const Case cases[] = {
        {0xFFFFFFFFu, true, true, false, 2, true},  {0xFFFFFFFFu, true, true, false, 4, true},
        {0xFFFFFFFFu, true, true, false, 6, true},  {0xFFFFFFFFu, true, true, false, 0, true},
        {kLocal, true, true, false, 2, true},       {kThird, true, true, false, 2, false},
        {0xFFFFFFFFu, false, true, false, 2, false}, {0xFFFFFFFFu, true, false, false, 4, false},
        {0xFFFFFFFFu, true, false, false, 6, false}, {0xFFFFFFFFu, false, true, false, 6, false},
        {0xFFFFFFFFu, false, false, false, 0, true}, {0xFFFFFFFFu, true, true, true, 2, false},
        {0xFFFFFFFFu, true, true, true, 0, false},
    };
    // Subscriptions are made at tick 1000 and packets arrive at tick 5000. The final checks can
    // then tell a stamp set by intake from one set when the record was created.
    SetTickCountOverride([] { return 1000u; });
    subs.AddSubscript(kPeer, CSubscriptHelper::KIND_VIDEO);
    subs.AddSubscript(kPeer, CSubscriptHelper::KIND_AUDIO);
    SetTickCountOverride([] { return 5000u; });
    for (const Case& c : cases) {
        // The room keeps its state between rows, so all three settings are written each time,
        // including the ones being switched off.
        room.SetRecvVideo(kLocal, kPeer, c.recvVideo);
        room.SetRecvAudio(kLocal, kPeer, c.recvAudio);
        room.SetPrivateChat(kPeer, kThird, c.privateWithThird);
        peers.clear();
        Feed(Media(c.target, c.flags, 9, 0, 100));
        const bool taken = peers.hasCall("Buffer[0].OnReceiveMediaPacket(");
        EXPECT_EQ(taken, c.taken) << "target " << c.target << " flags " << c.flags << " video " << c.recvVideo
                                  << " audio " << c.recvAudio << " private " << c.privateWithThird;
        // A packet with the video bit is counted as kind 1, even if it also has audio; audio alone
        // is kind 2. The size counted is the 100 data bytes, without headers.
        if (taken && (c.flags & 2)) {
            EXPECT_TRUE(peers.hasCall("AddBitrateSample(2002,0,1,100)"));
        }
        if (taken && c.flags == 4) {
            EXPECT_TRUE(peers.hasCall("AddBitrateSample(2002,0,2,100)"));
        }
        if (taken && c.flags == 0) {
            EXPECT_FALSE(peers.hasCall("AddBitrateSample("));
        }
    }
    // The clock override lives outside the fixture, so it is removed before the test ends and
    // cannot leak into the next one.
    SetTickCountOverride(nullptr);
    // Taken video and audio packets stamped their subscription records.
    EXPECT_EQ(subs.Find(kPeer, CSubscriptHelper::KIND_VIDEO)->dwLastRecvTick, 5000u);
    EXPECT_EQ(subs.Find(kPeer, CSubscriptHelper::KIND_AUDIO)->dwLastRecvTick, 5000u);
}

TEST_F(MediaTest, MediaFromStrangersAndOutOfRoomIsNotTaken)
{
    // Video is enabled so that the sender's address, and then the room state, are the only reasons
    // left for refusing the packets.
    room.SetRecvVideo(kLocal, kPeer, true);
    Feed(Media(0xFFFFFFFFu, 2, 1, 0, 10), false);
    EXPECT_TRUE(peers.calls().empty());
    EXPECT_EQ(log.count("Drop 3/80 from other"), 1u);
    peers.inRoom = false;
    Feed(Media(0xFFFFFFFFu, 2, 1, 0, 10));
    EXPECT_FALSE(peers.hasCall("Buffer[0].OnReceiveMediaPacket("));
}

TEST_F(MediaTest, ResentPacketsAreAcknowledgedOnTheReceivingSocket)
{
    room.SetRecvVideo(kLocal, kPeer, true);
    room.SetRecvAudio(kLocal, kPeer, true);
    // 0x40 marks a resent packet and is added to the kind bit, giving 0x42 for video and 0x44 for
    // audio.
    Feed(Media(0xFFFFFFFFu, 0x42, 33, 2, 10));
    Feed(Media(0xFFFFFFFFu, 0x44, 34, 0, 10));
    auto sent = peers.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The acknowledgement repeats room, media sender, flags, sequence and piece index, with this
    // user's id after the sender's. Audio has no piece index in its packet, so its acknowledgement
    // carries 0.
    EXPECT_EQ(sent[0].bytes, Pack(3, 82, B().u32(kRoom).u32(kPeer).u32(kLocal).u32(0x42).u32(33).u8(2).b));
    EXPECT_EQ(sent[1].bytes, Pack(3, 82, B().u32(kRoom).u32(kPeer).u32(kLocal).u32(0x44).u32(34).u8(0).b));
    for (const Sent& s : sent) {
        // The answer goes out on the socket and to the address the packet came from, rather than
        // being routed by user id.
        EXPECT_TRUE(s.queued);
        EXPECT_EQ(s.sock, kUdpSock);
        EXPECT_EQ(s.ip, kPeerIp);
        EXPECT_EQ(s.port, kPeerPort);
        EXPECT_EQ(s.route, ROUTE_ANSWER_STREAM);
    }
}

TEST_F(MediaTest, RelayFollowsTheRouteModeAndSkipsResends)
{
    peers.roomRouteMode = NET_ROOM_ROUTE_RELAY;
    Feed(Media(kThird, 2, 1, 0, 10));
    // 41 is the size of the whole packet: header 5, fixed fields 24, piece bytes 2 and data 10. It
    // is passed on complete and does not enter the local buffer.
    EXPECT_TRUE(peers.hasCall("SendBufByRoute(1001,2002,3003,41,2,2002)"));
    EXPECT_FALSE(peers.hasCall("Buffer[0].OnReceiveMediaPacket("));
    peers.clear();
    // Neither a resent packet for the third user nor a fresh one for this user may be forwarded.
    Feed(Media(kThird, 0x42, 1, 0, 10));
    Feed(Media(kLocal, 2, 1, 0, 10));
    EXPECT_FALSE(peers.hasCall("SendBufByRoute("));
}

TEST_F(MediaTest, ExtendedPacketsAndTheirAcknowledgement)
{
    peers.bufferedStreams = {0, 2};
    // Builds a 3/84 packet with 20 data bytes, sequence 77 and piece 1 of 3. Only the stream index
    // and the flags vary.
    auto ex = [](uint8_t index, uint32_t flags) {
        return Pack(3, 84, B().raw(Guid()).u32(kPeer).u32(0xFFFFFFFFu).u32(flags).u8(index).u32(kRoom).u32(100)
                               .u32(77).u16(3).u16(1).raw(Bytes(20, 1)).b);
    };
    Feed(ex(2, 0x20042));
    // The recorder prints numbers in decimal, so the flags 0x20042 appear as 131138.
    EXPECT_TRUE(peers.hasCall("Buffer[2].OnRecvStreamPack(2002,131138,100,77,3,1,20)"));
    EXPECT_TRUE(peers.hasCall("AddBitrateSample(2002,2,1,20)"));
    ASSERT_EQ(peers.sent().size(), 1u);
    // A resent extended packet is acknowledged with a kind 3 stream control instead of a 3/82,
    // because the answer must also name the stream.
    EXPECT_EQ(peers.sent()[0].bytes, StreamCtrl(kPeer, 3, {kLocal, 2, 0x20042, 77, 1}));
    peers.clear();
    // Index 9 is out of range, so the packet is dropped before it reaches a buffer or the bitrate
    // count.
    Feed(ex(9, 0x20002));
    EXPECT_TRUE(peers.calls().empty());
    EXPECT_EQ(log.count("stream index above"), 1u);
}

TEST_F(MediaTest, ResendRequestsAcknowledgementsAndResets)
{
    peers.resendResult = 350;
    Feed(Pack(3, 81, B().u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(12).u8(255).b));
    // A piece byte of 255 is widened to 65535 for the buffer call, while the answer below sends
    // the original 255 back.
    EXPECT_TRUE(peers.hasCall("Buffer[0].OnRecvResendRequest(1001,2002,2,12,65535)"));
    ASSERT_EQ(peers.sent().size(), 1u);
    // The buffer's result code, here 350, leads the 3/83 answer and the fields of the request
    // follow unchanged.
    EXPECT_EQ(peers.sent()[0].bytes, Pack(3, 83, B().u32(350).u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(12).u8(255).b));
    peers.clear();
    // Under congestion a resend request is neither passed to the buffer nor answered.
    peers.congested = true;
    Feed(Pack(3, 81, B().u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(12).u8(3).b));
    EXPECT_TRUE(peers.calls().empty());
    peers.congested = false;
    Feed(Pack(3, 82, B().u32(kRoom).u32(kPeer).u32(kLocal).u32(4).u32(13).u8(255).b));
    Feed(Pack(3, 83, B().u32(352).u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(14).u8(5).b));
    Feed(Pack(3, 98, B().u32(kRoom).u32(kPeer).u32(2).u32(15).b));
    // This reset names the third user but comes from the peer's address, so it must not appear in
    // the list below.
    Feed(Pack(3, 98, B().u32(kRoom).u32(kThird).u32(2).u32(15).b));
    EXPECT_EQ(peers.calls(), (std::vector<std::string>{"Buffer[0].OnRecvResendAck(2002,1001,4,13,65535)",
                                                        "Buffer[0].OnRecvPackLossAck(1001,352,2,14,5)",
                                                        "Buffer[0].ResetUserStream(2002,2,15)"}));
}

TEST_F(MediaTest, StreamControlKinds)
{
    // The calls are the complete expected list, so an empty one means the packet has no recorded
    // effect.
    struct Case {
        const char* name;
        Bytes pack;
        std::vector<std::string> calls;
    };
    // A video format record of eight bytes. Width and height are little endian: 0x80, 2 is 640 and
    // 0xE0, 1 is 480. The 7 and the closing 15 reach SetVideoFormat as they are.
    const Bytes fmt = {0, 7, 0, 0x80, 2, 0xE0, 1, 15};
    // In kind 1 only the low 16 bits of the last parameter are the piece, so 0x10003 asks for
    // piece 3. Kind 4 wants a user in the room, a valid stream index and enough data. Kind 7 is
    // obeyed only when the user it names is the sender.
    const Case cases[] = {
        {"kind 1 queued", StreamCtrl(kPeer, 1, {kLocal, 0, 2, 20, 0x10003}), {"Buffer[0].OnRecvResendRequest(2002,1001,2,20,3)"}},
        {"kind 2", StreamCtrl(kPeer, 2, {350, 0, 2, 21, 4}), {"Buffer[0].OnRecvPackLossAck(2002,350,2,21,4)"}},
        {"kind 3", StreamCtrl(kPeer, 3, {kLocal, 0, 2, 22, 5}), {"Buffer[0].OnRecvResendAck(2002,1001,2,22,5)"}},
        {"kind 4 video", StreamCtrl(kPeer, 4, {kPeer, 1, 2}, fmt),
         {"GetRemoteUserStream(2002,1,1)", "Stream[2002/1].SetVideoFormat(7,640,480,100,15)"}},
        {"kind 4 audio", StreamCtrl(kPeer, 4, {kPeer, 1, 4}, {0, 9}), {"GetRemoteUserStream(2002,1,1)"}},
        {"kind 4 short video", StreamCtrl(kPeer, 4, {kPeer, 1, 2}, {0, 7, 0}), {}},
        {"kind 4 not in room", StreamCtrl(kPeer, 4, {4444, 1, 2}, fmt), {}},
        {"kind 4 index 9", StreamCtrl(kPeer, 4, {kPeer, 9, 2}, fmt), {}},
        {"kind 5 trace answer", StreamCtrl(kPeer, 5, {2, 99, 0, 0, 0, 0, 31}), {"OnUDPTraceAnswer(2002,31,99)"}},
        {"kind 5 other", StreamCtrl(kPeer, 5, {1, 99}), {}},
        {"kind 7 own video", StreamCtrl(kPeer, 7, {kPeer, 0, 2, 40}),
         {"Buffer[0].ResetUserStream(2002,2,40)", "GetRemoteUserStream(2002,0,0)"}},
        {"kind 7 of another user", StreamCtrl(kPeer, 7, {kThird, 0, 2, 40}), {}},
        {"kind 6", StreamCtrl(kPeer, 6, {1}), {}},
    };
    for (const Case& c : cases) {
        peers.clear();
        Feed(c.pack);
        EXPECT_EQ(peers.calls(), c.calls) << c.name;
    }
    // The record is the one stored by the good video row. The three-byte row that came later for
    // the same user, stream and kind did not replace it, or the length would be 3.
    auto rec = extra.FindStreamRecord(kPeer, 1, 2);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->byFlags, 5);
    EXPECT_EQ(rec->wDataLen, 8);
    // A refused resend request is answered with kind 2.
    peers.clear();
    peers.resendResult = 352;
    Feed(StreamCtrl(kPeer, 1, {kLocal, 0, 2, 20, 3}));
    ASSERT_EQ(peers.sent().size(), 1u);
    // The answer returns the result code in place of the user id and repeats stream, flags,
    // sequence and piece from the request.
    EXPECT_EQ(peers.sent()[0].bytes, StreamCtrl(kPeer, 2, {352, 0, 2, 20, 3}));
}

// The loops assert nothing: they pass if no handler crashes. Each packet sits in a vector of its
// exact size, so a read past the end leaves the allocation, where a memory checker can report it.
TEST_F(MediaTest, TruncatedAndInflatedMediaPackets)
{
    room.SetRecvVideo(kLocal, kPeer, true);
    // Stream 1 has a buffer so that the extended packet below gets past the buffer lookup and its
    // later fields are read too.
    peers.bufferedStreams = {0, 1, 2};
    const std::vector<Bytes> packs = {
        Media(0xFFFFFFFFu, 0x42, 1, 2, 50),
        Media(0xFFFFFFFFu, 0x44, 1, 0, 50),
        Pack(3, 84, B().raw(Guid()).u32(kPeer).u32(0xFFFFFFFFu).u32(0x20042).u8(1).u32(kRoom).u32(1).u32(2).u16(1)
                        .u16(0).raw(Bytes(30, 1)).b),
        Pack(3, 81, B().u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(12).u8(255).b),
        Pack(3, 82, B().u32(kRoom).u32(kPeer).u32(kLocal).u32(4).u32(13).u8(255).b),
        Pack(3, 83, B().u32(352).u32(kRoom).u32(kLocal).u32(kPeer).u32(2).u32(14).u8(5).b),
        Pack(3, 98, B().u32(kRoom).u32(kPeer).u32(2).u32(15).b),
        StreamCtrl(kPeer, 4, {kPeer, 1, 2}, {0, 7, 0, 0x80, 2, 0xE0, 1, 15}),
        StreamCtrl(kPeer, 1, {kLocal, 0, 2, 20, 3}),
    };
    for (const Bytes& full : packs) {
        for (size_t len = PACK_HEADER_LEN; len <= full.size(); ++len) {
            Bytes p(full.begin(), full.begin() + static_cast<long>(len));
            // The length field is rewritten to match the cut. Otherwise a mismatch with the
            // received size could stop the packet before its handler had to check the length
            // itself.
            WriteU16(p.data() + 3, static_cast<uint16_t>(len - PACK_HEADER_LEN));
            Feed(p);
        }
        // Overwrites every pair of neighbouring payload bytes in turn, which pushes each count,
        // length, index and id towards its maximum while the packet size stays correct.
        for (size_t at = PACK_HEADER_LEN; at + 1 < full.size(); ++at) {
            Bytes p = full;
            p[at] = 0xFF;
            p[at + 1] = 0xFF;
            Feed(p);
        }
    }
    // An oversized media packet is dropped whole.
    peers.clear();
    // One byte above the 1200 limit. Video is enabled and the target is everyone, so size is the
    // only reason for the drop.
    Feed(Media(0xFFFFFFFFu, 2, 1, 0, 1201));
    EXPECT_TRUE(peers.calls().empty());
}

}  // namespace
