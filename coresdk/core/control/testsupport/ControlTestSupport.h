// Test-only: what the control centre's tests share: a recording media
// centre, a recording stream buffer, the notices the control centre posted,
// a settable tick, and a loopback server with the handshake and login stages.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/centre/ControlMediaCenter.h"
#include "coresdk/media/stream/StreamBufferControl.h"
#include "tools/video_server/handshake_stage.h"
#include "tools/video_server/login_stage.h"
#include "tools/video_server/video_server.h"

namespace cctest {

using namespace std::chrono_literals;

// Polls pred every 5 ms until it holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and it still gives pred one try when the limit is zero.
    return pred();
}

// Turns the media centre calls it overrides into text lines, kept in call order under a mutex, so
// a test can compare whole sequences as strings. Calls may come from other threads than the
// test's; tests read through calls or callsOf, which return copies.
class CRecordingMedia : public CNullMediaCenter {
public:
    void SetServerVideoDefaults(uint32_t w, uint32_t h, uint32_t codec, uint32_t fps, uint32_t gop, uint32_t quality,
                                uint32_t bitRate, uint32_t preset) override
    {
        // The line starts with "Video(" just as the one from OnReceiveVideoData does, so
        // callsOf("Video(") returns both kinds. The defaults can be told apart by the "codec"
        // label.
        Rec("Video(" + N(w) + "x" + N(h) + ",codec " + N(codec) + ",fps " + N(fps) + ",gop " + N(gop) + ",q " +
            N(quality) + ",rate " + N(bitRate) + ",preset " + N(preset) + ")");
    }
    void SetDefaultAudioFormat(const WAVEFORMATEX& f, uint32_t codec, uint32_t bitRate) override
    {
        Rec("Audio(" + N(f.nChannels) + "ch," + N(f.nSamplesPerSec) + "," + N(f.wBitsPerSample) + "bit,align " +
            N(f.nBlockAlign) + ",avg " + N(f.nAvgBytesPerSec) + ",codec " + N(codec) + ",rate " + N(bitRate) + ")");
    }
    int Init(void*) override
    {
        Rec("Init");
        return 0;
    }
    void Release() override { Rec("Release"); }
    void AddUserMediaItem(uint32_t u) override { Rec("AddItem(" + N(u) + ")"); }
    void RemoveUserMediaItem(uint32_t u) override { Rec("RemoveItem(" + N(u) + ")"); }
    void OpenAudioPlayback() override { Rec("OpenPlayback"); }
    void CloseAudioPlayback() override { Rec("ClosePlayback"); }
    void AudioCaptureControl(bool on) override { Rec("AudioCapture(" + N(on) + ")"); }
    void CloseAudioCapture() override { Rec("CloseAudioCapture"); }
    void LocalVideoControl(bool on) override { Rec("LocalVideo(" + N(on) + ")"); }
    void CloseVideoCapture() override { Rec("CloseVideoCapture"); }
    void CloseAllVideoDecoders() override { Rec("CloseDecoders"); }
    void SendStreamReset(uint32_t kind) override { Rec("StreamReset(" + N(kind) + ")"); }
    void OpenAudioCapture() override { Rec("OpenAudioCapture"); }
    void OpenVideoCapture() override { Rec("OpenVideoCapture"); }
    void RequestKeyFrame() override { Rec("KeyFrame"); }
    void StopUserAudio(uint32_t u) override { Rec("StopAudio(" + N(u) + ")"); }
    void StopUserVideo(uint32_t u) override { Rec("StopVideo(" + N(u) + ")"); }
    bool LocalCaptureControl(uint32_t index, bool open) override
    {
        // Success is reported for opening and closing alike, so a test cannot use this double to
        // exercise a capture that fails.
        Rec("LocalCapture(" + N(index) + "," + N(open) + ")");
        return true;
    }
    void OnReceiveVideoData(uint32_t index, uint32_t u, uint32_t flags, const uint8_t*, uint32_t length, uint32_t,
                            bool) override
    {
        // Only the length of the payload is recorded. The data pointer is not kept, so nothing
        // here depends on how long the caller's buffer lives.
        Rec("Video(" + N(index) + "," + N(u) + "," + N(flags) + "," + N(length) + ")");
    }
    void OnReceiveAudioData(uint32_t index, uint32_t u, uint32_t flags, const uint8_t*, uint32_t length, uint32_t,
                            bool) override
    {
        Rec("Audio(" + N(index) + "," + N(u) + "," + N(flags) + "," + N(length) + ")");
    }
    // The recorded calls that start with prefix.
    std::vector<std::string> callsOf(const std::string& prefix)
    {
        std::vector<std::string> out;
        // calls() locks and returns a copy, so the filter runs without the mutex. Taking the lock
        // here as well would deadlock, since std::mutex is not recursive.
        for (auto& c : calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

private:
    // The wide unsigned parameter accepts the integer and bool arguments used above; a bool prints
    // as 1 or 0, so switching audio capture on gives "AudioCapture(1)".
    static std::string N(uint64_t v) { return std::to_string(v); }
    // The text is already built when the lock is taken, which keeps the locked part down to the
    // append.
    void Rec(std::string s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(s));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Stands in for a stream buffer: it records the settings and user changes a test checks, and
// answers the packet calls with 0 without doing work. Vectors and callbacks are guarded by the
// mutex, while plain numbers and flags are atomics that a test can read directly.
class CRecordingStreamBuffer : public IStreamBufferControl {
public:
    explicit CRecordingStreamBuffer(uint32_t index) : index(index) {}
    int OnReceiveMediaPacket(const uint8_t*, uint32_t, uint32_t) override { return 0; }
    int OnRecvStreamPack(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                         uint32_t) override { return 0; }
    int OnRecvResendRequest(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void OnRecvResendAck(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnRecvPackLossAck(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    int ResendPacket(uint32_t, uint32_t, uint32_t) override { return 0; }
    int GetLossRate(uint32_t) override { return 0; }
    // The index goes straight into a six-entry array, so i must lie between 0 and 5.
    void SetDebugSwitch(int i, bool on) override { switches[i] = on; }
    void SetVideoTimeBase(uint32_t, uint32_t) override {}
    void SetAudioTimeBase(uint32_t, uint32_t) override {}
    void SetLocalUserId(uint32_t id) override { localUser = id; }
    void SetSessionGuid(const GUID&) override {}
    void RemoveUser(uint32_t userId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        removed.push_back(userId);
    }
    void ResetUserStream(uint32_t userId, uint32_t kind, uint32_t sequence) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An entry holds user, kind and sequence in that order, so a reset of user 1001 with kind
        // 1 and sequence 7 is stored as {1001, 1, 7}.
        resets.push_back({userId, kind, sequence});
    }
    std::vector<uint32_t> Removed()
    {
        // Returns a copy made under the lock. Reading the public vector directly is a data race if
        // another thread may still call RemoveUser.
        std::lock_guard<std::mutex> lock(m_mutex);
        return removed;
    }
    std::mutex m_mutex;
    std::vector<uint32_t> removed;
    std::vector<std::array<uint32_t, 3>> resets;
    void ClearCallbacks() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag and the emptied callbacks change under one lock. A FireFromThread that comes
        // later gets the empty set, so its fire function has to test a callback before calling it.
        cleared = true;
        callbacks = {};
    }
    void SetCallbacks(const STREAM_BUFFER_CALLBACKS& c) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callbacks = c;
    }
    void SetStreamIndex(uint32_t i) override { streamIndex = i; }
    void SetBufferTimes(uint32_t minMs, uint32_t baseMs) override
    {
        minTime = minMs;
        baseTime = baseMs;
    }
    int Start(uint32_t m, uint32_t local) override
    {
        mode = m;
        startUser = local;
        return 0;
    }
    // Fires a callback as the manager's own threads do: from a thread of its own.
    void FireFromThread(const std::function<void(const STREAM_BUFFER_CALLBACKS&)>& fire)
    {
        // The callbacks are copied under the lock and fired after it is released. A callback that
        // leads back into RemoveUser or ClearCallbacks would otherwise deadlock on the same mutex.
        STREAM_BUFFER_CALLBACKS c;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            c = callbacks;
        }
        // The immediate join makes the call synchronous, which is what lets the thread capture the
        // locals by reference. The caller must not hold a lock that the callback needs, or the
        // join does not return.
        std::thread t([&] { fire(c); });
        t.join();
    }
    STREAM_BUFFER_CALLBACKS callbacks;
    // The stream index starts at the largest value so that a test can tell index 0 having been set
    // from no index having been set.
    std::atomic<uint32_t> streamIndex{0xFFFFFFFFu}, minTime{0}, baseTime{0}, mode{0}, startUser{0};
    void Stop() override
    {
        // The hook runs before the flag is raised, so code inside it still sees stopped as false.
        // Assign onStop before another thread can call Stop, because the function object has no
        // lock of its own.
        if (onStop) onStop();
        stopped = true;
    }
    uint32_t index;
    std::atomic<uint32_t> localUser{0};
    std::atomic<bool> switches[6] = {};
    std::atomic<bool> cleared{false};
    std::atomic<bool> stopped{false};
    std::function<void()> onStop;
};

// The notices the control centre posted.
class NoticeLog {
public:
    using Notice = std::tuple<uint32_t, int32_t, int32_t>;
    void Add(uint32_t msg, uint32_t w, uint32_t l)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The parameters are stored as signed numbers so tests can compare with negative values:
        // 0xFFFFFFFF posted as w is read back as -1.
        m_notices.emplace_back(msg, static_cast<int32_t>(w), static_cast<int32_t>(l));
        m_cond.notify_all();
    }
    std::vector<Notice> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }
    std::vector<Notice> Of(uint32_t msg)
    {
        std::vector<Notice> out;
        // Filters a copy of the log and keeps the posting order, so back() of the result is the
        // latest notice of that kind.
        for (const auto& n : All())
            if (std::get<0>(n) == msg) out.push_back(n);
        return out;
    }
    bool WaitFor(uint32_t msg, size_t count = 1, std::chrono::milliseconds limit = 20s)
    {
        // The count covers the whole log, not just notices posted after this call. To wait for a
        // further notice, take the present count first and pass one more, as Enter does.
        return WaitUntil([&] { return Of(msg).size() >= count; }, limit);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Notice> m_notices;
};

// A settable tick for the timing rules (sockets stay real).
struct VirtualTick {
    static std::atomic<uint32_t>& Now()
    {
        // A function-local static gives the header one shared tick for the whole process. Its
        // value carries over from test to test until Install or a direct store changes it.
        static std::atomic<uint32_t> t{1000};
        return t;
    }
    static uint32_t Get() { return Now().load(); }
    static void Install(uint32_t start)
    {
        // The start value is stored before the override goes in, so the first reading through Get
        // already sees it. Time then stands still until a test changes Now().
        Now() = start;
        SetTickCountOverride(&VirtualTick::Get);
    }
    static void Uninstall() { SetTickCountOverride(nullptr); }
};

// The loopback server: the handshake stage, then the login stage.
struct LoginServer {
    explicit LoginServer(videoserver::HandshakeOptions hs = {}, videoserver::LoginOptions lo = {},
                         uint32_t bindAddress = 0x7F000001)
    {
        // The default accounts are added only if the caller brought none; passing a single account
        // of one's own means neither default exists. The second default has a 40-character name,
        // for tests with long user names.
        if (lo.accounts.empty()) {
            lo.accounts["user1001"] = {"908172", 1001};
            lo.accounts[std::string(40, 'n')] = {"pw", 1040};
        }
        handshake = std::make_shared<videoserver::HandshakeStage>(hs);
        login = std::make_shared<videoserver::LoginStage>(lo);
        videoserver::Options o;
        // The idle timeout is longer than the 20 s default limit of the waiting helpers.
        o.idleTimeout = 60s;
        o.bindAddress = bindAddress;
        server = std::make_unique<videoserver::VideoServer>(o);
        // The stages are shared with the server, so a test can go on querying them through the
        // members while the server runs.
        server->addStage(handshake);
        server->addStage(login);
    }
    ~LoginServer()
    {
        // The login stage is stopped while the server object still exists. Both stops run in the
        // destructor body, before the members are destroyed.
        login->stop();
        server->stop();
    }
    bool Start() { return server->start(); }
    // The link a login came on (0 while none).
    int LoginLink()
    {
        // A link counts once it has carried a login request, whatever the answer was. With several
        // such links, the first in the server's list is returned.
        for (int id : server->links())
            if (login->loginRequests(id) > 0) return id;
        return 0;
    }
    // "type/sub@depth" of each packet of the link, in order.
    std::vector<std::string> Packets(int link)
    {
        // Picks this link's packets out of the trace of the whole server. Type 1 with subtype 2 at
        // depth 0 reads "1/2@0".
        std::vector<std::string> out;
        for (const auto& e : server->trace())
            if (e.kind == videoserver::TraceEntry::Kind::Packet && e.linkId == link)
                out.push_back(std::to_string(e.type) + "/" + std::to_string(e.subType) + "@" +
                              std::to_string(e.depth));
        return out;
    }
    std::shared_ptr<videoserver::HandshakeStage> handshake;
    std::shared_ptr<videoserver::LoginStage> login;
    std::unique_ptr<videoserver::VideoServer> server;
};

// A started control centre whose notices are recorded.
struct Client {
    Client()
    {
        // The sink captures this, so a Client must stay at its address while the control centre
        // can post. The wiring is done before Start, so notices posted during Init are already
        // recorded.
        cc.SetNotifySink([this](uint32_t m, uint32_t w, uint32_t l) { notices.Add(m, w, l); });
        cc.SetLocalBindAddr(0x7F000001);
        // A constant in place of random numbers keeps runs repeatable.
        cc.SetRandom([] { return 0; });
        cc.SetMediaCenter(&media);
    }
    // Release runs while the recorders are still alive, so its media calls and notices can still
    // be recorded.
    ~Client() { cc.Release(); }
    // Kept apart from the constructor so that a test can adjust the control centre between wiring
    // and Init.
    void Start() { cc.Init(nullptr); }
    // The declaration order matters: members are destroyed in reverse, so the control centre goes
    // before the media and notice recorders it refers to.
    CRecordingMedia media;
    NoticeLog notices;
    CControlCenter cc;
};

}  // namespace cctest
