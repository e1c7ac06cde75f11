// Small shared helpers beside the core log: device-name lists, pixel-format
// code maps, the start-up system-information lines and the opener of texts
// that the program stores enciphered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Device names: for each device kind ten slots of up to 100 bytes (an empty
// name is no device). Kinds: 1 audio capture, 2 video capture, 3 playback.
// The media side fills them when it refreshes its device lists.
// ---------------------------------------------------------------------------

constexpr int DEVICE_KIND_AUDIO_CAPTURE = 1;
constexpr int DEVICE_KIND_VIDEO_CAPTURE = 2;
constexpr int DEVICE_KIND_AUDIO_PLAYBACK = 3;
constexpr int DEVICE_SLOT_COUNT = 10;
constexpr int DEVICE_NAME_LEN = 100;

void SetDeviceName(int kind, int slot, const char* name);  // slot 0..9; cut to 99 bytes
void ClearDeviceNames(int kind);

// For each named slot of the kind, in slot order, stores a malloc'd text
// "%d-%s" (slot number from 1, name) in the next entry of list while it has
// room (*ioCount in: entries of list). With a null list it only counts. Out:
// *ioCount = entries stored (or named slots without a list). The caller frees
// the texts. Returns 0, or -1 for an unknown kind.
int getDeviceNameList(int kind, char** list, uint32_t* ioCount);

// ---------------------------------------------------------------------------
// Pixel formats: API codes <-> internal media codes.
// ---------------------------------------------------------------------------

// Unknown API codes give -1.
int apiPixFmtToInner(int apiCode);
// Unknown internal codes (200 and 201 included) give 0.
int innerPixFmtToApi(int innerCode);

// ---------------------------------------------------------------------------
// System information
// ---------------------------------------------------------------------------

struct CORE_SYSTEM_INFO {
    char szCpu[3][20];     // processor texts
    char szDevice[5][20];  // device texts
    char szCpuId[20];      // processor identifier, when the platform gives one
};
// Process-wide record, filled by whoever knows the device (empty texts are
// not printed).
extern CORE_SYSTEM_INFO g_SystemInfo;

// Processor identifier of the platform; none on this platform.
std::optional<uint64_t> GetPlatformProcessorId();
// Writes "cpu:%s(%s) %s mips" and "%s(%s) %s %s %s" to the core log.
void logSystemInfo();

// ---------------------------------------------------------------------------
// Stored enciphered texts
// ---------------------------------------------------------------------------

// Opens a stored enciphered hex text. The result lives in a 1024-byte buffer
// of the calling thread, overwritten by its next call.
const char* decryptHiddenString(const char* hexText);
// The inverse, for preparing stored texts (at most 1008 bytes; empty result
// for a longer text).
std::string EncryptHiddenString(const std::string& plain);

// The cloud DNS domain names: the setting when one is set, else the built-in
// list.
std::vector<std::string> GetCloudDomainList();
// Comma-separated names; nullopt goes back to the built-in list.
void SetCloudDomainList(std::optional<std::string> names);

// The platform's cloud alias host name (a connect to it goes to the DNS
// servers of the cloud domains) and its demonstration server's host name;
// both empty (nothing matches) unless set.
std::string GetCloudAliasHost();
void SetCloudAliasHost(const std::string& host);
std::string GetDemoServerHost();
void SetDemoServerHost(const std::string& host);
