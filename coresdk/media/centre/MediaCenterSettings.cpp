// Codec set-up, negotiation and the local video parameters.
#include "coresdk/media/centre/MediaCenter.h"

void CMediaCenter::SetLocalVideoOption(uint32_t, int32_t) {}
int CMediaCenter::GetLocalVideoOption(uint32_t, int32_t*) { return 0; }
LOCAL_VIDEO_SETTINGS CMediaCenter::GetLocalVideoSettings() { return {}; }
void CMediaCenter::SetServerVideoDefaults(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                          uint32_t)
{
}
void CMediaCenter::SetDefaultAudioFormat(const WAVEFORMATEX&, uint32_t, uint32_t) {}
void CMediaCenter::SetAudioCaptureMode(int32_t) {}
void CMediaCenter::ApplyAudioBitrate() {}
MEDIA_AUDIO_SETTING CMediaCenter::GetAudioSetting() { return {}; }
MEDIA_VIDEO_PARAMS CMediaCenter::GetVideoParams() { return {}; }
MEDIA_VIDEO_PARAMS CMediaCenter::GetDefaultVideoParams() { return {}; }
MEDIA_VIDEO_PARAMS CMediaCenter::GetAppVideoParams() { return {}; }
void CMediaCenter::SetUserAudioFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void CMediaCenter::SetUserVideoFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void CMediaCenter::ResetUserAudio(uint32_t) {}
void CMediaCenter::ResetUserVideo(uint32_t) {}
int32_t CMediaCenter::OpenLocalVideoEncoder(USER_MEIDA_ITEM&) { return -1; }
void CMediaCenter::CloseLocalVideoEncoder() {}
void CMediaCenter::CloseLocalAudioEncoder() {}
void CMediaCenter::NegotiateVideoCodec(USER_MEIDA_ITEM&) {}
void CMediaCenter::OnUserMediaInfoChange(uint32_t, const MEDIA_INFO&) {}
bool CMediaCenter::GetUserVideoSize(uint32_t, uint32_t*, uint32_t*) { return false; }
uint32_t CMediaCenter::GetUserVideoRotation(uint32_t) { return 0; }
uint32_t CMediaCenter::GetUserVideoMirror(uint32_t) { return 0; }
uint32_t CMediaCenter::GetUserSpeakVolume(uint32_t) { return 0; }
