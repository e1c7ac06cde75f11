// The handshake and relay stages against raw loopback sockets, byte for byte:
// every record here is written by hand from the layouts, so that a misreading
// the client and the server share still fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/relay_stage.h"
#include "tools/video_server/video_server.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using videoserver::HandshakeFault;
using videoserver::HandshakeOptions;
using videoserver::HandshakeStage;
using videoserver::RelayStage;
using videoserver::TraceEntry;
using videoserver::VideoServer;

// A blocking TCP connection to the loopback server that owns its descriptor. The constructor does
// not throw: a failed socket or connect shows up in ok().
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_ok = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool ok() const { return m_ok; }
    // True only when the whole buffer was taken. MSG_NOSIGNAL turns a write to a closed connection
    // into an error return, so the test fails instead of the process being ended by SIGPIPE.
    bool send(const Bytes& b) { return ::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    // Exactly n bytes, or what came within the time-out.
    Bytes recv(size_t n)
    {
        Bytes out;
        // TCP may hand over one record in several parts, hence the loop. It never asks for more
        // than is still wanted, so bytes of the next record stay in the socket for the next call.
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            // The 10 seconds apply to each wait, not to the whole call. A time-out, an error or a
            // closed connection returns a short result, which then fails the caller's comparison.
            if (poll(&p, 1, 10000) <= 0) break;
            uint8_t buf[256];
            ssize_t r = ::recv(m_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// 33 bytes, the header and its 28 of payload. Numbers are little-endian: the hello value at 5 is
// 0x00040001 and its check value at 13 is 0x5D3E7C18.
const Bytes kHello = {1, 1, 1, 28, 0, 0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0x18, 0x7C, 0x3E, 0x5D,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Challenge 0x2468ACE1, no error.
const Bytes kChallenge = {1, 1, 2, 14, 0, 0, 0, 0xE1, 0xAC, 0x68, 0x24, 0, 0, 0, 0, 0, 0, 0, 0};
// Its answer, worked out by hand: (0x2468ACE1 ^ 0x3C6EF372) rotated left by 11, plus 0x9E3779B9.
const Bytes kAnswer = {1, 1, 3, 4, 0, 0x79, 0x12, 0x34, 0xD1};

// The expected 31-byte result without a resume GUID. Only the low byte of the error is set, which
// is enough for the small codes used here.
Bytes Result(uint8_t error)
{
    Bytes r(31, 0);
    r[0] = 1, r[1] = 1, r[2] = 4, r[3] = 26, r[5] = error;
    return r;
}

// The server is declared last, so it is destroyed first, while the stages added to it are still
// held here. The relay's initializer has already run when the constructor body adds it.
struct Stages {
    explicit Stages(HandshakeOptions o = {}) : handshake(std::make_shared<HandshakeStage>(o))
    {
        server.addStage(handshake);
        server.addStage(relay);
    }
    std::shared_ptr<HandshakeStage> handshake;
    std::shared_ptr<RelayStage> relay = std::make_shared<RelayStage>();
    VideoServer server;
};

TEST(HandshakeStage, GoldenHandshake)
{
    Stages s;
    ASSERT_TRUE(s.server.start());
    RawClient c(s.server.tcpPort());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(kHello));
    EXPECT_EQ(c.recv(kChallenge.size()), kChallenge);
    ASSERT_TRUE(c.send(kAnswer));
    EXPECT_EQ(c.recv(31), Result(0));
    // Sender -1, version 6 and 1, build time 0x6553F100 (1700000000, the default option), four
    // zero bytes, then the 0x20 flags at 25.
    const Bytes version = {1, 1, 19, 24, 0, 0xFF, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 1, 0, 0, 0,
                           0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(c.recv(version.size()), version);
    // A link test is echoed as it came; a keep-alive is not answered.
    const Bytes test = {1, 1, 65, 12, 0, 0xE9, 0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x37, 0, 0, 0};
    // The keep-alive goes first on purpose: a reply to it would arrive ahead of the echo and break
    // the comparison below.
    ASSERT_TRUE(c.send({1, 1, 9, 0, 0}));
    ASSERT_TRUE(c.send(test));
    EXPECT_EQ(c.recv(test.size()), test);
    // The stage counts the echo after sending it but under the lock that echoes() takes, so the
    // count is already 1 here even though the client may see the echo earlier.
    EXPECT_EQ(s.handshake->echoes(s.server.links().at(0)), 1);
}

// Each case leaves the link unconnected. The first two end at the challenge, so their answer is
// empty and the second exchange is skipped; the other two get a clean challenge and are refused in
// the result.
TEST(HandshakeStage, RefusedRecords)
{
    struct Case {
        const char* name;
        HandshakeOptions options;
        Bytes hello;
        Bytes firstAnswer;
        Bytes answer;
        Bytes result;
    };
    Bytes badHello = kHello;
    // Changes the low byte of the check value from 0x18 to 0x19 while the hello value stays right,
    // so the refusal can only come from the check.
    badHello[13] ^= 1;
    Bytes challengeError = kChallenge;
    challengeError[5] = 12;
    HandshakeOptions resultError;
    resultError.fault = HandshakeFault::ResultError;
    resultError.errorCode = 9;
    HandshakeOptions chErr;
    chErr.fault = HandshakeFault::ChallengeError;
    chErr.errorCode = 12;
    Bytes badHelloChallenge = kChallenge;
    badHelloChallenge[5] = 1;
    const Case cases[] = {
        {"bad hello check", {}, badHello, badHelloChallenge, {}, {}},
        {"challenge error", chErr, kHello, challengeError, {}, {}},
        {"wrong answer", {}, kHello, kChallenge, {1, 1, 3, 4, 0, 0x78, 0x12, 0x34, 0xD1}, Result(2)},
        {"result error", resultError, kHello, kChallenge, kAnswer, Result(9)},
    };
    // A new server for each case keeps options and link states from carrying over.
    for (const Case& k : cases) {
        Stages s(k.options);
        ASSERT_TRUE(s.server.start());
        RawClient c(s.server.tcpPort());
        ASSERT_TRUE(c.send(k.hello)) << k.name;
        EXPECT_EQ(c.recv(k.firstAnswer.size()), k.firstAnswer) << k.name;
        if (!k.answer.empty()) {
            ASSERT_TRUE(c.send(k.answer)) << k.name;
            EXPECT_EQ(c.recv(k.result.size()), k.result) << k.name;
        }
        EXPECT_FALSE(s.handshake->connected(s.server.links().at(0))) << k.name;
    }
}

// Users 1001 and 2002 share room 7 and 3003 is alone in room 8. The packets carry a false or
// foreign source, so a stamped 1001 (bytes E9 03) proves that the server wrote it.
TEST(RelayStage, StampsTheSourceAndReachesOnlyTheTarget)
{
    Stages s;
    ASSERT_TRUE(s.server.start());
    RawClient a(s.server.tcpPort()), b(s.server.tcpPort()), other(s.server.tcpPort());
    // A connect can succeed before the server has registered the link, so the test waits for three
    // LinkOpened entries before it reads the link ids.
    ASSERT_TRUE(s.server.waitForTrace(
        [](const std::vector<TraceEntry>& t) {
            return std::count_if(t.begin(), t.end(),
                                 [](const TraceEntry& e) { return e.kind == TraceEntry::Kind::LinkOpened; }) == 3;
        },
        10s));
    auto ids = s.server.links();
    ASSERT_EQ(ids.size(), 3u);
    s.relay->bind(ids[0], 1001, 7);
    s.relay->bind(ids[1], 2002, 7);
    s.relay->bind(ids[2], 3003, 8);  // another room
    // 3/2 from "3003" to 2002: reaches B with source 1001.
    const Bytes buffer = {1, 3, 2, 12, 0, 0xBB, 0x0B, 0, 0, 0xD2, 0x07, 0, 0, 2, 0, 0xCA, 0xFE};
    ASSERT_TRUE(a.send(buffer));
    Bytes expect = buffer;
    expect[5] = 0xE9, expect[6] = 0x03;
    EXPECT_EQ(b.recv(expect.size()), expect);
    // 2/22 goes to the room: B gets it with the user stamped, the other room does not.
    const Bytes state = {1, 2, 22, 20, 0, 7, 0, 0, 0, 0x11, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(a.send(state));
    Bytes stamped = state;
    stamped[9] = 0xE9, stamped[10] = 0x03;
    EXPECT_EQ(b.recv(stamped.size()), stamped);
    // System command 14 is not relayed; command 9 is.
    const Bytes cmd14 = {1, 1, 69, 20, 0, 0xE9, 3, 0, 0, 0xD2, 7, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes cmd9 = cmd14;
    cmd9[13] = 9;
    // Command 14 goes first on the same link: had it been relayed, B would receive it before
    // command 9 and the comparison would fail, so no timed wait is needed.
    ASSERT_TRUE(a.send(cmd14));
    ASSERT_TRUE(a.send(cmd9));
    EXPECT_EQ(b.recv(cmd9.size()), cmd9);
    // The three are the buffer, the room state and command 9.
    EXPECT_EQ(s.relay->relayed(), 3);
}

}  // namespace
