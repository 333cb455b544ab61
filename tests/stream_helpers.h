// SPDX-License-Identifier: MIT
// Running the filter on bytes in memory, through real file descriptors, and
// comparing what came out.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

// `text` as one gzip member, as gzip writes it.
inline std::string gzip_member(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const bool whole = deflate(&stream, Z_FINISH) == Z_STREAM_END;
  out.resize(whole ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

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

// While it lives, no file that this process writes may grow past `bytes`: a
// case that writes far more than it can produce dies of SIGXFSZ at once, and
// its test fails, rather than filling memory for minutes.
class file_size_bound {
 public:
  explicit file_size_bound(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit bound = saved_;
    bound.rlim_cur = std::min(bytes, saved_.rlim_max);
    bounded_ = setrlimit(RLIMIT_FSIZE, &bound) == 0;
  }
  ~file_size_bound() {
    if (bounded_) setrlimit(RLIMIT_FSIZE, &saved_);
  }
  file_size_bound(const file_size_bound&) = delete;
  file_size_bound& operator=(const file_size_bound&) = delete;

 private:
  rlimit saved_{};
  bool bounded_ = false;
};

// Far more than a filter can write for `input` in these tests, whose names
// are about as long as the addresses they replace.
inline rlim_t filter_output_bound(std::string_view input) { return 2 * input.size() + 4096; }

// Everything from `fd`'s start to its end.
inline std::string file_contents(int fd) {
  std::string bytes;
  lseek(fd, 0, SEEK_SET);
  char block[65536];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(n));
  return bytes;
}

// Whether `actual` is `expected`, byte for byte. A failure shows the sizes and
// a little of each around the first difference, never the whole of a text
// that may run to megabytes.
inline testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (differ.first == actual.end() && differ.second == expected.end()) {
    return testing::AssertionSuccess();
  }
  const auto at = static_cast<std::size_t>(differ.first - actual.begin());
  const std::size_t from = at - std::min<std::size_t>(at, 20);
  const auto around = [from](std::string_view text) {
    return testing::PrintToString(std::string(text.substr(std::min(from, text.size()), 60)));
  };
  return testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size() << " were expected; they differ"
         << " from byte " << at << ".\n  actual, from byte " << from << ":   " << around(actual)
         << "\n  expected, from byte " << from << ": " << around(expected);
}
