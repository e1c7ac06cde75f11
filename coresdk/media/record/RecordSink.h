// Record sinks: where the record task puts a user's recording. The file sink
// names the file (or takes a stream address), opens the recorder and writes
// audio and video into it, passing H.264 through or decoding, turning and
// re-encoding; on close it removes a file of its own that got no data. The
// stream sink encodes the mixed audio and composed video itself and hands
// every packet back through the packet callback, after publishing its formats
// through the format callback.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "coresdk/core/runtime/RingBuffer.h"
#include "coresdk/media/StreamFormat.h"
#include "coresdk/media/record/RecordInfo.h"

// (stream index, stream-format record, its length 12 or 13, kind 2 video or
// 4 audio, user data): publish the record as the format of that stream.
using RecordFormatCallback = void (*)(uint32_t streamIndex, const uint8_t* record, uint32_t length, uint32_t kind,
                                      void* userData);
// (stream index, data, length, packet flags, sequence number, time stamp 0,
// user data): send the packet as media of that stream.
using RecordPacketCallback = void (*)(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                      uint32_t sequence, uint32_t timeStamp, void* userData);

constexpr uint32_t RECORD_FORMAT_KIND_VIDEO = 2;
constexpr uint32_t RECORD_FORMAT_KIND_AUDIO = 4;
constexpr uint32_t RECORD_PACKED_MAX_FRAMES = 20;
constexpr uint32_t RECORD_PACKED_FRAME_CAPACITY = 1024;
constexpr size_t RECORD_FILENAME_SIZE = 256;

// Test hook: while set, the file sink's names take their random number from
// fn instead of the generator seeded with the tick (nullptr restores it).
void SetRecordRandomOverride(int (*fn)());

class CRecordSinkBase {
 public:
  CRecordSinkBase();
  virtual ~CRecordSinkBase();
  CRecordSinkBase(const CRecordSinkBase&) = delete;
  CRecordSinkBase& operator=(const CRecordSinkBase&) = delete;

  virtual bool IsOpen() = 0;
  // The name reported as the record file.
  virtual std::string GetFileName() = 0;
  // 0 opened (or open already), -1 failed. Every field below is set before.
  virtual int Open() = 0;
  // 0 written, -1 not.
  virtual int Write(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) = 0;
  // Writes the file name (empty when no file remains) and the length in
  // whole seconds. 0.
  virtual int Close(char* fileName, uint32_t size, uint32_t* seconds) = 0;

  int32_t m_iUserId = -1;
  std::string m_strUserName;  // at most 99 characters
  std::string m_strFolder;    // at most 255 characters, ending in '/'
  uint32_t m_dwOpenFlags = RECORD_OPEN_FLAGS;
  int32_t m_iStreamIndex = -1;
  RecordFormatCallback m_pfnFormat = nullptr;
  void* m_pFormatUser = nullptr;
  RecordPacketCallback m_pfnPacket = nullptr;
  void* m_pPacketUser = nullptr;
  AUDIO_STREAM_FORMAT m_AudioFormat;  // cbSize 0 when absent
  VIDEO_STREAM_FORMAT m_VideoFormat;
  RECORD_INFO_BLOCK m_Info;
};

class CRecordFileSink : public CRecordSinkBase {
 public:
  CRecordFileSink() = default;
  ~CRecordFileSink() override;

  bool IsOpen() override;
  std::string GetFileName() override;
  int Open() override;
  int Write(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) override;
  int Close(char* fileName, uint32_t size, uint32_t* seconds) override;

  // A user name that can stand in a file name; empty when it cannot (a
  // separator or control character, nothing but dots, or no text at all).
  static std::string FileNamePart(const std::string& userName);

 private:
  bool MakePath(const std::string& wanted, bool* network);
  // Decodes an encoded frame and turns it by its flags; the picture is the
  // block's record size. false: the frame is dropped.
  bool DecodeAndTurn(const uint8_t* data, uint32_t length, uint32_t flags, const uint8_t** picture,
                     uint32_t* pictureSize);
  void FreeAll();

  std::mutex m_Mutex;
  int32_t m_iRecorder = -1;
  int32_t m_iResampler = -1;
  std::vector<uint8_t> m_ResampleBuffer;
  int32_t m_iDecoder = -1;
  std::vector<uint8_t> m_Decoded;
  std::vector<uint8_t> m_Turned;
  std::vector<uint8_t> m_Fitted;
  bool m_bTranscode = false;
  bool m_bCreatedFile = false;  // the path names a file this sink made
  bool m_bNetwork = false;
  uint64_t m_qwAudioSamples = 0;
  uint64_t m_qwVideoFrames = 0;
  int64_t m_iFirstVideo = -1, m_iLastVideo = -1;
  int64_t m_iFirstAudio = -1, m_iLastAudio = -1;
  std::string m_strPath;
};

class CRecordStreamSink : public CRecordSinkBase {
 public:
  CRecordStreamSink() = default;
  ~CRecordStreamSink() override;

  bool IsOpen() override;
  std::string GetFileName() override { return "Stream Record"; }
  int Open() override;
  int Write(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) override;
  int Close(char* fileName, uint32_t size, uint32_t* seconds) override;

 private:
  void FreeAll();
  int EncodeChunk(const uint8_t* chunk, uint32_t length);

  int32_t m_iVideoEncoder = -1;
  int32_t m_iAudioEncoder = -1;
  int32_t m_iResampler = -1;
  std::vector<uint8_t> m_ResampleBuffer;
  CRingBuffer m_AudioRing;
  uint32_t m_dwChunk = 0;
  std::vector<uint8_t> m_Chunk;
  std::vector<uint8_t> m_VideoBuffer;
  std::vector<uint8_t> m_AudioFrames;  // 20 frame buffers of 1024 bytes
  std::vector<uint8_t> m_Packed;
  uint32_t m_dwVideoSeq = 0;
  uint32_t m_dwAudioSeq = 0;
};
