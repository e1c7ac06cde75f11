// The play-out's pacing question (query kind 2) asks the media core about the
// user's own playback stream: option 31 takes the stream as its length.
#include <gtest/gtest.h>

#include <atomic>

#include "coresdk/core/control/testsupport/ControlTestSupport.h"
#include "coresdk/core/protocol/PacketFormat.h"

namespace {

using namespace cctest;

// Answers option 31 for playback stream 3 only: state 2 (full).
class SlotMedia : public CRecordingMedia {
public:
    int MediaCoreOption(uint32_t code, uint8_t* value, uint32_t length) override
    {
        if (code != 31 || value == nullptr) return 0;
        asked = length;
        if (length == 3) WriteU32(value, 0x10002);
        return 0;
    }
    std::atomic<uint32_t> asked{0};
};

TEST(ControlPlaySlot, PacingQueryAsksAboutTheUsersPlaybackStream)
{
    SlotMedia media;
    CControlCenter cc;
    cc.SetLocalBindAddr(0x7F000001);
    cc.SetMediaCenter(&media);
    cc.SetStreamBufferFactory([](uint32_t index) { return std::make_shared<CRecordingStreamBuffer>(index); });
    cc.Init(nullptr);
    auto main = std::static_pointer_cast<CRecordingStreamBuffer>(cc.GetStreamBufferShared(0));
    ASSERT_TRUE(main);
    main->FireFromThread([&](const STREAM_BUFFER_CALLBACKS& cb) {
        struct Case {
            uint32_t slot;
            int result;
            uint32_t word;
        };
        for (const Case& k : {Case{3, 0, 2}, Case{5, 23, 9}, Case{0xFFFFFFFFu, 23, 9}}) {
            uint32_t word = 9;
            media.asked = 0;
            EXPECT_EQ(cb.query(0, 2, 1002, k.slot, &word, cb.context), k.result) << k.slot;
            EXPECT_EQ(word, k.word) << k.slot;
            // No stream (-1) is not asked about.
            EXPECT_EQ(media.asked.load(), k.slot < 0x10000 ? k.slot : 0u) << k.slot;
        }
    });
    cc.Release();
    cc.SetMediaCenter(nullptr);
}

}  // namespace
