#include <gtest/gtest.h>

#include <vector>

#include "platform/pasteboard/pasteboard.h"

TEST(Pasteboard, HoldsOneTextAndCountsChanges) {
  plat::Pasteboard& board = plat::Pasteboard::general();
  std::vector<std::optional<std::string>> seen;
  board.setChangeHook([&](const std::optional<std::string>& now) { seen.push_back(now); });
  board.clear();
  std::int64_t start = board.changeCount();
  EXPECT_FALSE(board.string().has_value());

  board.setString("13912345678");
  board.setString("");  // an empty text is still a text
  EXPECT_EQ(board.string(), std::optional<std::string>(""));
  board.clear();
  EXPECT_FALSE(board.string().has_value());
  EXPECT_EQ(board.changeCount(), start + 3);

  ASSERT_EQ(seen.size(), 4u);  // the first clear, two sets and the last clear
  EXPECT_EQ(seen[1], std::optional<std::string>("13912345678"));
  EXPECT_EQ(seen[2], std::optional<std::string>(""));
  EXPECT_FALSE(seen[3].has_value());

  // The hook may read the pasteboard itself (no lock held while it runs).
  std::optional<std::string> inside;
  board.setChangeHook([&](const std::optional<std::string>&) { inside = board.string(); });
  board.setString("x");
  EXPECT_EQ(inside, std::optional<std::string>("x"));
  board.setChangeHook(nullptr);
}
