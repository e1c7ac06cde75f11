// CProtocolCenter: the protocol object of the control centre. It sends every
// packet of the control centre, the media side and the services through the
// network centre with the route each kind of traffic needs, and handles the
// messages of the server link and the direct channels by calling the control
// centre and the shared state (room status, relay routes, user extra
// information, callback delivery).
//
// Receiving: the control centre hands each received-data event (event 8) to
// OnReceiveDataEvent on its thread. Each item is taken alone (nothing of one
// item prefixes the next); fragments are reassembled per socket and source.
// Every handler can read where its packet came from (CurrentSource), and each
// message is taken only from the sources that may send it: what only the
// server sends counts only on the server link or from the server's UDP
// address, a user's text, buffers and transfers must name that user as their
// sender; anything else is dropped with a log line.
//
// Sending runs on any thread; the only state it shares is the checksum flag,
// which only ever goes from 0 to 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"

class CDebugInfo;
class CRoomStatus;
class CRouteTableClient;
class CSubscriptHelper;
class CUserExtraInfoMgr;

// Route flags of the protocol centre's sends.
constexpr uint32_t ROUTE_SIGNAL_TCP = 0x80010201u;
constexpr uint32_t ROUTE_P2P_TCP = 0x80010301u;
constexpr uint32_t ROUTE_SIGNAL_UDP = 0x80020201u;
constexpr uint32_t ROUTE_P2P_UDP = 0x80020301u;
constexpr uint32_t ROUTE_P2P_FIRST = 0x10030208u;
constexpr uint32_t ROUTE_P2P_FIRST_TCP = 0x10010308u;
constexpr uint32_t ROUTE_ANSWER_SIGNAL = 0x80000000u;   // link tests, probes: back on the receiving socket
constexpr uint32_t ROUTE_ANSWER_STREAM = 0x40020000u;   // stream acknowledgements, resend answers
constexpr uint32_t ROUTE_AUDIO_STREAM = 0x40030004u;
constexpr uint32_t ROUTE_VIDEO_STREAM = 0x20030002u;
constexpr uint32_t ROUTE_TRACED = 0x80u;
constexpr uint32_t ROUTE_SERVER_RECORD = 0x800u;
// Stream 0 carries a frame's piece count in one byte.
constexpr uint32_t MAX_STREAM0_PIECES = 255;

constexpr uint32_t SERVER_USER_ID = 0xFFFFFFFFu;
constexpr uint32_t NO_USER_ID = 0xFFFFFFFFu;
constexpr uint32_t RTP_DEBUG_USER_ID = static_cast<uint32_t>(-100);
constexpr uint32_t MAX_TEXT_MESSAGE_LEN = 2400;
// Open fragment reassemblies kept for sources other than the server link.
constexpr size_t MAX_OPEN_REASSEMBLIES = 8;

// The debug state of the RTP side; only the debug send is used here.
class CRTPHelper {
public:
    static constexpr size_t SLOT_COUNT = 1024;
    CRTPHelper();
    virtual ~CRTPHelper();
    CRTPHelper(const CRTPHelper&) = delete;
    CRTPHelper& operator=(const CRTPHelper&) = delete;
    virtual void SendRTPDebugData(const uint8_t* data, uint32_t length, uint32_t kind);
    virtual void OnRTPIdle() {}
    // Frees every slot and zeroes the state area.
    void ClearRTPState();

protected:
    uint32_t m_dwValue1 = 102;
    uint32_t m_dwValue2 = 102;
    std::unique_ptr<uint8_t[]> m_Slots[SLOT_COUNT];
    int64_t m_nMark1 = -1;
    int64_t m_nMark2 = -1;
    uint8_t m_State[64] = {0};
};

// Where the packet being handled came from.
enum class PacketOrigin {
    ServerLink,  // the TCP link to the server (socket kind 0x40)
    ServerUdp,   // the server's UDP address
    User,        // a socket or address bound to a user
    Other,       // anyone else
};
const char* PacketOriginName(PacketOrigin origin);

struct RecvSource {
    int sock = -1;
    uint32_t sockFlags = 0;
    uint32_t ip = 0;
    uint32_t port = 0;
    PacketOrigin origin = PacketOrigin::Other;
    uint32_t userId = NO_USER_ID;  // for PacketOrigin::User
};

// The objects a protocol centre calls. Those left null make their handlers
// do nothing.
struct ProtocolCenterLinks {
    IControlCenter* control = nullptr;
    INetworkSender* network = nullptr;
    IClusterServerConnect* cluster = nullptr;
    IBufferTransMgr* transfer = nullptr;
    IServiceHelpers* services = nullptr;
    IMediaCenter* media = nullptr;
    ICallbackDelivery* callbacks = nullptr;
    CRoomStatus* roomStatus = nullptr;
    CRouteTableClient* routeTable = nullptr;
    CUserExtraInfoMgr* extraInfo = nullptr;
    CSubscriptHelper* subscripts = nullptr;
    IAudioPCMRecord* pcmRecord = nullptr;
    IClientUserMap* users = nullptr;
    CDebugInfo* log = nullptr;
};

class CProtocolCenter : public CProtocolBase, public CRTPHelper {
public:
    CProtocolCenter();
    ~CProtocolCenter() override;

    void SetLinks(const ProtocolCenterLinks& links);
    // The server's UDP address (from the server information); 0, 0 for none.
    void SetServerUdpAddr(uint32_t ip, uint32_t port);
    // Receiver of the RTP debug copies; 0 (the default) sends none.
    void SetRTPDebugAddr(uint32_t ip) { m_dwRTPDebugIp.store(ip); }
    bool IsCheckSumOn() const { return m_bCheckSum.load() != 0; }

    // ---- receiving --------------------------------------------------------
    // The data of a received-data event: a RECV_DATA_ITEM's fields and its
    // first dwLength data bytes. Malformed records are dropped with a log line.
    void OnReceiveDataEvent(const uint8_t* eventData, uint32_t eventLen);
    // One received item: a TCP packet or a UDP datagram from (ip, port) on
    // the socket.
    void OnReceiveItem(int sock, uint32_t sockFlags, uint32_t ip, uint32_t port, const uint8_t* data,
                       uint32_t length);
    const RecvSource& CurrentSource() const { return m_Src; }
    size_t OpenReassemblyCount() const { return m_Reassembly.size(); }

    // ---- sending ----------------------------------------------------------
    // To the server link; under the checksum envelope, a packet whose
    // envelope would pass 1500 bytes leaves in fragments. 0, -1 when refused.
    int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port) override;
    int SendDataTCP(const uint8_t* data, uint32_t length, uint32_t userId);
    // 1/21 fragments of a large packet to the server link (ip, port 0).
    using CProtocolBase::SendFragmentPack;
    int SendDataP2PTCP(const uint8_t* data, uint32_t length, uint32_t userId);
    int SendDataUDP(const uint8_t* data, uint32_t length, uint32_t userId, uint32_t ip, uint32_t port);
    int SendDataP2PUDP(const uint8_t* data, uint32_t length, uint32_t userId);
    int SendDataP2PFirst(const uint8_t* data, uint32_t length, uint32_t userId);
    int SendDataP2PFirstTCP(const uint8_t* data, uint32_t length, uint32_t userId);
    // 3/99 with the session GUID and the local user, to the server.
    int SendStreamCtrl(bool viaUdp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                       uint32_t p6, uint32_t p7, uint32_t p8, const uint8_t* data, uint32_t length);
    void SendRTPDebugData(const uint8_t* data, uint32_t length, uint32_t kind) override;

    // ---- media --------------------------------------------------------------
    // One encoded frame cut into pieces of at most 1200 bytes, each kept in
    // the stream's buffer and then sent to the room (target -1) or one user.
    // The number of pieces handed on; -1 when the frame cannot be carried
    // (stream 0: video of more than 255 pieces, audio of more than 1200 bytes).
    int SendAudioStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                        uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId);
    int SendVideoStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                        uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId);
    // Media packets still to be traced on each side (the status report sets
    // both to 5).
    void SetMediaTraceCounters(int sendCount, int recvCount);
    int SendTraceCounter() const { return m_nSendTrace.load(); }
    int RecvTraceCounter() const { return m_nRecvTrace.load(); }
    // The random source of the audio loss resend; std::rand by default.
    void SetRandom(std::function<int()> random) { m_Random = std::move(random); }

protected:
    // ---- handlers ---------------------------------------------------------
    void OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t value1, uint32_t value2,
                                   const uint8_t* extra, uint32_t ip, uint32_t port, int sock,
                                   uint32_t sockFlags) override;
    void OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra16, uint32_t ip,
                                uint32_t port) override;
    void OnReceiveLoginResult(int16_t error, const uint8_t* data) override;
    void OnReceiveServerInfo(const uint8_t* payload) override;
    void OnReceiveServerTime(const uint8_t* pack) override;
    void OnReceiveKeepAlive() override;
    void OnReceiveLinkCloseReason(uint8_t reason) override;
    void OnReceiveVersionInfo(const uint8_t* pack) override;
    void OnReceiveBatchItem(const USER_EXTRA_INFO_ITEM* item) override;
    void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveSDKFilterData(const uint8_t* pack) override;
    void OnReceiveLinkTest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveUserDeviceState(uint32_t userId, uint8_t deviceFlags) override;
    void OnReceiveUserNetInfo(const uint8_t* pack) override;
    void OnReceiveP2PExchange(const uint8_t* pack) override;
    void OnReceiveP2PProbe(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveP2PProbeReply(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveP2PProbeConfirm(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                  uint32_t sockFlags) override;
    void OnReceiveP2PLogin(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnVideoCallEvent(const uint8_t* pack, uint32_t ip, uint32_t port) override;
    void OnReceiveUserInfo(const uint8_t* pack, const uint8_t* data) override;
    void OnReceiveUserStatus(const uint8_t* pack) override;
    void OnReceiveEnterRoomResult(const uint8_t* pack) override;
    void OnReceiveRoomUser(const uint8_t* pack) override;
    void OnReceiveOnlineUserList(const uint8_t* pack) override;
    void OnReceiveUserEnterRoom(const uint8_t* pack) override;
    void OnReceiveUserLeaveRoom(const uint8_t* pack) override;
    void OnReceiveRoomInfo(const uint8_t* pack) override;
    void OnReceiveRouteTable(const uint8_t* pack) override;
    void OnReceiveRoomStatus(const uint8_t* pack) override;
    void OnReceiveUserState(const uint8_t* pack) override;
    void OnReceivePrivateChat(const uint8_t* pack) override;
    void OnReceiveTextMessage(const uint8_t* pack) override;
    void OnReceiveTransBuffer(const uint8_t* pack) override;
    void OnReceiveMediaControl(const uint8_t* pack) override;
    void OnReceiveTransBufferRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                     uint32_t sockFlags) override;
    void OnReceiveTransDataPlain(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                 uint32_t sockFlags) override;
    void OnReceiveTransDataBlock(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                 uint32_t sockFlags) override;
    void OnReceiveTransBlockList(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                 uint32_t sockFlags) override;
    void OnReceiveTransTaskCtrl(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                uint32_t sockFlags) override;
    void OnReceiveTransFileRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                   uint32_t sockFlags) override;
    void OnReceiveUDPConnectResult(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                   uint32_t sockFlags) override;
    void OnReceiveStreamPack(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveStreamPackEx(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                               uint32_t sockFlags) override;
    void OnReceiveResendRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                uint32_t sockFlags) override;
    void OnReceiveResendAck(const uint8_t* pack) override;
    void OnReceivePackLossAck(const uint8_t* pack) override;
    void OnReceiveStreamReset(const uint8_t* pack) override;
    void OnReceiveStreamCtrl(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;
    void OnReceiveUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                             uint32_t lParam, uint16_t length, const uint8_t* data) override;

private:
    struct Reassembly {
        uint32_t total = 0;
        uint32_t count = 0;
        uint64_t got = 0;
        uint32_t lastUse = 0;
        std::vector<uint8_t> bytes;
    };
    using SourceKey = std::tuple<int, uint32_t, uint32_t>;

    RecvSource Classify(int sock, uint32_t sockFlags, uint32_t ip, uint32_t port);
    // One packet of an item (at least 5 bytes, its own length).
    void HandlePacket(const uint8_t* pack, uint32_t length);
    void OnFragmentPiece(const uint8_t* pack, uint32_t length);
    // Source checks; false (and a log line) when the packet is dropped.
    bool FromServer(const uint8_t* pack);
    bool FromServerLink(const uint8_t* pack);
    bool NamesSender(const uint8_t* pack, uint32_t namedUser);
    void Drop(const uint8_t* pack, const char* why);
    // The user's direct-channel object; null when it has none.
    CClientUser* ClientUser(uint32_t userId);
    bool DirectChannelsAllowed();
    // The packet came over a socket or address bound to the user.
    bool FromUser(uint32_t userId) const { return m_Src.origin == PacketOrigin::User && m_Src.userId == userId; }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Echoes a link test on the receiving socket.
    void EchoLinkTest(uint32_t sender, uint32_t target, uint32_t timeStamp);
    void ToTransfer(const uint8_t* pack, int which);
    uint32_t LocalUserId();
    int SendStream(bool audio, uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                   uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId);
    // Media may come from the server or from a user's address.
    bool FromServerOrUser(const uint8_t* pack);
    // Counts a trace counter down when above 0; true when it was.
    static bool TakeTrace(std::atomic<int>& counter);
    void QueueAnswer(uint8_t* pack, uint32_t length);
    // Traffic sample and subscription stamp of a taken media packet.
    void NoteMediaReceived(uint32_t sender, uint32_t streamIndex, uint32_t flags, uint32_t bytes);
    void OnRemoteDebug(uint32_t requester, uint32_t wParam, uint32_t lParam);
    void OnSubscriptRequest(uint32_t source, uint32_t target, uint32_t wParam, uint32_t lParam);
    void OnMediaInfoChange(uint32_t source, uint32_t target, uint16_t length, const uint8_t* data);
    void OnRemoteVideoParam(uint16_t length, const uint8_t* data);
    void OnRecordResult(uint16_t length, const uint8_t* data);

    ProtocolCenterLinks m_Links;
    std::atomic<uint8_t> m_bCheckSum{0};
    std::atomic<uint32_t> m_dwServerUdpIp{0};
    std::atomic<uint32_t> m_dwServerUdpPort{0};
    std::atomic<uint32_t> m_dwRTPDebugIp{0};
    RecvSource m_Src;
    std::map<SourceKey, Reassembly> m_Reassembly;
    uint32_t m_dwReassemblyClock = 0;
    std::atomic<int> m_nSendTrace{0};
    std::atomic<int> m_nRecvTrace{0};
    std::function<int()> m_Random;
};
