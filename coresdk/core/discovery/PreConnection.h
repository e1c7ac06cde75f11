// The pre-connection stage: TCP and UDP connections to the platform's DNS
// servers; the first that completes the handshake decides: a core server (or
// one that does not say what it is) is the result; a DNS server is asked for
// the connection parameters and the server list, which either names further
// DNS servers (the stage starts again with them, at most three times a road)
// or goes to the best-connection search, whose choice is the result.
// Retryable results (23, 100, 117) restart the stage 5 to 14 s later.
//
// Threads: the control thread runs OnTimer and the network events (the
// network centre's GUID-socket events reach the listeners there through its
// Notify* calls), and through them every handler of the DNS connections; the
// control centre's entries call AddDNSServerAddr, StartConnect and Release
// on their own threads; the best-connection stage reports from its threads.
//
// Locks: the stage's mutex guards the address list, the connection map and
// the best-connection pointer; lookups hand out strong references. Socket
// events reach the best-connection stage with it held (then that stage's
// mutex). The owner is never called with it held: a result is reported under
// the report mutex only, which Release takes last so that no owner call
// follows it. The best-connection stage is stopped outside the stage mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/discovery/BestConnection.h"
#include "coresdk/core/discovery/DiscoveryDefs.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/RefBase.h"

class CDebugInfo;

constexpr uint32_t PRECONN_LOG_RESULT = 0x1;   // stage time-out and best-connection result lines
constexpr uint32_t PRECONN_LOG_CONNECT = 0x2;  // per-connection lines
constexpr uint32_t PRECONN_LOG_VERBOSE = 0x4;  // the best-connection stage's decision lines
constexpr uint32_t PRECONN_MAX_IN_PROGRESS = 4;
constexpr uint32_t PRECONN_ADDR_TIMEOUT = 10000;  // ms an address has to finish
constexpr uint32_t PRECONN_MAX_REDIRECTS = 3;     // lists naming DNS servers a road
constexpr size_t PRECONN_MAX_LIST = 32;           // servers kept from one list
constexpr uint32_t PRECONN_REDIRECT_WAIT = 500;   // ms before the named DNS servers are dialled

// One DNS server address.
class CDNSServerAddr : public RefBase {
public:
    char host[100] = {0};
    uint32_t ip = 0;
    uint32_t port = 0;
    uint32_t errorCode = 0;
    uint32_t startTick = 0;
    bool connecting = false;
    bool finished = false;
    bool listReceived = false;

    void Reset();
    // A connecting address whose time ran out finishes with 100.
    void CheckConnectTimeout();
};

// One protocol connection to a DNS server.
class CDNSServerConnect : public CProtocolBase, public RefBase {
public:
    CDNSServerConnect(INetServiceInterface* service, IConnectionNotifyInterface* owner);
    ~CDNSServerConnect() override;

    int Connect(uint32_t serverKind, const GUID& guid, uint32_t ip, uint32_t port, uint32_t tcp);
    int Close();
    void StartHandshake();
    void RequestServerList(const GUID& appGuid);
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override;

    uint32_t GetIp() const { return m_dwIp; }
    uint32_t GetPort() const { return m_dwPort; }
    bool IsTcp() const { return m_dwTcp != 0; }
    uint32_t GetValue3() const { return m_dwValue3; }
    uint32_t GetValue4() const { return m_dwValue4; }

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
    IConnectionNotifyInterface* m_pOwner;
    std::mutex m_GuidMutex;  // the connection GUID, cleared by Close from any thread
    GUID m_Guid{};
    GUID m_OwnGuid{};        // the key, kept after Close for the notifications
    GUID m_ResumeGuid{};
    std::atomic<bool> m_bLinkUp{false};
    bool m_bResumed = false;
    uint32_t m_dwTcp = 0;
    uint32_t m_dwServerKind = 0;
    uint32_t m_dwIp = 0, m_dwPort = 0;
    uint32_t m_dwValue3 = 0xFFFFFFFFu, m_dwValue4 = 0xFFFFFFFFu;
    ServerInfoList m_ServerList;
};

class CPreConnection : public INetNotifyInterface, public IBestConnectionEvent, public IConnectionNotifyInterface {
public:
    CPreConnection();
    ~CPreConnection() override;

    // Set by the control centre before InitConnectParam.
    void SetAppGuid(const GUID& guid);
    void SetOwner(IPreConnectionEvent* owner) { m_pOwner = owner; }
    void SetNetService(INetServiceInterface* service) { m_pService = service; }
    void SetDebugInfo(CDebugInfo* log) { m_lpLog = log; }
    void SetLogFlags(uint32_t flags) { m_dwLogFlags = flags; }
    // Test seam: the clock (seconds) and the random source of the retry time.
    void SetRetrySource(time_t (*now)(), int (*random)());

    int InitConnectParam();
    // Adds or resets an address; an empty host or port 0 resets every one.
    void AddDNSServerAddr(const char* host, uint32_t port);
    void StartConnect();
    void OnTimer();
    void Release();

    // The listed server the trials chose for the last success (all zero when
    // a core server answered at once or nothing was chosen).
    SERVER_INFO_STRUCT GetChosenServerInfo();
    CONNECT_PARAM_STRUCT GetConnectParam();

    // State, for the owner and tests.
    bool IsStageOn() const { return m_bStageOn.load(); }
    bool IsResultReported() const { return m_bResultReported.load(); }
    int64_t GetRetryTime() const { return m_nRetryTime.load(); }
    bool HasBestConnection();
    size_t GetAddrCount();
    size_t GetConnectCount();
    // (host, port, error code, finished) of each address, in list order.
    struct AddrState {
        std::string host;
        uint32_t port;
        uint32_t errorCode;
        bool connecting;
        bool finished;
    };
    std::vector<AddrState> GetAddrStates();

    // INetNotifyInterface
    int OnNetConnectResult(const GUID& guid, uint32_t error) override;
    int OnNetLinkClose(const GUID& guid, uint32_t error) override;
    int OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                         uint32_t port) override;
    // IBestConnectionEvent
    void OnBestConnectionResult(const GUID& stageGuid, int32_t error, uint32_t serverFlags, uint32_t ip,
                                uint32_t port, uint32_t tcp, uint32_t secureCode,
                                const SERVER_INFO_STRUCT* server) override;
    // IConnectionNotifyInterface
    void OnConnectSuccess(const GUID& guid, uint32_t serverKind, uint32_t tcp) override;
    void OnConnectFail(const GUID& guid, uint32_t serverKind, uint32_t error) override;
    void OnReceiveServerList(const GUID& guid, uint32_t serverKind, const ServerInfoList& list) override;
    void OnReceiveConnectParam(const GUID& guid, uint32_t serverKind, const CONNECT_PARAM_STRUCT* param) override;

private:
    sp<CDNSServerAddr> FindDNSServerAddr(const char* host, uint32_t port);  // mutex held
    sp<CDNSServerAddr> FindDNSServerAddrByIp(uint32_t ip, uint32_t port);   // mutex held
    sp<CDNSServerConnect> GetDNSConnect(const GUID& guid);
    sp<CDNSServerAddr> GetConnectServerAddr(const GUID& guid);
    void CloseDNSConnect(const GUID& guid);
    // Adds or resets without touching the road's redirection count.
    void AddServerAddr(const char* host, uint32_t port);
    void RetryTimer();
    void CreateDNSConnections();
    void CheckDNSConnectTimeout();
    // Reports once a road: the owner's result, then the retry time.
    void OnPreConnectResult(int32_t error, uint32_t flags, uint32_t ip, uint32_t port, uint32_t tcp, uint32_t extra);
    // Takes the best-connection stage out (stage mutex held).
    CBestConnection* DetachBestConnection();
    void Log(uint32_t flag, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::list<sp<CDNSServerAddr>> m_AddrList;
    std::map<GUID, sp<CDNSServerConnect>> m_ConnMap;
    std::mutex m_Mutex;
    std::atomic<bool> m_bStageOn{false};
    std::atomic<bool> m_bResultReported{false};
    std::atomic<int64_t> m_nRetryTime{-1};
    std::atomic<uint32_t> m_dwRedirects{0};
    uint32_t m_dwMaxInProgress = PRECONN_MAX_IN_PROGRESS;
    GUID m_AppGuid{};  // under the stage mutex
    CONNECT_PARAM_STRUCT m_Param{};  // under the stage mutex
    INetServiceInterface* m_pService = nullptr;
    IPreConnectionEvent* m_pOwner = nullptr;
    CBestConnection* m_pBest = nullptr;
    CDebugInfo* m_lpLog = nullptr;
    uint32_t m_dwLogFlags = PRECONN_LOG_RESULT;
    time_t (*m_pfnTime)() = nullptr;
    int (*m_pfnRand)() = nullptr;

    // Owner calls, the current best-connection stage's id and the chosen
    // server's record.
    std::recursive_mutex m_ReportMutex;
    bool m_bReleased = false;
    GUID m_CurrentStage{};
    SERVER_INFO_STRUCT m_ChosenServer{};
};
