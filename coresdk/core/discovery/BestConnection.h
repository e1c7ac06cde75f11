// The best-connection search: trial connections over TCP and UDP to every
// address of every listed server, five timed probes on each, then either the
// fastest usable trial or, when a load balancer of the list was reached, the
// balancer's choice after a report of the measured trials. One result a
// stage; the stage's total time limit is LinkTestTimeOutTime +
// LBServerTimeOutTime (0 in either stands for 10000 ms).
//
// Threads: the trial thread (every 10 ms: new trials, the end check and the
// decision, the time limit, the trials' probe timers) and the thread of the
// stage's message engine (the trial events). Socket events arrive through the
// pre-connection stage on the thread that feeds the network events; the
// probe echoes are written there into atomic round-trip slots.
//
// Locks, nesting in this order: the pre-connection stage's mutex, this
// stage's mutex (trial-address list, trial map), a trial-address table's
// mutex. The owner is called with none of this stage's locks held, and the
// paths of both threads never take the pre-connection stage's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "coresdk/core/discovery/DiscoveryDefs.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/RefBase.h"

class CDebugInfo;

// Trial modes.
constexpr uint32_t TRIAL_MODE_NO_UDP_CORE = 0x4;
constexpr uint32_t TRIAL_MODE_NO_TCP_CORE = 0x8;
// Whether the trial mode keeps this result out of the choice.
bool IsExcludedByTrialMode(const SERVER_ADDR_STRUCT& addr, uint32_t trialMode);
constexpr uint32_t TRIAL_PROBE_COUNT = 5;
constexpr uint32_t TRIAL_PROBE_INTERVAL = 50;     // ms between probes
constexpr uint32_t TRIAL_DEFAULT_TIMEOUT = 10000;  // ms, also for a time-out of 0

// The result of one trial.
class CTrialResult : public RefBase {
public:
    SERVER_ADDR_STRUCT addr{};
    CDebugInfo* log = nullptr;
    int32_t errorCode = -1;
    bool connected = false;
    bool finished = false;
    uint32_t startTick = 0;
    uint32_t timeout = TRIAL_DEFAULT_TIMEOUT;
    GUID trialGuid{};

    // Finishes an unfinished result whose time-out has passed: 100 when it
    // never connected, else 0 with no time. Table mutex held.
    void CheckTimeout();
    void SetResult(int32_t error, uint32_t averageMs);
};

// One listed server and the results of its trials.
class CTrialConnectAddr : public RefBase {
public:
    explicit CTrialConnectAddr(CDebugInfo* log = nullptr) : m_lpLog(log) {}

    void SetServerInfo(const SERVER_INFO_STRUCT& info);
    const SERVER_INFO_STRUCT& GetServerInfo() const { return m_Info; }
    void SetTrialTimeout(uint32_t ms) { m_dwTrialTimeout = ms; }
    // 1 when a new trial was prepared (its result is in the table), 0 when
    // every pair has been tried.
    int GetNextTrialAddr(GUID* guid, uint32_t* ip, uint32_t* port, uint32_t* tcp);
    bool IsTried(uint32_t ip, uint32_t port, uint32_t tcp);
    sp<CTrialResult> GetTrialResult(const GUID& guid);
    bool IsAllFinished();
    // The finished result with error 0 and the smallest time (the first of
    // equal ones); with a trial mode, results it keeps out are skipped.
    sp<CTrialResult> GetBestResult(uint32_t excludeMode = 0);
    // A copy of that result's address record and its trial GUID; false when
    // there is none.
    bool GetBestAddr(SERVER_ADDR_STRUCT* addr, GUID* guid, uint32_t excludeMode = 0);
    void Clear();
    size_t GetResultCount();
    // Runs fn on the result of that trial under the table mutex; false when
    // the table holds no such trial.
    template <typename F>
    bool UpdateResult(const GUID& guid, F fn)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Results.find(guid);
        if (it == m_Results.end()) return false;
        fn(*it->second);
        return true;
    }

private:
    bool IsTriedLocked(uint32_t ip, uint32_t port, uint32_t tcp) const;

    SERVER_INFO_STRUCT m_Info{};
    std::mutex m_Mutex;
    std::map<GUID, sp<CTrialResult>> m_Results;
    uint32_t m_dwTrialTimeout = TRIAL_DEFAULT_TIMEOUT;
    CDebugInfo* m_lpLog;
};

// One trial connection.
class CTrialConnect : public CProtocolBase, public RefBase {
public:
    CTrialConnect(INetServiceInterface* service, ITrialConnectNotify* owner, uint32_t trialMode);
    ~CTrialConnect() override;

    int Connect(uint32_t serverId, uint32_t svrFlags, const GUID& guid, uint32_t secureCode, uint32_t ip,
                uint32_t port, uint32_t tcp);
    void Close();
    void StartHandshake();
    void SendProbe();
    // Next probe when due; the average once the fifth echo is in.
    void OnTimer();
    // The balancer report (1030, a 1031 per result, 1032).
    void SendReport(const std::vector<SERVER_ADDR_STRUCT>& results);

    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override;

    GUID GetGuid();
    uint32_t GetSvrFlags() const { return m_dwSvrFlags; }
    uint32_t GetIp() const { return m_dwIp; }
    uint32_t GetPort() const { return m_dwPort; }
    bool IsTcp() const { return m_bTcp != 0; }
    uint32_t GetTrialKey() const { return m_dwTrialKey; }
    uint32_t GetRoundTrip(uint32_t index) const { return index < TRIAL_PROBE_COUNT ? m_RoundTrip[index].load() : 0; }

protected:
    void OnProtocolError() override;
    void OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t value1, uint32_t value2,
                                   const uint8_t* extra, uint32_t ip, uint32_t port, int sock,
                                   uint32_t sockFlags) override;
    void OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra16, uint32_t ip,
                                uint32_t port) override;
    void OnReceiveLinkTest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;

private:
    INetServiceInterface* m_pService;
    ITrialConnectNotify* m_pOwner;
    const uint32_t m_dwTrialMode;
    std::mutex m_GuidMutex;  // the trial GUID, cleared by Close from any thread
    GUID m_TrialGuid{};
    GUID m_OwnGuid{};        // the key, kept after Close for the notifications
    GUID m_ResumeGuid{};
    std::atomic<bool> m_bLinkUp{false};
    bool m_bResumed = false;
    uint8_t m_bTcp = 0;
    uint32_t m_dwTrialKey = 0;
    std::atomic<uint32_t> m_dwProbesSent{0};
    std::atomic<uint32_t> m_dwNextProbe{0xFFFFFFFFu};
    std::atomic<uint32_t> m_RoundTrip[TRIAL_PROBE_COUNT];
    std::atomic<bool> m_bReported{false};
    uint32_t m_dwServerId = 0, m_dwSecureCode = 0, m_dwSvrFlags = 0;
    uint32_t m_dwIp = 0, m_dwPort = 0;
    uint32_t m_dwValue3 = 0xFFFFFFFFu, m_dwValue4 = 0xFFFFFFFFu;
};

class CBestConnection : public INetNotifyInterface, public ITrialConnectNotify, public CAsyncEngine {
public:
    CBestConnection();
    ~CBestConnection() override;

    // Set before Start.
    void SetAppGuid(const GUID& guid) { m_AppGuid = guid; }
    void SetNetService(INetServiceInterface* service) { m_pService = service; }
    void SetOwner(IBestConnectionEvent* owner) { m_pOwner = owner; }
    void SetDebugInfo(CDebugInfo* log) { m_lpLog = log; }
    void SetVerbose(uint32_t verbose) { m_dwVerbose = verbose; }

    // 0 started; -1 when this stage was started before (a stage runs once).
    int Start(const ServerInfoList& list, const CONNECT_PARAM_STRUCT& param, const GUID& stageGuid,
              uint32_t trialMode);
    // Ends both threads and closes every trial; no owner call afterwards.
    void Stop();
    bool IsStarted() const { return m_bStarted.load(); }
    bool IsStopped() const { return m_bStopped.load(); }
    const GUID& GetStageGuid() const { return m_StageGuid; }
    size_t GetTrialCount();

    // INetNotifyInterface, passed on by the pre-connection stage.
    int OnNetConnectResult(const GUID& guid, uint32_t error) override;
    int OnNetLinkClose(const GUID& guid, uint32_t error) override;
    int OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                         uint32_t port) override;

    // ITrialConnectNotify: each posts one message.
    void OnTrialConnectSuccess(const GUID& guid, uint32_t svrFlags, uint32_t tcp) override;
    void OnTrialConnectFail(const GUID& guid, uint32_t svrFlags, uint32_t error) override;
    void OnTrialConnectResult(const GUID& guid, uint32_t svrFlags, uint32_t milliseconds) override;
    void OnLBServerResult(const GUID& guid, uint32_t svrFlags, uint32_t code, const SERVER_ADDR_STRUCT* addr) override;

    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                        const char* data, uint32_t length) override;

    // Effective time limits (0 stands for the default).
    uint32_t LinkTestTimeout() const;
    uint32_t LBServerTimeout() const;

private:
    struct Decided {
        SERVER_ADDR_STRUCT addr;
        SERVER_INFO_STRUCT server;
    };
    void TrialLoop();
    void CreateTrialConnections();
    void CheckTrialResults();
    void OnTrialFinished(const std::vector<Decided>& results, const sp<CTrialConnect>& balancer);
    void OnTrialConnected(const GUID& guid);
    void OnTrialFailed(const GUID& guid, uint32_t error);
    void OnTrialTime(const GUID& guid, uint32_t average);
    void OnLBServerAnswer(const uint8_t* data, uint32_t length);

    sp<CTrialConnect> GetTrialConnect(const GUID& guid);
    void RemoveTrialConnect(const GUID& guid);
    sp<CTrialResult> GetTrialResult(const GUID& guid);
    template <typename F>
    bool UpdateTrialResult(const GUID& guid, F fn)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& table : m_AddrList)
            if (table->UpdateResult(guid, fn)) return true;
        return false;
    }
    // The owner's result, once a stage.
    void Report(int32_t error, uint32_t flags, uint32_t ip, uint32_t port, uint32_t tcp, uint32_t secureCode,
                const SERVER_INFO_STRUCT* server);

    std::list<sp<CTrialConnectAddr>> m_AddrList;
    std::map<GUID, sp<CTrialConnect>> m_TrialMap;
    std::mutex m_Mutex;
    GUID m_StageGuid{};
    uint32_t m_dwTrialMode = 0;
    std::atomic<uint32_t> m_dwStartTick{0xFFFFFFFFu};
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bReported{false};
    bool m_bReportSent = false;  // trial thread only
    GUID m_BalancerGuid{};       // the balancer result's trial, once taken (trial thread)
    bool m_bBalancerTaken = false;
    GUID m_AppGuid{};
    CONNECT_PARAM_STRUCT m_Param{};
    INetServiceInterface* m_pService = nullptr;
    IBestConnectionEvent* m_pOwner = nullptr;
    CDebugInfo* m_lpLog = nullptr;
    uint32_t m_dwVerbose = 0;
    std::vector<SERVER_INFO_STRUCT> m_Servers;  // the list as given (read-only after Start)
    std::thread m_TrialThread;
};
