/*
 * Checks the five object classes on their own, with no server or network. One table of factories
 * drives the first two tests, so each class goes through the same property and event rules; the
 * last two tests cover copying between classes, class-specific properties and what gets sent.
 * Values go in through SetValue or as received data with a sender number, and come back through
 * GetValue, GetIntValue or GetTextValue. Sent commands land in a recording sink, which must be
 * attached before anything can be sent.
 */
#include "coresdk/core/objects/ObjectBase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "coresdk/core/objects/AreaObject.h"
#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/objects/testsupport/RecordingObjectSink.h"

namespace {

struct ClassCase {
    const char* name;
    // Returns a fresh object per call, so the property test and the event test each start from
    // default values.
    std::function<sp<CObjectBase>()> make;
    bool takesOthers;  // properties from a sender other than the server
};

// A class added here runs through both table tests. The last column matters when sender 5 sets a
// property: the client user and the queue take it, the other three ignore it.
const ClassCase kClasses[] = {
    {"client user", [] { return sp<CObjectBase>(new CClientUserObject(42)); }, true},
    {"area user", [] { return sp<CObjectBase>(new CAreaUserObject(42)); }, false},
    {"agent", [] { return sp<CObjectBase>(new CAgentObject(42)); }, false},
    {"area", [] { return sp<CObjectBase>(new CAreaObject(42)); }, false},
    {"queue", [] { return sp<CObjectBase>(new CQueueObject(42)); }, true},
};

int SetInt(CObjectBase* o, uint32_t id, uint32_t v) { return o->SetValue(id, &v, 4); }
// The length passed leaves out the closing NUL, so "" arrives as length 0 and "abcdef" as length
// 6.
int SetText(CObjectBase* o, uint32_t id, const char* t) { return o->SetValue(id, t, static_cast<uint32_t>(strlen(t))); }

TEST(ObjectBaseTest, PropertyTablePerClass)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        sp<CObjectBase> o = c.make();
        uint8_t big[8] = {};
        // Integers need size 4.
        EXPECT_EQ(SetInt(o.get(), OBJECT_INFO_FLAGS, 2), 0);
        // The size must match exactly: 8 is refused just like 3, although 8 bytes would have room
        // for the integer.
        EXPECT_EQ(o->GetValue(OBJECT_INFO_FLAGS, big, 8), -1);
        EXPECT_EQ(o->GetValue(OBJECT_INFO_FLAGS, big, 3), -1);
        uint32_t v = 0;
        EXPECT_EQ(o->GetValue(OBJECT_INFO_FLAGS, &v, 4), 0);
        EXPECT_EQ(v, 2u);
        // Empty text: 0, buffer untouched; size 0: -1.
        char buf[16];
        // The filler tells an untouched buffer from one that received an empty string, which would
        // have put a NUL in buf[0].
        memset(buf, '#', sizeof(buf));
        EXPECT_EQ(o->GetValue(OBJECT_INFO_NAME, buf, sizeof(buf)), 0);
        EXPECT_EQ(buf[0], '#');
        EXPECT_EQ(o->GetValue(OBJECT_INFO_NAME, buf, 0), -1);
        // Cut to size - 1 plus NUL.
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_NAME, "abcdef"), 0);
        // Size 4 leaves room for three characters and the NUL, so "abcdef" comes back as "abc".
        // The call still returns 0, so a caller can't tell from the result that the text was cut.
        EXPECT_EQ(o->GetValue(OBJECT_INFO_NAME, buf, 4), 0);
        EXPECT_STREQ(buf, "abc");
        // 8 set to "" empties, 11 and 13 keep.
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_TEXT1, "one"), 0);
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_TEXT2, "two"), 0);
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_NAME, ""), 0);
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_TEXT1, ""), 0);
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_TEXT2, ""), 0);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_NAME), "");
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_TEXT1), "one");
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_TEXT2), "two");
        // A text is read only within its length.
        EXPECT_EQ(o->SetValue(OBJECT_INFO_NAME, "xyz-not-this", 3), 0);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_NAME), "xyz");
        // Long texts are cut to 99 and 999 characters.
        std::string longText(1500, 'n');
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_NAME, longText.c_str()), 0);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_NAME).size(), 99u);
        EXPECT_EQ(SetText(o.get(), OBJECT_INFO_TEXT1, longText.c_str()), 0);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_TEXT1).size(), 999u);
        // 1-6 are not settable; an integer with length 3 is refused.
        for (uint32_t id = 1; id <= 6; ++id) EXPECT_EQ(SetInt(o.get(), id, 5), -1) << id;
        uint32_t three = 7;
        EXPECT_EQ(o->SetValue(OBJECT_INFO_PRIORITY, &three, 3), -1);
        // The refused write left the property at its default; no part of the 7 was stored.
        EXPECT_EQ(o->GetIntValue(OBJECT_INFO_PRIORITY), 0u);
        EXPECT_EQ(o->GetValue(9999, &v, 4), -1);
        // Sender 0 against 5.
        uint32_t ten = 10;
        // Nothing has written this property yet, so a refused 10 shows as 0. The 11 from sender 0
        // must then get through in each class.
        o->OnReceivePropertyData(5, OBJECT_INFO_VALUE, &ten, 4);
        EXPECT_EQ(o->GetIntValue(OBJECT_INFO_VALUE), c.takesOthers ? 10u : 0u);
        uint32_t eleven = 11;
        o->OnReceivePropertyData(0, OBJECT_INFO_VALUE, &eleven, 4);
        EXPECT_EQ(o->GetIntValue(OBJECT_INFO_VALUE), 11u);
    }
}

TEST(ObjectBaseTest, PendingEventsArriveInOrderAndOverwriteOneToSix)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        sp<CObjectBase> o = c.make();
        // With nothing pending, PopEvent reports -1, the same result as after the last event at
        // the end of the loop.
        EXPECT_EQ(o->PopEvent(), -1);
        o->PushEvent(10, 1, 2, 3, 4, "first");
        o->PushEvent(11, 5, 6, 7, 8, nullptr);
        // The temporary string is gone once this call returns, so PushEvent has to keep its own
        // copy of the text. Of the 600 characters, 511 survive.
        o->PushEvent(12, 0, 0, 0, 0, std::string(600, 't').c_str());
        uint32_t v = 0;
        char text[1024];
        ASSERT_EQ(o->PopEvent(), 0);
        EXPECT_EQ(o->GetIntValue(OBJECT_INFO_EVENT), 10u);
        // Ids 2 to 5 hold the four parameters in order: id 5 gives the 4 of the first event, and
        // id 2 gives the 5 of the second.
        ASSERT_EQ(o->GetValue(5, &v, 4), 0);
        EXPECT_EQ(v, 4u);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_EVENT_TEXT), "first");
        ASSERT_EQ(o->PopEvent(), 0);
        EXPECT_EQ(o->GetIntValue(OBJECT_INFO_EVENT), 11u);
        ASSERT_EQ(o->GetValue(2, &v, 4), 0);
        EXPECT_EQ(v, 5u);
        // If "first" were left over from the previous event, it would overwrite the filler;
        // popping must replace the text even when the new event has none.
        memset(text, '#', sizeof(text));
        EXPECT_EQ(o->GetValue(OBJECT_INFO_EVENT_TEXT, text, sizeof(text)), 0);
        EXPECT_EQ(text[0], '#');  // empty: the second event had no text
        ASSERT_EQ(o->PopEvent(), 0);
        EXPECT_EQ(o->GetTextValue(OBJECT_INFO_EVENT_TEXT).size(), 511u);
        EXPECT_EQ(o->PopEvent(), -1);
    }
}

TEST(ObjectBaseTest, CopyPropertiesAndClassProperties)
{
    sp<CClientUserObject> user = new CClientUserObject(42);
    SetInt(user.get(), OBJECT_INFO_FLAGS, 2);
    SetInt(user.get(), OBJECT_INFO_PRIORITY, 5);
    SetInt(user.get(), OBJECT_INFO_ATTRIBUTE, 0x30);
    SetInt(user.get(), OBJECT_INFO_VALUE, 9);
    SetText(user.get(), OBJECT_INFO_NAME, "guest");
    SetText(user.get(), OBJECT_INFO_TEXT2, "t2");
    sp<CAgentObject> agent = new CAgentObject(42);
    // The copy runs from the object it is called on into the argument, and works across classes:
    // here from a client user to an agent.
    user->CopyProperties(agent.get());
    EXPECT_EQ(agent->GetIntValue(OBJECT_INFO_FLAGS), 2u);
    EXPECT_EQ(agent->GetIntValue(OBJECT_INFO_PRIORITY), 5u);
    EXPECT_EQ(agent->GetIntValue(OBJECT_INFO_ATTRIBUTE), 0x30u);
    EXPECT_EQ(agent->GetIntValue(OBJECT_INFO_VALUE), 9u);
    EXPECT_EQ(agent->GetTextValue(OBJECT_INFO_NAME), "guest");
    EXPECT_EQ(agent->GetTextValue(OBJECT_INFO_TEXT2), "t2");

    // Agent: 601-605 from the server only, event 602 sets the served user.
    uint32_t v = 0;
    // Before any service event the served user reads as all ones, which keeps "nobody" apart from
    // user 0.
    EXPECT_EQ(agent->GetValue(AGENT_INFO_SERVICEUSER, &v, 4), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    uint32_t one = 1;
    agent->OnReceivePropertyData(7, AGENT_INFO_STATUS, &one, 4);
    EXPECT_EQ(agent->GetIntValue(AGENT_INFO_STATUS), 0u);
    agent->OnReceivePropertyData(0, AGENT_INFO_STATUS, &one, 4);
    EXPECT_EQ(agent->GetIntValue(AGENT_INFO_STATUS), 1u);
    EXPECT_EQ(agent->SetValue(AGENT_INFO_STATUS, &one, 4), -1);
    // The second parameter, 77, becomes the served user.
    agent->OnReceiveObjectEvent(0, OBJECT_EVENT_AGENTSERVICE, 1, 77, 0, 0, nullptr);
    EXPECT_EQ(agent->GetIntValue(AGENT_INFO_SERVICEUSER), 77u);

    // Area: 401-404 settable and from the server.
    sp<CAreaObject> area = new CAreaObject(3);
    EXPECT_EQ(SetInt(area.get(), AREA_INFO_QUEUECOUNT, 2), 0);
    uint32_t six = 6;
    area->OnReceivePropertyData(0, AREA_INFO_GUESTCOUNT, &six, 4);
    area->OnReceivePropertyData(9, AREA_INFO_AGENTCOUNT, &six, 4);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_QUEUECOUNT), 2u);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_GUESTCOUNT), 6u);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_AGENTCOUNT), 0u);
    // 405 lies just past the area's own range and is refused like any unknown id.
    EXPECT_EQ(area->GetValue(405, &v, 4), -1);
}

TEST(ObjectBaseTest, SendSequencesAndTheCommandBound)
{
    // Declared before the user, so it is destroyed after the object that holds its callbacks.
    RecordingObjectSink sink;
    sp<CClientUserObject> user = new CClientUserObject(42);
    user->SetCallbacks(sink.Callbacks());
    SetInt(user.get(), OBJECT_INFO_FLAGS, 2);
    SetText(user.get(), OBJECT_INFO_NAME, "bob");
    EXPECT_EQ(user->SendObjectToUser(0), 0);
    // Each entry reads kind, type/id, code or property, value and receiver. A control command
    // opens the sequence and an event closes it. Integers go out even when zero (9, 10 and 12),
    // while the unset texts 11 and 13 are left out.
    EXPECT_EQ(sink.TakeDescribed(),
              (std::vector<std::string>{"C8/42:2(0)@0", "P8/42:7=2@0", "P8/42:8='bob'@0", "P8/42:9=0@0",
                                        "P8/42:10=0@0", "P8/42:12=0@0", "E8/42:1(0)@0"}));
    // The send's result comes back.
    sink.result = 17;
    EXPECT_EQ(user->SendObjectCtrl(0, 401, 0, 0, 0, 0, nullptr), 17);
    // 61 + text length within 1500 bytes goes out; one more is refused.
    std::string fits(1500 - 61, 'x');
    std::string over(1500 - 60, 'x');
    EXPECT_EQ(user->SendObjectCtrl(0, 401, 0, 0, 0, 0, fits.c_str()), 17);
    EXPECT_EQ(user->SendObjectEvent(0, 8, 42, 1, 0, 0, 0, 0, fits.c_str()), 17);
    // Three commands: the short one above and the two that just fit.
    EXPECT_EQ(sink.Take().size(), 3u);
    EXPECT_EQ(user->SendObjectCtrl(0, 401, 0, 0, 0, 0, over.c_str()), -1);
    EXPECT_EQ(user->SendObjectEvent(0, 8, 42, 1, 0, 0, 0, 0, over.c_str()), -1);
    // The oversized commands were turned down before the send callback was reached.
    EXPECT_TRUE(sink.Take().empty());
    // No send callback: -1.
    sp<CAreaUserObject> loose = new CAreaUserObject(5);
    EXPECT_EQ(loose->SendObjectToUser(0), -1);
    // Dump texts go to the log callback.
    user->DumpObjectInfo();
    // A single entry also shows that the earlier sends and refusals logged nothing.
    ASSERT_EQ(sink.Logs().size(), 1u);
    EXPECT_EQ(sink.Logs()[0], "Client User object(type:8) id:42 \r\n\tUserName:bob");
}

}  // namespace
