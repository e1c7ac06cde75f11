// System commands (1/69) of the protocol centre: error codes, recording,
// subscriptions, record results, object packets, query answers, media
// information, remote video parameters and remote debug.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

constexpr uint16_t SYS_CMD_REMOTEDEBUG = 1;
constexpr uint16_t SYS_CMD_SETLASTERROR = 2;
constexpr uint16_t SYS_CMD_SERVERRECORD = 3;
constexpr uint16_t SYS_CMD_ONLINESTATUS = 5;
constexpr uint16_t SYS_CMD_SUBSCRIPT = 7;
constexpr uint16_t SYS_CMD_SUBSCRIPTRESULT = 8;
constexpr uint16_t SYS_CMD_ECHO = 9;
constexpr uint16_t SYS_CMD_RECORDRESULT = 12;
constexpr uint16_t SYS_CMD_CAMERAROTATION = 15;
constexpr uint16_t SYS_CMD_USERCTRLRESULT = 17;
constexpr uint16_t SYS_CMD_OBJECTDATA = 19;
constexpr uint16_t SYS_CMD_OPTIONBIT = 20;
constexpr uint16_t SYS_CMD_SYNCANSWER = 22;
constexpr uint16_t SYS_CMD_MEDIAINFO = 23;
constexpr uint16_t SYS_CMD_CALLHOOK = 24;
constexpr uint16_t SYS_CMD_REMOTEVIDEOPARAM = 25;

constexpr uint32_t RECORD_RESULT_LEN = 232;
constexpr uint32_t RECORD_FILE_NAME_LEN = 200;
constexpr uint32_t RECORD_USER_TEXT_MAX = 511;
constexpr uint32_t RECORD_FLAG_ERROR_VALID = 0x4000;
constexpr uint32_t OPTION_BIT_8000 = 0x8000;
constexpr uint32_t MEDIA_INFO_KIND = 6;
constexpr uint32_t SUBSCRIPT_NEW = 23;

bool IsServerSource(uint32_t source) { return source == 0 || source == 0xFFFFFFFFu; }

// A member as a number, or a text holding one.
bool JsonInt(const Json::Value& root, const char* name, int32_t* out)
{
    if (!root.isMember(name)) return false;
    const Json::Value& v = root[name];
    if (v.isInt() || v.isUInt()) {
        *out = v.isInt() ? v.asInt() : static_cast<int32_t>(v.asUInt());
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        char* end = nullptr;
        long n = std::strtol(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0') return false;
        *out = static_cast<int32_t>(n);
        return true;
    }
    return false;
}

}  // namespace

void CProtocolCenter::OnReceiveUserDefine(uint32_t src, uint32_t dst, uint16_t command, uint32_t wParam,
                                          uint32_t lParam, uint16_t length, const uint8_t* data)
{
    if (m_Links.control == nullptr) return;
    // System commands count only on the server link: the source is the one
    // the server stamped, and the server decides who may send what.
    if (m_Src.origin != PacketOrigin::ServerLink) {
        Log("Drop 1/69 command %u from %s (socket %d): taken only on the server link", command,
            PacketOriginName(m_Src.origin), m_Src.sock);
        return;
    }
    const uint32_t local = LocalUserId();
    switch (command) {
    case SYS_CMD_SETLASTERROR:
    case SYS_CMD_SERVERRECORD:
    case SYS_CMD_SYNCANSWER:
    case SYS_CMD_CAMERAROTATION:
    case SYS_CMD_OPTIONBIT:
        if (!IsServerSource(src)) {
            Log("Drop 1/69 command %u from user %d: only the server sends it", command, static_cast<int>(src));
            return;
        }
        break;
    case SYS_CMD_SUBSCRIPT:
    case SYS_CMD_ECHO:
        if (dst != local) {
            Log("Drop 1/69 command %u for user %d: not the local user", command, static_cast<int>(dst));
            return;
        }
        break;
    default: break;
    }
    switch (command) {
    case SYS_CMD_REMOTEDEBUG: OnRemoteDebug(src, wParam, lParam); return;
    case SYS_CMD_SETLASTERROR: m_Links.control->SetLastErrorCode(wParam); return;
    case SYS_CMD_SERVERRECORD: m_Links.control->SetServerRecord(lParam != 0); return;
    case SYS_CMD_ONLINESTATUS:
        if (m_Links.services) m_Links.services->OnFriendStatusChange(wParam, lParam);
        return;
    case SYS_CMD_SUBSCRIPT: OnSubscriptRequest(src, dst, wParam, lParam); return;
    case SYS_CMD_SUBSCRIPTRESULT:
        if (m_Links.subscripts) {
            if (CDebugInfo* log = m_Links.subscripts->GetDebugInfo())
                log->LogDebugInfo("Subscript result: src(%d), tar(%d), error(%d), ttl(%d)", static_cast<int>(src),
                                  static_cast<int>(dst), static_cast<int>(wParam), static_cast<int>(lParam));
        }
        return;
    case SYS_CMD_ECHO: SendUserDefine(dst, src, SYS_CMD_ECHO, wParam, GetTickCount(), 0, nullptr); return;
    case SYS_CMD_RECORDRESULT: OnRecordResult(length, data); return;
    case SYS_CMD_CAMERAROTATION:
        if (length >= 16 && data) m_Links.control->SetCameraRotation(data);
        return;
    case SYS_CMD_USERCTRLRESULT:
        if (m_Links.media) m_Links.media->ResendUserControlFlags(wParam != 0, lParam);
        return;
    case SYS_CMD_OBJECTDATA:
        if (m_Links.services) m_Links.services->OnReceiveObjectPacket(src, data, length);
        return;
    case SYS_CMD_OPTIONBIT: m_Links.control->SetOptionBit(OPTION_BIT_8000, wParam != 0); return;
    case SYS_CMD_SYNCANSWER:
        if (m_Links.services) m_Links.services->OnSyncAnswer(lParam, wParam, data, length);
        return;
    case SYS_CMD_MEDIAINFO: OnMediaInfoChange(src, dst, length, data); return;
    case SYS_CMD_CALLHOOK: return;
    case SYS_CMD_REMOTEVIDEOPARAM:
        if (wParam == 1) OnRemoteVideoParam(length, data);
        return;
    default:
        Log("OnReceiveUserDefine(dwSrcUserId:%d, dwTarUserId:%d, dwCommand:%d, wParam:%d, lParam:%d, dwBufSize:%d)",
            static_cast<int>(src), static_cast<int>(dst), command, static_cast<int>(wParam), static_cast<int>(lParam),
            length);
        return;
    }
}

void CProtocolCenter::OnSubscriptRequest(uint32_t source, uint32_t target, uint32_t wParam, uint32_t lParam)
{
    int32_t result = -1;
    if (CRoomStatus* rs = m_Links.roomStatus) {
        if (wParam & MEDIA_PACKFLAG_AUDIO) {
            result = rs->IsRecvAudio(source, target) ? 0 : static_cast<int32_t>(SUBSCRIPT_NEW);
            rs->SetRecvAudio(source, target, true);
        }
        if (wParam & MEDIA_PACKFLAG_VIDEO) {
            result = rs->IsRecvVideo(source, target) ? 0 : static_cast<int32_t>(SUBSCRIPT_NEW);
            rs->SetRecvVideo(source, target, true);
        }
    }
    SendUserDefine(target, source, SYS_CMD_SUBSCRIPTRESULT, static_cast<uint32_t>(result), lParam + 1, 0, nullptr);
}

void CProtocolCenter::OnRecordResult(uint16_t length, const uint8_t* data)
{
    if (data == nullptr || length < RECORD_RESULT_LEN || m_Links.callbacks == nullptr) return;
    char name[RECORD_FILE_NAME_LEN + 1] = {0};
    std::memcpy(name, data + 32, RECORD_FILE_NAME_LEN);
    char text[RECORD_USER_TEXT_MAX + 1] = {0};
    const uint32_t textLen = length - RECORD_RESULT_LEN < RECORD_USER_TEXT_MAX ? length - RECORD_RESULT_LEN
                                                                               : RECORD_USER_TEXT_MAX;
    std::memcpy(text, data + RECORD_RESULT_LEN, textLen);
    const uint32_t flags = ReadU32(data + 8);
    m_Links.callbacks->OnRecordSnapShotCallBack(ReadU32(data), (flags & RECORD_FLAG_ERROR_VALID) ? ReadU32(data + 16) : 0,
                                                name, ReadU32(data + 4), flags, ReadU32(data + 12), text);
}

void CProtocolCenter::OnMediaInfoChange(uint32_t source, uint32_t target, uint16_t length, const uint8_t* data)
{
    if (data == nullptr || length == 0 || strnlen(reinterpret_cast<const char*>(data), length) != length) return;
    const std::string text(reinterpret_cast<const char*>(data), length);
    MEDIA_INFO info{};
    if (parseMediaInfoJson(text.c_str(), &info) != 0) return;
    MEDIA_INFO previous{};
    if (m_Links.extraInfo) {
        if (auto old = m_Links.extraInfo->FindText(source, MEDIA_INFO_KIND)) parseMediaInfoJson(old->c_str(), &previous);
    }
    if (m_Links.extraInfo) {
        USER_EXTRA_INFO_ITEM item{};
        item.dwUserId = source;
        item.byKind = MEDIA_INFO_KIND;
        item.byFlags = 5;
        char json[USER_EXTRA_INFO_MAX_DATA];
        item.wDataLen = static_cast<uint16_t>(buildMediaInfoJson(info, json, sizeof(json)));
        std::memcpy(item.data, json, item.wDataLen);
        m_Links.extraInfo->Update(item);
    }
    const uint32_t newVideo = info.dwVideoCodec, oldVideo = previous.dwVideoCodec;
    if (target == LocalUserId()) {
        if (newVideo != oldVideo) m_Links.control->SetEncoderReinit();
        if (m_Links.media) m_Links.media->OnUserMediaInfoChange(source, info);
    }
    if (m_Links.log)
        m_Links.log->LogDebugInfoEx(4, "On receive user(%d) media info change notify, vcodec:0x%x(reinit:%d), acodec:0x%x",
                                    static_cast<int>(source), newVideo, m_Links.control->IsEncoderReinit() ? 1 : 0,
                                    static_cast<uint32_t>(info.dwAudioCodec));
}

void CProtocolCenter::OnRemoteVideoParam(uint16_t length, const uint8_t* data)
{
    if (data == nullptr || length == 0 || m_Links.media == nullptr) return;
    const char* text = reinterpret_cast<const char*>(data);
    const size_t n = strnlen(text, length);
    if (n == 0) return;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text, text + n, &root, &errors) || !root.isObject()) return;
    LOCAL_VIDEO_SETTINGS v = m_Links.media->GetLocalVideoSettings();
    JsonInt(root, "width", &v.width);
    JsonInt(root, "height", &v.height);
    JsonInt(root, "framerate", &v.frameRate);
    JsonInt(root, "gopsize", &v.gopSize);
    JsonInt(root, "quality", &v.quality);
    JsonInt(root, "bitrate", &v.bitRate);
    JsonInt(root, "preset", &v.preset);
    JsonInt(root, "codecid", &v.codecId);
    if (m_Links.log) m_Links.log->LogDebugInfoEx(4, "Start remotely adjust video parameters!");
    m_Links.media->SetLocalVideoOption(38, v.width);
    m_Links.media->SetLocalVideoOption(39, v.height);
    m_Links.media->SetLocalVideoOption(33, v.frameRate);
    m_Links.media->SetLocalVideoOption(32, v.gopSize);
    m_Links.media->SetLocalVideoOption(31, v.quality);
    m_Links.media->SetLocalVideoOption(30, v.bitRate);
    m_Links.media->SetLocalVideoOption(34, v.preset);
    m_Links.media->SetLocalVideoOption(93, v.codecId);
    m_Links.media->SetLocalVideoOption(35, 1);
}

void CProtocolCenter::OnRemoteDebug(uint32_t requester, uint32_t wParam, uint32_t lParam)
{
    IStreamBufferMgr* mgr = m_Links.control->GetStreamBufferMgr(0);
    IMediaCenter* media = m_Links.media;
    IAudioPCMRecord* pcm = m_Links.pcmRecord;
    if (wParam < 1 || wParam > 47) {
        Log("Receive Remote Debug Command, SrcUserId:%d, wParam:%d", static_cast<int>(requester),
            static_cast<int>(wParam));
        return;
    }
    auto bufferSwitch = [&](int index, bool on) {
        if (mgr) mgr->SetDebugSwitch(index, on);
    };
    auto mediaSwitch = [&](int index, bool on) {
        if (media) media->SetDebugSwitch(index, on);
    };
    auto sendFile = [&](const std::string& path) {
        if (path.empty() || m_Links.transfer == nullptr) return;
        uint32_t task = 0;
        m_Links.transfer->TransFile(requester, path.c_str(), 0, 0, 0, &task);
    };
    auto coreOption = [&](uint32_t code, int32_t value) {
        if (media == nullptr) return;
        uint8_t v[4];
        WriteU32(v, static_cast<uint32_t>(value));
        media->MediaCoreOption(code, v, sizeof(v));
    };
    auto dumpPath = [&](uint32_t kind) { return pcm ? pcm->GetDumpPath(kind) : std::string(); };
    switch (wParam) {
    case 1:
        if (m_Links.log) sendFile(m_Links.log->GetLogFilePath());
        return;
    case 2:
        if (m_Links.log) {
            const std::string path = m_Links.log->GetLogFilePath();
            if (!path.empty()) m_Links.log->SetLogFilePath(path.c_str(), 1);
        }
        return;
    case 3: m_Links.control->DumpLocalStatus(); return;
    case 4:
        for (int i = 0; i <= 4; ++i) bufferSwitch(i, false);
        for (int i = 0; i <= 4; ++i) mediaSwitch(i, false);
        if (pcm)
            for (uint32_t k = 1; k <= 3; ++k) pcm->EnableDump(k, false);
        return;
    case 5:
    case 6: bufferSwitch(0, true); return;
    case 7: bufferSwitch(3, true); return;
    case 8: bufferSwitch(3, false); return;
    case 9: bufferSwitch(4, true); return;
    case 10: bufferSwitch(4, false); return;
    case 11: bufferSwitch(1, true); return;
    case 12: bufferSwitch(1, false); return;
    case 13: bufferSwitch(2, true); return;
    case 14: bufferSwitch(2, false); return;
    case 15: mediaSwitch(0, true); return;   // A
    case 16: mediaSwitch(0, false); return;
    case 17: mediaSwitch(2, true); return;   // C
    case 18: mediaSwitch(2, false); return;
    case 19: mediaSwitch(1, true); return;   // B
    case 20: mediaSwitch(1, false); return;
    case 21: mediaSwitch(3, true); return;   // D
    case 22: mediaSwitch(3, false); return;
    case 23: mediaSwitch(4, true); return;   // E
    case 24: mediaSwitch(4, false); return;
    case 25: bufferSwitch(5, true); return;
    case 26: bufferSwitch(5, false); return;
    case 27:
    case 28:
    case 29:
        if (pcm) pcm->EnableDump(wParam - 26, true);
        return;
    case 30:
    case 31:
    case 32:
        if (pcm) pcm->EnableDump(wParam - 29, false);
        return;
    case 33:
    case 34:
    case 35: sendFile(dumpPath(wParam - 32)); return;
    case 36:
    case 37:
    case 38: {
        const std::string path = dumpPath(wParam - 35);
        if (!path.empty()) std::remove(path.c_str());
        return;
    }
    case 39: coreOption(36, 1); return;
    case 40: coreOption(36, 0); return;
    case 41:
        if (media == nullptr) return;
        for (uint32_t code : {38u, 39u, 40u}) {
            char path[256] = {0};
            media->MediaCoreOption(code, reinterpret_cast<uint8_t*>(path), sizeof(path) - 1);
            sendFile(std::string(path, strnlen(path, sizeof(path))));
        }
        return;
    case 42: coreOption(37, static_cast<int32_t>(wParam)); return;
    case 43: coreOption(34, static_cast<int32_t>(lParam)); return;
    case 44: coreOption(13, static_cast<int32_t>(lParam)); return;
    case 45: coreOption(15, static_cast<int32_t>(lParam)); return;
    case 46: coreOption(23, static_cast<int32_t>(lParam)); return;
    case 47: coreOption(11, static_cast<int32_t>(lParam)); return;
    default: return;
    }
}
