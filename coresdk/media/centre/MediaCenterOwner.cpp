// What the stream objects and the capture devices ask of the media centre:
// the control centre's state and the sends and samples they hand on.
#include "coresdk/media/centre/MediaCenter.h"

int CMediaCenter::SendVideoStream(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return -1;
}
void CMediaCenter::AddBitrateSample(int32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t CMediaCenter::GetInitFlags() { return 0; }
uint32_t CMediaCenter::GetVideoDataPixelFormat() { return 0; }
void CMediaCenter::OnVideoDataCallBack(int32_t, uint32_t, const uint8_t*, uint32_t, const BITMAPINFOHEADER&,
                                       uint32_t)
{
}
int32_t CMediaCenter::GetLocalUserId() { return -1; }
bool CMediaCenter::HasVideoReceiver() { return false; }
uint32_t CMediaCenter::GetServerFunctionMask() { return 0; }
