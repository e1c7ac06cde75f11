/*
 * Stores the client core's shared settings behind one mutex and hands them out by copy, so a
 * caller holds no reference into guarded state. The atomics in the class stay outside that lock
 * and are written one at a time. The device description is half stored and half live: size and
 * flags come from the stored record, while the model and version texts are fetched from the
 * platform at the moment of reading.
 */
#include "coresdk/core/control/CoreValues.h"

#include <algorithm>
#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"
#include "platform/device/device.h"

CCoreValues::CCoreValues()
{
    // The record opens with its own size, 282. The other bytes are zero from the member's
    // initialiser until SetDeviceFlags writes those from offset 4.
    WriteU32(m_Device.bytes, DEVICE_DESCRIPTION_SIZE);
    m_MediaInfo = MEDIA_INFO{sizeof(MEDIA_INFO), 0, 5, 0x1220000};
}

void CCoreValues::SetIntOption(uint32_t code, int32_t value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_IntOptions[code] = value;
}

std::optional<int32_t> CCoreValues::GetIntOption(uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // find is used because operator[] would insert a 0 for an unset code. The empty optional lets
    // a reader tell "not set" from a stored 0.
    auto it = m_IntOptions.find(code);
    if (it == m_IntOptions.end()) return std::nullopt;
    return it->second;
}

void CCoreValues::SetTextOption(uint32_t code, const std::string& value)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_TextOptions[code] = value;
}

std::optional<std::string> CCoreValues::GetTextOption(uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto it = m_TextOptions.find(code);
    if (it == m_TextOptions.end()) return std::nullopt;
    return it->second;
}

void CCoreValues::SetAppGuid(const GUID& guid)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AppGuid = guid;
}

GUID CCoreValues::GetAppGuid()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AppGuid;
}

void CCoreValues::SetServerAuthPass(const std::string& text)
{
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The cut counts bytes: a 120-byte text keeps its first 99, and a multi-byte character may be
    // split there.
    m_ServerPass = text.substr(0, 99);
}

std::string CCoreValues::GetServerAuthPass()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ServerPass;
}

DEVICE_DESCRIPTION CCoreValues::GetDeviceDescription()
{
    DEVICE_DESCRIPTION d;
    {
        // The inner scope ends the lock before the platform calls below, so a slow device query
        // does not hold up other users of the mutex.
        std::lock_guard<std::mutex> lock(m_Mutex);
        d = m_Device;
    }
    // The device's texts as the platform layer tells them now.
    const std::string model = plat::Device::model();
    const std::string version = plat::Device::systemVersion();
    // Clearing bytes 8 to 103 first leaves zeros behind a short text. The copies stop one byte
    // short of their fields, so a 70-byte model fills bytes 8 to 70 and byte 71 stays as the
    // terminator.
    std::memset(d.bytes + 8, 0, 64 + 32);
    std::memcpy(d.bytes + 8, model.data(), std::min<size_t>(model.size(), 63));
    std::memcpy(d.bytes + 72, version.data(), std::min<size_t>(version.size(), 31));
    return d;
}

void CCoreValues::SetDeviceFlags(uint32_t flags)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    WriteU32(m_Device.bytes + 4, flags);
}

void CCoreValues::SetClientVersion(const uint8_t record[CLIENT_VERSION_INFO_SIZE])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(m_Version, record, CLIENT_VERSION_INFO_SIZE);
}

void CCoreValues::GetClientVersion(uint8_t record[CLIENT_VERSION_INFO_SIZE])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(record, m_Version, CLIENT_VERSION_INFO_SIZE);
}

MEDIA_INFO CCoreValues::GetLocalMediaInfo()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_MediaInfo;
}

void CCoreValues::SetLocalMediaInfo(const MEDIA_INFO& info)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_MediaInfo = info;
}

void CCoreValues::ResetState()
{
    // These are separate atomic stores without the lock, so a concurrent reader may see some
    // values reset and others not yet.
    dwP2PPolicy = 0;
    nVideoCaptureDevice = -1;
    nAudioCaptureDevice = -1;
    nAudioPlaybackDevice = -1;
    dwLastError = 0;
    bCongestion = false;
    dwCongestionTime = 0;
}

void CCoreValues::ZeroFill()
{
    dwInitFlags = 0;
    dwOptionFlags = 0;
    dwTransBitrate = 0;
    // The lock starts here because the stores above are atomics. The device record, version record
    // and media info are left as they were.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_IntOptions.clear();
    m_TextOptions.clear();
    m_AppGuid = GUID{};
    m_ServerPass.clear();
}
