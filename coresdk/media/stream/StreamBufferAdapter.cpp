/*
 * Forwards the control centre's callback set and start request to the owned manager: one context
 * pointer serves all four callbacks, and the global g_DebugInfo becomes the manager's log.
 */
#include "coresdk/media/stream/StreamBufferAdapter.h"

#include "coresdk/core/runtime/DebugInfo.h"

// A flush already holding its GetCallbacks copy may still call the old functions.
void CStreamBufferAdapter::ClearCallbacks()
{
    m_Mgr.SetLossReportCallback(nullptr, nullptr);
    m_Mgr.SetPacketSendCallback(nullptr, nullptr);
    m_Mgr.SetPlayCallback(nullptr, nullptr);
    m_Mgr.SetQueryCallback(nullptr, nullptr);
}

void CStreamBufferAdapter::SetCallbacks(const STREAM_BUFFER_CALLBACKS& c)
{
    m_Mgr.SetLossReportCallback(c.lossReport, c.context);
    m_Mgr.SetPacketSendCallback(c.packetSend, c.context);
    m_Mgr.SetPlayCallback(c.play, c.context);
    m_Mgr.SetQueryCallback(c.query, c.context);
}

int CStreamBufferAdapter::Start(uint32_t mode, uint32_t localUserId)
{
    return m_Mgr.Start(mode, static_cast<int32_t>(localUserId), &g_DebugInfo);
}
