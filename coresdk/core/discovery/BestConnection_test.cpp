/*
 * Checks how a server is picked by timing trial connections, at two levels. The first test drives
 * one CTrialConnect on a frozen clock with stub network and notify objects, and feeds it handmade
 * echoes. The RoadTest cases run the whole path on loopback: a listing peer hands out servers,
 * trials greet and probe them, and the owner gets a local choice, a balancer's answer or an error.
 * Scripted peers count what reached them, so a test waits for a count, may move the clock, then
 * checks the owner. Results pile up in the owner, so loops compare with a size taken beforehand.
 */
#include "coresdk/core/discovery/BestConnection.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <set>
#include <string>
#include <vector>

#include "coresdk/core/discovery/testsupport/RoadFixture.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace disctest {
namespace {

using videoserver::EchoFault;
using videoserver::Transport;

// Type flags given to the listing and compared with a result's flags. A result taken from a
// balancer's answer carries kLb, even when the address in it belongs to a core.
constexpr uint32_t kCore = 0x10, kLb = 0x1000;

// --- the probes of one trial, on a frozen clock ----------------------------

class NullService : public INetServiceInterface {
public:
    int CreateNetConnect(const GUID&, uint32_t, uint32_t, bool, uint32_t, uint32_t) override { return 0; }
    // Keeps a copy of the bytes, so the packets can be examined after the trial has finished with
    // its buffer.
    int SendNetBuf(const GUID&, const uint8_t* buf, uint32_t len, uint32_t, uint32_t) override
    {
        sent.emplace_back(buf, buf + len);
        return 0;
    }
    int CloseNetConnect(const GUID&) override { return 0; }
    std::vector<std::vector<uint8_t>> sent;
};

// Averages are kept as a list rather than as the last value, so a missing report and a repeated
// one both fail the comparison.
class RecordingNotify : public ITrialConnectNotify {
public:
    void OnTrialConnectSuccess(const GUID&, uint32_t, uint32_t) override { ++successes; }
    void OnTrialConnectFail(const GUID&, uint32_t, uint32_t error) override { failures.push_back(error); }
    void OnTrialConnectResult(const GUID&, uint32_t, uint32_t ms) override { averages.push_back(ms); }
    void OnLBServerResult(const GUID&, uint32_t, uint32_t, const SERVER_ADDR_STRUCT*) override {}
    int successes = 0;
    std::vector<uint32_t> failures;
    std::vector<uint32_t> averages;
};

struct EchoCase {
    const char* name;
    // (index, time stamp delta, key delta) of each echo, in arrival order.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> echoes;
    // Empty means that no average may be reported for these echoes.
    std::vector<uint32_t> averages;
};

// The average covers the echoes accepted by the time index 4 arrives. A gap before it shrinks the
// divisor, while a missing index 4 leaves the trial without an average.
TEST(TrialProbes, EchoesGiveTheAverageOfWhatCameBack)
{
    // With index 3 lost the sum is 10 + 20 + 30 + 41 = 101, and 101 / 4 is cut to 25. In the last
    // case the wrong key, index 5 and the second index 0 must all be ignored, leaving 150 / 5 =
    // 30; had the late 90 replaced the first 10, the result would be 46.
    const std::vector<EchoCase> cases = {
        {"five", {{0, 10, 0}, {1, 20, 0}, {2, 30, 0}, {3, 40, 0}, {4, 50, 0}}, {30}},
        {"index 3 lost", {{0, 10, 0}, {1, 20, 0}, {2, 30, 0}, {4, 41, 0}}, {25}},
        {"index 4 lost", {{0, 10, 0}, {1, 20, 0}, {2, 30, 0}, {3, 40, 0}}, {}},
        {"wrong key, index 5, duplicate",
         {{0, 10, 0}, {1, 20, 1}, {5, 20, 0}, {0, 90, 0}, {1, 20, 0}, {2, 30, 0}, {3, 40, 0}, {4, 50, 0}},
         {30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock::Install();
        TestClock::Freeze(5000);
        NullService service;
        RecordingNotify notify;
        sp<CTrialConnect> trial = new CTrialConnect(&service, &notify, TRIAL_MODE_NO_UDP_CORE);
        trial->Connect(9, kCore, NewGuid(), 77, 0x7F000002, 4000, 0);
        const uint32_t key = trial->GetTrialKey();
        // The key is address plus port plus the tick count, here the frozen 5000. Freezing the
        // clock before Connect is what makes it predictable.
        EXPECT_EQ(key, 0x7F000002u + 4000u + 5000u);
        trial->SendProbe();
        // Five timer calls, 60 ms apart, follow the explicit SendProbe, yet only five packets may
        // exist afterwards: probing has to stop after index 4.
        for (uint32_t t = 5060; t <= 5300; t += 60) {
            TestClock::Freeze(t);
            trial->OnTimer();
        }
        ASSERT_EQ(service.sent.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            const auto& p = service.sent[i];
            // Offsets in the packed header: command at 7, then four 32-bit parameters at 9, 13, 17
            // and 21. They hold the probe index, the time stamp (not checked here), the key and
            // the first argument of Connect.
            EXPECT_EQ(ReadU16(p.data() + 7), TRIAL_CMD_PROBE);
            EXPECT_EQ(ReadU32(p.data() + 9), i);
            EXPECT_EQ(ReadU32(p.data() + 17), key);
            EXPECT_EQ(ReadU32(p.data() + 21), 9u);
        }
        const uint32_t now = 9000;
        TestClock::Freeze(now);
        for (const auto& [index, delta, keyDelta] : c.echoes) {
            // Stamping the echo with now - delta makes its round trip exactly delta ms, because
            // the clock stands still at now.
            auto echo = BuildUserMessagePack(TRIAL_CMD_ECHO, index, now - delta, key + keyDelta, 0, nullptr, 0);
            trial->OnReceiveData(echo.data(), static_cast<uint32_t>(echo.size()), 0x7F000002, 4000, 0, 0);
        }
        // The second call would expose a trial that reports its average again on a later timer
        // step.
        trial->OnTimer();
        trial->OnTimer();
        EXPECT_EQ(notify.averages, c.averages);
        // Drops the test's reference while the stubs and the test clock it was using are still in
        // place.
        trial = nullptr;
        TestClock::Uninstall();
    }
}

// --- the search through the test server ------------------------------------

// Waits for one result and then a little longer to see that no second comes.
#define EXPECT_ONE_RESULT()                                                 \
    do {                                                                    \
        ASSERT_TRUE(owner.waitFor(1, 30000ms));                             \
        const uint64_t s0 = host().timerSteps();                            \
        ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 4; })); \
        EXPECT_EQ(owner.results().size(), 1u);                              \
    } while (0)

// Trials that only time out, and a balancer answer awaited for long: the
// test moves the clock past the trials' time-out in one step, so that every
// result finishes in the same pass (a balancer never holds the decision up).
// One step of the clock must stay below the network centre's 15 s idle close of
// TCP links.
constexpr uint32_t kLongTrial = 12000;
// The balancer limit must exceed the trial limit: after a jump of 12001 ms the trials have
// expired, but the 20000 ms allowed for the answer have not.
void LongTrials(DiscoveryConfig& c)
{
    c.linkTestTimeout = kLongTrial;
    c.lbTimeout = 20000;
}

// Call this only with peers that give no average, otherwise a core may be chosen before the jump.
// Waiting for probes first makes sure that the trials are past their hello when the clock moves.
void AllTrialsTimeOut(const std::vector<const DiscoveryPeer*>& cores, const DiscoveryPeer& lb)
{
    for (const DiscoveryPeer* p : cores)
        ASSERT_TRUE(WaitUntil([&] { return p->count(1, 22, 1020) >= 2; }, 30000ms));
    ASSERT_TRUE(WaitUntil([&] { return lb.count(1, 22, 1020) >= 1; }, 30000ms));
    TestClock::Advance(kLongTrial + 1);  // one step: every result in the same pass
}

// Expects TCP and the peer's TCP port whatever the trial timings were. The secure code must be the
// one listed for this very peer.
void ExpectChosen(const Result& r, const DiscoveryPeer& p, uint32_t flags, uint32_t secureCode)
{
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.flags, flags);
    EXPECT_EQ(r.ip, p.ip());
    EXPECT_EQ(r.port, p.tcpPort());
    EXPECT_EQ(r.tcp, 1u);
    EXPECT_EQ(r.extra, secureCode);
}

// Each peer accepts its own code, 1002 or 1003, so a hello that carried the other server's code
// would show up in the events. Only the 150 ms echo delay separates the two cores.
TEST_F(RoadTest, FasterCoreWinsOverTcpAndEveryHelloCarriesItsSecureCode)
{
    auto& slow = Responder(2, [](DiscoveryConfig& c) {
        c.tcpEchoDelay = 150ms;
        c.udpEchoDelay = 150ms;
        c.handshake.expectedValue2 = 1002;
    });
    auto& fast = Responder(3, [](DiscoveryConfig& c) { c.handshake.expectedValue2 = 1003; });
    auto& dns = DnsListing({{&slow, kCore, 2, 1002}, {&fast, kCore, 3, 1003}},
                           [](DiscoveryConfig& c) { c.linkTestTimeout = 5000; });
    Road(dns);
    EXPECT_ONE_RESULT();
    ExpectChosen(owner.results()[0], fast, kCore, 1003);
    for (const auto* p : {&slow, &fast}) {
        for (const auto& e : p->events()) {
            if (e.type == 1 && e.subType == 1) {
                EXPECT_EQ(e.value2, p == &slow ? 1002u : 1003u);
            }
        }
        EXPECT_EQ(Hellos(*p), 2u);  // one TCP and one UDP trial
    }
    EXPECT_EQ(pre().GetChosenServerInfo().ServerId, 3u);
    EXPECT_EQ(pre().GetChosenServerInfo().SecureCode, 1003u);
    // The stage is gone after the next step, and every trial socket closed.
    EXPECT_TRUE(WaitUntil([&] { return !pre().HasBestConnection() && pre().GetConnectCount() == 0; }));
    // After a successful choice no retry may be pending; -1 stands for none.
    EXPECT_EQ(pre().GetRetryTime(), -1);
}

// Only the TCP echo is delayed, so UDP measures better. ExpectChosen still demands tcp == 1, which
// shows that speed does not decide between the transports of a core.
TEST_F(RoadTest, CoreServerIsTakenOverTcpEvenWhenUdpIsFaster)
{
    auto& core = Responder(2, [](DiscoveryConfig& c) { c.tcpEchoDelay = 40ms; });
    auto& dns = DnsListing({{&core, kCore, 2, 55}}, [](DiscoveryConfig& c) { c.linkTestTimeout = 5000; });
    Road(dns);
    EXPECT_ONE_RESULT();
    ExpectChosen(owner.results()[0], core, kCore, 55);
}

// A core whose trials connected but gave no average is still usable. It is chosen once the trial
// limit has passed, whereas averaged trials decide at once.
TEST_F(RoadTest, EchoFaultsStillChooseTheCore)
{
    struct Case {
        const char* name;
        EchoFault fault;
        bool averaged;  // a result before the trials' time-out
    };
    const std::vector<Case> cases = {
        {"index 3 lost", EchoFault::LoseIndex3, true},
        {"duplicate", EchoFault::Duplicate, true},
        {"index 4 lost", EchoFault::LoseIndex4, false},
        {"key + 1", EchoFault::KeyPlusOne, false},
        {"index 5", EchoFault::Index5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the previous case's search, as all cases share one fixture and one owner.
        pre().Release();
        auto& core = Responder(2, [&](DiscoveryConfig& d) { d.echoFault = c.fault; });
        auto& dns = DnsListing({{&core, kCore, 2, 66}}, [](DiscoveryConfig& d) { d.linkTestTimeout = 30000; });
        const size_t before = owner.results().size();
        Road(dns);
        if (c.averaged) {
            ASSERT_TRUE(owner.waitFor(before + 1));
        } else {
            // Never averaged: both trials send all five probes and wait.
            ASSERT_TRUE(core.waitFor([](const std::vector<DiscoveryEvent>& ev) {
                // Ten is two trials, TCP and UDP, times five probes. Reaching it proves that
                // nothing more will be sent and that only the time limit is left to end the
                // trials.
                size_t n = 0;
                for (const auto& e : ev) n += e.command == 1020;
                return n >= 10;
            }, 20000ms)) << "probes " << core.count(1, 22, 1020) << " hellos " << Hellos(core) << " answers "
                             << core.count(1, 3) << " dns requests " << dns.count(1, 22, 1010) << " results "
                             << owner.results().size() << " best " << pre().HasBestConnection();
            // A few timer steps without a result rule out a decision that was merely slow to
            // arrive.
            const uint64_t s0 = host().timerSteps();
            ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 5; }));
            EXPECT_EQ(owner.results().size(), before);
            TestClock::Advance(30001);
            ASSERT_TRUE(owner.waitFor(before + 1));
        }
        ExpectChosen(owner.results().back(), core, kCore, 66);
    }
}

// Tells two failures apart: 100 when no trial works at all, and 23 when trials work but none gives
// a core reachable over TCP.
TEST_F(RoadTest, NoUsableTrial)
{
    struct Case {
        const char* name;
        std::function<void(DiscoveryConfig&)> script;
        int32_t expected;
    };
    // An echo from another socket does not count as an answer, so with TCP refused that case ends
    // in 100 like a full refusal. The same UDP peer answering from its own socket gives 23.
    const std::vector<Case> cases = {
        {"every trial refused",
         [](DiscoveryConfig& c) {
             c.tcp = false;
             c.udp = false;
         },
         100},
        {"challenge error on every trial", [](DiscoveryConfig& c) { c.handshake.challengeError = 9; }, 100},
        {"UDP echoes from another socket, TCP refused",
         [](DiscoveryConfig& c) {
             c.tcp = false;
             c.replyFromOtherSocket = true;
         },
         100},
        {"only UDP answers", [](DiscoveryConfig& c) { c.tcp = false; }, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pre().Release();
        auto& core = Responder(2, c.script);
        auto& dns = DnsListing({{&core, kCore, 2, 1}});
        const size_t before = owner.results().size();
        Road(dns);
        ASSERT_TRUE(owner.waitFor(before + 1, 30000ms));
        EXPECT_EQ(owner.results().back().error, c.expected);
    }
}

// After error 23 the passing of time must not start a new search, although a retry time is set.
// Only the owner's AddDNSServerAddr call does.
TEST_F(RoadTest, NoUsableCoreWaitsForTheOwnerToResetTheList)
{
    auto& core = Responder(2, [](DiscoveryConfig& c) { c.tcp = false; });
    auto& dns = DnsListing({{&core, kCore, 2, 1}});
    Road(dns);
    ASSERT_TRUE(owner.waitFor(1, 30000ms));
    EXPECT_EQ(owner.results()[0].error, 23);
    EXPECT_NE(pre().GetRetryTime(), -1);
    // Taken before the clock moves, so any further hello to the listing peer reveals a new search.
    const size_t hellos = Hellos(dns);
    FakeSeconds().fetch_add(60);
    const uint64_t s0 = host().timerSteps();
    ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 5; }));
    EXPECT_EQ(Hellos(dns), hellos);
    EXPECT_EQ(owner.results().size(), 1u);
    pre().AddDNSServerAddr("", 0);
    ASSERT_TRUE(WaitUntil([&] { return Hellos(dns) > hellos; }));
    ASSERT_TRUE(owner.waitFor(2, 30000ms));
    EXPECT_EQ(owner.results()[1].error, 23);
}

// Silent echoes keep both trials open, which leaves the time limit as the only thing that can end
// them.
TEST_F(RoadTest, MissingLinkTestTimeMeansTenSecondsAndASecondListEndIsIgnored)
{
    auto& core = Responder(2, [](DiscoveryConfig& c) { c.echoFault = EchoFault::Silent; });
    auto& dns = DnsListing({{&core, kCore, 2, 8}}, [](DiscoveryConfig& c) {
        // The link test time is left out on purpose. It is then read as 0, and the result after a
        // jump of 10001 ms shows that 0 is treated as ten seconds and not as an immediate
        // time-out.
        c.connectParamJson = "{\"LBServerTimeOutTime\": 1000}";
        c.listEndCount = 2;
    });
    Road(dns);
    ASSERT_TRUE(WaitUntil([&] { return core.count(1, 22, 1020) >= 10; }));
    ASSERT_TRUE(WaitUntil([&] { return dns.count(1, 22, 1010) >= 2; }));
    EXPECT_EQ(pre().GetConnectParam().LinkTestTimeOutTime, 0);
    // The second 1013 went out 300 ms after the first.
    const uint64_t s0 = host().timerSteps();
    // During these steps the repeated list end must neither force a decision nor start fresh
    // trials, hence no result and still two hellos.
    ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 8; }));
    EXPECT_TRUE(owner.results().empty());
    EXPECT_EQ(Hellos(core), 2u);
    TestClock::Advance(10001);
    EXPECT_ONE_RESULT();
    ExpectChosen(owner.results()[0], core, kCore, 8);
    EXPECT_EQ(Hellos(core), 2u);
}

// The cores stay silent, so nothing is decided locally before the balancer is asked. The result
// then takes its address, port and code from the balancer's JSON: port 8906, not the port c3
// listens on.
TEST_F(RoadTest, BalancerGetsOneReportAndItsAnswerIsTheResult)
{
    auto& c2 = Responder(2, [](DiscoveryConfig& c) { c.echoFault = EchoFault::Silent; });
    auto& c3 = Responder(3, [](DiscoveryConfig& c) { c.echoFault = EchoFault::Silent; });
    auto& lb = Responder(4, {}, DiscoveryRole::Balancer);
    lb.update([&](DiscoveryConfig& c) {
        c.lbJson = "{\"IpAddr\": " + std::to_string(static_cast<int32_t>(c3.ip())) +
                   ", \"Port\": 8906, \"TCP\": 1, \"SecureCode\": 303, \"ServerId\": 3}";
    });
    auto& dns = DnsListing({{&c2, kCore, 2, 202}, {&c3, kCore, 3, 303}, {&lb, kLb, 4, 404}}, LongTrials);
    Road(dns);
    AllTrialsTimeOut({&c2, &c3}, lb);
    EXPECT_ONE_RESULT();
    const Result r = owner.results()[0];
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.flags, kLb);
    EXPECT_EQ(r.ip, c3.ip());
    EXPECT_EQ(r.port, 8906u);
    EXPECT_EQ(r.tcp, 1u);
    EXPECT_EQ(r.extra, 303u);
    EXPECT_EQ(pre().GetChosenServerInfo().ServerId, 3u);
    // One report: 1030, a 1031 per result (four trials, none measured), 1032.
    EXPECT_EQ(lb.count(1, 22, 1030), 1u);
    EXPECT_EQ(lb.count(1, 22, 1032), 1u);
    std::vector<DiscoveryEvent> items;
    for (const auto& e : lb.events())
        if (e.command == 1031) items.push_back(e);
    ASSERT_EQ(items.size(), 2u);  // the best result of each core
    for (const auto& e : items) {
        EXPECT_EQ(e.p[0], 4u);
        Json::Value v;
        Json::Reader reader;
        ASSERT_TRUE(reader.parse(e.data, v));
        // The report names the port dwPort, while the balancer's answer names it Port. The two
        // forms are not interchangeable, as the "port 0" case of the next test shows.
        EXPECT_TRUE(v.isMember("dwPort"));
        EXPECT_FALSE(v.isMember("Port"));
        // The value -1 marks a server whose trial was never averaged.
        EXPECT_EQ(v["AvgConnectTime"].asInt(), -1);
        EXPECT_EQ(v["TCP"].asInt(), 1);
    }
    EXPECT_EQ(lb.count(1, 22, 1021), 0u);
}

// An error code from the balancer is passed on as it is. An answer that cannot be parsed counts as
// none, so the search waits for its limit and ends in 118.
TEST_F(RoadTest, BalancerAnswerFaults)
{
    struct Case {
        const char* name;
        std::function<void(DiscoveryConfig&)> script;
        int32_t expected;
        bool advance;  // the stage's time limit has to pass (118)
    };
    // 2130706435 is 0x7F000003, that is 127.0.0.3.
    const std::string good = "{\"IpAddr\": 2130706435, \"Port\": 8906, \"TCP\": 1}";
    const std::vector<Case> cases = {
        {"code 230", [](DiscoveryConfig& c) { c.lbCode = 230; c.lbJson = "{}"; }, 230, false},
        {"data x", [](DiscoveryConfig& c) { c.lbJson = "x"; }, 118, true},
        {"silence", [](DiscoveryConfig& c) { c.lbAnswer = false; }, 118, true},
        {"port 0", [](DiscoveryConfig& c) { c.lbJson = "{\"IpAddr\": 2130706435, \"dwPort\": 8906}"; }, 23, false},
        {"two answers",
         [&](DiscoveryConfig& c) {
             c.lbJson = good;
             c.lbAnswerCount = 2;
         },
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pre().Release();
        auto& core = Responder(2, [](DiscoveryConfig& d) { d.echoFault = EchoFault::Silent; });
        auto& lb = Responder(4, c.script, DiscoveryRole::Balancer);
        auto& dns = DnsListing({{&core, kCore, 2, 1}, {&lb, kLb, 4, 2}}, LongTrials);
        const size_t before = owner.results().size();
        Road(dns);
        AllTrialsTimeOut({&core}, lb);
        ASSERT_TRUE(WaitUntil([&] { return lb.count(1, 22, 1032) == 1; }, 30000ms))
            << "hellos " << Hellos(lb) << " probes " << lb.count(1, 22, 1020) << " reports " << lb.count(1, 22, 1030)
            << " core hellos " << Hellos(core) << " results " << owner.results().size() << " best "
            << pre().HasBestConnection();
        if (c.advance) {
            const uint64_t s0 = host().timerSteps();
            ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 3; }));
            EXPECT_EQ(owner.results().size(), before);
            // Goes in steps because a single jump of 20000 ms would exceed the 15 s after which
            // idle TCP links are closed.
            AdvanceInSteps(20000);
        }
        ASSERT_TRUE(owner.waitFor(before + 1, 30000ms));
        // Extra steps give the second of two answers time to arrive; it must not produce another
        // result.
        const uint64_t s0 = host().timerSteps();
        ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= s0 + 4; }));
        EXPECT_EQ(owner.results().size(), before + 1);
        EXPECT_EQ(owner.results().back().error, c.expected);
        EXPECT_EQ(lb.count(1, 22, 1030), 1u);
    }
}

// An averaged core wins without any report to the balancer. A balancer with no core beside it has
// nothing to offer, so the search ends in 100.
TEST_F(RoadTest, BalancerBesideAnEchoingCoreAndAloneInTheList)
{
    auto& core = Responder(2);
    auto& lb = Responder(4, [](DiscoveryConfig& c) { c.lbJson = "{\"IpAddr\": 1, \"Port\": 1}"; },
                         DiscoveryRole::Balancer);
    auto& dns = DnsListing({{&core, kCore, 2, 12}, {&lb, kLb, 4, 14}},
                           [](DiscoveryConfig& c) { c.linkTestTimeout = 30000; });
    Road(dns);
    EXPECT_ONE_RESULT();
    // The core decided before the balancer's trial finished: a local choice.
    ExpectChosen(owner.results()[0], core, kCore, 12);
    EXPECT_EQ(lb.count(1, 22, 1030), 0u);

    pre().Release();
    auto& alone = Responder(5, {}, DiscoveryRole::Balancer);
    auto& dns2 = DnsListing({{&alone, kLb, 5, 15}});
    const size_t before = owner.results().size();
    pre().AddDNSServerAddr("127.0.0.1", dns2.tcpPort());
    ASSERT_TRUE(owner.waitFor(before + 1));
    EXPECT_EQ(owner.results().back().error, 100);
}

// The listing's NAT address is unparsable text. The core must still be found through its ordinary
// address.
TEST_F(RoadTest, BadNatTextIsNeverDialled)
{
    auto& core = Responder(2);
    auto& dns = DnsListing({{&core, kCore, 2, 21, "x"}}, [](DiscoveryConfig& c) { c.linkTestTimeout = 5000; });
    Road(dns);
    EXPECT_ONE_RESULT();
    ExpectChosen(owner.results()[0], core, kCore, 21);
    for (const auto& d : host().service().dials()) {
        // 0xFFFFFFFF is what inet_addr returns for text it cannot parse, and dialling it would
        // mean broadcasting. The top byte 127 confirms that every dial stayed on loopback.
        EXPECT_NE(d.ip, 0xFFFFFFFFu);
        EXPECT_EQ(d.ip >> 24, 127u);
    }
}

TEST_F(RoadTest, TheRoadOnLoopback)
{
    // The host gives the stage 127.0.0.1 and the DNS role's port; the role
    // lists cores on 127.0.0.2 and 127.0.0.3; the faster one's TCP address
    // comes back once.
    auto& a = Responder(2, [](DiscoveryConfig& c) {
        c.tcpEchoDelay = 120ms;
        c.udpEchoDelay = 120ms;
    });
    auto& b = Responder(3);
    auto& dns = DnsListing({{&a, kCore, 2, 2}, {&b, kCore, 3, 3}}, [](DiscoveryConfig& c) { c.linkTestTimeout = 5000; });
    Road(dns);
    EXPECT_ONE_RESULT();
    ExpectChosen(owner.results()[0], b, kCore, 3);
    // The search object is removed after the result has been delivered, so its absence has to be
    // waited for.
    EXPECT_TRUE(WaitUntil([&] { return !pre().HasBestConnection(); }));
}

}  // namespace
}  // namespace disctest
