// Receive to play and display: the main stream's audio payloads and video
// frames of the remote users, decoded, played through the media core's mixer,
// shown on a media show channel and handed to the application and the
// recorders. The display step also shows the local user's own video.
//
// Everything from the network is checked before use: a packed audio payload
// plays only when its count and lengths fit it, a peer's audio format is
// checked before a decoder or a silence block is made, and picture sides are
// bounded before any size is computed (in size_t).
#include <algorithm>
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/control/StreamBufferAdapter.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/Platform.h"
#include "coresdk/libmediacore/MediaCore.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/MediaUtils.h"
#include "coresdk/media/centre/MediaCenter.h"
#include "coresdk/media/record/StreamRecordHelper.h"
#include "coresdk/media/stream/RemoteUserStream.h"

// Turns the payloads of remote users into mixer sound, shown pictures, callbacks and recorder
// input. OnReceiveAudioData and OnReceiveVideoData are the entries: they hold an IntakeGuard, pass
// non-zero stream indexes to a CRemoteUserStream and work on the user's item for stream 0. Audio
// is unpacked, decoded, written to the mixer and cut into 100 ms blocks. Video is decoded into one
// shared buffer, fed to the recorders and then displayed. Decoders open with the first frame that
// needs them and close on failure, so a later frame opens a new one. A centre-wide decode mutex is
// taken before an item's mutex.
extern CDerOdudCallbackHelper g_DerOdudCallbackHelper;

namespace {

constexpr uint32_t SO_VIDEOSHOW_ENABLE = 92;  // the media core draws the local preview
constexpr uint32_t SO_DISPLAY_ORIENTATION = 85;
constexpr uint32_t SO_EXT_VIDEO_INPUT = 26;
constexpr uint32_t SO_MEDIA_FILTER = 132;

constexpr uint32_t FILTER_KIND_AUDIO_IN = 18;
constexpr uint32_t FILTER_KIND_VIDEO_IN = 34;

// Results of the decode steps (logged only).
constexpr int AUDIO_NO_DATA = 100030;
constexpr int AUDIO_NO_DECODER = 100031;
constexpr int AUDIO_DECODER_EXCEPTION = 100032;
constexpr int VIDEO_NO_ITEM = -1;
constexpr int VIDEO_NO_DECODER = 100020;
constexpr int VIDEO_NO_FILTER_BUFFER = 100021;
constexpr int VIDEO_FILTER_REFUSED = 100022;
constexpr int VIDEO_NO_KEY_FRAME = 100023;
constexpr int VIDEO_NO_PICTURE = 100024;
constexpr int VIDEO_NO_DECODE_BUFFER = 100025;
constexpr int VIDEO_DECODER_EXCEPTION = 100026;

constexpr uint32_t VIDEO_FRAME_PADDING = 100;
constexpr uint32_t DECODER_FLAG_LOW_DELAY = 4;  // from frame flag 0x100
constexpr uint32_t FRAME_FLAG_DECODER_HINT = 0x100;

// Display flags of DOMS_ShowFrame.
constexpr uint32_t SHOW_ROTATE90 = 2;
constexpr uint32_t SHOW_ROTATE180 = 4;
constexpr uint32_t SHOW_ROTATE270 = 8;
constexpr uint32_t SHOW_MIRROR = 16;
constexpr uint32_t SHOW_NO_DEVICE_ORIENTATION = 32;

// An option without a value counts as off, the same as one set to 0.
bool OptionOn(uint32_t code)
{
    const auto v = g_CoreValues.GetIntOption(code);
    return v.has_value() && *v != 0;
}

// A peer's audio as this side plays it: 1 or 2 channels of 16-bit samples at
// 8000 to 48000 Hz. Anything else makes no decoder and no silence block.
bool UsablePeerAudio(uint32_t channels, uint32_t rate, uint32_t bits)
{
    // Bits are fixed at 16 because the block arithmetic further down counts two bytes per sample
    // and channel.
    return channels >= 1 && channels <= 2 && bits == 16 && rate >= 8000 && rate <= 48000;
}

// Takes 64 bits so that both a signed header field and an unsigned 32-bit side arrive unchanged: a
// negative height stays negative and a huge width stays huge, and both are refused.
bool UsableSide(int64_t side) { return side > 0 && side <= static_cast<int64_t>(MEDIA_MAX_PICTURE_DIMENSION); }

// Bytes of an I420 picture of a bounded size (odd sides round the chroma up,
// as the media util lays them out); 0 for an unusable size.
size_t I420Bytes(uint32_t width, uint32_t height)
{
    // Bounding the sides first keeps the product below from overflowing. Example for odd sides: 5
    // x 3 gives 15 luma bytes and two chroma planes of 3 x 2, 27 in total. Callers read the 0 as
    // "no usable picture".
    if (!UsableSide(width) || !UsableSide(height)) return 0;
    const size_t w = width, h = height;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

uint32_t RotationDegrees(uint32_t flags)
{
    // The first bit found wins in the order 90, 180, 270, so flags with several rotation bits
    // still give one angle.
    if (flags & MEDIA_PACK_ROTATE90) return 90;
    if (flags & MEDIA_PACK_ROTATE180) return 180;
    if (flags & MEDIA_PACK_ROTATE270) return 270;
    return 0;
}

// Measures the frame rate over the wall-clock second of the tick.
void MeasureFrameRate(CMediaCenter::USER_MEIDA_ITEM& item, uint32_t now)
{
    const uint32_t ms = now % 1000;
    // The millisecond part falls when a new second has begun: ticks 1980 and 2010 give 980 and
    // then 10. The count so far becomes the rate, and the current frame is counted into the new
    // second.
    if (ms < item.dwLastMillisecond) {
        item.dwFramesPerSecond = item.dwFrameCounter;
        item.dwFrameCounter = 0;
    }
    ++item.dwFrameCounter;
    item.dwLastMillisecond = ms;
}

}  // namespace

// Display flags for a frame's own flags and the user's control value.
uint32_t CMediaCenter::GetDisplayFlags(uint32_t frameFlags, uint32_t userControl)
{
    uint32_t flags = 0;
    // Adds both angles and wraps: 270 from the frame and 180 from the control value make 450, so
    // 90 is shown. A sum of 360 needs no flag.
    switch ((RotationDegrees(frameFlags) + RotationDegrees(userControl)) % 360) {
        case 90: flags |= SHOW_ROTATE90; break;
        case 180: flags |= SHOW_ROTATE180; break;
        case 270: flags |= SHOW_ROTATE270; break;
        default: break;
    }
    // Exclusive or, since a picture mirrored by both the frame and the user is back to normal.
    if (((frameFlags ^ userControl) & MEDIA_PACK_MIRROR) != 0) flags |= SHOW_MIRROR;
    const auto orientation = g_CoreValues.GetIntOption(SO_DISPLAY_ORIENTATION);
    // Takes an explicit 0; an option that was not set leaves the flag off, which is why OptionOn
    // does not fit here.
    if (orientation.has_value() && *orientation == 0) flags |= SHOW_NO_DEVICE_ORIENTATION;
    return flags;
}

bool CMediaCenter::ReceivesAudioOf(uint32_t userId)
{
    // Read into a local once, so the null check and the use see the same pointer. Without a
    // control centre nobody is received.
    CControlCenter* cc = m_pControl;
    return cc != nullptr && cc->RoomStatus().IsRecvAudio(cc->GetLocalUserId(), userId) != 0;
}

bool CMediaCenter::ReceivesVideoOf(uint32_t userId)
{
    CControlCenter* cc = m_pControl;
    return cc != nullptr && cc->RoomStatus().IsRecvVideo(cc->GetLocalUserId(), userId) != 0;
}

bool CMediaCenter::GetUserAudioStreamFormat(uint32_t userId, AUDIO_STREAM_FORMAT* format)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr || format == nullptr) return false;
    // The stored formats are looked up by real user id, so the placeholder for the local user is
    // replaced first.
    const uint32_t id = userId == MEDIA_LOCAL_USER ? cc->GetLocalUserId() : userId;
    const auto item = cc->ExtraInfo().Find(id, USER_EXTRA_KIND_AUDIOFORMAT);
    // False both when the user has announced no format and when the stored bytes cannot be read as
    // one.
    return item.has_value() && ReadAudioStreamFormat(item->data, item->wDataLen, format);
}

bool CMediaCenter::GetUserVideoStreamFormat(uint32_t userId, VIDEO_STREAM_FORMAT* format)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr || format == nullptr) return false;
    const uint32_t id = userId == MEDIA_LOCAL_USER ? cc->GetLocalUserId() : userId;
    const auto item = cc->ExtraInfo().Find(id, USER_EXTRA_KIND_VIDEOFORMAT);
    return item.has_value() && ReadVideoStreamFormat(item->data, item->wDataLen, format);
}

// Returns a bare pointer into the object that holder keeps alive, so the caller must keep holder
// for as long as it uses the manager. Null when there is no control centre or the buffer control
// of stream 0 is not a CStreamBufferAdapter.
CStreamBufferMgr* CMediaCenter::MainStreamManager(std::shared_ptr<IStreamBufferControl>* holder)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr || holder == nullptr) return nullptr;
    *holder = cc->GetStreamBufferShared(0);
    auto* adapter = dynamic_cast<CStreamBufferAdapter*>(holder->get());
    return adapter ? &adapter->Manager() : nullptr;
}

void CMediaCenter::PostRecordAudio(uint32_t userId, uint32_t streamIndex, uint32_t rate, uint32_t channels,
                                   uint32_t bits, uint32_t timeStamp, const uint8_t* pcm, uint32_t length)
{
    CControlCenter* cc = m_pControl;
    if (cc == nullptr) return;
    cc->DeliverAsyncMessage(CONTROL_EVENT_RECORDAUDIO, userId, streamIndex, rate, channels, bits, timeStamp, pcm,
                            length);
}

// ---------------------------------------------------------------------------
// Audio

int CMediaCenter::SafeAudioDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* outputs,
                                  uint32_t* count, bool* exception)
{
    // The flag is cleared first, so the caller can tell a decoder that threw from one that
    // returned 0. The return value is 0 in both cases.
    if (exception) *exception = false;
    try {
        return DOMU_AudioDecode(handle, input, outputs, count);
    } catch (...) {
        if (exception) *exception = true;
        return 0;
    }
}

void CMediaCenter::OnReceiveAudioData(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                      uint32_t length, uint32_t timeStamp, bool play)
{
    // Comes before anything else and stays until the call returns, so a refused call touches no
    // item, stream or decoder.
    IntakeGuard intake(*this);
    if (!intake) return;
    if (streamIndex != 0) {
        // Additional streams have decoders and buffers of their own; a payload for a stream that
        // is not found is dropped.
        sp<CRemoteUserStream> stream = GetRemoteStream(userId, streamIndex, false);
        if (stream != nullptr) stream->OnAudioData(data, length, timeStamp, flags);
        return;
    }
    int result = AUDIO_NO_DATA;
    // The shared pointer keeps the item's memory valid even when the user is removed meanwhile;
    // bRemoved is then tested under the item's mutex. Empty input takes no item and ends as
    // AUDIO_NO_DATA.
    MediaItemPtr item = (data != nullptr && length > 0) ? GetUserMediaItem(userId) : nullptr;
    if (item != nullptr) result = ReceiveAudioPayload(userId, item, flags, data, length, play, timeStamp);
    if (flags & MEDIA_PACK_LOG)
        g_DebugInfo.LogDebugInfo("OnReceiveAudioData(dwUserId:%d, dwFlags:0x%x, dwLen:%d, bPlay:%d, dwTimeStamp:%d)=%d",
                                 static_cast<int>(userId), flags, static_cast<int>(length), play ? 1 : 0,
                                 static_cast<int>(timeStamp), result);
}

int CMediaCenter::ReceiveAudioPayload(uint32_t userId, const MediaItemPtr& item, uint32_t flags, const uint8_t* data,
                                      uint32_t length, bool play, uint32_t timeStamp)
{
    // A copy of the filter's output, so that the item's mutex can be released before the frames
    // are played. PlayAudioFrame takes the decode mutex first and then this one; holding it on
    // would turn that order round.
    std::vector<uint8_t> restored;
    if (flags & MEDIA_PACK_FILTERED) {
        std::lock_guard<std::mutex> lock(item->mutex);
        // Twice the input but at least 1000 bytes: 300 bytes get 1000, 800 bytes get 1600. The
        // buffer grows and is kept for later payloads.
        const size_t room = std::max<size_t>(size_t{length} * 2, 1000);
        if (item->AudioFilterBuf.size() < room) item->AudioFilterBuf.resize(room);
        uint32_t outLength = static_cast<uint32_t>(item->AudioFilterBuf.size());
        const int rc = g_DerOdudCallbackHelper.OnMediaDataFilterCallBack(userId, FILTER_KIND_AUDIO_IN, data,
                                                                         item->AudioFilterBuf.data(), &outLength);
        // The callback writes outLength itself, so it is compared with the real buffer size before
        // a byte is copied.
        if (rc != 0 || outLength == 0 || outLength > item->AudioFilterBuf.size()) return AUDIO_NO_DATA;
        restored.assign(item->AudioFilterBuf.begin(), item->AudioFilterBuf.begin() + outLength);
        data = restored.data();
        length = outLength;
        // What the filter returns is read as a packed payload, whatever the flags said when it
        // came in.
        flags |= MEDIA_PACK_PACKED;
    }
    // Stands after the filter, so the application's filter sees the payload even when this user's
    // audio is not being received.
    if (!ReceivesAudioOf(userId)) return AUDIO_NO_DATA;

    if (!(flags & MEDIA_PACK_PACKED)) return PlayAudioFrame(userId, item, 0, data, length, play, timeStamp);

    // Packed: u8 n, n x u16 lengths, the n frames. It plays only when the
    // header and every frame fit the payload.
    const uint32_t count = data[0];
    if (count == 0) return -1;
    const size_t header = 1 + size_t{2} * count;
    if (header > length) {
        g_DebugInfo.LogDebugInfo("Dropped packed audio of user %u: %u frames do not fit %u bytes", userId, count,
                                 length);
        return AUDIO_NO_DATA;
    }
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = data + 1 + 2 * i;
        // Lengths are stored low byte first. They are put together from bytes because the table
        // starts at an odd offset.
        total += static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
    }
    // header is at most length at this point, so the subtraction cannot wrap. Five frames of 61
    // bytes need 11 + 305 = 316 bytes; spare bytes at the end are accepted and ignored.
    if (total > length - header) {
        g_DebugInfo.LogDebugInfo("Dropped packed audio of user %u: frame lengths %zu past the %u bytes", userId,
                                 total, length);
        return AUDIO_NO_DATA;
    }
    size_t offset = header;
    int result = 0;
    // The first non-zero result ends the payload and becomes the result of the whole. A frame
    // length of 0 does this as well, because PlayAudioFrameLocked answers it with AUDIO_NO_DATA.
    for (uint32_t i = 0; i < count && result == 0; ++i) {
        const uint8_t* p = data + 1 + 2 * i;
        const uint32_t n = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
        result = PlayAudioFrame(userId, item, 0, data + offset, n, play, timeStamp);
        offset += n;
    }
    return result;
}

int CMediaCenter::PlayAudioFrame(uint32_t userId, const MediaItemPtr& item, uint32_t streamIndex,
                                 const uint8_t* frame, uint32_t length, bool play, uint32_t timeStamp)
{
    int32_t newSlot = -1;
    int result;
    {
        // The decode blocks first, then the item: the one order of the two.
        std::lock_guard<std::mutex> blocks(m_AudioDecodeMutex);
        std::lock_guard<std::mutex> lock(item->mutex);
        result = PlayAudioFrameLocked(userId, *item, streamIndex, frame, length, play, timeStamp, &newSlot);
    }
    // The new mixer stream is reported once both mutexes are released, so the buffer manager is
    // not called under them.
    if (newSlot >= 0) {
        std::shared_ptr<IStreamBufferControl> holder;
        if (CStreamBufferMgr* mgr = MainStreamManager(&holder)) mgr->SetAudioPlaySlot(userId, newSlot);
    }
    return result;
}

int CMediaCenter::PlayAudioFrameLocked(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t streamIndex,
                                       const uint8_t* frame, uint32_t length, bool play, uint32_t timeStamp,
                                       int32_t* newSlot)
{
    // The item was looked up before its mutex was taken, so it may have been removed in between.
    // Opening a decoder or mixer stream for it now would leave them with an item already given up.
    if (item.bRemoved || frame == nullptr || length == 0) return AUDIO_NO_DATA;
    const WAVEFORMATEX fmt = item.AudioFormat;
    const bool usable = UsablePeerAudio(fmt.nChannels, fmt.nSamplesPerSec, fmt.wBitsPerSample);

    // Reached with the first frame and again after a failed decode has set the handle back to -1.
    if (item.iAudioCodecHandle == -1 && item.dwAudioCodecId != 0 && usable)
        item.iAudioCodecHandle =
            DOMU_AudioDecoderOpen(item.dwAudioCodecId, fmt.nChannels, fmt.nSamplesPerSec, fmt.wBitsPerSample);

    const bool perStream = m_bPerStreamFormat.load();
    const WAVEFORMATEX device = GetPlaybackFormat();
    if (item.iPlaybackStream == -1 && usable && m_dwPlaybackState.load() == MEDIA_STATE_OPEN) {
        uint32_t index = 0;
        // With per-stream formats the mixer gets the peer's own format and the samples go in as
        // decoded. Otherwise the stream has the device's format, and differing peers are resampled
        // below.
        const WAVEFORMATEX& f = perStream ? fmt : device;
        if (DOMC_AddPlaybackStream(f.nChannels, f.nSamplesPerSec, f.wBitsPerSample, static_cast<int32_t>(userId),
                                   &index) == 0) {
            item.iPlaybackStream = static_cast<int32_t>(index);
            *newSlot = item.iPlaybackStream;
        }
    }
    // Tested after the mixer stream was made, so that stream can exist while no decoder does;
    // later frames then find it in place.
    if (item.iAudioCodecHandle == -1) return AUDIO_NO_DECODER;

    // The sender's silence marker: one frame of zeros to the recorders.
    if (length == 1 && frame[0] == 'A') {
        // The size of the silence comes from the format the user announced, not from the item. It
        // is bounded first, because the block is allocated from these numbers.
        AUDIO_STREAM_FORMAT record;
        if (GetUserAudioStreamFormat(userId, &record) &&
            UsablePeerAudio(record.channels, record.sampleRate, record.bitsPerSample) &&
            record.frameDuration >= 10 && record.frameDuration <= 100) {
            // Multiplies before dividing so that nothing is rounded away early: 1 channel, 20 ms,
            // 2 bytes and 16000 Hz give 640000 / 1000 = 640 bytes.
            const size_t bytes = size_t{record.channels} * record.frameDuration * (record.bitsPerSample / 8) *
                                 record.sampleRate / 1000;
            std::vector<uint8_t> zeros(bytes, 0);
            PostRecordAudio(userId, streamIndex, record.sampleRate, record.channels, record.bitsPerSample, timeStamp,
                            zeros.data(), static_cast<uint32_t>(zeros.size()));
        }
        // Counts as success, so the remaining frames of a packed payload still play. The mixer and
        // the application get nothing for a silence marker.
        return 0;
    }

    // One set of blocks serves all users, which is why the decode mutex is held through the whole
    // method: the outputs point into it until the last block is written.
    if (m_DecodeBlocks.size() < size_t{MEDIA_DECODE_BLOCKS} * MEDIA_DECODE_BLOCK_SIZE)
        m_DecodeBlocks.resize(size_t{MEDIA_DECODE_BLOCKS} * MEDIA_DECODE_BLOCK_SIZE);
    DOMU_PCM_RECORD outputs[MEDIA_DECODE_BLOCKS];
    for (uint32_t i = 0; i < MEDIA_DECODE_BLOCKS; ++i) {
        // Every record gets a slice of its own. dwLength tells the decoder the room going in and
        // is read back below as the number of bytes decoded.
        outputs[i].lpData = m_DecodeBlocks.data() + size_t{i} * MEDIA_DECODE_BLOCK_SIZE;
        outputs[i].dwLength = MEDIA_DECODE_BLOCK_SIZE;
    }
    DOMU_FRAME_RECORD input{const_cast<uint8_t*>(frame), length, 0};
    uint32_t count = MEDIA_DECODE_BLOCKS;
    bool exception = false;
    const uint32_t start = GetTickCount();
    const int done = SafeAudioDecode(item.iAudioCodecHandle, &input, outputs, &count, &exception);
    if (GetDebugSwitch(3))
        g_DebugInfo.LogDebugInfo("audio decode time:%dms, bSuccess:%d, userid:%d, bException:%d",
                                 static_cast<int>(GetTickCount() - start), done, static_cast<int>(userId),
                                 exception ? 1 : 0);
    // A failed decoder is closed and not used again, and the next frame opens a fresh one at the
    // top of this method. The result is non-zero, so the rest of a packed payload is dropped.
    if (exception || done == 0) {
        g_DebugInfo.LogDebugInfo("audio decoder exception, userid:%d", static_cast<int>(userId));
        DOMU_AudioDecoderClose(item.iAudioCodecHandle);
        item.iAudioCodecHandle = -1;
        g_DebugInfo.LogDebugInfo("audio decoder resume success!");
        return AUDIO_DECODER_EXCEPTION;
    }
    // The decoder reports how many records it filled. A count past the array would make the loop
    // below read beyond outputs.
    if (count == 0 || count > MEDIA_DECODE_BLOCKS) return AUDIO_NO_DECODER;

    // B: 100 ms of the stream, in whole sample frames.
    const uint32_t frameBytes = static_cast<uint32_t>(fmt.nChannels) * 2;
    // Rounded down to whole sample frames so that the channels stay in step. At 16000 Hz mono,
    // 32000 bytes a second give 3200; at 11025 Hz mono, 2205 becomes 2204.
    const uint32_t B = fmt.nAvgBytesPerSec / 10 / frameBytes * frameBytes;
    // With B at 0 the test for a full block further down would hold even for an empty ring.
    if (B == 0) return AUDIO_NO_DECODER;
    if (item.pAudioRing == nullptr) {
        auto ring = std::make_unique<CRingBuffer>();
        // Two blocks of room: after the full blocks are taken out, less than one block is left, so
        // more than one block is free again. The ring is given to the item after Create succeeded,
        // so a failure is tried again with the next frame.
        if (!ring->Create(static_cast<int32_t>(2 * B))) return AUDIO_NO_DECODER;
        item.pAudioRing = std::move(ring);
        g_DebugInfo.LogDebugInfo("userid(%d) audio decode, codec:%d, %d channel, %dHz", static_cast<int>(userId),
                                 static_cast<int>(item.dwAudioCodecId), fmt.nChannels,
                                 static_cast<int>(fmt.nSamplesPerSec));
    }
    // The recorder may have been created before any audio arrived, so it gets its format here,
    // with the first decoded frame that finds it not ready.
    if (item.pRecorder != nullptr && !item.pRecorder->m_bAudioReady.load() &&
        (item.pRecorder->m_dwFlags.load() & RECORD_FLAG_AUDIO))
        TakeRecorderAudioFormat(userId, item);

    const uint32_t initFlags = GetInitFlags();
    // Recorders, callbacks and the speech level do not depend on this; with playback closed or
    // play false the sound is still decoded and handed on.
    const bool playOut = play && m_dwPlaybackState.load() == MEDIA_STATE_OPEN && (initFlags & MEDIA_INIT_PLAY_AUDIO) &&
                         item.iPlaybackStream != -1;
    const bool sameFormat = device.nChannels == fmt.nChannels && device.nSamplesPerSec == fmt.nSamplesPerSec &&
                            device.wBitsPerSample == fmt.wBitsPerSample;
    const uint32_t mode = m_dwCaptureMode.load();
    // Both buffers are kept per thread, so a frame does not need a new allocation. They may hold
    // samples of an earlier frame or user, hence the lengths passed along with them.
    thread_local std::vector<uint8_t> resampled;
    thread_local std::vector<uint8_t> block;
    if (block.size() < B) block.resize(B);

    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* pcm = outputs[i].lpData;
        // The decoder sets the length, so it is cut to the size of one block before anything reads
        // that many bytes.
        const uint32_t n = std::min(outputs[i].dwLength, MEDIA_DECODE_BLOCK_SIZE);
        if (n == 0) continue;
        m_PCMRecord.Write(2, pcm, n);
        if (playOut) {
            if (perStream || sameFormat) {
                // In capture modes 1 and 2 the mixer gets zeros of the same length and not
                // nothing, so the stream stays supplied while the user is not heard. The blocks
                // for the application and the recorders further down keep the real sound.
                if (mode == 1 || mode == 2) {
                    resampled.assign(n, 0);
                    DOMC_WritePlaybackStream(static_cast<uint32_t>(item.iPlaybackStream), resampled.data(), n);
                } else {
                    DOMC_WritePlaybackStream(static_cast<uint32_t>(item.iPlaybackStream), pcm, n);
                }
            } else if (UsablePeerAudio(device.nChannels, device.nSamplesPerSec, device.wBitsPerSample)) {
                // Made when it is first needed and then kept in the item, since a resampler
                // usually carries state from one block to the next.
                if (item.iPlaybackResampler == -1)
                    item.iPlaybackResampler = DOMU_CreateAudioResample(
                        device.nChannels, fmt.nChannels, static_cast<int>(device.nSamplesPerSec),
                        static_cast<int>(fmt.nSamplesPerSec), device.wBitsPerSample, fmt.wBitsPerSample);
                if (item.iPlaybackResampler != -1) {
                    const uint64_t samples = B / frameBytes;
                    // Room for 100 ms in the device's format. 1600 samples of a 16000 Hz mono peer
                    // on a 48000 Hz stereo device need 2 * 1600 * 2 * 48000 / 16000 = 19200 bytes.
                    // The product is formed in 64 bits before the division.
                    const uint64_t room = uint64_t{device.nChannels} * samples * (device.wBitsPerSample / 8) *
                                          device.nSamplesPerSec / fmt.nSamplesPerSec;
                    if (resampled.size() < room) resampled.resize(static_cast<size_t>(room));
                    const int32_t out = DOMU_AudioResample(item.iPlaybackResampler, resampled.data(),
                                                           static_cast<uint32_t>(resampled.size()), pcm, n);
                    // The result is the number of bytes produced; 0 or less writes nothing, so a
                    // failed conversion leaves a gap and not stale samples.
                    if (out > 0) {
                        if (mode == 1 || mode == 2) std::fill(resampled.begin(), resampled.begin() + out, 0);
                        DOMC_WritePlaybackStream(static_cast<uint32_t>(item.iPlaybackStream), resampled.data(),
                                                 static_cast<uint32_t>(out));
                    }
                }
            }
        }
        // Measured on the decoded samples, so the level follows the speaker even while the mixer
        // is given zeros.
        if (initFlags & MEDIA_INIT_SPEECH_LEVEL) UpdateSpeechLevel(item, pcm, n);

        // The 100 ms blocks for the application and the recorders.
        uint32_t offset = 0;
        // Collects decoder output of any size into blocks of B. With B at 3200 and 640 bytes per
        // frame, every fifth frame completes a block; the remainder waits in the ring for the next
        // call. A block carries the time stamp of the frame that completed it.
        while (offset < n) {
            const int32_t space = item.pAudioRing->GetFreeSize();
            const uint32_t take = std::min<uint32_t>(n - offset, space > 0 ? static_cast<uint32_t>(space) : 0);
            // Without free space no progress is possible; leaving drops the rest of this output,
            // where going on would loop forever under two mutexes.
            if (take == 0) break;
            item.pAudioRing->Write(pcm + offset, static_cast<int32_t>(take));
            offset += take;
            while (item.pAudioRing->GetDataSize() >= static_cast<int32_t>(B) &&
                   item.pAudioRing->Read(block.data(), static_cast<int32_t>(B))) {
                // The callback runs with the decode mutex and the item's mutex held. That keeps
                // item.AudioFormat valid for it, and it also means a slow callback holds up the
                // audio of all users.
                if (initFlags & MEDIA_INIT_AUDIO_DATA)
                    g_DerOdudCallbackHelper.OnAudioDataCallBack(userId, 0, block.data(), B, &item.AudioFormat,
                                                                timeStamp);
                PostRecordAudio(userId, streamIndex, fmt.nSamplesPerSec, fmt.nChannels, fmt.wBitsPerSample,
                                timeStamp, block.data(), B);
            }
        }
    }
    return 0;
}

void CMediaCenter::StopUserAudio(uint32_t userId)
{
    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return;
    // For the local user both handles are left alone, since the steps below are for what receiving
    // has opened.
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    std::lock_guard<std::mutex> lock(item->mutex);
    // Resetting the handle together with closing it is what lets the next frame open a new
    // decoder. The mutex ensures that no decode is running on the old one.
    if (!local && item->iAudioCodecHandle != -1) {
        DOMU_AudioDecoderClose(item->iAudioCodecHandle);
        item->iAudioCodecHandle = -1;
    }
    if (!local && item->iPlaybackStream != -1) {
        DOMC_RemovePlaybackStream(static_cast<uint32_t>(item->iPlaybackStream));
        item->iPlaybackStream = -1;
    }
}

// ---------------------------------------------------------------------------
// Video

int CMediaCenter::SafeVideoDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output,
                                  uint32_t* count, bool* exception)
{
    if (exception) *exception = false;
    try {
        return DOMU_VideoDecode(handle, input, output, count);
    } catch (...) {
        if (exception) *exception = true;
        return 0;
    }
}

int CMediaCenter::SafeVideoDecode(const MEDIA_UTIL_MODULE& module, int32_t handle, DOMU_FRAME_RECORD* input,
                                  DOMU_FRAME_RECORD* output, uint32_t* count)
{
    // For a separately loaded module, whose entry may be missing. A missing entry and an exception
    // both give -1, so unlike in the overload above the caller needs no extra flag.
    if (module.VideoDecode == nullptr) return -1;
    try {
        return module.VideoDecode(handle, input, output, count);
    } catch (...) {
        return -1;
    }
}

void CMediaCenter::OnReceiveVideoData(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                      uint32_t length, uint32_t timeStamp, bool /*play*/)
{
    IntakeGuard intake(*this);
    if (!intake) return;
    if (streamIndex != 0) {
        sp<CRemoteUserStream> stream = GetRemoteStream(userId, streamIndex, false);
        if (stream != nullptr) stream->OnVideoData(data, length, timeStamp, flags);
        return;
    }
    int result = 0;
    // Keeps an exception, for example from a failed allocation, from leaving into the calling
    // thread. The guards inside release their mutexes as it unwinds, and the log then shows 0.
    try {
        const uint32_t initFlags = GetInitFlags();
        MediaItemPtr item = (data != nullptr && length > 0) ? GetUserMediaItem(userId) : nullptr;
        if (item == nullptr) {
            result = VIDEO_NO_ITEM;
        } else {
            // A user who is not received, or a centre set up without decoding, skips this step and
            // keeps the result 0.
            if (!(initFlags & MEDIA_INIT_NO_VIDEO_DECODE) && ReceivesVideoOf(userId))
                result = DecodeAndShowVideo(userId, item, 0, flags, data, length, timeStamp);
            // An application that asked for H264 gets the encoded frame as it came in, whether or
            // not it was decoded or the user's video is received.
            if ((initFlags & MEDIA_INIT_VIDEO_DATA) && GetVideoDataPixelFormat() == MEDIA_PIXFMT_H264) {
                BITMAPINFOHEADER header;
                {
                    // The header is copied under the mutex and the callback made without it, so
                    // the application's code does not run under the item's lock here.
                    std::lock_guard<std::mutex> lock(item->mutex);
                    header = item->VideoHeader;
                }
                OnVideoDataCallBack(static_cast<int32_t>(userId), 0, data, length, header, timeStamp);
            }
        }
    } catch (...) {
        result = 0;
    }
    if (flags & MEDIA_PACK_LOG)
        g_DebugInfo.LogDebugInfo("OnReceiveVideoData(dwUserId:%d, dwFlags:0x%x, dwLen:%d, dwTimeStamp:%d)=%d",
                                 static_cast<int>(userId), flags, static_cast<int>(length),
                                 static_cast<int>(timeStamp), result);
}

int CMediaCenter::DecodeAndShowVideo(uint32_t userId, const MediaItemPtr& item, uint32_t streamIndex, uint32_t flags,
                                     const uint8_t* frame, uint32_t length, uint32_t timeStamp)
{
    uint32_t width = 0, height = 0, pictureSize = 0, userControl = 0;
    // -1 stands for "no first picture in this call"; 0 is a real delay, as when the very first
    // frame decodes at once.
    int32_t firstDelay = -1;
    bool havePicture = false;
    int result;
    // The decode output buffer is held until the picture is shown and fed;
    // it is taken before any item mutex.
    std::lock_guard<std::mutex> output(m_VideoDecodeMutex);
    {
        // Held for the decode step alone: DisplayVideoFrame takes the same mutex again, and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(item->mutex);
        result = DecodeVideoFrameLocked(userId, *item, flags, frame, length, &width, &height, &pictureSize,
                                        &firstDelay);
        havePicture = result == 0;
        // Copied under the lock, so the recorders and the display turn this picture by the same
        // control value.
        userControl = item->dwUserControl;
    }
    if (firstDelay >= 0) {
        std::shared_ptr<IStreamBufferControl> holder;
        if (CStreamBufferMgr* mgr = MainStreamManager(&holder)) mgr->SetVideoDecodeDelay(userId, firstDelay);
    }
    if (!havePicture) return result;
    // Points into the buffer shared by all users. It stays valid because m_VideoDecodeMutex is
    // held to the end of this method.
    const uint8_t* picture = m_VideoDecodeBuf.data();
    // The recorders come first and do not depend on whether the video is still being received.
    // That state is asked again for the display, because it can have changed during the decode.
    FeedVideoFrameToRecorders(userId, streamIndex, picture, pictureSize, width, height, MEDIA_PIXFMT_YUV420,
                              timeStamp, flags, userControl);
    if (ReceivesVideoOf(userId))
        DisplayVideoFrame(userId, MEDIA_PIXFMT_YUV420, picture, pictureSize, picture, pictureSize, width, height,
                          timeStamp, flags, userControl);
    return 0;
}

int CMediaCenter::DecodeVideoFrameLocked(uint32_t userId, USER_MEIDA_ITEM& item, uint32_t flags,
                                         const uint8_t* frame, uint32_t length, uint32_t* outWidth,
                                         uint32_t* outHeight, uint32_t* outSize, int32_t* firstDelay)
{
    if (item.bRemoved) return VIDEO_NO_ITEM;
    // 1. The decoder, for the announced size.
    if (item.iVideoCodecHandle == -1) {
        // Widened to 64 bits so that a negative or zero size in the peer's announced format is
        // refused before the cast to unsigned.
        const int64_t w = item.VideoHeader.biWidth, h = item.VideoHeader.biHeight;
        if (item.dwVideoCodecId != 0 && UsableSide(w) && UsableSide(h)) {
            item.iVideoInputPixFmt = static_cast<int32_t>(MEDIA_PIXFMT_YUV420);
            item.iVideoCodecHandle =
                DOMU_VideoDecoderOpen(item.dwVideoCodecId, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                      static_cast<uint32_t>(w), static_cast<uint32_t>(h), MEDIA_PIXFMT_YUV420);
        }
        if (item.iVideoCodecHandle == -1) return VIDEO_NO_DECODER;
    }
    // 2. The decoder's picture size becomes the item's.
    AdoptDecodedSize(item);

    // 3. The application's filter restores a changed frame.
    if (flags & MEDIA_PACK_FILTERED) {
        const size_t room = std::max<size_t>(size_t{length} * 2, 1000);
        if (item.VideoFilterBuf.size() < room) item.VideoFilterBuf.resize(room);
        if (item.VideoFilterBuf.empty()) return VIDEO_NO_FILTER_BUFFER;
        uint32_t outLength = static_cast<uint32_t>(item.VideoFilterBuf.size());
        const int rc = g_DerOdudCallbackHelper.OnMediaDataFilterCallBack(userId, FILTER_KIND_VIDEO_IN, frame,
                                                                         item.VideoFilterBuf.data(), &outLength);
        if (rc != 0 || outLength == 0 || outLength > item.VideoFilterBuf.size()) return VIDEO_FILTER_REFUSED;
        // Unlike in the audio path no copy is needed: the item's mutex is held until the frame has
        // been copied into the padded buffer.
        frame = item.VideoFilterBuf.data();
        length = outLength;
    }

    // 4. Decoding starts at a key frame.
    const bool key = (flags & MEDIA_PACK_KEYFRAME) != 0;
    // A frame that depends on earlier ones is of no use to a decoder that has not seen them. The
    // flag is cleared again by a failed decode and by StopUserVideo, so both wait here for the
    // next key frame.
    if (!key && !item.bKeyFrameSeen) return VIDEO_NO_KEY_FRAME;
    if (key) item.bKeyFrameSeen = true;

    // 5. The frame with padding behind it; the encoded-stream recorder.
    const size_t padded = size_t{length} + VIDEO_FRAME_PADDING;
    // The buffer keeps its largest size and so has bytes of earlier frames behind this one.
    // Zeroing the 100 bytes after the frame gives a decoder that reads ahead zeros and not old
    // data.
    if (m_VideoFramePad.size() < padded) m_VideoFramePad.resize(padded);
    std::memcpy(m_VideoFramePad.data(), frame, length);
    std::memset(m_VideoFramePad.data() + length, 0, VIDEO_FRAME_PADDING);
    // Holds when bits 0x1000 and 0x1 are set and 0x100, 0x20 and 0x4 are clear. Such a recorder
    // gets the encoded frame itself, with its length not counting the padding.
    if (item.pRecorder != nullptr && item.pRecorder->IsRunning() &&
        (item.pRecorder->m_dwFlags.load() & 0x1125) == 0x1001)
        item.pRecorder->InputVideoData(m_VideoFramePad.data(), length, flags);

    // 6. The decode output buffer.
    const uint32_t w = static_cast<uint32_t>(item.VideoHeader.biWidth);
    const uint32_t h = static_cast<uint32_t>(item.VideoHeader.biHeight);
    // Computed from the header as AdoptDecodedSize left it. A negative side turns into a huge
    // unsigned number in the casts above and gives 0 here.
    const size_t bytes = I420Bytes(w, h);
    if (bytes == 0) return VIDEO_NO_DECODE_BUFFER;
    // The buffer grows but does not shrink, so after a large picture it is longer than a small one
    // needs. The picture's own size is therefore worked out again after the decode.
    if (m_VideoDecodeBuf.size() < bytes) m_VideoDecodeBuf.resize(bytes);
    const uint32_t now = GetTickCount();
    // Set by the first frame that gets as far as decoding. It survives failed attempts, so the
    // reported delay includes them.
    if (item.dwFirstPacketTick == 0 && !item.bDecoded) item.dwFirstPacketTick = now;

    // 7. Decode.
    DOMU_FRAME_RECORD input{m_VideoFramePad.data(), length,
                            (key ? DOMU_FRAME_FLAG_KEY : 0u) |
                                ((flags & FRAME_FLAG_DECODER_HINT) ? DECODER_FLAG_LOW_DELAY : 0u)};
    DOMU_FRAME_RECORD output{m_VideoDecodeBuf.data(), static_cast<uint32_t>(m_VideoDecodeBuf.size()), 0};
    uint32_t count = 1;
    bool exception = false;
    const int done = SafeVideoDecode(item.iVideoCodecHandle, &input, &output, &count, &exception);
    if (GetDebugSwitch(1))
        g_DebugInfo.LogDebugInfo("Decode Video :%dms, bSuccess:%d, userid:%d, bException:%d,fps:%d",
                                 static_cast<int>(GetTickCount() - now), done, static_cast<int>(userId),
                                 exception ? 1 : 0, static_cast<int>(item.dwFramesPerSecond));
    // The new decoder has none of the old one's reference pictures. Clearing bKeyFrameSeen makes
    // it start at a key frame and not at the next dependent frame.
    if (exception || done == 0) {
        g_DebugInfo.LogDebugInfo("video decoder exception, userid:%d", static_cast<int>(userId));
        DOMU_VideoDecoderClose(item.iVideoCodecHandle);
        item.iVideoCodecHandle = -1;
        g_DebugInfo.LogDebugInfo("video decoder resume success!");
        item.bKeyFrameSeen = false;
        return VIDEO_DECODER_EXCEPTION;
    }
    // 8. The picture (its size as the decoder reports it).
    if (count == 0 || output.dwSize == 0) return VIDEO_NO_PICTURE;
    // Another number of bytes than the header implies means the stream may have changed its size,
    // so the decoder is asked again before the picture is described.
    if (output.dwSize != I420Bytes(static_cast<uint32_t>(item.VideoHeader.biWidth),
                                   static_cast<uint32_t>(item.VideoHeader.biHeight)))
        AdoptDecodedSize(item);
    const uint32_t pw = static_cast<uint32_t>(item.VideoHeader.biWidth);
    const uint32_t ph = static_cast<uint32_t>(item.VideoHeader.biHeight);
    const size_t pictureBytes = I420Bytes(pw, ph);
    // The size may just have changed, so the bytes written and the buffer are both checked against
    // it. Otherwise a header that grew, say from 160 x 120 to 320 x 240, would let readers run
    // from 28800 to 115200 bytes.
    if (pictureBytes == 0 || output.dwSize < pictureBytes || pictureBytes > m_VideoDecodeBuf.size())
        return VIDEO_NO_PICTURE;
    // True once after a start or a StopUserVideo. If the first frame already yields a picture,
    // both ticks are the same and the delay is 0.
    if (!item.bDecoded) {
        item.bDecoded = true;
        *firstDelay = static_cast<int32_t>(now - item.dwFirstPacketTick);
        g_DebugInfo.LogDebugInfo("userid(%d) video decode, codec:%d, %dx%d, delay:%dms", static_cast<int>(userId),
                                 static_cast<int>(item.dwVideoCodecId), static_cast<int>(pw), static_cast<int>(ph),
                                 *firstDelay);
    }
    item.dwLastFrameFlags = flags;
    MeasureFrameRate(item, now);
    *outWidth = pw;
    *outHeight = ph;
    *outSize = static_cast<uint32_t>(pictureBytes);
    return 0;
}

void CMediaCenter::AdoptDecodedSize(USER_MEIDA_ITEM& item)
{
    // Both sides must be reported and be within bounds before anything is changed, so a decoder
    // that does not know its size yet leaves the announced one in force.
    uint32_t w = 0, h = 0;
    if (DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_WIDTH, &w, item.iVideoCodecHandle) != 0 ||
        DOMU_MediaUtilControl(DOMU_CONTROL_GET_DECODED_HEIGHT, &h, item.iVideoCodecHandle) != 0)
        return;
    if (!UsableSide(w) || !UsableSide(h)) return;
    if (static_cast<int64_t>(w) == item.VideoHeader.biWidth && static_cast<int64_t>(h) == item.VideoHeader.biHeight)
        return;
    // The decoder is told the size before the header takes it on, and both then describe the same
    // picture.
    DOMU_MediaUtilControl(DOMU_CONTROL_SET_WIDTH, &w, item.iVideoCodecHandle);
    DOMU_MediaUtilControl(DOMU_CONTROL_SET_HEIGHT, &h, item.iVideoCodecHandle);
    item.VideoHeader.biWidth = static_cast<int32_t>(w);
    item.VideoHeader.biHeight = static_cast<int32_t>(h);
}

void CMediaCenter::DisplayVideoFrame(uint32_t userId, int32_t inputPixFmt, const uint8_t* input,
                                     uint32_t inputLength, const uint8_t* picture, uint32_t pictureSize,
                                     uint32_t width, uint32_t height, uint32_t timeStamp, uint32_t frameFlags,
                                     uint32_t userControl)
{
    if (!UsableSide(width) || !UsableSide(height)) return;
    const size_t yuvBytes = I420Bytes(width, height);
    // A picture shorter than its size demands is treated as missing. The input can still be shown
    // directly when it already has the display format.
    if (picture == nullptr || pictureSize < yuvBytes) picture = nullptr;
    // The item is found under the mapped id, in which the local user has a placeholder; the
    // display channel below is opened with the same key.
    const uint32_t key = MapUserId(userId);
    const bool local = key == MEDIA_LOCAL_USER;
    MediaItemPtr item = GetUserMediaItem(key);
    if (item == nullptr) return;
    const uint32_t initFlags = GetInitFlags();
    const int32_t display = m_iDisplayPixFmt.load();
    const bool extVideo = OptionOn(SO_EXT_VIDEO_INPUT);
    // While the display format is -1 there is nothing to convert to, so showing is skipped. The
    // local picture is also left out when the media core draws the preview, since it would
    // otherwise be drawn twice.
    const bool show = (initFlags & MEDIA_INIT_SHOW_VIDEO) && display != -1 && !(local && OptionOn(SO_VIDEOSHOW_ENABLE));

    std::lock_guard<std::mutex> lock(item->mutex);
    if (item->bRemoved) return;
    const uint8_t* shown = nullptr;
    uint32_t shownLength = 0;
    if (show) {
        // 2. The picture in the display format.
        if (inputPixFmt == display && input != nullptr) {
            shown = input;
            shownLength = inputLength;
        } else if (display == static_cast<int32_t>(MEDIA_PIXFMT_YUV420)) {
            // May be null if the picture was too short; the steps below test shown before using
            // it.
            shown = picture;
            shownLength = static_cast<uint32_t>(yuvBytes);
        } else if (picture != nullptr) {
            const int32_t bytes = DOMU_GetPictureSize(static_cast<uint32_t>(display), static_cast<int>(width),
                                                      static_cast<int>(height));
            if (bytes > 0) {
                // The buffer belongs to the item and is used under its mutex, so pictures of
                // different users can be converted without sharing it.
                if (item->DisplayBuf.size() < static_cast<size_t>(bytes)) item->DisplayBuf.resize(bytes);
                uint32_t size = static_cast<uint32_t>(item->DisplayBuf.size());
                if (DOMU_ConvertPicture(static_cast<int>(width), static_cast<int>(height), MEDIA_PIXFMT_YUV420,
                                        picture, static_cast<int>(width), static_cast<int>(height),
                                        static_cast<uint32_t>(display), item->DisplayBuf.data(), &size) &&
                    size >= static_cast<uint32_t>(bytes)) {
                    shown = item->DisplayBuf.data();
                    shownLength = static_cast<uint32_t>(bytes);
                }
            }
        }
        // 3. The channel, opened again when the size or format changes.
        if (shown != nullptr && item->iDisplayChannel != -1 &&
            (item->dwDisplayWidth != width || item->dwDisplayHeight != height || item->iDisplayPixFmt != display)) {
            // A channel is opened for one size and format, so a picture with others needs a new
            // one. Setting -1 sends control into the open step right below.
            DOMS_CloseChannel(static_cast<uint32_t>(item->iDisplayChannel));
            item->iDisplayChannel = -1;
        }
        if (shown != nullptr && item->iDisplayChannel == -1 && (!local || m_bCameraOn.load() || extVideo)) {
            uint32_t channel = 0;
            // On failure the channel stays at -1 and the next picture tries again.
            if (DOMS_OpenChannel(width, height, static_cast<uint32_t>(display), 0, static_cast<int32_t>(key),
                                 &channel) == 0) {
                item->iDisplayChannel = static_cast<int32_t>(channel);
                item->dwDisplayWidth = width;
                item->dwDisplayHeight = height;
                item->iDisplayPixFmt = display;
                // The view and its rectangle are kept in the item because they outlast a channel:
                // a channel reopened after a change of size gets the same area again. Without a
                // view no area is set.
                if (item->hShowView != nullptr) {
                    DOMS_CHANNEL_SHOWAREA area{sizeof(DOMS_CHANNEL_SHOWAREA), channel, item->iShowLeft,
                                               item->iShowTop, item->iShowRight, item->iShowBottom,
                                               reinterpret_cast<uint64_t>(item->hShowView)};
                    DOMS_MediaShowOption(DOMS_OPTION_SHOWAREA, &area, sizeof(area));
                }
            }
        }
        // 4. and 5. Shown while in a room and while the picture is wanted.
        CControlCenter* cc = m_pControl;
        const bool inRoom = cc != nullptr && cc->IsInRoom();
        // Asked again here since opening is not showing: a channel can still be open when the
        // camera has gone off or the user is no longer received, and late pictures must not be
        // drawn then.
        const bool wanted = local ? (m_bCameraOn.load() || extVideo) : ReceivesVideoOf(userId);
        if (shown != nullptr && item->iDisplayChannel != -1 && inRoom && wanted) {
            const uint32_t start = GetTickCount();
            const int rc = DOMS_ShowFrame(static_cast<uint32_t>(item->iDisplayChannel), shown, shownLength,
                                          GetDisplayFlags(frameFlags, userControl), width, height);
            if (GetDebugSwitch(4))
                g_DebugInfo.LogDebugInfo("display video time:%dms, userid:%d, channel:%d, rc:%d",
                                         static_cast<int>(GetTickCount() - start), static_cast<int>(userId),
                                         item->iDisplayChannel, rc);
        }
    }

    // 6. The picture for the application in its own format.
    if (!(initFlags & MEDIA_INIT_VIDEO_DATA)) return;
    const uint32_t wantFormat = GetVideoDataPixelFormat();
    // Encoded frames are passed on in OnReceiveVideoData; a decoded picture has nothing to add to
    // them.
    if (wantFormat == MEDIA_PIXFMT_H264) return;
    const uint8_t* out = nullptr;
    uint32_t outLength = 0;
    const int32_t bytes = DOMU_GetPictureSize(wantFormat, static_cast<int>(width), static_cast<int>(height));
    if (bytes <= 0) return;
    // Uses the display's conversion again when the application wants the same format, which saves
    // a second one.
    if (shown != nullptr && static_cast<int32_t>(wantFormat) == display && shownLength >= static_cast<uint32_t>(bytes)) {
        out = shown;
        outLength = static_cast<uint32_t>(bytes);
    } else if (wantFormat == MEDIA_PIXFMT_YUV420 && picture != nullptr) {
        out = picture;
        outLength = static_cast<uint32_t>(yuvBytes);
    } else if (picture != nullptr) {
        // One buffer per thread, so two threads that convert at the same time do not write over
        // each other's picture. The callback gets a pointer into it, and the next conversion on
        // this thread overwrites it.
        thread_local std::vector<uint8_t> converted;
        if (converted.size() < static_cast<size_t>(bytes)) converted.resize(bytes);
        uint32_t size = static_cast<uint32_t>(converted.size());
        if (DOMU_ConvertPicture(static_cast<int>(width), static_cast<int>(height), MEDIA_PIXFMT_YUV420, picture,
                                static_cast<int>(width), static_cast<int>(height), wantFormat, converted.data(),
                                &size) &&
            size >= static_cast<uint32_t>(bytes)) {
            out = converted.data();
            outLength = static_cast<uint32_t>(bytes);
        }
    }
    if (out == nullptr) return;
    BITMAPINFOHEADER header{};
    FillBitmapInfoHeader(wantFormat, static_cast<int>(width), static_cast<int>(height), &header);
    // The application is given the local user's real id and not the placeholder under which the
    // item is stored.
    const int32_t reported = local ? GetLocalUserId() : static_cast<int32_t>(userId);
    // Called with the item's mutex held, because out can point into DisplayBuf, which the next
    // picture of this user would overwrite.
    OnVideoDataCallBack(reported, 0, out, outLength, header, timeStamp);
}

void CMediaCenter::StopUserVideo(uint32_t userId)
{
    MediaItemPtr item = GetUserMediaItem(userId);
    if (item == nullptr) return;
    const bool local = MapUserId(userId) == MEDIA_LOCAL_USER;
    std::lock_guard<std::mutex> lock(item->mutex);
    // The display channel below is closed for the local user too, while the decoder is closed for
    // remote users alone.
    if (!local && item->iVideoCodecHandle != -1) {
        DOMU_VideoDecoderClose(item->iVideoCodecHandle);
        item->iVideoCodecHandle = -1;
    }
    if (item->iDisplayChannel != -1) {
        DOMS_CloseChannel(static_cast<uint32_t>(item->iDisplayChannel));
        item->iDisplayChannel = -1;
    }
    // A restart then behaves like a first start: decoding waits for a key frame, and the delay to
    // the first picture is measured and reported anew.
    item->bKeyFrameSeen = false;
    item->bDecoded = false;
    item->dwFirstPacketTick = 0;
}
