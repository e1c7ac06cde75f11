// Socket, address, GUID text and checksum helpers of the video platform.
//
// Every address inside the video platform is a u32 IPv4 address in host byte
// order. An IPv6 peer is carried as a pseudo address from the process-wide
// IPv6 address table (0x7F7F0001 upwards), so that records and packets keep
// their 32-bit address fields.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "coresdk/core/runtime/CoreTypes.h"

// ---------------------------------------------------------------------------
// IPv6 address table
// ---------------------------------------------------------------------------

constexpr uint32_t IPV6_PSEUDO_ADDR_BASE = 0x7F7F0001u;
constexpr size_t IPV6_ADDR_TEXT_MAX = 99;

// One per process (g_IPv6AddrMap). The mutex lives as long as the process, so
// a late lookup from another thread after ReleaseIPv6AddrMap stays safe.
class CIPv6AddrMap {
public:
    std::mutex mutex;
    std::map<uint32_t, std::string> map;  // pseudo id -> address text
    uint32_t idCounter = 0;               // ids handed out so far
};
extern CIPv6AddrMap g_IPv6AddrMap;

// Starts the table (at platform initialisation): the id counter restarts at 0
// when the table is empty. Ids already handed out stay valid otherwise.
void InitIPv6AddrMap();
// Forgets every stored address (at platform release).
void ReleaseIPv6AddrMap();
// The pseudo id of an IPv6 address text (compared ignoring case, first 99
// characters); a new text gets the next id. 0 for an empty or null text.
uint32_t IPv6AddrToId(const char* text);
// 1 when the value is a pseudo id held by the table, else 0.
int IsIPv6AddrId(uint32_t id);
// Copies the stored text of the id into buf (cut to size); buf is left
// unchanged when the id is unknown.
char* IPv6AddrIdToString(uint32_t id, char* buf, size_t size);

// ---------------------------------------------------------------------------
// Addresses and names
// ---------------------------------------------------------------------------

// Host-order IPv4 addresses of the interfaces that are up, one per interface,
// filtered by IsUsableLocalAddr; returns how many were stored (at most
// maxCount). flags is accepted for callers that pass it; only IPv4 is listed.
int GetLocalIPAddrList(uint32_t* out, int maxCount, int flags = 1);
// 1 when the host-order address may be announced as a local address.
int IsUsableLocalAddr(uint32_t addr);
// 1 when the text holds any character other than a digit or '.'.
int IsDomainName(const char* text);
// Resolves host; the first IPv4 result, or the pseudo id of the first IPv6
// result when it comes first. 1 found, 0 not found.
int ResolveHostName(const char* host, uint32_t* out, int family = AF_UNSPEC);
// Dotted-decimal text of a host-order address, cut to size.
char* IPv4AddrToString(uint32_t addr, char* buf, size_t size);
// Dotted-decimal text in a 20-byte buffer of the calling thread, overwritten
// by the thread's next call.
const char* IPv4AddrToStaticString(uint32_t addr);
// Host-order address of dotted text; 0xFFFFFFFF for text the parser rejects.
uint32_t StringToIPv4Addr(const char* text);

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

int SetSocketNonBlocking(int fd);  // 0, or -1 on failure
int SetSocketBlocking(int fd);     // 0, or -1 on failure
// Receive time-out in milliseconds (split into seconds and microseconds).
int SetSocketRecvTimeout(int fd, uint32_t milliseconds);
// Connected socket pair; 0, or -1 on failure.
int CreateSocketPair(int family, int type, int protocol, int* fd0, int* fd1);

// ---------------------------------------------------------------------------
// GUID text, checksum, hardware id
// ---------------------------------------------------------------------------

constexpr size_t GUID_TEXT_LEN = 36;

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", cut to size.
char* GuidToString(const GUID& guid, char* buf, size_t size);
std::string GuidToString(const GUID& guid);
// Parses the text form (either case); fields the text does not supply stay 0.
GUID StringToGuid(const char* text);
// A fresh random GUID (libuuid's 16 bytes taken as they come).
GUID NewGuid();

// Internet checksum (RFC 1071) over little-endian 16-bit words; an odd last
// byte is the low byte of a word whose high byte is 0.
uint16_t CalcInternetChecksum(const void* data, size_t length);

// "%02X-%02X-%02X-%02X-%02X-%02X" of the six most significant bytes.
char* FormatHardwareId(uint64_t value, char* buf, size_t size);
