// geocoder: runs the loopback reverse-geocoding service until it has been idle for the
// given time (default 60 s) or its standard input closes.
//   geocoder [--idle SECONDS] [--province TEXT] [--city TEXT]
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/geocoder/geocoder.h"

int main(int argc, char** argv) {
  geocoder::Options options;
  std::string province = "P0", city = "C0";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      long s = std::strtol(argv[++i], nullptr, 10);
      if (s > 0 && s < 86400) options.idleTimeout = std::chrono::seconds(s);
    } else if (std::strcmp(argv[i], "--province") == 0 && i + 1 < argc) {
      province = argv[++i];
    } else if (std::strcmp(argv[i], "--city") == 0 && i + 1 < argc) {
      city = argv[++i];
    } else {
      std::fprintf(stderr, "usage: geocoder [--idle SECONDS] [--province TEXT] [--city TEXT]\n");
      return 2;
    }
  }
  geocoder::Geocoder peer(options);
  peer.setAddress(province, city);
  if (!peer.start()) {
    std::fprintf(stderr, "geocoder: %s\n", peer.lastError().c_str());
    return 1;
  }
  std::printf("endpoint %s\nca %s\n", peer.endpoint().c_str(), peer.caFile().c_str());
  std::fflush(stdout);
  while (peer.running()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  peer.stop();
  return 0;
}
