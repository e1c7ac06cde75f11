// Rooms: entering and leaving, the member list the server sends, users coming
// and going, the names of departed users, and the logout.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {

// The same bit pattern as -1. Here it stands for no user, for a time that is not set, and as the
// user id that makes a clean-up call cover everyone.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int ERR_ALREADY_IN_ROOM = 308;
constexpr int ERR_NOT_LOGGED_IN = 208;
constexpr int ERR_NOT_IN_ROOM = 3;
// Sent as the last value of the private chat notices when the other side leaves the room.
constexpr int ERR_PEER_LEFT = 401;
constexpr size_t ROOM_TEXT_MAX = 99;
constexpr size_t DEPARTED_NAME_MAX = 63;
// The room record: id at 0, sites at 5, name length at 8, the name at 9.
constexpr size_t ROOM_NAME_AT = 9;
// The longest name whose NUL still lies inside the kept record.
constexpr size_t ROOM_NAME_MAX = sizeof(ROOM_INFO_RECORD) - ROOM_NAME_AT - 1;

// Copies at most max bytes and stops at the first NUL, so text without a terminator is not read
// past max. A null pointer gives an empty string.
std::string Cut(const char* text, size_t max)
{
    if (text == nullptr) return {};
    return std::string(text, strnlen(text, max));
}

}  // namespace

// Takes the id from the first four bytes of the kept record. It is 0 once ClearRoom has zeroed the
// record, so LeaveRoom reads it before clearing.
uint32_t CControlCenter::RoomRecordId()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return ReadU32(m_RoomRecord);
}

// Asks for the room that is remembered, by id if there is one and otherwise by name. With neither,
// nothing is sent. OnEnterRoom uses it to ask again after leaving an old room.
void CControlCenter::SendEnterRequest()
{
    std::string name, pass;
    {
        // Copies are taken so that the mutex is not held while sending.
        std::lock_guard<std::mutex> lock(m_Mutex);
        name = m_strRoomName;
        pass = m_strRoomPass;
    }
    if (m_nRoomId.load() != -1)
        m_Protocol.SendEnterRoom(static_cast<uint32_t>(m_nRoomId.load()), pass.c_str(), 0);
    else if (!name.empty())
        m_Protocol.SendEnterRoomEx(name.c_str(), pass.c_str());
}

// The id and password are stored before the login check, so a call made too early returns -1 but
// leaves the room remembered for the login to enter. A null password is stored as empty and
// replaces the earlier one.
int CControlCenter::EnterRoom(uint32_t roomId, const char* password)
{
    Log("Invoke\tEnterRoom(roomid=%d)", static_cast<int>(roomId));
    m_nRoomId = static_cast<int32_t>(roomId);
    std::string pass = Cut(password, ROOM_TEXT_MAX);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strRoomPass = pass;
    }
    // Every new request gets its own single retry after a 308 answer.
    m_bReentryAsked = false;
    if (!m_bLogin.load()) return -1;
    if (m_bInRoom.load()) return ERR_ALREADY_IN_ROOM;
    m_Protocol.SendEnterRoom(roomId, pass.c_str(), 0);
    return 0;
}

// Unlike the entry by id, a null or empty name or password leaves the remembered one in place, and
// the request is built from what is remembered after that.
int CControlCenter::EnterRoom(const char* roomName, const char* password)
{
    Log("Invoke\tEnterRoom(%s)", roomName ? Cut(roomName, ROOM_TEXT_MAX).c_str() : "");
    std::string name, pass;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (roomName != nullptr && roomName[0] != '\0') m_strRoomName = Cut(roomName, ROOM_TEXT_MAX);
        if (password != nullptr && password[0] != '\0') m_strRoomPass = Cut(password, ROOM_TEXT_MAX);
        name = m_strRoomName;
        pass = m_strRoomPass;
    }
    m_bReentryAsked = false;
    if (!m_bLogin.load()) return -1;
    if (m_bInRoom.load()) return ERR_ALREADY_IN_ROOM;
    m_Protocol.SendEnterRoomEx(name.c_str(), pass.c_str());
    return 0;
}

// Sorts the server's answer into retry, ignore, report or success. Success posts no notice here:
// OnReceiveOnlineUser reports it once the member list is in.
void CControlCenter::OnEnterRoom(uint32_t roomId, uint32_t siteIndex, uint32_t error)
{
    const int32_t asked = m_nRoomId.load();
    bool byName = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        byName = !m_strRoomName.empty();
    }
    // An answer can only be for the wrong room if a room was asked for by id. With a name
    // remembered, the id is the server's to choose, so any id is accepted.
    const bool otherRoom = asked != -1 && !byName && roomId != static_cast<uint32_t>(asked);
    if (error == ERR_ALREADY_IN_ROOM && otherRoom && !m_bInRoom.load()) {
        // Still in an old room on the server: leave it and ask once more; a
        // second refusal is reported instead of asking for ever.
        if (!m_bReentryAsked.exchange(true)) {
            // roomId is the old room named in the answer, not the wanted one. Asked for 5 and told
            // (1005, 308), the client leaves 1005 and asks for 5 again; if 308 comes once more,
            // the notice carries 1005 and 308.
            m_Protocol.SendLeaveRoom(roomId, m_dwLocalUserId.load(), 0, kNone);
            SendEnterRequest();
            return;
        }
        Log("Message\tOnEnterRoom(roomid=%d) refused again with 308", static_cast<int>(roomId));
        PostNotify(NOTIFYMSG_ENTERROOM, roomId, error);
        return;
    }
    // The client is already in a room, so this refusal changes nothing and is dropped without a
    // notice.
    if (error == ERR_ALREADY_IN_ROOM && m_bInRoom.load()) return;
    Log("Message\tOnEnterRoom(roomid=%d,errorcode=%d,siteindex=%d)", static_cast<int>(roomId),
        static_cast<int>(error), static_cast<int>(siteIndex));
    // A late answer for a room that is no longer the one asked for must not put the client into
    // it.
    if (otherRoom) {
        Log("Message\tOnEnterRoom(roomid=%d) error RoomID(oldroomid=%d)", static_cast<int>(roomId),
            static_cast<int>(asked));
        return;
    }
    // m_nRoomId stays as it was, so a later login still asks for the same room.
    if (error != 0) {
        PostNotify(NOTIFYMSG_ENTERROOM, roomId, error);
        return;
    }
    m_bReentryAsked = false;
    // After an entry by name this is where the id becomes known. Entering "lobby" and being told
    // 42 means that a reconnect asks for 42, since SendEnterRequest prefers the id.
    m_nRoomId = static_cast<int32_t>(roomId);
    {
        // Private chat requests received earlier do not carry over into this room.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_PrivateRecv.clear();
    }
    g_UDPTraceHelper.OnEnterRoom(roomId);
    m_RoomStatus.SetSiteUser(m_dwLocalUserId.load(), static_cast<int>(siteIndex));
    IControlMediaCenter* media = m_pMedia.load();
    media->SetAudioCaptureMode(g_LocalConfig.nAudioCapMode);
    media->OpenAudioPlayback();
    // Set last, so a thread that sees the flag finds the local site assigned and playback already
    // asked for.
    m_bInRoom = true;
}

// Keeps a cleaned copy of the record for GetRoomName and RoomRecordId, then sets up the site table
// and the routes for the room.
void CControlCenter::OnReceiveRoomInfo(const ROOM_INFO_RECORD& record)
{
    // Bytes past the packet arrive as zeros, so the name ends with the
    // payload; it is cut so that its NUL stays inside the record.
    size_t n = std::min<size_t>(record.data[8], ROOM_NAME_MAX);
    // The length byte may promise more than arrived: 200 with only 20 bytes of name gives 20. A
    // length of 255 has already been cut to 254.
    n = strnlen(reinterpret_cast<const char*>(record.data + ROOM_NAME_AT), n);
    const uint16_t sites = ReadU16(record.data + 5);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Zeroing first removes the tail of a longer earlier name and leaves a NUL after the new
        // one.
        std::memset(m_RoomRecord, 0, sizeof(m_RoomRecord));
        std::memcpy(m_RoomRecord, record.data, ROOM_NAME_AT + n);
        m_RoomRecord[8] = static_cast<uint8_t>(n);
    }
    // The table keeps at most CRoomStatus::MAX_SITES sites; a record after
    // the entry result keeps the local user in its site.
    const uint32_t local = m_dwLocalUserId.load();
    // Read before InitTables, because the site is put back afterwards. A negative value means the
    // local user has no site yet, and the entry result will set it.
    const int localSite = m_RoomStatus.GetUserSite(local);
    m_RoomStatus.InitTables(sites);
    if (localSite >= 0) m_RoomStatus.SetSiteUser(local, localSite);
    CRouteTableClient& routes = m_Net.GetRouteTable();
    routes.Reset();
    routes.SetRoomStatus(&m_RoomStatus);
}

// Returns true only if the user was newly added, which OnUserEnterRoom relies on to decide about a
// notice. The map is checked, the media item and user object are made without the lock, and the
// map is checked again before inserting.
bool CControlCenter::AddRoomUser(uint32_t userId, const ROOM_USER_RECORD& record, uint32_t siteIndex)
{
    IControlMediaCenter* media = m_pMedia.load();
    uint8_t bytes[CLIENT_USER_RECORD_LEN];
    std::memcpy(bytes, &record, sizeof(bytes));
    // The id inside the record is overwritten with the argument, so the user object carries the
    // same id as its key in the map.
    WriteU32(bytes, userId);
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        if (m_pUserMap == nullptr || m_pUserMap->count(userId) != 0) return false;
        // The local user and at most MAX_SITES others.
        if (m_pUserMap->size() > CRoomStatus::MAX_SITES) {
            // Reached when the map already holds MAX_SITES + 1 entries: the local user and
            // MAX_SITES others.
            Log("Message\tuser %u refused: the room list is full", userId);
            return false;
        }
    }
    media->AddUserMediaItem(userId);
    media->GetRemoteUserStream(userId, 0, true);
    UserRef user = MakeUser(userId);
    user->SetUserInfo(bytes);
    user->SetP2PPolicy(g_CoreValues.dwP2PPolicy.load());
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        // Another thread may have added the same user or taken the map away while the lock was
        // free. The entry already there wins and the new object is dropped.
        if (m_pUserMap == nullptr || m_pUserMap->count(userId) != 0) return false;
        (*m_pUserMap)[userId] = user;
    }
    m_RoomStatus.SetSiteUser(userId, static_cast<int>(siteIndex));
    return true;
}

// Handles members who were in the room before the local user. They are added without a notice;
// newcomers go through OnUserEnterRoom.
void CControlCenter::OnReceiveRoomUser(const ROOM_USER_RECORD& record, uint32_t siteIndex)
{
    const uint32_t userId = record.dwUserId;
    // The local user is not added as a remote member, and kNone is no user at all.
    if (userId == kNone || userId == m_dwLocalUserId.load()) return;
    AddRoomUser(userId, record, siteIndex);
}

// Ends the entry: the member list is complete, so the application can now be told.
void CControlCenter::OnReceiveOnlineUser(uint32_t roomId)
{
    const int32_t kept = m_nRoomId.load();
    size_t count = 0;
    {
        auto users = CopyUsers();
        count = users.size();
        // With policy 1, connections to all other members are prepared at once over both TCP and
        // UDP. The loop works on the copy from CopyUsers.
        if (g_CoreValues.dwP2PPolicy.load() == 1) {
            for (auto& [id, user] : users) {
                if (id == m_dwLocalUserId.load()) continue;
                user->PrepareP2PConnect(P2P_CHANNEL_TCP, true);
                user->PrepareP2PConnect(P2P_CHANNEL_UDP, true);
            }
        }
    }
    // The entry result goes out before the count. Alone in room 5, the notices are (ENTERROOM, 5,
    // 0) and then (ONLINEUSER, 1, 5), as the count includes the local user.
    PostNotify(NOTIFYMSG_ENTERROOM, static_cast<uint32_t>(kept), 0);
    PostNotify(NOTIFYMSG_ONLINEUSER, static_cast<uint32_t>(count), roomId);
    Log("Message\tOnReceiveOnlineUser(count=%d,roomid=%d)", static_cast<int>(count), static_cast<int>(roomId));
}

void CControlCenter::OnUserEnterRoom(uint32_t userId, const ROOM_USER_RECORD& record, uint32_t siteIndex)
{
    Log("Message\tOnUserEnterRoom(userid=%d,nickname=%s,siteindex=%d)", static_cast<int>(userId),
        GetUserName(userId).c_str(), static_cast<int>(siteIndex));
    if (userId == kNone || userId == m_dwLocalUserId.load()) return;
    // A repeated message for a member already present, or a user refused by a full list, ends here
    // without a notice.
    if (!AddRoomUser(userId, record, siteIndex)) return;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The user is present again, so the name kept from the last departure is no longer needed.
        m_DepartedNames.erase(userId);
    }
    // The last value is 1 for a user who came and 0 for one who left.
    PostNotify(NOTIFYMSG_USERATROOM, userId, 1);
}

// Removes one user from everything that refers to them. A user who is not in the map goes through
// the same clean-up and still produces the leave notice.
void CControlCenter::OnUserLeaveRoom(uint32_t userId, uint32_t siteIndex, uint32_t)
{
    if (!m_bInRoom.load()) return;
    Log("Message\tOnUserLeaveRoom(userid=%d,siteindex=%d)", static_cast<int>(userId), static_cast<int>(siteIndex));
    const uint32_t local = m_dwLocalUserId.load();
    // The pair marks live in the user's site: read the private chat before
    // the site goes.
    const bool wasPrivate = userId != local && m_RoomStatus.IsPrivateChat(local, userId);
    m_RoomStatus.ClearSite(userId, static_cast<int>(siteIndex));
    RemoveUserStreamBuffers(-1, userId);
    if (userId == local) {
        // The server took the local user out of the room: everything a leave
        // clears goes, without a leave request.
        m_nRoomId = -1;
        // Cleared before ClearRoom, so further leave messages return at the first check.
        m_bInRoom = false;
        ClearRoom();
        PostNotify(NOTIFYMSG_USERATROOM, userId, 0);
        return;
    }
    bool endedChat = false, droppedRequest = false;
    if (wasPrivate) {
        m_RoomStatus.SetPrivateChat(local, userId, false);
        endedChat = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Erasing tells whether a request to this user was still unanswered. Requests received
        // from the user go without a notice.
        droppedRequest = m_PrivateSent.erase(userId) != 0;
        m_PrivateRecv.erase(userId);
    }
    // A running chat ends as (PRIVATEEXIT, user, 401), while an unanswered request ends as
    // (PRIVATEECHO, user, 401).
    if (endedChat) PostNotify(NOTIFYMSG_PRIVATEEXIT, userId, ERR_PEER_LEFT);
    if (droppedRequest) PostNotify(NOTIFYMSG_PRIVATEECHO, userId, ERR_PEER_LEFT);
    if (m_pTransMgr) m_pTransMgr->CancelUserTasks(userId);
    m_Net.UpdateUserNatAddr(userId, false, 0, 0, -1);
    m_pMedia.load()->RemoveUserMediaItem(userId);
    // The name is fetched while the user object is still in the map, since it is stored for later
    // once the object is gone.
    const std::string name = GetUserName(userId);
    UserRef gone;
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        if (m_pUserMap != nullptr) {
            auto it = m_pUserMap->find(userId);
            if (it != m_pUserMap->end()) {
                // The reference keeps the object alive past the erase, so Reset can run after the
                // map lock is released.
                gone = it->second;
                m_pUserMap->erase(it);
            }
        }
    }
    if (gone) {
        gone->Reset(P2P_NO_USER);
        gone.reset();
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only a user who was in the map leaves a name behind, cut to 63 bytes. The names last
        // until ClearRoom.
        m_DepartedNames[userId] = name.substr(0, DEPARTED_NAME_MAX);
    }
    m_ExtraInfo.Remove(userId, 255);
    m_Subscript.RemoveUser(userId);
    PostNotify(NOTIFYMSG_USERATROOM, userId, 0);
}

// Passing -1 means the current room, whose id comes from the kept record. Returns 208 when not
// logged in and 3 when not in a room.
int CControlCenter::LeaveRoom(int32_t roomId)
{
    const auto start = std::chrono::steady_clock::now();
    // Forgotten even if the call then fails, so a room remembered before the login is no longer
    // asked for by id.
    m_nRoomId = -1;
    if (!m_bLogin.load()) return ERR_NOT_LOGGED_IN;
    if (!m_bInRoom.load()) return ERR_NOT_IN_ROOM;
    const uint32_t room = roomId == -1 ? RoomRecordId() : static_cast<uint32_t>(roomId);
    // Must come before ClearRoom, which wipes the record and the members.
    m_Protocol.SendLeaveRoom(room, m_dwLocalUserId.load(), 0, kNone);
    m_bInRoom = false;
    ClearRoom();
    Log("Invoke\tLeaveRoom(roomid=%d)\tElapse:%d ms", static_cast<int>(roomId),
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start)
                             .count()));
    return 0;
}

// The clean-up shared by a leave and by a removal through the server. It leaves m_nRoomId and
// m_bInRoom to the callers, who set them first.
void CControlCenter::ClearRoom()
{
    IControlMediaCenter* media = m_pMedia.load();
    media->AudioCaptureControl(false);
    media->LocalVideoControl(false);
    m_Subscript.Clear();
    g_UDPTraceHelper.Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strRoomName.clear();
        m_strRoomPass.clear();
        m_PrivateRecv.clear();
        m_PrivateSent.clear();
    }
    SetLocalFlag(0x10, false);
    const uint32_t local = m_dwLocalUserId.load();
    std::vector<UserRef> collected;
    {
        std::lock_guard<std::mutex> lock(m_UserMutex);
        if (m_pUserMap != nullptr) {
            for (auto it = m_pUserMap->begin(); it != m_pUserMap->end();) {
                // The local user stays in the map because the login outlives the room;
                // ResetAllUsers deals with the users at logout.
                if (it->first == local || it->first == kNone) {
                    ++it;
                    continue;
                }
                // Collected under the lock and reset after it, so no user's Reset runs with
                // m_UserMutex held.
                collected.push_back(it->second);
                it = m_pUserMap->erase(it);
            }
        }
    }
    std::vector<uint32_t> ids;
    for (auto& user : collected) {
        // Ids are noted before Reset because the loop below needs them after the objects have been
        // let go.
        ids.push_back(user->GetUserId());
        user->Reset(P2P_NO_USER);
    }
    collected.clear();
    for (uint32_t id : ids) {
        m_Net.UpdateUserNatAddr(id, false, 0, 0, -1);
        media->RemoveUserMediaItem(id);
        RemoveUserStreamBuffers(-1, id);
        m_ExtraInfo.Remove(id, 255);
    }
    media->CloseAudioCapture();
    media->CloseAudioPlayback();
    media->CloseVideoCapture();
    media->CloseAllVideoDecoders();
    media->SendStreamReset(2);
    media->SendStreamReset(4);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DepartedNames.clear();
        std::memset(m_RoomRecord, 0, sizeof(m_RoomRecord));
    }
    m_RoomStatus.FreeTables();
    // The loop over the members skipped the local user, so their streams are removed here.
    RemoveUserStreamBuffers(-1, local);
    CRouteTableClient& routes = m_Net.GetRouteTable();
    // Undoes the link made in OnReceiveRoomInfo: outside a room the routes hold no pointer to the
    // site table.
    routes.SetRoomStatus(nullptr);
    routes.Reset();
}

// The teardown runs once, guarded by m_bLogout, while the state below is reset on every call. A
// second call therefore sends nothing and releases nothing again.
void CControlCenter::LogoutServer()
{
    const auto start = std::chrono::steady_clock::now();
    if (!m_bLogout.exchange(true)) {
        if (m_bLogin.load()) {
            // Has to run while m_bLogin is still set, or LeaveRoom would return 208 without
            // telling the server. The leave and the logout notice both go out before the network
            // engine stops.
            if (m_bInRoom.load()) LeaveRoom(-1);
            m_Protocol.SendLogoutNotice(0);
            if (m_pTransMgr) m_pTransMgr->CancelUserTasks(kNone);
            ResetAllUsers();
        }
        m_PreConnection.Release();
        m_Cluster.Release();
        m_pMedia.load()->Release();
        m_ExtraInfo.Remove(kNone, 255);
        m_Net.StopNetworkEngine();
        g_ObjectManager.OnUserLogout(kNone, 0);
        m_UserInfoHelper.Reset();
        Log("Invoke\tLogoutServer(userid=%d)\tElapse:%d ms", static_cast<int>(m_dwLocalUserId.load()),
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    start)
                                 .count()));
    }
    m_bLinkClose = false;
    m_bTickOut = false;
    m_bInRoom = false;
    m_bLogin = false;
    m_bLoginPending = false;
    m_bConnect = false;
    m_bNatReg = false;
    m_dwNatTimes = 0;
    m_dwNatKeepTime = kNone;
    m_dwCheckLinkTime = kNone;
    m_dwTimeout = kNone;
    m_dwCheckNatTime = kNone;
    m_dwConnectCount = 0;
    // With the id and the name both gone, SendEnterRequest has no room left to ask for.
    m_nRoomId = -1;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strUserName.clear();
        m_strPassword.clear();
        m_strRoomName.clear();
        m_strRoomPass.clear();
    }
    g_CoreValues.SetAppGuid(GUID{});
    m_VideoCallHelper.ResetCallState();
    m_VideoCallHelper.SetLocalUserId(-1);
    m_Subscript.Clear();
    m_bServerRecord = false;
}

// Passing -1 means the current room. In room 5, both -1 and 5 give its name and 6 gives an empty
// string, as does any call outside a room.
std::string CControlCenter::GetRoomName(int32_t roomId)
{
    if (!m_bInRoom.load()) return {};
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (roomId != -1 && static_cast<uint32_t>(roomId) != ReadU32(m_RoomRecord)) return {};
    const size_t n = std::min<size_t>(m_RoomRecord[8], ROOM_NAME_MAX);
    return std::string(reinterpret_cast<const char*>(m_RoomRecord + ROOM_NAME_AT),
                       strnlen(reinterpret_cast<const char*>(m_RoomRecord + ROOM_NAME_AT), n));
}

// Appends to the list without clearing it and leaves out the local user.
void CControlCenter::GetRoomUserList(std::vector<uint32_t>& list)
{
    const uint32_t local = m_dwLocalUserId.load();
    std::lock_guard<std::mutex> lock(m_UserMutex);
    if (m_pUserMap == nullptr) return;
    for (const auto& [id, user] : *m_pUserMap)
        if (id != local) list.push_back(id);
}

// A streamIndex of -1 selects all streams. The managers are copied under m_StreamMutex and called
// after it is released; the shared pointers keep them alive even if the map changes meanwhile.
void CControlCenter::RemoveUserStreamBuffers(int32_t streamIndex, uint32_t userId)
{
    std::vector<std::shared_ptr<IStreamBufferControl>> mgrs;
    {
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        for (auto& [index, mgr] : m_StreamMap)
            if (streamIndex == -1 || index == static_cast<uint32_t>(streamIndex)) mgrs.push_back(mgr);
    }
    for (auto& mgr : mgrs) mgr->RemoveUser(userId);
}

// Selects and calls the managers in the same way as RemoveUserStreamBuffers, but restarts one kind
// of the user's stream at the given sequence instead of removing the user.
void CControlCenter::ResetUserStreamBuffers(int32_t streamIndex, uint32_t userId, uint32_t kind, uint32_t sequence)
{
    std::vector<std::shared_ptr<IStreamBufferControl>> mgrs;
    {
        std::lock_guard<std::mutex> lock(m_StreamMutex);
        for (auto& [index, mgr] : m_StreamMap)
            if (streamIndex == -1 || index == static_cast<uint32_t>(streamIndex)) mgrs.push_back(mgr);
    }
    for (auto& mgr : mgrs) mgr->ResetUserStream(userId, kind, sequence);
}
