// SPDX-License-Identifier: MIT
#include "held_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fakes.h"
#include "stream_helpers.h"

namespace {

TEST(HeldLines, LeaveInInputOrderOnceAnswered) {
  reset_fakes();
  host_cache hosts(fake_resolver(), fake_allocator());
  cache_entry* first = hosts.add_pending("192.0.2.7", hosts.hash_of("192.0.2.7"));
  cache_entry* second = hosts.add_pending("10.1", hosts.hash_of("10.1"));
  const int fd = memory_file("");
  ASSERT_GE(fd, 0);
  {
    output_buffer out(fd, 64);
    held_lines held;
    EXPECT_TRUE(held.empty());
    held.hold(first, "a");
    held.hold("plain", "b");
    held.hold(second, "");
    held.hold(first, std::string(300, 'c'));
    EXPECT_GE(held.bytes(), 310U);
    // Nothing leaves before the first line's answer, whatever follows it.
    hosts.answer(second, "ten.example");
    held.release(out);
    out.flush();
    EXPECT_EQ(file_contents(fd), "");
    // Then every line up to the next that waits.
    hosts.answer(first, "");
    held.release(out);
    out.flush();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.bytes(), 0U);
    EXPECT_EQ(file_contents(fd),
              "192.0.2.7 a\nplain b\nten.example\n192.0.2.7 " + std::string(300, 'c') + "\n");
  }
  close(fd);
  reset_fakes();
}

}  // namespace
