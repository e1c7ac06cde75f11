// Devices: audio capture, playback, the camera, the device lists and resets.
#include "coresdk/media/centre/MediaCenter.h"

uint32_t CMediaCenter::RefreshDeviceList(uint32_t) { return 0; }
std::vector<std::string> CMediaCenter::GetDeviceNames(uint32_t) { return {}; }
void CMediaCenter::SelectDevice(uint32_t, int32_t) {}
int32_t CMediaCenter::GetSelectedDevice(uint32_t) { return -1; }
void CMediaCenter::OpenAudioCapture() {}
void CMediaCenter::CloseAudioCapture() {}
void CMediaCenter::AudioCaptureControl(bool) {}
void CMediaCenter::ResetAudioCapture() {}
void CMediaCenter::OpenAudioPlayback() {}
void CMediaCenter::CloseAudioPlayback() {}
void CMediaCenter::ResetAudioPlayback() {}
void CMediaCenter::OnPlaybackFormatNotify(const WAVEFORMATEX&) {}
void CMediaCenter::OpenVideoCapture() {}
void CMediaCenter::CloseVideoCapture() {}
void CMediaCenter::LocalVideoControl(bool) {}
void CMediaCenter::ResetVideoCapture() {}
void CMediaCenter::CloseVideoDecoders() {}
void CMediaCenter::SendStreamReset(uint32_t) {}
void CMediaCenter::SetExtVideoInput() {}
void CMediaCenter::SetExtAudioInput(bool) {}
bool CMediaCenter::LocalCaptureControl(uint32_t, bool) { return false; }
WAVEFORMATEX CMediaCenter::GetPlaybackFormat() { return {}; }
void CMediaCenter::PostPlaybackReset() {}
