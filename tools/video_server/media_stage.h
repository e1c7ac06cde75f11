// Server stage S4: media relay. Media packets (3/80, and the extended 3/84)
// from a member go to the other members of its room (or to the one member
// they name), the source stamped with the sender's user id whatever the
// packet claims. What the receivers need travels with them: the media items
// of a batch (1/20: stream formats, client version, media information),
// stream resets (3/98) and the stream-format and reset kinds of 3/99 reach the
// room, and a member entering later gets the items already published.
//
// The server keeps the last 2 s of every sender's packets, per stream and
// packet. A resend request (3/81) is answered from that cache; when the
// packet is not there the server asks its owner itself (requester 0) and
// relays the resent packet to whoever asked; when the owner is not in the
// room the requester gets a packet-loss acknowledgement (3/83). Resend
// acknowledgements (3/82) are counted.
//
// Per direction (sender to receiver) the stage can lose packets at random
// from a seed, reorder them in a window, delay them with jitter, and drop
// chosen packets. Every relayed, dropped and resent packet is an event in the
// stage's trace.
//
// A media packet may come on the member's TCP link or on a UDP link; a UDP
// link belongs to the user its UDP check (4/1) names. Packets to a member go
// to its UDP link when it has one, else to its TCP link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tools/video_server/relay_stage.h"
#include "tools/video_server/video_server.h"

namespace videoserver {

// What the stage does to the packets of one direction.
struct MediaImpairment {
    double loss = 0.0;            // share of packets lost at random, 0 to 1
    uint32_t reorderWindow = 0;   // packets held back; a random one of them leaves when it is full
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};  // extra delay, uniform in [0, jitter]
    uint32_t seed = 1;
};

// One media packet as the stage sees it.
struct MediaPacketInfo {
    uint32_t source = 0;     // the stamped sender
    uint32_t receiver = 0;   // the member it goes to
    uint32_t streamIndex = 0;
    uint32_t kind = 0;       // 2 video, 4 audio
    uint32_t sequence = 0;
    uint32_t piece = 0;
    uint32_t pieceCount = 1;
    bool resent = false;     // the packet carries the resend flag
};

struct MediaEvent {
    enum class Kind {
        Relayed,     // a packet went to a member
        Dropped,     // a packet was lost on purpose (loss or a chosen drop)
        Requested,   // a resend request came in
        Resent,      // a packet went out again to a requester (from the cache or the owner)
        AskedOwner,  // the server asked the owner for a packet it did not hold
        LossAck,     // a packet-loss acknowledgement went to a requester
        ResendAck,   // a resend acknowledgement came in
    };
    Kind kind = Kind::Relayed;
    MediaPacketInfo packet;
    std::string why;  // Dropped: "loss" or "chosen"; Resent: "cache" or "owner"
    std::chrono::steady_clock::time_point at;

    // "relay 1001->1002 video s0 seq=5 piece=1/3", "drop(chosen) ...",
    // "resend(cache) ...", "request 1002 asks 1001 video seq=5 piece=255".
    std::string text() const;
};

struct MediaOptions {
    // How long a sender's packets stay in the resend cache.
    std::chrono::milliseconds cacheTime{2000};
    // Longest a packet stays held in a reorder window.
    std::chrono::milliseconds reorderHold{100};
};

class MediaStage : public Stage {
public:
    explicit MediaStage(std::shared_ptr<RelayStage> relay, MediaOptions options = {});
    ~MediaStage() override;

    // Ends the delivery thread; call before the server goes.
    void stop();

    // The impairment of packets from fromUser to toUser (0: any user); the
    // most specific one set applies.
    void setImpairment(uint32_t fromUser, uint32_t toUser, const MediaImpairment& impairment);
    // Packets for which drop returns true are lost on their first way
    // through (resent packets never are).
    void setDropFilter(std::function<bool(const MediaPacketInfo&)> drop);

    std::vector<MediaEvent> events();
    std::vector<std::string> eventText();
    size_t countEvents(MediaEvent::Kind kind);
    bool waitForEvents(const std::function<bool(const std::vector<MediaEvent>&)>& pred,
                       std::chrono::milliseconds timeout);
    // Resend acknowledgements (3/82) received from the user (0: from anyone).
    int resendAcks(uint32_t fromUser = 0);
    // Packets in the resend cache now.
    size_t cachedPackets();
    // The data of the media item of that kind the member last published
    // (empty for none): a stream format, the media information.
    std::vector<uint8_t> publishedItem(uint32_t user, uint8_t kind);

    void onPacket(VideoServer& server, int linkId, CProtocolBase& link, const uint8_t* pack, uint32_t length,
                  int depth) override;
    void onLinkClosed(VideoServer& server, int linkId) override;

private:
    using Clock = std::chrono::steady_clock;
    // (owner, stream, kind, sequence, piece)
    using PacketKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
    struct Cached {
        std::vector<uint8_t> bytes;  // as relayed: source stamped
        uint32_t pieceCount = 1;
        Clock::time_point at;
    };
    struct Pending {
        std::vector<uint32_t> requesters;
        Clock::time_point at;
    };
    struct Held {
        Clock::time_point at;
        int linkId;
        std::vector<uint8_t> bytes;
    };
    struct Direction {
        MediaImpairment impairment;
        std::mt19937 rng;
        std::deque<Held> window;  // held for reordering
    };
    struct Delayed {
        Clock::time_point due;
        uint64_t order;
        int linkId;
        std::vector<uint8_t> bytes;
        bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : order > o.order; }
    };

    // All below run with m_mutex held (and the server's link lock).
    void onMedia(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length, bool extended);
    void onResendRequest(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length);
    void onLossAck(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length);
    void onBatch(VideoServer& server, int linkId, const uint8_t* pack, uint32_t length);
    void onEntered(VideoServer& server, int linkId);
    // The items the link published, as the user's.
    void sendItems(CProtocolBase* to, int ofLink, uint32_t user);
    void toRoom(VideoServer& server, int linkId, const std::vector<uint8_t>& pack);
    // The sender of a packet that came on the link, and its room.
    bool senderOf(int linkId, uint32_t* user, uint32_t* room);
    // The link packets to the member go to; 0 for none.
    int linkOfMember(uint32_t user);
    // Through the direction's impairment to the member.
    // firstWay: the packet's relay (a chosen drop may take it; noted as
    // relayed), else a resend the caller noted.
    void deliver(VideoServer& server, const MediaPacketInfo& info, std::vector<uint8_t> bytes, bool firstWay);
    void sendNow(VideoServer& server, int linkId, const std::vector<uint8_t>& bytes);
    Direction& direction(uint32_t from, uint32_t to);
    void schedule(VideoServer& server, Direction& d, int linkId, std::vector<uint8_t> bytes);
    void delayOrSend(VideoServer& server, Direction& d, int linkId, std::vector<uint8_t> bytes);
    void queueDelayed(Direction& d, int linkId, std::vector<uint8_t> bytes, Clock::time_point now);
    void pushDelayed(Clock::time_point due, int linkId, std::vector<uint8_t> bytes);
    void note(MediaEvent::Kind kind, const MediaPacketInfo& info, std::string why = {});
    void prune(Clock::time_point now);
    void deliveryLoop();
    void startDeliveryLocked();
    // Held and delayed packets all leave now (the impairments changed).
    void flushLocked();

    std::shared_ptr<RelayStage> m_relay;
    MediaOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // events or delayed packets
    std::map<int, uint32_t> m_udpUser;  // UDP link -> user
    std::map<PacketKey, Cached> m_cache;
    std::deque<std::pair<Clock::time_point, PacketKey>> m_cacheOrder;
    std::map<PacketKey, Pending> m_pending;
    // The media items a link published, by kind, for members entering later.
    std::map<std::pair<int, uint8_t>, USER_EXTRA_INFO_ITEM> m_items;
    std::map<std::pair<uint32_t, uint32_t>, MediaImpairment> m_impairments;
    std::map<std::pair<uint32_t, uint32_t>, Direction> m_directions;
    std::function<bool(const MediaPacketInfo&)> m_drop;
    std::vector<MediaEvent> m_events;
    std::map<uint32_t, int> m_acks;

    std::vector<Delayed> m_delayed;  // a min-heap on due time
    uint64_t m_order = 0;
    VideoServer* m_server = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace videoserver
