// Fuzz target of the receive buffer's packet operations: the input is a
// script of operations (media packets whole or as fields, resend requests,
// acknowledgements, resends, resets, users, time steps with loss passes and
// play-out) on three managers driven on the virtual tick, one of which
// serves another's requests. Every result must be one of the defined codes.
//
// Built with clang and -fsanitize=fuzzer as a libFuzzer target (KUVO_FUZZ),
// and otherwise with the replay driver at the end of this file, which runs a
// fixed number of deterministic random scripts under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

namespace {

// Turns a string of input bytes into calls on three buffer managers, and aborts the process when a
// checked result is not 0, 2, 350, 351 or 352. Reader hands out the bytes, and the loop in
// LLVMFuzzerTestOneInput picks a manager, an operation and a user for each step. The Relay of each
// manager feeds what it sends into the next manager, and those results pass through CheckResult
// too. The outcome counts run over the whole process, for the line that main prints.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "stream buffer fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

int g_results[4] = {0, 0, 0, 0};  // accepted, refused, outdated or duplicate, gone

// The count goes up before the check. Codes 350 and 351 share slot 2: 350 is none of 0, 2 and 352,
// so the chain of conditions ends at 2.
void CheckResult(int r)
{
    ++g_results[r == 0 ? 0 : r == 2 ? 1 : r == 352 ? 3 : 2];
    Check(r == 0 || r == 2 || r == 350 || r == 351 || r == 352, "result code");
}

class Reader {
public:
    Reader(const uint8_t* d, size_t n) : m_d(d), m_n(n) {}
    bool More() const { return m_pos < m_n; }
    // Past the end a read yields 0, so an operation cut off by the end of the input still runs,
    // with zeros for its remaining fields.
    uint8_t U8() { return m_pos < m_n ? m_d[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    std::vector<uint8_t> Bytes(size_t n)
    {
        // Clamped to what is left, since a script may ask for more than it has: a request for 200
        // bytes with 30 remaining gives 30.
        n = std::min(n, m_n - m_pos);
        std::vector<uint8_t> v(m_d + m_pos, m_d + m_pos + n);
        m_pos += n;
        return v;
    }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_pos = 0;
};

struct Relay {
    CStreamBufferMgr* to = nullptr;
    // ctx is the Relay registered with the callback. The data is rebuilt as a packet and delivered
    // before Send returns, so a call on one manager can change the next one within the same
    // operation.
    static void Send(const GUID&, uint32_t, uint32_t owner, uint32_t, uint32_t flags, uint32_t ts, uint32_t seq,
                     uint32_t index, uint32_t count, const uint8_t* data, uint32_t len, void* ctx)
    {
        auto* r = static_cast<Relay*>(ctx);
        std::vector<uint8_t> d(data, data + len);
        auto p = streamtest::Build3_80(owner, flags, ts, seq, static_cast<uint8_t>(count),
                                       static_cast<uint8_t>(index), d);
        CheckResult(r->to->OnReceiveMediaPacket(p.data(), static_cast<uint32_t>(p.size()), 0xFFFFFFFFu));
    }
    static void Loss(const GUID&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*) {}
    static void Play(uint32_t, uint32_t, uint32_t, const uint8_t* data, uint32_t len, uint8_t, uint32_t, void*)
    {
        // The volatile sum keeps the reads from being optimised away, so a sanitizer sees each of
        // the len bytes being touched.
        volatile uint8_t s = 0;
        for (uint32_t i = 0; i < len; ++i) s = static_cast<uint8_t>(s + data[i]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte sets the starting tick, from 1000 to 256000; an empty input starts at 1000
    // and runs no operation. Declared before the managers, the tick is destroyed after them.
    streamtest::VirtualTick tick(1000 + (size ? data[0] : 0) * 1000u);
    CStreamBufferMgr mgr[3];
    Relay relay[3];
    for (int i = 0; i < 3; ++i) {
        // Forms a ring: 0 sends into 1, 1 into 2, and 2 back into 0.
        relay[i].to = &mgr[(i + 1) % 3];
        mgr[i].SetPacketSendCallback(&Relay::Send, &relay[i]);
        mgr[i].SetLossReportCallback(&Relay::Loss, nullptr);
        mgr[i].SetPlayCallback(&Relay::Play, nullptr);
        mgr[i].Start(STREAMBUF_MODE_MANUAL | 6, i + 1, nullptr);
    }
    Reader in(data, size);
    in.U8();
    const uint32_t base = in.U32();
    while (in.More()) {
        CStreamBufferMgr& m = mgr[in.U8() % 3];
        const uint8_t op = in.U8();
        const uint32_t user = 1 + in.U8() % 5;
        switch (op % 11) {
        case 0: {  // a media packet from its fields
            const uint32_t flags = in.U8() % 3 == 0 ? in.U32() : (in.U8() % 2 ? 2u : 4u) | (in.U8() & 0x50u) |
                                                                    (in.U8() % 4 == 0 ? 0x100000u : 0u);
            // Offsets of 0 to 255 keep sequences close together, and unsigned addition lets them
            // wrap: base 0xFFFFFFF0 plus 0x20 is 0x10.
            const uint32_t seq = base + in.U8();
            const uint8_t count = in.U8() % 8 == 0 ? in.U8() : static_cast<uint8_t>(1 + in.U8() % 5);
            // An index of 0 to 4 is drawn independently of the count, so one at or past the count,
            // such as 4 of 2, can turn up. A selector byte that is a multiple of 8 takes a raw
            // byte instead.
            const uint8_t index = in.U8() % 8 == 0 ? in.U8() : static_cast<uint8_t>(in.U8() % 5);
            auto payload = in.Bytes(in.U8() % 16 == 0 ? in.U16() % 1700 : in.U8());
            auto p = streamtest::Build3_80(user, flags, in.U16(), seq, count, index, payload);
            const uint32_t cut = in.U8() % 8 == 0 ? in.U16() % (p.size() + 1) : static_cast<uint32_t>(p.size());
            CheckResult(m.OnReceiveMediaPacket(p.data(), cut, in.U8() % 4 == 0 ? user + 1 : 0xFFFFFFFFu));
            break;
        }
        case 1: {  // arbitrary bytes as a packet
            auto p = in.Bytes(in.U8() % 16 == 0 ? in.U16() % 1600 : in.U8() % 64);
            CheckResult(m.OnReceiveMediaPacket(p.empty() ? nullptr : p.data(), static_cast<uint32_t>(p.size()),
                                               0xFFFFFFFFu));
            break;
        }
        case 2: {
            const uint32_t flags = in.U8() % 4 == 0 ? in.U32() : (in.U8() % 2 ? 2u : 4u) | 0x40u;
            const uint32_t seq = base + in.U8();
            const uint32_t count = in.U8() % 8 == 0 ? in.U16() : 1 + in.U8() % 5;
            const uint32_t index = in.U8() % 8 == 0 ? in.U16() : in.U8() % 5;
            auto payload = in.Bytes(in.U8() % 16 == 0 ? in.U16() % 1700 : in.U8());
            CheckResult(m.OnRecvStreamPack(user, flags, in.U16(), seq, count, index,
                                           payload.empty() ? nullptr : payload.data(),
                                           static_cast<uint32_t>(payload.size())));
            break;
        }
        case 3:
            CheckResult(m.OnRecvResendRequest(user, in.U8() % 6, in.U8(), base + in.U8(), in.U8() == 0 ? 0xFFFF : in.U16() % 300));
            break;
        case 4: m.OnRecvResendAck(user, in.U8() % 6, in.U8(), base + in.U8(), in.U16()); break;
        case 5: m.OnRecvPackLossAck(user, in.U16(), in.U8(), base + in.U8(), in.U16()); break;
        case 6: CheckResult(m.ResendPacket(in.U8(), base + in.U8(), in.U8() == 0 ? 0xFFFF : in.U16() % 300)); break;
        case 7: m.ResetUserStream(user, in.U8(), 0); break;
        case 8: {
            const uint32_t steps = 1 + in.U8() % 40;
            for (uint32_t s = 0; s < steps; ++s) {
                // A byte is at most 255, so % 400 leaves it as it is and one step is 5 to 260
                // ticks; 40 steps cover up to 10400.
                tick.Advance(5 + in.U8() % 400);
                for (auto& x : mgr) {
                    x.RunLossPass();
                    while (x.PlayOne(4)) {
                    }
                    while (x.PlayOne(2)) {
                    }
                }
            }
            break;
        }
        case 9: in.U8() % 2 ? m.AddUser(static_cast<int32_t>(user)) : m.RemoveUser(static_cast<int32_t>(user)); break;
        default:
            m.SetVideoTimeBase(user, in.U32());
            m.MarkAudioStarved(user, in.U8() % 2);
            m.SetMinBufferTime(in.U8());
            break;
        }
    }
    // Stopped while the relays that the callbacks point to still exist: locals are destroyed in
    // reverse order, relay before mgr.
    for (auto& x : mgr) x.Stop();
    return 0;
}

#ifndef KUVO_LIBFUZZER

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    // The fixed seed makes run r the same script each time, so a failure in it can be reached
    // again by asking for at least r + 1 runs.
    std::mt19937 rng(20260101);
    for (int r = 0; r < runs; ++r) {
        // Gives 64 to 6063 bytes. Values of 0 to 7 cannot select operations 8 to 10, so time steps
        // come from the full-range bytes, for example 19 % 11 = 8.
        std::vector<uint8_t> input(64 + rng() % 6000);
        // Mostly small values, so that sequences, users and indices meet.
        for (auto& b : input) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 8);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("stream buffer fuzz replay: %d scripts; results: %d accepted, %d refused, %d old or duplicate, %d gone\n",
                runs, g_results[0], g_results[1], g_results[2], g_results[3]);
    return 0;
}

#endif
