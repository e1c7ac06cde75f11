// Two managers on a simulated link: lost packets and frames are found,
// asked for, resent, stored and played.
#include <gtest/gtest.h>

#include "coresdk/media/stream/testsupport/LossyLink.h"

using namespace streamtest;

namespace {

constexpr uint32_t V = STREAM_KIND_VIDEO;
constexpr uint32_t A = STREAM_KIND_AUDIO;

// Audio every 20 ms, video every 40 ms (2 packets, a 3-packet key frame every 25 frames).
void Stream(LossyLink& link, uint32_t ms, uint32_t& aSeq, uint32_t& vSeq)
{
    for (uint32_t t = 0; t < ms; t += 20) {
        link.SendFrame(A, aSeq, aSeq * 20, false, 1, 60);
        ++aSeq;
        if (t % 40 == 0) {
            const bool key = vSeq % 25 == 0;
            link.SendFrame(V, vSeq, vSeq * 40, key, key ? 3 : 2, 900);
            ++vSeq;
        }
        link.Advance(20);
    }
}

void PoorNetwork(LossyLink& link)
{
    link.receiver.AddUser(LossyLink::kSender);
    auto item = link.receiver.GetUserBuffer(LossyLink::kSender);
    std::lock_guard<std::mutex> l(item->m_Mutex);
    item->m_dwNetworkStatus.store(2);
    item->m_dwStatusTick = link.Now();
}

}  // namespace

TEST(StreamBufferLink, LostPacketsAndFramesAreRecoveredAndPlayed)
{
    struct Case {
        const char* name;
        uint32_t kind, seq, index;
        int dropMedia;    // first copies dropped
        int dropResends;  // resent copies dropped
        bool whole;
    };
    const Case cases[] = {
        {"audio packet lost once", A, 40, 0, 1, 0, false},
        {"video packet lost once", V, 20, 1, 1, 0, false},
        {"video packet lost twice", V, 21, 0, 1, 1, false},
        {"whole video frame lost", V, 22, 0, 1, 0, true},
        {"key frame packet lost", V, 25, 2, 1, 0, false},
    };
    for (const Case& c : cases) {
        LossyLink link({0.0, 30, 1, true});
        PoorNetwork(link);
        int media = c.dropMedia, resends = c.dropResends;
        link.dropRule = [&](LossyLink::Dir dir, LossyLink::Kind kind, uint32_t k, uint32_t seq, uint32_t index) {
            if (dir != LossyLink::TO_RECEIVER || k != c.kind || seq != c.seq) return false;
            if (!c.whole && index != c.index) return false;
            if (kind == LossyLink::MEDIA && (c.whole || media-- > 0)) return true;
            if (kind == LossyLink::RESENT_MEDIA && resends-- > 0) return true;
            return false;
        };
        uint32_t a = 0, v = 0;
        Stream(link, 3000, a, v);
        link.Advance(1000);
        EXPECT_TRUE(link.Complete(c.kind, c.seq)) << c.name;
        const uint32_t ts = c.seq * (c.kind == A ? 20 : 40);
        const auto& played = c.kind == A ? link.audioPlayed : link.videoPlayed;
        ASSERT_TRUE(played.count(ts)) << c.name;
        EXPECT_FALSE(link.recoveryMs.empty()) << c.name;
        // Everything else came through as well.
        for (uint32_t s = 1; s + 2 < v; ++s) EXPECT_TRUE(link.videoPlayed.count(s * 40)) << c.name << " video " << s;
    }
}

TEST(StreamBufferLink, FiveTriesThenTheReceiverGivesUp)
{
    LossyLink link({0.0, 30, 1, true});
    int requests = 0;
    link.dropRule = [&](LossyLink::Dir dir, LossyLink::Kind kind, uint32_t k, uint32_t seq, uint32_t index) {
        if (k != V || seq != 30 || index != 1) return false;
        if (dir == LossyLink::TO_SENDER && kind == LossyLink::REQUEST) ++requests;
        return dir == LossyLink::TO_RECEIVER;  // no copy ever arrives
    };
    uint32_t a = 0, v = 0;
    Stream(link, 4000, a, v);
    link.Advance(2000);
    EXPECT_EQ(requests, 5);
    EXPECT_FALSE(link.Complete(V, 30));
    // Play-out went on past the lost frame at the next key frame.
    EXPECT_TRUE(link.videoPlayed.count(50 * 40));
}

TEST(StreamBufferLink, RandomLossWithAndWithoutRecovery)
{
    uint32_t complete[2] = {0, 0};
    for (int recovery = 0; recovery < 2; ++recovery) {
        LossyLink link({0.1, 30, 7, recovery == 1});
        uint32_t a = 0, v = 0;
        Stream(link, 6000, a, v);
        link.Advance(1500);
        // The last frames have no later packet to reveal their losses.
        for (uint32_t s = 0; s + 2 < v; ++s) {
            complete[recovery] += link.Complete(V, s);
            // A frame still missing when the next key frame may play is given up.
            if (recovery && !link.Complete(V, s)) {
                EXPECT_GE(s % 25, 22u) << s;
            }
        }
    }
    EXPECT_GT(complete[1], complete[0]);
    EXPECT_GE(complete[1], 145u);
}
