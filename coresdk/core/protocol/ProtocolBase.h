// CProtocolBase: base of every protocol endpoint of the video platform client
// (protocol centre, DNS server connection, trial connection, cluster link).
//
// Receiving: OnReceiveData reassembles a TCP chunk or a UDP datagram into
// packets; DispatchPack opens the envelopes (checksum, encryption, fragments,
// user message scramble, batches) and calls one virtual handler per message.
// Every handler of the base does nothing; derived classes override what they
// need. Every length, count and index read from the network is checked first;
// malformed input ends in OnProtocolError (with LastProtocolError() telling
// why) and a cleared receive state.
//
// Guarantee to handlers: the header's payload length fits the bytes received,
// and the fixed fields of the message's layout (FixedLayoutLen) can be read
// even from a shorter packet, whose bytes past its end then read as zero. A
// packet is handed on where it lies (in the caller's read, a decrypted
// envelope, a reassembled packet); only a packet completed across two reads,
// one shorter than its fixed layout and one the dispatcher must write (the
// unscrambled user messages and the texts it ends with a zero byte) are
// copied first. A handler that reads a variable-length field must check it
// against the header's payload length. Handshake records too short for their
// form are refused with a log line before any handler runs. Receiving
// allocates nothing but an open fragment reassembly.
//
// Sending: every send form builds its packet in a local buffer and ends in
// the virtual SendBuf (or SendEncryptPack for the messages that always travel
// encrypted). Build forms are static and return a heap packet the caller
// frees with ReleasePackBuf.
//
// Messages of the peer channel (4/81 to 4/88) and of buffer and file transfer
// (3/113 to 3/118) are received through their handlers here; their builders
// are added beside the others, with the same helpers, together with the code
// that owns their layouts.
//
// No lock: one object is fed and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "coresdk/core/runtime/CoreTypes.h"
#include "coresdk/core/protocol/ProtocolDefs.h"

// Why the last protocol error was raised.
class CDebugInfo;

enum class ProtocolError {
    None = 0,
    BadMarker,          // a packet in the stream does not start with 1
    LengthTooLarge,     // a stream header's length field is 1500 or more
    PendingOverflow,    // kept remainder + received chunk reach 12000 bytes
    Truncated,          // a header's payload length runs past the bytes given
    BadChecksum,        // 1/81, 1/22 or 1/23 checksum mismatch
    BadFragment,        // 1/21 fields out of range or not matching the open reassembly
    BadBatch,           // 1/20 size table or item out of range
    BadUserMessage,     // 1/22 or 1/23 data length past the payload
    BadFieldLength,     // another length field past the payload (1/69, 1/71, 1/17, 1/52, 1/70, 1/72, 2/81)
    BadEnvelope,        // 1/67 inner packet longer than the decrypted bytes
    EnvelopeTooDeep,    // envelopes nested deeper than MAX_ENVELOPE_DEPTH
};
const char* ProtocolErrorName(ProtocolError error);

class CProtocolBase {
public:
    CProtocolBase();
    virtual ~CProtocolBase();
    CProtocolBase(const CProtocolBase&) = delete;
    CProtocolBase& operator=(const CProtocolBase&) = delete;

    // ---- receiving --------------------------------------------------------

    // A received TCP chunk or UDP datagram from (ip, port) on socket sock.
    void OnReceiveData(const uint8_t* data, uint32_t length, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags);
    // One complete packet (at least 5 bytes). The caller's bytes are never
    // written.
    void DispatchPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags);
    // Drops the kept remainder and the open fragment reassembly.
    void ResetRecvState();

    ProtocolError LastProtocolError() const { return m_lastError; }
    // Log for protocol errors and dropped packets; none by default.
    void SetDebugInfo(CDebugInfo* log) { m_lpDebugInfo = log; }
    uint32_t RemainderLength() const { return m_dwRemainLen; }
    bool HasOpenReassembly() const { return m_lpReassembly != nullptr; }

    // ---- sending ----------------------------------------------------------

    virtual int SendBuf(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port);

    // 1/67 around the packet; -1 (nothing sent) unless it has 5 to 1024 bytes.
    int SendEncryptPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port);
    // 1/21 fragments of a packet of 5 to 65540 bytes; 0, or -1 when refused.
    int SendFragmentPack(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port);

    int SendConnectRequest(uint32_t value, uint32_t value2, const GUID* guid);                  // 1/1
    int SendConnectAnswer(uint32_t answer, uint32_t ip, uint32_t port);                         // 1/3
    int SendServerAuthPass(const char* text);                                                   // 1/68 in 1/67
    int SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam, uint32_t lParam,
                       uint16_t length, const uint8_t* data);                                   // 1/69
    int SendVersionInfo(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5, uint32_t v6);  // 1/19 in 1/67
    int SendLocalAddress(uint32_t ip1, uint32_t ip2, uint32_t ip3, uint16_t tcpPort, uint16_t udpPort);  // 1/18
    int SendBatchItems(const USER_EXTRA_INFO_ITEM* const* items, size_t count);                 // 1/20
    int SendLoginRequest(const char* userName, const char* password, uint32_t value);           // 1/5, 1/17 in 1/67
    int SendKeepAlive();                                                                        // 1/9
    int SendLinkTest(uint32_t userId, uint32_t value, uint32_t timeStamp, uint32_t ip, uint32_t port);  // 1/65
    int SendUserDeviceState(uint32_t userId, uint8_t deviceFlags);                              // 1/10
    int SendLogoutNotice(uint32_t value);                                                       // 1/11
    int SendSDKFilterData(const uint8_t* data, uint32_t length);                                // 1/49
    int SendUserStatusQuery(uint32_t userId, uint32_t value);                                   // 1/113
    int SendVideoCallEvent(uint16_t eventType, uint32_t srcUserId, uint32_t userId, uint32_t errorCode, uint32_t flags,
                           uint32_t param, uint32_t length, const char* text, uint32_t ip, uint32_t port);  // 1/70
    int SendUserInfoControl(uint32_t userId, uint32_t code, uint32_t wParam, uint32_t lParam, uint32_t length,
                            const char* text, uint32_t ip, uint32_t port);                      // 1/72
    int SendUserMessage(uint16_t command, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, const uint8_t* data,
                        uint32_t length, uint32_t ip, uint32_t port);                           // 1/22
    int SendEnterRoom(uint32_t roomId, const char* password, uint32_t value);                   // 2/1 in 1/67
    int SendEnterRoomEx(const char* roomName, const char* password);                            // 2/81 in 1/67
    int SendLeaveRoom(uint32_t roomId, uint32_t userId, uint32_t value, uint32_t value2);       // 2/8
    int SendUserState(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t value, uint32_t extra);  // 2/22
    int SendPrivateChat(uint32_t roomId, uint8_t kind, uint32_t a, uint32_t b, uint32_t c);     // 2/49
    int SendP2PExchange(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t kind, uint32_t p1,
                        uint32_t p2, uint32_t length, const uint8_t* data);                     // 2/12
    int SendTextMessage(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint8_t secret, const char* text,
                        uint32_t length);                                                       // 3/1 in 1/67
    int SendMediaControl(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint8_t open, uint32_t kind,
                         uint8_t streamIndex);                                                  // 3/97
    int SendStreamReset(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t sequence);    // 3/98

    // ---- build forms: 1 (or the packet) on success, 0 when refused ---------

    static int BuildCheckSumPack(const uint8_t* pack, uint32_t length, uint16_t value, uint8_t** outPack,
                                 uint32_t* outLen);                                             // 1/81
    static int BuildUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                               uint32_t lParam, uint16_t length, const uint8_t* data, uint8_t** outPack,
                               uint32_t* outLen);                                               // 1/69
    static int BuildLinkTest(uint32_t userId, uint32_t value, uint32_t timeStamp, uint8_t** outPack,
                             uint32_t* outLen);                                                 // 1/65
    static int BuildTransBuffer(uint32_t srcUserId, uint32_t dstUserId, const uint8_t* data, uint32_t length,
                                uint8_t** outPack, uint32_t* outLen);                           // 3/2
    // streamHeader: the 8-byte audio or 10-byte video stream header; any other
    // length is refused.
    static int BuildStreamPack(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t flags,
                               const uint8_t* streamHeader, uint32_t headerLen, const uint8_t* data, uint32_t length,
                               uint8_t** outPack, uint32_t* outLen);                            // 3/80
    static int BuildStreamPackEx(const GUID& session, uint32_t srcUserId, uint32_t dstUserId, uint32_t flags,
                                 uint8_t streamIndex, uint32_t roomId, uint32_t timeStamp, uint32_t sequence,
                                 uint16_t pieceCount, uint16_t pieceIndex, const uint8_t* data, uint32_t length,
                                 uint8_t** outPack, uint32_t* outLen);                          // 3/84
    static int BuildResendRequest(uint32_t roomId, uint32_t srcUserId, uint32_t requester, uint32_t streamFlags,
                                  uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack, uint32_t* outLen);  // 3/81
    static int BuildResendAck(uint32_t roomId, uint32_t srcUserId, uint32_t ackUserId, uint32_t flags,
                              uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack, uint32_t* outLen);  // 3/82
    static int BuildPackLossAck(uint32_t result, uint32_t roomId, uint32_t srcUserId, uint32_t requester,
                                uint32_t flags, uint32_t sequence, uint8_t pieceIndex, uint8_t** outPack,
                                uint32_t* outLen);                                              // 3/83
    static int BuildStreamCtrl(const GUID& session, uint32_t userId, uint32_t kind, uint32_t p1, uint32_t p2,
                               uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8,
                               const uint8_t* data, uint32_t length, uint8_t** outPack, uint32_t* outLen);  // 3/99
    // block: the record-information block (RECORD_INFO_BLOCK_LEN bytes); the
    // packet carries its first 88 bytes and its text (length at 84).
    static int BuildRecordDataPack(const char* name, const uint8_t* block, const uint8_t* data, uint32_t length,
                                   uint8_t** outPack, uint32_t* outLen);                        // 3/100
    // Transfer messages. The data block carries at most 1400 bytes, the block
    // list at most 350 indexes, the file name at most 255 bytes (no NUL sent);
    // the check text is cut to 22 characters in its 23-byte NUL-padded field.
    static int BuildTransBufferRequest(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint64_t length,
                                       uint32_t flags, uint32_t wParam, uint32_t lParam, uint32_t blockCount,
                                       uint8_t** outPack, uint32_t* outLen);                     // 3/113
    static int BuildTransDataBlock(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t blockIndex,
                                   uint8_t checkKind, uint32_t checkSum, const uint8_t* data, uint32_t length,
                                   uint8_t** outPack, uint32_t* outLen);                         // 3/118
    static int BuildTransBlockList(uint32_t listUserId, uint32_t srcUserId, uint32_t taskId, const uint32_t* indexes,
                                   uint32_t count, uint8_t** outPack, uint32_t* outLen);         // 3/115
    static int BuildTransTaskCtrl(uint32_t senderUserId, uint32_t otherUserId, uint32_t taskId, uint8_t code,
                                  uint32_t p1, uint32_t p2, uint8_t** outPack, uint32_t* outLen);  // 3/116
    static int BuildTransFileRequest(uint32_t srcUserId, uint32_t dstUserId, uint32_t taskId, uint32_t flags,
                                     uint64_t fileLength, const char* checkText, uint32_t fileTime,
                                     const char* fileName, uint8_t** outPack, uint32_t* outLen);  // 3/117
    static int BuildUDPConnectTest(uint32_t roomId, uint32_t userId, uint32_t address, uint16_t port,
                                   uint32_t timeStamp, uint8_t** outPack, uint32_t* outLen);   // 4/1
    // Direct-channel messages (layouts with the peer channel).
    static int BuildP2PProbe(uint32_t roomId, uint32_t srcUserId, uint32_t dstUserId, uint32_t tick,
                             uint8_t** outPack, uint32_t* outLen);                              // 4/81
    static int BuildP2PProbeReply(uint32_t roomValue, uint32_t userId, uint8_t accepted, uint32_t tick,
                                  uint8_t** outPack, uint32_t* outLen);                         // 4/82
    static int BuildP2PProbeConfirm(uint32_t roomValue, uint32_t userId, uint32_t delay, uint8_t** outPack,
                                    uint32_t* outLen);                                          // 4/85
    static int BuildP2PStateReport(uint32_t roomId, uint32_t userId, uint32_t peerId, uint8_t flags,
                                   uint32_t address, uint16_t port, uint32_t delay, uint8_t** outPack,
                                   uint32_t* outLen);                                           // 4/84
    static int BuildP2PDelayReport(uint32_t roomId, uint32_t userId, uint32_t peerId, uint32_t delay,
                                   uint8_t** outPack, uint32_t* outLen);                        // 4/86
    // The request (address 0, port 0) and the server's answer share the layout.
    static int BuildP2PLogin(uint32_t userId, uint32_t peerId, uint32_t address, uint16_t port, uint8_t** outPack,
                             uint32_t* outLen);                                                 // 4/87
    // text: at most 1023 bytes, sent without a terminating NUL.
    static int BuildP2PWelcome(uint32_t userId, const char* text, uint8_t** outPack, uint32_t* outLen);  // 4/88
    // Frees a built packet; null is accepted. Returns null.
    static uint8_t* ReleasePackBuf(uint8_t* pack);

protected:
    virtual void OnProtocolError() {}
    // Called for every packet the dispatcher decodes, envelopes included,
    // before its handler; depth counts the envelopes around it.
    virtual void OnPacketDecoded(const uint8_t* pack, uint32_t length, int depth);

    // ---- handlers ---------------------------------------------------------
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
    // packet: first header byte; ip, port: source (IPv4 host order); sock,
    // sockFlags: receiving socket and its kind flags.
    virtual void OnReceiveConnectRequest(uint32_t hello, uint32_t value2, const GUID* guid, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveConnectChallenge(int16_t error, uint32_t challenge, uint32_t value1, uint32_t value2,
                                           const uint8_t* extra, uint32_t ip, uint32_t port, int sock,
                                           uint32_t sockFlags) {}
    virtual void OnReceiveConnectAnswer(uint32_t answer, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveConnectResult(int16_t error, uint32_t value, const uint8_t* extra16, uint32_t ip,
                                        uint32_t port) {}
    // text: the payload as it came (at most MAX_SERVER_PASS_LEN bytes).
    virtual void OnReceiveServerAuthPass(std::string_view text) {}
    virtual void OnReceiveUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                                     uint32_t lParam, uint16_t length, const uint8_t* data) {}
    virtual void OnReceiveVersionInfo(const uint8_t* pack) {}
    virtual void OnReceiveLocalAddress(const uint8_t* pack) {}
    virtual void OnReceiveBatchItem(const USER_EXTRA_INFO_ITEM* item) {}
    // 1/5: each text up to its first zero byte within its 30-byte field;
    // 1/17: each text by its length.
    virtual void OnReceiveLoginRequest(std::string_view userName, std::string_view password, uint32_t value) {}
    virtual void OnReceiveLoginResult(int16_t error, const uint8_t* data) {}
    virtual void OnReceiveServerInfo(const uint8_t* payload) {}
    virtual void OnReceiveServerTime(const uint8_t* pack) {}
    virtual void OnReceiveKeepAlive() {}
    virtual void OnReceiveLinkTest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveUserDeviceState(uint32_t userId, uint8_t deviceFlags) {}
    virtual void OnReceiveLogoutNotice() {}
    virtual void OnReceiveLinkCloseReason(uint8_t reason) {}
    virtual void OnReceiveType1Sub33(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub34(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub35(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub36(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub37(const uint8_t* pack) {}
    virtual void OnReceiveSDKFilterData(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub50(const uint8_t* payload, uint16_t payloadLen, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveType1Sub51() {}
    virtual void OnReceiveType1Sub80(const uint8_t* pack, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveType1Sub96(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub97(const uint8_t* pack) {}
    virtual void OnReceiveType1Sub52(const uint8_t* pack, uint32_t ip, uint32_t port) {}
    virtual void OnVideoCallEvent(const uint8_t* pack, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveUserInfo(const uint8_t* pack, const uint8_t* data) {}
    virtual void OnReceiveUserInfoControl(const uint8_t* pack, uint32_t ip, uint32_t port) {}
    virtual void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveUserMessageEx(uint64_t q1, uint64_t q2, uint64_t q3, uint64_t q4, uint16_t command,
                                        uint32_t d1, uint32_t d2, uint32_t d3, uint32_t d4, const uint8_t* data,
                                        uint16_t length) {}
    virtual void OnReceiveUserStatusQuery(const uint8_t* pack) {}
    virtual void OnReceiveUserStatus(const uint8_t* pack) {}
    virtual void OnReceiveEnterRoom(const uint8_t* pack) {}
    virtual void OnReceiveEnterRoomEx(const char* roomName, const char* password) {}
    virtual void OnReceiveEnterRoomResult(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub3(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub4(const uint8_t* pack) {}
    virtual void OnReceiveRoomUser(const uint8_t* pack) {}
    virtual void OnReceiveOnlineUserList(const uint8_t* pack) {}
    virtual void OnReceiveUserEnterRoom(const uint8_t* pack) {}
    virtual void OnReceiveUserLeaveRoom(const uint8_t* pack) {}
    virtual void OnReceiveRoomInfo(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub10(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub17(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub18(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub19(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub20(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub21(const uint8_t* pack) {}
    virtual void OnReceiveUserState(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub33(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub34(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub35(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub36(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub37(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub65(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub66(const uint8_t* pack) {}
    virtual void OnReceivePrivateChat(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub53(const uint8_t* pack) {}
    virtual void OnReceiveUserNetInfo(const uint8_t* pack) {}
    virtual void OnReceiveP2PExchange(const uint8_t* pack) {}
    virtual void OnReceiveRouteTable(const uint8_t* pack) {}
    virtual void OnReceiveRoomStatus(const uint8_t* pack) {}
    virtual void OnReceiveType2Sub82(const uint8_t* pack) {}
    virtual void OnReceiveTextMessage(const uint8_t* pack) {}
    virtual void OnReceiveTransBuffer(const uint8_t* pack) {}
    virtual void OnReceiveMediaControl(const uint8_t* pack) {}
    virtual void OnReceiveResendRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveResendAck(const uint8_t* pack) {}
    virtual void OnReceivePackLossAck(const uint8_t* pack) {}
    virtual void OnReceiveStreamReset(const uint8_t* pack) {}
    virtual void OnReceiveTransBufferRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveTransDataPlain(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveTransDataBlock(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveTransBlockList(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveTransTaskCtrl(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveTransFileRequest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveStreamPack(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveStreamPackEx(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveStreamCtrl(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveRecordData(const uint8_t* pack, uint32_t length, uint32_t ip, uint32_t port, int sock,
                                     uint32_t sockFlags) {}
    virtual void OnReceiveUDPConnectTest(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveUDPConnectResult(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType4Sub4(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType4Sub33(const uint8_t* pack) {}
    virtual void OnReceiveType4Sub34(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType4Sub35(const uint8_t* pack) {}
    virtual void OnReceiveType4Sub36(const uint8_t* pack) {}
    virtual void OnReceiveP2PProbe(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveP2PProbeReply(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveP2PProbeConfirm(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveP2PStateReport(const uint8_t* pack) {}
    virtual void OnReceiveP2PDelayReport(const uint8_t* pack) {}
    virtual void OnReceiveP2PLogin(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub1(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub2(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub3(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub4(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub17(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub18(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub19(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub20(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub21(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType5Sub22(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType6Sub1(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType6Sub2(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType6Sub3(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType6Sub4(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType6Sub5(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub1(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub2(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub3(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub4(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub5(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
    virtual void OnReceiveType7Sub6(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) {}
#pragma GCC diagnostic pop

private:
    struct Source {
        uint32_t ip;
        uint32_t port;
        int sock;
        uint32_t sockFlags;
    };
    // pack lies in a buffer of the guaranteed shape (see above): room bytes
    // of this object's own, or, with room 0, bytes that are only read (then
    // the message is not one the dispatcher writes).
    void Dispatch(uint8_t* pack, uint32_t length, size_t room, const Source& src, int depth);
    // A packet in bytes this object must not write nor read past: handed on in
    // place when that keeps the guarantee, else copied and padded first.
    void Route(const uint8_t* pack, uint32_t length, const Source& src, int depth);
    // A packet at the start of a writable buffer of room bytes of this
    // object's own: padded with zero bytes in place and handed on.
    void DispatchOwned(uint8_t* pack, uint32_t length, size_t room, const Source& src, int depth);
    // A stream header at p: false (and the protocol error raised) when its
    // marker or length is bad; else the packet's length.
    bool CheckStreamHeader(const uint8_t* p, uint32_t* packLen);
    void Keep(const uint8_t* data, uint32_t length);
    // Logs a handshake record whose payload does not fit its form.
    void Refuse(const uint8_t* pack, const char* rule);
    void OnFragment(const uint8_t* pack, uint32_t length, const Source& src, int depth);
    void OnBatch(const uint8_t* pack);
    bool OpenUserMessage(uint8_t* pack, uint32_t dataOffset, uint32_t headLen);
    void RaiseProtocolError(ProtocolError error);
    void FreeReassembly();

    // Open fragment reassembly: a block of m_dwReassemblySize bytes, at least
    // total + 1 and the packet's fixed layout.
    uint8_t* m_lpReassembly = nullptr;
    uint32_t m_dwReassemblyTotal = 0;
    uint32_t m_dwReassemblySize = 0;
    uint32_t m_dwReassemblyCount = 0;
    uint64_t m_qwReassemblyGot = 0;  // bit i: fragment i arrived
    // Bytes of an incomplete packet kept from the previous receive call (at
    // most RECV_REMAINDER_LEN - 1); the packet is completed and dispatched here,
    // with room for its padding.
    uint8_t m_Remainder[DISPATCH_BUF_LEN] = {0};
    uint32_t m_dwRemainLen = 0;
    ProtocolError m_lastError = ProtocolError::None;
    CDebugInfo* m_lpDebugInfo = nullptr;
};
