// Test-only: a client whose control centre drives the real media centre, the
// room server's trace read as media packets, a settable tick, and pictures
// and tones to feed the local capture with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/control/testsupport/RoomTestSupport.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace mcsend {

using namespace std::chrono_literals;

// A member whose media side is the real media centre.
struct MediaClient {
    MediaClient()
    {
        cc.SetNotifySink([this](uint32_t m, uint32_t w, uint32_t l) { notices.Add(m, w, l); });
        cc.SetLocalBindAddr(0x7F000001);
        cc.SetRandom([] { return 0; });
        cc.SetMediaCenter(&media);
        media.SetControlCenter(&cc);
    }
    ~MediaClient()
    {
        cc.Release();
        media.Release();
    }
    CMediaCenter media;
    cctest::NoticeLog notices;
    CControlCenter cc;
};

// Login options whose server information sends room media through the server.
inline videoserver::LoginOptions RelayingLogin()
{
    videoserver::LoginOptions lo;
    lo.serverInfo = videoserver::LoginStage::DefaultServerInfo(0);
    uint32_t flags = 0;
    std::memcpy(&flags, lo.serverInfo.data() + 2, 4);
    flags |= 0x100;
    std::memcpy(lo.serverInfo.data() + 2, &flags, 4);
    return lo;
}

template <typename C>
inline void LogInAndEnter(C& c, cctest::RoomServer& s, int n, uint32_t room, size_t members)
{
    ASSERT_EQ(c.cc.Connect("127.0.0.1", s.server->tcpPort()), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_CONNECT));
    ASSERT_EQ(c.cc.Login(("user100" + std::to_string(n)).c_str(), "pw"), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_LOGINSYSTEM));
    ASSERT_TRUE(c.cc.IsLoggedIn());
    const size_t before = c.notices.Of(NOTIFYMSG_ONLINEUSER).size();
    ASSERT_EQ(c.cc.EnterRoom(room, ""), 0);
    ASSERT_TRUE(c.notices.WaitFor(NOTIFYMSG_ONLINEUSER, before + 1));
    ASSERT_EQ(std::get<1>(c.notices.Of(NOTIFYMSG_ONLINEUSER).back()), static_cast<int32_t>(members));
}

inline uint32_t U32At(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// One media packet (3/80) of stream 0 as the server received it.
struct MediaPacket {
    uint32_t src = 0;
    uint32_t flags = 0;
    uint32_t timeStamp = 0;
    uint32_t sequence = 0;
    uint8_t pieces = 1, piece = 0;  // video only
    std::vector<uint8_t> payload;
};

// The 3/80 packets of the user in the trace, audio or video.
inline std::vector<MediaPacket> MediaPackets(cctest::RoomServer& s, uint32_t src, bool audio)
{
    std::vector<MediaPacket> out;
    for (const auto& e : s.server->trace()) {
        if (e.kind != videoserver::TraceEntry::Kind::Packet || e.type != 3 || e.subType != 80) continue;
        const std::vector<uint8_t>& b = e.bytes;
        const size_t head = audio ? 29 : 31;
        if (b.size() < head) continue;
        MediaPacket p;
        p.src = U32At(b, 9);
        p.flags = U32At(b, 17);
        if (p.src != src || ((p.flags & 0x4) != 0) != audio || ((p.flags & 0x2) != 0) == audio) continue;
        p.timeStamp = U32At(b, 21);
        p.sequence = U32At(b, 25);
        if (!audio) {
            p.pieces = b[29];
            p.piece = b[30];
        }
        p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(head), b.end());
        out.push_back(std::move(p));
    }
    return out;
}

// Whole video frames: the first piece of each sequence number.
inline std::vector<MediaPacket> VideoFrames(cctest::RoomServer& s, uint32_t src)
{
    std::vector<MediaPacket> frames;
    for (auto& p : MediaPackets(s, src, false))
        if (p.piece == 0) frames.push_back(std::move(p));
    return frames;
}

// Every packet of the type whose bytes hold the pattern.
inline size_t CountPacketsHolding(cctest::RoomServer& s, uint8_t type, uint8_t subType,
                                  const std::vector<uint8_t>& pattern)
{
    size_t n = 0;
    for (const auto& e : s.server->trace()) {
        if (e.kind != videoserver::TraceEntry::Kind::Packet || e.type != type || e.subType != subType) continue;
        if (std::search(e.bytes.begin(), e.bytes.end(), pattern.begin(), pattern.end()) != e.bytes.end()) ++n;
    }
    return n;
}

// A tick the test moves by hand (installed after the log-in; the clients are
// released before it goes).
class ManualTick {
public:
    ManualTick()
    {
        Now() = ::GetTickCount();
        SetTickCountOverride(&Read);
    }
    ~ManualTick() { SetTickCountOverride(nullptr); }
    void Advance(uint32_t ms) { Now() += ms; }
    uint32_t Get() const { return Now().load(); }

private:
    static std::atomic<uint32_t>& Now()
    {
        static std::atomic<uint32_t> now{1};
        return now;
    }
    static uint32_t Read() { return Now().load(); }
};

// An I420 picture whose luma carries the frame number.
inline std::vector<uint8_t> TestPicture(uint32_t width, uint32_t height, uint32_t number)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3 / 2, 128);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            p[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x + y + number * 7) & 0xFF);
    return p;
}

// 16-bit mono tone.
inline std::vector<uint8_t> Tone(uint32_t rate, uint32_t ms, double hz, uint32_t channels = 1)
{
    const uint32_t frames = rate * ms / 1000;
    std::vector<uint8_t> out(static_cast<size_t>(frames) * channels * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * hz * i / rate)));
        for (uint32_t c = 0; c < channels; ++c) std::memcpy(&out[(static_cast<size_t>(i) * channels + c) * 2], &v, 2);
    }
    return out;
}

}  // namespace mcsend
