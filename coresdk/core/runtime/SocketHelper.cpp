/*
 * Converts between addresses, GUIDs and their text, lists and resolves addresses, sets socket
 * options and computes the Internet checksum. IPv6 addresses pass through g_IPv6AddrMap, which
 * swaps an address text for a 32-bit id; ResolveHostName uses it so that both address families fit
 * the same output. The table functions take the table's mutex themselves, so they must not be
 * called with it held. The text functions cut their output to the given size and return the
 * caller's buffer.
 */
#include "coresdk/core/runtime/SocketHelper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <new>

namespace {

// snprintf ends the text with a zero byte even when it cuts it, so size 5 keeps at most 4
// characters.
void CopyCut(char* buf, size_t size, const char* text)
{
    if (buf == nullptr || size == 0) return;
    std::snprintf(buf, size, "%s", text);
}

}  // namespace

// ---------------------------------------------------------------------------
// IPv6 address table
// ---------------------------------------------------------------------------

void InitIPv6AddrMap()
{
    std::lock_guard<std::mutex> lock(g_IPv6AddrMap.mutex);
    // Restarting the counter while entries remain would hand out an id that still belongs to
    // another address.
    if (g_IPv6AddrMap.map.empty()) g_IPv6AddrMap.idCounter = 0;
}

void ReleaseIPv6AddrMap()
{
    std::lock_guard<std::mutex> lock(g_IPv6AddrMap.mutex);
    // idCounter stays as it is, so until InitIPv6AddrMap runs on the empty table, new addresses
    // get ids that no earlier address had.
    g_IPv6AddrMap.map.clear();
}

uint32_t IPv6AddrToId(const char* text)
{
    if (text == nullptr || *text == '\0') return 0;
    // strnlen stops after 99 characters, so longer texts that share those characters get the same
    // id.
    std::string cut(text, strnlen(text, IPV6_ADDR_TEXT_MAX));
    std::lock_guard<std::mutex> lock(g_IPv6AddrMap.mutex);
    // The lock is held from this search to the insertion, otherwise two threads could both miss an
    // address and store it twice. Only the text is compared: "::1" and "0:0:0:0:0:0:0:1" get
    // different ids.
    for (const auto& [id, stored] : g_IPv6AddrMap.map) {
        if (strcasecmp(stored.c_str(), cut.c_str()) == 0) return id;
    }
    // Ids are never reused; the range 0x7F7F0001.. leaves room for far more
    // addresses than a process ever meets.
    if (g_IPv6AddrMap.idCounter >= 0xFFFFFFFFu - IPV6_PSEUDO_ADDR_BASE) return 0;
    // With two ids already handed out, the third address gets 0x7F7F0001 + 2 = 0x7F7F0003.
    uint32_t id = IPV6_PSEUDO_ADDR_BASE + g_IPv6AddrMap.idCounter;
    try {
        g_IPv6AddrMap.map.emplace(id, std::move(cut));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // Counted only after the insertion has succeeded, so a failed one uses up no id.
    ++g_IPv6AddrMap.idCounter;
    return id;
}

int IsIPv6AddrId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_IPv6AddrMap.mutex);
    // Tests membership, not the range: a value above the base that was not handed out gives 0.
    return g_IPv6AddrMap.map.count(id) != 0 ? 1 : 0;
}

char* IPv6AddrIdToString(uint32_t id, char* buf, size_t size)
{
    std::lock_guard<std::mutex> lock(g_IPv6AddrMap.mutex);
    auto it = g_IPv6AddrMap.map.find(id);
    // For an unknown id the caller sees its old buffer content, so the buffer should hold a valid
    // text beforehand.
    if (it != g_IPv6AddrMap.map.end()) CopyCut(buf, size, it->second.c_str());
    return buf;
}

// ---------------------------------------------------------------------------
// Addresses and names
// ---------------------------------------------------------------------------

int GetLocalIPAddrList(uint32_t* out, int maxCount, int /*flags*/)
{
    if (out == nullptr || maxCount <= 0) return 0;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;

    int count = 0;
    // Interface name of the last IPv4 entry looked at, with any alias suffix cut off.
    char lastName[IFNAMSIZ + 1] = {0};
    for (struct ifaddrs* ifa = list; ifa != nullptr && count < maxCount; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_name == nullptr) continue;
        // An alias ("eth0:1") belongs to its interface.
        char name[IFNAMSIZ + 1] = {0};
        std::snprintf(name, sizeof(name), "%s", ifa->ifa_name);
        if (char* colon = std::strchr(name, ':')) *colon = '\0';
        // Entries with the same name in a row count as one interface: "eth0:1" right after "eth0"
        // is cut to "eth0" and skipped.
        if (std::strncmp(name, lastName, IFNAMSIZ) == 0) continue;
        std::memcpy(lastName, name, sizeof(lastName));

        if ((ifa->ifa_flags & IFF_UP) == 0) continue;
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
        // The interface list holds network byte order, while IsUsableLocalAddr expects the first
        // octet in the top byte.
        uint32_t addr = ntohl(sin->sin_addr.s_addr);
        if (IsUsableLocalAddr(addr)) out[count++] = addr;
    }
    freeifaddrs(list);
    return count;
}

int IsUsableLocalAddr(uint32_t addr)
{
    const uint32_t a = addr >> 24, b = (addr >> 16) & 0xFF, c = (addr >> 8) & 0xFF, d = addr & 0xFF;
    if (a == 0) return 0;
    if (a == 127 && d == 1) return 0;
    if (a == 192 && b == 168 && c == 238) return 0;
    if (a == 192 && b == 168 && c >= 11 && d == 1) return 0;
    if (a == 169 && b == 254) return 0;
    if (a == 169 && b == 154) return 0;
    return 1;
}

int IsDomainName(const char* text)
{
    if (text == nullptr) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Only the characters are tested, not the form: "1.2.3" gives 0, and "::1" gives 1 because
        // of the colons. The cast is needed because isdigit is undefined for negative char values.
        if (!(std::isdigit(static_cast<unsigned char>(*p)) || *p == '.')) return 1;
    }
    return 0;
}

int ResolveHostName(const char* host, uint32_t* out, int family)
{
    if (host == nullptr || *host == '\0' || out == nullptr) return 0;
    struct addrinfo hints {};
    hints.ai_family = family;
    // Fixing the socket type and protocol keeps getaddrinfo from listing each address once per
    // socket type. The call may block while a name server is asked.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return 0;

    int found = 0;
    for (struct addrinfo* ai = result; ai != nullptr && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
            *out = ntohl(sin->sin_addr.s_addr);
            found = 1;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
            const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ai->ai_addr);
            char text[INET6_ADDRSTRLEN] = {0};
            // An IPv6 result that can't be turned into text or gets no id is passed over, and the
            // next result is tried. *out is written only when a result is accepted.
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) == nullptr || text[0] == '\0') continue;
            uint32_t id = IPv6AddrToId(text);
            if (id == 0) continue;
            *out = id;
            found = 1;
        }
    }
    freeaddrinfo(result);
    return found;
}

char* IPv4AddrToString(uint32_t addr, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return buf;
    std::snprintf(buf, size, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
    return buf;
}

const char* IPv4AddrToStaticString(uint32_t addr)
{
    thread_local char text[20];
    return IPv4AddrToString(addr, text, sizeof(text));
}

uint32_t StringToIPv4Addr(const char* text)
{
    if (text == nullptr) return 0xFFFFFFFFu;
    return ntohl(inet_addr(text));
}

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

int SetSocketNonBlocking(int fd)
{
    // The current flags are read first so that only O_NONBLOCK changes and the others are kept.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int SetSocketBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

int SetSocketRecvTimeout(int fd, uint32_t milliseconds)
{
    struct timeval tv {};
    // 1500 ms becomes 1 s and 500000 us. The remainder is at most 999 ms, so tv_usec stays below
    // one million. A value of 0 means no time-out to the socket layer, so receives then wait
    // without limit.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int CreateSocketPair(int family, int type, int protocol, int* fd0, int* fd1)
{
    if (fd0 == nullptr || fd1 == nullptr) return -1;
    // The outputs are written only on success; after that the caller owns both descriptors and has
    // to close them.
    int sv[2] = {-1, -1};
    int rc = socketpair(family, type, protocol, sv);
    if (rc == 0) {
        *fd0 = sv[0];
        *fd1 = sv[1];
    }
    return rc;
}

// ---------------------------------------------------------------------------
// GUID text, checksum, hardware id
// ---------------------------------------------------------------------------

char* GuidToString(const GUID& g, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return buf;
    std::snprintf(buf, size, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string GuidToString(const GUID& guid)
{
    // 36 characters and the terminating zero, so this form is never cut.
    char text[GUID_TEXT_LEN + 1];
    return GuidToString(guid, text, sizeof(text));
}

GUID StringToGuid(const char* text)
{
    GUID g{};
    if (text == nullptr) return g;
    // Every field is read into its own full-width temporary, so a byte field
    // never receives a wider store.
    unsigned int d1 = 0;
    unsigned short d2 = 0, d3 = 0;
    unsigned int b[8] = {0};
    int n = std::sscanf(text, "%8X-%4hX-%4hX-%2X%2X-%2X%2X%2X%2X%2X%2X", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6], &b[7]);
    if (n >= 1) g.Data1 = d1;
    if (n >= 2) g.Data2 = d2;
    if (n >= 3) g.Data3 = d3;
    // n counts the fields that were read, three of which come before Data4. With n = 4 only
    // Data4[0] is set; for an empty text sscanf returns a negative count and nothing is set.
    for (int i = 0; i < 8 && i + 3 < n; ++i) g.Data4[i] = static_cast<uint8_t>(b[i]);
    return g;
}

GUID NewGuid()
{
    uuid_t u;
    uuid_generate(u);
    GUID g;
    static_assert(sizeof(u) == sizeof(g));
    // The bytes are not reordered, so on a little-endian machine GuidToString shows the first
    // three fields byte-swapped compared with uuid_unparse.
    std::memcpy(&g, u, sizeof(g));
    return g;
}

// Example: "abc" gives the words 0x6261 and 0x0063, the sum 0x62C4 and the result 0x9D3B. Null or
// empty data gives 0xFFFF.
uint16_t CalcInternetChecksum(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    size_t i = 0;
    if (p != nullptr) {
        for (; i + 1 < length; i += 2) {
            sum += static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8);
            // Keep the running sum from overflowing on very long inputs.
            if (sum & 0x80000000u) sum = (sum & 0xFFFF) + (sum >> 16);
        }
        if (i < length) sum += p[i];
    }
    // Two folds are needed because the first can carry again: 0x1FFFF folds to 0x10000, and only
    // the second adds that carry back, leaving 1 in the low 16 bits.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

char* FormatHardwareId(uint64_t v, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return buf;
    // byte(0) is shifted down by 56 and byte(5) by 16, so the lowest 16 bits of the value are not
    // printed.
    auto byte = [v](int i) { return static_cast<unsigned>((v >> (56 - 8 * i)) & 0xFF); };
    std::snprintf(buf, size, "%02X-%02X-%02X-%02X-%02X-%02X", byte(0), byte(1), byte(2), byte(3), byte(4), byte(5));
    return buf;
}
