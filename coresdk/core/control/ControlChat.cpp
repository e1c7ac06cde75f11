// Chat mode, private chats between two members, and text messages.
//
// The requests received and sent sit under the control mutex; the pair
// marks live in the room status table, which has its own lock. No notice is
// posted and nothing is sent with the control mutex held.
#include <cstring>
#include <vector>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/protocol/PacketFormat.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/DerOdudNotify.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

// Stands for "no particular user": GetChatMode takes it as the local member, while
// PrivateChatRequest refuses it as a target.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int ERR_NOT_IN_ROOM = 3;
constexpr int ERR_BAD_TARGET = 403;
constexpr int ERR_NO_REQUEST = 420;
constexpr int ERR_CHAT_EXISTS = 421;
// Travels as the error of a PRIVATE_EXIT that takes back an unanswered request; the end of a
// running chat carries 0 instead.
constexpr int ERR_WITHDRAWN = 435;
constexpr uint32_t USER_FLAG_PRIVATE = 0x10;
// The longest text one 3/1 carries.
constexpr size_t TEXT_MESSAGE_MAX = 1200;

constexpr uint8_t PRIVATE_REQUEST = 1;
constexpr uint8_t PRIVATE_ECHO = 2;
constexpr uint8_t PRIVATE_EXIT = 3;

}  // namespace

// Takes the control mutex itself, and std::mutex is not recursive, so a caller must not already
// hold it.
bool CControlCenter::IsLocalPrivate()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return (ReadU32(m_LocalUserRecord + 9) & USER_FLAG_PRIVATE) != 0;
}

// The flags are the four bytes at offset 9 of the local record. With flags 0x05 and flag 0x10, on
// gives 0x15 and off gives 0x05 again; the other bits stay as they were.
void CControlCenter::SetLocalFlag(uint32_t flag, bool on)
{
    uint8_t record[CLIENT_USER_RECORD_LEN];
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        uint32_t flags = ReadU32(m_LocalUserRecord + 9);
        flags = on ? (flags | flag) : (flags & ~flag);
        WriteU32(m_LocalUserRecord + 9, flags);
        // The user object is updated from this private copy after the lock is dropped, so the
        // control mutex is not held across the calls below.
        std::memcpy(record, m_LocalUserRecord, sizeof(record));
    }
    auto users = CopyUsers();
    auto it = users.find(m_dwLocalUserId.load());
    if (it != users.end()) it->second->SetUserInfo(record);
}

// An unknown user yields 0, which callers can't tell from a known user with no flag set.
uint32_t CControlCenter::UserFlagsOf(uint32_t userId)
{
    auto users = CopyUsers();
    auto it = users.find(userId);
    return it == users.end() ? 0 : it->second->GetStateFlags();
}

int CControlCenter::SendTextMessage(uint32_t targetUserId, uint32_t secret, const char* text, uint32_t length)
{
    if (!m_bLogin.load() || !m_bInRoom.load()) return ERR_NOT_IN_ROOM;
    // A null text goes out as an empty message rather than being refused.
    if (text == nullptr) length = 0;
    // Half a character would make the receiver drop the whole text.
    const size_t n = length ? Gb18030CutLength(text, length, TEXT_MESSAGE_MAX) : 0;
    m_Protocol.SendTextMessage(RoomRecordId(), m_dwLocalUserId.load(), targetUserId, static_cast<uint8_t>(secret),
                               text, static_cast<uint32_t>(n));
    // Zero means the message was handed to the protocol layer, not that the target has received
    // it.
    return 0;
}

// Only mode 1 means private; any other value leaves private mode. A call that asks for the mode
// already in force ends without a message or a notice.
void CControlCenter::ChangeChatMode(uint32_t mode)
{
    Log("Invoke\tDOVC_ChangeChatMode(%d)", static_cast<int>(mode));
    if (!m_bInRoom.load()) return;
    const bool isPrivate = IsLocalPrivate();
    const bool toPrivate = mode == 1;
    if (toPrivate == isPrivate) return;
    const uint32_t local = m_dwLocalUserId.load();
    const uint32_t room = static_cast<uint32_t>(m_nRoomId.load());
    // Leaving private mode first ends each running chat with a room member, telling that member
    // with a PRIVATE_EXIT, and only then drops the local flag.
    if (!toPrivate) {
        std::vector<uint32_t> others;
        GetRoomUserList(others);
        for (uint32_t id : others) {
            if (!m_RoomStatus.IsPrivateChat(local, id)) continue;
            m_Protocol.SendPrivateChat(RoomRecordId(), PRIVATE_EXIT, local, id, 0);
            m_RoomStatus.SetPrivateChat(local, id, false);
        }
        // Requests still waiting for an answer are forgotten, so a later PrivateChatEcho on one
        // gets ERR_NO_REQUEST. The lock has to end with this block, because SetLocalFlag below
        // takes the same mutex.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_PrivateRecv.clear();
    }
    SetLocalFlag(USER_FLAG_PRIVATE, toPrivate);
    // The pair of the local user with itself records the mode in the status table, next to the
    // pairs that record actual chats.
    m_RoomStatus.SetPrivateChat(local, local, toPrivate);
    m_Protocol.SendUserState(room, local, 3, toPrivate ? 1 : 0, 0);
    PostNotify(NOTIFYMSG_CHATMODECHANGE, local, mode);
}

// The local user, or kNone, is answered from the local record; others are looked up among the
// known users, where an unknown one counts as not private.
uint32_t CControlCenter::GetChatMode(uint32_t userId)
{
    if (userId == kNone || userId == m_dwLocalUserId.load()) return IsLocalPrivate() ? 1 : 0;
    return (UserFlagsOf(userId) & USER_FLAG_PRIVATE) ? 1 : 0;
}

int CControlCenter::PrivateChatRequest(uint32_t userId)
{
    if (!m_bLogin.load() || !m_bInRoom.load()) return ERR_NOT_IN_ROOM;
    const uint32_t local = m_dwLocalUserId.load();
    if (userId == kNone || userId == local) return ERR_BAD_TARGET;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A request is already waiting for its answer, so the repeat succeeds without a second
        // message.
        if (m_PrivateSent.count(userId) != 0) return 0;
    }
    if (m_RoomStatus.IsPrivateChat(local, userId)) return ERR_CHAT_EXISTS;
    m_Protocol.SendPrivateChat(RoomRecordId(), PRIVATE_REQUEST, local, userId, 0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // This entry is what lets a later PRIVATE_ECHO with error 0 count as an acceptance. The
    // answer, an exit from the other side or PrivateChatExit removes it.
    m_PrivateSent[userId] = GetTickCount();
    return 0;
}

// Answers a received request: error 0 accepts, any other value refuses. requestId has to be the
// number posted with NOTIFYMSG_PRIVATEREQUEST for that user.
int CControlCenter::PrivateChatEcho(uint32_t userId, uint32_t requestId, uint32_t error)
{
    if (!m_bLogin.load() || !m_bInRoom.load()) return ERR_NOT_IN_ROOM;
    const uint32_t local = m_dwLocalUserId.load();
    if (m_RoomStatus.IsPrivateChat(local, userId)) return ERR_CHAT_EXISTS;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_PrivateRecv.find(userId);
        if (it == m_PrivateRecv.end() || it->second != requestId) return ERR_NO_REQUEST;
    }
    // Accepting implies private mode. The lock above is already released, which ChangeChatMode
    // needs because it takes the mutex itself.
    if (error == 0 && !IsLocalPrivate()) ChangeChatMode(1);
    m_Protocol.SendPrivateChat(RoomRecordId(), PRIVATE_ECHO, local, userId, error);
    m_RoomStatus.SetPrivateChat(local, userId, error == 0);
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The request is used up only once the answer is out. A second answer then gets
    // ERR_CHAT_EXISTS after an acceptance, or ERR_NO_REQUEST after a refusal.
    m_PrivateRecv.erase(userId);
    return 0;
}

// Covers two cases: ending a running chat and taking back an unanswered request. With neither
// present it still returns 0.
int CControlCenter::PrivateChatExit(uint32_t userId)
{
    if (!m_bLogin.load() || !m_bInRoom.load()) return ERR_NOT_IN_ROOM;
    const uint32_t local = m_dwLocalUserId.load();
    if (m_RoomStatus.IsPrivateChat(local, userId)) {
        m_Protocol.SendPrivateChat(RoomRecordId(), PRIVATE_EXIT, local, userId, 0);
        m_RoomStatus.SetPrivateChat(local, userId, false);
        PostNotify(NOTIFYMSG_PRIVATEEXIT, userId, 0);
    }
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The erase count shows whether a request was waiting; the message itself goes out after
        // the lock is released.
        pending = m_PrivateSent.erase(userId) != 0;
    }
    if (pending) m_Protocol.SendPrivateChat(RoomRecordId(), PRIVATE_EXIT, local, userId, ERR_WITHDRAWN);
    return 0;
}

void CControlCenter::OnPrivateChatMessage(uint32_t source, uint32_t target, uint32_t kind, uint32_t error)
{
    const uint32_t local = m_dwLocalUserId.load();
    // Handles only messages addressed to this user by somebody else.
    if (target != local || source == local) return;
    switch (kind) {
    case PRIVATE_REQUEST: {
        // A repeated request keeps its first number. With the counter at 4, the first request is
        // posted as 5 and a repeat as 5 again, so an answer to either notice matches the stored
        // entry.
        uint32_t number = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            auto it = m_PrivateRecv.find(source);
            if (it != m_PrivateRecv.end()) {
                number = it->second;
            } else {
                // The status table's lock is taken inside the control mutex here, so nothing may
                // take the two in the opposite order.
                if (m_RoomStatus.IsPrivateChat(local, source)) return;
                number = ++m_dwPrivateCounter;
                m_PrivateRecv[source] = number;
            }
        }
        PostNotify(NOTIFYMSG_PRIVATEREQUEST, source, number);
        break;
    }
    case PRIVATE_ECHO: {
        // Only an answer to a request this client sent counts: no member can
        // force the client into a private chat.
        bool asked = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            asked = m_PrivateSent.erase(source) != 0;
        }
        if (!asked && error == 0) {
            Log("Message\tprivate chat acceptance of user %u without a request ignored", source);
            return;
        }
        m_RoomStatus.SetPrivateChat(local, source, error == 0);
        // The switch posts its own mode notice, so the application hears of private mode before it
        // hears of the echo.
        if (error == 0 && !IsLocalPrivate()) ChangeChatMode(1);
        PostNotify(NOTIFYMSG_PRIVATEECHO, source, error);
        break;
    }
    case PRIVATE_EXIT: {
        // The chat is over before the application hears of it, so a request
        // made on the notice is not refused as a chat still running.
        m_RoomStatus.SetPrivateChat(local, source, false);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_PrivateSent.erase(source);
            // Both directions are cleared, so neither an old request to this user nor one from
            // them can still be answered.
            m_PrivateRecv.erase(source);
        }
        PostNotify(NOTIFYMSG_PRIVATEEXIT, source, error);
        break;
    }
    default: break;
    }
}
