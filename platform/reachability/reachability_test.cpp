/*
 * Checks the pure parts (flags to status, table text to interface names) with literal input, and
 * the checkers with temporary routing files, forced flags and a virtual clock. The radio
 * technology and the vendor identifier have a test each. Route files, forced flags, the technology
 * and the sandbox root are shared by the whole process, so a test that sets one puts it back at
 * its end.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/testsupport/temp_dir.h"
#include "platform/reachability/radio_access.h"
#include "platform/reachability/reachability.h"
#include "platform/reachability/vendor_identifier.h"

using namespace plat;

namespace {

using plat::test::TempDir;

// Writes `text` to a file of that name in `dir`.
std::filesystem::path writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is returned.
  std::ofstream(dir.path() / name) << text;
  return dir.path() / name;
}

// A non-loopback interface that is up and running, or "".
std::string upInterface() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr) continue;
    // Modem names are passed over because the caller expects plain Reachable, and such a name
    // would add IsWWAN and TransientConnection.
    if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) && !(i->ifa_flags & IFF_LOOPBACK) &&
        !isMobileInterfaceName(i->ifa_name)) {
      found = i->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

// Must stand before the rows of an IPv4 table, since the parser drops the first line whatever it
// holds.
const char* kRouteHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

}  // namespace

TEST(Reachability, StatusForFlagsTable) {
  using namespace reach;
  // The pairs fix the order of the rules: IsWWAN alone does not make a host reachable, IsWWAN
  // outweighs ConnectionRequired, and InterventionRequired cancels a connection made on demand.
  const std::pair<std::uint32_t, NetworkStatus> cases[] = {
      {0, NetworkStatus::NotReachable},
      {ConnectionRequired, NetworkStatus::NotReachable},
      {IsWWAN, NetworkStatus::NotReachable},
      {Reachable, NetworkStatus::ReachableViaWiFi},
      {Reachable | IsDirect, NetworkStatus::ReachableViaWiFi},
      {Reachable | ConnectionRequired, NetworkStatus::NotReachable},
      {Reachable | ConnectionRequired | ConnectionOnTraffic, NetworkStatus::ReachableViaWiFi},
      {Reachable | ConnectionRequired | ConnectionOnDemand, NetworkStatus::ReachableViaWiFi},
      {Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired,
       NetworkStatus::NotReachable},
      {Reachable | IsWWAN | TransientConnection, NetworkStatus::ReachableViaWWAN},
      {Reachable | IsWWAN | ConnectionRequired, NetworkStatus::ReachableViaWWAN},
  };
  for (const auto& [flags, status] : cases) {
    EXPECT_EQ(networkStatusForFlags(flags), status) << std::hex << flags;
  }
}

TEST(Reachability, DefaultRoutesFromTheRoutingTables) {
  // "short line" has two fields and fails the length test, while the "bad" row has exactly eight
  // and gets as far as its destination, which is not hexadecimal. The second wlan0 row is a
  // duplicate, so the result is wlan0 and wwan0 in table order.
  std::string v4 = std::string(kRouteHead) +
                   "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"  // not default
                   "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth1\t00000000\t0100A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"   // not up
                   "eth2\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"     // reject
                   "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                   "short line\n"
                   "bad\tXYZ\t0\t0001\t0\t0\t0\t00000000\n"
                   "wwan0\t00000000\t0100A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
                   "wlan0\t00000000\t0200A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n";
  EXPECT_EQ(defaultRouteInterfaces(v4), (std::vector<std::string>{"wlan0", "wwan0"}));
  EXPECT_TRUE(defaultRouteInterfaces("").empty());
  EXPECT_TRUE(defaultRouteInterfaces(kRouteHead).empty());

  // No title line here, so the first row must already yield eth0. The others fall out for their
  // interface "lo", for prefix length 40 with a non-zero destination, and for having three fields
  // instead of ten.
  std::string v6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n"
      "00000000000000000000000000000000 00 garbage\n";
  EXPECT_EQ(defaultRouteInterfacesV6(v6), (std::vector<std::string>{"eth0"}));

  EXPECT_TRUE(isMobileInterfaceName("wwan0"));
  // Only the start of the name matters, so a suffix such as "_data0" does no harm.
  EXPECT_TRUE(isMobileInterfaceName("rmnet_data0"));
  EXPECT_FALSE(isMobileInterfaceName("wlan0"));
  EXPECT_FALSE(isMobileInterfaceName("eth0"));
}

TEST(Reachability, FlagsOfTheZeroAddressFollowTheRoutingTable) {
  TempDir dir;
  auto check = Reachability::reachabilityForInternetConnection();

  Reachability::setRouteFilesForTesting((dir.path() / "missing").string(), (dir.path() / "missing6").string());
  EXPECT_FALSE(check->flags().has_value());  // unreadable
  EXPECT_EQ(check->currentReachabilityStatus(), NetworkStatus::NotReachable);

  auto none = writeFile(dir, "route-none", kRouteHead);
  // A table with titles and no rows can be read, so the answer is 0 and not an empty optional.
  Reachability::setRouteFilesForTesting(none.string(), none.string());
  EXPECT_EQ(check->flags(), std::optional<std::uint32_t>(0));

  auto ghost = writeFile(dir, "route-ghost", std::string(kRouteHead) +
                                           "nosuchif9\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  Reachability::setRouteFilesForTesting(ghost.string(), none.string());
  EXPECT_EQ(check->flags(), std::optional<std::uint32_t>(0));  // the interface is not there

  std::string up = upInterface();
  // A host with nothing but loopback, such as a closed container, has no suitable interface, and
  // this part is left out.
  if (!up.empty()) {
    auto real = writeFile(dir, "route-up", std::string(kRouteHead) + up +
                                         "\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    Reachability::setRouteFilesForTesting(real.string(), none.string());
    EXPECT_EQ(check->flags(), std::optional<std::uint32_t>(reach::Reachable));
    EXPECT_EQ(check->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);
  }
  // Back to the system's own tables before the host checks below.
  Reachability::setRouteFilesForTesting("", "");

  // Loopback is always there, whatever the routes.
  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]"}) {
    // The four hosts take different paths: first byte 127, the name itself, the sixteen IPv6
    // bytes, and the same after the brackets are removed. None of them reads a routing table.
    auto h = Reachability::reachabilityWithHostName(host);
    ASSERT_TRUE(h->flags().has_value()) << host;
    EXPECT_EQ(*h->flags(), reach::Reachable | reach::IsLocalAddress | reach::IsDirect) << host;
  }
  // An empty host is answered before any address or route is looked at.
  EXPECT_FALSE(Reachability::reachabilityWithHostName("")->flags().has_value());
}

TEST(Reachability, ForcedFlagsAndTheChangeNotifier) {
  MainLoop::main().bindToCurrentThread();
  // With a virtual clock the one-second timer comes due through advance() and runs in drain(), so
  // the test does not wait in real time.
  auto clock = std::make_shared<VirtualClock>();
  MainLoop::main().setClock(clock);

  // Forced flags are answered before the host is examined, so the name below need not exist and
  // the machine's network plays no part.
  Reachability::forceFlags(reach::Reachable | reach::IsWWAN);
  auto check = Reachability::reachabilityWithHostName("broker.example");
  EXPECT_EQ(check->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);

  int changes = 0, posted = 0;
  check->onChange = [&](Reachability&) { ++changes; };
  // Registered for this checker as the object, which matches the pointer that poll() posts.
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Reachability::kChangedNotification, check.get(), [&](const Notification&) { ++posted; });
  ASSERT_TRUE(check->startNotifier());
  EXPECT_TRUE(check->notifierRunning());

  // startNotifier() took the forced flags as its baseline, so the first tick finds them equal.
  clock->advance(std::chrono::seconds(1));
  MainLoop::main().drain();
  EXPECT_EQ(changes, 0);  // nothing changed

  // Dropping IsWWAN changes the value, and the next tick must call onChange and post the
  // notification once each.
  Reachability::forceFlags(reach::Reachable);
  clock->advance(std::chrono::seconds(1));
  MainLoop::main().drain();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(check->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);

  // Going from a value to none counts as a change too, which makes the second call of onChange.
  Reachability::forceFlags(std::nullopt);  // unreadable
  EXPECT_FALSE(check->flags().has_value());
  EXPECT_EQ(check->currentReachabilityStatus(), NetworkStatus::NotReachable);
  clock->advance(std::chrono::seconds(1));
  MainLoop::main().drain();
  EXPECT_EQ(changes, 2);

  // A checker that goes away stops its notifier.
  check.reset();
  // These flags differ from the last unreadable state, so a timer still polling would raise the
  // count to 3.
  Reachability::forceFlags(reach::Reachable);
  clock->advance(std::chrono::seconds(2));
  MainLoop::main().drain();
  EXPECT_EQ(changes, 2);
  NotificationCenter::defaultCenter().removeObserver(token);
  Reachability::clearForcedFlags();
}

TEST(RadioAccess, NoneUntilSet) {
  // Holds only while no earlier test in the process leaves a technology set, which is why the
  // value is cleared again below.
  EXPECT_FALSE(TelephonyNetworkInfo::currentRadioAccessTechnology().has_value());
  TelephonyNetworkInfo::setCurrentRadioAccessTechnology(RadioAccessTechnology::LTE);
  EXPECT_EQ(TelephonyNetworkInfo::currentRadioAccessTechnology(),
            std::optional<RadioAccessTechnology>(RadioAccessTechnology::LTE));
  EXPECT_EQ(radioAccessTechnologyName(RadioAccessTechnology::Edge), "Edge");
  TelephonyNetworkInfo::setCurrentRadioAccessTechnology(std::nullopt);
  EXPECT_FALSE(TelephonyNetworkInfo::currentRadioAccessTechnology().has_value());
}

TEST(VendorIdentifier, MadeOnceAndKeptInTheSandbox) {
  TempDir dir;
  Sandbox::setRoot(dir.path() / "a");
  std::string id = VendorIdentifier::identifierForVendor();
  // 32 hexadecimal digits and four dashes, in groups of 8, 4, 4, 4 and 12; the dashes therefore
  // sit at indexes 8, 13, 18 and 23.
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'A' && id[i] <= 'F')) << id;
    }
  }
  EXPECT_EQ(VendorIdentifier::identifierForVendor(), id);
  std::filesystem::path file = Sandbox::library() / "vendor-identifier";
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 leaves only the permission bits, and 0600 lets the owner alone read and write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged file is replaced by a new identifier.
  std::ofstream(file) << "not an identifier";
  std::string again = VendorIdentifier::identifierForVendor();
  EXPECT_NE(again, id);
  // The replacement must last as well: a further call returns it rather than making a third
  // identifier.
  EXPECT_EQ(VendorIdentifier::identifierForVendor(), again);

  // A new root has no identifier file yet, so a different value shows that the old one does not
  // carry over within the process.
  Sandbox::setRoot(dir.path() / "b");
  EXPECT_NE(VendorIdentifier::identifierForVendor(), again);

  // A value set for testing takes precedence over the one belonging to the current sandbox;
  // nullopt below removes it again.
  VendorIdentifier::setForTesting("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(VendorIdentifier::identifierForVendor(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  VendorIdentifier::setForTesting(std::nullopt);
  Sandbox::setRoot({});
}
