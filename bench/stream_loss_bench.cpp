// Loss recovery of the receive buffers: a sender's and a receiver's manager
// on a simulated link (seeded random loss on every message in each
// direction, one-way delay RTT/2) on the virtual tick. Audio 50 frames/s,
// video 25 frames/s of 1-4 packets with a 15-packet key frame every 2 s;
// 40 s of warm-up, then 60 s measured. Each case runs twice: with loss
// reports (recovery) and with loss reports off (the baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "coresdk/media/stream/testsupport/LossyLink.h"

using namespace streamtest;

namespace {

constexpr uint32_t kWarmMs = 40000;
constexpr uint32_t kMeasureMs = 60000;
constexpr uint32_t kDrainMs = 3000;

struct Figures {
    double audioPlayed = 0, videoDelivered = 0, videoComplete = 0, lostUnrecovered = 0;
    double audioUnrecovered = 0, videoUnrecovered = 0;  // of the lost packets of each kind
    double audioComplete = 0;
    double p50 = 0, p95 = 0;          // loss found -> resend stored
    double arrivalP50 = 0, arrivalP95 = 0;  // when it would have arrived -> resend stored
};

void Percentiles(std::vector<uint32_t> r, double add, double* p50, double* p95)
{
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    *p50 = r[r.size() / 2] + add;
    *p95 = r[std::min(r.size() - 1, r.size() * 95 / 100)] + add;
}

Figures Run(double loss, uint32_t rtt, bool recovery, uint32_t seed)
{
    LossyLink link({loss, rtt, seed, recovery});
    std::mt19937 rng(seed * 7 + 3);
    const uint32_t start = link.Now();
    uint32_t aSeq = 0, vSeq = 0;
    for (uint32_t t = 0; t < kWarmMs + kMeasureMs; t += 20) {
        link.SendFrame(STREAM_KIND_AUDIO, aSeq, aSeq * 20, false, 1, 60);
        ++aSeq;
        if (t % 40 == 0) {
            const bool key = vSeq % 50 == 0;
            const uint32_t packets = key ? 15 : 1 + rng() % 4;
            link.SendFrame(STREAM_KIND_VIDEO, vSeq, vSeq * 40, key, packets, 1000);
            ++vSeq;
        }
        link.Advance(20);
    }
    link.Advance(kDrainMs);
    auto inWindow = [&](uint32_t kind, uint32_t seq) {
        const uint32_t at = link.SentAt(kind, seq) - start;
        return at >= kWarmMs && at < kWarmMs + kMeasureMs;
    };
    Figures f;
    uint32_t audio = 0, audioPlayed = 0, video = 0, videoDelivered = 0, videoComplete = 0;
    for (uint32_t s = 0; s < aSeq; ++s) {
        if (!inWindow(STREAM_KIND_AUDIO, s)) continue;
        ++audio;
        f.audioComplete += link.Complete(STREAM_KIND_AUDIO, s);
        auto it = link.audioPlayed.find(s * 20);
        audioPlayed += it != link.audioPlayed.end() && it->second.play == 1;
    }
    for (uint32_t s = 0; s < vSeq; ++s) {
        if (!inWindow(STREAM_KIND_VIDEO, s)) continue;
        ++video;
        videoDelivered += link.videoPlayed.count(s * 40) != 0;
        videoComplete += link.Complete(STREAM_KIND_VIDEO, s);
    }
    uint32_t lost = 0, unrecovered = 0, lostKind[2] = {0, 0}, unrecoveredKind[2] = {0, 0};
    for (const auto& key : link.firstLost) {
        if (!inWindow(std::get<0>(key), std::get<1>(key))) continue;
        const int audioKind = std::get<0>(key) == STREAM_KIND_AUDIO ? 1 : 0;
        const bool missing = link.stored.count(key) == 0;
        ++lost;
        unrecovered += missing;
        ++lostKind[audioKind];
        unrecoveredKind[audioKind] += missing;
    }
    f.audioUnrecovered = lostKind[1] ? double(unrecoveredKind[1]) / lostKind[1] : 0;
    f.videoUnrecovered = lostKind[0] ? double(unrecoveredKind[0]) / lostKind[0] : 0;
    f.audioPlayed = audio ? double(audioPlayed) / audio : 0;
    f.audioComplete = audio ? f.audioComplete / audio : 0;
    f.videoDelivered = video ? double(videoDelivered) / video : 0;
    f.videoComplete = video ? double(videoComplete) / video : 0;
    f.lostUnrecovered = lost ? double(unrecovered) / lost : 0;
    // A loss is asked for D + 20 ms after it is found (D = 0 here).
    Percentiles(link.requestToStoreMs, 20, &f.p50, &f.p95);
    Percentiles(link.recoveryMs, 0, &f.arrivalP50, &f.arrivalP95);
    return f;
}

void BM_StreamLoss(benchmark::State& state)
{
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    const uint32_t rtt = static_cast<uint32_t>(state.range(1));
    Figures with, without;
    for (auto _ : state) {
        with = Run(loss, rtt, true, 1);
        without = Run(loss, rtt, false, 1);
    }
    state.counters["audio_played"] = with.audioPlayed;
    state.counters["audio_played_norecovery"] = without.audioPlayed;
    state.counters["audio_complete"] = with.audioComplete;
    state.counters["audio_complete_norecovery"] = without.audioComplete;
    state.counters["video_delivered"] = with.videoDelivered;
    state.counters["video_delivered_norecovery"] = without.videoDelivered;
    state.counters["video_complete"] = with.videoComplete;
    state.counters["video_complete_norecovery"] = without.videoComplete;
    state.counters["video_complete_ratio"] = without.videoComplete > 0 ? with.videoComplete / without.videoComplete : 0;
    state.counters["audio_played_ratio"] = without.audioPlayed > 0 ? with.audioPlayed / without.audioPlayed : 0;
    state.counters["lost_unrecovered"] = with.lostUnrecovered;
    state.counters["lost_unrecovered_audio"] = with.audioUnrecovered;
    state.counters["lost_unrecovered_video"] = with.videoUnrecovered;
    // Five tries, each needing its request and its resend through: (1 - (1-p)^2)^5.
    state.counters["five_try_floor"] = std::pow(1 - (1 - loss) * (1 - loss), 5);
    state.counters["recovery_p50_ms"] = with.p50;
    state.counters["recovery_p95_ms"] = with.p95;
    state.counters["recovery_p50_per_rtt"] = with.p50 / rtt;
    state.counters["arrival_to_stored_p50_ms"] = with.arrivalP50;
    state.counters["arrival_to_stored_p95_ms"] = with.arrivalP95;
    // RTT + D (0) + 20 ms, plus one packet interval (video frames: 40 ms) until the loss is found.
    state.counters["recovery_p50_target_ms"] = rtt + 0 + 20;
    state.counters["arrival_p50_target_ms"] = rtt + 0 + 20 + 40;
}

}  // namespace

BENCHMARK(BM_StreamLoss)
    ->Args({10, 30})
    ->Args({20, 30})
    ->Args({30, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
