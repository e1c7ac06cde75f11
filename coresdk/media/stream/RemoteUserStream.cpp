/*
 * Takes one remote user's encoded video, passes it to a stream object for decoding and distributes
 * each decoded picture to the display, the application, a pending snapshot and the recorder. Data
 * enters at OnVideoData and comes back as pictures through the OnStreamFrame callback, which leads
 * to StreamPictureSink. Attach must come first to create the streams, and SetVideoFormat supplies
 * the size and pixel format by which pictures are read. One mutex guards the shared state; calls
 * into the stream objects are made outside it, because the picture callback takes it too.
 */
#include "coresdk/media/stream/RemoteUserStream.h"

#include <cstring>

#include "coresdk/media/MediaUtils.h"

// ---------------------------------------------------------------------------
// One picture: display, video data, snapshot, recording
// ---------------------------------------------------------------------------

namespace {

// Converts into buffer; null when it cannot.
const uint8_t* Convert(const MEDIA_UTIL_MODULE& mu, const uint8_t* picture, int w, int h, uint32_t from,
                       uint32_t to, std::vector<uint8_t>& buffer, uint32_t* length)
{
    if (mu.GetPictureSize == nullptr || mu.ConvertPicture == nullptr) return nullptr;
    const int32_t size = mu.GetPictureSize(to, w, h);
    if (size <= 0) return nullptr;
    // The buffer only grows. If a picture of 460800 bytes is followed by one needing 115200, it
    // stays at 460800 and that full size is offered to the converter, which reports the length
    // through written.
    if (buffer.size() < static_cast<size_t>(size)) buffer.resize(static_cast<size_t>(size));
    uint32_t written = static_cast<uint32_t>(buffer.size());
    if (mu.ConvertPicture(w, h, from, picture, w, h, to, buffer.data(), &written) != 1) return nullptr;
    *length = written;
    // The pointer is good only until the next conversion into the same buffer, which overwrites
    // the bytes or may move them.
    return buffer.data();
}

}  // namespace

void StreamPictureSink::Handle(const uint8_t* picture, uint32_t length, int w, int h, uint32_t pixfmt,
                               uint32_t timeStamp)
{
    const uint32_t initFlags = centre ? centre->GetInitFlags() : 0;
    // Display.
    if (showArea->iChannelId < 0 && showArea->view != 0 && (initFlags & STREAM_INIT_SHOW_VIDEO) &&
        mediaShow->MediaShowOption && mediaShow->OpenChannel) {
        uint32_t fmt = 0;
        if (mediaShow->MediaShowOption(MEDIA_SHOW_OPTION_PIXELFORMAT, &fmt, sizeof(fmt)) == 0)
            *displayFormat = static_cast<int32_t>(fmt);
        // As a signed value this is -1, the mark for no channel, so an entry that reports success
        // without setting an id is not taken as open.
        uint32_t id = 0xFFFFFFFFu;
        if (*displayFormat >= 0 &&
            mediaShow->OpenChannel(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                   static_cast<uint32_t>(*displayFormat), 0, userId, &id) == 0 &&
            id != 0xFFFFFFFFu) {
            showArea->iChannelId = static_cast<int32_t>(id);
            // A position set before the channel existed was only stored, so it is sent now, after
            // the new id is in the record.
            mediaShow->MediaShowOption(MEDIA_SHOW_OPTION_SHOWAREA, showArea, sizeof(*showArea));
        }
    }
    if (showArea->iChannelId >= 0 && mediaShow->ShowFrame && *displayFormat >= 0) {
        const uint32_t disp = static_cast<uint32_t>(*displayFormat);
        uint32_t len = length;
        // A failed conversion drops this picture from the display only; the steps below still run.
        const uint8_t* shown = disp == pixfmt ? picture : Convert(*mediaUtil, picture, w, h, pixfmt, disp, *convert, &len);
        if (shown)
            mediaShow->ShowFrame(static_cast<uint32_t>(showArea->iChannelId), shown, len, 0, static_cast<uint32_t>(w),
                                 static_cast<uint32_t>(h));
    }
    if (centre == nullptr) return;
    // Video data for the application.
    const uint32_t dataFormat = centre->GetVideoDataPixelFormat();
    // An application that wants H264 gets the encoded data in OnVideoData, before decoding, so
    // nothing is delivered here.
    if ((initFlags & STREAM_INIT_VIDEO_DATA) && dataFormat != MEDIA_PIXFMT_H264) {
        uint32_t len = length;
        const uint8_t* out =
            dataFormat == pixfmt ? picture : Convert(*mediaUtil, picture, w, h, pixfmt, dataFormat, *convert, &len);
        if (out) {
            BITMAPINFOHEADER header{};
            FillBitmapInfoHeader(dataFormat, w, h, &header);
            centre->OnVideoDataCallBack(userId, streamIndex, out, len, header, timeStamp);
        }
    }
    // The flag is cleared first, so one request gives one snapshot. The writer and the recorder
    // both get the original picture, not the converted one.
    if (*snapShotPending) {
        *snapShotPending = false;
        centre->WriteSnapShot((snapShot->dwFlags & STREAM_SNAPSHOT_FLAG_SECOND_WRITER) != 0, userId, w, h, pixfmt,
                              picture, length, *snapShot);
    }
    if (centre->IsRecordingVideo())
        centre->PostRecordPicture(userId, streamIndex, w, h, timeStamp, pixfmt, picture, length);
}

void CloseShowChannel(const MEDIA_SHOW_MODULE* mediaShow, STREAM_SHOW_AREA& area)
{
    if (area.iChannelId >= 0 && mediaShow && mediaShow->CloseChannel)
        mediaShow->CloseChannel(static_cast<uint32_t>(area.iChannelId));
    // Marked closed even when no close entry is bound, so a repeated call does nothing more.
    area.iChannelId = -1;
}

// Stores the placement before looking at the channel, so that a channel opened later starts with
// it. With a channel open, a view moves the picture and a null view closes the channel.
void MoveShowArea(const MEDIA_SHOW_MODULE* mediaShow, STREAM_SHOW_AREA& area, void* view, int32_t left, int32_t top,
                  int32_t right, int32_t bottom)
{
    area.view = reinterpret_cast<uintptr_t>(view);
    area.left = left;
    area.top = top;
    area.right = right;
    area.bottom = bottom;
    if (area.iChannelId < 0 || mediaShow == nullptr) return;
    if (view && mediaShow->MediaShowOption)
        mediaShow->MediaShowOption(MEDIA_SHOW_OPTION_SHOWAREA, &area, sizeof(area));
    else if (!view)
        CloseShowChannel(mediaShow, area);
}

// ---------------------------------------------------------------------------
// CRemoteUserStream
// ---------------------------------------------------------------------------

CRemoteUserStream::CRemoteUserStream(IMediaStreamOwner* centre, const MEDIA_UTIL_MODULE* mediaUtil,
                                     const MEDIA_CORE_MODULE* mediaCore, const MEDIA_SHOW_MODULE* mediaShow)
    : m_pCentre(centre), m_pMediaUtil(mediaUtil), m_pMediaCore(mediaCore), m_pMediaShow(mediaShow)
{
    m_ShowArea.cbSize = sizeof(STREAM_SHOW_AREA);
    // Zero would count as an open channel, so the zeroed record needs -1 here.
    m_ShowArea.iChannelId = -1;
}

CRemoteUserStream::~CRemoteUserStream()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseShowChannel(m_pMediaShow, m_ShowArea);
}

// A repeated call keeps the existing streams and initialises them again with the new index. The
// user id is kept here and not given to Init, which gets -1.
void CRemoteUserStream::Attach(int32_t userId, uint32_t streamIndex)
{
    sp<CRemoteVideoStream> video;
    sp<CRemoteAudioStream> audio;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_iUserId = userId;
        m_dwStreamIndex = streamIndex;
        if (m_AudioStream == nullptr) m_AudioStream = new CRemoteAudioStream(this, m_pMediaUtil, &OnStreamFrame, m_pCentre);
        if (m_VideoStream == nullptr) m_VideoStream = new CRemoteVideoStream(this, m_pMediaUtil, &OnStreamFrame, m_pCentre);
        video = m_VideoStream;
        audio = m_AudioStream;
    }
    audio->Init(-1, streamIndex, 0);
    video->Init(-1, streamIndex, 0);
}

// Takes both pointers out under the lock and releases the streams after it. A concurrent
// OnVideoData then either finds null and returns -1 or works on its own reference.
void CRemoteUserStream::Release()
{
    CloseVideo();
    sp<CRemoteVideoStream> video;
    sp<CRemoteAudioStream> audio;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        video = std::move(m_VideoStream);
        audio = std::move(m_AudioStream);
        m_VideoStream = nullptr;
        m_AudioStream = nullptr;
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<uint8_t>().swap(m_Convert);
    }
    if (audio != nullptr) audio->Release();
    if (video != nullptr) video->Release();
}

// Keeps m_VideoStream, unlike Release. Without a media core record it returns -1 and closes
// nothing.
int CRemoteUserStream::CloseVideo()
{
    if (m_pMediaCore == nullptr) return -1;
    sp<CRemoteVideoStream> video = GetVideoStream();
    if (video != nullptr) video->Release();
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseShowChannel(m_pMediaShow, m_ShowArea);
    // With the view cleared, a late picture cannot open the channel again; showing resumes only
    // after SetVideoPos supplies a view.
    m_ShowArea.view = 0;
    return 0;
}

void CRemoteUserStream::SetVideoPos(void* view, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    MoveShowArea(m_pMediaShow, m_ShowArea, view, left, top, right, bottom);
}

// Stores the format even when no stream is attached, though the result is then -1.
int CRemoteUserStream::SetVideoFormat(uint32_t codecId, uint32_t width, uint32_t height, uint32_t pixelFormat,
                                      uint32_t frameRate)
{
    if (!UsablePictureSize(width, height)) return -1;
    sp<CRemoteVideoStream> video;
    STREAM_VIDEO_FORMAT format;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Format.dwCodecId = codecId;
        // The header carries the size and is always filled as YUV420; the format OnPicture reads
        // the pixels by is the separate dwPixelFormat.
        FillBitmapInfoHeader(MEDIA_PIXFMT_YUV420, static_cast<int>(width), static_cast<int>(height),
                             &m_Format.bmiHeader);
        m_Format.dwPixelFormat = pixelFormat;
        m_Format.dwFrameRate = frameRate;
        format = m_Format;
        video = m_VideoStream;
    }
    return video != nullptr ? video->SetFormat(format) : -1;
}

// Copies what it needs under the lock and feeds the stream after unlocking. A picture delivered
// during InputData would otherwise block on m_Mutex in OnPicture.
int CRemoteUserStream::OnVideoData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    sp<CRemoteVideoStream> video;
    int32_t user;
    uint32_t index;
    STREAM_VIDEO_FORMAT format;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        video = m_VideoStream;
        user = m_iUserId;
        index = m_dwStreamIndex;
        format = m_Format;
    }
    if (video == nullptr || data == nullptr) return -1;
    if (m_pCentre && (m_pCentre->GetInitFlags() & STREAM_INIT_VIDEO_DATA) &&
        m_pCentre->GetVideoDataPixelFormat() == MEDIA_PIXFMT_H264) {
        BITMAPINFOHEADER header{};
        FillBitmapInfoHeader(MEDIA_PIXFMT_H264, format.bmiHeader.biWidth, std::abs(format.bmiHeader.biHeight),
                             &header);
        m_pCentre->OnVideoDataCallBack(user, index, data, length, header, timeStamp);
    }
    return video->InputData(data, length, timeStamp, flags);
}

// Only records the request; the next decoded picture fulfils it. A second request before that
// picture replaces the first, and 0 does not mean that a snapshot was written.
int CRemoteUserStream::SnapShot(uint32_t flags, const char* text)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSnapShotPending = true;
    m_SnapShot.dwStreamIndex = m_dwStreamIndex;
    m_SnapShot.dwFlags = flags;
    SetSnapShotText(m_SnapShot, text);
    return 0;
}

int32_t CRemoteUserStream::GetUserId()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_iUserId;
}

uint32_t CRemoteUserStream::GetStreamIndex()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_dwStreamIndex;
}

int32_t CRemoteUserStream::GetChannelId()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ShowArea.iChannelId;
}

// Returns a counted reference, so the caller's stream stays alive even if Release drops the member
// meanwhile.
sp<CRemoteVideoStream> CRemoteUserStream::GetVideoStream()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_VideoStream;
}

// Ignores the ids the stream reports and uses owner to reach the object, whose own user id and
// index label the picture.
int CRemoteUserStream::OnStreamFrame(int32_t, uint32_t, uint32_t, const uint8_t* data, uint32_t length,
                                     uint32_t timeStamp, uint32_t, void* owner)
{
    auto* self = static_cast<CRemoteUserStream*>(owner);
    if (self == nullptr) return -1;
    return self->OnPicture(data, length, timeStamp);
}

int CRemoteUserStream::OnPicture(const uint8_t* data, uint32_t length, uint32_t timeStamp)
{
    if (m_pMediaUtil == nullptr || m_pMediaShow == nullptr) return -1;
    // Held until Handle returns, because the sink points straight at the members. Code called from
    // there must not call this object's locking methods on the same thread, as the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int w = m_Format.bmiHeader.biWidth;
    // The height in a bitmap header may be negative to mark row order, so its absolute value is
    // used.
    const int h = std::abs(m_Format.bmiHeader.biHeight);
    StreamPictureSink sink{m_pCentre, m_pMediaUtil, m_pMediaShow, m_iUserId, m_dwStreamIndex, &m_ShowArea,
                           &m_iDisplayFormat, &m_Convert, &m_bSnapShotPending, &m_SnapShot};
    sink.Handle(data, length, w, h, m_Format.dwPixelFormat, timeStamp);
    return 0;
}
