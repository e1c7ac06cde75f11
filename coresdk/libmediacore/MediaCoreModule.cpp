// The media core module: one process-wide context, the DOMC_* entries, the engine thread
// and the functions handed to the drivers.
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/AudioDataCenter.h"
#include "coresdk/libmediacore/AudioPCMRecord.h"
#include "coresdk/libmediacore/AudioProcessing.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediacore/MediaCoreContext.h"
#include "coresdk/libmediacore/iOSAudio.h"
#include "coresdk/libmediacore/iOSVideoCapture.h"
#include "coresdk/media/MediaUtils.h"
#include "platform/media/audio_session.h"

namespace {

// Keeps the module's state in one object and turns entry calls into device work. Camera and
// capture opens are recorded as pending and carried out by an engine thread that polls about once
// a millisecond and reports through the event callback, while playback is initialised on the
// caller's thread. Captured audio goes to the data callback, and the client can hand it back
// through option 33 for processing; the playback driver pulls its sound through fetchPlaybackMix,
// which also feeds the processing object. DOMC_Init has to come before the open entries, and
// DOMC_Release joins the engine thread before it takes the devices apart.
constexpr uint32_t kNoTime = 0xFFFFFFFFu;

// Ties the stream number a client holds, which is the position in the table, to the indexes the
// mixer and the driver gave out. An index of -1 means that side has no such stream.
struct StreamEntry {
    bool used = false;
    int32_t userId = -1;
    int32_t mixerIndex = -1;
    int32_t driverIndex = -1;
};

// The camera is shared because the engine thread keeps its own reference while an open runs
// without the video lock; the slot may be emptied or given another camera in the meantime.
struct CameraSlot {
    std::shared_ptr<CVideoCaptureBase> camera;
    bool pending = false;
    // Tick at which a pending open falls due; kNoTime means no wait.
    uint32_t openAt = kNoTime;
    bool opening = false;  // the engine thread runs its open now
};

// The mutexes divide the state: video covers slots, preview and name override; capture the capture
// driver; playback the mixer, player and stream table; processing the fx object; names the device
// names. Where two are nested, playback is taken before processing (option 32) and callbackLock
// comes last, so new code must not take playback while it holds processing.
struct MediaCoreModule {
    std::atomic<bool> initialised{false};
    // Ends the engine loop and makes the audio functions back out early while DOMC_Release is at
    // work.
    std::atomic<bool> stopping{false};
    std::mutex lifecycle;  // Init and Release
    std::thread engine;

    std::mutex callbackLock;
    DOMC_EventCallback eventCb = nullptr;
    void* eventUser = nullptr;
    DOMC_DataCallback dataCb = nullptr;
    void* dataUser = nullptr;
    DOMC_PlaybackCallback playbackCb = nullptr;
    void* playbackUser = nullptr;
    DOMC_LogCallback logCb = nullptr;
    void* logUser = nullptr;

    // The module's mutexes live as long as the process.
    std::mutex video, capture, playback, processing, unitLock, names;

    CameraSlot slots[DOMC_MAX_SLOTS];
    DOMC_VIDEO_VIEW preview{};
    bool hasPreview = false;
    char nameOverride[256] = {};
    std::atomic<bool> cameraSwitch{false};

    std::unique_ptr<CAudioCaptureBase> captureDriver;
    bool capturePending = false;
    std::atomic<uint32_t> captureMode{0};

    std::unique_ptr<CAudioDataCenter> mixer;
    std::unique_ptr<CAudioPlayBase> player;
    std::atomic<uint32_t> playbackMode{0};
    // Delay reported by the last successful playback Init; option 32 passes it on when the client
    // pulls the mix itself.
    uint32_t outputDelay = 0;
    StreamEntry streams[DOMC_MAX_STREAMS];

    std::unique_ptr<CAudioProcessingBase> fx;
    // Wanted effects as bits. It outlives the driver and the fx object, so each new one can be
    // brought to the same state.
    std::atomic<uint32_t> fxMask{15};
    // -1 means no level was set, and the fx object then keeps its own.
    std::atomic<int32_t> nsLevel{-1};

    // When off, samples pass unscaled and the volume options 7 to 10 do nothing.
    std::atomic<bool> softVolume{true};
    // Volumes run from 0 to 100, with 50 leaving the samples unchanged.
    std::atomic<uint32_t> captureVolume{50};
    std::atomic<uint32_t> playbackVolume{50};
    std::atomic<uint64_t> option3{0};
    std::atomic<uint32_t> option30{0}, option42{0}, option43{0}, option44{0};

    // One row per device kind, at kind - 1, each with up to ten names of 99 characters and a
    // terminator.
    char deviceNames[3][10][100] = {};
    uint32_t deviceCount[3] = {};

    // Both audio drivers get the address of this pointer and of unitLock, so capture and playback
    // share one unit. It is stopped once neither driver exists.
    std::shared_ptr<CiOSAudioUnit> unit;
    int routeListener = 0;
};

MediaCoreModule& M()
{
    static MediaCoreModule* m = new MediaCoreModule;  // never destroyed: audio threads may still ask
    return *m;
}

void SetMaskBit(uint32_t bit, bool on)
{
    uint32_t m = M().fxMask;
    // A failed exchange reloads m, so a change made to another bit by another thread is kept. With
    // m = 15, switching off bit 2 stores 13.
    while (!M().fxMask.compare_exchange_weak(m, on ? (m | bit) : (m & ~bit))) {
    }
}

// Copies callback and user pointer as a pair under the lock, then calls outside it, so the
// callback may itself call DOMC_SetCallback. A call that has already taken its copy can still
// arrive just after the callback is replaced.
void RaiseEvent(uint32_t event, int32_t result, const void* record)
{
    DOMC_EventCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(M().callbackLock);
        cb = M().eventCb;
        user = M().eventUser;
    }
    if (cb) cb(event, result, record, user);
}

// Spares EngineCameras filling a record nobody would get. The answer may be out of date at once,
// so RaiseEvent checks the pointer again.
bool HasEventCallback()
{
    std::lock_guard<std::mutex> lock(M().callbackLock);
    return M().eventCb != nullptr;
}

void RaiseNotice(uint32_t notice, uint64_t value, uint64_t value2)
{
    DOMC_PlaybackCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(M().callbackLock);
        cb = M().playbackCb;
        user = M().playbackUser;
    }
    if (cb) cb(notice, value, nullptr, value2, user);
}

void RaiseData(uint32_t type, const uint8_t* data, uint32_t length, uint64_t value, uint64_t context)
{
    DOMC_DataCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(M().callbackLock);
        cb = M().dataCb;
        user = M().dataUser;
    }
    if (cb) cb(type, data, length, value, context, user);
}

// The reference below has the object built during static initialisation, so later calls from the
// audio functions find it ready.
CAudioPCMRecord& Dumps()
{
    static CAudioPCMRecord dumps(true);
    return dumps;
}
// Made at process start.
[[maybe_unused]] CAudioPCMRecord& g_dumpsAtStart = Dumps();

// dst must have room for 100 bytes, the size of one name in deviceNames; longer names are cut and
// still terminated.
void CopyName(char* dst, const char* src)
{
    std::snprintf(dst, 100, "%s", src);
}

// Call it with neither the capture nor the playback lock held: it takes both, one after the other,
// and they are not recursive. The unit is moved out under unitLock and stopped after that lock is
// released, so a second caller finds an empty pointer and does nothing.
void FreeUnitWhenIdle()
{
    bool captureOpen, playbackOpen;
    {
        std::lock_guard<std::mutex> lock(M().capture);
        captureOpen = M().captureDriver != nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(M().playback);
        playbackOpen = M().player != nullptr;
    }
    if (captureOpen || playbackOpen) return;
    std::shared_ptr<CiOSAudioUnit> unit;
    {
        std::lock_guard<std::mutex> lock(M().unitLock);
        unit = std::move(M().unit);
    }
    if (unit) unit->Stop();
}

// The capture lock is released before processing is taken, so the two are not nested here. The fx
// object is released but kept, and ProcessCaptured sets it up again from fxMask when it finds it
// uninitialised.
void CloseCapture()
{
    {
        std::lock_guard<std::mutex> lock(M().capture);
        if (M().captureDriver) {
            M().captureDriver->Close();  // the unit's delivery goes off after the render in progress
            M().captureDriver.reset();
        }
        M().capturePending = false;
    }
    {
        std::lock_guard<std::mutex> lock(M().processing);
        if (M().fx) M().fx->Release();
    }
    FreeUnitWhenIdle();
}

// The order matters: streams are removed while mixer and player still exist, then the player is
// closed, and the mixer goes last because the player's pull function holds a raw pointer to it.
void ClosePlaybackDevice()
{
    {
        std::lock_guard<std::mutex> lock(M().playback);
        for (auto& e : M().streams) {
            if (!e.used) continue;
            if (M().mixer && e.mixerIndex >= 0) M().mixer->RemoveStream(e.mixerIndex);
            if (M().player && e.driverIndex >= 0) {
                M().player->EnableStream(e.driverIndex, false);
                M().player->RemoveStream(e.driverIndex);
            }
            e = StreamEntry{};
        }
        if (M().player) {
            // Clears the pull after the render in progress; the audio thread takes none of
            // the locks held here.
            M().player->Close();
            M().player.reset();
        }
        if (M().mixer) {
            M().mixer->Release();
            M().mixer.reset();
        }
    }
    FreeUnitWhenIdle();
}

// Takes the camera out of the slot under the lock and closes it outside, so a slow close does not
// hold up the other slots. An empty slot still loses its pending state and, for slot 0, the stored
// preview.
void CloseSlot(uint32_t slot)
{
    std::shared_ptr<CVideoCaptureBase> camera;
    bool opening;
    {
        std::lock_guard<std::mutex> lock(M().video);
        CameraSlot& s = M().slots[slot];
        camera = std::move(s.camera);
        // The slot's own flag stays set, so a camera put into the slot now is not opened until the
        // engine thread has come back from the old open.
        opening = s.opening;
        s.pending = false;
        s.openAt = kNoTime;
        if (slot == 0) {
            M().hasPreview = false;
            M().preview = DOMC_VIDEO_VIEW{};
        }
    }
    if (!camera) return;
    if (opening) camera->CancelOpen();  // the engine thread tears it down when the open returns
    else camera->Close();
}

// Works in two passes: under the video lock it picks the cameras whose open is due and runs the
// timers of the settled ones, then it opens the picked ones with the lock released.
void EngineCameras()
{
    std::vector<std::pair<uint32_t, std::shared_ptr<CVideoCaptureBase>>> due;
    bool cameraSwitch;
    {
        std::lock_guard<std::mutex> lock(M().video);
        const uint32_t now = GetTickCount();
        for (uint32_t i = 0; i < DOMC_MAX_SLOTS; ++i) {
            CameraSlot& s = M().slots[i];
            if (!s.camera || s.opening) continue;
            // The signed difference keeps the test right when the tick counter wraps: with openAt
            // 0x10 and now 0xFFFFFFF0 it is -32, so the open is not due yet.
            if (s.pending && (s.openAt == kNoTime || static_cast<int32_t>(now - s.openAt) >= 0)) {
                s.pending = false;
                s.openAt = kNoTime;
                // Marks the camera as in use by this thread, so that CloseSlot cancels the open
                // instead of closing the camera under it, and later rounds skip the slot.
                s.opening = true;
                due.emplace_back(i, s.camera);
            } else if (!s.pending) {
                s.camera->OnTimer();
            }
        }
        cameraSwitch = M().cameraSwitch;
    }
    for (auto& [slot, camera] : due) {
        const int result = camera->Open(cameraSwitch);  // no module lock held while it waits
        bool closed;
        {
            std::lock_guard<std::mutex> lock(M().video);
            CameraSlot& s = M().slots[slot];
            s.opening = false;
            // Compares identity, not just presence: the slot may have been closed and filled with
            // a new camera during the open. In that case the old camera is closed here without an
            // event, and the new one waits for its own turn.
            closed = s.camera != camera || M().stopping;
        }
        if (closed) {
            camera->Close();
            continue;
        }
        if (HasEventCallback()) {
            DOMC_VIDEO_FORMAT rec{};
            rec.cbSize = sizeof(rec);
            camera->GetFormat(&rec.iDeviceId, &rec.dwWidth, &rec.dwHeight, &rec.dwFps, &rec.dwFrameBytes,
                              &rec.iPixelFormat);
            // The camera does not know the field; the slot comes from the loop.
            rec.dwSlot = slot;
            RaiseEvent(DOMC_EVENT_VIDEO_CAPTURE, result, &rec);
        }
        // Cameras in slots 1 and up start delivering as soon as the open is done. Slot 0 is
        // started by the client through option 1.
        if (slot > 0) camera->CaptureControl(true);
    }
}

// Open runs with the capture lock held, so closing or reopening capture from another thread waits
// for it. The event is raised after the lock is released, because a callback that closed capture
// would otherwise block on itself.
void EngineCapture()
{
    bool ran = false;
    int result = 0;
    DOMC_AUDIO_FORMAT rec{};
    rec.cbSize = sizeof(rec);
    // Stands for "not opened" until GetFormat puts in the driver's own state.
    rec.iDeviceState = -1;
    {
        std::lock_guard<std::mutex> lock(M().capture);
        auto& driver = M().captureDriver;
        if (driver && M().capturePending) {
            M().capturePending = false;
            ran = true;
            result = driver->Open();
            driver->GetFormat(&rec.iDeviceState, &rec.dwChannels, &rec.dwSampleRate, &rec.dwBitsPerSample);
            if (result == 0) {
                char device[100] = {};
                driver->GetDeviceName(device, sizeof(device));
                MediaCoreLog("%s(%s)", driver->GetDriverName(), device);
                // Effects chosen before the device existed are kept in fxMask and reach the driver
                // here.
                const uint32_t mask = M().fxMask;
                driver->SetNS(mask & DOMC_FX_NS);
                driver->SetAGC(mask & DOMC_FX_AGC);
                driver->SetAEC(mask & DOMC_FX_AEC);
            }
        } else if (driver) {
            driver->OnTimer();
        }
    }
    if (ran) RaiseEvent(DOMC_EVENT_AUDIO_CAPTURE, result, &rec);
}

// Gathers the low streams under the playback lock and reports them after it is released, so the
// client can refill a stream with DOMC_WritePlaybackStream, which takes the same lock, from inside
// the callback.
void EnginePlayback()
{
    std::vector<std::pair<uint32_t, int32_t>> low;
    {
        std::lock_guard<std::mutex> lock(M().playback);
        if (M().player) M().player->OnTimer();
        for (uint32_t i = 0; i < DOMC_MAX_STREAMS; ++i) {
            const StreamEntry& e = M().streams[i];
            if (e.mixerIndex >= 0 && M().mixer && M().mixer->TakeStreamLow(e.mixerIndex))
                low.emplace_back(i, e.userId);
        }
    }
    // The cast through int64_t extends the sign: user id -1 arrives as 0xFFFFFFFFFFFFFFFF rather
    // than 0xFFFFFFFF.
    for (auto& [index, user] : low)
        RaiseNotice(DOMC_NOTICE_STREAM_LOW, index, static_cast<uint64_t>(static_cast<int64_t>(user)));
}

// Sets up the audio session before the first round, so the category is chosen before this thread
// opens a capture device. The loop looks at stopping just once per round, so an open that is
// waiting must be cancelled for the thread to end promptly.
void mediaCoreThreadProc()
{
    std::setlocale(LC_ALL, "");
    plat::AudioSession& session = plat::AudioSession::shared();
    session.initialize([](bool) {});
    session.setCategory(plat::AudioSession::Category::PlayAndRecord);
    // Written on this thread and read by DOMC_Release after the join, so it needs no lock.
    M().routeListener = session.addRouteChangeListener(
        [](int reason) { onAudioRouteChange(kAudioSessionProperty_AudioRouteChange, reason); });
    session.setActive(true);
    while (!M().stopping) {
        EngineCameras();
        EngineCapture();
        EnginePlayback();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool NotInitialised() { return !M().initialised; }

}  // namespace

// --- shared with the parts ------------------------------------------------------------

void MediaCoreLog(const char* format, ...)
{
    DOMC_LogCallback cb;
    void* user;
    {
        std::lock_guard<std::mutex> lock(M().callbackLock);
        cb = M().logCb;
        user = M().logUser;
    }
    // With no log callback the line is not formatted at all.
    if (!cb) return;
    // Longer text is cut at 1023 characters.
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Some callers log while holding the capture, playback or processing lock, so a log callback
    // must not call an entry that takes one of them.
    cb(1, 0, nullptr, line, user);
}

// count is in samples, not bytes. Volume 75 becomes a gain argument of 50 and volume 25 becomes
// -50; 50 returns early and 0 writes silence.
void ApplyPlaybackVolume(int16_t* samples, size_t count)
{
    if (!M().softVolume) return;
    const uint32_t volume = M().playbackVolume;
    if (volume == 50) return;
    if (volume == 0) {
        std::memset(samples, 0, count * sizeof(int16_t));
        return;
    }
    ApplyGain16(samples, count, 2 * static_cast<int>(volume) - 100);
}

// Scales the block in place, notes its delay for the fx object and passes it on. Effects are not
// applied here; that happens when the client sends the block through option 33.
void onCaptureAudioFrame(uint8_t* block, uint32_t length, uint32_t delayMs, uint64_t value, void*)
{
    if (!block) return;
    if (M().softVolume) {
        const uint32_t volume = M().captureVolume;
        // A muted capture delivers no block at all, so the client sees a gap rather than silence.
        if (volume == 0) return;
        if (volume != 50) ApplyGain16(reinterpret_cast<int16_t*>(block), length / 2, 2 * static_cast<int>(volume) - 100);
    }
    {
        std::lock_guard<std::mutex> lock(M().processing);
        if (!M().stopping && M().fx) M().fx->SetCaptureDelay(static_cast<int>(delayMs));
    }
    // The processing lock is released by now: option 33 takes it too and would block on itself if
    // called from the data callback.
    RaiseData(DOMC_DATA_AUDIO, block, length, value, 0);
}

// Runs as the player's pull function and is also called directly by option 32. It takes the
// processing lock but not playback, which ClosePlaybackDevice holds while it waits for the render
// in progress.
uint32_t fetchPlaybackMix(int32_t selector, uint8_t* buffer, uint32_t length, uint32_t delayMs, void* user)
{
    auto* mixer = static_cast<CAudioDataCenter*>(user);
    if (M().stopping || !mixer || !buffer) return 0;
    const uint32_t n = mixer->Mix(selector, buffer, length);
    // The fx object gets the mix and its delay as the played side of the signal, under the lock
    // that ProcessCaptured also uses. An empty mix is not shown to it.
    if (n) {
        std::lock_guard<std::mutex> lock(M().processing);
        if (M().fx) {
            M().fx->SetPlaybackDelay(static_cast<int>(delayMs));
            M().fx->AnalyzeRender(reinterpret_cast<const int16_t*>(buffer), n);
        }
    }
    Dumps().Write(3, buffer, length);
    return n;
}

// The flags travel as the data callback's value and the slot number as its context, which is how
// the client tells the cameras apart.
void onCaptureVideoFrame(uint64_t context, const uint8_t* data, uint32_t length, uint32_t flags)
{
    RaiseData(DOMC_DATA_VIDEO, data, length, flags, context);
}

// --- entries --------------------------------------------------------------------------

int32_t DOMC_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* text, uint32_t size)
{
    if (major) *major = 6;
    if (minor) *minor = 1;
    // Text that does not fit is cut to size - 1 characters.
    if (text && size) std::snprintf(text, size, "%s %s", "Jun  2 2016", "14:39:06");
    return 0;
}

// A repeated call returns 0 and changes nothing. The lifecycle lock keeps it from running
// alongside DOMC_Release.
int32_t DOMC_Init(uint32_t)
{
    std::lock_guard<std::mutex> lock(M().lifecycle);
    if (M().initialised) return 0;
    M().initialised = true;
    // Has to be cleared before the engine thread starts, or its loop would end at once.
    M().stopping = false;
    {
        std::lock_guard<std::mutex> v(M().video);
        for (auto& s : M().slots) {
            s.pending = false;
            s.openAt = kNoTime;
        }
    }
    {
        std::lock_guard<std::mutex> p(M().playback);
        for (auto& e : M().streams) e = StreamEntry{};
    }
    {
        std::lock_guard<std::mutex> p(M().processing);
        if (!M().fx) M().fx = std::make_unique<CAudioProcessingWebRtc>();
    }
    // Comes last, so the thread finds the slots, the stream table and the fx object ready.
    if (!M().engine.joinable()) M().engine = std::thread(mediaCoreThreadProc);
    return 0;
}

// Shuts down in a fixed order: refuse new calls, stop the engine, close the devices, then clear
// callbacks and settings. Do not call it from a callback on the engine thread, because it joins
// that thread.
int32_t DOMC_Release()
{
    std::lock_guard<std::mutex> lock(M().lifecycle);
    if (!M().initialised) return DOMC_ERR_NOT_INIT;
    // Entries that test the flag now return DOMC_ERR_NOT_INIT, so the closing below calls the
    // inner functions and not the DOMC_Close entries.
    M().initialised = false;
    M().stopping = true;
    {
        // A camera open waiting for the main thread or its first frame gives up.
        std::lock_guard<std::mutex> v(M().video);
        // Must come before the join: the engine thread may be inside a camera's Open, and the join
        // would wait for it.
        for (auto& s : M().slots)
            if (s.camera && s.opening) s.camera->CancelOpen();
    }
    // From here on no pending open can be picked up, so a device closed below stays closed.
    if (M().engine.joinable()) M().engine.join();
    ClosePlaybackDevice();
    CloseCapture();
    for (uint32_t i = 0; i < DOMC_MAX_SLOTS; ++i) CloseSlot(i);
    {
        std::lock_guard<std::mutex> p(M().processing);
        if (M().fx) M().fx->Release();
        M().fx.reset();
    }
    {
        // The log callback is left in place, so closing and a later DOMC_Init can still log.
        std::lock_guard<std::mutex> c(M().callbackLock);
        M().eventCb = nullptr;
        M().eventUser = nullptr;
        M().dataCb = nullptr;
        M().dataUser = nullptr;
        M().playbackCb = nullptr;
        M().playbackUser = nullptr;
    }
    // These settings go back to their defaults. Volumes, the capture mode, the noise suppression
    // level and the camera name override keep their values for the next DOMC_Init.
    M().fxMask = 15;
    M().playbackMode = 0;
    M().option3 = 0;
    M().cameraSwitch = false;
    {
        std::lock_guard<std::mutex> v(M().video);
        M().preview = DOMC_VIDEO_VIEW{};
        M().hasPreview = false;
    }
    {
        std::lock_guard<std::mutex> n(M().names);
        std::memset(M().deviceNames, 0, sizeof(M().deviceNames));
        std::memset(M().deviceCount, 0, sizeof(M().deviceCount));
    }
    {
        std::lock_guard<std::mutex> p(M().playback);
        for (auto& e : M().streams) e = StreamEntry{};
    }
    // FreeUnitWhenIdle has usually taken the unit already, and then there is nothing left to stop.
    std::shared_ptr<CiOSAudioUnit> unit;
    {
        std::lock_guard<std::mutex> u(M().unitLock);
        unit = std::move(M().unit);
    }
    if (unit) unit->Stop();
    if (M().routeListener) plat::AudioSession::shared().removeRouteChangeListener(M().routeListener);
    M().routeListener = 0;
    return 0;
}

// Needs no DOMC_Init, so callbacks can be in place before the first event. The pointer must have
// the signature that belongs to kind, since the cast checks nothing; null switches the callback
// off, and an unknown kind is ignored with result 0.
int32_t DOMC_SetCallback(uint32_t kind, void* callback, void* user)
{
    std::lock_guard<std::mutex> lock(M().callbackLock);
    switch (kind) {
    case DOMC_CALLBACK_EVENT:
        M().eventCb = reinterpret_cast<DOMC_EventCallback>(callback);
        M().eventUser = user;
        break;
    case DOMC_CALLBACK_DATA:
        M().dataCb = reinterpret_cast<DOMC_DataCallback>(callback);
        M().dataUser = user;
        break;
    case DOMC_CALLBACK_PLAYBACK:
        M().playbackCb = reinterpret_cast<DOMC_PlaybackCallback>(callback);
        M().playbackUser = user;
        break;
    case DOMC_CALLBACK_LOG:
        M().logCb = reinterpret_cast<DOMC_LogCallback>(callback);
        M().logUser = user;
        break;
    default: break;
    }
    return 0;
}

// Refreshes the name table that DOMC_GetDeviceName and the open entries read. Until a kind has
// been listed its names are empty, and an open passes that empty name to the driver.
int32_t DOMC_EnumDevices(uint32_t kind, int32_t* indexes, uint32_t* count)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    if (kind < 1 || kind > 3) return 0;
    std::vector<std::string> list;
    if (kind == DOMC_DEVICE_AUDIO_CAPTURE) list = {kCaptureDeviceName};
    else if (kind == DOMC_DEVICE_PLAYBACK) list = {kPlaybackDeviceNames[0], kPlaybackDeviceNames[1]};
    else list = ListCameraNames();
    // Matches the ten places per kind in deviceNames; further cameras are left out.
    if (list.size() > 10) list.resize(10);
    std::lock_guard<std::mutex> lock(M().names);
    // Clears names left by an earlier, longer list.
    std::memset(M().deviceNames[kind - 1], 0, sizeof(M().deviceNames[kind - 1]));
    for (size_t i = 0; i < list.size(); ++i) CopyName(M().deviceNames[kind - 1][i], list[i].c_str());
    M().deviceCount[kind - 1] = static_cast<uint32_t>(list.size());
    if (count) *count = static_cast<uint32_t>(list.size());
    // The caller's array needs room for ten entries, as its size is not passed in.
    if (indexes)
        for (size_t i = 0; i < list.size(); ++i) indexes[i] = static_cast<int32_t>(i);
    return 0;
}

int32_t DOMC_GetDeviceName(uint32_t kind, uint32_t index, char* text, uint32_t size)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    // A bad argument leaves text untouched and still returns 0. An index past the listed devices
    // gives an empty string.
    if (kind < 1 || kind > 3 || index > 9 || !text || !size) return 0;
    std::lock_guard<std::mutex> lock(M().names);
    std::snprintf(text, size, "%s", M().deviceNames[kind - 1][index]);
    return 0;
}

// Stores the request and returns; the engine thread opens the device in its next round, and
// success or failure arrives as the audio capture event.
int32_t DOMC_OpenAudioCapture(uint32_t device, uint32_t channels, uint32_t sampleRate, uint32_t bits,
                              uint32_t frameSamples, uint32_t)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    // Numbers from 10 up fall back to device 0, which includes -1 passed as unsigned.
    const uint32_t index = device >= 10 ? 0 : device;
    char name[100];
    {
        std::lock_guard<std::mutex> lock(M().names);
        // Copied out so that the names lock is released before the capture lock is taken.
        std::memcpy(name, M().deviceNames[0][index], sizeof(name));
    }
    std::lock_guard<std::mutex> lock(M().capture);
    // A second open reuses the driver and runs Init on it again.
    if (!M().captureDriver) M().captureDriver = std::make_unique<CiOSAudioRecord>(&M().unit, &M().unitLock);
    M().captureDriver->SetMode(M().captureMode);
    M().captureDriver->Init(index, name, channels, sampleRate, bits, frameSamples, M().option3, onCaptureAudioFrame,
                            nullptr);
    M().capturePending = true;
    return 0;
}

int32_t DOMC_CloseAudioCapture()
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    CloseCapture();
    return 0;
}

// Unlike capture, this initialises the device on the caller's thread and raises the event before
// it returns. The return value is 0 even when Init fails; the real result is in the event.
int32_t DOMC_OpenPlayback(uint32_t device, uint32_t channels, uint32_t sampleRate, uint32_t bits,
                          uint32_t frameSamples, uint32_t flags)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    const uint32_t index = device >= 10 ? 0 : device;
    char name[100];
    {
        std::lock_guard<std::mutex> lock(M().names);
        std::memcpy(name, M().deviceNames[1][index], sizeof(name));
    }
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(M().playback);
        if (!M().mixer) M().mixer = std::make_unique<CAudioDataCenter>();
        if (!M().player) M().player = std::make_unique<CiOSAudioPlay>(&M().unit, &M().unitLock);
        M().mixer->SetFormat(channels, sampleRate, bits, frameSamples);
        M().player->SetOption3(M().option3);
        M().player->SetMode(M().playbackMode);
        // The pull function and its mixer are set before Init, so they are in place if the driver
        // starts rendering from there. The raw mixer pointer holds as long as the player does,
        // because ClosePlaybackDevice removes the player first.
        M().player->SetPull(fetchPlaybackMix, M().mixer.get());
        result = M().player->Init(index, name, channels, sampleRate, bits, frameSamples, flags);
        MediaCoreLog("Audio Playback Device Init(%d, %d, %d, %d), %s", result, int(channels), int(sampleRate),
                     int(bits), M().player->GetDriverName());
        if (result == 0) M().outputDelay = M().player->GetOutputDelay();
    }
    // Reports the format asked for, and is raised outside the playback lock so the callback can
    // add streams.
    DOMC_PLAYBACK_FORMAT rec{};
    rec.cbSize = sizeof(rec);
    rec.dwDeviceIndex = index;
    rec.dwChannels = channels;
    rec.dwSampleRate = sampleRate;
    rec.dwBitsPerSample = bits;
    RaiseEvent(DOMC_EVENT_PLAYBACK, result, &rec);
    return 0;
}

int32_t DOMC_ClosePlayback()
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    ClosePlaybackDevice();
    return 0;
}

// Takes the first free table entry, so the number of a removed stream is handed out again.
// Playback must be open, since both mixer and player are needed.
int32_t DOMC_AddPlaybackStream(uint32_t channels, uint32_t sampleRate, uint32_t bits, int32_t userId,
                               uint32_t* streamIndex)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    std::lock_guard<std::mutex> lock(M().playback);
    if (!M().mixer || !M().player) return DOMC_ERR_NO_STREAM;
    for (uint32_t i = 0; i < DOMC_MAX_STREAMS; ++i) {
        StreamEntry& e = M().streams[i];
        if (e.used) continue;
        // Written before the stream is known to work, so the caller should look at the return
        // value before using it.
        if (streamIndex) *streamIndex = i;
        int32_t mixerIndex = -1, driverIndex = -1;
        if (M().mixer->AddStream(channels, sampleRate, bits, &mixerIndex) != 0) mixerIndex = -1;
        // The driver is told the mixer index so it can link the two. A stream the driver refuses
        // still counts, as long as the mixer took it.
        if (M().player->AddStream(channels, sampleRate, bits, mixerIndex, &driverIndex) == 0)
            M().player->EnableStream(driverIndex, true);
        else
            driverIndex = -1;
        if (mixerIndex >= 0) {
            e = StreamEntry{true, userId, mixerIndex, driverIndex};
            return 0;
        }
        // Undoes the driver's half, so a failed call leaves no stream behind without a table
        // entry.
        if (driverIndex >= 0) M().player->RemoveStream(driverIndex);
        return DOMC_ERR_NO_STREAM;
    }
    return DOMC_ERR_NO_STREAM;
}

int32_t DOMC_RemovePlaybackStream(uint32_t streamIndex)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    if (streamIndex >= DOMC_MAX_STREAMS) return 0;
    std::lock_guard<std::mutex> lock(M().playback);
    // An unused entry counts as already removed and gives 0, so removing a stream twice does no
    // harm.
    StreamEntry& e = M().streams[streamIndex];
    if (!e.used) return 0;
    if (M().mixer && e.mixerIndex >= 0) M().mixer->RemoveStream(e.mixerIndex);
    if (M().player && e.driverIndex >= 0) M().player->RemoveStream(e.driverIndex);
    e = StreamEntry{};
    return 0;
}

int32_t DOMC_WritePlaybackStream(uint32_t streamIndex, const uint8_t* data, uint32_t length)
{
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    if (streamIndex >= DOMC_MAX_STREAMS || !data) return 0;
    std::lock_guard<std::mutex> lock(M().playback);
    const StreamEntry& e = M().streams[streamIndex];
    // A used entry has a valid mixer index, because DOMC_AddPlaybackStream fills the entry only
    // then. Data for an unused stream is dropped without an error.
    if (e.used && M().mixer) M().mixer->WriteStream(e.mixerIndex, data, length);
    return 0;
}

int32_t DOMC_OpenVideoSlot(uint32_t slot, uint32_t device, uint32_t width, uint32_t height, uint32_t fps,
                           int32_t pixelFormat, uint32_t flags)
{
    if (slot >= DOMC_MAX_SLOTS) return -1;
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    const uint32_t index = device >= 10 ? 0 : device;
    char name[100];
    {
        std::lock_guard<std::mutex> lock(M().names);
        std::memcpy(name, M().deviceNames[2][index], sizeof(name));
    }
    std::lock_guard<std::mutex> lock(M().video);
    CameraSlot& s = M().slots[slot];
    if (!s.camera) s.camera = std::make_shared<CiOSVideoCapture>();
    // Each camera's frames carry its slot as their context.
    s.camera->Init(index, name, width, height, fps, pixelFormat, flags, onCaptureVideoFrame, slot);
    // A preview set through option 20 before the camera existed was stored and is handed over
    // here.
    if (slot == 0 && M().hasPreview && M().preview.hView)
        s.camera->SetPreview(M().preview.hView, M().preview.iLeft, M().preview.iTop, M().preview.iRight,
                             M().preview.iBottom, M().preview.dwReserved);
    if (M().nameOverride[0]) s.camera->SetDeviceNameOverride(M().nameOverride);
    s.camera->SetStoredValues(M().option42, M().option43);
    // The engine waits 100 ms before opening. A further call in that time pushes the moment back,
    // so several quick requests end in one open with the last settings.
    s.openAt = GetTickCount() + 100;
    // At tick 0xFFFFFF9B the sum is exactly kNoTime, which would mean "open at once"; 0 is just
    // one millisecond later.
    if (s.openAt == kNoTime) s.openAt = 0;
    s.pending = true;
    s.camera->SetSlot(slot);
    return 0;
}

int32_t DOMC_OpenVideoCapture(uint32_t device, uint32_t width, uint32_t height, uint32_t fps, int32_t pixelFormat,
                              uint32_t flags)
{
    return DOMC_OpenVideoSlot(0, device, width, height, fps, pixelFormat, flags);
}

int32_t DOMC_CloseVideoSlot(uint32_t slot)
{
    if (slot >= DOMC_MAX_SLOTS) return -1;
    if (NotInitialised()) return DOMC_ERR_NOT_INIT;
    CloseSlot(slot);
    return 0;
}

int32_t DOMC_CloseVideoCapture() { return DOMC_CloseVideoSlot(0); }

// One record serves three kinds, so its fields change meaning: for audio, width and height carry
// channels and sample rate, and the slot field carries the samples per frame. The length argument
// is checked, not the record's cbSize.
int32_t DOMC_OpenDevice(uint32_t kind, DOMC_DEVICE_PARAM* param, uint32_t length, uint32_t)
{
    if (!param || length < sizeof(DOMC_DEVICE_PARAM)) return -1;
    switch (kind) {
    case DOMC_DEVICE_AUDIO_CAPTURE:
        if (param->dwPixelFormat != 0) return -1;
        DOMC_OpenAudioCapture(static_cast<uint32_t>(param->iDeviceIndex), param->dwWidthOrChannels,
                              param->dwHeightOrSampleRate, param->dwFpsOrBits, param->dwSlotOrFrameSamples,
                              param->dwAudioFlags);
        return 0;
    case DOMC_DEVICE_PLAYBACK:
        if (param->dwPixelFormat != 0) return -1;
        DOMC_OpenPlayback(static_cast<uint32_t>(param->iDeviceIndex), param->dwWidthOrChannels,
                          param->dwHeightOrSampleRate, param->dwFpsOrBits, param->dwSlotOrFrameSamples,
                          param->dwAudioFlags);
        return 0;
    case DOMC_DEVICE_CAMERA: {
        // Looks for a camera no slot holds: with three cameras and slots on 0 and 1 it picks 2.
        if (param->iDeviceIndex == -1) {
            const size_t cameras = ListCameraNames().size();
            std::vector<bool> used(cameras, false);
            {
                std::lock_guard<std::mutex> lock(M().video);
                for (auto& s : M().slots) {
                    if (!s.camera) continue;
                    int32_t id = -1;
                    s.camera->GetFormat(&id, nullptr, nullptr, nullptr, nullptr, nullptr);
                    // A camera still waiting for its open reports no device, so the requested one
                    // counts as taken.
                    if (id < 0) id = s.camera->GetRequestedIndex();
                    if (id >= 0 && static_cast<size_t>(id) < cameras) used[static_cast<size_t>(id)] = true;
                }
            }
            for (size_t i = 0; i < cameras; ++i) {
                if (!used[i]) {
                    // Written into the caller's record, which tells the caller which camera was
                    // chosen. If none is free the value stays -1, and DOMC_OpenVideoSlot turns
                    // that into device 0.
                    param->iDeviceIndex = static_cast<int32_t>(i);
                    break;
                }
            }
        }
        return DOMC_OpenVideoSlot(param->dwSlotOrFrameSamples, static_cast<uint32_t>(param->iDeviceIndex),
                                  param->dwWidthOrChannels, param->dwHeightOrSampleRate, param->dwFpsOrBits,
                                  static_cast<int32_t>(param->dwPixelFormat), param->dwVideoFlags);
    }
    default: return -1;
    }
}

// For cameras the index is the slot, not the device number. The audio kinds have one device each,
// so another index is refused.
int32_t DOMC_CloseDevice(uint32_t kind, uint32_t index)
{
    if (kind == DOMC_DEVICE_AUDIO_CAPTURE && index == 0) {
        DOMC_CloseAudioCapture();
        return 0;
    }
    if (kind == DOMC_DEVICE_PLAYBACK && index == 0) {
        DOMC_ClosePlayback();
        return 0;
    }
    if (kind == DOMC_DEVICE_CAMERA) DOMC_CloseVideoSlot(index);
    return -1;
}

// --- options --------------------------------------------------------------------------

namespace {

// Processes one block in place and sets up the fx object on first use. That late setup lets it
// take account of the effects the capture device performs, which are read first so that the
// capture lock is not held together with processing.
int32_t ProcessCaptured(uint8_t* buffer, uint32_t length)
{
    uint32_t deviceEffects = 0;
    {
        std::lock_guard<std::mutex> lock(M().capture);
        if (M().captureDriver) deviceEffects = M().captureDriver->GetDeviceEffects();
    }
    std::lock_guard<std::mutex> lock(M().processing);
    CAudioProcessingBase* fx = M().fx.get();
    if (!fx) return 1;
    if (!fx->IsInitialized()) {
        // Effects the capture device performs itself stay off in software.
        uint32_t mask = M().fxMask;
        // After the exchange mask still holds the old value, so the bits are removed from it once
        // more below. With mask 15 and device effects 1, both end up as 14.
        while (!M().fxMask.compare_exchange_weak(mask, mask & ~deviceEffects)) {
        }
        mask &= ~deviceEffects;
        // The buffer must hold mono 16-bit samples at 16000 Hz, whatever format the device was
        // opened with.
        fx->Init(1, 16000, 16);
        fx->EnableAEC(mask & DOMC_FX_AEC);
        fx->EnableAGC(mask & DOMC_FX_AGC);
        fx->EnableNS(mask & DOMC_FX_NS);
        fx->EnableVAD(true);
        if (M().nsLevel != -1) fx->SetNSLevel(M().nsLevel);
        MediaCoreLog("Audio FX Status: VAD:%d, NS:%d, AGC:%d, AEC:%d", (mask & DOMC_FX_VAD) ? 1 : 0,
                     (mask & DOMC_FX_NS) ? 1 : 0, (mask & DOMC_FX_AGC) ? 1 : 0, (mask & DOMC_FX_AEC) ? 1 : 0);
    }
    // Written before and after the processing, so dumps 1 and 2 can be compared block by block.
    Dumps().Write(1, buffer, length);
    const int result = fx->ProcessCapture(reinterpret_cast<int16_t*>(buffer), length);
    Dumps().Write(2, buffer, length);
    return result;
}

// Changes three places: the mask for devices and setups to come, the running driver, and the
// running fx object. A bit other than NS or AEC is treated as AGC, so do not pass one of the
// remaining bits.
void SwitchEffect(uint32_t bit, bool on)
{
    SetMaskBit(bit, on);
    {
        std::lock_guard<std::mutex> lock(M().capture);
        if (auto& d = M().captureDriver) {
            if (bit == DOMC_FX_NS) d->SetNS(on);
            else if (bit == DOMC_FX_AEC) d->SetAEC(on);
            else d->SetAGC(on);
        }
    }
    std::lock_guard<std::mutex> lock(M().processing);
    if (auto& fx = M().fx) {
        if (bit == DOMC_FX_NS) fx->EnableNS(on);
        else if (bit == DOMC_FX_AEC) fx->EnableAEC(on);
        else fx->EnableAGC(on);
    }
}

// Returns a shared reference, so the camera stays alive while the caller uses it without the lock,
// even if the slot is closed meanwhile.
std::shared_ptr<CVideoCaptureBase> Slot0Camera()
{
    std::lock_guard<std::mutex> lock(M().video);
    return M().slots[0].camera;
}

}  // namespace

int32_t DOMC_MediaCoreOption(uint32_t code, void* buffer, uint32_t length)
{
    // Applies to every code, including those that ignore the buffer, such as 37.
    if (!buffer || length == 0) return DOMC_ERR_BAD_ARGUMENT;
    if (code > 45) return DOMC_ERR_NOT_PERMITTED;
    auto* b = static_cast<uint8_t*>(buffer);
    const bool exactly4 = length == 4;
    const bool atLeast4 = length >= 4;
    // Copies byte by byte because the caller's buffer need not be aligned for a 32-bit value.
    auto read32 = [&] {
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    };
    auto write32 = [&](uint32_t v) { std::memcpy(b, &v, 4); };
    auto bit = [&](uint32_t mask) { return (M().fxMask & mask) ? 1u : 0u; };

    // There is no check for DOMC_Init, so settings can be made beforehand. A value of the wrong
    // length is skipped and the result is still 0.
    switch (code) {
    case 0: {
        std::lock_guard<std::mutex> lock(M().capture);
        return M().captureDriver ? M().captureDriver->CaptureControl(b[0] != 0) : 0;
    }
    case 1: {
        auto camera = Slot0Camera();
        const int result = camera ? camera->CaptureControl(b[0] != 0) : 0;
        if (result) RaiseNotice(DOMC_NOTICE_CAMERA_CONTROL, static_cast<uint64_t>(static_cast<int64_t>(result)), 0);
        return result;
    }
    case 3:
        if (length == 8) {
            uint64_t v;
            std::memcpy(&v, b, 8);
            M().option3 = v;
        }
        return 0;
    case 4:
        // The record is read by offset: a 64-bit value at 4, two 32-bit values at 12 and 16, and
        // the remaining 100 bytes from 20 on.
        if (length >= 120) {
            if (auto camera = Slot0Camera()) {
                uint64_t v;
                uint32_t a, c;
                std::memcpy(&v, b + 4, 8);
                std::memcpy(&a, b + 12, 4);
                std::memcpy(&c, b + 16, 4);
                camera->SetParam(v, b + 20, a, c);
            }
        }
        return 0;
    case 7:
    case 9:
        if (exactly4 && M().softVolume) {
            // Values above 100 are held at 100, so the gain formula 2 * v - 100 stays between -100
            // and 100.
            const uint32_t v = read32();
            (code == 7 ? M().captureVolume : M().playbackVolume) = v >= 100 ? 100 : v;
        }
        return 0;
    case 8:
    case 10:
        // With software volume off the buffer is left as it was.
        if (exactly4 && M().softVolume) write32(code == 8 ? M().captureVolume : M().playbackVolume);
        return 0;
    case 11:
        // The first byte alone decides here, as in the other switches that test b[0], so callers
        // should pass 0 or 1.
        if (exactly4) SwitchEffect(DOMC_FX_NS, b[0] != 0);
        return 0;
    case 12:
        if (exactly4) write32(bit(DOMC_FX_NS));
        return 0;
    case 13:
        if (exactly4) SwitchEffect(DOMC_FX_AEC, b[0] != 0);
        return 0;
    case 14:
        if (exactly4) write32(bit(DOMC_FX_AEC));
        return 0;
    case 15:
        if (exactly4) SwitchEffect(DOMC_FX_AGC, b[0] != 0);
        return 0;
    case 16:
        if (exactly4) write32(bit(DOMC_FX_AGC));
        return 0;
    case 17:
        if (exactly4) {
            std::lock_guard<std::mutex> lock(M().playback);
            b[0] = (M().player && M().player->QueryStreamMixing() == 0) ? 1 : 0;
        }
        return 0;
    case 18:
        if (exactly4)
            if (auto camera = Slot0Camera()) camera->SetOption(read32());
        return 0;
    case 20:
        if (length >= sizeof(DOMC_VIDEO_VIEW)) {
            DOMC_VIDEO_VIEW view;
            std::memcpy(&view, b, sizeof(view));
            std::lock_guard<std::mutex> lock(M().video);
            // An existing camera gets the view at once and it is not stored; without one it waits
            // for the next open of slot 0.
            if (auto& camera = M().slots[0].camera) {
                camera->SetPreview(view.hView, view.iLeft, view.iTop, view.iRight, view.iBottom, view.dwReserved);
            } else {
                M().preview = view;
                M().hasPreview = true;
            }
        }
        return 0;
    case 21:
        if (exactly4) M().cameraSwitch = read32() != 0;
        return 0;
    case 22:
        if (exactly4) {
            const uint32_t v = read32();
            // Modes above 4 become 0. The player is given the value at the next DOMC_OpenPlayback.
            M().playbackMode = v > 4 ? 0 : v;
        }
        return 0;
    case 23:
        if (exactly4) SetMaskBit(DOMC_FX_VAD, b[0] != 0);
        return 0;
    case 24:
        if (exactly4) write32(bit(DOMC_FX_VAD));
        return 0;
    case 26:
        SetMaskBit(DOMC_FX_EXTRA, b[0] != 0);
        return 0;
    case 27:
        if (exactly4) write32(bit(DOMC_FX_EXTRA));
        return 0;
    case 28: {
        char name[256] = {};
        const uint32_t n = length < 255 ? length : 255;
        // Stops at a zero byte or after 255 characters, so the zero-filled array stays terminated.
        // Slot 0 gets the name now, the other slots at their next open.
        for (uint32_t i = 0; i < n && b[i]; ++i) name[i] = static_cast<char>(b[i]);
        std::lock_guard<std::mutex> lock(M().video);
        std::memcpy(M().nameOverride, name, sizeof(name));
        if (auto& camera = M().slots[0].camera) camera->SetDeviceNameOverride(name);
        return 0;
    }
    case 29:
        if (exactly4) M().softVolume = read32() != 0;
        return 0;
    case 30:
        if (atLeast4) M().option30 = read32();
        return 0;
    case 31: {
        // For this code length carries the stream number and not a size, so the buffer must have
        // room for the four bytes written below.
        const uint32_t index = length;
        if (index >= DOMC_MAX_STREAMS) return 0;
        std::lock_guard<std::mutex> lock(M().playback);
        const StreamEntry& e = M().streams[index];
        // The low 16 bits hold the stream's state and 0x10000 marks the answer as valid: state 3
        // is returned as 0x10003. An unused stream leaves the buffer alone.
        if (e.used && e.mixerIndex >= 0 && M().mixer)
            write32((static_cast<uint32_t>(M().mixer->GetStreamState(e.mixerIndex)) & 0xFFFF) | 0x10000);
        return 0;
    }
    case 32: {
        std::lock_guard<std::mutex> lock(M().playback);
        // The client takes over from the device here, so the player is closed first and the mixer
        // is not drained from two sides.
        if (M().player) {
            M().player->Close();
            M().player.reset();
        }
        // A missing mixer is caught inside the function. It takes the processing lock while
        // playback is held, which fixes the order of these two.
        fetchPlaybackMix(-1, b, length, M().outputDelay, M().mixer.get());
        return 0;
    }
    case 33:
        return ProcessCaptured(b, length);
    case 34:
        if (atLeast4) {
            std::lock_guard<std::mutex> lock(M().processing);
            if (!M().stopping && M().fx) {
                // The extra delay is added to the measured ones: 40 ms playback, 20 ms capture and
                // 10 ms extra are logged as 70.
                M().fx->SetExtraDelay(static_cast<int32_t>(read32()));
                MediaCoreLog("echo delay:%dms",
                             M().fx->GetPlaybackDelay() + M().fx->GetCaptureDelay() + M().fx->GetExtraDelay());
            }
        }
        return 0;
    case 35:
        if (exactly4) {
            const uint32_t v = read32();
            M().captureMode = v > 4 ? 0 : v;
        }
        return 0;
    case 36:
        if (atLeast4) {
            const bool on = read32() != 0;
            for (uint32_t kind = 1; kind <= 3; ++kind) Dumps().EnableDump(kind, on);
        }
        return 0;
    case 37:
        Dumps().RemoveFiles();
        return 0;
    case 38:
    case 39:
    case 40: {
        // Codes 38, 39 and 40 ask for dumps 1, 2 and 3.
        const std::string path = Dumps().GetDumpPath(code - 37);
        // length is at least 1 here, so the subtraction cannot wrap and there is room for the
        // terminator.
        const size_t n = std::min<size_t>(path.size(), length - 1);
        std::memcpy(b, path.data(), n);
        b[n] = 0;
        return 0;
    }
    case 42:
    case 43:
        if (atLeast4) {
            (code == 42 ? M().option42 : M().option43) = read32();
            // Cameras that exist get the new pair now; later ones read it in DOMC_OpenVideoSlot.
            std::lock_guard<std::mutex> lock(M().video);
            for (auto& s : M().slots)
                if (s.camera) s.camera->SetStoredValues(M().option42, M().option43);
        }
        return 0;
    case 44:
        if (atLeast4) M().option44 = read32();
        return 0;
    case 45:
        if (atLeast4) {
            // Stored even when there is no fx object, so that ProcessCaptured can apply it at
            // setup.
            M().nsLevel = static_cast<int32_t>(read32());
            std::lock_guard<std::mutex> lock(M().processing);
            if (!M().stopping && M().fx) {
                M().fx->SetNSLevel(M().nsLevel);
                MediaCoreLog("Set noise suppression level:%d", int(M().nsLevel));
            }
        }
        return 0;
    default:  // 2, 5, 6, 19, 25, 41
        return 0;
    }
}
