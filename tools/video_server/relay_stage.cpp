/*
 * Forwards room and user messages between bound links, replacing the sender id in each with the
 * one the link is bound to. onPacket hands an address report (1/18) to onLocalAddress, which
 * exchanges network records within the room; other packets are looked up in RelayFields and copied
 * to the matching links. A link must be bound first, as packets from an unbound one are dropped.
 * Bindings, counters and the block log share m_mutex, which stays held during the sends.
 */
#include "tools/video_server/relay_stage.h"

#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {

constexpr uint32_t kEveryone = 0xFFFFFFFFu;
constexpr uint32_t kNetRecordLen = 28;
constexpr uint32_t kNetInfoHead = 11;
// The records one 2/11 can carry.
constexpr uint32_t kMaxNetRecords = (MAX_PACK_LEN - kNetInfoHead) / kNetRecordLen;

// Where a relayed message names its source and its target; false for a
// message that is not relayed.
bool RelayFields(const uint8_t* pack, uint32_t length, uint32_t* sourceAt, uint32_t* targetAt)
{
    // The switch sets both offsets and the shortest length accepted, which covers the two fields,
    // so the caller can access them without further checks. A target offset of 0 means that the
    // message has no target field; no real field can be there, because the packet header is.
    const uint32_t key = MessageKey(PackType(pack), PackSubType(pack));
    uint32_t need = 0;
    switch (key) {
    case MessageKey(3, 1): *sourceAt = 9, *targetAt = 13, need = 20; break;
    case MessageKey(3, 2): *sourceAt = 5, *targetAt = 9, need = 15; break;
    case MessageKey(2, 22): *sourceAt = 9, *targetAt = 0, need = 25; break;   // to the room
    case MessageKey(2, 49): *sourceAt = 10, *targetAt = 14, need = 22; break;
    case MessageKey(3, 97): *sourceAt = 9, *targetAt = 13, need = 23; break;
    case MessageKey(2, 12): *sourceAt = 9, *targetAt = 13, need = 31; break;  // direct-channel exchange
    case MessageKey(1, 69): {
        // The command at 13 is read before the common length check at the end, so this case needs
        // its own.
        if (length < 25) return false;
        const uint16_t command = ReadU16(pack + 13);
        if (command != 7 && command != 8 && command != 9 && command != 23) return false;
        *sourceAt = 5, *targetAt = 9, need = 25;
        break;
    }
    default:
        // These six subtypes share one layout, and 13 bytes just reach the end of the target field
        // (9 + 4).
        if (PackType(pack) == 3 && PackSubType(pack) >= 113 && PackSubType(pack) <= 118) {
            *sourceAt = 5, *targetAt = 9, need = 13;
            break;
        }
        return false;
    }
    return length >= need;
}

}  // namespace

// Replaces an earlier binding of the link whole, so its addresses and source-only mark are reset.
void RelayStage::bind(int linkId, uint32_t userId, uint32_t roomId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Binding b;
    b.userId = userId;
    b.roomId = roomId;
    m_bindings[linkId] = b;
}

// The mark is tested in onPacket's target loop; packets coming from the link are relayed as usual.
void RelayStage::bindSource(int linkId, uint32_t userId, uint32_t roomId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Binding b;
    b.userId = userId;
    b.roomId = roomId;
    b.sourceOnly = true;
    m_bindings[linkId] = b;
}

void RelayStage::unbind(int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bindings.erase(linkId);
}

// The caller holds m_mutex, since members point into m_bindings. Records beyond kMaxNetRecords are
// left out. Two members give 11 + 2 * 28 = 67 bytes, with the second record at 39.
std::vector<uint8_t> RelayStage::netInfo(uint32_t roomId, const std::vector<const Binding*>& members) const
{
    const uint32_t count = members.size() < kMaxNetRecords ? static_cast<uint32_t>(members.size()) : kMaxNetRecords;
    std::vector<uint8_t> pack(kNetInfoHead + kNetRecordLen * count, 0);
    WritePackHeader(pack.data(), 2, 11, static_cast<uint16_t>(pack.size() - PACK_HEADER_LEN));
    WriteU32(pack.data() + 5, roomId);
    WriteU16(pack.data() + 9, static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        const Binding& m = *members[i];
        // Within a record the user id is at 0, the addresses at 4, 8 and 12 and the ports at 16
        // and 18; bytes 20 to 27 stay zero.
        uint8_t* r = pack.data() + kNetInfoHead + kNetRecordLen * i;
        WriteU32(r, m.userId);
        for (int k = 0; k < 3; ++k) WriteU32(r + 4 + 4 * k, m.ip[k]);
        WriteU16(r + 16, m_options.advertisedPort ? m_options.advertisedPort : m.tcpPort);
        WriteU16(r + 18, m_options.advertisedPort ? m_options.advertisedPort : m.udpPort);
    }
    return pack;
}

// onPacket has checked that the 21 bytes read here exist. Records are exchanged on the later of
// two reports: when A reports first, nobody else has an address and nothing is sent; when B
// follows, A gets B's record and B gets A's. A repeated report sends them again.
void RelayStage::onLocalAddress(VideoServer& server, int linkId, const uint8_t* pack)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto from = m_bindings.find(linkId);
    if (from == m_bindings.end()) return;
    Binding& member = from->second;
    for (int k = 0; k < 3; ++k) member.ip[k] = ReadU32(pack + 5 + 4 * k);
    member.tcpPort = ReadU16(pack + 17);
    member.udpPort = ReadU16(pack + 19);
    member.hasAddress = true;
    // The member's record to each of the others, theirs to the member.
    const std::vector<uint8_t> own = netInfo(member.roomId, {&member});
    std::vector<const Binding*> others;
    for (const auto& [id, b] : m_bindings) {
        // Another link of the same user is skipped, so a member is not presented to itself as a
        // peer.
        if (id == linkId || b.roomId != member.roomId || !b.hasAddress || b.userId == member.userId) continue;
        others.push_back(&b);
        if (CProtocolBase* to = server.linkLocked(id)) to->SendBuf(own.data(), static_cast<uint32_t>(own.size()), 0, 0);
    }
    if (others.empty()) return;
    const std::vector<uint8_t> theirs = netInfo(member.roomId, others);
    if (CProtocolBase* to = server.linkLocked(linkId))
        to->SendBuf(theirs.data(), static_cast<uint32_t>(theirs.size()), 0, 0);
}

int RelayStage::relayed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relayed;
}

int RelayStage::transferBlocks(uint32_t sourceUserId, uint32_t taskId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A find instead of operator[] keeps a question about an unknown task from adding an entry.
    auto it = m_taskBlocks.find({sourceUserId, taskId});
    return it == m_taskBlocks.end() ? 0 : it->second;
}

std::vector<RelayedBlock> RelayStage::relayedBlocks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

std::vector<std::tuple<int, uint32_t, uint32_t>> RelayStage::bindings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::tuple<int, uint32_t, uint32_t>> out;
    for (const auto& [id, b] : m_bindings) out.emplace_back(id, b.userId, b.roomId);
    return out;
}

void RelayStage::onPacket(VideoServer& server, int linkId, CProtocolBase&, const uint8_t* pack, uint32_t length,
                          int)
{
    if (PackType(pack) == 1 && PackSubType(pack) == 18) {
        if (length >= 21) onLocalAddress(server, linkId, pack);
        return;
    }
    uint32_t sourceAt = 0, targetAt = 0;
    if (!RelayFields(pack, length, &sourceAt, &targetAt)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto from = m_bindings.find(linkId);
    if (from == m_bindings.end()) return;
    // The incoming packet is const, so the sender's id is stamped into a copy that serves all
    // targets.
    std::vector<uint8_t> copy(pack, pack + length);
    WriteU32(copy.data() + sourceAt, from->second.userId);
    const uint32_t target = targetAt ? ReadU32(pack + targetAt) : kEveryone;
    for (const auto& [id, b] : m_bindings) {
        // The room is compared even when a target is named, so a user bound to another room is not
        // reached.
        if (id == linkId || b.roomId != from->second.roomId || b.sourceOnly) continue;
        if (target != kEveryone && target != b.userId) continue;
        CProtocolBase* to = server.linkLocked(id);
        if (to == nullptr) continue;
        to->SendBuf(copy.data(), static_cast<uint32_t>(copy.size()), 0, 0);
        // This counts deliveries, not incoming packets: one message sent on to three links adds 3,
        // and a data block would likewise be logged three times.
        ++m_relayed;
        // A data block: source 5, target 9, task 13, block index 17.
        if (PackType(pack) == 3 && PackSubType(pack) == 118 && length >= 21) {
            // A 3/118 of 13 to 20 bytes is still relayed but not logged, as its task or index
            // would run past the end.
            const uint32_t source = from->second.userId, task = ReadU32(pack + 13);
            ++m_taskBlocks[{source, task}];
            m_blocks.push_back({std::chrono::steady_clock::now(), source, task, ReadU32(pack + 17), length});
        }
    }
}

}  // namespace videoserver
