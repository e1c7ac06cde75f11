// Byte ring buffer of fixed capacity with all-or-nothing reads and writes.
// One byte of the storage always stays empty. No lock: each owner serialises
// its own access. The members are public: owners may read them, and may free
// the storage and zero the size and positions to empty the ring.
#pragma once

#include <cstdint>

class CRingBuffer {
public:
    CRingBuffer() = default;
    virtual ~CRingBuffer();

    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Replaces the storage by len + 1 zeroed bytes and empties the ring.
    // 1, or 0 for a negative or too large length.
    int Create(int32_t len);
    // 1, or 0 without any change when fewer than len bytes are free.
    int Write(const void* src, int32_t len);
    // 1, or 0 without any change when fewer than len bytes are stored.
    int Read(void* dst, int32_t len);
    // Drops len stored bytes; 1, or 0 when fewer are stored.
    int Skip(int32_t len);
    int32_t GetFreeSize() const;
    int32_t GetDataSize() const;

    uint8_t* m_pBuffer = nullptr;  // storage, null until Create
    int32_t m_nSize = 0;           // storage size = capacity + 1
    int32_t m_nReadPos = 0;        // next byte to read
    int32_t m_nWritePos = 0;       // where the next byte is written
};
