// Entries of the media centre whose work is not built yet: each returns at
// once with nothing done. An entry leaves this file when its concern's own
// file defines it.
#include "coresdk/media/centre/MediaCenter.h"

// ---- receive to play and display --------------------------------------------------
void CMediaCenter::OnReceiveAudioData(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, bool) {}
void CMediaCenter::OnReceiveVideoData(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, bool) {}
void CMediaCenter::DisplayVideoFrame(uint32_t, int32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                     uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
}
int CMediaCenter::SafeAudioDecode(int32_t, DOMU_FRAME_RECORD*, DOMU_PCM_RECORD*, uint32_t*, bool*) { return -1; }
int CMediaCenter::SafeVideoDecode(int32_t, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD*, uint32_t*, bool*) { return -1; }
int CMediaCenter::SafeVideoDecode(const MEDIA_UTIL_MODULE&, int32_t, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD*,
                                  uint32_t*)
{
    return -1;
}
void CMediaCenter::StopUserAudio(uint32_t) {}
void CMediaCenter::StopUserVideo(uint32_t) {}

// ---- orientation, clipping, position, recording, snapshots ------------------------
void CMediaCenter::ApplyOrientation(uint32_t*, uint32_t, uint32_t, int32_t) {}
const uint8_t* CMediaCenter::ClipAndRotate(const uint8_t* picture, std::vector<uint8_t>&, uint32_t*, uint32_t*,
                                           uint32_t, int32_t)
{
    return picture;
}
void CMediaCenter::SetDeviceOrientation(int32_t) {}
void CMediaCenter::DrawDateTimeOverlay(uint8_t*, uint32_t, uint32_t) {}
void CMediaCenter::SetVideoPos(uint32_t, void*, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) {}
int CMediaCenter::SetUserControlFlags(uint32_t, uint32_t) { return MEDIA_ERR_NO_USER; }
void CMediaCenter::ResendUserControlFlags(bool, uint32_t) {}
int CMediaCenter::SetRecordOption(uint32_t, const void*, uint32_t) { return 0; }
int CMediaCenter::GetRecordOption(uint32_t, void*, uint32_t) { return MEDIA_ERR_BAD_ARGUMENT; }
int CMediaCenter::StreamRecordCtrl(uint32_t, bool, uint32_t, uint32_t, const char*) { return MEDIA_ERR_NO_USER; }
int CMediaCenter::SnapShot(uint32_t, uint32_t, uint32_t, const char*) { return MEDIA_ERR_NO_USER; }
bool CMediaCenter::IsUserRecording(uint32_t) { return false; }
bool CMediaCenter::IsAnyVideoRecording() { return false; }
void CMediaCenter::FeedVideoFrameToRecorders(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t,
                                             uint32_t, uint32_t, uint32_t, uint32_t)
{
}
void CMediaCenter::OnRecordAudioData(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                                     uint32_t)
{
}
void CMediaCenter::OnRecordVideoData(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                                     uint32_t)
{
}
int CMediaCenter::SendRecordStream(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, bool)
{
    return -1;
}
int CMediaCenter::WriteSnapshotFile(uint32_t, const RECORD_INFO_BLOCK&, uint32_t, uint32_t, uint32_t,
                                    const uint8_t*, uint32_t)
{
    return -1;
}
int CMediaCenter::SendSnapshotToServer(uint32_t, RECORD_INFO_BLOCK&, uint32_t, uint32_t, uint32_t, const uint8_t*,
                                       uint32_t)
{
    return -1;
}
void CMediaCenter::WriteSnapShot(bool, int32_t, int, int, uint32_t, const uint8_t*, uint32_t,
                                 const STREAM_SNAPSHOT_REQUEST&)
{
}
void CMediaCenter::PostRecordPicture(int32_t, uint32_t, int, int, uint32_t, uint32_t, const uint8_t*, uint32_t) {}
