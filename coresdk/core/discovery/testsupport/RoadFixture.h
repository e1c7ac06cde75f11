// Test-only: the fixture of the discovery road tests: a recording owner, the
// pre-connection stage, the host that drives it, S5 peers started on demand
// and a fake clock for the retry time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coresdk/core/discovery/PreConnection.h"
#include "coresdk/core/discovery/testsupport/DiscoveryHost.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "tools/video_server/discovery_stage.h"

namespace disctest {

using videoserver::DiscoveryConfig;
using videoserver::DiscoveryEvent;
using videoserver::DiscoveryPeer;
using videoserver::DiscoveryRole;

constexpr uint32_t kLocal = 0x7F000001;
const GUID kAppGuid{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

inline std::atomic<int64_t>& FakeSeconds()
{
    static std::atomic<int64_t> seconds{100000};
    return seconds;
}
inline time_t FakeTime() { return static_cast<time_t>(FakeSeconds().load()); }
inline int FakeRand() { return 3; }  // retry after 5 + 3 seconds

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestClock::Install();
        FakeSeconds().store(100000);
        m_pre = std::make_unique<CPreConnection>();
        m_host = std::make_unique<DiscoveryHost>(*m_pre);
        m_pre->SetOwner(&owner);
        m_pre->SetNetService(&m_host->service());
        m_pre->SetAppGuid(kAppGuid);
        m_pre->SetLogFlags(7);
        m_pre->SetRetrySource(FakeTime, FakeRand);
        m_pre->InitConnectParam();
        ASSERT_TRUE(m_host->start());
    }
    void TearDown() override
    {
        m_pre->Release();
        m_host->stop();
        m_pre->Release();
        m_host.reset();
        m_pre.reset();
        m_peers.clear();
        TestClock::Uninstall();
    }

    CPreConnection& pre() { return *m_pre; }
    DiscoveryHost& host() { return *m_host; }

    DiscoveryPeer& Peer(DiscoveryConfig config)
    {
        m_peers.push_back(std::make_unique<DiscoveryPeer>(std::move(config)));
        EXPECT_TRUE(m_peers.back()->start());
        return *m_peers.back();
    }
    // A DNS role on 127.0.0.1 that lists the given servers.
    DiscoveryPeer& Dns(std::vector<std::string> servers = {}, std::function<void(DiscoveryConfig&)> edit = {})
    {
        DiscoveryConfig c;
        c.role = DiscoveryRole::Dns;
        c.servers = std::move(servers);
        c.expectedAppGuid = GuidToString(kAppGuid);
        if (edit) edit(c);
        return Peer(std::move(c));
    }
    // A trial responder (or balancer) on 127.0.0.<last>.
    DiscoveryPeer& Responder(uint32_t last, std::function<void(DiscoveryConfig&)> edit = {},
                             DiscoveryRole role = DiscoveryRole::Core)
    {
        DiscoveryConfig c;
        c.role = role;
        c.bindIp = 0x7F000000 | last;
        c.handshake.value4 = role == DiscoveryRole::Balancer ? 0x1000 : 0x10;
        c.keepAliveEvery = std::chrono::milliseconds(50);
        if (edit) edit(c);
        return Peer(std::move(c));
    }
    void Road(const DiscoveryPeer& dns)
    {
        pre().AddDNSServerAddr("127.0.0.1", dns.tcpPort());
        pre().StartConnect();
    }
    static size_t Hellos(const DiscoveryPeer& p) { return p.count(1, 1); }
    // Moves the clock forward in steps of at most 5 s, with a few timer steps
    // between them, so that the responders' keep-alives reach the client
    // before its 15 s idle close could end their links.
    void AdvanceInSteps(uint32_t ms)
    {
        while (ms > 0) {
            const uint32_t step = ms < 5000 ? ms : 5000;
            TestClock::Advance(step);
            ms -= step;
            const uint64_t s0 = m_host->timerSteps();
            WaitUntil([&] { return m_host->timerSteps() >= s0 + 3; });
        }
    }
    // A DNS role listing the given peers as servers of the given kinds.
    struct Listed {
        DiscoveryPeer* peer;
        uint32_t svrFlags;
        uint32_t serverId;
        uint32_t secureCode;
        std::string nat = "";
    };
    DiscoveryPeer& DnsListing(const std::vector<Listed>& listed, std::function<void(DiscoveryConfig&)> edit = {})
    {
        std::vector<std::string> servers;
        for (const Listed& l : listed)
            servers.push_back(videoserver::ServerRecordJson(*l.peer, l.svrFlags, l.serverId, l.secureCode, l.nat));
        return Dns(servers, std::move(edit));
    }

    RecordingOwner owner;

private:
    std::unique_ptr<CPreConnection> m_pre;
    std::unique_ptr<DiscoveryHost> m_host;
    std::vector<std::unique_ptr<DiscoveryPeer>> m_peers;
};

}  // namespace disctest
