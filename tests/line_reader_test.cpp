// SPDX-License-Identifier: MIT
#include "line_reader.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(LineReader, GrowsWithoutWrapping) {
  EXPECT_EQ(grown_capacity(1), 2U);
  EXPECT_EQ(grown_capacity(SIZE_MAX / 2), SIZE_MAX - 1);
  // Doubling would wrap to 0, and realloc() to 0 bytes frees the buffer.
  EXPECT_EQ(grown_capacity(SIZE_MAX / 2 + 1), SIZE_MAX);
  EXPECT_EQ(grown_capacity(SIZE_MAX), SIZE_MAX);
}

TEST(LineReader, HandsOverItsWholeLinesAndKeepsTheUnfinishedOne) {
  // After each chunk is written, what take_lines() hands over once it is
  // read: read by read, until a whole line comes or the pipe is empty.
  struct reads_case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> taken;  // "" where nothing whole is read
  };
  const reads_case cases[] = {
      {"whole lines", {"a b\nc\n"}, {"a b\nc\n"}},
      {"a line across reads", {"a\nb", "c\nd"}, {"a\n", "bc\n"}},
      {"no newline yet", {"abc", "def\n"}, {"", "abcdef\n"}},
      // Longer than the buffer of 8 bytes, which grows for it.
      {"a long line", {"0123456789", "abcdefghij\nx"}, {"", "0123456789abcdefghij\n"}},
      {"empty lines", {"\n\n", "\n"}, {"\n\n", "\n"}},
  };
  for (const reads_case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    line_reader reader(ends[0], 8);
    byte_buffer spare{static_cast<char*>(std::malloc(8)), 8};
    std::string handed;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_EQ(write(ends[1], c.chunks[i].data(), c.chunks[i].size()),
                static_cast<ssize_t>(c.chunks[i].size()));
      std::string_view lines;
      bool took = false;
      for (int waiting = 1; !took && waiting > 0;) {
        ASSERT_TRUE(reader.fill());
        took = reader.take_lines(spare, lines);
        ASSERT_EQ(ioctl(ends[0], FIONREAD, &waiting), 0);
      }
      EXPECT_EQ(took, !c.taken[i].empty()) << "read " << i;
      if (!took) continue;
      EXPECT_EQ(lines, c.taken[i]) << "read " << i;
      // The lines are in the buffer handed over, which the reader no longer writes.
      EXPECT_GE(lines.data(), spare.data);
      EXPECT_LE(lines.data() + lines.size(), spare.data + spare.capacity);
      handed += lines;
    }
    close(ends[1]);
    // At the end, the last line comes over without a newline.
    while (reader.fill()) {
    }
    std::string_view last;
    if (reader.take_lines(spare, last)) handed += last;
    EXPECT_FALSE(reader.take_lines(spare, last));
    std::string all;
    for (const std::string& chunk : c.chunks) all += chunk;
    EXPECT_EQ(handed, all);
    std::free(spare.data);
    close(ends[0]);
  }
}

}  // namespace
