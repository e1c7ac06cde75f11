// The display-format probe: which pixel format the media show draws, so a
// picture is converted for display once. It runs on a thread of its own,
// started by the centre's start and again by the display option; a probe
// still running is joined before the next one starts.
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/libmediashow/MediaShow.h"
#include "coresdk/media/centre/MediaCenter.h"

namespace {
constexpr int32_t kProbeFormats[] = {100, 102, 101, 103, 0, 1, 2, 3};
}

void CMediaCenter::DisplayFormatProbeThread(CMediaCenter* centre)
{
    if (centre == nullptr) return;
    centre->m_iDisplayPixFmt = -1;
    for (const int32_t format : kProbeFormats) {
        if (DOMS_CheckPixelFormat(format) == 0) {
            centre->m_iDisplayPixFmt = format;
            return;
        }
    }
    uint32_t expected = 1;
    if (centre->m_dwDisplayOption.compare_exchange_strong(expected, 2)) {
        centre->m_iDisplayPixFmt = 0;
        uint32_t value = 2;
        DOMS_MediaShowOption(DOMS_OPTION_DISPLAY_FLAG, &value, sizeof(value));
    }
}

void CMediaCenter::JoinProbe()
{
    std::lock_guard<std::mutex> lock(m_ProbeMutex);
    if (m_ProbeThread.joinable()) m_ProbeThread.join();
}

void CMediaCenter::StartProbeThread()
{
    std::lock_guard<std::mutex> lock(m_ProbeMutex);
    if (m_ProbeThread.joinable()) m_ProbeThread.join();
    m_ProbeThread = std::thread(&CMediaCenter::DisplayFormatProbeThread, this);
}

void CMediaCenter::StartDisplayFormatProbe(uint32_t value)
{
    m_dwDisplayOption = value;
    DOMS_MediaShowOption(DOMS_OPTION_DISPLAY_FLAG, &value, sizeof(value));
    StartProbeThread();
}

// Accepted; nothing on this platform depends on them.
void CMediaCenter::ApplyOption80(uint32_t) {}
void CMediaCenter::ApplyOption81(uint32_t) {}
void CMediaCenter::ApplyOption82(uint32_t) {}
