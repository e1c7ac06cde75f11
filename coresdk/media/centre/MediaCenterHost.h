// What the media centre asks of its owner, the control centre: the local
// user and the room it is in, the link state, the protocol centre that sends
// its streams, the room status and user extra information it reads and
// updates, the stream buffer managers, and the ways back to the owner's
// engine thread and to the application. The control centre implements it;
// tests may hand in their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coresdk/core/protocol/centre/ProtocolCenter.h"
#include "coresdk/core/room/RoomStatus.h"
#include "coresdk/core/room/UserExtraInfo.h"
#include "coresdk/media/stream/StreamBufferControl.h"

// Control events the media centre posts to its owner's engine thread.
constexpr uint32_t CONTROL_EVENT_RECORDAUDIO = 9;
constexpr uint32_t CONTROL_EVENT_RECORDVIDEO = 10;
constexpr uint32_t CONTROL_EVENT_MEDIARESET = 30;  // (what the media centre resets)

class IMediaCenterHost {
public:
    virtual ~IMediaCenterHost() = default;

    // ---- state ---------------------------------------------------------
    virtual uint32_t GetLocalUserId() = 0;
    virtual bool IsLoggedIn() = 0;
    virtual bool IsLoggingOut() const = 0;
    virtual bool IsReleasing() = 0;
    virtual bool IsInRoom() = 0;
    virtual uint32_t GetRoomId() = 0;
    virtual bool IsServerRecord() = 0;
    // The user's name (-1: the local user), at most 511 bytes; "" when none.
    virtual std::string GetUserName(uint32_t userId) = 0;
    // The server information record (57 bytes, zeros before it came).
    virtual std::vector<uint8_t> GetServerInfoRecord() = 0;
    // The server's camera rotation record (16 bytes).
    virtual void GetCameraRotation(uint8_t record[16]) = 0;

    // ---- the components the owner holds -----------------------------------
    virtual CProtocolCenter& ProtocolCenter() = 0;
    virtual CRoomStatus& RoomStatus() = 0;
    virtual CUserExtraInfoMgr& ExtraInfo() = 0;
    // The stream buffer manager of the index (0 to MAX_STREAM_BUFFER_INDEX);
    // null when there is none.
    virtual std::shared_ptr<IStreamBufferControl> GetStreamBufferShared(uint32_t streamIndex) = 0;

    // ---- reports -----------------------------------------------------------
    // From the media centre's threads: the local microphone and camera changed.
    virtual void UpdateLocalMicState(bool open) = 0;
    virtual void UpdateLocalCameraState() = 0;
    // kind 1 video, 2 audio.
    virtual void AddBitrateSample(uint32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes) = 0;
    // A notice to the application.
    virtual void PostMediaNotify(uint32_t msg, uint32_t wParam, uint32_t lParam) = 0;
    // A control event for the owner's engine thread; 1 queued, 0 not.
    virtual int DeliverAsyncMessage(uint32_t kind, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                                    uint32_t p6, const void* data, uint32_t length) = 0;
    // A user-defined system command to the server.
    virtual int SendUserDefine(uint32_t srcUserId, uint32_t dstUserId, uint16_t command, uint32_t wParam,
                               uint32_t lParam, uint16_t length, const uint8_t* data) = 0;
};
