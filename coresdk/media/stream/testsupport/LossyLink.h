// Test and benchmark support: a sending and a receiving stream buffer manager
// joined by a simulated link on the virtual tick. Every message (media
// packets, resends, resend requests, acknowledgements) takes RTT/2 and may
// be lost at random (seeded per direction) or by a scripted rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "coresdk/media/stream/StreamBufferMgr.h"
#include "coresdk/media/stream/testsupport/StreamTestSupport.h"

namespace streamtest {

// Carries a sender's frames to a receiver as timed deliveries in one queue, and turns the
// receiver's loss reports into requests that travel back. SendFrame only queues or drops the first
// copies; nothing reaches the receiver until Advance moves the tick. A delivery may post the next
// step, so a request and its reply each add half a round trip. Each message passes Drop before
// Post, which is where the loss is decided. Maps keyed by (kind, seq, index) tie a dropped packet
// to its first request and its later arrival, and the recovery figures come from them.
class LossyLink {
public:
    static constexpr uint32_t kSender = 11;
    static constexpr uint32_t kReceiver = 22;
    enum Dir { TO_RECEIVER = 0, TO_SENDER = 1 };
    enum Kind { MEDIA, RESENT_MEDIA, REQUEST, RESEND_ACK, LOSS_ACK };

    struct Config {
        double loss = 0;       // per message, each direction
        uint32_t rtt = 30;     // ms
        uint32_t seed = 1;
        bool recovery = true;  // the receiver's loss reports are sent
    };
    // Scripted loss: true drops the message (consulted before the random loss).
    std::function<bool(Dir, Kind, uint32_t kind, uint32_t seq, uint32_t index)> dropRule;

    explicit LossyLink(Config config) : m_cfg(config)
    {
        // Each direction has its own generator, and neighbouring seeds do not overlap: seed 1
        // gives 3 and 4, seed 2 gives 5 and 6.
        m_rng[0].seed(config.seed * 2 + 1);
        m_rng[1].seed(config.seed * 2 + 2);
        // The managers keep a raw pointer to this link as callback context. The link cannot be
        // copied, because VirtualTick deletes its copy operations.
        sender.SetPacketSendCallback(&OnSenderSend, this);
        receiver.SetLossReportCallback(&OnReceiverLoss, this);
        receiver.SetPlayCallback(&OnReceiverPlay, this);
        sender.Start(STREAMBUF_MODE_MANUAL, kSender, nullptr);
        receiver.Start(STREAMBUF_MODE_MANUAL | STREAMBUF_MODE_AUDIO_PLAY | STREAMBUF_MODE_VIDEO_PLAY, kReceiver,
                       nullptr);
    }
    ~LossyLink()
    {
        // Stop both managers here, while all members still exist. The queue and maps are declared
        // after the managers, so they are destroyed first, and the callbacks use them.
        receiver.Stop();
        sender.Stop();
    }

    uint32_t Now() const { return tick.Now(); }

    // One frame of the sender: its pieces are kept in the sender's own buffer
    // and sent to the receiver.
    void SendFrame(uint32_t kind, uint32_t seq, uint32_t ts, bool key, uint32_t packets, uint32_t packetBytes)
    {
        const uint32_t flags = kind | (key ? STREAM_FLAG_KEYFRAME : 0);
        for (uint32_t i = 0; i < packets; ++i) {
            std::vector<uint8_t> data = Payload(seq, i, packetBytes);
            // The piece is stored under the sender's own id even if the link then drops it.
            sender.OnRecvStreamPack(kSender, flags, ts, seq, packets, i, data.data(),
                                    static_cast<uint32_t>(data.size()));
            SendMedia(MEDIA, flags, ts, seq, packets, i, data);
        }
        m_sent[{kind, seq}] = {packets, tick.Now()};
    }

    // Runs the link, both managers' loss passes (every 5 ms) and the
    // receiver's play-out for ms milliseconds.
    void Advance(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; ++i) {
            tick.Advance(1);
            const uint32_t now = tick.Now();
            while (!m_queue.empty() && SeqDistance(m_queue.top().due, now) <= 0) {
                // Copy and pop before delivering: deliver may call Post, and a push could
                // invalidate a reference to the top element.
                Message m = m_queue.top();
                m_queue.pop();
                m.deliver();
            }
            // Runs after this tick's deliveries, so a packet due now is handed over before the
            // receiver looks for losses. From the starting tick 100000 the first pass is at
            // 100005.
            if (now % 5 == 0) {
                sender.RunLossPass();
                receiver.RunLossPass();
                while (receiver.PlayOne(STREAM_KIND_AUDIO)) {
                }
                while (receiver.PlayOne(STREAM_KIND_VIDEO)) {
                }
            }
        }
    }

    // Figures.
    struct Played {
        uint8_t play;
        uint32_t tick;
    };
    std::map<uint32_t, Played> audioPlayed, videoPlayed;  // by time stamp / sequence
    std::vector<uint32_t> recoveryMs;       // would-have-arrived -> resent copy stored
    std::vector<uint32_t> requestToStoreMs; // first request for it -> resent copy stored
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> stored;     // (kind, seq, index) held by the receiver
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> firstLost;  // first copies the link dropped
    uint64_t messages = 0, dropped = 0;

    bool Complete(uint32_t kind, uint32_t seq) const
    {
        auto it = m_sent.find({kind, seq});
        // A frame that was never sent is not complete, while one sent with 0 packets would be.
        if (it == m_sent.end()) return false;
        for (uint32_t i = 0; i < it->second.first; ++i)
            if (!stored.count({kind, seq, i})) return false;
        return true;
    }
    uint32_t SentAt(uint32_t kind, uint32_t seq) const
    {
        auto it = m_sent.find({kind, seq});
        // 0 means the frame was never sent.
        return it == m_sent.end() ? 0 : it->second.second;
    }

    // Declared before the managers so that the tick override is in place when they are constructed
    // and is removed only after they are destroyed.
    VirtualTick tick;
    CStreamBufferMgr sender;
    CStreamBufferMgr receiver;

private:
    struct Message {
        uint32_t due;
        uint64_t order;
        std::function<void()> deliver;
        bool operator<(const Message& o) const
        {
            // priority_queue puts its largest element on top, so the comparison is reversed: the
            // later due tick is the smaller. Equal ticks fall back to the order number, which
            // delivers messages in the order they were posted.
            const int32_t d = SeqDistance(due, o.due);
            return d != 0 ? d > 0 : order > o.order;
        }
    };

    bool Drop(Dir dir, Kind kind, uint32_t streamKind, uint32_t seq, uint32_t index)
    {
        ++messages;
        bool drop;
        // A message dropped by the rule draws no random number, so adding a rule shifts the random
        // losses that follow in that direction.
        if (dropRule && dropRule(dir, kind, streamKind, seq, index)) drop = true;
        else drop = std::uniform_real_distribution<double>(0, 1)(m_rng[dir]) < m_cfg.loss;
        dropped += drop;
        return drop;
    }
    void Post(std::function<void()> fn)
    {
        // Integer division: an rtt of 31 gives 15 ms each way. With rtt 0 or 1 the message is due
        // at once, and one posted during a delivery goes out in the same pass of Advance.
        m_queue.push({tick.Now() + m_cfg.rtt / 2, m_order++, std::move(fn)});
    }

    void SendMedia(Kind kind, uint32_t flags, uint32_t ts, uint32_t seq, uint32_t count, uint32_t index,
                   const std::vector<uint8_t>& data)
    {
        const uint32_t k = StreamKind(flags);
        const auto key = std::make_tuple(k, seq, index);
        if (Drop(TO_RECEIVER, kind, k, seq, index)) {
            if (kind == MEDIA) firstLost.insert(key);
            // Keeps the earliest drop: if a resend is lost too, the recovery time still counts
            // from the first loss.
            if (!m_dropTick.count(key)) m_dropTick[key] = tick.Now();
            return;
        }
        std::vector<uint8_t> pack = Build3_80(kSender, flags, ts, seq, static_cast<uint8_t>(count),
                                              static_cast<uint8_t>(index), data);
        // The packet is captured by value because the delivery runs later, when the local vector
        // is gone.
        Post([this, pack, flags, seq, index, k, key] {
            const int r = receiver.OnReceiveMediaPacket(pack.data(), static_cast<uint32_t>(pack.size()), kSender);
            if (r == 0) {
                stored.insert(key);
                auto it = m_dropTick.find(key);
                if (it != m_dropTick.end()) {
                    // Half a round trip is taken off because the lost copy would have needed it
                    // anyway. With rtt 30, a drop at 100000 and a resend stored at 100060 give 60
                    // - 15 = 45 ms.
                    recoveryMs.push_back(tick.Now() - it->second - m_cfg.rtt / 2);
                    m_dropTick.erase(it);
                    auto rq = m_firstRequest.find(key);
                    // The receiver may have asked for the whole frame rather than this piece, so
                    // that request is the fallback.
                    if (rq == m_firstRequest.end()) rq = m_firstRequest.find({k, seq, STREAMBUF_WHOLE_FRAME});
                    if (rq != m_firstRequest.end()) requestToStoreMs.push_back(tick.Now() - rq->second);
                }
            }
            // Acknowledged whatever the receiver returned, so a resend it did not accept is
            // answered too.
            if (flags & STREAM_FLAG_RESEND) {
                if (Drop(TO_SENDER, RESEND_ACK, k, seq, index)) return;
                Post([this, flags, seq, index] { sender.OnRecvResendAck(kSender, kReceiver, flags, seq, index); });
            }
        });
    }

    static void OnSenderSend(const GUID&, uint32_t, uint32_t, uint32_t, uint32_t flags, uint32_t ts, uint32_t seq,
                             uint32_t index, uint32_t count, const uint8_t* data, uint32_t len, void* ctx)
    {
        auto* self = static_cast<LossyLink*>(ctx);
        // The callback passes index before count, but SendMedia takes count before index.
        self->SendMedia(RESENT_MEDIA, flags, ts, seq, count, index, std::vector<uint8_t>(data, data + len));
    }
    static void OnReceiverLoss(const GUID&, uint32_t, uint32_t, uint32_t kind, uint32_t seq, uint32_t index,
                               void* ctx)
    {
        auto* self = static_cast<LossyLink*>(ctx);
        if (!self->m_cfg.recovery) return;
        // emplace keeps the first request's tick, and it is noted before Drop, so a lost request
        // still starts the clock.
        self->m_firstRequest.emplace(std::make_tuple(kind, seq, index), self->tick.Now());
        if (self->Drop(TO_SENDER, REQUEST, kind, seq, index)) return;
        self->Post([self, kind, seq, index] {
            const int r = self->sender.OnRecvResendRequest(kSender, kReceiver, kind, seq, index);
            // Only a nonzero result travels back, as the code given to OnRecvPackLossAck; for 0 no
            // LOSS_ACK is sent.
            if (r == 0) return;
            if (self->Drop(TO_RECEIVER, LOSS_ACK, kind, seq, index)) return;
            self->Post([self, r, kind, seq, index] {
                self->receiver.OnRecvPackLossAck(kSender, static_cast<uint32_t>(r), kind, seq, index);
            });
        });
    }
    static void OnReceiverPlay(uint32_t, uint32_t, uint32_t flags, const uint8_t* data, uint32_t len, uint8_t play,
                               uint32_t ts, void* ctx)
    {
        auto* self = static_cast<LossyLink*>(ctx);
        (void)data;
        (void)len;
        // Both maps use the callback's ts argument as key, and emplace keeps the first play-out
        // for a key.
        if (StreamKind(flags) == STREAM_KIND_AUDIO) self->audioPlayed.emplace(ts, Played{play, self->tick.Now()});
        else self->videoPlayed.emplace(ts, Played{play, self->tick.Now()});
    }

    Config m_cfg;
    std::mt19937 m_rng[2];
    std::priority_queue<Message> m_queue;
    uint64_t m_order = 0;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> m_dropTick;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> m_firstRequest;
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> m_sent;  // -> (packets, send tick)
};

}  // namespace streamtest
