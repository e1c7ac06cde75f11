/*
 * Turns the JSON texts of server discovery into packed records and writes address records and
 * GUIDs back as JSON. A reader parses the whole text first, stamps the record's size, then copies
 * members one at a time through the small Read helpers, which leave a field alone when its member
 * is missing or of an unusable type. Defaults therefore come from whatever the caller put in the
 * record. Writers build a Json::Value, style it and cut the text to the caller's buffer. The
 * remaining functions name a server's kind and log a one-line description.
 */
#include "coresdk/core/discovery/ServerInfo.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <sstream>

#include "coresdk/core/runtime/DebugInfo.h"
#include "coresdk/core/runtime/SocketHelper.h"

namespace {

// The index is the bit number in the server flags, so entry 12 belongs to 0x1000. Reordering
// entries renames kinds, and the count must match the loop in GetServerTypeName.
const char* const kServerTypeNames[17] = {
    "derodudrootserver",     "doverozaruzizadi",     "derodudloginserver",  "derodudmediaserver",
    "derodudcoreserver",     "derodudrecordserver",  "derodudfileserver",   "deroduddbproxyserver",
    "derodudappserver",      "derodudwhserver",      "derodudbusinessserver", "derodudqueueserver",
    "vozivedazeradaz",       "derodudmonitorserver", "derodudpmserver",     "derodudupdateserver",
    "derodudhtml5server",
};

bool Parse(const char* text, Json::Value* root)
{
    // strlen below needs a real string; a null text is reported like a failed parse, which the
    // readers turn into -1.
    if (text == nullptr) return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* end = text + std::strlen(text);
    // The parser's error text is dropped; callers learn only whether parsing worked.
    return reader->parse(text, end, root, &errors);
}

// A numeric string: its leading decimal number, optionally signed, clamped to
// the signed 32-bit range; 0 when there is none.
int32_t NumericText(const std::string& s)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // No digits were consumed, as with "abc". Trailing text is accepted, so "12abc" gives 12.
    if (end == s.c_str()) return 0;
    // strtoll saturates on overflow, so even a longer digit string than long long can hold ends at
    // the right clamp.
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The number rule of every reader: an integral number within the signed
// 32-bit range, else a numeric string; anything else keeps the field.
// Member access on a document that is no object throws (caught by callers).
bool ReadNumber(const Json::Value& parent, const char* name, bool stringsToo, int32_t* out)
{
    // The const lookup gives a null value for a missing member, which fails both tests below and
    // returns false with *out unwritten. Callers must check the result before using their
    // variable.
    const Json::Value& v = parent[name];
    // isInt looks at the value, not the notation: 42.0 passes, while 42.5 and 3000000000 do not.
    if (v.isNumeric() && !v.isBool() && v.isInt()) {
        *out = v.asInt();
        return true;
    }
    if (stringsToo && v.isString()) {
        *out = NumericText(v.asString());
        return true;
    }
    return false;
}

void ReadU32(const Json::Value& parent, const char* name, uint32_t* field)
{
    int32_t v;
    // The cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF. This is how values above the
    // signed range travel in number form.
    if (ReadNumber(parent, name, true, &v)) *field = static_cast<uint32_t>(v);
}

void ReadU16(const Json::Value& parent, const char* name, uint16_t* field)
{
    int32_t v;
    // Only the low 16 bits are kept: 70000 becomes 70000 - 65536 = 4464.
    if (ReadNumber(parent, name, true, &v)) *field = static_cast<uint16_t>(v);
}

void ReadGuid(const Json::Value& parent, const char* name, GUID* field)
{
    const Json::Value& v = parent[name];
    if (v.isString()) *field = StringToGuid(v.asCString());
}

// The caller's array must have five slots. List positions map directly to slots: an entry that is
// not a string leaves its slot untouched without shifting later ones, and a string that is no
// address stores 0xFFFFFFFF.
void ReadIpList(const Json::Value& parent, const char* name, uint32_t* slots)
{
    const Json::Value& list = parent[name];
    if (!list.isArray()) return;
    for (Json::ArrayIndex i = 0; i < 5 && i < list.size(); ++i)
        if (list[i].isString()) slots[i] = DottedTextToIp(list[i].asCString());
}

std::string Styled(const Json::Value& value)
{
    Json::StyledWriter writer;
    return writer.write(value);
}

char* CopyOut(const std::string& text, char* buf, size_t size)
{
    // With size 0 there is no room even for the terminator, so nothing is written.
    if (buf == nullptr || size == 0) return buf;
    std::snprintf(buf, size, "%s", text.c_str());
    return buf;
}

}  // namespace

uint32_t DottedTextToIp(const char* text)
{
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
    return ntohl(a.s_addr);
}

const char* GetServerTypeName(uint32_t flags)
{
    // Scanning upward makes the lowest bit win: 0x12 has bits 1 and 4 set and yields entry 1.
    for (int i = 0; i < 17; ++i)
        if (flags & (1u << i)) return kServerTypeNames[i];
    // One buffer per thread keeps concurrent callers from overwriting each other's text, and it
    // outlives the return.
    thread_local char unknown[100];
    std::snprintf(unknown, sizeof(unknown), "unknow server(flags:0x%x)", flags);
    return unknown;
}

void LogServerInfo(const SERVER_INFO_STRUCT* info, CDebugInfo* log)
{
    if (info == nullptr || log == nullptr) return;
    const time_t t = static_cast<time_t>(info->BuildTime);
    struct tm tm{};
    char when[40] = {0};
    // localtime_r fills the local tm, so no static buffer is shared between threads. If it fails,
    // the time prints as an empty string. tm_year counts from 1900 and tm_mon from 0, hence the
    // additions.
    if (localtime_r(&t, &tm) != nullptr)
        std::snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char ip[20], service[GUID_TEXT_LEN + 1], machine[GUID_TEXT_LEN + 1];
    IPv4AddrToString(info->NatIpAddr, ip, sizeof(ip));
    GuidToString(info->serviceGuid, service, sizeof(service));
    GuidToString(info->machineGuid, machine, sizeof(machine));
    log->LogDebugInfo("\t%s, id:%d, ip:%s(tcp:%d, udp:%d), OS:%s, build Time:%s, version:%d.%d.%d, serviceGuid:%s, "
                      "machineGuid:%s",
                      GetServerTypeName(info->SvrFlags), static_cast<int>(info->ServerId), ip,
                      static_cast<int>(info->InternetTCPPort), static_cast<int>(info->InternetUDPPort),
                      (info->AppFlags & SERVER_APPFLAGS_WINDOWS) ? "Windows" : "Linux", when, info->Main, info->Sub,
                      info->Develop, service, machine);
}

// The styled text goes through CopyOut, so a short buffer gets a cut and thus incomplete JSON
// text, with no sign of it in the return value.
char* BuildGuidJsonString(const GUID& guid, const char* name, char* buf, size_t size)
{
    Json::Value root(Json::objectValue);
    root[name != nullptr ? name : ""] = GuidToString(guid);
    return CopyOut(Styled(root), buf, size);
}

int JsonToServerInfo(const char* text, SERVER_INFO_STRUCT* info)
{
    if (info == nullptr) return -1;
    Json::Value root;
    if (!Parse(text, &root)) return -1;
    // Set only after a successful parse, so a caller can tell unparsable text from a document of
    // the wrong shape.
    info->dwSize = sizeof(SERVER_INFO_STRUCT);
    try {
        ReadU32(root, "AppFlags", &info->AppFlags);
        ReadU32(root, "SvrFlags", &info->SvrFlags);
        // This lookup on the non-const root adds a null member when "ver" is absent, so the
        // version fields then stay as they were.
        const Json::Value& ver = root["ver"];
        // Without this check, a "ver" that is an array or a plain number would throw in ReadNumber
        // and end the reading.
        if (ver.isObject()) {
            int32_t v;
            // Strings are refused for the version parts, unlike the top-level numbers. The cast
            // keeps the low 8 bits, so 300 would be stored as 44.
            if (ReadNumber(ver, "Main", false, &v)) info->Main = static_cast<uint8_t>(v);
            if (ReadNumber(ver, "Sub", false, &v)) info->Sub = static_cast<uint8_t>(v);
            if (ReadNumber(ver, "Develop", false, &v)) info->Develop = static_cast<uint16_t>(v);
        }
        ReadU32(root, "BuildTime", &info->BuildTime);
        ReadGuid(root, "machineGuid", &info->machineGuid);
        ReadGuid(root, "serviceGuid", &info->serviceGuid);
        ReadGuid(root, "versionGuid", &info->versionGuid);
        ReadU32(root, "ProcessId", &info->ProcessId);
        ReadU32(root, "StartTime", &info->StartTime);
        ReadU32(root, "ServerId", &info->ServerId);
        ReadU32(root, "SecureCode", &info->SecureCode);
        ReadIpList(root, "LocalIpAddrList", info->LocalIpAddrList);
        ReadU32(root, "LocalTCPPort", &info->LocalTCPPort);
        ReadU32(root, "LocalUDPPort", &info->LocalUDPPort);
        ReadIpList(root, "InternetIPAddrList", info->InternetIPAddrList);
        ReadU32(root, "InternetTCPPort", &info->InternetTCPPort);
        ReadU32(root, "InternetUDPPort", &info->InternetUDPPort);
        const Json::Value& nat = root["NatIpAddr"];
        if (nat.isString()) info->NatIpAddr = DottedTextToIp(nat.asCString());
    } catch (const std::exception&) {
        // A root such as [] already throws at the first lookup, leaving only dwSize changed.
        return 5;
    }
    return 0;
}

int JsonToConnectParam(const char* text, CONNECT_PARAM_STRUCT* param)
{
    if (param == nullptr) return -1;
    Json::Value root;
    if (!Parse(text, &root)) return -1;
    param->dwSize = sizeof(CONNECT_PARAM_STRUCT);
    try {
        ReadU32(root, "Flags", &param->Flags);
        ReadU16(root, "LinkTestTimeOutTime", &param->LinkTestTimeOutTime);
        ReadU16(root, "LBServerTimeOutTime", &param->LBServerTimeOutTime);
        ReadU16(root, "MaxConnectPerTime", &param->MaxConnectPerTime);
        ReadU16(root, "MaxConnectPerServer", &param->MaxConnectPerServer);
        ReadU16(root, "Policy", &param->Policy);
    } catch (const std::exception&) {
        // Same code as a failed parse; only dwSize, already set here, tells the two apart.
        return -1;
    }
    return 0;
}

// IpAddr is read as a number, not as dotted text. AvgConnectTime is not read and keeps the
// caller's value.
int JsonToServerAddr(const char* text, SERVER_ADDR_STRUCT* addr)
{
    if (addr == nullptr) return -1;
    Json::Value root;
    if (!Parse(text, &root)) return -1;
    addr->dwSize = sizeof(SERVER_ADDR_STRUCT);
    try {
        ReadU32(root, "Flags", &addr->Flags);
        ReadGuid(root, "serviceGuid", &addr->serviceGuid);
        ReadU32(root, "ServerId", &addr->ServerId);
        ReadU32(root, "AppFlags", &addr->AppFlags);
        ReadU32(root, "SvrFlags", &addr->SvrFlags);
        ReadU32(root, "SecureCode", &addr->SecureCode);
        ReadU32(root, "IpAddr", &addr->IpAddr);
        ReadU32(root, "Port", &addr->Port);
        ReadU32(root, "TCP", &addr->TCP);
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

Json::Value ServerAddrToJson(const SERVER_ADDR_STRUCT* addr)
{
    Json::Value root(Json::objectValue);
    if (addr == nullptr) return root;
    // Written as signed because ReadNumber accepts only the signed range: 0xC0A8010A goes out as
    // -1062731510 and reads back to the same bits, whereas 3232235786 would be ignored.
    auto i32 = [](uint32_t v) { return Json::Value(static_cast<Json::Int>(static_cast<int32_t>(v))); };
    root["Flags"] = i32(addr->Flags);
    root["serviceGuid"] = GuidToString(addr->serviceGuid);
    root["ServerId"] = i32(addr->ServerId);
    root["AppFlags"] = i32(addr->AppFlags);
    root["SvrFlags"] = i32(addr->SvrFlags);
    root["SecureCode"] = i32(addr->SecureCode);
    root["IpAddr"] = i32(addr->IpAddr);
    root["dwPort"] = i32(addr->Port);
    root["TCP"] = i32(addr->TCP);
    root["AvgConnectTime"] = i32(addr->AvgConnectTime);
    return root;
}

char* ServerAddrToJsonString(const SERVER_ADDR_STRUCT* addr, char* buf, size_t size)
{
    return CopyOut(Styled(ServerAddrToJson(addr)), buf, size);
}
