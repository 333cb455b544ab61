// SPDX-License-Identifier: MIT
// copy_lines: the least that a filter which reads and writes its lines must
// do, as a floor for the benchmark. It reads standard input in 128 KiB blocks,
// finds each newline with memchr(), copies each line into an output block and
// writes that block once per read. Lines must be shorter than a block.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t block = std::size_t{128} * 1024;

bool write_all(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::vector<char> in(2 * block), out(2 * block);
  std::size_t kept = 0;  // the unfinished line at the front of `in`
  for (;;) {
    if (kept >= block) {
      std::fputs("copy_lines: a line longer than a block\n", stderr);
      return 2;
    }
    const ssize_t n = read(STDIN_FILENO, in.data() + kept, block);
    if (n < 0) return 1;
    const std::size_t end = kept + static_cast<std::size_t>(n);
    std::size_t begin = 0, used = 0;
    while (const void* newline = std::memchr(in.data() + begin, '\n', end - begin)) {
      const std::size_t size =
          static_cast<std::size_t>(static_cast<const char*>(newline) - in.data()) + 1 - begin;
      std::memcpy(out.data() + used, in.data() + begin, size);
      used += size;
      begin += size;
    }
    if (n == 0 && begin < end) {
      std::memcpy(out.data() + used, in.data() + begin, end - begin);
      used += end - begin;
      begin = end;
    }
    if (!write_all(out.data(), used)) return 1;
    if (n == 0) return 0;
    std::memmove(in.data(), in.data() + begin, end - begin);
    kept = end - begin;
  }
}
