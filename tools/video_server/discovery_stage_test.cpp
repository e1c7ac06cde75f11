/*
 * Checks the handshake packets byte by byte, then starts real peers and servers on separate
 * loopback addresses to see which ports and addresses they take. Ports are read back after
 * start(), so the tests depend on no fixed number.
 */
#include "tools/video_server/discovery_stage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tools/video_server/video_server.h"

namespace videoserver {
namespace {

TEST(DiscoveryStage, HandshakePacketsMatchHandWrittenBytes)
{
    // Values are little-endian. The length 0x0E is 14: a 2-byte error and three 4-byte values.
    EXPECT_EQ(BuildChallenge(0, 0x11223344, 3, 0x10),
              (std::vector<uint8_t>{0x01, 0x01, 0x02, 0x0E, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x03, 0x00, 0x00,
                                    0x00, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(BuildResult(224, std::nullopt, true),
              (std::vector<uint8_t>{0x01, 0x01, 0x04, 0x02, 0x00, 0xE0, 0x00}));
    GUID g{};
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<uint8_t> ok = BuildResult(0, g);
    // 31 is the 5-byte header plus 26 (0x1A): error 2, flags 4, another 4 bytes and the 16-byte
    // GUID.
    ASSERT_EQ(ok.size(), 31u);
    EXPECT_EQ(std::vector<uint8_t>(ok.begin(), ok.begin() + 15),
              (std::vector<uint8_t>{0x01, 0x01, 0x04, 0x1A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00}));
    // The GUID starts at 15 and Data4 lies 8 bytes into it, so its marked bytes fill 23 to 30.
    EXPECT_EQ(ok[23], 0xA0);
    EXPECT_EQ(ok[30], 0xA7);
}

TEST(DiscoveryStage, PeerOwnsItsAddressWithOnePortForBothTransports)
{
    DiscoveryConfig c;
    c.bindIp = 0x7F000002;
    DiscoveryPeer peer(c);
    ASSERT_TRUE(peer.start());
    EXPECT_EQ(peer.tcpPort(), peer.udpPort());
    EXPECT_EQ(ServerRecordJson(peer, 0x10, 5, 0xFFFFFFFF, "x"),
              "{\"SvrFlags\": 16, \"ServerId\": 5, \"SecureCode\": -1, \"AppFlags\": 0, \"ver\": {\"Main\": 5, \"Sub\": "
              "1, \"Develop\": 7}, \"InternetIPAddrList\": [\"127.0.0.2\"], \"InternetTCPPort\": " +
                  std::to_string(peer.tcpPort()) + ", \"InternetUDPPort\": " + std::to_string(peer.udpPort()) +
                  ", \"NatIpAddr\": \"x\"}");
    peer.stop();
    EXPECT_FALSE(peer.running());
}

bool CanConnect(uint32_t ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    // The kernel completes a connection to a listening socket by itself, so this succeeds before
    // the server accepts it.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

TEST(DiscoveryStage, VideoServerBindsTheAddressItIsGiven)
{
    Options o;
    o.bindAddress = 0x7F000003;
    VideoServer server(o);
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(CanConnect(0x7F000003, server.tcpPort()));
    // A server bound to all addresses would accept here too, so the refusal shows that bindAddress
    // was used.
    EXPECT_FALSE(CanConnect(0x7F000001, server.tcpPort()));
    server.stop();
}

}  // namespace
}  // namespace videoserver
