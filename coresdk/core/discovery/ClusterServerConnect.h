// The control centre's endpoint for links to further servers of a cluster: a
// table of server links (each a protocol connection with its own
// best-connection search) and a list of server-list records that cluster
// servers fill with user messages 1011 to 1013. Nothing in this client makes
// a server link or a record (the record seam below is for tests), so every
// operation finds empty tables; the control centre needs the object as the
// callee of its calls.
//
// Threads: network events come on the thread that feeds them and are handed
// to the links outside the mutex, on a copy of the link map; Release runs on
// the thread of the control centre's logout. Records take their own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "coresdk/core/discovery/DiscoveryDefs.h"
#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/runtime/RefBase.h"

class CBestConnection;
class CDebugInfo;

// Events of a server link to its owner; nothing acts on them in this client.
class IServerNetLinkEvent {
public:
    virtual ~IServerNetLinkEvent() = default;
    virtual void OnServerNetLinkConnect(const GUID& guid, uint32_t error) = 0;
    virtual void OnServerNetLinkClose(const GUID& guid, uint32_t error) = 0;
};

// One link to a cluster server.
class CServerNetLink : public CProtocolBase, public RefBase {
public:
    explicit CServerNetLink(INetServiceInterface* service) : m_pService(service) {}
    ~CServerNetLink() override { Close(); }

    void SetLinkGuid(const GUID& guid);
    void Close();
    void OnNetConnectResult(const GUID& guid, uint32_t error);
    void OnNetLinkClose(const GUID& guid, uint32_t error);
    void OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port);
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override;

private:
    std::mutex m_Mutex;
    INetServiceInterface* m_pService;
    CBestConnection* m_pBest = nullptr;  // owned; under m_Mutex
    GUID m_ResumeGuid{};
    std::atomic<bool> m_bLinkUp{false};
    GUID m_LinkGuid{};  // under m_Mutex
    uint32_t m_dwHelloValue = 0;
};

// One server list a cluster server fills.
class CServerListRecord : public RefBase {
public:
    explicit CServerListRecord(uint32_t listId) : m_dwListId(listId) {}

    uint32_t GetListId() const { return m_dwListId; }
    void Begin(uint32_t error);
    void Append(const SERVER_INFO_STRUCT& info);
    void Complete();
    bool IsComplete();
    uint32_t GetErrorCode();
    uint32_t GetErrorTick();
    ServerInfoList GetServers();

private:
    std::mutex m_Mutex;
    const uint32_t m_dwListId;
    bool m_bComplete = false;
    uint32_t m_dwErrorCode = 0;
    uint32_t m_dwErrorTick = 0;
    ServerInfoList m_Servers;
};

class CClusterServerConnect : public CProtocolBase, public INetNotifyInterface, public IServerNetLinkEvent {
public:
    // The control centre's send to the server (its protocol centre's TCP
    // send to user -1).
    using SendHook = std::function<int(const uint8_t* pack, uint32_t length)>;

    CClusterServerConnect();
    ~CClusterServerConnect() override;

    // Set by the control centre.
    void SetAppGuid(const GUID& guid);
    void SetNetService(INetServiceInterface* service) { m_pService = service; }
    void SetDebugInfo(CDebugInfo* log) { m_lpLog = log; }
    void SetSendHook(SendHook hook);
    void SetLocalUserId(uint32_t userId) { m_dwLocalUserId = userId; }
    // The current server, from each successful pre-connection result.
    void SetCurrentServer(uint32_t flags, uint32_t ip, uint32_t port, uint32_t secureCode, uint32_t tcp,
                          const SERVER_INFO_STRUCT& record, const CONNECT_PARAM_STRUCT& param);

    int Init();
    void OnTimer();
    void Release();

    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override;
    sp<CServerListRecord> GetServerListRecord(uint32_t listId);
    // Test seam: no part of this client makes records.
    sp<CServerListRecord> AddServerListRecord(uint32_t listId);
    size_t GetLinkCount();
    size_t GetRecordCount();

    int OnNetConnectResult(const GUID& guid, uint32_t error) override;
    int OnNetLinkClose(const GUID& guid, uint32_t error) override;
    int OnNetReceiveData(const GUID& guid, const uint8_t* data, uint32_t length, uint32_t ip,
                         uint32_t port) override;
    void OnServerNetLinkConnect(const GUID&, uint32_t) override {}
    void OnServerNetLinkClose(const GUID&, uint32_t) override {}

protected:
    void OnProtocolError() override {}
    void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;

private:
    std::map<GUID, sp<CServerNetLink>> CopyLinks();

    std::mutex m_Mutex;  // the link map, the server list, the current server, the hook
    uint32_t m_dwServerFlags = 0, m_dwServerIp = 0, m_dwServerPort = 0, m_dwSecureCode = 0, m_dwTcp = 0;
    SERVER_INFO_STRUCT m_ServerInfo{};
    GUID m_AppGuid{};
    CONNECT_PARAM_STRUCT m_Param{};
    std::map<GUID, sp<CServerNetLink>> m_LinkMap;
    std::list<sp<CServerListRecord>> m_ServerList;
    INetServiceInterface* m_pService = nullptr;
    CDebugInfo* m_lpLog = nullptr;
    uint32_t m_dwLocalUserId = 0;
    SendHook m_SendHook;
};
