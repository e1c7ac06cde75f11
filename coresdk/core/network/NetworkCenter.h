// The network centre: owns every socket of the video core (the local TCP
// listener and UDP socket, the TCP link to the server, direct TCP and UDP
// sockets of other users, NAT-mapping, multicast and GUID-keyed sockets) and
// serves them from one thread: connects, accepts, receives, cuts TCP streams
// into packets, flushes send queues by priority class, closes idle or failed
// sockets and detects UDP send congestion. Received packets and socket events
// go to the owner's engine as control events; sends are routed by route flags.
//
// Threads: the network thread does all socket work; SendBuf and QueueSendBuf
// may be called from any thread and only append to a socket's queue under
// that socket's lock. Records are held by counted reference, so a record
// found by a lookup stays valid while the network thread deletes the socket.
//
// Locks: the socket-map mutex, then a record's mutex; the table mutex and the
// NAT-address mutex are taken alone or last. No lock is held while an event is
// posted or a listener is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coresdk/core/network/NetworkDefs.h"
#include "coresdk/core/room/RouteTable.h"
#include "coresdk/core/runtime/MemoryPool.h"
#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/core/runtime/RingBuffer.h"

class CAsyncEngine;
class CRoomStatus;

class CNetworkCenter : public INetServiceInterface {
public:
    static constexpr int MAX_SOCKETS = 60;
    static constexpr uint32_t MAX_SEND_LEN = 1500;
    static constexpr uint32_t AGE_LIMIT = 2000;          // ms a room packet may wait
    static constexpr uint32_t IDLE_LIMIT = 15000;        // ms of silence that close a TCP socket
    static constexpr uint32_t FLUSH_INTERVAL = 40;       // ms after which the timer flushes a queue
    static constexpr uint32_t CONGESTION_INTERVAL = 1000;
    static constexpr uint32_t CONGESTION_LIMIT = 10;     // growing checks that drop a UDP queue
    static constexpr uint32_t PURGE_ROOM_PACKETS = 400;  // above this the old droppable packets go
    static constexpr uint32_t POOL_SWEEP_INTERVAL = 60000;
    static constexpr int32_t STREAM_BUFFER_LEN = 6000;
    static constexpr uint32_t STREAM_PIECE_LEN = 3000;
    static constexpr uint32_t RECV_BUFFER_LEN = 15000;
    static constexpr uint32_t SOCKET_BUFFER_LEN = 65536;
    // Accepted sockets are capped, and an accept never takes the last free
    // entries, so that the server link and the owner's own sockets can open.
    static constexpr int MAX_ACCEPTED = 24;
    static constexpr int ACCEPT_RESERVE = 8;
    static constexpr uint32_t NONE_TICK = 0xFFFFFFFFu;

    // A queued packet.
    struct DATA_BUFFER {
        int32_t nReserved = -1;
        uint32_t dwIpAddr = 0;  // destination, host order
        uint32_t dwPort = 0;
        uint32_t dwFlags = 0;   // route flags
        uint32_t dwTick = 0;    // when queued
        uint32_t dwLength = 0;
        uint8_t data[MAX_SEND_LEN];
    };
    static_assert(sizeof(DATA_BUFFER) == 1524, "DATA_BUFFER is 1524 bytes");

    // Congestion state of a UDP queue.
    struct CONGESTION_STATE {
        uint32_t dwLastListSize = 0;
        uint32_t dwGrowCount = 0;
        uint32_t dwLastCheck = 0;
    };
    // One once-a-second check: the growth count rises when the queue is
    // longer than at the last check, else it becomes 0; true when the queue
    // is to be dropped (at CONGESTION_LIMIT growing checks and every further
    // growing one). Remembers the length.
    // After a drop the remembered length is 0 (the caller empties the queue).
    static bool CheckCongestion(CONGESTION_STATE& state, uint32_t listSize);

    // One socket; its mutex guards every field.
    class SOCKET_ITEM : public RefBase {
    public:
        SOCKET_ITEM();
        ~SOCKET_ITEM() override;

        std::mutex mutex;
        int hSocket = -1;
        uint32_t dwFlags = 0;
        uint8_t bConnect = 0;
        uint8_t bError = 0;
        uint32_t dwPeerIp = 0;
        uint32_t dwPeerPort = 0;
        uint32_t dwBindIp = 0;
        uint32_t dwLocalPort = 0;
        uint32_t dwUserId = 0xFFFFFFFFu;
        GUID guid{};
        uint32_t dwLastRecv = 0;
        uint32_t dwLastSend = 0;
        uint32_t dwNextConnect = NONE_TICK;
        std::deque<DATA_BUFFER*> sendList;
        uint32_t dwRoomPackCount = 0;
        CRingBuffer streamBuffer;  // network thread only
        uint8_t pending[MAX_SEND_LEN];
        uint32_t dwPendingLen = 0;
        CONGESTION_STATE congestion;
        // Accepted connection, and when it was accepted.
        bool bAccepted = false;
        uint32_t dwAcceptTick = 0;
        // A connect result to report on the next round (one that completed or
        // failed at once): -1 none, else the error (0 = connected).
        int nConnectResult = -1;
        bool bSendReady = true;
        bool bDeleted = false;
        uint32_t dwPurged = 0;  // packets dropped unsent (age, purge, congestion)
    };

    // What one timer round does with a socket (its record locked), by the
    // record's fields and the tick: delete a marked socket; close one in
    // error (*lpError 1), a connected TCP socket silent for the idle limit
    // (2) or an accepted one no user was bound to within it (3); flush a
    // queue not flushed for FLUSH_INTERVAL.
    enum TIMER_ACTION { TIMER_NONE, TIMER_DELETE, TIMER_CLOSE, TIMER_FLUSH };
    static TIMER_ACTION GetTimerAction(const SOCKET_ITEM& item, uint32_t now, int* lpError);

    CNetworkCenter();
    ~CNetworkCenter() override;

    CNetworkCenter(const CNetworkCenter&) = delete;
    CNetworkCenter& operator=(const CNetworkCenter&) = delete;

    // --- settings made by the owner -------------------------------------
    // Control events go here (null: dropped).
    void SetEventEngine(CAsyncEngine* engine);
    void SetIPv6Mode(bool on);
    void SetServerAddr(uint32_t dwIpAddr, uint32_t dwUdpPort);
    void SetRoomRouteMode(uint32_t mode);
    void SetNetworkMode(uint32_t mode);
    void SetLocalPorts(uint32_t dwTcpPort, uint32_t dwUdpPort);
    // "OutputRecvTCPPack" / "OutputRecvUDPPack".
    void SetDebugSwitches(bool bRecvTcp, bool bRecvUdp);
    void SetLocalUserId(uint32_t dwUserId);
    // The table routing reads; also handed to the route table.
    void SetRoomStatus(CRoomStatus* status);
    // Address every socket binds to unless told otherwise (0 = any).
    void SetLocalBindAddr(uint32_t dwIpAddr);
    CRouteTableClient& GetRouteTable() { return m_RouteTable; }

    // --- engine ----------------------------------------------------------
    int StartNetworkEngine();
    void StopNetworkEngine();
    bool IsRunning() const { return m_bRunning.load(); }

    // --- sockets ---------------------------------------------------------
    // 1 made (its descriptor in *lpSocket when given), 0 failed.
    int CreateSocket(uint32_t dwPeerIp, uint32_t dwPeerPort, uint32_t dwKind, uint32_t dwUserId, uint32_t dwBindIp,
                     uint32_t dwBindPort, uint32_t dwTTL, const GUID* lpGuid, int* lpSocket = nullptr);
    void CloseSocket(uint32_t dwKindMask, uint32_t dwUserId, uint8_t bConnect);

    // --- sending ---------------------------------------------------------
    // Sees every packet handed to SendBuf or SendToServer (data, length, user,
    // route flags) before it is routed, on the sender's thread; empty: none.
    // A diagnostic and test seam: the observer must not send.
    using SendObserver = std::function<void(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId,
                                            uint32_t dwFlags)>;
    void SetSendObserver(SendObserver observer);
    int SendBuf(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags, uint32_t dwIpAddr,
                uint32_t dwPort);
    int QueueSendBuf(int hSocket, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags, uint32_t dwIpAddr,
                     uint32_t dwPort);
    int SendToServer(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags);
    int MultiCastControl(uint32_t dwGroupIp, uint32_t dwPort, uint32_t dwBindIp, uint32_t dwTTL, uint32_t dwControl);

    // --- lookups ---------------------------------------------------------
    int FindSocket(uint32_t dwUserId, uint32_t dwKindMask, bool bConnectedOnly);
    sp<SOCKET_ITEM> GetSocketItem(int hSocket);
    int SetSocketUserId(int hSocket, uint32_t dwUserId);
    int GetSocketUserId(int hSocket, uint32_t* lpUserId);
    void SetSocketPeerAddr(int hSocket, uint32_t dwIpAddr, uint32_t dwPort);
    uint32_t GetSocketLocalPort(uint32_t dwKindMask, uint32_t dwUserId);
    int FindSocketByGuid(const GUID& guid);
    GUID GetSocketGuid(int hSocket);
    uint32_t GetUserIdByAddr(int hSocket, uint32_t dwIpAddr, uint32_t dwPort);
    int GetUserNatAddr(uint32_t dwUserId, uint32_t* lpIpAddr, uint32_t* lpPort, int* lpSocket);
    void UpdateUserNatAddr(uint32_t dwUserId, bool bAdd, uint32_t dwIpAddr, uint32_t dwPort, int hSocket);
    uint32_t GetLocalIpAddr();
    int GetMultiCastSockets(int* lpSockets, int size);
    void OutputSocketStatus();

    // Sockets in the table; packets queued on a socket (-1 unknown); rounds
    // of the network thread so far.
    int GetSocketCount();
    int GetSendListSize(int hSocket);
    uint64_t GetRoundCount() const { return m_nRounds.load(); }

    // --- connection objects ---------------------------------------------
    int CreateNetConnect(const GUID& guid, uint32_t dwIpAddr, uint32_t dwPort, bool bTcp, uint32_t dwLocalIp,
                         uint32_t dwLocalPort) override;
    int SendNetBuf(const GUID& guid, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr,
                   uint32_t dwPort) override;
    int CloseNetConnect(const GUID& guid) override;
    void RegisterNetNotify(INetNotifyInterface* listener);
    // Called by the owner on its thread for events 16, 17 and the data of
    // GUID-keyed sockets. The GUID of the event (its data) is used when
    // given, since the socket may be gone by then; else the socket's.
    void NotifyConnectResult(int hSocket, uint32_t dwError, const GUID* lpGuid = nullptr);
    void NotifyLinkClose(int hSocket, uint32_t dwError, const GUID* lpGuid = nullptr);
    void NotifyReceiveData(int hSocket, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr, uint32_t dwPort);

    // TCP framing of one socket's stream: appends the bytes to its ring and
    // posts every whole packet as event 8. Network thread (or a test).
    void OnRecvTcpStream(SOCKET_ITEM* item, const uint8_t* lpBuf, uint32_t dwLen);

private:
    struct NAT_ADDR {
        uint32_t dwIpAddr;
        uint32_t dwPort;
        int hSocket;
    };
    struct PendingEvent {
        uint32_t kind, p1, p2;
        GUID guid;
        bool withGuid;
    };

    void NetworkThreadProc();
    void OnConnectResult(const sp<SOCKET_ITEM>& item, int error);
    void OnSocketAccept(const sp<SOCKET_ITEM>& item);
    void OnSocketRecv(const sp<SOCKET_ITEM>& item);
    void OnSocketSend(const sp<SOCKET_ITEM>& item);
    void OnSocketClose(const sp<SOCKET_ITEM>& item, int error);
    void CheckSocketTimer();
    void DeleteSocket(int hSocket);
    void StartConnect(SOCKET_ITEM* item);  // item locked

    // Routing.
    int SendBufToRoom(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags);
    int SendBufP2PFirst(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags, uint32_t dwIpAddr,
                        uint32_t dwPort);
    int SendBufToUser(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags, uint32_t dwIpAddr,
                      uint32_t dwPort);
    int SendBufByUserNat(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags);
    int SendBufByUserTcp(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags);
    int SendBufByRoute(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags, bool* lpToServer);
    int SendBufThroughServer(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwFlags);
    int FindLocalUdpSocket(bool bConnectedOnly = false);
    int FindServerLink();

    // Drops every queued packet (item locked); returns how many.
    uint32_t DropQueue(SOCKET_ITEM* item);
    void ReleaseBuffer(DATA_BUFFER* buffer);
    void Post(uint32_t kind, uint32_t p1, uint32_t p2, const void* data = nullptr, uint32_t length = 0);
    void PostGuidEvent(uint32_t kind, int hSocket, uint32_t error, const GUID& guid);
    void Wake();
    int ToSockAddr(uint32_t ip, uint32_t port, struct sockaddr_storage* addr);
    void FromSockAddr(const struct sockaddr_storage* addr, uint32_t* ip, uint32_t* port);
    // The local address a descriptor is bound to; 0 and 0 when it has none.
    bool GetSockName(int fd, uint32_t* ip, uint32_t* port);
    int AddTableEntry(int hSocket, bool accepted);

    // Settings.
    std::atomic<CAsyncEngine*> m_pEngine{nullptr};
    std::atomic<bool> m_bIPv6{false};
    std::atomic<uint32_t> m_dwServerIp{0};
    std::atomic<uint32_t> m_dwServerUdpPort{0};
    std::atomic<uint32_t> m_dwRoomRouteMode{0};
    std::atomic<uint32_t> m_dwNetworkMode{0};
    std::atomic<uint32_t> m_dwLocalTcpPort{0};
    std::atomic<uint32_t> m_dwLocalUdpPort{0};
    std::atomic<bool> m_bOutputRecvTcp{false};
    std::atomic<bool> m_bOutputRecvUdp{false};
    std::atomic<uint32_t> m_dwLocalUserId{0};
    std::atomic<CRoomStatus*> m_pRoomStatus{nullptr};
    std::atomic<uint32_t> m_dwLocalBindIp{0};
    std::atomic<bool> m_bSendObserved{false};
    std::mutex m_ObserverMutex;
    std::shared_ptr<const SendObserver> m_pSendObserver;
    void ObserveSend(const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwUserId, uint32_t dwFlags);

    // Socket table: descriptors in the order they were added (0 = free).
    std::mutex m_TableMutex;
    int m_SocketTable[MAX_SOCKETS] = {0};
    int m_nTableCount = 0;
    int m_nAcceptedCount = 0;

    std::mutex m_MapMutex;  // the socket map and the listener list
    std::map<int, sp<SOCKET_ITEM>> m_SocketMap;
    std::vector<INetNotifyInterface*> m_Listeners;

    std::mutex m_NatMutex;
    std::map<uint32_t, NAT_ADDR> m_NatAddrMap;

    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
    int m_hWake = -1;  // eventfd that ends the network thread's wait
    std::atomic<uint64_t> m_nRounds{0};
    uint32_t m_dwLastPoolSweep = 0;

    CRouteTableClient m_RouteTable;
    CMemoryPool<DATA_BUFFER> m_BufferPool;
    // The receive buffer; network thread only.
    uint8_t m_RecvBuffer[RECV_BUFFER_LEN];
};
