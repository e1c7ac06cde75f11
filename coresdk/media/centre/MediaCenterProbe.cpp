// The display-format probe: which pixel format the media show draws.
#include "coresdk/media/centre/MediaCenter.h"

void CMediaCenter::StartDisplayFormatProbe(uint32_t) {}
void CMediaCenter::DisplayFormatProbeThread(CMediaCenter*) {}
void CMediaCenter::ApplyOption80(uint32_t) {}
void CMediaCenter::ApplyOption81(uint32_t) {}
void CMediaCenter::ApplyOption82(uint32_t) {}
void CMediaCenter::StartProbeThread() {}
void CMediaCenter::JoinProbe() {}
