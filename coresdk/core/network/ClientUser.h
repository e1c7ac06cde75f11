// One other user of the room and the two direct channels to that user (TCP,
// channel 1; UDP, channel 0). Each channel is brought up by a procedure that
// tries the user's advertised address first, then learns this side's public
// mapping from the server, swaps mappings with the peer through the server
// (2/12) and punches through both NATs. An up channel is kept by a link test
// every second and dropped after a silence.
//
// Threads: the control thread runs OnTimer, the event switch and the protocol
// handlers; the application thread changes the policy and asks for channels.
// Every public operation takes the object's own lock and runs its steps through
// unlocked internal forms, so no path takes it twice. The host's operations are
// called with that lock held: they must not call back into the object.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "coresdk/core/room/DerOdudNotify.h"

class CNetworkCenter;
class CRoomStatus;

constexpr uint32_t P2P_CHANNEL_UDP = 0;
constexpr uint32_t P2P_CHANNEL_TCP = 1;

constexpr uint32_t P2P_LINK_NONE = 0;
constexpr uint32_t P2P_LINK_CONNECTING = 1;
constexpr uint32_t P2P_LINK_DOWN = 2;
constexpr uint32_t P2P_LINK_UP = 3;

// 2/12 kinds.
constexpr uint32_t P2P_EXCHANGE_REQUEST = 1;
constexpr uint32_t P2P_EXCHANGE_ANSWER = 2;
constexpr uint32_t P2P_EXCHANGE_ABORT = 3;
constexpr uint32_t P2P_EXCHANGE_PUNCH = 4;
constexpr uint32_t P2P_EXCHANGE_CLOSED = 5;
constexpr uint32_t P2P_EXCHANGE_DUMP = 6;

// State flags of the user record that this object writes.
constexpr uint32_t P2P_STATE_REFUSED = 0x20;
constexpr uint32_t P2P_STATE_ON_REQUEST = 0x40;

constexpr uint32_t P2P_NO_TICK = 0xFFFFFFFFu;
constexpr uint32_t P2P_NO_USER = 0xFFFFFFFFu;

struct P2P_CHANNEL_STATE {
    uint8_t bStarted = 0;
    uint32_t dwStep = 0;
    uint32_t dwLinkState = P2P_LINK_NONE;
    uint32_t dwDeadline = 0;
    uint32_t dwPeerIp = 0;
    uint16_t wPeerPort = 0;
    uint32_t dwPunchCount = 0;
    uint32_t dwAttempts = 0;
    uint32_t dwLastRecv = 0;
};

#pragma pack(push, 1)
struct USER_NAT_RECORD {
    uint32_t dwUserId;
    uint32_t dwIpAddr[3];
    uint16_t wTcpPort;
    uint16_t wUdpPort;
    uint8_t reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(USER_NAT_RECORD) == 28, "USER_NAT_RECORD is 28 bytes");

constexpr uint32_t CLIENT_USER_RECORD_LEN = 17;

// What a user's channels need of the control centre above. Implemented by the
// control centre (and by test hosts); none of these may call into the object.
class IClientUserHost {
public:
    virtual ~IClientUserHost() = default;
    // False while no control centre exists, true while it is being released.
    virtual bool HasControlCenter() = 0;
    virtual bool IsReleasing() = 0;
    virtual uint32_t GetLocalUserId() = 0;
    virtual uint32_t GetRoomId() = 0;
    // The server the client is logged in to (host order).
    virtual void GetServerAddr(uint32_t* ip, uint32_t* tcpPort, uint32_t* udpPort) = 0;
    // Initialised with flag 0x10000: longer step deadlines and silence limit.
    virtual bool IsLongTimeoutMode() = 0;
    // The local direct-channel policy (0 until the application sets it).
    virtual uint32_t GetLocalP2PPolicy() = 0;
    virtual CRoomStatus* GetRoomStatus() = 0;
    virtual CNetworkCenter* GetNetworkCenter() = 0;
    // The protocol centre's sends.
    virtual int SendDataUDP(const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port) = 0;
    virtual int SendDataTCP(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    virtual int SendDataP2PTCP(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    virtual int SendDataP2PUDP(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    virtual int SendP2PExchange(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t kind,
                                uint32_t channel, const uint8_t* data, uint32_t length) = 0;
    // A control event to the control centre's engine (event 4: (1 / 0, socket)).
    virtual void PostControlEvent(uint32_t kind, uint32_t p1, uint32_t p2) = 0;
    // A notice to the application (1238: user id, channel state).
    virtual void PostNotify(uint32_t msg, uint32_t wParam, uint32_t lParam) = 0;
    virtual void Log(const char* line) = 0;
    virtual int Rand() = 0;
};

class CClientUser {
public:
    static constexpr size_t MAX_DELAY_SAMPLES = 5;
    static constexpr size_t MAX_PROBES_KEPT = 16;
    static constexpr size_t MAX_REPLIES_KEPT = 8;

    explicit CClientUser(IClientUserHost* host = nullptr, uint32_t userId = P2P_NO_USER);
    virtual ~CClientUser();

    CClientUser(const CClientUser&) = delete;
    CClientUser& operator=(const CClientUser&) = delete;

    // The host of a pooled object, set before its first Reset.
    void SetHost(IClientUserHost* host);

    // Takes the object for a user (P2P_NO_USER frees it). An object that held a
    // user shuts both its channels and drops the user's NAT address first.
    void Reset(uint32_t userId);
    void SetUserInfo(const uint8_t record[CLIENT_USER_RECORD_LEN]);
    void GetUserInfo(uint8_t record[CLIENT_USER_RECORD_LEN]);
    void SetNetInfo(const USER_NAT_RECORD& record);
    // The device byte of the user record.
    void SetDeviceFlags(uint8_t flags);

    void PrepareP2PConnect(uint32_t channel, bool active);
    void OnTimer();
    void ContinueP2PConnect(uint32_t channel);
    void SetP2PConnectState(uint32_t channel, bool connected, uint32_t ip, uint32_t port, uint32_t delay, int sock);
    void CloseP2PChannel(uint32_t channel);
    void ShutdownP2PChannel(uint32_t channel);
    void SetP2PPolicy(uint32_t policy);
    void OnNatMappingResult(uint32_t ip, uint32_t port, uint32_t channel);
    void OnPeerConnectRequest(uint32_t channel, uint32_t ip, uint32_t port);
    void OnPeerConnectAnswer(uint32_t channel, uint32_t ip, uint32_t port);
    void OnPeerConnectAbort(uint32_t channel);
    void OnPeerPunchRequest(uint32_t channel);
    void ExtendConnectDeadline(uint32_t channel);
    void AddDelaySample(uint32_t channel, uint32_t delay);
    void RefreshRecvTime(uint32_t channel);
    void SendP2PLinkTest(uint32_t channel);

    // Answers this side may take as its own. A UDP probe reply counts only
    // from an address this side probed for the user, echoing one of the
    // ticks it sent (the port may differ); a confirmation only from an
    // address this side answered with an accepted reply.
    bool IsProbeAnswer(uint32_t ip, uint32_t tick);
    void NoteAcceptedReply(uint32_t ip, uint32_t port);
    bool IsConfirmExpected(uint32_t ip, uint32_t port);

    // --- reading ----------------------------------------------------------
    uint32_t GetUserId();
    // Bit 0 TCP up, bit 1 UDP up.
    uint32_t GetP2PConnectState();
    bool IsConnected(uint32_t channel);
    P2P_CHANNEL_STATE GetChannelState(uint32_t channel);
    USER_NAT_RECORD GetNetInfo();
    uint32_t GetStateFlags();
    uint8_t GetDeviceFlags();
    std::vector<uint32_t> GetDelaySamples(uint32_t channel);
    bool IsActiveSide();
    bool IsArmed();
    uint32_t GetNextAttempt(uint32_t channel);
    uint32_t GetKeepAliveDue(uint32_t channel);

private:
    friend class ClientUserTestAccess;  // tests put a channel at a given step

    struct Channel {
        P2P_CHANNEL_STATE state;
        uint8_t bConnected = 0;
        std::deque<uint32_t> samples;
        uint32_t dwKeepAliveDue = P2P_NO_TICK;
        uint32_t dwNextAttempt = P2P_NO_TICK;
    };
    struct Probe {
        uint32_t ip;
        uint32_t tick;
    };
    struct Reply {
        uint32_t ip;
        uint32_t port;
    };

    // Unlocked forms; the caller holds m_Mutex.
    void ResetLocked(uint32_t userId);
    void PrepareLocked(uint32_t channel, bool active);
    void ContinueLocked(uint32_t channel);
    void ActiveConnectStep(uint32_t channel);
    void PassiveConnectStep(uint32_t channel);
    void OpenNatMapping(uint32_t channel, uint32_t bindPort);
    void PunchPeerAddress(uint32_t channel);
    void SetConnectStateLocked(uint32_t channel, bool connected, uint32_t ip, uint32_t port, uint32_t delay,
                               int sock);
    void CloseChannelLocked(uint32_t channel);
    void FinishP2PConnect(uint32_t channel);
    void ShutdownLocked(uint32_t channel);
    void ReportP2PState(uint32_t channel, bool connected, uint32_t ip, uint32_t port, uint32_t delay);
    void NotifyConnectState();
    void SendLinkTestLocked(uint32_t channel);
    void SendExchange(uint32_t kind, uint32_t channel, uint32_t ip, uint32_t port, bool withAddress);
    void SendProbeUdp(uint32_t ip, uint32_t port, int sock);
    uint32_t ConnectStateLocked() const;
    // The user's socket of the kind that is not connected yet; 0 for none.
    int FindUnconnected(uint32_t kind);
    void CloseKind(uint32_t kind, bool connectedToo);
    void SetStateFlags(uint32_t flags);
    uint32_t StateFlags() const;
    uint32_t Rand();
    bool HostReady();
    bool LongMode();
    Channel& Chan(uint32_t channel) { return channel == P2P_CHANNEL_TCP ? m_Tcp : m_Udp; }
    static bool ValidChannel(uint32_t channel) { return channel <= P2P_CHANNEL_TCP; }

    std::mutex m_Mutex;
    IClientUserHost* m_Host = nullptr;
    uint32_t m_dwUserId = P2P_NO_USER;
    uint8_t m_UserRecord[CLIENT_USER_RECORD_LEN] = {};
    USER_NAT_RECORD m_NatRecord{};
    Channel m_Tcp;
    Channel m_Udp;
    uint32_t m_dwLastDelayReport = 0;
    uint8_t m_bActive = 0;
    uint8_t m_bArmed = 0;
    std::deque<Probe> m_Probes;
    std::deque<Reply> m_Replies;
};
