// SPDX-License-Identifier: MIT
#include "open_files.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

int above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

int open_for_reading(const char* path) {
  int fd;
  // Without O_NONBLOCK, opening a FIFO waits for its writer.
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fd;
  // Reads block again: the caller reads once poll() says there is input, so
  // a FIFO without a writer yet is not taken for its end.
  if (const int flags = fcntl(fd, F_GETFL);
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return above_standard_streams(fd);
}

int open_again_for_writing(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return -1;
  // Only a master side answers TIOCGPTN, with its terminal's number.
  unsigned int terminal_number = 0;
  const bool terminal = isatty(fd) == 1 && ioctl(fd, TIOCGPTN, &terminal_number) != 0;
  if (!S_ISFIFO(file.st_mode) && !terminal) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int again;
  // A terminal opened again must not become the session's controlling one.
  do {
    again = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (again < 0 && errno == EINTR);
  return above_standard_streams(again);
}

int fill_closed_standard_streams() {
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed |= 1 << fd;
    // open() takes the lowest free descriptor: this one.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) break;
  }
  return closed;
}

std::size_t lookups_within_descriptor_limit(std::size_t wanted, std::size_t own_to_come) {
  rlimit limit{};
  // Beyond a limit this high, the descriptors open now cannot make it matter.
  constexpr rlim_t counted = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= counted + own_to_come + wanted) {
    return wanted;
  }
  // Only descriptors below the limit can be open.
  std::size_t open_now = 0;
  for (int fd = 0; static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++open_now;
  }
  const rlim_t taken = open_now + own_to_come;
  if (taken >= limit.rlim_cur) return 0;
  return std::min<std::size_t>(static_cast<std::size_t>(limit.rlim_cur - taken), wanted);
}

bool descriptor_to_spare() {
  const int spare = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (spare < 0) return errno != EMFILE;
  close(spare);
  return true;
}
