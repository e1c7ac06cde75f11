// The playback mixer: up to 20 stream rings of three frames each, mixed into blocks of
// 16-bit samples with the limiting mix when two or more streams play.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "coresdk/core/runtime/RingBuffer.h"

class CAudioDataCenter {
public:
    static constexpr int kMaxStreams = 20;

    CAudioDataCenter() = default;
    virtual ~CAudioDataCenter();
    CAudioDataCenter(const CAudioDataCenter&) = delete;
    CAudioDataCenter& operator=(const CAudioDataCenter&) = delete;

    int SetFormat(uint32_t channels, uint32_t rate, uint32_t bits, uint32_t frameSamples);
    int AddStream(uint32_t channels, uint32_t rate, uint32_t bits, int32_t* index);
    int RemoveStream(int32_t index);
    int WriteStream(int32_t index, const uint8_t* data, uint32_t length);
    bool TakeStreamLow(int32_t index);
    int GetStreamState(int32_t index);
    // selector -1: every stream. Returns the length, or 0 for nothing to mix into.
    uint32_t Mix(int32_t selector, uint8_t* output, uint32_t length);
    void Release();

    // Bytes one stream's ring holds (tests).
    int32_t GetStreamCapacity(int32_t index);
    int32_t GetStreamDataSize(int32_t index);

private:
    struct Stream {
        uint32_t channels = 0, rate = 0, bytesPerSecond = 0, bits = 0;
        std::unique_ptr<CRingBuffer> ring;
        bool low = false;
    };
    void CheckStreamLow(Stream& s);
    uint32_t FrameBytes(const Stream& s) const;

    std::mutex m_mutex;
    Stream m_streams[kMaxStreams];
    uint32_t m_channels = 0, m_rate = 0, m_bytesPerSecond = 0, m_bits = 0;
    bool m_formatSet = false;
    uint32_t m_frameSamples = 0, m_frameMs = 100;
    std::vector<int64_t> m_sums;
    int16_t m_hold = 0;
};
