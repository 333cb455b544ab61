// SPDX-License-Identifier: MIT
#include "input_decoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fatal.h"

namespace {

// Compressed bytes read at a time.
constexpr std::size_t held_capacity = std::size_t{64} * 1024;

constexpr unsigned char gzip_magic[] = {0x1f, 0x8b};

// The magic bytes of the compressed data that is read by other tools only.
struct other_format {
  std::string_view magic;
  const char* message;
};
// The xz literal is split after \xfd because a hex escape would take the 7 as another digit, and
// its size is given because a length found by strlen would stop before the final NUL, at 5 bytes.
constexpr other_format other_formats[] = {
    {{"\xfd"
      "7zXZ\0",
      6},
     "compressed by xz, which is not read; use xzcat"},
    {"\x28\xb5\x2f\xfd", "compressed by zstd, which is not read; use zstdcat"},
    // "BZh", the block size, then a block's magic, or the end's for no data.
    {"BZh?1AY&SY", "compressed by bzip2, which is not read; use bzcat"},
    {"BZh?\x17rE8P\x90", "compressed by bzip2, which is not read; use bzcat"},
};

// Whether `bytes` start as `magic` does, '?' of bzip2's block size standing
// for a digit 1 to 9; `whole` when all of `magic` is there.
bool starts_as(std::string_view bytes, std::string_view magic, bool& whole) {
  // Only the part that both have is compared, so a short input still matches: "BZ" against the ten
  // bytes of a bzip2 magic gives n = 2 and returns true with `whole` false. Empty `bytes` match
  // every magic this way.
  const std::size_t n = std::min(bytes.size(), magic.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit = magic[i] == '?' && bytes[i] >= '1' && bytes[i] <= '9';
    if (!digit && bytes[i] != magic[i]) return false;
  }
  // Set only on a match; after a false return `whole` keeps its old value.
  whole = n == magic.size();
  return true;
}

}  // namespace

input_decoder::~input_decoder() {
  if (stream_made_) inflateEnd(&stream_);
  std::free(held_);
}

// The buffer and the zlib stream are kept for the next FILE, while held bytes of the last one are
// dropped. The descriptor stays the caller's to close.
void input_decoder::start(int fd) {
  fd_ = fd;
  state_ = state::sniffing;
  held_begin_ = held_end_ = 0;
  message_ = "";
}

ssize_t input_decoder::read(char* buffer, std::size_t size) {
  switch (state_) {
    case state::sniffing:
      return sniff(buffer, size);
    case state::plain:
      // What sniffing took from the descriptor goes out first, over several calls if need be: 5
      // held bytes and a `size` of 3 give 3, then 2, and only then is `fd_` read directly.
      if (held_begin_ < held_end_) {
        const std::size_t n = std::min(size, held_end_ - held_begin_);
        std::memcpy(buffer, held_ + held_begin_, n);
        held_begin_ += n;
        return static_cast<ssize_t>(n);
      }
      return ::read(fd_, buffer, size);
    case state::inflating:
    case state::between:
      return inflate_into(buffer, size);
    case state::failed:
      break;
  }
  errno = EBADMSG;
  return -1;
}

ssize_t input_decoder::read_more() {
  if (held_ == nullptr)
    held_ = static_cast<unsigned char*>(checked(std::malloc(held_capacity), held_capacity));
  // Without this, a used-up buffer would leave no room, and a read(2) of zero bytes returns 0,
  // which callers take for the end.
  if (held_begin_ == held_end_) held_begin_ = held_end_ = 0;
  const ssize_t n = ::read(fd_, held_ + held_end_, held_capacity - held_end_);
  if (n > 0) held_end_ += static_cast<std::size_t>(n);
  return n;
}

// The pointer is kept, not copied, so `message` must outlive its use. The failure lasts until
// start(): later reads give EBADMSG again.
ssize_t input_decoder::fail(const char* message) {
  state_ = state::failed;
  message_ = message;
  errno = EBADMSG;
  return -1;
}

// Each pass tests all held bytes afresh, until one magic is whole or none can match any more.
ssize_t input_decoder::sniff(char* buffer, std::size_t size) {
  for (;;) {
    const std::string_view bytes(reinterpret_cast<const char*>(held_) + held_begin_,
                                 held_end_ - held_begin_);
    // Undecided while the bytes so far could still be any magic.
    bool ended = false;
    bool undecided = bytes.empty();
    bool whole = false;
    if (starts_as(bytes, {reinterpret_cast<const char*>(gzip_magic), 2}, whole)) {
      if (whole) {
        if (!stream_made_) {
          // Adding 16 makes zlib expect a gzip header and trailer.
          if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return fail("out of memory for zlib");
          stream_made_ = true;
        } else {
          inflateReset(&stream_);
        }
        // The magic bytes are still held, as zlib must see the header from its first byte.
        state_ = state::inflating;
        return inflate_into(buffer, size);
      }
      undecided = true;
    }
    for (const other_format& format : other_formats) {
      if (starts_as(bytes, format.magic, whole)) {
        if (whole) return fail(format.message);
        undecided = true;
      }
    }
    if (undecided) {
      const ssize_t n = read_more();
      // The state is still sniffing and the held bytes stay, so a later read() takes up from here.
      if (n < 0) return -1;
      ended = n == 0;
      if (!ended) continue;
    }
    // Plain bytes, or too few to be any magic: read as they are.
    state_ = state::plain;
    // An empty FILE ends here, without a second read(2), which on a terminal would wait for input
    // again.
    if (bytes.empty() && ended) return 0;
    return read(buffer, size);
  }
}

// Returning 0 would mean the end, so the loop goes on while a header or an empty member yields no
// bytes.
ssize_t input_decoder::inflate_into(char* buffer, std::size_t size) {
  for (;;) {
    if (held_begin_ == held_end_) {
      const ssize_t n = read_more();
      if (n < 0) return -1;
      if (n == 0) {
        // The input may end only after a member's trailer; within a member it is cut short.
        if (state_ == state::between) return 0;
        return fail("unexpected end of compressed data");
      }
    }
    if (state_ == state::between) {
      // Another member, or nothing: bytes that are no member are an error.
      if (held_[held_begin_] != gzip_magic[0]) return fail("bytes after the compressed data");
      if (held_end_ - held_begin_ < 2) {
        const ssize_t n = read_more();
        if (n < 0) return -1;
        if (n == 0) return fail("bytes after the compressed data");
        continue;
      }
      if (held_[held_begin_ + 1] != gzip_magic[1]) return fail("bytes after the compressed data");
      inflateReset(&stream_);
      state_ = state::inflating;
    }
    stream_.next_in = held_ + held_begin_;
    stream_.avail_in = static_cast<uInt>(held_end_ - held_begin_);
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    // zlib counts in uInt, where a `size` of 4 GiB would become 0; the cap keeps it in range.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1U << 30));
    const uInt room = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    // zlib leaves in avail_in what it did not use: with held_end_ at 100 and 30 left, held_begin_
    // becomes 70, where the next member may start.
    held_begin_ = held_end_ - stream_.avail_in;
    const auto produced = static_cast<ssize_t>(room - stream_.avail_out);
    // The last bytes of a member can come with this result; they are returned below, and the next
    // call looks for another member. Z_BUF_ERROR only says that no progress was possible, so it is
    // no failure.
    if (result == Z_STREAM_END) {
      state_ = state::between;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      return fail(stream_.msg != nullptr ? stream_.msg : "invalid compressed data");
    }
    if (produced > 0) return produced;
  }
}
