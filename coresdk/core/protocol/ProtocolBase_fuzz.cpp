// Fuzz target of the protocol receive path: arbitrary bytes go through
// OnReceiveData (in chunks chosen by the first input byte) and DispatchPack
// of a recording protocol object.
//
// Built two ways: with clang and -fsanitize=fuzzer as a libFuzzer target
// (KUVO_FUZZ), and otherwise with the replay driver at the end of this file,
// which runs the seed packets and a fixed number of deterministic mutations
// of them, so that every sanitizer build exercises the same entry point.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/testsupport/RecordingProtocol.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "protocol fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    CRecordingProtocol p;
    uint32_t chunk = 1 + data[0] * 7u;
    ++data;
    --size;
    size_t pos = 0;
    while (pos < size) {
        size_t n = std::min<size_t>(chunk, size - pos);
        p.OnReceiveData(data + pos, static_cast<uint32_t>(n), 0x7F000001, 1234, 5, 0);
        Check(p.RemainderLength() < RECV_REMAINDER_LEN, "remainder within its area");
        pos += n;
        chunk = chunk * 13 % 1700 + 1;
    }
    if (size <= 0xFFFFFFFFu) p.DispatchPack(data, static_cast<uint32_t>(size), 0, 0, 0, 0);
    for (const auto& c : p.calls)
        if (!c.packet.empty()) Check(c.packet.size() == PACK_HEADER_LEN + ReadU16(c.packet.data() + 3), "packet length");
    p.ResetRecvState();
    Check(!p.HasOpenReassembly() && p.RemainderLength() == 0, "reset");
    return 0;
}

// Valid packets of every envelope, the seeds of both drivers.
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
        std::vector<uint8_t> seed{0};
        seed.insert(seed.end(), x.bytes.begin(), x.bytes.end());
        seeds.push_back(seed);
        std::vector<uint8_t> wrapped = BuildChecksumEnvelope(x.bytes.data(), x.bytes.size());
        if (!wrapped.empty()) {
            wrapped.insert(wrapped.begin(), static_cast<uint8_t>(seeds.size()));
            seeds.push_back(wrapped);
        }
    }
    // Every seed back to back, as one stream.
    std::vector<uint8_t> all{3};
    for (const auto& x : s.sent) all.insert(all.end(), x.bytes.begin(), x.bytes.end());
    seeds.push_back(all);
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
        switch (rng() % 6) {
        case 0: v[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: v[at] = interesting[rng() % sizeof(interesting)]; break;
        case 2: v[at] = static_cast<uint8_t>(rng()); break;
        case 3: v.erase(v.begin() + static_cast<long>(at)); break;
        case 4: v.insert(v.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
        case 5: {
            const auto& other = seeds[rng() % seeds.size()];
            v.insert(v.begin() + static_cast<long>(at), other.begin() + 1, other.end());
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
