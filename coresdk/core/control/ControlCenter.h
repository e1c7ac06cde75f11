// CControlCenter: the one object of the video platform client that holds the
// link to the server, the login and the users: it owns the network centre,
// the protocol centre, the connect road (pre-connection stage and cluster
// link), the transfer manager and the service helpers, runs its message
// engine thread (events of the network centre, received data, timers) and
// posts the notices the application hears.
//
// Threads: the engine thread runs the event switch, the tick and through
// them every protocol handler; Connect, Login, LoginEx and the queries run on
// the application's thread. The state bytes and timers are atomics; the
// texts (server address, login data, room name) are under the control mutex,
// which is never held across a wait or a call into another component. The
// user map has its own mutex and holds counted references, so a user the
// application side resets goes back to the pool only once the engine thread's
// per-user pass let go. The stream-buffer map hands out shared references
// taken under its mutex; every manager call runs outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/control/ControlPeers.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/discovery/ClusterServerConnect.h"
#include "coresdk/core/discovery/PreConnection.h"
#include "coresdk/core/network/ClientUser.h"
#include "coresdk/core/network/NetworkCenter.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/ServiceSender.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/SyncObjectHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/room/UserInfoHelper.h"
#include "coresdk/core/room/UserOnlineStatusHelper.h"
#include "coresdk/core/room/VideoCallHelper.h"
#include "coresdk/core/runtime/AsyncEngine.h"
#include "coresdk/core/runtime/MemoryPool.h"
#include "coresdk/core/transfer/IBufferTransInterface.h"

class CBufferTransMgr;
class CDebugInfo;
class CMediaCenter;

// Control events the control centre posts to itself.
constexpr uint32_t CONTROL_EVENT_RECORDAUDIO = 9;
constexpr uint32_t CONTROL_EVENT_RECORDVIDEO = 10;
constexpr uint32_t CONTROL_EVENT_SENDPACK = 14;
constexpr uint32_t CONTROL_EVENT_MEDIARESET = 30;  // (what the media centre resets)

constexpr uint32_t SERVER_INFO_SIZE = 57;
constexpr uint32_t CONNECT_TIMEOUT = 6000;
constexpr uint32_t CONNECT_TIMEOUT_LONG = 30000;
constexpr uint32_t CONGESTION_HOLD = 20000;
constexpr uint32_t LOG_UPLOAD_RECORD = 936;
constexpr uint32_t LOG_UPLOAD_MAX_TEXT = 899;
constexpr uint32_t MAX_STREAM_BUFFER_INDEX = 8;
constexpr uint32_t STREAM_BUFFER_MODE = 7;              // loss and resend, video and audio play-out
constexpr uint32_t SERVER_FLAG_BUFFER_TIMES = 0x4000;   // the server record carries buffer times
constexpr uint32_t LOGIN_EX_MAX_TEXT = 1499;
constexpr uint32_t USER_NAME_MAX = 511;
constexpr int ERR_BAD_ARGUMENT = 21;
constexpr int ERR_NO_NICKNAME = 210;
constexpr int ERR_LINK_TIMEOUT = 100;
constexpr int ERR_CONNECT_FAILED = 108;
constexpr int ERR_IPV6_UNSUPPORTED = 123;

class CControlCenter : public CAsyncEngine,
                       public IBufferTransInterface,
                       public IPreConnectionEvent,
                       public IControlCenter,
                       public IClusterServerConnect,
                       public IServiceHelpers,
                       public IClientUserMap,
                       public IServiceSender {
public:
    // Makes a stream buffer manager for a stream index (0 to 8); null when
    // none can be made.
    using StreamBufferFactory = std::function<std::shared_ptr<IStreamBufferControl>(uint32_t streamIndex)>;
    // Where notices go (the callback helper unless a test replaces it).
    using NotifySink = std::function<void(uint32_t msg, uint32_t wParam, uint32_t lParam)>;
    // The local IPv4 addresses (host order, at most max).
    using LocalAddrSource = std::function<int(uint32_t* out, int max)>;

    CControlCenter();
    ~CControlCenter() override;

    // ---- set-up before Init (tests and the initialisation entry) ----------
    // The media centre the control centre drives: its own (the default, also
    // for null) or a stand-in of a test.
    void SetMediaCenter(IControlMediaCenter* media);
    // The control centre's own media centre.
    CMediaCenter* MediaCenter() { return m_pOwnMedia.get(); }
    void SetStreamBufferFactory(StreamBufferFactory factory);
    void SetNotifySink(NotifySink sink);
    // Where texts and buffers from other users go (the callback helper unless
    // a test or tool replaces it; null: the callback helper).
    void SetCallbackDelivery(ICallbackDelivery* delivery);
    void SetLocalAddrSource(LocalAddrSource source);
    // The random source of the reconnect and check spreads (std::rand).
    void SetRandom(std::function<int()> random);
    // Every socket binds to this address (0: any).
    void SetLocalBindAddr(uint32_t ip);
    void SetDebugInfo(CDebugInfo* log);

    // ---- object ------------------------------------------------------------
    void ResetState();
    int Init(void* context);
    void Release();

    // ---- connecting --------------------------------------------------------
    int Connect(const char* address, uint32_t port);
    void OnPreConnectionResult(int32_t error, uint32_t serverFlags, uint32_t ip, uint32_t port, uint32_t tcp,
                               uint32_t extra) override;
    void OnConnect(int error) override;
    void OnLinkClose();
    void SetLinkCloseReason(uint32_t reason) override;
    void CheckClientSocketLink();
    void ScheduleReconnect(bool delayed);
    void CheckUDPLink();

    // ---- login -------------------------------------------------------------
    int Login(const char* userName, const char* password);
    int LoginEx(const char* nickname, uint32_t userId, const char* userStrId, const char* appGuid,
                uint32_t timeStamp, const char* signature, const char* param);
    void OnLoginSystem(uint32_t userId, int error, const uint8_t* record) override;
    void OnReceiveServerInfo(const uint8_t* payload, uint32_t length) override;
    // The user's name (-1: the local user), at most 511 bytes; "" when none.
    std::string GetUserName(uint32_t userId);
    // The version record's build time.
    static uint32_t InitClientVersionInfo();
    // The LoginEx text as it would be kept (for the given arguments).
    static std::string BuildLoginExText(const char* nickname, uint32_t userId, const char* userStrId,
                                        const std::string& guidText, uint32_t timeStamp, const char* signature,
                                        const char* param);

    // ---- rooms -------------------------------------------------------------
    // 0 request sent, 308 in a room, -1 not logged in (entered after the login).
    int EnterRoom(uint32_t roomId, const char* password);
    int EnterRoom(const char* roomName, const char* password);
    // Room id -1: the current room. 0, 208 not logged in, 3 not in a room.
    int LeaveRoom(int32_t roomId);
    void LogoutServer();
    // The room's name (-1: the current room); "" when not in that room.
    std::string GetRoomName(int32_t roomId);
    // Appends every user of the map but the local user.
    void GetRoomUserList(std::vector<uint32_t>& list);
    // Removes the user from the stream buffers of the index (-1: every index).
    void RemoveUserStreamBuffers(int32_t streamIndex, uint32_t userId);
    void ResetUserStreamBuffers(int32_t streamIndex, uint32_t userId, uint32_t kind, uint32_t sequence);

    // ---- user media control and queries ----------------------------------
    // User -1: the local user. Nothing outside a room.
    void UserSpeakControl(uint32_t userId, bool open, uint32_t streamIndex);
    void UserCameraControl(uint32_t userId, bool open, uint32_t streamIndex);
    // From the media centre's threads: take no lock the engine holds while
    // calling the media centre.
    void UpdateLocalMicState(bool open);
    void UpdateLocalCameraState();
    // 0 no camera, 1 closed, 2 open.
    uint32_t GetCameraState(uint32_t userId);
    uint32_t GetSpeakState(uint32_t userId);
    // 0 none, 1 connected, 2 logged in, 3 in a room, 4 logged out, 5 link closed.
    uint32_t GetClientState();
    uint32_t GetUserTerminalType(uint32_t userId);
    int GetUserStrId(uint32_t userId, char* buffer, uint32_t size);
    void StartP2PChannels(uint32_t userId, uint32_t start);
    void SetP2PPolicy(uint32_t policy);
    // Bit 0 TCP channel connected, bit 1 UDP channel connected.
    uint32_t GetP2PConnectState(uint32_t userId);
    // Bytes per second over the last two seconds.
    uint32_t GetUserBitrate(uint32_t userId, uint32_t streamIndex, uint32_t kind);
    // 0 closes every received camera and microphone, 1 opens them again.
    void SuspendRemoteMedia(uint32_t on);

    // ---- chat --------------------------------------------------------------
    // 3 outside a room; else the text (cut to whole characters within 1200
    // bytes) goes to the target (-1: the room), 0.
    int SendTextMessage(uint32_t targetUserId, uint32_t secret, const char* text, uint32_t length);
    // 1 private, 0 (or anything else) public.
    void ChangeChatMode(uint32_t mode);
    uint32_t GetChatMode(uint32_t userId);
    int PrivateChatRequest(uint32_t userId);
    int PrivateChatEcho(uint32_t userId, uint32_t requestId, uint32_t error);
    int PrivateChatExit(uint32_t userId);

    // ---- diagnostics -------------------------------------------------------
    int SetDebugSwitch(uint32_t kind, uint32_t value);

    // ---- stream buffers ----------------------------------------------------
    std::shared_ptr<IStreamBufferControl> GetStreamBufferShared(uint32_t streamIndex);

    // ---- engine ------------------------------------------------------------
    void OnAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6,
                        const char* data, uint32_t length) override;
    void OnAsyncTimer() override;

    // ---- state, for the entries and tests ----------------------------------
    bool IsConnected() const { return m_bConnect.load(); }
    bool IsLoginPending() const { return m_bLoginPending.load(); }
    bool IsLinkClosed() const { return m_bLinkClose.load(); }
    bool IsTickOut() const { return m_bTickOut.load(); }
    bool IsLoggingOut() const { return m_bLogout.load(); }
    bool IsUdpRegistered() const { return m_bNatReg.load(); }
    uint32_t GetNatTimes() const { return m_dwNatTimes.load(); }
    uint32_t GetConnectAttempts() const { return m_dwConnectCount.load(); }
    uint32_t GetDnsStartTime() const { return m_dwDnsStartTime.load(); }
    uint32_t GetNextConnectTime() const { return m_dwCheckLinkTime.load(); }
    uint32_t GetNextUdpCheckTime() const { return m_dwCheckNatTime.load(); }
    uint32_t GetNextLinkTestTime() const { return m_dwNatKeepTime.load(); }
    uint32_t GetLinkTestInterval() const { return m_dwLinkTestInterval.load(); }
    uint32_t GetLinkTimeout() const { return m_dwLinkTimeout.load(); }
    uint32_t GetLinkCloseReason() const { return m_dwLinkCloseReason.load(); }
    std::string GetServerAddrText();
    std::vector<uint8_t> GetServerInfoRecord();
    std::string GetLoginExText();
    size_t GetUserCount();
    CPreConnection& PreConnection() { return m_PreConnection; }
    CNetworkCenter& NetworkCenter() { return m_Net; }
    CProtocolCenter& ProtocolCenter() { return m_Protocol; }
    CUserExtraInfoMgr& ExtraInfo() { return m_ExtraInfo; }
    CSyncObjectHelper& SyncObjects() { return m_SyncHelper; }
    CRoomStatus& RoomStatus() { return m_RoomStatus; }
    CBufferTransMgr* TransferManager() { return m_pTransMgr; }
    // The connect and login time-out T of the init flags.
    static uint32_t ConnectTimeout();

    // ---- IControlCenter ----------------------------------------------------
    uint32_t GetLocalUserId() override { return m_dwLocalUserId.load(); }
    bool IsLoggedIn() override { return m_bLogin.load(); }
    bool IsReleasing() override { return m_bRelease.load(); }
    GUID GetSessionGuid() override;
    void SetChallengeReceived() override { m_bChallenge = true; }
    void SetConnected(bool connected) override { m_bHandshakeDone = connected; }
    void SetLinkAliveTick(uint32_t tick) override { m_dwSyncTime = tick; }
    void SetUdpWorks(bool works, uint32_t nextCheck) override;
    void SetServerTime(const uint16_t fields[8]) override;
    // 2/2: the entry result (room, the local user's site, error).
    void OnEnterRoom(uint32_t roomId, uint32_t siteIndex, uint32_t error) override;
    // 2/5: a member present at entry.
    void OnReceiveRoomUser(const ROOM_USER_RECORD& record, uint32_t siteIndex) override;
    // 2/6: the member list is complete (the room id).
    void OnReceiveOnlineUser(uint32_t roomId) override;
    // 2/7: a user came.
    void OnUserEnterRoom(uint32_t userId, const ROOM_USER_RECORD& record, uint32_t siteIndex) override;
    // 2/8: a user went (the local user: taken out of the room).
    void OnUserLeaveRoom(uint32_t userId, uint32_t siteIndex, uint32_t value) override;
    // 2/9: the room record.
    void OnReceiveRoomInfo(const ROOM_INFO_RECORD& record) override;
    // 2/22: a member's state (kind 0 active, 1 camera, 2 microphone, 3 chat
    // mode, 4 direct-channel policy).
    void OnReceiveUserState(uint32_t roomId, uint32_t userId, uint32_t kind, uint32_t value, uint32_t extra) override;
    // 2/49: (source, target, kind 1 request / 2 answer / 3 end, error).
    void OnPrivateChatMessage(uint32_t source, uint32_t target, uint32_t kind, uint32_t error) override;
    // 3/97: who opens or closes whose camera or microphone.
    void OnRemoteMediaControl(const uint8_t* pack, uint32_t length) override;
    uint32_t GetRoomId() override { return static_cast<uint32_t>(m_nRoomId.load()); }
    bool IsInRoom() override { return m_bInRoom.load(); }
    bool IsRoomUser(uint32_t userId) override;
    bool IsCongested() override { return g_CoreValues.bCongestion.load(); }
    uint32_t GetNetworkMode() override { return 0; }
    bool IsServerRecord() override { return m_bServerRecord.load(); }
    uint32_t GetRoomRouteMode() override { return 0; }
    IStreamBufferMgr* GetStreamBufferMgr(uint32_t streamIndex) override;
    // kind 1 video, 2 audio.
    void AddBitrateSample(uint32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes) override;
    void SetLastErrorCode(uint32_t code) override { g_CoreValues.dwLastError = code; }
    void SetServerRecord(bool on) override { m_bServerRecord = on; }
    void SetOptionBit(uint32_t bit, bool on) override;
    void SetEncoderReinit() override { m_bEncoderReinit = true; }
    bool IsEncoderReinit() override { return m_bEncoderReinit.load(); }
    void SetCameraRotation(const uint8_t record[16]) override;
    // The server's camera rotation record of system command 15 (16 bytes).
    void GetCameraRotation(uint8_t record[16]);
    void DumpLocalStatus() override;

    // ---- IClusterServerConnect --------------------------------------------
    void OnReceiveUserMessage(const uint8_t* pack, uint32_t ip, uint32_t port, int sock, uint32_t sockFlags) override;

    // ---- IServiceHelpers ---------------------------------------------------
    void OnVideoCallEvent(const uint8_t* pack, uint32_t length) override;
    void OnUserInfoUpdate() override;
    void OnReceiveUserInfo(const uint8_t* data, uint32_t length) override;
    void OnReceiveFriendStatus(const uint8_t* data, uint32_t length) override;
    void OnReceiveGroupInfo(const uint8_t* data, uint32_t length) override;
    void UpdateUserStatus(uint32_t userId, uint8_t status) override;
    void OnUDPTraceAnswer(uint32_t userId, uint32_t value, uint32_t value2) override;
    void OnFriendStatusChange(uint32_t userId, uint32_t status) override;
    void OnSyncAnswer(uint32_t queryId, uint32_t result, const uint8_t* data, uint32_t length) override;
    void OnReceiveObjectPacket(uint32_t userId, const uint8_t* data, uint32_t length) override;

    // ---- IClientUserMap ----------------------------------------------------
    CClientUser* GetClientUser(uint32_t userId) override;
    uint32_t GetLocalP2PPolicy() override { return g_CoreValues.dwP2PPolicy.load(); }
    uint32_t GetServerIp() override { return m_dwServerIp.load(); }

    // ---- IServiceSender ----------------------------------------------------
    int SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam, uint32_t lParam,
                       uint16_t length, const uint8_t* data) override;
    int SendUserStatusQuery(uint32_t userId, uint32_t value) override;
    int SendVideoCallEvent(uint16_t eventType, uint32_t srcUserId, uint32_t userId, uint32_t errorCode,
                           uint32_t flags, uint32_t param, uint32_t length, const char* text) override;
    int SendStreamCtrl(bool viaUdp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                       uint32_t p6, uint32_t p7, uint32_t p8, const uint8_t* data, uint32_t length) override;

    // ---- IBufferTransInterface ---------------------------------------------
    int SendTransCmd(const uint8_t* data, uint32_t length, uint32_t userId) override;
    int SendTransDataP2P(const uint8_t* data, uint32_t length, uint32_t userId) override;
    int SendTransData(const uint8_t* data, uint32_t length, uint32_t userId) override;
    void OnTransBufferEx(uint32_t userId, const uint8_t* buffer, uint32_t length, uint32_t wParam, uint32_t lParam,
                         uint32_t flags, uint32_t taskId, uint32_t reserved) override;
    void OnTransFile(uint32_t userId, const char* fileName, const char* path, uint32_t length, uint32_t wParam,
                     uint32_t lParam, uint32_t flags, uint32_t taskId) override;
    uint32_t GetUserOnlineStatus(uint32_t userId) override;

    // ---- hooks -------------------------------------------------------------
    static int OnLogLineUpload(uint32_t level, uint32_t time, uint32_t milliseconds, const char* text, void* context);
    static int OnObjectSendData(uint32_t targetUserId, const uint8_t* pack, uint32_t length, void* context);
    static void OnObjectEvent(uint32_t objectType, uint32_t objectId, void* context);
    static void OnObjectLog(uint32_t objectType, uint32_t objectId, const char* text, void* context);
    void OnHelperNotifyMsg(uint32_t msg, uint32_t wParam, uint32_t lParam);
    // A notice to the application from the media side.
    void PostMediaNotify(uint32_t msg, uint32_t wParam, uint32_t lParam) { PostNotify(msg, wParam, lParam); }

private:
    class UserHost;
    class PooledUser;
    using UserRef = std::shared_ptr<CClientUser>;

    void PostNotify(uint32_t msg, uint32_t wParam, uint32_t lParam);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogEx(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Waits up to ms (real time); ends early when the object is released.
    void WaitMs(uint32_t ms);
    void StartDnsStage();
    int Rand();
    int LocalAddrList(uint32_t* out, int max);
    // The local addresses with the server link's address first (when listed).
    int OrderedLocalAddrs(uint32_t* out, int max);
    void SendLoginNow();
    void ClearLoginData();
    void ResetAllUsers();
    static void OnStreamLossReport(const GUID& session, uint32_t streamIndex, uint32_t userId, uint32_t kind,
                                   uint32_t sequence, uint32_t index, void* context);
    static void OnStreamPacketSend(const GUID& session, uint32_t streamIndex, uint32_t owner, uint32_t target,
                                   uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t index,
                                   uint32_t count, const uint8_t* data, uint32_t length, void* context);
    static void OnStreamPlay(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                             uint32_t length, uint8_t play, uint32_t timeStamp, void* context);
    static int OnStreamQuery(uint32_t streamIndex, uint32_t kind, uint32_t userId, uint32_t value, uint32_t* word,
                             void* context);
    // Sets or clears the flag bits of a member's record.
    void ChangeUserRecord(uint32_t userId, uint32_t setFlags, uint32_t clearFlags, uint8_t setDevice,
                          uint8_t clearDevice);
    UserRef MakeUser(uint32_t userId);
    std::map<uint32_t, UserRef> CopyUsers();
    void UpdateLinks();
    // A member record (2/5, 2/7) into the map; false when it was there or
    // the map is full.
    bool AddRoomUser(uint32_t userId, const ROOM_USER_RECORD& record, uint32_t siteIndex);
    // LeaveRoom's clean-up after the request (also for a kick).
    void ClearRoom();
    void SendEnterRequest();
    uint32_t RoomRecordId();
    bool IsLocalPrivate();
    void SetLocalFlag(uint32_t flag, bool on);
    uint32_t UserFlagsOf(uint32_t userId);
    void NotifyConnectResult(bool success, uint32_t error);

    // Link state bytes.
    std::atomic<bool> m_bConnect{false};
    std::atomic<bool> m_bLogin{false};
    std::atomic<bool> m_bLoginPending{false};
    std::atomic<bool> m_bLogout{false};
    std::atomic<bool> m_bRelease{false};
    std::atomic<bool> m_bLinkClose{false};
    std::atomic<uint32_t> m_dwLinkCloseReason{0};
    std::atomic<bool> m_bConnectNotified{false};
    std::atomic<bool> m_bChallenge{false};
    std::atomic<bool> m_bHandshakeDone{false};
    std::atomic<bool> m_bServerRecord{false};
    std::atomic<bool> m_bEncoderReinit{false};
    std::atomic<bool> m_bInited{false};

    // Owned components, in construction order.
    CNullMediaCenter m_NullMedia;
    std::unique_ptr<CMediaCenter> m_pOwnMedia;
    std::atomic<IControlMediaCenter*> m_pMedia;
    CBufferTransMgr* m_pTransMgr = nullptr;
    CNetworkCenter m_Net;
    CNetworkCenterSender m_NetSender{m_Net};
    CProtocolCenter m_Protocol;
    CRoomStatus m_RoomStatus;
    std::mutex m_StreamMutex;
    bool m_bStreamBuffer = true;
    std::map<uint32_t, std::shared_ptr<IStreamBufferControl>> m_StreamMap;
    StreamBufferFactory m_StreamFactory;
    CUserExtraInfoMgr m_ExtraInfo;
    CUserOnlineStatusHelper m_OnlineHelper;
    CVideoCallHelper m_VideoCallHelper;
    CUserInfoHelper m_UserInfoHelper;
    CSubscriptHelper m_Subscript;
    CPreConnection m_PreConnection;
    CClusterServerConnect m_Cluster;
    CSyncObjectHelper m_SyncHelper;
    std::mutex m_UserMutex;
    std::map<uint32_t, UserRef>* m_pUserMap = nullptr;
    CMemoryPool<CClientUser> m_UserPool;
    std::unique_ptr<UserHost> m_pUserHost;

    // Server information and link parameters.
    std::atomic<uint32_t> m_dwServerFlags{0};
    std::atomic<uint32_t> m_dwLinkTestInterval{5000};
    std::atomic<uint32_t> m_dwLinkTimeout{20000};
    std::atomic<uint32_t> m_dwLocalUserId{0xFFFFFFFFu};
    std::atomic<uint8_t> m_byDeviceFlags{0};
    std::atomic<uint32_t> m_dwServerIp{0};
    std::atomic<uint32_t> m_dwServerPort{0};
    std::atomic<uint32_t> m_dwServerUdpPort{0};
    std::atomic<int32_t> m_nRoomId{-1};
    std::atomic<bool> m_bInRoom{false};
    std::atomic<bool> m_bTickOut{false};

    // Timers (-1: not set).
    std::atomic<uint32_t> m_dwLoginTime{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwDnsStartTime{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwCheckLinkTime{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwTimeout{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwConnectCount{0};
    std::atomic<uint32_t> m_dwCheckNatTime{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwNatKeepTime{0xFFFFFFFFu};
    std::atomic<uint32_t> m_dwSyncTime{0xFFFFFFFFu};
    std::atomic<bool> m_bNatReg{false};
    std::atomic<uint32_t> m_dwNatTimes{0};

    // Engine-thread timing (engine thread only).
    bool m_bTimerStarted = false;
    uint32_t m_dwLastCheck = 0;
    uint32_t m_dwLastUserPass = 0;
    uint32_t m_dwLastVolumeWatch = 0;
    bool m_bVolumeWatched = false;

    // The chosen server, handed to the cluster link on the next tick.
    struct PendingServer {
        uint32_t flags = 0, ip = 0, port = 0, secureCode = 0, tcp = 0;
    };
    std::atomic<bool> m_bClusterPending{false};

    // Texts under the control mutex.
    std::mutex m_Mutex;
    PendingServer m_PendingServer;
    std::string m_strServerAddr;  // at most 99 characters
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strLoginEx;
    std::string m_strRoomName;
    std::string m_strRoomPass;
    // The room record of 2/9 (the name NUL-ended inside it).
    uint8_t m_RoomRecord[sizeof(ROOM_INFO_RECORD)] = {0};
    std::map<uint32_t, std::string> m_DepartedNames;
    // Private chat requests received (user, number) and sent (user, tick).
    std::map<uint32_t, uint32_t> m_PrivateRecv;
    std::map<uint32_t, uint32_t> m_PrivateSent;
    uint32_t m_dwPrivateCounter = 0;
    // Local microphone (1 closed, 2 open) and camera (0 none, 1 closed, 2 open).
    std::atomic<uint32_t> m_dwLocalMicState{1};
    std::atomic<uint32_t> m_dwLocalCameraState{0};
    struct BitrateSample {
        uint32_t userId, streamIndex, kind, tick, bytes;
    };
    std::mutex m_SampleMutex;
    std::vector<BitrateSample> m_Samples;
    // Received media closed by a suspension (at most 50 users each).
    std::atomic<uint32_t> m_dwMediaSwitch{1};
    std::vector<uint32_t> m_SuspendedVideo;
    std::vector<uint32_t> m_SuspendedAudio;
    // A 308 for another room was answered by one leave and re-ask.
    std::atomic<bool> m_bReentryAsked{false};
    uint8_t m_ServerInfo[SERVER_INFO_SIZE] = {0};
    uint8_t m_LocalUserRecord[CLIENT_USER_RECORD_LEN] = {0};
    GUID m_SessionGuid{};
    uint16_t m_ServerTime[8] = {0};
    uint8_t m_CameraRotation[16] = {0};
    SYSTEMTIME m_StartTime{};
    void* m_pContext = nullptr;
    NotifySink m_NotifySink;
    std::atomic<ICallbackDelivery*> m_pDelivery{nullptr};
    LocalAddrSource m_LocalAddrSource;
    std::function<int()> m_Random;
    CDebugInfo* m_pLog;

    std::mutex m_WaitMutex;
    std::condition_variable m_WaitCond;
};
