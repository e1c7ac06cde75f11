/*
 * Drives a whole CObjectManager through its public entries: the tests feed it packets built by the
 * ObjectPacket builders, as if a server had sent them, and read the outcome back with GetValue,
 * the event callback or a recording sink. Incoming data runs from Feed into the manager and, for
 * events, on to EventDrain, which pulls them out again; outgoing controls end in
 * RecordingObjectSink. The fixture wires both callbacks before Start and calls Stop after each
 * test. The last test uses no callbacks and runs a feeding thread against a reading thread.
 */
#include "coresdk/core/objects/ObjectManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/objects/testsupport/RecordingObjectSink.h"

namespace {

// The application's side of the event callback: take every pending event of
// the object, as the control centre does before it raises the notification.
struct EventDrain {
    // Must be set before the first event arrives, because OnEvent calls through it without a
    // check.
    CObjectManager* manager = nullptr;
    std::vector<std::string> delivered;
    static void OnEvent(uint32_t type, uint32_t id, void* context)
    {
        auto* self = static_cast<EventDrain*>(context);
        // NEXTEVENT makes the next pending event the current one, and the GetValue calls below
        // read its parts. A non-zero result ends the loop, so one callback can deliver several
        // events.
        while (self->manager->ObjectControl(type, id, OBJECT_CTRL_NEXTEVENT, 0, 0, 0, 0, nullptr) == 0) {
            uint32_t event = 0;
            uint32_t p1 = 0;
            if (self->manager->GetValue(type, id, OBJECT_INFO_EVENT, &event, 4) != 0) break;
            self->manager->GetValue(type, id, OBJECT_INFO_PARAM1, &p1, 4);
            char text[1024] = {};
            self->manager->GetValue(type, id, OBJECT_INFO_EVENT_TEXT, text, sizeof(text));
            // Folds one event into a single string, so order, id, parameter and text are compared
            // at once: event 402 on area 3 with text "hello" gives 4/3:402(0)'hello'.
            self->delivered.push_back(std::to_string(type) + "/" + std::to_string(id) + ":" + std::to_string(event) +
                                      "(" + std::to_string(p1) + ")'" + text + "'");
        }
    }
};

// Returns a packet cut to its built length. A builder that refuses returns 0, which leaves an
// empty vector.
std::vector<uint8_t> IntProperty(uint32_t type, uint32_t id, uint16_t prop, uint32_t value)
{
    std::vector<uint8_t> b(OBJECT_PACK_BUF_LEN);
    b.resize(BuildObjectIntProperty(b.data(), static_cast<uint32_t>(b.size()), type, id, prop, value));
    return b;
}

std::vector<uint8_t> Event(uint32_t type, uint32_t id, uint16_t event, uint32_t p1, const char* text)
{
    std::vector<uint8_t> b(OBJECT_PACK_BUF_LEN);
    b.resize(BuildObjectEventPack(b.data(), static_cast<uint32_t>(b.size()), type, id, event, p1, 0, 0, 0, text));
    return b;
}

// Sender 0 stands for the server; another id plays a peer.
int Feed(CObjectManager& m, uint32_t sender, const std::vector<uint8_t>& p)
{
    return m.OnReceiveObjectPacket(sender, p.data(), static_cast<uint32_t>(p.size()));
}

// The manager is declared last, so it is destroyed first, while the sink and drain its callbacks
// point at still exist.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        drain.manager = &manager;
        manager.SetSendCallback(&RecordingObjectSink::Send, &sink);
        manager.SetEventCallback(&EventDrain::OnEvent, &drain);
        manager.Start(0);
    }
    void TearDown() override { manager.Stop(); }
    RecordingObjectSink sink;
    EventDrain drain;
    CObjectManager manager;
};

TEST_F(ManagerTest, PacketsOnlyFromTheServerAndOnlyWhole)
{
    manager.SetLocalUser(42, "bob", 0);
    // A peer in anybody else's name cannot set the agent bit.
    EXPECT_EQ(Feed(manager, 5, IntProperty(8, 42, OBJECT_INFO_FLAGS, 2)), -1);
    // Starts at a value the property should not have, so reading 0 proves that GetValue wrote it.
    uint32_t v = 9;
    ASSERT_EQ(manager.GetValue(8, 42, OBJECT_INFO_FLAGS, &v, 4), 0);
    EXPECT_EQ(v, 0u);
    std::vector<uint8_t> bad = IntProperty(8, 42, OBJECT_INFO_FLAGS, 2);
    // Byte 7 is the high byte of the checksum field, so the payload stays intact and only the
    // checksum comparison can refuse the packet.
    bad[7] ^= 0x40;
    EXPECT_EQ(Feed(manager, 0, bad), -1);
    ASSERT_EQ(manager.GetValue(8, 42, OBJECT_INFO_FLAGS, &v, 4), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(Feed(manager, 0, IntProperty(8, 42, OBJECT_INFO_FLAGS, 2)), 0);
    ASSERT_EQ(manager.GetValue(8, 42, OBJECT_INFO_FLAGS, &v, 4), 0);
    EXPECT_EQ(v, 2u);
    // Types outside 4-8 are refused by every entry.
    uint32_t count = 4;
    EXPECT_EQ(manager.GetObjectIdList(3, nullptr, &count), -1);
    EXPECT_EQ(manager.GetValue(9, 42, 7, &v, 4), -1);
    EXPECT_EQ(manager.SetValue(3, 42, 7, &v, 4), -1);
    EXPECT_EQ(manager.ObjectControl(9, 1, 1, 0, 0, 0, 0, nullptr), -1);
    // Unknown types inside a whole packet change nothing but pass.
    EXPECT_EQ(Feed(manager, 0, IntProperty(3, 42, OBJECT_INFO_FLAGS, 2)), 0);
}

TEST_F(ManagerTest, EventsReachTheCallbackInOrderWithTheirTexts)
{
    // This property makes area 3 known to the manager. Area 99 never gets one, so its event below
    // is dropped although Feed still returns 0.
    EXPECT_EQ(Feed(manager, 0, IntProperty(4, 3, OBJECT_INFO_VALUE, 1)), 0);
    EXPECT_EQ(Feed(manager, 0, Event(4, 3, OBJECT_EVENT_ENTERRESULT, 0, "hello")), 0);
    EXPECT_EQ(Feed(manager, 0, Event(4, 3, OBJECT_EVENT_AREAPROPS, 7, nullptr)), 0);
    EXPECT_EQ(Feed(manager, 0, Event(4, 99, OBJECT_EVENT_AREAPROPS, 7, nullptr)), 0);  // unknown: nobody hears
    EXPECT_EQ(drain.delivered, (std::vector<std::string>{"4/3:402(0)'hello'", "4/3:401(7)''"}));
}

TEST_F(ManagerTest, TextLengthsOfPropertiesAndEvents)
{
    for (uint32_t n : {0u, 2047u, 2048u}) {
        SCOPED_TRACE(n);
        // Gives areas 30, 33 and 34 for the three lengths, so a text kept in one round cannot show
        // up in the next.
        const uint32_t area = 30 + n % 7;  // a fresh area per length
        ASSERT_EQ(Feed(manager, 0, IntProperty(4, area, OBJECT_INFO_VALUE, 1)), 0);
        std::string text(n, 'n');
        // The extra 64 bytes let the 2048-byte text be built: 24 + 2048 = 2072 bytes as a property
        // and 36 + 2048 = 2084 as an event, both within 2112.
        std::vector<uint8_t> b(OBJECT_PACK_BUF_LEN + 64);
        b.resize(BuildObjectTextProperty(b.data(), static_cast<uint32_t>(b.size()), 4, area, OBJECT_INFO_TEXT1,
                                         text.c_str()));
        ASSERT_EQ(Feed(manager, 0, b), 0);
        // Larger than the 999 characters expected, so the cut that is measured comes from the
        // stored property and not from this buffer.
        char got[1024] = {};
        ASSERT_EQ(manager.GetValue(4, area, OBJECT_INFO_TEXT1, got, sizeof(got)), 0);
        // Only the 2047-byte text is taken (cut to the property's 999).
        EXPECT_EQ(strlen(got), n == 2047u ? 999u : 0u);
        // Leaves only this round's event to be counted.
        drain.delivered.clear();
        // The resize after the property shrank the vector to that packet, so it is brought back to
        // full size before the longer event head is built.
        b.assign(OBJECT_PACK_BUF_LEN + 64, 0);
        b.resize(BuildObjectEventPack(b.data(), static_cast<uint32_t>(b.size()), 4, area, 402, 0, 0, 0, 0,
                                      text.c_str()));
        ASSERT_EQ(Feed(manager, 0, b), 0);
        ASSERT_EQ(drain.delivered.size(), 1u);
        // The event is applied either way; its text only when kept (cut to 511).
        EXPECT_EQ(drain.delivered[0], "4/" + std::to_string(area) + ":402(0)'" + std::string(n == 2047u ? 511 : 0, 'n') + "'");
    }
}

TEST_F(ManagerTest, ControlsGoToTheServerAndOversizedOnesAreRefused)
{
    sink.result = 0;
    EXPECT_EQ(manager.ObjectControl(5, 9, QUEUE_CTRL_ENTER, 1, 2, 3, 4, "x"), 0);
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"C5/9:501(1)@0"});
    // With the 36-byte control head these texts would make packets of 1475 and 1476 bytes: the
    // first is sent, one byte more is refused.
    std::string fits(1500 - 61, 'a');
    std::string over(1500 - 60, 'a');
    EXPECT_EQ(manager.ObjectControl(5, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, fits.c_str()), 0);
    EXPECT_EQ(manager.ObjectControl(5, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, over.c_str()), -1);
    // Only the fitting control reached the sink; the refused one was stopped before the send
    // callback.
    EXPECT_EQ(sink.Take().size(), 1u);
    // A failing send callback must come back to the caller as the result of ObjectControl.
    sink.result = -1;
    EXPECT_EQ(manager.ObjectControl(5, 9, QUEUE_CTRL_LEAVE, 0, 0, 0, 0, nullptr), -1);
}

// The second Stop must be harmless, since TearDown adds yet another one after the test body.
TEST_F(ManagerTest, StopTwiceReleasesAndForgetsTheCallbacks)
{
    manager.SetLocalUser(42, "bob", 0);
    manager.Stop();
    manager.Stop();
    uint32_t v = 0;
    // The user object set above is gone after Stop, so even a property that every local user has
    // cannot be read.
    EXPECT_EQ(manager.GetValue(8, 42, OBJECT_INFO_FLAGS, &v, 4), -1);
    // Without callbacks nothing is sent and no event is raised.
    manager.SetLocalUser(42, "bob", 0);
    EXPECT_EQ(manager.ObjectControl(4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), -1);
    EXPECT_TRUE(sink.Take().empty());
    // Started again with new callbacks it works as before.
    manager.SetSendCallback(&RecordingObjectSink::Send, &sink);
    // Stop dropped the callbacks, so the sink is registered again before Start, in the same order
    // as in SetUp.
    manager.Start(0);
    manager.SetLocalUser(42, "bob", 0);
    EXPECT_EQ(manager.ObjectControl(4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), 0);
    EXPECT_FALSE(sink.Take().empty());
}

// Checks no values read by the second thread; it exists to make both threads touch the same area
// and user at once, so that a crash, a hang or a race detector shows a locking mistake.
TEST(ObjectManagerThreadTest, EngineAndApplicationThreadsShareObjects)
{
    CObjectManager manager;
    manager.Start(0);
    manager.SetLocalUser(42, "bob", 0);
    ASSERT_EQ(Feed(manager, 0, IntProperty(4, 3, OBJECT_INFO_VALUE, 1)), 0);
    std::atomic<bool> done{false};
    std::thread app([&] {
        char text[1024];
        uint32_t v = 0;
        while (!done) {
            // No event callback is registered here, so this thread takes the events itself while
            // the main thread keeps adding new ones.
            manager.ObjectControl(4, 3, OBJECT_CTRL_NEXTEVENT, 0, 0, 0, 0, nullptr);
            manager.GetValue(4, 3, OBJECT_INFO_EVENT_TEXT, text, sizeof(text));
            manager.GetValue(4, 3, OBJECT_INFO_NAME, text, sizeof(text));
            manager.GetValue(8, 42, OBJECT_INFO_FLAGS, &v, 4);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        Feed(manager, 0, Event(4, 3, OBJECT_EVENT_AREAPROPS, static_cast<uint32_t>(i), "some text"));
        std::vector<uint8_t> name(OBJECT_PACK_BUF_LEN);
        // Two names of different length alternate, so the stored text changes its size while the
        // other thread copies it.
        name.resize(BuildObjectTextProperty(name.data(), static_cast<uint32_t>(name.size()), 4, 3, OBJECT_INFO_NAME,
                                            (i % 2) ? "area one" : "the second area name"));
        Feed(manager, 0, name);
        // Falls in the middle of the run, while the reader is still looking objects up. Its
        // results are ignored, so the test holds whether or not those lookups still succeed.
        if (i == 1500) manager.OnUserLogout(static_cast<uint32_t>(-1), 0);
    }
    // Must come before join, because the reader loops until it sees this flag.
    done = true;
    app.join();
    manager.Stop();
}

}  // namespace
