// The media core's device and data events, the local audio capture on its way
// to the room (resampling, voice detection, speech level, time stamps, the
// encode queue, packing and sending) and the publication of the local stream
// formats.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/room/LocalConfig.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/centre/MediaCenterSupport.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/StreamBufferDefs.h"

// Audio blocks from the media core are resampled if needed, processed, time stamped and passed
// through a ring buffer to the encoder, then leave as numbered packets. OnAudioCaptureInit must
// succeed first: it sets the resampler, the local item's format and the encoder handle that the
// data path reads. From then on OnAudioCaptureData leads to EncodeCapturedAudio, which asks
// QueueAudioForEncode whether to send and lets SendQueuedAudio cut whole chunks. The local user's
// media item is the shared state, guarded by its own mutex, while the resampler and the encode
// buffers have separate locks.
extern CDerOdudCallbackHelper g_DerOdudCallbackHelper;

namespace {

constexpr uint32_t kSilenceAfterMs = 400;
constexpr uint32_t kAudioRingMs = 200;
// Limits the sum of the encoded frame bytes in one payload. The count byte and the size table come
// on top, so a payload can be slightly longer than this.
constexpr uint32_t kMaxPayloadData = 1100;
constexpr uint32_t kEncodeFrames = MEDIA_ENCODE_BLOCKS;
constexpr uint32_t kEncodeFrameSize = MEDIA_ENCODE_BLOCK_SIZE;
constexpr uint32_t kFilterMinSize = 1000;
// Media core options read or written here.
constexpr uint32_t kCoreOptionCaptureActive = 0;
constexpr uint32_t kCoreOptionEchoCancel = 14;
constexpr uint32_t kCoreOptionVoiceDetect = 24;
constexpr uint32_t kCoreOptionProcessCapture = 33;
// SDK options read here.
constexpr uint32_t kOptionCaptureRecord = 7;   // the capture-mode audio record is in force
constexpr uint32_t kOptionExtAudioInput = 27;  // external audio input
constexpr uint32_t kOptionShortFrames = 28;    // 20 ms frames, 40 ms chunks
constexpr uint32_t kOptionDataFilter = 132;    // the application's media-data filter
// Kinds of the media-data filter and of the traffic samples.
constexpr uint32_t kFilterAudioOut = 17;
// A filter result that sends the original payload as it was, just as when no filter is installed.
// Result 0 takes the filter's output instead, and other results stop the chunk.
constexpr int kFilterUnchanged = 6;
constexpr uint32_t kBitrateAudio = 2;
constexpr uint32_t kStreamCtrlFormat = 4;
constexpr uint32_t kDebugAudioEncode = 2;

using mediacentre::OptionOn;

using mediacentre::Log;

// The value starts at 0, so an option the core leaves unwritten reads as off.
int32_t ReadCoreOption(uint32_t code)
{
    int32_t value = 0;
    DOMC_MediaCoreOption(code, &value, sizeof(value));
    return value;
}

// Both derived fields are checked as well, because nAvgBytesPerSec is the divisor when a block's
// length is turned into milliseconds and nBlockAlign scales the byte counts.
bool FormatUsable(const WAVEFORMATEX& f)
{
    return f.nChannels != 0 && f.nSamplesPerSec != 0 && f.wBitsPerSample != 0 && f.nBlockAlign != 0 &&
           f.nAvgBytesPerSec != 0;
}

// Bytes of ms milliseconds of the format, whole sample frames.
uint32_t BytesOfMs(const WAVEFORMATEX& f, uint32_t ms)
{
    if (!FormatUsable(f)) return 0;
    // The product is formed in 64 bits so that it cannot wrap, and the division drops part frames
    // before the block size is applied. For 16 kHz mono 16-bit, 100 ms gives 1600 frames or 3200
    // bytes; for 11025 Hz it gives 1102 frames, not 1102.5, so a sample frame is not split.
    const uint64_t frames = static_cast<uint64_t>(f.nSamplesPerSec) * ms / 1000;
    return static_cast<uint32_t>(frames * f.nBlockAlign);
}

}  // namespace

// ---------------------------------------------------------------------------
// Events of the media core
// ---------------------------------------------------------------------------

void CMediaCenter::OnMediaCoreDeviceEvent(uint32_t event, int32_t result, const void* record)
{
    // The record's first four bytes hold its own size, which decides how much may be copied.
    // Shorter records are copied into zeroed structures, so fields they lack read as 0, and longer
    // ones are cut to the structure known here.
    if (record == nullptr) return;
    uint32_t size = 0;
    std::memcpy(&size, record, sizeof(size));
    switch (event) {
    case DOMC_EVENT_VIDEO_CAPTURE: {
        // Without the slot field the record is 28 bytes long and names slot 0.
        if (size < 28) return;
        DOMC_VIDEO_FORMAT f{};
        std::memcpy(&f, record, std::min<uint32_t>(size, sizeof(f)));
        // The slot is taken from the record only when its size covers the whole field; otherwise
        // slot 0 is meant.
        const uint32_t slot = size >= offsetof(DOMC_VIDEO_FORMAT, dwSlot) + 4 ? f.dwSlot : 0;
        const uint32_t pixfmt = static_cast<uint32_t>(f.iPixelFormat);
        BITMAPINFOHEADER header{};
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = static_cast<int32_t>(f.dwWidth);
        header.biHeight = static_cast<int32_t>(f.dwHeight);
        // The comparison relies on the numeric order of the pixel format constants: those up to
        // RGB565 count as one plane, those after it as three. A new constant must be placed with
        // this in mind.
        header.biPlanes = pixfmt <= MEDIA_PIXFMT_RGB565 ? 1 : 3;
        header.biBitCount = (pixfmt == MEDIA_PIXFMT_YUV420 || pixfmt == MEDIA_PIXFMT_YV12) ? 12
                            : pixfmt == MEDIA_PIXFMT_RGB24                                 ? 24
                            : pixfmt == MEDIA_PIXFMT_RGB32                                 ? 32
                                                                                           : 16;
        header.biSizeImage = f.dwFrameBytes;
        if (slot == 0) {
            // A camera closed before its open was answered stays closed.
            if (m_dwVideoCaptureState.load() == MEDIA_STATE_CLOSED) {
                Log("Video capture event after the camera was closed: ignored");
                return;
            }
            OnVideoCaptureInit(result, static_cast<uint32_t>(f.iDeviceId), f.dwFps, pixfmt, header);
        } else if (slot < MEDIA_CAPTURE_SLOTS) {
            // The device is held through a local smart pointer, so the null test and the call
            // below work on the same object.
            sp<CLocalCaptureDevice> device = GetCaptureDevice(slot);
            const uint32_t compression = pixfmt == MEDIA_PIXFMT_MJPG   ? CLocalCaptureDevice::CAPTURE_MJPEG
                                         : pixfmt == MEDIA_PIXFMT_H264 ? CLocalCaptureDevice::CAPTURE_H264
                                                                       : CLocalCaptureDevice::CAPTURE_RAW;
            if (device != nullptr)
                device->OnCaptureInit(result, static_cast<uint32_t>(f.iDeviceId), compression, f.dwFps, pixfmt,
                                      &header);
        }
        return;
    }
    case DOMC_EVENT_PLAYBACK: {
        if (size < 8) return;
        DOMC_PLAYBACK_FORMAT f{};
        std::memcpy(&f, record, std::min<uint32_t>(size, sizeof(f)));
        // The device index is taken over only on success; a failed open leaves the previous value.
        if (result == 0) m_iPlaybackDevice = static_cast<int32_t>(f.dwDeviceIndex);
        return;
    }
    case DOMC_EVENT_AUDIO_CAPTURE: {
        // Without the slot field the record is 20 bytes long and names slot 0.
        if (size < 20) return;
        DOMC_AUDIO_FORMAT f{};
        std::memcpy(&f, record, std::min<uint32_t>(size, sizeof(f)));
        const uint32_t slot = size >= offsetof(DOMC_AUDIO_FORMAT, dwCaptureSlot) + 4 ? f.dwCaptureSlot : 0;
        if (slot != 0) return;  // the extra capture devices carry no audio
        // A capture closed before its open was answered stays closed.
        if (m_dwAudioCaptureState.load() == MEDIA_STATE_CLOSED) {
            Log("Audio capture event after the capture was closed: ignored");
            return;
        }
        WAVEFORMATEX format{};
        // Channels and sample size go into 16-bit fields of WAVEFORMATEX. Capping them at 0xFFFF
        // keeps a larger value from wrapping to a small one that looks plausible: 65537 channels
        // would otherwise become 1.
        FillWaveFormatEx(static_cast<int>(std::min<uint32_t>(f.dwChannels, 0xFFFF)), static_cast<int>(f.dwSampleRate),
                         static_cast<int>(std::min<uint32_t>(f.dwBitsPerSample, 0xFFFF)), &format);
        // The device number comes from the current selection, not from the event. A negative
        // selection is treated as device 0.
        const int32_t device = GetSelectedDevice(MEDIA_DEVICE_AUDIO_CAPTURE);
        OnAudioCaptureInit(result, device < 0 ? 0 : static_cast<uint32_t>(device), format);
        return;
    }
    default:
        return;
    }
}

// Sorts captured blocks by type and slot. Both kinds are passed on with time stamp 0, which for
// audio makes EncodeCapturedAudio work out the stamp itself. Audio ignores the slot, whereas video
// of a slot other than 0 goes to that slot's device, if there is one.
void CMediaCenter::OnMediaCoreCaptureData(uint32_t type, const uint8_t* data, uint32_t length, uint32_t flags,
                                          uint32_t slot)
{
    if (data == nullptr || length == 0) return;
    if (type == DOMC_DATA_VIDEO) {
        if (slot == 0) {
            OnLocalVideoFrame(data, length, 0, flags);
        } else if (slot < MEDIA_CAPTURE_SLOTS) {
            sp<CLocalCaptureDevice> device = GetCaptureDevice(slot);
            if (device != nullptr) device->OnVideoFrame(data, length, 0, flags);
        }
    } else if (type == DOMC_DATA_AUDIO) {
        OnAudioCaptureData(data, length, 0, flags);
    }
}

// ---------------------------------------------------------------------------
// Audio capture opened
// ---------------------------------------------------------------------------

int CMediaCenter::OnAudioCaptureInit(int32_t result, uint32_t deviceIndex, WAVEFORMATEX& format)
{
    // The format parameter works in both directions: it arrives as the device's format and, once a
    // resampler has been created, leaves as the resampler's output format. Everything after that
    // step, the encoder and playback included, has to use the rewritten format.
    IntakeGuard intake(*this);
    if (!intake) return MEDIA_ERR_NOT_PERMITTED;
    const uint32_t mode = GetAudioCaptureMode();
    Log("Audio Init, error:%d, device:%u, %u, %u, %u, capmode:%u", result, deviceIndex, format.nChannels,
        format.nSamplesPerSec, format.wBitsPerSample, mode);

    // A format without channels, rate or sample size cannot be carried.
    if (result == 0 && (format.nChannels == 0 || format.nSamplesPerSec == 0 || format.wBitsPerSample == 0)) {
        Log("Audio capture format refused: %u channels, %u Hz, %u bits", format.nChannels, format.nSamplesPerSec,
            format.wBitsPerSample);
        result = MEDIA_ERR_BAD_ARGUMENT;
    }

    // Capture resampler: mode 0 sends 16 kHz mono, the music modes bring 48 kHz
    // and float captures to 44.1 kHz 16-bit.
    if (result == 0) {
        WAVEFORMATEX target = format;
        bool resample = false;
        // In mode 0 a 44.1 kHz stereo capture becomes 16 kHz mono, while one that is already 16
        // kHz mono 16-bit passes untouched. In the other modes the channel count is kept: 48 kHz
        // stereo becomes 44.1 kHz stereo, and a 32-bit capture goes to 44.1 kHz 16-bit whatever
        // its rate was.
        if (mode == 0) {
            resample = format.nChannels != 1 || format.nSamplesPerSec != 16000 || format.wBitsPerSample != 16;
            if (resample) FillWaveFormatEx(1, 16000, 16, &target);
        } else {
            resample = format.nSamplesPerSec == 48000 || format.wBitsPerSample == 32;
            if (resample) FillWaveFormatEx(format.nChannels, 44100, 16, &target);
        }
        // OnAudioCaptureData uses the handle and its buffer under the same lock, so the old
        // resampler cannot be destroyed in the middle of a block. The handle is reset to -1 at
        // once, which means blocks pass without resampling unless a new one is made.
        std::lock_guard<std::mutex> lock(m_ResampleMutex);
        if (m_iCaptureResampler >= 0) DOMU_DestroyAudioResample(m_iCaptureResampler);
        m_iCaptureResampler = -1;
        if (resample) {
            m_iCaptureResampler =
                DOMU_CreateAudioResample(target.nChannels, format.nChannels, static_cast<int>(target.nSamplesPerSec),
                                         static_cast<int>(format.nSamplesPerSec), target.wBitsPerSample,
                                         format.wBitsPerSample);
            if (m_iCaptureResampler < 0) {
                Log("Audio capture resample failed: %u, %u, %u -> %u, %u, %u", format.nChannels,
                    format.nSamplesPerSec, format.wBitsPerSample, target.nChannels, target.nSamplesPerSec,
                    target.wBitsPerSample);
                m_iCaptureResampler = -1;
                // Without its resampler the capture counts as failed, so the encoder steps below
                // are skipped. The playback part still runs.
                result = MEDIA_ERR_NOT_PERMITTED;
            } else {
                // Room for half a second of output, for example 16000 bytes at 16 kHz mono 16-bit.
                // The buffer only grows, and OnAudioCaptureData hands its full size to the
                // resampler as the output limit.
                const uint32_t half = BytesOfMs(target, 500);
                if (m_ResampleBuf.size() < half) m_ResampleBuf.resize(half);
                format = target;
                Log("Audio capture resample: %u, %u, %u", format.nChannels, format.nSamplesPerSec,
                    format.wBitsPerSample);
            }
        }
    }

    m_dwAudioCaptureState = result != 0 ? MEDIA_STATE_FAILED : MEDIA_STATE_OPEN;
    // Zero stands for "no voice heard yet". EncodeCapturedAudio does not call a block silent while
    // this is 0, so sound is sent from the start until the first voice sets the clock running.
    m_dwLastVoiceTick = 0;

    bool encoderOpen = false;
    if (result == 0) {
        AddUserMediaItem(MEDIA_LOCAL_USER);
        MEDIA_AUDIO_SETTING setting = GetAudioSetting();
        uint32_t codec = setting.dwCodecId;
        // The configured codec is kept if it can carry the final format. Otherwise a fitting one
        // is chosen, the bitrate is adapted to it and both are written back to the settings, so
        // the stored setting agrees with the encoder opened below.
        bool usable = CheckAudioCodecFormat(codec, format.nChannels, static_cast<int>(format.nSamplesPerSec),
                                            format.wBitsPerSample) != 0;
        if (!usable) {
            const uint32_t chosen =
                ChooseAudioCodec(format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample);
            if (chosen != 0) {
                codec = chosen;
                setting.dwBitrate = SnapAudioBitrate(codec, setting.dwBitrate);
                StoreAudioSettingCodec(codec, setting.dwBitrate);
                usable = true;
            } else {
                Log("Audio Codec Init Error, invalid Audio Codec ID");
            }
        }
        const uint32_t modeValue = OptionOn(kOptionExtAudioInput) ? 1 : mode;
        SetUserAudioFormat(MEDIA_LOCAL_USER, codec, modeValue, format.nChannels, format.nSamplesPerSec,
                           format.wBitsPerSample);
        MediaItemPtr item = GetUserMediaItem(MEDIA_LOCAL_USER);
        if (item != nullptr && usable) {
            std::lock_guard<std::mutex> lock(item->mutex);
            // A handle that is already open is kept and counts as usable, so a repeated event does
            // not open a second encoder over it. An item marked as removed gets no new encoder.
            if (item->iAudioCodecHandle < 0 && !item->bRemoved) {
                item->iAudioCodecHandle = DOMU_AudioEncoderOpen(codec, format.nChannels, format.nSamplesPerSec,
                                                                format.wBitsPerSample, setting.dwBitrate);
                Log("Audio codec init, handle:%d, %u, %u, %u, %u, %u", item->iAudioCodecHandle, codec,
                    format.nChannels, format.nSamplesPerSec, format.wBitsPerSample, setting.dwBitrate);
            }
            encoderOpen = item->iAudioCodecHandle >= 0;
        }
        // This has to wait until the item's mutex is released, because PublishLocalAudioFormat
        // locks the same non-recursive mutex.
        if (encoderOpen) PublishLocalAudioFormat();
    }

    const bool echoCancel = ReadCoreOption(kCoreOptionEchoCancel) != 0;

    // The playback format follows the capture format while echo cancellation
    // needs both sides alike.
    const uint32_t playback = GetPlaybackState();
    // With playback already running, a reset is made only if the two formats really differ, which
    // spares an interruption when the capture is opened again in the same format.
    if (playback != MEDIA_STATE_CLOSED) {
        if (result == 0 && mode == 0 && echoCancel) {
            bool differs = false;
            {
                std::lock_guard<std::mutex> lock(m_DeviceMutex);
                differs = m_PlaybackFormat.nChannels != format.nChannels ||
                          m_PlaybackFormat.wBitsPerSample != format.wBitsPerSample ||
                          m_PlaybackFormat.nSamplesPerSec != format.nSamplesPerSec;
                if (differs) {
                    m_PlaybackFormat.nChannels = format.nChannels;
                    m_PlaybackFormat.wBitsPerSample = format.wBitsPerSample;
                    m_PlaybackFormat.nSamplesPerSec = format.nSamplesPerSec;
                    m_PlaybackFormat.nBlockAlign = format.nBlockAlign;
                    m_PlaybackFormat.nAvgBytesPerSec = format.nAvgBytesPerSec;
                }
            }
            if (differs) {
                Log("Reset audio playback device, because audio capture format does not match...");
                ResetAudioPlayback();
            }
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_DeviceMutex);
            // Playback is opened here even when the capture failed. It then uses 44.1 kHz stereo
            // 16-bit, as it also does without echo cancellation, since there is no capture format
            // it has to match.
            if (result != 0 || !echoCancel) FillWaveFormatEx(2, 44100, 16, &m_PlaybackFormat);
            else FillWaveFormatEx(format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample,
                                  &m_PlaybackFormat);
        }
        OpenAudioPlayback();
    }

    if (result == 0) {
        SelectDevice(MEDIA_DEVICE_AUDIO_CAPTURE, static_cast<int32_t>(deviceIndex));
        // The option is passed as a single byte, so the atomic flag is first copied into a uint8_t
        // whose address and length agree with the call.
        uint8_t active = m_bCaptureActive.load() ? 1 : 0;
        DOMC_MediaCoreOption(kCoreOptionCaptureActive, &active, 1);
        char name[MEDIA_DEVICE_NAME_MAX + 1] = {};
        DOMC_GetDeviceName(DOMC_DEVICE_AUDIO_CAPTURE, deviceIndex, name, sizeof(name));
        char text[MEDIA_DEVICE_NAME_MAX + 16];
        // The stored text counts devices from 1: index 0 with the name "Mic" gives "1-Mic". The 16
        // spare bytes hold the ten digits a 32-bit number can need, the dash and the terminator.
        snprintf(text, sizeof(text), "%u-%s", deviceIndex + 1, name);
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        m_strAudioCaptureSetting = text;
    }

    // A microphone whose sound cannot be encoded counts as closed.
    if (result == 0 && !encoderOpen) {
        Log("Audio capture has no usable encoder: microphone closed");
        m_dwAudioCaptureState = MEDIA_STATE_FAILED;
    }
    if (m_pControl != nullptr) m_pControl->UpdateLocalMicState(result == 0 && encoderOpen);
    return result;
}

// Writes to the record that is in force, the capture-mode one or the server's, so that the
// replacement codec lands in the same place the option selects. The other record keeps its values.
void CMediaCenter::StoreAudioSettingCodec(uint32_t codec, uint32_t bitrate)
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    MEDIA_AUDIO_SETTING& record = OptionOn(kOptionCaptureRecord) ? m_ModeAudio : m_ServerAudio;
    record.dwCodecId = codec;
    record.dwBitrate = bitrate;
}

// ---------------------------------------------------------------------------
// Captured audio
// ---------------------------------------------------------------------------

bool CMediaCenter::IsSendingAllowed()
{
    // The pointer is read once into a local, so the null test and the later calls use the same
    // host.
    IMediaCenterHost* control = m_pControl;
    return control != nullptr && control->IsLoggedIn() && !control->IsLoggingOut() && !control->IsReleasing();
}

// Entry for a raw block. It takes the block through the resampler and passes either the converted
// or the original samples on, so EncodeCapturedAudio sees the format that OnAudioCaptureInit
// settled on.
void CMediaCenter::OnAudioCaptureData(const uint8_t* pcm, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    IntakeGuard intake(*this);
    if (!intake) return;
    if (m_pControl == nullptr || !m_bCaptureActive.load()) {
        // Clearing the stamp while capture is inactive ends the running count. The first block
        // after a pause then starts from the video clock or the tick count instead of continuing
        // from the old time.
        m_dwAudioTimeStamp = 0;
        return;
    }
    if (pcm == nullptr || length == 0 || !IsSendingAllowed() || !m_pControl->IsInRoom()) return;
    if (flags & MEDIA_PACK_CAPTURE_RESET) {
        Log("Reset audio playback device, because audio capture reset, flags:0x%x...", flags);
        PostPlaybackReset();
    }
    // The block is recorded before resampling, so it is in the format the device delivered.
    m_PCMRecord.Write(1, pcm, length);

    // The output is copied out of the shared buffer so that m_ResampleMutex can be released before
    // encoding and sending. Holding it longer would make OnAudioCaptureInit wait for a whole send.
    std::vector<uint8_t> resampled;
    {
        std::lock_guard<std::mutex> lock(m_ResampleMutex);
        if (m_iCaptureResampler >= 0) {
            if (m_ResampleBuf.empty()) return;
            const int32_t n = DOMU_AudioResample(m_iCaptureResampler, m_ResampleBuf.data(),
                                                 static_cast<uint32_t>(m_ResampleBuf.size()), pcm, length);
            if (n <= 0) return;  // held until a whole chunk is in
            resampled.assign(m_ResampleBuf.begin(), m_ResampleBuf.begin() + n);
        }
    }
    if (!resampled.empty())
        EncodeCapturedAudio(resampled.data(), static_cast<uint32_t>(resampled.size()), timeStamp, flags);
    else
        EncodeCapturedAudio(pcm, length, timeStamp, flags);
}

// Takes a block in the item's format through processing, the application callbacks and time
// stamping, and then decides between sending sound, sending a silence marker and sending nothing.
// The stamp must be stored before the queue step, because the packets read it from
// m_dwAudioTimeStamp.
void CMediaCenter::EncodeCapturedAudio(const uint8_t* pcm, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    AddUserMediaItem(MEDIA_LOCAL_USER);
    MediaItemPtr item = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (item == nullptr || pcm == nullptr || length == 0) return;
    WAVEFORMATEX format{};
    {
        // A copy of the format is taken under the lock, so the whole block is handled with one
        // consistent format even if the item changes meanwhile.
        std::lock_guard<std::mutex> lock(item->mutex);
        format = item->AudioFormat;
    }
    if (!FormatUsable(format)) return;  // no format yet: nothing can be timed or encoded
    const uint32_t now = GetTickCount();
    const uint32_t mode = GetAudioCaptureMode();

    // Voice detection: mode 0 runs the capture processing in place.
    std::vector<uint8_t> processed;
    bool voice = true;
    if (mode == 0) {
        // The core changes the samples in place, so it works on a copy of the caller's const data.
        // The pointer is then moved to that copy, and the callbacks, the speech level and the
        // encoder all get the processed sound.
        processed.assign(pcm, pcm + length);
        const int32_t r = DOMC_MediaCoreOption(kCoreOptionProcessCapture, processed.data(), length);
        // Results 1 and 20 count as voice. In the other modes no processing is done and voice
        // stays true, so blocks there are not treated as silent.
        voice = r == 1 || r == 20;
        pcm = processed.data();
    }
    const bool detect = ReadCoreOption(kCoreOptionVoiceDetect) != 0;
    bool silent = false;
    if (voice || !detect) {
        m_dwLastVoiceTick = now;
    } else {
        const uint32_t last = m_dwLastVoiceTick.load();
        // The pause after the last voice keeps word endings and short gaps in the stream: with
        // voice last heard at tick 1000, a block at 1400 is still sent and one at 1401 is silent.
        // The unsigned subtraction also gives the right distance when the tick count wraps.
        silent = last != 0 && now - last > kSilenceAfterMs;
    }

    const int32_t localId = GetLocalUserId();
    if (GetInitFlags() & MEDIA_INIT_AUDIO_DATA)
        g_DerOdudCallbackHelper.OnAudioDataCallBack(static_cast<uint32_t>(localId), 0, pcm, length, &format,
                                                    timeStamp);

    {
        std::lock_guard<std::mutex> lock(item->mutex);
        CStreamRecordHelper* recorder = item->pRecorder.get();
        if (recorder != nullptr && recorder->IsRecording() && (recorder->m_dwFlags.load() & RECORD_FLAG_AUDIO) &&
            !recorder->m_bAudioReady.load()) {
            // A recorder gets its audio format once, from the published record, and the ready flag
            // is set only after the format is in place. If nothing has been published yet, the
            // next block tries again. The start tick is set only if it is still 0.
            AUDIO_STREAM_FORMAT f{};
            if (ReadLocalAudioFormat(&f)) {
                recorder->m_AudioFormat = f;
                recorder->m_bAudioReady = true;
                if (recorder->m_dwStartTick.load() == 0) recorder->m_dwStartTick = now;
                Log("user(%d) record audio stream parameter: codec:%u, %u channel, %uHz", localId, f.codecId,
                    f.channels, f.sampleRate);
            }
        }
    }

    // Time stamp: given, or following the video clock, or advancing by the
    // block's duration.
    uint32_t stamp = timeStamp;
    if (stamp == 0) {
        const uint32_t previous = m_dwAudioTimeStamp.load();
        if (!(flags & MEDIA_PACK_CAPTURE_RESET) && previous != 0) {
            // Advancing by the block's length keeps the stamps even when blocks arrive unevenly:
            // 3200 bytes at 32000 bytes per second add 100 ms. The product is 64 bits wide because
            // length times 1000 passes 32 bits at a little over 4 MB.
            stamp = previous + static_cast<uint32_t>(static_cast<uint64_t>(length) * 1000 / format.nAvgBytesPerSec);
        } else {
            const uint32_t video = m_dwVideoTimeStamp.load();
            // The video stamp is carried forward by the time since it was taken, so both streams
            // share one time line: a stamp of 5000 taken 30 ms ago gives 5030. With no video stamp
            // the tick count itself is the start.
            stamp = video != 0 ? video + (now - m_dwVideoStampTick.load()) : now;
        }
    }
    m_dwAudioTimeStamp = stamp;
    m_dwAudioStampTick = now;

    if (m_pControl != nullptr)
        m_pControl->DeliverAsyncMessage(CONTROL_EVENT_RECORDAUDIO, MEDIA_LOCAL_USER, 0, format.nSamplesPerSec,
                                        format.nChannels, format.wBitsPerSample, stamp, pcm, length);

    // When the block is not queued but somebody takes the audio, a one-byte marker goes out
    // instead of sound. It uses up a sequence number like a sound packet, so the numbering has no
    // gap between speech and silence.
    if (QueueAudioForEncode(item, pcm, length, silent)) {
        SendQueuedAudio(item, format, pcm, length);
    } else if (OthersTakeLocalAudio()) {
        static const uint8_t kSilenceMarker = 'A';
        if (m_pControl != nullptr)
            m_pControl->ProtocolCenter().SendAudioStream(0, &kSilenceMarker, 1, MEDIA_PACK_SILENCE | MEDIA_PACK_AUDIO,
                                                         m_dwAudioSequence.fetch_add(1), m_dwAudioTimeStamp.load(),
                                                         0xFFFFFFFFu);
    }
}

// Recording on the server counts as a receiver, so audio is still sent when no user in the room
// takes it.
bool CMediaCenter::OthersTakeLocalAudio()
{
    IMediaCenterHost* control = m_pControl;
    if (control == nullptr) return false;
    return control->IsServerRecord() || control->RoomStatus().HasAudioReceiver(control->GetLocalUserId()) != 0;
}

// Decides whether the block is to be sent and makes sure the ring exists. A true result does not
// mean the block is in the ring: SendQueuedAudio writes it. In the false case with a ring present,
// the block is kept here as a lead-in for the next sound.
bool CMediaCenter::QueueAudioForEncode(const MediaItemPtr& item, const uint8_t* pcm, uint32_t length, bool silent)
{
    const bool others = OthersTakeLocalAudio();
    bool queued = false;
    std::lock_guard<std::mutex> lock(item->mutex);
    CStreamRecordHelper* recorder = item->pRecorder.get();
    const bool recordsAudio =
        recorder != nullptr && recorder->IsRecording() && (recorder->m_dwFlags.load() & RECORD_FLAG_AUDIO);
    // While the local audio is being recorded and nobody else takes it, nothing is queued. The
    // stamp is cleared, so the next block computes a fresh start. The speech level is updated
    // before this exit and so keeps moving.
    const bool allowed = !recordsAudio || others;
    UpdateSpeechLevel(*item, pcm, length);
    if (!allowed) {
        m_dwAudioTimeStamp = 0;
        return false;
    }
    if (!silent && others && item->iAudioCodecHandle >= 0 && !item->bRemoved) {
        if (item->pAudioRing == nullptr) {
            // The ring is made on first use from the item's format, for example 6400 bytes for 200
            // ms of 16 kHz mono 16-bit. A format that gives no size, or a failed allocation,
            // leaves the item without a ring and the block unsent.
            const uint32_t capacity = BytesOfMs(item->AudioFormat, kAudioRingMs);
            if (capacity == 0) return false;
            auto ring = std::make_unique<CRingBuffer>();
            if (!ring->Create(static_cast<int32_t>(capacity))) return false;
            item->pAudioRing = std::move(ring);
        }
        queued = true;
    } else if (item->pAudioRing != nullptr) {
        // Keep just this block (its newest part when it is larger than the
        // ring), so that sending starts with the latest sound.
        CRingBuffer& ring = *item->pAudioRing;
        // Setting both positions to 0 empties the ring before its free size is asked for. With
        // room for 6400 bytes and a block of 8000, the write starts at byte 1600 and keeps the
        // newest part.
        ring.m_nReadPos = ring.m_nWritePos = 0;
        const uint32_t room = static_cast<uint32_t>(ring.GetFreeSize());
        const uint32_t keep = std::min(room, length);
        ring.Write(pcm + (length - keep), static_cast<int32_t>(keep));
    }
    return queued;
}

// Moves the block through the ring and encodes as many whole chunks as it yields; the rest waits
// for the next block. For 16 kHz mono, 5000 bytes on an empty 6400-byte ring give one 3200-byte
// chunk and leave 1800. Each pass either takes out a chunk or returns, so the loop ends.
void CMediaCenter::SendQueuedAudio(const MediaItemPtr& item, const WAVEFORMATEX& format, const uint8_t* pcm,
                                   uint32_t length)
{
    const uint32_t chunk = BytesOfMs(format, OptionOn(kOptionShortFrames) ? 40 : 100);
    if (chunk == 0) return;
    // Guards m_AudioChunkBuf and m_EncodeBlocks and keeps chunks in order across callers. It is
    // taken before the item's mutex; code that needs both must keep that order to avoid a
    // deadlock.
    std::lock_guard<std::mutex> encodeLock(m_AudioEncodeMutex);
    uint32_t offset = 0;
    for (;;) {
        // Tested again before each chunk, so a logout or a stopped capture ends the loop between
        // two chunks.
        if (!IsSendingAllowed() || !m_bCaptureActive.load()) return;
        bool have = false;
        {
            std::lock_guard<std::mutex> lock(item->mutex);
            CRingBuffer* ring = item->pAudioRing.get();
            if (ring == nullptr) return;
            // A block larger than the ring's room goes in piece by piece,
            // each piece after the whole chunks before it were sent.
            if (offset < length) {
                const uint32_t n = std::min(length - offset, static_cast<uint32_t>(ring->GetFreeSize()));
                if (n > 0 && ring->Write(pcm + offset, static_cast<int32_t>(n))) offset += n;
            }
            if (static_cast<uint32_t>(ring->GetDataSize()) >= chunk) {
                if (m_AudioChunkBuf.size() < chunk) m_AudioChunkBuf.resize(chunk);
                have = ring->Read(m_AudioChunkBuf.data(), static_cast<int32_t>(chunk)) != 0;
            }
        }
        if (!have) return;  // less than a chunk left (or a ring smaller than a chunk)
        // Called with the item's mutex released, because the encoder step locks it again. The
        // chunk buffer stays protected by the encode lock.
        EncodeAndSendAudio(item, m_AudioChunkBuf.data(), chunk);
    }
}

// Groups frames in their given order, closing a payload when the next frame would pass the limit.
// Sizes 500, 400 and 300 give the plan 2, 1, since 900 + 300 is more than 1100. A frame that is
// larger than the limit alone still gets its own payload, and the entries add up to count.
std::vector<uint32_t> CMediaCenter::PlanAudioPayloads(const uint32_t* sizes, uint32_t count)
{
    std::vector<uint32_t> plan;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (frames > 0 && bytes + sizes[i] > kMaxPayloadData) {
            plan.push_back(frames);
            frames = 0;
            bytes = 0;
        }
        ++frames;
        bytes += sizes[i];
    }
    if (frames > 0) plan.push_back(frames);
    return plan;
}

// Encodes one chunk into fixed blocks, packs the resulting frames into payloads and sends them.
// The caller must hold m_AudioEncodeMutex, since the frames stay in the shared m_EncodeBlocks
// until the last payload is built.
void CMediaCenter::EncodeAndSendAudio(const MediaItemPtr& item, const uint8_t* chunk, uint32_t length)
{
    if (m_EncodeBlocks.size() < static_cast<size_t>(kEncodeFrames) * kEncodeFrameSize)
        m_EncodeBlocks.resize(static_cast<size_t>(kEncodeFrames) * kEncodeFrameSize);
    DOMU_FRAME_RECORD outputs[kEncodeFrames];
    for (uint32_t i = 0; i < kEncodeFrames; ++i) {
        outputs[i].lpData = m_EncodeBlocks.data() + static_cast<size_t>(i) * kEncodeFrameSize;
        outputs[i].dwSize = kEncodeFrameSize;
        outputs[i].dwFlags = 0;
    }
    // Goes in as the number of output blocks available and comes back as the number of frames
    // produced. It is checked against the array size before it is used as an index limit.
    uint32_t count = kEncodeFrames;
    int32_t ok = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        if (item->iAudioCodecHandle < 0) return;
        DOMU_PCM_RECORD input{const_cast<uint8_t*>(chunk), length};
        ok = DOMU_AudioEncode(item->iAudioCodecHandle, &input, outputs, &count);
    }
    if (GetDebugSwitch(kDebugAudioEncode)) {
        const uint32_t now = GetTickCount();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        Log("Audio encode time:%dms, bSuccess:%d, SeqNo:%u, Cap:%ums", static_cast<int>(took.count()), ok,
            m_dwAudioSequence.load(), now - m_dwAudioEncodeLogTick);
        m_dwAudioEncodeLogTick = now;
    }
    if (!ok || count == 0 || count > kEncodeFrames || m_pControl == nullptr) return;

    uint32_t sizes[kEncodeFrames];
    // A reported size is capped at the block size, so the copy below stays inside the frame's own
    // block.
    for (uint32_t i = 0; i < count; ++i) sizes[i] = std::min(outputs[i].dwSize, kEncodeFrameSize);
    const std::vector<uint32_t> plan = PlanAudioPayloads(sizes, count);
    const uint32_t localId = static_cast<uint32_t>(GetLocalUserId());
    const bool filter = OptionOn(kOptionDataFilter);
    uint32_t sent = 0;
    uint32_t first = 0;
    std::vector<uint8_t> payload;
    for (uint32_t frames : plan) {
        // A payload holds one byte for the frame count, two bytes per frame for its size with the
        // low byte first, then the frame data. Frames of 300 and 20 bytes start with 02 2C 01 14
        // 00 and make 325 bytes in all. More than 255 frames or a size above 65535 would not fit
        // this layout.
        payload.assign(1 + 2 * static_cast<size_t>(frames), 0);
        payload[0] = static_cast<uint8_t>(frames);
        for (uint32_t k = 0; k < frames; ++k) {
            const uint32_t size = sizes[first + k];
            payload[1 + 2 * k] = static_cast<uint8_t>(size & 0xFF);
            payload[2 + 2 * k] = static_cast<uint8_t>(size >> 8);
        }
        for (uint32_t k = 0; k < frames; ++k)
            payload.insert(payload.end(), outputs[first + k].lpData, outputs[first + k].lpData + sizes[first + k]);
        first += frames;

        uint32_t flags = MEDIA_PACK_AUDIO | MEDIA_PACK_PACKED;
        const uint8_t* data = payload.data();
        uint32_t size = static_cast<uint32_t>(payload.size());
        std::vector<uint8_t> filtered;
        if (filter) {
            // The filter may enlarge the data, so it gets twice the payload's size but at least
            // 1000 bytes: 325 bytes get 1000, 700 get 1400. outLength tells it the room and
            // returns the length used.
            filtered.assign(std::max<size_t>(2 * payload.size(), kFilterMinSize), 0);
            uint32_t outLength = static_cast<uint32_t>(filtered.size());
            const int r = g_DerOdudCallbackHelper.OnMediaDataFilterCallBack(localId, kFilterAudioOut, data,
                                                                          filtered.data(), &outLength);
            if (r == 0) {
                // A length beyond the buffer ends the chunk: this payload and the ones after it
                // are dropped. Those already sent still count in the bitrate sample below.
                if (outLength > filtered.size()) break;
                data = filtered.data();
                size = outLength;
                // The filtered flag replaces the packed one, since the data is now whatever the
                // filter wrote and need not begin with the frame table.
                flags = MEDIA_PACK_AUDIO | MEDIA_PACK_FILTERED;
            } else if (r != kFilterUnchanged && r != MEDIA_DATA_FILTER_NONE) {  // none installed: kept
                break;
            }
        }
        m_pControl->ProtocolCenter().SendAudioStream(0, data, size, flags, m_dwAudioSequence.fetch_add(1),
                                                     m_dwAudioTimeStamp.load(), 0xFFFFFFFFu);
        sent += size;
    }
    AddBitrateSample(-1, 0, kBitrateAudio, sent);
}

// ---------------------------------------------------------------------------
// Speech level
// ---------------------------------------------------------------------------

void CMediaCenter::UpdateSpeechLevel(USER_MEIDA_ITEM& item, const uint8_t* pcm, uint32_t length)
{
    // The item's mutex must be held, as QueueAudioForEncode does, because the level and its tick
    // are changed here. Other than mono or stereo 16-bit sound leaves the level as it is, and a
    // rate below 100 Hz would give an empty window.
    if (!(GetInitFlags() & MEDIA_INIT_SPEECH_LEVEL) || pcm == nullptr) return;
    const uint32_t channels = item.AudioFormat.nChannels;
    const uint32_t rate = item.AudioFormat.nSamplesPerSec;
    if ((channels != 1 && channels != 2) || item.AudioFormat.wBitsPerSample != 16 || rate < 100) return;
    // A window is 10 ms long: 320 bytes at 16 kHz mono, 1764 at 44.1 kHz stereo. A tail shorter
    // than a window is not measured.
    const uint32_t window = channels * 2 * (rate / 100);
    if (window == 0) return;
    for (uint32_t at = 0; at + window <= length; at += window) {
        int peak = 0;
        // The step covers a whole sample frame, so in stereo only the first channel is measured.
        for (uint32_t s = 0; s + 2 <= window; s += 2 * channels) {
            int16_t v;
            std::memcpy(&v, pcm + at + s, sizeof(v));
            // The value is negated as an int, because 32768, the magnitude of the lowest sample,
            // does not fit in 16 bits.
            const int magnitude = v < 0 ? -static_cast<int>(v) : v;
            peak = std::max(peak, magnitude);
        }
        // Scales the peak to 0 to 100: a peak of 16384 gives 256 * 100 / 512 = 50, and 32768 gives
        // 100.
        const uint32_t level = std::min<uint32_t>(100, static_cast<uint32_t>((peak >> 6) * 100 / 512));
        const uint32_t now = GetTickCount();
        if (level < item.dwSpeechLevel) {
            // The level jumps up at once but falls by one per window, so a drop from 80 to 0 takes
            // 80 windows, or 800 ms of sound, and the display does not flicker.
            if (item.dwSpeechLevel > 0) --item.dwSpeechLevel;
            if (now - item.dwLevelTick > 20) item.dwLevelTick = now;
        } else {
            item.dwSpeechLevel = level;
            item.dwLevelTick = now;
        }
    }
}

// ---------------------------------------------------------------------------
// Stream formats
// ---------------------------------------------------------------------------

bool CMediaCenter::ReadLocalAudioFormat(AUDIO_STREAM_FORMAT* format)
{
    // Reads back the record that PublishStreamFormat stored for the local user, so it fails until
    // an audio format has been published.
    if (m_pControl == nullptr) return false;
    const std::optional<USER_EXTRA_INFO_ITEM> item =
        m_pControl->ExtraInfo().Find(m_pControl->GetLocalUserId(), STREAM_FORMAT_ITEM_AUDIO);
    return item && ReadAudioStreamFormat(item->data, item->wDataLen, format);
}

// Builds the record from the item's current values under its lock, then writes and publishes it
// after the lock is released, so the item is not held during the network call.
void CMediaCenter::PublishLocalAudioFormat()
{
    MediaItemPtr item = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (item == nullptr) return;
    AUDIO_STREAM_FORMAT f{};
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        f.codecId = static_cast<uint8_t>(item->dwAudioCodecId);
        f.captureMode = static_cast<uint8_t>(GetAudioCaptureMode());
        f.channels = static_cast<uint8_t>(item->AudioFormat.nChannels);
        f.bitsPerSample = static_cast<uint8_t>(item->AudioFormat.wBitsPerSample);
        f.sampleRate = static_cast<uint16_t>(item->AudioFormat.nSamplesPerSec);
    }
    f.frameDuration = OptionOn(kOptionShortFrames) ? 20 : 100;
    uint8_t record[AUDIO_STREAM_FORMAT_SIZE];
    WriteAudioStreamFormat(f, record);
    PublishStreamFormat(0, STREAM_KIND_AUDIO, record, sizeof(record));
}

void CMediaCenter::PublishStreamFormat(uint32_t streamIndex, uint32_t kind, const uint8_t* record, uint32_t length)
{
    IMediaCenterHost* control = m_pControl;
    // The length limit protects the copy into item.data below. During logout or release nothing is
    // stored or sent.
    if (control == nullptr || record == nullptr || length == 0 || length > USER_EXTRA_INFO_MAX_DATA) return;
    if (streamIndex >= MEDIA_CAPTURE_SLOTS || (kind != STREAM_KIND_VIDEO && kind != STREAM_KIND_AUDIO)) return;
    if (control->IsLoggingOut() || control->IsReleasing()) return;
    const uint32_t localId = control->GetLocalUserId();
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = localId;
    item.byKind = kind == STREAM_KIND_VIDEO ? STREAM_FORMAT_ITEM_VIDEO : STREAM_FORMAT_ITEM_AUDIO;
    item.byFlags = USER_EXTRA_FLAG_STORE | USER_EXTRA_FLAG_LOCAL;
    item.wDataLen = static_cast<uint16_t>(length);
    std::memcpy(item.data, record, length);
    // Stream 0 is kept as a user item and sent as a batch item; the other streams are stored by
    // index and sent as a stream control message carrying the record. In both cases the local
    // store is updated before the message goes out.
    if (streamIndex == 0) {
        control->ExtraInfo().Update(item);
        const USER_EXTRA_INFO_ITEM* items[1] = {&item};
        control->ProtocolCenter().SendBatchItems(items, 1);
    } else {
        control->ExtraInfo().UpdateStreamRecord(item, streamIndex);
        control->ProtocolCenter().SendStreamCtrl(false, kStreamCtrlFormat, localId, streamIndex, kind, 0, 0, 0, 0, 0,
                                                 record, length);
    }
}

// Plain function form for callers that hold only a user pointer, which must be the CMediaCenter.
// The kind comes after the length here but before the record in PublishStreamFormat, so the
// arguments are reordered.
void CMediaCenter::PublishStreamFormatCallback(uint32_t streamIndex, const uint8_t* record, uint32_t length,
                                               uint32_t kind, void* user)
{
    if (user != nullptr) static_cast<CMediaCenter*>(user)->PublishStreamFormat(streamIndex, kind, record, length);
}
