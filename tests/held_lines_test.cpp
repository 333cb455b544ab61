// SPDX-License-Identifier: MIT
#include "held_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

TEST(HeldLines, CopyLinesWithAddressesAnywhere) {
  // Lines of -a, with and without -k: a line waits for every address in it,
  // and those after it wait for it; a named address with -k is written
  // NAME[ADDRESS], one without a name as it stood.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "-k" : "without -k");
    reset_fakes();
    host_cache hosts(fake_resolver(), fake_allocator());
    cache_entry* named = hosts.add_pending("192.0.2.7", hosts.hash_of("192.0.2.7"));
    cache_entry* unnamed = hosts.add_pending("203.0.113.5", hosts.hash_of("203.0.113.5"));
    const int fd = memory_file("");
    ASSERT_GE(fd, 0);
    {
      output_buffer out(fd, 64);
      held_lines held(keep);
      const std::string both = "from 192.0.2.7 to [203.0.113.5]:80.";
      const address_part both_parts[] = {{5, 9, named}, {19, 11, unnamed}};
      held.write_or_hold(out, both, both_parts);
      const std::string first = "192.0.2.7 first";
      const address_part first_parts[] = {{0, 9, named}};
      held.write_or_hold(out, first, first_parts);
      held.write_or_hold(out, named, "word");
      hosts.answer(named, "good.example");
      held.release(out);
      out.flush();
      EXPECT_EQ(file_contents(fd), "");
      hosts.answer(unnamed, "");
      held.release(out);
      // Once nothing waits, a line whose answers are in goes out at once.
      held.write_or_hold(out, first, first_parts);
      out.flush();
      EXPECT_TRUE(held.empty());
      const std::string name = keep ? "good.example[192.0.2.7]" : "good.example";
      EXPECT_EQ(file_contents(fd), "from " + name + " to [203.0.113.5]:80.\n" + name + " first\n" +
                                       name + " word\n" + name + " first\n");
    }
    close(fd);
  }
  reset_fakes();
}

TEST(HeldLines, HoldEmptyTextsAsLines) {
  // Only empty texts held: every view handed to the output still points
  // somewhere (the sanitizers' run checks that no null pointer reaches memcpy).
  reset_fakes();
  host_cache hosts(fake_resolver(), fake_allocator());
  cache_entry* first = hosts.add_pending("192.0.2.7", hosts.hash_of("192.0.2.7"));
  const int fd = memory_file("");
  ASSERT_GE(fd, 0);
  {
    output_buffer out(fd, 64);
    held_lines held;
    held.hold(first, "");
    held.hold(std::string_view(), std::string_view());
    hosts.answer(first, "good.example");
    held.release(out);
    out.flush();
    EXPECT_TRUE(held.empty());
  }
  EXPECT_EQ(file_contents(fd), "good.example\n\n");
  close(fd);
  reset_fakes();
}

TEST(HeldLines, KeepTheirBytesAcrossPartialReleases) {
  // Lines leave a few at a time while more come, so that the held bytes and
  // their records are moved to the front and grow many times over.
  reset_fakes();
  host_cache hosts(fake_resolver(), fake_allocator());
  const int fd = memory_file("");
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    output_buffer out(fd, 4096);
    held_lines held;
    std::vector<cache_entry*> waiting;
    for (int i = 0; i < 30000; ++i) {
      const std::string rest = std::string("line ").append(std::to_string(i)) +
                               std::string(static_cast<std::size_t>(i % 97), 'r');
      if (i % 50 == 0) {
        const std::string word = std::string("10.0.")
                                     .append(std::to_string(i / 256))
                                     .append(".")
                                     .append(std::to_string(i % 256));
        cache_entry* entry = hosts.add_pending(word, hosts.hash_of(word));
        waiting.push_back(entry);
        held.hold(entry, rest);
        expected +=
            std::string("h").append(std::to_string(i)).append(" ").append(rest).append("\n");
      } else {
        const std::string word = std::string("w").append(std::to_string(i));
        held.hold(word, rest);
        expected +=
            std::string("w").append(std::to_string(i)).append(" ").append(rest).append("\n");
      }
      // Every 70 lines, the oldest address still waiting gets its answer.
      if (i % 70 == 69 && !waiting.empty()) {
        const std::string name = std::string("h").append(std::to_string((i / 70) * 50));
        hosts.answer(waiting.front(), name);
        waiting.erase(waiting.begin());
        held.release(out);
      }
    }
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      const std::size_t line = (30000 / 70 + k) * 50;
      hosts.answer(waiting[k], std::string("h").append(std::to_string(line)));
    }
    held.release(out);
    EXPECT_TRUE(held.empty());
    out.flush();
  }
  EXPECT_TRUE(same_bytes(file_contents(fd), expected));
  close(fd);
  reset_fakes();
}

}  // namespace
