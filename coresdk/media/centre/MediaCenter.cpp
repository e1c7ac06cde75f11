// The media centre's object: construction, start (the three media modules,
// the capture device slots, the default media information), the module
// callbacks, the media items and release.
#include "coresdk/media/centre/MediaCenter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/control/StreamBufferAdapter.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/RemoteUserStream.h"

namespace {

constexpr uint32_t kModuleLowVersion = 4;
constexpr uint32_t kOptionSystemBelow6 = 17;     // media util flag bit 1
constexpr uint32_t kOptionPluginFolder = 20;     // also the media core's folder (option 28)
constexpr uint32_t kOptionCoreValue30 = 95;      // media core option 30
constexpr uint32_t kOptionCoreValue44 = 131;     // media core option 44
constexpr uint32_t kOptionVideoCodecMask = 210;
constexpr uint32_t kOptionAudioCodecMask = 211;
constexpr uint32_t kDefaultVideoCodecMask = 5;          // H.264 and VP8
constexpr uint32_t kDefaultAudioCodecMask = 0x1220000;  // AMR-WB, CELT and G.729

// An unset option reads as 0, the same as one set to 0. Where the difference matters, as in
// FillDefaultMediaInfo, GetIntOption is asked directly.
int32_t IntOption(uint32_t code) { return g_CoreValues.GetIntOption(code).value_or(0); }

std::string ModuleFolder()
{
    char folder[1024] = {0};
    GetModuleFileName(nullptr, folder, sizeof(folder));
    return folder;
}

// The media core's device entries in the form the stream objects take.
int32_t CoreOpenDevice(uint32_t kind, void* param, uint32_t length, uint32_t reserved)
{
    // The cast is unchecked: whoever calls through the table must pass a DOMC_DEVICE_PARAM.
    return DOMC_OpenDevice(kind, static_cast<DOMC_DEVICE_PARAM*>(param), length, reserved);
}

// The media show's channel entries likewise.
int32_t ShowOpenChannel(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, int32_t userId,
                        uint32_t* channelId)
{
    return DOMS_OpenChannel(width, height, pixelFormat, value, userId, channelId);
}

// A remote user's stream as the protocol centre's handlers reach it.
class CRemoteStreamHandle : public IRemoteUserStream {
public:
    // The handle's own reference keeps the stream object alive after the user's item has dropped
    // it. By then ReleaseItemResources has already called Release on the stream.
    explicit CRemoteStreamHandle(sp<CRemoteUserStream> stream) : m_Stream(std::move(stream)) {}
    void SetVideoFormat(uint32_t codec, uint32_t width, uint32_t height, uint32_t quality,
                        uint32_t frameRate) override
    {
        m_Stream->SetVideoFormat(codec, width, height, quality, frameRate);
    }
    void CloseVideo() override { m_Stream->CloseVideo(); }

private:
    sp<CRemoteUserStream> m_Stream;
};

// The media modules are process-wide: the first centre to start loads them
// and the last to stop releases them. Their callbacks reach the oldest
// running centre; a stopping centre hands them on under the exclusive lock,
// which waits for a callback still running.
std::mutex g_ModuleMutex;
// Kept in start order: Init appends and Release erases, so the front is the oldest. An empty list
// tells Init to load the modules and Release to let them go.
std::vector<CMediaCenter*> g_RunningCentres;  // under g_ModuleMutex
std::shared_mutex g_CallbackLock;
// Where both locks are needed, g_ModuleMutex is taken first and g_CallbackLock second; the
// callbacks take just the latter, shared.
CMediaCenter* g_CallbackCentre = nullptr;  // under g_CallbackLock

}  // namespace

// Released items wait here for reuse; an item goes back only when its last
// holder lets go.
struct CMediaCenter::ItemPool {
    CMemoryPool<USER_MEIDA_ITEM> pool;
};

// ---- the media item ----------------------------------------------------------

CMediaCenter::USER_MEIDA_ITEM::USER_MEIDA_ITEM() { Reset(); }

CMediaCenter::USER_MEIDA_ITEM::~USER_MEIDA_ITEM()
{
    // Covers an item deleted with a recorder still attached. ReleaseItemResources normally moves
    // the recorder out before this point.
    if (pRecorder) {
        pRecorder->Stop();
        pRecorder->ClearItems();
    }
}

// Brings a new or recycled item to the same blank state. Codec, channel, resampler and playback
// handles are simply overwritten with -1, not closed, so an item that has been in use must go
// through ReleaseItemResources first or its handles are lost.
void CMediaCenter::USER_MEIDA_ITEM::Reset()
{
    bRemoved = false;
    AudioFormat = WAVEFORMATEX{};
    dwAudioMode = 0;
    dwAudioCodecId = 0;
    iAudioCodecHandle = -1;
    iPlaybackStream = -1;
    iPlaybackResampler = -1;
    iVideoInputPixFmt = -1;
    iCodecPixFmt = 100;
    VideoHeader = BITMAPINFOHEADER{};
    VideoHeader.biSize = sizeof(BITMAPINFOHEADER);
    dwVideoCodecId = 0;
    iVideoCodecHandle = -1;
    iDisplayChannel = -1;
    iShowLeft = iShowTop = iShowRight = iShowBottom = 0;
    hShowView = nullptr;
    dwLastFrameFlags = 0;
    dwUserControl = 0;
    bSnapShotPending = false;
    SnapShot = RECORD_INFO_BLOCK{};
    dwSpeechLevel = 0;
    dwLevelTick = 0;
    pAudioRing.reset();
    if (pRecorder) {
        pRecorder->Stop();
        pRecorder->ClearItems();
        pRecorder.reset();
    }
    bKeyFrameSeen = false;
    bDecoded = false;
    dwFirstPacketTick = 0;
    dwFramesPerSecond = 0;
    dwFrameCounter = 0;
    dwLastMillisecond = 0;
    // clear alone keeps the capacity; shrink_to_fit asks for the memory back, so that an item
    // waiting in the pool does not hold on to frame-sized buffers.
    VideoFilterBuf.clear();
    VideoFilterBuf.shrink_to_fit();
    AudioFilterBuf.clear();
    AudioFilterBuf.shrink_to_fit();
    RotationBuf.clear();
    RotationBuf.shrink_to_fit();
    DisplayBuf.clear();
    DisplayBuf.shrink_to_fit();
    dwDisplayWidth = dwDisplayHeight = 0;
    iDisplayPixFmt = -1;
    for (auto& stream : RemoteStreams) {
        if (stream != nullptr) stream->Release();
        stream.clear();
    }
}

// ---- intake ------------------------------------------------------------------

CMediaCenter::IntakeGuard::IntakeGuard(CMediaCenter& centre) : m_Centre(centre), m_bAdmitted(false)
{
    // Counts itself first and tests the flag second, while Release clears the flag first and reads
    // the count second. Whichever way the two threads interleave, either this guard sees the flag
    // down or Release sees the count and waits. Swapping the two steps here would open a gap
    // between them.
    m_Centre.m_nIntake.fetch_add(1);
    if (m_Centre.m_bRunning.load()) {
        m_bAdmitted = true;
    } else {
        m_Centre.m_nIntake.fetch_sub(1);
    }
}

CMediaCenter::IntakeGuard::~IntakeGuard()
{
    // A refused guard has already given its count back in the constructor; taking it off again
    // would make the count wrong and upset the wait in Release.
    if (m_bAdmitted) m_Centre.m_nIntake.fetch_sub(1);
}

// ---- object ------------------------------------------------------------------

CMediaCenter::CMediaCenter() : CMediaCenter(nullptr) {}

// Sets up function tables and defaults but starts no module; that waits for Init. With a null
// control centre the object still works, but the local user's own id is not recognised and
// low-stream notices are dropped.
CMediaCenter::CMediaCenter(CControlCenter* control) : m_pControl(control), m_pPool(std::make_shared<ItemPool>())
{
    BindModules();

    // PCM, mono, 16 bit. The derived fields must follow the basic ones: a block is 1 channel * 2
    // bytes = 2, and 16000 samples * 2 = 32000 bytes a second.
    m_PlaybackFormat.wFormatTag = 1;
    m_PlaybackFormat.nChannels = 1;
    m_PlaybackFormat.nSamplesPerSec = 16000;
    m_PlaybackFormat.wBitsPerSample = 16;
    m_PlaybackFormat.nBlockAlign = 2;
    m_PlaybackFormat.nAvgBytesPerSec = 32000;
    m_PlaybackFormat.cbSize = 18;

    // A GOP of 24 at 8 frames a second spans 3 seconds; changing one without the other changes
    // that interval.
    m_DefaultVideo.dwWidth = 320;
    m_DefaultVideo.dwHeight = 240;
    m_DefaultVideo.dwFrameRate = 8;
    m_DefaultVideo.dwGop = 24;
    m_DefaultVideo.dwQuality = 3;
    m_DefaultVideo.dwBitrate = 60000;
    m_DefaultVideo.dwCodecId = 1;
    m_DefaultVideo.dwPreset = 3;
    m_DefaultVideo.iPixelFormat = -1;

    const std::string folder = ModuleFolder();
    m_strRecordFolder = folder;
    m_strSnapShotFolder = folder;
}

CMediaCenter::~CMediaCenter()
{
    // Release returns at once when it has already run, so the slots, map and pool are dropped
    // below whatever it did.
    Release();
    {
        std::lock_guard<std::mutex> lock(m_SlotMutex);
        for (auto& slot : m_CaptureDevices) slot.clear();
    }
    std::lock_guard<std::mutex> lock(m_MapMutex);
    m_pMediaMap.reset();
    // Items still held elsewhere have only a weak pointer to the pool; from here on their deleter
    // finds it gone and deletes them.
    m_pPool.reset();
}

// Fills the tables whose addresses are handed to the capture devices and remote streams, so it
// must run before either is created.
void CMediaCenter::BindModules()
{
    BindMediaUtilModule(m_MediaUtil);
    m_MediaCore.OpenDevice = &CoreOpenDevice;
    m_MediaCore.CloseDevice = &DOMC_CloseDevice;
    m_MediaShow.MediaShowOption = &DOMS_MediaShowOption;
    m_MediaShow.OpenChannel = &ShowOpenChannel;
    m_MediaShow.CloseChannel = &DOMS_CloseChannel;
    m_MediaShow.ShowFrame = &DOMS_ShowFrame;
}

void CMediaCenter::SetStartTrace(StartTrace trace)
{
    // Init holds this mutex for the whole start, so the trace cannot be swapped halfway through.
    // For the same reason a trace function must not call Init, Release or SetStartTrace: the mutex
    // is not recursive.
    std::lock_guard<std::mutex> lock(m_LifeMutex);
    m_StartTrace = std::move(trace);
}

void CMediaCenter::Trace(const char* step)
{
    if (m_StartTrace) m_StartTrace(step);
}

// ---- start -------------------------------------------------------------------

int CMediaCenter::Init(void*)
{
    std::lock_guard<std::mutex> lock(m_LifeMutex);
    // The platform's start and the first login both start the centre: the
    // second start finds it running and leaves it as it is.
    if (m_bRunning.load()) return 0;
    // Arms Release again, so that a centre can be started after it has been released.
    m_bReleased = false;
    {
        std::lock_guard<std::mutex> map(m_MapMutex);
        // Release takes the map away, so a restart needs a new one. While there is none, adding a
        // user does nothing and lookups find nobody.
        if (!m_pMediaMap) m_pMediaMap = std::make_unique<std::map<uint32_t, MediaItemPtr>>();
    }
    {
        // Held while the modules load: a second centre starting at the same moment waits here and
        // then finds them ready, instead of loading them again.
        std::lock_guard<std::mutex> modules(g_ModuleMutex);
        if (g_RunningCentres.empty()) {
            LoadMediaUtil();
            LoadMediaShow();
            LoadMediaCore();
        } else {
            // The modules run already: this centre takes the lists and a probe of its own.
            StartProbeThread();
            RefreshDeviceList(MEDIA_DEVICE_AUDIO_CAPTURE);
            RefreshDeviceList(MEDIA_DEVICE_AUDIO_PLAYBACK);
            RefreshDeviceList(MEDIA_DEVICE_VIDEO_CAPTURE);
        }
        // Entered after loading, so a first centre is not yet the callback centre while its
        // modules start, and a device event raised in that time is dropped.
        g_RunningCentres.push_back(this);
        std::unique_lock<std::shared_mutex> callbacks(g_CallbackLock);
        // A later centre leaves the older one in place and takes over when Release hands the
        // callbacks on.
        if (g_CallbackCentre == nullptr) g_CallbackCentre = this;
    }

    {
        std::lock_guard<std::mutex> slots(m_SlotMutex);
        for (uint32_t slot = 0; slot < MEDIA_CAPTURE_SLOTS; ++slot) {
            if (m_CaptureDevices[slot] != nullptr) continue;
            // The device is given raw pointers into this centre; Release therefore shuts each
            // device down before the centre goes.
            sp<CLocalCaptureDevice> device = new CLocalCaptureDevice(this, &m_MediaUtil, &m_MediaCore, &m_MediaShow);
            device->Init(slot);
            m_CaptureDevices[slot] = device;
        }
    }
    FillDefaultMediaInfo();
    // Set last: IntakeGuard refuses entries until the map, modules and capture devices exist.
    m_bRunning = true;
    return 0;
}

void CMediaCenter::FillDefaultMediaInfo()
{
    MEDIA_INFO info = g_CoreValues.GetLocalMediaInfo();
    // A zero size byte means no media information has been kept yet, so the built-in masks go in.
    // Information already kept stays as it is, apart from the two options below.
    if (info.bySize == 0) {
        info.bySize = sizeof(MEDIA_INFO);
        info.dwFlags = 0;
        info.dwVideoCodec = kDefaultVideoCodecMask;
        info.dwAudioCodec = kDefaultAudioCodecMask;
    }
    // A set option replaces the whole mask, it is not merged: with option 210 at 1, the default 5
    // becomes 1. An option set to 0 counts as set and clears the mask.
    if (auto mask = g_CoreValues.GetIntOption(kOptionVideoCodecMask)) info.dwVideoCodec = static_cast<uint32_t>(*mask);
    if (auto mask = g_CoreValues.GetIntOption(kOptionAudioCodecMask)) info.dwAudioCodec = static_cast<uint32_t>(*mask);
    g_CoreValues.SetLocalMediaInfo(info);
}

namespace {

void LogModuleVersion(const char* name, uint32_t major, uint32_t minor, const char* build)
{
    g_DebugInfo.LogDebugInfo("Load %s success!(V%u.%u Build Time:%s)", name, major, minor, build);
    if (major <= kModuleLowVersion)
        g_DebugInfo.LogDebugInfo("Error: %s component version is too low, SDK initialization failed!", name);
}

}  // namespace

void CMediaCenter::LoadMediaUtil()
{
    std::snprintf(m_MediaUtil.szFileName, sizeof(m_MediaUtil.szFileName), "%s", "libmediautil.so");
    uint32_t major = 0, minor = 0;
    char build[51] = {0};
    DOMU_GetLibraryInfo(&major, &minor, build, sizeof(build));
    LogModuleVersion(m_MediaUtil.szFileName, major, minor, build);
    // Callbacks are registered before DOMU_Init, so that what the module reports while starting
    // can already reach them.
    DOMU_SetCallback(&CMediaCenter::OnModuleNotify, this);
    DOMU_SetLogCallback(&CMediaCenter::OnModuleLog, this);
    // The two switches are independent bits: codec log and option 17 both on give 1 | 2 = 3.
    uint32_t flags = 0;
    if (g_LocalConfig.bOutputCodecLog) flags |= 1;
    if (IntOption(kOptionSystemBelow6) != 0) flags |= 2;
    DOMU_Init(flags);
    Trace("util");
    // Plug-ins loaded before a release are loaded again.
    std::vector<std::string> plugins;
    {
        std::lock_guard<std::mutex> lock(m_PluginMutex);
        // Works on a copy because LoadCodecPlugin locks m_PluginMutex itself; calling it with the
        // lock held would deadlock. Names already in the list are not added twice, so the reload
        // leaves it unchanged.
        plugins = m_Plugins;
    }
    for (const auto& name : plugins) LoadCodecPlugin(name.c_str());
}

void CMediaCenter::LoadMediaShow()
{
    std::snprintf(m_MediaShow.szFileName, sizeof(m_MediaShow.szFileName), "%s", "libmediashow.so");
    uint32_t major = 0, minor = 0;
    char build[51] = {0};
    DOMS_GetLibraryInfo(&major, &minor, build, sizeof(build));
    // The module takes its handlers as untyped pointers, so the compiler does not compare
    // signatures. A change to the parameters of OnMediaShowEvent or OnModuleLog would still build
    // and then fail at run time. The same goes for the media core's handlers.
    DOMS_SetCallback(reinterpret_cast<void*>(&CMediaCenter::OnMediaShowEvent), this);
    DOMS_SetLogCallback(0, reinterpret_cast<void*>(&CMediaCenter::OnModuleLog), this);
    LogModuleVersion(m_MediaShow.szFileName, major, minor, build);
    DOMS_Init(0);
    Trace("show");
    StartProbeThread();
}

void CMediaCenter::LoadMediaCore()
{
    std::snprintf(m_MediaCore.szFileName, sizeof(m_MediaCore.szFileName), "%s", "libmediacore.so");
    uint32_t major = 0, minor = 0;
    char build[51] = {0};
    DOMC_GetLibraryInfo(&major, &minor, build, sizeof(build));
    LogModuleVersion(m_MediaCore.szFileName, major, minor, build);
    // The callbacks reach the centre through the running centres' registry.
    DOMC_SetCallback(DOMC_CALLBACK_EVENT, reinterpret_cast<void*>(&CMediaCenter::OnCoreDeviceEvent), nullptr);
    DOMC_SetCallback(DOMC_CALLBACK_DATA, reinterpret_cast<void*>(&CMediaCenter::OnCoreCaptureData), nullptr);
    DOMC_SetCallback(DOMC_CALLBACK_PLAYBACK, reinterpret_cast<void*>(&CMediaCenter::OnCorePlaybackNotice), nullptr);
    DOMC_SetCallback(DOMC_CALLBACK_LOG, reinterpret_cast<void*>(&CMediaCenter::OnCoreLog), nullptr);
    // The media core reads four bytes for this switch.
    uint32_t value44 = IntOption(kOptionCoreValue44) != 0 ? 1 : 0;
    // Options 44, 30 and 28 are handed over before DOMC_Init, and the start trace reports them in
    // that order; keep new start options on this side of the call.
    DOMC_MediaCoreOption(44, &value44, sizeof(value44));
    Trace("core:44");
    uint32_t value30 = static_cast<uint32_t>(IntOption(kOptionCoreValue30));
    DOMC_MediaCoreOption(30, &value30, sizeof(value30));
    Trace("core:30");
    if (auto folder = g_CoreValues.GetTextOption(kOptionPluginFolder); folder && !folder->empty()) {
        std::string text = *folder;
        // The length includes the terminating zero: a folder of 4 characters is passed as 5 bytes.
        DOMC_MediaCoreOption(28, text.data(), static_cast<uint32_t>(text.size() + 1));
        Trace("core:28");
    }
    DOMC_Init((GetInitFlags() & MEDIA_INIT_CORE_FLAG) ? 0x100 : 0);
    Trace("core");
    // The device lists are read once the core has started. A centre that finds the modules running
    // makes the same three calls in Init.
    RefreshDeviceList(MEDIA_DEVICE_AUDIO_CAPTURE);
    RefreshDeviceList(MEDIA_DEVICE_AUDIO_PLAYBACK);
    RefreshDeviceList(MEDIA_DEVICE_VIDEO_CAPTURE);
}

// Looks for the file in up to two places, loads it, and remembers the name for the next start. A
// name with a slash is taken as a path and tried nowhere else; a bare name is tried at the module
// folder first and then in the folder of option 20.
int CMediaCenter::LoadCodecPlugin(const char* name)
{
    if (name == nullptr || name[0] == 0) return MEDIA_ERR_PLUGIN_NOT_FOUND;
    std::string path;
    if (std::strchr(name, '/') != nullptr) {
        if (IsFileExist(name)) path = name;
    } else {
        const std::string first = ModuleFolder() + name;
        if (IsFileExist(first.c_str())) {
            path = first;
        } else if (auto folder = g_CoreValues.GetTextOption(kOptionPluginFolder); folder && !folder->empty()) {
            // Joined without a separator, so the option's folder has to end in a slash: "/opt/p"
            // and "a.so" would give "/opt/pa.so".
            const std::string second = *folder + name;
            if (IsFileExist(second.c_str())) path = second;
        }
    }
    if (path.empty()) return MEDIA_ERR_PLUGIN_NOT_FOUND;
    const int result = DOMU_MediaUtilControl(DOMU_CONTROL_LOAD_CODEC_LIBRARY, path.data(),
                                             static_cast<int32_t>(path.size()));
    // A plug-in that failed to load is not remembered, so the next start does not try it again.
    if (result != 0) return result;
    std::lock_guard<std::mutex> lock(m_PluginMutex);
    // The name is kept as given, not the path found, so a restart searches again and follows a
    // changed folder option. Once the list holds MEDIA_MAX_PLUGINS names, a further plug-in is
    // loaded but not remembered.
    if (std::find(m_Plugins.begin(), m_Plugins.end(), name) == m_Plugins.end() &&
        m_Plugins.size() < MEDIA_MAX_PLUGINS)
        m_Plugins.emplace_back(name);
    return 0;
}

std::vector<std::string> CMediaCenter::GetLoadedPlugins()
{
    std::lock_guard<std::mutex> lock(m_PluginMutex);
    return m_Plugins;
}

int CMediaCenter::MediaCoreOption(uint32_t code, uint8_t* value, uint32_t length)
{
    return DOMC_MediaCoreOption(code, value, length);
}

int CMediaCenter::MediaUtilControl(uint32_t code, const uint8_t* value, uint32_t length)
{
    return DOMU_MediaUtilControl(code, const_cast<uint8_t*>(value), static_cast<int32_t>(length));
}

void CMediaCenter::SetDebugSwitch(int index, bool on)
{
    // Indexes 0 to 4 are valid; others are ignored here and read as false in GetDebugSwitch.
    // Release turns the switches off again.
    if (index < 0 || index >= 5) return;
    m_bDebug[index] = on;
}

bool CMediaCenter::GetDebugSwitch(int index) const
{
    if (index < 0 || index >= 5) return false;
    return m_bDebug[index].load();
}

// Reads neither argument: the values come from m_DefaultVideo. They are copied under the settings
// mutex and handed out under the slot mutex, one after the other, so the two locks are not nested.
void CMediaCenter::SetCaptureDeviceDefaults(const uint8_t*, uint32_t)
{
    STREAM_SERVER_VIDEO_PARAMS params;
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        params.dwWidth = m_DefaultVideo.dwWidth;
        params.dwHeight = m_DefaultVideo.dwHeight;
        params.dwFrameRate = m_DefaultVideo.dwFrameRate;
        params.dwGop = m_DefaultVideo.dwGop;
        params.dwQuality = m_DefaultVideo.dwQuality;
        params.dwBitrate = m_DefaultVideo.dwBitrate;
        params.dwCodecId = m_DefaultVideo.dwCodecId;
        params.dwPreset = m_DefaultVideo.dwPreset;
        // The default pixel format of -1 arrives in the unsigned field as 0xFFFFFFFF.
        params.dwPixelFormat = static_cast<uint32_t>(m_DefaultVideo.iPixelFormat);
    }
    std::lock_guard<std::mutex> lock(m_SlotMutex);
    // Starts at 1: the device in slot 0 does not get these defaults.
    for (uint32_t slot = 1; slot < MEDIA_CAPTURE_SLOTS; ++slot)
        if (m_CaptureDevices[slot] != nullptr) m_CaptureDevices[slot]->SetServerVideoDefaults(params);
}

sp<CLocalCaptureDevice> CMediaCenter::GetCaptureDevice(uint32_t slot)
{
    if (slot >= MEDIA_CAPTURE_SLOTS) return nullptr;
    std::lock_guard<std::mutex> lock(m_SlotMutex);
    // The returned reference keeps the device object alive after the lock is gone, even if Release
    // empties the slot meanwhile; that device may then have been shut down.
    return m_CaptureDevices[slot];
}

// ---- module callbacks ------------------------------------------------------------

void CMediaCenter::OnModuleNotify(uint32_t, uint32_t, uintptr_t, const void*, void*) {}

void CMediaCenter::OnModuleLog(uint32_t type, uint32_t, uintptr_t, const void* buffer, void*)
{
    // Type 1 carries zero-terminated text. It goes through "%s" so that a percent sign in the
    // message is not taken as a format.
    if (type == 1 && buffer != nullptr) g_DebugInfo.LogDebugInfo("%s", static_cast<const char*>(buffer));
}

void CMediaCenter::OnMediaShowEvent(void*, const uint32_t* values)
{
    if (values == nullptr) return;
    // The array must hold at least six values. No centre is involved, so this handler takes no
    // callback lock.
    g_DerOdudCallbackHelper.OnMediaShowEventCallBack(values[0], values[1], values[2], values[3], values[4],
                                                     values[5]);
}

void CMediaCenter::OnCoreDeviceEvent(uint32_t event, int32_t result, const void* record, void*)
{
    // Held shared for the whole handler, so callbacks may run side by side while Release, which
    // needs the lock exclusively, waits for them. A handler must therefore not call Release on its
    // own thread.
    std::shared_lock<std::shared_mutex> lock(g_CallbackLock);
    if (CMediaCenter* centre = g_CallbackCentre) centre->OnMediaCoreDeviceEvent(event, result, record);
}

void CMediaCenter::OnCoreCaptureData(uint32_t type, const uint8_t* data, uint32_t length, uint64_t value,
                                     uint64_t context, void*)
{
    std::shared_lock<std::shared_mutex> lock(g_CallbackLock);
    CMediaCenter* centre = g_CallbackCentre;
    if (centre == nullptr) return;
    // Both 64-bit arguments are cut to their low 32 bits here.
    centre->OnMediaCoreCaptureData(type, data, length, static_cast<uint32_t>(value), static_cast<uint32_t>(context));
}

void CMediaCenter::OnCorePlaybackNotice(uint32_t notice, uint64_t value, const void*, uint64_t, void*)
{
    std::shared_lock<std::shared_mutex> lock(g_CallbackLock);
    CMediaCenter* centre = g_CallbackCentre;
    if (centre == nullptr) return;
    switch (notice) {
    case DOMC_NOTICE_STREAM_LOW: {
        if (centre->m_pControl == nullptr) return;
        auto mgr = centre->m_pControl->GetStreamBufferShared(0);
        // Without a buffer manager, or with one of another type, the cast yields null and the
        // notice is dropped. The shared pointer keeps the manager alive during the call.
        if (auto* adapter = dynamic_cast<CStreamBufferAdapter*>(mgr.get()))
            adapter->Manager().MarkAudioStarved(static_cast<uint32_t>(value), true);
        return;
    }
    case DOMC_NOTICE_CAMERA_CONTROL:
        // Raises a flag and returns; nothing is restarted on the module's callback thread.
        centre->m_bRestartPending = true;
        return;
    case 3: {
        // The notice's own value is not used; both levels are read back from the core and
        // reported, 1 marking playback and 0 capture. They start at 0, which is what gets reported
        // if the core fills nothing in.
        uint32_t playback = 0, capture = 0;
        DOMC_MediaCoreOption(10, &playback, sizeof(playback));
        DOMC_MediaCoreOption(8, &capture, sizeof(capture));
        g_DerOdudCallbackHelper.OnVolumeChangeCallBack(1, playback);
        g_DerOdudCallbackHelper.OnVolumeChangeCallBack(0, capture);
        return;
    }
    default:
        return;
    }
}

void CMediaCenter::OnCoreLog(uint32_t level, uint32_t, const void* record, const char* text, void*)
{
    if (level == 1) {
        // Plain text needs no centre, so it is logged without the callback lock, even before a
        // centre is registered.
        if (text != nullptr) g_DebugInfo.LogDebugInfo("%s", text);
        return;
    }
    if (level != 4 || record == nullptr) return;
    std::shared_lock<std::shared_mutex> lock(g_CallbackLock);
    if (CMediaCenter* centre = g_CallbackCentre) {
        WAVEFORMATEX format;
        // Copied rather than cast, so the record need not be aligned; it must be at least a whole
        // WAVEFORMATEX long.
        std::memcpy(&format, record, sizeof(format));
        centre->OnPlaybackFormatNotify(format);
    }
}

// ---- media items -----------------------------------------------------------------

uint32_t CMediaCenter::MapUserId(uint32_t userId)
{
    if (userId == MEDIA_LOCAL_USER) return userId;
    // Gives the local user a single key under either name: if the own id is 1001, both 1001 and
    // MEDIA_LOCAL_USER find the same item. The methods here call this before they take the map
    // mutex, so the control centre is not asked under it.
    if (m_pControl != nullptr && userId == m_pControl->GetLocalUserId()) return MEDIA_LOCAL_USER;
    return userId;
}

CMediaCenter::MediaItemPtr CMediaCenter::MakeItem()
{
    USER_MEIDA_ITEM* item = m_pPool->pool.FetchItem();
    if (item == nullptr) item = new USER_MEIDA_ITEM();
    // A pooled item still carries its last user's values, so it is reset on the way out.
    item->Reset();
    std::weak_ptr<ItemPool> pool = m_pPool;
    // The deleter runs when the last holder lets go, which may be after the centre is gone. The
    // weak pointer lets it tell: pool alive, the item goes back; pool gone, it is deleted.
    return MediaItemPtr(item, [pool](USER_MEIDA_ITEM* p) {
        if (auto keep = pool.lock()) keep->pool.PushItem(p);
        else delete p;
    });
}

void CMediaCenter::AddUserMediaItem(uint32_t userId)
{
    const uint32_t key = MapUserId(userId);
    std::lock_guard<std::mutex> lock(m_MapMutex);
    // Adding a user twice keeps the first item with its codecs and streams.
    if (!m_pMediaMap || m_pMediaMap->count(key) != 0) return;
    m_pMediaMap->emplace(key, MakeItem());
}

CMediaCenter::MediaItemPtr CMediaCenter::GetUserMediaItem(uint32_t userId)
{
    const uint32_t key = MapUserId(userId);
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (!m_pMediaMap) return nullptr;
    auto it = m_pMediaMap->find(key);
    // The caller shares ownership, so the item outlives its removal from the map. A holder must
    // check bRemoved under the item's mutex before opening anything in it.
    return it == m_pMediaMap->end() ? nullptr : it->second;
}

long CMediaCenter::GetItemUseCount(uint32_t userId)
{
    const uint32_t key = MapUserId(userId);
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (!m_pMediaMap) return 0;
    auto it = m_pMediaMap->find(key);
    // Includes the map's own reference: 1 means nobody else holds the item. Other threads can
    // change the count right after.
    return it == m_pMediaMap->end() ? 0 : it->second.use_count();
}

// Works in two stages: module handles are closed under the item's mutex, while the recorder and
// streams are moved out and stopped after it is released. Each handle goes to -1 once closed, so a
// second call on the same item closes nothing twice.
void CMediaCenter::ReleaseItemResources(uint32_t key, USER_MEIDA_ITEM& item)
{
    std::unique_ptr<CStreamRecordHelper> recorder;
    sp<CRemoteUserStream> streams[MEDIA_REMOTE_STREAMS];
    {
        // The local encoder closes under the encode mutex, taken first.
        std::unique_lock<std::mutex> encode(m_EncodeMutex, std::defer_lock);
        if (key == MEDIA_LOCAL_USER) encode.lock();
        std::lock_guard<std::mutex> lock(item.mutex);
        // Set under the item's mutex, so GetRemoteStream, which tests it under the same mutex,
        // creates no stream that this teardown would miss.
        item.bRemoved = true;
        const bool local = key == MEDIA_LOCAL_USER;
        if (item.iVideoCodecHandle != -1) {
            // One field serves both directions: the local user's item holds an encoder, a remote
            // user's a decoder. The key decides which close call fits the handle.
            if (local) DOMU_VideoEncoderClose(item.iVideoCodecHandle);
            else DOMU_VideoDecoderClose(item.iVideoCodecHandle);
            item.iVideoCodecHandle = -1;
        }
        if (item.iAudioCodecHandle != -1) {
            if (local) DOMU_AudioEncoderClose(item.iAudioCodecHandle);
            else DOMU_AudioDecoderClose(item.iAudioCodecHandle);
            item.iAudioCodecHandle = -1;
        }
        if (item.iDisplayChannel != -1) {
            DOMS_CloseChannel(static_cast<uint32_t>(item.iDisplayChannel));
            item.iDisplayChannel = -1;
        }
        if (item.iPlaybackStream != -1) {
            DOMC_RemovePlaybackStream(static_cast<uint32_t>(item.iPlaybackStream));
            item.iPlaybackStream = -1;
        }
        if (item.iPlaybackResampler != -1) {
            DOMU_DestroyAudioResample(item.iPlaybackResampler);
            item.iPlaybackResampler = -1;
        }
        item.pAudioRing.reset();
        // Moving the recorder out leaves the item's pointer null, so a later Reset finds nothing
        // to stop.
        recorder = std::move(item.pRecorder);
        item.VideoFilterBuf.clear();
        item.VideoFilterBuf.shrink_to_fit();
        item.AudioFilterBuf.clear();
        item.AudioFilterBuf.shrink_to_fit();
        item.RotationBuf.clear();
        item.RotationBuf.shrink_to_fit();
        item.DisplayBuf.clear();
        item.DisplayBuf.shrink_to_fit();
        for (uint32_t i = 0; i < MEDIA_REMOTE_STREAMS; ++i) streams[i] = std::move(item.RemoteStreams[i]);
    }
    // The recorder's and the streams' own threads are stopped outside the item
    // mutex, which their callbacks may take.
    if (recorder) {
        recorder->Stop();
        recorder->ClearItems();
        recorder.reset();
    }
    for (auto& stream : streams) {
        // Release stops the stream even if a handle still refers to it; clear then gives up just
        // this reference.
        if (stream != nullptr) stream->Release();
        stream.clear();
    }
}

void CMediaCenter::ReleaseUserMediaItem(uint32_t userId, const MediaItemPtr& item)
{
    // Frees the resources but leaves the map alone. The user id must be the item's own, because it
    // selects encoder or decoder when the codecs are closed.
    if (item) ReleaseItemResources(MapUserId(userId), *item);
}

void CMediaCenter::RemoveUserMediaItem(uint32_t userId)
{
    const uint32_t key = MapUserId(userId);
    MediaItemPtr item;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        if (!m_pMediaMap) return;
        auto it = m_pMediaMap->find(key);
        if (it == m_pMediaMap->end()) return;
        // The reference is taken before the erase, which would otherwise drop the map's hold on
        // the item while it is still needed below.
        item = std::move(it->second);
        m_pMediaMap->erase(it);
    }
    // Out of the map, nobody finds it any more; its resources go at once (the
    // map mutex is not held, so the encode mutex may be taken), the item
    // itself when the last holder lets go.
    ReleaseItemResources(key, *item);
}

uint32_t CMediaCenter::GetMediaUserList(int32_t* users, uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (!m_pMediaMap || users == nullptr) return 0;
    uint32_t copied = 0;
    for (const auto& [key, item] : *m_pMediaMap) {
        // Stops silently when the array is full: 5 items and a count of 3 return 3, just as 3
        // items would. The vector form returns all of them.
        if (copied >= count) break;
        users[copied++] = static_cast<int32_t>(key);
    }
    return copied;
}

std::vector<uint32_t> CMediaCenter::GetMediaUserList()
{
    std::vector<uint32_t> users;
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (!m_pMediaMap) return users;
    for (const auto& [key, item] : *m_pMediaMap) users.push_back(key);
    return users;
}

sp<CRemoteUserStream> CMediaCenter::GetRemoteStream(uint32_t userId, uint32_t streamIndex, bool create)
{
    if (streamIndex >= MEDIA_REMOTE_STREAMS) return nullptr;
    const uint32_t key = MapUserId(userId);
    std::lock_guard<std::mutex> lock(m_MapMutex);
    if (!m_pMediaMap) return nullptr;
    auto it = m_pMediaMap->find(key);
    if (it == m_pMediaMap->end()) return nullptr;
    USER_MEIDA_ITEM& item = *it->second;
    // Lock order is map, then item. Code holding an item's mutex must not go on to take the map
    // mutex.
    std::lock_guard<std::mutex> itemLock(item.mutex);
    if (item.RemoteStreams[streamIndex] == nullptr && create && !item.bRemoved) {
        sp<CRemoteUserStream> stream = new CRemoteUserStream(this, &m_MediaUtil, &m_MediaCore, &m_MediaShow);
        // The stream is attached under the id the caller gave, not the mapped key.
        stream->Attach(static_cast<int32_t>(userId), streamIndex);
        item.RemoteStreams[streamIndex] = stream;
    }
    return item.RemoteStreams[streamIndex];
}

std::shared_ptr<IRemoteUserStream> CMediaCenter::GetRemoteUserStream(uint32_t userId, uint32_t streamIndex,
                                                                     bool create)
{
    sp<CRemoteUserStream> stream = GetRemoteStream(userId, streamIndex, create);
    // A missing stream gives a null pointer rather than an empty handle. Each successful call
    // builds a new handle, so two handles to the same stream do not compare equal.
    if (stream == nullptr) return nullptr;
    return std::make_shared<CRemoteStreamHandle>(std::move(stream));
}

// ---- release -----------------------------------------------------------------------

void CMediaCenter::FreeWorkBuffers()
{
    {
        // Each group of buffers is freed under its own mutex, one at a time, so no lock order
        // arises between them.
        std::lock_guard<std::mutex> lock(m_VideoDecodeMutex);
        m_VideoDecodeBuf.clear();
        m_VideoDecodeBuf.shrink_to_fit();
    }
    {
        std::lock_guard<std::mutex> lock(m_EncodeMutex);
        m_VideoEncodeBuf.clear();
        m_VideoEncodeBuf.shrink_to_fit();
        m_YUV420Buf.clear();
        m_YUV420Buf.shrink_to_fit();
        // The decoder and the resampler below are closed through the media util module, so this
        // method has to run before DOMU_Release.
        if (m_iMJPEGDecoder != -1) DOMU_VideoDecoderClose(m_iMJPEGDecoder);
        m_iMJPEGDecoder = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_AudioDecodeMutex);
        m_DecodeBlocks.clear();
        m_DecodeBlocks.shrink_to_fit();
    }
    {
        std::lock_guard<std::mutex> lock(m_AudioEncodeMutex);
        m_EncodeBlocks.clear();
        m_EncodeBlocks.shrink_to_fit();
        m_AudioChunkBuf.clear();
        m_AudioChunkBuf.shrink_to_fit();
    }
    {
        std::lock_guard<std::mutex> lock(m_ResampleMutex);
        if (m_iCaptureResampler != -1) DOMU_DestroyAudioResample(m_iCaptureResampler);
        m_iCaptureResampler = -1;
        m_ResampleBuf.clear();
        m_ResampleBuf.shrink_to_fit();
    }
}

void CMediaCenter::Release()
{
    // Shared with Init, so a start and a release of the same centre cannot overlap.
    std::lock_guard<std::mutex> life(m_LifeMutex);
    if (m_bReleased.load()) return;
    m_bReleased = true;
    // Turns new intake away and records whether a start had completed. A centre that was not
    // running skips the module steps but still frees its devices, items and buffers.
    const bool wasRunning = m_bRunning.exchange(false);

    bool lastCentre = false;
    if (wasRunning) {
        // Every intake stops first: no capture, device event or notice reaches
        // the centre while it frees what they use.
        {
            std::lock_guard<std::mutex> modules(g_ModuleMutex);
            g_RunningCentres.erase(std::remove(g_RunningCentres.begin(), g_RunningCentres.end(), this),
                                   g_RunningCentres.end());
            lastCentre = g_RunningCentres.empty();
            std::unique_lock<std::shared_mutex> callbacks(g_CallbackLock);
            // With centres A and B running, A's release leaves B at the front and passes the
            // callbacks to it. When nobody is left, the pointer becomes null and the callbacks do
            // nothing.
            if (g_CallbackCentre == this) g_CallbackCentre = lastCentre ? nullptr : g_RunningCentres.front();
        }
        // An entry admitted before the flag fell finishes first.
        while (m_nIntake.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        CloseAudioCapture();
        CloseAudioPlayback();
        CloseVideoCapture();
        CloseVideoDecoders();
        JoinProbe();
    }

    sp<CLocalCaptureDevice> devices[MEDIA_CAPTURE_SLOTS];
    {
        std::lock_guard<std::mutex> lock(m_SlotMutex);
        // Taken out under the lock and shut down outside it, so GetCaptureDevice does not block on
        // a slow device; it finds an empty slot instead.
        for (uint32_t i = 0; i < MEDIA_CAPTURE_SLOTS; ++i) devices[i] = std::move(m_CaptureDevices[i]);
    }
    for (auto& device : devices) {
        if (device != nullptr) device->Shutdown();
        device.clear();
    }

    std::unique_ptr<std::map<uint32_t, MediaItemPtr>> map;
    {
        std::lock_guard<std::mutex> lock(m_MapMutex);
        // With the map gone, lookups find no user from here on. The items are then released
        // without the map mutex, because the local one needs the encode mutex.
        map = std::move(m_pMediaMap);
    }
    if (map) {
        for (auto& [key, item] : *map) ReleaseItemResources(key, *item);
        map.reset();
    }
    FreeWorkBuffers();
    m_iDisplayPixFmt = -1;

    if (wasRunning) {
        std::lock_guard<std::mutex> modules(g_ModuleMutex);
        // Another centre may have started meanwhile and uses the modules.
        if (lastCentre && g_RunningCentres.empty()) {
            DOMU_Release();
            DOMS_Release();
            DOMC_Release();
        }
    }
    // Empties the pool but keeps the pool object, which MakeItem needs if the centre is started
    // again.
    m_pPool->pool.Release();
    for (auto& debug : m_bDebug) debug = false;
}
