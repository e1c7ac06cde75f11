/*
 * Checks that CMemoryPool returns items in the order they were kept, reuses its list nodes, sweeps
 * by age and destroys what it still holds. The fixture replaces the tick count with g_now, so a
 * test sets an item's age by assigning g_now before the push and again before the sweep. Item
 * counts destructions in g_destroyed, which shows whether the pool really released an item or
 * merely dropped it from its count.
 */
#include "coresdk/core/runtime/MemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> g_now{1};
uint32_t FakeTick() { return g_now.load(); }

std::atomic<int> g_destroyed{0};

// The pool deletes through Item*, so the virtual destructor is what lets DerivedItem free its
// payload.
struct Item {
    explicit Item(int v) : value(v) {}
    virtual ~Item() { g_destroyed.fetch_add(1); }
    int value;
};
struct DerivedItem : Item {
    explicit DerivedItem(int v) : Item(v), payload(new int[4]) {}
    ~DerivedItem() override { delete[] payload; }
    int* payload;
};

class MemoryPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1;
        g_destroyed = 0;
        SetTickCountOverride(&FakeTick);
    }
    // The override is process-wide and would otherwise leak into later tests.
    void TearDown() override { SetTickCountOverride(nullptr); }
};

TEST_F(MemoryPoolTest, FirstInFirstOutWithNodeReuse)
{
    CMemoryPool<Item> pool;
    EXPECT_EQ(pool.FetchItem(), nullptr);
    pool.PushItem(nullptr);
    EXPECT_EQ(pool.GetItemCount(), 0);

    Item* a = new Item(1);
    Item* b = new Item(2);
    pool.PushItem(a);
    pool.PushItem(b);
    EXPECT_EQ(pool.GetItemCount(), 2);
    EXPECT_EQ(pool.FetchItem(), a);
    EXPECT_EQ(pool.GetSpareCount(), 1);
    pool.PushItem(a);  // takes the spare node
    EXPECT_EQ(pool.GetSpareCount(), 0);
    // Pushing a again put it behind b, so b is now the oldest.
    EXPECT_EQ(pool.FetchItem(), b);
    EXPECT_EQ(pool.FetchItem(), a);
    EXPECT_EQ(pool.FetchItem(), nullptr);
    EXPECT_EQ(pool.GetItemCount(), 0);
    EXPECT_EQ(pool.GetSpareCount(), 2);
    delete a;
    delete b;

    // Kept items go with the pool, through their virtual destructor.
    {
        CMemoryPool<Item> owner;
        owner.PushItem(new DerivedItem(3));
        owner.PushItem(new Item(4));
    }
    // Four are a and b, deleted above, plus the two still kept when owner went out of scope.
    EXPECT_EQ(g_destroyed, 4);
}

TEST_F(MemoryPoolTest, IdleSweepAtTheAgeLimit)
{
    CMemoryPool<Item> pool;
    g_now = 1000;
    pool.PushItem(new Item(1));
    g_now = 1001;
    pool.PushItem(new Item(2));
    g_now = 5000;
    pool.PushItem(new Item(3));
    g_now = 1000;  // set back so that the tail is one of the oldest
    pool.PushItem(new Item(4));

    g_now = 61000;
    // The ages are now 60000, 59999, 56000 and 60000, so items 1 and 4 go: the head and the tail
    // of the list.
    pool.ReleaseIdleItems(60000);
    // 60000 ms idle goes, 59999 ms stays; the order of the rest is unchanged.
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(pool.GetItemCount(), 2);

    // The released item was the tail: a new push must land after item 3.
    pool.PushItem(new Item(5));
    // A tail pointer left on the freed node would lose item 5 here.
    std::vector<int> order;
    while (Item* item = pool.FetchItem()) {
        order.push_back(item->value);
        delete item;
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 5}));
}

TEST_F(MemoryPoolTest, IdleSweepOfSpareNodes)
{
    CMemoryPool<Item> pool;
    // These items live on the stack, so both must be fetched before the pool is destroyed, or it
    // would delete them.
    Item a(1), b(2);
    g_now = 1000;
    pool.PushItem(&a);
    pool.PushItem(&b);
    EXPECT_EQ(pool.FetchItem(), &a);  // spare node stamped 1000
    g_now = 1001;
    EXPECT_EQ(pool.FetchItem(), &b);  // spare node stamped 1001
    EXPECT_EQ(pool.GetSpareCount(), 2);
    g_now = 61000;
    // The node stamped 1000 is 60000 ms old and goes; the one stamped 1001 is 59999 ms old and
    // stays until the next tick.
    pool.ReleaseIdleItems(60000);
    EXPECT_EQ(pool.GetSpareCount(), 1);
    g_now = 61001;
    pool.ReleaseIdleItems(60000);
    EXPECT_EQ(pool.GetSpareCount(), 0);
}

TEST_F(MemoryPoolTest, SweepEmptiesAndWrapsTheTick)
{
    CMemoryPool<Item> pool;
    g_now = 0xFFFFFF00u;  // the tick wraps during the minute
    pool.PushItem(new Item(1));
    pool.PushItem(new Item(2));
    // The start is 256 below 2^32, so the tick now reads 59743. The unsigned difference is still
    // 59999, one short of the limit.
    g_now = 0xFFFFFF00u + 59999u;
    pool.ReleaseIdleItems(60000);
    EXPECT_EQ(pool.GetItemCount(), 2);
    g_now = 0xFFFFFF00u + 60000u;
    pool.ReleaseIdleItems(60000);
    EXPECT_EQ(pool.GetItemCount(), 0);
    EXPECT_EQ(g_destroyed, 2);
    // The sweep must have reset both head and tail, or this push would link behind a freed node
    // and the fetch would not find it.
    Item* again = new Item(9);
    pool.PushItem(again);
    EXPECT_EQ(pool.FetchItem(), again);
    delete again;
}

TEST_F(MemoryPoolTest, RawBlocksAreFreed)
{
    // The address sanitizer reports a malloc/delete mismatch if the pool used
    // delete for raw blocks.
    CMemoryPool<char> pool(true);
    for (int i = 0; i < 4; ++i) pool.PushItem(static_cast<char*>(std::malloc(1500)));
    // The blocks were stamped 1, so their age is 69999 and the sweep frees them; the later push
    // covers Release.
    g_now = 70000;
    pool.ReleaseIdleItems(60000);
    EXPECT_EQ(pool.GetItemCount(), 0);
    pool.PushItem(static_cast<char*>(std::malloc(1500)));
    pool.Release();
    EXPECT_EQ(pool.GetItemCount(), 0);
    EXPECT_EQ(pool.GetSpareCount(), 0);
}

TEST_F(MemoryPoolTest, ConcurrentFetchAndPush)
{
    SetTickCountOverride(nullptr);
    CMemoryPool<Item> pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < 5000; ++i) {
                Item* item = pool.FetchItem();
                if (item == nullptr) item = new Item(i);
                pool.PushItem(item);
            }
        });
    }
    for (auto& th : threads) th.join();
    // A thread makes an item only when the pool is empty, and each thread holds at most one, so
    // four threads never need more than four. The last push leaves at least one.
    EXPECT_GE(pool.GetItemCount(), 1);
    EXPECT_LE(pool.GetItemCount(), 4);
}

}  // namespace
