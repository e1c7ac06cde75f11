#include "coresdk/core/discovery/BestConnection.h"

#include <chrono>
#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

constexpr uint32_t kLocalHost = 0x7F000001;
constexpr uint32_t kBadAddr = 0xFFFFFFFFu;
constexpr uint32_t kLbMessageLen = 16 + 4 + 4 + sizeof(SERVER_ADDR_STRUCT);
static_assert(kLbMessageLen == 96, "balancer answer message is 96 bytes");

enum : uint32_t { MSG_CONNECTED = 1, MSG_FAILED = 2, MSG_TIME = 3, MSG_LB_ANSWER = 4 };

bool UsableAddr(uint32_t ip) { return ip != 0 && ip != kLocalHost && ip != kBadAddr; }

}  // namespace

bool IsExcludedByTrialMode(const SERVER_ADDR_STRUCT& a, uint32_t trialMode)
{
    if (!(a.SvrFlags & SERVER_TYPE_CORE)) return false;
    return a.TCP ? (trialMode & TRIAL_MODE_NO_TCP_CORE) != 0 : (trialMode & TRIAL_MODE_NO_UDP_CORE) != 0;
}

// ---------------------------------------------------------------------------
// CTrialResult
// ---------------------------------------------------------------------------

void CTrialResult::CheckTimeout()
{
    if (finished) return;
    if (GetTickCount() - startTick < timeout) return;
    finished = true;
    if (!connected)
        errorCode = DISCOVERY_ERR_TIMEOUT;
    else
        errorCode = 0;
}

void CTrialResult::SetResult(int32_t error, uint32_t averageMs)
{
    errorCode = error;
    addr.AvgConnectTime = averageMs;
    finished = true;
    if (log != nullptr)
        log->LogDebugInfo("\tTrial connect %s(id:%d) result: %s(%d,tcp:%d), errorcode:%d, avgtime:%dms",
                          GetServerTypeName(addr.SvrFlags), static_cast<int>(addr.ServerId),
                          IPv4AddrToStaticString(addr.IpAddr), static_cast<int>(addr.Port),
                          static_cast<int>(addr.TCP), error, static_cast<int>(averageMs));
}

// ---------------------------------------------------------------------------
// CTrialConnectAddr
// ---------------------------------------------------------------------------

void CTrialConnectAddr::SetServerInfo(const SERVER_INFO_STRUCT& info)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Info = info;
}

bool CTrialConnectAddr::IsTriedLocked(uint32_t ip, uint32_t port, uint32_t tcp) const
{
    for (const auto& [guid, r] : m_Results)
        if (r->addr.IpAddr == ip && r->addr.Port == port && r->addr.TCP == tcp) return true;
    return false;
}

bool CTrialConnectAddr::IsTried(uint32_t ip, uint32_t port, uint32_t tcp)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return IsTriedLocked(ip, port, tcp);
}

int CTrialConnectAddr::GetNextTrialAddr(GUID* guid, uint32_t* ip, uint32_t* port, uint32_t* tcp)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    struct Pair {
        uint32_t ip, port, tcp;
    };
    std::vector<Pair> order;
    auto add = [&](uint32_t a, uint32_t tcpPort, uint32_t udpPort) {
        order.push_back({a, tcpPort, 1});
        order.push_back({a, udpPort, 0});
    };
    add(m_Info.NatIpAddr, m_Info.InternetTCPPort, m_Info.InternetUDPPort);
    for (uint32_t a : m_Info.InternetIPAddrList) add(a, m_Info.InternetTCPPort, m_Info.InternetUDPPort);
    for (uint32_t a : m_Info.LocalIpAddrList) add(a, m_Info.LocalTCPPort, m_Info.LocalUDPPort);
    for (const Pair& p : order) {
        // Ports above 65535 cannot be dialled; 0 skips the transport.
        if (!UsableAddr(p.ip) || p.port == 0 || p.port > 0xFFFF || IsTriedLocked(p.ip, p.port, p.tcp)) continue;
        sp<CTrialResult> r = new CTrialResult();
        r->trialGuid = NewGuid();
        r->startTick = GetTickCount();
        r->timeout = m_dwTrialTimeout;
        r->log = m_lpLog;
        r->addr.dwSize = sizeof(SERVER_ADDR_STRUCT);
        r->addr.ServerId = m_Info.ServerId;
        r->addr.AppFlags = m_Info.AppFlags;
        r->addr.SvrFlags = m_Info.SvrFlags;
        r->addr.SecureCode = m_Info.SecureCode;
        r->addr.IpAddr = p.ip;
        r->addr.Port = p.port;
        r->addr.TCP = p.tcp;
        r->addr.AvgConnectTime = NO_CONNECT_TIME;
        m_Results[r->trialGuid] = r;
        *guid = r->trialGuid;
        *ip = p.ip;
        *port = p.port;
        *tcp = p.tcp;
        return 1;
    }
    return 0;
}

sp<CTrialResult> CTrialConnectAddr::GetTrialResult(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_Results.find(guid);
    return it == m_Results.end() ? nullptr : it->second;
}

bool CTrialConnectAddr::IsAllFinished()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    bool all = true;
    for (auto& [guid, r] : m_Results) {
        r->CheckTimeout();
        if (!r->finished) all = false;
    }
    return all;
}

sp<CTrialResult> CTrialConnectAddr::GetBestResult(uint32_t excludeMode)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    sp<CTrialResult> best;
    for (auto& [guid, r] : m_Results) {
        r->CheckTimeout();
        if (!r->finished || r->errorCode != 0 || IsExcludedByTrialMode(r->addr, excludeMode)) continue;
        if (best == nullptr || r->addr.AvgConnectTime < best->addr.AvgConnectTime) best = r;
    }
    return best;
}

bool CTrialConnectAddr::GetBestAddr(SERVER_ADDR_STRUCT* addr, GUID* guid, uint32_t excludeMode)
{
    sp<CTrialResult> best = GetBestResult(excludeMode);
    if (best == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_Mutex);
    *addr = best->addr;
    *guid = best->trialGuid;
    return true;
}

void CTrialConnectAddr::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Results.clear();
}

size_t CTrialConnectAddr::GetResultCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Results.size();
}

// ---------------------------------------------------------------------------
// CTrialConnect
// ---------------------------------------------------------------------------

CTrialConnect::CTrialConnect(INetServiceInterface* service, ITrialConnectNotify* owner, uint32_t trialMode)
    : m_pService(service), m_pOwner(owner), m_dwTrialMode(trialMode)
{
    for (auto& slot : m_RoundTrip) slot.store(NO_CONNECT_TIME);
}

CTrialConnect::~CTrialConnect() { Close(); }

int CTrialConnect::Connect(uint32_t serverId, uint32_t svrFlags, const GUID& guid, uint32_t secureCode, uint32_t ip,
                           uint32_t port, uint32_t tcp)
{
    m_dwServerId = serverId;
    m_dwSvrFlags = svrFlags;
    m_dwSecureCode = secureCode;
    m_dwIp = ip;
    m_dwPort = port;
    m_bTcp = tcp ? 1 : 0;
    m_dwTrialKey = ip + port + GetTickCount();
    {
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        m_TrialGuid = guid;
        m_OwnGuid = guid;
    }
    if (m_pService != nullptr) m_pService->CreateNetConnect(guid, ip, port, m_bTcp != 0, 0, 0);
    return 0;
}

void CTrialConnect::Close()
{
    GUID guid;
    {
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        m_bLinkUp = false;
        guid = m_TrialGuid;
        m_TrialGuid = GUID{};
    }
    if (m_pService != nullptr && !IsGuidNull(guid)) m_pService->CloseNetConnect(guid);
}

GUID CTrialConnect::GetGuid()
{
    std::lock_guard<std::mutex> lock(m_GuidMutex);
    return m_OwnGuid;
}

void CTrialConnect::StartHandshake() { SendConnectRequest(DISCOVERY_HELLO_VALUE, m_dwSecureCode, &m_ResumeGuid); }

int CTrialConnect::SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port)
{
    GUID guid;
    {
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        guid = m_TrialGuid;
    }
    if (m_pService == nullptr || IsGuidNull(guid)) return -1;
    return m_pService->SendNetBuf(guid, pack, length, ip ? ip : m_dwIp, port ? port : m_dwPort);
}

void CTrialConnect::SendProbe()
{
    const uint32_t index = m_dwProbesSent.fetch_add(1);
    if (index >= TRIAL_PROBE_COUNT) {
        m_dwProbesSent.store(TRIAL_PROBE_COUNT);
        return;
    }
    const uint32_t now = GetTickCount();
    m_dwNextProbe.store(now + TRIAL_PROBE_INTERVAL);
    SendUserMessage(TRIAL_CMD_PROBE, index, now, m_dwTrialKey, m_dwServerId, nullptr, 0, 0, 0);
}

void CTrialConnect::OnTimer()
{
    const uint32_t next = m_dwNextProbe.load();
    if (m_dwProbesSent.load() < TRIAL_PROBE_COUNT && next != 0xFFFFFFFFu &&
        static_cast<int32_t>(GetTickCount() - next) > 0)
        SendProbe();
    if (m_RoundTrip[TRIAL_PROBE_COUNT - 1].load() != NO_CONNECT_TIME && !m_bReported.exchange(true)) {
        uint64_t sum = 0;
        uint32_t count = 0;
        for (auto& slot : m_RoundTrip) {
            const uint32_t v = slot.load();
            if (v == NO_CONNECT_TIME) continue;
            sum += v;
            ++count;
        }
        if (m_pOwner != nullptr) m_pOwner->OnTrialConnectResult(GetGuid(), m_dwSvrFlags, static_cast<uint32_t>(sum / count));
    }
}

void CTrialConnect::SendReport(const std::vector<SERVER_ADDR_STRUCT>& results)
{
    SendUserMessage(LB_CMD_REPORT_START, m_dwTrialMode, 0, 0, 0, nullptr, 0, 0, 0);
    for (const SERVER_ADDR_STRUCT& r : results) {
        char text[SERVER_ADDR_JSON_BUF_LEN] = {0};
        ServerAddrToJsonString(&r, text, sizeof(text));
        SendUserMessage(LB_CMD_REPORT_ITEM, m_dwTrialMode, 0, 0, 0, reinterpret_cast<const uint8_t*>(text),
                        static_cast<uint32_t>(std::strlen(text)), 0, 0);
    }
    SendUserMessage(LB_CMD_REPORT_END, m_dwTrialMode, 0, 0, 0, nullptr, 0, 0, 0);
}

void CTrialConnect::OnProtocolError()
{
    if (m_pOwner != nullptr) m_pOwner->OnTrialConnectFail(GetGuid(), m_dwSvrFlags, DISCOVERY_ERR_PROTOCOL);
}

void CTrialConnect::OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t value1, uint32_t value2,
                                              const uint8_t*, uint32_t, uint32_t, int, uint32_t)
{
    if (error != 0) {
        if (m_pOwner != nullptr)
            m_pOwner->OnTrialConnectFail(GetGuid(), m_dwSvrFlags, static_cast<uint32_t>(static_cast<int32_t>(error)));
        return;
    }
    m_dwValue3 = value1;
    m_dwValue4 = value2;
    SendConnectAnswer(ChallengeAnswer(challenge), 0, 0);
}

void CTrialConnect::OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra16, uint32_t, uint32_t)
{
    if (error != 0) {
        if (m_pOwner != nullptr)
            m_pOwner->OnTrialConnectFail(GetGuid(), m_dwSvrFlags, static_cast<uint32_t>(static_cast<int32_t>(error)));
        return;
    }
    m_bLinkUp = true;
    if ((value & 0x1) && extra16 != nullptr) {
        GUID g;
        std::memcpy(&g, extra16, sizeof(g));
        if (IsGuidNull(m_ResumeGuid) || g != m_ResumeGuid)
            m_ResumeGuid = g;
        else
            m_bResumed = true;
    }
    if (m_pOwner != nullptr) m_pOwner->OnTrialConnectSuccess(GetGuid(), m_dwSvrFlags, m_bTcp);
}

void CTrialConnect::OnReceiveLinkTest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    if (m_bTcp || !(m_dwSvrFlags & SERVER_TYPE_CORE) || ReadU32(pack + 9) != 0) return;
    if (m_pOwner == nullptr) return;
    m_pOwner->OnTrialConnectSuccess(GetGuid(), m_dwSvrFlags, 0);
    m_pOwner->OnTrialConnectResult(GetGuid(), m_dwSvrFlags, GetTickCount() - ReadU32(pack + 13));
}

void CTrialConnect::OnReceiveUserMessage(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint16_t command = ReadU16(pack + 7);
    const uint32_t p1 = ReadU32(pack + 9), p2 = ReadU32(pack + 13), p3 = ReadU32(pack + 17);
    if (command == TRIAL_CMD_ECHO) {
        if (p1 >= TRIAL_PROBE_COUNT || p3 != m_dwTrialKey) return;
        uint32_t expected = NO_CONNECT_TIME;
        const uint32_t rtt = GetTickCount() - p2;
        if (rtt == NO_CONNECT_TIME) return;
        m_RoundTrip[p1].compare_exchange_strong(expected, rtt);
        return;
    }
    if (command == LB_CMD_ANSWER) {
        // The data ends with a zero byte (the dispatcher's guarantee).
        SERVER_ADDR_STRUCT addr{};
        if (JsonToServerAddr(reinterpret_cast<const char*>(pack + sizeof(USER_MSG_HEADER)), &addr) != 0) return;
        if (m_pOwner != nullptr) m_pOwner->OnLBServerResult(GetGuid(), m_dwSvrFlags, p3, &addr);
    }
}

// ---------------------------------------------------------------------------
// CBestConnection
// ---------------------------------------------------------------------------

CBestConnection::CBestConnection() = default;

CBestConnection::~CBestConnection() { Stop(); }

uint32_t CBestConnection::LinkTestTimeout() const
{
    return m_Param.LinkTestTimeOutTime ? m_Param.LinkTestTimeOutTime : TRIAL_DEFAULT_TIMEOUT;
}

uint32_t CBestConnection::LBServerTimeout() const
{
    return m_Param.LBServerTimeOutTime ? m_Param.LBServerTimeOutTime : TRIAL_DEFAULT_TIMEOUT;
}

int CBestConnection::Start(const ServerInfoList& list, const CONNECT_PARAM_STRUCT& param, const GUID& stageGuid,
                           uint32_t trialMode)
{
    if (m_bStarted.exchange(true)) return -1;
    m_dwTrialMode = trialMode;
    m_StageGuid = stageGuid;
    std::memcpy(&m_Param, &param, sizeof(m_Param));
    m_dwStartTick.store(GetTickCount());
    m_Servers.assign(list.begin(), list.end());
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const SERVER_INFO_STRUCT& info : list) {
            sp<CTrialConnectAddr> table = new CTrialConnectAddr(m_lpLog);
            table->SetServerInfo(info);
            table->SetTrialTimeout(LinkTestTimeout());
            m_AddrList.push_back(table);
        }
    }
    StartAsyncEngine();
    m_TrialThread = std::thread([this] { TrialLoop(); });
    return 0;
}

void CBestConnection::Stop()
{
    m_bStopped.store(true);
    if (m_TrialThread.joinable() && m_TrialThread.get_id() != std::this_thread::get_id()) m_TrialThread.join();
    StopAsyncEngine();
    std::map<GUID, sp<CTrialConnect>> trials;
    std::list<sp<CTrialConnectAddr>> tables;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        trials.swap(m_TrialMap);
        tables.swap(m_AddrList);
    }
    for (auto& [guid, trial] : trials) trial->Close();
}

size_t CBestConnection::GetTrialCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_TrialMap.size();
}

void CBestConnection::TrialLoop()
{
    while (!m_bStopped.load()) {
        CreateTrialConnections();
        CheckTrialResults();
        if (m_bStopped.load()) break;
        if (GetTickCount() - m_dwStartTick.load() > LinkTestTimeout() + LBServerTimeout()) {
            Report(DISCOVERY_ERR_STAGE_TIMEOUT, 0, 0, 0, 0, 0, nullptr);
            m_bStopped.store(true);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (auto& [guid, trial] : m_TrialMap) trial->OnTimer();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void CBestConnection::CreateTrialConnections()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& table : m_AddrList) {
        GUID guid;
        uint32_t ip, port, tcp;
        if (table->GetNextTrialAddr(&guid, &ip, &port, &tcp) != 1) continue;
        const SERVER_INFO_STRUCT& info = table->GetServerInfo();
        sp<CTrialConnect> trial = new CTrialConnect(m_pService, this, m_dwTrialMode);
        trial->Connect(info.ServerId, info.SvrFlags, guid, info.SecureCode, ip, port, tcp);
        m_TrialMap[guid] = trial;
        if (m_lpLog != nullptr)
            m_lpLog->LogDebugInfo("\tCreate %s connect:%s(%d, tcp:%d)", GetServerTypeName(info.SvrFlags),
                                  IPv4AddrToStaticString(ip), static_cast<int>(port), static_cast<int>(tcp));
    }
}

void CBestConnection::CheckTrialResults()
{
    std::vector<Decided> results;
    sp<CTrialConnect> balancer;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_AddrList.empty()) return;
        for (auto& table : m_AddrList) {
            const SERVER_INFO_STRUCT& info = table->GetServerInfo();
            if (info.SvrFlags & SERVER_TYPE_LB) {
                SERVER_ADDR_STRUCT addr;
                GUID guid;
                if (!m_bBalancerTaken && table->GetBestAddr(&addr, &guid)) {
                    m_bBalancerTaken = true;
                    m_BalancerGuid = guid;
                }
                continue;
            }
            // A server is decided by a result the trial mode lets through, or
            // once all its trials are finished (then by its best result, if
            // any, which the decision may still keep out).
            Decided d;
            GUID guid;
            if (table->GetBestAddr(&d.addr, &guid, m_dwTrialMode)) {
                d.server = info;
                results.push_back(d);
                continue;
            }
            if (!table->IsAllFinished()) return;
            if (table->GetBestAddr(&d.addr, &guid)) {
                d.server = info;
                results.push_back(d);
            }
        }
        if (m_bBalancerTaken) {
            auto it = m_TrialMap.find(m_BalancerGuid);
            if (it != m_TrialMap.end()) balancer = it->second;
        }
    }
    OnTrialFinished(results, balancer);
}

void CBestConnection::OnTrialFinished(const std::vector<Decided>& results, const sp<CTrialConnect>& balancer)
{
    std::vector<SERVER_ADDR_STRUCT> addrs;
    for (const Decided& d : results) addrs.push_back(d.addr);
    if (m_dwVerbose && m_lpLog != nullptr && !m_bReportSent) {
        m_lpLog->LogDebugInfo("On trial connect finished, result:%d, lbserver connect:%d",
                              static_cast<int>(addrs.size()), balancer != nullptr ? 1 : 0);
        for (const SERVER_ADDR_STRUCT& a : addrs)
            m_lpLog->LogDebugInfo("\t%s, %s(%d, tcp:%d), avg time:%d", GetServerTypeName(a.SvrFlags),
                                  IPv4AddrToStaticString(a.IpAddr), static_cast<int>(a.Port),
                                  static_cast<int>(a.TCP), static_cast<int>(a.AvgConnectTime));
    }
    if (addrs.empty()) {
        Report(DISCOVERY_ERR_TIMEOUT, 0, 0, 0, 0, 0, nullptr);
        m_bStopped.store(true);
        return;
    }
    if (balancer != nullptr) {
        // The report goes once; the stage then waits for the answer or its
        // time limit.
        if (!m_bReportSent) {
            m_bReportSent = true;
            balancer->SendReport(addrs);
        }
        return;
    }
    int kept = -1;
    for (size_t i = 0; i < addrs.size(); ++i) {
        const SERVER_ADDR_STRUCT& a = addrs[i];
        if (IsExcludedByTrialMode(a, m_dwTrialMode)) continue;
        if (kept < 0 || a.AvgConnectTime < addrs[static_cast<size_t>(kept)].AvgConnectTime) kept = static_cast<int>(i);
    }
    if (kept < 0) {
        Report(DISCOVERY_ERR_NO_USABLE, 0, 0, 0, 0, 0, nullptr);
    } else {
        const SERVER_ADDR_STRUCT& a = addrs[static_cast<size_t>(kept)];
        Report(0, a.SvrFlags, a.IpAddr, a.Port, a.TCP ? 1 : 0, a.SecureCode, &results[static_cast<size_t>(kept)].server);
    }
    m_bStopped.store(true);
}

void CBestConnection::Report(int32_t error, uint32_t flags, uint32_t ip, uint32_t port, uint32_t tcp,
                             uint32_t secureCode, const SERVER_INFO_STRUCT* server)
{
    if (m_bReported.exchange(true)) return;
    if (m_pOwner != nullptr) m_pOwner->OnBestConnectionResult(m_StageGuid, error, flags, ip, port, tcp, secureCode, server);
}

sp<CTrialConnect> CBestConnection::GetTrialConnect(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_TrialMap.find(guid);
    return it == m_TrialMap.end() ? nullptr : it->second;
}

void CBestConnection::RemoveTrialConnect(const GUID& guid)
{
    sp<CTrialConnect> trial;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_TrialMap.find(guid);
        if (it == m_TrialMap.end()) return;
        trial = it->second;
        m_TrialMap.erase(it);
    }
    trial->Close();
}

sp<CTrialResult> CBestConnection::GetTrialResult(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& table : m_AddrList)
        if (sp<CTrialResult> r = table->GetTrialResult(guid)) return r;
    return nullptr;
}

int CBestConnection::OnNetConnectResult(const GUID& guid, uint32_t error)
{
    sp<CTrialConnect> trial = GetTrialConnect(guid);
    if (error != 0) {
        if (trial != nullptr) RemoveTrialConnect(guid);
        // It stays unfinished: its time-out finishes it with 100.
        UpdateTrialResult(guid, [error](CTrialResult& r) { r.errorCode = static_cast<int32_t>(error); });
        return 0;
    }
    if (trial != nullptr) trial->StartHandshake();
    return 0;
}

int CBestConnection::OnNetLinkClose(const GUID& guid, uint32_t)
{
    RemoveTrialConnect(guid);
    return 0;
}

int CBestConnection::OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                                      uint32_t port)
{
    sp<CTrialConnect> trial = GetTrialConnect(guid);
    if (trial == nullptr) return -1;
    // A trial takes data only from its target.
    if (!trial->IsTcp() && (ip != trial->GetIp() || port != trial->GetPort())) return -1;
    trial->OnReceiveData(data, length, ip, port, 0, 0);
    return -1;
}

void CBestConnection::OnTrialConnectSuccess(const GUID& guid, uint32_t svrFlags, uint32_t tcp)
{
    DeliverAsyncMessage(MSG_CONNECTED, svrFlags, tcp, 0, 0, 0, 0, &guid, sizeof(guid));
}

void CBestConnection::OnTrialConnectFail(const GUID& guid, uint32_t svrFlags, uint32_t error)
{
    DeliverAsyncMessage(MSG_FAILED, svrFlags, error, 0, 0, 0, 0, &guid, sizeof(guid));
}

void CBestConnection::OnTrialConnectResult(const GUID& guid, uint32_t svrFlags, uint32_t milliseconds)
{
    DeliverAsyncMessage(MSG_TIME, svrFlags, milliseconds, 0, 0, 0, 0, &guid, sizeof(guid));
}

void CBestConnection::OnLBServerResult(const GUID& guid, uint32_t svrFlags, uint32_t code,
                                       const SERVER_ADDR_STRUCT* addr)
{
    if (addr == nullptr) return;
    uint8_t data[kLbMessageLen];
    std::memcpy(data, &guid, 16);
    std::memcpy(data + 16, &svrFlags, 4);
    std::memcpy(data + 20, &code, 4);
    std::memcpy(data + 24, addr, sizeof(SERVER_ADDR_STRUCT));
    DeliverAsyncMessage(MSG_LB_ANSWER, 0, 0, 0, 0, 0, 0, data, sizeof(data));
}

void CBestConnection::OnAsyncMessage(uint32_t kind, uint32_t, uint32_t p2, uint32_t, uint32_t, uint32_t, uint32_t,
                                     const char* data, uint32_t length)
{
    if (kind == MSG_LB_ANSWER) {
        if (data != nullptr && length == kLbMessageLen) OnLBServerAnswer(reinterpret_cast<const uint8_t*>(data), length);
        return;
    }
    if (data == nullptr || length != sizeof(GUID)) return;
    GUID guid;
    std::memcpy(&guid, data, sizeof(guid));
    switch (kind) {
    case MSG_CONNECTED: OnTrialConnected(guid); break;
    case MSG_FAILED: OnTrialFailed(guid, p2); break;
    case MSG_TIME: OnTrialTime(guid, p2); break;
    default: break;
    }
}

void CBestConnection::OnTrialConnected(const GUID& guid)
{
    sp<CTrialConnect> trial = GetTrialConnect(guid);
    if (trial == nullptr) return;
    UpdateTrialResult(guid, [](CTrialResult& r) {
        r.errorCode = 0;
        r.connected = true;
    });
    if (trial->GetSvrFlags() & SERVER_TYPE_LB) {
        std::vector<sp<CTrialConnect>> others;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (auto it = m_TrialMap.begin(); it != m_TrialMap.end();) {
                if (it->first != guid && (it->second->GetSvrFlags() & SERVER_TYPE_LB)) {
                    others.push_back(it->second);
                    it = m_TrialMap.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& other : others) other->Close();
        if (m_dwVerbose && m_lpLog != nullptr)
            m_lpLog->LogDebugInfo("Success connect to derodudlbserver: %s(%d, tcp:%d)",
                                  IPv4AddrToStaticString(trial->GetIp()), static_cast<int>(trial->GetPort()),
                                  trial->IsTcp() ? 1 : 0);
    }
    trial->SendProbe();
}

void CBestConnection::OnTrialFailed(const GUID& guid, uint32_t error)
{
    UpdateTrialResult(guid, [error](CTrialResult& r) { r.SetResult(static_cast<int32_t>(error), NO_CONNECT_TIME); });
    RemoveTrialConnect(guid);
}

void CBestConnection::OnTrialTime(const GUID& guid, uint32_t average)
{
    UpdateTrialResult(guid, [average](CTrialResult& r) { r.SetResult(0, average); });
    RemoveTrialConnect(guid);
}

void CBestConnection::OnLBServerAnswer(const uint8_t* data, uint32_t)
{
    GUID guid;
    uint32_t svrFlags, code;
    SERVER_ADDR_STRUCT addr;
    std::memcpy(&guid, data, 16);
    std::memcpy(&svrFlags, data + 16, 4);
    std::memcpy(&code, data + 20, 4);
    std::memcpy(&addr, data + 24, sizeof(addr));
    if (code != 0) {
        Report(static_cast<int32_t>(code), 0, 0, 0, 0, 0, nullptr);
    } else if (addr.IpAddr == 0 || addr.Port == 0 || addr.IpAddr == kBadAddr || addr.Port > 0xFFFF) {
        // No address to dial: as if nothing usable was found.
        Report(DISCOVERY_ERR_NO_USABLE, 0, 0, 0, 0, 0, nullptr);
    } else {
        const SERVER_INFO_STRUCT* chosen = nullptr;
        for (const SERVER_INFO_STRUCT& s : m_Servers)
            if (!(s.SvrFlags & SERVER_TYPE_LB) && s.ServerId == addr.ServerId) {
                chosen = &s;
                break;
            }
        Report(0, svrFlags, addr.IpAddr, addr.Port, addr.TCP ? 1 : 0, addr.SecureCode, chosen);
    }
    m_bStopped.store(true);
    RemoveTrialConnect(guid);
}
