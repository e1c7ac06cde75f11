// Test-only: a virtual tick, recording owner callbacks of a receive buffer,
// and hand-built 3/80 media packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/stream/StreamBufferMgr.h"

namespace streamtest {

// While alive, GetTickCount returns the value set here.
class VirtualTick {
public:
    explicit VirtualTick(uint32_t start = 100000)
    {
        // The start value is stored before the override is installed, so the first overridden read
        // already sees it.
        Value().store(start);
        SetTickCountOverride(&Read);
    }
    // Removes the override altogether instead of restoring an earlier one, so keep one VirtualTick
    // alive at a time; the value is shared between instances as well.
    ~VirtualTick() { SetTickCountOverride(nullptr); }
    VirtualTick(const VirtualTick&) = delete;
    VirtualTick& operator=(const VirtualTick&) = delete;
    void Set(uint32_t v) { Value().store(v); }
    void Advance(uint32_t ms) { Value().fetch_add(ms); }
    uint32_t Now() const { return Value().load(); }

private:
    static std::atomic<uint32_t>& Value()
    {
        // Static because the override is a plain function without a context pointer, and atomic so
        // that other threads may read the tick while a test moves it.
        static std::atomic<uint32_t> v{0};
        return v;
    }
    static uint32_t Read() { return Value().load(); }
};

struct LossReport {
    uint32_t user, kind, seq, index;
    // Orders by user, then kind, seq and index, which std::set needs in lossSet.
    bool operator<(const LossReport& o) const
    {
        return std::tie(user, kind, seq, index) < std::tie(o.user, o.kind, o.seq, o.index);
    }
    bool operator==(const LossReport& o) const
    {
        return std::tie(user, kind, seq, index) == std::tie(o.user, o.kind, o.seq, o.index);
    }
};

struct SentPacket {
    uint32_t streamIndex, owner, target, flags, ts, seq, index, count;
    std::vector<uint8_t> data;
};

// LossyLink has a nested type of the same name, which hides this one inside that class.
struct Played {
    uint32_t streamIndex, user, flags;
    std::vector<uint8_t> data;
    uint8_t play;
    uint32_t ts;
};

// Records every callback of one manager (thread-safe).
class Recorder {
public:
    void Attach(CStreamBufferMgr& mgr)
    {
        // The manager gets a raw pointer to this recorder, so the recorder must outlive its
        // callbacks.
        mgr.SetLossReportCallback(&OnLoss, this);
        mgr.SetPacketSendCallback(&OnSend, this);
        mgr.SetPlayCallback(&OnPlay, this);
    }
    std::vector<LossReport> losses()
    {
        std::lock_guard<std::mutex> l(m);
        // Returns a copy made under the lock, so a test can walk it while callbacks go on adding
        // entries.
        return m_losses;
    }
    std::set<LossReport> lossSet()
    {
        // Takes no lock itself: losses() locks the mutex, and std::mutex must not be locked twice
        // by one thread. Repeated reports of the same piece collapse into one here, so count them
        // with losses().
        auto v = losses();
        return {v.begin(), v.end()};
    }
    std::vector<SentPacket> sent()
    {
        std::lock_guard<std::mutex> l(m);
        return m_sent;
    }
    std::vector<Played> played()
    {
        std::lock_guard<std::mutex> l(m);
        return m_played;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m);
        m_losses.clear();
        m_sent.clear();
        m_played.clear();
    }

private:
    static void OnLoss(const GUID&, uint32_t, uint32_t user, uint32_t kind, uint32_t seq, uint32_t index, void* ctx)
    {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard<std::mutex> l(r->m);
        r->m_losses.push_back({user, kind, seq, index});
    }
    static void OnSend(const GUID&, uint32_t si, uint32_t owner, uint32_t target, uint32_t flags, uint32_t ts,
                       uint32_t seq, uint32_t index, uint32_t count, const uint8_t* data, uint32_t len, void* ctx)
    {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard<std::mutex> l(r->m);
        // The bytes are copied, so the record does not depend on the caller's buffer after the
        // callback returns.
        r->m_sent.push_back({si, owner, target, flags, ts, seq, index, count, std::vector<uint8_t>(data, data + len)});
    }
    static void OnPlay(uint32_t si, uint32_t user, uint32_t flags, const uint8_t* data, uint32_t len, uint8_t play,
                       uint32_t ts, void* ctx)
    {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard<std::mutex> l(r->m);
        r->m_played.push_back({si, user, flags, std::vector<uint8_t>(data, data + len), play, ts});
    }

    std::mutex m;
    std::vector<LossReport> m_losses;
    std::vector<SentPacket> m_sent;
    std::vector<Played> m_played;
};

// A 3/80 packet as a sender builds it: video with count at 29 and index at
// 30, data at 31; audio data at 29. Flag 0x100000 scrambles the data with
// the sender's id.
inline std::vector<uint8_t> Build3_80(uint32_t sender, uint32_t flags, uint32_t ts, uint32_t seq, uint8_t count,
                                      uint8_t index, const std::vector<uint8_t>& data, uint32_t room = 7,
                                      uint32_t target = 0xFFFFFFFFu)
{
    // Only the value 4 in the low four bits selects the audio layout; any other kind gets the
    // count and index bytes.
    const bool video = (flags & 0xF) != 4;
    // Six 32-bit fields make 24 bytes, and video adds two single bytes. The length in the header
    // leaves out the 5 header bytes: 100 bytes of video data give 126 there and a packet of 131.
    const uint32_t head = video ? 26 : 24;
    std::vector<uint8_t> p(5 + head + data.size());
    WritePackHeader(p.data(), 3, 80, static_cast<uint16_t>(head + data.size()));
    WriteU32(&p[5], room);
    WriteU32(&p[9], sender);
    WriteU32(&p[13], target);
    WriteU32(&p[17], flags);
    WriteU32(&p[21], ts);
    WriteU32(&p[25], seq);
    size_t at = 29;
    if (video) {
        p[29] = count;
        p[30] = index;
        at = 31;
    }
    if (!data.empty()) std::memcpy(&p[at], data.data(), data.size());
    // Done last and from the data onward, so the fields before it, including the sender's id, stay
    // readable.
    if (flags & 0x100000) ScrambleMediaData(&p[at], data.size(), sender);
    return p;
}

inline std::vector<uint8_t> Payload(uint32_t seq, uint32_t index, size_t len = 100)
{
    std::vector<uint8_t> d(len);
    // The same arguments give the same bytes, so a test can rebuild what it expects. Values are
    // cut to 8 bits: seq 10, index 3 starts at 310 + 21 = 331, stored as 75, then 76, 77 and so
    // on.
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(seq * 31 + index * 7 + i);
    return d;
}

}  // namespace streamtest
