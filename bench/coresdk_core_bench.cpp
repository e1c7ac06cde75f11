// Throughput of the video platform core's per-packet helpers. The AES helpers
// and the engine queue run beside their baselines (OpenSSL's EVP alone, a
// queue built by hand) and report the ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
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

// ---- AES against OpenSSL's EVP, in the same run --------------------------

constexpr int kBatch = 16;  // calls per timed batch, so the clock reads stay small beside them
using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Runs the library and its baseline in alternating batches of kBatch calls.
// The benchmark's time is the library's; the counters give both per call and
// their ratio (library / baseline).
template <class Library, class Baseline>
void CompareWithBaseline(benchmark::State& state, Library&& library, Baseline&& baseline)
{
    double libraryNs = 0, baselineNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) library();
        const double lib = NsSince(start);
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) baseline();
        baselineNs += NsSince(start);
        libraryNs += lib;
        state.SetIterationTime(lib * 1e-9);
    }
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.counters["library_ns"] = libraryNs / calls;
    state.counters["baseline_ns"] = baselineNs / calls;
    state.counters["ratio"] = baselineNs > 0 ? libraryNs / baselineNs : 0;
    state.SetItemsProcessed(static_cast<int64_t>(calls));
}

const char kKeyText[] = "QmortVelka.Zinp";

// What a caller of OpenSSL alone does for one buffer: a context keyed once for
// the call (cipher fetched once), one pass over the zero-padded blocks.
struct EvpEcbOnce {
    EVP_CIPHER* cipher;
    EvpEcbOnce(const char* name) : cipher(EVP_CIPHER_fetch(nullptr, name, nullptr)) {}
    ~EvpEcbOnce() { EVP_CIPHER_free(cipher); }
    EvpEcbOnce(const EvpEcbOnce&) = delete;
    EvpEcbOnce& operator=(const EvpEcbOnce&) = delete;

    bool Run(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out, int bytes) const
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, bytes) == 1 &&
                  n == bytes;
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }
};

std::vector<uint8_t> Key16(const char* text)
{
    std::vector<uint8_t> key(16, 0);
    std::memcpy(key.data(), text, std::strlen(text) < 16 ? std::strlen(text) : 16);
    return key;
}

void BM_AesEncryptBuffer(benchmark::State& state)
{
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x33);
    const uint32_t cipherLen = (length + 15) / 16 * 16;
    std::vector<uint8_t> padded(data);
    padded.resize(cipherLen, 0);
    std::vector<uint8_t> out(cipherLen), expected(cipherLen);
    const auto key = Key16(kKeyText);
    const EvpEcbOnce evp("AES-128-ECB");
    uint32_t size = cipherLen;
    if (AesEncryptBuffer(kKeyText, data.data(), length, out.data(), &size) != AES_OK ||
        !evp.Run(true, key.data(), padded.data(), expected.data(), static_cast<int>(cipherLen)) || out != expected) {
        state.SkipWithError("AesEncryptBuffer differs from EVP");
        return;
    }
    CompareWithBaseline(
        state,
        [&] {
            uint32_t n = cipherLen;
            benchmark::DoNotOptimize(AesEncryptBuffer(kKeyText, data.data(), length, out.data(), &n));
            benchmark::ClobberMemory();
        },
        [&] {
            // The baseline pads as the helper does, then enciphers.
            std::memcpy(padded.data(), data.data(), length);
            benchmark::DoNotOptimize(evp.Run(true, key.data(), padded.data(), out.data(), static_cast<int>(cipherLen)));
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * length);
}
BENCHMARK(BM_AesEncryptBuffer)->Arg(64)->Arg(91)->Arg(1500)->UseManualTime();

void BM_AesDecryptBuffer(benchmark::State& state)
{
    const auto length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> cipher(length, 0x5C), out(length), expected(length);
    const auto key = Key16(kKeyText);
    const EvpEcbOnce evp("AES-128-ECB");
    uint32_t size = length;
    if (AesDecryptBuffer(kKeyText, cipher.data(), length, out.data(), &size) != AES_OK ||
        !evp.Run(false, key.data(), cipher.data(), expected.data(), static_cast<int>(length)) || out != expected) {
        state.SkipWithError("AesDecryptBuffer differs from EVP");
        return;
    }
    CompareWithBaseline(
        state,
        [&] {
            uint32_t n = length;
            benchmark::DoNotOptimize(AesDecryptBuffer(kKeyText, cipher.data(), length, out.data(), &n));
            benchmark::ClobberMemory();
        },
        [&] {
            benchmark::DoNotOptimize(evp.Run(false, key.data(), cipher.data(), out.data(), static_cast<int>(length)));
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * length);
}
BENCHMARK(BM_AesDecryptBuffer)->Arg(64)->Arg(1504)->UseManualTime();

// CAes with a 128, 192 or 256-bit key: one object per call, 94 blocks (a
// 1500-byte packet's worth) enciphered one by one, against one EVP context
// keyed per call that takes the same blocks one by one.
void BM_CAesBlocks(benchmark::State& state)
{
    const int keyBytes = static_cast<int>(state.range(0));
    const char* name = keyBytes == 32 ? "AES-256-ECB" : keyBytes == 24 ? "AES-192-ECB" : "AES-128-ECB";
    std::vector<uint8_t> key(static_cast<size_t>(keyBytes));
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 11 + 1);
    constexpr int kBlocks = 94;
    std::vector<uint8_t> data(kBlocks * 16, 0x47), out(data.size()), expected(data.size());
    const EvpEcbOnce evp(name);
    {
        CAes aes(keyBytes, key.data());
        for (int b = 0; b < kBlocks; ++b) aes.EncryptBlock(data.data() + b * 16, out.data() + b * 16);
    }
    if (!evp.Run(true, key.data(), data.data(), expected.data(), static_cast<int>(data.size())) || out != expected) {
        state.SkipWithError("CAes differs from EVP");
        return;
    }
    CompareWithBaseline(
        state,
        [&] {
            CAes aes(keyBytes, key.data());
            for (int b = 0; b < kBlocks; ++b) aes.EncryptBlock(data.data() + b * 16, out.data() + b * 16);
            benchmark::ClobberMemory();
        },
        [&] {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_CipherInit_ex2(ctx, evp.cipher, key.data(), nullptr, 1, nullptr);
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            int n = 0;
            for (int b = 0; b < kBlocks; ++b) EVP_EncryptUpdate(ctx, out.data() + b * 16, &n, data.data() + b * 16, 16);
            EVP_CIPHER_CTX_free(ctx);
            benchmark::ClobberMemory();
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kBlocks * 16);
}
BENCHMARK(BM_CAesBlocks)->Arg(16)->Arg(24)->Arg(32)->UseManualTime();

// ---- the other helpers -----------------------------------------------------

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

// Queueing cost only. The engine must run to take records, so its worker is
// held inside its first tick for the whole benchmark and the queue is drained
// by hand between batches (untimed); no other thread touches the queue. The
// baseline queues the same record by hand: a heap record with a copy of the
// data under a mutex into an ordered map.
class HeldEngine : public CAsyncEngine {
public:
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    uint64_t handled = 0;

    void OnAsyncTimer() override
    {
        held.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void OnAsyncMessage(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                        uint32_t) override
    {
        ++handled;
    }
};

void BM_AsyncEngineQueue(benchmark::State& state)
{
    constexpr int kRecords = 64;  // records per batch, drained after each batch
    HeldEngine engine;
    engine.StartAsyncEngine();
    while (!engine.held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.DispatchAsyncMessages();  // records queued before the worker was held (none)
    const uint64_t handledBefore = engine.handled;

    std::mutex plainMutex;
    std::map<uint64_t, ASYNC_MSG_ITEM*> plainMap;
    uint64_t plainCounter = 0;
    char data[200] = {0};
    uint64_t queued = 0;
    double libraryNs = 0, baselineNs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < kRecords; ++i) queued += engine.DeliverAsyncMessage(8, 1, 2, 3, 4, 5, 6, data, sizeof(data));
        const double lib = NsSince(start);
        start = Clock::now();
        for (int i = 0; i < kRecords; ++i) {
            auto* item = new ASYNC_MSG_ITEM{ASYNC_MSG_ITEM_SIZE, 8, 1, 2, 3, 4, 5, 6, sizeof(data), nullptr};
            item->lpData = new char[sizeof(data) + 1];
            std::memcpy(item->lpData, data, sizeof(data));
            item->lpData[sizeof(data)] = '\0';
            std::lock_guard<std::mutex> lock(plainMutex);
            plainMap.emplace(plainCounter++, item);
        }
        baselineNs += NsSince(start);
        libraryNs += lib;
        state.SetIterationTime(lib * 1e-9);
        engine.DispatchAsyncMessages();
        for (auto& [key, item] : plainMap) FreeAsyncMsgItem(item);
        plainMap.clear();
    }
    engine.release.store(true);
    engine.StopAsyncEngine();
    if (queued != engine.handled - handledBefore) state.SkipWithError("not every queued record was drained by hand");
    const double calls = static_cast<double>(state.iterations()) * kRecords;
    state.counters["library_ns"] = libraryNs / calls;
    state.counters["baseline_ns"] = baselineNs / calls;
    state.counters["ratio"] = baselineNs > 0 ? libraryNs / baselineNs : 0;
    state.SetItemsProcessed(static_cast<int64_t>(calls));
}
BENCHMARK(BM_AsyncEngineQueue)->UseManualTime();

}  // namespace
