/*
 * Runs one camera slot from opening the device to sending its pictures. Init creates the streams,
 * Open requests the capture, OnCaptureInit takes the real format and enters STATE_OPEN, and
 * OnVideoFrame drops frames in any other state. Each usable picture goes to a StreamPictureSink
 * for local use; raw and JPEG capture then pass through CLocalVideoStream, whose output returns by
 * OnEncodedFrame to SendEncoded, while H.264 capture goes there directly. m_Mutex is held through
 * all of OnVideoFrame, so SendEncoded must not take it and reads the picture size under
 * m_SendMutex instead.
 */
#include "coresdk/media/stream/LocalCaptureDevice.h"

#include <cstdlib>
#include <cstring>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/H264Utils.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/stream/RemoteUserStream.h"

namespace {

// Serves both as the largest size allowed without STREAM_FUNC_LARGE_CAPTURE and as the size used
// in its place.
constexpr uint32_t kSmallWidth = 320;
constexpr uint32_t kSmallHeight = 240;

}  // namespace

CLocalCaptureDevice::CLocalCaptureDevice(IMediaStreamOwner* centre, const MEDIA_UTIL_MODULE* mediaUtil,
                                         const MEDIA_CORE_MODULE* mediaCore, const MEDIA_SHOW_MODULE* mediaShow)
    : m_pCentre(centre), m_pMediaUtil(mediaUtil), m_pMediaCore(mediaCore), m_pMediaShow(mediaShow)
{
    m_ShowArea.cbSize = sizeof(STREAM_SHOW_AREA);
    m_ShowArea.iChannelId = -1;
}

// The camera is not closed here; that happens in Close, which Shutdown also calls.
CLocalCaptureDevice::~CLocalCaptureDevice()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseShowChannel(m_pMediaShow, m_ShowArea);
    CloseDecoderLocked();
}

// A repeated call keeps existing streams and just gives them the new slot. After Shutdown it
// creates new ones.
void CLocalCaptureDevice::Init(uint32_t slot)
{
    sp<CLocalVideoStream> video;
    sp<CLocalAudioStream> audio;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_dwSlot.store(slot);
        if (m_AudioStream == nullptr) m_AudioStream = new CLocalAudioStream(this, m_pMediaUtil, &OnEncodedFrame, m_pCentre);
        // The stream keeps this as a raw owner pointer for OnEncodedFrame, so the device must
        // outlive any encoding in progress.
        if (m_VideoStream == nullptr) m_VideoStream = new CLocalVideoStream(this, m_pMediaUtil, &OnEncodedFrame, m_pCentre);
        video = m_VideoStream;
        audio = m_AudioStream;
    }
    // The local references keep the streams alive outside the lock. User id -1 is a placeholder,
    // as SendEncoded asks the centre for the local id on every frame.
    audio->Init(-1, slot, 0);
    video->Init(-1, slot, 0);
}

void CLocalCaptureDevice::Shutdown()
{
    Close();
    sp<CLocalVideoStream> video;
    sp<CLocalAudioStream> audio;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The members are emptied under the lock, so a frame that arrives afterwards finds no
        // stream and returns, while the streams are released through the local references.
        video = std::move(m_VideoStream);
        audio = std::move(m_AudioStream);
        m_VideoStream = nullptr;
        m_AudioStream = nullptr;
    }
    if (audio != nullptr) audio->Release();
    if (video != nullptr) video->Release();
}

// The caller holds m_Mutex. The next compressed frame that has to be decoded opens a new decoder.
void CLocalCaptureDevice::CloseDecoderLocked()
{
    if (m_iDecoder >= 0 && m_pMediaUtil && m_pMediaUtil->VideoDecoderClose) m_pMediaUtil->VideoDecoderClose(m_iDecoder);
    m_iDecoder = -1;
}

// Returns the result of CloseDevice, but the cleanup below runs whatever that result is.
int CLocalCaptureDevice::Close()
{
    if (m_pMediaUtil == nullptr || m_pMediaCore == nullptr || m_pMediaShow == nullptr) return -1;
    // m_Mutex is not held here, so a capture callback that is still running can take it and
    // finish.
    const int r = m_pMediaCore->CloseDevice ? m_pMediaCore->CloseDevice(MEDIA_CORE_DEVICE_CAMERA, m_dwSlot.load()) : -1;
    // GetVideoStream locks m_Mutex itself, so it has to come before the lock below; std::mutex
    // cannot be taken twice by one thread.
    sp<CLocalVideoStream> video = GetVideoStream();
    if (video != nullptr) video->Release();
    // Set before the buffers are freed: a frame that was waiting for the mutex then sees the
    // closed state and leaves.
    m_dwState.store(STATE_CLOSED);
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseShowChannel(m_pMediaShow, m_ShowArea);
    // Without a view the preview is no longer a reason to decode compressed frames.
    m_ShowArea.view = 0;
    CloseDecoderLocked();
    std::vector<uint8_t>().swap(m_Decode);
    std::vector<uint8_t>().swap(m_Convert);
    return r;
}

void CLocalCaptureDevice::SetServerVideoDefaults(const STREAM_SERVER_VIDEO_PARAMS& params)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The pixel format already set on this device outlives new server values; all other fields are
    // replaced.
    const uint32_t pixelFormat = m_Server.dwPixelFormat;
    m_Server = params;
    m_Server.dwPixelFormat = pixelFormat;
}

// A device that is opening or open returns 0 at once. The mutex stays held across OpenDevice, so
// OnCaptureInit, which takes it too, must not be called from inside that call on the same thread.
int CLocalCaptureDevice::Open()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pMediaCore == nullptr || m_pMediaCore->OpenDevice == nullptr) return -1;
    const uint32_t state = m_dwState.load();
    if (state != STATE_CLOSED && state != STATE_FAILED) return 0;
    m_dwState.store(STATE_OPENING);
    uint32_t w = m_Server.dwWidth, h = m_Server.dwHeight;
    const uint32_t mask = m_pCentre ? m_pCentre->GetServerFunctionMask() : 0;
    // One side over the limit replaces both: without the server's permission 640 x 480 and 320 x
    // 480 both become 320 x 240, while 160 x 120 stays.
    if ((w > kSmallWidth || h > kSmallHeight) && !(mask & STREAM_FUNC_LARGE_CAPTURE)) {
        w = kSmallWidth;
        h = kSmallHeight;
    }
    STREAM_CAPTURE_PARAM param{sizeof(STREAM_CAPTURE_PARAM), m_iDeviceId, w, h, m_Server.dwFrameRate,
                               m_Server.dwPixelFormat, 0, m_dwSlot.load(), 0};
    return m_pMediaCore->OpenDevice(MEDIA_CORE_DEVICE_CAMERA, &param, sizeof(param), 0);
}

// Completes Open with what the device really delivers, which may differ from the size asked for. A
// failed result, an unusable size or a compression code above CAPTURE_MJPEG ends in STATE_FAILED
// with the previous format untouched.
void CLocalCaptureDevice::OnCaptureInit(int result, uint32_t, uint32_t compression, uint32_t, uint32_t pixelFormat,
                                        const BITMAPINFOHEADER* header)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool usable = header && UsablePictureSize(header->biWidth, std::llabs(static_cast<int64_t>(header->biHeight)));
    if (result != 0 || !usable || compression > CAPTURE_MJPEG) {
        m_dwState.store(STATE_FAILED);
        return;
    }
    m_dwCompression = compression;
    // Compressed pictures are described as I420 because that is the form the encoder receives
    // after decoding.
    m_Format.dwPixelFormat = compression != CAPTURE_RAW ? MEDIA_PIXFMT_YUV420 : pixelFormat;
    m_Format.bmiHeader = *header;
    m_Format.dwFrameRate = m_Server.dwFrameRate;
    // H.264 capture is sent as captured: its receivers must decode H.264.
    m_Format.dwCodecId = compression == CAPTURE_H264 ? MEDIA_CODEC_H264
                                                     : (m_Server.dwCodecId ? m_Server.dwCodecId : MEDIA_CODEC_H264);
    m_Format.dwBitrate = m_Server.dwBitrate;
    m_Format.dwPreset = m_Server.dwPreset;
    m_Format.dwQuality = m_Server.dwQuality;
    m_Format.dwGop = m_Server.dwGop;
    const int w = header->biWidth, h = std::abs(header->biHeight);
    {
        // Taken while m_Mutex is held, the same order as on the way from OnVideoFrame to
        // SendEncoded. Keep that order, or two threads could block each other.
        std::lock_guard<std::mutex> send(m_SendMutex);
        m_iSendWidth = w;
        m_iSendHeight = h;
    }
    // Without a stream, that is before Init or after Shutdown, this gives -1 and the device ends
    // in STATE_FAILED.
    const int r = m_VideoStream != nullptr ? m_VideoStream->SetFormat(m_Format) : -1;
    const uint32_t slot = m_dwSlot.load();
    // Slot 0 publishes no record here.
    if (slot != 0 && m_pCentre) {
        // Byte 0 is the record's length, and numbers are stored low byte first: width 640 (0x0280)
        // becomes 0x80, 0x02 and height 480 (0x01E0) becomes 0xE0, 0x01. Codec and frame rate keep
        // just their low byte, so values above 255 would be cut. Bytes that are not set stay zero.
        uint8_t record[12] = {0};
        record[0] = 12;
        record[1] = static_cast<uint8_t>(m_Format.dwCodecId);
        record[3] = static_cast<uint8_t>(w);
        record[4] = static_cast<uint8_t>(w >> 8);
        record[5] = static_cast<uint8_t>(h);
        record[6] = static_cast<uint8_t>(h >> 8);
        record[7] = static_cast<uint8_t>(m_Format.dwFrameRate);
        m_pCentre->PublishStreamFormat(slot, 2, record, sizeof(record));
    }
    // OnVideoFrame accepts frames from here on, once format, send size and encoder are all in
    // place.
    m_dwState.store(r == 0 ? STATE_OPEN : STATE_FAILED);
}

void CLocalCaptureDevice::SetVideoPos(void* view, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MoveShowArea(m_pMediaShow, m_ShowArea, view, left, top, right, bottom);
}

// Takes no picture itself: it leaves a request that OnVideoFrame hands to the picture sink. A
// second call before that replaces the first request's flags and text.
int CLocalCaptureDevice::SnapShot(uint32_t flags, const char* text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSnapShotPending = true;
    m_SnapShot.dwStreamIndex = m_dwSlot.load();
    m_SnapShot.dwFlags = flags;
    SetSnapShotText(m_SnapShot, text);
    return 0;
}

STREAM_VIDEO_FORMAT CLocalCaptureDevice::GetFormat()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Format;
}

// Returns a counted reference, so the stream stays valid for the caller even if Shutdown drops the
// member meanwhile.
sp<CLocalVideoStream> CLocalCaptureDevice::GetVideoStream()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_VideoStream;
}

// Local use comes first, then sending, so preview and snapshot work without any receiver. The
// order also matters for JPEG, where the encoder needs the picture decoded in the first half.
void CLocalCaptureDevice::OnVideoFrame(const uint8_t* frame, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    if (m_pMediaShow == nullptr || m_pMediaUtil == nullptr || frame == nullptr || length == 0) return;
    // The buffers below are freed by Close, so the mutex is held throughout.
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_VideoStream == nullptr || m_dwState.load() != STATE_OPEN) return;
    const int w = m_Format.bmiHeader.biWidth, h = std::abs(m_Format.bmiHeader.biHeight);
    const uint32_t initFlags = m_pCentre ? m_pCentre->GetInitFlags() : 0;
    const uint32_t dataFormat = m_pCentre ? m_pCentre->GetVideoDataPixelFormat() : 0;
    const int32_t local = m_pCentre ? m_pCentre->GetLocalUserId() : -1;
    const uint32_t slot = m_dwSlot.load();

    const uint8_t* picture = frame;
    uint32_t pictureLen = length;
    uint32_t pictureFormat = m_Format.dwPixelFormat;
    bool havePicture = m_dwCompression == CAPTURE_RAW;
    if (m_dwCompression != CAPTURE_RAW) {
        // H.264 is decoded just when somebody needs the picture. A data callback that asked for
        // H.264 is no reason, since SendEncoded gives it the encoded bytes.
        const bool wanted = (m_ShowArea.view != 0 && (initFlags & STREAM_INIT_SHOW_VIDEO)) ||
                            ((initFlags & STREAM_INIT_VIDEO_DATA) && dataFormat != MEDIA_PIXFMT_H264) ||
                            m_bSnapShotPending || (m_pCentre && m_pCentre->IsRecordingVideo());
        // JPEG pictures are encoded from their decoded form.
        if (wanted || m_dwCompression == CAPTURE_MJPEG) {
            // Opened at the first frame that needs it and then kept, as later frames can depend on
            // earlier ones. The compression code is passed on as the codec id, so the two sets of
            // values have to agree.
            if (m_iDecoder < 0 && m_pMediaUtil->VideoDecoderOpen)
                m_iDecoder = m_pMediaUtil->VideoDecoderOpen(m_dwCompression, static_cast<uint32_t>(w),
                                                            static_cast<uint32_t>(h), static_cast<uint32_t>(w),
                                                            static_cast<uint32_t>(h), MEDIA_PIXFMT_YUV420);
            if (m_iDecoder < 0 || m_pMediaUtil->GetPictureSize == nullptr) {
                m_iDecoder = -1;
                return;
            }
            const int32_t size = m_pMediaUtil->GetPictureSize(MEDIA_PIXFMT_YUV420, w, h);
            if (size <= 0) return;
            if (m_Decode.size() < static_cast<size_t>(size)) m_Decode.resize(static_cast<size_t>(size));
            DOMU_FRAME_RECORD in{const_cast<uint8_t*>(frame), length, 0};
            // The decoder is offered size bytes, even if m_Decode is larger from before.
            DOMU_FRAME_RECORD out{m_Decode.data(), static_cast<uint32_t>(size), 0};
            uint32_t count = 0;
            int r = 0;
            if (m_pCentre) r = m_pCentre->SafeVideoDecode(*m_pMediaUtil, m_iDecoder, &in, &out, &count);
            else if (m_pMediaUtil->VideoDecode) r = m_pMediaUtil->VideoDecode(m_iDecoder, &in, &out, &count);
            // If VideoDecode is missing, r is still 0 and the frame is dropped here as well.
            if (r != 1 || out.dwSize == 0 || out.dwSize > static_cast<uint32_t>(size)) return;
            // The stream takes I420 from here on; it is told only when that changes.
            if (m_Format.dwPixelFormat != MEDIA_PIXFMT_YUV420) {
                m_Format.dwPixelFormat = MEDIA_PIXFMT_YUV420;
                // SetFormat closes and reopens the encoder, so calling it for each frame would
                // restart encoding every time.
                m_VideoStream->SetFormat(m_Format);
            }
            picture = m_Decode.data();
            pictureLen = out.dwSize;
            pictureFormat = MEDIA_PIXFMT_YUV420;
            havePicture = true;
        }
    }
    if (havePicture) {
        // The sink lives for this one call; what must last between frames, such as the display
        // format, the conversion buffer and the pending snapshot, stays in the device and is
        // passed by pointer under m_Mutex.
        StreamPictureSink sink{m_pCentre, m_pMediaUtil, m_pMediaShow, local, slot, &m_ShowArea,
                               &m_iDisplayFormat, &m_Convert, &m_bSnapShotPending, &m_SnapShot};
        sink.Handle(picture, pictureLen, w, h, pictureFormat, timeStamp);
    }
    // With no receiver the cost of encoding is saved.
    if (m_pCentre == nullptr || !m_pCentre->HasVideoReceiver()) return;
    if (m_dwCompression == CAPTURE_H264) {
        // The captured bytes go out, not the decoded picture. NAL type 5 is an IDR slice, so such
        // a frame gets 18, the value the encoder path uses for key frames, and others get 2.
        SendEncoded(frame, length, h264ContainsNalType(5, frame, length) ? 18 : 2);
        return;
    }
    // The encoded frame comes back through OnEncodedFrame before InputData returns, with m_Mutex
    // still held.
    if (m_dwCompression == CAPTURE_MJPEG) m_VideoStream->InputData(picture, pictureLen, timeStamp, flags);
    else m_VideoStream->InputData(frame, length, timeStamp, flags);
}

// The owner is the device passed in Init. The stream's ids and time stamp are ignored, as
// SendEncoded reads the current ones itself.
int CLocalCaptureDevice::OnEncodedFrame(int32_t, uint32_t, uint32_t flags, const uint8_t* data, uint32_t length,
                                        uint32_t, uint32_t, void* owner)
{
    auto* self = static_cast<CLocalCaptureDevice*>(owner);
    if (self == nullptr) return -1;
    return self->SendEncoded(data, length, flags);
}

// Common end of both paths, reached with m_Mutex held by OnVideoFrame; locking it here would
// deadlock. The slot and the sequence number are atomics for that reason.
int CLocalCaptureDevice::SendEncoded(const uint8_t* data, uint32_t length, uint32_t flags)
{
    if (m_pCentre == nullptr || data == nullptr) return -1;
    const int32_t local = m_pCentre->GetLocalUserId();
    const uint32_t slot = m_dwSlot.load();
    if ((m_pCentre->GetInitFlags() & STREAM_INIT_VIDEO_DATA) &&
        m_pCentre->GetVideoDataPixelFormat() == MEDIA_PIXFMT_H264) {
        int w, h;
        {
            // The inner block frees the lock before the data callback runs.
            std::lock_guard<std::mutex> lock(m_SendMutex);
            w = m_iSendWidth;
            h = m_iSendHeight;
        }
        BITMAPINFOHEADER header{};
        FillBitmapInfoHeader(MEDIA_PIXFMT_H264, w, h, &header);
        m_pCentre->OnVideoDataCallBack(local, slot, data, length, header, GetTickCount());
    }
    // fetch_add returns the value before the increment, so each frame gets the next number. The
    // time sent is the tick at sending, not the capture time stamp.
    m_pCentre->SendVideoStream(slot, data, length, flags, m_dwVideoSequence.fetch_add(1), GetTickCount(), 0xFFFFFFFFu);
    m_pCentre->AddBitrateSample(local, slot, 1, length);
    return 0;
}
