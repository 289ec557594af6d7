#include "service/logger.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(Logger, placeholder) {
  EXPECT_EQ(formatBytes(std::vector<std::uint8_t>{3, 1, 255}), "[3 1 255]");
}

}  // namespace
}  // namespace orvo
