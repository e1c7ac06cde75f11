// What the protocol centre calls outside itself. The control centre, the
// cluster link, the transfer manager, the service helpers and the media side
// live above this library; each is reached through the narrow interface of the
// operations called here, which the owner implements. The network centre and
// the callback delivery lie below and come with adapters.
#pragma once

#include <cstdint>

#include "coresdk/core/protocol/ProtocolDefs.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/runtime/CoreTypes.h"

#include <memory>
#include <string>

class CNetworkCenter;
class CClientUser;

// The receive buffer of one stream index (of every user).
class IStreamBufferMgr {
public:
    virtual ~IStreamBufferMgr() = default;
    // A main-stream media packet (3/80) and the user it came from. The packet
    // operations return 0 when taken, else a refusal code the callers may ignore.
    virtual int OnReceiveMediaPacket(const uint8_t* pack, uint32_t length, uint32_t fromUserId) = 0;
    virtual int OnRecvStreamPack(uint32_t userId, uint32_t flags, uint32_t timeStamp, uint32_t sequence,
                                 uint32_t pieceCount, uint32_t pieceIndex, const uint8_t* data,
                                 uint32_t length) = 0;
    // 0 queued, 350 too old, 352 gone.
    virtual int OnRecvResendRequest(uint32_t source, uint32_t requester, uint32_t flags, uint32_t sequence,
                                    uint32_t pieceIndex) = 0;
    virtual void OnRecvResendAck(uint32_t source, uint32_t ackUserId, uint32_t flags, uint32_t sequence,
                                 uint32_t pieceIndex) = 0;
    virtual void OnRecvPackLossAck(uint32_t source, uint32_t result, uint32_t flags, uint32_t sequence,
                                   uint32_t pieceIndex) = 0;
    virtual void ResetUserStream(uint32_t userId, uint32_t kind, uint32_t sequence) = 0;
    virtual int ResendPacket(uint32_t kind, uint32_t sequence, uint32_t pieceIndex) = 0;
    virtual int GetLossRate(uint32_t userId) = 0;
    // The six debug switches (0 to 5).
    virtual void SetDebugSwitch(int index, bool on) = 0;
    // The user's video and audio clock references, taken from the time stamp
    // of a link test the user sent over its direct channel.
    virtual void SetVideoTimeBase(uint32_t userId, uint32_t timeStamp) = 0;
    virtual void SetAudioTimeBase(uint32_t userId, uint32_t timeStamp) = 0;
};

// The media centre's current local video settings.
struct LOCAL_VIDEO_SETTINGS {
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameRate = 0;
    int32_t gopSize = 0;
    int32_t quality = 0;
    int32_t bitRate = 0;
    int32_t preset = 0;
    int32_t codecId = 0;
};

// The media side's PCM dump recorder: kind 1 local microphone, 2 decoded
// audio, 3 playback.
class IAudioPCMRecord {
public:
    virtual ~IAudioPCMRecord() = default;
    virtual void EnableDump(uint32_t kind, bool on) = 0;
    // The kind's dump file; empty when none was opened.
    virtual std::string GetDumpPath(uint32_t kind) = 0;
};

// A remote user's stream on the media side.
class IRemoteUserStream {
public:
    virtual ~IRemoteUserStream() = default;
    virtual void SetVideoFormat(uint32_t codec, uint32_t width, uint32_t height, uint32_t quality,
                                uint32_t frameRate) = 0;
    virtual void CloseVideo() = 0;
};

// The control centre: its state flags and its room and session events.
class IControlCenter {
public:
    virtual ~IControlCenter() = default;
    virtual uint32_t GetLocalUserId() = 0;
    virtual bool IsLoggedIn() = 0;
    virtual bool IsReleasing() = 0;
    virtual GUID GetSessionGuid() = 0;

    virtual void SetChallengeReceived() = 0;
    virtual void SetConnected(bool connected) = 0;
    virtual void SetLinkAliveTick(uint32_t tick) = 0;
    virtual void SetUdpWorks(bool works, uint32_t nextCheck) = 0;
    // Year, month, day of week, day, hour, minute, second, millisecond.
    virtual void SetServerTime(const uint16_t fields[8]) = 0;

    virtual void OnConnect(int error) = 0;
    virtual void OnLoginSystem(uint32_t userId, int error, const uint8_t* record) = 0;
    virtual void OnReceiveServerInfo(const uint8_t* payload, uint32_t length) = 0;
    virtual void SetLinkCloseReason(uint32_t reason) = 0;

    virtual void OnEnterRoom(uint32_t roomId, uint32_t siteIndex, uint32_t error) = 0;
    virtual void OnReceiveRoomUser(const ROOM_USER_RECORD& record, uint32_t siteIndex) = 0;
    virtual void OnReceiveOnlineUser(uint32_t count) = 0;
    virtual void OnUserEnterRoom(uint32_t userId, const ROOM_USER_RECORD& record, uint32_t siteIndex) = 0;
    virtual void OnUserLeaveRoom(uint32_t userId, uint32_t siteIndex, uint32_t value) = 0;
    virtual void OnReceiveRoomInfo(const ROOM_INFO_RECORD& record) = 0;
    virtual void OnReceiveUserState(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t value,
                                    uint32_t extra) = 0;
    virtual void OnPrivateChatMessage(uint32_t a, uint32_t b, uint32_t kind, uint32_t c) = 0;
    virtual void OnRemoteMediaControl(const uint8_t* pack, uint32_t length) = 0;

    // Media state.
    virtual uint32_t GetRoomId() = 0;
    virtual bool IsInRoom() = 0;
    // A user of the control centre's room user map.
    virtual bool IsRoomUser(uint32_t userId) = 0;
    virtual bool IsCongested() = 0;
    virtual uint32_t GetNetworkMode() = 0;
    virtual bool IsServerRecord() = 0;
    virtual uint32_t GetRoomRouteMode() = 0;
    // Null when the stream index has no receive buffer.
    virtual IStreamBufferMgr* GetStreamBufferMgr(uint32_t streamIndex) = 0;
    // kind 1 video, 2 audio.
    virtual void AddBitrateSample(uint32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes) = 0;

    // Core state the system commands write.
    virtual void SetLastErrorCode(uint32_t code) = 0;
    virtual void SetServerRecord(bool on) = 0;
    virtual void SetOptionBit(uint32_t bit, bool on) = 0;
    virtual void SetEncoderReinit() = 0;
    virtual bool IsEncoderReinit() = 0;
    // Camera rotation corrections (16 bytes).
    virtual void SetCameraRotation(const uint8_t record[16]) = 0;
    virtual void DumpLocalStatus() = 0;
};

// The cluster server connection: every user message is handed on to it.
class IClusterServerConnect {
public:
    virtual ~IClusterServerConnect() = default;
    virtual void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock,
                                      uint32_t sockFlags) = 0;
};

// The buffer and file transfer manager. A 3/114 arrives converted to the 3/118
// layout. user: the sender named by the packet.
class IBufferTransMgr {
public:
    virtual ~IBufferTransMgr() = default;
    virtual void OnRecvNewTask(uint32_t userId, const uint8_t* pack, uint32_t length) = 0;
    virtual void OnRecvTaskData(uint32_t userId, const uint8_t* pack, uint32_t length) = 0;
    virtual void OnRecvResendRequest(uint32_t userId, const uint8_t* pack, uint32_t length) = 0;
    virtual void OnRecvTaskStatus(uint32_t userId, const uint8_t* pack, uint32_t length) = 0;
    virtual void OnRecvFileTask(uint32_t userId, const uint8_t* pack, uint32_t length) = 0;
    // Sends a file to the user; 0 when the task was made.
    virtual int TransFile(uint32_t userId, const char* path, uint32_t wParam, uint32_t lParam, uint32_t flags,
                          uint32_t* taskId) = 0;
};

// The control centre's service helpers: video call, user information and the
// online status of watched users.
class IServiceHelpers {
public:
    virtual ~IServiceHelpers() = default;
    virtual void OnVideoCallEvent(const uint8_t* pack, uint32_t length) = 0;             // CVideoCallHelper
    virtual void OnUserInfoUpdate() = 0;                                                  // CUserInfoHelper
    virtual void OnReceiveUserInfo(const uint8_t* data, uint32_t length) = 0;             // CUserInfoMgr, 1
    virtual void OnReceiveFriendStatus(const uint8_t* data, uint32_t length) = 0;         // CUserInfoMgr, 2
    virtual void OnReceiveGroupInfo(const uint8_t* data, uint32_t length) = 0;            // CUserInfoMgr, 3
    virtual void UpdateUserStatus(uint32_t userId, uint8_t status) = 0;                   // CUserOnlineStatusHelper
    // CUDPTraceHelper: one answer of a UDP trace (user, value p7, value p2).
    virtual void OnUDPTraceAnswer(uint32_t userId, uint32_t value, uint32_t value2) = 0;
    virtual void OnFriendStatusChange(uint32_t userId, uint32_t status) = 0;                // CUserInfoHelper
    virtual void OnSyncAnswer(uint32_t queryId, uint32_t result, const uint8_t* data, uint32_t length) = 0;  // CSyncObjectHelper
    virtual void OnReceiveObjectPacket(uint32_t userId, const uint8_t* data, uint32_t length) = 0;  // CObjectManager
};

// The media centre's stream formats of remote users.
class IMediaCenter {
public:
    virtual ~IMediaCenter() = default;
    virtual void SetUserVideoFormat(uint32_t userId, uint32_t codec, uint32_t width, uint32_t height,
                                    uint32_t quality) = 0;
    virtual void SetUserAudioFormat(uint32_t userId, uint32_t codec, uint32_t mode, uint32_t channels,
                                    uint32_t rate, uint32_t bits) = 0;
    virtual void ResetUserVideo(uint32_t userId) = 0;
    virtual void ResetUserAudio(uint32_t userId) = 0;
    // The user's stream of the index; created when missing and create is set.
    virtual std::shared_ptr<IRemoteUserStream> GetRemoteUserStream(uint32_t userId, uint32_t streamIndex,
                                                                   bool create) = 0;
    virtual void ResendUserControlFlags(bool result, uint32_t lParam) = 0;
    // A media core option; reading ones fill value (its length).
    virtual int MediaCoreOption(uint32_t code, uint8_t* value, uint32_t length) = 0;
    virtual LOCAL_VIDEO_SETTINGS GetLocalVideoSettings() = 0;
    virtual void SetLocalVideoOption(uint32_t code, int32_t value) = 0;
    virtual void OnUserMediaInfoChange(uint32_t userId, const MEDIA_INFO& info) = 0;
    // The five debug switches A to E (0 to 4).
    virtual void SetDebugSwitch(int index, bool on) = 0;
};

// The control centre's user objects, which hold the direct channels. Read on
// the control thread, where the objects are also reset, so a returned object
// stays valid for the handler.
class IClientUserMap {
public:
    virtual ~IClientUserMap() = default;
    // Null when the user has no object.
    virtual CClientUser* GetClientUser(uint32_t userId) = 0;
    // The local direct-channel policy (0: direct channels refused).
    virtual uint32_t GetLocalP2PPolicy() = 0;
    // The address of the server the client is logged in to (host order).
    virtual uint32_t GetServerIp() = 0;
};

// The callback delivery entries the handlers raise.
class ICallbackDelivery {
public:
    virtual ~ICallbackDelivery() = default;
    virtual void OnTextMessageCallBack(uint32_t fromUserId, uint32_t toUserId, uint32_t secret, const char* text,
                                       uint32_t length) = 0;
    virtual void OnTransBufferCallBack(uint32_t userId, const uint8_t* data, uint32_t length) = 0;
    virtual void OnSDKFilterDataCallBack(const uint8_t* data, uint32_t length) = 0;
    virtual void OnRecordSnapShotCallBack(uint32_t userId, uint32_t errorCode, const char* fileName, uint32_t elapse,
                                          uint32_t flags, uint32_t param, const char* userText) = 0;
};
// Delivers through the process's callback helper.
ICallbackDelivery& DefaultCallbackDelivery();

// The network centre operations the protocol centre uses.
class INetworkSender {
public:
    virtual ~INetworkSender() = default;
    virtual int SendBuf(const uint8_t* data, uint32_t length, uint32_t userId, uint32_t route, uint32_t ip,
                        uint32_t port) = 0;
    virtual int QueueSendBuf(int sock, const uint8_t* data, uint32_t length, uint32_t route, uint32_t ip,
                             uint32_t port) = 0;
    // The user bound to the socket and source address; 0xFFFFFFFF for none.
    virtual uint32_t GetUserIdByAddr(int sock, uint32_t ip, uint32_t port) = 0;
    virtual void SetSocketPeerAddr(int sock, uint32_t ip, uint32_t port) = 0;
    // The user bound to the socket alone (0xFFFFFFFF for none), and binding it.
    virtual uint32_t GetSocketUserId(int) { return 0xFFFFFFFFu; }
    virtual void SetSocketUserId(int, uint32_t) {}
    virtual void StopNetworkEngine() = 0;
    // Passes a room packet of the sender's stream to the users of the relay
    // route table (the target only, unless it is -1), never to the local
    // user, the sender or the user it came from.
    virtual int SendBufByRoute(uint32_t localUserId, uint32_t senderId, uint32_t targetId, const uint8_t* pack,
                               uint32_t length, uint32_t mediaFlags, uint32_t fromUserId) = 0;
};
// An INetworkSender over a network centre.
class CNetworkCenterSender : public INetworkSender {
public:
    explicit CNetworkCenterSender(CNetworkCenter& centre) : m_centre(centre) {}
    int SendBuf(const uint8_t* data, uint32_t length, uint32_t userId, uint32_t route, uint32_t ip,
                uint32_t port) override;
    int QueueSendBuf(int sock, const uint8_t* data, uint32_t length, uint32_t route, uint32_t ip,
                     uint32_t port) override;
    uint32_t GetUserIdByAddr(int sock, uint32_t ip, uint32_t port) override;
    void SetSocketPeerAddr(int sock, uint32_t ip, uint32_t port) override;
    uint32_t GetSocketUserId(int sock) override;
    void SetSocketUserId(int sock, uint32_t userId) override;
    void StopNetworkEngine() override;
    int SendBufByRoute(uint32_t localUserId, uint32_t senderId, uint32_t targetId, const uint8_t* pack,
                       uint32_t length, uint32_t mediaFlags, uint32_t fromUserId) override;

private:
    CNetworkCenter& m_centre;
};
