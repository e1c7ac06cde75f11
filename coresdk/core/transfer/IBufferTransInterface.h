// The control centre's side of file and buffer transfer: how the transfer
// manager sends its packets, hands over finished transfers and asks whether a
// user is still logged in.
#pragma once

#include <cstdint>

class IBufferTransInterface {
public:
    virtual ~IBufferTransInterface() = default;

    // Command path: to the user with signalling priority.
    virtual int SendTransCmd(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    // Over a direct channel only; bit 0 of the result is set when it was sent.
    virtual int SendTransDataP2P(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    // Data path: a direct channel when there is one, else through the server.
    virtual int SendTransData(const uint8_t* data, uint32_t length, uint32_t userId) = 0;
    // A received buffer is complete; the buffer is valid during the call only.
    virtual void OnTransBufferEx(uint32_t userId, const uint8_t* buffer, uint32_t length, uint32_t wParam,
                                 uint32_t lParam, uint32_t flags, uint32_t taskId, uint32_t reserved) = 0;
    // A received file is complete and lies at path.
    virtual void OnTransFile(uint32_t userId, const char* fileName, const char* path, uint32_t length,
                             uint32_t wParam, uint32_t lParam, uint32_t flags, uint32_t taskId) = 0;
    // 1 when the user is gone (or this client is logged out), 2 for the local
    // user and the users in the room, else the last status the server gave.
    virtual uint32_t GetUserOnlineStatus(uint32_t userId) = 0;
};
