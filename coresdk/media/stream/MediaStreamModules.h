// What the stream objects and the extra capture devices call outside
// themselves: the entries of the three media modules, held in one record per
// module, and the narrow owner interface of the media and control centres.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/media/MediaDefines.h"

// The media util module's entries.
struct MEDIA_UTIL_MODULE {
    char szFileName[51] = "libmediautil.so";
    int32_t (*VideoEncoderOpen)(uint32_t codecId, uint32_t frameRate, uint32_t width, uint32_t height,
                                uint32_t pixelFormat, uint32_t bitrate, uint32_t quality, uint32_t preset,
                                uint32_t gop) = nullptr;
    int32_t (*VideoEncode)(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output,
                           uint32_t frameFlags) = nullptr;
    int32_t (*VideoEncoderClose)(int32_t handle) = nullptr;
    int32_t (*VideoDecoderOpen)(uint32_t codecId, uint32_t width, uint32_t height, uint32_t outWidth,
                                uint32_t outHeight, uint32_t outPixelFormat) = nullptr;
    int32_t (*VideoDecode)(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output,
                           uint32_t* count) = nullptr;
    int32_t (*VideoDecoderClose)(int32_t handle) = nullptr;
    // 1 when converted, else 0.
    int32_t (*ConvertPicture)(int srcWidth, int srcHeight, uint32_t srcFormat, const uint8_t* src, int dstWidth,
                              int dstHeight, uint32_t dstFormat, uint8_t* dst, uint32_t* size) = nullptr;
    int32_t (*GetPictureSize)(uint32_t format, int width, int height) = nullptr;
};
// Fills the record with the media util library's own entries.
void BindMediaUtilModule(MEDIA_UTIL_MODULE& module);

// The media core module's device entries. The device record is the
// module's 36-byte device parameter record (STREAM_CAPTURE_PARAM below).
struct MEDIA_CORE_MODULE {
    char szFileName[51] = "libmediacore.so";
    int32_t (*OpenDevice)(uint32_t kind, void* param, uint32_t length, uint32_t reserved) = nullptr;
    int32_t (*CloseDevice)(uint32_t kind, uint32_t index) = nullptr;
};

// The media show module's channel entries.
struct MEDIA_SHOW_MODULE {
    char szFileName[51] = "libmediashow.so";
    // Type 0: the show area record (32 bytes); type 3: the display pixel format (u32 out).
    int32_t (*MediaShowOption)(uint32_t type, void* buffer, uint32_t length) = nullptr;
    int32_t (*OpenChannel)(uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t value, int32_t userId,
                           uint32_t* channelId) = nullptr;
    int32_t (*CloseChannel)(uint32_t channelId) = nullptr;
    int32_t (*ShowFrame)(uint32_t channelId, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t value1,
                         uint32_t value2) = nullptr;
};

constexpr uint32_t MEDIA_SHOW_OPTION_SHOWAREA = 0;
constexpr uint32_t MEDIA_SHOW_OPTION_PIXELFORMAT = 3;
constexpr uint32_t MEDIA_CORE_DEVICE_CAMERA = 3;

#pragma pack(push, 1)
// The media show module's show area of one channel.
struct STREAM_SHOW_AREA {
    uint32_t cbSize;
    int32_t iChannelId;
    int32_t left, top, right, bottom;
    uint64_t view;
};
// The media core module's device parameters (camera: kind 3).
struct STREAM_CAPTURE_PARAM {
    uint32_t cbSize;
    int32_t iDeviceId;
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwFrameRate;
    uint32_t dwPixelFormat;
    uint32_t dwMode;
    uint32_t dwSlot;
    uint32_t dwVideoFlags;
};
#pragma pack(pop)
static_assert(sizeof(STREAM_SHOW_AREA) == 32);
static_assert(sizeof(STREAM_CAPTURE_PARAM) == 36);

// A snapshot asked of a stream, for the media centre's snapshot writers.
struct STREAM_SNAPSHOT_REQUEST {
    uint32_t dwStreamIndex;
    uint32_t dwFlags;  // 0x4: the second writer
    uint32_t dwTextLength;
    char szText[512];
};
constexpr uint32_t STREAM_SNAPSHOT_FLAG_SECOND_WRITER = 0x4;

// Initialisation flags the stream objects read.
constexpr uint32_t STREAM_INIT_VIDEO_DATA = 0x1;  // video frames to the application
constexpr uint32_t STREAM_INIT_SHOW_VIDEO = 0x2;  // the platform shows video itself

// Server function-mask bit: extra cameras may open above 320 x 240.
constexpr uint32_t STREAM_FUNC_LARGE_CAPTURE = 0x400;

// What the stream objects ask of the media and control centres.
class IMediaStreamOwner {
public:
    virtual ~IMediaStreamOwner() = default;
    // Decodes one frame through the media util record; an exception inside
    // the decoder ends as a failed decode (-1). Else the entry's result.
    virtual int SafeVideoDecode(const MEDIA_UTIL_MODULE& module, int32_t handle, DOMU_FRAME_RECORD* input,
                                DOMU_FRAME_RECORD* output, uint32_t* count) = 0;
    // Publishes a stream-format record (kind 2 video) for a stream index.
    virtual void PublishStreamFormat(uint32_t streamIndex, uint32_t kind, const uint8_t* record,
                                     uint32_t length) = 0;
    // The two snapshot writers (the second for requests with flag 0x4).
    virtual void WriteSnapShot(bool secondWriter, int32_t userId, int width, int height, uint32_t pixelFormat,
                               const uint8_t* data, uint32_t length, const STREAM_SNAPSHOT_REQUEST& request) = 0;
    // True while any user of the media centre records with video.
    virtual bool IsRecordingVideo() = 0;
    // Posts a picture to the control centre's queue as message 10.
    virtual void PostRecordPicture(int32_t userId, uint32_t streamIndex, int width, int height, uint32_t timeStamp,
                                   uint32_t pixelFormat, const uint8_t* data, uint32_t length) = 0;
    virtual int SendVideoStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId) = 0;
    // kind 1 video, 2 audio.
    virtual void AddBitrateSample(int32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes) = 0;
    virtual uint32_t GetInitFlags() = 0;
    // The application's video-data pixel format (SDK option 87).
    virtual uint32_t GetVideoDataPixelFormat() = 0;
    virtual void OnVideoDataCallBack(int32_t userId, uint32_t streamIndex, const uint8_t* data, uint32_t length,
                                     const BITMAPINFOHEADER& header, uint32_t timeStamp) = 0;
    virtual int32_t GetLocalUserId() = 0;
    // True while another room user receives the local user's video.
    virtual bool HasVideoReceiver() = 0;
    virtual uint32_t GetServerFunctionMask() = 0;
};

// The text of a snapshot request: at most 511 bytes, cut where a UTF-8
// character begins; length 0 clears it.
void SetSnapShotText(STREAM_SNAPSHOT_REQUEST& request, const char* text);
