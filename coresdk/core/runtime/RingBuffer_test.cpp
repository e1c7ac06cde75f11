/*
 * Checks CRingBuffer in three ways: scripted steps with exact positions, a buffer before and after
 * Create, and random operations. In the scripted and random tests a std::deque holds the bytes the
 * ring should contain. It changes only when the ring reports success, so a refused call that
 * altered the ring shows up as a difference. The public positions are read directly, because the
 * wrap from the last storage byte to 0 can't be seen through the sizes alone.
 */
#include "coresdk/core/runtime/RingBuffer.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// One step of a scripted sequence: 'w' write n bytes, 'r' read n bytes,
// 's' skip n bytes; then the expected result and state.
struct Step {
    char op;
    int32_t n;
    int result;
    // State after the step. A step with result 0 repeats the values of the step before it, since a
    // refused call must change nothing.
    int32_t readPos, writePos, freeSize;
};

struct Script {
    const char* name;
    // The storage has one byte more, so positions run from 0 to capacity.
    int32_t capacity;
    std::vector<Step> steps;
};

// Positions wrap at capacity + 1. With capacity 6 the storage has 7 bytes: a write of 4 from
// position 3 ends at 7 and wraps to 0, and a write of 5 from position 5 ends at 10 and wraps to 3.
const Script kScripts[] = {
    {"fill exactly, then overfill",
     6,
     {{'w', 6, 1, 0, 6, 0}, {'w', 1, 0, 0, 6, 0}, {'r', 7, 0, 0, 6, 0}, {'r', 6, 1, 6, 6, 6}}},
    {"write ending at the end of the storage wraps to 0",
     6,
     {{'w', 3, 1, 0, 3, 3}, {'r', 3, 1, 3, 3, 6}, {'w', 4, 1, 3, 0, 2}, {'w', 2, 1, 3, 2, 0}, {'w', 1, 0, 3, 2, 0}}},
    {"write and read across the end",
     6,
     {{'w', 5, 1, 0, 5, 1}, {'r', 4, 1, 4, 5, 5}, {'w', 5, 1, 4, 3, 0}, {'r', 6, 1, 3, 3, 6}}},
    {"partial reads",
     8,
     {{'w', 8, 1, 0, 8, 0}, {'r', 1, 1, 1, 8, 1}, {'r', 2, 1, 3, 8, 3}, {'r', 6, 0, 3, 8, 3}, {'r', 5, 1, 8, 8, 8}}},
    {"skip past the end",
     4,
     {{'w', 4, 1, 0, 4, 0}, {'s', 3, 1, 3, 4, 3}, {'w', 3, 1, 3, 2, 0}, {'s', 3, 1, 1, 2, 3}, {'s', 2, 0, 1, 2, 3}}},
    {"zero lengths and negatives",
     4,
     {{'w', 0, 1, 0, 0, 4}, {'r', 0, 1, 0, 0, 4}, {'w', -1, 0, 0, 0, 4}, {'r', -1, 0, 0, 0, 4}, {'s', -1, 0, 0, 0, 4}}},
};

TEST(RingBuffer, ScriptedSequences)
{
    for (const auto& script : kScripts) {
        SCOPED_TRACE(script.name);
        CRingBuffer ring;
        ASSERT_EQ(ring.Create(script.capacity), 1);
        std::deque<uint8_t> model;
        uint8_t next = 0;
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step& s = script.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // A negative length gets an empty buffer. The raw s.n still goes to the ring, which
            // has to refuse it.
            std::vector<uint8_t> buf(static_cast<size_t>(s.n > 0 ? s.n : 0));
            int rc = 0;
            if (s.op == 'w') {
                // Values count up from 1 across all writes of a script, so a lost, doubled or
                // swapped byte is noticed when it is read back.
                for (auto& b : buf) b = ++next;
                rc = ring.Write(buf.data(), s.n);
                if (rc) model.insert(model.end(), buf.begin(), buf.end());
            } else if (s.op == 'r') {
                rc = ring.Read(buf.data(), s.n);
                if (rc) {
                    for (uint8_t b : buf) {
                        EXPECT_EQ(b, model.front());
                        model.pop_front();
                    }
                }
            } else {
                rc = ring.Skip(s.n);
                if (rc) model.erase(model.begin(), model.begin() + s.n);
            }
            EXPECT_EQ(rc, s.result);
            EXPECT_EQ(ring.m_nReadPos, s.readPos);
            EXPECT_EQ(ring.m_nWritePos, s.writePos);
            EXPECT_EQ(ring.GetFreeSize(), s.freeSize);
            EXPECT_EQ(ring.GetDataSize(), static_cast<int32_t>(model.size()));
        }
    }
}

// A ring without storage has size 0 and must refuse one-byte calls rather than touch the null
// buffer.
TEST(RingBuffer, CreateAndStoragelessBuffer)
{
    CRingBuffer ring;
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(ring.GetFreeSize(), 0);
    EXPECT_EQ(ring.Write(b, 1), 0);
    EXPECT_EQ(ring.Read(b, 1), 0);
    EXPECT_EQ(ring.Skip(1), 0);

    ASSERT_EQ(ring.Create(6000), 1);
    EXPECT_EQ(ring.m_nSize, 6001);
    std::vector<uint8_t> big(6000, 0xAB);
    EXPECT_EQ(ring.Write(big.data(), 6000), 1);
    EXPECT_EQ(ring.Write(b, 1), 0);

    // Creating again on a live buffer starts it empty.
    ASSERT_EQ(ring.Create(4), 1);
    EXPECT_EQ(ring.m_nReadPos, 0);
    EXPECT_EQ(ring.m_nWritePos, 0);
    EXPECT_EQ(ring.GetFreeSize(), 4);
    EXPECT_EQ(ring.GetDataSize(), 0);
    // A refused Create leaves the existing storage in use, so the 4 free bytes are still there
    // afterwards.
    EXPECT_EQ(ring.Create(-1), 0);
    EXPECT_EQ(ring.GetFreeSize(), 4);
}

TEST(RingBuffer, RandomizedAgainstDeque)
{
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (int capacity : {1, 2, 7, 64, 1000}) {
        CRingBuffer ring;
        ASSERT_EQ(ring.Create(capacity), 1);
        std::deque<uint8_t> model;
        uint8_t next = 0;
        for (int i = 0; i < 5000; ++i) {
            // Gives 0 to capacity + 1, so empty requests and requests one byte too large both
            // occur. For capacity 1 that is 0, 1 or 2.
            int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(capacity + 2));
            std::vector<uint8_t> buf(static_cast<size_t>(n));
            switch (rng() % 3) {
            case 0: {
                for (auto& b : buf) b = ++next;
                bool fits = static_cast<int32_t>(model.size()) + n <= capacity;
                ASSERT_EQ(ring.Write(buf.data(), n), fits ? 1 : 0);
                if (fits) model.insert(model.end(), buf.begin(), buf.end());
                break;
            }
            case 1: {
                bool enough = static_cast<int32_t>(model.size()) >= n;
                ASSERT_EQ(ring.Read(buf.data(), n), enough ? 1 : 0);
                if (enough) {
                    // Compared before the erase below, while the model still holds the bytes just
                    // read.
                    ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + n);
                }
                break;
            }
            default: {
                bool enough = static_cast<int32_t>(model.size()) >= n;
                ASSERT_EQ(ring.Skip(n), enough ? 1 : 0);
                if (enough) model.erase(model.begin(), model.begin() + n);
            }
            }
            ASSERT_EQ(ring.GetDataSize(), static_cast<int32_t>(model.size()));
            ASSERT_EQ(ring.GetFreeSize(), capacity - static_cast<int32_t>(model.size()));
            // Both positions must stay inside the storage. A position equal to m_nSize would mean
            // that a wrap to 0 was missed.
            ASSERT_GE(ring.m_nReadPos, 0);
            ASSERT_LT(ring.m_nReadPos, ring.m_nSize);
            ASSERT_LT(ring.m_nWritePos, ring.m_nSize);
        }
    }
}

}  // namespace
