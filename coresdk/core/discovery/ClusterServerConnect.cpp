/*
 * Routes network events to server links and gathers the server lists that arrive as user messages.
 * CClusterServerConnect hands each event to a snapshot of its links; a link handles events for its
 * own guid and passes others to its CBestConnection, if it has one. List messages go to the record
 * with the matching list id, which must have been added beforehand. Each class guards its state
 * with its own mutex, and calls that may lead back into the same object are mostly made after that
 * mutex is released.
 */
#include "coresdk/core/discovery/ClusterServerConnect.h"

#include <cstring>

#include "coresdk/core/discovery/BestConnection.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/runtime/Platform.h"

// ---------------------------------------------------------------------------
// CServerNetLink
// ---------------------------------------------------------------------------

void CServerNetLink::SetLinkGuid(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_LinkGuid = guid;
}

// Detaches guid and search under the lock, then shuts them down outside it. Later events find
// neither, and a second call does nothing. The link owns m_pBest, so it is stopped before being
// deleted here.
void CServerNetLink::Close()
{
    GUID guid;
    CBestConnection* best;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bLinkUp = false;
        guid = m_LinkGuid;
        m_LinkGuid = GUID{};
        best = m_pBest;
        m_pBest = nullptr;
    }
    if (m_pService != nullptr && !IsGuidNull(guid)) m_pService->CloseNetConnect(guid);
    if (best != nullptr) {
        best->Stop();
        delete best;
    }
}

void CServerNetLink::OnNetConnectResult(const GUID& guid, uint32_t error)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The null check keeps a link without a connection from claiming an event that carries a null
    // guid.
    if (!IsGuidNull(m_LinkGuid) && guid == m_LinkGuid) {
        // Unlock before sending: SendBuf takes the same non-recursive mutex, so a send that
        // reached it from here would deadlock.
        lock.unlock();
        if (error == 0) SendConnectRequest(DISCOVERY_HELLO_VALUE, m_dwHelloValue, &m_ResumeGuid);
        return;
    }
    // The lock stays held during this call so that Close cannot delete the search in the middle of
    // it. In return, the handler must not call back into a method of this link that locks.
    if (m_pBest != nullptr) m_pBest->OnNetConnectResult(guid, error);
}

void CServerNetLink::OnNetLinkClose(const GUID& guid, uint32_t error)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Only closes of other connections go to the search; a close of the link's own guid changes
    // nothing here.
    if (guid != m_LinkGuid && m_pBest != nullptr) m_pBest->OnNetLinkClose(guid, error);
}

void CServerNetLink::OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                                      uint32_t port)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    if (!IsGuidNull(m_LinkGuid) && guid == m_LinkGuid) {
        lock.unlock();
        OnReceiveData(data, length, ip, port, 0, 0);
        return;
    }
    if (m_pBest != nullptr) m_pBest->OnNetReceiveData(guid, data, length, ip, port);
}

// Returns -1 without a service or a connection. The guid is copied first so that the mutex is not
// held while the service sends.
int CServerNetLink::SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port)
{
    GUID guid;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        guid = m_LinkGuid;
    }
    if (m_pService == nullptr || IsGuidNull(guid)) return -1;
    return m_pService->SendNetBuf(guid, pack, length, ip, port);
}

// ---------------------------------------------------------------------------
// CServerListRecord
// ---------------------------------------------------------------------------

void CServerListRecord::Begin(uint32_t error)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Servers.clear();
    if (error != 0) {
        m_dwErrorCode = error;
        m_dwErrorTick = GetTickCount();
    }
}

void CServerListRecord::Append(const SERVER_INFO_STRUCT& info)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Servers.push_back(info);
}

void CServerListRecord::Complete()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bComplete = true;
}

bool CServerListRecord::IsComplete()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bComplete;
}

uint32_t CServerListRecord::GetErrorCode()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_dwErrorCode;
}

uint32_t CServerListRecord::GetErrorTick()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_dwErrorTick;
}

// Returns a copy, which the caller can walk while further records are being appended.
ServerInfoList CServerListRecord::GetServers()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Servers;
}

// ---------------------------------------------------------------------------
// CClusterServerConnect
// ---------------------------------------------------------------------------

CClusterServerConnect::CClusterServerConnect() = default;

CClusterServerConnect::~CClusterServerConnect() { Release(); }

void CClusterServerConnect::SetAppGuid(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AppGuid = guid;
}

void CClusterServerConnect::SetSendHook(SendHook hook)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SendHook = std::move(hook);
}

// Sets everything under one lock so that readers never see a mix of two servers. The address is
// also written into core records as they arrive, so it has to be set before the list does.
void CClusterServerConnect::SetCurrentServer(uint32_t flags, uint32_t ip, uint32_t port, uint32_t secureCode,
                                             uint32_t tcp, const SERVER_INFO_STRUCT& record,
                                             const CONNECT_PARAM_STRUCT& param)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_dwServerFlags = flags;
    m_dwServerIp = ip;
    m_dwServerPort = port;
    m_dwSecureCode = secureCode;
    m_dwTcp = tcp;
    m_ServerInfo = record;
    m_Param = param;
}

int CClusterServerConnect::Init() { return 0; }

void CClusterServerConnect::OnTimer() {}

// Empties the containers by swapping under the lock and closes the links outside it, so callbacks
// during Close can still take m_Mutex. A repeated call, such as the one from the destructor, finds
// nothing left to do.
void CClusterServerConnect::Release()
{
    std::map<GUID, sp<CServerNetLink>> links;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        links.swap(m_LinkMap);
    }
    for (auto& [guid, link] : links) link->Close();
    links.clear();
    std::list<sp<CServerListRecord>> records;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        records.swap(m_ServerList);
    }
}

// Calls a copy of the hook without the lock, so the hook may use this object or even replace
// itself. The result is 0 once a hook has run, and -1 if none is set.
int CClusterServerConnect::SendBuf(const uint8_t* pack, uint32_t length, uint32_t, uint32_t)
{
    SendHook hook;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        hook = m_SendHook;
    }
    if (!hook) return -1;
    hook(pack, length);
    return 0;
}

sp<CServerListRecord> CClusterServerConnect::GetServerListRecord(uint32_t listId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& r : m_ServerList)
        if (r->GetListId() == listId) return r;
    return nullptr;
}

// Searches and inserts under one lock, so two threads asking for the same id share one record.
// Calling GetServerListRecord here would lock the mutex twice.
sp<CServerListRecord> CClusterServerConnect::AddServerListRecord(uint32_t listId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (auto& r : m_ServerList)
        if (r->GetListId() == listId) return r;
    sp<CServerListRecord> r = new CServerListRecord(listId);
    m_ServerList.push_back(r);
    return r;
}

size_t CClusterServerConnect::GetLinkCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LinkMap.size();
}

size_t CClusterServerConnect::GetRecordCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ServerList.size();
}

// The copied references keep links alive while events are delivered without m_Mutex. A link closed
// meanwhile has neither guid nor search and drops the event.
std::map<GUID, sp<CServerNetLink>> CClusterServerConnect::CopyLinks()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LinkMap;
}

int CClusterServerConnect::OnNetConnectResult(const GUID& guid, uint32_t error)
{
    for (auto& [g, link] : CopyLinks()) link->OnNetConnectResult(guid, error);
    return 0;
}

int CClusterServerConnect::OnNetLinkClose(const GUID& guid, uint32_t error)
{
    for (auto& [g, link] : CopyLinks()) link->OnNetLinkClose(guid, error);
    return 0;
}

int CClusterServerConnect::OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                                            uint32_t port)
{
    for (auto& [g, link] : CopyLinks()) link->OnNetReceiveData(guid, data, length, ip, port);
    return 0;
}

// The caller must supply a complete header, since the length is not examined here. For these
// commands p1 is the request kind, p2 the list id and p3 the error of a list start.
void CClusterServerConnect::OnReceiveUserMessage(const uint8_t* pack, uint32_t, uint32_t, int, uint32_t)
{
    const uint16_t command = ReadU16(pack + 7);
    const uint32_t p1 = ReadU32(pack + 9), p2 = ReadU32(pack + 13), p3 = ReadU32(pack + 17);
    if (p1 != DNS_REQ_SERVER_LIST) return;
    if (command != DNS_CMD_LIST_START && command != DNS_CMD_RECORD && command != DNS_CMD_LIST_END) return;
    sp<CServerListRecord> record = GetServerListRecord(p2);
    // A list that was not registered with AddServerListRecord is dropped.
    if (record == nullptr) return;
    switch (command) {
    case DNS_CMD_LIST_START: record->Begin(p3); break;
    case DNS_CMD_RECORD: {
        SERVER_INFO_STRUCT info{};
        // The data ends with a zero byte (the dispatcher's guarantee).
        if (JsonToServerInfo(reinterpret_cast<const char*>(pack + sizeof(USER_MSG_HEADER)), &info) != 0) break;
        // Core servers get the current server's address as NAT address, replacing whatever the
        // record held. The lock covers just this read and is gone before Append takes the record's
        // own.
        if (info.SvrFlags & SERVER_TYPE_CORE) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            info.NatIpAddr = m_dwServerIp;
        }
        record->Append(info);
        break;
    }
    case DNS_CMD_LIST_END: record->Complete(); break;
    default: break;
    }
}
