/*
 * Delivers a recording either as a media file or as encoded packets. The file sink's Open settles
 * the codec settings and the path, Write hands frames to a DOMU recorder, decoding and turning
 * them first where needed, and Close reports name and length or drops an empty file. The stream
 * sink opens its own encoders, announces their formats through one callback and sends packets
 * through another. The file sink guards its state with a mutex; the stream sink's methods take no
 * lock here, so its calls must not overlap. In both, Write succeeds only between Open and Close.
 */
#include "coresdk/media/record/RecordSink.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/RecordHelper.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/record/RecordPicture.h"

namespace {

// While set, this function replaces std::rand for the numbers in file names; null brings std::rand
// back.
std::atomic<int (*)()> g_randomOverride{nullptr};

constexpr size_t kMaxWantedName = 255;

// The override is asked first and is never seeded. Without it, a caller passes seed for its first
// draw only: seeding twice within one tick would repeat the same number.
int NextRandom(bool seed) {
  if (auto fn = g_randomOverride.load(std::memory_order_acquire)) return fn();
  if (seed) std::srand(GetTickCount());
  return std::rand();
}

const char* Extension(uint32_t fileType) {
  switch (fileType) {
    case RECORD_FILETYPE_WMV: return ".wmv";
    case RECORD_FILETYPE_FLV: return ".flv";
    case RECORD_FILETYPE_MP3: return ".mp3";
    case RECORD_FILETYPE_WMA: return ".wma";
    case RECORD_FILETYPE_AAC: return ".aac";
    default: return ".mp4";
  }
}

// Creates the file only when nothing is there yet. 1 made, 0 there already,
// -1 cannot be made.
int CreateExclusive(const std::string& path) {
  std::string utf8;
  if (!Gb18030PathToUtf8(path.c_str(), utf8)) return -1;
  // O_EXCL makes the check and the creation one step, so two recordings cannot both claim a name.
  // The empty file stays behind to hold the name, readable and writable by its owner alone.
  const int fd = ::open(utf8.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  // errno still belongs to open here, as nothing is called in between.
  return errno == EEXIST ? 0 : -1;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 1023 bytes is cut, because vsnprintf keeps room for the terminator.
std::string Format(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  return buf;
}

// Translates sink flags to transform flags. At most one rotation is taken, 90 before 180 before
// 270, while mirroring can be added to any of them.
uint32_t TurnFlags(uint32_t sinkFlags) {
  uint32_t f = 0;
  if (sinkFlags & RECORD_SINK_ROTATE90) {
    f |= I420_TRANSFORM_ROTATE90;
  } else if (sinkFlags & RECORD_SINK_ROTATE180) {
    f |= I420_TRANSFORM_ROTATE180;
  } else if (sinkFlags & RECORD_SINK_ROTATE270) {
    f |= I420_TRANSFORM_ROTATE270;
  }
  if (sinkFlags & RECORD_SINK_MIRROR) f |= I420_TRANSFORM_MIRROR;
  return f;
}

}  // namespace

void SetRecordRandomOverride(int (*fn)()) { g_randomOverride.store(fn, std::memory_order_release); }

CRecordSinkBase::CRecordSinkBase() { ClearRecordInfo(&m_Info); }

CRecordSinkBase::~CRecordSinkBase() = default;

// ---------------------------------------------------------------------------
// File sink

CRecordFileSink::~CRecordFileSink() {
  // Close needs somewhere to write, but the name and length are dropped here. After an earlier
  // Close it returns at once.
  char name[RECORD_FILENAME_SIZE];
  uint32_t seconds = 0;
  Close(name, sizeof(name), &seconds);
}

bool CRecordFileSink::IsOpen() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_iRecorder != -1;
}

// Returns a copy made under the lock. The path outlives a Close that kept the file; it is empty
// after a failed Open or a Close with nothing written.
std::string CRecordFileSink::GetFileName() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_strPath;
}

// Gives back the user name when it can stand inside a file name, or an empty string. A name with a
// separator or control character is refused whole, not stripped, and MakePath then uses the user
// id.
std::string CRecordFileSink::FileNamePart(const std::string& userName) {
  bool onlyDots = true;
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative and count as
  // control characters.
  for (unsigned char c : userName) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return std::string();
    if (c != '.') onlyDots = false;
  }
  if (onlyDots) return std::string();  // also the empty name
  return userName;
}

// Sets m_strPath and claims the name on disk. m_bCreatedFile becomes true only if this call made
// the file, which is what later permits Open or Close to delete it. False means the path does not
// fit RECORD_FILENAME_SIZE with its terminator, or a generated name could not be claimed.
bool CRecordFileSink::MakePath(const std::string& wanted, bool* network) {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  const std::string date = Format("%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  const bool noDateFolder = m_Info.dwOptions & RECORD_OPTION_NO_DATE_FOLDER;
  const std::string ext = Extension(m_Info.dwFileType);
  *network = false;
  m_bCreatedFile = false;

  // An rtmp address, an absolute path or a drive path such as "D:" is used as given, without
  // folder, date or extension.
  const bool unchanged = !wanted.empty() && (wanted.find("rtmp://") != std::string::npos || wanted[0] == '/' ||
                                             (wanted.size() > 1 && wanted[1] == ':'));
  if (unchanged) {
    m_strPath = wanted;
    *network = wanted.find("://") != std::string::npos;
    if (!*network) m_bCreatedFile = CreateExclusive(m_strPath) == 1;
    // The length is tested after the file may have been made; on false, Open removes it again.
    return m_strPath.size() < RECORD_FILENAME_SIZE;
  }
  if (!noDateFolder) CreateDirectoryPath((m_strFolder + date + "/").c_str());
  if (!wanted.empty()) {
    m_strPath = noDateFolder ? m_strFolder + wanted + ext : m_strFolder + date + "/" + wanted + ext;
    if (m_strPath.size() >= RECORD_FILENAME_SIZE) return false;
    // A name the caller asked for may exist already: that is accepted, but the file is then not
    // marked as made here.
    m_bCreatedFile = CreateExclusive(m_strPath) == 1;
    return true;
  }
  const std::string stamp = Format("%02d-%02d-%02d-%03d", st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
  const std::string prefix = noDateFolder ? m_strFolder + date + "_" + stamp : m_strFolder + date + "/" + stamp;
  const std::string name = FileNamePart(m_strUserName);
  if (!name.empty()) {
    // With the time 09:05:07.042, the name "anna" and a draw of 1042, the last part is
    // "09-05-07-042_anna_42" plus the extension.
    m_strPath = prefix + "_" + name + "_" + std::to_string(NextRandom(true) % 100) + ext;
    // If the name is taken, cannot be created or is too long, control falls through to the shorter
    // form with the user id.
    if (m_strPath.size() < RECORD_FILENAME_SIZE && CreateExclusive(m_strPath) == 1) {
      m_bCreatedFile = true;
      return true;
    }
  }
  // Seeds only if the branch above did not, so a second try in the same tick draws a new number.
  m_strPath = prefix + "_" + std::to_string(m_iUserId) + "_" + std::to_string(NextRandom(name.empty()) % 100) + ext;
  if (m_strPath.size() >= RECORD_FILENAME_SIZE) return false;
  m_bCreatedFile = CreateExclusive(m_strPath) == 1;
  // Unlike a wanted name, a generated one must be new, so an existing file is never taken over.
  return m_bCreatedFile;
}

// Reads the wanted name, sets up the recorder, then the path, then opens. m_iRecorder is set only
// at the end, so a failure at any step leaves the sink closed. Returns 0 when open, also if it was
// open before, and -1 on failure.
int CRecordFileSink::Open() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_iRecorder != -1) return 0;

  std::string wanted;
  const std::string text = RecordInfoText(m_Info);
  if (!text.empty()) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // isObject must come before the lookup, since a JSON array or number has no members to look up
    // by name. Text that does not parse leaves wanted empty, and MakePath generates a name.
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject() &&
        root["filename"].isString()) {
      wanted = root["filename"].asString().substr(0, kMaxWantedName);
      // The type has to change before the audio setup and MakePath, which both depend on it.
      if (wanted.find("rtmp://") != std::string::npos) m_Info.dwFileType = RECORD_FILETYPE_FLV;
    }
  }

  const int32_t recorder = DOMU_RecordCreate();
  if (recorder < 0) return -1;
  // A track is recorded only if its format was supplied and the record flags ask for it.
  const bool video = m_VideoFormat.cbSize && (m_Info.dwFlags & RECORD_FLAG_VIDEO);
  const bool audio = m_AudioFormat.cbSize && (m_Info.dwFlags & RECORD_FLAG_AUDIO);
  bool ok = true;
  if (video) {
    const uint32_t codec = m_VideoFormat.codecId ? m_VideoFormat.codecId : MEDIA_CODEC_H264;
    ok = DOMU_RecordSetVideoParam(recorder, codec, m_VideoFormat.frameRate, m_Info.dwWidth, m_Info.dwHeight,
                                  MEDIA_PIXFMT_YUV420, m_Info.dwVideoBitrate) == 1;
  }
  uint32_t rate = m_Info.dwSampleRate;
  if (ok && audio) {
    // The mixer hands over 16-bit stereo at the record rate.
    if (m_Info.dwFileType == RECORD_FILETYPE_FLV && rate != 22050) {
      // FLV sound is written at 22050 Hz here, so mixer output at another rate passes through the
      // resampler.
      m_iResampler = DOMU_CreateAudioResample(RECORD_MIX_CHANNELS, RECORD_MIX_CHANNELS, 22050, static_cast<int>(rate),
                                              16, 16);
      if (m_iResampler < 0) ok = false;
      // One second of output: 2 channels * 22050 samples * 2 bytes = 88200 bytes.
      m_ResampleBuffer.resize(RECORD_MIX_CHANNELS * 22050 * 2);
      rate = 22050;
    }
    ok = ok && DOMU_RecordSetAudioParam(recorder, MEDIA_CODEC_AAC, RECORD_MIX_CHANNELS, rate, 16,
                                        m_Info.dwAudioBitrate ? m_Info.dwAudioBitrate : 64000) == 1;
  }
  // The path comes after the codec settings, so refused settings leave no file or folder behind.
  if (ok) ok = MakePath(wanted, &m_bNetwork);
  uint32_t openFlags = m_dwOpenFlags;
  // H.264 may come encoded: the header waits for its parameter sets.
  if (video && m_Info.dwFileType != RECORD_FILETYPE_WMV) openFlags |= DOMU_RECORD_OPEN_ENCODED_VIDEO;
  if (ok) ok = DOMU_RecordOpen(recorder, m_strPath.c_str(), openFlags) == 1;
  if (!ok) {
    DOMU_RecordClose(recorder);
    // Runs after the recorder has let go of the file and before m_strPath is cleared. A file that
    // existed before this Open stays.
    if (m_bCreatedFile) RemoveFile(m_strPath.c_str());
    g_DebugInfo.LogDebugInfo("User(%d) record file open failed: %s", m_iUserId,
                             RecordTargetForLog(m_strPath).c_str());
    m_strPath.clear();
    m_bCreatedFile = false;
    FreeAll();
    return -1;
  }
  m_iRecorder = recorder;
  // Zero counters tell Close that nothing was written; -1 marks a track without a first time
  // stamp.
  m_qwAudioSamples = m_qwVideoFrames = 0;
  m_iFirstVideo = m_iLastVideo = m_iFirstAudio = m_iLastAudio = -1;
  return 0;
}

// Decodes one frame, turns it by the sink flags and fits it to the record size. On success the
// picture pointer leads into a member buffer, valid until the next call or FreeAll. False means
// the frame gives no picture. The caller holds m_Mutex.
bool CRecordFileSink::DecodeAndTurn(const uint8_t* data, uint32_t length, uint32_t flags, const uint8_t** picture,
                                    uint32_t* pictureSize) {
  const bool key = flags & RECORD_SINK_KEYFRAME;
  const int w = m_VideoFormat.width, h = m_VideoFormat.height;
  const size_t size = I420PictureSize(w, h);
  if (size == 0) return false;
  if (m_iDecoder == -1) {
    // Decoding can only start at a key frame, so earlier frames are refused.
    if (!key) return false;
    const int32_t handle = DOMU_VideoDecoderOpen(m_VideoFormat.codecId ? m_VideoFormat.codecId : MEDIA_CODEC_H264,
                                                 static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (handle <= 0) return false;
    m_iDecoder = handle;
  }
  m_Decoded.resize(size);
  DOMU_FRAME_RECORD in{const_cast<uint8_t*>(data), length, key ? DOMU_FRAME_FLAG_KEY : 0u};
  DOMU_FRAME_RECORD out{m_Decoded.data(), static_cast<uint32_t>(size), 0};
  uint32_t count = 0;
  if (DOMU_VideoDecode(m_iDecoder, &in, &out, &count) != 1 || out.dwSize == 0) return false;
  if (out.dwSize != size) {
    // Another picture size: start again at the next key frame.
    DOMU_VideoDecoderClose(m_iDecoder);
    m_iDecoder = -1;
    return false;
  }
  const uint8_t* pic = m_Decoded.data();
  int pw = w, ph = h;
  const uint32_t turn = TurnFlags(flags);
  if (turn) {
    m_Turned.resize(size);
    // If the rotation is refused, the picture goes on unturned with its sides unswapped.
    if (DOMU_RotatePicture(w, h, pic, m_Turned.data(), turn) == 1) {
      pic = m_Turned.data();
      // Only quarter turns swap the sides; 180 degrees and mirroring keep them.
      if (turn & (I420_TRANSFORM_ROTATE90 | I420_TRANSFORM_ROTATE270)) std::swap(pw, ph);
    }
  }
  const int rw = static_cast<int>(m_Info.dwWidth), rh = static_cast<int>(m_Info.dwHeight);
  if (pw == rw && ph == rh) {
    *picture = pic;
    *pictureSize = static_cast<uint32_t>(size);
    return true;
  }
  const size_t recordSize = I420PictureSize(rw, rh);
  if (recordSize == 0) return false;
  m_Fitted.resize(recordSize);
  std::vector<uint8_t> scratch;
  const bool quarter = pw != w;
  // The clip mode counts only when a quarter turn gives exactly the record size with its sides
  // swapped: 640x480 turned to 480x640 for a 640x480 record. Other sizes are simply scaled.
  const bool fitted = quarter && pw == rh && ph == rw
                          ? FitTurnedPicture(pic, pw, ph, m_Fitted.data(), rw, rh, m_Info.dwClipMode, scratch)
                          : ScaleI420(pic, pw, ph, m_Fitted.data(), rw, rh);
  if (!fitted) return false;
  *picture = m_Fitted.data();
  *pictureSize = static_cast<uint32_t>(recordSize);
  return true;
}

// Raw input goes to the recorder for encoding; encoded input passes through or is decoded first.
// Video is tested before audio, so a call carries one kind. Counters and time stamps move only
// when the recorder accepts the frame.
int CRecordFileSink::Write(const uint8_t* data, uint32_t length, uint32_t timeStamp, uint32_t flags) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_iRecorder == -1 || !data || length == 0) return -1;
  if (flags & RECORD_SINK_RAW) {
    if (flags & RECORD_SINK_VIDEO) {
      DOMU_RECORD_VIDEO_FRAME fr{data, length, (flags & RECORD_SINK_KEYFRAME) ? DOMU_FRAME_FLAG_KEY : 0u, timeStamp};
      if (DOMU_RecordWriteVideo(m_iRecorder, &fr, 0) == 1) {
        ++m_qwVideoFrames;
        if (m_iFirstVideo < 0) m_iFirstVideo = timeStamp;
        m_iLastVideo = timeStamp;
      }
    } else if (flags & RECORD_SINK_AUDIO) {
      const uint8_t* pcm = data;
      uint32_t bytes = length;
      if (m_iResampler >= 0) {
        const int32_t got = DOMU_AudioResample(m_iResampler, m_ResampleBuffer.data(),
                                               static_cast<uint32_t>(m_ResampleBuffer.size()), data, length);
        // No output for this block is not an error; there is just nothing to write.
        if (got <= 0) return 0;
        pcm = m_ResampleBuffer.data();
        bytes = static_cast<uint32_t>(got);
      }
      DOMU_RECORD_AUDIO_FRAME fr{pcm, bytes, timeStamp};
      if (DOMU_RecordWriteAudio(m_iRecorder, &fr, 0) == 1) {
        // Counts 16-bit values over both channels: 400 bytes add 200.
        m_qwAudioSamples += bytes / 2;
        if (m_iFirstAudio < 0) m_iFirstAudio = timeStamp;
        m_iLastAudio = timeStamp;
      }
    }
    return 0;
  }
  if (flags & RECORD_SINK_VIDEO) {
    // Set by the first turned frame and kept until FreeAll, so later frames are decoded as well
    // even without a turn. Stream records do not switch.
    if ((flags & RECORD_SINK_TURN_MASK) && !(m_Info.dwFlags & RECORD_FLAG_STREAM)) m_bTranscode = true;
    const uint32_t codec = m_VideoFormat.codecId ? m_VideoFormat.codecId : MEDIA_CODEC_H264;
    // Frames pass through only in the container's own codec.
    const uint32_t containerCodec = m_Info.dwFileType == RECORD_FILETYPE_WMV ? MEDIA_CODEC_WMV2 : MEDIA_CODEC_H264;
    const bool decode = m_bTranscode || codec != containerCodec;
    const uint8_t* frame = data;
    uint32_t size = length;
    // A frame without a picture, such as one before the first key frame, is skipped and still
    // reported as 0.
    if (decode && !DecodeAndTurn(data, length, flags, &frame, &size)) return 0;
    DOMU_RECORD_VIDEO_FRAME fr{frame, size, (flags & RECORD_SINK_KEYFRAME) ? DOMU_FRAME_FLAG_KEY : 0u, timeStamp};
    // The last argument tells the recorder whether the frame is already encoded: 0 for a decoded
    // picture, 1 for a frame passed through.
    if (DOMU_RecordWriteVideo(m_iRecorder, &fr, decode ? 0 : 1) != 1) return -1;
    ++m_qwVideoFrames;
    if (m_iFirstVideo < 0) m_iFirstVideo = timeStamp;
    m_iLastVideo = timeStamp;
    return 0;
  }
  if (flags & RECORD_SINK_AUDIO) {
    DOMU_RECORD_AUDIO_FRAME fr{data, length, timeStamp};
    if (DOMU_RecordWriteAudio(m_iRecorder, &fr, 1) != 1) return -1;
    // For encoded sound this is no true sample count; Close only compares it with zero.
    m_qwAudioSamples += length / 2;
    if (m_iFirstAudio < 0) m_iFirstAudio = timeStamp;
    m_iLastAudio = timeStamp;
    return 0;
  }
  return -1;
}

// The outputs are cleared first, so they are defined on each return. Calling it on a closed sink
// is harmless.
int CRecordFileSink::Close(char* fileName, uint32_t size, uint32_t* seconds) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (seconds) *seconds = 0;
  if (fileName && size) fileName[0] = '\0';
  if (m_iRecorder == -1) return 0;
  DOMU_RecordClose(m_iRecorder);
  m_iRecorder = -1;
  if (m_qwVideoFrames == 0 && m_qwAudioSamples == 0) {
    // Deletes only an empty recording whose file MakePath made; a network target or an existing
    // file is left alone.
    if (m_bCreatedFile && !m_bNetwork) RemoveFile(m_strPath.c_str());
    m_strPath.clear();
  } else {
    if (fileName && size) {
      // A short buffer gets a cut name, always with a terminator.
      const size_t n = std::min<size_t>(m_strPath.size(), size - 1);
      std::memcpy(fileName, m_strPath.data(), n);
      fileName[n] = '\0';
    }
    // Stamps are in milliseconds and the result is cut to whole seconds: 1000 to 3999 gives 2. The
    // subtraction is modulo 2^32, so a last stamp below the first still yields a positive span.
    const int64_t video = m_iFirstVideo >= 0 ? static_cast<uint32_t>(m_iLastVideo - m_iFirstVideo) / 1000 : 0;
    const int64_t audio = m_iFirstAudio >= 0 ? static_cast<uint32_t>(m_iLastAudio - m_iFirstAudio) / 1000 : 0;
    // The longer track decides: 2 seconds of video and 3 of sound report 3.
    if (seconds) *seconds = static_cast<uint32_t>(std::max(video, audio));
  }
  m_bCreatedFile = false;
  FreeAll();
  return 0;
}

// Releases the decoder and resampler but not the recorder or the path. It must not lock: Open and
// Close call it while holding m_Mutex, which is not recursive.
void CRecordFileSink::FreeAll() {
  if (m_iDecoder != -1) DOMU_VideoDecoderClose(m_iDecoder);
  m_iDecoder = -1;
  if (m_iResampler >= 0) DOMU_DestroyAudioResample(m_iResampler);
  m_iResampler = -1;
  m_ResampleBuffer = {};
  m_Decoded = {};
  m_Turned = {};
  m_Fitted = {};
  m_bTranscode = false;
}

// ---------------------------------------------------------------------------
// Stream sink

CRecordStreamSink::~CRecordStreamSink() { FreeAll(); }

bool CRecordStreamSink::IsOpen() { return m_iVideoEncoder > 0 || m_iAudioEncoder > 0; }

// Opens the encoders asked for and announces each format before any packet can follow. When a step
// fails, the encoders opened so far are closed again, so nothing is left half open.
int CRecordStreamSink::Open() {
  if (IsOpen()) return 0;
  const uint32_t streamIndex = static_cast<uint32_t>(m_iStreamIndex);
  if (m_VideoFormat.cbSize && (m_Info.dwFlags & RECORD_FLAG_VIDEO)) {
    const uint32_t codec = m_Info.dwFileType == RECORD_FILETYPE_WMV ? MEDIA_CODEC_WMV2 : MEDIA_CODEC_H264;
    const uint32_t fps = m_VideoFormat.frameRate ? m_VideoFormat.frameRate : 25;
    const size_t size = I420PictureSize(static_cast<int>(m_Info.dwWidth), static_cast<int>(m_Info.dwHeight));
    // The sides must fit the 16-bit fields of the format record below.
    if (size == 0 || m_Info.dwWidth > 0xFFFF || m_Info.dwHeight > 0xFFFF) return -1;
    m_iVideoEncoder = DOMU_VideoEncoderOpen(codec, fps, m_Info.dwWidth, m_Info.dwHeight, MEDIA_PIXFMT_YUV420,
                                            m_Info.dwVideoBitrate, 3, 3, 3 * fps);
    if (m_iVideoEncoder <= 0) {
      m_iVideoEncoder = -1;
      return -1;
    }
    // One raw picture in size. It serves as the room for encoder output and as the least input
    // length Write accepts.
    m_VideoBuffer.resize(size);
    // The format is rewritten to describe what the encoder produces, not what the source sent.
    m_VideoFormat.cbSize = VIDEO_STREAM_FORMAT_SIZE;
    m_VideoFormat.codecId = static_cast<uint8_t>(codec);
    m_VideoFormat.width = static_cast<uint16_t>(m_Info.dwWidth);
    m_VideoFormat.height = static_cast<uint16_t>(m_Info.dwHeight);
    m_VideoFormat.frameRate = static_cast<uint8_t>(fps);
    uint8_t record[VIDEO_STREAM_FORMAT_SIZE];
    WriteVideoStreamFormat(m_VideoFormat, record);
    if (m_pfnFormat) m_pfnFormat(streamIndex, record, sizeof(record), RECORD_FORMAT_KIND_VIDEO, m_pFormatUser);
  }
  if (m_AudioFormat.cbSize && (m_Info.dwFlags & RECORD_FLAG_AUDIO)) {
    uint32_t codec = 0;
    uint32_t rate = m_Info.dwSampleRate;
    switch (m_Info.dwFileType) {
      case RECORD_FILETYPE_MP4: codec = MEDIA_CODEC_AAC; break;
      case RECORD_FILETYPE_MP3: codec = MEDIA_CODEC_MP3; break;
      case RECORD_FILETYPE_FLV: codec = MEDIA_CODEC_MP3; rate = 22050; break;
      case RECORD_FILETYPE_WMV: codec = MEDIA_CODEC_WMAV2; break;
      // Other file types get no audio encoder: Open still returns 0, and Write refuses sound.
      default: return 0;
    }
    if (m_Info.dwSampleRate < 8000 || m_Info.dwSampleRate > 96000) {
      FreeAll();
      return -1;
    }
    const uint32_t channels = RECORD_MIX_CHANNELS;
    if (rate != m_Info.dwSampleRate) {
      m_iResampler = DOMU_CreateAudioResample(channels, channels, static_cast<int>(rate),
                                              static_cast<int>(m_Info.dwSampleRate), 16, 16);
      if (m_iResampler < 0) {
        FreeAll();
        return -1;
      }
      m_ResampleBuffer.resize(channels * 22050 * 2);
    }
    m_iAudioEncoder = DOMU_AudioEncoderOpen(codec, channels, rate, 16, m_Info.dwAudioBitrate);
    if (m_iAudioEncoder <= 0) {
      m_iAudioEncoder = -1;
      FreeAll();
      return -1;
    }
    // 100 ms of input a chunk, 400 ms in the ring.
    m_dwChunk = m_Info.dwSampleRate * channels * 200 / 1000;
    // At 44100 Hz a chunk is 44100 * 2 * 200 / 1000 = 17640 bytes, and the ring below holds four
    // of them, 70560 bytes.
    m_Chunk.resize(m_dwChunk);
    m_AudioRing.Create(static_cast<int32_t>(m_Info.dwSampleRate * channels * 2 * 2 / 5));
    m_AudioFrames.resize(RECORD_PACKED_MAX_FRAMES * RECORD_PACKED_FRAME_CAPACITY);
    // Room for the worst case: a count byte, a two-byte size for each frame, and every frame at
    // full capacity.
    m_Packed.resize(1 + 2 * RECORD_PACKED_MAX_FRAMES + m_AudioFrames.size());
    m_AudioFormat.cbSize = AUDIO_STREAM_FORMAT_SIZE;
    m_AudioFormat.codecId = static_cast<uint8_t>(codec);
    m_AudioFormat.channels = static_cast<uint8_t>(channels);
    m_AudioFormat.bitsPerSample = 16;
    m_AudioFormat.sampleRate = static_cast<uint16_t>(rate);
    uint8_t record[AUDIO_STREAM_FORMAT_SIZE];
    WriteAudioStreamFormat(m_AudioFormat, record);
    if (m_pfnFormat) m_pfnFormat(streamIndex, record, sizeof(record), RECORD_FORMAT_KIND_AUDIO, m_pFormatUser);
  }
  return 0;
}

// Resamples if needed, encodes one chunk and sends all resulting frames as a single packet.
// Returns 1 if a packet went out, and 0 if the resampler or encoder gave nothing.
int CRecordStreamSink::EncodeChunk(const uint8_t* chunk, uint32_t length) {
  const uint8_t* pcm = chunk;
  uint32_t bytes = length;
  if (m_iResampler >= 0) {
    const int32_t got = DOMU_AudioResample(m_iResampler, m_ResampleBuffer.data(),
                                           static_cast<uint32_t>(m_ResampleBuffer.size()), chunk, length);
    if (got <= 0) return 0;
    pcm = m_ResampleBuffer.data();
    bytes = static_cast<uint32_t>(got);
  }
  DOMU_FRAME_RECORD outs[RECORD_PACKED_MAX_FRAMES];
  for (uint32_t i = 0; i < RECORD_PACKED_MAX_FRAMES; ++i) {
    outs[i] = DOMU_FRAME_RECORD{m_AudioFrames.data() + i * RECORD_PACKED_FRAME_CAPACITY, RECORD_PACKED_FRAME_CAPACITY,
                                0};
  }
  uint32_t count = RECORD_PACKED_MAX_FRAMES;
  DOMU_PCM_RECORD in{const_cast<uint8_t*>(pcm), bytes};
  if (DOMU_AudioEncode(m_iAudioEncoder, &in, outs, &count) != 1 || count == 0) return 0;
  count = std::min(count, RECORD_PACKED_MAX_FRAMES);
  // Frame data starts behind the count and the sizes: with 3 frames, at byte 7.
  size_t at = 1 + 2 * count;
  m_Packed[0] = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = std::min(outs[i].dwSize, RECORD_PACKED_FRAME_CAPACITY);
    // Sizes are stored low byte first: 300 becomes 0x2C, 0x01.
    m_Packed[1 + 2 * i] = static_cast<uint8_t>(n & 0xFF);
    m_Packed[2 + 2 * i] = static_cast<uint8_t>(n >> 8);
    std::memcpy(m_Packed.data() + at, outs[i].lpData, n);
    at += n;
  }
  // The sequence number advances only for packets sent, so a chunk without output leaves no gap.
  m_pfnPacket(static_cast<uint32_t>(m_iStreamIndex), m_Packed.data(), static_cast<uint32_t>(at),
              RECORD_PACKET_AUDIO_PACKED, m_dwAudioSeq++, 0, m_pPacketUser);
  return 1;
}

// Accepts raw input only and ignores the time stamp: packets carry sequence numbers, with video
// and audio counted apart.
int CRecordStreamSink::Write(const uint8_t* data, uint32_t length, uint32_t, uint32_t flags) {
  if (!(flags & RECORD_SINK_RAW) || !m_pfnPacket || !data || length == 0) return -1;
  if (flags & RECORD_SINK_VIDEO) {
    if (m_iVideoEncoder <= 0 || length < m_VideoBuffer.size()) return -1;
    DOMU_FRAME_RECORD in{const_cast<uint8_t*>(data), length, 0};
    DOMU_FRAME_RECORD out{m_VideoBuffer.data(), static_cast<uint32_t>(m_VideoBuffer.size()), 0};
    if (DOMU_VideoEncode(m_iVideoEncoder, &in, &out, 0) != 1 || out.dwSize == 0) return -1;
    const uint32_t packetFlags = (out.dwFlags & DOMU_FRAME_FLAG_KEY) ? RECORD_PACKET_VIDEO_KEY : RECORD_PACKET_VIDEO;
    m_pfnPacket(static_cast<uint32_t>(m_iStreamIndex), m_VideoBuffer.data(), out.dwSize, packetFlags, m_dwVideoSeq++,
                0, m_pPacketUser);
    return 0;
  }
  if (flags & RECORD_SINK_AUDIO) {
    if (m_iAudioEncoder <= 0) return -1;
    // Only what fits in the ring is taken; the rest of the block is dropped.
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>(length, static_cast<uint32_t>(m_AudioRing.GetFreeSize())));
    if (n > 0) m_AudioRing.Write(data, n);
    // Whole chunks are encoded and the remainder waits: 20000 bytes at 44100 Hz give one chunk and
    // leave 2360. The test for a chunk above 0 keeps the loop from running forever.
    while (m_dwChunk > 0 && m_AudioRing.GetDataSize() >= static_cast<int32_t>(m_dwChunk)) {
      m_AudioRing.Read(m_Chunk.data(), static_cast<int32_t>(m_dwChunk));
      EncodeChunk(m_Chunk.data(), m_dwChunk);
    }
    return 0;
  }
  return -1;
}

int CRecordStreamSink::Close(char* fileName, uint32_t size, uint32_t* seconds) {
  if (fileName && size) fileName[0] = '\0';
  if (seconds) *seconds = 0;
  // Sound still waiting in the ring, less than a chunk, is not encoded.
  FreeAll();
  return 0;
}

// Can be called repeatedly, as the handles go back to -1. Encoder handles count as open above 0,
// the resampler from 0 up.
void CRecordStreamSink::FreeAll() {
  if (m_iVideoEncoder > 0) DOMU_VideoEncoderClose(m_iVideoEncoder);
  if (m_iAudioEncoder > 0) DOMU_AudioEncoderClose(m_iAudioEncoder);
  if (m_iResampler >= 0) DOMU_DestroyAudioResample(m_iResampler);
  m_iVideoEncoder = m_iAudioEncoder = m_iResampler = -1;
  m_ResampleBuffer = {};
  m_Chunk = {};
  m_VideoBuffer = {};
  m_AudioFrames = {};
  m_Packed = {};
  m_dwChunk = 0;
}
