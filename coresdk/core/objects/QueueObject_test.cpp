/*
 * Drives a queue through the centre's receive calls and through direct calls, and checks the
 * packets it sends, the list it keeps and the values it answers. A user needs a client-user object
 * before it can enter, so the cases add users first. The sink records what goes out, and taking
 * the record empties it, so a bare Take discards the packets of the set-up steps. Time stands
 * still unless a case moves the shared test clock.
 */
#include "coresdk/core/objects/QueueObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coresdk/core/objects/ServiceQueueCenter.h"
#include "coresdk/core/objects/testsupport/RecordingObjectSink.h"

namespace {

// Gives each case area 3 holding queue 9. The clock and sink are declared before the centre, so
// they are built earlier and destroyed later than the objects that use them.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Callbacks go in before the area is made, because the centre hands them to an object when
        // it creates it and does not revisit existing ones.
        centre.SetCallbacks(sink.Callbacks());
        area = sp<CAreaObject>(static_cast<CAreaObject*>(centre.CreateObject(OBJECT_TYPE_AREA, 3).get()));
        queue = sp<CQueueObject>(static_cast<CQueueObject*>(area->CreateChildObject(OBJECT_TYPE_QUEUE, 9).get()));
    }
    void TearDown() override { centre.Release(); }
    // The priority has to be on the user before it enters, as the tests expect the list order to
    // follow it.
    void AddUser(uint32_t id, uint32_t priority)
    {
        sp<CObjectBase> o = centre.CreateObject(OBJECT_TYPE_CLIENTUSER, id);
        o->SetValue(OBJECT_INFO_PRIORITY, &priority, 4);
    }
    // The sender id is the entrant; type 5 and id 9 only select the queue.
    void Enter(uint32_t id) { centre.OnReceiveObjectCtrl(id, 5, 9, QUEUE_CTRL_ENTER, 0, 0, 0, 0, nullptr); }
    // The user must have been added first, as the lookup result is dereferenced at once.
    int32_t QueueIdOf(uint32_t id)
    {
        return static_cast<CClientUserObject*>(centre.FindObject(OBJECT_TYPE_CLIENTUSER, id).get())->GetQueueId();
    }
    TestClock clock{1000};
    RecordingObjectSink sink;
    CServiceQueueCenter centre;
    sp<CAreaObject> area;
    sp<CQueueObject> queue;
};

TEST_F(QueueTest, PrioritiesOrderTheListAndEachEntrantHearsItsPosition)
{
    // With priorities 1, 5, 5, 3 the order is 101, 102, 103, 100: higher values go first, and
    // equal ones keep their order of arrival.
    const uint32_t priorities[] = {1, 5, 5, 3};
    for (uint32_t i = 0; i < 4; ++i) AddUser(100 + i, priorities[i]);
    Enter(100);
    EXPECT_EQ(sink.TakeDescribed(), (std::vector<std::string>{"P5/9:504=1@100", "P5/9:502=0@100", "P5/9:501=0@100",
                                                              "E5/9:501(1)@100", "E5/9:502(0)@100"}));
    Enter(101);
    Enter(102);
    sink.Take();
    Enter(103);
    // User 103 lands behind the two fives, so both its positions are 2, counted from 0. The
    // position event carries 4, the number waiting, not the position. The enter result comes last,
    // after the values it relies on.
    EXPECT_EQ(sink.TakeDescribed(), (std::vector<std::string>{"P5/9:504=4@103", "P5/9:502=2@103", "P5/9:501=2@103",
                                                              "E5/9:501(4)@103", "E5/9:502(0)@103"}));
    EXPECT_EQ(queue->GetWaitingUsers(), (std::vector<uint32_t>{101, 102, 103, 100}));
    EXPECT_EQ(QueueIdOf(103), 9);
    EXPECT_EQ(queue->GetIntValue(QUEUE_INFO_LENGTH), 4u);
    uint32_t seconds = 99;
    uint32_t priority = 0;
    EXPECT_EQ(queue->GetFirstUserWait(&seconds, &priority), 0);
    EXPECT_EQ(priority, 5u);
    EXPECT_LE(seconds, 1u);
    EXPECT_EQ(queue->IsUserInQueue(103), 1);
    EXPECT_EQ(queue->IsUserInQueue(104), 0);
}

TEST_F(QueueTest, EnterTwiceLeaveUnlistedAndUnknownUsers)
{
    AddUser(100, 1);
    Enter(100);
    sink.Take();
    // A repeated enter gets a success result only: no second entry and no new position packets.
    Enter(100);
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"E5/9:502(0)@100"});
    EXPECT_EQ(queue->GetWaitingCount(), 1u);
    EXPECT_EQ(queue->Enter(555), -1);  // no client-user object
    EXPECT_EQ(queue->Leave(555, 0), -1);
    // A user the centre knows but the queue does not list fails just like an unknown one, and
    // neither attempt sends anything.
    AddUser(101, 1);
    EXPECT_EQ(queue->Leave(101, 0), -1);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(queue->Leave(100, 0), 0);
    EXPECT_EQ(sink.TakeDescribed(), (std::vector<std::string>{"P5/9:504=0@100", "E5/9:505(0)@100"}));
    EXPECT_EQ(QueueIdOf(100), -1);
}

TEST_F(QueueTest, WaitingUsersHearOfEntersAndLeavesUnderTheCentreFlag)
{
    centre.SetInitFlags(OBJECT_CENTER_FLAG_NOTIFY_QUEUE);
    AddUser(100, 1);
    AddUser(101, 1);
    Enter(100);
    sink.Take();
    Enter(101);
    std::vector<std::string> sent = sink.TakeDescribed();
    // The entrant is told of its own enter too, so it is already listed when the notice goes out.
    // The search ignores order because other packets are sent alongside.
    EXPECT_NE(std::find(sent.begin(), sent.end(), "E5/9:503(101)@100"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "E5/9:503(101)@101"), sent.end());
    centre.OnReceiveObjectCtrl(101, 5, 9, QUEUE_CTRL_LEAVE, 77, 0, 0, 0, nullptr);
    auto got = sink.Take();
    // By now 101 is off the list, so the leave notice goes to 100 alone. The 77 given with the
    // leave control travels as the event's second parameter.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].Describe(), "E5/9:504(101)@100");
    EXPECT_EQ(got[2].fields.params[1], 77u);
}

TEST_F(QueueTest, PopFirstUserTakesTheHeadForAnAgent)
{
    EXPECT_FALSE(queue->PopFirstUser());
    uint32_t s = 0;
    uint32_t p = 0;
    EXPECT_EQ(queue->GetFirstUserWait(&s, &p), -1);
    AddUser(100, 1);
    // Entering the area first gives the user an area-user object, which is what the pop hands
    // back.
    centre.OnReceiveObjectCtrl(100, 4, 3, OBJECT_CTRL_USERENTER, 0, 0, 0, 0, nullptr);
    Enter(100);
    sink.Take();
    sp<CObjectBase> taken = queue->PopFirstUser();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->GetObjectType(), OBJECT_TYPE_AREAUSER);
    EXPECT_EQ(taken->GetObjectId(), 100u);
    // A popped user hears a leave result of 751 instead of 0, which tells being taken by an agent
    // from leaving by itself.
    EXPECT_EQ(sink.TakeDescribed(), std::vector<std::string>{"E5/9:505(751)@100"});
    EXPECT_EQ(queue->GetWaitingCount(), 0u);
    EXPECT_EQ(area->GetChangeTick(), 1000u);
}

TEST_F(QueueTest, ChangesBroadcastOnceAfterTheInterval)
{
    struct Case {
        const char* name;
        uint32_t start;
    };
    // The second start is 1024 ms before the 32-bit tick wraps: start + 2001 reads 977, and only
    // unsigned subtraction still gives 2001 elapsed.
    for (Case c : {Case{"plain", 5000}, Case{"across the wrap", 0xFFFFFC00u}}) {
        SCOPED_TRACE(c.name);
        TestClock::now = c.start;
        sp<CQueueObject> q(static_cast<CQueueObject*>(area->CreateChildObject(OBJECT_TYPE_QUEUE, c.start).get()));
        AddUser(200, 1);
        AddUser(201, 1);
        // The centre's timer does nothing in mode 0.
        centre.SetMode(1);
        q->Enter(200);
        TestClock::now = c.start + 1500;
        // The second change does not restart the wait: the broadcast is still due 2001 ms after
        // the first one, not at 3501.
        q->Enter(201);
        sink.Take();
        TestClock::now = c.start + 2000;
        centre.OnTimer();
        EXPECT_TRUE(sink.Take().empty());
        TestClock::now = c.start + 2001;
        centre.OnTimer();
        EXPECT_EQ(sink.Take().size(), 8u);  // two users, four packets each
        // Another full interval has passed, but the broadcast used up the pending change, so
        // nothing is sent.
        TestClock::now = c.start + 5000;
        centre.OnTimer();
        EXPECT_TRUE(sink.Take().empty());
        centre.SetMode(0);
        q->Reset();
        // Without the removal, the next case's timer steps would visit this queue as well.
        area->RemoveChildObject(OBJECT_TYPE_QUEUE, c.start);
    }
}

TEST_F(QueueTest, LocalViewOfEnterAndLeaveResults)
{
    uint32_t v = 0;
    ASSERT_EQ(queue->GetValue(QUEUE_INFO_POSITION, &v, 4), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // A refused enter does not start the clock.
    queue->OnReceiveObjectEvent(0, QUEUE_EVENT_ENTERRESULT, 4, 0, 0, 0, nullptr);
    TestClock::now = 3000;
    ASSERT_EQ(queue->GetValue(QUEUE_INFO_WAITSECONDS, &v, 4), 0);
    EXPECT_EQ(v, 0u);
    queue->OnReceiveObjectEvent(0, QUEUE_EVENT_ENTERRESULT, 0, 0, 0, 0, nullptr);
    uint32_t three = 3;
    queue->OnReceivePropertyData(0, QUEUE_INFO_POSITION, &three, 4);
    queue->OnReceivePropertyData(0, QUEUE_INFO_ENTERPOSITION, &three, 4);
    // The accepted enter came at 3000, so 1500 ms have passed, and whole seconds give 1.
    TestClock::now = 4500;
    ASSERT_EQ(queue->GetValue(QUEUE_INFO_WAITSECONDS, &v, 4), 0);
    EXPECT_EQ(v, 1u);
    ASSERT_EQ(queue->GetValue(QUEUE_INFO_POSITION, &v, 4), 0);
    EXPECT_EQ(v, 3u);
    queue->OnReceiveObjectEvent(0, QUEUE_EVENT_LEAVERESULT, 0, 0, 0, 0, nullptr);
    for (uint32_t id : {QUEUE_INFO_POSITION, QUEUE_INFO_ENTERPOSITION}) {
        ASSERT_EQ(queue->GetValue(id, &v, 4), 0);
        EXPECT_EQ(v, 0xFFFFFFFFu);
    }
    ASSERT_EQ(queue->GetValue(QUEUE_INFO_WAITSECONDS, &v, 4), 0);
    EXPECT_EQ(v, 0u);
    // 503 is an event code, not a queue property, and a size other than 4 is refused even for a
    // valid property.
    EXPECT_EQ(queue->GetValue(503, &v, 4), -1);
    EXPECT_EQ(queue->GetValue(QUEUE_INFO_WAITSECONDS, &v, 8), -1);
}

TEST_F(QueueTest, AnnouncementAndResetSendAreaZero)
{
    queue->SendObjectToUser(42);
    std::vector<std::string> sent = sink.TakeDescribed();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "C5/9:2(3)@42");
    EXPECT_EQ(sent[sent.size() - 2], "P5/9:504=0@42");
    EXPECT_EQ(sent.back(), "E5/9:1(0)@42");
    // After the reset the create control names area 0 instead of 3.
    queue->Reset();
    queue->SendObjectToUser(42);
    EXPECT_EQ(sink.TakeDescribed().front(), "C5/9:2(0)@42");
    EXPECT_EQ(queue->ObjectControl(OBJECT_CTRL_SENDTOUSER, 42, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(queue->ObjectControl(1, 42, 0, 0, 0, nullptr), -1);
}

}  // namespace
