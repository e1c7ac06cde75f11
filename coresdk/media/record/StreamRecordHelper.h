// The record task of one user: waits until the formats it needs are known,
// opens a record sink (a file through the recorder, or a re-encoded stream
// handed back to the media centre), mixes the audio of the users fed to it on
// its own thread every 10 ms, composes the video of several users side by
// side or picture in picture, and when stopped reports the file and its
// length as a record result.
//
// The media centre fills the public fields before RecordCtrl(true) and feeds
// the inputs while holding the recorded user's media item lock, so inputs do
// not overlap; the task's mutex keeps them apart from the record thread and
// Stop all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/media/StreamFormat.h"
#include "coresdk/media/record/RecordInfo.h"
#include "coresdk/media/record/RecordSink.h"

// How long the task waits for the second of two formats before it records
// with the one it has.
constexpr uint32_t RECORD_FORMAT_WAIT_MS = 3000;
constexpr uint32_t RECORD_MIX_INTERVAL_MS = 10;
constexpr size_t RECORD_MAX_ITEMS = 64;  // audio or video items per task

// The record result (callback kind 7): user, error, file name, length in
// seconds, record flags, the caller's parameter and text.
using RecordResultFunc = void (*)(void* userData, uint32_t userId, uint32_t errorCode, const char* fileName,
                                  uint32_t elapse, uint32_t flags, uint32_t param, const char* userText);
// Makes the sink: the stream sink when stream is true, else the file sink.
using RecordSinkFactory = std::unique_ptr<CRecordSinkBase> (*)(bool stream, void* userData);

class CStreamRecordHelper {
 public:
  explicit CStreamRecordHelper(int32_t localUserId);
  virtual ~CStreamRecordHelper();
  CStreamRecordHelper(const CStreamRecordHelper&) = delete;
  CStreamRecordHelper& operator=(const CStreamRecordHelper&) = delete;

  // Start: running set; stop: Stop. Both drop every item. 0.
  int RecordCtrl(bool start);
  void Stop();
  bool IsRecording();
  // Started and not stopped (the sink may still wait for its formats).
  bool IsRunning() const { return m_bRunning.load(); }

  // user -1 is the local user.
  void InputAudioData(int32_t userId, uint32_t streamIndex, uint32_t sampleRate, uint32_t channels, uint32_t bits,
                      const uint8_t* pcm, uint32_t length);
  void InputVideoFrame(int32_t userId, uint32_t streamIndex, int width, int height, uint32_t pixelFormat,
                       const uint8_t* picture, uint32_t size);
  void InputVideoData(const uint8_t* data, uint32_t length, uint32_t frameFlags);
  void ClearItems();

  // One round of the mixer (the record thread calls it every 10 ms): every
  // 20 ms block that is due by the clock since the first audio input.
  void MixAudio();

  // Brings an I420 picture to the target size by the clip mode (0 to 3).
  static bool ScaleToRecordSize(const uint8_t* src, int width, int height, uint8_t* dst, int targetWidth,
                                int targetHeight, uint32_t clipMode);
  // The composite layout for a number of video items and its cell count.
  static int CellLayout(size_t items);
  static int CellCount(int layout);

  // Test seams: the sink maker and the record result (default: the file or
  // stream sink, and the callback delivery's record entry).
  void SetSinkFactory(RecordSinkFactory factory, void* userData);
  void SetResultCallback(RecordResultFunc callback, void* userData);

  // Filled by the media centre.
  int32_t m_iRecordUserId = -1;
  std::string m_strUserName;  // at most 99 characters
  std::string m_strFolder;    // at most 255 characters
  std::atomic<uint32_t> m_dwFlags{0};
  RECORD_INFO_BLOCK m_Info;
  int32_t m_iStreamIndex = -1;
  RecordFormatCallback m_pfnFormat = nullptr;
  void* m_pFormatUser = nullptr;
  RecordPacketCallback m_pfnPacket = nullptr;
  void* m_pPacketUser = nullptr;
  // Set by the media centre when the formats arrive (the first one sets the
  // start tick).
  std::atomic<uint32_t> m_dwStartTick{0};
  std::atomic<bool> m_bAudioReady{false};
  std::atomic<bool> m_bVideoReady{false};
  AUDIO_STREAM_FORMAT m_AudioFormat;
  VIDEO_STREAM_FORMAT m_VideoFormat;

 private:
  struct AudioItem {
    int32_t userId = 0;
    uint32_t streamIndex = 0;
    uint32_t sampleRate = 0, channels = 0, bits = 0;
    int32_t resampler = -1;
    std::vector<uint8_t> convert;
    CRingBuffer ring;
    bool ringMade = false;
  };
  struct VideoItem {
    int32_t userId = 0;
    uint32_t streamIndex = 0;
    int width = 0, height = 0;
    uint32_t pixelFormat = 0;
    std::vector<uint8_t> picture;
  };

  // Under the mutex. 0 open, -1 not (yet).
  int InitRecord();
  void ComposeVideo();
  bool ToI420(const VideoItem& item, const uint8_t** picture);
  void PlaceCell(const VideoItem& item, int x, int y, int w, int h);
  void ReleaseItemsLocked();
  void ResetLocked();
  int32_t Normalise(int32_t userId) const { return userId == -1 ? m_iLocalUserId : userId; }

  const int32_t m_iLocalUserId;
  std::atomic<bool> m_bRunning{false};
  std::mutex m_Mutex;
  std::unique_ptr<CRecordSinkBase> m_pSink;
  RecordSinkFactory m_pfnSinkFactory = nullptr;
  void* m_pSinkFactoryUser = nullptr;
  RecordResultFunc m_pfnResult = nullptr;
  void* m_pResultUser = nullptr;

  int m_iRecordWidth = 0, m_iRecordHeight = 0;
  std::vector<uint8_t> m_Canvas;
  std::vector<uint8_t> m_Convert;
  std::vector<uint8_t> m_Scaled;
  std::vector<uint8_t> m_Scratch;
  int m_iLayout = -1;

  std::vector<std::unique_ptr<AudioItem>> m_AudioItems;
  std::vector<std::unique_ptr<VideoItem>> m_VideoItems;

  bool m_bHaveFirstAudioTick = false;
  uint32_t m_dwFirstAudioTick = 0;
  uint64_t m_qwMixedSamples = 0;
  std::vector<int64_t> m_MixSums;
  std::vector<int16_t> m_MixBlock;
  std::vector<uint8_t> m_MixRead;

  uint64_t m_qwComposedFrames = 0;
  bool m_bInitFailureLogged = false;
  std::thread m_Thread;
};
