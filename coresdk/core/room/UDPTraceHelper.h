// The UDP trace: a paced stream of zero-filled stream-control packets (3/99
// kind 5) to the server, set up and read through SDK options 160 to 167, and
// the server's answers. One process-wide object (g_UDPTraceHelper); its
// constructor and destructor neither log nor start a thread. Every field is
// under the helper's mutex; sends run outside it.
#pragma once

#include <cstdint>
#include <mutex>

#include "coresdk/core/room/ServiceSender.h"

class CUDPTraceHelper {
public:
    static constexpr uint32_t DEFAULT_PACKET_SIZE = 1000;
    static constexpr uint32_t DEFAULT_BITRATE = 100000;
    static constexpr uint32_t PAYLOAD_SIZE = 2048;

    CUDPTraceHelper() = default;
    virtual ~CUDPTraceHelper() = default;
    CUDPTraceHelper(const CUDPTraceHelper&) = delete;
    CUDPTraceHelper& operator=(const CUDPTraceHelper&) = delete;

    void SetSender(IServiceSender* sender);
    void SetLocalUserId(uint32_t userId);
    // Options 160 (mode, then sub-kind 1 over TCP), 161 (size), 162 (bit
    // rate), 163 (start / stop). 0 taken, 20 for another code.
    int SetOption(uint32_t code, uint32_t value);
    // Options 164 (answers), 165 and 167 (the last answer's values), 166
    // (packets sent). 0, or 20 for another code.
    int GetOption(uint32_t code, uint32_t* value);
    // Entering a room: its id, and the trace state cleared.
    void OnEnterRoom(uint32_t roomId);
    // Leaving the room stops a trace.
    void Stop();
    int SendTrace(uint32_t subKind, uint32_t value2, uint32_t value3, uint32_t payloadLength, bool viaUdp);
    // A server answer (sub-kind 2): counted, its values kept.
    void OnTraceAnswer(uint32_t value, uint32_t value2);
    // The pacing, on each control tick.
    void OnTimer();
    // Packets due now by the pacing rule (0 when none or out of 1..999).
    static uint32_t PacketsDue(uint32_t bitRate, uint32_t elapsedMs, uint32_t packetSize, uint32_t sent);

private:
    std::mutex m_Mutex;
    IServiceSender* m_pSender = nullptr;
    uint32_t m_dwSent = 0;
    uint32_t m_dwAnswers = 0;
    uint32_t m_dwValue1 = 0;
    uint32_t m_dwValue2 = 0;
    uint32_t m_dwPacketSize = DEFAULT_PACKET_SIZE;
    uint32_t m_dwBitRate = DEFAULT_BITRATE;
    uint32_t m_dwMode = 0;
    uint32_t m_dwRoomId = 0;
    uint32_t m_dwStartTick = 0;
    uint8_t m_Payload[PAYLOAD_SIZE] = {0};
};

// The process-wide trace helper (order: runtime/GlobalOrder.h).
extern CUDPTraceHelper g_UDPTraceHelper;
