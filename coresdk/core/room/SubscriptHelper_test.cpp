// Subscription records: stamped only when present, per (user, kind).
#include <gtest/gtest.h>

#include "coresdk/core/room/SubscriptHelper.h"
#include "coresdk/core/runtime/Platform.h"

namespace {

uint32_t g_now = 1000;
uint32_t Now() { return g_now; }

TEST(SubscriptHelper, UpdateRecvTimeStampsOnlyTheMatchingRecord)
{
    SetTickCountOverride(&Now);
    CSubscriptHelper h;
    h.UpdateRecvTime(7, CSubscriptHelper::KIND_VIDEO);
    EXPECT_EQ(h.GetCount(), 0u);
    h.AddSubscript(7, CSubscriptHelper::KIND_VIDEO);
    h.AddSubscript(7, CSubscriptHelper::KIND_AUDIO);
    g_now = 5000;
    h.UpdateRecvTime(7, CSubscriptHelper::KIND_VIDEO);
    h.UpdateRecvTime(8, CSubscriptHelper::KIND_AUDIO);
    EXPECT_EQ(h.Find(7, CSubscriptHelper::KIND_VIDEO)->dwLastRecvTick, 5000u);
    EXPECT_EQ(h.Find(7, CSubscriptHelper::KIND_AUDIO)->dwLastRecvTick, 1000u);
    EXPECT_FALSE(h.Find(8, CSubscriptHelper::KIND_AUDIO).has_value());
    h.RemoveSubscript(7, CSubscriptHelper::KIND_VIDEO);
    EXPECT_EQ(h.GetCount(), 1u);
    SetTickCountOverride(nullptr);
}

}  // namespace
