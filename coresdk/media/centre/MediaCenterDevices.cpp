// Devices: the microphone, the loudspeaker with its per-user playback
// streams and the camera of slot 0 through the media core; the device name
// lists, the selected devices, the external inputs and the resets that tell
// the room a local stream restarts.
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/StreamBufferAdapter.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"

namespace {

constexpr uint32_t kOption20msFrames = 28;
constexpr uint32_t kOptionExtVideoInput = 26;
constexpr uint32_t kOptionExtAudioInput = 27;
constexpr uint32_t kOptionPlaybackDriver = 70;
constexpr uint32_t kOptionCaptureDriver = 74;
constexpr uint32_t kOptionVideoShow = 92;
constexpr uint32_t kFunctionLargeCapture = 0x400;

// An option that was never set reads as 0, so the tests for non-zero below treat it as switched
// off and the driver options fall back to driver 0.
int32_t IntOption(uint32_t code) { return g_CoreValues.GetIntOption(code).value_or(0); }

// The media core's number of a device kind.
uint32_t CoreKind(uint32_t kind)
{
    switch (kind) {
    case MEDIA_DEVICE_AUDIO_CAPTURE: return DOMC_DEVICE_AUDIO_CAPTURE;
    case MEDIA_DEVICE_VIDEO_CAPTURE: return DOMC_DEVICE_CAMERA;
    case MEDIA_DEVICE_AUDIO_PLAYBACK: return DOMC_DEVICE_PLAYBACK;
    // 0 marks an unknown kind. The list methods test for it before they use kind - 1 as an array
    // index, so an unknown kind does not reach m_DeviceNames.
    default: return 0;
    }
}

// The selection lives in g_CoreValues and not in the media centre, so it belongs to the whole
// process. Null stands for an unknown kind, and both callers test for it.
std::atomic<int32_t>* SelectedSlot(uint32_t kind)
{
    switch (kind) {
    case MEDIA_DEVICE_AUDIO_CAPTURE: return &g_CoreValues.nAudioCaptureDevice;
    case MEDIA_DEVICE_VIDEO_CAPTURE: return &g_CoreValues.nVideoCaptureDevice;
    case MEDIA_DEVICE_AUDIO_PLAYBACK: return &g_CoreValues.nAudioPlaybackDevice;
    default: return nullptr;
    }
}

// The driver mode value of the capture mode.
uint32_t ModeValue(uint32_t mode)
{
    // Each result is a single bit (1, 2, 4 or 8), which lets OpenAudioPlayback OR further flags
    // onto it without a clash. Mode 0 and unknown modes share the value 1.
    switch (mode) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    default: return 1;
    }
}

void SetCoreByte(uint32_t code, bool on)
{
    // The option call takes an address and a length, so the width is part of the call: options 0
    // and 1 are sent as one byte here, while 21, 22 and 35 go through SetCoreWord with four.
    uint8_t value = on ? 1 : 0;
    DOMC_MediaCoreOption(code, &value, 1);
}

void SetCoreWord(uint32_t code, uint32_t value) { DOMC_MediaCoreOption(code, &value, sizeof(value)); }

#pragma pack(push, 1)
// Packed so that hView follows cbSize directly at offset 4: 4 + 8 + 16 + 4 gives the 32 bytes
// checked below. With hView aligned to 8 the record would grow to 40 bytes and the fields would
// shift.
struct PreviewRecord {
    uint32_t cbSize;
    uint64_t hView;
    int32_t left, top, right, bottom;
    uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(PreviewRecord) == 32);

}  // namespace

// ---- device lists ------------------------------------------------------------------

uint32_t CMediaCenter::RefreshDeviceList(uint32_t kind)
{
    const uint32_t coreKind = CoreKind(kind);
    if (coreKind == 0) return 0;
    int32_t indexes[MEDIA_DEVICE_LIST_MAX] = {0};
    uint32_t count = MEDIA_DEVICE_LIST_MAX;
    // A failed enumeration returns before the table is cleared, so the names of the last good
    // refresh stay. The core is asked before the lock is taken; only the rewrite of the table runs
    // under it.
    if (DOMC_EnumDevices(coreKind, indexes, &count) != 0) return 0;
    // count goes in as the capacity and comes back as the number found. The clamp keeps the loop
    // inside both indexes and the name table.
    if (count > MEDIA_DEVICE_LIST_MAX) count = MEDIA_DEVICE_LIST_MAX;
    std::lock_guard<std::mutex> lock(m_DeviceMutex);
    auto& names = m_DeviceNames[kind - 1];
    // The whole table of the kind is cleared first, so after going from three devices to one,
    // slots 1 and 2 read as empty instead of showing devices that are gone.
    std::memset(names, 0, sizeof(names));
    for (uint32_t i = 0; i < count; ++i) {
        // A negative index leaves its slot empty while the later devices keep theirs. The slot is
        // still part of the returned count, but GetDeviceNames leaves it out.
        if (indexes[i] < 0) continue;
        DOMC_GetDeviceName(coreKind, static_cast<uint32_t>(indexes[i]), names[i], MEDIA_DEVICE_NAME_MAX + 1);
        // The last byte is forced to zero whatever the core wrote, because the readers use strstr
        // and string construction, which need a terminated name.
        names[i][MEDIA_DEVICE_NAME_MAX] = 0;
    }
    return count;
}

std::vector<std::string> CMediaCenter::GetDeviceNames(uint32_t kind)
{
    std::vector<std::string> list;
    if (CoreKind(kind) == 0) return list;
    // The names are copied out under the lock from the last RefreshDeviceList; the core is not
    // asked again, so a device plugged in since then does not show.
    std::lock_guard<std::mutex> lock(m_DeviceMutex);
    for (const auto& name : m_DeviceNames[kind - 1])
        if (name[0] != 0) list.emplace_back(name);
    return list;
}

void CMediaCenter::SelectDevice(uint32_t kind, int32_t index)
{
    auto* slot = SelectedSlot(kind);
    if (slot == nullptr) return;
    // Anything outside 0 to MEDIA_DEVICE_LIST_MAX - 1 becomes -1, meaning nothing selected. The
    // open methods turn -1 into device 0.
    if (index < -1 || index >= static_cast<int32_t>(MEDIA_DEVICE_LIST_MAX)) index = -1;
    *slot = index;
    if (kind == MEDIA_DEVICE_AUDIO_CAPTURE) {
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        // With nothing selected the name of device 0 is tested, since that is the device
        // OpenAudioCapture would open.
        const char* name = m_DeviceNames[0][index < 0 ? 0 : index];
        // The flag makes ResetVideoCapture restart the microphone together with the camera. It is
        // worked out from the name table at this moment, so the list must have been refreshed
        // before the selection.
        m_bInCardAudio = std::strstr(name, "InCard Audio Capture") != nullptr;
    }
}

int32_t CMediaCenter::GetSelectedDevice(uint32_t kind)
{
    auto* slot = SelectedSlot(kind);
    // An unknown kind gives -1, the same answer as nothing selected.
    return slot != nullptr ? slot->load() : -1;
}

// ---- audio capture -----------------------------------------------------------------

void CMediaCenter::OpenAudioCapture()
{
    if (m_pControl == nullptr || IntOption(kOptionExtAudioInput) != 0) return;
    uint32_t state = m_dwAudioCaptureState.load();
    // Only CLOSED or FAILED may move to OPENING. When another thread changes the state first, the
    // exchange reloads it and the test runs again, so of two opens at once one goes on and the
    // other finds OPENING and returns.
    do {
        if (state != MEDIA_STATE_CLOSED && state != MEDIA_STATE_FAILED) return;
    } while (!m_dwAudioCaptureState.compare_exchange_weak(state, MEDIA_STATE_OPENING));

    const int32_t driver = IntOption(kOptionCaptureDriver);
    // A driver number outside 0 to 4 is replaced by 0. The choice is handed over before the device
    // is opened.
    SetCoreWord(35, (driver >= 0 && driver < 5) ? static_cast<uint32_t>(driver) : 0);

    const MEDIA_AUDIO_SETTING setting = GetAudioSetting();
    const bool shortFrames = IntOption(kOption20msFrames) != 0;
    uint32_t channels = setting.format.nChannels, rate = setting.format.nSamplesPerSec;
    const uint32_t bits = setting.format.wBitsPerSample;
    // Samples per channel in one block of 20 or 100 ms: at 16000 Hz that is 320 or 1600.
    uint32_t samples = rate * (shortFrames ? 20 : 100) / 1000;
    const int32_t selected = GetSelectedDevice(MEDIA_DEVICE_AUDIO_CAPTURE);
    {
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        const char* name = m_DeviceNames[0][selected < 0 ? 0 : selected];
        // A device whose name holds all three words is opened at 44100 Hz stereo whatever the
        // setting says; only the bit depth is kept. The block size must follow the new rate: 44100
        // * 20 / 1000 = 882, or 4410 for 100 ms.
        if (std::strstr(name, "Conexant") && std::strstr(name, "SmartAudio") && std::strstr(name, "HD")) {
            rate = 44100;
            channels = 2;
            samples = shortFrames ? 882 : 4410;
            g_DebugInfo.LogDebugInfoEx(4, "Audio capture parameter modification...");
        }
    }
    // The device mutex is already released here; it was needed only while the name was read.
    DOMC_OpenAudioCapture(selected < 0 ? 0 : static_cast<uint32_t>(selected), channels, rate, bits, samples,
                          ModeValue(m_dwCaptureMode.load()));
}

void CMediaCenter::CloseAudioCapture()
{
    // The exchange lets one caller do the teardown: a second close at the same time reads CLOSED
    // and returns, so the core device is not closed twice.
    if (m_dwAudioCaptureState.exchange(MEDIA_STATE_CLOSED) == MEDIA_STATE_CLOSED) return;
    DOMC_CloseAudioCapture();
    CloseLocalAudioEncoder();
    m_dwAudioTimeStamp = 0;
}

void CMediaCenter::AudioCaptureControl(bool active)
{
    SetCoreByte(0, active);
    // Remembered so that ResetAudioCapture can put the same state back after a restart. Nothing is
    // opened or closed here; only the running capture is switched.
    m_bCaptureActive = active;
    m_dwAudioTimeStamp = 0;
}

void CMediaCenter::ResetAudioCapture()
{
    if (m_dwAudioCaptureState.load() == MEDIA_STATE_CLOSED) return;
    // Read before the teardown, so the state from before the reset can be applied again at the
    // end.
    const bool active = m_bCaptureActive.load();
    CloseAudioCapture();
    SendStreamReset(MEDIA_PACK_AUDIO);
    // While the owner is releasing, the reset stops at the close and opens nothing again.
    if (m_pControl == nullptr || !m_pControl->IsReleasing()) {
        // Playback is restarted only if it is really open, and before the microphone is opened
        // again.
        if (m_dwPlaybackState.load() == MEDIA_STATE_OPEN) {
            g_DebugInfo.LogDebugInfo("Reset audio playback device, because audio capture device reset...");
            ResetAudioPlayback();
        }
        OpenAudioCapture();
    }
    SetCoreByte(0, active);
    m_bCaptureActive = active;
    m_dwAudioTimeStamp = 0;
}

// ---- playback ----------------------------------------------------------------------

WAVEFORMATEX CMediaCenter::GetPlaybackFormat()
{
    // The format is handed out as a copy under the lock, because OnPlaybackFormatNotify replaces
    // it from a media core thread.
    std::lock_guard<std::mutex> lock(m_DeviceMutex);
    return m_PlaybackFormat;
}

void CMediaCenter::OpenAudioPlayback()
{
    if ((GetInitFlags() & MEDIA_INIT_PLAY_AUDIO) == 0) return;
    uint32_t state = MEDIA_STATE_CLOSED;
    // Opening marks the playback open at once, so a second open finds it taken.
    if (!m_dwPlaybackState.compare_exchange_strong(state, MEDIA_STATE_OPEN)) return;

    const int32_t driver = IntOption(kOptionPlaybackDriver);
    SetCoreWord(22, (driver >= 0 && driver < 5) ? static_cast<uint32_t>(driver) : 0);
    const WAVEFORMATEX format = GetPlaybackFormat();
    // The flags start with the mode bit and collect the two options: mode 2 with 20 ms frames
    // gives 4 | 0x200 = 0x204.
    uint32_t flags = ModeValue(m_dwCaptureMode.load());
    if (IntOption(kOption20msFrames) != 0) flags |= 0x200;
    if (GetInitFlags() & MEDIA_INIT_PLAYBACK_FLAG) flags |= 0x400;
    const int32_t selected = GetSelectedDevice(MEDIA_DEVICE_AUDIO_PLAYBACK);
    // The block size is a tenth of a second of samples, 1600 at 16000 Hz, also when 20 ms frames
    // are on; those are asked for by the flag alone.
    const int result = DOMC_OpenPlayback(selected < 0 ? 0 : static_cast<uint32_t>(selected), format.nChannels,
                                         format.nSamplesPerSec, format.wBitsPerSample,
                                         format.nSamplesPerSec / 10, flags);
    if (result != 0) {
        m_dwPlaybackState = MEDIA_STATE_FAILED;
        return;
    }
    uint32_t perStream = 0;
    DOMC_MediaCoreOption(17, &perStream, sizeof(perStream));
    // Only the low byte of the answer counts. As the value starts at 0, a core that writes nothing
    // leaves per-stream formats off.
    m_bPerStreamFormat = (perStream & 0xFF) != 0;

    // The local user's own stream is added once the device is open. The item is made first if
    // needed, and the lookup is still tested because the item can be gone again.
    AddUserMediaItem(MEDIA_LOCAL_USER);
    auto local = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (!local) return;
    std::lock_guard<std::mutex> lock(local->mutex);
    // -1 means no stream yet. An item that has one keeps it, so no second stream is added for the
    // same user.
    if (local->iPlaybackStream != -1 || local->bRemoved) return;
    // The user's own format counts only if the core takes formats per stream and the item has one,
    // shown by a channel count other than 0; otherwise the device format is used.
    const bool own = m_bPerStreamFormat.load() && local->AudioFormat.nChannels != 0;
    const WAVEFORMATEX& f = own ? local->AudioFormat : format;
    uint32_t index = 0;
    const int32_t userId = m_pControl != nullptr ? static_cast<int32_t>(m_pControl->GetLocalUserId()) : -1;
    // If the core refuses the stream, the index stays -1 and the playback itself stays open.
    if (DOMC_AddPlaybackStream(f.nChannels, f.nSamplesPerSec, f.wBitsPerSample, userId, &index) == 0)
        local->iPlaybackStream = static_cast<int32_t>(index);
}

void CMediaCenter::CloseAudioPlayback()
{
    if (m_dwPlaybackState.exchange(MEDIA_STATE_CLOSED) == MEDIA_STATE_CLOSED) return;
    {
        // The lock order is the map mutex first, then the item mutex. Code that holds an item
        // mutex must not take the map mutex, or the two can block each other.
        std::lock_guard<std::mutex> map(m_MapMutex);
        if (m_pMediaMap) {
            for (auto& [key, item] : *m_pMediaMap) {
                std::lock_guard<std::mutex> lock(item->mutex);
                // The local user's codec handle is left alone, since it is not a decoder of
                // received sound; CloseAudioCapture ends the local encoder.
                if (key != MEDIA_LOCAL_USER && item->iAudioCodecHandle != -1) {
                    DOMU_AudioDecoderClose(item->iAudioCodecHandle);
                    item->iAudioCodecHandle = -1;
                }
                if (item->iPlaybackStream != -1) {
                    DOMC_RemovePlaybackStream(static_cast<uint32_t>(item->iPlaybackStream));
                    // Each handle goes back to -1 once released, so a repeated close does not
                    // release it again and a later open sees that a stream is missing.
                    item->iPlaybackStream = -1;
                }
                if (item->iPlaybackResampler != -1) {
                    DOMU_DestroyAudioResample(item->iPlaybackResampler);
                    item->iPlaybackResampler = -1;
                }
            }
        }
    }
    // The device goes last, after its streams have been removed from it.
    DOMC_ClosePlayback();
}

void CMediaCenter::ResetAudioPlayback()
{
    if (m_dwPlaybackState.load() == MEDIA_STATE_CLOSED) return;
    CloseAudioPlayback();
    if (m_pControl != nullptr && !m_pControl->IsReleasing()) {
        // The play state of the stream buffers is reset while the playback is closed. The upper
        // index is included, and a slot with no manager or another kind of manager fails the cast
        // and is skipped.
        for (uint32_t index = 0; index <= MAX_STREAM_BUFFER_INDEX; ++index) {
            auto mgr = m_pControl->GetStreamBufferShared(index);
            if (auto* adapter = dynamic_cast<CStreamBufferAdapter*>(mgr.get()))
                adapter->Manager().ResetAudioPlayState();
        }
    }
    // The open gives only the local user a stream again; the remote users' streams, resamplers and
    // decoders stay at -1 after this call.
    OpenAudioPlayback();
}

void CMediaCenter::PostPlaybackReset()
{
    // The capture path runs on the audio thread, which must not close the
    // playback it is part of: the reset runs on the control thread.
    if (m_pControl != nullptr &&
        m_pControl->DeliverAsyncMessage(CONTROL_EVENT_MEDIARESET, MEDIA_RESET_PLAYBACK, 0, 0, 0, 0, 0, nullptr, 0))
        return;
    // When the event cannot be queued the reset is dropped and not run on the spot, because the
    // calling thread may be the audio thread itself.
    g_DebugInfo.LogDebugInfo("Playback reset dropped: no control thread");
}

void CMediaCenter::OnMediaReset(uint32_t kind)
{
    // Kept apart from a release or start on another thread.
    std::lock_guard<std::mutex> life(m_LifeMutex);
    // A reset waits in the queue, so the media centre may have been stopped before its turn comes.
    // The test under the life mutex keeps such a late event from opening the playback again.
    if (!m_bRunning.load()) return;
    if (kind == MEDIA_RESET_PLAYBACK) ResetAudioPlayback();
}

void CMediaCenter::OnPlaybackFormatNotify(const WAVEFORMATEX& format)
{
    {
        // The format is stored even while the playback is closed, so the next open picks it up.
        // The lock ends before the reset is posted.
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        m_PlaybackFormat = format;
    }
    if (m_dwPlaybackState.load() == MEDIA_STATE_CLOSED) return;
    g_DebugInfo.LogDebugInfoEx(4, "Reset audio playback device on audio play format notify: %d, %d, %d",
                               format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample);
    // The notice comes on a media core thread: the reset runs on the control thread.
    PostPlaybackReset();
}

// ---- camera ------------------------------------------------------------------------

void CMediaCenter::OpenVideoCapture()
{
    if (IntOption(kOptionExtVideoInput) != 0) return;
    uint32_t state = m_dwVideoCaptureState.load();
    do {
        if (state != MEDIA_STATE_CLOSED && state != MEDIA_STATE_FAILED) return;
    } while (!m_dwVideoCaptureState.compare_exchange_weak(state, MEDIA_STATE_OPENING));
    SetCoreWord(21, IntOption(kOptionVideoShow) != 0 ? 1 : 0);
    const MEDIA_VIDEO_PARAMS params = GetVideoParams();
    uint32_t width = params.dwWidth, height = params.dwHeight;
    // Anything larger than 320x240 in either direction needs the server's function bit. Without it
    // both sides are replaced, so 640x480 becomes 320x240, and so does 160x480.
    const bool fits = width <= 320 && height <= 240;
    if (!fits && (GetServerFunctionMask() & kFunctionLargeCapture) == 0) {
        width = 320;
        height = 240;
    }
    const int32_t selected = GetSelectedDevice(MEDIA_DEVICE_VIDEO_CAPTURE);
    // These hold the size really asked of the camera, after the limit above, and not the user's
    // setting.
    m_dwOpenWidth = width;
    m_dwOpenHeight = height;
    DOMC_OpenVideoCapture(selected < 0 ? 0 : static_cast<uint32_t>(selected), width, height, params.dwFrameRate,
                          params.iPixelFormat, 0);
}

void CMediaCenter::CloseVideoCapture()
{
    if (m_dwVideoCaptureState.load() == MEDIA_STATE_CLOSED) return;
    m_bCameraOn = false;
    SetCoreByte(1, false);
    DOMC_CloseVideoCapture();
    CloseLocalVideoEncoder();
    // Cleared a second time, in case the camera was switched on again while the device and the
    // encoder were closing.
    m_bCameraOn = false;
    // Unlike the audio close, CLOSED is stored only after the device and the encoder are down, so
    // an OpenVideoCapture that finds the camera still open or opening is turned away.
    m_dwVideoCaptureState = MEDIA_STATE_CLOSED;
    {
        // The last orientation belongs to the session that ends. Without this, the hold time in
        // ApplyOrientation could carry its angle into the next session.
        std::lock_guard<std::mutex> lock(m_OrientationMutex);
        m_dwLastOrientation = 0;
        m_dwOrientationTick = 0;
    }
    m_dwCaptureFlagsLow = 0;
    m_dwCaptureFlagsHigh = 0;
    m_dwPacingStart = 0;
    m_dwPacingFrames = 0;
}

void CMediaCenter::LocalVideoControl(bool on)
{
    m_bCameraOn = on;
    SetCoreByte(1, on);
    if (m_pControl != nullptr) m_pControl->UpdateLocalCameraState();
    m_dwPacingStart = GetTickCount();
    m_dwPacingFrames = 0;
    // A restart that was put off until the camera is off is carried out now. The exchange takes
    // the mark, so the close and the notice happen once for each request.
    if (!on && m_bRestartPending.exchange(false)) {
        CloseVideoCapture();
        SendStreamReset(MEDIA_PACK_VIDEO);
    }
    auto local = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (!local) return;
    std::lock_guard<std::mutex> lock(local->mutex);
    if (!on) {
        // Switching off also forgets the window, so SetVideoPos has to be called again before a
        // later start can show the picture.
        if (local->iDisplayChannel != -1) DOMS_CloseChannel(static_cast<uint32_t>(local->iDisplayChannel));
        local->iDisplayChannel = -1;
        local->hShowView = nullptr;
    } else if (local->hShowView != nullptr && IntOption(kOptionVideoShow) != 0) {
        // SetVideoPos may have stored the window long before the camera was switched on, so the
        // stored position is handed to the core's preview now.
        PreviewRecord preview{};
        preview.cbSize = sizeof(preview);
        preview.hView = reinterpret_cast<uint64_t>(local->hShowView);
        preview.left = local->iShowLeft;
        preview.top = local->iShowTop;
        preview.right = local->iShowRight;
        preview.bottom = local->iShowBottom;
        DOMC_MediaCoreOption(20, &preview, sizeof(preview));
    }
}

void CMediaCenter::ResetVideoCapture()
{
    if (m_dwVideoCaptureState.load() == MEDIA_STATE_CLOSED || IntOption(kOptionExtVideoInput) != 0) return;
    // Read first, because CloseVideoCapture clears the flag; LocalVideoControl gets it back at the
    // end.
    const bool on = m_bCameraOn.load();
    CloseVideoCapture();
    SendStreamReset(MEDIA_PACK_VIDEO);
    ResetUserVideo(MEDIA_LOCAL_USER);
    bool inCard;
    {
        // The flag is copied and the mutex released before the audio reset, since OpenAudioCapture
        // takes the same mutex, which cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        inCard = m_bInCardAudio;
    }
    // The microphone sits on the same card as the camera, so it is restarted while the camera is
    // closed.
    if (inCard) {
        g_DebugInfo.LogDebugInfo("Reset audio capture device, because incard video capture device reset...");
        ResetAudioCapture();
    }
    OpenVideoCapture();
    LocalVideoControl(on);
}

void CMediaCenter::CloseVideoDecoders()
{
    std::lock_guard<std::mutex> map(m_MapMutex);
    if (!m_pMediaMap) return;
    for (auto& [key, item] : *m_pMediaMap) {
        // The local user's handle is not a decoder and is skipped. For the others, the key frame
        // mark goes with the decoder that had seen it.
        if (key == MEDIA_LOCAL_USER) continue;
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->iVideoCodecHandle != -1) DOMU_VideoDecoderClose(item->iVideoCodecHandle);
        item->iVideoCodecHandle = -1;
        item->bKeyFrameSeen = false;
    }
}

// ---- stream resets and external inputs ---------------------------------------------

void CMediaCenter::SendRawStreamReset(uint32_t kind)
{
    if (m_pControl == nullptr) return;
    // Any kind other than video takes the audio sequence. Unlike SendStreamReset, nothing here
    // tests the link state or the login.
    const uint32_t sequence = kind == MEDIA_PACK_VIDEO ? m_dwVideoSequence.load() : m_dwAudioSequence.load();
    m_pControl->ProtocolCenter().SendStreamReset(m_pControl->GetRoomId(), m_pControl->GetLocalUserId(), kind,
                                                 sequence);
}

void CMediaCenter::SendStreamReset(uint32_t kind)
{
    if (m_pControl == nullptr || (kind != MEDIA_PACK_VIDEO && kind != MEDIA_PACK_AUDIO)) return;
    if (m_pControl->IsReleasing() || m_pControl->IsLoggingOut() || !m_pControl->IsLoggedIn()) return;
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = m_pControl->GetLocalUserId();
    item.byKind = kind == MEDIA_PACK_VIDEO ? USER_EXTRA_KIND_VIDEOFORMAT : USER_EXTRA_KIND_AUDIOFORMAT;
    // The item carries no data, only the mark that the local stream's format is deleted. It goes
    // into the own table first, then to the server, and the raw reset with the sequence number
    // follows.
    item.byFlags = USER_EXTRA_FLAG_DELETE | USER_EXTRA_FLAG_LOCAL;
    item.wDataLen = 0;
    m_pControl->ExtraInfo().Update(item);
    const USER_EXTRA_INFO_ITEM* items[1] = {&item};
    m_pControl->ProtocolCenter().SendBatchItems(items, 1);
    SendRawStreamReset(kind);
}

void CMediaCenter::SetExtVideoInput()
{
    CloseVideoCapture();
    SendRawStreamReset(MEDIA_PACK_VIDEO);
    // CloseVideoCapture returns early when the camera was not open, so the encoder, which may be
    // fed from outside, is closed here as well.
    CloseLocalVideoEncoder();
    SendStreamReset(MEDIA_PACK_VIDEO);
    ResetUserVideo(MEDIA_LOCAL_USER);
    if (m_pControl != nullptr) m_pControl->UpdateLocalCameraState();
}

void CMediaCenter::SetExtAudioInput(bool on)
{
    SendRawStreamReset(MEDIA_PACK_AUDIO);
    CloseLocalAudioEncoder();
    SendStreamReset(MEDIA_PACK_AUDIO);
    CloseAudioCapture();
    // OpenAudioCapture reads the external input option itself, so the option must already be off
    // when this is called with false; otherwise the microphone stays closed.
    if (!on) OpenAudioCapture();
}

bool CMediaCenter::LocalCaptureControl(uint32_t streamIndex, bool open)
{
    // Slot 0 is the camera handled by OpenVideoCapture and CloseVideoCapture, so it is refused
    // here. True means that the slot has a device, not that opening it worked.
    if (streamIndex == 0 || streamIndex >= MEDIA_CAPTURE_SLOTS) return false;
    sp<CLocalCaptureDevice> device = GetCaptureDevice(streamIndex);
    if (device == nullptr) return false;
    if (open) device->Open();
    else device->Close();
    return true;
}
