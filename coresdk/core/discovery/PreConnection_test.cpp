/*
 * Runs the pre-connection stage against scripted DNS peers on the loopback network, then one DNS
 * connection on its own. The RoadTest cases script a peer, start a road, and wait on the owner's
 * recorded results, with the tick clock (address time-outs) and the seconds clock (retries) moved
 * by hand. A case that loops calls Release first and counts results from a saved size, because the
 * stage and the owner live through the whole test. To show that nothing happens, a test lets
 * several timer steps pass before it looks. The last two tests need no stage or timer: they push
 * packets straight into a connection and read what its network and owner doubles recorded.
 */
#include "coresdk/core/discovery/PreConnection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coresdk/core/discovery/testsupport/RoadFixture.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace disctest {
namespace {

using videoserver::DiscoveryHandshake;

// --- the address list ------------------------------------------------------

TEST_F(RoadTest, SameHostInOtherCaseResetsAndAnotherPortAdds)
{
    // With the timer stopped no step of the stage runs between the adds, so the counts below come
    // from AddDNSServerAddr alone.
    host().setTimerOn(false);
    pre().AddDNSServerAddr("Dns.Example.Test", 8912);
    // The lookup ignores the case of the host but takes the port as part of the key, so this call
    // finds the first entry and the next one does not.
    pre().AddDNSServerAddr("dns.example.test", 8912);
    EXPECT_EQ(pre().GetAddrCount(), 1u);
    pre().AddDNSServerAddr("dns.example.test", 8913);
    EXPECT_EQ(pre().GetAddrCount(), 2u);
    pre().AddDNSServerAddr("", 0);  // resets, adds nothing
    EXPECT_EQ(pre().GetAddrCount(), 2u);
}

TEST_F(RoadTest, InsertionByTickAndFourAtOnceSeenAsHelloOrder)
{
    host().setTimerOn(false);
    std::vector<DiscoveryPeer*> roles;
    // A silent role never completes a handshake, so its address holds a place in progress until
    // its time runs out. Each has its own port, which later identifies it in the list.
    for (int i = 0; i < 6; ++i)
        roles.push_back(&Dns({}, [](DiscoveryConfig& c) { c.handshake.mode = DiscoveryHandshake::Mode::Silent; }));
    // With c addresses listed, tick c - 1 appends (only the second goes first).
    for (int i = 0; i < 5; ++i) {
        // The first tick, 7, meets an empty list and does not matter. Role 1 comes at tick 0 with
        // one address listed and goes before role 0; roles 2, 3 and 4 come at ticks 1, 2 and 3 and
        // are appended, giving 1, 0, 2, 3, 4.
        TestClock::Freeze(i == 0 ? 7 : static_cast<uint32_t>(i - 1));
        pre().AddDNSServerAddr("127.0.0.1", roles[i]->tcpPort());
    }
    TestClock::Freeze(12);  // 12 mod 5 = 2: before the element at index 2
    pre().AddDNSServerAddr("127.0.0.1", roles[5]->tcpPort());
    TestClock::Thaw();
    // Role 5 lands before role 2, which held index 2 of 1, 0, 2, 3, 4.
    const std::vector<DiscoveryPeer*> expected = {roles[1], roles[0], roles[5], roles[2], roles[3], roles[4]};
    const auto states = pre().GetAddrStates();
    ASSERT_EQ(states.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(states[i].port, expected[i]->tcpPort()) << i;

    pre().StartConnect();
    host().setTimerOn(true);
    // Four open, one a step, in list order; the fifth waits.
    ASSERT_TRUE(WaitUntil([&] { return Hellos(*expected[3]) >= 1; }));
    std::vector<size_t> order;
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(Hellos(*expected[i]), 1u) << i;
    // Five further steps with all four places taken show that the fifth address is held back by
    // PRECONN_MAX_IN_PROGRESS and is not merely one step late.
    const uint64_t steps = host().timerSteps();
    ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= steps + 5; }));
    EXPECT_EQ(Hellos(*expected[4]), 0u);
    size_t connecting = 0;
    for (const auto& s : pre().GetAddrStates()) connecting += s.connecting && !s.finished;
    EXPECT_EQ(connecting, 4u);
    // The first four run out of time together; the last two follow.
    TestClock::Advance(10001);
    // 10001 ms is one past PRECONN_ADDR_TIMEOUT. The four expired addresses free their places, so
    // the last two can both be dialled.
    ASSERT_TRUE(WaitUntil([&] { return Hellos(*expected[5]) >= 1; }));
    EXPECT_GE(Hellos(*expected[4]), 1u);
    // Four addresses have failed by now, but a failure is reported only when no address is left to
    // try, and the last two are still connecting.
    EXPECT_TRUE(owner.results().empty());
}

TEST_F(RoadTest, DuplicateAddressAndLastErrorDecideTheResult)
{
    uint32_t ip = 0;
    if (ResolveHostName("localhost", &ip) != 1 || ip != kLocal) GTEST_SKIP() << "localhost is not 127.0.0.1 here";
    struct Case {
        const char* name;
        bool badFirst;
        int32_t expected;
    };
    // At the end the error codes in list order are 100, 103, 0 in the first case and 100, 0, 103
    // in the second. The last listed address decides, not the first error or the last one to
    // finish; a 0 in that place is reported as 100.
    for (const Case c : {Case{"103 then 0", true, 100}, Case{"0 then 103", false, 103}}) {
        SCOPED_TRACE(c.name);
        pre().Release();
        // The timer stays off until the list is complete; otherwise a step could act on a
        // half-built list.
        host().setTimerOn(false);
        auto& dns = Dns({}, [](DiscoveryConfig& d) { d.handshake.mode = DiscoveryHandshake::Mode::Silent; });
        // List order [127.0.0.1, first, second]: the second address always
        // goes first, tick 1 of two appends. The silent role keeps
        // 127.0.0.1 connecting, so "localhost" finds it dialled (0).
        const char* first = c.badFirst ? "256.1.1.1" : "localhost";
        const char* second = c.badFirst ? "localhost" : "256.1.1.1";
        pre().AddDNSServerAddr(first, dns.tcpPort());
        pre().AddDNSServerAddr("127.0.0.1", dns.tcpPort());
        TestClock::Freeze(1);
        pre().AddDNSServerAddr(second, dns.tcpPort());
        TestClock::Thaw();
        const auto states = pre().GetAddrStates();
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[0].host, "127.0.0.1");
        EXPECT_EQ(states[1].host, first);
        EXPECT_EQ(states[2].host, second);
        const size_t before = owner.results().size();
        pre().StartConnect();
        host().setTimerOn(true);
        ASSERT_TRUE(WaitUntil([&] {
            const auto now = pre().GetAddrStates();
            return now.size() == 3 && now[1].finished && now[2].finished;
        }));
        const auto done = pre().GetAddrStates();
        // 103 marks a host that cannot be resolved. The duplicate finishes with 0, since it
        // neither failed nor opened a connection.
        EXPECT_EQ(done[1].errorCode, c.badFirst ? 103u : 0u);
        EXPECT_EQ(done[2].errorCode, c.badFirst ? 0u : 103u);
        EXPECT_EQ(Hellos(dns), 2u);  // one pair: the duplicate opened none
        // Two of three addresses are finished, yet the one still connecting holds the result back
        // until its time-out below.
        EXPECT_EQ(owner.results().size(), before);
        TestClock::Advance(10001);
        ASSERT_TRUE(owner.waitFor(before + 1));
        EXPECT_EQ(owner.results().back().error, c.expected);
    }
}

// --- answers of the DNS role -------------------------------------------------

TEST_F(RoadTest, ServerThatIsNoDnsServerIsTheResult)
{
    // 0x10 is a server that names itself a core server, 0 one that does not say what it is. Both
    // end the road at once and are reported alike, with flags 0x10.
    for (uint32_t kind : {0x10u, 0u}) {
        SCOPED_TRACE(kind);
        pre().Release();
        auto& dns = Dns({}, [kind](DiscoveryConfig& c) { c.handshake.value4 = kind; });
        const size_t before = owner.results().size();
        Road(dns);
        ASSERT_TRUE(owner.waitFor(before + 1));
        const Result r = owner.results().back();
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.flags, 0x10u);
        EXPECT_EQ(r.ip, kLocal);
        EXPECT_EQ(r.port, dns.tcpPort());
        EXPECT_EQ(r.tcp, 1u);
        EXPECT_EQ(r.extra, 0u);
        // The result can reach the owner before the connections are closed, so the empty map is
        // waited for rather than checked at once.
        EXPECT_TRUE(WaitUntil([&] { return pre().GetConnectCount() == 0; }));
        // Message 1010 asks for parameters or the list. None may be sent here, because the server
        // itself is already the answer.
        EXPECT_EQ(dns.count(1, 22, 1010), 0u);
        // -1 means that no retry is pending.
        EXPECT_EQ(pre().GetRetryTime(), -1);
        EXPECT_TRUE(IsGuidNull(pre().GetChosenServerInfo().machineGuid));
        EXPECT_EQ(pre().GetChosenServerInfo().dwSize, 0u);
    }
    // TCP and UDP race for the same road, so the slower one may still finish its handshake after
    // the report. The pause gives it time to cause a second result; the total must stay at one for
    // each of the two kinds.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(owner.results().size(), 2u);
}

// One scripted failure: the error the owner must see, and whether the stage must then set a retry
// time.
struct FailCase {
    const char* name;
    std::function<void(DiscoveryConfig&)> script;
    int32_t expected;
    bool retried;
};

TEST_F(RoadTest, FailuresOfTheDnsRole)
{
    // Errors sent by the server reach the owner unchanged, whichever step carries them. 100304 can
    // come only with the list, as challenge and result errors are 16 bits wide. Of these codes
    // only 117, the empty list, is retryable.
    const std::vector<FailCase> cases = {
        {"kind 0x40", [](DiscoveryConfig& c) { c.handshake.value4 = 0x40; }, 114, false},
        {"result without challenge",
         [](DiscoveryConfig& c) { c.handshake.mode = DiscoveryHandshake::Mode::ResultWithoutChallenge; }, 114, false},
        {"malformed frame", [](DiscoveryConfig& c) { c.handshake.mode = DiscoveryHandshake::Mode::MalformedAfterHello; },
         7, false},
        {"challenge error 221", [](DiscoveryConfig& c) { c.handshake.challengeError = 221; }, 221, false},
        {"challenge error 224", [](DiscoveryConfig& c) { c.handshake.challengeError = 224; }, 224, false},
        {"result error 224", [](DiscoveryConfig& c) { c.handshake.resultError = 224; }, 224, false},
        {"list error 224", [](DiscoveryConfig& c) { c.listError = 224; }, 224, false},
        {"list error 100304", [](DiscoveryConfig& c) { c.listError = 100304; }, 100304, false},
        {"challenge error 50", [](DiscoveryConfig& c) { c.handshake.challengeError = 50; }, 50, false},
        {"list error 50", [](DiscoveryConfig& c) { c.listError = 50; }, 50, false},
        {"empty list", [](DiscoveryConfig&) {}, 117, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pre().Release();
        auto& dns = Dns({}, c.script);
        const size_t before = owner.results().size();
        Road(dns);
        ASSERT_TRUE(owner.waitFor(before + 1));
        EXPECT_EQ(owner.results().back().error, c.expected);
        if (c.retried) {
            // The wait is between 5 and 14 s; checking for exactly 8 relies on a random source
            // that gives the same value each time.
            EXPECT_EQ(pre().GetRetryTime(), FakeSeconds().load() + 8);
        } else {
            EXPECT_EQ(pre().GetRetryTime(), -1);
        }
        // Nothing more from this road, even with the retry clock far ahead.
        const size_t hellos = Hellos(dns);
        // 20 s is beyond the longest wait of 14, so a retry set by mistake would fire within the
        // next steps and show up as a new hello. A retried case leaves the clock alone, since
        // there a new road would be correct.
        if (!c.retried) FakeSeconds().fetch_add(20);
        const uint64_t steps = host().timerSteps();
        ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= steps + 3; }));
        EXPECT_EQ(owner.results().size(), before + 1);
        if (!c.retried) {
            EXPECT_EQ(Hellos(dns), hellos);
        }
        EXPECT_EQ(pre().GetConnectCount(), 0u);
    }
}

TEST_F(RoadTest, EmptyListIsRetriedAtTheRetryTime)
{
    auto& dns = Dns();
    Road(dns);
    ASSERT_TRUE(owner.waitFor(1));
    EXPECT_EQ(owner.results()[0].error, 117);
    const int64_t retry = pre().GetRetryTime();
    EXPECT_GE(retry, FakeSeconds().load() + 5);
    EXPECT_LE(retry, FakeSeconds().load() + 14);
    // Waiting until the first road's connections are gone keeps its late hellos out of the count
    // that the retry is measured against.
    ASSERT_TRUE(WaitUntil([&] { return pre().GetConnectCount() == 0; }));
    const size_t hellos = Hellos(dns);
    // One second early nothing may start; at exactly the retry time, set below, the road must. The
    // two stores pin the comparison as inclusive.
    FakeSeconds().store(retry - 1);
    const uint64_t steps = host().timerSteps();
    ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= steps + 3; }));
    EXPECT_EQ(Hellos(dns), hellos);
    FakeSeconds().store(retry);
    ASSERT_TRUE(WaitUntil([&] { return Hellos(dns) > hellos; }));
    // A second report shows that the restart clears the reported state; otherwise the once-a-road
    // rule would swallow it.
    ASSERT_TRUE(owner.waitFor(2));
    EXPECT_EQ(owner.results()[1].error, 117);
}

TEST_F(RoadTest, SilentServerRunsOutOfTimeAndStrangersAreIgnored)
{
    struct Case {
        const char* name;
        std::function<void(DiscoveryConfig&)> script;
    };
    const std::vector<Case> cases = {
        {"silent after accept", [](DiscoveryConfig& c) { c.handshake.mode = DiscoveryHandshake::Mode::Silent; }},
        {"UDP answers from another socket",
         [](DiscoveryConfig& c) {
             // Without TCP the UDP answers are the only ones, and they come from a socket other
             // than the one dialled. The client must drop them by their source, so the road ends
             // like the silent one.
             c.tcp = false;
             c.replyFromOtherSocket = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pre().Release();
        auto& dns = Dns({}, c.script);
        const size_t before = owner.results().size();
        Road(dns);
        ASSERT_TRUE(WaitUntil([&] { return Hellos(dns) >= 1; }));
        // Answers reached the client's socket, and nothing came of them.
        const uint64_t steps = host().timerSteps();
        ASSERT_TRUE(WaitUntil([&] { return host().timerSteps() >= steps + 5; }));
        EXPECT_EQ(owner.results().size(), before);
        // Had a stranger's challenge been accepted, the client would have sent an answer to it,
        // which the role would have counted here.
        EXPECT_EQ(dns.count(1, 3), 0u);  // never answered a challenge
        TestClock::Advance(10001);
        ASSERT_TRUE(owner.waitFor(before + 1));
        EXPECT_EQ(owner.results().back().error, 100);
    }
}

TEST_F(RoadTest, UnresolvableDottedHostGives103)
{
    pre().AddDNSServerAddr("256.1.1.1", 8912);
    pre().StartConnect();
    // No clock is moved: a host that fails to resolve finishes its address at once, without using
    // up the 10 s, and being the only address it ends the road.
    ASSERT_TRUE(owner.waitFor(1));
    EXPECT_EQ(owner.results()[0].error, 103);
    EXPECT_EQ(pre().GetConnectCount(), 0u);
}

TEST_F(RoadTest, LinkTestIsEchoedAndOnlyOneTransportCounts)
{
    auto& dns = Dns({}, [](DiscoveryConfig& c) {
        c.sendLinkTest = true;
        // The results are held back until both challenges are answered, so both transports get
        // through the handshake and the stage has to drop one.
        c.resultsAfterAnswers = 2;
        c.handshake.mode = DiscoveryHandshake::Mode::Normal;
        // 0x2 is the kind of a DNS server, so the road goes on to ask for parameters and the list
        // instead of ending at the handshake.
        c.handshake.value4 = 0x2;
    });
    Road(dns);
    // Both transports complete the handshake; one asks for the list.
    ASSERT_TRUE(dns.waitFor(
        [](const std::vector<DiscoveryEvent>& ev) {
            for (const auto& e : ev)
                if (e.type == 1 && e.subType == 65) return true;
            return false;
        },
        20000ms));
    ASSERT_TRUE(owner.waitFor(1));
    EXPECT_EQ(owner.results()[0].error, 117);
    for (const auto& e : dns.events()) {
        if (e.type != 1 || e.subType != 65) continue;
        EXPECT_EQ(e.p[0], 0xFFFFFFFFu);
        EXPECT_EQ(e.p[1], 0xFFFFFFFFu);
        EXPECT_EQ(e.p[2], 12345u);
    }
    EXPECT_EQ(dns.count(1, 3), 2u);  // both transports answered the challenge
    EXPECT_GE(host().service().closes(), 1);  // the one that came second was closed
    EXPECT_EQ(dns.count(1, 22, 1010), 2u);  // parameters and list, on one link
    // Had both transports been used there would be four requests on two links. One link for both
    // requests shows that the later transport was closed before it asked for anything.
    std::set<int> links;
    for (const auto& e : dns.events())
        if (e.command == 1010) links.insert(e.linkId);
    EXPECT_EQ(links.size(), 1u);
}

TEST_F(RoadTest, DnsListsAreFollowedAtMostThreeTimes)
{
    // Two DNS servers with two public addresses each: four addresses.
    std::vector<DiscoveryPeer*> named;
    auto& a = Dns({}, [](DiscoveryConfig& c) {
        c.bindIp = 0x7F000004;
        c.handshake.mode = DiscoveryHandshake::Mode::Silent;
    });
    auto& a2 = Dns({}, [&](DiscoveryConfig& c) {
        c.bindIp = 0x7F000005;
        c.port = a.tcpPort();
        c.handshake.mode = DiscoveryHandshake::Mode::Silent;
    });
    auto& b = Dns({}, [](DiscoveryConfig& c) {
        c.bindIp = 0x7F000006;
        c.handshake.mode = DiscoveryHandshake::Mode::Silent;
    });
    auto& b2 = Dns({}, [&](DiscoveryConfig& c) {
        c.bindIp = 0x7F000007;
        c.port = b.tcpPort();
        c.handshake.mode = DiscoveryHandshake::Mode::Silent;
    });
    // The second roles ask for a fixed port on another address, which may be taken; without them
    // the hello checks below would fail for an unrelated reason.
    ASSERT_TRUE(a2.running() && b2.running());
    // Builds one server record. SvrFlags 2 marks a DNS server, which makes the stage start again
    // with the named addresses instead of going to the best-connection search.
    auto record = [](uint32_t ip1, uint32_t ip2, uint16_t port) {
        return "{\"SvrFlags\": 2, \"InternetIPAddrList\": [\"" + videoserver::DottedIp(ip1) + "\", \"" +
               videoserver::DottedIp(ip2) + "\"], \"InternetTCPPort\": " + std::to_string(port) + "}";
    };
    auto& root = Dns({record(0x7F000004, 0x7F000005, a.tcpPort()), record(0x7F000006, 0x7F000007, b.tcpPort())});
    Road(root);
    for (DiscoveryPeer* p : {&a, &a2, &b, &b2}) EXPECT_TRUE(WaitUntil([&] { return Hellos(*p) >= 1; }));
    // Four and not five: the named servers replace the root's address, they are not added to it.
    EXPECT_EQ(pre().GetAddrCount(), 4u);
    EXPECT_TRUE(owner.results().empty());

    // A list naming itself: three hops, then 117.
    pre().Release();
    auto& self = Dns();
    // The list must contain the role's own port, which is known only once the role is running, so
    // it is set afterwards.
    self.update([&](DiscoveryConfig& c) {
        c.servers = {record(kLocal, 0, self.tcpPort())};
    });
    Road(self);
    ASSERT_TRUE(owner.waitFor(1, 30000ms));
    // Index 0 is this road's result, because the first part ended without one and Release reports
    // nothing.
    EXPECT_EQ(owner.results()[0].error, 117);
    // Each visit sends two 1010 requests, one for the parameters and one for the list, so eight
    // requests are four visits. The list of the fourth visit is not followed, as
    // PRECONN_MAX_REDIRECTS is used up, and that gives the 117.
    EXPECT_EQ(self.count(1, 22, 1010) / 2, 4u);  // the first road and three hops
}

// --- one DNS connection, fed by hand ----------------------------------------

class RecordingConnectionNotify : public IConnectionNotifyInterface {
public:
    void OnConnectSuccess(const GUID&, uint32_t, uint32_t tcp) override { successes.push_back(tcp); }
    void OnConnectFail(const GUID&, uint32_t, uint32_t error) override { failures.push_back(error); }
    void OnReceiveServerList(const GUID&, uint32_t, const ServerInfoList& list) override
    {
        lists.push_back(list.size());
    }
    void OnReceiveConnectParam(const GUID&, uint32_t, const CONNECT_PARAM_STRUCT* param) override
    {
        // The record is copied, since the pointer is not ours to keep after the call.
        params.push_back(*param);
    }
    std::vector<uint32_t> successes, failures;
    std::vector<size_t> lists;
    std::vector<CONNECT_PARAM_STRUCT> params;
};

// A network service that opens nothing and reports success. It copies each packet in sending
// order; sent and targets grow together, so the same index gives a packet and its destination.
class SendRecorder : public INetServiceInterface {
public:
    int CreateNetConnect(const GUID&, uint32_t, uint32_t, bool, uint32_t, uint32_t) override { return 0; }
    int SendNetBuf(const GUID&, const uint8_t* buf, uint32_t len, uint32_t ip, uint32_t port) override
    {
        sent.emplace_back(buf, buf + len);
        targets.emplace_back(ip, port);
        return 0;
    }
    int CloseNetConnect(const GUID&) override { return 0; }
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::pair<uint32_t, uint32_t>> targets;
};

void FeedMessage(CDNSServerConnect& conn, uint16_t command, uint32_t p1, uint32_t p3, const std::string& data = "")
{
    auto pack = BuildUserMessagePack(command, p1, 0, p3, 0, reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint32_t>(data.size()));
    conn.OnReceiveData(pack.data(), static_cast<uint32_t>(pack.size()), kLocal, 8912, 0, 0);
}

TEST(DnsServerConnect, ListsAreCutAt32AndFailuresComeFirst)
{
    SendRecorder service;
    RecordingConnectionNotify notify;
    sp<CDNSServerConnect> conn = new CDNSServerConnect(&service, &notify);
    conn->Connect(SERVER_TYPE_DNS, NewGuid(), kLocal, 8912, 0);
    conn->StartHandshake();
    conn->RequestServerList(kAppGuid);
    // The hello, then the parameter request, then the list request.
    ASSERT_EQ(service.sent.size(), 3u);
    for (const auto& t : service.targets) EXPECT_EQ(t, std::make_pair(kLocal, 8912u));
    // In a user message the command is at offset 7, p1 at 9 and p2 at 13. The p1 value names what
    // is asked for, 2 for the parameters and 4 for the server list, and the answers carry the same
    // value.
    EXPECT_EQ(ReadU16(service.sent[1].data() + 7), 1010);
    EXPECT_EQ(ReadU32(service.sent[1].data() + 9), 2u);
    EXPECT_EQ(ReadU32(service.sent[2].data() + 9), 4u);
    EXPECT_EQ(ReadU32(service.sent[2].data() + 13), 4u);

    // 1011 opens an answer and clears the list, each 1012 brings one record, and 1013 closes it
    // and reports the list.
    FeedMessage(*conn, 1011, 4, 0);
    // Of the 40 records the first 32 are kept, the limit PRECONN_MAX_LIST; the rest are dropped
    // without an error.
    for (int i = 0; i < 40; ++i) FeedMessage(*conn, 1012, 4, 0, "{\"ServerId\": " + std::to_string(i) + "}");
    FeedMessage(*conn, 1012, 4, 0, "not json");
    FeedMessage(*conn, 1013, 4, 0);
    FeedMessage(*conn, 1013, 4, 0);  // the list stays until the next 1011
    EXPECT_EQ(notify.lists, (std::vector<size_t>{32, 32}));
    FeedMessage(*conn, 1011, 7, 224);  // a failure in p3 counts whatever p1 says
    FeedMessage(*conn, 1012, 2, 0, "{\"LinkTestTimeOutTime\": 700}");
    // A record with p1 3 is neither parameters nor a server, so it causes no call and the
    // parameter count stays at one.
    FeedMessage(*conn, 1012, 3, 0, "{}");
    EXPECT_EQ(notify.failures, (std::vector<uint32_t>{224}));
    ASSERT_EQ(notify.params.size(), 1u);
    EXPECT_EQ(notify.params[0].LinkTestTimeOutTime, 700);
    EXPECT_EQ(notify.params[0].LBServerTimeOutTime, 0);  // missing: 0
    // A new 1011 directly followed by 1013 reports an empty list, which shows that the 32 earlier
    // records were cleared.
    FeedMessage(*conn, 1011, 4, 0);
    FeedMessage(*conn, 1013, 4, 0);
    EXPECT_EQ(notify.lists.back(), 0u);
    conn->Close();
    // Close clears the connection GUID, and without it nothing can be sent, hence -1.
    EXPECT_EQ(conn->SendKeepAlive(), -1);
}

TEST(DnsServerConnect, ResultWithFlagBitZeroGivesTheResumeGuid)
{
    SendRecorder service;
    RecordingConnectionNotify notify;
    sp<CDNSServerConnect> conn = new CDNSServerConnect(&service, &notify);
    conn->Connect(SERVER_TYPE_DNS, NewGuid(), kLocal, 8912, 1);
    conn->StartHandshake();
    ASSERT_EQ(service.sent.size(), 1u);
    // 17 bytes of header and fields and then the 16-byte resume GUID, which stays all zero until a
    // result has supplied one.
    EXPECT_EQ(service.sent[0].size(), 33u);
    EXPECT_EQ(ReadU32(service.sent[0].data() + 5), 0x40001u);
    EXPECT_EQ(ReadU32(service.sent[0].data() + 9), 0u);
    EXPECT_EQ(std::vector<uint8_t>(service.sent[0].begin() + 17, service.sent[0].end()), std::vector<uint8_t>(16, 0));
    // A challenge with values 3 and 4 is answered; the result names the GUID.
    auto challenge = videoserver::BuildChallenge(0, 0x01020304, 3, 2);
    conn->OnReceiveData(challenge.data(), static_cast<uint32_t>(challenge.size()), kLocal, 8912, 0, 0);
    // The hello and the answer to the challenge. The answer is computed from the challenge number,
    // and the server's two values, 3 and 2 here, are kept for the owner to read.
    ASSERT_EQ(service.sent.size(), 2u);
    EXPECT_EQ(ReadU32(service.sent[1].data() + 5), ChallengeAnswer(0x01020304));
    EXPECT_EQ(conn->GetValue3(), 3u);
    EXPECT_EQ(conn->GetValue4(), 2u);
    const GUID resume = NewGuid();
    auto result = videoserver::BuildResult(0, resume);
    conn->OnReceiveData(result.data(), static_cast<uint32_t>(result.size()), kLocal, 8912, 0, 0);
    // The 1 is the TCP flag given to Connect, passed on with the success; it is not a count.
    EXPECT_EQ(notify.successes, (std::vector<uint32_t>{1}));
    // A second handshake on the same object must offer the GUID just received, at offset 17 where
    // the first hello had zeros.
    conn->StartHandshake();
    GUID sentGuid;
    std::memcpy(&sentGuid, service.sent.back().data() + 17, sizeof(sentGuid));
    EXPECT_EQ(sentGuid, resume);
    // Errors of the challenge and the result fail the connection.
    auto bad = videoserver::BuildResult(224, std::nullopt, true);
    conn->OnReceiveData(bad.data(), static_cast<uint32_t>(bad.size()), kLocal, 8912, 0, 0);
    // An error result is reported as a failure with its own code, even on a connection that has
    // already reported success.
    EXPECT_EQ(notify.failures, (std::vector<uint32_t>{224}));
}

}  // namespace
}  // namespace disctest
