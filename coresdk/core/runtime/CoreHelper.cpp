/*
 * Keeps small process-wide tables and settings, and translates pixel-format codes and enciphered
 * texts. The device names, the cloud domain setting and the host names each sit in a
 * function-local static with its own mutex, and readers get copies made under that lock.
 * Enciphered texts are handled in two steps: the built-in key opens the stored working key, which
 * then opens or enciphers the text itself. The cloud domain list takes that path when no setting
 * replaces it.
 */
#include "coresdk/core/runtime/CoreHelper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "coresdk/core/runtime/Aes.h"
#include "coresdk/core/runtime/CoreSettings.h"
#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"

// Starts zeroed, so every text is empty and logSystemInfo prints nothing until someone fills the
// record.
CORE_SYSTEM_INFO g_SystemInfo{};

namespace {

// The first index is the kind minus 1, so callers must pass ValidKind before they index.
struct DeviceNames {
    std::mutex mutex;
    char names[3][DEVICE_SLOT_COUNT][DEVICE_NAME_LEN] = {};
};

DeviceNames& Devices()
{
    // Built on first use, which makes it usable from the initialisers of other files' globals; the
    // language makes this first construction thread-safe.
    static DeviceNames devices;
    return devices;
}

bool ValidKind(int kind) { return kind >= DEVICE_KIND_AUDIO_CAPTURE && kind <= DEVICE_KIND_AUDIO_PLAYBACK; }

// One table serves both directions: API code 2 gives 102, and 102 gives 2.
struct PixFmtPair {
    int api;
    int inner;
};
// API code (DOVC_PIXFMT_*) -> internal code (MEDIA_PIXFMT_*).
constexpr PixFmtPair kPixFmts[] = {
    {0, 0},      // RGB24
    {1, 1},      // RGB32
    {2, 102},    // YV12
    {3, 101},    // YUY2
    {4, 100},    // YUV420
    {5, 2},      // RGB565
    {6, 3},      // RGB555
    {7, 106},    // NV12
    {8, 107},    // NV21
    {9, 108},    // NV16
    {200, 200},  // MJPG
    {201, 201},  // H264
};

// No value and an empty text differ: without a value the built-in list applies, while an empty
// text yields an empty list.
struct CloudDomainSetting {
    std::mutex mutex;
    std::optional<std::string> names;
};

CloudDomainSetting& CloudDomains()
{
    static CloudDomainSetting setting;
    return setting;
}

// The working key, opened from the stored key with the built-in key.
bool OpenWorkingKey(char key[21])
{
    // Only 20 of the 21 bytes are offered to the decryption, so the last one stays zero and ends
    // the key text.
    std::memset(key, 0, 21);
    uint32_t size = 20;
    int rc = AesDecryptHexText(core_settings::kHiddenStringBuiltInKey, core_settings::kHiddenStringStoredKeyHex,
                               reinterpret_cast<uint8_t*>(key), &size);
    return rc == AES_OK;
}

}  // namespace

// A bad kind or slot is ignored without notice. A null name stores an empty text, which marks the
// slot as having no device.
void SetDeviceName(int kind, int slot, const char* name)
{
    if (!ValidKind(kind) || slot < 0 || slot >= DEVICE_SLOT_COUNT) return;
    DeviceNames& d = Devices();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::snprintf(d.names[kind - 1][slot], DEVICE_NAME_LEN, "%s", name != nullptr ? name : "");
}

void ClearDeviceNames(int kind)
{
    if (!ValidKind(kind)) return;
    DeviceNames& d = Devices();
    std::lock_guard<std::mutex> lock(d.mutex);
    std::memset(d.names[kind - 1], 0, sizeof(d.names[kind - 1]));
}

int getDeviceNameList(int kind, char** list, uint32_t* ioCount)
{
    if (!ValidKind(kind) || ioCount == nullptr) return -1;
    // The caller's capacity has to be read now, because the same variable carries the result out.
    const uint32_t room = *ioCount;
    uint32_t count = 0;
    DeviceNames& d = Devices();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (int slot = 0; slot < DEVICE_SLOT_COUNT; ++slot) {
        const char* name = d.names[kind - 1][slot];
        // Empty slots are skipped but keep their number: with only slots 0 and 3 named, the texts
        // begin with "1-" and "4-".
        if (name[0] == '\0') continue;
        if (list == nullptr) {
            ++count;
            continue;
        }
        // The lock is released between a counting call and the call that fetches, so more names
        // may exist by then; this check keeps the writes inside the caller's array.
        if (count >= room) break;
        // The 12 extra bytes cover the slot number, the dash and the NUL. "Mic" in slot 9 becomes
        // "10-Mic", which needs 7 of the 15 bytes.
        const size_t len = std::strlen(name) + 12;
        char* text = static_cast<char*>(std::malloc(len));
        if (text != nullptr) std::snprintf(text, len, "%d-%s", slot + 1, name);
        list[count++] = text;  // a null entry when the text could not be made
    }
    *ioCount = count;
    return 0;
}

int apiPixFmtToInner(int apiCode)
{
    for (const auto& p : kPixFmts)
        if (p.api == apiCode) return p.inner;
    return -1;
}

int innerPixFmtToApi(int innerCode)
{
    // Both codes are in the table, so without this line the search would return 200 and 201. The
    // mapping is therefore not reversible for them, and a result of 0 can also mean RGB24.
    if (innerCode == 200 || innerCode == 201) return 0;
    for (const auto& p : kPixFmts)
        if (p.inner == innerCode) return p.api;
    return 0;
}

std::optional<uint64_t> GetPlatformProcessorId() { return std::nullopt; }

void logSystemInfo()
{
    // The precision of 20 in the formats below equals the field size, so a text that fills its
    // field without a NUL is not read beyond it.
    CORE_SYSTEM_INFO& info = g_SystemInfo;
    if (info.szDevice[4][0] != '\0')
        g_DebugInfo.LogDebugInfo("cpu:%.20s(%.20s) %.20s mips", info.szCpu[0], info.szCpu[1], info.szCpu[2]);
    if (info.szDevice[0][0] != '\0')
        g_DebugInfo.LogDebugInfo("%.20s(%.20s) %.20s %.20s %.20s", info.szDevice[0], info.szDevice[1],
                                 info.szDevice[3], info.szDevice[4], info.szDevice[2]);
    if (auto id = GetPlatformProcessorId()) FormatHardwareId(*id, info.szCpuId, sizeof(info.szCpuId));
}

const char* decryptHiddenString(const char* hexText)
{
    // One buffer per thread needs no lock, but a caller that wants to keep the text must copy it
    // before its next call. It is cleared first, so a null argument or a key that cannot be opened
    // gives an empty string.
    thread_local char result[1024];
    std::memset(result, 0, sizeof(result));
    if (hexText == nullptr) return result;
    char key[21];
    if (!OpenWorkingKey(key)) return result;
    uint8_t plain[1024] = {0};
    uint32_t size = sizeof(plain) - 1;  // always NUL-ended
    AesDecryptHexText(key, hexText, plain, &size);
    std::memset(key, 0, sizeof(key));
    std::memcpy(result, plain, sizeof(result) - 1);
    return result;
}

std::string EncryptHiddenString(const std::string& plain)
{
    // decryptHiddenString opens at most 63 blocks (its 1024-byte result keeps
    // a NUL byte), so a longer text would come back cut.
    constexpr size_t kMaxPlain = 63 * 16;
    char key[21];
    if (plain.size() > kMaxPlain || !OpenWorkingKey(key)) return {};
    uint8_t cipher[1024] = {0};
    uint32_t size = sizeof(cipher);
    int rc = AesEncryptBuffer(key, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<uint32_t>(plain.size()), cipher, &size);
    std::memset(key, 0, sizeof(key));
    if (rc != AES_OK) return {};
    // Two upper-case digits per byte, so 16 cipher bytes become 32 characters. The bytes are
    // unsigned, which keeps a value such as 0xFF at two digits.
    std::string hex;
    char pair[3];
    for (uint32_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof(pair), "%02X", cipher[i]);
        hex += pair;
    }
    return hex;
}

std::vector<std::string> GetCloudDomainList()
{
    std::string text;
    {
        CloudDomainSetting& s = CloudDomains();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The decrypted text is copied into a string at once, so the splitting below needs neither
        // the lock nor the thread's shared buffer.
        text = s.names ? *s.names : std::string(decryptHiddenString(core_settings::kCloudDomainListHex));
    }
    std::vector<std::string> names;
    size_t start = 0;
    // " a, b ,,c" gives "a", "b" and "c"; blank pieces are dropped. The last piece sets comma to
    // the text's size, so start moves one past it and the loop ends. With a trailing comma start
    // equals the size, which substr still accepts.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string name = text.substr(start, comma - start);
        size_t b = name.find_first_not_of(" \t");
        size_t e = name.find_last_not_of(" \t");
        if (b != std::string::npos) names.push_back(name.substr(b, e - b + 1));
        start = comma + 1;
    }
    return names;
}

// Takes effect at the next GetCloudDomainList call; lists already handed out are copies and do not
// change.
void SetCloudDomainList(std::optional<std::string> names)
{
    CloudDomainSetting& s = CloudDomains();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.names = std::move(names);
}

namespace {
// Both names share one mutex, and each getter copies its string before the lock is released.
struct HostSettings {
    std::mutex mutex;
    std::string cloudAlias;
    std::string demoHost;
};
HostSettings& Hosts()
{
    static HostSettings s;
    return s;
}
}  // namespace

std::string GetCloudAliasHost()
{
    std::lock_guard<std::mutex> lock(Hosts().mutex);
    return Hosts().cloudAlias;
}

void SetCloudAliasHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(Hosts().mutex);
    Hosts().cloudAlias = host;
}

std::string GetDemoServerHost()
{
    std::lock_guard<std::mutex> lock(Hosts().mutex);
    return Hosts().demoHost;
}

void SetDemoServerHost(const std::string& host)
{
    std::lock_guard<std::mutex> lock(Hosts().mutex);
    Hosts().demoHost = host;
}
