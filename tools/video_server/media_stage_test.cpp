// The media relay stage against member sockets over loopback TCP and UDP:
// relay with the source stamped, the resend cache, asking the owner, the
// packet-loss answer, stream formats, impairments and malformed packets.
#include "tools/video_server/media_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "coresdk/core/protocol/PacketFormat.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/testsupport/media_peer.h"

namespace {

using namespace std::chrono_literals;
using videoserver::MediaEvent;
using videoserver::MediaImpairment;
using videoserver::MediaOptions;
using videoserver::MediaPacketInfo;
using videoserver::MediaStage;
using videoserver::RelayStage;
using videoserver::TraceEntry;
using videoserver::Transport;
using videoserver::VideoServer;
using videoserver::test::MediaPeer;
using videoserver::test::PumpUntil;

// Room of the members that Join places by default; kRoom + 1, that is 8, is used below as a room
// apart from it.
constexpr uint32_t kRoom = 7;
constexpr uint32_t kAll = 0xFFFFFFFFu;
// These are bits and get combined: a resent video piece carries 0x2 | 0x40 = 0x42. So Parse tests
// the video bit and does not compare the whole value.
constexpr uint32_t kVideo = 0x2, kAudio = 0x4, kResent = 0x40;

// Copies a built packet into a vector and gives the protocol's buffer back. The pointer is dead
// afterwards, so a test can use p and n again for its next packet.
std::vector<uint8_t> Take(uint8_t* p, uint32_t n)
{
    std::vector<uint8_t> out(p, p + n);
    CProtocolBase::ReleasePackBuf(p);
    return out;
}

// The stream header of a video piece is 10 bytes: a first word, the sequence, the piece count and
// the piece index. It follows 21 bytes of packet head, so the sequence lands at 21 + 4 = 25 and
// the data at 31, where Parse looks for them.
std::vector<uint8_t> VideoPack(uint32_t src, uint32_t target, uint32_t seq, uint8_t count, uint8_t index,
                               const std::string& data, uint32_t flags = kVideo)
{
    uint8_t header[10];
    WriteU32(header, 1000 + seq);
    WriteU32(header + 4, seq);
    header[8] = count;
    header[9] = index;
    uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(CProtocolBase::BuildStreamPack(kRoom, src, target, flags, header, 10,
                                               reinterpret_cast<const uint8_t*>(data.data()),
                                               static_cast<uint32_t>(data.size()), &p, &n));
    return Take(p, n);
}

// Audio has no count and index, so its stream header is 8 bytes and the data starts at 29. The
// target is fixed to everyone.
std::vector<uint8_t> AudioPack(uint32_t src, uint32_t seq, const std::string& data)
{
    uint8_t header[8];
    WriteU32(header, 2000 + seq);
    WriteU32(header + 4, seq);
    uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(CProtocolBase::BuildStreamPack(kRoom, src, kAll, kAudio, header, 8,
                                               reinterpret_cast<const uint8_t*>(data.data()),
                                               static_cast<uint32_t>(data.size()), &p, &n));
    return Take(p, n);
}

// The owner is the user whose packet is missing, the requester the one who wants it. On the wire
// they sit at 9 and 13, the sequence at 21 and the piece at 25; piece 255 asks for the whole
// frame.
std::vector<uint8_t> ResendRequest(uint32_t owner, uint32_t requester, uint32_t flags, uint32_t seq, uint8_t piece)
{
    uint8_t* p = nullptr;
    uint32_t n = 0;
    EXPECT_TRUE(CProtocolBase::BuildResendRequest(kRoom, owner, requester, flags, seq, piece, &p, &n));
    return Take(p, n);
}

// Fields of a received 3/80.
struct Media {
    uint32_t src, target, flags, seq;
    uint8_t count, index;
    std::string data;
};
// Reads at fixed offsets without looking at the length, so it takes complete packets only: at
// least 29 bytes for audio and 31 for video.
Media Parse(const std::vector<uint8_t>& p)
{
    Media m{ReadU32(p.data() + 9), ReadU32(p.data() + 13), ReadU32(p.data() + 17), ReadU32(p.data() + 25), 0, 0, {}};
    const bool video = (m.flags & kVideo) != 0;
    // The comma makes both assignments one statement, so both depend on the video bit. For audio,
    // count and index stay 0.
    if (video) m.count = p[29], m.index = p[30];
    m.data.assign(p.begin() + (video ? 31 : 29), p.end());
    return m;
}
// Parses everything the peer has received since it was created, so sizes add up over a test. A
// wait for "size() == 4" after three earlier packets means one more.
std::vector<Media> MediaOf(const MediaPeer& peer)
{
    std::vector<Media> out;
    for (const auto& p : peer.packets("OnReceiveStreamPack")) out.push_back(Parse(p));
    return out;
}

// The server with the relay and media stages; members join by binding their
// TCP link and sending a UDP check from their UDP socket.
struct MediaServer {
    // A constructor cannot use a fatal assertion, so the result of start() is kept in started and
    // each test asserts it first. The media stage is handed the same relay stage the tests bind
    // users on.
    explicit MediaServer(MediaOptions options = {})
    {
        relay = std::make_shared<RelayStage>();
        media = std::make_shared<MediaStage>(relay, options);
        server.addStage(relay);
        server.addStage(media);
        started = server.start();
    }
    // The media stage is stopped before the server. The peers are declared after the MediaServer
    // in the tests, so they are already destroyed when this runs.
    ~MediaServer()
    {
        media->stop();
        server.stop();
    }
    // The id of the link whose peer sends from the port.
    int LinkOf(Transport t, uint16_t port)
    {
        // The predicate writes the id through the capture and goes on to the end of the trace, so
        // the latest link opened from that port wins. If none shows up within 3 seconds the result
        // is 0, which callers take as failure.
        int id = 0;
        server.waitForTrace(
            [&](const std::vector<TraceEntry>& trace) {
                for (const auto& e : trace)
                    if (e.kind == TraceEntry::Kind::LinkOpened && e.transport == t && e.peerPort == port) id = e.linkId;
                return id != 0;
            },
            3s);
        return id;
    }
    // Counts from the start of the trace, not from the time of the call: nth = 1 is met at once by
    // a matching packet that came earlier.
    bool PacketFrom(int linkId, uint8_t type, uint8_t sub, size_t nth = 1)
    {
        return server.waitForTrace(
            [&](const std::vector<TraceEntry>& trace) {
                size_t n = 0;
                for (const auto& e : trace)
                    if (e.kind == TraceEntry::Kind::Packet && e.linkId == linkId && e.type == type && e.subType == sub)
                        ++n;
                return n >= nth;
            },
            3s);
    }
    // Returns a peer that is known to the server on both transports. The order matters: the TCP
    // link must appear in the trace before its id can be bound to the user, and the binding is
    // made before the UDP check names that user.
    std::unique_ptr<MediaPeer> Join(uint32_t user, uint32_t room = kRoom)
    {
        auto p = std::make_unique<MediaPeer>(server);
        EXPECT_TRUE(p->tcp.ok() && p->udp.ok());
        // A keep-alive opens the TCP link's trace; the UDP check names the UDP link.
        p->tcp.SendKeepAlive();
        const int tcp = LinkOf(Transport::Tcp, p->tcp.localPort());
        EXPECT_NE(tcp, 0);
        relay->bind(tcp, user, room);
        uint8_t* b = nullptr;
        uint32_t n = 0;
        EXPECT_TRUE(CProtocolBase::BuildUDPConnectTest(room, user, 0x7F000001, p->udp.localPort(), 1, &b, &n));
        p->udp.send(Take(b, n));
        const int udp = LinkOf(Transport::Udp, p->udp.localPort());
        // Waits until the 4/1 check is in the trace, so that media sent after Join comes later
        // than the check that ties the UDP socket to the user.
        EXPECT_TRUE(udp != 0 && PacketFrom(udp, 4, 1));
        links[user] = {tcp, udp};
        return p;
    }
    size_t Events(MediaEvent::Kind kind) { return media->countEvents(kind); }

    // The lambda is called on the spot to build the options. This initializer runs before the
    // constructor's body, so the server exists when the stages are added.
    VideoServer server{[] {
        videoserver::Options o;
        o.idleTimeout = 30s;
        return o;
    }()};
    std::shared_ptr<RelayStage> relay;
    std::shared_ptr<MediaStage> media;
    // User id to its TCP link (first) and UDP link (second).
    std::map<uint32_t, std::pair<int, int>> links;
    bool started = false;
};

TEST(MediaRelay, PacketsReachTheOtherMembersOfTheRoomWithTheSourceStamped)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    // 1003 is put into room 8, the other three into room 7. All four are pumped below, so a packet
    // that strays to 1003 or back to 1001 would be read and seen.
    auto a = s.Join(1001), b = s.Join(1002), d = s.Join(1004), c = s.Join(1003, kRoom + 1);
    std::vector<MediaPeer*> all{a.get(), b.get(), c.get(), d.get()};

    // A video piece to everyone, claiming another source; an audio frame;
    // a piece for 1004 only, sent over TCP.
    a->udp.send(VideoPack(999, kAll, 5, 2, 1, "piece-5-1"));
    a->udp.send(AudioPack(1001, 6, "audio-6"));
    a->tcp.send(VideoPack(1001, 1004, 7, 1, 0, "for-1004"));
    // 1002 gets sequences 5 and 6, and 1004 gets these and the piece meant for it alone, hence 2
    // and 3.
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 2 && MediaOf(*d).size() == 3; }))
        << ::testing::PrintToString(s.media->eventText());
    auto got = MediaOf(*b);
    // UDP does not promise order, so the packets are sorted by sequence: got[0] is the video piece
    // 5 and got[1] the audio frame 6.
    std::sort(got.begin(), got.end(), [](const Media& x, const Media& y) { return x.seq < y.seq; });
    EXPECT_EQ(got[0].src, 1001u);
    EXPECT_EQ(got[0].target, kAll);
    EXPECT_EQ(got[0].seq, 5u);
    EXPECT_EQ(got[0].count, 2);
    EXPECT_EQ(got[0].index, 1);
    EXPECT_EQ(got[0].data, "piece-5-1");
    EXPECT_EQ(got[1].data, "audio-6");
    // (TCP and UDP arrivals may pass each other.)
    const auto toD = MediaOf(*d);
    EXPECT_TRUE(std::any_of(toD.begin(), toD.end(), [](const Media& m) { return m.data == "for-1004"; }));
    // Nothing to the other room, nothing back to the sender; packets go to
    // the members' UDP sockets.
    std::this_thread::sleep_for(50ms);
    PumpUntil(all, [] { return false; }, 20ms);
    EXPECT_TRUE(MediaOf(*c).empty());
    EXPECT_TRUE(MediaOf(*a).empty());
    EXPECT_EQ(b->udp.packets("OnReceiveStreamPack").size(), 2u);

    // An extended packet (3/84) keeps its stream index and gets the source stamped.
    GUID g{};
    uint8_t* p = nullptr;
    uint32_t n = 0;
    const std::string data = "stream-2";
    // Claims source 5 and carries stream index 2, sequence 8 and piece 0 of 1. The source is at 5
    // + 16 = 21, behind the packet head and the GUID, and the data starts at 50.
    ASSERT_TRUE(CProtocolBase::BuildStreamPackEx(g, 5, kAll, kVideo | 0x20000, 2, kRoom, 9, 8, 1, 0,
                                                 reinterpret_cast<const uint8_t*>(data.data()), 8, &p, &n));
    a->udp.send(Take(p, n));
    ASSERT_TRUE(PumpUntil(all, [&] { return !b->packets("OnReceiveStreamPackEx").empty(); }));
    const auto ex = b->packets("OnReceiveStreamPackEx")[0];
    EXPECT_EQ(ReadU32(ex.data() + 21), 1001u);
    EXPECT_EQ(ex[33], 2);
    EXPECT_EQ(std::string(ex.begin() + 50, ex.end()), "stream-2");

    // The trace: every relay, by source, receiver, stream and piece.
    const auto text = s.media->eventText();
    EXPECT_NE(std::find(text.begin(), text.end(), "relay 1001->1002 video s0 seq=5 piece=1/2"), text.end());
    // Audio has no piece fields; the trace writes it as piece 0 of 1.
    EXPECT_NE(std::find(text.begin(), text.end(), "relay 1001->1004 audio s0 seq=6 piece=0/1"), text.end());
    EXPECT_NE(std::find(text.begin(), text.end(), "relay 1001->1002 video s2 seq=8 piece=0/1"), text.end());
    // Searches for the receiver alone, so an event of some other kind towards 1003 would fail the
    // test as well.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](const std::string& t) { return t.find("->1003") != std::string::npos; }),
              0);
}

// Goes through the answers to a resend request in turn: from the cache, from the owner, a loss
// answer by the owner, and a loss answer by the server. The number of media packets at 1002 grows
// from 3 to 4, 7 and 8 on the way, and each wait builds on the one before.
TEST(MediaRelay, ResendsComeFromTheCacheElseFromTheOwnerElseALossAnswer)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::vector<MediaPeer*> all{a.get(), b.get()};
    for (uint8_t i = 0; i < 3; ++i) a->udp.send(VideoPack(1001, kAll, 5, 3, i, "f5-" + std::to_string(i)));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 3; }));

    // Piece 1 from the cache, flagged as resent and addressed to 1002; the
    // acknowledgement is counted.
    b->udp.send(ResendRequest(1001, 1002, kVideo, 5, 1));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 4; }));
    Media r = MediaOf(*b).back();
    EXPECT_EQ(r.flags, kVideo | kResent);
    EXPECT_EQ(r.target, 1002u);
    EXPECT_EQ(r.src, 1001u);
    EXPECT_EQ(r.data, "f5-1");
    // The cache had the piece, so the owner must not be bothered.
    EXPECT_TRUE(a->packets("OnReceiveResendRequest").empty());
    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(CProtocolBase::BuildResendAck(kRoom, 1001, 1002, kVideo | kResent, 5, 1, &p, &n));
    b->udp.send(Take(p, n));
    // The acknowledgement is looked for in the stage's own events, not at a peer. The counters are
    // read after the event is there.
    ASSERT_TRUE(s.media->waitForEvents(
        [](const std::vector<MediaEvent>& e) {
            return std::any_of(e.begin(), e.end(), [](const MediaEvent& x) { return x.kind == MediaEvent::Kind::ResendAck; });
        },
        3s));
    // With a user the count is for that requester, without one it is the total; there is one
    // acknowledgement, so both are 1.
    EXPECT_EQ(s.media->resendAcks(1002), 1);
    EXPECT_EQ(s.media->resendAcks(), 1);

    // The whole frame (255): its three pieces.
    b->udp.send(ResendRequest(1001, 1002, kVideo, 5, 255));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 7; }));

    // Not held: the owner is asked with requester 0; its resend goes to 1002.
    b->udp.send(ResendRequest(1001, 1002, kVideo, 6, 0));
    ASSERT_TRUE(PumpUntil(all, [&] { return !a->packets("OnReceiveResendRequest").empty(); }));
    const auto ask = a->packets("OnReceiveResendRequest")[0];
    EXPECT_EQ(ReadU32(ask.data() + 9), 1001u);
    EXPECT_EQ(ReadU32(ask.data() + 13), 0u);
    EXPECT_EQ(ReadU32(ask.data() + 21), 6u);
    EXPECT_EQ(ask[25], 0);
    // The owner's resend has target 0, because the request it answers named requester 0. The stage
    // has to remember that 1002 asked for video 6 and put 1002 in as the target.
    a->udp.send(VideoPack(1001, 0, 6, 1, 0, "f6-from-owner", kVideo | kResent));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 8; }));
    r = MediaOf(*b).back();
    EXPECT_EQ(r.data, "f6-from-owner");
    EXPECT_EQ(r.target, 1002u);
    EXPECT_EQ(r.flags & kResent, kResent);

    // The owner answers a packet-loss acknowledgement: passed on to 1002.
    b->udp.send(ResendRequest(1001, 1002, kAudio, 40, 0));
    ASSERT_TRUE(PumpUntil(all, [&] { return a->packets("OnReceiveResendRequest").size() == 2; }));
    // The loss answer has its code at 5, the owner at 13, the requester at 17 and the sequence at
    // 25. It leaves the owner with requester 0 and must reach 1002 with its own id there and code
    // 350 unchanged.
    ASSERT_TRUE(CProtocolBase::BuildPackLossAck(350, kRoom, 1001, 0, kAudio, 40, 0, &p, &n));
    a->udp.send(Take(p, n));
    ASSERT_TRUE(PumpUntil(all, [&] { return !b->packets("OnReceivePackLossAck").empty(); }));
    auto loss = b->packets("OnReceivePackLossAck")[0];
    EXPECT_EQ(ReadU32(loss.data() + 5), 350u);
    EXPECT_EQ(ReadU32(loss.data() + 13), 1001u);
    EXPECT_EQ(ReadU32(loss.data() + 17), 1002u);
    EXPECT_EQ(ReadU32(loss.data() + 25), 40u);

    // The owner gone from the room: the server answers "packet gone" itself.
    s.relay->unbind(s.links[1001].first);
    b->udp.send(ResendRequest(1001, 1002, kVideo, 9, 2));
    ASSERT_TRUE(PumpUntil(all, [&] { return b->packets("OnReceivePackLossAck").size() == 2; }));
    loss = b->packets("OnReceivePackLossAck")[1];
    // The server's own answer has code 352, which tells it from the owner's 350 passed on before.
    EXPECT_EQ(ReadU32(loss.data() + 5), 352u);
    EXPECT_EQ(ReadU32(loss.data() + 17), 1002u);
    EXPECT_EQ(loss[29], 2);
    EXPECT_EQ(a->packets("OnReceiveResendRequest").size(), 2u);

    const auto text = s.media->eventText();
    // Looks for each entry somewhere in the trace; their order is not checked.
    for (const char* line : {"request 1002 asks 1001 video seq=5 piece=1", "resend(cache) 1001->1002 video s0 seq=5 piece=1/3 resent",
                             "resend(cache) 1001->1002 video s0 seq=5 piece=2/3 resent", "ask 1001 video seq=6 piece=0",
                             "resend(owner) 1001->1002 video s0 seq=6 piece=0/1 resent", "ack 1002 of 1001 video seq=5 piece=1",
                             "lossack 1001->1002 audio seq=40 piece=0", "lossack 1001->1002 video seq=9 piece=2"})
        EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line << "\n" << ::testing::PrintToString(text);
}

TEST(MediaRelay, TheCacheKeepsTheLastPacketsOnly)
{
    MediaOptions o;
    o.cacheTime = 100ms;
    MediaServer s(o);
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::vector<MediaPeer*> all{a.get(), b.get()};
    a->udp.send(AudioPack(1001, 1, "old"));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 1; }));
    // One packet held now and one after the second frame: by then the first is at least 150 ms
    // old, over the 100 ms set above, so the count stays 1 and does not become 2.
    EXPECT_EQ(s.media->cachedPackets(), 1u);
    std::this_thread::sleep_for(150ms);
    a->udp.send(AudioPack(1001, 2, "new"));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 2; }));
    EXPECT_EQ(s.media->cachedPackets(), 1u);
    // The old one is asked of the owner, the new one comes from the cache.
    b->udp.send(ResendRequest(1001, 1002, kAudio, 1, 0));
    b->udp.send(ResendRequest(1001, 1002, kAudio, 2, 0));
    // Two requests with different ends: sequence 2 brings 1002 its third packet, and sequence 1
    // becomes a request at the owner.
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 3 && !a->packets("OnReceiveResendRequest").empty(); }));
    EXPECT_EQ(MediaOf(*b).back().data, "new");
    EXPECT_EQ(ReadU32(a->packets("OnReceiveResendRequest")[0].data() + 21), 1u);
}

// Sends audio frames 0..count-1 from a to b and returns the sequences b got, in order.
std::vector<uint32_t> Stream(MediaServer& s, MediaPeer& a, MediaPeer& b, uint32_t count, uint32_t first = 0)
{
    const size_t before = MediaOf(b).size();
    for (uint32_t i = first; i < first + count; ++i) a.tcp.send(AudioPack(1001, i, "a" + std::to_string(i)));
    // Every packet is relayed or dropped; then what was relayed arrives.
    std::vector<MediaPeer*> all{&a, &b};
    // Done when every sequence in first..first + count - 1 has been relayed to 1002 or dropped.
    // Waiting for count arrivals would not end when some are dropped.
    auto decided = [&] {
        size_t n = 0;
        for (const auto& e : s.media->events())
            if ((e.kind == MediaEvent::Kind::Relayed || e.kind == MediaEvent::Kind::Dropped) && e.packet.receiver == 1002 &&
                e.packet.sequence >= first && e.packet.sequence < first + count)
                ++n;
        return n == count;
    };
    EXPECT_TRUE(PumpUntil(all, decided));
    size_t relayed = 0;
    for (const auto& e : s.media->events())
        if (e.kind == MediaEvent::Kind::Relayed && e.packet.receiver == 1002 && e.packet.sequence >= first &&
            e.packet.sequence < first + count)
            ++relayed;
    // Waits for exactly what the stage says it relayed. With 200 sent and 50 dropped, that is 150
    // more than b had before.
    EXPECT_TRUE(PumpUntil(all, [&] { return MediaOf(b).size() == before + relayed; }));
    std::vector<uint32_t> seqs;
    const auto got = MediaOf(b);
    for (size_t i = before; i < got.size(); ++i) seqs.push_back(got[i].seq);
    return seqs;
}

TEST(MediaRelay, LossIsSeededPerDirection)
{
    // Each run has a server and members of its own, so nothing but the seed and the traffic is
    // common to the two.
    std::vector<uint32_t> runs[2];
    for (auto& run : runs) {
        MediaServer s;
        ASSERT_TRUE(s.started);
        auto a = s.Join(1001), b = s.Join(1002);
        MediaImpairment loss;
        loss.loss = 0.25;
        loss.seed = 42;
        s.media->setImpairment(1001, 1002, loss);
        run = Stream(s, *a, *b, 200);
        // What was dropped and what arrived must add up to the 200 sent.
        EXPECT_EQ(s.Events(MediaEvent::Kind::Dropped), 200 - run.size());
        // The other direction is not touched.
        b->tcp.send(AudioPack(1002, 1, "back"));
        ASSERT_TRUE(PumpUntil({a.get(), b.get()}, [&] { return MediaOf(*a).size() == 1; }));
    }
    // About a quarter lost, the same ones for the same seed, in order.
    EXPECT_GT(runs[0].size(), 110u);
    EXPECT_LT(runs[0].size(), 190u);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_TRUE(std::is_sorted(runs[0].begin(), runs[0].end()));
}

TEST(MediaRelay, ReorderWindowAndDelayKeepEveryPacket)
{
    struct Case {
        const char* name;
        uint32_t window;
        std::chrono::milliseconds delay, jitter;
    };
    // One setting at a time: a reorder window, a fixed delay, and a short delay with larger
    // jitter.
    for (const Case& c : {Case{"window", 4, 0ms, 0ms}, Case{"delay", 0, 20ms, 0ms}, Case{"jitter", 0, 5ms, 30ms}}) {
        SCOPED_TRACE(c.name);
        MediaServer s;
        ASSERT_TRUE(s.started);
        auto a = s.Join(1001), b = s.Join(1002);
        MediaImpairment imp;
        imp.reorderWindow = c.window;
        imp.delay = c.delay;
        imp.jitter = c.jitter;
        // 0, 0 in place of two user ids; the setting must act on 1001 to 1002 too, or the order
        // check below would fail.
        s.media->setImpairment(0, 0, imp);
        const std::vector<uint32_t> got = Stream(s, *a, *b, 60);
        std::vector<uint32_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        std::vector<uint32_t> want(60);
        for (uint32_t i = 0; i < 60; ++i) want[i] = i;
        // Sorted, the sequences must be exactly 0 to 59, which rules out lost and doubled packets
        // alike.
        EXPECT_EQ(sorted, want);
        // A fixed delay shifts all packets equally, so no disorder is demanded there. A window or
        // jitter must show some, or the impairment did nothing.
        if (c.window || c.jitter.count()) {
            EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
        }
    }
}

TEST(MediaRelay, ChosenPacketsAreDroppedOnceAndResentOnRequest)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::vector<MediaPeer*> all{a.get(), b.get()};
    // Matches a single packet of the six sent below, the second piece of frame 3.
    s.media->setDropFilter([](const MediaPacketInfo& p) { return p.kind == kVideo && p.sequence == 3 && p.piece == 1; });
    for (uint32_t seq = 2; seq <= 4; ++seq)
        for (uint8_t i = 0; i < 2; ++i) a->udp.send(VideoPack(1001, kAll, seq, 2, i, std::to_string(seq) + "-" + std::to_string(i)));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 5 && s.Events(MediaEvent::Kind::Dropped) == 1; }));
    for (const Media& m : MediaOf(*b)) EXPECT_NE(m.data, "3-1");
    // Asked for, it comes from the cache and is not dropped again.
    b->udp.send(ResendRequest(1001, 1002, kVideo, 3, 1));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 6; }));
    EXPECT_EQ(MediaOf(*b).back().data, "3-1");
    const auto text = s.media->eventText();
    EXPECT_NE(std::find(text.begin(), text.end(), "drop(chosen) 1001->1002 video s0 seq=3 piece=1/2"), text.end());
    EXPECT_NE(std::find(text.begin(), text.end(), "resend(cache) 1001->1002 video s0 seq=3 piece=1/2 resent"), text.end());
}

TEST(MediaRelay, StreamFormatsAndResetsReachTheRoomAndLaterMembers)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::vector<MediaPeer*> all{a.get(), b.get()};
    // A video format (kind 2) and a name (kind 1, not the stage's) claiming user 5.
    USER_EXTRA_INFO_ITEM video{5, 2, 5, 7, {}}, name{5, 1, 1, 3, {}};
    // The data contains zero bytes, so it is copied by length and not as a string.
    std::memcpy(video.data, "\x00\x05\x00\x80\x02\xE0\x01", 7);
    std::memcpy(name.data, "abc", 3);
    const USER_EXTRA_INFO_ITEM* items[2] = {&video, &name};
    a->tcp.SendBatchItems(items, 2);
    ASSERT_TRUE(PumpUntil(all, [&] { return !b->packets("OnReceiveBatchItem").empty(); }));
    // The batch held two items and one arrived: the name was not passed on.
    ASSERT_EQ(b->tcp.calls.size(), 1u);
    // The first 11 characters are the user, kind, third field and size. The user is 1001 now, not
    // the 5 that was sent.
    EXPECT_EQ(b->tcp.calls[0].args.substr(0, 11), "1001 2 5 7 ");

    // A stream reset and a 3/99 stream format, stamped with the sender.
    a->tcp.SendStreamReset(kRoom, 5, kVideo, 77);
    ASSERT_TRUE(PumpUntil(all, [&] { return !b->packets("OnReceiveStreamReset").empty(); }));
    const auto reset = b->packets("OnReceiveStreamReset")[0];
    EXPECT_EQ(ReadU32(reset.data() + 9), 1001u);
    EXPECT_EQ(ReadU32(reset.data() + 17), 77u);
    GUID g{};
    uint8_t* p = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(CProtocolBase::BuildStreamCtrl(g, 5, 4, 5, 1, kAudio, 0, 0, 0, 0, 0,
                                               reinterpret_cast<const uint8_t*>("fmt"), 3, &p, &n));
    a->tcp.send(Take(p, n));
    ASSERT_TRUE(PumpUntil(all, [&] { return !b->packets("OnReceiveStreamCtrl").empty(); }));
    const auto ctrl = b->packets("OnReceiveStreamCtrl")[0];
    // The packet was built with 5 in both user fields, at 21 and at 29; both must be replaced.
    EXPECT_EQ(ReadU32(ctrl.data() + 21), 1001u);
    EXPECT_EQ(ReadU32(ctrl.data() + 29), 1001u);

    // A member publishes its media information (kind 6) at login, before it
    // is in a room; entering, it gets the format already published and the
    // others get its media information.
    auto c = std::make_unique<MediaPeer>(s.server);
    USER_EXTRA_INFO_ITEM info{0, 6, 5, 4, {}};
    std::memcpy(info.data, "{}\n\0", 4);
    const USER_EXTRA_INFO_ITEM* mine[1] = {&info};
    c->tcp.SendBatchItems(mine, 1);
    const int cLink = s.LinkOf(Transport::Tcp, c->tcp.localPort());
    // Waiting for the 1/20 packet in the trace makes sure that the item came before the binding.
    ASSERT_TRUE(s.PacketFrom(cLink, 1, 20));
    s.relay->bind(cLink, 1003, kRoom);
    std::vector<uint8_t> enter(9, 0);  // 2/1: the room at 5
    WritePackHeader(enter.data(), 2, 1, 4);
    WriteU32(enter.data() + 5, kRoom);
    c->tcp.send(enter);
    all.push_back(c.get());
    // For b this is the second batch item, after the format from 1001 above, hence 2; for c it is
    // the first.
    ASSERT_TRUE(PumpUntil(all, [&] { return !c->packets("OnReceiveBatchItem").empty() && b->packets("OnReceiveBatchItem").size() >= 2; }))
        << ::testing::PrintToString(s.server.traceText()) << c->packets("OnReceiveBatchItem").size() << " "
        << b->packets("OnReceiveBatchItem").size();
    EXPECT_EQ(c->tcp.calls.back().args.substr(0, 11), "1001 2 5 7 ");
    // Published items are looked up by user and kind. The one sent with user 0 is found under
    // 1003, and 1002, which published nothing, yields an empty one.
    EXPECT_EQ(s.media->publishedItem(1001, 2), std::vector<uint8_t>(video.data, video.data + 7));
    EXPECT_EQ(s.media->publishedItem(1003, 6).size(), 4u);
    EXPECT_TRUE(s.media->publishedItem(1002, 2).empty());
    EXPECT_EQ(b->tcp.calls.back().args.substr(0, 11), "1003 6 5 4 ");
    EXPECT_EQ(a->tcp.calls.back().args.substr(0, 11), "1003 6 5 4 ");
}

TEST(MediaRelay, MalformedPacketsAreIgnored)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::vector<MediaPeer*> all{a.get(), b.get()};
    // The type and length in the head are right, so what is wrong with these packets lies in their
    // content. The rest is zero until a test writes a field.
    auto header = [](uint8_t sub, size_t payload) {
        std::vector<uint8_t> p(5 + payload, 0);
        WritePackHeader(p.data(), 3, sub, static_cast<uint16_t>(payload));
        return p;
    };
    std::vector<std::vector<uint8_t>> bad;
    // 5 + 20 = 25 bytes, where audio needs 29.
    bad.push_back(header(80, 20));  // shorter than an audio header
    // 5 + 25 = 30 bytes, one less than the 31 that a video piece needs.
    auto video = header(80, 25);    // a video flag without the piece fields
    WriteU32(video.data() + 17, kVideo);
    bad.push_back(video);
    // 35 bytes would be long enough, but the flags are 0.
    bad.push_back(header(80, 30));  // neither audio nor video
    bad.push_back(header(84, 40));  // shorter than the extended header
    bad.push_back(header(81, 20));  // a short resend request
    bad.push_back(header(83, 20));  // a short loss answer
    std::vector<uint8_t> batch(5 + 6, 0);  // one item whose size runs past the end
    WritePackHeader(batch.data(), 1, 20, 6);
    WriteU16(batch.data() + 5, 1);
    WriteU16(batch.data() + 7, 200);
    bad.push_back(batch);
    std::vector<uint8_t> many(5 + 4, 0);  // 60000 items in 4 bytes
    WritePackHeader(many.data(), 1, 20, 4);
    WriteU16(many.data() + 5, 60000);
    bad.push_back(many);
    for (const auto& p : bad) a->udp.send(p);
    // The good frame goes last, so its arrival also shows that the stage still works after the bad
    // ones.
    a->udp.send(AudioPack(1001, 1, "fine"));
    ASSERT_TRUE(PumpUntil(all, [&] { return MediaOf(*b).size() == 1; }));
    EXPECT_EQ(MediaOf(*b)[0].data, "fine");
    EXPECT_TRUE(b->packets("OnReceiveBatchItem").empty());
    // Exactly one relay, the good frame, and no request: the short 3/81 must not count as one.
    EXPECT_EQ(s.Events(MediaEvent::Kind::Relayed), 1u);
    EXPECT_EQ(s.Events(MediaEvent::Kind::Requested), 0u);
}

}  // namespace

namespace {

// Packets flow through the delivery thread while another thread changes the
// impairments and reads the trace.
TEST(MediaRelayThreads, ImpairmentsChangeWhilePacketsAreDelayed)
{
    MediaServer s;
    ASSERT_TRUE(s.started);
    auto a = s.Join(1001), b = s.Join(1002);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        uint32_t n = 0;
        while (!done) {
            MediaImpairment imp;
            // The delay runs through 0, 5 and 10 ms, the jitter through 0 and 5 ms and the window
            // through 0 to 3, so settings change while packets sent under earlier ones may still
            // be waiting.
            imp.delay = std::chrono::milliseconds(n % 3 * 5);
            imp.jitter = std::chrono::milliseconds(n % 2 * 5);
            imp.reorderWindow = n % 4;
            imp.seed = n;
            s.media->setImpairment(0, 0, imp);
            // n is captured by value, because the filter is used after this pass of the loop has
            // ended. One such filter matches 3 of the 150 sequences, for n = 7 these are 7, 57 and
            // 107.
            s.media->setDropFilter([n](const MediaPacketInfo& p) { return p.sequence % 50 == n % 50; });
            (void)s.media->eventText();
            ++n;
            std::this_thread::sleep_for(2ms);
        }
    });
    for (uint32_t i = 0; i < 150; ++i) {
        a->udp.send(AudioPack(1001, i, "x"));
        if (i % 10 == 0) b->udp.send(ResendRequest(1001, 1002, kAudio, i, 0));
        b->readOnce();
        std::this_thread::sleep_for(1ms);
    }
    // Must be set before join(), or the changer would loop forever.
    done = true;
    changer.join();
    s.media->setImpairment(0, 0, MediaImpairment{});
    // The filters drop some frames and the resends add some, so the exact number is open and only
    // a lower bound is asked for.
    EXPECT_TRUE(PumpUntil({a.get(), b.get()}, [&] { return MediaOf(*b).size() >= 100; }));
}

}  // namespace
