/*
 * Plays and records sound through one voice-processing unit shared by both directions, or through
 * separate audio queues. Unless the mode is 4, playback and capture first set up and attach to the
 * shared unit, and fall back to a queue when that fails. On each cycle the unit's render callback
 * reads the microphone, hands whole blocks to the capture callback and fills the output from the
 * playback callback. Its state is guarded by a lock held through those callbacks, so starting and
 * stopping the unit happen outside it. Setup must succeed before either side can attach.
 */
#include "coresdk/libmediacore/iOSAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coresdk/libmediautil/MediaUtil.h"
#include "platform/media/audio_session.h"

// The positions match the device numbers: CiOSAudioPlay::Init takes device 1 as the receiver.
const char* const kPlaybackDeviceNames[2] = {"speaker", "receiver(default)"};
const char* const kCaptureDeviceName = "Default Audio Record Device";

using plat::AudioQueue;
using plat::AudioSession;
using plat::AudioStreamFormat;
using plat::VoiceProcessingUnit;

// Matches by substring, so a longer route name that contains either word counts too. An empty
// route counts as no headset.
bool isHeadsetRoute()
{
    const std::string route = AudioSession::shared().currentRoute();
    return !route.empty() &&
           (route.find("Headphone") != std::string::npos || route.find("Headset") != std::string::npos);
}

// When the device in use goes away, such as a headset being unplugged, and no headset remains, the
// sound is sent to the speaker. Other properties and reasons leave the route alone.
void onAudioRouteChange(uint32_t propertyId, int32_t reason)
{
    if (propertyId != kAudioSessionProperty_AudioRouteChange) return;
    if (reason == AudioSession::kReasonOldDeviceUnavailable && !isHeadsetRoute())
        AudioSession::shared().overrideOutputAudioPort(AudioSession::PortOverride::Speaker);
}

namespace {

// Equal positions mean an empty ring. The memory stays allocated and the old bytes stay in it, out
// of reach.
void emptyRing(CRingBuffer& ring)
{
    ring.m_nReadPos = 0;
    ring.m_nWritePos = 0;
}

// May be called again on a freed ring, because the pointer is nulled and freeing null does
// nothing.
void freeRing(CRingBuffer& ring)
{
    std::free(ring.m_pBuffer);
    ring.m_pBuffer = nullptr;
    ring.m_nSize = 0;
    emptyRing(ring);
}

// Stops the queue, frees its buffers and disposes of it; playback and capture alike.
void closeQueue(std::shared_ptr<AudioQueue>& queue, AudioQueue::Buffer* (&buffers)[3])
{
    // Without a queue there is nothing to undo, so closing twice or closing after a failed open
    // does no harm.
    if (!queue) return;
    queue->stop();
    // The loop variable is a reference to the array slot, so the owner's own pointers are cleared
    // and cannot outlive the queue.
    for (auto*& b : buffers) {
        if (b) queue->freeBuffer(b);
        b = nullptr;
    }
    queue->dispose();
    queue.reset();
}

}  // namespace

// --- shared voice-processing unit -------------------------------------------------------

CiOSAudioUnit::~CiOSAudioUnit() { Stop(); }

// Builds and starts the unit once. Later calls return 0 without comparing formats, so the first
// caller's channels and bits stand. A failure is remembered in m_lastError, which Stop does not
// clear, and later calls return it at once without another try.
int CiOSAudioUnit::Setup(uint32_t channels, uint32_t rate, uint32_t bits)
{
    // Held for the whole build, so playback and capture opening at the same time get one unit.
    // m_lock is taken just for short steps, because the render callback needs it.
    std::lock_guard<std::mutex> setup(m_setupLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_setupDone || m_lastError) return m_lastError;
    }
    AudioSession::shared().setPreferredSampleRate(rate);
    int err = 0;
    auto unit = VoiceProcessingUnit::create(&err);
    // Call it without m_lock, which it takes itself. An error of 0 is stored as -1, so the failure
    // is still remembered as one, while the caller gets IOSAUDIO_ERR_INIT.
    auto fail = [&](const char* what, int e) {
        MediaCoreLog(what, e);
        if (unit) {
            unit->stop();
            unit->uninitialize();
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastError = e ? e : -1;
        return IOSAUDIO_ERR_INIT;
    };
    if (!unit) {
        MediaCoreLog("***NewAUGraph failed, error:%d", err);
        return fail("***Create audio unit graph failed, error:%d", err);
    }
    // Bus 1 is the microphone side of the unit and bus 0 the speaker side.
    if ((err = unit->enableIO(VoiceProcessingUnit::Scope::Input, 1, true)) != 0)
        return fail("***AudioUnitSetProperty(kAudioUnitScope_Input) failed, error:%d", err);
    if ((err = unit->enableIO(VoiceProcessingUnit::Scope::Output, 0, true)) != 0)
        return fail("***AudioUnitSetProperty(kAudioUnitScope_Output) failed, error:%d", err);
    // The preferred rate above is a request, so the rate actually in force is read here and used
    // in place of the caller's. Both buses get the same format, which lets OnRender use one byte
    // count for microphone and speaker.
    const double hwRate = AudioSession::shared().currentHardwareSampleRate();
    const AudioStreamFormat format{hwRate, channels, bits, false};
    if ((err = unit->setStreamFormat(VoiceProcessingUnit::Scope::Input, 0, format)) != 0 ||
        (err = unit->setStreamFormat(VoiceProcessingUnit::Scope::Output, 1, format)) != 0) {
        MediaCoreLog("***Setup audio unit graph failed, error:%d, parameter: %d %d, %d", err, int(channels), int(rate),
                     int(bits));
        return fail("***Create audio unit graph failed, error:%d", err);
    }
    // The callback holds a bare this, so the unit must be stopped before the object goes away; the
    // destructor sees to that through Stop.
    if ((err = unit->setRenderCallback([this](uint32_t frames, void* data, uint32_t bytes) {
             OnRender(frames, data, bytes);
         })) != 0)
        return fail("***AudioUnitSetProperty(kAudioUnitScope_Global) failed, error:%d", err);
    if ((err = unit->initialize()) != 0) return fail("***Init audio unit graph failed, error:%d", err);
    // What the unit reports now, rather than what was asked for, becomes the hardware format that
    // the attach calls convert to.
    AudioStreamFormat readBack;
    if ((err = unit->getStreamFormat(VoiceProcessingUnit::Scope::Input, 0, &readBack)) != 0)
        return fail("***Get audio unit graph property failed, error:%d", err);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_unit = unit;
        m_hwChannels = readBack.channels;
        m_hwRate = static_cast<uint32_t>(readBack.sampleRate);
        m_hwBits = readBack.isFloat ? 32 : 16;
        // Holds one second of sound: 1 channel at 16000 Hz and 16 bits gives 32000 bytes.
        // AttachCapture sizes it anew.
        m_captureRing.Create(static_cast<int32_t>(m_hwChannels * m_hwRate * (m_hwBits / 8)));
        m_setupDone = true;
        m_lastError = 0;
    }
    // Started outside the render lock: the device's cycle takes that lock.
    if ((err = unit->start()) != 0) {
        {
            // Takes back what was published above. This inner scope ends before fail runs, since
            // fail locks the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(m_lock);
            m_unit.reset();
            m_setupDone = false;
            freeRing(m_captureRing);
        }
        return fail("***Start audio unit graph failed, error:%d", err);
    }
    MediaCoreLog("Init iOS audio finish(%d, %d, %d), capture size:%d", int(m_hwChannels), int(m_hwRate),
                 int(m_hwBits), int(m_captureBlock));
    return 0;
}

// The unit is copied under m_lock but stopped without it: stop waits for a running render, and
// that render may be waiting for m_lock. The rings and the resampler are freed after that, when no
// render can use them.
void CiOSAudioUnit::Stop()
{
    std::lock_guard<std::mutex> setup(m_setupLock);
    std::shared_ptr<VoiceProcessingUnit> unit;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        unit = m_unit;
    }
    if (unit) {
        unit->stop();  // waits for a render in progress
        unit->uninitialize();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_unit.reset();
    m_setupDone = false;
    if (m_resampler >= 0) DOMU_DestroyAudioResample(m_resampler);
    m_resampler = -1;
    freeRing(m_captureRing);
    freeRing(m_playRing);
    m_deliver = nullptr;
    m_pull = nullptr;
}

// Switches delivery on or off while the unit keeps running, so playback goes on. The ring is
// emptied both ways, so a partial block from before a pause is not joined to sound from after it.
int CiOSAudioUnit::CaptureControl(bool on)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_captureRunning = on;
    emptyRing(m_captureRing);
    return 0;
}

int CiOSAudioUnit::GetLastError()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastError;
}

// The values come from Setup, so ask after it has succeeded. Any of the pointers may be null.
void CiOSAudioUnit::GetHardwareFormat(uint32_t* channels, uint32_t* rate, uint32_t* bits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (channels) *channels = m_hwChannels;
    if (rate) *rate = m_hwRate;
    if (bits) *bits = m_hwBits;
}

// Blocks are delivered in the hardware format, not the caller's; just their duration is kept. For
// 320 samples at 16000 Hz on 48000 Hz hardware, frames is 960, and one 16-bit channel makes a
// block of 1920 bytes. Delivery still waits for CaptureControl.
int CiOSAudioUnit::AttachCapture(AudioDeliveryFn deliver, void* user, uint32_t rate, uint32_t frameSamples)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_setupDone) return m_lastError ? m_lastError : IOSAUDIO_ERR_INIT;
    const uint64_t frames = rate ? uint64_t(frameSamples) * m_hwRate / rate : 0;
    const uint64_t block = frames * m_hwChannels * (m_hwBits / 8);
    // A zero rate or frame size ends here as block 0. The limit of 4 MiB also keeps four blocks
    // well inside the ring's 32-bit size.
    if (block == 0 || block > (1u << 22)) return IOSAUDIO_ERR_INIT;
    m_captureBlock = static_cast<uint32_t>(block);
    m_deliverBuf.assign(m_captureBlock, 0);
    const uint64_t second = uint64_t(m_hwChannels) * m_hwRate * (m_hwBits / 8);
    // One second is normally the larger; four blocks win once a block lasts longer than a quarter
    // of a second.
    m_captureRing.Create(static_cast<int32_t>(std::max<uint64_t>(second, 4 * block)));
    m_deliver = deliver;
    m_deliverUser = user;
    return 0;
}

// OnRender calls deliver under this same lock, so once this returns no call is running or will
// follow, and the user's object may go. For the same reason it must not be called from inside the
// deliver callback.
void CiOSAudioUnit::DetachCapture()
{
    std::lock_guard<std::mutex> lock(m_lock);  // after the render in progress
    m_deliver = nullptr;
    m_deliverUser = nullptr;
    m_captureRunning = false;
    emptyRing(m_captureRing);
}

int CiOSAudioUnit::AttachPlayback(AudioPullFn pull, void* user, uint32_t channels, uint32_t rate, uint32_t bits)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_setupDone) return m_lastError ? m_lastError : IOSAUDIO_ERR_INIT;
    if (channels == 0 || rate == 0 || (bits != 16 && bits != 32 && bits != 8)) return IOSAUDIO_ERR_INIT;
    // Sound is pulled in steps of 20 ms: at 16000 Hz that is 320 frames, or 640 bytes for one
    // 16-bit channel.
    const uint32_t pullFrames = rate * 20 / 1000;
    m_pullSize = pullFrames * channels * (bits / 8);
    m_pullBuf.assign(m_pullSize, 0);
    // Attaching again replaces the earlier converter and drops what was converted with it.
    if (m_resampler >= 0) DOMU_DestroyAudioResample(m_resampler);
    m_resampler = -1;
    freeRing(m_playRing);
    // With equal formats no resampler is made, and its absence tells OnRender to pull straight
    // into the output.
    if (channels != m_hwChannels || rate != m_hwRate || bits != m_hwBits) {
        m_resampler = DOMU_CreateAudioResample(static_cast<int>(m_hwChannels), static_cast<int>(channels),
                                               static_cast<int>(m_hwRate), static_cast<int>(rate),
                                               static_cast<int>(m_hwBits), static_cast<int>(bits));
        if (m_resampler < 0) return IOSAUDIO_ERR_INIT;
        // Room for the converted step plus 64 spare frames, then doubled below. 320 frames from
        // 16000 to 48000 Hz give 960 + 64 = 1024, and 4096 bytes for one 16-bit channel.
        const uint64_t outFrames = uint64_t(pullFrames) * m_hwRate / rate + 64;
        m_resampledBuf.assign(static_cast<size_t>(2 * outFrames * m_hwChannels * (m_hwBits / 8)), 0);
        m_playRing.Create(static_cast<int32_t>(m_hwChannels * m_hwRate * (m_hwBits / 8)));
    }
    m_pull = pull;
    m_pullUser = user;
    return 0;
}

void CiOSAudioUnit::DetachPlayback()
{
    std::lock_guard<std::mutex> lock(m_lock);  // after the render in progress
    m_pull = nullptr;
    m_pullUser = nullptr;
    if (m_resampler >= 0) DOMU_DestroyAudioResample(m_resampler);
    m_resampler = -1;
    freeRing(m_playRing);
}

// Runs once per device cycle and holds m_lock to the end, so the callbacks it makes must not call
// back into this object.
void CiOSAudioUnit::OnRender(uint32_t frames, void* data, uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_unit || !data) return;
    if (m_micBuf.size() < bytes) m_micBuf.resize(bytes);
    if (m_unit->render(1, frames, m_micBuf.data(), bytes) != 0) return;
    if (m_deliver && m_captureRunning && m_captureBlock) {
        m_captureRing.Write(m_micBuf.data(), static_cast<int32_t>(bytes));
        // A cycle and a block need not be the same size. With 1024-byte cycles and 640-byte
        // blocks, the first cycle delivers one block and keeps 384 bytes; the second then has
        // 1408, delivers two and keeps 128.
        while (static_cast<uint32_t>(m_captureRing.GetDataSize()) >= m_captureBlock) {
            m_captureRing.Read(m_deliverBuf.data(), static_cast<int32_t>(m_captureBlock));
            m_deliver(m_deliverBuf.data(), m_captureBlock, 0, 0, m_deliverUser);
        }
    }
    // Starts from silence, so the early returns below and a pull that writes less than asked leave
    // silence rather than old bytes.
    std::memset(data, 0, bytes);
    if (!m_pull) return;
    if (m_resampler < 0) {
        m_pull(-1, static_cast<uint8_t*>(data), bytes, 0, m_pullUser);
        return;
    }
    // Pulls and converts until a whole cycle is ready; the surplus stays for the next one. If a
    // step converts to 1920 bytes and the cycle needs 2048, two rounds run and 1792 bytes remain.
    // The limit of 64 bounds the time spent here when the resampler keeps giving nothing.
    for (int rounds = 0; rounds < 64; ++rounds) {
        if (static_cast<uint32_t>(m_playRing.GetDataSize()) >= bytes) {
            m_playRing.Read(data, static_cast<int32_t>(bytes));
            return;
        }
        const uint32_t n = m_pull(-1, m_pullBuf.data(), m_pullSize, 0, m_pullUser);
        // With no more sound to pull this cycle stays silent, and what the ring already holds
        // waits for a later one.
        if (n == 0) return;
        const int32_t r = DOMU_AudioResample(m_resampler, m_resampledBuf.data(),
                                             static_cast<uint32_t>(m_resampledBuf.size()), m_pullBuf.data(), n);
        if (r < 0) return;
        if (r == 0) continue;
        if (!m_playRing.Write(m_resampledBuf.data(), r)) return;
    }
}

// --- playback -------------------------------------------------------------------------

int CiOSAudioPlay::Init(uint32_t device, const char*, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t,
                        uint32_t)
{
    AudioSession& session = AudioSession::shared();
    // A connected headset is treated like a request for the receiver, so sound is not forced to
    // the speaker while one is in use.
    const bool earpieceOrHeadset = device == 1 || isHeadsetRoute();
    if (m_mode == 4) {
        session.overrideOutputAudioPort(earpieceOrHeadset ? AudioSession::PortOverride::None
                                                          : AudioSession::PortOverride::Speaker);
    } else {
        session.overrideOutputAudioPort(AudioSession::PortOverride::Speaker);
        if (earpieceOrHeadset)
            session.setCategory(AudioSession::Category::PlayAndRecord);
        else
            session.setCategory(AudioSession::Category::PlayAndRecord, AudioSession::kOptionDefaultToSpeaker);
        std::shared_ptr<CiOSAudioUnit> unit;
        {
            // Whichever of playback and capture comes first creates the shared unit. The lock
            // covers just that, and the copied pointer keeps the unit alive during the slower
            // Setup.
            std::lock_guard<std::mutex> lock(*m_unitLock);
            if (!*m_unitRef) *m_unitRef = std::make_shared<CiOSAudioUnit>();
            unit = *m_unitRef;
        }
        if (unit->Setup(channels, rate, bits) == 0 &&
            unit->AttachPlayback(m_pull, m_pullUser, channels, rate, bits) == 0) {
            m_attached = unit;
            return 0;
        }
    }
    // Reached in mode 4 or when the shared unit failed. A queue that is already open is kept as it
    // is.
    if (m_queue) return 0;
    const AudioStreamFormat format{double(rate), channels, bits, false};
    int err = 0;
    auto queue = AudioQueue::newOutput(
        format, [this](AudioQueue& q, AudioQueue::Buffer* b) { onPlaybackBufferEmpty(q, b); }, &err);
    if (!queue) return 23;
    // 20 ms per buffer, 640 bytes for 16000 Hz, one channel and 16 bits, so the three buffers hold
    // 60 ms. The 64-bit product keeps the multiplication from overflowing.
    const uint32_t size = static_cast<uint32_t>(uint64_t(channels) * rate * (bits / 8) * 20 / 1000);
    for (auto*& b : m_buffers) {
        if (queue->allocateBuffer(size, &b) != 0) {
            queue->dispose();
            std::fill(std::begin(m_buffers), std::end(m_buffers), nullptr);
            return 23;
        }
        std::memset(b->data.data(), 0, b->capacity);
        // Queues full buffers of silence before the start. The queue asks for data when a buffer
        // has been played, so without these the callback would never be called.
        b->byteSize = b->capacity;
        queue->enqueueBuffer(b);
    }
    queue->setVolume(1.0);
    if (queue->start() != 0) {
        queue->dispose();
        std::fill(std::begin(m_buffers), std::end(m_buffers), nullptr);
        return 23;
    }
    // Stored after a successful start, so a failed Init leaves no queue behind and may be tried
    // again.
    m_queue = queue;
    return 0;
}

// A short or missing pull is filled up with silence and the buffer goes back at full size. A
// buffer not queued again would drop out of the rotation, and playback would run dry after three
// of them.
void CiOSAudioPlay::onPlaybackBufferEmpty(AudioQueue& queue, AudioQueue::Buffer* buffer)
{
    uint32_t n = m_pull ? m_pull(-1, buffer->data.data(), buffer->capacity, 0, m_pullUser) : 0;
    // Without this limit, a larger count would make the unsigned subtraction below wrap to a huge
    // size.
    n = std::min(n, buffer->capacity);
    std::memset(buffer->data.data() + n, 0, buffer->capacity - n);
    buffer->byteSize = buffer->capacity;
    queue.enqueueBuffer(buffer);
}

// Just detaches from the shared unit and leaves it running, as capture may still depend on it. A
// queue belongs to this object and is closed completely.
void CiOSAudioPlay::Close()
{
    if (m_attached) {
        m_attached->DetachPlayback();
        m_attached.reset();
    }
    closeQueue(m_queue, m_buffers);
}

// --- capture --------------------------------------------------------------------------

int CiOSAudioRecord::Init(uint32_t device, const char* name, uint32_t channels, uint32_t rate, uint32_t bits,
                          uint32_t frameSamples, uint64_t option3, AudioDeliveryFn deliver, void* user)
{
    // Nothing is opened here; Open works from these stored values.
    m_device = static_cast<int32_t>(device);
    std::snprintf(m_name, sizeof(m_name), "%s", name ? name : "");
    m_channels = channels;
    m_rate = rate;
    m_bits = bits;
    m_frameSamples = frameSamples;
    m_option3 = option3;
    m_deliver = deliver;
    m_user = user;
    // The length of a frame in milliseconds, 320 samples at 16000 Hz giving 20. A zero rate gives
    // 0 instead of a division by zero.
    m_frameMs = rate ? frameSamples * 1000 / rate : 0;
    return 0;
}

// Reports the format that Open obtained, which can differ from the one passed to Init, above all
// in rate on the shared unit.
int CiOSAudioRecord::GetFormat(int32_t* state, uint32_t* channels, uint32_t* rate, uint32_t* bits)
{
    if (state) *state = m_state;
    if (channels) *channels = m_openChannels;
    if (rate) *rate = m_openRate;
    if (bits) *bits = m_openBits;
    return 0;
}

int CiOSAudioRecord::Open()
{
    if (m_mode != 4) {
        std::shared_ptr<CiOSAudioUnit> unit;
        {
            std::lock_guard<std::mutex> lock(*m_unitLock);
            if (!*m_unitRef) *m_unitRef = std::make_shared<CiOSAudioUnit>();
            unit = *m_unitRef;
        }
        if (unit->Setup(m_channels, m_rate, m_bits) == 0 &&
            unit->AttachCapture(m_deliver, m_user, m_rate, m_frameSamples) == 0) {
            m_attached = unit;
            m_state = 0;
            unit->GetHardwareFormat(&m_openChannels, &m_openRate, &m_openBits);
            m_deviceEffects = 12;
            return 0;
        }
    }
    if (m_queue) return 0;
    const AudioStreamFormat format{double(m_rate), m_channels, m_bits, false};
    int err = 0;
    auto queue = AudioQueue::newInput(
        format, [this](AudioQueue& q, AudioQueue::Buffer* b) { onRecordBufferFull(q, b); }, &err);
    if (!queue) return IOSAUDIO_ERR_INIT;
    // 20 ms rounded up to whole frames: 11025 Hz gives 220.5, so 221.
    const uint32_t frames = static_cast<uint32_t>(std::ceil(m_rate * 0.02));
    m_bufferSize = frames * format.bytesPerFrame();
    for (auto*& b : m_buffers) {
        // Empty buffers are queued in advance, because the queue needs somewhere to put the first
        // sound.
        if (queue->allocateBuffer(m_bufferSize, &b) != 0 || queue->enqueueBuffer(b) != 0) {
            queue->dispose();
            std::fill(std::begin(m_buffers), std::end(m_buffers), nullptr);
            return IOSAUDIO_ERR_INIT;
        }
    }
    m_ring.Create(static_cast<int32_t>(5 * m_bufferSize));
    m_block.assign(m_bufferSize, 0);
    AudioStreamFormat actual;
    if (queue->getStreamDescription(&actual) != 0) {
        queue->dispose();
        std::fill(std::begin(m_buffers), std::end(m_buffers), nullptr);
        return IOSAUDIO_ERR_INIT;
    }
    m_queue = queue;
    // CaptureControl may have asked for recording before there was a queue; that wish was kept in
    // m_running and is carried out here.
    if (m_running) m_queue->start();
    m_state = 0;
    m_openChannels = actual.channels;
    m_openRate = static_cast<uint32_t>(actual.sampleRate);
    m_openBits = actual.bitsPerChannel;
    return 0;
}

// The queue may return a buffer that is not full, so the bytes pass through the ring and leave in
// blocks of exactly m_bufferSize. The buffer is queued again even without a receiver, or recording
// would run out of buffers.
void CiOSAudioRecord::onRecordBufferFull(AudioQueue& queue, AudioQueue::Buffer* buffer)
{
    if (m_deliver) {
        m_ring.Write(buffer->data.data(), static_cast<int32_t>(buffer->byteSize));
        while (m_bufferSize && static_cast<uint32_t>(m_ring.GetDataSize()) >= m_bufferSize) {
            m_ring.Read(m_block.data(), static_cast<int32_t>(m_bufferSize));
            m_deliver(m_block.data(), m_bufferSize, m_frameMs, 0, m_user);
        }
    }
    queue.enqueueBuffer(buffer);
}

// An attached unit without an error takes the switch itself. Otherwise the wish is stored first
// and 2 is returned while no queue exists, so that a later Open can start recording. A start or
// pause that fails is logged, and the result is still 0.
int CiOSAudioRecord::CaptureControl(bool on)
{
    if (m_mode != 4 && m_attached && m_attached->GetLastError() == 0) {
        m_attached->CaptureControl(on);
        return 0;
    }
    m_running = on;
    if (!m_queue) {
        MediaCoreLog("Audio record control:%d, result:%d", on ? 1 : 0, -1);
        return 2;
    }
    int ret;
    if (on) {
        ret = m_queue->start();
    } else {
        ret = m_queue->pause();
        emptyRing(m_ring);
    }
    if (ret != 0) MediaCoreLog("Audio record control:%d, result:%d", on ? 1 : 0, ret);
    return 0;
}

// The ring is freed last, since the queue's callback writes to it until the queue has been
// stopped.
void CiOSAudioRecord::Close()
{
    if (m_attached) {
        m_attached->DetachCapture();
        m_attached.reset();
    }
    closeQueue(m_queue, m_buffers);
    freeRing(m_ring);
    m_state = -1;
}
