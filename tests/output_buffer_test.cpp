// SPDX-License-Identifier: MIT
// Output to descriptors whose write() misbehaves: one that takes no bytes and
// reports no error, and one that takes a few bytes at a time and fails in
// between as an interrupted or non-blocking write does; and the bytes of each
// write() apart. This program puts its own write() in front of the C
// library's, so it is a test program of its own.
#include "output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "stream_helpers.h"

namespace {

int stalled_fd = -1;

// Writes to trickle_fd take at most three bytes, and every other call fails
// with trickle_error instead; 0 for none.
int trickle_fd = -1;
int trickle_error = 0;
int trickle_calls = 0;

// The bytes of each write to recorded_fd, which takes them all.
int recorded_fd = -1;
std::vector<std::string> recorded_writes;

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  if (fd == stalled_fd) return 0;
  if (fd == recorded_fd) {
    recorded_writes.emplace_back(static_cast<const char*>(bytes), size);
    return static_cast<ssize_t>(size);
  }
  if (fd == trickle_fd) {
    if (trickle_error != 0 && ++trickle_calls % 2 == 0) {
      errno = trickle_error;
      return -1;
    }
    size = std::min<std::size_t>(size, 3);
  }
  return syscall(SYS_write, fd, bytes, size);
}

namespace {

TEST(OutputBuffer, ShortAndRefusedWritesLoseNothing) {
  // Lines that fit the buffer, fill it, and are larger than all of it.
  const std::string lines[][2] = {
      {"a", "b"}, {"0123456789", "abc"}, {"x", std::string(40, 'y')}, {"z", ""}};
  std::string expected;
  for (const auto& line : lines)
    expected += line[0] + (line[1].empty() ? "" : " " + line[1]) + "\n";
  for (const int error : {0, EINTR, EAGAIN}) {
    SCOPED_TRACE(error);
    const int fd = memory_file("");
    ASSERT_GE(fd, 0);
    trickle_fd = fd;
    trickle_error = error;
    {
      output_buffer out(fd, 16);
      for (const auto& line : lines) out.write_line(line[0], line[1]);
      out.flush();
    }
    trickle_fd = -1;
    EXPECT_TRUE(same_bytes(file_contents(fd), expected));
    close(fd);
  }
}

TEST(OutputBuffer, WritesWholeLinesButOnesLongerThanTheBuffer) {
  constexpr std::size_t capacity = 16;
  // Lines of every size that fits the buffer, with and without a rest, end
  // everywhere in it; one fills it exactly, and two are longer than all of it.
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::size_t n = 0; n < 48; ++n) {
    lines.emplace_back(std::string(1 + n % 7, static_cast<char>('a' + n % 26)),
                       std::string(n % 3 == 0 ? 0 : n % 8, 'r'));
    if (n == 20) lines.emplace_back(std::string(capacity - 1, 'f'), "");
    if (n == 30) lines.emplace_back("x", std::string(2 * capacity, 'y'));
    if (n == 40) lines.emplace_back(std::string(capacity + 3, 'w'), "v");
  }
  std::string expected;
  // From where to where each line longer than the buffer runs, its newline with it.
  std::vector<std::pair<std::size_t, std::size_t>> long_lines;
  for (const auto& [first, rest] : lines) {
    const std::size_t start = expected.size();
    expected += first + (rest.empty() ? "" : " " + rest) + "\n";
    if (expected.size() - start > capacity) long_lines.emplace_back(start, expected.size());
  }
  recorded_writes.clear();
  recorded_fd = 1000;
  {
    output_buffer out(recorded_fd, capacity);
    for (const auto& [first, rest] : lines) out.write_line(first, rest);
    out.flush();
  }
  recorded_fd = -1;
  std::string written;
  for (const std::string& bytes : recorded_writes) {
    written += bytes;
    const std::size_t end = written.size();
    const bool in_long_line = std::any_of(long_lines.begin(), long_lines.end(), [end](auto line) {
      return line.first < end && end < line.second;
    });
    EXPECT_TRUE(bytes.ends_with('\n') || in_long_line)
        << "a write of " << testing::PrintToString(bytes) << " ends at byte " << end
        << ", inside a line that fits the buffer";
  }
  EXPECT_TRUE(same_bytes(written, expected));
}

TEST(OutputBufferDeathTest, WriteThatTakesNothingFailsAsAFullDevice) {
  const int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  // Both ways out: a full buffer spilling, and a line larger than the buffer.
  for (const std::size_t size : {std::size_t{4}, std::size_t{64}}) {
    SCOPED_TRACE(size);
    EXPECT_EXIT(
        {
          // Spinning for ever fails this test by the alarm.
          alarm(10);
          stalled_fd = fd;
          output_buffer out(fd, 16);
          out.write_line(std::string(size, 'x'), "");
          out.flush();
        },
        testing::ExitedWithCode(1), "^Can't write standard output: No space left on device\n$");
  }
  close(fd);
}

}  // namespace
