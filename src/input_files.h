// SPDX-License-Identifier: MIT
// The FILEs of an addr2name-parallel run, read in order as one stream of
// lines, as cat reads them.
//
// - "-", or no FILE at all, is standard input.
// - Each is read as `zcat -f` reads it: gzip data is inflated
//   (input_decoder.h), and xz, zstd and bzip2 data is an error of the FILE.
// - A FILE's last line without a newline goes on into the next FILE's bytes,
//   as cat joins them.
// - A FILE that cannot be opened or read is reported as
//   "addr2name-parallel: FILE: <strerror>", the run's status becomes 1, and
//   the next FILE is read. The bytes that its read error cut off come out as
//   a cut line, which is written as it was read and never looked up.
// - A FILE that names a standard stream that was closed at the start, or a
//   descriptor of the program's own (/dev/fd/N, /proc/self/fd/N), names
//   nothing, as cat finds none there: "No such file or directory". A FILE
//   that is a file the program holds open for itself (the name cache's) is
//   not read.
// - Where the lookups have no descriptor of their own to spare, a FILE that
//   takes the last one is not read: its addresses could not be looked up.
// - A read error on standard input, or standard input closed, ends the
//   reading, and read_error() tells it; the caller ends the run with it once
//   what was read is out.
//
// It never waits: the caller polls fd() for input, and calls read_more() once
// it is readable. One thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "input_decoder.h"
#include "line_reader.h"

// The descriptor that `path` names by its form: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N or /proc/self/fd/N; -1 for any other path.
int descriptor_named_by(std::string_view path);

class input_files {
 public:
  struct settings {
    // The standard streams closed at the start, as a mask of 1 << fd.
    int closed_streams = 0;
    // Whether each FILE must leave a descriptor to spare, for lookups on
    // the owner's thread.
    bool spare_a_descriptor = false;
    // Runs before each message of a FILE, as -p takes its status line away.
    void (*before_message)(void* context) = nullptr;
    void* context = nullptr;
    // Whether the FILE open at `fd` is one that the program holds open
    // for itself, as the name cache's: it is not read, and the descriptor
    // stays open, since closing it would drop the locks held on that file.
    bool (*is_own_file)(void* context, int fd) = nullptr;
  };

  input_files(std::span<const char* const> files, const settings& options, std::size_t block_size);
  ~input_files();
  input_files(const input_files&) = delete;
  input_files& operator=(const input_files&) = delete;

  // A descriptor of the program's own, which no FILE may name.
  void own_descriptor(int fd) { own_.push_back(fd); }
  // Opens the first FILE that can be opened.
  void start();

  enum class line_kind {
    whole,  // a line, without its newline
    cut,    // the bytes that a read error cut off: written as they are
    none,   // no line is buffered: wait for fd(), unless done()
  };
  // The next line that is read. The view is valid until the next read_more().
  line_kind next(std::string_view& line);
  // Every whole line that is read, as line_reader::take_lines() hands them
  // over in exchange for `spare`; or else a cut line, as next() gives it, or
  // none.
  line_kind next_lines(byte_buffer& spare, std::string_view& lines);
  // Reads what the input has, once poll() has said that fd() has some.
  void read_more();

  // Whether every FILE is read, or reading has ended.
  bool done() const { return done_; }
  int fd() const { return in_.fd(); }
  // The errno that ended standard input, or 0; with EBADMSG, what was wrong
  // with its compressed data.
  int read_error() const { return read_error_; }
  const char* read_error_message() const { return decoder_.message(); }
  // 1 once a FILE could not be opened or read, else 0.
  int status() const { return status_; }
  // The bytes read so far, and the size of all input: 0 unless every FILE,
  // standard input too, is a regular file, and none is compressed.
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t size() const { return compressed_ ? 0 : size_; }

 private:
  bool open_next();
  // The size of every FILE, when each is a regular file; else 0.
  std::uint64_t size_of_all() const;
  ssize_t read(char* buffer, std::size_t size);
  bool next_file();
  bool names_own_descriptor(const char* path) const;
  void report(const char* file, int error_number, std::string_view more = {});

  std::span<const char* const> files_;
  settings settings_;
  std::vector<int> own_;
  std::size_t next_file_ = 0;
  const char* current_name_ = "-";
  int current_fd_ = -1;
  input_decoder decoder_;
  line_reader in_;
  bool done_ = false;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t size_ = 0;
  bool compressed_ = false;
  int read_error_ = 0;
  int status_ = 0;
};
