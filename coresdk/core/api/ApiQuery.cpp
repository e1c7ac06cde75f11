// The synchronous server query, video call control, the friend, group and
// user information entries and user information control.
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/CoreValues.h"

namespace {

// The unsigned form of user id -1, as the entries take signed ids and cast them.
constexpr uint32_t LOCAL_USER = 0xFFFFFFFFu;
constexpr uint8_t EXTRA_KIND_NAME = 1;
constexpr uint8_t EXTRA_KIND_STRID = 7;
// These three names may be answered from records already held by this client; any other name goes
// straight to the server.
constexpr uint32_t QUERY_USER_ID_OF_NAME = 1;
constexpr uint32_t QUERY_USER_ID_OF_STRID = 2;
constexpr uint32_t QUERY_STRID_OF_USER_ID = 3;
// The online users looked at for a local answer.
constexpr size_t LOCAL_ANSWER_USERS = 1000;
// The most in-parameter one system command carries (1500 - its 25-byte head).
constexpr uint32_t QUERY_PARAM_MAX = 1475;
constexpr uint16_t SYS_CMD_QUERY = 21;
constexpr uint16_t SYS_CMD_USERNOTE = 20;
// Option: the synchronous query time-out in ms.
constexpr uint32_t OPTION_SYNC_TIMEOUT = 213;
// Used when the option is unset, zero or negative.
constexpr uint32_t SYNC_TIMEOUT_DEFAULT = 1000;
constexpr size_t USER_INFO_FIELD = 1024;
constexpr size_t CONTROL_TEXT_FIELD = 1200;
// Codes 8, 9 and 10 are handled by DOVC_UserInfoControl itself; the others are sent on as a user
// information control.
constexpr uint32_t CONTROL_USER_FLAGS = 8;
constexpr uint32_t CONTROL_DEBUG_SWITCH = 9;
constexpr uint32_t CONTROL_USER_NOTE = 10;

std::string RecordText(const USER_EXTRA_INFO_ITEM& item)
{
    // The stated length is capped at the size of the data array, so a record with a larger length
    // cannot cause a read past it. The length alone ends the text, not a NUL.
    const size_t n = item.wDataLen < USER_EXTRA_INFO_MAX_DATA ? item.wDataLen : USER_EXTRA_INFO_MAX_DATA;
    return std::string(reinterpret_cast<const char*>(item.data), n);
}

// The "userstrid" member of a kind-7 JSON text: nullopt when there is no
// record or it does not read; "" when it reads without a usable member.
std::optional<std::string> UserStrIdOf(CControlCenter* cc, uint32_t userId)
{
    const auto item = cc->ExtraInfo().Find(userId, EXTRA_KIND_STRID);
    if (!item) return std::nullopt;
    const std::string text = RecordText(*item);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The object check comes before the member lookup because JsonCpp does not allow a lookup by
    // name on an array or a plain value.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return std::nullopt;
    const Json::Value& v = root["userstrid"];
    // Numbers are accepted as well as strings, so 42 and "42" both give "42". The unsigned case
    // picks up values too large for a signed 64-bit integer.
    if (v.isString()) return v.asString();
    if (v.isInt64()) return std::to_string(v.asInt64());
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    return std::string();
}

// The local user and the online users, at most LOCAL_ANSWER_USERS of them.
std::vector<uint32_t> KnownUsers(CControlCenter* cc)
{
    // The local user comes first and is outside the cap, so the list holds up to 1001 ids and a
    // match on the local user wins over one in the room.
    std::vector<uint32_t> users{cc->GetLocalUserId()};
    std::vector<uint32_t> room;
    cc->GetRoomUserList(room);
    if (room.size() > LOCAL_ANSWER_USERS) room.resize(LOCAL_ANSWER_USERS);
    users.insert(users.end(), room.begin(), room.end());
    return users;
}

// A nullopt means "ask the server": it covers names not handled here, no match and a missing
// record. An empty string is an answer in its own right, given when a user's record reads but has
// no usable id.
std::optional<std::string> LocalAnswer(CControlCenter* cc, uint32_t infoName, const std::string& param)
{
    if (infoName == QUERY_USER_ID_OF_NAME || infoName == QUERY_USER_ID_OF_STRID) {
        for (uint32_t user : KnownUsers(cc)) {
            std::optional<std::string> value;
            if (infoName == QUERY_USER_ID_OF_NAME) {
                if (auto item = cc->ExtraInfo().Find(user, EXTRA_KIND_NAME)) value = RecordText(*item);
            } else {
                value = UserStrIdOf(cc, user);
            }
            // Empty values are skipped, and the first match ends the search. The id is written as
            // signed, so 3000000000 becomes "-1294967296".
            if (value && !value->empty() && *value == param) return std::to_string(static_cast<int32_t>(user));
        }
        return std::nullopt;
    }
    if (infoName == QUERY_STRID_OF_USER_ID) {
        char* end = nullptr;
        const long long id = std::strtoll(param.c_str(), &end, 10);
        // The whole text must be a number: "12ab" stops at the "a" and is left to the server.
        // Negative text is accepted, and the cast below turns "-1294967296" back into 3000000000,
        // matching the signed form used above.
        if (end == param.c_str() || *end != '\0') return std::nullopt;
        return UserStrIdOf(cc, static_cast<uint32_t>(id));
    }
    return std::nullopt;
}

// Writes an answer that fits (with its NUL) and sets the out size to its
// length; one that does not fit leaves the buffer alone and gives 21 with
// the size it needs.
int32_t PutAnswer(const std::string& answer, char* result, uint32_t* resultSize)
{
    // The comparison is >= because the NUL needs a place too. For "12345" a size of 5 fails and is
    // set to 6; a size of 6 succeeds and is then set to 5.
    if (answer.size() >= *resultSize) {
        *resultSize = static_cast<uint32_t>(answer.size() + 1);
        return DOVC_ERR_BAD_ARGUMENT;
    }
    // The copy needs the caller's capacity, so the out size is overwritten only after it.
    coreapi::CopyTextResult(result, *resultSize, answer.data(), answer.size());
    *resultSize = static_cast<uint32_t>(answer.size());
    return DOVC_ERR_SUCCESS;
}

// 208 when not logged in, 20 without the mask bits; 0 to go on.
int32_t LoginAndMask(uint32_t mask)
{
    // A missing control centre counts as not logged in. Later work relies on this: it uses the
    // centre without a null check of its own.
    CControlCenter* cc = coreapi::ControlCenter();
    if (cc == nullptr || !cc->IsLoggedIn()) return DOVC_ERR_NOT_LOGGED_IN;
    // Each bit of the mask must be present; having some of them is not enough.
    if ((coreapi::FunctionMask() & mask) != mask) return DOVC_ERR_NOT_PERMITTED;
    return DOVC_ERR_SUCCESS;
}

// The user information entries: initialised, logged in, the mask, then the
// traced work.
template <typename Work>
int32_t UserInfoEntry(const coreapi::EntrySpec& spec, Work&& work)
{
    // A refusal returns before RunEntry is reached, so the work runs only after all three checks
    // have passed, in this order.
    if (!coreapi::IsInitialised()) return DOVC_ERR_NOT_INITIALIZED;
    if (const int32_t rc = LoginAndMask(SVRFUNC_USERINFO)) return rc;
    return coreapi::RunEntry(spec, std::forward<Work>(work));
}

std::string Bounded(const char* text, size_t max)
{
    // Reads at most max bytes, so a text without a NUL in that range is cut there. Null and ""
    // both give an empty string; a caller that must tell them apart checks the pointer itself.
    return text == nullptr ? std::string() : std::string(text, strnlen(text, max));
}

}  // namespace

extern "C" {

int32_t QueryInfoFromServer(uint32_t infoName, const char* inParam, uint32_t inLength, char* result,
                            uint32_t* resultSize, uint32_t flags)
{
    // Without a control centre the answer is "not logged in".
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, -1, /*needsInit*/ false};
    // Tries the client's own records first and asks the server only when they give nothing. In
    // that second case the calling thread is blocked until the answer comes or the time-out
    // passes.
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        // A null or empty parameter gives the same code as a missing login, and this is decided
        // before the result pointers are looked at.
        if (cc == nullptr || inParam == nullptr || inParam[0] == '\0' || !cc->IsLoggedIn())
            return DOVC_ERR_NOT_LOGGED_IN;
        if (result == nullptr || resultSize == nullptr) return DOVC_ERR_BAD_ARGUMENT;
        // The scan stops one byte past the limit: a text of 1476 bytes or more measures 1476 and
        // is refused below, while one of 1475 still passes.
        if (inLength == 0) inLength = static_cast<uint32_t>(strnlen(inParam, QUERY_PARAM_MAX + 1));
        // More than one system command carries: refused before any wait.
        if (inLength > QUERY_PARAM_MAX) return DOVC_ERR_BAD_ARGUMENT;
        // Cut at the first NUL and used for the local lookup and the log. The command to the
        // server carries inLength bytes of the original parameter instead.
        const std::string param(inParam, strnlen(inParam, inLength));

        int32_t rc;
        std::string answer;
        // A local answer is final even when it does not fit: the caller gets 21 and the needed
        // size, and no query is sent.
        if (auto local = LocalAnswer(cc, infoName, param)) {
            answer = *local;
            rc = PutAnswer(answer, result, resultSize);
        } else {
            CSyncObjectHelper& sync = cc->SyncObjects();
            // The object is created before the command is sent, because its id travels in the
            // command and an answer may arrive before the wait begins.
            const uint32_t queryId = sync.CreateSyncObject();
            cc->SendUserDefine(cc->GetLocalUserId(), 0, SYS_CMD_QUERY, infoName, queryId,
                               static_cast<uint16_t>(inLength), reinterpret_cast<const uint8_t*>(inParam));
            const int32_t option = g_CoreValues.GetIntOption(OPTION_SYNC_TIMEOUT).value_or(0);
            const uint32_t timeout = option > 0 ? static_cast<uint32_t>(option) : SYNC_TIMEOUT_DEFAULT;
            const std::optional<SYNC_ANSWER> got = sync.WaitSyncObject(queryId, timeout);
            // Erased whether or not an answer came, so that queries which timed out do not leave
            // their objects behind. The answer itself is already held in got.
            sync.EraseSyncObject(queryId);
            // A time-out gives -1. A non-zero result from the server is returned as it is, and the
            // caller's buffer and size stay unchanged.
            rc = got ? got->result : -1;
            if (rc == 0 && got) {
                const auto* d = reinterpret_cast<const char*>(got->data.data());
                // The data is bounded by its own size, since it need not end in a NUL; anything
                // after a NUL is dropped.
                answer.assign(d, strnlen(d, got->data.size()));
                rc = PutAnswer(answer, result, resultSize);
            }
        }
        // The answer is logged only on success, so one that did not fit shows as an empty result
        // beside its code.
        coreapi::ApiLog("Invoke\tQueryInfoFromServer(dwInfoName:%d, lpInParam:%s, lpResult:%s, dwFlags:%d) = %d",
                        static_cast<int>(infoName), param.c_str(), rc == 0 ? answer.c_str() : "",
                        static_cast<int>(flags), rc);
        return rc;
    });
}

int32_t DOVC_VideoCallControl(uint32_t eventType, int32_t userId, uint32_t errorCode, uint32_t flags, uint32_t param,
                              const char* userText)
{
    static const coreapi::EntrySpec spec{"DOVC_VideoCallControl", "DOVC_VideoCallRequest", 0, -1};
    if (!coreapi::IsInitialised()) return DOVC_ERR_NOT_INITIALIZED;
    if (const int32_t rc = LoginAndMask(SVRFUNC_VIDEOCALL)) return rc;
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        // Reading up to four bytes past MAX_TEXT keeps the scan bounded while a text over the
        // limit still arrives as over the limit, not silently shortened to a valid length.
        const std::string text = Bounded(userText, CVideoCallHelper::MAX_TEXT + 4);
        // A null text stays null with length 0, so the helper can tell it from an empty one.
        const int rc = coreapi::ControlCenter()->VideoCall().VideoCallControl(
            eventType, static_cast<uint32_t>(userId), errorCode, flags, param, userText ? text.c_str() : nullptr,
            static_cast<uint32_t>(text.size()));
        coreapi::ApiLog("Invoke\tVideoCallControl(EventType:%d, UserId:%d, ErrorCode:%d, dwFlags:%d, dwParam:%d, "
                        "UserStr:%s)=%d",
                        static_cast<int>(eventType), userId, static_cast<int>(errorCode), static_cast<int>(flags),
                        static_cast<int>(param), text.c_str(), rc);
        return rc;
    });
}

int32_t DOVC_GetUserFriends(uint32_t* userIds, uint32_t* count)
{
    static const coreapi::EntrySpec spec{"DOVC_GetUserFriends", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // Only count is checked here; userIds goes to the store as given.
        if (count == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        CControlCenter* cc = coreapi::ControlCenter();
        return cc->UserInfo().Store().GetUserFriends(static_cast<int32_t>(cc->GetLocalUserId()), userIds, count);
    });
}

int32_t DOVC_GetUserGroups(uint32_t* groupIds, uint32_t* count)
{
    static const coreapi::EntrySpec spec{"DOVC_GetUserGroups", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        if (count == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        CControlCenter* cc = coreapi::ControlCenter();
        return cc->UserInfo().Store().GetUserGroups(static_cast<int32_t>(cc->GetLocalUserId()), groupIds, count);
    });
}

int32_t DOVC_GetGroupFriends(int32_t groupId, uint32_t* userIds, uint32_t* count)
{
    static const coreapi::EntrySpec spec{"DOVC_GetGroupFriends", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        if (count == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        CControlCenter* cc = coreapi::ControlCenter();
        // The store is keyed by the local user as well as the group, so the result is this user's
        // view of the group.
        return cc->UserInfo().Store().GetGroupFriends(static_cast<int32_t>(cc->GetLocalUserId()), groupId, userIds,
                                                      count);
    });
}

int32_t DOVC_GetFriendStatus(int32_t friendId, uint32_t* status)
{
    static const coreapi::EntrySpec spec{"DOVC_GetFriendStatus", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        if (status == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        CControlCenter* cc = coreapi::ControlCenter();
        const auto local = static_cast<int32_t>(cc->GetLocalUserId());
        // The user's own id is answered with status 1 directly, without looking in the store.
        if (friendId == local) {
            *status = 1;
            return DOVC_ERR_SUCCESS;
        }
        return cc->UserInfo().Store().GetFriendStatus(local, friendId, status);
    });
}

int32_t DOVC_GetUserInfo(int32_t userId, int32_t infoId, char* buffer, int32_t size)
{
    static const coreapi::EntrySpec spec{"DOVC_GetUserInfo", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // A size of zero or less is refused before the cast to size_t below, where -1 would turn
        // into a huge capacity.
        if (buffer == nullptr || size <= 0) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        char field[USER_INFO_FIELD] = {0};
        const int rc = coreapi::ControlCenter()->UserInfo().Store().GetUserInfo(userId, infoId, field, sizeof(field));
        // The value is fetched into a local field first, so the caller's buffer is written only on
        // success and the copy is limited by the caller's own size.
        if (rc == 0) coreapi::CopyTextResult(buffer, static_cast<size_t>(size), field, strnlen(field, sizeof(field)));
        return rc;
    });
}

int32_t DOVC_GetGroupName(int32_t groupId, char* buffer, int32_t size)
{
    static const coreapi::EntrySpec spec{"DOVC_GetGroupName", nullptr, 0, 0};
    return UserInfoEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        if (buffer == nullptr || size <= 0) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        CControlCenter* cc = coreapi::ControlCenter();
        char field[USER_INFO_FIELD] = {0};
        // Looked up under the local user's id together with the group id, and passed through a
        // local field in the same way as DOVC_GetUserInfo.
        const int rc = cc->UserInfo().Store().GetGroupName(static_cast<int32_t>(cc->GetLocalUserId()), groupId, field,
                                                           sizeof(field));
        if (rc == 0) coreapi::CopyTextResult(buffer, static_cast<size_t>(size), field, strnlen(field, sizeof(field)));
        return rc;
    });
}

int32_t DOVC_UserInfoControl(int32_t userId, uint32_t code, uint32_t wParam, uint32_t lParam, const char* text)
{
    if (!coreapi::IsInitialised()) return DOVC_ERR_NOT_INITIALIZED;
    // These three codes need only an initialised platform: they go round the login and mask checks
    // of UserInfoEntry, so each has to make whatever checks it needs itself.
    if (code == CONTROL_USER_NOTE || code == CONTROL_DEBUG_SWITCH || code == CONTROL_USER_FLAGS) {
        static const coreapi::EntrySpec direct{nullptr, nullptr, 0, 0};
        return coreapi::RunEntry(direct, [&]() -> int32_t {
            CControlCenter* cc = coreapi::ControlCenter();
            if (code == CONTROL_DEBUG_SWITCH) return cc->SetDebugSwitch(wParam, lParam);
            if (code == CONTROL_USER_FLAGS) return cc->GetMediaInterface()->SetUserControlFlags(static_cast<uint32_t>(userId), wParam);
            const uint32_t local = cc->GetLocalUserId();
            const auto target = static_cast<uint32_t>(userId);
            // A note needs a login and a single other user as its target; the local user's own id
            // and -1 are both refused with -1.
            if (!cc->IsLoggedIn() || target == local || target == LOCAL_USER) return -1;
            // The note has no data block: wParam and lParam are all it carries.
            cc->SendUserDefine(local, target, SYS_CMD_USERNOTE, wParam, lParam, 0, nullptr);
            return DOVC_ERR_SUCCESS;
        });
    }
    static const coreapi::EntrySpec spec{"DOVC_UserInfoControl", nullptr, 0, 0};
    return UserInfoEntry(spec, [&]() -> int32_t {
        char field[CONTROL_TEXT_FIELD] = {0};
        // At most 1199 bytes are taken, so the zero-filled field keeps its closing NUL. A text of
        // 1300 bytes is cut to 1199 and still sent, unlike a query parameter that is too long,
        // which is refused.
        const size_t n = text ? strnlen(text, sizeof(field) - 1) : 0;
        if (n) std::memcpy(field, text, n);
        return coreapi::ControlCenter()->ProtocolCenter().SendUserInfoControl(
            static_cast<uint32_t>(userId), code, wParam, lParam, static_cast<uint32_t>(n), field, 0, 0);
    });
}

}  // extern "C"
