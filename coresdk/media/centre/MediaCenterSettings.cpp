// Codec set-up, negotiation and the local video parameters: the audio setting
// records, the two video parameter records, the users' stream formats, the
// local video encoder and the per-user media queries.
#include <cstdlib>
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/LocalConfig.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/runtime/CoreHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace {

// While this option is nonzero, m_ModeAudio is the audio record that is read and changed;
// otherwise m_ServerAudio is.
constexpr uint32_t kOptionModeRecord = 7;       // the capture-mode audio record is in force
constexpr uint32_t kOptionMonoBitrate = 8;
constexpr uint32_t kOptionStereoBitrate = 9;
// A nonzero value in this option or in kOptionCaptureSlotsOwn makes NegotiateVideoCodec leave the
// item's codec as it is.
constexpr uint32_t kOptionNoNegotiation = 212;
constexpr uint32_t kOptionCaptureSlotsOwn = 217;
constexpr uint32_t kNoticeVideoSizeChange = 1239;  // NOTIFYMSG_VIDEOSIZECHANGE
constexpr uint32_t kAudioCodecWideband = 11;
constexpr uint32_t kAudioCodecStereo = 15;
// The two default bitrates apply to the capture-mode record while the matching bitrate option
// reads 0.
constexpr uint32_t kMonoDefaultBitrate = 15850;
constexpr uint32_t kStereoDefaultBitrate = 40000;

// An option that was never set reads as 0, so the callers below cannot tell it from a stored 0 and
// treat both as "no value".
int32_t IntOption(uint32_t code) { return g_CoreValues.GetIntOption(code).value_or(0); }

// Derives the block size and byte rate from the three inputs: 2 channels at 44100 Hz and 16 bits
// give 4 bytes a block and 176400 bytes a second. The block size has to be set first because the
// byte rate is computed from it.
void FillFormat(WAVEFORMATEX& format, uint32_t channels, uint32_t rate, uint32_t bits)
{
    format.wFormatTag = 1;
    format.nChannels = static_cast<uint16_t>(channels);
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = static_cast<uint16_t>(bits);
    format.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.cbSize = 18;
}

// The pixel format has no counterpart in the result and is not carried over.
LOCAL_VIDEO_SETTINGS ToSettings(const MEDIA_VIDEO_PARAMS& p)
{
    LOCAL_VIDEO_SETTINGS s;
    s.width = static_cast<int32_t>(p.dwWidth);
    s.height = static_cast<int32_t>(p.dwHeight);
    s.frameRate = static_cast<int32_t>(p.dwFrameRate);
    s.gopSize = static_cast<int32_t>(p.dwGop);
    s.quality = static_cast<int32_t>(p.dwQuality);
    s.bitRate = static_cast<int32_t>(p.dwBitrate);
    s.preset = static_cast<int32_t>(p.dwPreset);
    s.codecId = static_cast<int32_t>(p.dwCodecId);
    return s;
}

// An even side within [low, high]; 0 when the value is outside.
uint32_t BoundedSide(int32_t value, uint32_t low, uint32_t high)
{
    // The comparison is signed, so a negative value is turned away here instead of becoming a huge
    // unsigned side.
    if (value < static_cast<int32_t>(low) || value > static_cast<int32_t>(high)) return 0;
    // Clearing the lowest bit rounds an odd side down, so 1079 becomes 1078.
    return static_cast<uint32_t>(value) & ~1u;
}

}  // namespace

// ---- video parameter records ---------------------------------------------------

MEDIA_VIDEO_PARAMS CMediaCenter::GetVideoParams()
{
    // The record is returned by value, so the caller works on a consistent snapshot after the lock
    // is released. m_bDefaultVideo decides which of the two records is in force.
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    return m_bDefaultVideo ? m_DefaultVideo : m_AppVideo;
}

MEDIA_VIDEO_PARAMS CMediaCenter::GetDefaultVideoParams()
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    return m_DefaultVideo;
}

MEDIA_VIDEO_PARAMS CMediaCenter::GetAppVideoParams()
{
    // Returns the application's record even while the server's defaults are in force, so it may
    // differ from GetVideoParams.
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    return m_AppVideo;
}

LOCAL_VIDEO_SETTINGS CMediaCenter::GetLocalVideoSettings() { return ToSettings(GetVideoParams()); }

// Most cases only edit m_AppVideo, which has no effect on GetVideoParams until m_bDefaultVideo is
// cleared by option 30 or 35. An unknown option is ignored.
void CMediaCenter::SetLocalVideoOption(uint32_t option, int32_t value)
{
    // The camera reset is only noted under the lock and done after it is released. m_SettingsMutex
    // is not recursive, so a reset that reached GetVideoParams with the lock held would deadlock.
    bool resetCamera = false;
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        switch (option) {
        case 30: {
            const uint32_t v = static_cast<uint32_t>(value);
            // The cast turns a negative value into a very large one, so -1 ends up as 60000 just
            // like anything above 10000000. A 0 is kept, and OpenLocalVideoEncoder handles it
            // separately.
            m_AppVideo.dwBitrate = v <= 10000000u ? v : 60000u;
            // Unlike its neighbours, the bitrate puts the application's record in force at once
            // and has an open encoder replaced on the next OpenLocalVideoEncoder call.
            m_bVideoReinit = true;
            m_bDefaultVideo = false;
            break;
        }
        // In options 31 to 34 a value out of range is replaced by a fixed default, not clamped to
        // the nearest limit: quality 11 becomes 3, not 10.
        case 31: m_AppVideo.dwQuality = (value >= 1 && value <= 10) ? static_cast<uint32_t>(value) : 3; break;
        case 32: m_AppVideo.dwGop = (value >= 1 && value <= 1000) ? static_cast<uint32_t>(value) : 32; break;
        case 33: m_AppVideo.dwFrameRate = (value >= 1 && value <= 60) ? static_cast<uint32_t>(value) : 8; break;
        case 34: m_AppVideo.dwPreset = (value >= 1 && value <= 5) ? static_cast<uint32_t>(value) : 3; break;
        case 35: {
            // Only the low byte counts: 1 and 257 both apply the application's record, while 0, 2
            // or 256 go back to the server's defaults.
            const bool apply = (static_cast<uint32_t>(value) & 0xFF) == 1;
            m_bDefaultVideo = !apply;
            if (apply)
                g_DebugInfo.LogDebugInfo(
                    "Apply video parameter:%ux%u, bitrate:%ukbps, quality:%u, gop:%u, fps:%u, preset:%u, codec:%u",
                    m_AppVideo.dwWidth, m_AppVideo.dwHeight, m_AppVideo.dwBitrate / 1000, m_AppVideo.dwQuality,
                    m_AppVideo.dwGop, m_AppVideo.dwFrameRate, m_AppVideo.dwPreset, m_AppVideo.dwCodecId);
            // The capture is reset in both directions, since either switch can change the
            // parameters in force.
            resetCamera = true;
            break;
        }
        case 36: m_dwVideoOption36 = value == 1 ? 1 : 0; break;
        case 38:
        case 39: {
            // A side the encoder and the conversion buffers can take: even,
            // 16 to 1920 wide and 16 to 1080 high; others are refused.
            const uint32_t side =
                BoundedSide(value, MEDIA_VIDEO_MIN_SIDE, option == 38 ? MEDIA_VIDEO_MAX_WIDTH : MEDIA_VIDEO_MAX_HEIGHT);
            // 0 is free to mean "refused" because an accepted side is at least 16. The record then
            // keeps its earlier side.
            if (side == 0) {
                g_DebugInfo.LogDebugInfo("Local video %s %d refused", option == 38 ? "width" : "height", value);
                break;
            }
            (option == 38 ? m_AppVideo.dwWidth : m_AppVideo.dwHeight) = side;
            break;
        }
        case 91: {
            // The pixel format goes into both records, so it holds whichever one is in force and
            // survives a switch by option 35.
            const int inner = apiPixFmtToInner(value);
            m_AppVideo.iPixelFormat = inner;
            m_DefaultVideo.iPixelFormat = inner;
            break;
        }
        case 93:
            // Here -1 is stored as 0, so GetLocalVideoOption reads back 0 after it.
            m_AppVideo.dwCodecId = value == -1 ? 0 : static_cast<uint32_t>(value);
            g_DebugInfo.LogDebugInfoEx(4, "Invoke\tSetSDKOption(DOVC_SO_LOCALVIDEO_CODECID=%d)", value);
            break;
        case 97:
            m_dwOption97 = static_cast<uint32_t>(value);
            break;
        case 98:
            m_bAutoRotation = value != 0;
            g_DebugInfo.LogDebugInfoEx(4, "Invoke\tSetSDKOption(DOVC_SO_LOCALVIDEO_AUTOROTATION=%d)", value);
            break;
        case 100: m_dwOption100 = static_cast<uint32_t>(value); break;
        case 103: m_dwOption103 = static_cast<uint32_t>(value); break;
        case 107:
            m_iClipMode = value;
            g_DebugInfo.LogDebugInfoEx(4, "Invoke\tSetSDKOption(DOVC_SO_LOCALVIDEO_CLIPMODE=%d)", value);
            break;
        default: break;
        }
    }
    // Option 97 also seeds the last orientation, but only while that is still 0: value 1 gives 5,
    // value 4 gives 4, and others leave it alone. The settings lock is already released, so the
    // two mutexes are not nested here.
    if (option == 97) {
        std::lock_guard<std::mutex> lock(m_OrientationMutex);
        if (m_dwLastOrientation == 0) {
            if (value == 1) m_dwLastOrientation = 5;
            else if (value == 4) m_dwLastOrientation = 4;
        }
    }
    if (resetCamera) ResetVideoCapture();
}

int CMediaCenter::GetLocalVideoOption(uint32_t option, int32_t* value)
{
    // The result is 0 in every case, including a null pointer. An option without a case below
    // leaves *value untouched, so the caller should give it a starting value.
    if (value == nullptr) return 0;
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    switch (option) {
    case 30: *value = static_cast<int32_t>(m_AppVideo.dwBitrate); break;
    case 31: *value = static_cast<int32_t>(m_AppVideo.dwQuality); break;
    case 32: *value = static_cast<int32_t>(m_AppVideo.dwGop); break;
    case 33: *value = static_cast<int32_t>(m_AppVideo.dwFrameRate); break;
    case 34: *value = static_cast<int32_t>(m_AppVideo.dwPreset); break;
    // The flag is stored inverted: 1 is reported when the application's record is in force,
    // matching what option 35 takes.
    case 35: *value = m_bDefaultVideo ? 0 : 1; break;
    case 36: *value = static_cast<int32_t>(m_dwVideoOption36); break;
    case 38: *value = static_cast<int32_t>(m_AppVideo.dwWidth); break;
    case 39: *value = static_cast<int32_t>(m_AppVideo.dwHeight); break;
    case 91: *value = innerPixFmtToApi(m_AppVideo.iPixelFormat); break;
    case 93: *value = static_cast<int32_t>(m_AppVideo.dwCodecId); break;
    default: break;
    }
    return 0;
}

void CMediaCenter::SetServerVideoDefaults(uint32_t width, uint32_t height, uint32_t codec, uint32_t frameRate,
                                          uint32_t gop, uint32_t quality, uint32_t bitRate, uint32_t preset)
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    m_DefaultVideo.dwWidth = width;
    m_DefaultVideo.dwHeight = height;
    // Codec 28 is stored as 1, and a frame rate of 0 becomes 8 on the next line.
    m_DefaultVideo.dwCodecId = codec == 28 ? 1 : codec;
    m_DefaultVideo.dwFrameRate = frameRate == 0 ? 8 : frameRate;
    m_DefaultVideo.dwGop = gop;
    m_DefaultVideo.dwQuality = quality;
    m_DefaultVideo.dwBitrate = bitRate;
    m_DefaultVideo.dwPreset = preset;
    // The application's record is seeded only while both its width and frame rate are 0. The copy
    // brings in a nonzero frame rate, so later server defaults do not overwrite what the
    // application has set since.
    if (m_AppVideo.dwWidth == 0 && m_AppVideo.dwFrameRate == 0) m_AppVideo = m_DefaultVideo;
}

// ---- audio setting records -------------------------------------------------------

MEDIA_AUDIO_SETTING CMediaCenter::GetAudioSetting()
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    // The option is looked up on each call, so changing it switches the record without any
    // copying.
    return IntOption(kOptionModeRecord) != 0 ? m_ModeAudio : m_ServerAudio;
}

void CMediaCenter::SetDefaultAudioFormat(const WAVEFORMATEX& format, uint32_t codec, uint32_t bitRate)
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    m_ServerAudio.format = format;
    // The mapping comes before the snapping below because SnapAudioBitrate works from the codec
    // id.
    m_ServerAudio.dwCodecId = codec == 73729 ? kAudioCodecWideband : codec;
    m_ServerAudio.dwBitrate = SnapAudioBitrate(m_ServerAudio.dwCodecId, bitRate);
    uint32_t channels = format.nChannels, rate = format.nSamplesPerSec, bits = format.wBitsPerSample;
    // The wideband codec is pinned to mono, 16000 Hz and 16 bits whatever format was passed in,
    // the same format SetAudioCaptureMode uses for mode 0.
    if (m_ServerAudio.dwCodecId == kAudioCodecWideband) {
        channels = 1;
        rate = 16000;
        bits = 16;
    } else if (m_ServerAudio.dwCodecId == 13 || m_ServerAudio.dwCodecId == kAudioCodecStereo) {
        bits = 16;
        // The rate moves up to the next of three steps and stops at the highest: 22050 becomes
        // 32000, 44000 becomes 44100 and 96000 becomes 48000.
        rate = rate <= 32000 ? 32000 : (rate <= 44100 ? 44100 : 48000);
    }
    // Filling the format again recomputes the block size and byte rate, which would otherwise
    // still describe the values passed in.
    FillFormat(m_ServerAudio.format, channels, rate, bits);
    // The capture-mode record restarts from the server's, so whatever SetAudioCaptureMode had put
    // there is replaced until that method runs again.
    m_ModeAudio = m_ServerAudio;
}

void CMediaCenter::SetAudioCaptureMode(int32_t mode)
{
    // A mode outside 0 to 3 is dropped before any state changes.
    if (mode < 0 || mode > 3) return;
    // The exchange stores the new mode and fetches the old one in a single step, so the reset
    // decision below compares against the value really replaced.
    const uint32_t previous = m_dwCaptureMode.exchange(static_cast<uint32_t>(mode));
    MEDIA_AUDIO_SETTING record;
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        if (IntOption(kOptionModeRecord) != 0) {
            // Mode 0 records mono with the wideband codec; modes 1 to 3 share one stereo record at
            // 44100 Hz.
            if (mode == 0) {
                m_ModeAudio.dwCodecId = kAudioCodecWideband;
                FillFormat(m_ModeAudio.format, 1, 16000, 16);
                const int32_t v = IntOption(kOptionMonoBitrate);
                m_ModeAudio.dwBitrate = v != 0 ? static_cast<uint32_t>(v) : kMonoDefaultBitrate;
            } else {
                m_ModeAudio.dwCodecId = kAudioCodecStereo;
                FillFormat(m_ModeAudio.format, 2, 44100, 16);
                const int32_t v = IntOption(kOptionStereoBitrate);
                m_ModeAudio.dwBitrate = v != 0 ? static_cast<uint32_t>(v) : kStereoDefaultBitrate;
            }
            // The default bitrates pass through the snapping too, so the final value can differ
            // from the constant.
            m_ModeAudio.dwBitrate = SnapAudioBitrate(m_ModeAudio.dwCodecId, m_ModeAudio.dwBitrate);
            record = m_ModeAudio;
        } else {
            // Without the capture-mode record, the server format's channel count picks the option,
            // not the mode: mode 2 with a mono format still reads the mono bitrate.
            const int32_t v = IntOption(m_ServerAudio.format.nChannels == 2 ? kOptionStereoBitrate : kOptionMonoBitrate);
            if (v != 0) m_ServerAudio.dwBitrate = static_cast<uint32_t>(v);
            m_ServerAudio.dwBitrate = SnapAudioBitrate(m_ServerAudio.dwCodecId, m_ServerAudio.dwBitrate);
            record = m_ServerAudio;
        }
    }
    // The record was copied under the settings lock, so the item's mutex is taken here without
    // holding both. A changed codec, rate or channel count closes the local encoder.
    SetUserAudioFormat(MEDIA_LOCAL_USER, record.dwCodecId, static_cast<uint32_t>(mode), record.format.nChannels,
                       record.format.nSamplesPerSec, record.format.wBitsPerSample);
    g_LocalConfig.nAudioCapMode = mode;
    // Setting the same mode again, or changing it while capture is closed, does not restart the
    // device.
    if (previous != static_cast<uint32_t>(mode) && m_dwAudioCaptureState.load() != MEDIA_STATE_CLOSED) {
        g_DebugInfo.LogDebugInfo("Reset audio capture device, because audio capture mode(%d) changed...", mode);
        ResetAudioCapture();
    }
}

void CMediaCenter::ApplyAudioBitrate()
{
    MEDIA_AUDIO_SETTING record;
    {
        std::lock_guard<std::mutex> lock(m_SettingsMutex);
        int32_t mono = IntOption(kOptionMonoBitrate), stereo = IntOption(kOptionStereoBitrate);
        if (IntOption(kOptionModeRecord) != 0) {
            // Both options are snapped and written back, so a later read returns the bitrate in
            // use and not the one asked for.
            mono = static_cast<int32_t>(SnapAudioBitrate(kAudioCodecWideband, static_cast<uint32_t>(mono)));
            stereo = static_cast<int32_t>(SnapAudioBitrate(kAudioCodecStereo, static_cast<uint32_t>(stereo)));
            g_CoreValues.SetIntOption(kOptionMonoBitrate, mono);
            g_CoreValues.SetIntOption(kOptionStereoBitrate, stereo);
            if (m_dwCaptureMode.load() == 0) m_ModeAudio.dwBitrate = mono != 0 ? mono : kMonoDefaultBitrate;
            else m_ModeAudio.dwBitrate = stereo != 0 ? stereo : kStereoDefaultBitrate;
            record = m_ModeAudio;
        } else {
            const uint32_t codec = m_ServerAudio.dwCodecId;
            mono = static_cast<int32_t>(SnapAudioBitrate(codec, static_cast<uint32_t>(mono)));
            stereo = static_cast<int32_t>(SnapAudioBitrate(codec, static_cast<uint32_t>(stereo)));
            g_CoreValues.SetIntOption(kOptionMonoBitrate, mono);
            g_CoreValues.SetIntOption(kOptionStereoBitrate, stereo);
            const int32_t v = m_ServerAudio.format.nChannels == 2 ? stereo : mono;
            // A 0 keeps the bitrate already in the record.
            if (v != 0) m_ServerAudio.dwBitrate = static_cast<uint32_t>(v);
            record = m_ServerAudio;
        }
    }
    auto local = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (!local) return;
    std::lock_guard<std::mutex> lock(local->mutex);
    // Only an encoder that is already open is replaced; this method never opens the first one.
    if (local->iAudioCodecHandle == -1 || local->bRemoved) return;
    // The bitrate is handed over at opening, so a new one needs a close and a reopen. Both happen
    // under the item's mutex, and the codec and format stay those of the item.
    DOMU_AudioEncoderClose(local->iAudioCodecHandle);
    local->iAudioCodecHandle =
        DOMU_AudioEncoderOpen(local->dwAudioCodecId, local->AudioFormat.nChannels, local->AudioFormat.nSamplesPerSec,
                              local->AudioFormat.wBitsPerSample, record.dwBitrate);
}

// ---- users' stream formats ---------------------------------------------------------

void CMediaCenter::SetUserAudioFormat(uint32_t userId, uint32_t codec, uint32_t mode, uint32_t channels,
                                      uint32_t rate, uint32_t bits)
{
    // The room echoing the local user's own record names it by its id; the
    // centre's own calls use -1.
    const bool echo = userId != MEDIA_LOCAL_USER && m_pControl != nullptr && userId == m_pControl->GetLocalUserId();
    // The item is added first so that a format can be stored for a user who has none yet. The
    // lookup may still find nothing, and then the format is dropped.
    AddUserMediaItem(userId);
    auto item = GetUserMediaItem(userId);
    if (!item) return;
    // One handle field holds an encoder for the local user and a decoder for anyone else, so this
    // flag chooses the matching close call.
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    std::lock_guard<std::mutex> lock(item->mutex);
    // Only a new codec, rate or channel count tears down the codec; a change of mode or sample
    // size alone does not. An echo is exempt, or the room repeating the local format could close
    // the running encoder.
    if (!echo && (item->dwAudioCodecId != codec || item->AudioFormat.nSamplesPerSec != rate ||
                  item->AudioFormat.nChannels != channels)) {
        if (item->iAudioCodecHandle != -1) {
            if (local) DOMU_AudioEncoderClose(item->iAudioCodecHandle);
            else DOMU_AudioDecoderClose(item->iAudioCodecHandle);
            item->iAudioCodecHandle = -1;
        }
        if (item->iPlaybackResampler != -1) {
            DOMU_DestroyAudioResample(item->iPlaybackResampler);
            item->iPlaybackResampler = -1;
        }
        // The ring goes together with the codec and the resampler, so none of them carries over
        // into the new format.
        item->pAudioRing.reset();
    }
    // These fields are stored for an echo as well, even though its handles were left alone.
    FillFormat(item->AudioFormat, channels, rate, bits);
    item->dwAudioMode = mode;
    item->dwAudioCodecId = codec;
}

void CMediaCenter::SetUserVideoFormat(uint32_t userId, uint32_t codec, uint32_t width, uint32_t height,
                                      uint32_t pixelFormat)
{
    const bool echo = userId != MEDIA_LOCAL_USER && m_pControl != nullptr && userId == m_pControl->GetLocalUserId();
    AddUserMediaItem(userId);
    auto item = GetUserMediaItem(userId);
    if (!item) return;
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    {
        // For the local user the encode mutex is taken before the item's, the same order as in
        // CloseLocalVideoEncoder; reversing it could deadlock. Other users have no part in the
        // encode step and need only the item's mutex.
        std::unique_lock<std::mutex> encode(m_EncodeMutex, std::defer_lock);
        if (local) encode.lock();
        std::lock_guard<std::mutex> lock(item->mutex);
        // A new pixel format alone does not close the codec.
        if (!echo && (item->dwVideoCodecId != codec || static_cast<uint32_t>(item->VideoHeader.biWidth) != width ||
                      static_cast<uint32_t>(item->VideoHeader.biHeight) != height)) {
            if (item->iVideoCodecHandle != -1) {
                if (local) DOMU_VideoEncoderClose(item->iVideoCodecHandle);
                else DOMU_VideoDecoderClose(item->iVideoCodecHandle);
                item->iVideoCodecHandle = -1;
            }
            item->VideoHeader = BITMAPINFOHEADER{};
            item->VideoHeader.biSize = sizeof(BITMAPINFOHEADER);
        }
        item->dwVideoCodecId = codec;
        item->VideoHeader.biWidth = static_cast<int32_t>(width);
        item->VideoHeader.biHeight = static_cast<int32_t>(height);
        // The room's echo of the local record does not know the capture's
        // pixel format.
        if (!echo) item->iVideoInputPixFmt = static_cast<int32_t>(pixelFormat);
    }
    // Both locks are released by now, so the room queries and the notice run without them.
    if (m_pControl == nullptr) return;
    // Height goes in the upper 16 bits and width in the lower: 640x480 becomes 0x01E00280. The
    // notice does not depend on the size having changed.
    const uint32_t size = (height << 16) | (width & 0xFFFF);
    const uint32_t localId = m_pControl->GetLocalUserId();
    if (local) {
        m_pControl->PostMediaNotify(kNoticeVideoSizeChange, localId, size);
    } else if (m_pControl->RoomStatus().IsRecvVideo(localId, userId)) {
        m_pControl->PostMediaNotify(kNoticeVideoSizeChange, userId, size);
    }
}

void CMediaCenter::ResetUserAudio(uint32_t userId)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return;
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    std::lock_guard<std::mutex> lock(item->mutex);
    // In this item -1 marks a handle as not open. Each one is set back to -1 once released, so a
    // second reset does not release it twice.
    if (item->iAudioCodecHandle != -1) {
        if (local) DOMU_AudioEncoderClose(item->iAudioCodecHandle);
        else DOMU_AudioDecoderClose(item->iAudioCodecHandle);
        item->iAudioCodecHandle = -1;
    }
    if (item->iPlaybackStream != -1) {
        DOMC_RemovePlaybackStream(static_cast<uint32_t>(item->iPlaybackStream));
        item->iPlaybackStream = -1;
    }
    if (item->iPlaybackResampler != -1) {
        DOMU_DestroyAudioResample(item->iPlaybackResampler);
        item->iPlaybackResampler = -1;
    }
    item->pAudioRing.reset();
    item->AudioFormat = WAVEFORMATEX{};
    item->dwAudioCodecId = 0;
}

void CMediaCenter::ResetUserVideo(uint32_t userId)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return;
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    // The same lock order as in SetUserVideoFormat: encode mutex first, and only for the local
    // user.
    std::unique_lock<std::mutex> encode(m_EncodeMutex, std::defer_lock);
    if (local) encode.lock();
    std::lock_guard<std::mutex> lock(item->mutex);
    if (item->iVideoCodecHandle != -1) {
        if (local) DOMU_VideoEncoderClose(item->iVideoCodecHandle);
        else DOMU_VideoDecoderClose(item->iVideoCodecHandle);
        item->iVideoCodecHandle = -1;
    }
    if (item->iDisplayChannel != -1) {
        DOMS_CloseChannel(static_cast<uint32_t>(item->iDisplayChannel));
        item->iDisplayChannel = -1;
    }
    // With -1 here OpenLocalVideoEncoder refuses to open until SetUserVideoFormat supplies a pixel
    // format again.
    item->iVideoInputPixFmt = -1;
    item->dwVideoCodecId = 0;
    item->VideoHeader = BITMAPINFOHEADER{};
    item->VideoHeader.biSize = sizeof(BITMAPINFOHEADER);
    item->bKeyFrameSeen = false;
}

// ---- the local encoders ------------------------------------------------------------

int32_t CMediaCenter::OpenLocalVideoEncoder(USER_MEIDA_ITEM& item)
{
    // Returns a usable handle or -1. The item's fields are read and written without locking here,
    // so the caller must already hold item.mutex.
    if (item.bRemoved) return -1;
    if (item.iVideoCodecHandle != -1) {
        // An open encoder is reused until m_bVideoReinit is raised, by a new bitrate or by
        // OnUserMediaInfoChange.
        if (!m_bVideoReinit.load()) return item.iVideoCodecHandle;
        DOMU_VideoEncoderClose(item.iVideoCodecHandle);
        item.iVideoCodecHandle = -1;
        m_bVideoReinit = false;
    }
    if (item.iVideoInputPixFmt == -1) return -1;
    // Negotiation may replace item.dwVideoCodecId, so it has to come before the pixel format query
    // and the opening, which both use that id.
    NegotiateVideoCodec(item);

    // Rate, quality, preset and gop come from the record in force, but codec and size come from
    // the item, which describes the stream as announced.
    const MEDIA_VIDEO_PARAMS params = GetVideoParams();
    uint32_t bitRate = params.dwBitrate;
    if (bitRate == 0) {
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        // An unset bitrate becomes 2000000 only for this capture setting; otherwise 0 is passed on
        // to the encoder.
        if (m_strVideoCaptureSetting.find("BS-1080HD") != std::string::npos) bitRate = 2000000;
    }
    uint32_t nv21 = 0;
    DOMU_MediaUtilControl(DOMU_CONTROL_ENCODER_NV21_INPUT, &nv21, static_cast<int32_t>(item.dwVideoCodecId));
    // Bit 0x100 of the answer selects input format 107, otherwise 100. Because nv21 starts at 0, a
    // query that writes nothing also ends in 100.
    item.iCodecPixFmt = (nv21 & 0x100) ? 107 : 100;
    const uint32_t width = static_cast<uint32_t>(item.VideoHeader.biWidth);
    // A bitmap header may carry a negative height for top-down rows, so the sign is dropped.
    const uint32_t height = static_cast<uint32_t>(std::abs(item.VideoHeader.biHeight));
    item.iVideoCodecHandle =
        DOMU_VideoEncoderOpen(item.dwVideoCodecId, params.dwFrameRate, width, height,
                              static_cast<uint32_t>(item.iCodecPixFmt), bitRate, params.dwQuality, params.dwPreset,
                              params.dwGop);
    g_DebugInfo.LogDebugInfo(
        "video codec init:codec:%u, %ufps, %ux%u, bitrate:%ukbps, quality:%u, preset:%u, gop:%u, handle:%d",
        item.dwVideoCodecId, params.dwFrameRate, width, height, bitRate / 1000, params.dwQuality, params.dwPreset,
        params.dwGop, item.iVideoCodecHandle);
    // The encoder just opened used the current parameters, so a request raised before the first
    // opening is settled as well.
    m_bVideoReinit = false;
    return item.iVideoCodecHandle < 0 ? -1 : item.iVideoCodecHandle;
}

void CMediaCenter::CloseLocalVideoEncoder()
{
    // Encode mutex first, then the item's: the order of the encode step.
    auto local = GetUserMediaItem(MEDIA_LOCAL_USER);
    // The mutex is taken even without a local item, because the MJPEG decoder, the conversion
    // buffer and the time stamp below are released under it too.
    std::lock_guard<std::mutex> encode(m_EncodeMutex);
    if (local) {
        std::lock_guard<std::mutex> lock(local->mutex);
        if (local->iVideoCodecHandle != -1) DOMU_VideoEncoderClose(local->iVideoCodecHandle);
        local->iVideoCodecHandle = -1;
    }
    if (m_iMJPEGDecoder != -1) DOMU_VideoDecoderClose(m_iMJPEGDecoder);
    m_iMJPEGDecoder = -1;
    m_YUV420Buf.clear();
    // clear() keeps the capacity, so this asks for the memory itself to be given back.
    m_YUV420Buf.shrink_to_fit();
    m_dwVideoTimeStamp = 0;
}

void CMediaCenter::CloseLocalAudioEncoder()
{
    if (auto local = GetUserMediaItem(MEDIA_LOCAL_USER)) {
        std::lock_guard<std::mutex> lock(local->mutex);
        if (local->iAudioCodecHandle != -1) DOMU_AudioEncoderClose(local->iAudioCodecHandle);
        local->iAudioCodecHandle = -1;
        local->pAudioRing.reset();
    }
    // The item's mutex was released with the block above, so the two locks are held one after the
    // other and never together.
    std::lock_guard<std::mutex> lock(m_ResampleMutex);
    if (m_iCaptureResampler != -1) DOMU_DestroyAudioResample(m_iCaptureResampler);
    m_iCaptureResampler = -1;
}

// ---- negotiation ---------------------------------------------------------------------

void CMediaCenter::NegotiateVideoCodec(USER_MEIDA_ITEM& item)
{
    // Narrows the local codec mask by that of each member receiving the local video, then picks
    // one codec from what is left. Masks 0111 and 0101, for instance, leave 0101.
    if (IntOption(kOptionNoNegotiation) != 0 || IntOption(kOptionCaptureSlotsOwn) != 0) return;
    if (m_pControl == nullptr) return;
    const uint32_t localId = m_pControl->GetLocalUserId();
    auto record = m_pControl->ExtraInfo().Find(localId, USER_EXTRA_KIND_VIDEOFORMAT);
    // The published format record is the template for the new announcement, so without a complete
    // one nothing is negotiated.
    if (!record || record->wDataLen < VIDEO_STREAM_FORMAT_SIZE) return;

    uint32_t mask = g_CoreValues.GetLocalMediaInfo().dwVideoCodec;
    uint32_t receivers[MEDIA_MAX_USER_LIST];
    // The count goes in as the array's capacity and comes back as the number of receivers; the
    // loop checks it against the capacity again.
    size_t count = MEDIA_MAX_USER_LIST;
    m_pControl->RoomStatus().GetVideoReceivers(localId, receivers, &count);
    for (size_t i = 0; i < count && i < MEDIA_MAX_USER_LIST; ++i) {
        const uint32_t user = receivers[i];
        if (user == MEDIA_LOCAL_USER || user == 0 || user == localId) continue;
        auto text = m_pControl->ExtraInfo().FindText(user, USER_EXTRA_KIND_MEDIAINFO);
        // A receiver whose media info has not arrived does not narrow the mask, whereas one whose
        // info cannot be parsed counts as supporting nothing and clears it.
        if (!text) continue;
        MEDIA_INFO info{};
        if (parseMediaInfoJson(text->c_str(), &info) != 0) info.dwVideoCodec = 0;
        mask &= info.dwVideoCodec;
    }
    const uint32_t codec = CodecIdFromMask(mask);
    // With no codec found, or the same one as before, the item keeps its codec and nothing is
    // published.
    if (codec == 0 || codec == item.dwVideoCodecId) return;
    g_DebugInfo.LogDebugInfoEx(4, "Video codec negotiation result, old codec id:%u, new codec id:%u",
                               item.dwVideoCodecId, codec);
    item.dwVideoCodecId = codec;
    uint8_t bytes[VIDEO_STREAM_FORMAT_SIZE];
    std::memcpy(bytes, record->data, sizeof(bytes));
    // Only the codec byte is replaced in the copy; the rest of the record goes out as it was.
    bytes[1] = static_cast<uint8_t>(codec);
    PublishStreamFormat(0, MEDIA_PACK_VIDEO, bytes, sizeof(bytes));
}

void CMediaCenter::OnUserMediaInfoChange(uint32_t userId, const MEDIA_INFO& info)
{
    if (m_pControl == nullptr) return;
    auto local = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (!local) return;
    uint32_t current;
    {
        std::lock_guard<std::mutex> lock(local->mutex);
        // Without an open encoder there is nothing to replace, and the next opening negotiates
        // anyway.
        if (local->iVideoCodecHandle == -1) return;
        // The codec id is copied out so that the item's mutex is not held during the room query
        // below.
        current = local->dwVideoCodecId;
    }
    // Only members who receive the local video can affect its codec. The receiver is the first
    // argument and the sender the second.
    if (!m_pControl->RoomStatus().IsRecvVideo(userId, m_pControl->GetLocalUserId())) return;
    const uint32_t preferred = CodecIdFromMask(info.dwVideoCodec);
    // This only requests a reopening: the next OpenLocalVideoEncoder call closes the encoder and
    // negotiates over all receivers, which may settle on the same codec again.
    if (preferred != current) m_bVideoReinit = true;
}

// ---- per-user queries ------------------------------------------------------------------

bool CMediaCenter::GetUserVideoSize(uint32_t userId, uint32_t* width, uint32_t* height)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return false;
    std::lock_guard<std::mutex> lock(item->mutex);
    // Either pointer may be null. For a known user the sizes are written even when the result is
    // false, which means that the width is still 0.
    if (width) *width = static_cast<uint32_t>(item->VideoHeader.biWidth);
    if (height) *height = static_cast<uint32_t>(std::abs(item->VideoHeader.biHeight));
    return item->VideoHeader.biWidth != 0;
}

uint32_t CMediaCenter::GetUserVideoRotation(uint32_t userId)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return 0;
    std::lock_guard<std::mutex> lock(item->mutex);
    // The rotation is that of the last frame recorded for the user; without a rotation flag, or
    // without an item, it is 0.
    const uint32_t flags = item->dwLastFrameFlags;
    if (flags & MEDIA_PACK_ROTATE90) return 90;
    if (flags & MEDIA_PACK_ROTATE180) return 180;
    if (flags & MEDIA_PACK_ROTATE270) return 270;
    return 0;
}

uint32_t CMediaCenter::GetUserVideoMirror(uint32_t userId)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return 0;
    std::lock_guard<std::mutex> lock(item->mutex);
    return (item->dwLastFrameFlags & MEDIA_PACK_MIRROR) ? 1 : 0;
}

uint32_t CMediaCenter::GetUserSpeakVolume(uint32_t userId)
{
    auto item = GetUserMediaItem(userId);
    if (!item) return 0;
    std::lock_guard<std::mutex> lock(item->mutex);
    // A level older than 1000 ms is cleared, so a user whose audio has stopped does not keep
    // showing the last volume. The unsigned difference survives the tick counter wrapping: from
    // 0xFFFFFF00 to 0x00000100 it gives 512.
    if (static_cast<uint32_t>(GetTickCount() - item->dwLevelTick) > 1000) item->dwSpeechLevel = 0;
    return item->dwSpeechLevel;
}
