// What crosses the network centre's edge: socket kinds, route flags, the
// control events it posts, the received-data record and the two interfaces
// through which connection objects use it and hear from it.
#pragma once

#include <cstdint>

#include "coresdk/core/runtime/CoreTypes.h"

// ---------------------------------------------------------------------------
// Socket kind flags
// ---------------------------------------------------------------------------

constexpr uint32_t NET_SOCKET_TCP = 0x1;
constexpr uint32_t NET_SOCKET_UDP = 0x2;
constexpr uint32_t NET_SOCKET_LISTEN = 0x20;        // listening TCP socket, or the local UDP socket
constexpr uint32_t NET_SOCKET_LOGINSERVER = 0x40;   // the TCP link to the server
constexpr uint32_t NET_SOCKET_USERNAT = 0x80;       // a socket of a direct channel to a user
constexpr uint32_t NET_SOCKET_NEEDDEL = 0x100;      // marked for closing
constexpr uint32_t NET_SOCKET_GETNATPORT = 0x200;   // shows this side's NAT mapping to the server
constexpr uint32_t NET_SOCKET_CONNECTING = 0x400;   // a TCP connect is pending
constexpr uint32_t NET_SOCKET_MULTICAST = 0x1000;
constexpr uint32_t NET_SOCKET_MULTICAST_SEND = 0x2000;
constexpr uint32_t NET_SOCKET_MULTICAST_JOIN = 0x4000;
constexpr uint32_t NET_SOCKET_GUID = 0x8000;        // GUID-keyed socket of a connection object
constexpr uint32_t NET_SOCKET_CONNECT_STARTED = 0x10000;

// Kinds in use.
constexpr uint32_t NET_KIND_TCP_LISTEN = 33;
constexpr uint32_t NET_KIND_LOCAL_UDP = 34;
constexpr uint32_t NET_KIND_SERVER_LINK = 65;
constexpr uint32_t NET_KIND_USER_TCP = 129;
constexpr uint32_t NET_KIND_USER_UDP = 130;
constexpr uint32_t NET_KIND_NAT_TCP = 513;
constexpr uint32_t NET_KIND_GUID_TCP = 0x8001;
constexpr uint32_t NET_KIND_GUID_UDP = 0x8002;
constexpr uint32_t NET_KIND_MULTICAST = 0x1002;

// ---------------------------------------------------------------------------
// Route flags of a send
// ---------------------------------------------------------------------------

constexpr uint32_t NET_ROUTE_CLASS_MASK = 0xF0000000u;
constexpr uint32_t NET_ROUTE_CLASS_SIGNAL = 0x80000000u;
constexpr uint32_t NET_ROUTE_CLASS_AUDIO = 0x40000000u;
constexpr uint32_t NET_ROUTE_CLASS_VIDEO = 0x20000000u;
constexpr uint32_t NET_ROUTE_CLASS_BULK = 0x10000000u;
constexpr uint32_t NET_ROUTE_TCP = 0x10000;          // TCP may be used
constexpr uint32_t NET_ROUTE_UDP = 0x20000;          // UDP may be used
constexpr uint32_t NET_ROUTE_KEEP = 0x1;             // never dropped by the queue purge
constexpr uint32_t NET_ROUTE_ROOM_VIDEO = 0x2;       // room packet: video
constexpr uint32_t NET_ROUTE_ROOM_AUDIO = 0x4;       // room packet: audio
constexpr uint32_t NET_ROUTE_ROOM = NET_ROUTE_ROOM_VIDEO | NET_ROUTE_ROOM_AUDIO;
constexpr uint32_t NET_ROUTE_P2P_FIRST = 0x8;        // direct channel first, then the server
constexpr uint32_t NET_ROUTE_ONE_USER = 0x40;        // room packet to the one given user only
constexpr uint32_t NET_ROUTE_TRACE = 0x80;           // the send is logged
constexpr uint32_t NET_ROUTE_P2P_ONLY = 0x100;       // never through the server
constexpr uint32_t NET_ROUTE_P2P_ALLOWED = 0x200;    // the user's direct channel may be used
constexpr uint32_t NET_ROUTE_ALSO_SERVER = 0x800;    // the server also gets a room packet

// Room route modes (from the server information).
constexpr uint32_t NET_ROOM_ROUTE_SERVER = 0x100;    // room packets through the server only
constexpr uint32_t NET_ROOM_ROUTE_P2P = 0x200;       // room packets over direct UDP channels
constexpr uint32_t NET_ROOM_ROUTE_RELAY = 0x400;     // room packets follow the relay route table

// Network modes.
constexpr uint32_t NET_MODE_MULTICAST_ONLY = 1;
constexpr uint32_t NET_MODE_NORMAL_MULTICAST = 2;

// Control bits of MultiCastControl and its results.
constexpr uint32_t NET_MULTICAST_JOIN = 0x1;
constexpr uint32_t NET_MULTICAST_LEAVE = 0x2;
constexpr uint32_t NET_MULTICAST_SENDING = 0x10;
constexpr uint32_t NET_MULTICAST_RECEIVING = 0x20;
constexpr int NET_MULTICAST_NOT_GROUP = 25;
constexpr int NET_MULTICAST_FAILED = 20;

// ---------------------------------------------------------------------------
// Control events posted to the owner's engine
// ---------------------------------------------------------------------------

enum CONTROL_EVENT : uint32_t {
    CONTROL_EVENT_LINKCONNECT = 2,     // (1 connected / 0 failed, socket)
    CONTROL_EVENT_LINKCLOSE = 3,       // (socket, error)
    CONTROL_EVENT_NATCONNECT = 4,      // (1 / 0, socket)
    CONTROL_EVENT_P2PCONNECT = 5,      // (1, socket)
    CONTROL_EVENT_SOCKETACCEPT = 6,    // (1, socket)
    CONTROL_EVENT_P2PCLOSE = 7,        // (user id, kind flags)
    CONTROL_EVENT_RECVDATA = 8,        // data: a RECV_DATA_ITEM
    CONTROL_EVENT_TRANSTASK = 11,      // (user id, 0 for the server link)
    CONTROL_EVENT_CONGESTION = 13,     // (socket, dropped packets)
    CONTROL_EVENT_GUIDCONNECT = 16,    // (socket, error), data: the 16 GUID bytes
    CONTROL_EVENT_GUIDLINKCLOSE = 17,  // (socket, error), data: the 16 GUID bytes
};

// The data of control event 8. Only the first dwLength data bytes are sent
// with the event.
constexpr uint32_t RECV_DATA_MAX = 2048;
struct RECV_DATA_ITEM {
    int32_t hSocket;
    uint32_t dwSocketFlags;  // kind flags of the socket (0x8000: GUID-keyed)
    uint32_t dwIpAddr;       // source, host order
    uint32_t dwPort;
    uint32_t dwLength;
    uint8_t data[RECV_DATA_MAX];
};
static_assert(sizeof(RECV_DATA_ITEM) == 2068, "RECV_DATA_ITEM is 2068 bytes");
constexpr uint32_t RECV_DATA_HEAD_LEN = 20;

// ---------------------------------------------------------------------------
// Interfaces of the connection objects (DNS, trial and cluster connections)
// ---------------------------------------------------------------------------

// What the network centre offers them; every socket is keyed by the GUID.
class INetServiceInterface {
public:
    virtual ~INetServiceInterface() = default;
    // Opens a TCP or UDP socket to (ip, port); 0.
    virtual int CreateNetConnect(const GUID& guid, uint32_t dwIpAddr, uint32_t dwPort, bool bTcp,
                                 uint32_t dwLocalIp, uint32_t dwLocalPort) = 0;
    // Queues a packet on the GUID's socket; 0, -1 for an unknown GUID.
    virtual int SendNetBuf(const GUID& guid, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr,
                           uint32_t dwPort) = 0;
    // Closes the GUID's socket; 0.
    virtual int CloseNetConnect(const GUID& guid) = 0;
};

// What they hear; called on the owner's thread.
class INetNotifyInterface {
public:
    virtual ~INetNotifyInterface() = default;
    virtual int OnNetConnectResult(const GUID& guid, uint32_t dwErrorCode) = 0;  // 0 = connected
    virtual int OnNetLinkClose(const GUID& guid, uint32_t dwErrorCode) = 0;
    virtual int OnNetReceiveData(const GUID& guid, const uint8_t* lpBuf, uint32_t dwLen, uint32_t dwIpAddr,
                                 uint32_t dwPort) = 0;
};
