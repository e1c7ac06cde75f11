// SetSDKOption and its table.
#include "coresdk/core/api/ApiOptions.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/objects/ObjectManager.h"
#include "coresdk/core/room/UDPTraceHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

using coreapi::ApiLog;
using coreapi::OptionCall;
using coreapi::OptionRow;
using coreapi::OptionValue;

namespace {

// The size counts the closing NUL, so a folder has at most 255 characters with its "/".
constexpr size_t FOLDER_FIELD = 256;
// Longest text kept by options 300 and 302; longer ones are cut there, not refused.
constexpr size_t KEPT_TEXT_MAX = 99;
constexpr uint32_t INIT_FLAG_FRAME_CALLBACK = 0x1;
constexpr uint32_t SYS_CMD_REMOTEDEBUG = 1;
constexpr uint32_t SYS_CMD_USER_CHECK = 4;

// Needs a control centre. Rows marked kInit guarantee one; a handler of a kAny row has to test
// c.centre before it calls this.
IControlMediaCenter* Media(const OptionCall& c) { return c.centre->GetMediaInterface(); }

int32_t MediaCore(const OptionCall& c, uint32_t option)
{
    // The media core takes a writable byte pointer, while the call is const, so it gets a local
    // copy. The comma drops its result: the option answers 0 whatever the media core returns.
    int32_t value = c.intValue;
    return Media(c)->MediaCoreOption(option, reinterpret_cast<uint8_t*>(&value), sizeof(value)), 0;
}

// Changes one bit in a single atomic step, so two threads that set different options do not lose
// each other's bit.
void SetBit(uint32_t bit, bool on)
{
    if (on) g_CoreValues.dwOptionFlags.fetch_or(bit);
    else g_CoreValues.dwOptionFlags.fetch_and(~bit);
}

// Stores the value under its own option code, where ReadKeptOption finds it again.
int32_t Keep(const OptionCall& c)
{
    g_CoreValues.SetIntOption(static_cast<uint32_t>(c.code), c.intValue);
    return 0;
}

// The value of a bit option: on when non-zero.
template <uint32_t Bit>
int32_t BitOption(const OptionCall& c)
{
    // In the Raw rows the value may be shorter than four bytes; one non-zero byte is enough to
    // turn the bit on.
    SetBit(Bit, c.intValue != 0);
    return 0;
}

int32_t Nothing(const OptionCall&) { return 0; }
// Options 50 to 52 still pass the initialised test first, so before the start they answer that
// error and not this one.
int32_t Refused(const OptionCall&) { return DOVC_ERR_NOT_PERMITTED; }

int32_t AudioControl(const OptionCall& c)
{
    static const char* const names[] = {"DOVC_SO_AUDIO_VADCTRL", "DOVC_SO_AUDIO_NSCTRL", "DOVC_SO_AUDIO_ECHOCTRL",
                                        "DOVC_SO_AUDIO_AGCCTRL"};
    // Runs parallel to names, both indexed by code - 1: code 2 logs the NSCTRL name and sets media
    // core option 11. The table must send only codes 1 to 4 here.
    static const uint32_t options[] = {23, 11, 13, 15};
    ApiLog("Invoke\tSetSDKOption(%s,%d)", names[c.code - 1], c.intValue);
    return MediaCore(c, options[c.code - 1]);
}

int32_t CaptureMode(const OptionCall& c)
{
    Keep(c);
    Media(c)->SetAudioCaptureMode(c.intValue);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_AUDIO_CAPTUREMODE,%d)", c.intValue);
    // Holds the calling thread for 100 ms after the mode change, so the option does not return at
    // once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

int32_t AudioBitrate(const OptionCall& c)
{
    // ApplyAudioBitrate is given no value, so the new one has to be in the store before the call.
    Keep(c);
    Media(c)->ApplyAudioBitrate();
    return 0;
}

int32_t RecordOption(const OptionCall& c)
{
    // Hands on the raw bytes and length instead of the integer, so that the same handler serves
    // the integer rows and the text rows 12 and 13. The media side's result is dropped.
    return Media(c)->SetRecordOption(static_cast<uint32_t>(c.code), c.value, static_cast<uint32_t>(c.length)), 0;
}

// A folder text into the 256-byte field with its "/": a text that does not
// fit with it is refused.
bool FolderText(const OptionCall& c, std::string& folder)
{
    folder = c.Text();
    // A text of 254 characters without "/" grows to 255 and passes; one of 255 grows to 256 and is
    // refused; one of 255 that already ends in "/" passes unchanged. The caller's string is filled
    // in either case, so it may be used only after true.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder.size() < FOLDER_FIELD;
}

int32_t TransferFolder(const OptionCall& c)
{
    std::string folder;
    if (!FolderText(c, folder)) return DOVC_ERR_BAD_ARGUMENT;
    CreateDirectoryPath(folder.c_str());
    // The creation reports nothing here, so its success is judged by looking for the folder. When
    // it is not there, the kept text is cleared, the transfer manager keeps its old folder and the
    // option still answers 0.
    if (!IsDirectoryExist(folder.c_str())) {
        g_CoreValues.SetTextOption(14, "");
        return 0;
    }
    g_CoreValues.SetTextOption(14, folder);
    // Before the start there is no centre, and the folder is only kept.
    if (c.centre != nullptr)
        if (CBufferTransMgr* mgr = c.centre->TransferManager()) mgr->SetTransFolder(folder.c_str());
    return 0;
}

int32_t PluginFolder(const OptionCall& c)
{
    std::string folder;
    // Unlike the transfer folder this one is not created: it must already exist, and a missing one
    // is an error that leaves the kept text alone.
    if (!FolderText(c, folder) || !IsDirectoryExist(folder.c_str())) return DOVC_ERR_BAD_ARGUMENT;
    g_CoreValues.SetTextOption(20, folder);
    if (c.centre != nullptr)
        Media(c)->MediaCoreOption(28, reinterpret_cast<uint8_t*>(folder.data()), static_cast<uint32_t>(folder.size()));
    return 0;
}

// The media side's own result goes back to the caller. The temporary text lives until the call has
// returned.
int32_t CodecPlugin(const OptionCall& c) { return Media(c)->LoadCodecPlugin(c.Text().c_str()); }

int32_t HwCodec(const OptionCall& c)
{
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_CORESDK_USEHWCODEC=%d)", c.intValue);
    SetBit(0x40, c.intValue != 0);
    return 0;
}

int32_t RemoteDebug(const OptionCall& c)
{
    const uint32_t local = c.centre->GetLocalUserId();
    // The length argument is not a size here but the type sent to the user: a call with length 3
    // sends type 3. That is why row 19 is Raw, since an Int row would refuse every length but 4.
    c.centre->SendUserDefine(local, static_cast<uint32_t>(c.intValue), SYS_CMD_REMOTEDEBUG,
                             static_cast<uint32_t>(c.length), 0, 0, nullptr);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_CORESDK_REMOTEDEBUG, userid:%d, type:%d)", c.intValue, c.length);
    return 0;
}

int32_t DumpStatus(const OptionCall& c)
{
    c.centre->DumpLocalStatus();
    return 0;
}

int32_t SuspendMedia(const OptionCall& c)
{
    // Any non-zero value is brought down to 1.
    c.centre->SuspendRemoteMedia(c.intValue != 0 ? 1 : 0);
    return 0;
}

int32_t ExtInput(const OptionCall& c)
{
    // Kept first, because SetExtVideoInput below carries no value of its own.
    Keep(c);
    if (c.code == 26) {
        ApiLog("Invoke\tSetSDKOption(DOVC_SO_CORESDK_EXTVIDEOINPUT=%d)", c.intValue);
        Media(c)->SetExtVideoInput();
    } else {
        ApiLog("Invoke\tSetSDKOption(DOVC_SO_CORESDK_EXTAUDIOINPUT=%d)", c.intValue);
        Media(c)->SetExtAudioInput(c.intValue != 0);
    }
    return 0;
}

int32_t LocalVideo(const OptionCall& c)
{
    // The code goes along with the value, so one handler serves all the local video rows and the
    // media side tells them apart.
    Media(c)->SetLocalVideoOption(static_cast<uint32_t>(c.code), c.intValue);
    return 0;
}

int32_t P2PPolicy(const OptionCall& c)
{
    // Tested while still signed, so that a negative value cannot pass as a large unsigned policy.
    // Nothing changes on a refusal.
    if (c.intValue < 0 || c.intValue > 3) return DOVC_ERR_BAD_ARGUMENT;
    c.centre->SetP2PPolicy(static_cast<uint32_t>(c.intValue));
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_NETWORK_P2PPOLITIC=%d)", c.intValue);
    return 0;
}

int32_t P2PStart(const OptionCall& c)
{
    // A direct start is allowed only under policy 2, and only to a user in the room. Code 42 goes
    // through the same two tests but starts no channel.
    if (g_CoreValues.dwP2PPolicy.load() != 2) return DOVC_ERR_NOT_PERMITTED;
    const uint32_t user = static_cast<uint32_t>(c.intValue);
    if (!c.centre->IsRoomUser(user)) return DOVC_ERR_UNKNOWN_USER;
    if (c.code == 41) c.centre->StartP2PChannels(user, 1);
    return 0;
}

int32_t TransBitrate(const OptionCall& c)
{
    // Limits from 1 to 9999 are raised to 10000, so 5000 is kept as 10000 and the line below would
    // show 10kbps. Zero is passed on as it is.
    const int32_t value = c.intValue >= 1 && c.intValue <= 9999 ? 10000 : c.intValue;
    g_CoreValues.dwTransBitrate = static_cast<uint32_t>(value);
    g_CoreValues.SetIntOption(46, value);
    CBufferTransMgr* mgr = c.centre->TransferManager();
    // The manager writes the same line when it takes the limit.
    if (mgr != nullptr) mgr->SetRateLimit(static_cast<uint32_t>(value));
    else ApiLog("Invoke\tSetSDKOption(DOVC_SO_NETWORK_TRANSBUFMAXBITRATE=%dkbps)", value / 1000);
    return 0;
}

int32_t AutoReconnect(const OptionCall& c)
{
    SetBit(CORE_OPTION_NO_RECONNECT, c.intValue != 0);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_NETWORK_AUTORECONNECT=%d)", c.intValue);
    return 0;
}

int32_t MtuSize(const OptionCall& c)
{
    Keep(c);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_NETWORK_MTUSIZE=%d)", c.intValue);
    return 0;
}

int32_t BufferTime(const OptionCall& c)
{
    Keep(c);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_STREAM_MAXBUFFERTIME=%d)", c.intValue);
    return 0;
}

int32_t KeepBelow5(const OptionCall& c)
{
    // A value outside 0 to 4 is replaced by 0 without an error: 4 is kept as 4, 5 becomes 0.
    g_CoreValues.SetIntOption(static_cast<uint32_t>(c.code), c.intValue >= 0 && c.intValue < 5 ? c.intValue : 0);
    return 0;
}

int32_t Cng(const OptionCall& c)
{
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_AUDIO_CNGCTRL,%d)", c.intValue);
    return MediaCore(c, 26);
}

int32_t MediaCoreMapped(const OptionCall& c)
{
    // Translates the public code into the media core's own option number. A new row that points
    // here needs its own case, or the option answers 0 and does nothing.
    switch (c.code) {
    case 6: return MediaCore(c, 5);
    case 15: return MediaCore(c, 25);
    case 73: return MediaCore(c, 29);
    case 75: return MediaCore(c, 34);
    case 76: return MediaCore(c, 45);
    case 90: return MediaCore(c, 18);
    case 104: return MediaCore(c, 43);
    default: return 0;
    }
}

int32_t Option8x(const OptionCall& c)
{
    const uint32_t value = static_cast<uint32_t>(c.intValue);
    if (c.code == 80) Media(c)->ApplyOption80(value);
    else if (c.code == 81) Media(c)->ApplyOption81(value);
    else if (c.code == 82) Media(c)->ApplyOption82(value);
    else Media(c)->StartDisplayFormatProbe(value);
    return 0;
}

int32_t Bit800WhenZero(const OptionCall& c)
{
    // The bit has the opposite sense of the value: 0 sets it, anything else clears it.
    SetBit(0x800, c.intValue == 0);
    return 0;
}

int32_t FramePixFmt(const OptionCall& c)
{
    Keep(c);
    // Only -1 switches the flag off; every other value, 0 included, is a format and switches it
    // on.
    if (c.intValue == -1) g_CoreValues.dwInitFlags.fetch_and(~INIT_FLAG_FRAME_CALLBACK);
    else g_CoreValues.dwInitFlags.fetch_or(INIT_FLAG_FRAME_CALLBACK);
    return 0;
}

int32_t Keep95(const OptionCall& c)
{
    g_CoreValues.SetIntOption(95, c.intValue >= 0 && c.intValue < 4 ? c.intValue : 0);
    return MediaCore(c, 30);
}

int32_t Orientation(const OptionCall& c)
{
    Media(c)->SetDeviceOrientation(c.intValue);
    return MediaCore(c, 42);
}

int32_t SelectCapture(const OptionCall& c)
{
    // Row 106 is Raw, so the name may lack a NUL within its length; Text() bounds it and adds one
    // for the media side.
    Media(c)->SelectVideoCapture(c.Text().c_str());
    return 0;
}

int32_t UserCheck(const OptionCall& c)
{
    const uint32_t user = static_cast<uint32_t>(c.intValue);
    // The receiver recomputes the check from its own id.
    const uint32_t check = (user * 2654435761u) ^ 0x5AC3E1F7u;
    c.centre->SendUserDefine(c.centre->GetLocalUserId(), user, SYS_CMD_USER_CHECK, check, 0, 0, nullptr);
    return 0;
}

int32_t DeviceListBit(const OptionCall& c)
{
    // Set before the refresh below, so the device list is rebuilt with the bit already in its new
    // state.
    SetBit(0x200, c.intValue != 0);
    if (c.centre != nullptr) {
        MediaCore(c, 44);
        Media(c)->RefreshDeviceList(2);
    }
    return 0;
}

int32_t AppLog(const OptionCall& c)
{
    // The application's text is an argument and never the format, so percent signs in it are
    // harmless; ApiLog cuts it to the size of its buffer.
    ApiLog("APPLOG\t%s", c.Text().c_str());
    return 0;
}

int32_t LogFileName(const OptionCall& c)
{
    g_DebugInfo.SetLogFileName(c.Text().c_str());
    return 0;
}

int32_t UdpTrace(const OptionCall& c)
{
    // The codes part here: 160 is kept and passed to the trace helper, 161 and 162 are only kept,
    // 163 is only passed on.
    if (c.code != 163) Keep(c);
    if (c.code == 160 || c.code == 163) g_UDPTraceHelper.SetOption(static_cast<uint32_t>(c.code), static_cast<uint32_t>(c.intValue));
    return 0;
}

int32_t ObjectFlags(const OptionCall& c)
{
    // Before the login the local user is not known: no object service for -1.
    if (!c.centre->IsLoggedIn()) return DOVC_ERR_NOT_LOGGED_IN;
    Keep(c);
    // 0xFFFFFFFF is the -1 that stands for the local user, so this is the user's own name.
    const std::string name = c.centre->GetUserName(0xFFFFFFFFu);
    g_ObjectManager.SetLocalUser(c.centre->GetLocalUserId(), name.c_str(), static_cast<uint32_t>(c.intValue));
    ApiLog("Object InitFlags:0x%x", static_cast<unsigned>(c.intValue));
    return 0;
}

int32_t CodecNegotiationOff(const OptionCall& c)
{
    // The value is not looked at: any call turns both bits on, and a value of 0 does not turn them
    // off.
    SetBit(0x10000 | 0x20000, true);
    Media(c)->SetLocalVideoOption(93, 3);
    Media(c)->SetLocalVideoOption(35, 1);
    return 0;
}

int32_t AppGuid(const OptionCall& c)
{
    std::string text = c.Text();
    // The text is empty when its first byte is NUL; the application GUID set before then stays.
    if (text.empty()) return 0;
    // Braces go as a pair of ends, and only from a text that has two ends.
    if (text.find_first_of("{}") != std::string::npos && text.size() >= 2) text = text.substr(1, text.size() - 2);
    if (text.size() > KEPT_TEXT_MAX) text.resize(KEPT_TEXT_MAX);
    const GUID guid = StringToGuid(text.c_str());
    g_CoreValues.SetAppGuid(guid);
    ApiLog("Invoke\tSetSDKOption(DOVC_SO_CLOUD_APPGUID, %s)", GuidToString(guid).c_str());
    return 0;
}

int32_t KeepText99(const OptionCall& c)
{
    std::string text = c.Text();
    // Cut without an error, in contrast to the folder options, which refuse a text that is too
    // long.
    if (text.size() > KEPT_TEXT_MAX) text.resize(KEPT_TEXT_MAX);
    g_CoreValues.SetTextOption(static_cast<uint32_t>(c.code), text);
    return 0;
}

constexpr bool kInit = true;
constexpr bool kAny = false;
constexpr OptionValue I = OptionValue::Int;
constexpr OptionValue T = OptionValue::Text;
constexpr OptionValue R = OptionValue::Raw;

// Columns: first and last code, whether the start is needed, the kind of value, the handler. The
// ranges do not overlap, so a code has one row at most. A handler that uses c.centre without a
// null test must stand in a kInit row, and one that indexes or switches by code must get only the
// codes it knows.
const OptionRow kRows[] = {
    {1, 4, kInit, I, AudioControl},
    {5, 5, kInit, I, CaptureMode},
    {6, 6, kInit, I, MediaCoreMapped},
    {7, 7, kAny, I, Keep},
    {8, 9, kInit, I, AudioBitrate},
    {10, 11, kInit, I, RecordOption},
    {12, 13, kInit, T, RecordOption},
    {14, 14, kAny, T, TransferFolder},
    {15, 15, kInit, I, MediaCoreMapped},
    {16, 16, kInit, T, CodecPlugin},
    {17, 17, kAny, I, BitOption<CORE_OPTION_SYSTEM_BELOW_6>},
    {18, 18, kInit, I, HwCodec},
    {19, 19, kInit, R, RemoteDebug},
    {20, 20, kAny, T, PluginFolder},
    {21, 21, kInit, R, DumpStatus},
    {25, 25, kInit, I, SuspendMedia},
    {26, 27, kInit, I, ExtInput},
    {28, 28, kInit, I, BitOption<0x2>},
    {30, 36, kInit, I, LocalVideo},
    {37, 37, kAny, I, Keep},
    {38, 39, kInit, I, LocalVideo},
    {40, 40, kInit, I, P2PPolicy},
    {41, 42, kInit, I, P2PStart},
    {43, 45, kAny, I, Keep},
    {46, 46, kInit, I, TransBitrate},
    {47, 47, kInit, I, AutoReconnect},
    {48, 48, kInit, I, MtuSize},
    {50, 52, kInit, R, Refused},
    {60, 60, kInit, I, BufferTime},
    {61, 61, kInit, I, Nothing},
    {70, 70, kInit, I, KeepBelow5},
    {71, 71, kInit, I, Cng},
    {73, 73, kInit, I, MediaCoreMapped},
    {74, 74, kInit, I, KeepBelow5},
    {75, 76, kInit, I, MediaCoreMapped},
    {80, 83, kInit, I, Option8x},
    {84, 84, kInit, I, BitOption<0x20>},
    {85, 85, kInit, I, Bit800WhenZero},
    {86, 86, kInit, I, Keep},
    {87, 87, kInit, I, FramePixFmt},
    {90, 90, kInit, I, MediaCoreMapped},
    {91, 91, kInit, I, LocalVideo},
    {92, 92, kInit, I, Keep},
    {93, 93, kInit, I, LocalVideo},
    {95, 95, kInit, I, Keep95},
    {96, 96, kAny, R, BitOption<0x8>},
    {97, 98, kInit, I, LocalVideo},
    {99, 99, kInit, I, Orientation},
    {100, 100, kInit, I, LocalVideo},
    {103, 103, kInit, I, LocalVideo},
    {104, 104, kInit, I, MediaCoreMapped},
    {105, 105, kAny, R, BitOption<0x2000>},
    {106, 106, kInit, R, SelectCapture},
    {107, 107, kInit, I, LocalVideo},
    {110, 110, kInit, I, UserCheck},
    {130, 130, kInit, I, BitOption<0x80>},
    {131, 131, kInit, I, DeviceListBit},
    {132, 132, kInit, I, BitOption<0x400>},
    {134, 134, kInit, I, BitOption<CORE_OPTION_LOG_UPLOAD>},
    {135, 135, kAny, R, AppLog},
    {136, 136, kAny, R, LogFileName},
    {140, 145, kInit, I, RecordOption},
    {160, 163, kInit, I, UdpTrace},
    {200, 200, kInit, I, ObjectFlags},
    {210, 211, kAny, R, Keep},
    {212, 212, kAny, R, BitOption<0x10000>},
    {213, 213, kAny, R, Keep},
    {217, 217, kInit, R, CodecNegotiationOff},
    {300, 300, kAny, R, AppGuid},
    {301, 301, kInit, I, Keep},
    {302, 302, kAny, R, KeepText99},
};

}  // namespace

namespace coreapi {

std::string OptionCall::Text() const
{
    // Ends at the first NUL or at length, whichever comes first, so no byte beyond the caller's
    // length is read.
    return std::string(value, strnlen(value, static_cast<size_t>(length)));
}

const OptionRow* FindOptionRow(int32_t code)
{
    // A plain search from the top. The returned pointer leads into the constant table and stays
    // valid for the whole run.
    for (const OptionRow& row : kRows)
        if (code >= row.first && code <= row.last) return &row;
    return nullptr;
}

// Reads the store the handlers write, so it shows the value after their corrections: option 46 set
// to 5000 reads back as 10000.
std::optional<int32_t> ReadKeptOption(int32_t code) { return g_CoreValues.GetIntOption(static_cast<uint32_t>(code)); }

std::optional<std::string> ReadKeptText(int32_t code) { return g_CoreValues.GetTextOption(static_cast<uint32_t>(code)); }

}  // namespace coreapi

// Tests the arguments in a fixed order, buffer, code, start, then the shape of the value, and
// hands a filled OptionCall to the row's handler. It does not go through RunEntry, so it writes no
// trace lines and needs no function mask.
extern "C" int32_t SetSDKOption(int32_t code, const char* value, int32_t length)
{
    if (value == nullptr || length < 1) return DOVC_ERR_BAD_ARGUMENT;
    const OptionRow* row = coreapi::FindOptionRow(code);
    // An unknown code such as 22 is accepted and ignored, even before the start.
    if (row == nullptr) return DOVC_ERR_SUCCESS;
    // Read once, so the test below and the handler work with the same pointer. It may be null for
    // a kAny row.
    CControlCenter* centre = coreapi::ControlCenter();
    if (row->needsInit && (!coreapi::IsInitialised() || centre == nullptr)) return DOVC_ERR_NOT_INITIALIZED;
    if (row->kind == OptionValue::Int && length != 4) return DOVC_ERR_BAD_ARGUMENT;
    // A Text value must have no NUL within its length: "abc" passes with length 3 and is refused
    // with 4.
    if (row->kind == OptionValue::Text && strnlen(value, static_cast<size_t>(length)) != static_cast<size_t>(length))
        return DOVC_ERR_BAD_ARGUMENT;
    OptionCall call{code, value, length, 0, centre};
    // At most four bytes are copied into an integer that starts at 0, so a shorter Raw value
    // leaves the remaining bytes zero. For a text the integer merely holds its first bytes and
    // means nothing.
    std::memcpy(&call.intValue, value, std::min<size_t>(static_cast<size_t>(length), sizeof(call.intValue)));
    try {
        return row->handler(call);
    } catch (...) {
        // No exception may cross the C interface; one thrown by a handler ends here, and the
        // caller is told success.
        return DOVC_ERR_SUCCESS;
    }
}
