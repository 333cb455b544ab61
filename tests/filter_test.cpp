// SPDX-License-Identifier: MIT
#include "filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fakes.h"
#include "stream_helpers.h"

namespace {

using namespace std::string_literals;

class Filter : public testing::Test {
 protected:
  void SetUp() override {
    reset_fakes();
    dns().reverse = {{"192.0.2.7", "host.example"}, {"192.0.2.8", "other.example"}};
    dns().forward = {{"host.example", "192.0.2.7"}, {"other.example", "192.0.2.8"}};
  }
  void TearDown() override { reset_fakes(); }

  std::string run(const std::string& input, std::size_t block_size) {
    const int in = memory_file(input);
    const int out = memory_file("");
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    host_cache hosts(fake_resolver(), fake_allocator());
    {
      const file_size_bound bound(filter_output_bound(input));
      filter_stream(in, out, hosts, block_size);
    }
    std::string output = file_contents(out);
    close(in);
    close(out);
    return output;
  }
};

TEST_F(Filter, WritesOneLinePerLineWithOnlyTheWordChanged) {
  const std::string long_rest(300000, 'r');
  struct stream_case {
    std::string input, output;
  };
  const stream_case cases[] = {
      {"", ""},
      // Names in place of addresses, the rest byte for byte.
      {"192.0.2.7 - - [18/Dec/2026] \"GET / HTTP/1.1\" 200\n",
       "host.example - - [18/Dec/2026] \"GET / HTTP/1.1\" 200\n"},
      {"192.0.2.7 a\n192.0.2.8 b\n192.0.2.9 c\n192.0.2.7 d\n",
       "host.example a\nother.example b\n192.0.2.9 c\nhost.example d\n"},
      // White space: none before, one blank after the word, the rest's kept.
      {" \t192.0.2.7 \t\t a  b\t  \n", "host.example a  b\t  \n"},
      {"host.example  x\n-\ty\n", "host.example x\n- y\n"},
      // Words that start with a digit but are no address stand for themselves.
      {"999.1.2.3 x\n1st y\n2026-12-18 z\n", "999.1.2.3 x\n1st y\n2026-12-18 z\n"},
      // CRLF endings keep their carriage return; a last line gets its newline.
      {"192.0.2.7 a\r\n192.0.2.8 b", "host.example a\r\nother.example b\n"},
      // Fewer than two fields, and nothing from an earlier line.
      {"192.0.2.7 a b\n\n   \t\n192.0.2.7\n192.0.2.8 \t\nword\n",
       "host.example a b\n\n\nhost.example\nother.example\nword\n"},
      // NUL and high bytes pass; a word with a NUL is no address.
      {"192.0.2.7 a\0b\xff\n"s, "host.example a\0b\xff\n"s},
      {"192.0.2.7\0 x\n\0 y\n"s, "192.0.2.7\0 x\n\0 y\n"s},
      {"\xc3\xa9 \x80\n", "\xc3\xa9 \x80\n"},
      // A line far longer than any buffer stays one line.
      {"192.0.2.7 " + long_rest + "\n192.0.2.8 x\n",
       "host.example " + long_rest + "\nother.example x\n"},
      {long_rest + " x\n", long_rest + " x\n"},
  };
  // Small blocks move every line across buffer edges and make both buffers grow or spill.
  for (const std::size_t block_size :
       {std::size_t{1}, std::size_t{7}, std::size_t{64}, default_block_size}) {
    for (const auto& c : cases) {
      EXPECT_TRUE(same_bytes(run(c.input, block_size), c.output))
          << "block size " << block_size << ", input "
          << testing::PrintToString(c.input.substr(0, 80));
    }
  }
}

TEST_F(Filter, AsksOncePerDistinctWordAndNeverForOtherWords) {
  run("192.0.2.7 a\nx 192.0.2.8\n192.0.2.7 b\n-192.0.2.8\n192.0.2.9 c\n192.0.2.9 d\n", 16);
  EXPECT_EQ(dns().reverse_asked, (std::vector<std::string>{"192.0.2.7", "192.0.2.9"}));
}

using FilterDeathTest = Filter;

TEST_F(FilterDeathTest, ReportsReadAndWriteErrors) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  const int out = memory_file("");
  EXPECT_EXIT(
      {
        host_cache hosts(fake_resolver(), fake_allocator());
        filter_stream(directory, out, hosts);
      },
      testing::ExitedWithCode(1), "^Can't read standard input: Is a directory\n$");
  const int in = memory_file("192.0.2.7 a\n");
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EXIT(
      {
        host_cache hosts(fake_resolver(), fake_allocator());
        filter_stream(in, full, hosts);
      },
      testing::ExitedWithCode(1), "^Can't write standard output: No space left on device\n$");
  close(directory);
  close(out);
  close(in);
  close(full);
}

TEST_F(FilterDeathTest, WritesOutHandledLinesBeforeRunningOutOfMemory) {
  const int in =
      memory_file("192.0.2.7 a\n999.1 b\n" + std::string(70, '0') + "10.0.0.1 c\n10.2 d\n");
  const int out = memory_file("");
  // The first word's record, its name and the index; a word that is no
  // address takes none; then the copy of a long word fails, before the
  // lines are written out for its lookup.
  memory().fail_at = 4;
  EXPECT_EXIT(
      {
        host_cache hosts(fake_resolver(), fake_allocator());
        filter_stream(in, out, hosts);
      },
      testing::ExitedWithCode(1), "^Can't allocate [0-9]+ bytes\n$");
  EXPECT_EQ(file_contents(out), "host.example a\n999.1 b\n");
  // When writing them out fails too, the failure that ended the run is the one reported.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  lseek(in, 0, SEEK_SET);
  EXPECT_EXIT(
      {
        host_cache hosts(fake_resolver(), fake_allocator());
        filter_stream(in, full, hosts);
      },
      testing::ExitedWithCode(1), "^Can't allocate [0-9]+ bytes\n$");
  close(in);
  close(out);
  close(full);
}

}  // namespace
