/*
 * Checks the centre both as the server's bookkeeping, fed with controls from users, and as a
 * client's view, fed with creates and events from sender 0. Packets are compared as short texts:
 * C, P or E for control, property or event, then type/id, the code, a value or first parameter,
 * and the receiver after the @. Most cases assert the order of these texts, because a receiver
 * needs an object's create before its contents and the result after both. Taking the recorded
 * packets empties the record, so each check sees only what followed the previous one.
 */
#include "coresdk/core/objects/ServiceQueueCenter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coresdk/core/objects/QueueObject.h"
#include "coresdk/core/objects/testsupport/RecordingObjectSink.h"

namespace {

// Drops the property packets, so a test of the sending order does not depend on which properties
// an object happens to send.
std::vector<std::string> ControlsAndEvents(const std::vector<std::string>& all)
{
    std::vector<std::string> out;
    for (const auto& s : all)
        if (s[0] != 'P') out.push_back(s);
    return out;
}

// Logs the centre's event callback as type/id. The function is static because the callback is a
// plain function pointer; the log itself comes in through the context.
struct EventLog {
    std::vector<std::string> seen;
    static void OnEvent(uint32_t type, uint32_t id, void* context)
    {
        static_cast<EventLog*>(context)->seen.push_back(std::to_string(type) + "/" + std::to_string(id));
    }
};

// Adds the event log to the sink's callbacks. Sink and log are declared before the centre, so they
// still exist while its destructor releases the objects.
class CenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ObjectCallbacks cb = sink.Callbacks();
        cb.event = &EventLog::OnEvent;
        cb.eventContext = &events;
        centre.SetCallbacks(cb);
    }
    // The flags decide how an area later admits the user: as an agent with the agent flag, as a
    // guest with 0.
    sp<CClientUserObject> AddUser(uint32_t id, uint32_t flags, uint32_t priority = 0)
    {
        sp<CObjectBase> o = centre.CreateObject(OBJECT_TYPE_CLIENTUSER, id);
        o->SetValue(OBJECT_INFO_FLAGS, &flags, 4);
        o->SetValue(OBJECT_INFO_PRIORITY, &priority, 4);
        return sp<CClientUserObject>(static_cast<CClientUserObject*>(o.get()));
    }
    // Returns the area already there when the id is in use.
    sp<CAreaObject> AddArea(uint32_t id)
    {
        sp<CObjectBase> o = centre.CreateObject(OBJECT_TYPE_AREA, id);
        return sp<CAreaObject>(static_cast<CAreaObject*>(o.get()));
    }
    RecordingObjectSink sink;
    EventLog events;
    CServiceQueueCenter centre;
};

TEST_F(CenterTest, ReceivedPropertiesMakeOnlyTopObjects)
{
    uint32_t v = 5;
    struct Case {
        uint32_t type;
        bool made;
    };
    // Areas (4) and client users (8) can be made from a property alone; queues, agents and area
    // users (5 to 7) cannot, as the packet names no area.
    for (Case c : {Case{4, true}, Case{8, true}, Case{5, false}, Case{6, false}, Case{7, false}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(centre.OnReceivePropertyData(0, c.type, 11, OBJECT_INFO_VALUE, &v, 4), 0);
        uint32_t got = 0;
        EXPECT_EQ(centre.GetValue(c.type, 11, OBJECT_INFO_VALUE, &got, 4), c.made ? 0 : -1);
        // A failed read leaves the buffer as it was, hence 0 for the types that were not made.
        EXPECT_EQ(got, c.made ? 5u : 0u);
    }
    // An event for an object nobody holds reaches nobody.
    EXPECT_EQ(centre.OnReceiveObjectEvent(0, 5, 99, 502, 0, 0, 0, 0, nullptr), 0);
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(centre.OnReceiveObjectEvent(0, 4, 11, 402, 0, 0, 0, 0, "t"), 0);
    EXPECT_EQ(events.seen, std::vector<std::string>{"4/11"});
    // One event was received, so the first pop succeeds and the second finds nothing. The property
    // received earlier did not count as an event.
    EXPECT_EQ(centre.ObjectControl(4, 11, OBJECT_CTRL_NEXTEVENT, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(centre.ObjectControl(4, 11, OBJECT_CTRL_NEXTEVENT, 0, 0, 0, 0, nullptr), -1);
}

TEST_F(CenterTest, CreateControlsAndIdLists)
{
    // Made out of order on purpose: the list below must come back as 1, 2, 3.
    for (uint32_t id : {3u, 1u, 2u}) EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 4, id, 2, 0, 0, 0, 0, nullptr), 0);
    // The parameter after the create code is the area id, so queue 9 goes into area 2 and queue 8
    // into area 3.
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 5, 9, 2, 2, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 5, 8, 2, 3, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 6, 70, 2, 1, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 5, 10, 2, 44, 0, 0, 0, nullptr), -1);  // no such area
    // Area 1 exists, yet an area user cannot be made by a create control.
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 7, 10, 2, 1, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(centre.OnReceiveObjectCtrl(0, 8, 42, 2, 0, 0, 0, 0, nullptr), 0);

    uint32_t ids[8] = {};
    uint32_t count = 8;
    EXPECT_EQ(centre.GetObjectIdList(4, ids, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), (std::vector<uint32_t>{1, 2, 3}));
    // With no buffer the incoming 0 is not a limit; the total comes back.
    count = 0;
    EXPECT_EQ(centre.GetObjectIdList(4, nullptr, &count), 0);
    EXPECT_EQ(count, 3u);
    count = 8;
    EXPECT_EQ(centre.GetObjectIdList(5, ids, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 9u);  // area 2 first
    EXPECT_EQ(ids[1], 8u);
    // Room for one stops the walk after area 2, so the count is 1 and not the total of 2.
    count = 1;
    EXPECT_EQ(centre.GetObjectIdList(5, ids, &count), 0);
    EXPECT_EQ(count, 1u);
    count = 0;
    EXPECT_EQ(centre.GetObjectIdList(5, nullptr, &count), 0);
    EXPECT_EQ(count, 2u);
    // Client users are not members of an area, so their list is empty although user 42 exists.
    count = 8;
    EXPECT_EQ(centre.GetObjectIdList(8, ids, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(centre.FindObject(6, 70));
    EXPECT_TRUE(centre.FindObject(8, 42));
}

TEST_F(CenterTest, EnterBeforeTheLocalUserAndLogout)
{
    EXPECT_EQ(centre.ObjectControl(4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), -1);
    EXPECT_TRUE(sink.Take().empty());
    // An id of -1 means no login yet, so no object may appear for it.
    centre.SetLocalUser(static_cast<uint32_t>(-1), "none", 0);
    EXPECT_FALSE(centre.FindObject(8, static_cast<uint32_t>(-1)));
    centre.SetLocalUser(42, "bob", 2);
    EXPECT_EQ(centre.ObjectControl(4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), 0);
    std::vector<std::string> sent = sink.TakeDescribed();
    ASSERT_FALSE(sent.empty());
    // The user's create, flags and name reach the server ahead of the enter control 401, so that
    // the server knows the user when it handles the enter.
    EXPECT_EQ(sent.front(), "C8/42:2(0)@0");
    EXPECT_EQ(sent[1], "P8/42:7=2@0");
    EXPECT_EQ(sent[2], "P8/42:8='bob'@0");
    EXPECT_EQ(sent.back(), "C4/3:401(0)@0");
    // Dump sends nothing.
    EXPECT_EQ(centre.ObjectControl(8, 42, OBJECT_CTRL_DUMP, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(centre.ObjectControl(8, 43, OBJECT_CTRL_DUMP, 0, 0, 0, 0, nullptr), -1);
    EXPECT_TRUE(sink.Take().empty());

    AddArea(3)->CreateChildObject(5, 9);
    // The centre is still in mode 0, so the logout releases everything: area 3, the queue inside
    // it and user 42.
    centre.OnUserLogout(static_cast<uint32_t>(-1), 0);
    uint32_t v = 0;
    for (uint32_t type : {4u, 5u, 8u}) EXPECT_EQ(centre.GetValue(type, type == 8 ? 42 : (type == 4 ? 3 : 9), 7, &v, 4), -1);
    uint32_t count = 8;
    uint32_t ids[8];
    EXPECT_EQ(centre.GetObjectIdList(4, ids, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(CenterTest, AreaAdmitsAnAgentInOrder)
{
    sp<CAreaObject> area = AddArea(3);
    area->CreateChildObject(OBJECT_TYPE_QUEUE, 9);
    area->CreateChildObject(OBJECT_TYPE_AGENT, 7);
    sp<CClientUserObject> user = AddUser(42, OBJECT_FLAG_AGENT);
    EXPECT_EQ(centre.OnReceiveObjectCtrl(42, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr), 0);
    // The entrant first gets agent 7, itself as an agent, and the queue; then agent 7 is sent the
    // newcomer. The area's own closing event and the enter result 402 come last, when the entrant
    // already has the whole area.
    EXPECT_EQ(ControlsAndEvents(sink.TakeDescribed()),
              (std::vector<std::string>{"C6/7:2(3)@42", "E6/7:601(0)@42", "E6/7:1(0)@42", "C6/42:2(3)@42",
                                        "E6/42:601(0)@42", "E6/42:1(0)@42", "C5/9:2(3)@42", "E5/9:1(0)@42",
                                        "C6/42:2(3)@7", "E6/42:601(0)@7", "E6/42:1(0)@7", "E4/3:1(0)@42",
                                        "E4/3:402(0)@42"}));
    EXPECT_EQ(user->GetAreaId(), 3);
    // Counts agent 7 and the newcomer 42; an agent does not add to the guests.
    EXPECT_EQ(area->GetIntValue(AREA_INFO_AGENTCOUNT), 2u);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_QUEUECOUNT), 1u);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_GUESTCOUNT), 0u);
    sp<CObjectBase> agent = area->FindChildObject(OBJECT_TYPE_AGENT, 42);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->GetIntValue(OBJECT_INFO_FLAGS), OBJECT_FLAG_AGENT);

    // A second enter: 402 with 0; after entering another area: 100201.
    centre.OnReceiveObjectCtrl(42, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    // A repeated enter repeats only the result, not the announcements.
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"E4/3:402(0)@42"});
    AddArea(5);
    centre.OnReceiveObjectCtrl(42, 4, 5, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    sink.Take();
    centre.OnReceiveObjectCtrl(42, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"E4/3:402(100201)@42"});

    // Leave: 405, the agent gone, the user nowhere.
    centre.OnReceiveObjectCtrl(42, 4, 3, OBJECT_CTRL_USERLEAVE, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"E4/3:405(0)@42"});
    EXPECT_FALSE(area->FindChildObject(OBJECT_TYPE_AGENT, 42));
    EXPECT_EQ(user->GetAreaId(), -1);
    // A user the centre does not know is ignored.
    centre.OnReceiveObjectCtrl(43, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(CenterTest, GuestLeavingAnAreaLeavesItsQueue)
{
    sp<CAreaObject> area = AddArea(3);
    sp<CObjectBase> queue = area->CreateChildObject(OBJECT_TYPE_QUEUE, 9);
    sp<CClientUserObject> user = AddUser(50, 0);
    centre.OnReceiveObjectCtrl(50, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(area->GetIntValue(AREA_INFO_GUESTCOUNT), 1u);
    centre.OnReceiveObjectCtrl(50, 5, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, nullptr);
    EXPECT_EQ(user->GetQueueId(), 9);
    sink.Take();
    centre.OnReceiveObjectCtrl(50, 4, 3, OBJECT_CTRL_USERLEAVE, 33, 0, 0, 0, nullptr);
    // Leaving the area takes the guest out of the queue first, so the queue's packets precede the
    // area's 405. The 33 given with the leave is not the first parameter of either result.
    EXPECT_EQ(sink.TakeDescribed(),
              (std::vector<std::string>{"P5/9:504=0@50", "E5/9:505(0)@50", "E4/3:405(0)@50"}));
    EXPECT_EQ(user->GetQueueId(), -1);
    EXPECT_FALSE(area->FindChildObject(OBJECT_TYPE_AREAUSER, 50));
}

TEST_F(CenterTest, ClientViewOfLeaveEvents)
{
    centre.OnReceiveObjectCtrl(0, 4, 3, 2, 0, 0, 0, 0, nullptr);
    centre.OnReceiveObjectCtrl(0, 5, 9, 2, 3, 0, 0, 0, nullptr);
    centre.OnReceiveObjectCtrl(0, 6, 7, 2, 3, 0, 0, 0, nullptr);
    sp<CAreaObject> area(static_cast<CAreaObject*>(centre.FindObject(4, 3).get()));
    // Added directly, because the centre refuses to create area users by control.
    area->CreateChildObject(OBJECT_TYPE_AREAUSER, 8);
    // 404 removes the user from the agents and area users.
    centre.OnReceiveObjectEvent(0, 4, 3, OBJECT_EVENT_USERLEAVE, 7, 0, 0, 0, nullptr);
    EXPECT_FALSE(centre.FindObject(6, 7));
    // 405 from another user changes nothing; from the server it clears.
    centre.OnReceiveObjectEvent(5, 4, 3, OBJECT_EVENT_LEAVERESULT, 0, 0, 0, 0, nullptr);
    EXPECT_TRUE(centre.FindObject(5, 9));
    // This reference keeps the queue alive once the area has dropped it, so its area id can still
    // be read.
    sp<CObjectBase> queue = centre.FindObject(5, 9);
    centre.OnReceiveObjectEvent(0, 4, 3, OBJECT_EVENT_LEAVERESULT, 0, 0, 0, 0, nullptr);
    EXPECT_FALSE(centre.FindObject(5, 9));
    EXPECT_FALSE(centre.FindObject(7, 8));
    // A removed member no longer names its old area, while the area itself stays in the centre.
    EXPECT_EQ(static_cast<CQueueObject*>(queue.get())->GetAreaId(), 0u);
    EXPECT_TRUE(centre.FindObject(4, 3));
}

}  // namespace
