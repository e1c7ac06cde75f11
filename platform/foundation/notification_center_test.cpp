/*
 * Uses local centers rather than the shared one, so the tests do not affect each other. The first
 * test checks thread, filtering by name and key order of the payload; the second lets a handler
 * remove observers during a post and compares the exact sequence of calls.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::Notification;
using plat::NotificationCenter;
using plat::UserInfo;

struct Received {
    std::string name;
    std::thread::id thread;
    std::vector<std::string> keys;
};

TEST(NotificationCenter, DeliversOnPostingThreadWithOrderedUserInfo) {
    NotificationCenter center;
    std::mutex m;
    std::vector<Received> got;
    auto token = center.addObserver("CallStateChanged", [&](const Notification& n) {
        // The handler runs on two different threads, so it guards the vector.
        std::lock_guard<std::mutex> lock(m);
        got.push_back({n.name, std::this_thread::get_id(), n.userInfo.keys()});
    });
    ASSERT_NE(token, 0u);

    UserInfo info{{"zeta", std::int64_t{1}}, {"alpha", std::string("a")}, {"mid", UserInfo::Bytes{1, 2}}};
    info.set("zeta", std::int64_t{9});  // replacing keeps the position
    // No observer has this name, so it adds nothing to got.
    center.post("Other");
    center.post("CallStateChanged", nullptr, info);
    std::thread::id worker;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        // The keys are out of alphabetical order, so sorting them would fail the check below.
        center.post("CallStateChanged", nullptr, UserInfo{{"b", std::int64_t{2}}, {"a", std::int64_t{1}}});
    });
    t.join();

    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(got[1].thread, worker);
    EXPECT_EQ(got[1].keys, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(info.integer("zeta"), 9);
    EXPECT_EQ(info.string("alpha"), "a");
    // The key exists but holds text, and a look-up of another type answers absent instead of
    // converting.
    EXPECT_EQ(info.integer("alpha"), std::nullopt);
    EXPECT_EQ(info.bytes("mid"), (UserInfo::Bytes{1, 2}));
}

TEST(NotificationCenter, RemovingDuringPostIsSafe) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Declared before the first handler, which captures it by reference and reads the real token
    // only when it runs.
    plat::ObserverToken second = 0;
    plat::ObserverToken first = center.addObserver("N", [&](const Notification&) {
        calls.push_back("first");
        // The post still holds a reference to this observer, so the handler can finish after
        // removing itself.
        center.removeObserver(first);   // itself
        center.removeObserver(second);  // one not yet called in this post
    });
    second = center.addObserver("N", [&](const Notification&) { calls.push_back("second"); });
    center.addObserver("", [&](const Notification& n) { calls.push_back("any:" + n.name); });
    int objectA = 0, objectB = 0;
    center.addObserver("N", &objectA, [&](const Notification&) { calls.push_back("objectA"); });

    // Calls "first", which removes itself and "second", then the observer with the empty name. The
    // objectA observer is skipped because the object differs.
    center.post("N", &objectB);
    // Both remaining observers match this time, which gives the last two entries.
    center.post("N", &objectA);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "any:N", "any:N", "objectA"}));
    // The observer with the empty name and the one for objectA are left.
    EXPECT_EQ(center.observerCount(), 2u);
}

}  // namespace
