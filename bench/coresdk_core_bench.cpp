// Throughput of the video platform core's per-packet helpers.
#include <benchmark/benchmark.h>

#include <vector>

#include "coresdk/core/runtime/Aes.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/MemoryPool.h"
#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

void BM_InternetChecksum(benchmark::State& state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(CalcInternetChecksum(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(64)->Arg(1500);

void BM_AesEncryptBuffer(benchmark::State& state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x33);
    std::vector<uint8_t> out(data.size() + 16);
    for (auto _ : state) {
        uint32_t size = static_cast<uint32_t>(out.size());
        AesEncryptBuffer("QmortVelka.Zinp", data.data(), static_cast<uint32_t>(data.size()), out.data(), &size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesEncryptBuffer)->Arg(64)->Arg(1500);

struct Packet {
    uint8_t bytes[1500];
};

// A steady fetch and push allocates nothing once the pool holds an item.
void BM_MemoryPoolFetchPush(benchmark::State& state)
{
    CMemoryPool<Packet> pool;
    pool.PushItem(new Packet);
    for (auto _ : state) {
        Packet* p = pool.FetchItem();
        benchmark::DoNotOptimize(p);
        pool.PushItem(p);
    }
}
BENCHMARK(BM_MemoryPoolFetchPush);

void BM_RingBufferWriteRead(benchmark::State& state)
{
    CRingBuffer ring;
    ring.Create(6000);
    std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        ring.Write(chunk.data(), static_cast<int32_t>(chunk.size()));
        ring.Read(chunk.data(), static_cast<int32_t>(chunk.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingBufferWriteRead)->Arg(100)->Arg(1460);

void BM_AsyncEngineQueue(benchmark::State& state)
{
    // Queueing cost only: the engine is started and drained by hand.
    class Quiet : public CAsyncEngine {
    } engine;
    engine.StartAsyncEngine();
    char data[200] = {0};
    for (auto _ : state) engine.DeliverAsyncMessage(8, 1, 2, 3, 4, 5, 6, data, sizeof(data));
    engine.StopAsyncEngine();
}
BENCHMARK(BM_AsyncEngineQueue);

}  // namespace
