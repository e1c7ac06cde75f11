#include "tools/video_server/relay_stage.h"

#include <vector>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {

constexpr uint32_t kEveryone = 0xFFFFFFFFu;

// Where a relayed message names its source and its target; false for a
// message that is not relayed.
bool RelayFields(const uint8_t* pack, uint32_t length, uint32_t* sourceAt, uint32_t* targetAt)
{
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
        if (length < 25) return false;
        const uint16_t command = ReadU16(pack + 13);
        if (command != 7 && command != 8 && command != 9 && command != 23) return false;
        *sourceAt = 5, *targetAt = 9, need = 25;
        break;
    }
    default:
        if (PackType(pack) == 3 && PackSubType(pack) >= 113 && PackSubType(pack) <= 118) {
            *sourceAt = 5, *targetAt = 9, need = 13;
            break;
        }
        return false;
    }
    return length >= need;
}

}  // namespace

void RelayStage::bind(int linkId, uint32_t userId, uint32_t roomId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bindings[linkId] = {userId, roomId};
}

int RelayStage::relayed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relayed;
}

void RelayStage::onPacket(VideoServer& server, int linkId, CProtocolBase&, const uint8_t* pack, uint32_t length,
                          int)
{
    uint32_t sourceAt = 0, targetAt = 0;
    if (!RelayFields(pack, length, &sourceAt, &targetAt)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto from = m_bindings.find(linkId);
    if (from == m_bindings.end()) return;
    std::vector<uint8_t> copy(pack, pack + length);
    WriteU32(copy.data() + sourceAt, from->second.userId);
    const uint32_t target = targetAt ? ReadU32(pack + targetAt) : kEveryone;
    for (const auto& [id, b] : m_bindings) {
        if (id == linkId || b.roomId != from->second.roomId) continue;
        if (target != kEveryone && target != b.userId) continue;
        CProtocolBase* to = server.linkLocked(id);
        if (to == nullptr) continue;
        to->SendBuf(copy.data(), static_cast<uint32_t>(copy.size()), 0, 0);
        ++m_relayed;
    }
}

}  // namespace videoserver
