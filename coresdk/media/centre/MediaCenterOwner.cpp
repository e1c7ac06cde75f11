// What the stream objects and the capture devices ask of the media centre:
// the control centre's state and the sends and samples they hand on.
#include <cstring>

#include "coresdk/core/control/ControlCenter.h"
#include "coresdk/core/control/CoreValues.h"
#include "coresdk/core/room/DerOdudCallbackHelper.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace {
constexpr uint32_t kOptionVideoDataPixelFormat = 87;
}

int CMediaCenter::SendVideoStream(uint32_t streamIndex, const uint8_t* data, uint32_t length, uint32_t flags,
                                  uint32_t sequence, uint32_t timeStamp, uint32_t targetUserId)
{
    // -1 stands for a missing owner, an empty packet or a link that is going down; otherwise the
    // protocol centre's own result is passed on.
    if (m_pControl == nullptr || data == nullptr || length == 0) return -1;
    if (m_pControl->IsReleasing() || m_pControl->IsLoggingOut()) return -1;
    return m_pControl->ProtocolCenter().SendVideoStream(streamIndex, data, length, flags, sequence, timeStamp,
                                                        targetUserId);
}

void CMediaCenter::AddBitrateSample(int32_t userId, uint32_t streamIndex, uint32_t kind, uint32_t bytes)
{
    if (m_pControl == nullptr) return;
    // -1 stands for the local user and is replaced by the real id, so the samples are counted
    // under the number the room knows.
    const uint32_t user = userId == -1 ? m_pControl->GetLocalUserId() : static_cast<uint32_t>(userId);
    m_pControl->AddBitrateSample(user, streamIndex, kind, bytes);
}

uint32_t CMediaCenter::GetInitFlags() { return g_CoreValues.dwInitFlags.load(); }

uint32_t CMediaCenter::GetVideoDataPixelFormat()
{
    // An option that was never set reads as 0.
    return static_cast<uint32_t>(g_CoreValues.GetIntOption(kOptionVideoDataPixelFormat).value_or(0));
}

void CMediaCenter::OnVideoDataCallBack(int32_t userId, uint32_t streamIndex, const uint8_t* data, uint32_t length,
                                       const BITMAPINFOHEADER& header, uint32_t timeStamp)
{
    uint32_t user = static_cast<uint32_t>(userId);
    // Without an owner the -1 cannot be resolved and goes to the callback as 0xFFFFFFFF.
    if (userId == -1 && m_pControl != nullptr) user = m_pControl->GetLocalUserId();
    g_DerOdudCallbackHelper.OnVideoDataCallBack(user, streamIndex, data, length, &header, timeStamp);
}

int32_t CMediaCenter::GetLocalUserId()
{
    // -1 also means that there is no owner to ask.
    return m_pControl != nullptr ? static_cast<int32_t>(m_pControl->GetLocalUserId()) : -1;
}

bool CMediaCenter::HasVideoReceiver()
{
    if (m_pControl == nullptr) return false;
    // The room status is asked about the local user as sender: is there someone who receives this
    // user's video?
    return m_pControl->RoomStatus().HasVideoReceiver(m_pControl->GetLocalUserId()) != 0;
}

uint32_t CMediaCenter::GetServerFunctionMask() { return g_CoreValues.dwFunctionMask.load(); }
