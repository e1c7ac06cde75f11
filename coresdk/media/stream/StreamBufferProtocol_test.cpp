// The receive buffers behind two real protocol centres: frames sent with
// the data scramble, a lost piece asked for with a 3/81, served from the
// sender's kept copy, acknowledged with a 3/82 and played intact.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/protocol/centre/testsupport/RecordingPeers.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Runs a sender and a receiver, each with a real protocol centre and stream buffer manager, and
// carries their packets between them as byte vectors instead of over sockets. The test passes the
// sender's packets on by hand and withholds one. The receiver's loss pass then queues a resend
// request, the sender's manager answers it through its send callback, and completed frames are
// collected as they play. Step moves the shared virtual tick and pumps both queues until they are
// empty.
constexpr uint32_t kRoom = 7;
constexpr int kSock = 6;

class BufferPeers : public pctest::CRecordingPeers {
public:
    IStreamBufferMgr* buffer = nullptr;
    // The centre gets its manager through this call; just index 0 has one, other indexes yield
    // null.
    IStreamBufferMgr* GetStreamBufferMgr(uint32_t index) override { return index == 0 ? buffer : nullptr; }
};

struct Side {
    uint32_t user, ip, port;
    BufferPeers peers;
    CRoomStatus room;
    CUserExtraInfoMgr extra;
    CSubscriptHelper subs;
    CProtocolCenter centre;
    CStreamBufferMgr mgr;
    // Position in the peers' growing list of sent packets up to which TakeSent has already handed
    // them out.
    size_t cursor = 0;

    Side(uint32_t u, uint32_t i, uint32_t p) : user(u), ip(i), port(p) {}
    // Separate from the constructor because each side needs the other's identity. It reads just
    // the user, ip and port of the other side, so either may be set up first.
    void Setup(const Side& other)
    {
        room.InitTables(4);
        room.SetSiteUser(user, 0);
        room.SetSiteUser(other.user, 1);
        room.SetRecvVideo(user, other.user, true);
        peers.localUserId = user;
        peers.roomUsers = {user, other.user};
        // Plain copies for the lambda below: naming other inside it would make [=] capture the
        // whole Side.
        const uint32_t ou = other.user, oip = other.ip, oport = other.port;
        peers.userByAddr = [=](int sock, uint32_t i, uint32_t p) {
            return (sock == kSock && i == oip && p == oport) ? ou : 0xFFFFFFFFu;
        };
        peers.buffer = &mgr;
        ProtocolCenterLinks links;
        // The links point at members of this Side, so it must stay at its address once set up.
        links.control = &peers;
        links.network = &peers;
        links.services = &peers;
        links.media = &peers;
        links.roomStatus = &room;
        links.extraInfo = &extra;
        links.subscripts = &subs;
        centre.SetLinks(links);
    }
    // Packets this side's centre sent since the last call.
    std::vector<Bytes> TakeSent()
    {
        auto all = peers.sent();
        std::vector<Bytes> out;
        for (; cursor < all.size(); ++cursor) out.push_back(all[cursor].bytes);
        return out;
    }
    void Receive(const Side& from, const Bytes& p)
    {
        // The sender's address must match the one registered in Setup, since userByAddr turns it
        // into a user id and answers 0xFFFFFFFF for others.
        centre.OnReceiveItem(kSock, NET_KIND_LOCAL_UDP, from.ip, from.port, p.data(), static_cast<uint32_t>(p.size()));
    }
};

struct Pair {
    streamtest::VirtualTick tick;
    Side a{1001, 0x7F000002, 7000};
    Side b{2002, 0x7F000003, 7001};
    std::deque<Bytes> toA, toB;
    std::vector<std::pair<uint32_t, Bytes>> played;  // (time stamp, frame)

    Pair()
    {
        a.Setup(b);
        b.Setup(a);
        a.mgr.SetPacketSendCallback(&OnSend, this);
        b.mgr.SetLossReportCallback(&OnLoss, this);
        b.mgr.SetPlayCallback(&OnPlay, this);
        a.mgr.Start(STREAMBUF_MODE_MANUAL, static_cast<int32_t>(a.user), nullptr);
        b.mgr.Start(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_VIDEO_PLAY, static_cast<int32_t>(b.user), nullptr);
    }
    // The queues and the played list are declared after the sides and so are destroyed first.
    // Stopping the managers here ends their work while the callbacks' targets still exist.
    ~Pair()
    {
        a.mgr.Stop();
        b.mgr.Stop();
    }
    // The owner's packet-send callback: a 3/80 to the target.
    static void OnSend(const GUID&, uint32_t, uint32_t owner, uint32_t target, uint32_t flags, uint32_t ts,
                       uint32_t seq, uint32_t index, uint32_t count, const uint8_t* data, uint32_t len, void* ctx)
    {
        auto* self = static_cast<Pair*>(ctx);
        // Ten bytes: time stamp, sequence, then count and index in one byte each. Count comes
        // first here, although the callback receives index first.
        uint8_t head[10];
        WriteU32(head, ts);
        WriteU32(head + 4, seq);
        head[8] = static_cast<uint8_t>(count);
        head[9] = static_cast<uint8_t>(index);
        uint8_t* pack = nullptr;
        uint32_t packLen = 0;
        if (CProtocolBase::BuildStreamPack(kRoom, owner, target, flags, head, 10, data, len, &pack, &packLen)) {
            // The built packet is copied into the queue, then its buffer goes back through
            // ReleasePackBuf.
            self->toB.emplace_back(pack, pack + packLen);
            CProtocolBase::ReleasePackBuf(pack);
        }
    }
    // The owner's loss-report callback: a 3/81 to the stream's owner.
    static void OnLoss(const GUID&, uint32_t, uint32_t user, uint32_t kind, uint32_t seq, uint32_t index, void* ctx)
    {
        auto* self = static_cast<Pair*>(ctx);
        uint8_t* pack = nullptr;
        uint32_t packLen = 0;
        // The request names the stream's owner first and b as the asking user.
        if (CProtocolBase::BuildResendRequest(kRoom, user, self->b.user, kind, seq, static_cast<uint8_t>(index),
                                              &pack, &packLen)) {
            self->toA.emplace_back(pack, pack + packLen);
            CProtocolBase::ReleasePackBuf(pack);
        }
    }
    static void OnPlay(uint32_t, uint32_t, uint32_t, const uint8_t* data, uint32_t len, uint8_t, uint32_t ts,
                       void* ctx)
    {
        static_cast<Pair*>(ctx)->played.push_back({ts, Bytes(data, data + len)});
    }
    void Pump()
    {
        // Collects what b's centre sent on its own, such as acknowledgements. Packets from a's
        // centre are left for the test to take, so it can drop one.
        for (auto& p : b.TakeSent()) toA.push_back(p);
        while (!toA.empty() || !toB.empty()) {
            while (!toA.empty()) {
                Bytes p = toA.front();
                toA.pop_front();
                a.Receive(b, p);
            }
            while (!toB.empty()) {
                Bytes p = toB.front();
                toB.pop_front();
                b.Receive(a, p);
            }
            // Handling a resent piece can make b send again, so its output is gathered before the
            // queues are tested for empty.
            for (auto& p : b.TakeSent()) toA.push_back(p);
        }
    }
    void Step(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 5) {
            tick.Advance(5);
            a.mgr.RunLossPass();
            b.mgr.RunLossPass();
            while (b.mgr.PlayOne(STREAM_KIND_VIDEO)) {
            }
            // Pumped last, so a request raised in this round is also answered in it, and the
            // recovered piece can play from the next round on.
            Pump();
        }
    }
};

Bytes Frame(uint32_t seq)
{
    // 2500 bytes are cut into three packets. The content depends on both sequence and position, so
    // a mixed-up frame does not compare equal.
    Bytes f(2500);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seq * 13 + i * 7);
    return f;
}

}  // namespace

TEST(StreamBufferProtocol, ScrambledFrameWithALostPieceIsRecoveredAndPlayedIntact)
{
    Pair pair;
    for (uint32_t seq = 1; seq <= 6; ++seq) {
        const Bytes frame = Frame(seq);
        const uint32_t flags = MEDIA_PACKFLAG_VIDEO | MEDIA_PACKFLAG_SCRAMBLED | (seq == 1 ? 0x10u : 0u);
        ASSERT_EQ(pair.a.centre.SendVideoStream(0, frame.data(), static_cast<uint32_t>(frame.size()), flags, seq,
                                                seq * 40, 0xFFFFFFFFu),
                  3);
        auto packets = pair.a.TakeSent();
        ASSERT_EQ(packets.size(), 3u);
        // On the wire the data is scrambled.
        EXPECT_NE(Bytes(packets[0].begin() + 31, packets[0].begin() + 41), Bytes(frame.begin(), frame.begin() + 10));
        // Withholds the middle packet of frame 3.
        for (size_t i = 0; i < packets.size(); ++i)
            if (!(seq == 3 && i == 1)) pair.b.Receive(pair.a, packets[i]);
        pair.Step(40);
    }
    pair.Step(400);
    // Five of six is enough: frame 6 is the newest and may stay held.
    ASSERT_GE(pair.played.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pair.played[i].first, (i + 1) * 40);
        // Comparing with the plain frame proves that the resent piece of frame 3 was unscrambled
        // and joined in its place.
        EXPECT_EQ(pair.played[i].second, Frame(static_cast<uint32_t>(i + 1))) << "frame " << i + 1;
    }
    // A request may be repeated before the piece arrives, but one recovered piece is acknowledged
    // exactly once.
    EXPECT_GE(pair.a.mgr.GetResendRequestCount(), 1u);
    EXPECT_EQ(pair.a.mgr.GetResendAckCount(), 1u);
}
