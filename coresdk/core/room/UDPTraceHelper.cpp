#include "coresdk/core/room/UDPTraceHelper.h"

#include <cstring>

#include "coresdk/core/runtime/Platform.h"

void CUDPTraceHelper::SetSender(IServiceSender* sender)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_pSender = sender;
}

void CUDPTraceHelper::SetLocalUserId(uint32_t) {}

int CUDPTraceHelper::SetOption(uint32_t code, uint32_t value)
{
    switch (code) {
    case 160: {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_dwMode = value;
        }
        SendTrace(1, value, 0, 0, false);
        return 0;
    }
    case 161: {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_dwPacketSize = value;
        return 0;
    }
    case 162: {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_dwBitRate = value;
        return 0;
    }
    case 163:
        if (value != 0) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_dwStartTick = GetTickCount();
            if (m_dwStartTick == 0) m_dwStartTick = 1;
            m_dwMode = 1;
            m_dwSent = 0;
            m_dwAnswers = 0;
            m_dwValue1 = 0;
        } else {
            Stop();
        }
        return 0;
    default: return 20;
    }
}

int CUDPTraceHelper::GetOption(uint32_t code, uint32_t* value)
{
    if (value == nullptr) return 21;
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (code) {
    case 164: *value = m_dwAnswers; return 0;
    case 165: *value = m_dwValue1; return 0;
    case 166: *value = m_dwSent; return 0;
    case 167: *value = m_dwValue2; return 0;
    default: return 20;
    }
}

void CUDPTraceHelper::OnEnterRoom(uint32_t roomId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_dwRoomId = roomId;
    m_dwMode = 0;
    m_dwSent = m_dwAnswers = m_dwValue1 = m_dwValue2 = 0;
    std::memset(m_Payload, 0, sizeof(m_Payload));
    m_dwStartTick = 0;
}

void CUDPTraceHelper::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_dwMode = m_dwPacketSize = m_dwBitRate = m_dwStartTick = 0;
    }
    SendTrace(4, 0, 0, 0, false);
}

int CUDPTraceHelper::SendTrace(uint32_t subKind, uint32_t value2, uint32_t value3, uint32_t payloadLength, bool viaUdp)
{
    IServiceSender* sender;
    uint32_t room;
    uint8_t payload[PAYLOAD_SIZE];
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        sender = m_pSender;
        room = m_dwRoomId;
        if (payloadLength > PAYLOAD_SIZE) payloadLength = PAYLOAD_SIZE;
        std::memcpy(payload, m_Payload, payloadLength);
    }
    if (sender == nullptr) return -1;
    return sender->SendStreamCtrl(viaUdp, 5, subKind, value2, value3, 0, 0, 0, 0, room, payload, payloadLength);
}

void CUDPTraceHelper::OnTraceAnswer(uint32_t value, uint32_t value2)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_dwAnswers;
    m_dwValue1 = value;
    m_dwValue2 = value2;
    if (m_dwMode != 1) m_dwSent = value2;
}

uint32_t CUDPTraceHelper::PacketsDue(uint32_t bitRate, uint32_t elapsedMs, uint32_t packetSize, uint32_t sent)
{
    if (packetSize == 0) return 0;
    const int64_t due = static_cast<int64_t>(bitRate / 8000) * elapsedMs - static_cast<int64_t>(packetSize) * sent;
    if (due <= 0) return 0;
    const int64_t n = due / packetSize;
    return n >= 1 && n <= 999 ? static_cast<uint32_t>(n) : 0;
}

void CUDPTraceHelper::OnTimer()
{
    uint32_t n, size, first;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_dwMode != 1 || m_dwStartTick == 0 || m_dwPacketSize < 1 || m_dwPacketSize > 1399 || m_dwBitRate == 0)
            return;
        n = PacketsDue(m_dwBitRate, GetTickCount() - m_dwStartTick, m_dwPacketSize, m_dwSent);
        if (n == 0) return;
        size = m_dwPacketSize;
        first = m_dwSent + 1;
        m_dwSent += n;
    }
    for (uint32_t i = 0; i < n; ++i) SendTrace(2, first + i, 0, size, true);
}
