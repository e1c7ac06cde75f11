// Set-up and take-down entries: version, log switch, server password, the
// platform's start and its release.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "coresdk/core/api/ApiEntry.h"
#include "coresdk/core/api/ApiState.h"
#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/CoreHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/core/runtime/SocketHelper.h"
#include "coresdk/core/transfer/BufferTransMgr.h"

namespace {

// Brings the process-wide platform up and down and serves the few calls that need no control
// centre. InitSDK builds a centre, lets the media centre and hook stored here change it, starts
// it, applies the saved settings and only then publishes it in g_ApiState for the other entries.
// DOVC_Release goes the opposite way: it withdraws the centre first and then takes down the
// helpers and values around it. The stored media centre and hook are read only while InitSDK
// builds a centre, so they must be set before that.
constexpr uint32_t SDK_MAIN_VERSION = 6;
constexpr uint32_t SDK_SUB_VERSION = 1;
constexpr const char* SDK_BUILD_DATE = "Jun  2 2016";
constexpr const char* SDK_BUILD_TIME = "14:38:57";
constexpr const char* SDK_MODULE_NAME = "libderodudcore.so";
constexpr uint32_t INIT_FLAGS_DEFAULT = 0x3FA;
constexpr uint32_t INIT_FLAG_QUEUE_FRAMES = 0x800;
constexpr uint32_t INIT_FLAG_OPTION_SWAP = 0x4000;
constexpr uint32_t OPTION_BIT_CLEARED_BY_SWAP = 0x2;
constexpr uint32_t OPTION_BIT_SET_BY_SWAP = 0x10;
constexpr int32_t OPTION_TRANS_FOLDER = 14;

// Borrowed, not owned: nothing here deletes it, so whoever sets it must keep it alive while a
// centre uses it. It and the hook below survive a release and apply to the next InitSDK too, until
// they are replaced.
IControlMediaCenter* g_pMediaForInit = nullptr;
std::function<void(CControlCenter&)> g_InitHook;

std::string BuildText()
{
    char text[64];
    std::snprintf(text, sizeof(text), "%s %s", SDK_BUILD_DATE, SDK_BUILD_TIME);
    return text;
}

// "User Settings:..." device texts begin with their 1-based number.
int32_t PresetIndex(const char* text) { return CLocalConfig::SelectedDevice(text) - 1; }

// Carries the saved device choices into g_CoreValues as zero-based indexes: a text numbered 3
// gives 2. An empty text leaves the present value alone, and so does an audio capture text
// containing the in-card name. The capture mode has no such test and is set each time.
void ApplyDevicePresets(CControlCenter& centre)
{
    if (g_LocalConfig.szVideoCapture[0] != '\0')
        g_CoreValues.nVideoCaptureDevice = PresetIndex(g_LocalConfig.szVideoCapture);
    if (g_LocalConfig.szAudioCapture[0] != '\0' &&
        std::strstr(g_LocalConfig.szAudioCapture, "InCard Audio Capture") == nullptr)
        g_CoreValues.nAudioCaptureDevice = PresetIndex(g_LocalConfig.szAudioCapture);
    if (g_LocalConfig.szAudioPlayback[0] != '\0')
        g_CoreValues.nAudioPlaybackDevice = PresetIndex(g_LocalConfig.szAudioPlayback);
    centre.GetMediaInterface()->SetAudioCaptureMode(g_LocalConfig.nAudioCapMode);
}

void OpenCoreLog()
{
    char module[1024] = {0};
    GetModuleFileName(nullptr, module, sizeof(module));
    std::string path(module);
    const size_t slash = path.rfind('/');
    // Keeps the slash, so "/opt/app/demo" yields "/opt/app/" before the log's name is added. A
    // path without a slash leaves the bare name, which means the working directory. The path must
    // be set before the first lines are logged below.
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    path += CORE_LOG_FILE_NAME;
    g_DebugInfo.SetLogFilePath(path.c_str(), 1);
    coreapi::ApiLog("---------------------------DerOdud Platform Core SDK Client Log---------------------------");
    coreapi::ApiLog("Load %s success!(V%d.%d Build Time:%s)", SDK_MODULE_NAME, static_cast<int>(SDK_MAIN_VERSION),
                    static_cast<int>(SDK_SUB_VERSION), BuildText().c_str());
}

}  // namespace

namespace coreapi {

void SetMediaCenterForInit(IControlMediaCenter* media) { g_pMediaForInit = media; }
IControlMediaCenter* MediaCenterForInit() { return g_pMediaForInit; }
void SetInitHook(std::function<void(CControlCenter&)> hook) { g_InitHook = std::move(hook); }

}  // namespace coreapi

using coreapi::g_ApiState;

// Each output is optional, and no control centre is needed, so this can be called before InitSDK.
extern "C" int32_t GetSDKVersion(uint32_t* mainVersion, uint32_t* subVersion, char* buildTime, uint32_t size)
{
    if (mainVersion != nullptr) *mainVersion = SDK_MAIN_VERSION;
    if (subVersion != nullptr) *subVersion = SDK_SUB_VERSION;
    if (buildTime != nullptr && size != 0) coreapi::CopyTextResult(buildTime, size, BuildText().c_str());
    return DOVC_ERR_SUCCESS;
}

// Takes effect at once and is also remembered, because InitSDK sets the log state again from
// bLogSwitch.
extern "C" int32_t ActiveCallLog(int32_t on)
{
    g_DebugInfo.SetEnabled(on != 0);
    g_ApiState.bLogSwitch = on != 0;
    return DOVC_ERR_SUCCESS;
}

extern "C" int32_t SetServerAuthPass(const char* text)
{
    // Null or empty text keeps the password given earlier. A longer one is cut to its first 99
    // characters.
    if (text != nullptr && text[0] != '\0') g_CoreValues.SetServerAuthPass(std::string(text, strnlen(text, 99)));
    return DOVC_ERR_SUCCESS;
}

// While the platform is already up, the whole start is skipped: new flags are ignored and the call
// answers success.
extern "C" int32_t InitSDK(void* window, uint32_t flags)
{
    if (!g_ApiState.bInitialised.load()) {
        InitIPv6AddrMap();
        // Only the character classes follow the environment: every other
        // category stays "C", so numbers keep their decimal point.
        std::setlocale(LC_CTYPE, "");
        // Owns the centre until it is published, so each failing return below destroys it.
        // Exceptions are turned into -1 because they must not cross the C interface, and the
        // address map opened above is released again on those paths.
        std::unique_ptr<CControlCenter> centre;
        try {
            centre = std::make_unique<CControlCenter>();
        } catch (...) {
            ReleaseIPv6AddrMap();
            return -1;
        }
        // Both must come before Init, which starts the centre with whatever media centre and
        // settings it then has.
        if (g_pMediaForInit != nullptr) centre->SetMediaCenter(g_pMediaForInit);
        if (g_InitHook) g_InitHook(*centre);
        // Zero means the default set, and the frame queue bit is added either way: 0 becomes
        // 0xBFA, 0x4000 becomes 0x4800.
        g_CoreValues.dwInitFlags = flags == 0 ? (INIT_FLAGS_DEFAULT | INIT_FLAG_QUEUE_FRAMES) : (flags | INIT_FLAG_QUEUE_FRAMES);
        g_DebugInfo.SetEnabled(g_ApiState.bLogSwitch.load());
        g_DebugInfo.SetKeepPending(true);
        if (g_DebugInfo.IsEnabled()) OpenCoreLog();
        g_LocalConfig.Load();
        int started = -1;
        try {
            started = centre->Init(window);
        } catch (...) {
            started = -1;
        }
        if (started != 0) {
            // A control centre that cannot start is taken down again whole.
            coreapi::ApiLog("Invoke\tInitSDK failed(%d)", started);
            // Releasing a half-started centre may throw too; that is swallowed so the rest of the
            // clean-up still runs.
            try {
                centre->Release();
            } catch (...) {
            }
            centre.reset();
            g_DerOdudCallbackHelper.Release();
            ReleaseIPv6AddrMap();
            g_CoreValues.dwInitFlags = 0;
            return -1;
        }
        // An empty folder option leaves the manager's own folder in place.
        if (CBufferTransMgr* mgr = centre->TransferManager()) {
            const std::string folder = g_CoreValues.GetTextOption(OPTION_TRANS_FOLDER).value_or("");
            if (!folder.empty()) mgr->SetTransFolder(folder.c_str());
        }
        ApplyDevicePresets(*centre);
        const uint32_t initFlags = g_CoreValues.dwInitFlags.load();
        if (initFlags & INIT_FLAG_OPTION_SWAP) {
            // Clears one option bit and sets another, leaving the rest: options 0x3 become 0x11.
            g_CoreValues.dwOptionFlags.fetch_and(~OPTION_BIT_CLEARED_BY_SWAP);
            g_CoreValues.dwOptionFlags.fetch_or(OPTION_BIT_SET_BY_SWAP);
        }
        if (initFlags & INIT_FLAG_LONG_DELAY) coreapi::ApiLog("Enable network large delay mode.");
        logSystemInfo();
        // Ownership passes to g_ApiState, and DOVC_Release deletes the centre later. The pointer
        // is stored before the flag, so an entry that sees the flag set also finds the centre.
        g_ApiState.pControlCenter = centre.release();
        g_ApiState.bInitialised = true;
    }
    g_ApiState.bReleased = false;
    return DOVC_ERR_SUCCESS;
}

extern "C" int32_t DOVC_Release(void)
{
    if (!g_ApiState.bInitialised.load()) return DOVC_ERR_NOT_INITIALIZED;
    // Asked once and kept, so the opening and closing lines stay paired although the settings are
    // reset in between.
    const bool trace = coreapi::ApiTraceOn();
    if (trace) coreapi::ApiLog("%s---->", "DOVC_Release");
    // Taken out first and the flag cleared whatever happens below: no entry
    // reaches a half-released control centre.
    CControlCenter* centre = g_ApiState.pControlCenter.exchange(nullptr);
    g_ApiState.bInitialised = false;
    try {
        if (centre != nullptr) {
            // Deletes the centre at the end of the block even when its Release throws.
            std::unique_ptr<CControlCenter> owned(centre);
            owned->Release();
        }
        g_DerOdudCallbackHelper.Release();
        g_DebugInfo.Release();
        ReleaseIPv6AddrMap();
        g_ApiState.bReleased = true;
        g_ApiState.bLogSwitch = true;
        // Must precede the mask below: zeroing afterwards would wipe it, and a zero mask would
        // refuse the entries that need a function bit.
        g_CoreValues.ZeroFill();
        // The next server tells its own mask.
        g_CoreValues.dwFunctionMask = 0xFFFFFFFFu;
        // Part of the same try block, so an exception in an earlier step skips the saving.
        g_LocalConfig.Save();
    } catch (...) {
    }
    if (trace) coreapi::ApiLog("<----%s", "DOVC_Release");
    // Detached last, so that the closing line can still reach the sink.
    g_DebugInfo.SetLogSink(nullptr, nullptr);
    return DOVC_ERR_SUCCESS;
}
