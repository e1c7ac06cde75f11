/*
 * Encodes local pictures and decodes received frames, with one codec handle per stream object,
 * through the function table in m_pMediaUtil. SetFormat comes first: the local side opens its
 * encoder there, while the remote side opens its decoder when InputData accepts a frame. InputData
 * brings the picture to or from I420 and hands the result to the callback given at construction.
 * m_Mutex guards format, handle and buffers and is still held during that callback, so the
 * callback must not call back into the same stream. Release drops codec and buffers but keeps the
 * format.
 */
#include "coresdk/media/stream/ClientStream.h"

#include <cstdlib>
#include <cstring>

#include "coresdk/media/MediaUtils.h"

// The sides are 64-bit so that callers can pass the absolute value of any 32-bit height without
// overflow. A format that was never set has sides 0 x 0 and is refused here.
bool UsablePictureSize(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= MEDIA_MAX_PICTURE_DIMENSION && height <= MEDIA_MAX_PICTURE_DIMENSION;
}

namespace {

int64_t FormatWidth(const STREAM_VIDEO_FORMAT& f) { return f.bmiHeader.biWidth; }
// A negative biHeight marks a top-down bitmap, so just its magnitude counts. Widening before llabs
// keeps -2147483648 defined; a negative width is left as it is and fails the size check.
int64_t FormatHeight(const STREAM_VIDEO_FORMAT& f) { return std::llabs(static_cast<int64_t>(f.bmiHeader.biHeight)); }

}  // namespace

// Stores the ids that InputData later passes to the callback; no codec is touched.
int CClientStreamBase::Init(int32_t userId, uint32_t streamIndex, uint32_t flag)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_iUserId = userId;
    m_dwStreamIndex = streamIndex;
    m_dwFlag = flag;
    return 0;
}

// ---------------------------------------------------------------------------
// Local video: encode
// ---------------------------------------------------------------------------

CLocalVideoStream::~CLocalVideoStream()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseEncoderLocked();
}

// The caller holds m_Mutex. Handle 0 is valid, so -1 stands for "none", and setting it makes a
// second call harmless.
void CLocalVideoStream::CloseEncoderLocked()
{
    if (m_iEncoder >= 0 && m_pMediaUtil && m_pMediaUtil->VideoEncoderClose) m_pMediaUtil->VideoEncoderClose(m_iEncoder);
    m_iEncoder = -1;
}

STREAM_VIDEO_FORMAT CLocalVideoStream::GetFormat()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Format;
}

// The format is stored before it is checked, so GetFormat also reports one whose encoder failed to
// open. Without a media module or open function nothing is stored.
int CLocalVideoStream::SetFormat(const STREAM_VIDEO_FORMAT& format)
{
    const MEDIA_UTIL_MODULE* mu = m_pMediaUtil;
    if (mu == nullptr || mu->VideoEncoderOpen == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Format = format;
    // The old encoder goes before the size check: after an unusable size the stream has no encoder
    // and InputData returns -1.
    CloseEncoderLocked();
    const int64_t w = FormatWidth(format), h = FormatHeight(format);
    if (!UsablePictureSize(w, h)) return -1;
    // The encoder is opened for I420 whatever dwPixelFormat says, because InputData converts other
    // formats first.
    m_iEncoder = mu->VideoEncoderOpen(format.dwCodecId, format.dwFrameRate, static_cast<uint32_t>(w),
                                      static_cast<uint32_t>(h), MEDIA_PIXFMT_YUV420, format.dwBitrate,
                                      format.dwQuality, format.dwPreset, format.dwGop);
    if (m_iEncoder < 0) {
        m_iEncoder = -1;
        return -1;
    }
    // Room for one encoded picture: its raw luma size, and never under 64 KiB.
    const size_t out = static_cast<size_t>(w) * static_cast<size_t>(h);
    // 320 x 240 gives 76800 bytes; 160 x 120 would give 19200 and is raised to 65536.
    m_Output.assign(out < 65536 ? 65536 : out, 0);
    return 0;
}

int CLocalVideoStream::InputData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    const MEDIA_UTIL_MODULE* mu = m_pMediaUtil;
    if (mu == nullptr || data == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int64_t w = FormatWidth(m_Format), h = FormatHeight(m_Format);
    if (!UsablePictureSize(w, h)) return -1;
    const uint32_t pixfmt = m_Format.dwPixelFormat;
    // A JPEG picture has no fixed length to compare with. Other formats must bring at least one
    // whole picture, or the converter or encoder would read past the end of data.
    if (pixfmt != MEDIA_PIXFMT_MJPG) {
        const uint32_t need = GetFrameSize(pixfmt, static_cast<int>(w), static_cast<int>(h));
        if (need == 0 || length < need) return -1;
    }
    const uint8_t* picture = data;
    uint32_t pictureLen = length;
    if (pixfmt != MEDIA_PIXFMT_YUV420) {
        if (mu->GetPictureSize == nullptr || mu->ConvertPicture == nullptr) return -1;
        const int32_t size = mu->GetPictureSize(MEDIA_PIXFMT_YUV420, static_cast<int>(w), static_cast<int>(h));
        if (size <= 0) return -1;
        // The buffer grows when needed and keeps its size until Release, so a steady format
        // allocates once.
        if (m_Convert.size() < static_cast<size_t>(size)) m_Convert.resize(static_cast<size_t>(size));
        // Goes in as the room available; its value after the call is taken as the picture length.
        uint32_t written = static_cast<uint32_t>(m_Convert.size());
        if (mu->ConvertPicture(static_cast<int>(w), static_cast<int>(h), pixfmt, data, static_cast<int>(w),
                               static_cast<int>(h), MEDIA_PIXFMT_YUV420, m_Convert.data(), &written) != 1)
            return -1;
        picture = m_Convert.data();
        pictureLen = written;
    }
    if (m_iEncoder < 0 || m_Output.empty() || mu->VideoEncode == nullptr) return -1;
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(picture), pictureLen, 0};
    DOMU_FRAME_RECORD out{m_Output.data(), static_cast<uint32_t>(m_Output.size()), 0};
    // A reported size above the buffer is refused, so the callback is not given a length that runs
    // past m_Output.
    if (mu->VideoEncode(m_iEncoder, &in, &out, 0) != 1 || out.dwSize == 0 || out.dwSize > m_Output.size()) return -1;
    // 18 is 0x10 | 2: the 0x10 bit marks a key frame, and CRemoteVideoStream::InputData tests the
    // same bit.
    const uint32_t frameFlags = (out.dwFlags & DOMU_FRAME_FLAG_KEY) ? 18 : 2;
    // The data normally lies in m_Output, which the next encode overwrites, so the callback must
    // use or copy it before it returns. The caller's flags travel as the extra value.
    if (m_pCallback) m_pCallback(m_iUserId, m_dwStreamIndex, frameFlags, out.lpData, out.dwSize, timeStamp, flags, m_pOwner);
    return 0;
}

void CLocalVideoStream::Release()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseEncoderLocked();
    // Swapping with an empty vector gives the memory back, which clear() would not. With m_Output
    // empty and no encoder, InputData fails until SetFormat is called again.
    std::vector<uint8_t>().swap(m_Convert);
    std::vector<uint8_t>().swap(m_Output);
}

// ---------------------------------------------------------------------------
// Remote video: decode
// ---------------------------------------------------------------------------

CRemoteVideoStream::~CRemoteVideoStream()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseDecoderLocked();
}

void CRemoteVideoStream::CloseDecoderLocked()
{
    if (m_iDecoder >= 0 && m_pMediaUtil && m_pMediaUtil->VideoDecoderClose) m_pMediaUtil->VideoDecoderClose(m_iDecoder);
    m_iDecoder = -1;
}

STREAM_VIDEO_FORMAT CRemoteVideoStream::GetFormat()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Format;
}

bool CRemoteVideoStream::IsStarted()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bStarted != 0;
}

int CRemoteVideoStream::SetFormat(const STREAM_VIDEO_FORMAT& format)
{
    if (m_pMediaUtil == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Format = format;
    CloseDecoderLocked();
    return 0;
}

int CRemoteVideoStream::InputData(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags)
{
    const MEDIA_UTIL_MODULE* mu = m_pMediaUtil;
    if (mu == nullptr) return -1;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Before the first good decode a frame with flags 2 is refused and one with 18 is let in;
    // after that both pass.
    if (!m_bStarted && !(flags & 0x10)) return -1;
    if (data == nullptr || length == 0 || m_Format.dwCodecId == 0) return -1;
    const int64_t w = FormatWidth(m_Format), h = FormatHeight(m_Format);
    if (!UsablePictureSize(w, h) || mu->VideoDecoderOpen == nullptr || mu->GetPictureSize == nullptr) return -1;
    if (m_iDecoder < 0) {
        m_iDecoder = mu->VideoDecoderOpen(m_Format.dwCodecId, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                          static_cast<uint32_t>(w), static_cast<uint32_t>(h), MEDIA_PIXFMT_YUV420);
        if (m_iDecoder < 0) {
            m_iDecoder = -1;
            return -1;
        }
    }
    const int32_t size = mu->GetPictureSize(MEDIA_PIXFMT_YUV420, static_cast<int>(w), static_cast<int>(h));
    if (size <= 0) return -1;
    // The buffer may be larger than this picture needs after a format change, so the decoder is
    // told size and not the vector's length.
    if (m_Picture.size() < static_cast<size_t>(size)) m_Picture.resize(static_cast<size_t>(size));
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(data), length, (flags & 0x10) ? DOMU_FRAME_FLAG_KEY : 0u};
    DOMU_FRAME_RECORD out{m_Picture.data(), static_cast<uint32_t>(size), 0};
    uint32_t count = 0;
    int r;
    if (m_pCentre) {
        r = m_pCentre->SafeVideoDecode(*mu, m_iDecoder, &in, &out, &count);
    } else {
        // An exception becomes -1 and a missing VideoDecode becomes 0; both differ from 1 and so
        // take the failure path below.
        try {
            r = mu->VideoDecode ? mu->VideoDecode(m_iDecoder, &in, &out, &count) : 0;
        } catch (...) {
            r = -1;
        }
    }
    // A decode that yields no picture counts as a failure too. Clearing m_bStarted makes later
    // delta frames bounce until a key frame opens a fresh decoder.
    if (r != 1 || out.dwSize == 0 || out.dwSize > static_cast<uint32_t>(size)) {
        CloseDecoderLocked();
        m_bStarted = 0;
        return -1;
    }
    m_bStarted = 1;
    if (m_pCallback) m_pCallback(m_iUserId, m_dwStreamIndex, flags, out.lpData, out.dwSize, timeStamp, 0, m_pOwner);
    return 0;
}

void CRemoteVideoStream::Release()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    CloseDecoderLocked();
    std::vector<uint8_t>().swap(m_Picture);
    // The format survives, so a later key frame can start decoding again without a new SetFormat.
    m_bStarted = 0;
}

// ---------------------------------------------------------------------------

void SetSnapShotText(STREAM_SNAPSHOT_REQUEST& request, const char* text)
{
    // Zeroing the whole field provides the terminator, since at most sizeof - 1 bytes are copied
    // below.
    std::memset(request.szText, 0, sizeof(request.szText));
    request.dwTextLength = 0;
    if (text == nullptr || text[0] == '\0') return;
    size_t len = strnlen(text, sizeof(request.szText));
    // True when the first sizeof bytes hold no terminator, so the text has to be cut.
    if (len > sizeof(request.szText) - 1) {
        // text[len] is the first byte left out; if it is a UTF-8 continuation byte, a character
        // would be split. With a field of N bytes and a three-byte character starting at N - 2,
        // len goes from N - 1 to N - 2 and the whole character is dropped.
        len = sizeof(request.szText) - 1;
        // Back to the first byte of the character that would be cut.
        while (len > 0 && (static_cast<uint8_t>(text[len]) & 0xC0) == 0x80) --len;
    }
    std::memcpy(request.szText, text, len);
    request.dwTextLength = static_cast<uint32_t>(len);
}
