// A stream buffer manager as its owner runs it: the operations beside the
// protocol centre's IStreamBufferMgr, and the four callbacks it is given.
#pragma once

#include <cstdint>

#include "coresdk/core/protocol/centre/ProtocolCenterPeers.h"
#include "coresdk/core/runtime/CoreTypes.h"

// Stream buffer managers exist for stream indexes 0 to this.
constexpr uint32_t MAX_STREAM_BUFFER_INDEX = 8;

// The four callbacks of a stream buffer manager (their forms are the
// manager's own).
using StreamLossReportCallback = void (*)(const GUID& session, uint32_t streamIndex, uint32_t userId, uint32_t kind,
                                          uint32_t sequence, uint32_t index, void* context);
using StreamPacketSendCallback = void (*)(const GUID& session, uint32_t streamIndex, uint32_t owner, uint32_t target,
                                          uint32_t flags, uint32_t timeStamp, uint32_t sequence, uint32_t index,
                                          uint32_t count, const uint8_t* data, uint32_t length, void* context);
using StreamPlayCallback = void (*)(uint32_t streamIndex, uint32_t userId, uint32_t flags, const uint8_t* data,
                                    uint32_t length, uint8_t play, uint32_t timeStamp, void* context);
using StreamQueryCallback = int (*)(uint32_t streamIndex, uint32_t kind, uint32_t userId, uint32_t value,
                                    uint32_t* word, void* context);
struct STREAM_BUFFER_CALLBACKS {
    StreamLossReportCallback lossReport = nullptr;
    StreamPacketSendCallback packetSend = nullptr;
    StreamPlayCallback play = nullptr;
    StreamQueryCallback query = nullptr;
    void* context = nullptr;
};

// A stream buffer manager as its owner runs it.
class IStreamBufferControl : public IStreamBufferMgr {
public:
    virtual void SetLocalUserId(uint32_t userId) = 0;
    virtual void SetSessionGuid(const GUID& guid) = 0;
    // Drops everything kept for the user.
    virtual void RemoveUser(uint32_t userId) = 0;
    // Drops the four callbacks into the owner.
    virtual void ClearCallbacks() = 0;
    virtual void SetCallbacks(const STREAM_BUFFER_CALLBACKS& callbacks) = 0;
    virtual void SetStreamIndex(uint32_t index) = 0;
    virtual void SetBufferTimes(uint32_t minMs, uint32_t baseMs) = 0;
    // Starts the manager (its threads) in the mode for the local user.
    virtual int Start(uint32_t mode, uint32_t localUserId) = 0;
    // Stops the manager's threads (flag and join).
    virtual void Stop() = 0;
};
