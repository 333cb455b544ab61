// SPDX-License-Identifier: MIT
// Output to a device whose write() takes no bytes and reports no error. This
// program puts its own write() in front of the C library's, so it is a test
// program of its own.
#include "output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int stalled_fd = -1;

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  if (fd == stalled_fd) return 0;
  return syscall(SYS_write, fd, bytes, size);
}

namespace {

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
          out.write(std::string(size, 'x'));
          out.flush();
        },
        testing::ExitedWithCode(1), "^Can't write standard output: No space left on device\n$");
  }
  close(fd);
}

}  // namespace
