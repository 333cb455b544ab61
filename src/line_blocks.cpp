// SPDX-License-Identifier: MIT
#include "line_blocks.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "address_scan.h"
#include "ending_signals.h"
#include "line_split.h"

namespace {

// Enough for the line work, which keeps its buffers on the heap.
constexpr std::size_t thread_stack_size = std::size_t{256} * 1024;

// A word of this many bytes or more is not parsed on a worker: the parsers'
// copy of it would not fit on the stack, so the owner decides.
constexpr std::size_t longest_parsed_word = 63;

// Grows `block` to `capacity` elements of `size` bytes at `*memory`; false,
// with the request kept in the block, when malloc() has none to give.
bool grow(line_block& block, void** memory, std::size_t& capacity, std::size_t wanted,
          std::size_t size) {
  const std::size_t count = std::max(wanted, capacity * 2);
  const std::size_t bytes = count > SIZE_MAX / size ? SIZE_MAX : count * size;
  void* grown = std::realloc(*memory, bytes);
  if (grown == nullptr) {
    block.failed_allocation = bytes;
    return false;
  }
  *memory = grown;
  capacity = count;
  return true;
}

// Puts a block's output together, with room made before each line.
class block_output {
 public:
  block_output(line_block& block, const line_work& how) : block_(block), how_(how) {}

  // Room for `size` more bytes, and for one more hole; false when either
  // cannot be had.
  bool room(std::size_t size) {
    if (size > block_.output_capacity - block_.output_size &&
        !grow(block_, reinterpret_cast<void**>(&block_.output), block_.output_capacity,
              block_.output_size + size, 1)) {
      return false;
    }
    return block_.hole_count < block_.hole_capacity ||
           grow(block_, reinterpret_cast<void**>(&block_.holes), block_.hole_capacity, 64,
                sizeof(block_hole));
  }
  // The most that `entry` prints.
  std::size_t size_of(const cache_entry* entry) const {
    return entry->name_size + (how_.keep_address ? entry->addr_size + 2 : 0);
  }
  void put(std::string_view bytes) {
    std::memcpy(block_.output + block_.output_size, bytes.data(), bytes.size());
    block_.output_size += bytes.size();
  }
  void put(char c) { block_.output[block_.output_size++] = c; }
  void put(const cache_entry* entry) {
    std::string_view pieces[4];
    const std::size_t count = entry_pieces(entry, how_.keep_address, pieces);
    for (std::size_t i = 0; i < count; ++i) put(pieces[i]);
  }
  // A hole for the text `word` of the input, here, in the line from `line_start`.
  void hole(std::string_view word, std::uint64_t hash, std::size_t line_start) {
    block_.holes[block_.hole_count++] = {
        block_.output_size, line_start, static_cast<std::size_t>(word.data() - block_.input.data),
        word.size(),        hash,       nullptr};
  }
  std::size_t size() const { return block_.output_size; }

 private:
  line_block& block_;
  const line_work& how_;
};

// A line's first word: printed as it stands, from an answered entry, or a hole.
bool first_word_line(std::string_view line, block_output& out, const line_work& how,
                     const answered_table::view& answered) {
  const tested_line tested = how.hosts->split(line);
  const line_fields& fields = tested.fields;
  const std::string_view word = fields.word;
  const cache_entry* entry = nullptr;
  bool hole = false;
  std::uint64_t hash = 0;
  if (tested.candidate) {
    hash = how.hosts->hash_of(word);
    entry = answered_table::find(answered, word, hash);
    if (entry == nullptr) {
      host_address address;
      hole = word.size() > longest_parsed_word || how.hosts->to_address(word, address);
    }
  }
  const std::size_t rest = fields.rest.empty() ? 0 : fields.rest.size() + 1;
  if (!out.room((entry != nullptr ? out.size_of(entry) : word.size()) + rest + 1)) return false;
  if (hole) {
    out.hole(word, hash, out.size());
  } else if (entry != nullptr) {
    out.put(entry);
  } else {
    out.put(word);
  }
  if (rest > 0) {
    out.put(' ');
    out.put(fields.rest);
  }
  out.put('\n');
  return true;
}

// A line copied as it stands, with each address that address_scan.h finds in
// it printed from its entry, or a hole.
bool anywhere_line(std::string_view line, block_output& out, const line_work& how,
                   const answered_table::view& answered) {
  const std::size_t line_start = out.size();
  address_scan scan(line, how.hosts->takes_ipv6());
  found_address found;
  std::size_t copied = 0;
  while (scan.next(found)) {
    const std::string_view text = line.substr(found.offset, found.size);
    const std::uint64_t hash = how.hosts->hash_of(text);
    const cache_entry* entry = answered_table::find(answered, text, hash);
    const std::string_view before = line.substr(copied, found.offset - copied);
    if (!out.room(before.size() + (entry != nullptr ? out.size_of(entry) : 0))) return false;
    out.put(before);
    if (entry != nullptr) {
      out.put(entry);
    } else {
      out.hole(text, hash, line_start);
    }
    copied = found.offset + found.size;
  }
  const std::string_view after = line.substr(copied);
  if (!out.room(after.size() + 1)) return false;
  out.put(after);
  out.put('\n');
  return true;
}

}  // namespace

void do_line_work(line_block& block, const line_work& how, const answered_table::view& answered) {
  block.output_size = 0;
  block.hole_count = 0;
  block.line_count = 0;
  block_output out(block, how);
  const std::string_view lines = block.lines;
  if (block.cut) {
    if (out.room(lines.size() + 1)) {
      out.put(lines);
      out.put('\n');
      block.line_count = 1;
    }
    return;
  }
  // Room for the lines as they stand at once, which is mostly enough.
  if (!out.room(lines.size() + lines.size() / 4)) return;
  std::size_t at = 0;
  while (at < lines.size()) {
    const void* newline = std::memchr(lines.data() + at, '\n', lines.size() - at);
    const std::size_t end =
        newline != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(newline) - lines.data())
            : lines.size();
    const std::string_view line = lines.substr(at, end - at);
    const bool put = how.anywhere ? anywhere_line(line, out, how, answered)
                                  : first_word_line(line, out, how, answered);
    if (!put) return;
    ++block.line_count;
    at = end + 1;
  }
}

line_workers::line_workers(std::size_t count, const line_work& how, void (*finished)(void* context),
                           void* context)
    : how_(how), finished_(finished), context_(context) {
  threads_.reserve(count);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, thread_stack_size);
  for (std::size_t i = 0; i < count; ++i) {
    pthread_t thread;
    // Fewer workers do the same work; with none, the owner does it.
    if (start_thread_without_signals(thread, &attributes, run, this) != 0) break;
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
}

line_workers::~line_workers() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (const pthread_t thread : threads_) pthread_join(thread, nullptr);
}

void line_workers::hand(line_block* block) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(block);
  }
  wake_.notify_one();
}

void line_workers::wait_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && finished_count_ == taken_; });
}

std::uint64_t line_workers::taken() const {
  const std::lock_guard lock(mutex_);
  return taken_;
}

void* line_workers::run(void* self) {
  static_cast<line_workers*>(self)->work();
  return nullptr;
}

void line_workers::work() {
  // So that top and perf tell the line threads from the lookup threads.
  pthread_setname_np(pthread_self(), "line work");
  for (;;) {
    line_block* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      block = queue_.front();
      queue_.pop_front();
      ++taken_;
    }
    // Loaded after the block is taken: a table grown before is seen.
    do_line_work(*block, how_, how_.answered->current());
    block->done.store(true, std::memory_order_release);
    finished_(context_);
    {
      const std::lock_guard lock(mutex_);
      ++finished_count_;
    }
    idle_.notify_all();
  }
}

std::size_t default_line_workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  const int count = CPU_COUNT(&cpus);
  return count > 1 ? static_cast<std::size_t>(count) : 0;
}
