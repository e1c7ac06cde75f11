// Chat mode, private chat and text message entries.
#include <cstring>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"

namespace {

// Each entry wraps its work in a lambda and hands it to RunEntry together with a static
// description of the entry; the lambda's result is the entry's code. The work itself is done by
// the control centre. User ids are signed at this interface and unsigned behind it. The private
// chat request and the text message also name a server function bit in their description.
constexpr int32_t PRIVATE_REFUSED = 402;
// The text field of a message: at most 1199 bytes go out.
constexpr size_t TEXT_FIELD = 1200;
// Marks a text sent through this interface.
constexpr uint32_t TEXT_FLAG_API = 0x4;

}  // namespace

extern "C" {

int32_t DOVC_ChangeChatMode(uint32_t mode)
{
    static const coreapi::EntrySpec spec{"DOVC_ChangeChatMode", nullptr, 0, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        // The low byte alone counts, so 0x101 acts as mode 1. The entry reports success for any
        // value.
        coreapi::ControlCenter()->ChangeChatMode(mode & 0xFF);
        return DOVC_ERR_SUCCESS;
    });
}

int32_t DOVC_GetUserChatMode(int32_t userId, int32_t* mode)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        if (mode == nullptr) return DOVC_ERR_BAD_ARGUMENT;
        *mode = static_cast<int32_t>(coreapi::ControlCenter()->GetChatMode(static_cast<uint32_t>(userId)));
        return DOVC_ERR_SUCCESS;
    });
}

int32_t DOVC_PrivateChatRequest(int32_t userId)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, SVRFUNC_PRIVATECHAT, 0};
    return coreapi::RunEntry(
        spec, [&]() -> int32_t { return coreapi::ControlCenter()->PrivateChatRequest(static_cast<uint32_t>(userId)); });
}

int32_t DOVC_PrivateChatEcho(int32_t userId, int32_t requestId, int32_t accept)
{
    // Turns yes or no into an error code: any non-zero accept becomes 0, and 0 becomes 402.
    return DOVC_PrivateChatEchoEx(userId, requestId, accept ? 0 : PRIVATE_REFUSED);
}

int32_t DOVC_PrivateChatEchoEx(int32_t userId, int32_t requestId, int32_t errorCode)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, 0};
    return coreapi::RunEntry(spec, [&]() -> int32_t {
        return coreapi::ControlCenter()->PrivateChatEcho(static_cast<uint32_t>(userId), static_cast<uint32_t>(requestId),
                                                         static_cast<uint32_t>(errorCode));
    });
}

int32_t DOVC_PrivateChatExit(int32_t userId)
{
    static const coreapi::EntrySpec spec{nullptr, nullptr, 0, 0};
    return coreapi::RunEntry(
        spec, [&]() -> int32_t { return coreapi::ControlCenter()->PrivateChatExit(static_cast<uint32_t>(userId)); });
}

int32_t DOVC_SendTextMessage(int32_t userId, int32_t secret, const char* text, uint32_t /*length*/)
{
    static const coreapi::EntrySpec spec{"DOVC_SendTextMessage", nullptr, SVRFUNC_TEXTMSG, 0};
    return coreapi::RunEntry(spec, [&](coreapi::EntryCall& call) -> int32_t {
        // The text is NUL-ended; the caller's length is not used.
        if (text == nullptr) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        // Reads at most 1199 bytes, so a longer text is cut and not refused.
        const size_t measured = strnlen(text, TEXT_FIELD - 1);
        // Whole characters only: half a character makes the receiver drop it.
        const size_t n = Gb18030CutLength(text, measured, TEXT_FIELD - 1);
        // Zero means an empty text or one without a whole character to send.
        if (n == 0) return call.Early(DOVC_ERR_BAD_ARGUMENT);
        // Zero-filled and one byte longer than the longest text, so a NUL follows the copied bytes
        // even at 1199.
        char field[TEXT_FIELD] = {0};
        std::memcpy(field, text, n);
        // The flag is added to the caller's value: secret 1 goes out as 5.
        return coreapi::ControlCenter()->SendTextMessage(static_cast<uint32_t>(userId),
                                                         static_cast<uint32_t>(secret) | TEXT_FLAG_API, field,
                                                         static_cast<uint32_t>(n));
    });
}

}  // extern "C"
