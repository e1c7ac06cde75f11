// Releasing the pre-connection stage while trials run and events flow: no
// owner call afterwards, every socket of the stage closed, no thread left.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/discovery/PreConnection.h"
#include "coresdk/core/discovery/testsupport/RoadFixture.h"

namespace disctest {
namespace {

using videoserver::EchoFault;

bool& Jumped()
{
    static bool jumped = false;
    return jumped;
}

size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

TEST_F(RoadTest, ReleaseMidTrialLeavesNothingRunning)
{
    struct Case {
        const char* name;
        // What has to have happened at the peers before the release.
        std::function<bool(const DiscoveryPeer& core, const DiscoveryPeer& lb)> moment;
    };
    const std::vector<Case> cases = {
        {"trials opening", [](const DiscoveryPeer& core, const DiscoveryPeer&) { return Hellos(core) >= 1; }},
        {"probes flowing",
         [](const DiscoveryPeer& core, const DiscoveryPeer&) { return core.count(1, 22, 1020) >= 4; }},
        {"waiting for the balancer",
         [](const DiscoveryPeer&, const DiscoveryPeer& lb) {
             // Every trial times out in one pass; the report follows.
             if (lb.count(1, 22, 1020) >= 1 && lb.count(1, 22, 1032) == 0 && !Jumped()) {
                 Jumped() = true;
                 TestClock::Advance(12001);  // below the 15 s idle close of TCP links
             }
             return lb.count(1, 22, 1032) >= 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pre().Release();
        auto& core = Responder(2, [](DiscoveryConfig& d) {
            d.tcpEchoDelay = 30ms;
            d.udpEchoDelay = 30ms;
            d.echoFault = EchoFault::LoseIndex4;  // never averaged: the trials stay open
        });
        auto& lb = Responder(4, [](DiscoveryConfig& d) { d.lbAnswer = false; }, DiscoveryRole::Balancer);
        auto& dns = DnsListing({{&core, 0x10, 2, 1}, {&lb, 0x1000, 4, 2}},
                               [](DiscoveryConfig& d) {
                                   d.linkTestTimeout = 12000;
                                   d.lbTimeout = 30000;
                               });
        Jumped() = false;
        ASSERT_TRUE(WaitUntil([&] { return host().centre().GetSocketCount() <= 2; }));
        const int sockets = host().centre().GetSocketCount();
        const size_t threads = ThreadCount();
        const size_t before = owner.results().size();
        Road(dns);
        ASSERT_TRUE(WaitUntil([&] { return c.moment(core, lb); }, 30000ms));
        EXPECT_TRUE(pre().HasBestConnection());
        EXPECT_EQ(ThreadCount(), threads + 2);  // the trial thread and the stage's engine
        pre().Release();
        const size_t after = owner.results().size();
        EXPECT_FALSE(pre().HasBestConnection());
        EXPECT_EQ(pre().GetConnectCount(), 0u);
        EXPECT_EQ(ThreadCount(), threads);
        // Events still arrive for the closed sockets; nothing comes of them.
        TestClock::Advance(70000);
        const uint64_t s0 = host().timerSteps();
        ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 5; }));
        EXPECT_EQ(owner.results().size(), after);
        EXPECT_EQ(after, before);  // the balancer never answers: no result before the release
        EXPECT_TRUE(WaitUntil([&] { return host().centre().GetSocketCount() == sockets; }));
    }
}

TEST_F(RoadTest, ReleaseFromAnotherThreadWhileTheOwnerIsCalled)
{
    // The owner's call and a release race; the release waits for the call
    // and nothing is reported after it returns.
    auto& core = Responder(2);
    auto& dns = DnsListing({{&core, 0x10, 2, 1}}, [](DiscoveryConfig& d) { d.linkTestTimeout = 5000; });
    std::atomic<bool> inCall{false};
    std::atomic<bool> released{false};
    std::atomic<int> callsAfterRelease{0};
    owner.onResult = [&] {
        if (released.load()) ++callsAfterRelease;
        inCall.store(true);
        std::this_thread::sleep_for(50ms);
    };
    Road(dns);
    ASSERT_TRUE(WaitUntil([&] { return inCall.load(); }, 30000ms));
    pre().Release();
    released.store(true);
    ASSERT_TRUE(owner.waitFor(1));
    const uint64_t s0 = host().timerSteps();
    ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 5; }));
    EXPECT_EQ(callsAfterRelease.load(), 0);
    EXPECT_EQ(owner.results().size(), 1u);
}

}  // namespace
}  // namespace disctest
