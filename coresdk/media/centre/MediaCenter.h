// CMediaCenter: the media side of the video platform client, one per control
// centre. It wires the three media modules (media util: codecs, resampling,
// pictures; media show: display channels; media core: audio and camera
// devices, mixing), owns the nine local capture device slots and one media
// item per user, and runs audio and video capture to send, receive to play and
// display, codec set-up and negotiation, devices, orientation, recording and
// snapshots, and the display-format probe.
//
// Source files, one per concern (each defines the members of its section):
//   MediaCenter.cpp           object, start, modules, module callbacks, items, release
//   MediaCenterAudioSend.cpp  device and data events, audio capture to send, stream formats
//   MediaCenterVideoSend.cpp  video capture to send
//   MediaCenterReceive.cpp    receive to play and display
//   MediaCenterSettings.cpp   codec set-up, negotiation, local video parameters
//   MediaCenterDevices.cpp    devices, device lists, resets
//   MediaCenterPicture.cpp    orientation, clipping, overlay, position, recording, snapshots
//   MediaCenterProbe.cpp      display-format probe, PCM dumps
//
// Threads: the control thread and the interface callers (options, devices,
// rooms), the media core's capture and engine threads, the play-out threads of
// the stream buffer managers and the probe thread. Lock order: the encode
// mutex, the map mutex, an item mutex (the map mutex is never held while the
// encode mutex is taken; removal and release take items out of the map before
// they release them). Items are held
// by shared references: a removed item is released at once but goes back to the
// pool only when the last holder lets go, and a released item creates nothing
// again (`bRemoved`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/control/ControlPeers.h"
#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/runtime/MemoryPool.h"
#include "coresdk/core/runtime/RefBase.h"
#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/libmediacore/AudioPCMRecord.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/media/MediaDefines.h"
#include "coresdk/media/StreamFormat.h"
#include "coresdk/media/record/RecordInfo.h"
#include "coresdk/media/stream/MediaStreamModules.h"

class CControlCenter;
class CLocalCaptureDevice;
class CRemoteUserStream;
class CStreamRecordHelper;
class CStreamBufferMgr;

constexpr uint32_t MEDIA_CAPTURE_SLOTS = 9;
constexpr uint32_t MEDIA_REMOTE_STREAMS = 9;
constexpr uint32_t MEDIA_LOCAL_USER = 0xFFFFFFFFu;  // the local user's key (-1)
constexpr uint32_t MEDIA_MAX_PLUGINS = 10;
constexpr uint32_t MEDIA_MAX_USER_LIST = 100;
constexpr uint32_t MEDIA_DECODE_BLOCKS = 20;
constexpr uint32_t MEDIA_DECODE_BLOCK_SIZE = 10000;
constexpr uint32_t MEDIA_ENCODE_BLOCKS = 20;
constexpr uint32_t MEDIA_ENCODE_BLOCK_SIZE = 1024;
constexpr uint32_t MEDIA_DEVICE_LIST_MAX = 10;
constexpr uint32_t MEDIA_DEVICE_NAME_MAX = 100;

// Device kinds of the media centre (the media core numbers them 1, 3, 2).
constexpr uint32_t MEDIA_DEVICE_AUDIO_CAPTURE = 1;
constexpr uint32_t MEDIA_DEVICE_VIDEO_CAPTURE = 2;
constexpr uint32_t MEDIA_DEVICE_AUDIO_PLAYBACK = 3;

// Device states (audio capture, camera; playback uses closed, open and failed).
constexpr uint32_t MEDIA_STATE_CLOSED = 0;
constexpr uint32_t MEDIA_STATE_OPENING = 1;
constexpr uint32_t MEDIA_STATE_OPEN = 2;
constexpr uint32_t MEDIA_STATE_FAILED = 3;

// Resets run on the control thread.
constexpr uint32_t MEDIA_RESET_PLAYBACK = 1;

// Media packet flags.
constexpr uint32_t MEDIA_PACK_VIDEO = 0x2;
constexpr uint32_t MEDIA_PACK_AUDIO = 0x4;
constexpr uint32_t MEDIA_PACK_KEYFRAME = 0x10;
constexpr uint32_t MEDIA_PACK_PACKED = 0x20;
constexpr uint32_t MEDIA_PACK_SILENCE = 0x80;
constexpr uint32_t MEDIA_PACK_LOG = 0x200;
constexpr uint32_t MEDIA_PACK_FILTERED = 0x400;
constexpr uint32_t MEDIA_PACK_CAPTURE_RESET = 0x800;
constexpr uint32_t MEDIA_PACK_MIRROR = 0x1000;
constexpr uint32_t MEDIA_PACK_ROTATE90 = 0x2000;
constexpr uint32_t MEDIA_PACK_ROTATE180 = 0x4000;
constexpr uint32_t MEDIA_PACK_ROTATE270 = 0x8000;
constexpr uint32_t MEDIA_PACK_TURN_BITS = 0xF000;  // rotation and mirror

// Initialisation flags the media side reads.
constexpr uint32_t MEDIA_INIT_VIDEO_DATA = 0x1;
constexpr uint32_t MEDIA_INIT_SHOW_VIDEO = 0x2;
constexpr uint32_t MEDIA_INIT_AUDIO_DATA = 0x4;
constexpr uint32_t MEDIA_INIT_PLAY_AUDIO = 0x8;
constexpr uint32_t MEDIA_INIT_SPEECH_LEVEL = 0x80;
constexpr uint32_t MEDIA_INIT_NO_VIDEO_DECODE = 0x400;
constexpr uint32_t MEDIA_INIT_CORE_FLAG = 0x1000;
constexpr uint32_t MEDIA_INIT_PLAYBACK_FLAG = 0x4000;

// Results.
constexpr int MEDIA_ERR_NOT_PERMITTED = 20;
constexpr int MEDIA_ERR_BAD_ARGUMENT = 21;
constexpr int MEDIA_ERR_NO_RECORD_VALUE = 107;
constexpr int MEDIA_ERR_NO_USER = 205;
constexpr int MEDIA_ERR_PLUGIN_NOT_FOUND = 710;  // DOVC_ERR_PLUGIN_NOT_FOUND

// Local video option bounds (38 width, 39 height).
constexpr uint32_t MEDIA_VIDEO_MIN_SIDE = 16;
constexpr uint32_t MEDIA_VIDEO_MAX_WIDTH = 1920;
constexpr uint32_t MEDIA_VIDEO_MAX_HEIGHT = 1080;

// An audio setting: the format, the codec and its bit rate (bit/s).
struct MEDIA_AUDIO_SETTING {
    WAVEFORMATEX format{};
    uint32_t dwCodecId = 0;
    uint32_t dwBitrate = 0;
};

// A video parameter record.
struct MEDIA_VIDEO_PARAMS {
    uint32_t dwWidth = 0;
    uint32_t dwHeight = 0;
    uint32_t dwFrameRate = 0;
    uint32_t dwGop = 0;
    uint32_t dwQuality = 0;
    uint32_t dwBitrate = 0;
    uint32_t dwCodecId = 0;
    uint32_t dwPreset = 0;
    int32_t iPixelFormat = 0;
};

class CMediaCenter : public IControlMediaCenter, public IMediaStreamOwner {
public:
    // One user's media state; every field under `mutex`.
    struct USER_MEIDA_ITEM {
        USER_MEIDA_ITEM();
        ~USER_MEIDA_ITEM();
        USER_MEIDA_ITEM(const USER_MEIDA_ITEM&) = delete;
        USER_MEIDA_ITEM& operator=(const USER_MEIDA_ITEM&) = delete;

        // Back to the reset values; drops the remote streams, ring buffer and
        // recorder it still holds (closes no handle: release does that).
        void Reset();

        std::mutex mutex;
        // Set when the item is released: nothing is opened or created again.
        bool bRemoved = false;
        WAVEFORMATEX AudioFormat{};
        uint32_t dwAudioMode = 0;
        uint32_t dwAudioCodecId = 0;
        int32_t iAudioCodecHandle = -1;
        int32_t iPlaybackStream = -1;
        int32_t iPlaybackResampler = -1;
        int32_t iVideoInputPixFmt = -1;
        int32_t iCodecPixFmt = 100;
        BITMAPINFOHEADER VideoHeader{};
        uint32_t dwVideoCodecId = 0;
        int32_t iVideoCodecHandle = -1;
        int32_t iDisplayChannel = -1;
        int32_t iShowLeft = 0, iShowTop = 0, iShowRight = 0, iShowBottom = 0;
        void* hShowView = nullptr;
        uint32_t dwLastFrameFlags = 0;
        uint32_t dwUserControl = 0;
        // Snapshot request.
        bool bSnapShotPending = false;
        RECORD_INFO_BLOCK SnapShot{};
        uint32_t dwSpeechLevel = 0;
        uint32_t dwLevelTick = 0;
        std::unique_ptr<CRingBuffer> pAudioRing;
        std::unique_ptr<CStreamRecordHelper> pRecorder;
        bool bKeyFrameSeen = false;
        bool bDecoded = false;
        uint32_t dwFirstPacketTick = 0;
        uint32_t dwFramesPerSecond = 0;
        uint32_t dwFrameCounter = 0;
        uint32_t dwLastMillisecond = 0;
        std::vector<uint8_t> VideoFilterBuf;
        std::vector<uint8_t> AudioFilterBuf;
        std::vector<uint8_t> RotationBuf;
        // The picture handed to the display (one per item: the camera and the
        // play thread both display).
        std::vector<uint8_t> DisplayBuf;
        // The display channel's size and format, so a change reopens it.
        uint32_t dwDisplayWidth = 0, dwDisplayHeight = 0;
        int32_t iDisplayPixFmt = -1;
        sp<CRemoteUserStream> RemoteStreams[MEDIA_REMOTE_STREAMS];
    };
    using MediaItemPtr = std::shared_ptr<USER_MEIDA_ITEM>;

    // Held by an entry a media thread comes in by (play-out, capture, external
    // input): none is admitted while the centre is not running, and release
    // waits for every admitted one to leave before it frees anything.
    class IntakeGuard {
    public:
        explicit IntakeGuard(CMediaCenter& centre);
        ~IntakeGuard();
        IntakeGuard(const IntakeGuard&) = delete;
        IntakeGuard& operator=(const IntakeGuard&) = delete;
        explicit operator bool() const { return m_bAdmitted; }

    private:
        CMediaCenter& m_Centre;
        bool m_bAdmitted;
    };

    CMediaCenter();
    // With the control centre it reports to (null: none; tests).
    explicit CMediaCenter(CControlCenter* control);
    ~CMediaCenter() override;
    CMediaCenter(const CMediaCenter&) = delete;
    CMediaCenter& operator=(const CMediaCenter&) = delete;

    void SetControlCenter(CControlCenter* control) { m_pControl = control; }
    CControlCenter* GetControlCenter() const { return m_pControl; }

    // ================= object, start, modules, items, release ===============
    int Init(void* context) override;
    int Init() { return Init(nullptr); }
    void Release() override;
    bool IsReleased() const { return m_bReleased.load(); }
    bool IsRunning() const { return m_bRunning.load(); }

    void AddUserMediaItem(uint32_t userId) override;
    // The user's item (the local user's own id is -1), a strong reference.
    MediaItemPtr GetUserMediaItem(uint32_t userId);
    void RemoveUserMediaItem(uint32_t userId) override;
    void ReleaseUserMediaItem(uint32_t userId, const MediaItemPtr& item);
    // Copies at most count user ids (the local user as -1); the number copied.
    uint32_t GetMediaUserList(int32_t* users, uint32_t count);
    std::vector<uint32_t> GetMediaUserList();
    // 1 when the item is held by someone besides the map (tests).
    long GetItemUseCount(uint32_t userId);
    sp<CRemoteUserStream> GetRemoteStream(uint32_t userId, uint32_t streamIndex, bool create);
    std::shared_ptr<IRemoteUserStream> GetRemoteUserStream(uint32_t userId, uint32_t streamIndex,
                                                           bool create) override;
    sp<CLocalCaptureDevice> GetCaptureDevice(uint32_t slot);
    int LoadCodecPlugin(const char* name);
    int MediaCoreOption(uint32_t code, uint8_t* value, uint32_t length) override;
    int MediaUtilControl(uint32_t code, const uint8_t* value, uint32_t length) override;
    void SetDebugSwitch(int index, bool on) override;
    bool GetDebugSwitch(int index) const;
    void SetCaptureDeviceDefaults(const uint8_t* serverInfo, uint32_t length) override;

    const MEDIA_UTIL_MODULE& MediaUtilModule() const { return m_MediaUtil; }
    const MEDIA_SHOW_MODULE& MediaShowModule() const { return m_MediaShow; }
    const MEDIA_CORE_MODULE& MediaCoreModule() const { return m_MediaCore; }
    std::vector<std::string> GetLoadedPlugins();
    // Told each start step as it is done ("util", "show", "core:44", "core:30",
    // "core:28", "core"); tests.
    using StartTrace = std::function<void(const char* step)>;
    void SetStartTrace(StartTrace trace);

    // Module callbacks (user value: the media centre).
    static void OnModuleNotify(uint32_t type, uint32_t wParam, uintptr_t lParam, const void* buffer, void* user);
    static void OnModuleLog(uint32_t type, uint32_t wParam, uintptr_t lParam, const void* buffer, void* user);
    static void OnMediaShowEvent(void* user, const uint32_t* values);
    static void OnCoreDeviceEvent(uint32_t event, int32_t result, const void* record, void* user);
    static void OnCoreCaptureData(uint32_t type, const uint8_t* data, uint32_t length, uint64_t value,
                                  uint64_t context, void* user);
    static void OnCorePlaybackNotice(uint32_t notice, uint64_t value, const void* unused, uint64_t value2,
                                     void* user);
    static void OnCoreLog(uint32_t level, uint32_t zero, const void* unused, const char* text, void* user);

    // ================= audio capture to send, stream formats ================
    void OnMediaCoreDeviceEvent(uint32_t event, int32_t result, const void* record);
    // 0 when the capture can send; else the failure (21: a format without
    // channels, rate or sample size; 20: no resampler for it, or the centre
    // is not running). format becomes the format sent.
    int OnAudioCaptureInit(int32_t result, uint32_t deviceIndex, WAVEFORMATEX& format);
    void OnMediaCoreCaptureData(uint32_t type, const uint8_t* data, uint32_t length, uint32_t flags, uint32_t slot);
    void OnAudioCaptureData(const uint8_t* pcm, uint32_t length, uint32_t timeStamp, uint32_t flags);
    void EncodeCapturedAudio(const uint8_t* pcm, uint32_t length, uint32_t timeStamp, uint32_t flags);
    // True when the block was queued for encoding.
    bool QueueAudioForEncode(const MediaItemPtr& item, const uint8_t* pcm, uint32_t length, bool silent);
    void EncodeAndSendAudio(const MediaItemPtr& item, const uint8_t* chunk, uint32_t length);
    // Appends a queued block to the local ring, encoding and sending every
    // whole chunk; a block larger than the ring's room goes in piece by piece.
    void SendQueuedAudio(const MediaItemPtr& item, const WAVEFORMATEX& format, const uint8_t* pcm, uint32_t length);
    // The frames of each payload when encoded frames of these sizes are
    // packed: frames are collected while their data stays within 1100 bytes.
    static std::vector<uint32_t> PlanAudioPayloads(const uint32_t* sizes, uint32_t count);
    // Publishes the local audio / video stream-format record for stream 0.
    void PublishLocalAudioFormat();
    void PublishLocalVideoFormat();
    // The local audio stream-format record as published; false when none.
    bool ReadLocalAudioFormat(AUDIO_STREAM_FORMAT* format);
    void UpdateSpeechLevel(USER_MEIDA_ITEM& item, const uint8_t* pcm, uint32_t length);
    void PublishStreamFormat(uint32_t streamIndex, uint32_t kind, const uint8_t* record,
                             uint32_t length) override;
    // Publisher form handed to the capture devices and recorders.
    static void PublishStreamFormatCallback(uint32_t streamIndex, const uint8_t* record, uint32_t length,
                                            uint32_t kind, void* user);

    // ================= video capture to send ================================
    void OnVideoCaptureInit(int32_t result, uint32_t deviceIndex, uint32_t frameRate, uint32_t pixelFormat,
                            const BITMAPINFOHEADER& header);
    void OnLocalVideoFrame(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags);
    // Converts into the conversion buffer; null on failure.
    const uint8_t* ConvertToYUV420(const uint8_t* data, uint32_t length, uint32_t width, uint32_t height,
                                   int32_t inputPixFmt, int32_t outputPixFmt, uint32_t* size);
    // A frame is ahead of the rate when frames have been counted in the
    // window and they reach elapsed x frameRate / 1000 (a 64-bit product).
    static bool IsFrameAhead(uint32_t frames, uint32_t elapsed, uint32_t frameRate);

    // ================= receive to play and display ==========================
    void OnReceiveAudioData(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                            uint32_t length, uint32_t timeStamp, bool play) override;
    void OnReceiveVideoData(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                            uint32_t length, uint32_t timeStamp, bool play) override;
    void DisplayVideoFrame(uint32_t userId, int32_t inputPixFmt, const uint8_t* input, uint32_t inputLength,
                           const uint8_t* picture, uint32_t pictureSize, uint32_t width, uint32_t height,
                           uint32_t timeStamp, uint32_t frameFlags, uint32_t userControl);
    int SafeAudioDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* outputs, uint32_t* count,
                        bool* exception);
    int SafeVideoDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output, uint32_t* count,
                        bool* exception);
    int SafeVideoDecode(const MEDIA_UTIL_MODULE& module, int32_t handle, DOMU_FRAME_RECORD* input,
                        DOMU_FRAME_RECORD* output, uint32_t* count) override;
    void StopUserAudio(uint32_t userId) override;
    void StopUserVideo(uint32_t userId) override;
    // The display flags (turn 2/4/8, mirror 16, 32 without the device's own
    // orientation) for a frame's flags and the user's control value.
    static uint32_t GetDisplayFlags(uint32_t frameFlags, uint32_t userControl);
    // The user's published stream-format records (the local user as -1).
    bool GetUserAudioStreamFormat(uint32_t userId, AUDIO_STREAM_FORMAT* format);
    bool GetUserVideoStreamFormat(uint32_t userId, VIDEO_STREAM_FORMAT* format);

    // ================= codec set-up, negotiation, local video parameters ====
    void SetLocalVideoOption(uint32_t option, int32_t value) override;
    int GetLocalVideoOption(uint32_t option, int32_t* value);
    LOCAL_VIDEO_SETTINGS GetLocalVideoSettings() override;
    void SetServerVideoDefaults(uint32_t width, uint32_t height, uint32_t codec, uint32_t frameRate, uint32_t gop,
                                uint32_t quality, uint32_t bitRate, uint32_t preset) override;
    void SetDefaultAudioFormat(const WAVEFORMATEX& format, uint32_t codec, uint32_t bitRate) override;
    void SetAudioCaptureMode(int32_t mode) override;
    uint32_t GetAudioCaptureMode() const { return m_dwCaptureMode.load(); }
    void ApplyAudioBitrate();
    // The audio setting record in force (the capture-mode one with option 7).
    MEDIA_AUDIO_SETTING GetAudioSetting();
    // The video parameter record in force.
    MEDIA_VIDEO_PARAMS GetVideoParams();
    MEDIA_VIDEO_PARAMS GetDefaultVideoParams();
    MEDIA_VIDEO_PARAMS GetAppVideoParams();
    void SetUserAudioFormat(uint32_t userId, uint32_t codec, uint32_t mode, uint32_t channels, uint32_t rate,
                            uint32_t bits) override;
    void SetUserVideoFormat(uint32_t userId, uint32_t codec, uint32_t width, uint32_t height,
                            uint32_t pixelFormat) override;
    void ResetUserAudio(uint32_t userId) override;
    void ResetUserVideo(uint32_t userId) override;
    // Under the local item's mutex; the handle or -1.
    int32_t OpenLocalVideoEncoder(USER_MEIDA_ITEM& item);
    void CloseLocalVideoEncoder();
    void CloseLocalAudioEncoder();
    void NegotiateVideoCodec(USER_MEIDA_ITEM& item);
    void OnUserMediaInfoChange(uint32_t userId, const MEDIA_INFO& info) override;
    bool GetUserVideoSize(uint32_t userId, uint32_t* width, uint32_t* height);
    uint32_t GetUserVideoRotation(uint32_t userId);
    uint32_t GetUserVideoMirror(uint32_t userId);
    uint32_t GetUserSpeakVolume(uint32_t userId);
    bool GetVideoReinit() const { return m_bVideoReinit.load(); }

    // ================= devices =============================================
    uint32_t RefreshDeviceList(uint32_t kind) override;
    // The kind's names (empty slots dropped).
    std::vector<std::string> GetDeviceNames(uint32_t kind);
    void SelectDevice(uint32_t kind, int32_t index);
    int32_t GetSelectedDevice(uint32_t kind);
    void OpenAudioCapture() override;
    void CloseAudioCapture() override;
    void AudioCaptureControl(bool active) override;
    void ResetAudioCapture();
    void OpenAudioPlayback() override;
    void CloseAudioPlayback() override;
    void ResetAudioPlayback();
    void OnPlaybackFormatNotify(const WAVEFORMATEX& format);
    void OpenVideoCapture() override;
    void CloseVideoCapture() override;
    void LocalVideoControl(bool on) override;
    void ResetVideoCapture();
    void CloseVideoDecoders();
    void CloseAllVideoDecoders() override { CloseVideoDecoders(); }
    void SendStreamReset(uint32_t kind) override;
    void SetExtVideoInput();
    void SetExtAudioInput(bool on);
    uint32_t GetCameraRunState() override { return m_dwVideoCaptureState.load(); }
    uint32_t GetCurrentAudioSequence() override { return m_dwAudioSequence.load(); }
    uint32_t GetCurrentVideoSequence() override { return m_dwVideoSequence.load(); }
    void RequestKeyFrame() override { m_bKeyFrameRequest = true; }
    bool LocalCaptureControl(uint32_t streamIndex, bool open) override;
    uint32_t GetAudioCaptureState() const { return m_dwAudioCaptureState.load(); }
    uint32_t GetPlaybackState() const { return m_dwPlaybackState.load(); }
    WAVEFORMATEX GetPlaybackFormat();
    bool IsCameraOn() const { return m_bCameraOn.load(); }
    // Runs a playback reset on the control thread (posted from the capture path).
    void PostPlaybackReset();
    void OnMediaReset(uint32_t kind) override;
    // The size the camera was last opened with.
    uint32_t GetCameraOpenWidth() const { return m_dwOpenWidth.load(); }
    uint32_t GetCameraOpenHeight() const { return m_dwOpenHeight.load(); }

    // ================= orientation, clipping, position, recording, snapshots =
    void ApplyOrientation(uint32_t* flags, uint32_t code, uint32_t camera, int32_t capturePixFmt);
    // The picture to use (the input, or buf with the new size).
    const uint8_t* ClipAndRotate(const uint8_t* picture, std::vector<uint8_t>& buf, uint32_t* width,
                                 uint32_t* height, uint32_t rotationFlags, int32_t clipMode);
    void SetDeviceOrientation(int32_t angle);
    void DrawDateTimeOverlay(uint8_t* picture, uint32_t width, uint32_t height);
    void SetVideoPos(uint32_t userId, void* view, int32_t left, int32_t top, int32_t right, int32_t bottom,
                     uint32_t streamIndex, uint32_t param);
    int SetUserControlFlags(uint32_t userId, uint32_t value);
    void ResendUserControlFlags(bool failed, uint32_t lParam) override;
    int SetRecordOption(uint32_t option, const void* value, uint32_t length);
    int GetRecordOption(uint32_t option, void* buffer, uint32_t size);
    int StreamRecordCtrl(uint32_t userId, bool start, uint32_t flags, uint32_t param, const char* text);
    int SnapShot(uint32_t userId, uint32_t flags, uint32_t streamIndex, const char* text);
    bool IsUserRecording(uint32_t userId);
    bool IsAnyVideoRecording();
    void FeedVideoFrameToRecorders(uint32_t userId, uint32_t streamIndex, const uint8_t* picture, uint32_t size,
                                   uint32_t width, uint32_t height, uint32_t pixelFormat, uint32_t tick,
                                   uint32_t frameFlags, uint32_t userControl);
    void OnRecordAudioData(uint32_t userId, uint32_t streamIndex, uint32_t rate, uint32_t channels, uint32_t bits,
                           uint32_t timeStamp, const uint8_t* pcm, uint32_t length) override;
    void OnRecordVideoData(uint32_t userId, uint32_t streamIndex, uint32_t width, uint32_t height,
                           uint32_t tickFlags, uint32_t pixelFormat, const uint8_t* picture,
                           uint32_t size) override;
    int SendRecordStream(uint32_t targetUserId, const uint8_t* data, uint32_t length, uint32_t flags,
                         uint32_t sequence, uint32_t timeStamp, bool send);
    int WriteSnapshotFile(uint32_t userId, const RECORD_INFO_BLOCK& request, uint32_t width, uint32_t height,
                          uint32_t pixelFormat, const uint8_t* picture, uint32_t size);
    int SendSnapshotToServer(uint32_t userId, RECORD_INFO_BLOCK& request, uint32_t width, uint32_t height,
                             uint32_t pixelFormat, const uint8_t* picture, uint32_t size);
    // The recorder takes its audio or video parameters from the user's
    // stream-format record (once); under the item's mutex.
    void TakeRecorderAudioFormat(uint32_t userId, USER_MEIDA_ITEM& item);
    void TakeRecorderVideoFormat(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t width, uint32_t height);
    // The last orientation code the frames were turned by.
    uint32_t GetLastOrientation();

    // ================= display-format probe, PCM dumps ======================
    void StartDisplayFormatProbe(uint32_t value);
    static void DisplayFormatProbeThread(CMediaCenter* centre);
    void ApplyOption80(uint32_t value);
    void ApplyOption81(uint32_t value);
    void ApplyOption82(uint32_t value);
    int32_t GetDisplayPixelFormat() const { return m_iDisplayPixFmt.load(); }
    uint32_t GetDisplayOption() const { return m_dwDisplayOption.load(); }
    CAudioPCMRecord& PCMRecord() { return m_PCMRecord; }
    IAudioPCMRecord* GetPCMRecord() override { return &m_PCMRecord; }

    // ================= what the stream objects ask ==========================
    void WriteSnapShot(bool secondWriter, int32_t userId, int width, int height, uint32_t pixelFormat,
                       const uint8_t* data, uint32_t length, const STREAM_SNAPSHOT_REQUEST& request) override;
    bool IsRecordingVideo() override { return IsAnyVideoRecording(); }
    void PostRecordPicture(int32_t userId, uint32_t streamIndex, int width, int height, uint32_t timeStamp,
                           uint32_t pixelFormat, const uint8_t* data, uint32_t length) override;
    int SendVideoStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                        uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId) override;
    void AddBitrateSample(int32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes) override;
    uint32_t GetInitFlags() override;
    uint32_t GetVideoDataPixelFormat() override;
    void OnVideoDataCallBack(int32_t userId, uint32_t streamIndex, const uint8_t* data, uint32_t length,
                             const BITMAPINFOHEADER& header, uint32_t timeStamp) override;
    int32_t GetLocalUserId() override;
    bool HasVideoReceiver() override;
    uint32_t GetServerFunctionMask() override;

private:
    // ---- object, start, modules, items, release ----------------------------
    void LoadMediaUtil();
    void LoadMediaShow();
    void LoadMediaCore();
    void BindModules();
    void FillDefaultMediaInfo();
    // The map key of a user (the local user's own id becomes -1).
    uint32_t MapUserId(uint32_t userId);
    // Releases the item's resources (takes its mutex).
    void ReleaseItemResources(uint32_t userId, USER_MEIDA_ITEM& item);
    MediaItemPtr MakeItem();
    void FreeWorkBuffers();
    void Trace(const char* step);

    // ---- receive to play and display ---------------------------------------
    bool ReceivesAudioOf(uint32_t userId);
    bool ReceivesVideoOf(uint32_t userId);
    // The stream buffer manager of stream 0 (held by holder), or null.
    CStreamBufferMgr* MainStreamManager(std::shared_ptr<IStreamBufferControl>* holder);
    void PostRecordAudio(uint32_t userId, uint32_t streamIndex, uint32_t rate, uint32_t channels, uint32_t bits,
                         uint32_t timeStamp, const uint8_t* pcm, uint32_t length);
    int ReceiveAudioPayload(uint32_t userId, const MediaItemPtr& item, uint32_t flags, const uint8_t* data,
                            uint32_t length, bool play, uint32_t timeStamp);
    int PlayAudioFrame(uint32_t userId, const MediaItemPtr& item, uint32_t streamIndex, const uint8_t* frame,
                       uint32_t length, bool play, uint32_t timeStamp);
    // Under the decode blocks' and the item's mutexes.
    int PlayAudioFrameLocked(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t streamIndex, const uint8_t* frame,
                             uint32_t length, bool play, uint32_t timeStamp, int32_t* newSlot);
    int DecodeAndShowVideo(uint32_t userId, const MediaItemPtr& item, uint32_t streamIndex, uint32_t flags,
                           const uint8_t* frame, uint32_t length, uint32_t timeStamp);
    // Under the decode output's and the item's mutexes.
    int DecodeVideoFrameLocked(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t flags, const uint8_t* frame,
                               uint32_t length, uint32_t* width, uint32_t* height, uint32_t* size,
                               int32_t* firstDelay);
    // Takes the decoder's picture size as the item's when it differs.
    void AdoptDecodedSize(USER_MEIDA_ITEM& item);

    // ---- orientation, clipping, position, recording, snapshots --------------
    // The record request of a recording or a server snapshot.
    RECORD_INFO_BLOCK RecordSettingsBlock();
    // The server's record value (255: none).
    uint32_t GetServerRecordValue();
    std::string SnapshotNamePart(uint32_t userId);
    static void OnRecordPacket(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                               uint32_t sequence, uint32_t timeStamp, void* user);
    int SendRecordPacket(uint32_t streamIndex, uint32_t targetUserId, const uint8_t* data, uint32_t length,
                         uint32_t flags, uint32_t sequence, uint32_t timeStamp);

    // ---- display-format probe ----------------------------------------------
    // Joins a probe still running, then starts a new one.
    void StartProbeThread();
    void JoinProbe();

    // ---- devices -------------------------------------------------------------
    // The 3/98 packet alone.
    void SendRawStreamReset(uint32_t kind);

    CControlCenter* m_pControl = nullptr;
    std::mutex m_LifeMutex;  // Init and Release against each other
    std::atomic<bool> m_bReleased{false};
    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nIntake{0};  // admitted intake entries
    StartTrace m_StartTrace;  // under m_LifeMutex

    MEDIA_UTIL_MODULE m_MediaUtil;
    MEDIA_SHOW_MODULE m_MediaShow;
    MEDIA_CORE_MODULE m_MediaCore;

    std::mutex m_PluginMutex;
    std::vector<std::string> m_Plugins;

    std::atomic<bool> m_bDebug[5] = {};

    // Capture device slots.
    std::mutex m_SlotMutex;
    sp<CLocalCaptureDevice> m_CaptureDevices[MEDIA_CAPTURE_SLOTS];

    // Media map and the pool of released items.
    std::mutex m_MapMutex;
    std::unique_ptr<std::map<uint32_t, MediaItemPtr>> m_pMediaMap;
    struct ItemPool;
    std::shared_ptr<ItemPool> m_pPool;

    // ---- audio capture to send ---------------------------------------------
    std::atomic<uint32_t> m_dwAudioCaptureState{MEDIA_STATE_CLOSED};
    std::atomic<bool> m_bCaptureActive{true};
    std::mutex m_ResampleMutex;  // the capture resampler and its buffer
    int32_t m_iCaptureResampler = -1;
    std::vector<uint8_t> m_ResampleBuf;
    std::atomic<uint32_t> m_dwAudioSequence{0};
    std::atomic<uint32_t> m_dwAudioTimeStamp{0};
    std::atomic<uint32_t> m_dwAudioStampTick{0};
    std::atomic<uint32_t> m_dwLastVoiceTick{0};
    std::mutex m_AudioEncodeMutex;        // the two buffers below
    std::vector<uint8_t> m_EncodeBlocks;  // 20 x 1024, made on first use
    std::vector<uint8_t> m_AudioChunkBuf;
    uint32_t m_dwAudioEncodeLogTick = 0;  // under m_AudioEncodeMutex
    // Logged in, not logging out and not releasing.
    bool IsSendingAllowed();
    // The server asks for the local audio, or another user receives it.
    bool OthersTakeLocalAudio();
    // The codec and bit rate of the audio setting record in force.
    void StoreAudioSettingCodec(uint32_t codec, uint32_t bitrate);

    // ---- video capture to send ---------------------------------------------
    std::atomic<uint32_t> m_dwVideoCaptureState{MEDIA_STATE_CLOSED};
    std::atomic<bool> m_bCameraOn{false};
    std::atomic<uint32_t> m_dwCaptureFrameRate{0};
    std::atomic<uint32_t> m_dwPacingStart{0};
    std::atomic<uint32_t> m_dwPacingFrames{0};
    std::atomic<bool> m_bKeyFrameRequest{false};
    std::atomic<uint32_t> m_dwVideoSequence{0};
    std::atomic<uint32_t> m_dwVideoTimeStamp{0};
    std::atomic<uint32_t> m_dwVideoStampTick{0};
    // The encode output buffer, the conversion buffer, the MJPEG capture
    // decoder and the encode step.
    std::mutex m_EncodeMutex;
    std::vector<uint8_t> m_VideoEncodeBuf;
    std::vector<uint8_t> m_YUV420Buf;
    int32_t m_iMJPEGDecoder = -1;
    uint32_t m_dwVideoEncodeCount = 0;      // under m_EncodeMutex: the encode timing line
    uint64_t m_qwVideoEncodeTotalMs = 0;
    uint32_t m_dwVideoEncodeLogTick = 0;
    std::vector<uint8_t> m_VideoRotateBuf;  // under m_EncodeMutex: the turned and clipped picture

    // ---- receive to play and display -----------------------------------------
    std::mutex m_AudioDecodeMutex;          // the decode blocks
    std::vector<uint8_t> m_DecodeBlocks;    // 20 x 10000
    std::mutex m_VideoDecodeMutex;          // the video decode output buffer
    std::vector<uint8_t> m_VideoDecodeBuf;
    std::vector<uint8_t> m_VideoFramePad;   // the frame with padding, under m_VideoDecodeMutex

    // ---- codec set-up, negotiation, local video parameters -----------------
    std::mutex m_SettingsMutex;  // the records below
    MEDIA_AUDIO_SETTING m_ServerAudio;
    MEDIA_AUDIO_SETTING m_ModeAudio;
    MEDIA_VIDEO_PARAMS m_DefaultVideo;
    MEDIA_VIDEO_PARAMS m_AppVideo;
    bool m_bDefaultVideo = true;
    uint32_t m_dwVideoOption36 = 0;
    std::atomic<uint32_t> m_dwCaptureMode{0};
    std::atomic<bool> m_bVideoReinit{false};

    // ---- devices -------------------------------------------------------------
    std::mutex m_DeviceMutex;  // the device tables and the playback format
    char m_DeviceNames[3][MEDIA_DEVICE_LIST_MAX][MEDIA_DEVICE_NAME_MAX + 1] = {};
    bool m_bInCardAudio = false;
    WAVEFORMATEX m_PlaybackFormat{};
    std::atomic<bool> m_bPerStreamFormat{false};
    std::atomic<uint32_t> m_dwPlaybackState{MEDIA_STATE_CLOSED};
    std::atomic<bool> m_bRestartPending{false};
    std::atomic<int32_t> m_iPlaybackDevice{-1};
    std::atomic<uint32_t> m_dwOpenWidth{0};
    std::atomic<uint32_t> m_dwOpenHeight{0};
    std::string m_strVideoCaptureSetting;  // "%d-%s", under m_DeviceMutex
    std::string m_strAudioCaptureSetting;

    // ---- orientation, clipping, recording, snapshots -----------------------
    std::mutex m_OrientationMutex;  // the last orientation code and its tick
    uint32_t m_dwLastOrientation = 0;
    uint32_t m_dwOrientationTick = 0;
    std::atomic<uint32_t> m_dwCaptureFlagsLow{0};
    std::atomic<uint32_t> m_dwCaptureFlagsHigh{0};
    std::atomic<bool> m_bAutoRotation{true};
    std::atomic<uint32_t> m_dwOption97{0};
    std::atomic<uint32_t> m_dwOption100{0};
    std::atomic<uint32_t> m_dwOption103{0};
    std::atomic<int32_t> m_iClipMode{-1};
    std::mutex m_RecordMutex;  // the settings block and the folders
    uint8_t m_RecordSettings[600] = {};
    std::string m_strRecordFolder;
    std::string m_strSnapShotFolder;

    // ---- display-format probe, PCM dumps -------------------------------------
    CAudioPCMRecord m_PCMRecord{true};
    std::atomic<int32_t> m_iDisplayPixFmt{-1};
    std::atomic<uint32_t> m_dwDisplayOption{0};
    std::mutex m_ProbeMutex;  // the probe thread handle
    std::thread m_ProbeThread;
};
