// Glass-to-glass latency of a call through the loopback server's media relay:
// the agent process sends its camera (15 frames/s, numbered frames), this
// process shows it in a view. Latency = the tick a marker number is first
// shown here - the tick its frame was captured in the agent (both read the
// one monotonic clock of the machine). Beside it, in the same run and through
// the same server: the round trip of a plain media packet between two bare
// member sockets (the baseline), and the ratio of the two. The counters also
// give the receive buffer's buffer time at the network status the stream
// reached, the frame interval (what a held newest frame adds at most) and the
// share of p50 that half the buffer time and one frame interval make up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/media/stream/StreamBufferAdapter.h"
#include "coresdk/media/stream/StreamBufferMgr.h"
#include "tools/agent/testsupport/agent_process.h"
#include "tools/agent/testsupport/media_call.h"
#include "tools/video_server/testsupport/media_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr int kHoldMs = 12000;

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::vector<uint8_t> Ping(uint32_t src, uint32_t seq)
{
    uint8_t header[8];
    WriteU32(header, seq);
    WriteU32(header + 4, seq);
    const uint8_t data[32] = {0};
    uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!CProtocolBase::BuildStreamPack(8, src, 0xFFFFFFFFu, 0x4, header, 8, data, sizeof(data), &p, &n)) return {};
    std::vector<uint8_t> out(p, p + n);
    CProtocolBase::ReleasePackBuf(p);
    return out;
}

// A bare member of room 8: its TCP link bound by hand, its UDP link named by a UDP check.
std::unique_ptr<videoserver::test::MediaPeer> BareMember(agenttest::CallServer& s, uint32_t user)
{
    auto p = std::make_unique<videoserver::test::MediaPeer>(*s.server);
    p->tcp.SendKeepAlive();
    int link = 0;
    s.server->waitForTrace(
        [&](const std::vector<videoserver::TraceEntry>& t) {
            for (const auto& e : t)
                if (e.kind == videoserver::TraceEntry::Kind::LinkOpened && e.transport == videoserver::Transport::Tcp &&
                    e.peerPort == p->tcp.localPort())
                    link = e.linkId;
            return link != 0;
        },
        3s);
    s.relay->bind(link, user, 8);
    uint8_t* b = nullptr;
    uint32_t n = 0;
    CProtocolBase::BuildUDPConnectTest(8, user, 0x7F000001, p->udp.localPort(), 1, &b, &n);
    p->udp.send(std::vector<uint8_t>(b, b + n));
    CProtocolBase::ReleasePackBuf(b);
    std::this_thread::sleep_for(100ms);
    return p;
}

void BM_GlassToGlassLatency(benchmark::State& state)
{
    for (auto _ : state) {
        agenttest::CallServer server;
        agenttest::CallClient local;
        if (!server.started || !local.Join(server.server->tcpPort())) {
            state.SkipWithError("cannot join the call");
            return;
        }
        local.Step("tone:440");
        local.Step("camera:15");
        local.Step("video:4294967295:1");
        local.Step("audio:4294967295:1");
        agenttest::AgentProcess agent(
            KUVO_AGENT_PATH,
            agenttest::AgentCallScript(server.server->tcpPort(), {}, 1000, kHoldMs, "", {"ticks"}), 30000);
        if (!local.WaitNotice(NOTIFYMSG_USERATROOM, agenttest::kAgentUser)) {
            state.SkipWithError("the agent did not come");
            return;
        }
        local.Step("view:1002");
        local.Step("video:1002:1");
        local.Step("audio:1002:1");

        // The baseline, meanwhile: round trips of a small media packet
        // between two bare members through the same relay.
        std::vector<double> rtts;
        std::thread pinger([&] {
            auto x = BareMember(server, 1003), y = BareMember(server, 1004);
            std::vector<videoserver::test::MediaPeer*> both{x.get(), y.get()};
            for (uint32_t i = 1; i <= 200; ++i) {
                const auto start = std::chrono::steady_clock::now();
                const size_t yHad = y->packets("OnReceiveStreamPack").size();
                const size_t xHad = x->packets("OnReceiveStreamPack").size();
                x->udp.send(Ping(1003, i));
                if (!videoserver::test::PumpUntil(both, [&] { return y->packets("OnReceiveStreamPack").size() > yHad; },
                                                  1000ms))
                    continue;
                y->udp.send(Ping(1004, i));
                if (!videoserver::test::PumpUntil(both, [&] { return x->packets("OnReceiveStreamPack").size() > xHad; },
                                                  1000ms))
                    continue;
                rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                std::this_thread::sleep_for(40ms);
            }
        });

        // The agent's stream status while the call runs (the user leaves the
        // manager with the call); the last one seen is the status reached.
        int status = -1;
        uint32_t base = 0;
        auto sample = [&] {
            auto holder = local.cc.GetStreamBufferShared(0);
            if (auto* adapter = dynamic_cast<CStreamBufferAdapter*>(holder.get())) {
                const int s = adapter->Manager().GetNetworkStatus(agenttest::kAgentUser);
                if (s <= 4) status = s, base = adapter->Manager().GetBaseBufferTime();
            }
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs + 20000);
        bool reported = false;
        while (!reported && std::chrono::steady_clock::now() < until) {
            if (agent.Last("frames ").empty()) sample();
            reported = agent.WaitPrefix("done", 200ms);
        }
        pinger.join();
        if (!reported) {
            state.SkipWithError("the agent did not finish");
            return;
        }
        std::map<int, uint32_t> captured;
        for (const std::string& line : agent.Lines()) {
            if (line.rfind("tick ", 0) != 0) continue;
            std::istringstream in(line.substr(5));
            int n = 0;
            uint32_t t = 0;
            in >> n >> t;
            captured[n] = t;
        }
        std::vector<double> latency;
        for (const auto& shown : local.steps->Shown(agenttest::kAgentUser)) {
            auto it = captured.find(shown.marker);
            if (it != captured.end()) latency.push_back(static_cast<double>(shown.tick - it->second));
        }
        // The buffer time of the agent's stream at the status it reached.
        const double bufferMs = status >= 0 ? CStreamBufferMgr::GetBufferTime(base, static_cast<uint32_t>(status), 0) : 0;
        state.counters["net_status"] = status;
        const double p50 = Percentile(latency, 0.5), p95 = Percentile(latency, 0.95);
        const double rtt = Percentile(rtts, 0.5);
        state.counters["frames"] = static_cast<double>(latency.size());
        state.counters["g2g_p50_ms"] = p50;
        state.counters["g2g_p95_ms"] = p95;
        state.counters["rtt_p50_ms"] = rtt;
        state.counters["rtt_p95_ms"] = Percentile(rtts, 0.95);
        state.counters["g2g_p50_over_rtt"] = rtt > 0 ? p50 / rtt : 0;
        state.counters["buffer_ms"] = bufferMs;
        state.counters["frame_ms"] = 1000.0 / 15;
        // A frame is on time up to half the buffer time behind the newest one
        // held; with the newest frame held for at most one frame interval,
        // those two are the wait the play-out adds.
        state.counters["half_buffer_and_frame_share_of_p50"] = p50 > 0 ? (bufferMs / 2 + 1000.0 / 15) / p50 : 0;
        if (latency.empty()) state.SkipWithError("no frame shown");
    }
}
BENCHMARK(BM_GlassToGlassLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
