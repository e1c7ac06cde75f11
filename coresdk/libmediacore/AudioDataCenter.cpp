/*
 * Buffers PCM for separate playback streams and combines it into one block on demand. WriteStream
 * pushes bytes into a stream's ring; Mix drains the rings in index order, adds their samples in
 * 64-bit sums and applies the playback volume. A slot is free exactly when its ring pointer is
 * null. Call SetFormat before AddStream, because the frame length in milliseconds fixes a ring's
 * size at creation, and WriteStream and Mix do nothing useful without a format. One mutex guards
 * the slots, the format and the sums.
 */
#include "coresdk/libmediacore/AudioDataCenter.h"

#include <algorithm>
#include <cstring>

#include "coresdk/libmediacore/MediaCoreContext.h"
#include "coresdk/media/MediaUtils.h"

CAudioDataCenter::~CAudioDataCenter() { Release(); }

int CAudioDataCenter::SetFormat(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t frameSamples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels = channels;
    m_rate = rate;
    m_bits = bits;
    m_bytesPerSecond = channels * rate * bits / 8;
    m_frameSamples = frameSamples;
    // Whole milliseconds, rounded down: 1600 samples at 16000 Hz give 100. A zero rate gives 0,
    // after which AddStream computes an empty ring and returns 23.
    m_frameMs = rate ? static_cast<uint32_t>(uint64_t(frameSamples) * 1000 / rate) : 0;
    m_formatSet = true;
    return 0;
}

// Combines the stream's own byte rate with the mixer's frame length: 32000 bytes per second over
// 100 ms is 3200 bytes. The caller must hold the mutex.
uint32_t CAudioDataCenter::FrameBytes(const Stream& s) const
{
    return static_cast<uint32_t>(uint64_t(s.bytesPerSecond) * m_frameMs / 1000);
}

int CAudioDataCenter::AddStream(uint32_t channels, uint32_t rate, uint32_t bits, int32_t* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < kMaxStreams; ++i) {
        Stream& s = m_streams[i];
        if (s.ring) continue;
        const uint64_t frameSamples = uint64_t(rate) * m_frameMs / 1000;
        // Mono 16-bit at 16000 Hz with 100 ms frames gives 1 * 2 * 1600 * 3 = 9600 bytes.
        const uint64_t bytes = uint64_t(channels) * (bits / 8) * frameSamples * 3;
        auto ring = std::make_unique<CRingBuffer>();
        // The upper bound keeps the cast to int32_t in range. The slot is filled only after Create
        // succeeds, so a failure leaves it free and the caller's index untouched.
        if (bytes == 0 || bytes > (1u << 26) || !ring->Create(static_cast<int32_t>(bytes))) return 23;
        s.ring = std::move(ring);
        s.channels = channels;
        s.rate = rate;
        s.bits = bits;
        s.bytesPerSecond = channels * rate * bits / 8;
        s.low = false;
        if (index) *index = i;
        return 0;
    }
    return 23;
}

int CAudioDataCenter::RemoveStream(int32_t index)
{
    if (index < 0 || index >= kMaxStreams) return 23;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replacing the whole slot frees the ring and clears a pending low flag, so the next stream
    // here inherits nothing. An already empty slot also returns 0.
    m_streams[index] = Stream{};
    return 0;
}

void CAudioDataCenter::CheckStreamLow(Stream& s)
{
    // Needs a non-null ring and the mutex held. Exactly one frame stored does not count as low.
    s.low = static_cast<uint32_t>(s.ring->GetDataSize()) < FrameBytes(s);
}

int CAudioDataCenter::WriteStream(int32_t index, const uint8_t* data, uint32_t length)
{
    if (index < 0 || index >= kMaxStreams) return 23;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_formatSet) return 23;
    Stream& s = m_streams[index];
    if (!s.ring || !data) return 0;
    const int32_t capacity = s.ring->m_nSize - 1;
    if (length > static_cast<uint32_t>(capacity)) return 0;  // more than the whole ring: dropped
    const int32_t len = static_cast<int32_t>(length);
    const int32_t free = s.ring->GetFreeSize();
    // The oldest bytes make room: with 8000 of 9600 stored, a 4000-byte write finds 1600 free and
    // skips 2400. The capacity check above ensures that much is stored.
    if (free < len) s.ring->Skip(len - free);
    s.ring->Write(data, len);
    CheckStreamLow(s);
    return 0;
}

bool CAudioDataCenter::TakeStreamLow(int32_t index)
{
    if (index < 0 || index >= kMaxStreams) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool low = m_streams[index].low;
    m_streams[index].low = false;
    return low;
}

int CAudioDataCenter::GetStreamState(int32_t index)
{
    if (index < 0 || index >= kMaxStreams) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    Stream& s = m_streams[index];
    if (!s.ring) return 0;
    // With a 3200-byte frame, up to 3200 stored is state 1, 3201 to 6399 is 2, and 6400 or more is
    // 3. State 0 means a bad index or an empty slot.
    const uint32_t need = FrameBytes(s);
    const uint32_t stored = static_cast<uint32_t>(s.ring->GetDataSize());
    if (stored <= need) return 1;
    if (stored >= 2 * need) return 3;
    return 2;
}

int32_t CAudioDataCenter::GetStreamCapacity(int32_t index)
{
    if (index < 0 || index >= kMaxStreams) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams[index].ring ? m_streams[index].ring->m_nSize - 1 : 0;
}

int32_t CAudioDataCenter::GetStreamDataSize(int32_t index)
{
    if (index < 0 || index >= kMaxStreams) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams[index].ring ? m_streams[index].ring->GetDataSize() : 0;
}

uint32_t CAudioDataCenter::Mix(int32_t, uint8_t* output, uint32_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_formatSet || length == 0 || !output || m_bits == 0) return 0;
        // Widths under 8 bits would make the divisor zero, so they get no sums.
        const size_t count = m_bits >= 8 ? length / (m_bits / 8) : 0;
        try {
            if (m_sums.size() < count) m_sums.resize(count);
        } catch (...) {
            return length;  // output left unchanged for this call
        }
        std::fill(m_sums.begin(), m_sums.begin() + static_cast<std::ptrdiff_t>(count), 0);
        int mixed = 0;
        uint32_t firstBytes = 0;
        for (int i = 0; i < kMaxStreams; ++i) {
            Stream& s = m_streams[i];
            if (!s.ring) continue;
            // Judged before the read, so the flag tells whether a full frame was waiting when this
            // call began.
            CheckStreamLow(s);
            uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(s.ring->GetDataSize()));
            // Only whole 16-bit samples are taken; an odd last byte waits in the ring.
            n &= ~1u;
            if (n == 0) continue;
            // The output doubles as scratch space: each stream overwrites the previous one's bytes
            // while the sums keep the total.
            s.ring->Read(output, static_cast<int32_t>(n));
            const int16_t* samples = reinterpret_cast<const int16_t*>(output);
            for (uint32_t k = 0; k < n / 2 && k < count; ++k) m_sums[k] += samples[k];
            m_hold = 0;
            if (mixed++ == 0) firstBytes = n;
        }
        int16_t* out = reinterpret_cast<int16_t*>(output);
        if (mixed == 0) {
            std::fill(out, out + length / 2, m_hold);
        } else if (mixed == 1) {
            // The output holds that stream's bytes; a single stream is never limited.
            std::memset(output + firstBytes, 0, length - firstBytes);
        } else {
            MixLimitInt16(m_sums.data(), count, out);
        }
    }
    // Runs after the lock is released, so the volume pass does not hold up writers.
    ApplyPlaybackVolume(reinterpret_cast<int16_t*>(output), length / 2);
    return length;
}

void CAudioDataCenter::Release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The format stays set, so a later Mix still returns its length, filled with silence.
    for (auto& s : m_streams) s = Stream{};
    m_sums.clear();
    m_sums.shrink_to_fit();
}
