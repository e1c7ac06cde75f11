/*
 * Admits links to rooms, gives each member the lowest free site and tells those present about
 * arrivals and departures. onPacket decodes a request; enter goes through the refusals, sends the
 * newcomer the room and its members and only then records it, while leaveLocked serves a leave, a
 * lost link and a kick alike. Membership, room names and the request log share m_mutex. Membership
 * is mirrored in the relay stage, whose lock is taken inside this one, so the relay must not call
 * back into this stage while holding it.
 */
#include "tools/video_server/room_stage.h"

#include <algorithm>
#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {

constexpr uint32_t kBusy = 308;
// EnterResult writes only the low 16 bits, so this goes out as 0xFFFF.
constexpr uint32_t kNoSite = 0xFFFFFFFFu;

// A null link is skipped, so callers can pass the result of linkLocked straight in.
void Send(CProtocolBase* to, const std::vector<uint8_t>& pack)
{
    if (to != nullptr) to->SendBuf(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0);
}

std::vector<uint8_t> EnterResult(uint32_t roomId, uint32_t site, uint32_t error)
{
    std::vector<uint8_t> b(15, 0);
    WritePackHeader(b.data(), 2, 2, 10);
    WriteU32(b.data() + 5, roomId);
    WriteU16(b.data() + 9, static_cast<uint16_t>(site));
    WriteU32(b.data() + 11, error);
    return b;
}

std::vector<uint8_t> LeaveNotice(uint32_t roomId, uint32_t userId, uint32_t site)
{
    // Five header bytes and 16 of body; bytes 13 to 16 stay zero.
    std::vector<uint8_t> b(21, 0);
    WritePackHeader(b.data(), 2, 8, 16);
    WriteU32(b.data() + 5, roomId);
    WriteU32(b.data() + 9, userId);
    WriteU32(b.data() + 17, site);
    return b;
}

// A name item of the member, sent as a batch (1/20).
void SendName(CProtocolBase* to, const std::map<uint32_t, std::string>& names, uint32_t userId)
{
    auto it = names.find(userId);
    if (to == nullptr || it == names.end()) return;
    USER_EXTRA_INFO_ITEM item{};
    item.dwUserId = userId;
    item.byKind = 1;
    item.byFlags = 1;
    // A longer name is cut to the item's limit, which also bounds the copy below.
    item.wDataLen = static_cast<uint16_t>(std::min<size_t>(it->second.size(), USER_EXTRA_INFO_MAX_DATA));
    std::memcpy(item.data, it->second.data(), item.wDataLen);
    const USER_EXTRA_INFO_ITEM* list[1] = {&item};
    to->SendBatchItems(list, 1);
}

}  // namespace

RoomStage::RoomStage(UserOf userOf, std::shared_ptr<RelayStage> relay, RoomOptions options)
    : m_userOf(std::move(userOf)), m_relay(std::move(relay)), m_options(std::move(options))
{
    // The reverse map lets enter find a name when a room is entered by id. It is built from
    // m_options because the parameter has already been moved from.
    for (const auto& [name, id] : m_options.namedRooms) m_roomNames[id] = name;
}

// The caller holds m_mutex.
void RoomStage::note(std::string line) { m_requests.push_back(std::move(line)); }

std::vector<std::string> RoomStage::requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// The wider signed result keeps -1 apart from every 32-bit room id.
int64_t RoomStage::roomOf(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_members.find(linkId);
    return it == m_members.end() ? -1 : static_cast<int64_t>(it->second.roomId);
}

// One layout serves both the members already present (2/5) and the newcomer (2/7); bytes 13 to 25
// stay zero.
std::vector<uint8_t> RoomStage::memberRecord(uint16_t subType, const Member& m) const
{
    std::vector<uint8_t> b(30, 0);
    WritePackHeader(b.data(), 2, static_cast<uint8_t>(subType), 25);
    WriteU32(b.data() + 5, m.roomId);
    WriteU32(b.data() + 9, m.userId);
    WriteU32(b.data() + 26, m.site);
    return b;
}

void RoomStage::onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack,
                         uint32_t length, int)
{
    if (PackType(pack) != 2) return;
    switch (PackSubType(pack)) {
    case 1: {
        if (length < 9) return;
        enter(server, linkId, link, ReadU32(pack + 5), {});
        break;
    }
    case 81: {
        if (length < 7) return;
        // The name's length is at 5 and its text starts at 7, so "lobby" needs 7 + 5 = 12 bytes.
        // An empty name goes on with room 0, and enter then treats it as an entry by id.
        const uint32_t n = pack[5];
        if (7 + n > length) return;
        enter(server, linkId, link, 0, std::string(reinterpret_cast<const char*>(pack + 7), n));
        break;
    }
    case 8: {
        if (length < 13) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The request is logged even when no leave follows. Its user id is used for the log alone:
        // the member that leaves is the link's own, and only when it is in the room named.
        note("2/8 room=" + std::to_string(ReadU32(pack + 5)) + " user=" + std::to_string(ReadU32(pack + 9)));
        auto it = m_members.find(linkId);
        if (it != m_members.end() && it->second.roomId == ReadU32(pack + 5)) leaveLocked(server, linkId, false);
        break;
    }
    default: break;
    }
}

void RoomStage::enter(VideoServer& server, int linkId, CProtocolBase& link, uint32_t roomId,
                      const std::string& name)
{
    // Asked before m_mutex is taken, so the callback does not run under this stage's lock.
    const uint32_t userId = m_userOf ? m_userOf(linkId) : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!name.empty()) {
        note("2/81 name=" + name);
        auto named = m_options.namedRooms.find(name);
        if (named == m_options.namedRooms.end()) {
            // The new id is stored under the name, so later entries by that name reach the same
            // room: the first unknown name gets 9000, the next 9001.
            roomId = m_nextNamedId++;
            m_options.namedRooms[name] = roomId;
        } else {
            roomId = named->second;
        }
        m_roomNames[roomId] = name;
    } else {
        note("2/1 room=" + std::to_string(roomId));
    }
    // Without a user the request stays in the log but gets no answer.
    if (userId == 0) return;
    if (m_options.enterError != 0) {
        Send(&link, EnterResult(roomId, kNoSite, m_options.enterError));
        return;
    }
    // The counter belongs to the stage, not to a link, so with 1 only the first entry to get this
    // far is refused. For a request for room 5 the answer names 1005.
    if (m_options.busyElsewhere == 2 || (m_options.busyElsewhere == 1 && m_busyAnswers == 0)) {
        ++m_busyAnswers;
        Send(&link, EnterResult(roomId + 1000, kNoSite, kBusy));
        return;
    }
    // A link can be in one room at a time; the answer names the room it is already in, and that
    // membership stays.
    if (m_members.count(linkId) != 0) {
        Send(&link, EnterResult(m_members[linkId].roomId, kNoSite, kBusy));
        return;
    }
    // Sites are numbered per room from 0. With 0, 1 and 3 taken the newcomer gets 2; with all of
    // them taken the search stops at taken.size() and the entry is refused with 301.
    std::vector<bool> taken(m_options.sites, false);
    for (const auto& [id, m] : m_members)
        if (m.roomId == roomId && m.site < taken.size()) taken[m.site] = true;
    uint32_t site = 0;
    while (site < taken.size() && taken[site]) ++site;
    if (site == taken.size()) {
        Send(&link, EnterResult(roomId, kNoSite, 301));
        return;
    }
    Member me{userId, roomId, site};
    // The room record: id, sites at 5, name length at 8, the name at 9.
    auto nameIt = m_roomNames.find(roomId);
    const std::string roomName = nameIt != m_roomNames.end() ? nameIt->second : "room" + std::to_string(roomId);
    // The length field is one byte, so the name is cut at 255. Room 5 without a name becomes
    // "room5": n is 5 and the packet 19 bytes, 14 of them after the header.
    const size_t n = roomName.size() < 255 ? roomName.size() : 255;
    std::vector<uint8_t> info(5 + 9 + n, 0);
    WritePackHeader(info.data(), 2, 9, static_cast<uint16_t>(9 + n));
    WriteU32(info.data() + 5, roomId);
    WriteU16(info.data() + 10, m_options.sites);
    info[13] = static_cast<uint8_t>(n);
    std::memcpy(info.data() + 14, roomName.data(), n);
    Send(&link, info);
    Send(&link, EnterResult(roomId, site, 0));
    const std::vector<uint8_t> mine = memberRecord(7, me);
    // The newcomer is not in m_members yet, so it is not listed to itself. In both directions a
    // name goes out ahead of the record it belongs to.
    for (const auto& [id, m] : m_members) {
        if (m.roomId != roomId) continue;
        SendName(&link, m_options.userNames, m.userId);
        Send(&link, memberRecord(5, m));
        SendName(server.linkLocked(id), m_options.userNames, userId);
        Send(server.linkLocked(id), mine);
    }
    std::vector<uint8_t> done(9, 0);
    WritePackHeader(done.data(), 2, 6, 4);
    WriteU32(done.data() + 5, roomId);
    Send(&link, done);
    m_members[linkId] = me;
    // This starts a fresh binding, so a local address (1/18) counts only when it is reported after
    // the entry.
    if (m_relay) m_relay->bind(linkId, userId, roomId);
}

void RoomStage::leaveLocked(VideoServer& server, int linkId, bool toSelfToo)
{
    auto it = m_members.find(linkId);
    if (it == m_members.end()) return;
    // Copied because erasing destroys the entry. Erasing before the loop also leaves the leaver
    // out of it, so it gets the notice only through toSelfToo.
    const Member gone = it->second;
    m_members.erase(it);
    if (m_relay) m_relay->unbind(linkId);
    const std::vector<uint8_t> notice = LeaveNotice(gone.roomId, gone.userId, gone.site);
    for (const auto& [id, m] : m_members)
        if (m.roomId == gone.roomId) Send(server.linkLocked(id), notice);
    if (toSelfToo) Send(server.linkLocked(linkId), notice);
}

void RoomStage::onLinkClosed(VideoServer& server, int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    leaveLocked(server, linkId, false);
}

bool RoomStage::kick(VideoServer& server, int linkId)
{
    bool done = false;
    // leaveLocked looks links up with linkLocked, so the work is done inside withLink, with
    // m_mutex taken second. Keep that order to avoid a deadlock with other code that nests the
    // two.
    server.withLink(linkId, [&](CProtocolBase&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_members.count(linkId) == 0) return;
        leaveLocked(server, linkId, true);
        done = true;
    });
    return done;
}

bool RoomStage::repeatUserEnter(VideoServer& server, int ofLink, int toLink)
{
    bool done = false;
    // The receiver's link is the one held; ofLink is only looked up in m_members. The two need not
    // share a room, and membership does not change.
    server.withLink(toLink, [&](CProtocolBase& to) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_members.find(ofLink);
        if (it == m_members.end()) return;
        Send(&to, memberRecord(7, it->second));
        done = true;
    });
    return done;
}

}  // namespace videoserver
