// Transparent buffers, buffer and file transfer tasks and SDK filter data.
#include <cstring>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/protocol/ProtocolBase.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {

// Sends raw buffers, filter data and files, and follows the transfers that run as tasks. Plain
// buffers and filter data go straight to the protocol centre and leave nothing to track.
// DOVC_TransBufferEx and TransFile go through the buffer transfer manager, which gives out the
// task id that the query and cancel entries take. The work in each entry tests the login before it
// looks at its arguments.
constexpr uint32_t EVERYBODY = 0xFFFFFFFFu;
// Data below this goes on the user route in one packet, the rest as
// fragments over the server link.
constexpr uint32_t USER_ROUTE_LIMIT = 1200;
// The most a buffer packet's 16-bit length can carry (its payload adds 10).
constexpr uint32_t TRANS_BUFFER_MAX = 65520;
// The limit itself is allowed: 1200 bytes pass and 1201 are refused.
constexpr uint32_t FILTER_DATA_MAX = 1200;
// Counts the closing NUL, so the longest path is 255 characters.
constexpr uint32_t PATH_FIELD = 256;
// The server takes transfers addressed to itself (user 0).
constexpr uint32_t SERVER_FLAG_TRANS_TO_SERVER = 0x1000;

// Governs the lines that show the first and last byte of a buffer, and the cancel line; TransFile
// logs without asking it.
bool TransBufferLog() { return g_LocalConfig.bOutputTransBuffer != 0; }

// Only user 0 can be refused here, and only when the server has not announced that it takes
// transfers. Other ids pass, whether or not such a user exists.
bool ServerRefusesTarget(CControlCenter* cc, int32_t userId)
{
    return userId == 0 && (cc->GetServerFlags() & SERVER_FLAG_TRANS_TO_SERVER) == 0;
}

}  // namespace

extern "C" {

int32_t DOVC_TransBuffer(int32_t userId, const uint8_t* buffer, uint32_t length)
{
    static const coreapi::EntrySpec spec{"DOVC_TransBuffer", nullptr, SVRFUNC_TRANSBUFFER, 0};
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return call.Early(DOVC_ERR_NOT_LOGGED_IN);
        const auto target = static_cast<uint32_t>(userId);
        // Sending to everybody means everybody in the room, so it needs one; a single target does
        // not.
        if (target == EVERYBODY && !cc->IsInRoom()) return call.Early(DOVC_ERR_NOT_IN_ROOM);
        // A zero length with a buffer: a NUL-ended text, sent without its NUL.
        if (buffer != nullptr && length == 0)
            length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(buffer), TRANS_BUFFER_MAX + 1));
        // An empty text has counted as 0 and ends here. The count above stops at 65521, one past
        // the limit, so an overlong text is refused here instead of being cut. At the limit, 65520
        // + 10 = 65530 still fits a 16-bit length.
        if (buffer == nullptr || length == 0 || length > TRANS_BUFFER_MAX) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        uint8_t* pack = nullptr;
        uint32_t packLen = 0;
        // On success the packet belongs to this function and must go back through ReleasePackBuf
        // once it is sent, whether or not the sending worked.
        if (!CProtocolBase::BuildTransBuffer(cc->GetLocalUserId(), target, buffer, length, &pack, &packLen))
            return call.Early(-1);
        CProtocolCenter& protocol = cc->ProtocolCenter();
        // The choice follows the data length, not the packet length: 1199 bytes go on the user
        // route, 1200 as fragments. The two calls report success differently, a positive number
        // against zero, so each has its own comparison.
        const bool sent = length < USER_ROUTE_LIMIT ? protocol.SendDataTCP(pack, packLen, target) > 0
                                                    : protocol.SendFragmentPack(pack, packLen, 0, 0) == 0;
        CProtocolBase::ReleasePackBuf(pack);
        if (TransBufferLog())
            coreapi::ApiLog("Invoke\tTransBuffer(dwUserid=%d, buf[0]=0x%x, buf[%d]=0x%x, len=%d)", userId, buffer[0],
                            static_cast<int>(length - 1), buffer[length - 1], static_cast<int>(length));
        return sent ? DOVC_ERR_SUCCESS : -1;
    });
}

// Hands the buffer to the manager as a task and returns the manager's code unchanged. A length of
// 0 is not measured as text here, unlike in DOVC_TransBuffer, but passed on as it is.
int32_t DOVC_TransBufferEx(int32_t userId, const uint8_t* buffer, uint32_t length, uint32_t wParam, uint32_t lParam,
                           uint32_t /*flags*/, uint32_t* taskId)
{
    static const coreapi::EntrySpec spec{"DOVC_TransBufferEx", nullptr, SVRFUNC_TRANSBUFFER, 0};
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return call.Early(DOVC_ERR_NOT_LOGGED_IN);
        if (buffer == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        if (ServerRefusesTarget(cc, userId)) return call.Early(DOVC_ERR_NOT_PERMITTED);
        CBufferTransMgr* mgr = cc->TransferManager();
        if (mgr == nullptr) return -1;
        uint32_t task = 0;
        const int rc = mgr->TransBufferEx(static_cast<uint32_t>(userId), buffer, length, wParam, lParam, &task);
        // The caller's task id is written only on success; after a failure it keeps its old value.
        if (rc == 0 && taskId != nullptr) *taskId = task;
        // The length test protects the last-byte read: with 0, length - 1 would wrap to
        // 4294967295.
        if (TransBufferLog() && length > 0)
            coreapi::ApiLog("Invoke\tTransBufferEx(dwUserid=%d, buf[0]=0x%x, buf[%d]=0x%x, len=%d, rc=%d, dwTaskId:%d)",
                            userId, buffer[0], static_cast<int>(length - 1), buffer[length - 1],
                            static_cast<int>(length), rc, static_cast<int>(task));
        return rc;
    });
}

// Has no trace name, so it leaves no entry lines, only its own log line once the manager has
// answered. A missing login is reported as an unknown user here, not with the code the buffer
// entries use.
int32_t TransFile(int32_t userId, const char* path, uint32_t wParam, uint32_t lParam, uint32_t flags,
                  uint32_t* taskId)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, SVRFUNC_TRANSFILE, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return DOVC_ERR_UNKNOWN_USER;
        if (ServerRefusesTarget(cc, userId)) return DOVC_ERR_NOT_PERMITTED;
        // A path that does not fit the field whole would name another file.
        if (path == nullptr || strnlen(path, PATH_FIELD) >= PATH_FIELD) return DOVC_ERR_BAD_ARGUMENT;
        // Zero-filled first, because the copy leaves out the NUL; with at most 255 characters
        // copied, the last byte stays zero.
        char field[PATH_FIELD] = {0};
        std::memcpy(field, path, strnlen(path, PATH_FIELD));
        CBufferTransMgr* mgr = cc->TransferManager();
        if (mgr == nullptr) return -1;
        uint32_t task = 0;
        const int rc = mgr->TransFile(static_cast<uint32_t>(userId), field, wParam, lParam, flags, &task);
        if (rc == 0 && taskId != nullptr) *taskId = task;
        coreapi::ApiLog("Invoke\tTransFile(dwUserid=%d, dwTaskId:%d, PathName:%s)=%d", userId, static_cast<int>(task),
                        field, rc);
        return rc;
    });
}

int32_t DOVC_QueryTransTaskInfo(int32_t userId, int32_t taskId, int32_t infoId, char* buffer, int32_t size)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return DOVC_ERR_UNKNOWN_USER;
        // Must come before the cast, which would turn -1 into 4294967295 and let the manager
        // believe in a huge buffer.
        if (size < 0) return DOVC_ERR_BAD_ARGUMENT;
        CBufferTransMgr* mgr = cc->TransferManager();
        if (mgr == nullptr) return -1;
        return mgr->QueryTransTaskInfo(static_cast<uint32_t>(userId), static_cast<uint32_t>(taskId),
                                       static_cast<uint32_t>(infoId), buffer, static_cast<uint32_t>(size));
    });
}

// The id is the one DOVC_TransBufferEx or TransFile handed out. The cancel line is logged before
// the manager is asked, so it shows the request and not its outcome.
int32_t CancelTransTask(int32_t userId, int32_t taskId)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return DOVC_ERR_UNKNOWN_USER;
        CBufferTransMgr* mgr = cc->TransferManager();
        if (mgr == nullptr) return -1;
        if (TransBufferLog()) coreapi::ApiLog("Invoke\tCancelTransTask(dwUserid=%d, dwTaskId:%d)", userId, taskId);
        return mgr->CancelTransTask(static_cast<uint32_t>(userId), static_cast<uint32_t>(taskId));
    });
}

int32_t SendSDKFilterData(const uint8_t* buffer, uint32_t length)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, SVRFUNC_TRANSBUFFER, -1};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        CControlCenter* cc = coreapi::ControlCenter();
        if (!cc->IsLoggedIn()) return DOVC_ERR_NOT_LOGGED_IN;
        // Length is judged before the pointer, so a null buffer with length 2000 answers not
        // permitted rather than bad argument. Once both tests are passed, the first and last byte
        // exist for the log line below.
        if (length > FILTER_DATA_MAX) return DOVC_ERR_NOT_PERMITTED;
        if (buffer == nullptr || length == 0) return DOVC_ERR_BAD_ARGUMENT;
        // No result is taken from the sending, so success means the data was handed to the
        // protocol centre, not that it arrived.
        cc->ProtocolCenter().SendSDKFilterData(buffer, length);
        if (TransBufferLog())
            coreapi::ApiLog("SendSDKFilterData(buf[0]=0x%x, buf[%d]=0x%x, len=%d)", buffer[0],
                            static_cast<int>(length - 1), buffer[length - 1], static_cast<int>(length));
        return DOVC_ERR_SUCCESS;
    });
}

}  // extern "C"
