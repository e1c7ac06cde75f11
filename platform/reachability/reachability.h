// Whether, and how, a host or the default route can be reached, read from the Linux
// routing table and interface list; and a checker that reports changes.
//
// The flags are those of the phone's reachability API (same names and bits). On Linux:
// a default route over an interface that is up and running gives Reachable; an
// interface that looks like a mobile modem (wwan*, rmnet*, ppp*, ccmni*) adds IsWWAN
// and TransientConnection; a host on a local interface's subnet adds IsDirect, a local
// address or loopback also IsLocalAddress. No default route gives 0 (readable, not
// reachable); an unreadable routing table gives no flags at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class Timer;

namespace reach {
inline constexpr std::uint32_t TransientConnection = 1u << 0;
inline constexpr std::uint32_t Reachable = 1u << 1;
inline constexpr std::uint32_t ConnectionRequired = 1u << 2;
inline constexpr std::uint32_t ConnectionOnTraffic = 1u << 3;
inline constexpr std::uint32_t InterventionRequired = 1u << 4;
inline constexpr std::uint32_t ConnectionOnDemand = 1u << 5;
inline constexpr std::uint32_t IsLocalAddress = 1u << 16;
inline constexpr std::uint32_t IsDirect = 1u << 17;
inline constexpr std::uint32_t IsWWAN = 1u << 18;
}  // namespace reach

enum class NetworkStatus { NotReachable, ReachableViaWiFi, ReachableViaWWAN };

// The status a set of flags means: not reachable without Reachable; Wi-Fi when no
// connection is required, or when one is made on traffic or on demand without the
// user's intervention; mobile when IsWWAN is set.
NetworkStatus networkStatusForFlags(std::uint32_t flags);

// Interfaces that carry a default route (IPv4 "/proc/net/route" text, or IPv6
// "/proc/net/ipv6_route" text): routes that are up, not rejecting, not on "lo".
std::vector<std::string> defaultRouteInterfaces(std::string_view procNetRoute);
std::vector<std::string> defaultRouteInterfacesV6(std::string_view procNetIpv6Route);
// Whether an interface name looks like a mobile data modem.
bool isMobileInterfaceName(std::string_view name);

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  // A checker for a host name or literal address ("" reads no flags).
  static std::shared_ptr<Reachability> reachabilityWithHostName(std::string host);
  // A checker for the zero address: the default route.
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  ~Reachability();

  // The current flags, or nothing when they cannot be read.
  std::optional<std::uint32_t> flags() const;
  NetworkStatus currentReachabilityStatus() const;
  bool connectionRequired() const;
  const std::string& host() const { return host_; }  // "" for the zero address

  // Change notifier: while started, the flags are read again every second on the main
  // loop; each change calls onChange (on the main thread) and posts the notification
  // kChangedNotification with this checker as its object. Stops in the destructor.
  bool startNotifier();
  void stopNotifier();
  bool notifierRunning() const;
  std::function<void(Reachability&)> onChange;
  static constexpr const char* kChangedNotification = "kNetworkReachabilityChangedNotification";

  // Tests: every checker answers these flags (nothing: unreadable) until cleared.
  static void forceFlags(std::optional<std::uint32_t> flags);
  static void clearForcedFlags();
  // Tests: read the routing tables from these files instead of /proc/net/route and
  // /proc/net/ipv6_route (empty paths: the real ones).
  static void setRouteFilesForTesting(std::string ipv4, std::string ipv6);

 private:
  explicit Reachability(std::string host, bool zeroAddress);
  void poll();

  std::string host_;
  bool zeroAddress_;
  std::shared_ptr<Timer> timer_;
  std::optional<std::uint32_t> lastFlags_;
};

}  // namespace plat
