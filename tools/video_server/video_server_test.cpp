// The loopback video test server against client protocol objects over real
// loopback TCP and UDP sockets.
#include "tools/video_server/video_server.h"
#include "tools/video_server/nat_stage.h"
#include "tools/video_server/relay_stage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"

namespace {

using namespace std::chrono_literals;
using videoserver::Malformed;
using videoserver::TraceEntry;
using videoserver::Transport;
using videoserver::VideoServer;

// A client-side protocol object on its own loopback socket.
class LoopbackClient : public CRecordingProtocol {
public:
    // connect() also works on the UDP socket, where it just fixes the peer address, so send() and
    // recv() serve both transports. For UDP, connected() therefore does not show that a server is
    // listening.
    LoopbackClient(Transport transport, uint16_t port)
    {
        m_fd = socket(AF_INET, transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_connected = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~LoopbackClient() override
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool connected() const { return m_connected; }
    // The port the system gave this socket, in host order, or 0 on failure. The NAT test compares
    // it with the port the server reports.
    uint16_t localPort() const
    {
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
        return ntohs(a.sin_port);
    }

    // Records the pack through the base class before writing it to the socket, so a test can read
    // the exact bytes back from sent and reuse them.
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override
    {
        CRecordingProtocol::SendBuf(pack, length, ip, port);
        return sendRaw(std::vector<uint8_t>(pack, pack + length)) ? static_cast<int>(length) : -1;
    }
    // Bypasses the recording, which suits broken or partial frames. The socket is blocking, so the
    // loop just has to finish partial TCP writes; a datagram goes out in one call.
    bool sendRaw(const std::vector<uint8_t>& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads and dispatches until pred holds or the timeout passes.
    bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        // pred is checked first, so a condition that already holds succeeds without reading. The
        // handlers run inside this loop on the test's own thread, so calls and errors can be read
        // without a lock.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{m_fd, POLLIN, 0};
            // Short 20 ms waits keep the deadline check frequent even when nothing arrives.
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            // End of stream is noted but does not end the loop, because pred decides that; a test
            // waiting for eof() sees it on the next pass.
            if (n == 0) {
                m_eof = true;
                continue;
            }
            // The fixed source 0x7F000001 and port 0 are what the handlers report, whichever port
            // the server really has.
            if (n > 0) OnReceiveData(buf, static_cast<uint32_t>(n), 0x7F000001, 0, m_fd, 0);
        }
        return true;
    }
    bool eof() const { return m_eof; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
};

bool HasName(const CRecordingProtocol& p, const std::string& name)
{
    auto names = p.Names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> TextsOf(const VideoServer& server, int linkId)
{
    std::vector<std::string> out;
    for (const auto& e : server.trace())
        if (e.linkId == linkId) out.push_back(e.text());
    return out;
}

// Searches the whole trace, so a match from earlier satisfies it at once. It can't be used to wait
// for a second entry with the same text.
bool TraceHas(const VideoServer& server, const std::string& text, std::chrono::milliseconds timeout = 3s)
{
    return server.waitForTrace(
        [&](const std::vector<TraceEntry>& t) {
            return std::any_of(t.begin(), t.end(), [&](const TraceEntry& e) { return e.text() == text; });
        },
        timeout);
}

// Gives -1 unless exactly one link is open. Ids start at 1, so withLink() and sendRaw() then
// simply return false.
int OnlyLink(const VideoServer& server)
{
    auto links = server.links();
    return links.size() == 1 ? links[0] : -1;
}

// Sends plain, enveloped and fragmented packets and checks the full trace. An outer packet is
// listed before what it contains, and each inner one has a depth one higher.
TEST(VideoServer, TcpPacketsFromTheClientAppearDecodedInTheTrace)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.tcpPort(), 0);
    LoopbackClient client(Transport::Tcp, server.tcpPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));

    client.SendKeepAlive();
    client.SendLoginRequest("user1", "pw", 9);
    // The login again, inside the checksum envelope.
    uint8_t* pack = nullptr;
    uint32_t len = 0;
    // sent[0] is the keep-alive and sent[1] the login as it went out, 85 bytes long. The envelope
    // adds 9 bytes, which gives the 94 in the trace, and moves the login from depth 1 to depth 2.
    ASSERT_EQ(CProtocolBase::BuildCheckSumPack(client.sent[1].bytes.data(),
                                               static_cast<uint32_t>(client.sent[1].bytes.size()), 0, &pack, &len),
              1);
    client.SendBuf(pack, len, 0, 0);
    CProtocolBase::ReleasePackBuf(pack);
    std::vector<uint8_t> data(2400, 'd');
    client.SendUserMessage(1250, 1, 2, 3, 4, data.data(), 2400, 0, 0);

    // The message is 2400 data bytes after a 27-byte head, 2427 in all. Fragments carry up to 1200
    // bytes behind 15 of their own, so 1200, 1200 and 27 show up as 1215, 1215 and 42. This entry
    // is the last to appear, so the earlier ones are there once it is.
    ASSERT_TRUE(TraceHas(server, "tcp#1 1/22@1 len=2427"));
    EXPECT_EQ(TextsOf(server, 1), (std::vector<std::string>{
                                      "tcp#1 opened", "tcp#1 1/9@0 len=5", "tcp#1 1/67@0 len=85",
                                      "tcp#1 1/5@1 len=69", "tcp#1 1/81@0 len=94", "tcp#1 1/67@1 len=85",
                                      "tcp#1 1/5@2 len=69", "tcp#1 1/21@0 len=1215", "tcp#1 1/21@0 len=1215",
                                      "tcp#1 1/21@0 len=42", "tcp#1 1/22@1 len=2427"}));
    // The decoded login carries the texts at their offsets.
    auto t = server.trace();
    // Entry 0 is "opened", 1 the keep-alive, 2 the outer login packet and 3 the login decoded from
    // it.
    const auto& login = t[3].bytes;
    EXPECT_EQ(std::string(login.begin() + 5, login.begin() + 10), "user1");
    EXPECT_EQ(std::string(login.begin() + 35, login.begin() + 37), "pw");
    // The reassembled user message: data unscrambled only by the handler, so
    // the trace holds the bytes as sent.
    const auto& um = t.back().bytes;
    // The data length is in the last two bytes of the 27-byte head, right before the data.
    EXPECT_EQ(ReadU16(um.data() + 25), 2400);
    server.stop();
    EXPECT_FALSE(server.running());
}

TEST(VideoServer, PacketsFromTheServerReachTheClientsHandlers)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    LoopbackClient client(Transport::Tcp, server.tcpPort());
    ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
    std::vector<uint8_t> data(2400, 's');
    // The lambda runs on the test thread under the server's link lock, so the four packets go out
    // together and in this order.
    ASSERT_TRUE(server.withLink(OnlyLink(server), [&](CProtocolBase& link) {
        link.SendKeepAlive();
        link.SendConnectAnswer(ChallengeAnswer(5), 0, 0);
        link.SendUserMessage(1011, 7, 0, 0, 0, data.data(), 2400, 0, 0);
        link.SendEnterRoomEx("lobby", "pw");
    }));
    ASSERT_TRUE(client.pump([&] { return client.calls.size() >= 4; }, 3s));
    EXPECT_EQ(client.Names(), (std::vector<std::string>{"OnReceiveKeepAlive", "OnReceiveConnectAnswer",
                                                        "OnReceiveUserMessage", "OnReceiveEnterRoomEx"}));
    // 2130706433 is 0x7F000001 in decimal; it and port 0 are the source values that pump() passes
    // in.
    EXPECT_EQ(client.calls[1].args, "15D3339C ip=2130706433 port=0");
    EXPECT_EQ(client.calls[3].args, "lobby pw");
    // Compares everything after the 27-byte head, which shows that the client handler got the
    // original data back from the fragments.
    EXPECT_EQ(std::vector<uint8_t>(client.calls[2].packet.begin() + 27, client.calls[2].packet.end()), data);
    EXPECT_TRUE(client.errors.empty());
}

// Runs each broken frame over the same connection, so a frame that left the client's parser in a
// bad state would also upset the rounds after it.
TEST(VideoServer, InjectedMalformedFramesRaiseTheClientsProtocolError)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    LoopbackClient client(Transport::Tcp, server.tcpPort());
    ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
    const int link = OnlyLink(server);
    const std::vector<uint8_t> keepAlive{1, 1, 9, 0, 0};
    for (Malformed kind : {Malformed::BadMarker, Malformed::LengthTooLarge, Malformed::BadChecksum,
                           Malformed::BadUserMessage, Malformed::BadFragment, Malformed::BadBatch,
                           Malformed::EnvelopeTooDeep}) {
        // Drops the errors of the previous round, so the check for exactly one error concerns this
        // frame alone.
        client.Clear();
        ASSERT_TRUE(server.sendRaw(link, videoserver::MalformedFrame(kind)));
        ASSERT_TRUE(client.pump([&] { return !client.errors.empty(); }, 3s)) << static_cast<int>(kind);
        EXPECT_EQ(client.errors, std::vector<ProtocolError>{videoserver::ExpectedError(kind)})
            << static_cast<int>(kind);
        // The link reads on afresh.
        ASSERT_TRUE(server.sendRaw(link, keepAlive));
        // A valid packet sent right behind the broken one must still be decoded.
        ASSERT_TRUE(client.pump([&] { return HasName(client, "OnReceiveKeepAlive"); }, 3s));
        // Still one error: what was left of the rejected frame was not read as the start of
        // another packet.
        EXPECT_EQ(client.errors.size(), 1u);
    }
}

TEST(VideoServer, MalformedBytesFromAClientAreTracedAsProtocolErrors)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    LoopbackClient client(Transport::Tcp, server.tcpPort());
    // There is no need to wait for "opened" first: the bytes stay in the socket until the server
    // has accepted the connection and reads them.
    ASSERT_TRUE(client.sendRaw(videoserver::MalformedFrame(Malformed::BadChecksum)));
    ASSERT_TRUE(TraceHas(server, "tcp#1 error: checksum mismatch"));
    client.SendKeepAlive();
    ASSERT_TRUE(TraceHas(server, "tcp#1 1/9@0 len=5"));
}

// Interleaves two split packets on two connections. With a shared buffer the second half of one
// would be joined to the first half of the other.
TEST(VideoServer, EachTcpConnectionHasItsOwnReassembly)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    LoopbackClient a(Transport::Tcp, server.tcpPort());
    ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
    LoopbackClient b(Transport::Tcp, server.tcpPort());
    ASSERT_TRUE(TraceHas(server, "tcp#2 opened"));
    // Half a packet on each link, then the other halves.
    CRecordingProtocol build;
    // This object has no socket and is used just to build packets, which are then cut up and sent
    // by hand.
    build.SendLinkTest(1, 2, 3, 0, 0);
    build.SendUserStatusQuery(4, 5);
    const auto& p = build.sent[0].bytes;
    const auto& q = build.sent[1].bytes;
    // The 17-byte packet is cut after its header, with two payload bytes already sent.
    ASSERT_TRUE(a.sendRaw(std::vector<uint8_t>(p.begin(), p.begin() + 7)));
    // The 13-byte packet is cut inside its 5-byte header, so the server does not even know its
    // length yet.
    ASSERT_TRUE(b.sendRaw(std::vector<uint8_t>(q.begin(), q.begin() + 3)));
    // Give both halves time to be read as separate chunks.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a.sendRaw(std::vector<uint8_t>(p.begin() + 7, p.end())));
    ASSERT_TRUE(b.sendRaw(std::vector<uint8_t>(q.begin() + 3, q.end())));
    ASSERT_TRUE(TraceHas(server, "tcp#1 1/65@0 len=17"));
    ASSERT_TRUE(TraceHas(server, "tcp#2 1/113@0 len=13"));
    // The right packets alone would not be enough: mixed halves could also have raised an error on
    // the way.
    for (const auto& e : server.trace()) EXPECT_NE(e.kind, TraceEntry::Kind::ProtocolError) << e.text();
}

// Sends the fragments of two messages in turn from two peers through the server's one UDP socket,
// so separate results prove that the state is kept per peer.
TEST(VideoServer, UdpPeersEachGetALinkAndAnswersComeBack)
{
    VideoServer server;
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.udpPort(), 0);
    LoopbackClient a(Transport::Udp, server.udpPort());
    LoopbackClient b(Transport::Udp, server.udpPort());
    ASSERT_TRUE(a.connected() && b.connected());

    // Interleaved fragments of two user messages, one per peer.
    std::vector<uint8_t> da(1600, 'a'), db(1700, 'b');
    CRecordingProtocol fa, fb;
    fa.SendUserMessage(1, 0, 0, 0, 0, da.data(), 1600, 0, 0);
    fb.SendUserMessage(2, 0, 0, 0, 0, db.data(), 1700, 0, 0);
    // 1627 and 1727 bytes each need two fragments of up to 1200 bytes, leaving 427 and 527 for the
    // second.
    ASSERT_EQ(fa.sent.size(), 2u);
    ASSERT_EQ(fb.sent.size(), 2u);
    ASSERT_TRUE(a.sendRaw(fa.sent[0].bytes));
    // Waiting here makes this peer link 1 before the other one sends. Without it the ids would
    // depend on which datagram was read first.
    ASSERT_TRUE(TraceHas(server, "udp#1 1/21@0 len=1215"));
    ASSERT_TRUE(b.sendRaw(fb.sent[0].bytes));
    ASSERT_TRUE(TraceHas(server, "udp#2 1/21@0 len=1215"));
    ASSERT_TRUE(a.sendRaw(fa.sent[1].bytes));
    ASSERT_TRUE(b.sendRaw(fb.sent[1].bytes));
    // 1600 data bytes and the 27-byte head; the other peer's message comes to 1727 in the same
    // way.
    ASSERT_TRUE(TraceHas(server, "udp#1 1/22@1 len=1627"));
    ASSERT_TRUE(TraceHas(server, "udp#2 1/22@1 len=1727"));

    // The server answers each peer on its own link.
    ASSERT_TRUE(server.withLink(1, [](CProtocolBase& l) { l.SendLinkTest(11, 0, 0, 0, 0); }));
    ASSERT_TRUE(server.withLink(2, [](CProtocolBase& l) { l.SendLinkTest(22, 0, 0, 0, 0); }));
    ASSERT_TRUE(a.pump([&] { return !a.calls.empty(); }, 3s));
    ASSERT_TRUE(b.pump([&] { return !b.calls.empty(); }, 3s));
    // The first argument of SendLinkTest() is the first payload field, at offset 5. The different
    // values show that neither answer went to the wrong peer.
    EXPECT_EQ(ReadU32(a.calls[0].packet.data() + 5), 11u);
    EXPECT_EQ(ReadU32(b.calls[0].packet.data() + 5), 22u);
    EXPECT_EQ(server.links().size(), 2u);
}

TEST(VideoServer, CloseLinkStopAndIdleTimeOut)
{
    {
        // First case: the server closes one link and is then stopped twice.
        VideoServer server;
        ASSERT_TRUE(server.start());
        LoopbackClient client(Transport::Tcp, server.tcpPort());
        ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
        ASSERT_TRUE(server.closeLink(1));
        EXPECT_TRUE(TraceHas(server, "tcp#1 closed"));
        // The server has shut its writing side, which the client reads as end of stream although
        // the server may still hold the descriptor.
        EXPECT_TRUE(client.pump([&] { return client.eof(); }, 3s));
        // The link is gone from the table, so a second close finds nothing.
        EXPECT_FALSE(server.closeLink(1));
        const uint16_t port = server.tcpPort();
        server.stop();
        // The second call finds no thread to join and no descriptor to close.
        server.stop();
        EXPECT_FALSE(server.running());
        // The listener is closed after stop(), so a new connection to its old port is refused.
        LoopbackClient late(Transport::Tcp, port);
        EXPECT_FALSE(late.connected());
    }
    {
        // Second case: nobody connects, so the server has to end by itself. The loop wakes at
        // least every 50 ms to check, which puts the end soon after 200 ms; the 5 s limit is there
        // for slow machines.
        videoserver::Options options;
        options.idleTimeout = 200ms;
        VideoServer server(options);
        ASSERT_TRUE(server.start());
        auto end = std::chrono::steady_clock::now() + 5s;
        while (server.running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(server.running());
        // Still needed after the server ended by itself, to join its thread and close the wake-up
        // descriptor; the destructor would otherwise do it.
        server.stop();
    }
    {
        // A client that goes away is traced as closed.
        VideoServer server;
        ASSERT_TRUE(server.start());
        {
            // The inner scope ends the client's life, and its destructor closes the socket.
            LoopbackClient client(Transport::Tcp, server.tcpPort());
            ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
        }
        EXPECT_TRUE(TraceHas(server, "tcp#1 closed"));
        // The "closed" entry is added before the link is erased, but both happen under the link
        // lock that links() also takes, so the link can't still be listed here.
        EXPECT_TRUE(server.links().empty());
    }
}

}  // namespace

namespace {

// The NAT port request is answered on its own link, over TCP or UDP, with the
// address and port it came from.
TEST(VideoServerNatStage, RequestsAreAnsweredWithTheirSourceAddress)
{
    // A new server for each transport, so the link id and the answer count start afresh.
    for (Transport t : {Transport::Tcp, Transport::Udp}) {
        SCOPED_TRACE(t == Transport::Tcp ? "tcp" : "udp");
        VideoServer server;
        auto stage = std::make_shared<videoserver::NatPortStage>();
        // Added before start(), as the poll thread goes through the stage list for each packet.
        server.addStage(stage);
        ASSERT_TRUE(server.start());
        LoopbackClient c(t, t == Transport::Tcp ? server.tcpPort() : server.udpPort());
        ASSERT_TRUE(c.connected());
        uint8_t* req = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(CProtocolBase::BuildP2PLogin(1001, 2002, 0, 0, &req, &len), 1);
        ASSERT_TRUE(c.sendRaw(std::vector<uint8_t>(req, req + len)));
        CProtocolBase::ReleasePackBuf(req);
        ASSERT_TRUE(c.pump([&] { return !c.calls.empty(); }, 3s));
        const auto& answer = c.calls[0].packet;
        // The 5-byte header and 14 bytes of payload. The fields checked below end with the
        // two-byte port at offset 17, which fills the packet exactly.
        ASSERT_EQ(answer.size(), 19u);
        EXPECT_EQ(answer[2], 87);
        EXPECT_EQ(ReadU32(answer.data() + 9), 2002u);
        EXPECT_EQ(ReadU32(answer.data() + 13), 0x7F000001u);
        // The request does not carry this port, so the stage must have taken it from the link's
        // peer address.
        EXPECT_EQ(ReadU16(answer.data() + 17), c.localPort());
        EXPECT_EQ(stage->answered(), 1);
    }
}

}  // namespace

namespace {

// Turns pairs of hex digits into bytes and skips spaces between them. The text must hold nothing
// else, since characters are not checked, and a single digit left at the end is dropped.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> out;
    unsigned v = 0;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ') continue;
        // Setting bit 0x20 makes a letter lower case, so both cases work. For "1F" v goes from 1
        // to 1 * 16 + 15 = 31.
        v = v * 16 + static_cast<unsigned>(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
        if (++n == 2) {
            out.push_back(static_cast<uint8_t>(v));
            v = 0;
            n = 0;
        }
    }
    return out;
}

// The packets of one handler the client received so far.
std::vector<std::vector<uint8_t>> PacketsOf(const CRecordingProtocol& c, const std::string& name)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& call : c.calls)
        if (call.name == name) out.push_back(call.packet);
    return out;
}

// Each member's local addresses become its network record for the others in
// its room, and theirs come back to it; the advertised-port option replaces
// both ports of every record.
TEST(VideoServerRelayStage, LocalAddressesBecomeNetworkRecordsForTheRoom)
{
    struct Case {
        uint16_t advertisedPort;
        const char* toA;  // b's record
        const char* toB;  // a's record
    };
    // Both cases send the same addresses from the same members and differ just in the advertised
    // port, so the expected records differ in their port bytes alone.
    const Case cases[] = {
        {0,
         "01 02 0B 22 00 07 00 00 00 01 00 D2 07 00 00 02 00 00 7F 00 00 00 00 00 00 00 00 28 23 29 23"
         " 00 00 00 00 00 00 00 00",
         "01 02 0B 22 00 07 00 00 00 01 00 E9 03 00 00 01 00 00 7F 01 00 00 0A 00 00 00 00 90 1F 91 1F"
         " 00 00 00 00 00 00 00 00"},
        {1,
         "01 02 0B 22 00 07 00 00 00 01 00 D2 07 00 00 02 00 00 7F 00 00 00 00 00 00 00 00 01 00 01 00"
         " 00 00 00 00 00 00 00 00",
         "01 02 0B 22 00 07 00 00 00 01 00 E9 03 00 00 01 00 00 7F 01 00 00 0A 00 00 00 00 01 00 01 00"
         " 00 00 00 00 00 00 00 00"},
    };
    const auto addrA = Hex("01 01 12 10 00 01 00 00 7F 01 00 00 0A 00 00 00 00 90 1F 91 1F");
    const auto addrB = Hex("01 01 12 10 00 02 00 00 7F 00 00 00 00 00 00 00 00 28 23 29 23");
    const auto addrC = Hex("01 01 12 10 00 03 00 00 7F 00 00 00 00 00 00 00 00 01 02 03 04");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advertisedPort);
        VideoServer server;
        videoserver::RelayOptions options;
        options.advertisedPort = c.advertisedPort;
        auto relay = std::make_shared<videoserver::RelayStage>(options);
        server.addStage(relay);
        ASSERT_TRUE(server.start());
        LoopbackClient a(Transport::Tcp, server.tcpPort());
        ASSERT_TRUE(TraceHas(server, "tcp#1 opened"));
        LoopbackClient b(Transport::Tcp, server.tcpPort());
        ASSERT_TRUE(TraceHas(server, "tcp#2 opened"));
        LoopbackClient other(Transport::Tcp, server.tcpPort());
        ASSERT_TRUE(TraceHas(server, "tcp#3 opened"));
        // The link ids are known because each "opened" entry was awaited before the next client
        // connected. Binding has to come before the address packets, or the relay would not know
        // the sender's room.
        relay->bind(1, 1001, 7);
        relay->bind(2, 2002, 7);
        relay->bind(3, 3003, 8);  // another room
        // The member of the other room reports first, so its address is already there when the
        // others report and would show up if rooms were mixed.
        ASSERT_TRUE(other.sendRaw(addrC));
        ASSERT_TRUE(TraceHas(server, "tcp#3 1/18@0 len=21"));
        ASSERT_TRUE(a.sendRaw(addrA));
        // Packets on different connections have no order between them. Waiting here makes sure
        // that a's address was read before b sends its own.
        ASSERT_TRUE(TraceHas(server, "tcp#1 1/18@0 len=21"));
        ASSERT_TRUE(b.sendRaw(addrB));
        ASSERT_TRUE(b.pump([&] { return !PacketsOf(b, "OnReceiveUserNetInfo").empty(); }, 3s));
        ASSERT_TRUE(a.pump([&] { return !PacketsOf(a, "OnReceiveUserNetInfo").empty(); }, 3s));
        EXPECT_EQ(PacketsOf(a, "OnReceiveUserNetInfo"), (std::vector<std::vector<uint8_t>>{Hex(c.toA)}));
        EXPECT_EQ(PacketsOf(b, "OnReceiveUserNetInfo"), (std::vector<std::vector<uint8_t>>{Hex(c.toB)}));
        // The other room's member hears of nobody; an unbound link's 1/18 goes nowhere.
        ASSERT_TRUE(server.withLink(3, [](CProtocolBase& l) { l.SendKeepAlive(); }));
        // The keep-alive acts as a marker: TCP keeps the order, so a record sent to this client
        // earlier would have arrived before it.
        ASSERT_TRUE(other.pump([&] { return !other.calls.empty(); }, 3s));
        EXPECT_TRUE(PacketsOf(other, "OnReceiveUserNetInfo").empty());
        // A short 1/18 changes nothing.
        ASSERT_TRUE(a.sendRaw(Hex("01 01 12 04 00 05 00 00 7F")));
        // Sent on the same connection behind the short packet, so once it is in the trace the
        // short one has been handled.
        a.SendKeepAlive();
        ASSERT_TRUE(server.waitForTrace(
            [](const std::vector<TraceEntry>& t) {
                return std::any_of(t.begin(), t.end(), [](const TraceEntry& e) {
                    return e.linkId == 1 && e.type == 1 && e.subType == 9;
                });
            },
            3s));
        // The same marker for b: a record caused by the short packet would reach b ahead of this
        // keep-alive.
        ASSERT_TRUE(server.withLink(2, [](CProtocolBase& l) { l.SendKeepAlive(); }));
        // Taking the count after the send loses nothing, as calls grows just while pump() runs on
        // this thread.
        const size_t before = b.calls.size();
        ASSERT_TRUE(b.pump([&] { return b.calls.size() > before; }, 3s));
        // One record is the one from before, so the short packet was not passed on.
        EXPECT_EQ(PacketsOf(b, "OnReceiveUserNetInfo").size(), 1u);
    }
}

// The direct-channel state and delay reports are kept in the trace as sent,
// over TCP and UDP.
TEST(VideoServer, DirectChannelReportsAreKeptInTheTrace)
{
    // The two reports have different lengths, 28 and 22 bytes, and no stage is added: the trace
    // alone has to keep them.
    const auto state = Hex("01 04 54 17 00 07 00 00 00 E9 03 00 00 D2 07 00 00 03 01 00 00 7F 34 12 28 00 00 00");
    const auto delay = Hex("01 04 56 11 00 07 00 00 00 E9 03 00 00 D2 07 00 00 00 2C 01 00 00");
    for (Transport t : {Transport::Tcp, Transport::Udp}) {
        SCOPED_TRACE(t == Transport::Tcp ? "tcp" : "udp");
        VideoServer server;
        ASSERT_TRUE(server.start());
        LoopbackClient c(t, t == Transport::Tcp ? server.tcpPort() : server.udpPort());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.sendRaw(state));
        ASSERT_TRUE(c.sendRaw(delay));
        const char* proto = t == Transport::Tcp ? "tcp" : "udp";
        // The delay report is sent last, so the test waits for its entry before it reads the
        // trace. Its length is the 5-byte header plus 17 bytes of payload.
        ASSERT_TRUE(TraceHas(server, std::string(proto) + "#1 4/86@0 len=22"));
        std::vector<std::vector<uint8_t>> kept;
        for (const auto& e : server.trace())
            if (e.kind == TraceEntry::Kind::Packet && e.type == 4) kept.push_back(e.bytes);
        // Compares whole packets and their order, so a changed, missing or doubled report fails
        // the test.
        EXPECT_EQ(kept, (std::vector<std::vector<uint8_t>>{state, delay}));
    }
}

}  // namespace
