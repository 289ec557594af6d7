/*
 * Checks a result type that holds either a value or an error text: reading both sides through a
 * small helper, keeping them apart when the value is itself text, and carrying a move-only value
 * or none.
 */
#include "support/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvo {
namespace {

Expected<int> half(int n) {
  if (n % 2 != 0) return Unexpected("odd: " + std::to_string(n));
  return n / 2;
}

TEST(ExpectedTest, HoldsAValueOrTheErrorText) {
  const auto even = half(8);
  ASSERT_TRUE(even);
  EXPECT_EQ(*even, 4);
  EXPECT_EQ(even.value_or(-1), 4);

  const auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "odd: 3");
  EXPECT_EQ(odd.value_or(-1), -1);
}

TEST(ExpectedTest, TextValuesAreNotMistakenForErrors) {
  // Both sides are built from text, so the Unexpected wrapper alone tells them apart.
  const Expected<std::string> value = std::string("fine");
  const Expected<std::string> error = Unexpected("broken");
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(*value, "fine");
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "broken");
}

TEST(ExpectedTest, MoveOnlyValuesAndVoid) {
  Expected<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  // The rvalue call moves the pointer out; a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  const Expected<void> done;
  const Expected<void> failed = Unexpected("disk full");
  EXPECT_TRUE(done);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
}  // namespace orvo
