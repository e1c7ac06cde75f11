// Login (by name and password, or by a signed JSON ticket), what the client
// publishes when the server takes it, the client version record, user names
// and the server information message.
#include <json/json.h>

#include <cstring>
#include <ctime>
#include <string>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/CoreHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {
// As a tick it means that no time is running; as a user id it means the local user.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Must keep the form that InitClientVersionInfo parses, or the build time in the version record
// becomes 0.
constexpr const char* kBuildTime = "Jun  2 2016 14:38:58";
// Command number of the user message that carries a LoginEx ticket.
constexpr uint16_t kCmdLoginEx = 1200;
// The 1/22 head before its data.
constexpr uint32_t kUserMessageHead = 27;

// Cut to at most max bytes, ending on a whole character.
std::string CutText(const char* text, size_t max)
{
    // A null text counts as empty, so Login accepts a null password.
    if (text == nullptr) return {};
    const size_t len = std::strlen(text);
    // The result can be shorter than max, because a character that would cross the limit is
    // dropped whole.
    return std::string(text, Gb18030CutLength(text, len, max));
}
}  // namespace

// Builds the version record that OnLoginSystem later publishes, so it has to run before a login
// succeeds. The size is at byte 0, the flags at 1, a version word at 5 and the build time at 7;
// the rest stays zero. The flags are also kept separately as the device flags.
uint32_t CControlCenter::InitClientVersionInfo()
{
    struct tm tm {};
    uint32_t build = 0;
    if (strptime(kBuildTime, "%b %d %Y %H:%M:%S", &tm) != nullptr) {
        // Lets mktime work out daylight saving time, which the parsed text does not tell. The text
        // is read as local time, so the number depends on the machine's time zone.
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        // If parsing or conversion fails, build stays 0 and the record is still published.
        if (t != static_cast<time_t>(-1)) build = static_cast<uint32_t>(t);
    }
    uint32_t flags = 0x8009;
    if (g_CoreValues.dwInitFlags.load() & INIT_FLAG_CLIENT_MARK) flags |= 0x2000;
    uint8_t record[CLIENT_VERSION_INFO_SIZE] = {0};
    record[0] = CLIENT_VERSION_INFO_SIZE;
    WriteU32(record + 1, flags);
    WriteU16(record + 5, 0x0601);
    WriteU32(record + 7, build);
    g_CoreValues.SetClientVersion(record);
    g_CoreValues.SetDeviceFlags(flags);
    return build;
}

// Used after a refused login, so that a later connection does not send the same data again: with
// name and ticket empty, SendLoginNow returns at once.
void CControlCenter::ClearLoginData()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_strUserName.clear();
    m_strPassword.clear();
    m_strLoginEx.clear();
}

// The kept login goes out when the link is up and none is pending.
void CControlCenter::SendLoginNow()
{
    std::string name, pass, ticket;
    {
        // Copied under the lock and sent without it, so the mutex is not held during the protocol
        // calls.
        std::lock_guard<std::mutex> lock(m_Mutex);
        name = m_strUserName;
        pass = m_strPassword;
        ticket = m_strLoginEx;
    }
    if (name.empty() && ticket.empty()) return;
    // Exchange tests and sets the flag in one step, so of two threads arriving together only one
    // sends. It comes after the check for an empty login, which would otherwise leave the flag set
    // with no answer to clear it.
    if (m_bLoginPending.exchange(true)) return;
    // Login with a name clears the ticket and LoginEx clears the name, so the two do not compete.
    if (!name.empty()) {
        m_Protocol.SendLoginRequest(name.c_str(), pass.c_str(), 0);
    } else {
        std::vector<uint8_t> pack = BuildUserMessagePack(kCmdLoginEx, 0, 0, 0, 0,
                                                         reinterpret_cast<const uint8_t*>(ticket.data()),
                                                         static_cast<uint32_t>(ticket.size()));
        m_Protocol.SendEncryptPack(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0);
    }
    // Starts the login time-out; OnLoginSystem stops it by setting the time to kNone.
    m_dwLoginTime = GetTickCount();
}

// Keeps the login and either sends it at once or starts the DNS stage and leaves it for the coming
// link. The return value of 0 says only that the data was taken; the outcome arrives as
// NOTIFYMSG_LOGINSYSTEM.
int CControlCenter::Login(const char* userName, const char* password)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // An empty or null name leaves the earlier name or ticket in place, while the password
        // below is replaced in any case.
        if (userName != nullptr && userName[0] != '\0') {
            m_strUserName = CutText(userName, USER_NAME_MAX);
            m_strLoginEx.clear();
        }
        m_strPassword = CutText(password, USER_NAME_MAX);
    }
    if (m_bConnect.load()) {
        SendLoginNow();
    } else {
        // Clears the time noted by Connect, because the stage starts here without waiting for it.
        m_dwDnsStartTime = kNone;
        StartDnsStage();
    }
    return 0;
}

// Null texts become empty ones, so all seven members are present in every ticket.
std::string CControlCenter::BuildLoginExText(const char* nickname, uint32_t userId, const char* userStrId,
                                             const std::string& guidText, uint32_t timeStamp, const char* signature,
                                             const char* param)
{
    Json::Value root(Json::objectValue);
    root["nickname"] = nickname ? nickname : "";
    root["userid"] = Json::UInt(userId);
    root["userstrid"] = userStrId ? userStrId : "";
    root["timestamp"] = Json::UInt(timeStamp);
    root["sigstr"] = signature ? signature : "";
    root["strparam"] = param ? param : "";
    root["appGuid"] = guidText;
    // The styled form: three-space indent, one member a line, keys in order.
    Json::StyledWriter writer;
    return writer.write(root);
}

// Logs in by ticket. The checks come before any state is changed, so a refused call leaves the
// earlier login and the application GUID as they were.
int CControlCenter::LoginEx(const char* nickname, uint32_t userId, const char* userStrId, const char* appGuid,
                            uint32_t timeStamp, const char* signature, const char* param)
{
    if (nickname == nullptr || nickname[0] == '\0') return ERR_NO_NICKNAME;
    std::string guidText = appGuid ? appGuid : "";
    // Takes off one pair of braces: "{ABC}" has 5 characters and gives substr(1, 3), "ABC". The
    // size test comes first because front and back must not be called on an empty string.
    if (guidText.size() >= 2 && guidText.front() == '{' && guidText.back() == '}')
        guidText = guidText.substr(1, guidText.size() - 2);
    if (guidText.size() > 99) guidText.resize(99);
    const std::string text = BuildLoginExText(nickname, userId, userStrId, guidText, timeStamp, signature, param);
    // The ticket travels in one encryption envelope.
    if (text.size() > LOGIN_EX_MAX_TEXT || text.size() + kUserMessageHead > MAX_ENCRYPT_INNER_LEN)
        return ERR_BAD_ARGUMENT;
    if (!guidText.empty()) g_CoreValues.SetAppGuid(StringToGuid(guidText.c_str()));
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The name has to go when the ticket is stored, since SendLoginNow prefers a name. A
        // password left from before is not used with a ticket.
        m_strLoginEx = text;
        m_strUserName.clear();
    }
    if (!m_bConnect.load()) {
        m_dwDnsStartTime = kNone;
        StartDnsStage();
    } else {
        SendLoginNow();
    }
    return 0;
}

// Looks for the name in the extra information of kind 1 first, then among the users who have left.
// An unknown user gives an empty string.
std::string CControlCenter::GetUserName(uint32_t userId)
{
    if (userId == kNone) userId = m_dwLocalUserId.load();
    std::optional<USER_EXTRA_INFO_ITEM> item = m_ExtraInfo.Find(userId, 1);
    if (!item) {
        // A user who left the room keeps its name until the local user leaves.
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_DepartedNames.find(userId);
        return it == m_DepartedNames.end() ? std::string() : it->second;
    }
    // The stated length is held to the buffer size, and strnlen then stops at the first zero byte
    // within it. Data without a terminator is therefore not read past its end.
    size_t n = std::min<size_t>(item->wDataLen, sizeof(item->data));
    n = strnlen(reinterpret_cast<const char*>(item->data), n);
    return CutText(std::string(reinterpret_cast<const char*>(item->data), n).c_str(), USER_NAME_MAX);
}

// Takes the server's answer to a login. A refusal drops the kept data and reports the error. A
// success first hands the user id to the helpers, then publishes the device state, version and
// media information, enters the room that is waiting, and posts its notice last.
void CControlCenter::OnLoginSystem(uint32_t userId, int error, const uint8_t* record)
{
    Log("Message\tOnLoginSystem(userid=%d,errorcode=%d,username=%s), msg deliver worked(%d)",
        static_cast<int>(userId), error, GetUserName(userId).c_str(), g_DerOdudCallbackHelper.IsStarted() ? 1 : 0);
    // Until this is cleared, SendLoginNow turns every further login away.
    m_bLoginPending = false;
    m_dwLoginTime = kNone;
    m_bLogin = error == 0;
    m_VideoCallHelper.SetLocalUserId(error == 0 ? static_cast<int32_t>(userId) : -1);
    if (error != 0) {
        // Cleared before the notice is posted, so a new login made in answer to the notice is not
        // wiped.
        ClearLoginData();
        PostNotify(NOTIFYMSG_LOGINSYSTEM, userId, static_cast<uint32_t>(error));
        return;
    }
    m_dwLocalUserId = userId;
    m_UserInfoHelper.SetLocalUserId(static_cast<int32_t>(userId));
    g_UDPTraceHelper.SetLocalUserId(userId);
    m_Cluster.SetLocalUserId(userId);
    m_Subscript.SetLocalUserId(userId);
    if (m_pTransMgr) m_pTransMgr->SetLocalUserId(userId);
    m_Net.SetLocalUserId(userId);
    m_pMedia.load()->Init(m_pContext);
    std::vector<std::shared_ptr<IStreamBufferControl>> buffers;
    {
        // The pointers are copied under the lock and used after it. The shared ownership keeps
        // each buffer alive even if it leaves the map meanwhile.
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        for (auto& [i, mgr] : m_StreamMap) buffers.push_back(mgr);
    }
    for (auto& mgr : buffers) mgr->SetLocalUserId(userId);

    uint8_t local[CLIENT_USER_RECORD_LEN] = {0};
    // Without a record the local one stays zero apart from the id and the device flags filled in
    // below.
    if (record != nullptr) std::memcpy(local, record, CLIENT_USER_RECORD_LEN);
    WriteU32(local, userId);

    uint8_t deviceFlags = 0;
    uint32_t count = 0;
    // A null buffer asks only for the number of devices. Bit 2 stands for audio capture and bit 4
    // for video capture, so a machine with both sends 6.
    if (getDeviceNameList(DEVICE_KIND_AUDIO_CAPTURE, nullptr, &count) == 0 && count > 0) deviceFlags |= 2;
    // The count is set back so that the audio result cannot pass for a video device.
    count = 0;
    if (getDeviceNameList(DEVICE_KIND_VIDEO_CAPTURE, nullptr, &count) == 0 && count > 0) deviceFlags |= 4;
    m_Protocol.SendUserDeviceState(userId, deviceFlags);

    USER_EXTRA_INFO_ITEM version{};
    version.dwUserId = userId;
    version.byKind = 5;
    version.byFlags = 5;
    version.wDataLen = CLIENT_VERSION_INFO_SIZE;
    g_CoreValues.GetClientVersion(version.data);
    USER_EXTRA_INFO_ITEM media{};
    media.dwUserId = userId;
    media.byKind = 6;
    media.byFlags = 5;
    // The JSON text is written straight into the item, limited to its data size, and the returned
    // length becomes the item's length.
    media.wDataLen = static_cast<uint16_t>(
        buildMediaInfoJson(g_CoreValues.GetLocalMediaInfo(), reinterpret_cast<char*>(media.data), sizeof(media.data)));
    // The local store gets both items as well as the server, so lookups of the local user's own
    // information find them.
    m_ExtraInfo.Update(version);
    m_ExtraInfo.Update(media);
    const USER_EXTRA_INFO_ITEM* items[2] = {&version, &media};
    m_Protocol.SendBatchItems(items, 2);

    local[8] = deviceFlags;
    m_byDeviceFlags = deviceFlags;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::memcpy(m_LocalUserRecord, local, sizeof(local));
    }
    UserRef user = MakeUser(userId);
    user->SetUserInfo(local);
    {
        // The user object is built before the lock is taken, which then covers only the insertion.
        // The map may be absent, and the step is skipped in that case.
        std::lock_guard<std::mutex> lock(m_UserMutex);
        if (m_pUserMap != nullptr) (*m_pUserMap)[userId] = user;
    }
    // A successful login lifts the tick-out state and starts the count of UDP checks again from 0.
    m_bTickOut = false;
    m_dwNatTimes = 0;

    // Enters a room that was asked for earlier. A room number wins over a room name, and -1 means
    // that no number was given.
    if (!m_bInRoom.load()) {
        std::string roomName, roomPass;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            roomName = m_strRoomName;
            roomPass = m_strRoomPass;
        }
        if (m_nRoomId.load() != -1)
            m_Protocol.SendEnterRoom(static_cast<uint32_t>(m_nRoomId.load()), roomPass.c_str(), 0);
        else if (!roomName.empty())
            m_Protocol.SendEnterRoomEx(roomName.c_str(), roomPass.c_str());
    }
    // Puts the time 1000 to 5000 ms ahead: a draw of 9 gives 9 % 5 = 4, so 1000 + 4000 = 5000 ms.
    m_dwNatKeepTime = GetTickCount() + 1000 + static_cast<uint32_t>(Rand() % 5) * 1000;
    // Posted last, so an application that reacts to it finds the user, the ids and the published
    // items in place.
    PostNotify(NOTIFYMSG_LOGINSYSTEM, userId, 0);
}

// Works on a copy of the record: fields that the flags do not vouch for get defaults, the values
// go to the network, protocol and media parts, and the corrected copy is kept. A message that is
// too short changes nothing.
void CControlCenter::OnReceiveServerInfo(const uint8_t* payload, uint32_t length)
{
    if (payload == nullptr || length < SERVER_INFO_SIZE) {
        Log("Server information of %u bytes refused (%u needed)", length, SERVER_INFO_SIZE);
        return;
    }
    uint8_t r[SERVER_INFO_SIZE];
    std::memcpy(r, payload, SERVER_INFO_SIZE);
    uint32_t mask = ReadU32(r + 30);
    // On an IPv6 address the server must have bit 0x8000000 set. Otherwise the network stops here,
    // before any of its settings are applied.
    if (IsIPv6AddrId(m_dwServerIp.load()) && (mask & 0x8000000) == 0) {
        LogEx(4, "error: the current server does not support IPv6-only network services!");
        m_Net.StopNetworkEngine();
        PostNotify(NOTIFYMSG_LINKCLOSE, kNone, ERR_IPV6_UNSUPPORTED);
        return;
    }
    // The changed mask is written back to the copy, so the kept record agrees with the value used
    // below.
    if ((mask & 0x400000) == 0) {
        mask |= 0x8;
        WriteU32(r + 30, mask);
    }
    const uint32_t flags = ReadU32(r + 2);
    const uint32_t udpPort = ReadU16(r);
    m_dwServerFlags = flags;
    m_dwServerUdpPort = udpPort;
    m_Net.SetServerAddr(m_dwServerIp.load(), udpPort);
    m_Net.SetRoomRouteMode(flags & (NET_ROOM_ROUTE_SERVER | NET_ROOM_ROUTE_P2P | NET_ROOM_ROUTE_RELAY));
    m_Protocol.SetServerUdpAddr(m_dwServerIp.load(), udpPort);

    static const uint16_t kSizes[8][2] = {{0, 0},     {160, 120}, {176, 144}, {320, 240},
                                          {352, 288}, {528, 384}, {640, 480}, {704, 576}};
    uint32_t width, height;
    // Code 0 means that the record gives width and height itself, codes 1 to 7 choose from the
    // table (3 gives 320 x 240), and a higher code falls back to 176 x 144, which also keeps the
    // index inside the table.
    const uint8_t code = r[6];
    if (code == 0) {
        width = ReadU16(r + 7);
        height = ReadU16(r + 9);
    } else if (code < 8) {
        width = kSizes[code][0];
        height = kSizes[code][1];
    } else {
        width = 176;
        height = 144;
    }
    IControlMediaCenter* media = m_pMedia.load();
    // Codec 28 is passed on as 1, a frame rate of 0 becomes 8, and the preset byte counts only
    // when flag 0x8000 is set; otherwise it is 3.
    const uint32_t codec = r[17] == 28 ? 1 : r[17];
    const uint32_t fps = r[11] == 0 ? 8 : r[11];
    const uint32_t preset = (flags & 0x8000) ? r[42] : 3;
    media->SetServerVideoDefaults(width, height, codec, fps, r[12], r[18], ReadU32(r + 13), preset);

    const uint32_t rate = ReadU32(r + 19);
    const uint32_t channels = r[23], bits = r[24];
    // Zero channels, a zero rate or another sample width would give a useless format, so the media
    // part then keeps the defaults it has.
    if (channels != 0 && rate != 0 && (bits == 8 || bits == 16)) {
        WAVEFORMATEX wf{};
        wf.wFormatTag = 1;
        wf.nChannels = static_cast<uint16_t>(channels);
        wf.nSamplesPerSec = rate;
        // With 2 channels of 16 bits at 44100 Hz a block has 2 x 2 = 4 bytes, which makes 176400
        // bytes a second.
        wf.nBlockAlign = static_cast<uint16_t>(channels * (bits / 8));
        wf.nAvgBytesPerSec = wf.nBlockAlign * rate;
        wf.wBitsPerSample = static_cast<uint16_t>(bits);
        wf.cbSize = 18;
        media->SetDefaultAudioFormat(wf, r[25], ReadU32(r + 26));
    } else {
        Log("Server audio defaults refused (channels:%u, rate:%u, bits:%u)", channels, rate, bits);
    }

    // Without flag 0x2000 the mask in the record does not count, and every bit is set instead.
    g_CoreValues.dwFunctionMask = (flags & 0x2000) ? mask : 0xFFFFFFFFu;
    // Here and below, fields whose flag is missing are overwritten in the copy, so readers of the
    // kept record need not test the flags again.
    if ((flags & SERVER_FLAG_BUFFER_TIMES) == 0) {
        WriteU32(r + 34, 0);
        WriteU32(r + 38, 0);
    }
    if ((flags & 0x80000) == 0) {
        WriteU32(r + 47, 5000);
        WriteU32(r + 51, 20000);
    }
    if ((flags & 0x100000) == 0) WriteU16(r + 55, 255);
    // The flag may be set while the value is 0, so zero is caught once more; an interval or
    // time-out of 0 never reaches these members.
    m_dwLinkTestInterval = ReadU32(r + 47) != 0 ? ReadU32(r + 47) : 5000;
    m_dwLinkTimeout = ReadU32(r + 51) != 0 ? ReadU32(r + 51) : 20000;
    {
        // Stored only after the last correction.
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::memcpy(m_ServerInfo, r, SERVER_INFO_SIZE);
    }
    media->SetCaptureDeviceDefaults(r, SERVER_INFO_SIZE);
    // Comes last because the server address, port and flags have to be set by then.
    CheckUDPLink();
}
