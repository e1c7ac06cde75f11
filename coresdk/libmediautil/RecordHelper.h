// The recorder: one recording through FFmpeg's muxers (a local file whose
// container follows its extension, or an FLV stream to an "rtmp://" address),
// fed pictures or encoded H.264 frames and PCM or encoded audio, with audio
// and video time stamps kept in step with the wall clock. Reached through the
// handle entries DOMU_Record* (registered in CGlobalManager) and the one-shot
// DOMU_WritePictureFile.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/libmediautil/GlobalManager.h"
#include "coresdk/libmediautil/MediaUtil.h"

// One video frame for the recorder: an I420 picture of the parameters' size
// (the encoder's own pixel format is reached through a scaler), or an encoded
// frame. dwFlags bit 0: key frame.
struct DOMU_RECORD_VIDEO_FRAME {
  const uint8_t* lpData;
  uint32_t dwSize;
  uint32_t dwFlags;
  uint32_t dwTimeStamp;  // ms tick
};

// 16-bit interleaved PCM of the audio parameters, or one encoded packet.
struct DOMU_RECORD_AUDIO_FRAME {
  const uint8_t* lpData;
  uint32_t dwLength;
  uint32_t dwTimeStamp;  // ms tick
};

// Open flags.
constexpr uint32_t DOMU_RECORD_OPEN_DEFAULT_THREADS = 0x4;  // the video encoder keeps FFmpeg's thread count
constexpr uint32_t DOMU_RECORD_OPEN_STATUS_LINES = 0x8;     // status lines at close
// The video arrives encoded (H.264 passed through), at least at times: the
// header is written at the first video packet, a key frame, with its
// parameter sets as the stream's parameters (the own encoder then keeps its
// parameter sets in the stream too); audio made before then waits for it.
constexpr uint32_t DOMU_RECORD_OPEN_ENCODED_VIDEO = 0x10;

// Flag of DOMU_WritePictureFile: the picture record is an encoded frame.
constexpr uint32_t DOMU_PICTURE_FILE_ENCODED = 0x40;

// A network target gives up an operation after this long without progress.
constexpr int DOMU_RECORD_NETWORK_TIMEOUT_MS = 5000;

// A record target as it may appear in a log: a file path unchanged, a stream
// address without credentials, path and query (those carry stream keys).
std::string RecordTargetForLog(const std::string& target);

int32_t DOMU_RecordCreate();
int32_t DOMU_RecordSetVideoParam(int32_t id, uint32_t codecId, uint32_t frameRate, uint32_t width, uint32_t height,
                                 uint32_t pixelFormat, uint32_t bitrate);
int32_t DOMU_RecordSetAudioParam(int32_t id, uint32_t codecId, uint32_t channels, uint32_t sampleRate,
                                 uint32_t bitsPerSample, uint32_t bitrate);
// path: GB18030 multi-byte text.
int32_t DOMU_RecordOpen(int32_t id, const char* path, uint32_t flags);
int32_t DOMU_RecordWriteVideo(int32_t id, const DOMU_RECORD_VIDEO_FRAME* frame, int32_t encoded);
int32_t DOMU_RecordWriteAudio(int32_t id, const DOMU_RECORD_AUDIO_FRAME* frame, int32_t encoded);
int32_t DOMU_RecordClose(int32_t id);
int32_t DOMU_WritePictureFile(int width, int height, uint32_t pixelFormat, const DOMU_RECORD_VIDEO_FRAME* picture,
                              uint32_t flags, const char* path);

struct AVFormatContext;
struct AVStream;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
struct AVAudioFifo;

class CRecordHelper : public CGlobalObject {
 public:
  CRecordHelper();
  ~CRecordHelper() override;

  CRecordHelper(const CRecordHelper&) = delete;
  CRecordHelper& operator=(const CRecordHelper&) = delete;

  // FFmpeg codec ids (0: no stream); pixel format is FFmpeg's.
  void SetVideoParam(int codecId, int frameRate, int width, int height, int bitrate, int pixelFormat);
  void SetAudioParam(int codecId, int channels, int sampleRate, int bits, int bitrate);

  bool Open(const char* path, uint32_t flags);
  int WriteVideo(const DOMU_RECORD_VIDEO_FRAME& frame, bool encoded);
  int WriteAudio(const DOMU_RECORD_AUDIO_FRAME& frame, bool encoded);
  // Drain, trailer, close; true when it was open.
  bool CloseRecord();
  void Close() override { CloseRecord(); }

  // Called by the network interrupt callback.
  bool DeadlinePassed() const;

 private:
  bool OpenLocked(const char* path, uint32_t flags);
  bool AddVideoStream(int codecId);
  bool AddAudioStream(int codecId);
  bool OpenVideoEncoder();
  bool OpenAudioEncoder();
  bool WriteHeader();
  bool TakeParameterSets(const uint8_t* data, uint32_t size);
  // Encodes one frame (null drains); false on an encode or write failure.
  // *ended is set when the encoder has nothing more.
  bool EncodeAndWrite(AVCodecContext* codec, AVStream* stream, AVFrame* frame, bool* ended, bool video);
  bool WritePacket(AVPacket* packet, AVCodecContext* codec, AVStream* stream);
  bool EncodeAudioFifo(bool flush);
  void LogStatus();
  void FreeAll();
  void ArmDeadline();
  void LogOnce(uint32_t bit, const char* what, int error);

  std::mutex mutex_;

  // Requested parameters.
  int videoCodecId_ = 0, width_ = 320, height_ = 240, frameRate_ = 25, videoBitrate_ = 400000;
  int pixelFormat_ = 0;  // AV_PIX_FMT_YUV420P
  int audioCodecId_ = 0, channels_ = 2, sampleRate_ = 44100, bits_ = 16, audioBitrate_ = 128000;
  uint32_t openFlags_ = 0;

  AVFormatContext* output_ = nullptr;
  bool network_ = false;
  bool headerWritten_ = false;
  bool headerFailed_ = false;
  bool waitForKeyFrame_ = false;  // the header waits for the first video packet
  AVStream* videoStream_ = nullptr;
  AVCodecContext* videoCodec_ = nullptr;
  AVStream* audioStream_ = nullptr;
  AVCodecContext* audioCodec_ = nullptr;

  AVFrame* videoFrame_ = nullptr;  // the encoder's picture
  AVFrame* tempFrame_ = nullptr;   // I420 picture before the scaler
  SwsContext* scaler_ = nullptr;
  int64_t frameIndex_ = 0;
  int64_t inputFrames_ = 0;
  bool haveVideoTime_ = false;
  uint32_t firstVideoTime_ = 0, lastVideoTime_ = 0;
  bool acceptedVideo_ = false;

  AVFrame* audioFrame_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;  // codec-format samples waiting for a whole frame
  std::vector<uint8_t> convertBuffer_;
  int frameSize_ = 0;            // samples of one codec frame
  int64_t samplesWritten_ = 0;   // next audio presentation time, in codec samples
  bool haveAudioTime_ = false;
  uint32_t firstAudioTime_ = 0;

  // Packets made before the header (encoded video mode).
  std::deque<AVPacket*> pending_;

  bool audioEnded_ = false, videoEnded_ = false;
  uint32_t loggedErrors_ = 0;
  bool opened_ = false;
  std::string path_;
  std::string logPath_;
  int64_t deadlineMs_ = 0;
};
