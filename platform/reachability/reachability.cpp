/*
 * Works out reachability flags from the interface list and the kernel's routing tables, and turns
 * them into a status. A checker asks for forced flags first; otherwise it reads the IPv4 default
 * route (zero address) or sorts its host into loopback, own address, local subnet or beyond, where
 * the default route decides. No packet is sent and no name is resolved. The notifier reads the
 * same flags from a repeating main loop timer and reports differences from the last reading.
 * Forced flags and substitute table paths are process-wide and share one mutex.
 */
#include "platform/reachability/reachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"

namespace plat {
namespace {

constexpr unsigned kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned kRouteReject = 0x0200;  // RTF_REJECT

struct Forced {
  std::mutex mu;
  // Outer empty: not forced. Outer set with the inner empty: forced to unreadable. Both set:
  // forced to that value.
  std::optional<std::optional<std::uint32_t>> flags;  // outer: forced at all
  std::string ipv4File, ipv6File;
};

Forced& forced() {
  static Forced* f = new Forced();
  return *f;
}

// An empty file gives an empty string, not nothing, so it counts as a readable table without
// routes.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // The routing tables are small; anything huge is not one.
  std::string text = ss.str();
  if (text.size() > (4u << 20)) return std::nullopt;
  return text;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream ss(line);
  std::string f;
  while (ss >> f) out.push_back(f);
  return out;
}

// Digits are checked one by one because std::stoul alone would also take a sign, a 0x prefix or
// trailing junk. Sixteen digits are the most a 64-bit unsigned long holds. On failure out keeps
// its value.
bool parseHex(const std::string& s, unsigned long& out) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  out = std::stoul(s, nullptr, 16);
  return true;
}

// Used for IPv6 destinations, whose 32 digits are more than parseHex() takes.
bool allZeros(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// One entry per address, so an interface with several addresses appears several times. Bytes are
// in network order; IPv4 fills the first four, and the mask stays zero when the system reports
// none.
struct Interface {
  std::string name;
  int family = 0;
  unsigned char addr[16] = {};
  unsigned char mask[16] = {};
  bool upAndRunning = false;
};

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs() may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    Interface it;
    it.name = i->ifa_name;
    it.family = fam;
    it.upAndRunning = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    if (fam == AF_INET) {
      std::memcpy(it.addr, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      if (i->ifa_netmask)
        std::memcpy(it.mask, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    } else {
      std::memcpy(it.addr, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      if (i->ifa_netmask)
        std::memcpy(it.mask, &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
    }
    out.push_back(it);
  }
  freeifaddrs(list);
  return out;
}

std::uint32_t flagsForInterface(const std::string& name) {
  std::uint32_t f = reach::Reachable;
  if (isMobileInterfaceName(name)) f |= reach::IsWWAN | reach::TransientConnection;
  return f;
}

// Flags of the default route(s) of a family (0 for both), nothing when unreadable.
std::optional<std::uint32_t> defaultRouteFlags(int family) {
  std::string v4Path, v6Path;
  {
    // The paths are copied out so that the lock is not held during file reads.
    Forced& f = forced();
    std::lock_guard lock(f.mu);
    v4Path = f.ipv4File.empty() ? "/proc/net/route" : f.ipv4File;
    v6Path = f.ipv6File.empty() ? "/proc/net/ipv6_route" : f.ipv6File;
  }
  std::vector<std::string> names;
  bool readAny = false;
  if (family != AF_INET6) {
    if (auto text = readFile(v4Path)) {
      readAny = true;
      names = defaultRouteInterfaces(*text);
    }
  }
  if (family != AF_INET) {
    if (auto text = readFile(v6Path)) {
      readAny = true;
      for (auto& n : defaultRouteInterfacesV6(*text)) names.push_back(n);
    }
  }
  // One readable table is enough to answer. Without this test an unreadable table would look like
  // 0, which means "no default route".
  if (!readAny) return std::nullopt;
  std::vector<Interface> ifs = interfaces();
  std::uint32_t best = 0;
  // With wwan0 listed before wlan0 and both up, best first takes the modem's flags and is then
  // replaced by plain Reachable; in the other order wlan0 simply stays.
  for (const auto& n : names) {
    bool up = std::any_of(ifs.begin(), ifs.end(),
                          [&](const Interface& i) { return i.name == n && i.upAndRunning; });
    if (!up) continue;
    std::uint32_t f = flagsForInterface(n);
    // A route that is not over a modem wins: the phone prefers Wi-Fi too.
    if (best == 0 || ((best & reach::IsWWAN) && !(f & reach::IsWWAN))) best = f;
  }
  return best;
}

// isForced is needed because "not forced" and "forced to unreadable" both return nothing.
std::optional<std::uint32_t> forcedFlags(bool& isForced) {
  Forced& f = forced();
  std::lock_guard lock(f.mu);
  isForced = f.flags.has_value();
  return isForced ? *f.flags : std::nullopt;
}

std::optional<std::uint32_t> hostFlags(const std::string& hostIn) {
  std::string host = hostIn;
  // inet_pton() does not accept the brackets of a URL host, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::uint32_t local = reach::Reachable | reach::IsLocalAddress | reach::IsDirect;
  if (lower == "localhost" || lower.ends_with(".localhost")) return local;
  unsigned char addr[16] = {};
  int family = 0;
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    family = AF_INET;
    if (addr[0] == 127) return local;
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    family = AF_INET6;
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr, loop6, 16) == 0) return local;
  } else {
    // A name: the phone does not resolve it to read the flags either; the default
    // route decides.
    return defaultRouteFlags(0);
  }
  size_t len = family == AF_INET ? 4 : 16;
  for (const auto& i : interfaces()) {
    if (i.family != family || !i.upAndRunning) continue;
    if (std::memcmp(i.addr, addr, len) == 0) return local;
    bool same = true;
    // An all-zero mask would make every address match, so a subnet match also needs at least one
    // mask byte that is set.
    bool anyMask = false;
    for (size_t k = 0; k < len; ++k) {
      if (i.mask[k]) anyMask = true;
      if ((i.addr[k] & i.mask[k]) != (addr[k] & i.mask[k])) same = false;
    }
    if (same && anyMask) return flagsForInterface(i.name) | reach::IsDirect;
  }
  // A literal address can only leave by its own family's route, so the other table is not read;
  // for a name both are.
  return defaultRouteFlags(family);
}

}  // namespace

// Later tests override earlier ones: Reachable, ConnectionRequired and IsWWAN together first stay
// NotReachable, then end as ReachableViaWWAN.
NetworkStatus networkStatusForFlags(std::uint32_t flags) {
  if (!(flags & reach::Reachable)) return NetworkStatus::NotReachable;
  NetworkStatus status = NetworkStatus::NotReachable;
  if (!(flags & reach::ConnectionRequired)) status = NetworkStatus::ReachableViaWiFi;
  if ((flags & (reach::ConnectionOnDemand | reach::ConnectionOnTraffic)) &&
      !(flags & reach::InterventionRequired))
    status = NetworkStatus::ReachableViaWiFi;
  if (flags & reach::IsWWAN) status = NetworkStatus::ReachableViaWWAN;
  return status;
}

std::vector<std::string> defaultRouteInterfaces(std::string_view procNetRoute) {
  std::vector<std::string> out;
  std::istringstream in{std::string(procNetRoute)};
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {  // the column titles
      first = false;
      continue;
    }
    std::vector<std::string> f = fields(line);
    // The mask is the eighth column, so shorter rows cannot be judged.
    if (f.size() < 8) continue;
    unsigned long dest = 1, flags = 0, mask = 1;
    if (!parseHex(f[1], dest) || !parseHex(f[3], flags) || !parseHex(f[7], mask)) continue;
    // A default route has both destination and mask zero. Flags 0003 contain the up bit and pass;
    // 0201 are up but also carry the reject bit and are dropped.
    if (dest != 0 || mask != 0 || !(flags & kRouteUp) || (flags & kRouteReject)) continue;
    if (f[0] == "lo") continue;
    // An interface with several default routes is listed once, at its first place in the table.
    if (std::find(out.begin(), out.end(), f[0]) == out.end()) out.push_back(f[0]);
  }
  return out;
}

// Unlike the IPv4 table this one has no title line, so the first row counts. Prefix length, flags
// and name are fields 1, 8 and 9, counted from zero.
std::vector<std::string> defaultRouteInterfacesV6(std::string_view procNetIpv6Route) {
  std::vector<std::string> out;
  std::istringstream in{std::string(procNetIpv6Route)};
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 10) continue;
    unsigned long plen = 1, flags = 0;
    if (f[0].size() != 32 || !allZeros(f[0])) continue;
    if (!parseHex(f[1], plen) || plen != 0 || !parseHex(f[8], flags)) continue;
    if (!(flags & kRouteUp) || (flags & kRouteReject)) continue;
    if (f[9] == "lo") continue;
    if (std::find(out.begin(), out.end(), f[9]) == out.end()) out.push_back(f[9]);
  }
  return out;
}

bool isMobileInterfaceName(std::string_view name) {
  for (std::string_view p : {"wwan", "rmnet", "ppp", "ccmni", "pdp_ip"}) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

Reachability::Reachability(std::string host, bool zeroAddress)
    : host_(std::move(host)), zeroAddress_(zeroAddress) {}

Reachability::~Reachability() { stopNotifier(); }

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(std::string host) {
  return std::shared_ptr<Reachability>(new Reachability(std::move(host), false));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  return std::shared_ptr<Reachability>(new Reachability(std::string(), true));
}

std::optional<std::uint32_t> Reachability::flags() const {
  bool isForced = false;
  std::optional<std::uint32_t> f = forcedFlags(isForced);
  if (isForced) return f;
  if (zeroAddress_) return defaultRouteFlags(AF_INET);
  return hostFlags(host_);
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  std::optional<std::uint32_t> f = flags();
  return f ? networkStatusForFlags(*f) : NetworkStatus::NotReachable;
}

bool Reachability::connectionRequired() const {
  std::optional<std::uint32_t> f = flags();
  return f && (*f & reach::ConnectionRequired);
}

// Calling it again while running keeps the present timer. The flags read here are the baseline, so
// the first tick reports only what changed since the start.
bool Reachability::startNotifier() {
  if (timer_ && timer_->isValid()) return true;
  lastFlags_ = flags();
  // The timer must not own the checker: a strong pointer would keep it alive and its destructor,
  // which stops the timer, would not run.
  std::weak_ptr<Reachability> weak = weak_from_this();
  timer_ = MainLoop::main().scheduleTimer(std::chrono::seconds(1), true, [weak](Timer&) {
    // The locked pointer keeps the checker alive through poll(), even if a callback drops the last
    // other reference.
    if (auto self = weak.lock()) self->poll();
  });
  return timer_ != nullptr;
}

void Reachability::stopNotifier() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

bool Reachability::notifierRunning() const { return timer_ && timer_->isValid(); }

void Reachability::poll() {
  std::optional<std::uint32_t> now = flags();
  // Flags are compared, not statuses, so a step from unreadable to 0 is reported although both
  // mean NotReachable.
  if (now == lastFlags_) return;
  // Stored before the callbacks, so a main loop run nested in one of them does not report the same
  // change again.
  lastFlags_ = now;
  if (onChange) onChange(*this);
  NotificationCenter::defaultCenter().post(kChangedNotification, this);
}

void Reachability::forceFlags(std::optional<std::uint32_t> flags) {
  Forced& f = forced();
  std::lock_guard lock(f.mu);
  // An argument without a value still fills the outer optional, which forces "unreadable"; only
  // clearForcedFlags() ends the forcing.
  f.flags = flags;
}

void Reachability::clearForcedFlags() {
  Forced& f = forced();
  std::lock_guard lock(f.mu);
  f.flags.reset();
}

void Reachability::setRouteFilesForTesting(std::string ipv4, std::string ipv6) {
  Forced& f = forced();
  std::lock_guard lock(f.mu);
  f.ipv4File = std::move(ipv4);
  f.ipv6File = std::move(ipv6);
}

}  // namespace plat
