/*
 * Relays audio and video between room members, caches recent packets to answer resend requests,
 * and drops, reorders or delays them for each sender and receiver pair. onPacket takes m_mutex and
 * dispatches; the helpers it reaches expect that mutex held. A media packet is stamped and cached,
 * then goes through deliver, schedule and delayOrSend, either straight out or into a heap that the
 * delivery thread empties. A resend the cache cannot serve is asked of the owner, and m_pending
 * leads the reply back to the requesters. Users and rooms come from the relay stage's bindings.
 */
#include "tools/video_server/media_stage.h"

#include <algorithm>
#include <cstring>

#include "coresdk/core/protocol/PacketFormat.h"

namespace videoserver {

namespace {

constexpr uint32_t kEveryone = 0xFFFFFFFFu;
constexpr uint32_t kVideo = 0x2;
constexpr uint32_t kAudio = 0x4;
constexpr uint32_t kResent = 0x40;
// Requests carry the piece in one byte, where 255 means the whole frame. It is widened to this
// value so that it is not mistaken for piece 255 of an extended packet, whose piece number has 16
// bits.
constexpr uint32_t kWholeFrame = 0xFFFF;
// The packet-loss result a client's stream buffer gives for a packet it no
// longer holds; the server answers with it when nobody can resend.
constexpr uint32_t kPacketGone = 352;
// The user information items of media: video and audio stream formats,
// client version, media information (codec sets).
constexpr uint8_t kMediaItems[] = {2, 3, 5, 6};
constexpr uint8_t kItemDelete = 0x2;

// Video wins when both bits are set. Media and resend requests with neither bit are dropped by
// their handlers.
uint32_t KindOf(uint32_t flags)
{
    if (flags & kVideo) return kVideo;
    if (flags & kAudio) return kAudio;
    return 0;
}

const char* KindName(uint32_t kind) { return kind == kVideo ? "video" : kind == kAudio ? "audio" : "other"; }

// Field offsets of the two media packet forms.
struct MediaLayout {
    // Offsets count from the start of the pack, header included.
    uint32_t source, target, flags, sequence;
};
constexpr MediaLayout kStreamPack{9, 13, 17, 25};
constexpr MediaLayout kStreamPackEx{21, 25, 29, 42};

// Takes over a buffer made by one of the CProtocolBase builders: the bytes are copied and the
// buffer released, so the caller must not use the pointer again. A null pointer gives an empty
// vector.
std::vector<uint8_t> Own(uint8_t* pack, uint32_t n)
{
    std::vector<uint8_t> out;
    if (pack != nullptr) out.assign(pack, pack + n);
    CProtocolBase::ReleasePackBuf(pack);
    return out;
}

}  // namespace

// Requests and acknowledgements return early in short forms of their own. The rest share the last
// line, for example "relay 1001->2002 video s0 seq=5 piece=1/3".
std::string MediaEvent::text() const
{
    const MediaPacketInfo& p = packet;
    std::string piece = "seq=" + std::to_string(p.sequence) + " piece=" + std::to_string(p.piece);
    switch (kind) {
    case Kind::Requested:
        return "request " + std::to_string(p.receiver) + " asks " + std::to_string(p.source) + " " +
               KindName(p.kind) + " " + piece;
    case Kind::AskedOwner:
        return "ask " + std::to_string(p.source) + " " + KindName(p.kind) + " " + piece;
    case Kind::LossAck:
        return "lossack " + std::to_string(p.source) + "->" + std::to_string(p.receiver) + " " + KindName(p.kind) +
               " " + piece;
    case Kind::ResendAck:
        return "ack " + std::to_string(p.receiver) + " of " + std::to_string(p.source) + " " + KindName(p.kind) +
               " " + piece;
    default: break;
    }
    std::string head = kind == Kind::Relayed ? "relay" : kind == Kind::Dropped ? "drop(" + why + ")" : "resend(" + why + ")";
    return head + " " + std::to_string(p.source) + "->" + std::to_string(p.receiver) + " " + KindName(p.kind) + " s" +
           std::to_string(p.streamIndex) + " " + piece + "/" + std::to_string(p.pieceCount) +
           (p.resent ? " resent" : "");
}

MediaStage::MediaStage(std::shared_ptr<RelayStage> relay, MediaOptions options)
    : m_relay(std::move(relay)), m_options(options)
{
}

MediaStage::~MediaStage() { stop(); }

void MediaStage::stop()
{
    {
        // The flag changes under the lock so that the loop cannot test it, miss the notification
        // and then wait. The lock is released before the join because the thread needs it to leave
        // its loop.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// User 0 on either side stands for any user. Clearing the directions makes each pair look up its
// settings again and restart its random sequence from the seed.
void MediaStage::setImpairment(uint32_t fromUser, uint32_t toUser, const MediaImpairment& impairment)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Packets held in reorder windows move to the heap first; clearing the directions would lose
    // them. Packets already in the heap keep their due times.
    flushLocked();
    m_impairments[{fromUser, toUser}] = impairment;
    m_directions.clear();
}

// The filter runs with m_mutex held, so it must not call back into this stage.
void MediaStage::setDropFilter(std::function<bool(const MediaPacketInfo&)> drop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drop = std::move(drop);
}

std::vector<MediaEvent> MediaStage::events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<std::string> MediaStage::eventText()
{
    std::vector<std::string> out;
    // events() returns a copy, so the formatting runs without the lock.
    for (const auto& e : events()) out.push_back(e.text());
    return out;
}

size_t MediaStage::countEvents(MediaEvent::Kind kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_events.begin(), m_events.end(), [&](const MediaEvent& e) { return e.kind == kind; }));
}

bool MediaStage::waitForEvents(const std::function<bool(const std::vector<MediaEvent>&)>& pred,
                               std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait, so events already recorded count. It runs
    // under m_mutex and must use the list it is given instead of calling events().
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

int MediaStage::resendAcks(uint32_t fromUser)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // User 0 asks for the sum over all users.
    if (fromUser != 0) {
        auto it = m_acks.find(fromUser);
        return it == m_acks.end() ? 0 : it->second;
    }
    int n = 0;
    for (const auto& [user, count] : m_acks) n += count;
    return n;
}

size_t MediaStage::cachedPackets()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Old packets are removed only when a packet arrives, so on a quiet server this can include
    // some past the cache time.
    return m_cache.size();
}

// Items are stored by link, so the user is first looked up in the bindings. The result is empty
// for a user who is not bound, even if the items were published, and also for an item without
// data.
std::vector<uint8_t> MediaStage::publishedItem(uint32_t user, uint8_t kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_relay) return {};
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (u != user) continue;
        auto it = m_items.find({id, kind});
        if (it != m_items.end()) return std::vector<uint8_t>(it->second.data, it->second.data + it->second.wDataLen);
    }
    return {};
}

void MediaStage::note(MediaEvent::Kind kind, const MediaPacketInfo& info, std::string why)
{
    MediaEvent e;
    e.kind = kind;
    e.packet = info;
    e.why = std::move(why);
    e.at = Clock::now();
    m_events.push_back(std::move(e));
    // The delivery thread waits on the same condition; an extra wake-up only makes it look at its
    // queues again.
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------
// Members and links
// ---------------------------------------------------------------------------

bool MediaStage::senderOf(int linkId, uint32_t* user, uint32_t* room)
{
    if (!m_relay) return false;
    // A link that has named its user in a UDP check is matched by that user, any other link by its
    // own id. That gives media arriving by UDP the user and room bound to the user's main link. On
    // false the outputs are not written.
    auto udp = m_udpUser.find(linkId);
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (udp != m_udpUser.end() ? u == udp->second : id == linkId) {
            *user = u;
            *room = r;
            return true;
        }
    }
    return false;
}

// Prefers a link known from a UDP check, taking the highest id when a user has several, and falls
// back to the bound link. 0 means that the user cannot be reached.
int MediaStage::linkOfMember(uint32_t user)
{
    for (auto it = m_udpUser.rbegin(); it != m_udpUser.rend(); ++it)
        if (it->second == user) return it->first;
    if (m_relay)
        for (const auto& [id, u, r] : m_relay->bindings())
            if (u == user) return id;
    return 0;
}

void MediaStage::onLinkClosed(VideoServer&, int linkId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With the mapping gone, media for this user falls back to another UDP link or to the bound
    // one.
    m_udpUser.erase(linkId);
    for (auto it = m_items.begin(); it != m_items.end();)
        it = it->first.first == linkId ? m_items.erase(it) : std::next(it);
}

// Goes to the bound links of the other members, not to their UDP links, and passes no impairment,
// so control packets are neither dropped nor delayed.
void MediaStage::toRoom(VideoServer& server, int linkId, const std::vector<uint8_t>& pack)
{
    uint32_t user = 0, room = 0;
    if (!senderOf(linkId, &user, &room)) return;
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (r != room || u == user) continue;
        if (CProtocolBase* to = server.linkLocked(id)) to->SendBuf(pack.data(), static_cast<uint32_t>(pack.size()), 0, 0);
    }
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

void MediaStage::onPacket(VideoServer& server, int linkId, CProtocolBase&, const uint8_t* pack, uint32_t length,
                          int)
{
    const uint8_t type = PackType(pack), sub = PackSubType(pack);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept for the delivery thread, which has no packet call to get the server from.
    m_server = &server;
    // Expiry is driven from here alone.
    prune(Clock::now());
    if (type == 4 && sub == 1) {
        // A UDP check names the user whose link this is (checks come by
        // UDP; were one to come on the TCP link, that is the user's link too).
        if (length < 13) return;
        const uint32_t user = ReadU32(pack + 9);
        // A later check on the same link replaces the user; user 0 leaves the mapping as it is.
        if (user != 0) m_udpUser[linkId] = user;
        return;
    }
    if (type == 3) {
        switch (sub) {
        case 80: onMedia(server, linkId, pack, length, false); return;
        case 84: onMedia(server, linkId, pack, length, true); return;
        case 81: onResendRequest(server, linkId, pack, length); return;
        case 82: {
            if (length < 26) return;
            uint32_t user = 0, room = 0;
            if (!senderOf(linkId, &user, &room)) return;
            // Counted for the user the link stands for, whatever the packet says. The
            // acknowledgement is recorded and goes no further.
            ++m_acks[user];
            MediaPacketInfo info;
            info.source = ReadU32(pack + 9);
            info.receiver = user;
            info.kind = KindOf(ReadU32(pack + 17));
            info.sequence = ReadU32(pack + 21);
            info.piece = pack[25];
            note(MediaEvent::Kind::ResendAck, info);
            return;
        }
        case 83: onLossAck(server, linkId, pack, length); return;
        case 98: {
            // Stream reset: room 5, user 9, kind 13, sequence 17.
            if (length < 21) return;
            uint32_t user = 0, room = 0;
            if (!senderOf(linkId, &user, &room)) return;
            std::vector<uint8_t> copy(pack, pack + length);
            // The sender's own user replaces whatever the client wrote, so the room sees the right
            // member.
            WriteU32(copy.data() + 9, user);
            toRoom(server, linkId, copy);
            return;
        }
        case 99: {
            // Stream control: user 21, kind 25, p1 29. The stream format (4)
            // and the stream reset (7) of the sender reach the room.
            if (length < 63) return;
            const uint32_t kind = ReadU32(pack + 25);
            if (kind != 4 && kind != 7) return;
            uint32_t user = 0, room = 0;
            if (!senderOf(linkId, &user, &room)) return;
            std::vector<uint8_t> copy(pack, pack + length);
            WriteU32(copy.data() + 21, user);
            WriteU32(copy.data() + 29, user);
            toRoom(server, linkId, copy);
            return;
        }
        default: return;
        }
    }
    if (type == 1 && sub == 20) {
        onBatch(server, linkId, pack, length);
        return;
    }
    if (type == 2 && (sub == 1 || sub == 81)) onEntered(server, linkId);
}

void MediaStage::onMedia(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length, bool extended)
{
    const MediaLayout& at = extended ? kStreamPackEx : kStreamPack;
    // The least lengths reach the end of the last field read for every packet: the sequence at 25
    // to 28, or the piece at 48 and 49 in the extended form. Short-form video reads two more bytes
    // and is tested separately below.
    if (length < (extended ? 50u : 29u)) return;
    const uint32_t flags = ReadU32(pack + at.flags);
    MediaPacketInfo info;
    info.kind = KindOf(flags);
    if (info.kind == 0) return;
    if (!extended && info.kind == kVideo && length < 31) return;
    uint32_t room = 0;
    if (!senderOf(linkId, &info.source, &room)) return;
    info.sequence = ReadU32(pack + at.sequence);
    info.resent = (flags & kResent) != 0;
    if (extended) {
        info.streamIndex = pack[33];
        info.pieceCount = ReadU16(pack + 46);
        info.piece = ReadU16(pack + 48);
    } else if (info.kind == kVideo) {
        info.pieceCount = pack[29];
        info.piece = pack[30];
    }
    // One stamped copy serves both the cache and the receivers, and the received pack stays as it
    // was.
    std::vector<uint8_t> copy(pack, pack + length);
    WriteU32(copy.data() + at.source, info.source);
    const uint32_t target = ReadU32(pack + at.target);

    // The cache sorts by these fields in this order, which places the pieces of one frame next to
    // each other. The whole-frame lookup in onResendRequest depends on it.
    const PacketKey key{info.source, info.streamIndex, info.kind, info.sequence, info.piece};
    const Clock::time_point now = Clock::now();
    // A packet that comes again overwrites its entry and renews the time. The order list gets a
    // second record for it, which prune allows for.
    Cached& c = m_cache[key];
    c.bytes = copy;
    c.pieceCount = info.pieceCount;
    c.at = now;
    m_cacheOrder.emplace_back(now, key);

    // The server names itself as requester 0 when it asks an owner, so a resent packet with target
    // 0 is the reply to that. With nobody waiting it is cached but sent to no one.
    if (info.resent && target == 0) {
        // The owner's answer to the server's own request: to whoever asked
        // for this packet or for its whole frame.
        for (uint32_t piece : {info.piece, kWholeFrame}) {
            auto p = m_pending.find({info.source, info.streamIndex, info.kind, info.sequence, piece});
            if (p == m_pending.end()) continue;
            for (uint32_t requester : p->second.requesters) {
                MediaPacketInfo out = info;
                out.receiver = requester;
                std::vector<uint8_t> bytes = copy;
                WriteU32(bytes.data() + at.target, requester);
                note(MediaEvent::Kind::Resent, out, "owner");
                // The last argument marks this as a resend, which skips the drop filter and the
                // Relayed event.
                deliver(server, out, std::move(bytes), false);
            }
            // A single piece is settled once delivered. A whole-frame request stays, because
            // further pieces of the frame are still to come, and ages out in prune.
            if (piece != kWholeFrame) m_pending.erase(p);
        }
        return;
    }
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (r != room || u == info.source) continue;
        // Targets 0 and 0xFFFFFFFF mean everyone in the room; any other value lets only that user
        // through.
        if (target != kEveryone && target != 0 && target != u) continue;
        MediaPacketInfo out = info;
        out.receiver = u;
        deliver(server, out, copy, true);
    }
}

void MediaStage::onResendRequest(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length)
{
    // Room 5, owner 9, requester 13, flags 17, sequence 21, piece 25.
    if (length < 26) return;
    uint32_t requester = 0, room = 0;
    if (!senderOf(linkId, &requester, &room)) return;
    MediaPacketInfo info;
    info.source = ReadU32(pack + 9);
    info.receiver = requester;
    const uint32_t flags = ReadU32(pack + 17);
    info.kind = KindOf(flags);
    info.sequence = ReadU32(pack + 21);
    info.piece = pack[25] == 255 ? kWholeFrame : pack[25];
    if (info.kind == 0) return;
    if (info.kind == kAudio) info.piece = 0;  // an audio frame is one packet
    note(MediaEvent::Kind::Requested, info);

    // From the cache: the piece, or every piece of the frame when it is whole.
    std::vector<PacketKey> found;
    // Lookups use stream index 0, so packets of other streams are not found here.
    if (info.piece != kWholeFrame) {
        const PacketKey key{info.source, 0, info.kind, info.sequence, info.piece};
        if (m_cache.count(key)) found.push_back(key);
    } else {
        // Starts at piece 0 and walks while the key is still of the same frame. With pieces 0, 1
        // and 2 of 3 cached, found equals count and all are sent; with piece 1 absent, 2 is not 3
        // and the owner is asked for the whole frame.
        auto it = m_cache.lower_bound({info.source, 0, info.kind, info.sequence, 0});
        uint32_t count = 0;
        for (; it != m_cache.end(); ++it) {
            const auto& [o, s, k, q, p] = it->first;
            if (o != info.source || s != 0 || k != info.kind || q != info.sequence) break;
            count = it->second.pieceCount;
            found.push_back(it->first);
        }
        // A count of 0 means that nothing of the frame was cached.
        if (count == 0 || found.size() != count) found.clear();
    }
    if (!found.empty()) {
        for (const PacketKey& key : found) {
            const Cached& c = m_cache[key];
            // The flags and target change in a copy, so the cached bytes still serve the next
            // requester with their original values.
            std::vector<uint8_t> bytes = c.bytes;
            WriteU32(bytes.data() + kStreamPack.flags, ReadU32(bytes.data() + kStreamPack.flags) | kResent);
            WriteU32(bytes.data() + kStreamPack.target, requester);
            MediaPacketInfo out = info;
            out.piece = std::get<4>(key);
            out.pieceCount = c.pieceCount;
            out.resent = true;
            note(MediaEvent::Kind::Resent, out, "cache");
            // The drop filter is skipped, but random loss, reordering and delay apply to resends
            // too.
            deliver(server, out, std::move(bytes), false);
        }
        return;
    }

    // Not held: the owner is asked, the server being the requester.
    const uint8_t pieceByte = info.piece == kWholeFrame ? 255 : static_cast<uint8_t>(info.piece);
    // The owner is asked only while in the requester's room. Otherwise, or when no link to the
    // owner is found, the requester gets a loss result straight away.
    bool ownerHere = false;
    for (const auto& [id, u, r] : m_relay->bindings())
        if (u == info.source && r == room) ownerHere = true;
    const int ownerLink = ownerHere ? linkOfMember(info.source) : 0;
    CProtocolBase* owner = ownerLink ? server.linkLocked(ownerLink) : nullptr;
    uint8_t* out = nullptr;
    uint32_t n = 0;
    // Requester 0 stands for the server. The owner's reply then carries 0 as well, which is how
    // onMedia and onLossAck tell it from other traffic.
    if (owner != nullptr &&
        CProtocolBase::BuildResendRequest(room, info.source, 0, flags, info.sequence, pieceByte, &out, &n)) {
        const std::vector<uint8_t> ask = Own(out, n);
        Pending& p = m_pending[{info.source, 0, info.kind, info.sequence, info.piece}];
        // A user who repeats a request is listed once and so gets one copy, though the owner is
        // asked again and the waiting time starts anew.
        if (std::find(p.requesters.begin(), p.requesters.end(), requester) == p.requesters.end())
            p.requesters.push_back(requester);
        p.at = Clock::now();
        owner->SendBuf(ask.data(), static_cast<uint32_t>(ask.size()), 0, 0);
        note(MediaEvent::Kind::AskedOwner, info);
        return;
    }
    if (CProtocolBase::BuildPackLossAck(kPacketGone, room, info.source, requester, flags, info.sequence, pieceByte,
                                        &out, &n)) {
        const std::vector<uint8_t> ack = Own(out, n);
        // Sent directly, so a loss result is not itself subject to loss or delay.
        sendNow(server, linkOfMember(requester), ack);
        note(MediaEvent::Kind::LossAck, info);
    }
}

void MediaStage::onLossAck(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length)
{
    // Result 5, room 9, owner 13, requester 17, flags 21, sequence 25, piece 29.
    if (length < 30 || ReadU32(pack + 17) != 0) return;
    uint32_t owner = 0, room = 0;
    if (!senderOf(linkId, &owner, &room)) return;
    MediaPacketInfo info;
    info.source = owner;
    info.kind = KindOf(ReadU32(pack + 21));
    info.sequence = ReadU32(pack + 25);
    // Piece and audio are mapped as in onResendRequest, since the key must match the one stored
    // there.
    info.piece = pack[29] == 255 ? kWholeFrame : pack[29];
    if (info.kind == kAudio) info.piece = 0;
    auto p = m_pending.find({owner, 0, info.kind, info.sequence, info.piece});
    // Nobody is waiting when the request has aged out or was already settled.
    if (p == m_pending.end()) return;
    for (uint32_t requester : p->second.requesters) {
        // The owner's result is passed on with its code unchanged; each requester gets a copy
        // carrying their own number.
        std::vector<uint8_t> copy(pack, pack + length);
        WriteU32(copy.data() + 13, owner);
        WriteU32(copy.data() + 17, requester);
        sendNow(server, linkOfMember(requester), copy);
        info.receiver = requester;
        note(MediaEvent::Kind::LossAck, info);
    }
    m_pending.erase(p);
}

void MediaStage::onBatch(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length)
{
    // Count 5, the item sizes from 7, then the items (user, kind, flags,
    // length, data). The media items are kept per link: a client publishes
    // its media information at login, before it is in a room.
    if (length < 7 || m_udpUser.count(linkId)) return;
    const uint32_t count = ReadU16(pack + 5);
    if (7 + 2 * count > length) return;
    uint32_t off = 7 + 2 * count;
    std::vector<USER_EXTRA_INFO_ITEM> items;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t size = ReadU16(pack + 7 + 2 * i);
        // A broken size drops the whole packet. Nothing has been stored by then, because m_items
        // changes only after this loop.
        if (size < USER_EXTRA_INFO_HEAD_LEN || off + size > length) return;
        const uint8_t* item = pack + off;
        // Moved on before the tests below, so an item that is skipped does not misplace the next
        // one.
        off += size;
        const uint8_t kind = item[4];
        const uint32_t dataLen = ReadU16(item + 6);
        if (std::find(std::begin(kMediaItems), std::end(kMediaItems), kind) == std::end(kMediaItems) ||
            dataLen + USER_EXTRA_INFO_HEAD_LEN != size || dataLen > USER_EXTRA_INFO_MAX_DATA)
            continue;
        USER_EXTRA_INFO_ITEM f{};
        f.byKind = kind;
        f.byFlags = item[5];
        f.wDataLen = static_cast<uint16_t>(dataLen);
        std::memcpy(f.data, item + 8, dataLen);
        items.push_back(f);
    }
    for (const USER_EXTRA_INFO_ITEM& f : items) {
        // A deletion removes the stored item but still goes to the room below, so the other
        // members learn of it.
        if (f.byFlags & kItemDelete) m_items.erase({linkId, f.byKind});
        else m_items[{linkId, f.byKind}] = f;
    }
    uint32_t user = 0, room = 0;
    if (items.empty() || !senderOf(linkId, &user, &room)) return;
    // The user comes from the binding, not from the packet. Outside a room the method has returned
    // by now, and the items wait in m_items for onEntered.
    for (USER_EXTRA_INFO_ITEM& f : items) f.dwUserId = user;
    std::vector<const USER_EXTRA_INFO_ITEM*> list;
    for (const USER_EXTRA_INFO_ITEM& f : items) list.push_back(&f);
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (r != room || u == user) continue;
        if (CProtocolBase* to = server.linkLocked(id)) to->SendBatchItems(list.data(), list.size());
    }
}

// Sends what one link has published, stamped with the given user. A missing receiver or a link
// without items sends nothing.
void MediaStage::sendItems(CProtocolBase* to, int ofLink, uint32_t user)
{
    if (to == nullptr) return;
    std::vector<USER_EXTRA_INFO_ITEM> items;
    for (const auto& [key, item] : m_items)
        if (key.first == ofLink) items.push_back(item);
    if (items.empty()) return;
    // Pointers are taken once items is complete; growing the vector afterwards would leave them
    // dangling.
    std::vector<const USER_EXTRA_INFO_ITEM*> list;
    for (USER_EXTRA_INFO_ITEM& f : items) {
        f.dwUserId = user;
        list.push_back(&f);
    }
    to->SendBatchItems(list.data(), list.size());
}

void MediaStage::onEntered(VideoServer& server, int linkId)
{
    // The room stage ran first: a member now when the entry succeeded. The
    // newcomer's media items go to the others, theirs to the newcomer.
    uint32_t user = 0, room = 0;
    // Bindings name main links, so an entry packet on a UDP link is ignored, as is one from a link
    // that did not become a member.
    if (m_udpUser.count(linkId) || !senderOf(linkId, &user, &room)) return;
    for (const auto& [id, u, r] : m_relay->bindings()) {
        if (r != room || u == user) continue;
        sendItems(server.linkLocked(linkId), id, u);
        sendItems(server.linkLocked(id), linkId, user);
    }
}

// ---------------------------------------------------------------------------
// Impairments and delivery
// ---------------------------------------------------------------------------

MediaStage::Direction& MediaStage::direction(uint32_t from, uint32_t to)
{
    // A direction is made on first use and then kept, so its random sequence and its held packets
    // carry on from packet to packet.
    auto it = m_directions.find({from, to});
    if (it != m_directions.end()) return it->second;
    MediaImpairment imp;
    // The closest match wins: this pair, then anything from the sender, anything to the receiver,
    // and last the setting for all. Without a match the default MediaImpairment applies.
    for (const auto& key : {std::make_pair(from, to), std::make_pair(from, 0u), std::make_pair(0u, to),
                            std::make_pair(0u, 0u)}) {
        auto found = m_impairments.find(key);
        if (found != m_impairments.end()) {
            imp = found->second;
            break;
        }
    }
    Direction d;
    d.impairment = imp;
    // Each direction draws from its own sequence of the seed.
    std::seed_seq seq{imp.seed, from, to};
    // The same seed and users give the same draws, so a lossy run can be repeated for the same
    // series of packets.
    d.rng.seed(seq);
    return m_directions.emplace(std::make_pair(from, to), std::move(d)).first->second;
}

// Decides whether one receiver gets one packet. firstWay is true for the first relay and false for
// resends, which the caller notes itself. A receiver without a link is passed over with no event.
void MediaStage::deliver(VideoServer& server, const MediaPacketInfo& info, std::vector<uint8_t> bytes,
                         bool firstWay)
{
    const int linkId = linkOfMember(info.receiver);
    if (linkId == 0) return;
    // Tested before the random loss, so a packet dropped by choice uses up no random number.
    // Packets already marked as resent are not offered to the filter.
    if (firstWay && !info.resent && m_drop && m_drop(info)) {
        note(MediaEvent::Kind::Dropped, info, "chosen");
        return;
    }
    Direction& d = direction(info.source, info.receiver);
    // The draw lies in 0 up to but not including 1, so a loss of 1 drops everything and 0.25 about
    // a quarter. With a loss of 0 no number is drawn.
    if (d.impairment.loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(d.rng) < d.impairment.loss) {
        note(MediaEvent::Kind::Dropped, info, "loss");
        return;
    }
    // Noted before the packet is scheduled, so the event can come well ahead of the sending.
    if (firstWay) note(MediaEvent::Kind::Relayed, info);
    schedule(server, d, linkId, std::move(bytes));
}

void MediaStage::schedule(VideoServer& server, Direction& d, int linkId, std::vector<uint8_t> bytes)
{
    if (d.impairment.reorderWindow == 0) {
        delayOrSend(server, d, linkId, std::move(bytes));
        return;
    }
    d.window.push_back({Clock::now(), linkId, std::move(bytes)});
    // The thread is needed even without a delay, because it releases packets when no further
    // traffic pushes them out of the window.
    startDeliveryLocked();
    // With a window of 3 the first three packets are held. The fourth makes four, and one of them,
    // picked at random, leaves.
    if (d.window.size() <= d.impairment.reorderWindow) return;
    const size_t pick = std::uniform_int_distribution<size_t>(0, d.window.size() - 1)(d.rng);
    Held h = std::move(d.window[pick]);
    d.window.erase(d.window.begin() + static_cast<std::ptrdiff_t>(pick));
    delayOrSend(server, d, h.linkId, std::move(h.bytes));
}

void MediaStage::delayOrSend(VideoServer& server, Direction& d, int linkId, std::vector<uint8_t> bytes)
{
    auto delay = d.impairment.delay;
    // The jitter adds 0 up to its full value, both ends included: delay 20 and jitter 10 give 20
    // to 30 ms.
    if (d.impairment.jitter.count() > 0)
        delay += std::chrono::milliseconds(
            std::uniform_int_distribution<int64_t>(0, d.impairment.jitter.count())(d.rng));
    if (delay.count() <= 0) {
        sendNow(server, linkId, bytes);
        return;
    }
    pushDelayed(Clock::now() + delay, linkId, std::move(bytes));
}

// Works out the delay as delayOrSend does but always uses the heap. Its caller is the delivery
// loop, which sends through withLink after giving up m_mutex.
void MediaStage::queueDelayed(Direction& d, int linkId, std::vector<uint8_t> bytes, Clock::time_point now)
{
    auto delay = d.impairment.delay;
    if (d.impairment.jitter.count() > 0)
        delay += std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, d.impairment.jitter.count())(d.rng));
    pushDelayed(now + delay, linkId, std::move(bytes));
}

void MediaStage::pushDelayed(Clock::time_point due, int linkId, std::vector<uint8_t> bytes)
{
    // The running number records the order of queuing, so packets due at the same moment can be
    // told apart.
    m_delayed.push_back({due, m_order++, linkId, std::move(bytes)});
    // std::greater turns the heap around so that the smallest entry is in front; the loop takes
    // that one as the next due.
    std::push_heap(m_delayed.begin(), m_delayed.end(), std::greater<Delayed>());
    startDeliveryLocked();
    m_changed.notify_all();
}

void MediaStage::sendNow(VideoServer& server, int linkId, const std::vector<uint8_t>& bytes)
{
    if (linkId == 0) return;
    // A link that has closed in the meantime gives null, and the packet is dropped.
    if (CProtocolBase* to = server.linkLocked(linkId)) to->SendBuf(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0);
}

// Empties every window into the heap, due at once, in the order the packets were held. Any
// configured delay is skipped.
void MediaStage::flushLocked()
{
    const Clock::time_point now = Clock::now();
    for (auto& [key, d] : m_directions) {
        for (Held& h : d.window) pushDelayed(now, h.linkId, std::move(h.bytes));
        d.window.clear();
    }
}

void MediaStage::startDeliveryLocked()
{
    // Started on first need and only once. After stop() no new thread starts, so packets queued
    // later are not sent.
    if (m_thread.joinable() || m_stop) return;
    m_thread = std::thread([this] { deliveryLoop(); });
}

void MediaStage::deliveryLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        std::vector<std::pair<int, std::vector<uint8_t>>> due;
        // Windows held too long leave in order.
        for (auto& [key, d] : m_directions) {
            // Packets are appended in time order and removal from the middle keeps that order, so
            // the front is the oldest and the loop can end at the first one still young enough.
            while (!d.window.empty() && now - d.window.front().at >= m_options.reorderHold) {
                Held h = std::move(d.window.front());
                d.window.pop_front();
                queueDelayed(d, h.linkId, std::move(h.bytes), now);
            }
        }
        while (!m_delayed.empty() && m_delayed.front().due <= now) {
            // pop_heap moves the front entry to the back, from where it is taken and removed.
            std::pop_heap(m_delayed.begin(), m_delayed.end(), std::greater<Delayed>());
            due.emplace_back(m_delayed.back().linkId, std::move(m_delayed.back().bytes));
            m_delayed.pop_back();
        }
        VideoServer* server = m_server;
        if (!due.empty() && server != nullptr) {
            // The server calls onPacket, which takes m_mutex, while withLink enters the server
            // from this side. Sending with the mutex held could take the two locks in opposite
            // orders, and would also block the other methods meanwhile.
            lock.unlock();
            for (const auto& item : due) {
                const auto& bytes = item.second;
                server->withLink(item.first, [&bytes](CProtocolBase& to) {
                    to.SendBuf(bytes.data(), static_cast<uint32_t>(bytes.size()), 0, 0);
                });
            }
            lock.lock();
            // The time and the stop flag are read again, since both may have changed during the
            // sends.
            continue;
        }
        auto wait = std::chrono::milliseconds(5);
        // The next due time shortens the wait: 12 ms ahead still waits 5, 3.7 ms ahead waits 3.
        // The upper limit matters for the windows, whose hold times are not part of this sum.
        if (!m_delayed.empty()) {
            const auto untilDue = std::chrono::duration_cast<std::chrono::milliseconds>(m_delayed.front().due - now);
            wait = std::clamp(untilDue, std::chrono::milliseconds(0), std::chrono::milliseconds(5));
        }
        m_changed.wait_for(lock, wait);
    }
}

void MediaStage::prune(Clock::time_point now)
{
    const Clock::time_point old = now - m_options.cacheTime;
    while (!m_cacheOrder.empty() && m_cacheOrder.front().first < old) {
        auto it = m_cache.find(m_cacheOrder.front().second);
        // A packet cached twice has two order records. When the first expires, the entry's time is
        // later than that record, so the entry stays until the second one expires.
        if (it != m_cache.end() && it->second.at <= m_cacheOrder.front().first) m_cache.erase(it);
        m_cacheOrder.pop_front();
    }
    // Requests the owner never settled go after the same time, counted from the last time the
    // owner was asked.
    for (auto it = m_pending.begin(); it != m_pending.end();)
        it = it->second.at < old ? m_pending.erase(it) : std::next(it);
}

}  // namespace videoserver
