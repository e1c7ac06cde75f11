// Fuzz target of the protocol receive path: arbitrary bytes go through
// OnReceiveData (in reads whose sizes the input chooses) and DispatchPack of a
// recording protocol object.
//
// Input layout: byte 0 holds in its low three bits the number n of read sizes
// that follow it as little-endian u16 values (0, or more than is left, takes
// every byte left), and in its high five bits the start of the generated sizes
// (1 to 1768 bytes) used once the n sizes are spent; the bytes after the sizes
// are the received stream. So one read can reach past the 12000 bytes that the
// reassembly accepts at a time, with or without a kept remainder.
//
// Built two ways: with clang and -fsanitize=fuzzer as a libFuzzer target
// (KUVO_FUZZ, with the protocol and runtime libraries instrumented for
// coverage), and otherwise with the replay driver at the end of this file,
// which runs the seed inputs and a fixed number of deterministic mutations of
// them, so that every sanitizer build exercises the same entry point.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"

namespace {

constexpr size_t kMaxExplicitReads = 7;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "protocol fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

// Offset of the stream in an input (past byte 0 and its read sizes).
size_t StreamOffset(const uint8_t* data, size_t size)
{
    return size == 0 ? 0 : 1 + 2 * static_cast<size_t>(data[0] & kMaxExplicitReads);
}

// An input of the layout above.
std::vector<uint8_t> FuzzInput(uint8_t generatedStart, std::initializer_list<uint16_t> reads,
                               const std::vector<uint8_t>& stream)
{
    Check(reads.size() <= kMaxExplicitReads && generatedStart < 32, "seed layout");
    std::vector<uint8_t> input{static_cast<uint8_t>(generatedStart << 3 | reads.size())};
    for (uint16_t r : reads) {
        input.push_back(static_cast<uint8_t>(r & 0xFF));
        input.push_back(static_cast<uint8_t>(r >> 8));
    }
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t offset = StreamOffset(data, size);
    if (size == 0 || size < offset) return 0;
    const size_t explicitReads = data[0] & kMaxExplicitReads;
    uint32_t chunk = 1 + (data[0] >> 3) * 57u;
    const uint8_t* stream = data + offset;
    const size_t length = size - offset;

    CRecordingProtocol p;
    size_t pos = 0;
    for (size_t read = 0; pos < length; ++read) {
        size_t n = length - pos;
        if (read < explicitReads) {
            const size_t asked = ReadU16(data + 1 + 2 * read);
            if (asked != 0 && asked < n) n = asked;
        } else {
            n = std::min<size_t>(chunk, n);
            chunk = chunk * 13 % 1700 + 1;
        }
        const uint64_t pending = static_cast<uint64_t>(p.RemainderLength()) + n;
        const size_t callsBefore = p.calls.size();
        const size_t errorsBefore = p.errors.size();
        p.OnReceiveData(stream + pos, static_cast<uint32_t>(n), 0x7F000001, 1234, 5, 0);
        if (pending >= RECV_SCRATCH_LEN) {
            Check(p.errors.size() == errorsBefore + 1 && p.errors.back() == ProtocolError::PendingOverflow,
                  "12000 bytes pending raise the overflow error");
            Check(p.calls.size() == callsBefore, "nothing of an overflowing read is dispatched");
            Check(p.RemainderLength() == 0 && !p.HasOpenReassembly(), "the overflow clears the receive state");
        }
        Check(p.RemainderLength() < RECV_REMAINDER_LEN, "remainder within its area");
        pos += n;
    }
    if (length <= 0xFFFFFFFFu) p.DispatchPack(stream, static_cast<uint32_t>(length), 0, 0, 0, 0);
    for (const auto& c : p.calls)
        if (!c.packet.empty()) Check(c.packet.size() == PACK_HEADER_LEN + ReadU16(c.packet.data() + 3), "packet length");
    p.ResetRecvState();
    Check(!p.HasOpenReassembly() && p.RemainderLength() == 0, "reset");
    return 0;
}

// Valid packets of every envelope, and long streams that meet the 12000-byte
// bound of the reassembly: the seeds of both drivers.
std::vector<std::vector<uint8_t>> ProtocolFuzzSeeds()
{
    CRecordingProtocol s;
    s.SendKeepAlive();
    s.SendConnectRequest(HELLO_VALUE, 0, nullptr);
    s.SendConnectAnswer(ChallengeAnswer(77), 0, 0);
    s.SendLoginRequest("user1", "password", 3);
    s.SendLoginRequest(std::string(40, 'n').c_str(), "pw", 3);
    s.SendServerAuthPass("secret");
    s.SendUserDefine(1, 2, 14, 3, 4, 5, reinterpret_cast<const uint8_t*>("hello"));
    s.SendVideoCallEvent(1, 2, 3, 4, 5, 6, 4, "call", 0, 0);
    s.SendUserInfoControl(1, 8, 0, 0, 4, "info", 0, 0);
    s.SendEnterRoomEx("room", "pw");
    s.SendTextMessage(1, 2, 3, 0, "text", 4);
    std::vector<uint8_t> big(1500, 'b');
    s.SendUserMessage(1010, 1, 2, 3, 4, reinterpret_cast<const uint8_t*>("user message"), 0, 0, 0);
    s.SendUserMessage(1250, 1, 2, 3, 4, big.data(), 1500, 0, 0);
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = 9;
    item.byKind = 2;
    item.wDataLen = 6;
    const USER_EXTRA_INFO_ITEM* list[] = {&item, &item};
    s.SendBatchItems(list, 2);
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& x : s.sent) {
        seeds.push_back(FuzzInput(0, {}, x.bytes));
        std::vector<uint8_t> wrapped = BuildChecksumEnvelope(x.bytes.data(), x.bytes.size());
        if (!wrapped.empty()) seeds.push_back(FuzzInput(static_cast<uint8_t>(seeds.size() % 32), {}, wrapped));
    }
    // Every packet back to back, as one stream.
    std::vector<uint8_t> all;
    for (const auto& x : s.sent) all.insert(all.end(), x.bytes.begin(), x.bytes.end());
    seeds.push_back(FuzzInput(3, {}, all));

    // Ten user messages of about 1450 bytes each. The first read takes the
    // first packet and 1000 bytes of the second, which are kept; 11000 more
    // bytes then make 12000 pending (refused), 10999 make 11999 (accepted,
    // the rest is read next). A single read of 12000 stream bytes is refused
    // without a remainder.
    CRecordingProtocol l;
    std::vector<uint8_t> body(1400);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint32_t i = 0; i < 10; ++i) l.SendUserMessage(1010, i, 2, 3, 4, body.data(), 1400 - i, 0, 0);
    std::vector<uint8_t> longStream;
    for (const auto& x : l.sent) longStream.insert(longStream.end(), x.bytes.begin(), x.bytes.end());
    Check(l.sent.size() == 10 && l.sent[1].bytes.size() > 1000 && longStream.size() > 13500, "long seed stream");
    const auto firstRead = static_cast<uint16_t>(l.sent[0].bytes.size() + 1000);
    seeds.push_back(FuzzInput(0, {firstRead, 11000, 0}, longStream));
    seeds.push_back(FuzzInput(0, {firstRead, 10999, 0}, longStream));
    seeds.push_back(FuzzInput(0, {12000}, longStream));
    return seeds;
}

#ifndef KUVO_LIBFUZZER

namespace {

std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& seeds, std::mt19937& rng)
{
    std::vector<uint8_t> v = seeds[rng() % seeds.size()];
    static const uint8_t interesting[] = {0, 1, 2, 4, 5, 0x7F, 0x80, 0xDB, 0xDC, 0x05, 0xFF, 0x15, 0x43, 0x51};
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !v.empty(); ++e) {
        size_t at = rng() % v.size();
        switch (rng() % 7) {
        case 0: v[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: v[at] = interesting[rng() % sizeof(interesting)]; break;
        case 2: v[at] = static_cast<uint8_t>(rng()); break;
        case 3: v.erase(v.begin() + static_cast<long>(at)); break;
        case 4: v.insert(v.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        case 5: {
            const auto& other = seeds[rng() % seeds.size()];
            const size_t from = std::min(StreamOffset(other.data(), other.size()), other.size());
            v.insert(v.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from), other.end());
            break;
        }
        case 6: {
            // A new size for one of the explicit reads, up to past the 12000-byte bound.
            const size_t reads = v[0] & kMaxExplicitReads;
            if (reads == 0 || v.size() < 1 + 2 * reads) break;
            const size_t r = 1 + 2 * (rng() % reads);
            const auto value = static_cast<uint16_t>(rng() % 13000);
            v[r] = static_cast<uint8_t>(value & 0xFF);
            v[r + 1] = static_cast<uint8_t>(value >> 8);
            break;
        }
        }
    }
    return v;
}

}  // namespace

// Usage: coresdk_protocol_fuzz_replay [iterations] | --write-corpus DIR
int main(int argc, char** argv)
{
    auto seeds = ProtocolFuzzSeeds();
    if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
        for (size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream out(std::string(argv[2]) + "/seed" + std::to_string(i), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        }
        return 0;
    }
    long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    std::mt19937 rng(20261218);
    for (long i = 0; i < iterations; ++i) {
        auto v = Mutate(seeds, rng);
        LLVMFuzzerTestOneInput(v.data(), v.size());
    }
    std::printf("%zu seeds and %ld mutations ran clean\n", seeds.size(), iterations);
    return 0;
}

#endif
