// The client core's process-wide values beside the control centre: the
// initialisation flags, the option word and the options kept for the parts
// that read them, the direct-channel policy, the last error, the congestion
// flag, the application GUID, the server password, the device description
// and the client version record. The initialisation and option entries write
// them; the control centre's reset restores only the ones it names.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "coresdk/core/room/MediaInfo.h"
#include "coresdk/core/runtime/CoreTypes.h"

// Bits of the core option word.
constexpr uint32_t CORE_OPTION_SYSTEM_BELOW_6 = 0x1;    // option 17
constexpr uint32_t CORE_OPTION_NO_RECONNECT = 0x100;    // option 47: automatic reconnection off
constexpr uint32_t CORE_OPTION_LOG_UPLOAD = 0x1000;     // the log lines go to the server
// Initialisation flags read here.
constexpr uint32_t INIT_FLAG_WINDOW_PATH = 0x2000;
constexpr uint32_t INIT_FLAG_CLIENT_MARK = 0x8000;
constexpr uint32_t INIT_FLAG_LONG_DELAY = 0x10000;

// Option numbers the control centre reads.
constexpr uint32_t DOVC_SO_TRANS_TEMPFOLDER = 20;
constexpr uint32_t DOVC_SO_NETWORK_P2PPOLITIC = 40;
constexpr uint32_t DOVC_SO_NETWORK_TRANSBUFMAXBITRATE = 46;
constexpr uint32_t DOVC_SO_NETWORK_AUTORECONNECT = 47;
constexpr uint32_t DOVC_SO_CLOUD_APPGUID = 300;

constexpr uint32_t DEVICE_DESCRIPTION_SIZE = 282;
constexpr uint32_t CLIENT_VERSION_INFO_SIZE = 23;

// The description of this device sent after the handshake (system command
// 14). Layout: u32 record size at 0, u32 client flags at 4, the device model
// text (64 bytes) at 8, the system version text (32 bytes) at 72, zeros.
struct DEVICE_DESCRIPTION {
    uint8_t bytes[DEVICE_DESCRIPTION_SIZE];
};

class CCoreValues {
public:
    CCoreValues();

    std::atomic<uint32_t> dwInitFlags{0};
    std::atomic<uint32_t> dwOptionFlags{0};
    std::atomic<uint32_t> dwP2PPolicy{0};
    std::atomic<int32_t> nVideoCaptureDevice{-1};
    std::atomic<int32_t> nAudioCaptureDevice{-1};
    std::atomic<int32_t> nAudioPlaybackDevice{-1};
    std::atomic<uint32_t> dwLastError{0};
    std::atomic<bool> bCongestion{false};
    std::atomic<uint32_t> dwCongestionTime{0};
    std::atomic<uint32_t> dwFunctionMask{0xFFFFFFFFu};
    std::atomic<uint32_t> dwTransBitrate{0};
    std::atomic<uint32_t> dwPlaybackVolume{0};
    std::atomic<uint32_t> dwCaptureVolume{0};

    // Integer and text options kept as the application set them.
    void SetIntOption(uint32_t code, int32_t value);
    std::optional<int32_t> GetIntOption(uint32_t code);
    void SetTextOption(uint32_t code, const std::string& value);
    std::optional<std::string> GetTextOption(uint32_t code);

    void SetAppGuid(const GUID& guid);
    GUID GetAppGuid();
    // Keeps a non-empty text of up to 99 bytes; an empty one is ignored.
    void SetServerAuthPass(const std::string& text);
    std::string GetServerAuthPass();
    DEVICE_DESCRIPTION GetDeviceDescription();
    void SetDeviceFlags(uint32_t flags);
    // The 23-byte version record (filled by InitClientVersionInfo).
    void SetClientVersion(const uint8_t record[CLIENT_VERSION_INFO_SIZE]);
    void GetClientVersion(uint8_t record[CLIENT_VERSION_INFO_SIZE]);
    MEDIA_INFO GetLocalMediaInfo();
    void SetLocalMediaInfo(const MEDIA_INFO& info);

    // What the control centre's reset restores: policy 1, no selected
    // devices, last error 0, congestion off.
    void ResetState();
    // The release entry's clean slate: initialisation flags, option word,
    // application GUID, kept options and server password back to zero.
    void ZeroFill();

private:
    std::mutex m_Mutex;
    std::map<uint32_t, int32_t> m_IntOptions;
    std::map<uint32_t, std::string> m_TextOptions;
    GUID m_AppGuid{};
    std::string m_ServerPass;
    DEVICE_DESCRIPTION m_Device{};
    uint8_t m_Version[CLIENT_VERSION_INFO_SIZE] = {0};
    MEDIA_INFO m_MediaInfo{};
};

extern CCoreValues g_CoreValues;
