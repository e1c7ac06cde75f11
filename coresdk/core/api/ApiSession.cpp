// Connection, login, room, media placement and state query entries.
#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/runtime/SocketHelper.h"

using coreapi::ApiLog;
using coreapi::ControlCenter;
using coreapi::EntryCall;
using coreapi::EntrySpec;
using coreapi::RunEntry;

namespace {

// Turns flat C calls for connecting, login, rooms, media placement and state queries into calls on
// the one control centre. An entry describes its trace name and function mask in a static
// EntrySpec and gives its work as a lambda to RunEntry, which applies the common checks and
// tracing around it. The lambda replaces null texts, casts signed ids, calls the centre and
// answers with a DOVC_ERR code or the centre's own result. A few entries only forward to another
// one. Nothing is kept here between calls: state lives in the centre and in g_CoreValues.
constexpr uint32_t INIT_FLAG_VIDEO_POS = 0x2;
// The all-ones id stands for the local user; a C caller reaches it by passing -1, which the cast
// to uint32_t turns into this value.
constexpr uint32_t kLocalUser = 0xFFFFFFFFu;

// Keeps null away from "%s" and from the centre's text parameters. The result is the caller's own
// pointer or a literal, so nobody frees it.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The size must be exactly 4, not at least 4. The value is copied in native byte order with memcpy
// because a char buffer need not be aligned for a uint32_t. The buffer itself is not tested for
// null, so callers do that first.
bool WriteU32Result(char* buffer, int32_t size, uint32_t value)
{
    if (size != 4) return false;
    std::memcpy(buffer, &value, sizeof(value));
    return true;
}

std::string IpText(uint32_t hostOrderIp)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (hostOrderIp >> 24) & 0xFF, (hostOrderIp >> 16) & 0xFF,
                  (hostOrderIp >> 8) & 0xFF, hostOrderIp & 0xFF);
    return text;
}

}  // namespace

extern "C" int32_t DOVC_Connect(const char* address, uint32_t port)
{
    static const EntrySpec spec{"DOVC_Connect", nullptr, 0, 0};
    return RunEntry(spec, [&]() -> int32_t {
        // A null address or port 0 answers success with no connection attempt and no log line.
        if (address == nullptr || port == 0) return DOVC_ERR_SUCCESS;
        const int result = ControlCenter()->Connect(address, port);
        ApiLog("Invoke\tConnect(%s,%d)=%d", address, static_cast<int>(port), result);
        return result;
    });
}

// A second login is turned away while one stands, through Early, so the trace has no closing line
// for it. The log line carries the user name but leaves the password out; keep it that way when
// changing the format.
extern "C" int32_t DOVC_Login(const char* userName, const char* password, uint32_t /*encoding*/)
{
    static const EntrySpec spec{"DOVC_Login", nullptr, 0, -1};
    return RunEntry(spec, [&](EntryCall& call) -> int32_t {
        CControlCenter* centre = ControlCenter();
        if (centre->IsLoggedIn()) return call.Early(DOVC_ERR_ALREADY_LOGGED_IN);
        const int result = centre->Login(OrEmpty(userName), OrEmpty(password));
        ApiLog("Invoke\tLogin(username:%s)=%d", OrEmpty(userName), result);
        return result;
    });
}

// Same flow as DOVC_Login, with the user named by number, by text or both. The signed id is passed
// on as its unsigned bit pattern. The signature and the extra parameter are not written to the
// log.
extern "C" int32_t DOVC_LoginEx(const char* nickname, int32_t userId, const char* userStrId, const char* appId,
                                uint32_t timeStamp, const char* signature, const char* param)
{
    static const EntrySpec spec{"DOVC_LoginEx", nullptr, 0, -1};
    return RunEntry(spec, [&](EntryCall& call) -> int32_t {
        CControlCenter* centre = ControlCenter();
        if (centre->IsLoggedIn()) return call.Early(DOVC_ERR_ALREADY_LOGGED_IN);
        const int result = centre->LoginEx(OrEmpty(nickname), static_cast<uint32_t>(userId), OrEmpty(userStrId),
                                           OrEmpty(appId), timeStamp, OrEmpty(signature), OrEmpty(param));
        ApiLog("Invoke\tLoginEx(nickname:%s, userid(int):%d, userid(str):%s, appid:%s)=%d", OrEmpty(nickname),
               static_cast<int>(userId), OrEmpty(userStrId), OrEmpty(appId), result);
        return result;
    });
}

extern "C" int32_t DOVC_Logout(void)
{
    static const EntrySpec spec{"DOVC_Logout", nullptr, 0, 0};
    return RunEntry(spec, [&]() -> int32_t {
        ControlCenter()->LogoutServer();
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_EnterRoom(int32_t roomId, const char* password, uint32_t /*flags*/)
{
    static const EntrySpec spec{"DOVC_EnterRoom", nullptr, 0, -1};
    return RunEntry(spec, [&]() -> int32_t {
        return ControlCenter()->EnterRoom(static_cast<uint32_t>(roomId), OrEmpty(password));
    });
}

// Joins by name, so an empty name is refused as well as a null one, while a null password counts
// as empty. What the centre's EnterRoom answers is not passed on: success means only that the
// request was handed over.
extern "C" int32_t DOVC_EnterRoomEx(const char* roomName, const char* password)
{
    static const EntrySpec spec{"DOVC_EnterRoomEx", nullptr, 0, 0};
    return RunEntry(spec, [&](EntryCall& call) -> int32_t {
        CControlCenter* centre = ControlCenter();
        if (centre == nullptr || roomName == nullptr || roomName[0] == '\0')
            return call.Early(DOVC_ERR_BAD_ARGUMENT);
        centre->EnterRoom(roomName, OrEmpty(password));
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_LeaveRoom(int32_t roomId)
{
    static const EntrySpec spec{"DOVC_LeaveRoom", nullptr, 0, 0};
    return RunEntry(spec, [&]() -> int32_t { return ControlCenter()->LeaveRoom(roomId); });
}

// Shares the trace name of DOVC_SetVideoPos, which forwards here with stream 0 and flags 0, so
// both forms look the same in the log.
extern "C" int32_t DOVC_SetVideoPosEx(int32_t userId, void* view, int32_t left, int32_t top, int32_t right,
                                      int32_t bottom, uint32_t streamIndex, uint32_t flags)
{
    static const EntrySpec spec{"DOVC_SetVideoPos", nullptr, 0, 0};
    return RunEntry(spec, [&]() -> int32_t {
        CControlCenter* centre = ControlCenter();
        // Placement works only when InitSDK was given bit 0x2. Its default set 0x3FA contains that
        // bit; a caller passing flags 1 lacks it, and the call then answers success without moving
        // anything.
        if ((g_CoreValues.dwInitFlags.load() & INIT_FLAG_VIDEO_POS) == 0 || centre == nullptr)
            return DOVC_ERR_SUCCESS;
        // The media centre keeps the rectangle as given (its show area is left, top, right, bottom).
        centre->GetMediaInterface()->SetVideoPos(static_cast<uint32_t>(userId), view, left, top, right, bottom,
                                                 streamIndex, flags);
        // "%x" takes an unsigned int, so only the low 32 bits of the view pointer are logged; on a
        // 64-bit platform the number is not the whole pointer.
        ApiLog("Invoke\tSetVideoPos(dwUserId:%d, hWnd:0x%x, l:%d, t:%d, r:%d, b:%d, dwStreamIndex:%d)",
               static_cast<int>(userId), static_cast<unsigned>(reinterpret_cast<uintptr_t>(view) & 0xFFFFFFFFu), left,
               top, right, bottom, static_cast<int>(streamIndex));
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_SetVideoPos(int32_t userId, void* view, int32_t left, int32_t top, int32_t right,
                                    int32_t bottom)
{
    return DOVC_SetVideoPosEx(userId, view, left, top, right, bottom, 0, 0);
}

// Needs the camera bit in the server's function mask. Any non-zero value opens, zero closes, and
// the centre's outcome is not reported to the caller.
extern "C" int32_t DOVC_UserCameraControl(int32_t userId, int32_t open)
{
    static const EntrySpec spec{"DOVC_UserCameraControl", nullptr, SVRFUNC_CAMERA, 0};
    return RunEntry(spec, [&]() -> int32_t {
        ControlCenter()->UserCameraControl(static_cast<uint32_t>(userId), open != 0, 0);
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_UserSpeakControl(int32_t userId, int32_t open)
{
    static const EntrySpec spec{"DOVC_UserSpeakControl", nullptr, SVRFUNC_SPEAK, 0};
    return RunEntry(spec, [&]() -> int32_t {
        ControlCenter()->UserSpeakControl(static_cast<uint32_t>(userId), open != 0, 0);
        return DOVC_ERR_SUCCESS;
    });
}

// The count goes in as the capacity of userIds and comes out as the number of users in the room. A
// null userIds asks for the number alone, which lets a caller size its array first.
extern "C" int32_t DOVC_GetOnlineUser(int32_t* userIds, uint32_t* count)
{
    static const EntrySpec spec{"DOVC_GetOnlineUser", nullptr, 0, 0};
    return RunEntry(spec, [&](EntryCall& call) -> int32_t {
        if (count == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        std::vector<uint32_t> list;
        ControlCenter()->GetRoomUserList(list);
        if (userIds != nullptr) {
            // Copies no more than the array holds. With 5 users and a count of 3, three ids are
            // written and the count becomes 5, so a caller must not read that many entries back
            // without comparing it with its capacity.
            const size_t n = std::min<size_t>(*count, list.size());
            for (size_t i = 0; i < n; ++i) userIds[i] = static_cast<int32_t>(list[i]);
        }
        *count = static_cast<uint32_t>(list.size());
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_GetRoomOnlineUsers(int32_t roomId, int32_t* userIds, uint32_t* count)
{
    if (!coreapi::IsInitialised()) return DOVC_ERR_NOT_INITIALIZED;
    CControlCenter* centre = ControlCenter();
    if (centre == nullptr) return DOVC_ERR_NOT_INITIALIZED;
    // The list behind this call has no room parameter, so only the current room can be asked for.
    // Passing -1 skips the comparison and takes whatever room the centre is in.
    if (roomId != -1 && (!centre->IsInRoom() || static_cast<uint32_t>(roomId) != centre->GetRoomId()))
        return DOVC_ERR_NOT_IN_ROOM;
    return DOVC_GetOnlineUser(userIds, count);
}

// Tests the buffer before RunEntry, so a bad buffer is reported ahead of any other refusal.
// Inside, the order of the tests decides the error: the name query first, then the user, the info
// number, the texts and the volume, and last the 4-byte values.
extern "C" int32_t DOVC_QueryUserState(int32_t userId, int32_t infoId, char* buffer, int32_t size)
{
    if (buffer == nullptr || size <= 0) return DOVC_ERR_BAD_ARGUMENT;
    static const EntrySpec spec{nullptr, nullptr, 0, 0};
    return RunEntry(spec, [&]() -> int32_t {
        CControlCenter* centre = ControlCenter();
        const uint32_t user = static_cast<uint32_t>(userId);
        // Names are answered before the membership test, so they can be asked for users outside
        // the room.
        if (infoId == 6) {
            const std::string name = centre->GetUserName(user);
            coreapi::CopyTextResult(buffer, static_cast<size_t>(size), name.c_str());
            return DOVC_ERR_SUCCESS;
        }
        const uint32_t local = centre->GetLocalUserId();
        const bool isLocal = user == kLocalUser || user == local;
        if (user != 0 && !isLocal && !centre->IsRoomUser(user)) return DOVC_ERR_UNKNOWN_USER;
        // Two forms of the local id are needed. With local user 1001, a query for -1 or for 1001
        // gives who = 0xFFFFFFFF for the camera, speak and media getters, while the address,
        // bitrate, loss and extra data lookups below take the real 1001.
        const uint32_t who = isLocal ? kLocalUser : user;
        if (infoId < 1 || infoId > 21) return DOVC_ERR_NOT_PERMITTED;
        IControlMediaCenter* media = centre->GetMediaInterface();
        if (infoId == 3) {
            const uint32_t level = media->GetUserSpeakVolume(who);
            // The volume has two shapes, chosen by size: 8 bytes get a double, 4 bytes an unsigned
            // integer, and other sizes are refused.
            if (size == 8) {
                const double value = level;
                std::memcpy(buffer, &value, sizeof(value));
                return DOVC_ERR_SUCCESS;
            }
            return WriteU32Result(buffer, size, level) ? DOVC_ERR_SUCCESS : DOVC_ERR_BAD_ARGUMENT;
        }
        // These answers are text of variable length, so they must come before the test for exactly
        // 4 bytes. 7 reads the first address of the record, 8 the second.
        if (infoId == 7 || infoId == 8) {
            const uint32_t target = isLocal ? local : user;
            USER_NAT_RECORD net{};
            if (!centre->GetUserNetInfo(target, &net)) return DOVC_ERR_UNKNOWN_USER;
            const std::string text = IpText(net.dwIpAddr[infoId == 7 ? 0 : 1]);
            coreapi::CopyTextResult(buffer, static_cast<size_t>(size), text.c_str());
            return DOVC_ERR_SUCCESS;
        }
        // What remains is a single uint32_t, and this test is why the write at the end cannot fail
        // and its result is ignored.
        if (size != 4) return DOVC_ERR_BAD_ARGUMENT;
        uint32_t value = 0;
        switch (infoId) {
        case 1: value = centre->GetCameraState(who); break;
        case 2: value = centre->GetSpeakState(who); break;
        case 4: value = media->IsUserRecording(who) ? 1 : 0; break;
        case 5: value = 0; break;
        case 9: value = centre->GetUserBitrate(isLocal ? local : user, 0, 1); break;
        case 10: value = centre->GetUserBitrate(isLocal ? local : user, 0, 2); break;
        case 11: value = centre->GetP2PConnectState(user) & 0xF; break;
        case 12: value = media->GetUserNetworkStatus(who); break;
        case 13: {
            uint32_t width = 0, height = 0;
            if (!media->GetUserVideoSize(who, &width, &height)) return DOVC_ERR_NOT_AVAILABLE;
            // Packs both sizes into one value, height in the upper half: 640 by 480 gives
            // 0x01E00280. The caller splits it again by shifting and masking with 0xFFFF.
            value = (height << 16) | (width & 0xFFFF);
            break;
        }
        case 14: {
            auto buffers = centre->GetStreamBufferShared(0);
            // Without a stream buffer the loss rate reads as 0 rather than as an error.
            value = buffers ? static_cast<uint32_t>(buffers->GetLossRate(isLocal ? local : user)) : 0;
            break;
        }
        case 15: value = centre->GetUserTerminalType(who); break;
        case 16: value = centre->GetClientState(); break;
        case 17: value = local; break;
        case 18: value = media->GetUserVideoRotation(who); break;
        case 19: value = media->GetUserVideoMirror(who) != 0 ? 1 : 0; break;
        case 20:
        case 21: {
            // The kinds run opposite to the info numbers: 20 looks up kind 3, 21 looks up kind 2.
            // An item shorter than 4 bytes counts as not available, and of a longer one only the
            // first 4 are copied.
            auto item = centre->ExtraInfo().Find(isLocal ? local : user, infoId == 20 ? 3 : 2);
            if (!item || item->wDataLen < 4) return DOVC_ERR_NOT_AVAILABLE;
            std::memcpy(&value, item->data, sizeof(value));
            break;
        }
        default: break;
        }
        WriteU32Result(buffer, size, value);
        return DOVC_ERR_SUCCESS;
    });
}

extern "C" int32_t DOVC_QueryRoomState(int32_t roomId, int32_t infoId, char* buffer, int32_t size)
{
    static const EntrySpec spec{nullptr, nullptr, SVRFUNC_ROOMQUERY_MULTICAST, 0};
    return RunEntry(spec, [&]() -> int32_t {
        CControlCenter* centre = ControlCenter();
        // The user number comes from the centre's own room list, so roomId plays no part here.
        // Unlike the user query, a buffer larger than 4 bytes is accepted and only its first 4 are
        // written.
        if (infoId == 2) {
            if (buffer == nullptr || size < 4) return DOVC_ERR_BAD_ARGUMENT;
            std::vector<uint32_t> list;
            centre->GetRoomUserList(list);
            const uint32_t n = static_cast<uint32_t>(list.size());
            std::memcpy(buffer, &n, sizeof(n));
            return DOVC_ERR_SUCCESS;
        }
        if (infoId == 1) {
            if (buffer == nullptr || size <= 0) return DOVC_ERR_BAD_ARGUMENT;
            const std::string name = centre->GetRoomName(roomId);
            // The centre signals an unknown room by an empty name; the caller's buffer is left
            // untouched then.
            if (name.empty()) return DOVC_ERR_UNKNOWN_ROOM;
            coreapi::CopyTextResult(buffer, static_cast<size_t>(size), name.c_str());
            return DOVC_ERR_SUCCESS;
        }
        return DOVC_ERR_NOT_PERMITTED;
    });
}

// Forwarding means the room query's function mask bit governs this call too.
extern "C" int32_t DOVC_GetRoomName(int32_t roomId, char* buffer, int32_t size)
{
    return DOVC_QueryRoomState(roomId, 1, buffer, size);
}
