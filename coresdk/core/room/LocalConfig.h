// The local configuration: "vavovarevi.ini" in the Documents folder, read
// once when the platform starts. It preselects devices, sets the audio
// capture mode and switches single layers' diagnostic logs on. One
// process-wide object (g_LocalConfig) whose constructor and destructor
// neither log nor start a thread; other components read its fields.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* LOCAL_CONFIG_FILE_NAME = "vavovarevi.ini";

class CLocalConfig {
public:
    static constexpr size_t TEXT_LEN = 100;

    CLocalConfig();
    virtual ~CLocalConfig() = default;
    CLocalConfig(const CLocalConfig&) = delete;
    CLocalConfig& operator=(const CLocalConfig&) = delete;

    // Reads the file in the Documents folder; a missing file leaves every
    // value zero. Returns true when the file was read.
    bool Load();
    // Reads the given file (any length of path).
    bool LoadFrom(const std::string& path);
    // The save step of the release entry: nothing is written.
    void Save() {}
    // Every field back to zero.
    void Reset();

    // The 1-based device number a device text selects (its first character
    // 1 to 9), 0 for none.
    static int SelectedDevice(const char* text);

    char szVideoCapture[TEXT_LEN];
    char szAudioCapture[TEXT_LEN];
    char szAudioPlayback[TEXT_LEN];
    int32_t nAudioCapMode;
    uint8_t bySpare;
    uint8_t bOutputRecvUDPPack;
    uint8_t bOutputRecvTCPPack;
    uint8_t bOutputTransBuffer;
    uint8_t bOutputTransTask;
    uint8_t bOutputCallBackInvoke;
    uint8_t bOutputAPIInvoke;
    uint8_t bOutputCodecLog;
    std::string strIniPath;
};

// The process-wide configuration (order: runtime/GlobalOrder.h).
extern CLocalConfig g_LocalConfig;
