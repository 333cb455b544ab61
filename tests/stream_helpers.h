// SPDX-License-Identifier: MIT
// Running the filter on bytes in memory, through real file descriptors.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>

// Whether all of `bytes` went into `fd`.
inline bool write_everything(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A memory file holding `bytes`, positioned at its start; -1 on failure.
inline int memory_file(std::string_view bytes) {
  const int fd = memfd_create("stream", 0);
  if (fd < 0) return -1;
  if (!write_everything(fd, bytes)) {
    close(fd);
    return -1;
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
