// The records of server discovery (the description of one server, the
// parameters of the discovery stage, one address of one server with its
// measured time), the server kinds named by the bits of a server's flags, and
// their JSON readers and writers. Each record starts with its own size and is
// packed without gaps. IPv4 addresses are host-order u32 values.
//
// Threads: the readers and writers keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "coresdk/core/runtime/CoreTypes.h"

class CDebugInfo;
namespace Json {
class Value;
}

// Server kind bits of SvrFlags.
constexpr uint32_t SERVER_TYPE_ROOT = 0x1;
constexpr uint32_t SERVER_TYPE_DNS = 0x2;
constexpr uint32_t SERVER_TYPE_LOGIN = 0x4;
constexpr uint32_t SERVER_TYPE_MEDIA = 0x8;
constexpr uint32_t SERVER_TYPE_CORE = 0x10;
constexpr uint32_t SERVER_TYPE_LB = 0x1000;
// AppFlags bit: the server runs on Windows.
constexpr uint32_t SERVER_APPFLAGS_WINDOWS = 0x80;

#pragma pack(push, 1)

struct SERVER_INFO_STRUCT {
    uint32_t dwSize;
    uint32_t AppFlags;
    uint32_t SvrFlags;
    uint8_t Main;
    uint8_t Sub;
    uint16_t Develop;
    uint32_t BuildTime;
    GUID machineGuid;
    GUID serviceGuid;
    GUID versionGuid;
    uint32_t ProcessId;
    uint32_t StartTime;
    uint32_t ServerId;
    uint32_t SecureCode;
    uint32_t LocalIpAddrList[5];
    uint32_t LocalTCPPort;
    uint32_t LocalUDPPort;
    uint32_t InternetIPAddrList[5];
    uint32_t InternetTCPPort;
    uint32_t InternetUDPPort;
    uint32_t NatIpAddr;
    uint8_t reserved[40];
};

struct CONNECT_PARAM_STRUCT {
    uint32_t dwSize;
    uint32_t Flags;
    uint16_t LinkTestTimeOutTime;
    uint16_t LBServerTimeOutTime;
    uint16_t MaxConnectPerTime;
    uint16_t MaxConnectPerServer;
    uint16_t Policy;
    uint8_t reserved[40];
};

struct SERVER_ADDR_STRUCT {
    uint32_t dwSize;
    uint32_t Flags;
    GUID serviceGuid;
    uint32_t ServerId;
    uint32_t AppFlags;
    uint32_t SvrFlags;
    uint32_t SecureCode;
    uint32_t IpAddr;
    uint32_t Port;
    uint32_t TCP;
    uint32_t AvgConnectTime;
    uint8_t reserved[16];
};

#pragma pack(pop)

static_assert(sizeof(SERVER_INFO_STRUCT) == 184, "SERVER_INFO_STRUCT is 184 bytes");
static_assert(sizeof(CONNECT_PARAM_STRUCT) == 58, "CONNECT_PARAM_STRUCT is 58 bytes");
static_assert(sizeof(SERVER_ADDR_STRUCT) == 72, "SERVER_ADDR_STRUCT is 72 bytes");
static_assert(offsetof(SERVER_INFO_STRUCT, machineGuid) == 20 && offsetof(SERVER_INFO_STRUCT, ServerId) == 76 &&
              offsetof(SERVER_INFO_STRUCT, LocalIpAddrList) == 84 && offsetof(SERVER_INFO_STRUCT, NatIpAddr) == 140);
static_assert(offsetof(CONNECT_PARAM_STRUCT, LinkTestTimeOutTime) == 8 && offsetof(CONNECT_PARAM_STRUCT, Policy) == 16);
static_assert(offsetof(SERVER_ADDR_STRUCT, ServerId) == 24 && offsetof(SERVER_ADDR_STRUCT, IpAddr) == 40 &&
              offsetof(SERVER_ADDR_STRUCT, AvgConnectTime) == 52);

constexpr uint32_t SERVER_ADDR_JSON_BUF_LEN = 1400;  // the trial report's buffer
constexpr uint32_t APP_GUID_JSON_BUF_LEN = 1000;     // the server-list request's buffer
constexpr uint32_t NO_CONNECT_TIME = 0xFFFFFFFFu;    // AvgConnectTime when none was measured

// The kind name of the lowest set bit among the known kinds, or
// "unknow server(flags:0x%x)" in a buffer of the calling thread that its next
// such call overwrites.
const char* GetServerTypeName(uint32_t flags);

// One line describing the server; nothing when either pointer is null.
void LogServerInfo(const SERVER_INFO_STRUCT* info, CDebugInfo* log);

// {"<name>" : "<GUID text>"} in the styled form, cut to size - 1 characters
// and NUL-ended. Returns buf.
char* BuildGuidJsonString(const GUID& guid, const char* name, char* buf, size_t size);

// Readers: 0 read; -1 the text is not JSON (record unchanged); reading that
// fails part way (a document that is neither an object nor null) gives 5 for
// the server information and -1 for the others. The caller clears the record.
int JsonToServerInfo(const char* text, SERVER_INFO_STRUCT* info);
int JsonToConnectParam(const char* text, CONNECT_PARAM_STRUCT* param);
int JsonToServerAddr(const char* text, SERVER_ADDR_STRUCT* addr);

// The ten members of the record (the port as "dwPort"), every number a signed
// 32-bit integer taken from its u32 field.
Json::Value ServerAddrToJson(const SERVER_ADDR_STRUCT* addr);
// Its styled text, cut to size - 1 characters and NUL-ended. Returns buf.
char* ServerAddrToJsonString(const SERVER_ADDR_STRUCT* addr, char* buf, size_t size);

// Dotted text to a host-order address: 0xFFFFFFFF for text that is no dotted
// IPv4 address. (The value 0xFFFFFFFF is never dialled.)
uint32_t DottedTextToIp(const char* text);
