/*
 * Drives the cluster endpoint without any server link, first with empty tables and then with one
 * record added through the test seam. Events, timer and release are called directly, while
 * server-list messages are built as real packs and go in through the receive entry, so the
 * protocol base parses them before the record changes. What the endpoint sends is caught by a hook
 * that stores the bytes.
 */
#include "coresdk/core/discovery/ClusterServerConnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/discovery/testsupport/DiscoveryHost.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

TEST(ClusterServerConnect, EmptyTablesAndNoHook)
{
    CClusterServerConnect cluster;
    EXPECT_EQ(cluster.Init(), 0);
    cluster.OnTimer();
    const GUID g = NewGuid();
    // These bytes serve twice: as received data that no link takes, and below as the exact pack
    // that SendKeepAlive must hand to the hook.
    const uint8_t bytes[] = {1, 1, 9, 0, 0};
    EXPECT_EQ(cluster.OnNetConnectResult(g, 0), 0);
    EXPECT_EQ(cluster.OnNetLinkClose(g, 5), 0);
    EXPECT_EQ(cluster.OnNetReceiveData(g, bytes, sizeof(bytes), 0x7F000001, 1), 0);
    EXPECT_EQ(cluster.GetServerListRecord(1), nullptr);
    EXPECT_EQ(cluster.SendKeepAlive(), -1);  // no hook: nowhere to send
    std::vector<std::vector<uint8_t>> sent;
    cluster.SetSendHook([&](const uint8_t* p, uint32_t n) {
        sent.emplace_back(p, p + n);
        return static_cast<int>(n);
    });
    // The hook returns the byte count 5, yet SendKeepAlive answers 0 for success.
    EXPECT_EQ(cluster.SendKeepAlive(), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::vector<uint8_t>(bytes, bytes + 5));
    cluster.Release();
    EXPECT_EQ(cluster.GetLinkCount(), 0u);
    EXPECT_EQ(cluster.GetRecordCount(), 0u);
}

void Feed(CClusterServerConnect& cluster, uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3,
          const std::string& data = "")
{
    auto pack = BuildUserMessagePack(command, p1, p2, p3, 0, reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint32_t>(data.size()));
    cluster.OnReceiveData(pack.data(), static_cast<uint32_t>(pack.size()), 0x7F000001, 8906, 0, 0);
}

TEST(ClusterServerConnect, ServerListMessagesFillARecord)
{
    disctest::TestClock::Install();
    // A frozen clock lets the error tick be compared with an exact value at the end.
    disctest::TestClock::Freeze(4242);
    CClusterServerConnect cluster;
    cluster.SetCurrentServer(0x10, 0x0A000009, 8906, 77, 1, SERVER_INFO_STRUCT{}, CONNECT_PARAM_STRUCT{});
    sp<CServerListRecord> record = cluster.AddServerListRecord(7);
    EXPECT_EQ(cluster.GetServerListRecord(7), record);

    // Sent before the start message, so server 1 must be gone once 1011 has emptied the list.
    Feed(cluster, 1012, 4, 7, 0, R"({"SvrFlags": 16, "ServerId": 1, "NatIpAddr": "1.2.3.4"})");
    Feed(cluster, 1011, 4, 7, 0);  // start: the list empties
    EXPECT_TRUE(record->GetServers().empty());
    Feed(cluster, 1012, 4, 7, 0, R"({"SvrFlags": 16, "ServerId": 2, "NatIpAddr": "1.2.3.4"})");
    Feed(cluster, 1012, 4, 7, 0, R"({"SvrFlags": 8, "ServerId": 3, "NatIpAddr": "1.2.3.4"})");
    Feed(cluster, 1012, 4, 7, 0, "[]");         // does not read: dropped
    Feed(cluster, 1012, 4, 8, 0, R"({"ServerId": 9})");  // no such record
    Feed(cluster, 1012, 2, 7, 0, R"({"ServerId": 9})");  // another p1
    EXPECT_FALSE(record->IsComplete());
    Feed(cluster, 1013, 4, 7, 0);
    EXPECT_TRUE(record->IsComplete());
    const auto servers = record->GetServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers.front().ServerId, 2u);
    EXPECT_EQ(servers.front().NatIpAddr, 0x0A000009u);  // a core takes the current server's address
    EXPECT_EQ(servers.back().NatIpAddr, 0x01020304u);
    EXPECT_EQ(record->GetErrorCode(), 0u);

    // A start message whose third value is not zero carries an error code. The two servers stored
    // above go as well.
    Feed(cluster, 1011, 4, 7, 231);
    EXPECT_EQ(record->GetErrorCode(), 231u);
    EXPECT_EQ(record->GetErrorTick(), 4242u);
    EXPECT_TRUE(record->GetServers().empty());
    cluster.Release();
    EXPECT_EQ(cluster.GetServerListRecord(7), nullptr);
    disctest::TestClock::Uninstall();
}

}  // namespace
