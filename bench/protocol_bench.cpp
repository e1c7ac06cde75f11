// Throughput of the protocol receive path, each beside a memcpy of the same
// reads in the same run: media packets read one by one (UDP), a realistic mix
// of media and signalling, the same mix as a TCP byte stream, fragment
// reassembly and envelopes.
//
// Counters: x_memcpy = receive time / time of a memcpy of the same reads;
// for the mixes, aes_share = the time spent decrypting their 1/67 payloads /
// receive time, and x_memcpy_no_aes the ratio without that time. Every benchmark checks that its handlers ran as often as its
// reads hold and that no protocol error was raised.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/ProtocolBase.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// How often each handler ran.
struct Counts {
    int64_t stream = 0, streamEx = 0, linkTest = 0, userMessage = 0, text = 0;
    bool operator==(const Counts&) const = default;
    Counts Times(int64_t n) const { return {stream * n, streamEx * n, linkTest * n, userMessage * n, text * n}; }
};

// Touches each packet as a handler would (a field of its fixed layout) and
// counts it.
class CountingProtocol : public CProtocolBase {
public:
    Counts counts;
    int64_t errors = 0;
    uint64_t touched = 0;
    std::vector<Bytes> sent;
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t) override
    {
        sent.emplace_back(pack, pack + length);
        return static_cast<int>(length);
    }

protected:
    void OnProtocolError() override { ++errors; }
    void OnReceiveStreamPack(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        ++counts.stream;
        touched += ReadU32(p + 21);
    }
    void OnReceiveStreamPackEx(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        ++counts.streamEx;
        touched += ReadU32(p + 42);
    }
    void OnReceiveLinkTest(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        ++counts.linkTest;
        touched += ReadU32(p + 13);
    }
    void OnReceiveUserMessage(const uint8_t* p, uint32_t, uint32_t, int, uint32_t) override
    {
        ++counts.userMessage;
        touched += ReadU16(p + 25);
    }
    void OnReceiveTextMessage(const uint8_t* p) override
    {
        ++counts.text;
        touched += ReadU16(p + 18);
    }
};

Bytes Take(int built, uint8_t* pk, uint32_t len)
{
    Bytes out;
    if (built) out.assign(pk, pk + len);
    CProtocolBase::ReleasePackBuf(pk);
    return out;
}

Bytes MediaPack(uint32_t flags, uint32_t headerLen, uint32_t dataLen, uint32_t sequence)
{
    Bytes header(headerLen, 0), data(dataLen);
    WriteU32(header.data() + 4, sequence);
    for (uint32_t i = 0; i < dataLen; ++i) data[i] = static_cast<uint8_t>(i * 7 + sequence);
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    int r = CProtocolBase::BuildStreamPack(10, 0x01020304, 0xFFFFFFFF, flags, header.data(), headerLen, data.data(),
                                           dataLen, &pk, &len);
    return Take(r, pk, len);
}

// 1231 bytes: a 1200-byte video piece.
Bytes VideoPack(uint32_t sequence) { return MediaPack(MEDIA_PACKFLAG_VIDEO, 10, 1200, sequence); }
// 91 bytes: a 62-byte audio frame, scrambled with the sender's id.
Bytes AudioPack(uint32_t sequence)
{
    return MediaPack(MEDIA_PACKFLAG_AUDIO | MEDIA_PACKFLAG_SCRAMBLED, 8, 62, sequence);
}

Bytes ExtendedPack(uint32_t sequence, uint32_t dataLen)
{
    Bytes data(dataLen, 0x5C);
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    int r = CProtocolBase::BuildStreamPackEx(GUID{}, 7, 0xFFFFFFFF, MEDIA_PACKFLAG_EXTENDED | MEDIA_PACKFLAG_VIDEO, 1,
                                             10, 1000 + sequence, sequence, 1, 0, data.data(), dataLen, &pk, &len);
    return Take(r, pk, len);
}

Bytes LinkTestPack(uint32_t stamp)
{
    uint8_t* pk = nullptr;
    uint32_t len = 0;
    int r = CProtocolBase::BuildLinkTest(7, 0xFFFFFFFF, stamp, &pk, &len);
    return Take(r, pk, len);
}

// What a set of reads holds: the reads, the handler calls they make, and the
// 1/67 payloads among them.
struct Workload {
    std::vector<Bytes> reads;
    Counts expect;
    std::vector<Bytes> encrypted;  // 1/67 payloads
    size_t TotalBytes() const
    {
        size_t n = 0;
        for (const auto& r : reads) n += r.size();
        return n;
    }
};

Workload VideoReads()
{
    Workload w;
    for (uint32_t i = 0; i < 64; ++i) w.reads.push_back(VideoPack(i));
    w.expect.stream = 64;
    return w;
}

Workload AudioReads()
{
    Workload w;
    for (uint32_t i = 0; i < 64; ++i) w.reads.push_back(AudioPack(i));
    w.expect.stream = 64;
    return w;
}

// One round of a call, as separate reads: 16 video and 16 scrambled audio
// 3/80, 4 extended 3/84, 2 link tests, a user message of 2400 bytes in three
// 1/21 fragments and two text messages inside 1/67.
Workload MixReads()
{
    Workload w;
    CountingProtocol s;
    Bytes um(2400, 'u');
    s.SendUserMessage(1250, 1, 2, 3, 4, um.data(), static_cast<uint32_t>(um.size()), 0, 0);
    const std::vector<Bytes> fragments = s.sent;
    s.sent.clear();
    const std::string text1 = "Please hold your identity card next to your face.";
    const std::string text2 = "Thank you, the check is complete and your account opening continues now.";
    s.SendTextMessage(10, 7, 0x01020304, 0, text1.c_str(), static_cast<uint32_t>(text1.size()));
    s.SendTextMessage(10, 7, 0x01020304, 0, text2.c_str(), static_cast<uint32_t>(text2.size()));
    const std::vector<Bytes> texts = s.sent;

    for (uint32_t i = 0; i < 16; ++i) {
        w.reads.push_back(VideoPack(i));
        w.reads.push_back(AudioPack(i));
        if (i % 4 == 0) w.reads.push_back(ExtendedPack(i, 400));
        if (i == 5) w.reads.push_back(fragments[0]);
        if (i == 6) w.reads.push_back(fragments[1]);
        if (i == 7) w.reads.push_back(fragments[2]);
        if (i == 8 || i == 15) w.reads.push_back(LinkTestPack(i));
        if (i == 3) w.reads.push_back(texts[0]);
        if (i == 11) w.reads.push_back(texts[1]);
    }
    w.expect = Counts{32, 4, 2, 1, 2};
    for (const auto& t : texts) w.encrypted.emplace_back(t.begin() + PACK_HEADER_LEN, t.end());
    return w;
}

// The same round as a TCP byte stream read in segments of 1460 bytes.
Workload MixStream()
{
    Workload mix = MixReads();
    Bytes stream;
    for (const auto& r : mix.reads) stream.insert(stream.end(), r.begin(), r.end());
    Workload w;
    for (size_t pos = 0; pos < stream.size(); pos += 1460)
        w.reads.emplace_back(stream.begin() + static_cast<long>(pos),
                             stream.begin() + static_cast<long>(std::min(stream.size(), pos + 1460)));
    w.expect = mix.expect;
    w.encrypted = mix.encrypted;
    return w;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Receives the workload's reads once per iteration (the timed part), and in
// the same iteration copies the same reads with memcpy and decrypts its 1/67
// payloads, each timed on its own.
void ReceiveAgainstMemcpy(benchmark::State& state, const Workload& w)
{
    CountingProtocol p;
    Bytes sink(RECV_SCRATCH_LEN);
    uint8_t plain[MAX_DECRYPT_LEN];
    const EnvelopeKeyText key = CurrentEnvelopeKey();
    double receive = 0, copy = 0, aes = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& r : w.reads) p.OnReceiveData(r.data(), static_cast<uint32_t>(r.size()), 0, 0, 0, 0);
        const auto t1 = Clock::now();
        for (const auto& r : w.reads) {
            std::memcpy(sink.data(), r.data(), r.size());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        for (const auto& e : w.encrypted) {
            benchmark::DoNotOptimize(DecryptEnvelopePayload(key.view(), e.data(), e.size(), plain));
            benchmark::ClobberMemory();
        }
        const auto t3 = Clock::now();
        receive += Seconds(t1 - t0);
        copy += Seconds(t2 - t1);
        aes += Seconds(t3 - t2);
        state.SetIterationTime(Seconds(t1 - t0));
        ++rounds;
    }
    benchmark::DoNotOptimize(p.touched);
    if (p.errors != 0 || p.LastProtocolError() != ProtocolError::None) {
        state.SkipWithError((std::string("protocol error: ") + ProtocolErrorName(p.LastProtocolError())).c_str());
        return;
    }
    if (!(p.counts == w.expect.Times(rounds))) {
        state.SkipWithError("the handlers did not run once per packet");
        return;
    }
    state.counters["x_memcpy"] = copy > 0 ? receive / copy : 0;
    if (!w.encrypted.empty()) {
        state.counters["aes_share"] = receive > 0 ? aes / receive : 0;
        state.counters["x_memcpy_no_aes"] = copy > 0 ? (receive - aes) / copy : 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(w.TotalBytes()) * rounds);
}

void BM_ReceiveVideoPackets(benchmark::State& state) { ReceiveAgainstMemcpy(state, VideoReads()); }
BENCHMARK(BM_ReceiveVideoPackets)->UseManualTime();

void BM_ReceiveAudioPackets(benchmark::State& state) { ReceiveAgainstMemcpy(state, AudioReads()); }
BENCHMARK(BM_ReceiveAudioPackets)->UseManualTime();

void BM_ReceiveMix(benchmark::State& state) { ReceiveAgainstMemcpy(state, MixReads()); }
BENCHMARK(BM_ReceiveMix)->UseManualTime();

void BM_ReceiveMixTcpStream(benchmark::State& state) { ReceiveAgainstMemcpy(state, MixStream()); }
BENCHMARK(BM_ReceiveMixTcpStream)->UseManualTime();

// A TCP stream of 64 video 3/80 packets read in chunks of the given size.
void BM_ReassembleMediaStream(benchmark::State& state)
{
    Bytes stream;
    for (uint32_t i = 0; i < 64; ++i) {
        Bytes pk = VideoPack(i);
        stream.insert(stream.end(), pk.begin(), pk.end());
    }
    const size_t chunk = static_cast<size_t>(state.range(0));
    Workload w;
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
        w.reads.emplace_back(stream.begin() + static_cast<long>(pos),
                             stream.begin() + static_cast<long>(std::min(stream.size(), pos + chunk)));
    w.expect.stream = 64;
    ReceiveAgainstMemcpy(state, w);
}
BENCHMARK(BM_ReassembleMediaStream)->Arg(1000)->Arg(4096)->Arg(8192)->UseManualTime();

// A 2427-byte user message sent as three fragments and reassembled.
void BM_FragmentRoundTrip(benchmark::State& state)
{
    CountingProtocol sender, receiver;
    Bytes data(2400, 'x');
    sender.SendUserMessage(1250, 0, 0, 0, 0, data.data(), 2400, 0, 0);
    int64_t rounds = 0;
    for (auto _ : state) {
        for (const auto& f : sender.sent) receiver.OnReceiveData(f.data(), static_cast<uint32_t>(f.size()), 0, 0, 0, 0);
        ++rounds;
    }
    if (receiver.errors != 0 || receiver.counts.userMessage != rounds)
        state.SkipWithError("the user message was not reassembled every time");
}
BENCHMARK(BM_FragmentRoundTrip);

// Opening 1/81(1/67(packet)).
void BM_OpenChecksumAndEncryptEnvelopes(benchmark::State& state)
{
    CountingProtocol sender, receiver;
    Bytes data(900, 'y');
    Bytes inner = BuildUserMessagePack(1, 0, 0, 0, 0, data.data(), 900);
    sender.SendEncryptPack(inner.data(), static_cast<uint32_t>(inner.size()), 0, 0);
    Bytes outer = BuildChecksumEnvelope(sender.sent[0].data(), sender.sent[0].size());
    int64_t rounds = 0;
    for (auto _ : state) {
        receiver.OnReceiveData(outer.data(), static_cast<uint32_t>(outer.size()), 0, 0, 0, 0);
        ++rounds;
    }
    if (receiver.errors != 0 || receiver.counts.userMessage != rounds)
        state.SkipWithError("the enveloped user message did not arrive every time");
}
BENCHMARK(BM_OpenChecksumAndEncryptEnvelopes);

}  // namespace
