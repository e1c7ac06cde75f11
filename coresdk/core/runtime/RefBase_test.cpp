/*
 * Exercises RefBase and sp<T> with an object that counts its first references, last strong
 * references and deletions in globals. The tests follow the counts through each kind of
 * assignment, delete an object that was never referenced, and let eight threads share one object.
 */
#include "coresdk/core/runtime/RefBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_firstRefs{0};
std::atomic<int> g_lastStrongRefs{0};
std::atomic<int> g_deletes{0};

// The public destructor allows the direct delete in one test; the one in RefBase is protected.
class Tracked : public RefBase {
public:
    Tracked() = default;
    ~Tracked() override { g_deletes.fetch_add(1); }
    int value = 7;

protected:
    void onFirstRef() override { g_firstRefs.fetch_add(1); }
    void onLastStrongRef(const void*) override { g_lastStrongRefs.fetch_add(1); }
};

class TrackedChild : public Tracked {};

class RefBaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_firstRefs = 0;
        g_lastStrongRefs = 0;
        g_deletes = 0;
    }
};

TEST_F(RefBaseTest, LastStrongReferenceDeletesOnce)
{
    {
        sp<Tracked> a(new Tracked);
        EXPECT_EQ(a->getStrongCount(), 1);
        EXPECT_EQ(g_firstRefs, 1);
        sp<Tracked> b = a;  // copy
        EXPECT_EQ(a->getStrongCount(), 2);
        // Two, because each strong reference holds a weak one as well.
        EXPECT_EQ(a->getWeakRefs()->getWeakCount(), 2);
        sp<Tracked>& same = b;
        b = same;  // self-assign keeps the object and its count
        EXPECT_EQ(a->getStrongCount(), 2);
        sp<Tracked> c(new Tracked);
        EXPECT_EQ(g_firstRefs, 2);
        c = a;  // reassign drops the other object
        // c held the only reference to the second object, so the assignment deleted it.
        EXPECT_EQ(g_deletes, 1);
        EXPECT_EQ(a->getStrongCount(), 3);
        c = c.get();  // self-assign through the raw pointer
        // The new pointer is referenced before the old one is released, so the count goes 3, 4, 3
        // and cannot touch zero.
        EXPECT_EQ(a->getStrongCount(), 3);
        sp<Tracked> moved = std::move(b);
        EXPECT_FALSE(b);
        // A move hands the reference over without changing the count.
        EXPECT_EQ(a->getStrongCount(), 3);
        c.clear();
        moved = nullptr;
        EXPECT_EQ(a->getStrongCount(), 1);
        EXPECT_EQ(g_deletes, 1);
        sp<Tracked> fromChild = sp<TrackedChild>(new TrackedChild);
        // The converting constructor takes a second reference, and the temporary then drops its
        // own.
        EXPECT_EQ(fromChild->getStrongCount(), 1);
    }
    // The three are the object shared through a, the one c first held and the child.
    EXPECT_EQ(g_deletes, 3);
    EXPECT_EQ(g_lastStrongRefs, 3);
    EXPECT_EQ(g_firstRefs, 3);
}

TEST_F(RefBaseTest, DirectDeleteWithoutReferenceFreesCounts)
{
    // The leak checker would report a counts record that is not freed.
    Tracked* t = new Tracked;
    EXPECT_EQ(t->getStrongCount(), RefBase::INITIAL_STRONG_VALUE);
    delete t;
    EXPECT_EQ(g_deletes, 1);
    EXPECT_EQ(g_firstRefs, 0);
}

TEST_F(RefBaseTest, EightThreadsCopyAndDropEndInOneDelete)
{
    for (int round = 0; round < 20; ++round) {
        g_deletes = 0;
        sp<Tracked> shared(new Tracked);
        std::atomic<bool> go{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&shared, &go, &ready, t] {
                sp<Tracked> mine = shared;  // taken before the main reference goes
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                std::vector<sp<Tracked>> copies;
                for (int i = 0; i < 2000; ++i) {
                    copies.push_back(mine);
                    // Adding t shifts the pattern, so the threads do not all drop on the same
                    // iteration.
                    if ((i + t) % 3 == 0) copies.pop_back();
                    if (copies.size() > 16) copies.clear();
                    EXPECT_EQ(mine->value, 7);
                }
            });
        }
        while (ready.load() < 8) std::this_thread::yield();
        // All eight threads hold their own reference by now, so this cannot delete the object; the
        // last drop happens in one of them.
        shared.clear();
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(g_deletes, 1) << round;
    }
}

}  // namespace
