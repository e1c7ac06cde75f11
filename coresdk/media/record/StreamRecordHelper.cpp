/*
 * Gathers the audio and video of a record and feeds them to a sink, which it opens when data
 * arrives and not when the record is started. Sound from the users is converted to the record
 * format and buffered per user and stream; a thread mixes it in 20 ms blocks against the clock.
 * Pictures are scaled and written directly, or kept per user and composed into one canvas, while
 * encoded frames go to the sink as they are. The mutex guards the sink, the items and the work
 * buffers, and Stop joins the thread, closes the sink and reports the finished file. After Stop
 * the flags are zero, so input is ignored until they are set again.
 */
#include "coresdk/media/record/StreamRecordHelper.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/RecordHelper.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/PictureUtils.h"
#include "coresdk/media/record/RecordPicture.h"

namespace {

// Picks the sink for a new record when no other factory is set. The user pointer is not needed and
// may be anything.
std::unique_ptr<CRecordSinkBase> DefaultSink(bool stream, void*) {
  if (stream) return std::make_unique<CRecordStreamSink>();
  return std::make_unique<CRecordFileSink>();
}

// Passes the result on to the process-wide callback helper; the first argument, the user pointer,
// is ignored.
void DefaultResult(void*, uint32_t userId, uint32_t errorCode, const char* fileName, uint32_t elapse, uint32_t flags,
                   uint32_t param, const char* userText) {
  g_DerOdudCallbackHelper.OnRecordSnapShotCallBack(userId, errorCode, fileName, elapse, flags, param, userText);
}

// Keeps out formats that would break the arithmetic in InputAudioData: rate, channels and bits / 8
// are all at least 1 here, and their product is used as a divisor there.
bool UsableAudioFormat(uint32_t rate, uint32_t channels, uint32_t bits) {
  return rate >= 1000 && rate <= 192000 && channels >= 1 && channels <= 8 && (bits == 8 || bits == 16 || bits == 32);
}

}  // namespace

CStreamRecordHelper::CStreamRecordHelper(int32_t localUserId)
    : m_iLocalUserId(localUserId), m_pfnSinkFactory(&DefaultSink), m_pfnResult(&DefaultResult) {
  ClearRecordInfo(&m_Info);
}

// Stop comes first, because it joins the mix thread, and destroying a thread that is still
// joinable ends the program. It leaves the items alone, so they are released afterwards.
CStreamRecordHelper::~CStreamRecordHelper() {
  Stop();
  ClearItems();
}

// Takes effect the next time InitRecord makes a sink; one that exists already stays. Null brings
// back the default.
void CStreamRecordHelper::SetSinkFactory(RecordSinkFactory factory, void* userData) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_pfnSinkFactory = factory ? factory : &DefaultSink;
  m_pSinkFactoryUser = userData;
}

// Stop picks the callback up under the same lock and calls it after unlocking, so a change made
// during that call counts for the next record.
void CStreamRecordHelper::SetResultCallback(RecordResultFunc callback, void* userData) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_pfnResult = callback ? callback : &DefaultResult;
  m_pResultUser = userData;
}

// Starting only sets the running mark; the sink is opened by the first input that finds its
// formats ready. Stopping closes and reports. Both ways the items are cleared, so no sound or
// picture of an earlier record enters the next one.
int CStreamRecordHelper::RecordCtrl(bool start) {
  if (start) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      // Allows one more failure message for the new record.
      m_bInitFailureLogged = false;
    }
    m_bRunning = true;
  } else {
    Stop();
  }
  ClearItems();
  return 0;
}

// False after RecordCtrl(true) until the first usable data has opened the sink.
bool CStreamRecordHelper::IsRecording() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_pSink && m_pSink->IsOpen();
}

// Chooses the smallest layout with room for the items. Three items get layout 3 with four cells,
// five get layout 7 with eight, and ten or more get layout 15 with sixteen.
int CStreamRecordHelper::CellLayout(size_t items) {
  if (items < 3) return 1;
  if (items <= 4) return 3;
  if (items <= 8) return 7;
  if (items == 9) return 8;
  return 15;
}

// For the known layouts this is the number plus one. The 0 for others makes ComposeVideo place
// nothing.
int CStreamRecordHelper::CellCount(int layout) {
  switch (layout) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 4;
    case 7: return 8;
    case 8: return 9;
    case 15: return 16;
    default: return 0;
  }
}

// Works with a scratch buffer of its own and not with m_Scratch, so it does not need the mutex.
bool CStreamRecordHelper::ScaleToRecordSize(const uint8_t* src, int width, int height, uint8_t* dst, int targetWidth,
                                            int targetHeight, uint32_t clipMode) {
  std::vector<uint8_t> scratch;
  return FitPictureByClipMode(src, width, height, dst, targetWidth, targetHeight, clipMode, scratch);
}

// Opens the sink once enough formats are known and returns 0 when it is open. The caller must hold
// m_Mutex. It runs on each input, so -1 can simply mean "not yet", and the caller drops that piece
// of data.
int CStreamRecordHelper::InitRecord() {
  if (!m_bRunning) return -1;
  if (m_pSink && m_pSink->IsOpen()) return 0;
  const bool wantAudio = m_dwFlags & RECORD_FLAG_AUDIO;
  const bool wantVideo = m_dwFlags & RECORD_FLAG_VIDEO;
  const bool audioReady = !wantAudio || m_bAudioReady;
  const bool videoReady = !wantVideo || m_bVideoReady;
  // Unsigned subtraction stays right when the tick counter wraps: 0x10 - 0xFFFFFFF0 is 0x20, or 32
  // ms.
  const uint32_t elapsed = GetTickCount() - m_dwStartTick.load();
  if (!videoReady) {
    // Without video the record starts only if audio is ready and the wait is over, and then it has
    // no video. Missing audio, below, is waited for in the same way.
    if (!audioReady || elapsed < RECORD_FORMAT_WAIT_MS) return -1;
  } else if (!audioReady) {
    if (elapsed < RECORD_FORMAT_WAIT_MS) return -1;
  }
  const bool useAudio = wantAudio && m_bAudioReady;
  const bool useVideo = wantVideo && m_bVideoReady;
  // Reached for instance by a video-only record whose wait has ended without a video format: audio
  // was not wanted, so there is nothing to record.
  if (!useAudio && !useVideo) return -1;

  if (!m_pSink) {
    // Needs both flags; either one alone gives a file sink.
    const bool stream = (m_dwFlags & RECORD_FLAG_SERVER) && (m_dwFlags & RECORD_FLAG_STREAM);
    m_pSink = m_pfnSinkFactory(stream, m_pSinkFactoryUser);
    if (!m_pSink) return -1;
  }
  CRecordSinkBase& sink = *m_pSink;
  sink.m_dwOpenFlags = RECORD_OPEN_FLAGS;
  sink.m_iUserId = m_iRecordUserId;
  sink.m_strUserName = m_strUserName.substr(0, 99);
  sink.m_strFolder = m_strFolder.substr(0, 255);
  sink.m_iStreamIndex = m_iStreamIndex;
  sink.m_pfnFormat = m_pfnFormat;
  sink.m_pFormatUser = m_pFormatUser;
  sink.m_pfnPacket = m_pfnPacket;
  sink.m_pPacketUser = m_pPacketUser;
  // Cleared first, so that a kind that is not used stays at cbSize 0, which tells the sink that it
  // is absent.
  sink.m_AudioFormat = AUDIO_STREAM_FORMAT{};
  sink.m_VideoFormat = VIDEO_STREAM_FORMAT{};
  bool ok = true;
  if (useAudio) {
    // Values of 0 are filled in and more than two channels are cut to two. The results go into
    // m_Info, because the buffering and the mixing work from it later.
    if (m_Info.dwChannels == 0) m_Info.dwChannels = 2;
    m_Info.dwChannels = std::min<uint32_t>(m_Info.dwChannels, 2);
    if (m_Info.dwSampleRate == 0) m_Info.dwSampleRate = m_AudioFormat.sampleRate;
    // Narrower than what InputAudioData takes: input at 192000 Hz can be resampled, but a record
    // at that rate is refused.
    ok = m_Info.dwSampleRate >= 8000 && m_Info.dwSampleRate <= 96000;
    sink.m_AudioFormat = m_AudioFormat;
  }
  if (ok && useVideo) {
    // Only when both are 0 does the size come from the stream. With cells the width is doubled, so
    // 320x240 gives a 640x240 record.
    if (m_Info.dwWidth == 0 && m_Info.dwHeight == 0) {
      m_Info.dwWidth = m_VideoFormat.width * ((m_dwFlags & RECORD_FLAG_CELLS) ? 2u : 1u);
      m_Info.dwHeight = m_VideoFormat.height;
    }
    // The user's own codec: the sink passes H.264 through and decodes others.
    sink.m_VideoFormat = m_VideoFormat;
    // Limited to the largest picture and made even by clearing the lowest bit, 641 becoming 640,
    // since the chroma planes are half as wide and half as high. The size is written back so that
    // the sink is opened with the one used here.
    m_iRecordWidth = static_cast<int>(std::min<uint32_t>(m_Info.dwWidth, MEDIA_MAX_PICTURE_DIMENSION)) & ~1;
    m_iRecordHeight = static_cast<int>(std::min<uint32_t>(m_Info.dwHeight, MEDIA_MAX_PICTURE_DIMENSION)) & ~1;
    m_Info.dwWidth = static_cast<uint32_t>(m_iRecordWidth);
    m_Info.dwHeight = static_cast<uint32_t>(m_iRecordHeight);
    const size_t size = I420PictureSize(m_iRecordWidth, m_iRecordHeight);
    ok = size > 0;
    if (ok) {
      m_Canvas.resize(size);
      FillBlackI420(m_Canvas.data(), m_iRecordWidth, m_iRecordHeight);
      // No layout has this number, so the first cell picture paints the background.
      m_iLayout = -1;
    }
  }
  // Copied after the defaults are filled in. All fields must be set by now, as Open works from
  // them.
  sink.m_Info = m_Info;
  if (ok) ok = sink.Open() == 0;
  if (!ok) {
    // The next input makes a new sink and tries again. That can happen many times a second, which
    // is why the failure is logged only once per start.
    m_pSink.reset();
    m_Canvas = {};
    m_iRecordWidth = m_iRecordHeight = 0;
    if (!m_bInitFailureLogged) {
      m_bInitFailureLogged = true;
      g_DebugInfo.LogDebugInfo("User(%d) record init failed! bAudioPrepare:%d, bVideoPrepare:%d, dwFlags:0x%x, dwFileType:%d",
                               m_iRecordUserId, m_bAudioReady ? 1 : 0, m_bVideoReady ? 1 : 0, m_dwFlags.load(),
                               static_cast<int>(m_Info.dwFileType));
      if (useAudio) {
        g_DebugInfo.LogDebugInfo("\trecord audio parameter: codecid:%d, %d channel, %.1fkHz, %dkbps",
                                 m_AudioFormat.codecId, static_cast<int>(m_Info.dwChannels),
                                 m_Info.dwSampleRate / 1000.0, static_cast<int>(m_Info.dwAudioBitrate / 1000));
      }
      if (useVideo) {
        g_DebugInfo.LogDebugInfo("\trecord video parameter: codecid:%d, %dx%d, %dkbps", m_VideoFormat.codecId,
                                 static_cast<int>(m_Info.dwWidth), static_cast<int>(m_Info.dwHeight),
                                 static_cast<int>(m_Info.dwVideoBitrate / 1000));
      }
    }
    return -1;
  }
  g_DebugInfo.LogDebugInfo("User(%d) record init successed! filepath:%s", m_iRecordUserId,
                           RecordTargetForLog(sink.GetFileName()).c_str());
  // One thread serves the whole record; the check keeps a later opening from starting another. It
  // is started with the mutex held, so its first MixAudio waits until the current input is done.
  if (!m_Thread.joinable()) {
    m_Thread = std::thread([this] {
      while (m_bRunning) {
        MixAudio();
        std::this_thread::sleep_for(std::chrono::milliseconds(RECORD_MIX_INTERVAL_MS));
      }
    });
  }
  return 0;
}

// Converts a piece of PCM to the record format and appends it to the ring of its user and stream,
// from which MixAudio takes it. When the ring is full the oldest sound gives way, so this call
// never waits for room.
void CStreamRecordHelper::InputAudioData(int32_t userId, uint32_t streamIndex, uint32_t sampleRate, uint32_t channels,
                                         uint32_t bits, const uint8_t* pcm, uint32_t length) {
  const int32_t user = Normalise(userId);
  // These tests run before the lock is taken, so input that is not wanted costs little.
  if (!m_bRunning || !(m_dwFlags & RECORD_FLAG_AUDIO) || !m_bAudioReady) return;
  if (user != m_iRecordUserId && !(m_dwFlags & RECORD_FLAG_MIXAUDIO)) return;
  if (!pcm || length == 0 || !UsableAudioFormat(sampleRate, channels, bits)) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (InitRecord() != 0) return;
  const uint32_t recordChannels = m_Info.dwChannels;
  const uint32_t recordRate = m_Info.dwSampleRate;
  const uint32_t frameBytes = recordChannels * 2;

  AudioItem* item = nullptr;
  for (auto& a : m_AudioItems) {
    if (a->userId == user && a->streamIndex == streamIndex) {
      item = a.get();
      break;
    }
  }
  if (!item) {
    // Sound from further users is dropped once the list is full; the existing items go on.
    if (m_AudioItems.size() >= RECORD_MAX_ITEMS) return;
    m_AudioItems.push_back(std::make_unique<AudioItem>());
    item = m_AudioItems.back().get();
    item->userId = user;
    item->streamIndex = streamIndex;
  }
  // Also true for a new item, whose ring and resampler are then set up. On a change of format the
  // ring is made again and what it still held is lost.
  if (item->sampleRate != sampleRate || item->channels != channels || item->bits != bits) {
    if (item->resampler >= 0) DOMU_DestroyAudioResample(item->resampler);
    item->resampler = -1;
    item->ringMade = false;  // made again below for the new format
    item->convert = {};
    // Set to zero until the resampler exists. If creating it fails, the next call sees a different
    // format again and makes another attempt.
    item->sampleRate = item->channels = item->bits = 0;
    if (sampleRate != recordRate || channels != recordChannels || bits != 16) {
      item->resampler = DOMU_CreateAudioResample(static_cast<int>(recordChannels), static_cast<int>(channels),
                                                 static_cast<int>(recordRate), static_cast<int>(sampleRate), 16,
                                                 static_cast<int>(bits));
      if (item->resampler < 0) return;
    }
    item->sampleRate = sampleRate;
    item->channels = channels;
    item->bits = bits;
  }
  if (!item->ringMade) {
    // Holds half a second of 16-bit sound: 44100 * 2 = 88200 bytes for stereo at 44100 Hz, where a
    // second takes 176400.
    if (item->ring.Create(static_cast<int32_t>(recordRate * recordChannels)) != 1) return;
    item->ringMade = true;
  }
  const uint8_t* data = pcm;
  uint32_t bytes = length;
  if (item->resampler >= 0) {
    const uint64_t inBytesPerSecond = uint64_t{sampleRate} * channels * (bits / 8);
    // The output size for this input plus 8192 bytes of reserve. 882 bytes of mono at 22050 Hz
    // become 882 * 44100 * 4 / 44100 = 3528 in stereo at 44100 Hz. The next line raises this to at
    // least one second, here 176400 bytes. 64 bits keep the product from overflowing.
    const uint64_t need = uint64_t{length} * recordRate * frameBytes / inBytesPerSecond + 8192;
    item->convert.resize(std::max<uint64_t>(need, uint64_t{recordRate} * frameBytes));
    const int32_t got = DOMU_AudioResample(item->resampler, item->convert.data(),
                                           static_cast<uint32_t>(item->convert.size()), pcm, length);
    if (got <= 0) return;
    data = item->convert.data();
    bytes = static_cast<uint32_t>(got);
  }
  // Only whole frames go into the ring. A stray half would swap left and right for everything
  // behind it.
  bytes -= bytes % frameBytes;
  // One byte less than the ring size can be filled. A size of 88200 leaves 88199, cut to 88196 for
  // whole stereo frames.
  const uint32_t capacity = static_cast<uint32_t>(item->ring.m_nSize - 1);
  const uint32_t usable = capacity - capacity % frameBytes;
  if (bytes > usable) {
    // Only the newest bytes fit.
    data += bytes - usable;
    bytes = usable;
  }
  const uint32_t free = static_cast<uint32_t>(item->ring.GetFreeSize());
  if (free < bytes) {
    uint32_t skip = bytes - free;
    // Rounded up to whole frames, so reading goes on at a left sample: being 10 bytes short skips
    // 12 in stereo.
    skip += (frameBytes - skip % frameBytes) % frameBytes;
    item->ring.Skip(static_cast<int32_t>(std::min<uint32_t>(skip, static_cast<uint32_t>(item->ring.GetDataSize()))));
  }
  if (bytes > 0) item->ring.Write(data, static_cast<int32_t>(bytes));
  // Starts the clock for mixing. ComposeVideo can start it as well, whichever comes first, so both
  // count from the same moment.
  if (!m_bHaveFirstAudioTick) {
    m_bHaveFirstAudioTick = true;
    m_dwFirstAudioTick = GetTickCount();
  }
}

// Writes as many 20 ms blocks as the time since the first tick demands, whether or not there is
// sound. Items with too little data add silence, so the sound track keeps pace with the clock.
void CStreamRecordHelper::MixAudio() {
  if (!m_bRunning) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (!m_bHaveFirstAudioTick || !m_pSink || m_Info.dwSampleRate == 0) return;
  const uint32_t rate = m_Info.dwSampleRate;
  const uint32_t recordChannels = m_Info.dwChannels == 1 ? 1 : 2;
  // 64 bits: the product passes 32 bits after 97 s at 44.1 kHz.
  const uint64_t due = uint64_t{static_cast<uint32_t>(GetTickCount() - m_dwFirstAudioTick)} * rate / 500;
  // Counted in 16-bit samples of both channels: 1764 at 44100 Hz. The amount due uses the same
  // unit, so 100 ms make 100 * 44100 / 500 = 8820 samples, or five blocks.
  const uint64_t block = rate / 25;  // 20 ms of 16-bit stereo
  if (block == 0) return;
  // What is read from each ring: 3528 bytes in stereo, 1764 in mono. The mixed block has two
  // channels in both cases.
  const uint32_t want = recordChannels * rate / 25;  // 20 ms of the record format, in bytes
  const uint32_t frameBytes = recordChannels * 2;
  m_MixSums.resize(block);
  m_MixBlock.resize(block);
  m_MixRead.resize(want);
  // Matters for a mono record only: the local user goes to the left channel and the others to the
  // right, unless both channels are asked for.
  const bool split = (m_dwFlags & RECORD_FLAG_MIXAUDIO) && !(m_dwFlags & RECORD_FLAG_BOTHCHANNELS);
  // Catches up after a late wake-up with several blocks in one go. The running mark is tested each
  // time so that Stop does not have to wait for all of them.
  while (due >= m_qwMixedSamples + block && m_bRunning) {
    std::fill(m_MixSums.begin(), m_MixSums.end(), 0);
    for (auto& item : m_AudioItems) {
      if (!item->ringMade) continue;
      uint32_t n = std::min<uint32_t>(want, static_cast<uint32_t>(item->ring.GetDataSize()));
      n -= n % frameBytes;
      if (n == 0 || item->ring.Read(m_MixRead.data(), static_cast<int32_t>(n)) != 1) continue;
      const size_t count = n / 2;
      int16_t sample;
      if (recordChannels == 2) {
        for (size_t i = 0; i < count && i < block; ++i) {
          // Copied out because the bytes are not an int16_t array that could be read directly.
          std::memcpy(&sample, m_MixRead.data() + 2 * i, 2);
          m_MixSums[i] += sample;
        }
      } else {
        const bool local = item->userId == m_iLocalUserId;
        for (size_t j = 0; j < count && 2 * j + 1 < block; ++j) {
          std::memcpy(&sample, m_MixRead.data() + 2 * j, 2);
          if (!split || local) m_MixSums[2 * j] += sample;
          if (!split || !local) m_MixSums[2 * j + 1] += sample;
        }
      }
    }
    // Limiting comes after all items are added. Done after each one, it would distort sums that
    // later items bring back into range.
    MixLimitInt16(m_MixSums.data(), block, m_MixBlock.data());
    m_pSink->Write(reinterpret_cast<const uint8_t*>(m_MixBlock.data()), static_cast<uint32_t>(block * 2),
                   GetTickCount(), RECORD_SINK_RAW_AUDIO);
    m_qwMixedSamples += block;
  }
}

// Gives a 4:2:0 view of the item without copying when it has that format already. Otherwise the
// picture is in m_Convert and is good only until the next call, so callers use it up at once.
bool CStreamRecordHelper::ToI420(const VideoItem& item, const uint8_t** picture) {
  if (item.pixelFormat == MEDIA_PIXFMT_YUV420) {
    *picture = item.picture.data();
    return true;
  }
  const size_t size = I420PictureSize(item.width, item.height);
  if (size == 0) return false;
  m_Convert.resize(size);
  uint32_t out = static_cast<uint32_t>(size);
  if (DOMU_ConvertPicture(item.width, item.height, item.pixelFormat, item.picture.data(), item.width, item.height,
                          MEDIA_PIXFMT_YUV420, m_Convert.data(), &out) != 1) {
    return false;
  }
  *picture = m_Convert.data();
  return true;
}

// Fits the picture into a w x h cell and copies it plane by plane onto the canvas. Position and
// size must be even and the position not negative, which ComposeVideo sees to; otherwise the
// halved chroma would not line up with the luma.
void CStreamRecordHelper::PlaceCell(const VideoItem& item, int x, int y, int w, int h) {
  const uint8_t* pic = nullptr;
  if (w <= 0 || h <= 0 || !ToI420(item, &pic)) return;
  m_Scaled.resize(I420PictureSize(w, h));
  if (m_Scaled.empty() ||
      !FitPictureByClipMode(pic, item.width, item.height, m_Scaled.data(), w, h, m_Info.dwClipMode, m_Scratch)) {
    return;
  }
  const int W = m_iRecordWidth, H = m_iRecordHeight;
  // Y, then U and V at a quarter of its size each. On a 640x480 canvas U starts at 307200 and V at
  // 384000.
  uint8_t* canvasPlanes[3] = {m_Canvas.data(), m_Canvas.data() + size_t(W) * H, m_Canvas.data() + size_t(W) * H * 5 / 4};
  const uint8_t* cellPlanes[3] = {m_Scaled.data(), m_Scaled.data() + size_t(w) * h,
                                  m_Scaled.data() + size_t(w) * h * 5 / 4};
  for (int p = 0; p < 3; ++p) {
    const int d = p == 0 ? 1 : 2;
    const int cw = w / d, ch = h / d, cx = x / d, cy = y / d, stride = W / d;
    for (int r = 0; r < ch && cy + r < H / d; ++r) {
      // Cuts the row at the right edge, as the loop above does at the bottom, so a cell that
      // sticks out does not write into the next row or behind the plane.
      const int n = std::min(cw, stride - cx);
      if (n > 0) std::memcpy(canvasPlanes[p] + size_t(cy + r) * stride + cx, cellPlanes[p] + size_t(r) * cw, size_t(n));
    }
  }
}

// Builds one picture from the stored items and writes it. The caller holds m_Mutex. It is called
// when a picture comes in, not by a timer, so it can drop surplus pictures but does not make up
// for ones that never came.
void CStreamRecordHelper::ComposeVideo() {
  if (!m_bRunning || !m_pSink || m_Canvas.empty()) return;
  const uint32_t now = GetTickCount();
  if (!m_bHaveFirstAudioTick) {
    m_bHaveFirstAudioTick = true;
    m_dwFirstAudioTick = now;
  }
  const uint64_t fps = m_VideoFormat.frameRate ? m_VideoFormat.frameRate : 25;
  // Holds the output to the frame rate. At 25 fps, 200 ms allow 25 * 200 / 1000 = 5 pictures; once
  // five are written the next has to wait until 240 ms. The first one always passes.
  if (m_qwComposedFrames > 0 &&
      m_qwComposedFrames >= fps * static_cast<uint32_t>(now - m_dwFirstAudioTick) / 1000) {
    return;
  }
  const int W = m_iRecordWidth, H = m_iRecordHeight;
  if (m_dwFlags & RECORD_FLAG_CELLS) {
    const int layout = CellLayout(m_VideoItems.size());
    if (layout != m_iLayout) {
      // Painted only when the layout changes, because the old pictures could otherwise show
      // through between the new cells.
      FillBlackI420(m_Canvas.data(), W, H);
      m_iLayout = layout;
    }
    const int cells = CellCount(layout);
    int cell = 0;
    auto place = [&](const VideoItem& item) {
      if (cell >= cells) return;
      int x = 0, y = 0, w = 0, h = 0;
      // Clearing the lowest bit makes the cell even, as PlaceCell needs. The cell counts as used
      // even if nothing could be drawn, so the items behind it keep their places.
      if (GetCompositeCell(W, H, layout, cell, &x, &y, &w, &h) == 0) PlaceCell(item, x & ~1, y & ~1, w & ~1, h & ~1);
      ++cell;
    };
    // The recorded user comes first, ordered by stream index 0 to 8; higher ones are not shown.
    // The others follow in the order in which they first sent a picture.
    for (uint32_t s = 0; s <= 8; ++s) {
      for (const auto& item : m_VideoItems) {
        if (item->userId == m_iRecordUserId && item->streamIndex == s) place(*item);
      }
    }
    for (const auto& item : m_VideoItems) {
      if (item->userId != m_iRecordUserId) place(*item);
    }
  } else if (m_dwFlags & RECORD_FLAG_PICINPIC) {
    const VideoItem* main = nullptr;
    const VideoItem* small = nullptr;
    // Takes the first item of the recorded user as the large picture and the first of anybody else
    // as the small one. Further items are not shown.
    for (const auto& item : m_VideoItems) {
      if (!main && item->userId == m_iRecordUserId) main = item.get();
      if (!small && item->userId != m_iRecordUserId) small = item.get();
    }
    // Without the large picture nothing is written, and nothing is counted either, so the next
    // call may still write.
    if (!main) return;
    const uint8_t* pic = nullptr;
    if (!ToI420(*main, &pic) ||
        !FitPictureByClipMode(pic, main->width, main->height, m_Canvas.data(), W, H, m_Info.dwClipMode, m_Scratch)) {
      return;
    }
    if (small && small->pixelFormat == MEDIA_PIXFMT_YUV420) {
      // The small picture gets at most 5/16 of each side, cut to a multiple of 4: on 640x480 that
      // is 200x148.
      const int boxW = (W * 5 / 16 + 1) & ~3;
      const int boxH = (H * 5 / 16 + 1) & ~3;
      const int w = small->width, h = small->height;
      // The width that goes with the full box height. A 640x480 picture gives 148 * 640 / 480 =
      // 197, which fits and becomes 196x148. A 1280x720 one gives 263, too wide for 200, so the
      // width leads and the result is 200x112. The height cannot be 0, as InputVideoFrame refuses
      // such pictures.
      const int n = static_cast<int>(static_cast<int64_t>(boxH) * w / h);
      int sw, sh;
      if (boxW < n) {
        sw = boxW;
        sh = static_cast<int>((static_cast<int64_t>(boxW) * h / w + 1) & ~3);
      } else {
        sw = (n + 1) & ~3;
        sh = boxH;
      }
      if (sw > 0 && sh > 0) {
        // Placed in the bottom right corner: 196x148 on 640x480 starts at (444, 332).
        DOMU_ComposePicture(W, H, MEDIA_PIXFMT_YUV420, m_Canvas.data(), w, h, MEDIA_PIXFMT_YUV420,
                            small->picture.data(), W - sw, H - sh, static_cast<uint32_t>(sw),
                            static_cast<uint32_t>(sh), 0x808080, DOMU_COMPOSE_BORDER);
      }
    }
  } else {
    return;
  }
  m_pSink->Write(m_Canvas.data(), static_cast<uint32_t>(m_Canvas.size()), now, RECORD_SINK_RAW_VIDEO);
  ++m_qwComposedFrames;
}

// Takes a raw picture. Without composing it is scaled and written at once. With composing it is
// only stored, and one chosen user's pictures set the pace for writing.
void CStreamRecordHelper::InputVideoFrame(int32_t userId, uint32_t streamIndex, int width, int height,
                                          uint32_t pixelFormat, const uint8_t* picture, uint32_t size) {
  const int32_t user = Normalise(userId);
  const bool composing = m_dwFlags & (RECORD_FLAG_PICINPIC | RECORD_FLAG_CELLS);
  if (!m_bRunning || !(m_dwFlags & RECORD_FLAG_VIDEO) || !m_bVideoReady) return;
  if (user != m_iRecordUserId && !composing) return;
  // Odd sizes are refused, as the halved chroma planes need even ones.
  if (!picture || width <= 0 || height <= 0 || (width & 1) || (height & 1)) return;
  const int32_t bytes = DOMU_GetPictureSize(pixelFormat, width, height);
  if (bytes <= 0 || size < static_cast<uint32_t>(bytes)) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  // InitRecord can succeed without video when the wait for its format ran out. The record size is
  // then 0 and the picture has nowhere to go.
  if (InitRecord() != 0 || m_iRecordWidth == 0 || m_iRecordHeight == 0) return;

  if (composing || user != m_iRecordUserId) {
    VideoItem* item = nullptr;
    bool localHasItem = false;
    for (auto& v : m_VideoItems) {
      // The loop goes on after the item is found, because it also has to learn whether the local
      // user has a picture.
      if (!item && v->userId == user && v->streamIndex == streamIndex) item = v.get();
      localHasItem |= v->userId == m_iLocalUserId;
    }
    if (!item) {
      if (m_VideoItems.size() >= RECORD_MAX_ITEMS) return;
      m_VideoItems.push_back(std::make_unique<VideoItem>());
      item = m_VideoItems.back().get();
      item->userId = user;
      item->streamIndex = streamIndex;
      localHasItem |= user == m_iLocalUserId;
    }
    // Copied, because the picture may be drawn again many times while other users send theirs.
    item->picture.assign(picture, picture + bytes);
    item->width = width;
    item->height = height;
    item->pixelFormat = pixelFormat;
    // The local user's stream 0 triggers the composing. Only while that user has no picture at all
    // does stream 0 of the recorded user take over. If each incoming picture did it, the pace
    // would follow the number of users.
    if (streamIndex == 0 && (user == m_iLocalUserId || (!localHasItem && user == m_iRecordUserId))) ComposeVideo();
    return;
  }
  VideoItem one;
  one.width = width;
  one.height = height;
  one.pixelFormat = pixelFormat;
  const uint8_t* pic = picture;
  if (pixelFormat != MEDIA_PIXFMT_YUV420) {
    // ToI420 reads from an item, so the picture is wrapped in a temporary one. A 4:2:0 picture
    // skips this and is scaled from the caller's buffer.
    one.picture.assign(picture, picture + bytes);
    if (!ToI420(one, &pic)) return;
  }
  m_Scaled.resize(m_Canvas.size());
  if (!FitPictureByClipMode(pic, width, height, m_Scaled.data(), m_iRecordWidth, m_iRecordHeight, m_Info.dwClipMode,
                            m_Scratch)) {
    return;
  }
  m_pSink->Write(m_Scaled.data(), static_cast<uint32_t>(m_Scaled.size()), GetTickCount(), RECORD_SINK_RAW_VIDEO);
}

// Hands an encoded frame to the sink without touching it. It gets no user id and cannot tell users
// apart, so the caller must pass only frames of the recorded user. Picture-in-picture needs raw
// pictures and takes nothing here.
void CStreamRecordHelper::InputVideoData(const uint8_t* data, uint32_t length, uint32_t frameFlags) {
  if (!m_bRunning || !(m_dwFlags & RECORD_FLAG_VIDEO) || (m_dwFlags & RECORD_FLAG_PICINPIC)) return;
  if (!data || length == 0) return;
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (InitRecord() != 0) return;
  // Only bits 4 and 12 to 15 of the caller's flags get through; others could be taken for sink
  // flags of a different meaning.
  m_pSink->Write(data, length, GetTickCount(), (frameFlags & 0xF010) | RECORD_SINK_VIDEO);
}

// Ends the record in a fixed order: clear the running mark, join the mix thread, close the sink,
// reset, then report. A second call finds no sink and reports nothing. It must not run on the mix
// thread, which would then wait for itself.
void CStreamRecordHelper::Stop() {
  m_bRunning = false;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Moved out under the lock but joined without it. MixAudio takes the same mutex, so joining
    // with it held could wait forever.
    thread = std::move(m_Thread);
  }
  if (thread.joinable()) thread.join();
  char name[RECORD_FILENAME_SIZE] = {0};
  uint32_t seconds = 0;
  RECORD_INFO_BLOCK info;
  bool closed = false;
  RecordResultFunc result = nullptr;
  void* resultUser = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pSink) {
      m_pSink->Close(name, sizeof(name), &seconds);
      // Taken from the sink and not from m_Info, because the sink may change values while opening,
      // such as the file type for a stream address. It must be copied before the sink is
      // destroyed.
      info = m_pSink->m_Info;
      m_pSink.reset();
      closed = true;
    }
    result = m_pfnResult;
    resultUser = m_pResultUser;
    ResetLocked();
  }
  // A record that wrote data has a file name, also under one second.
  if (closed && name[0] && result) {
    const std::string text = RecordInfoText(info);
    // Called without the lock, so the callback may use this object, for instance ask IsRecording,
    // without blocking itself.
    result(resultUser, static_cast<uint32_t>(m_iRecordUserId), 0, name, seconds, info.dwFlags, info.dwParam,
           text.c_str());
  }
}

// The caller holds m_Mutex. Returns the flags, clocks, counters and work buffers to their state
// before a record. Items, m_Info and the callbacks are left as they are.
void CStreamRecordHelper::ResetLocked() {
  m_dwFlags = 0;
  m_dwStartTick = 0;
  m_bAudioReady = false;
  m_bVideoReady = false;
  m_iRecordWidth = m_iRecordHeight = 0;
  m_bHaveFirstAudioTick = false;
  m_dwFirstAudioTick = 0;
  m_qwMixedSamples = 0;
  // Goes back together with the first tick: an old count against a new clock would hold back
  // pictures until the time had caught up.
  m_qwComposedFrames = 0;
  m_iLayout = -1;
  m_Canvas = {};
  m_Convert = {};
  m_Scaled = {};
  m_Scratch = {};
  m_MixSums = {};
  m_MixBlock = {};
  m_MixRead = {};
}

// The caller holds m_Mutex. Resamplers are destroyed before the list is cleared, since their ids
// are gone with the items.
void CStreamRecordHelper::ReleaseItemsLocked() {
  for (auto& a : m_AudioItems) {
    if (a->resampler >= 0) DOMU_DestroyAudioResample(a->resampler);
  }
  m_AudioItems.clear();
  m_VideoItems.clear();
}

// The locking form for callers that do not hold the mutex, which must not be taken twice by one
// thread.
void CStreamRecordHelper::ClearItems() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  ReleaseItemsLocked();
}
