/*
 * Finds the server to log in to and reports it to the owner. OnTimer works through a list of DNS
 * server addresses and opens a TCP and a UDP connection to each; network events then carry the
 * handshake and the list request. A received list either replaces the addresses (a redirection) or
 * starts a best-connection stage, whose answer comes back through OnBestConnectionResult. Results
 * pass through OnPreConnectResult, which lets one through per run. m_Mutex guards the addresses,
 * the connection map and the stage pointer, m_ReportMutex the reporting state. Addresses are added
 * first, then StartConnect opens the gate for the timer.
 */
#include "coresdk/core/discovery/PreConnection.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

time_t DefaultTime() { return std::time(nullptr); }
int DefaultRand() { return std::rand(); }

// These codes end the whole search: OnConnectFail reports them at once, while another code
// finishes only the one address.
bool IsFatalCode(uint32_t code)
{
    switch (code) {
    case 221: case 222: case 223: case 224: case 225: case 100300: case 100303: case 100304: return true;
    default: return false;
    }
}

// After these codes the search may start again by itself: OnPreConnectResult sets a retry time for
// them, and RetryTimer resets the addresses that ended with one.
bool IsRetryCode(uint32_t code)
{
    return code == DISCOVERY_ERR_NO_USABLE || code == DISCOVERY_ERR_TIMEOUT || code == DISCOVERY_ERR_EMPTY_LIST;
}

// Dotted text through inet_pton: 0 when it is no IPv4 address.
uint32_t DottedToIp(const char* host)
{
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1) return 0;
    return ntohl(a.s_addr);
}

const char* AddrText(uint32_t ip, char* buf, size_t size)
{
    // The 32-bit value can be an id that stands for an IPv6 address, so it must be tested before
    // it is printed as IPv4.
    if (IsIPv6AddrId(ip)) {
        buf[0] = '\0';
        IPv6AddrIdToString(ip, buf, size);
        return buf;
    }
    return IPv4AddrToString(ip, buf, size);
}

}  // namespace

// ---------------------------------------------------------------------------
// CDNSServerAddr
// ---------------------------------------------------------------------------

void CDNSServerAddr::Reset()
{
    // Host, port and the resolved ip stay, so a retry does not look the name up again.
    errorCode = 0;
    startTick = 0;
    connecting = false;
    finished = false;
    listReceived = false;
}

void CDNSServerAddr::CheckConnectTimeout()
{
    // connecting stays set until Reset, so this one limit covers the connection, the handshake and
    // the wait for the list together. An address that has finished keeps its code.
    if (connecting && !finished && GetTickCount() - startTick > PRECONN_ADDR_TIMEOUT) {
        finished = true;
        errorCode = DISCOVERY_ERR_TIMEOUT;
    }
}

// ---------------------------------------------------------------------------
// CDNSServerConnect
// ---------------------------------------------------------------------------

CDNSServerConnect::CDNSServerConnect(INetServiceInterface* service, IConnectionNotifyInterface* owner)
    : m_pService(service), m_pOwner(owner)
{
}

CDNSServerConnect::~CDNSServerConnect() { Close(); }

// Always returns 0; whether the connection came up is told later by OnNetConnectResult.
int CDNSServerConnect::Connect(uint32_t serverKind, const GUID& guid, uint32_t ip, uint32_t port, uint32_t tcp)
{
    m_dwServerKind = serverKind;
    m_dwIp = ip;
    m_dwPort = port;
    m_dwTcp = tcp;
    {
        // Both copies are set before the network connection is created, so an event can already
        // use them. Close clears m_Guid, while m_OwnGuid stays to name this connection to the
        // owner.
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        m_Guid = guid;
        m_OwnGuid = guid;
    }
    if (m_pService != nullptr) m_pService->CreateNetConnect(guid, ip, port, tcp != 0, 0, 0);
    return 0;
}

int CDNSServerConnect::Close()
{
    GUID guid;
    {
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        m_bLinkUp = false;
        // Taking and clearing the GUID in one locked step means only one caller closes the network
        // connection. A second Close finds a null GUID and returns 0.
        guid = m_Guid;
        m_Guid = GUID{};
    }
    if (m_pService != nullptr && !IsGuidNull(guid)) return m_pService->CloseNetConnect(guid);
    return 0;
}

// First step of the handshake: the server replies with a challenge, OnReceiveConnectChallenge
// answers it, and OnReceiveConnectResult tells the owner. The resume GUID is the one stored from
// an earlier result, if there was one.
void CDNSServerConnect::StartHandshake() { SendConnectRequest(DISCOVERY_HELLO_VALUE, 0, &m_ResumeGuid); }

void CDNSServerConnect::RequestServerList(const GUID& appGuid)
{
    // The parameters are asked for before the list, because the arrival of the list starts the
    // trials with whatever m_Param holds at that moment.
    SendUserMessage(DNS_CMD_REQUEST, DNS_REQ_CONNECT_PARAM, 0, 0, 0, nullptr, 0, 0, 0);
    char text[APP_GUID_JSON_BUF_LEN] = {0};
    BuildGuidJsonString(appGuid, "appGuid", text, sizeof(text));
    SendUserMessage(DNS_CMD_REQUEST, DNS_REQ_SERVER_LIST, 4, 0, 0, reinterpret_cast<const uint8_t*>(text),
                    static_cast<uint32_t>(std::strlen(text)), 0, 0);
}

int CDNSServerConnect::SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port)
{
    GUID guid;
    {
        std::lock_guard<std::mutex> lock(m_GuidMutex);
        guid = m_Guid;
    }
    // After Close the GUID is null, so late replies end here with -1.
    if (m_pService == nullptr || IsGuidNull(guid)) return -1;
    // Zero for ip or port means the connection's own target; the handshake and the requests in
    // this class rely on that.
    return m_pService->SendNetBuf(guid, pack, length, ip ? ip : m_dwIp, port ? port : m_dwPort);
}

void CDNSServerConnect::OnProtocolError()
{
    if (m_pOwner != nullptr) m_pOwner->OnConnectFail(m_OwnGuid, m_dwServerKind, DISCOVERY_ERR_PROTOCOL);
}

void CDNSServerConnect::OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t value1,
                                                  uint32_t value2, const uint8_t*, uint32_t, uint32_t, int, uint32_t)
{
    // The sign survives the casts: an error of -1 reaches the owner as 0xFFFFFFFF. No answer is
    // sent, so the handshake ends here.
    if (error != 0) {
        if (m_pOwner != nullptr)
            m_pOwner->OnConnectFail(m_OwnGuid, m_dwServerKind, static_cast<uint32_t>(static_cast<int32_t>(error)));
        return;
    }
    // Kept before the answer goes out, because CPreConnection::OnConnectSuccess reads both values
    // to decide what kind of server this is.
    m_dwValue3 = value1;
    m_dwValue4 = value2;
    SendConnectAnswer(ChallengeAnswer(challenge), 0, 0);
}

void CDNSServerConnect::OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra16, uint32_t,
                                               uint32_t)
{
    if (error != 0) {
        if (m_pOwner != nullptr)
            m_pOwner->OnConnectFail(m_OwnGuid, m_dwServerKind, static_cast<uint32_t>(static_cast<int32_t>(error)));
        return;
    }
    m_bLinkUp = true;
    // Bit 0 of value says that the 16 extra bytes hold a GUID. A first or different one is stored
    // for the next handshake; getting the stored one back means the server resumed the earlier
    // session.
    if ((value & 0x1) && extra16 != nullptr) {
        GUID g;
        std::memcpy(&g, extra16, sizeof(g));
        if (IsGuidNull(m_ResumeGuid) || g != m_ResumeGuid)
            m_ResumeGuid = g;
        else
            m_bResumed = true;
    }
    if (m_pOwner != nullptr) m_pOwner->OnConnectSuccess(m_OwnGuid, m_dwServerKind, m_dwTcp);
}

void CDNSServerConnect::OnReceiveLinkTest(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    // Returns the four bytes at offset 13 of the test unchanged; the first two values are sent as
    // all ones.
    SendLinkTest(0xFFFFFFFFu, 0xFFFFFFFFu, ReadU32(pack + 13), 0, 0);
}

void CDNSServerConnect::OnReceiveUserMessage(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    // The fields lie at fixed offsets in the pack: command at 7, then p1 at 9 and p3 at 17. p2 at
    // 13 is not used here.
    const uint16_t command = ReadU16(pack + 7);
    const uint32_t p1 = ReadU32(pack + 9), p3 = ReadU32(pack + 17);
    // The data ends with a zero byte (the dispatcher's guarantee).
    const char* text = reinterpret_cast<const char*>(pack + sizeof(USER_MSG_HEADER));
    if (m_pOwner == nullptr) return;
    // On a start message p3 is an error code. It is tested before p1, so it counts for whichever
    // request the message answers.
    if (command == DNS_CMD_LIST_START && p3 != 0) {
        m_pOwner->OnConnectFail(m_OwnGuid, m_dwServerKind, p3);
        return;
    }
    if (command == DNS_CMD_RECORD && p1 == DNS_REQ_CONNECT_PARAM) {
        CONNECT_PARAM_STRUCT param{};
        if (JsonToConnectParam(text, &param) == 0) m_pOwner->OnReceiveConnectParam(m_OwnGuid, m_dwServerKind, &param);
        return;
    }
    if (p1 != DNS_REQ_SERVER_LIST) return;
    switch (command) {
    // Starting over here keeps a repeated list from being appended to the one before.
    case DNS_CMD_LIST_START: m_ServerList.clear(); break;
    case DNS_CMD_RECORD: {
        SERVER_INFO_STRUCT info{};
        // A record that cannot be read is skipped alone; the rest of the list still counts.
        if (JsonToServerInfo(text, &info) != 0) break;
        // Caps the list at PRECONN_MAX_LIST entries. Later records are dropped, and the end
        // message still delivers those that were kept.
        if (m_ServerList.size() >= PRECONN_MAX_LIST) {
            g_DebugInfo.LogDebugInfo("Server list from deroduddnsserver: more than %d servers, one dropped",
                                     static_cast<int>(PRECONN_MAX_LIST));
            break;
        }
        m_ServerList.push_back(info);
        break;
    }
    case DNS_CMD_LIST_END: {
        // The owner reads a copy, so it does not depend on m_ServerList during its call. An empty
        // list is delivered too, and the owner turns it into an error.
        const ServerInfoList copy = m_ServerList;
        m_pOwner->OnReceiveServerList(m_OwnGuid, m_dwServerKind, copy);
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// CPreConnection
// ---------------------------------------------------------------------------

CPreConnection::CPreConnection() : m_pfnTime(DefaultTime), m_pfnRand(DefaultRand) {}

// Release also stops and deletes a running best-connection stage, which calls back into this
// object.
CPreConnection::~CPreConnection() { Release(); }

void CPreConnection::SetAppGuid(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AppGuid = guid;
}

// A null pointer brings the default back. The pointers are used without a lock, so set them before
// the timer and events run.
void CPreConnection::SetRetrySource(time_t (*now)(), int (*random)())
{
    m_pfnTime = now != nullptr ? now : DefaultTime;
    m_pfnRand = random != nullptr ? random : DefaultRand;
}

void CPreConnection::Log(uint32_t flag, const char* format, ...)
{
    // Flag 0 is logged whenever a log is set; other flags need their bit in m_dwLogFlags.
    if (m_lpLog == nullptr || (flag != 0 && !(m_dwLogFlags & flag))) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in a host name or value is not read
    // as a format again.
    m_lpLog->LogDebugInfo("%s", text);
}

int CPreConnection::InitConnectParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Param = CONNECT_PARAM_STRUCT{};
    // These defaults hold until a DNS server sends its own parameters, which OnReceiveConnectParam
    // copies over them.
    m_Param.dwSize = sizeof(CONNECT_PARAM_STRUCT);
    m_Param.LinkTestTimeOutTime = 10000;
    m_Param.LBServerTimeOutTime = 10000;
    m_Param.MaxConnectPerTime = 65535;
    m_Param.MaxConnectPerServer = 5;
    return 0;
}

CONNECT_PARAM_STRUCT CPreConnection::GetConnectParam()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Param;
}

SERVER_INFO_STRUCT CPreConnection::GetChosenServerInfo()
{
    // The chosen server belongs to the reporting state, hence this mutex. It is recursive, so the
    // owner can call this from inside its result callback.
    std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
    return m_ChosenServer;
}

bool CPreConnection::HasBestConnection()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pBest != nullptr;
}

size_t CPreConnection::GetAddrCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AddrList.size();
}

size_t CPreConnection::GetConnectCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ConnMap.size();
}

std::vector<CPreConnection::AddrState> CPreConnection::GetAddrStates()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<AddrState> out;
    for (const auto& a : m_AddrList) out.push_back({a->host, a->port, a->errorCode, a->connecting, a->finished});
    return out;
}

sp<CDNSServerAddr> CPreConnection::FindDNSServerAddr(const char* host, uint32_t port)
{
    // The caller must hold m_Mutex, which is not recursive and is not taken here. Host names
    // compare without regard to case.
    for (const auto& a : m_AddrList)
        if (a->port == port && strcasecmp(a->host, host) == 0) return a;
    return nullptr;
}

sp<CDNSServerAddr> CPreConnection::FindDNSServerAddrByIp(uint32_t ip, uint32_t port)
{
    // The caller must hold m_Mutex here as well. If two entries share ip and port, the first in
    // the list is returned.
    for (const auto& a : m_AddrList)
        if (a->ip == ip && a->port == port) return a;
    return nullptr;
}

// The counted reference keeps the connection alive for the caller even if another thread takes it
// out of the map meanwhile.
sp<CDNSServerConnect> CPreConnection::GetDNSConnect(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_ConnMap.find(guid);
    return it == m_ConnMap.end() ? nullptr : it->second;
}

// Connections and addresses are tied only by ip and port. Once a connection has left the map this
// returns null, and that is how its late events are dropped.
sp<CDNSServerAddr> CPreConnection::GetConnectServerAddr(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_ConnMap.find(guid);
    if (it == m_ConnMap.end()) return nullptr;
    return FindDNSServerAddrByIp(it->second->GetIp(), it->second->GetPort());
}

void CPreConnection::CloseDNSConnect(const GUID& guid)
{
    sp<CDNSServerConnect> conn;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_ConnMap.find(guid);
        if (it == m_ConnMap.end()) return;
        conn = it->second;
        // Erased under the lock but closed after it. A second call for the same GUID finds nothing
        // and returns.
        m_ConnMap.erase(it);
    }
    conn->Close();
}

void CPreConnection::AddDNSServerAddr(const char* host, uint32_t port)
{
    {
        // The owner's entry lifts an earlier Release and starts the redirection count again.
        // Addresses from a redirection go straight to AddServerAddr, which does neither.
        std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
        m_bReleased = false;
    }
    m_dwRedirects.store(0);
    AddServerAddr(host, port);
}

void CPreConnection::AddServerAddr(const char* host, uint32_t port)
{
    // Without a usable host and port nothing is added; instead the known addresses are all reset,
    // so the same list is tried again.
    if (host == nullptr || host[0] == '\0' || port == 0) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            for (auto& a : m_AddrList) a->Reset();
        }
        m_bResultReported.store(false);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A known host and port is reset in place, which keeps the list free of duplicates.
        if (sp<CDNSServerAddr> found = FindDNSServerAddr(host, port)) {
            found->Reset();
        } else {
            sp<CDNSServerAddr> a = new CDNSServerAddr();
            std::snprintf(a->host, sizeof(a->host), "%s", host);
            a->port = port;
            const size_t count = m_AddrList.size();
            if (count == 0) {
                m_AddrList.push_back(a);
            } else {
                // The tick picks the place, so the order of trying varies. With three entries,
                // tick 1000 gives 1000 % 3 = 1 and the new one goes before the second; 0 puts it
                // at the front and 2 at the end. With one entry it goes to the front.
                const size_t n = GetTickCount() % count;
                if (n == 0) {
                    m_AddrList.push_front(a);
                } else if (n == count - 1) {
                    m_AddrList.push_back(a);
                } else {
                    auto it = m_AddrList.begin();
                    std::advance(it, static_cast<long>(n));
                    m_AddrList.insert(it, a);
                }
            }
        }
    }
    // Cleared only after the list is ready, because this flag is what lets OnTimer connect again.
    m_bResultReported.store(false);
}

void CPreConnection::StartConnect()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
        m_bReleased = false;
    }
    // Only opens the gate; the connections are made by later OnTimer calls.
    m_bStageOn.store(true);
}

// The caller must hold m_Mutex and becomes the owner: it has to call Stop and then delete, both
// after unlocking.
CBestConnection* CPreConnection::DetachBestConnection()
{
    CBestConnection* best = m_pBest;
    m_pBest = nullptr;
    return best;
}

void CPreConnection::OnTimer()
{
    // Clearing up after a result is left to the timer, because the result may come from the
    // stage's own callback, where the stage cannot be deleted.
    if (m_bResultReported.load()) {
        // Even if this starts a new run by clearing the flag, the leftovers of the old run are
        // still removed below; connecting resumes on the next tick.
        RetryTimer();
        CBestConnection* best;
        std::map<GUID, sp<CDNSServerConnect>> conns;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            best = DetachBestConnection();
            conns.swap(m_ConnMap);
        }
        if (best != nullptr) {
            best->Stop();
            delete best;
        }
        for (auto& [guid, conn] : conns) conn->Close();
        return;
    }
    // The gate is shut while a redirection rebuilds the address list, so a tick does not judge a
    // half-built one.
    if (m_bStageOn.load()) {
        CreateDNSConnections();
        CheckDNSConnectTimeout();
    }
}

void CPreConnection::Release()
{
    CBestConnection* best;
    std::map<GUID, sp<CDNSServerConnect>> conns;
    std::list<sp<CDNSServerAddr>> addrs;
    {
        // Everything is moved out under the lock and taken down outside it. With the address list
        // empty, later timer calls open nothing.
        std::lock_guard<std::mutex> lock(m_Mutex);
        best = DetachBestConnection();
        conns.swap(m_ConnMap);
        addrs.swap(m_AddrList);
    }
    if (best != nullptr) {
        best->Stop();
        delete best;
    }
    for (auto& [guid, conn] : conns) conn->Close();
    // Waits for an owner call in progress on another thread, then bars further results. It is
    // taken after Stop and not around it, since the stage's result call needs this mutex too.
    std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
    m_bReleased = true;
    m_CurrentStage = GUID{};
}

void CPreConnection::RetryTimer()
{
    const int64_t retry = m_nRetryTime.load();
    // -1 means that no retry is planned.
    if (retry == -1 || static_cast<int64_t>(m_pfnTime()) < retry) return;
    bool any = false;
    std::map<GUID, sp<CDNSServerConnect>> conns;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& a : m_AddrList) {
            // Only addresses that ended with a retry code get another try; the others keep their
            // state and are passed over when connecting.
            if (IsRetryCode(a->errorCode)) {
                a->Reset();
                any = true;
            }
        }
        if (any) conns.swap(m_ConnMap);
    }
    for (auto& [guid, conn] : conns) conn->Close();
    if (!any) return;
    // The result flag is cleared last, once the retry time and the redirection count are ready for
    // the new run.
    m_nRetryTime.store(-1);
    m_dwRedirects.store(0);
    m_bResultReported.store(false);
}

void CPreConnection::CreateDNSConnections()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bResultReported.load() || m_AddrList.empty()) return;
    uint32_t inProgress = 0;
    for (const auto& a : m_AddrList) {
        if (a->connecting && !a->finished) ++inProgress;
        // This address has delivered its list and that list is being worked on, so no other
        // address is started.
        if (a->listReceived && !a->finished) return;
    }
    if (inProgress >= m_dwMaxInProgress) return;
    for (auto& a : m_AddrList) {
        if (a->connecting || a->finished) continue;
        // 0 means not resolved yet. A result from an earlier run is used again.
        if (a->ip == 0) {
            uint32_t ip = 0;
            if (IsDomainName(a->host)) {
                if (ResolveHostName(a->host, &ip) != 1) ip = 0;
            } else {
                ip = DottedToIp(a->host);
            }
            a->ip = ip;
        }
        // An unresolvable host is finished at once, and the loop goes on to the next address in
        // the same tick.
        if (a->ip == 0) {
            a->errorCode = DISCOVERY_ERR_RESOLVE;
            a->finished = true;
            continue;
        }
        a->connecting = true;
        a->startTick = GetTickCount();
        bool duplicate = false;
        // Two host names can resolve to the same server. The later entry then finishes with code 0
        // and opens no connections of its own.
        for (const auto& [guid, conn] : m_ConnMap)
            if (conn->GetIp() == a->ip && conn->GetPort() == a->port) duplicate = true;
        if (duplicate) {
            a->finished = true;
            a->errorCode = 0;
            continue;
        }
        // TCP and UDP are tried side by side. The first to complete the handshake wins, and
        // OnConnectSuccess closes the other.
        for (uint32_t tcp : {1u, 0u}) {
            sp<CDNSServerConnect> conn = new CDNSServerConnect(m_pService, this);
            const GUID guid = NewGuid();
            // Entered in the map before Connect, so that the first event for this GUID finds its
            // connection.
            m_ConnMap[guid] = conn;
            conn->Connect(SERVER_TYPE_DNS, guid, a->ip, a->port, tcp);
        }
        char text[100];
        Log(PRECONN_LOG_CONNECT, "Create deroduddnsserver connect:%s(%d)", AddrText(a->ip, text, sizeof(text)),
            static_cast<int>(a->port));
        // At most one address is started per tick.
        break;
    }
}

void CPreConnection::CheckDNSConnectTimeout()
{
    uint32_t last = 0;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // While a best-connection stage runs, its own result decides the outcome, so the addresses
        // are not judged here.
        if (m_bResultReported.load() || m_pBest != nullptr || m_AddrList.empty()) return;
        for (auto& a : m_AddrList) {
            a->CheckConnectTimeout();
            if (!a->finished) return;
            // One unfinished address is enough to wait on. When all are done, the code of the last
            // in the list is the one reported.
            last = a->errorCode;
        }
    }
    // A last code of 0, as a duplicate address leaves it, must not look like success and becomes
    // 100. With codes 103 and then 0 the owner gets 100.
    const int32_t error = last != 0 ? static_cast<int32_t>(last) : DISCOVERY_ERR_TIMEOUT;
    Log(PRECONN_LOG_RESULT, "Connect deroduddnsserver timeout, errorcode:%d", error);
    OnPreConnectResult(error, 0, 0, 0, 0, 0);
}

void CPreConnection::OnPreConnectResult(int32_t error, uint32_t flags, uint32_t ip, uint32_t port, uint32_t tcp,
                                        uint32_t extra)
{
    // Held across the owner's call, so Release on another thread returns only after that call has
    // ended.
    std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
    // The exchange lets only the first result of a run through. The release test comes first, so a
    // released object leaves the flag as it was.
    if (m_bReleased || m_bResultReported.exchange(true)) return;
    // A retry is due 5 to 14 seconds from now: at clock 1000 with random 23 it is 1000 + 5 + 3 =
    // 1008. Success and other errors plan none.
    if (IsRetryCode(static_cast<uint32_t>(error)))
        m_nRetryTime.store(static_cast<int64_t>(m_pfnTime()) + 5 + m_pfnRand() % 10);
    else
        m_nRetryTime.store(-1);
    if (m_pOwner != nullptr) m_pOwner->OnPreConnectionResult(error, flags, ip, port, tcp, extra);
}

// ---- network events --------------------------------------------------------

int CPreConnection::OnNetConnectResult(const GUID& guid, uint32_t error)
{
    // A GUID may belong to a DNS connection or to a trial, so each network event is offered to
    // both. A failed transport is just removed; the address stays open for the other one or for
    // the timeout.
    if (sp<CDNSServerConnect> conn = GetDNSConnect(guid)) {
        if (error != 0)
            CloseDNSConnect(guid);
        else
            conn->StartHandshake();
    }
    // m_pBest is detached only under this mutex, so the stage cannot be deleted while it handles
    // the event.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pBest != nullptr) m_pBest->OnNetConnectResult(guid, error);
    return 0;
}

int CPreConnection::OnNetLinkClose(const GUID& guid, uint32_t error)
{
    // The address is not marked finished here; if no other connection answers, CheckConnectTimeout
    // ends it.
    CloseDNSConnect(guid);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pBest != nullptr) m_pBest->OnNetLinkClose(guid, error);
    return 0;
}

int CPreConnection::OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                                     uint32_t port)
{
    // Data is handed over without m_Mutex, because it can lead straight back to OnConnectSuccess
    // or OnReceiveServerList, which take it themselves.
    if (sp<CDNSServerConnect> conn = GetDNSConnect(guid)) {
        // A connection takes data only from its target.
        if (conn->IsTcp() || (ip == conn->GetIp() && port == conn->GetPort()))
            conn->OnReceiveData(data, length, ip, port, 0, 0);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pBest != nullptr) m_pBest->OnNetReceiveData(guid, data, length, ip, port);
    return 0;
}

// ---- DNS connection events -------------------------------------------------

void CPreConnection::OnConnectSuccess(const GUID& guid, uint32_t serverKind, uint32_t tcp)
{
    if (!(serverKind & SERVER_TYPE_DNS)) return;
    sp<CDNSServerAddr> addr = GetConnectServerAddr(guid);
    // No address means this connection has already left the map, for instance because the other
    // transport succeeded first.
    if (addr == nullptr) return;
    enum { NONE, CORE, REQUEST } next = NONE;
    sp<CDNSServerConnect> self;
    std::vector<sp<CDNSServerConnect>> closed;
    uint32_t ip = 0, port = 0;
    GUID appGuid;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        appGuid = m_AppGuid;
        // The first success wins over all other connections, including those to other addresses.
        // They are collected here and closed after the lock.
        for (auto it = m_ConnMap.begin(); it != m_ConnMap.end();) {
            if (it->first != guid) {
                closed.push_back(it->second);
                it = m_ConnMap.erase(it);
                continue;
            }
            sp<CDNSServerConnect> conn = it->second;
            const uint32_t v3 = conn->GetValue3(), v4 = conn->GetValue4();
            ip = conn->GetIp();
            port = conn->GetPort();
            // The challenge values tell the server kind. Both all ones is refused with 114; both
            // zero, or the core bit in v4, means this is already a server to log in to. Core is
            // tested before DNS, so a v4 with both bits counts as core. Only a DNS server keeps
            // its connection.
            if (v3 == 0xFFFFFFFFu && v4 == 0xFFFFFFFFu) {
                addr->errorCode = DISCOVERY_ERR_SERVER_KIND;
                addr->finished = true;
            } else if ((v3 == 0 && v4 == 0) || (v4 & SERVER_TYPE_CORE)) {
                addr->errorCode = 0;
                addr->finished = true;
                next = CORE;
            } else if (v4 & SERVER_TYPE_DNS) {
                next = REQUEST;
                self = conn;
                ++it;
                continue;
            } else {
                addr->errorCode = DISCOVERY_ERR_SERVER_KIND;
                addr->finished = true;
            }
            closed.push_back(conn);
            it = m_ConnMap.erase(it);
        }
    }
    for (auto& c : closed) c->Close();
    closed.clear();
    if (next == CORE) {
        {
            // No list record belongs to a server reached directly, so one left from an earlier run
            // is emptied before the report.
            std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
            m_ChosenServer = SERVER_INFO_STRUCT{};
        }
        // TCP is reported whichever transport answered.
        OnPreConnectResult(0, SERVER_TYPE_CORE, ip, port, 1, 0);
    } else if (next == REQUEST) {
        char text[100];
        Log(PRECONN_LOG_CONNECT, "Success connect to deroduddnsserver(%s:%d, tcp:%d)", AddrText(ip, text, sizeof(text)),
            static_cast<int>(port), static_cast<int>(tcp));
        // Sent outside the lock through the kept reference, since the iterator is no longer valid
        // to use here.
        self->RequestServerList(appGuid);
    }
}

void CPreConnection::OnConnectFail(const GUID& guid, uint32_t, uint32_t error)
{
    // Looked up before the close below, because the way from GUID to address leads through the map
    // entry that the close removes.
    sp<CDNSServerAddr> addr = GetConnectServerAddr(guid);
    if (addr == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        addr->errorCode = error;
        addr->finished = true;
    }
    CloseDNSConnect(guid);
    // Code 221 is reported right away. Code 7 only finishes this address, and
    // CheckDNSConnectTimeout reports once no address is left open.
    if (IsFatalCode(error)) OnPreConnectResult(static_cast<int32_t>(error), 0, 0, 0, 0, 0);
}

void CPreConnection::OnReceiveConnectParam(const GUID&, uint32_t, const CONNECT_PARAM_STRUCT* param)
{
    if (param == nullptr) return;
    Log(PRECONN_LOG_CONNECT, "Receive connect parameter from deroduddnsserver!");
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Copies no more than dwSize says and no more than fits. Fields beyond a shorter size keep
    // their earlier values.
    const size_t n = param->dwSize < sizeof(m_Param) ? param->dwSize : sizeof(m_Param);
    std::memcpy(&m_Param, param, n);
}

void CPreConnection::OnReceiveServerList(const GUID& guid, uint32_t, const ServerInfoList& list)
{
    Log(PRECONN_LOG_CONNECT, "Receive server list from deroduddnsserver(count:%d):", static_cast<int>(list.size()));
    if (m_lpLog != nullptr && (m_dwLogFlags & PRECONN_LOG_CONNECT))
        for (const auto& info : list) LogServerInfo(&info, m_lpLog);
    sp<CDNSServerAddr> addr = GetConnectServerAddr(guid);
    if (addr == nullptr) return;
    // An empty list finishes the address with 117, which is a retry code, so it can be tried again
    // later.
    if (list.empty()) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            addr->errorCode = DISCOVERY_ERR_EMPTY_LIST;
            addr->finished = true;
        }
        CloseDNSConnect(guid);
        return;
    }
    // One DNS entry makes the whole list a redirection; its other entries are then not used.
    bool namesDns = false;
    for (const auto& info : list)
        if (info.SvrFlags & SERVER_TYPE_DNS) namesDns = true;
    std::vector<sp<CDNSServerConnect>> closed;
    if (!namesDns) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Stops CreateDNSConnections from opening further addresses while the trials run.
        addr->listReceived = true;
        for (auto it = m_ConnMap.begin(); it != m_ConnMap.end();) {
            if (it->first != guid) {
                closed.push_back(it->second);
                it = m_ConnMap.erase(it);
            } else {
                ++it;
            }
        }
        if (m_pBest != nullptr) {
            // A stage runs once: a further list while it runs is not acted on.
            Log(0, "Receive server list while the best connection runs, ignored");
        } else {
            m_pBest = new CBestConnection();
            m_pBest->SetAppGuid(m_AppGuid);
            m_pBest->SetNetService(m_pService);
            m_pBest->SetOwner(this);
            m_pBest->SetDebugInfo(m_lpLog);
            m_pBest->SetVerbose((m_dwLogFlags & PRECONN_LOG_VERBOSE) ? 1 : 0);
            const GUID stage = NewGuid();
            {
                // Set before Start, because OnBestConnectionResult drops a result whose stage GUID
                // is not the current one.
                std::lock_guard<std::recursive_mutex> report(m_ReportMutex);
                m_CurrentStage = stage;
            }
            m_pBest->Start(list, m_Param, stage, TRIAL_MODE_NO_UDP_CORE);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            addr->listReceived = true;
        }
        // fetch_add returns the old count, so exactly PRECONN_MAX_REDIRECTS lists are followed:
        // with a limit of 3 the fourth gives up. This keeps servers that name each other from
        // looping without end.
        if (m_dwRedirects.fetch_add(1) >= PRECONN_MAX_REDIRECTS) {
            Log(0, "Recv dns server list again after %d redirections, give up", static_cast<int>(PRECONN_MAX_REDIRECTS));
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                addr->errorCode = DISCOVERY_ERR_EMPTY_LIST;
                addr->finished = true;
            }
            CloseDNSConnect(guid);
            return;
        }
        // Shut before the list is cleared, so the timer neither connects nor reports a timeout
        // until the new addresses are in.
        m_bStageOn.store(false);
        std::map<GUID, sp<CDNSServerConnect>> conns;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            conns.swap(m_ConnMap);
            // The named servers replace the old addresses, so a later retry starts from them and
            // not from the owner's first address.
            m_AddrList.clear();
        }
        for (auto& [g, conn] : conns) conn->Close();
        conns.clear();
        // Sleeps on the thread that delivered the list, with m_Mutex released so that other
        // threads can go on using the object.
        std::this_thread::sleep_for(std::chrono::milliseconds(PRECONN_REDIRECT_WAIT));
        if (m_lpLog != nullptr)
            m_lpLog->LogDebugInfoEx(2, "Recv dns server list(size:%d), prepare connect...", static_cast<int>(list.size()));
        for (const auto& info : list) {
            if (!(info.SvrFlags & SERVER_TYPE_DNS)) continue;
            for (uint32_t ip : info.InternetIPAddrList) {
                // 0 and all ones mark an unused slot or a broadcast address, neither of which can
                // be connected to.
                if (ip == 0 || ip == 0xFFFFFFFFu) continue;
                char text[20];
                AddServerAddr(IPv4AddrToString(ip, text, sizeof(text)), info.InternetTCPPort);
            }
        }
        m_bStageOn.store(true);
    }
    for (auto& c : closed) c->Close();
}

void CPreConnection::OnBestConnectionResult(const GUID& stageGuid, int32_t error, uint32_t serverFlags, uint32_t ip,
                                            uint32_t port, uint32_t tcp, uint32_t secureCode,
                                            const SERVER_INFO_STRUCT* server)
{
    Log(PRECONN_LOG_RESULT, "On best connection result, errorcode:%d, ip:%s, port:%d, tcp:%d", error,
        IPv4AddrToStaticString(ip), static_cast<int>(port), static_cast<int>(tcp));
    std::lock_guard<std::recursive_mutex> lock(m_ReportMutex);
    // Drops the late result of an earlier stage, and also one that comes after Release, which
    // nulls the current GUID.
    if (stageGuid != m_CurrentStage) return;
    // Stored before the report, so the owner can read it with GetChosenServerInfo during the call.
    // A failed stage empties it.
    m_ChosenServer = (error == 0 && server != nullptr) ? *server : SERVER_INFO_STRUCT{};
    OnPreConnectResult(error, serverFlags, ip, port, tcp, secureCode);
}
