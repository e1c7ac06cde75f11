// The local camera (capture slot 0) or the application's video input on its
// way to the room: pacing to the frame rate, conversion to the encoder's
// pixel format, the local preview, rotation flags, snapshots and recorders,
// encoding, time stamps, the media-data filter and sending.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coresdk/core/room/CoreValues.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/centre/MediaCenterSupport.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/LocalCaptureDevice.h"
#include "coresdk/media/stream/StreamBufferDefs.h"

// Takes the local user's pictures from the camera callback to the room. An opened camera sets the
// format in the local user's item, which is published to the room and read again for each frame. A
// frame then runs through one long path that stops at the first point where nobody needs more of
// it: pacing, conversion, preview, recorders and snapshot, encoding, filter, sending.
// m_EncodeMutex covers that path from conversion on, because the work buffers are shared between
// frames; the item's own mutex is taken inside it, mostly for short stretches.
extern CDerOdudCallbackHelper g_DerOdudCallbackHelper;

namespace {

// SDK options read here.
constexpr uint32_t kOptionHardwareCodec = 18;
constexpr uint32_t kOptionExtVideoInput = 26;
constexpr uint32_t kOptionEncoderFlag4 = 37;
constexpr uint32_t kOptionSwapUV = 96;
constexpr uint32_t kOptionDateTime = 105;
constexpr uint32_t kOptionDataFilter = 132;
constexpr uint32_t kOptionNoSlotNotice = 217;

constexpr uint32_t kLargeWidth = 1280;        // from this width frames ahead of the rate are dropped early
constexpr uint32_t kMaxVideoFrame = 304800;   // encoded frames this large are not sent
constexpr uint32_t kFilterVideoOut = 33;
// With this filter result the encoded frame goes out as it was, without MEDIA_PACK_FILTERED.
constexpr int kFilterUnchanged = 6;
constexpr uint32_t kFilterMinSize = 1000;
constexpr uint32_t kBitrateVideo = 1;
constexpr uint32_t kEncoderKeyFrame = 2;
constexpr uint32_t kEncoderFlag4 = 4;
constexpr uint32_t kDebugVideoEncode = 0;
// Recording the encoded stream needs bits 0x1000 and 0x1 set and 0x4, 0x20 and 0x100 clear. Flags
// 0x1003 qualify, since 0x2 lies outside the mask; 0x1005 do not.
constexpr uint32_t kRecordStreamMask = 0x1125;
constexpr uint32_t kRecordStreamValue = 0x1001;
constexpr uint32_t kRecordPictureMask = 0x1005;

// Set by the first failure and not cleared in this code, so a fault repeated on every frame does
// not flood the log.
std::atomic<bool> g_bConvertFailLogged{false};
std::atomic<bool> g_bLargeFrameLogged{false};

using mediacentre::OptionOn;

using mediacentre::Log;

}  // namespace

// ---------------------------------------------------------------------------
// Camera opened
// ---------------------------------------------------------------------------

void CMediaCenter::OnVideoCaptureInit(int32_t result, uint32_t deviceIndex, uint32_t frameRate, uint32_t pixelFormat,
                                      const BITMAPINFOHEADER& header)
{
    IntakeGuard intake(*this);
    if (!intake) return;
    // The option silences only the notice to the device in slot 0; the rest of the opening goes on
    // either way.
    if (!OptionOn(kOptionNoSlotNotice)) {
        sp<CLocalCaptureDevice> device = GetCaptureDevice(0);
        if (device != nullptr)
            device->OnCaptureInit(result, deviceIndex, CLocalCaptureDevice::CAPTURE_RAW, frameRate, pixelFormat,
                                  &header);
    }
    m_dwVideoCaptureState = result != 0 ? MEDIA_STATE_FAILED : MEDIA_STATE_OPEN;
    if (result != 0) {
        Log("****Open Local Video Fail,ErrorCode:%d", result);
        // The stored setting must not go on naming a camera that failed to open. m_DeviceMutex
        // guards the string here and at the end of the method.
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        m_strVideoCaptureSetting.clear();
        return;
    }

    const MEDIA_VIDEO_PARAMS app = GetAppVideoParams();
    const MEDIA_VIDEO_PARAMS def = GetDefaultVideoParams();
    // A codec id of 0 means no choice: the application's value comes first, then the default
    // record's, then H.264.
    uint32_t codec = app.dwCodecId != 0 ? app.dwCodecId : def.dwCodecId != 0 ? def.dwCodecId : MEDIA_CODEC_H264;
    const int32_t width = header.biWidth;
    // A negative biHeight marks a top-down bitmap, so -480 is a picture 480 lines high.
    const int32_t height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    Log("video init finish:%dx%d, %s, fps:%u, codecid:%u", width, height, GetPixelFormatName(pixelFormat), frameRate,
        codec);
    // A hardware encoder overrides the codec chosen above, but only if the query succeeds and
    // yields a non-zero id.
    if (OptionOn(kOptionHardwareCodec)) {
        uint32_t hardware = 0;
        if (DOMU_MediaUtilControl(DOMU_CONTROL_HARDWARE_ENCODER, &hardware, sizeof(hardware)) == 0 && hardware != 0) {
            codec = hardware;
            Log("Use hardware video codec:%u", codec);
        }
    }

    // Pacing starts afresh with the opened camera; a count of 0 lets the next frame through in
    // IsFrameAhead.
    m_dwPacingStart = GetTickCount();
    m_dwPacingFrames = 0;

    // This must precede PublishLocalVideoFormat, which reads codec and size back from the local
    // user's item.
    SetUserVideoFormat(MEDIA_LOCAL_USER, codec, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                       pixelFormat);
    PublishLocalVideoFormat();
    m_dwCaptureFrameRate = frameRate;

    // With the application's own video input there is no camera to select or to name.
    if (!OptionOn(kOptionExtVideoInput)) {
        SelectDevice(MEDIA_DEVICE_VIDEO_CAPTURE, static_cast<int32_t>(deviceIndex));
        char name[MEDIA_DEVICE_NAME_MAX + 1] = {};
        DOMC_GetDeviceName(DOMC_DEVICE_CAMERA, deviceIndex, name, sizeof(name));
        char text[MEDIA_DEVICE_NAME_MAX + 16];
        // The shown number counts from 1: device 0 called "Cam" becomes "1-Cam". The 16 extra
        // bytes hold the longest number, the dash and the terminator.
        snprintf(text, sizeof(text), "%u-%s", deviceIndex + 1, name);
        std::lock_guard<std::mutex> lock(m_DeviceMutex);
        m_strVideoCaptureSetting = text;
    }
    if (m_pControl != nullptr) m_pControl->UpdateLocalCameraState();
}

// Builds the format record from the local user's item and publishes it for stream 0. The item is
// locked only while its fields are copied, not during publishing. The frame rate comes from the
// parameters in force, not from the rate the camera reported.
void CMediaCenter::PublishLocalVideoFormat()
{
    MediaItemPtr item = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (item == nullptr) return;
    VIDEO_STREAM_FORMAT f{};
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        f.codecId = static_cast<uint8_t>(item->dwVideoCodecId);
        f.width = static_cast<uint16_t>(item->VideoHeader.biWidth);
        const int32_t h = item->VideoHeader.biHeight;
        f.height = static_cast<uint16_t>(h < 0 ? -h : h);
    }
    // The record has one byte for the rate. 300 is sent as 255, where a bare cast would give 44.
    f.frameRate = static_cast<uint8_t>(std::min<uint32_t>(GetVideoParams().dwFrameRate, 0xFF));
    uint8_t record[VIDEO_STREAM_FORMAT_SIZE];
    WriteVideoStreamFormat(f, record);
    PublishStreamFormat(0, STREAM_KIND_VIDEO, record, sizeof(record));
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

const uint8_t* CMediaCenter::ConvertToYUV420(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height,
                                             int32_t inputPixFmt, int32_t outputPixFmt, uint32_t* size)
{
    // Returns a pointer into m_YUV420Buf, or null on failure. The picture lasts only until the
    // buffer is next written or resized, so the caller has to keep other users out meanwhile;
    // OnLocalVideoFrame does so with m_EncodeMutex.
    if (data == nullptr || size == nullptr || width == 0 || height == 0 || width > MEDIA_MAX_PICTURE_DIMENSION ||
        height > MEDIA_MAX_PICTURE_DIMENSION)
        return nullptr;
    const int32_t outBytes = DOMU_GetPictureSize(static_cast<uint32_t>(outputPixFmt), static_cast<int>(width),
                                                 static_cast<int>(height));
    if (outBytes <= 0) return nullptr;
    const size_t i420 = static_cast<size_t>(width) * height * 3 / 2;
    // The buffer holds at least a full YUV420 picture even if the output format needs less:
    // 640x480 gives 460800 bytes. It only grows here, so a steady size causes no further
    // allocation.
    const size_t need = std::max<size_t>(static_cast<size_t>(outBytes), i420);
    if (m_YUV420Buf.size() < need) m_YUV420Buf.resize(need);

    if (inputPixFmt == static_cast<int32_t>(MEDIA_PIXFMT_MJPG)) {
        // The decoder is kept for later pictures. A failed opening leaves the handle negative, so
        // the next picture tries again.
        if (m_iMJPEGDecoder < 0)
            m_iMJPEGDecoder =
                DOMU_VideoDecoderOpen(MEDIA_CODEC_MJPEG, width, height, width, height, MEDIA_PIXFMT_YUV420);
        if (m_iMJPEGDecoder < 0) return nullptr;
        DOMU_FRAME_RECORD in{const_cast<uint8_t*>(data), length, 0};
        // Decoding goes to a separate buffer because a second conversion may follow, and that one
        // writes to m_YUV420Buf.
        std::vector<uint8_t> decoded(i420);
        DOMU_FRAME_RECORD out{decoded.data(), static_cast<uint32_t>(decoded.size()), 0};
        uint32_t count = 1;
        // A decode that yields less than a whole picture counts as a failure; the rest of the
        // buffer would otherwise pass as image data.
        if (!DOMU_VideoDecode(m_iMJPEGDecoder, &in, &out, &count) || count == 0 || out.dwSize < i420) return nullptr;
        if (outputPixFmt == static_cast<int32_t>(MEDIA_PIXFMT_YUV420)) {
            std::memcpy(m_YUV420Buf.data(), decoded.data(), i420);
            *size = static_cast<uint32_t>(i420);
            return m_YUV420Buf.data();
        }
        // Goes in as the room available and is handed on afterwards as the picture's size.
        uint32_t capacity = static_cast<uint32_t>(m_YUV420Buf.size());
        if (!DOMU_ConvertPicture(static_cast<int>(width), static_cast<int>(height), MEDIA_PIXFMT_YUV420, decoded.data(),
                                 static_cast<int>(width), static_cast<int>(height), static_cast<uint32_t>(outputPixFmt),
                                 m_YUV420Buf.data(), &capacity))
            return nullptr;
        *size = capacity;
        return m_YUV420Buf.data();
    }
    uint32_t capacity = static_cast<uint32_t>(m_YUV420Buf.size());
    if (!DOMU_ConvertPicture(static_cast<int>(width), static_cast<int>(height), static_cast<uint32_t>(inputPixFmt),
                             data, static_cast<int>(width), static_cast<int>(height),
                             static_cast<uint32_t>(outputPixFmt), m_YUV420Buf.data(), &capacity))
        return nullptr;
    *size = capacity;
    return m_YUV420Buf.data();
}

// ---------------------------------------------------------------------------
// Captured video
// ---------------------------------------------------------------------------

bool CMediaCenter::IsFrameAhead(uint32_t frames, uint32_t elapsed, uint32_t frameRate)
{
    // Compares the frames let through with those due by now. At 15 fps, 1000 ms make 15 due: a
    // count of 14 lets the next frame pass, 15 holds it back. The product is 64 bits wide because
    // at 30 fps a 32-bit one would overflow after about 39 hours.
    return frames != 0 && frames >= static_cast<uint64_t>(elapsed) * frameRate / 1000;
}

// Handles one captured frame. The low 16 bits of flags are the orientation code and the high 16
// bits the camera value; a timeStamp of 0 asks for one to be worked out here.
void CMediaCenter::OnLocalVideoFrame(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    IntakeGuard intake(*this);
    if (!intake) return;
    const uint32_t now = GetTickCount();
    if (m_pControl == nullptr || !m_bCameraOn.load() || !IsSendingAllowed()) {
        // Moving the window along while nothing may be sent keeps a pause from building up credit.
        // After 10 idle seconds at 15 fps, 150 frames would otherwise pass unpaced.
        m_dwPacingStart = now;
        m_dwPacingFrames = 0;
        return;
    }
    if (data == nullptr || length == 0) return;

    // Pacing to the frame rate of the record in force.
    const MEDIA_VIDEO_PARAMS params = GetVideoParams();
    if (params.dwFrameRate == 0) return;
    // The unsigned difference stays right when the tick count wraps past its 32 bits.
    const bool ahead = IsFrameAhead(m_dwPacingFrames.load(), now - m_dwPacingStart.load(), params.dwFrameRate);
    // Wide frames that come too early stop before the costly conversion and are not previewed.
    // Smaller ones go on as far as the preview.
    if (ahead && params.dwWidth >= kLargeWidth) return;

    MediaItemPtr item = GetUserMediaItem(MEDIA_LOCAL_USER);
    if (item == nullptr) return;
    const uint32_t localId = static_cast<uint32_t>(GetLocalUserId());

    // Held to the end of the method: picture may point into m_YUV420Buf or m_VideoRotateBuf until
    // the encoder has read it. The item's mutex is always taken after this one here, so keep that
    // order.
    std::lock_guard<std::mutex> encodeLock(m_EncodeMutex);
    int32_t inputFmt, codecFmt;
    uint32_t width, height, userControl;
    const uint8_t* picture = data;
    uint32_t pictureSize = length;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        // The item may have been removed between the lookup and this lock.
        if (item->bRemoved) return;
        inputFmt = item->iVideoInputPixFmt;
        codecFmt = item->iCodecPixFmt;
        const int32_t w = item->VideoHeader.biWidth;
        const int32_t h = item->VideoHeader.biHeight < 0 ? -item->VideoHeader.biHeight : item->VideoHeader.biHeight;
        userControl = item->dwUserControl;
        if (inputFmt == -1 || w <= 0 || h <= 0) return;
        width = static_cast<uint32_t>(w);
        height = static_cast<uint32_t>(h);
        if (inputFmt != static_cast<int32_t>(MEDIA_PIXFMT_MJPG)) {
            // A raw frame must hold at least one whole picture; bytes beyond it are ignored. MJPEG
            // frames vary in size and are exempt.
            const uint32_t frameBytes = GetFrameSize(static_cast<uint32_t>(inputFmt), w, h);
            if (frameBytes == 0 || length < frameBytes) return;
            pictureSize = frameBytes;
        }
        const bool swapUV = OptionOn(kOptionSwapUV);
        const bool dateTime = OptionOn(kOptionDateTime);
        if (inputFmt != codecFmt) {
            uint32_t size = 0;
            picture = ConvertToYUV420(data, length, width, height, inputFmt, codecFmt, &size);
            if (picture == nullptr) {
                if (!g_bConvertFailLogged.exchange(true)) Log("Convert YUV420P Failed!");
                return;
            }
            pictureSize = size;
        } else if ((swapUV || dateTime) && codecFmt == static_cast<int32_t>(MEDIA_PIXFMT_YUV420)) {
            // The camera's own buffer stays untouched: work on a copy.
            if (m_YUV420Buf.size() < pictureSize) m_YUV420Buf.resize(pictureSize);
            std::memcpy(m_YUV420Buf.data(), data, pictureSize);
            picture = m_YUV420Buf.data();
        }
        // The pointer comparison makes sure that only our own buffer is altered, never the
        // camera's.
        if (codecFmt == static_cast<int32_t>(MEDIA_PIXFMT_YUV420) && picture == m_YUV420Buf.data()) {
            if (swapUV) SwapUVPlanes(static_cast<int>(width), static_cast<int>(height), m_YUV420Buf.data());
            if (dateTime) DrawDateTimeOverlay(m_YUV420Buf.data(), width, height);
        }
    }

    // The preview gets both the raw frame and the converted picture, after the item's mutex has
    // been released.
    DisplayVideoFrame(MEDIA_LOCAL_USER, inputFmt, data, length, picture, pictureSize, width, height, timeStamp, 0,
                      userControl);
    // Early frames end here, already previewed. The count below therefore covers just the frames
    // that went on towards recording and sending, which is what IsFrameAhead needs.
    if (ahead) return;
    ++m_dwPacingFrames;

    bool snapshot = false, recordPicture = false, recordStream = false;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        // Frames per wall-clock second.
        const uint32_t ms = now % 1000;
        // A smaller millisecond part than last time means a new second has begun: after 980, a
        // frame at 15 stores the finished count and starts the next one.
        if (ms < item->dwLastMillisecond) {
            item->dwFramesPerSecond = item->dwFrameCounter;
            item->dwFrameCounter = 0;
        }
        ++item->dwFrameCounter;
        item->dwLastMillisecond = ms;
        snapshot = item->bSnapShotPending;
        CStreamRecordHelper* recorder = item->pRecorder.get();
        if (recorder != nullptr && recorder->IsRecording()) {
            const uint32_t rf = recorder->m_dwFlags.load();
            recordPicture = (rf & RECORD_FLAG_VIDEO) && (rf & kRecordPictureMask) != kRecordStreamValue;
            recordStream = (rf & kRecordStreamMask) == kRecordStreamValue;
        }
    }
    const bool demand = m_pControl->IsServerRecord();
    const bool receivers = m_pControl->RoomStatus().HasVideoReceiver(localId) != 0;
    // Without a taker the encoder is not even opened.
    if (!demand && !receivers && !snapshot && !recordPicture && !recordStream) return;

    int32_t encoder;
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        encoder = OpenLocalVideoEncoder(*item);
    }
    if (encoder < 0) return;

    uint32_t frameFlags = MEDIA_PACK_VIDEO;
    // For example, flags 0x00010002 give code 2 and camera 1.
    const uint32_t code = flags & 0xFFFF;
    const uint32_t camera = flags >> 16;
    m_dwCaptureFlagsLow = code;
    m_dwCaptureFlagsHigh = camera;
    // With automatic rotation the turn travels as bits in the packet flags and the pixels stay as
    // they are. With a clip mode the pixels are turned here, and the separate rotation variable
    // keeps those bits out of frameFlags, so the turn is not applied twice.
    if (m_bAutoRotation.load()) {
        ApplyOrientation(&frameFlags, code, camera, inputFmt);
    } else if (m_iClipMode.load() != -1) {
        uint32_t rotation = 0;
        ApplyOrientation(&rotation, code, camera, inputFmt);
        if (rotation & MEDIA_PACK_TURN_BITS) {
            uint32_t w = width, h = height;
            const uint8_t* turned = ClipAndRotate(picture, m_VideoRotateBuf, &w, &h, rotation, m_iClipMode.load());
            if (turned == nullptr) return;
            picture = turned;
            width = w;
            height = h;
            // Width and height may have changed with the turn, so the size follows the new values:
            // 480x640 gives 460800 bytes.
            pictureSize = width * height * 3 / 2;
        }
    }
    // Only the turn and mirror bits of the user's control value go out.
    frameFlags |= userControl & MEDIA_PACK_TURN_BITS;
    FeedVideoFrameToRecorders(MEDIA_LOCAL_USER, 0, picture, pictureSize, width, height,
                              static_cast<uint32_t>(codecFmt), now, frameFlags, userControl);

    // A snapshot or a picture recorder alone is served by the raw picture above and needs no
    // encoding.
    if (!demand && !recordStream && !receivers) return;

    // One byte per pixel, but at least 16384: 640x480 gets 307200 bytes, 160x90 would get only
    // 14400 and is raised.
    const size_t outCapacity = std::max<size_t>(static_cast<size_t>(width) * height, 16384);
    if (m_VideoEncodeBuf.size() < outCapacity) m_VideoEncodeBuf.resize(outCapacity);
    uint32_t encoderFlags = 0;
    // Reading and clearing in one step means a request made just afterwards stays set for the next
    // frame.
    if (m_bKeyFrameRequest.exchange(false)) encoderFlags |= kEncoderKeyFrame;
    if (OptionOn(kOptionEncoderFlag4)) encoderFlags |= kEncoderFlag4;
    // The camera may have been switched off since the check at the top.
    if (!m_bCameraOn.load()) return;
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(picture), pictureSize, 0};
    DOMU_FRAME_RECORD out{m_VideoEncodeBuf.data(), static_cast<uint32_t>(m_VideoEncodeBuf.size()), 0};
    const auto start = std::chrono::steady_clock::now();
    const int32_t ok = DOMU_VideoEncode(encoder, &in, &out, encoderFlags);
    const bool key = ok && (out.dwFlags & DOMU_FRAME_FLAG_KEY);
    if (GetDebugSwitch(kDebugVideoEncode)) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ++m_dwVideoEncodeCount;
        m_qwVideoEncodeTotalMs += static_cast<uint64_t>(took);
        uint32_t fps = 0;
        {
            std::lock_guard<std::mutex> lock(item->mutex);
            fps = item->dwFramesPerSecond;
        }
        Log("Video Encode Time:%03dms(agv:%03dms, count:%03u), bSuccess:%d, Size:%04u, bKeyFrame:%d, SeqNo:%03u, "
            "Cap:%03ums, fps:%u",
            static_cast<int>(took), static_cast<int>(m_qwVideoEncodeTotalMs / m_dwVideoEncodeCount),
            m_dwVideoEncodeCount, ok, ok ? out.dwSize : 0, key ? 1 : 0, m_dwVideoSequence.load(),
            now - m_dwVideoEncodeLogTick, fps);
        m_dwVideoEncodeLogTick = now;
    }
    // An encoder may succeed without output; there is then nothing to record, stamp or send.
    if (!ok || out.dwSize == 0 || out.dwSize > m_VideoEncodeBuf.size()) return;
    if (key) frameFlags |= MEDIA_PACK_KEYFRAME;
    const uint32_t encodedSize = out.dwSize;

    BITMAPINFOHEADER header{};
    {
        std::lock_guard<std::mutex> lock(item->mutex);
        // The recorder is looked up again because the mutex was free in between and recording may
        // have stopped. It gets the encoder's output, before the data filter.
        CStreamRecordHelper* recorder = item->pRecorder.get();
        if (recorder != nullptr && recorder->IsRecording() &&
            (recorder->m_dwFlags.load() & kRecordStreamMask) == kRecordStreamValue)
            recorder->InputVideoData(out.lpData, encodedSize, frameFlags);
        header = item->VideoHeader;
    }

    // Time stamp: given, or following the audio clock (never going back), or
    // continuing the video clock.
    uint32_t stamp = timeStamp;
    if (stamp == 0) {
        const uint32_t audio = m_dwAudioTimeStamp.load();
        const uint32_t previous = m_dwVideoTimeStamp.load();
        if (audio != 0) {
            stamp = audio + (now - m_dwAudioStampTick.load());
            // If the last stamp was 5100 and the audio clock now gives 5090, the frame gets 5101.
            // The signed difference also holds across a 32-bit wrap.
            if (previous != 0 && static_cast<int32_t>(stamp - previous) <= 0) stamp = previous + 1;
        } else if (previous != 0) {
            stamp = previous + (now - m_dwVideoStampTick.load());
        } else {
            stamp = now;
        }
    }
    // Kept even if the frame is not sent in the end, so the next stamp continues from here.
    m_dwVideoTimeStamp = stamp;
    m_dwVideoStampTick = now;

    bool sent = false;
    const uint8_t* frame = out.lpData;
    uint32_t frameSize = encodedSize;
    std::vector<uint8_t> filtered;  // the filter's output, kept apart from the item
    // The limit itself is refused: 304799 bytes still go out, 304800 do not.
    if (encodedSize >= kMaxVideoFrame) {
        if (!g_bLargeFrameLogged.exchange(true))
            Log("An error occurs, temporarily unable to handle the large video block!(size:%u, max:%u)", encodedSize,
                kMaxVideoFrame);
    } else {
        bool send = true;
        if (OptionOn(kOptionDataFilter)) {
            std::lock_guard<std::mutex> lock(item->mutex);
            std::vector<uint8_t>& filterBuf = item->VideoFilterBuf;
            // Gives the filter room to grow the data to twice its size, and at least 1000 bytes: a
            // frame of 300 bytes gets 1000, one of 20000 gets 40000.
            const size_t room = std::max<size_t>(2 * static_cast<size_t>(encodedSize), kFilterMinSize);
            if (filterBuf.size() < room) filterBuf.resize(room);
            // Tells the filter the capacity and brings back the length it wrote.
            uint32_t outLength = static_cast<uint32_t>(filterBuf.size());
            const int r = g_DerOdudCallbackHelper.OnMediaDataFilterCallBack(localId, kFilterVideoOut, out.lpData,
                                                                          filterBuf.data(), &outLength);
            if (r == 0 && outLength <= filterBuf.size()) {
                // Copied while the item is still locked, since the shared filter buffer may be
                // rewritten once the lock is gone and sending happens after that.
                filtered.assign(filterBuf.begin(), filterBuf.begin() + outLength);
                frame = filtered.data();
                frameSize = outLength;
                frameFlags |= MEDIA_PACK_FILTERED;
            } else if (r != kFilterUnchanged && r != MEDIA_DATA_FILTER_NONE) {  // none installed: kept
                send = false;
            }
        }
        if (send) {
            // A sequence number is used up only by frames handed over here, so those withheld by
            // size or filter leave no gap.
            m_pControl->ProtocolCenter().SendVideoStream(0, frame, frameSize, frameFlags,
                                                         m_dwVideoSequence.fetch_add(1), stamp, 0xFFFFFFFFu);
            sent = true;
        }
    }
    // The application gets the same bytes that were sent, filtered or not, and only when it asked
    // for H.264 data.
    if (sent && (GetInitFlags() & MEDIA_INIT_VIDEO_DATA) && GetVideoDataPixelFormat() == MEDIA_PIXFMT_H264)
        OnVideoDataCallBack(static_cast<int32_t>(localId), 0, frame, frameSize, header, stamp);
    // Counts the encoder's output size, not the filtered one, and includes frames that were not
    // sent.
    AddBitrateSample(-1, 0, kBitrateVideo, encodedSize);
}
