// Server stage S2, room part: entry by id (2/1) or by name (2/81), answered
// with the room record (2/9), the entry result (2/2), a record of each member
// present (2/5) and the end of the list (2/6); the others hear of the newcomer
// (2/7). A leave (2/8) or the loss of the link tells the others (2/8). Members
// are bound to the relay stage, so their room messages reach each other.
// The user of a link comes from the login stage (a function of the link).
//
// Faults: every entry fails with an error; an entry is refused with 308 for
// another room (once or always); a kick (2/8 naming the member, to everyone);
// a repeated 2/7.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/video_server/relay_stage.h"
#include "tools/video_server/video_server.h"

namespace videoserver {

struct RoomOptions {
    // Sites of each room the stage makes.
    uint16_t sites = 16;
    // Rooms by name: name -> id (unknown names get ids from 9000 up).
    std::map<std::string, uint32_t> namedRooms;
    // Every entry fails with this error (0: none).
    uint32_t enterError = 0;
    // 308 for room (asked + 1000): 0 never, 1 for the first entry, 2 always.
    int busyElsewhere = 0;
    // Members' names, sent to the others of the room (1/20 kind 1) with the
    // member records.
    std::map<uint32_t, std::string> userNames;
};

class RoomStage : public Stage {
public:
    using UserOf = std::function<uint32_t(int linkId)>;
    RoomStage(UserOf userOf, std::shared_ptr<RelayStage> relay, RoomOptions options = {});

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;
    void onLinkClosed(VideoServer& server, int linkId) override;

    // Takes the member of the link out of its room (2/8 to everyone in it,
    // the member included). False when the link is in no room.
    bool kick(VideoServer& server, int linkId);
    // Sends the 2/7 of the member of ofLink once more to toLink.
    bool repeatUserEnter(VideoServer& server, int ofLink, int toLink);
    // The room of the link's member, -1 for none.
    int64_t roomOf(int linkId);
    // Decoded requests: "2/1 room=5", "2/81 name=lobby", "2/8 room=5 user=1001".
    std::vector<std::string> requests();

private:
    struct Member {
        uint32_t userId = 0;
        uint32_t roomId = 0;
        uint32_t site = 0;
    };
    void enter(VideoServer& server, int linkId, CProtocolBase& link, uint32_t roomId, const std::string& name);
    // Drops the member and tells the others; the caller holds m_mutex.
    void leaveLocked(VideoServer& server, int linkId, bool toSelfToo);
    std::vector<uint8_t> memberRecord(uint16_t subType, const Member& m) const;
    void note(std::string line);

    UserOf m_userOf;
    std::shared_ptr<RelayStage> m_relay;
    RoomOptions m_options;
    std::mutex m_mutex;
    std::map<int, Member> m_members;
    std::map<uint32_t, std::string> m_roomNames;
    uint32_t m_nextNamedId = 9000;
    int m_busyAnswers = 0;
    std::vector<std::string> m_requests;
};

}  // namespace videoserver
