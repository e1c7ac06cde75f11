/*
 * Stores bytes in a circular heap block, all or nothing: a request that does not fit, or asks for
 * more than is held, returns 0 and moves no position. One byte always stays unused, so equal
 * positions mean empty, never full. These methods take no lock.
 */
#include "coresdk/core/runtime/RingBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

CRingBuffer::~CRingBuffer()
{
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nSize = 0;
    m_nReadPos = 0;
    m_nWritePos = 0;
}

int CRingBuffer::Create(int32_t len)
{
    // The largest value is refused because len + 1 would overflow.
    if (len < 0 || len == std::numeric_limits<int32_t>::max()) return 0;
    auto* storage = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(len) + 1, 1));
    if (storage == nullptr) return 0;
    // Freed only after the new block exists, so a failed call keeps the old buffer and its data.
    std::free(m_pBuffer);
    m_pBuffer = storage;
    m_nSize = len + 1;
    m_nReadPos = 0;
    m_nWritePos = 0;
    return 1;
}

int32_t CRingBuffer::GetDataSize() const
{
    if (m_pBuffer == nullptr || m_nReadPos == m_nWritePos) return 0;
    if (m_nReadPos < m_nWritePos) return m_nWritePos - m_nReadPos;
    // With m_nSize 11, read at 8 and write at 3, this gives 6; the free size is then 4, together
    // the 10 asked of Create.
    return m_nWritePos - m_nReadPos + m_nSize;
}

int32_t CRingBuffer::GetFreeSize() const
{
    if (m_pBuffer == nullptr) return 0;
    if (m_nReadPos == m_nWritePos) return m_nSize - 1;
    if (m_nWritePos < m_nReadPos) return m_nReadPos - m_nWritePos - 1;
    return m_nReadPos + m_nSize - m_nWritePos - 1;
}

int CRingBuffer::Write(const void* src, int32_t len)
{
    if (len < 0 || m_pBuffer == nullptr || GetFreeSize() < len) return 0;
    if (len == 0) return 1;
    const auto* p = static_cast<const uint8_t*>(src);
    // Strictly less, so a write ending exactly at the end wraps to 0. With m_nSize 11 and write at
    // 8, 6 bytes split into 3 and 3, while 3 bytes leave nothing for the second copy.
    if (m_nWritePos + len < m_nSize) {
        std::memcpy(m_pBuffer + m_nWritePos, p, static_cast<size_t>(len));
        m_nWritePos += len;
    } else {
        const int32_t first = m_nSize - m_nWritePos;
        std::memcpy(m_pBuffer + m_nWritePos, p, static_cast<size_t>(first));
        std::memcpy(m_pBuffer, p + first, static_cast<size_t>(len - first));
        m_nWritePos = len - first;
    }
    return 1;
}

int CRingBuffer::Read(void* dst, int32_t len)
{
    if (len < 0 || GetDataSize() < len) return 0;
    if (len == 0) return 1;
    auto* p = static_cast<uint8_t*>(dst);
    if (m_nReadPos + len < m_nSize) {
        std::memcpy(p, m_pBuffer + m_nReadPos, static_cast<size_t>(len));
        m_nReadPos += len;
    } else {
        const int32_t first = m_nSize - m_nReadPos;
        std::memcpy(p, m_pBuffer + m_nReadPos, static_cast<size_t>(first));
        std::memcpy(p + first, m_pBuffer, static_cast<size_t>(len - first));
        m_nReadPos = len - first;
    }
    return 1;
}

int CRingBuffer::Skip(int32_t len)
{
    if (len < 0 || GetDataSize() < len) return 0;
    m_nReadPos += len;
    // One subtraction is enough, since len is below m_nSize.
    if (m_nReadPos >= m_nSize) m_nReadPos -= m_nSize;
    return 1;
}
