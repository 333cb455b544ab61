// SPDX-License-Identifier: MIT
// Reading a FILE of addr2name-parallel as `zcat -f` reads it.
//
// The first bytes of a FILE tell what it holds:
// - gzip data (1f 8b) is inflated through zlib, member after member, as
//   concatenated members are one stream; bytes after the last member that are
//   no member, corrupt data, and data cut short are a read error;
// - xz, zstd and bzip2 data, by their magic bytes, is no log, and reading it
//   fails at once ("compressed by xz, which is not read; use xzcat");
// - anything else is read as it is, each read() handed on as it returns, so
//   that `tail -f` streams as it does without it.
// A failure reads as read() failing with EBADMSG, whose text message() gives.
// Inflating waits for more compressed input where a member has not yet given
// a byte, so a gzip stream that is still being written holds up the loop.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>

class input_decoder {
 public:
  input_decoder() = default;
  ~input_decoder();
  input_decoder(const input_decoder&) = delete;
  input_decoder& operator=(const input_decoder&) = delete;

  // Starts on a new FILE, read from `fd`.
  void start(int fd);
  // As read(2) on the FILE's decoded bytes: > 0 bytes, 0 at the end, or -1
  // with errno set (EBADMSG for the data's own failure).
  ssize_t read(char* buffer, std::size_t size);
  // What was wrong with the data, after a read that failed with EBADMSG.
  const char* message() const { return message_; }
  // Whether the FILE is compressed: known after its first read.
  bool compressed() const { return state_ == state::inflating || state_ == state::between; }

 private:
  enum class state { sniffing, plain, inflating, between, failed };
  ssize_t sniff(char* buffer, std::size_t size);
  ssize_t inflate_into(char* buffer, std::size_t size);
  // Reads more compressed bytes after those held; the result of read(2).
  ssize_t read_more();
  ssize_t fail(const char* message);

  int fd_ = -1;
  state state_ = state::sniffing;
  z_stream stream_{};
  bool stream_made_ = false;
  // Bytes read from the FILE and not yet handed on or inflated.
  unsigned char* held_ = nullptr;
  std::size_t held_begin_ = 0, held_end_ = 0;
  const char* message_ = "";
};
