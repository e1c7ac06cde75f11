// The flat function interface of the video platform client: plain functions
// with C linkage, each answering a 32-bit result code and writing any other
// result into memory the caller supplies. Texts are NUL-ended GB18030 byte
// strings. Every entry runs on the caller's thread and acts on the one
// process-wide control centre made by InitSDK and deleted by DOVC_Release.
#pragma once

#include <stdint.h>

// Result codes shared by the entries.
#define DOVC_ERR_SUCCESS 0
#define DOVC_ERR_NOT_INITIALIZED 2
#define DOVC_ERR_NOT_PERMITTED 20
#define DOVC_ERR_BAD_ARGUMENT 21
#define DOVC_ERR_NOT_AVAILABLE 23
#define DOVC_ERR_ALREADY_LOGGED_IN 201
#define DOVC_ERR_UNKNOWN_USER 205
#define DOVC_ERR_NOT_LOGGED_IN 208
#define DOVC_ERR_UNKNOWN_ROOM 303
#define DOVC_ERR_NOT_IN_ROOM 309

// Bits of the server's function mask.
#define SVRFUNC_CAMERA 0x1u
#define SVRFUNC_SPEAK 0x2u
#define SVRFUNC_TEXTMSG 0x4u
#define SVRFUNC_SNAPSHOT 0x8u
#define SVRFUNC_TRANSBUFFER 0x10u
#define SVRFUNC_TRANSFILE 0x20u
#define SVRFUNC_RECORDEX 0x40u
#define SVRFUNC_EXTINPUT 0x100u
#define SVRFUNC_PRIVATECHAT 0x200u
#define SVRFUNC_VIDEOCALL 0x1000u
#define SVRFUNC_USERINFO 0x2000u
#define SVRFUNC_OBJECT 0x80000u
#define SVRFUNC_ROOMQUERY_MULTICAST 0x80000000u

// Option codes with names.
#define DOVC_SO_AUDIO_VADCTRL 1
#define DOVC_SO_AUDIO_NSCTRL 2
#define DOVC_SO_AUDIO_ECHOCTRL 3
#define DOVC_SO_AUDIO_AGCCTRL 4
#define DOVC_SO_AUDIO_CAPTUREMODE 5
#define DOVC_SO_CORESDK_USEHWCODEC 18
#define DOVC_SO_CORESDK_REMOTEDEBUG 19
#define DOVC_SO_CORESDK_EXTVIDEOINPUT 26
#define DOVC_SO_CORESDK_EXTAUDIOINPUT 27
#define DOVC_SO_LOCALVIDEO_BITRATE 30
#define DOVC_SO_LOCALVIDEO_QUALITY 31
#define DOVC_SO_LOCALVIDEO_GOPSIZE 32
#define DOVC_SO_LOCALVIDEO_FRAMERATE 33
#define DOVC_SO_LOCALVIDEO_PRESET 34
#define DOVC_SO_LOCALVIDEO_APPLY 35
#define DOVC_SO_LOCALVIDEO_WIDTH 38
#define DOVC_SO_LOCALVIDEO_HEIGHT 39
#define DOVC_SO_NETWORK_MTUSIZE 48
#define DOVC_SO_STREAM_MAXBUFFERTIME 60
#define DOVC_SO_AUDIO_CNGCTRL 71
#define DOVC_SO_LOCALVIDEO_PIXFMT 91
#define DOVC_SO_VIDEOSHOW_ENABLE 92
#define DOVC_SO_LOCALVIDEO_CODECID 93
#define DOVC_SO_LOCALVIDEO_AUTOROTATION 98
#define DOVC_SO_LOCALVIDEO_CLIPMODE 107
// 40, 46, 47 (P2P policy, transfer bit-rate, automatic reconnection) and 300
// (application GUID) are named in the control layer's CoreValues.h.

#ifdef __cplusplus
extern "C" {
#endif

// ---- set-up -----------------------------------------------------------------
int32_t GetSDKVersion(uint32_t* mainVersion, uint32_t* subVersion, char* buildTime, uint32_t size);
int32_t ActiveCallLog(int32_t on);
int32_t SetServerAuthPass(const char* text);
int32_t InitSDK(void* window, uint32_t flags);
int32_t DOVC_Release(void);
int32_t SetSDKOption(int32_t code, const char* value, int32_t length);

// ---- connection and login ---------------------------------------------------
int32_t DOVC_Connect(const char* address, uint32_t port);
int32_t DOVC_Login(const char* userName, const char* password, uint32_t encoding);
int32_t DOVC_LoginEx(const char* nickname, int32_t userId, const char* userStrId, const char* appId,
                     uint32_t timeStamp, const char* signature, const char* param);
int32_t DOVC_Logout(void);

// ---- rooms, media ------------------------------------------------------------
int32_t DOVC_EnterRoom(int32_t roomId, const char* password, uint32_t flags);
int32_t DOVC_EnterRoomEx(const char* roomName, const char* password);
// Room -1: the current room.
int32_t DOVC_LeaveRoom(int32_t roomId);
// Stream index 0, flags 0.
int32_t DOVC_SetVideoPos(int32_t userId, void* view, int32_t left, int32_t top, int32_t right, int32_t bottom);
// The eight-argument form (C callers; C++ callers may use DOVC_SetVideoPos).
int32_t DOVC_SetVideoPosEx(int32_t userId, void* view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                           uint32_t streamIndex, uint32_t flags);
// User -1: the local user.
int32_t DOVC_UserCameraControl(int32_t userId, int32_t open);
int32_t DOVC_UserSpeakControl(int32_t userId, int32_t open);

// ---- queries ------------------------------------------------------------------
// Without a buffer: the count only.
int32_t DOVC_GetOnlineUser(int32_t* userIds, uint32_t* count);
int32_t DOVC_GetRoomOnlineUsers(int32_t roomId, int32_t* userIds, uint32_t* count);
int32_t DOVC_QueryUserState(int32_t userId, int32_t infoId, char* buffer, int32_t size);
int32_t DOVC_QueryRoomState(int32_t roomId, int32_t infoId, char* buffer, int32_t size);
int32_t DOVC_GetRoomName(int32_t roomId, char* buffer, int32_t size);

// ---- chat, transfer, text -------------------------------------------------------
int32_t DOVC_ChangeChatMode(uint32_t mode);
int32_t DOVC_GetUserChatMode(int32_t userId, int32_t* mode);
int32_t DOVC_PrivateChatRequest(int32_t userId);
int32_t DOVC_PrivateChatEcho(int32_t userId, int32_t requestId, int32_t accept);
int32_t DOVC_PrivateChatEchoEx(int32_t userId, int32_t requestId, int32_t errorCode);
int32_t DOVC_PrivateChatExit(int32_t userId);
int32_t DOVC_TransBuffer(int32_t userId, const uint8_t* buffer, uint32_t length);
int32_t DOVC_TransBufferEx(int32_t userId, const uint8_t* buffer, uint32_t length, uint32_t wParam, uint32_t lParam,
                           uint32_t flags, uint32_t* taskId);
int32_t TransFile(int32_t userId, const char* path, uint32_t wParam, uint32_t lParam, uint32_t flags,
                  uint32_t* taskId);
int32_t DOVC_QueryTransTaskInfo(int32_t userId, int32_t taskId, int32_t infoId, char* buffer, int32_t size);
int32_t CancelTransTask(int32_t userId, int32_t taskId);
int32_t DOVC_SendTextMessage(int32_t userId, int32_t secret, const char* text, uint32_t length);
int32_t SendSDKFilterData(const uint8_t* buffer, uint32_t length);

// ---- server query, video call, user information, objects -----------------------
int32_t QueryInfoFromServer(uint32_t infoName, const char* inParam, uint32_t inLength, char* result,
                            uint32_t* resultSize, uint32_t flags);
int32_t DOVC_VideoCallControl(uint32_t eventType, int32_t userId, uint32_t errorCode, uint32_t flags, uint32_t param,
                              const char* userText);
int32_t DOVC_GetUserFriends(uint32_t* userIds, uint32_t* count);
int32_t DOVC_GetUserGroups(uint32_t* groupIds, uint32_t* count);
int32_t DOVC_GetGroupFriends(int32_t groupId, uint32_t* userIds, uint32_t* count);
int32_t DOVC_GetFriendStatus(int32_t friendId, uint32_t* status);
int32_t DOVC_GetUserInfo(int32_t userId, int32_t infoId, char* buffer, int32_t size);
int32_t DOVC_GetGroupName(int32_t groupId, char* buffer, int32_t size);
int32_t DOVC_UserInfoControl(int32_t userId, uint32_t code, uint32_t wParam, uint32_t lParam, const char* text);
int32_t DOVC_GetObjectIdList(uint32_t objectType, uint32_t* objectIds, uint32_t* count);
int32_t DOVC_ObjectGetValue(uint32_t objectType, uint32_t objectId, uint32_t infoId, char* buffer, int32_t size);
int32_t DOVC_ObjectSetValue(uint32_t objectType, uint32_t objectId, uint32_t infoId, const char* value,
                            int32_t length);
int32_t DOVC_QueueControl(uint32_t objectType, uint32_t objectId, uint32_t code, uint32_t param1, uint32_t param2,
                          uint32_t param3, uint32_t param4, const char* text);

#ifdef __cplusplus
}

// The eight-argument form under the six-argument name.
inline int32_t DOVC_SetVideoPos(int32_t userId, void* view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                uint32_t streamIndex, uint32_t flags)
{
    return DOVC_SetVideoPosEx(userId, view, left, top, right, bottom, streamIndex, flags);
}
#endif
