// The media core's playback mix: two streams written and mixed in 20 ms blocks by the
// mixer, beside the same sums done by a plain loop (add, clamp) over two buffers. Every
// iteration runs both once, in turns; "ratio" = mixer / plain loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "coresdk/libmediacore/AudioDataCenter.h"

namespace {

void MixTwoStreams(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    CAudioDataCenter mixer;
    mixer.SetFormat(1, 16000, 16, 320);
    int32_t a = -1, b = -1;
    mixer.AddStream(1, 16000, 16, &a);
    mixer.AddStream(1, 16000, 16, &b);
    std::vector<int16_t> x(320), y(320), out(320);
    for (size_t i = 0; i < 320; ++i) {
        x[i] = static_cast<int16_t>(8000 * std::sin(i / 7.0));
        y[i] = static_cast<int16_t>(8000 * std::cos(i / 5.0));
    }
    Clock::duration spentMixer{}, spentPlain{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        mixer.WriteStream(a, reinterpret_cast<uint8_t*>(x.data()), 640);
        mixer.WriteStream(b, reinterpret_cast<uint8_t*>(y.data()), 640);
        mixer.Mix(-1, reinterpret_cast<uint8_t*>(out.data()), 640);
        benchmark::DoNotOptimize(out.data());
        const auto t1 = Clock::now();
        std::vector<int16_t> ra(x), rb(y);  // the copies the rings make
        for (size_t i = 0; i < 320; ++i)
            out[i] = static_cast<int16_t>(std::clamp<int32_t>(int32_t(ra[i]) + rb[i], -32768, 32767));
        benchmark::DoNotOptimize(out.data());
        spentPlain += Clock::now() - t1;
        spentMixer += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    const double mixerNs = std::chrono::duration<double, std::nano>(spentMixer).count() / n;
    const double plainNs = std::chrono::duration<double, std::nano>(spentPlain).count() / n;
    state.counters["mixer_ns"] = mixerNs;
    state.counters["plain_ns"] = plainNs;
    state.counters["ratio"] = plainNs > 0 ? mixerNs / plainNs : 0;
}
BENCHMARK(MixTwoStreams);

}  // namespace
