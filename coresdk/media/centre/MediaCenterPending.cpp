// Entries of the media centre whose work is not built yet: each returns at
// once with nothing done. An entry leaves this file when its concern's own
// file defines it.
#include "coresdk/media/centre/MediaCenter.h"

// ---- audio capture to send, stream formats ------------------------------------
void CMediaCenter::OnMediaCoreDeviceEvent(uint32_t, int32_t, const void*) {}
void CMediaCenter::OnAudioCaptureInit(int32_t, uint32_t, WAVEFORMATEX&) {}
void CMediaCenter::OnMediaCoreCaptureData(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) {}
void CMediaCenter::OnAudioCaptureData(const uint8_t*, uint32_t, uint32_t, uint32_t) {}
void CMediaCenter::EncodeCapturedAudio(const uint8_t*, uint32_t, uint32_t, uint32_t) {}
bool CMediaCenter::QueueAudioForEncode(const MediaItemPtr&, const uint8_t*, uint32_t, bool) { return false; }
void CMediaCenter::EncodeAndSendAudio(const MediaItemPtr&, const uint8_t*, uint32_t) {}
void CMediaCenter::UpdateSpeechLevel(USER_MEIDA_ITEM&, const uint8_t*, uint32_t) {}
void CMediaCenter::PublishStreamFormat(uint32_t, uint32_t, const uint8_t*, uint32_t) {}
void CMediaCenter::PublishStreamFormatCallback(uint32_t, const uint8_t*, uint32_t, uint32_t, void*) {}

// ---- video capture to send ------------------------------------------------------
void CMediaCenter::OnVideoCaptureInit(int32_t, uint32_t, uint32_t, uint32_t, const BITMAPINFOHEADER&) {}
void CMediaCenter::OnLocalVideoFrame(const uint8_t*, uint32_t, uint32_t, uint32_t) {}
const uint8_t* CMediaCenter::ConvertToYUV420(const uint8_t*, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                                             uint32_t*)
{
    return nullptr;
}
