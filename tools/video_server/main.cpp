// Runs the loopback video test server until it has been idle for the given
// time, printing its ports and then every trace line as it comes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/video_server/video_server.h"

int main(int argc, char** argv)
{
    videoserver::Options options;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--idle-ms") == 0) options.idleTimeout = std::chrono::milliseconds(std::atol(argv[++i]));
    videoserver::VideoServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "video-server: cannot open the loopback listeners\n");
        return 1;
    }
    std::printf("tcp=%u udp=%u\n", server.tcpPort(), server.udpPort());
    std::fflush(stdout);
    size_t shown = 0;
    while (server.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto lines = server.traceText();
        for (; shown < lines.size(); ++shown) std::printf("%s\n", lines[shown].c_str());
        std::fflush(stdout);
    }
    server.stop();
    return 0;
}
