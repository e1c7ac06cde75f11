// Server stages S2/S3, relay part: a test binds each link to a user id and a
// room (login and rooms come later); then text (3/1), buffers (3/2), user
// state (2/22), direct-channel exchanges (2/12), private chat (2/49), media control (3/97), transfers (3/113 to
// 3/118) and the system commands 7, 8, 9 and 23 (1/69) from a bound link go to
// the target's link, or to every other link of the room for target -1, with
// the source stamped with the sender's user id whatever the packet claims.
// Nothing goes back to the link it came from.
//
// A bound member's local addresses (1/18) become its network record: the
// others in the room get it in a 2/11, and the member gets theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "tools/video_server/video_server.h"

namespace videoserver {

struct RelayOptions {
    // When not 0, every network record (2/11) carries this port as the
    // member's TCP and UDP port instead of its own: with a port nothing
    // listens on, direct attempts to the records' ports fail.
    uint16_t advertisedPort = 0;
};

// A transfer data block (3/118) the stage relayed.
struct RelayedBlock {
    std::chrono::steady_clock::time_point at;
    uint32_t sourceUserId;
    uint32_t taskId;
    uint32_t index;
    uint32_t bytes;  // of the whole packet
};

class RelayStage : public Stage {
public:
    explicit RelayStage(RelayOptions options = {}) : m_options(options) {}
    void bind(int linkId, uint32_t userId, uint32_t roomId);
    // A link whose packets are relayed in the user's name but that is never
    // a target (a user's second link, such as its UDP one).
    void bindSource(int linkId, uint32_t userId, uint32_t roomId);
    void unbind(int linkId);
    // Packets relayed so far.
    int relayed();
    // Transfer data blocks (3/118) relayed for the task of sourceUserId, in
    // the order they were relayed; every one of them.
    int transferBlocks(uint32_t sourceUserId, uint32_t taskId);
    std::vector<RelayedBlock> relayedBlocks();
    // The bound links now: (link, user, room).
    std::vector<std::tuple<int, uint32_t, uint32_t>> bindings();

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;
    void onLinkClosed(VideoServer&, int linkId) override { unbind(linkId); }

private:
    struct Binding {
        uint32_t userId;
        uint32_t roomId;
        bool hasAddress = false;
        uint32_t ip[3] = {0, 0, 0};
        uint16_t tcpPort = 0;
        uint16_t udpPort = 0;
        bool sourceOnly = false;
    };
    void onLocalAddress(VideoServer& server, int linkId, const uint8_t* pack);
    // A 2/11 of the bindings' records.
    std::vector<uint8_t> netInfo(uint32_t roomId, const std::vector<const Binding*>& members) const;

    RelayOptions m_options;
    std::mutex m_mutex;
    std::map<int, Binding> m_bindings;
    int m_relayed = 0;
    std::map<std::pair<uint32_t, uint32_t>, int> m_taskBlocks;
    std::vector<RelayedBlock> m_blocks;
};

}  // namespace videoserver
