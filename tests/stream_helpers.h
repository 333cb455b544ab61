// SPDX-License-Identifier: MIT
// Running the filter on bytes in memory, through real file descriptors.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

// A memory file holding `bytes`, positioned at its start; -1 on failure.
inline int memory_file(std::string_view bytes) {
  const int fd = memfd_create("stream", 0);
  if (fd < 0) return -1;
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = write(fd, left.data(), left.size());
    if (n <= 0) {
      close(fd);
      return -1;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Everything from `fd`'s start to its end.
inline std::string file_contents(int fd) {
  std::string bytes;
  lseek(fd, 0, SEEK_SET);
  char block[65536];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}
