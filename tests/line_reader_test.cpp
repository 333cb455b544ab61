// SPDX-License-Identifier: MIT
#include "line_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(LineReader, GrowsWithoutWrapping) {
  EXPECT_EQ(grown_capacity(1), 2U);
  EXPECT_EQ(grown_capacity(SIZE_MAX / 2), SIZE_MAX - 1);
  // Doubling would wrap to 0, and realloc() to 0 bytes frees the buffer.
  EXPECT_EQ(grown_capacity(SIZE_MAX / 2 + 1), SIZE_MAX);
  EXPECT_EQ(grown_capacity(SIZE_MAX), SIZE_MAX);
}

}  // namespace
