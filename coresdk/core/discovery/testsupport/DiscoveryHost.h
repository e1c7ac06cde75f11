// Test-only: a host that plays the control centre for the discovery stages.
// It owns a network centre bound to 127.0.0.1, takes the centre's control
// events on its engine thread (GUID-socket connect results, closes and data,
// handed to the listeners through the centre's Notify* calls, as the control
// centre does) and runs the pre-connection stage's timer step every 100 ms.
// Also: a virtual clock (real time plus an offset the test moves), a
// recording owner of the pre-connection stage and a wait helper.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "coresdk/core/discovery/PreConnection.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/Platform.h"

namespace disctest {

using namespace std::chrono_literals;

// GetTickCount for the tests: real milliseconds plus an offset the test moves
// forward, or a frozen value.
class TestClock {
public:
    static void Install()
    {
        Base() = std::chrono::steady_clock::now();
        Offset().store(1000);
        Frozen().store(false);
        SetTickCountOverride(&Now);
    }
    static void Uninstall() { SetTickCountOverride(nullptr); }
    static void Advance(uint32_t ms) { Offset().fetch_add(ms); }
    static void Freeze(uint32_t value)
    {
        FrozenValue().store(value);
        Frozen().store(true);
    }
    // Continues from the frozen value.
    static void Thaw()
    {
        const uint32_t v = FrozenValue().load();
        Frozen().store(false);
        Offset().store(v - Real());
    }
    static uint32_t Now()
    {
        if (Frozen().load()) return FrozenValue().load();
        return Real() + Offset().load();
    }

private:
    static uint32_t Real()
    {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Base()).count());
    }
    static std::chrono::steady_clock::time_point& Base()
    {
        static std::chrono::steady_clock::time_point base;
        return base;
    }
    static std::atomic<uint32_t>& Offset()
    {
        static std::atomic<uint32_t> offset{0};
        return offset;
    }
    static std::atomic<bool>& Frozen()
    {
        static std::atomic<bool> frozen{false};
        return frozen;
    }
    static std::atomic<uint32_t>& FrozenValue()
    {
        static std::atomic<uint32_t> value{0};
        return value;
    }
};

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Result {
    int32_t error;
    uint32_t flags, ip, port, tcp, extra;
};

// Records every result the stage reports.
class RecordingOwner : public IPreConnectionEvent {
public:
    void OnPreConnectionResult(int32_t error, uint32_t flags, uint32_t ip, uint32_t port, uint32_t tcp,
                               uint32_t extra) override
    {
        if (onResult) onResult();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back({error, flags, ip, port, tcp, extra});
        }
        m_changed.notify_all();
    }
    std::vector<Result> results()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 20000ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_results.size() >= count; });
    }
    // Called first, on the reporting thread (may be empty).
    std::function<void()> onResult;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Result> m_results;
};

// The network centre's service as the stages see it, recording every socket
// they ask for.
class RecordingService : public INetServiceInterface {
public:
    explicit RecordingService(INetServiceInterface& inner) : m_inner(inner) {}
    struct Dial {
        uint32_t ip, port;
        bool tcp;
    };
    int CreateNetConnect(const GUID& guid, uint32_t ip, uint32_t port, bool tcp, uint32_t localIp,
                         uint32_t localPort) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dials.push_back({ip, port, tcp});
        }
        return m_inner.CreateNetConnect(guid, ip, port, tcp, localIp, localPort);
    }
    int SendNetBuf(const GUID& guid, const uint8_t* buf, uint32_t len, uint32_t ip, uint32_t port) override
    {
        return m_inner.SendNetBuf(guid, buf, len, ip, port);
    }
    int CloseNetConnect(const GUID& guid) override
    {
        ++m_closes;
        return m_inner.CloseNetConnect(guid);
    }
    std::vector<Dial> dials()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dials;
    }
    int closes() const { return m_closes.load(); }

private:
    INetServiceInterface& m_inner;
    std::mutex m_mutex;
    std::vector<Dial> m_dials;
    std::atomic<int> m_closes{0};
};

class DiscoveryHost : public CAsyncEngine {
public:
    explicit DiscoveryHost(CPreConnection& stage) : m_stage(stage) {}
    ~DiscoveryHost() override { stop(); }

    CNetworkCenter& centre() { return m_centre; }
    RecordingService& service() { return m_service; }

    bool start()
    {
        m_centre.SetEventEngine(this);
        m_centre.SetLocalBindAddr(0x7F000001);
        m_centre.RegisterNetNotify(&m_stage);
        if (StartAsyncEngine() != 1) return false;
        return m_centre.StartNetworkEngine() != 0 || m_centre.IsRunning();
    }
    void stop()
    {
        StopAsyncEngine();
        m_centre.StopNetworkEngine();
        m_centre.SetEventEngine(nullptr);
    }
    // The timer step runs only while on.
    void setTimerOn(bool on) { m_timerOn.store(on); }
    uint64_t timerSteps() const { return m_steps.load(); }

    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t,
                        const char* data, uint32_t length) override
    {
        switch (kind) {
        case CONTROL_EVENT_GUIDCONNECT:
        case CONTROL_EVENT_GUIDLINKCLOSE: {
            GUID guid{};
            if (data == nullptr || length != sizeof(GUID)) return;
            std::memcpy(&guid, data, sizeof(guid));
            if (kind == CONTROL_EVENT_GUIDCONNECT)
                m_centre.NotifyConnectResult(static_cast<int>(p1), p2, &guid);
            else
                m_centre.NotifyLinkClose(static_cast<int>(p1), p2, &guid);
            break;
        }
        case CONTROL_EVENT_RECVDATA: {
            if (data == nullptr || length < RECV_DATA_HEAD_LEN) return;
            RECV_DATA_ITEM item;
            std::memcpy(&item, data, length < sizeof(item) ? length : sizeof(item));
            if (!(item.dwSocketFlags & 0x8000) || item.dwLength > length - RECV_DATA_HEAD_LEN) return;
            m_centre.NotifyReceiveData(item.hSocket, item.data, item.dwLength, item.dwIpAddr, item.dwPort);
            break;
        }
        default: break;
        }
    }
    void OnAsyncTimer() override
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastStep < 100ms) return;
        m_lastStep = now;
        if (!m_timerOn.load()) return;
        m_stage.OnTimer();
        ++m_steps;
    }

private:
    CPreConnection& m_stage;
    CNetworkCenter m_centre;
    RecordingService m_service{m_centre};
    std::chrono::steady_clock::time_point m_lastStep{};
    std::atomic<bool> m_timerOn{true};
    std::atomic<uint64_t> m_steps{0};
};

}  // namespace disctest
