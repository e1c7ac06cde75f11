// What the protocol centre calls outside itself. The control centre, the
// cluster link, the transfer manager, the service helpers and the media side
// live above this library; each is reached through the narrow interface of the
// operations called here, which the owner implements. The network centre and
// the callback delivery lie below and come with adapters.
#pragma once

#include <cstdint>

#include "coresdk/core/protocol/ProtocolDefs.h"
#include "coresdk/core/runtime/CoreTypes.h"

class CNetworkCenter;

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
};

// The callback delivery entries the handlers raise.
class ICallbackDelivery {
public:
    virtual ~ICallbackDelivery() = default;
    virtual void OnTextMessageCallBack(uint32_t fromUserId, uint32_t toUserId, uint32_t secret, const char* text,
                                       uint32_t length) = 0;
    virtual void OnTransBufferCallBack(uint32_t userId, const uint8_t* data, uint32_t length) = 0;
    virtual void OnSDKFilterDataCallBack(const uint8_t* data, uint32_t length) = 0;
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
    virtual void StopNetworkEngine() = 0;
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
    void StopNetworkEngine() override;

private:
    CNetworkCenter& m_centre;
};
