// Throughput of the protocol receive path: stream reassembly and dispatch of
// media packets, fragment reassembly, envelopes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/ProtocolBase.h"

namespace {

// Counts media packets; every other handler stays the base's.
class CountingProtocol : public CProtocolBase {
public:
    int64_t packets = 0;
    std::vector<std::vector<uint8_t>> sent;
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t) override
    {
        sent.emplace_back(pack, pack + length);
        return static_cast<int>(length);
    }

protected:
    void OnReceiveStreamPack(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        packets += p[1];
    }
    void OnReceiveUserMessage(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override { packets += p[1]; }
};

std::vector<uint8_t> MediaStream(int count, uint32_t flags)
{
    std::vector<uint8_t> stream;
    std::vector<uint8_t> header(10, 0), data(1200, 0x42);
    for (int i = 0; i < count; ++i) {
        uint8_t* pk = nullptr;
        uint32_t len = 0;
        CProtocolBase::BuildStreamPack(1, 2, 0xFFFFFFFF, flags, header.data(), 10, data.data(), 1200, &pk, &len);
        stream.insert(stream.end(), pk, pk + len);
        CProtocolBase::ReleasePackBuf(pk);
    }
    return stream;
}

// A TCP stream of 3/80 packets read in chunks of the given size.
void BM_ReassembleMediaStream(benchmark::State& state)
{
    const auto stream = MediaStream(64, MEDIA_PACKFLAG_VIDEO);
    const size_t chunk = static_cast<size_t>(state.range(0));
    CountingProtocol p;
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += chunk) {
            size_t n = std::min(chunk, stream.size() - pos);
            p.OnReceiveData(stream.data() + pos, static_cast<uint32_t>(n), 0, 0, 0, 0);
        }
    }
    benchmark::DoNotOptimize(p.packets);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReassembleMediaStream)->Arg(1000)->Arg(4096)->Arg(8192);

// A 2427-byte user message sent as three fragments and reassembled.
void BM_FragmentRoundTrip(benchmark::State& state)
{
    CountingProtocol sender, receiver;
    std::vector<uint8_t> data(2400, 'x');
    sender.SendUserMessage(1250, 0, 0, 0, 0, data.data(), 2400, 0, 0);
    for (auto _ : state)
        for (const auto& f : sender.sent) receiver.OnReceiveData(f.data(), static_cast<uint32_t>(f.size()), 0, 0, 0, 0);
    benchmark::DoNotOptimize(receiver.packets);
}
BENCHMARK(BM_FragmentRoundTrip);

// Opening 1/81(1/67(packet)).
void BM_OpenChecksumAndEncryptEnvelopes(benchmark::State& state)
{
    CountingProtocol sender, receiver;
    std::vector<uint8_t> data(900, 'y');
    std::vector<uint8_t> inner = BuildUserMessagePack(1, 0, 0, 0, 0, data.data(), 900);
    sender.SendEncryptPack(inner.data(), static_cast<uint32_t>(inner.size()), 0, 0);
    std::vector<uint8_t> outer = BuildChecksumEnvelope(sender.sent[0].data(), sender.sent[0].size());
    for (auto _ : state) receiver.OnReceiveData(outer.data(), static_cast<uint32_t>(outer.size()), 0, 0, 0, 0);
    benchmark::DoNotOptimize(receiver.packets);
}
BENCHMARK(BM_OpenChecksumAndEncryptEnvelopes);

}  // namespace
