// SPDX-License-Identifier: MIT
#include "input_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "fatal.h"
#include "open_files.h"

int descriptor_named_by(std::string_view path) {
  constexpr std::string_view streams[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (path == streams[fd]) return fd;
  }
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    int fd = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        std::isdigit(static_cast<unsigned char>(digits.front()))) {
      return fd;
    }
  }
  return -1;
}

input_files::input_files(std::span<const char* const> files, const settings& options,
                         std::size_t block_size)
    : files_(files), settings_(options), in_(-1, block_size) {}

input_files::~input_files() {
  if (current_fd_ > STDERR_FILENO) close(current_fd_);
}

void input_files::start() {
  size_ = size_of_all();
  done_ = !open_next();
}

std::uint64_t input_files::size_of_all() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < std::max<std::size_t>(files_.size(), 1); ++i) {
    const char* name = files_.empty() ? "-" : files_[i];
    struct stat file {};
    const int got = std::strcmp(name, "-") == 0 ? fstat(STDIN_FILENO, &file) : stat(name, &file);
    if (got != 0 || !S_ISREG(file.st_mode)) return 0;
    total += static_cast<std::uint64_t>(file.st_size);
  }
  return total;
}

ssize_t input_files::read(char* buffer, std::size_t size) {
  const ssize_t n = decoder_.read(buffer, size);
  if (n > 0) bytes_read_ += static_cast<std::uint64_t>(n);
  if (decoder_.compressed()) compressed_ = true;
  return n;
}

input_files::line_kind input_files::next(std::string_view& line) {
  if (done_) return line_kind::none;
  if (in_.next(line)) return line_kind::whole;
  if (in_.cut_line(line)) return line_kind::cut;
  if (in_.error() != 0) {
    done_ = !next_file();
  } else if (in_.at_end()) {
    // The last FILE has ended, and its last line is taken.
    done_ = true;
  }
  return line_kind::none;
}

input_files::line_kind input_files::next_lines(byte_buffer& spare, std::string_view& lines) {
  if (!done_ && in_.take_lines(spare, lines)) return line_kind::whole;
  return next(lines);
}

void input_files::read_more() {
  in_.fill();
  // At the clean end of a FILE the next one is opened before its last line
  // is taken, which the next one's bytes may continue. With none left, the
  // end stands, and next() hands out that last line.
  if (in_.at_end() && in_.error() == 0) static_cast<void>(next_file());
}

// Opens the next FILE that can be opened, and reads on from it; false when
// none is left.
bool input_files::open_next() {
  if (current_fd_ > STDERR_FILENO) close(current_fd_);
  current_fd_ = -1;
  while (next_file_ < std::max<std::size_t>(files_.size(), 1)) {
    const char* name = files_.empty() ? "-" : files_[next_file_];
    ++next_file_;
    current_name_ = name;
    if (std::strcmp(name, "-") == 0) {
      if ((settings_.closed_streams & (1 << STDIN_FILENO)) != 0) {
        read_error_ = EBADF;
        return false;
      }
      current_fd_ = STDIN_FILENO;
    } else if (names_own_descriptor(name)) {
      // A stream that was closed, or the program's own: as cat finds none.
      report(name, ENOENT);
      continue;
    } else if ((current_fd_ = open_for_reading(name)) < 0) {
      report(name, errno);
      continue;
    } else if (settings_.is_own_file != nullptr &&
               settings_.is_own_file(settings_.context, current_fd_)) {
      // Left open: closing it would drop the locks that the program holds on it.
      current_fd_ = -1;
      report_file_message(name, "the name cache of this run, which is not read");
      status_ = 1;
      continue;
    } else if (settings_.spare_a_descriptor && !descriptor_to_spare()) {
      // The FILE took the last descriptor, which its lookups need.
      close(std::exchange(current_fd_, -1));
      report(name, EMFILE,
             "; no descriptor is left to look up its addresses: raise the open files limit "
             "(ulimit -n)");
      continue;
    }
    decoder_.start(current_fd_);
    in_.continue_with(current_fd_, {[](void* self, char* buffer, std::size_t size) {
                                      return static_cast<input_files*>(self)->read(buffer, size);
                                    },
                                    this});
    return true;
  }
  return false;
}

// At the end of the current FILE: its read error is reported, or on standard
// input ends the reading, and the next FILE that can be opened is read on
// from, its bytes continuing the last line as cat joins them. False when
// there is none.
bool input_files::next_file() {
  if (in_.error() != 0) {
    if (current_fd_ == STDIN_FILENO) {
      // Reading stops; what was read goes out once its answers come.
      read_error_ = in_.error();
      return false;
    }
    if (in_.error() == EBADMSG) {
      report_file_message(current_name_, decoder_.message());
      status_ = 1;
    } else {
      report(current_name_, in_.error());
    }
  }
  return open_next();
}

// Whether `path` names a descriptor that the program filled or opened for
// itself, which no FILE may read.
bool input_files::names_own_descriptor(const char* path) const {
  const int named = descriptor_named_by(path);
  if (named < 0) return false;
  if (named <= STDERR_FILENO) return (settings_.closed_streams & (1 << named)) != 0;
  return std::find(own_.begin(), own_.end(), named) != own_.end();
}

void input_files::report(const char* file, int error_number, std::string_view more) {
  if (settings_.before_message != nullptr) settings_.before_message(settings_.context);
  report_file_error(file, error_number, more);
  status_ = 1;
}
