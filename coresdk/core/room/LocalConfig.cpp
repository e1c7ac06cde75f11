/*
 * Fills the device texts, the audio mode and the log switches from an INI file parsed with
 * iniparser. Load derives the path and hands it to LoadFrom, which takes every value out of the
 * dictionary before freeing it. Neither calls Reset, so a failed load keeps what the fields held:
 * the constructor's zeros or an earlier load's values.
 */
#include "coresdk/core/room/LocalConfig.h"

#include <iniparser.h>

#include <cstring>

#include "coresdk/core/runtime/FileHelper.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

// out must hold TEXT_LEN bytes. strncpy adds no terminator when the text fills its limit, hence
// the explicit one: 150 characters are cut to 99.
void CopyText(char* out, const char* text)
{
    out[0] = '\0';
    if (text == nullptr || text[0] == '\0') return;
    std::strncpy(out, text, CLocalConfig::TEXT_LEN - 1);
    out[CLocalConfig::TEXT_LEN - 1] = '\0';
}

// A missing key gives 0. The number is read in C notation, so "0x1" and "7" give 1, but "08" is
// octal, stops at the 8 and gives 0.
uint8_t Switch(dictionary* d, const char* key) { return iniparser_getint(d, key, 0) != 0 ? 1 : 0; }

}  // namespace

CLocalConfig::CLocalConfig() { Reset(); }

void CLocalConfig::Reset()
{
    std::memset(szVideoCapture, 0, sizeof(szVideoCapture));
    std::memset(szAudioCapture, 0, sizeof(szAudioCapture));
    std::memset(szAudioPlayback, 0, sizeof(szAudioPlayback));
    nAudioCapMode = 0;
    bySpare = 0;
    bOutputRecvUDPPack = bOutputRecvTCPPack = bOutputTransBuffer = bOutputTransTask = 0;
    bOutputCallBackInvoke = bOutputAPIInvoke = bOutputCodecLog = 0;
    strIniPath.clear();
}

bool CLocalConfig::Load()
{
    char folder[1024] = {0};
    GetModuleFileName(nullptr, folder, sizeof(folder));
    std::string path(folder);
    const size_t slash = path.rfind('/');
    // Keeps the slash, so "/a/App" becomes "/a/"; without one the bare file name is used.
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return LoadFrom(path + LOCAL_CONFIG_FILE_NAME);
}

bool CLocalConfig::LoadFrom(const std::string& path)
{
    // Set before the checks, so the path tried is known even when loading fails.
    strIniPath = path;
    if (!IsFileExist(path.c_str())) return false;
    dictionary* d = iniparser_load(path.c_str());
    if (d == nullptr) return false;
    char video[TEXT_LEN], audio[TEXT_LEN], playback[TEXT_LEN];
    CopyText(video, iniparser_getstring(d, "User Settings:VideoCapture", nullptr));
    CopyText(audio, iniparser_getstring(d, "User Settings:AudioCapture", nullptr));
    CopyText(playback, iniparser_getstring(d, "User Settings:AudioPlayback", nullptr));
    nAudioCapMode = iniparser_getint(d, "User Settings:AudioCapMode", 0);
    bOutputRecvUDPPack = Switch(d, "Debug Settings:OutputRecvUDPPack");
    bOutputRecvTCPPack = Switch(d, "Debug Settings:OutputRecvTCPPack");
    bOutputTransBuffer = Switch(d, "Debug Settings:OutputTransBuffer");
    bOutputTransTask = Switch(d, "Debug Settings:OutputTransTask");
    bOutputCallBackInvoke = Switch(d, "Debug Settings:OutputCallBackInvoke");
    bOutputAPIInvoke = Switch(d, "Debug Settings:OutputAPIInvoke");
    bOutputCodecLog = Switch(d, "Debug Settings:OutputCodecLog");
    iniparser_freedict(d);
    std::memcpy(szVideoCapture, video, TEXT_LEN);
    std::memcpy(szAudioCapture, audio, TEXT_LEN);
    std::memcpy(szAudioPlayback, playback, TEXT_LEN);
    return true;
}

int CLocalConfig::SelectedDevice(const char* text)
{
    if (text == nullptr || text[0] < '1' || text[0] > '9') return 0;
    return text[0] - '0';
}
