// broker-site: runs the loopback broker site until it has been idle for the
// given time (default 60 s) or its standard input closes.
//   broker-site [--idle SECONDS] [--page PATH FILE]...
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/broker_site/broker_site.h"

// Exit codes are 2 for bad arguments, 1 for an unreadable page file or a failed start, and 0 after
// a normal end.
int main(int argc, char** argv) {
  broker::Options options;
  std::vector<std::pair<std::string, std::string>> pages;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      long s = std::strtol(argv[++i], nullptr, 10);
      // Values outside 1 to 86399 are ignored and the default stays; text such as "abc" parses as
      // 0 and is ignored too.
      if (s > 0 && s < 86400) options.idleTimeout = std::chrono::seconds(s);
    } else if (std::strcmp(argv[i], "--page") == 0 && i + 2 < argc) {
      pages.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      std::fprintf(stderr, "usage: broker-site [--idle SECONDS] [--page PATH FILE]...\n");
      return 2;
    }
  }
  broker::BrokerSite site(options);
  // Pages are loaded before the start, so the first request can already get them.
  for (const auto& [path, file] : pages) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    site.addPage(path, ss.str());
  }
  if (!site.start()) {
    std::fprintf(stderr, "broker-site: %s\n", site.lastError().c_str());
    return 1;
  }
  std::printf("http %s\nhttps %s\nuntrusted %s\nwronghost %s\nca %s\n", site.httpURL().c_str(),
              site.httpsURL().c_str(), site.untrustedURL().c_str(), site.wrongHostURL().c_str(),
              site.caFile().c_str());
  // Output to a pipe is buffered, so a parent process waiting for the ports would see nothing
  // without this.
  std::fflush(stdout);
  while (site.running()) {
    pollfd p{0, POLLIN, 0};
    // The 200 ms limit lets the loop notice an idle stop while input is silent. Input bytes are
    // read and dropped.
    int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;  // standard input closed
    }
  }
  site.stop();
  return 0;
}
