// What the control centre's service objects send. They live below the
// protocol centre, so the control centre hands them this narrow sender over
// its protocol centre (tests hand them a recording one).
#pragma once

#include <cstdint>

class IServiceSender {
public:
    virtual ~IServiceSender() = default;
    // System command (1/69).
    virtual int SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                               uint32_t lParam, uint16_t length, const uint8_t* data) = 0;
    // Online-status query (1/113).
    virtual int SendUserStatusQuery(uint32_t userId, uint32_t value) = 0;
    // Video call event (1/70); the text is at most 1024 bytes.
    virtual int SendVideoCallEvent(uint16_t eventType, uint32_t srcUserId, uint32_t userId, uint32_t errorCode,
                                   uint32_t flags, uint32_t param, uint32_t length, const char* text) = 0;
    // Stream control (3/99) to the server, by UDP or TCP.
    virtual int SendStreamCtrl(bool viaUdp, uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                               uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, const uint8_t* data,
                               uint32_t length) = 0;
};
