// SPDX-License-Identifier: MIT
#include "block_pipeline.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "address_scan.h"
#include "fatal.h"

namespace {

// What each byte of input can add at most, before any block tells: a line
// of 8 bytes ("1.2.3.4" and its newline, or an address and a blank with -a)
// is a hole, its newline, and a new address that waits.
constexpr double most_growth_per_byte =
    static_cast<double>(sizeof(block_hole) + 1 + pending_lookups::cost_of_one) / 8;

// `bytes` copied into `buffer`, grown if need be; the copy.
std::string_view copy_into(byte_buffer& buffer, std::string_view bytes) {
  if (bytes.size() > buffer.capacity) {
    buffer.data =
        static_cast<char*>(checked(std::realloc(buffer.data, bytes.size()), bytes.size()));
    buffer.capacity = bytes.size();
  }
  std::memcpy(buffer.data, bytes.data(), bytes.size());
  return {buffer.data, bytes.size()};
}

}  // namespace

block_pipeline::block_pipeline(host_cache& hosts, pending_lookups& lookups, const settings& options)
    : hosts_(hosts),
      lookups_(lookups),
      settings_(options),
      answered_(
          hosts,
          [](const void* self) {
            return static_cast<const block_pipeline*>(self)->workers_->taken();
          },
          this),
      growth_per_byte_(most_growth_per_byte) {
  // Room for the pieces of most lines, so that writing seldom allocates.
  pieces_.reserve(64);
  workers_ = std::make_unique<line_workers>(
      settings_.workers, line_work{&hosts_, &answered_, settings_.anywhere, settings_.keep_address},
      settings_.wake, settings_.context);
}

block_pipeline::~block_pipeline() {
  // The workers first: none may touch a block once it is freed.
  workers_.reset();
  spare_blocks_.insert(spare_blocks_.end(), blocks_.begin(), blocks_.end());
  for (line_block* block : spare_blocks_) {
    std::free(block->input.data);
    std::free(block->output);
    std::free(block->holes);
    delete block;
  }
  for (const byte_buffer& buffer : spare_inputs_) std::free(buffer.data);
}

bool block_pipeline::has_room() const {
  // One block is always let in, so that the run goes on whatever the spares take.
  if (blocks_.empty()) return true;
  const std::size_t with_workers = blocks_.size() - done_;
  const auto growth =
      static_cast<std::size_t>(static_cast<double>(input_with_workers_) * growth_per_byte_);
  return with_workers < workers_->count() + 2 &&
         bytes() + lookups_.bytes() + growth < settings_.cap;
}

bool block_pipeline::take_input(input_files& input) {
  const bool drained = make_blocks(input);
  take_done();
  return drained;
}

bool block_pipeline::make_blocks(input_files& input) {
  while (has_room()) {
    byte_buffer buffer = spare_input();
    std::string_view lines;
    const input_files::line_kind kind = input.next_lines(buffer, lines);
    if (kind == input_files::line_kind::none) {
      give_back(buffer);
      return true;
    }
    line_block* block = new_block();
    if (kind == input_files::line_kind::cut) {
      // It is a view into the reader's buffer, which the next read reuses.
      lines = copy_into(buffer, lines);
      block->cut = true;
    }
    block->input = buffer;
    block->lines = lines;
    block->counted = block->bytes();
    bytes_ += block->counted;
    input_with_workers_ += lines.size();
    blocks_.push_back(block);
    workers_->hand(block);
  }
  return false;
}

void block_pipeline::take_done() {
  while (done_ < blocks_.size() && failed_allocation_ == 0) {
    line_block& block = *blocks_[done_];
    if (!block.done.load(std::memory_order_acquire)) break;
    // The worker may have grown its buffers.
    const std::size_t worker_growth = block.bytes() - block.counted;
    bytes_ += worker_growth;
    block.counted = block.bytes();
    if (block.failed_allocation != 0) {
      failed_allocation_ = block.failed_allocation;
      break;
    }
    const std::size_t size = block.lines.size();
    lines_read_ += block.line_count;
    bytes_read_ += size;
    input_with_workers_ -= size;
    const std::size_t waiting_before = lookups_.bytes();
    fill(block);
    const std::size_t waiting_after = lookups_.bytes();
    const std::size_t growth =
        worker_growth + (waiting_after > waiting_before ? waiting_after - waiting_before : 0);
    if (size > 0) growth_per_byte_ = static_cast<double>(growth) / static_cast<double>(size);
    ++done_;
    ++blocks_taken_back_;
  }
  answered_.release_before(blocks_taken_back_);
}

const cache_entry* block_pipeline::entry_of(const line_block& block, const block_hole& hole) {
  const std::string_view text(block.input.data + hole.word_at, hole.word_size);
  if (const cache_entry* known = hosts_.find(text, hole.hash)) return known;
  host_address address;
  if (settings_.anywhere) {
    address = address_value(text);
  } else if (!hosts_.to_address(text, address)) {
    return nullptr;
  }
  cache_entry* entry = hosts_.add_pending(text, hole.hash);
  lookups_.add(entry, address);
  return entry;
}

void block_pipeline::fill(line_block& block) {
  bool as_they_stand = false;
  for (std::size_t i = 0; i < block.hole_count; ++i) {
    block_hole& hole = block.holes[i];
    hole.entry = entry_of(block, hole);
    if (hole.entry == nullptr) {
      as_they_stand = true;
    } else if (hole.entry->answered()) {
      answered_.add(hole.entry, hole.hash);
    }
  }
  // The input holds nothing that the output still needs.
  if (!as_they_stand) {
    bytes_ -= block.input.capacity;
    give_back(block.input);
    block.input = {};
    block.lines = {};
    block.counted = block.bytes();
  }
}

bool block_pipeline::write(line_block& block, output_buffer& out, bool publish) {
  const char* output = block.output;
  while (block.next_hole < block.hole_count) {
    const block_hole& first = block.holes[block.next_hole];
    // The holes of its line, which goes out once every one has its answer.
    std::size_t end_hole = block.next_hole;
    bool answered = true;
    for (; end_hole < block.hole_count && block.holes[end_hole].line_start == first.line_start;
         ++end_hole) {
      const cache_entry* entry = block.holes[end_hole].entry;
      answered = answered && (entry == nullptr || entry->answered());
    }
    // The lines before it; `written` follows each write at once, as an
    // early exit writes on from there.
    out.write_lines({output + block.written, first.line_start - block.written});
    block.written = first.line_start;
    if (!answered) return false;
    pieces_.clear();
    std::size_t at = first.line_start;
    for (std::size_t i = block.next_hole; i < end_hole; ++i) {
      const block_hole& hole = block.holes[i];
      pieces_.emplace_back(output + at, hole.at - at);
      if (hole.entry == nullptr) {
        pieces_.emplace_back(block.input.data + hole.word_at, hole.word_size);
      } else {
        std::string_view printed[4];
        const std::size_t count = entry_pieces(hole.entry, settings_.keep_address, printed);
        pieces_.insert(pieces_.end(), printed, printed + count);
        if (publish) answered_.add(hole.entry, hole.hash);
      }
      at = hole.at;
    }
    const auto* newline =
        static_cast<const char*>(std::memchr(output + at, '\n', block.output_size - at));
    const auto line_end = static_cast<std::size_t>(newline - output);
    pieces_.emplace_back(output + at, line_end - at);
    out.write_pieces(pieces_);
    block.written = line_end + 1;
    block.next_hole = end_hole;
  }
  out.write_lines({output + block.written, block.output_size - block.written});
  block.written = block.output_size;
  return true;
}

void block_pipeline::write_taken_back(output_buffer& out, bool publish) {
  while (done_ > 0) {
    line_block* block = blocks_.front();
    if (!write(*block, out, publish)) break;
    lines_written_ += block->line_count;
    blocks_.pop_front();
    --done_;
    recycle(block);
  }
}

void block_pipeline::write_ready(output_buffer& out) {
  write_taken_back(out, true);
  // Every line that is final is out, or in `out`, which the exit writes.
  if (failed_allocation_ != 0) die_out_of_memory(failed_allocation_);
}

void block_pipeline::write_final(output_buffer& out) { write_taken_back(out, false); }

line_block* block_pipeline::new_block() {
  line_block* block = nullptr;
  if (!spare_blocks_.empty()) {
    block = spare_blocks_.back();
    spare_blocks_.pop_back();
    bytes_ -= block->counted;
  } else {
    block = static_cast<line_block*>(checked(new (std::nothrow) line_block, sizeof(line_block)));
  }
  block->lines = {};
  block->cut = false;
  block->failed_allocation = 0;
  block->done.store(false, std::memory_order_relaxed);
  block->written = 0;
  block->next_hole = 0;
  return block;
}

void block_pipeline::recycle(line_block* block) {
  bytes_ -= block->counted;
  if (block->input.data != nullptr) {
    give_back(block->input);
    block->input = {};
  }
  if (spare_blocks_.size() < workers_->count() + 2) {
    block->counted = block->bytes();
    bytes_ += block->counted;
    spare_blocks_.push_back(block);
    return;
  }
  std::free(block->output);
  std::free(block->holes);
  delete block;
}

byte_buffer block_pipeline::spare_input() {
  if (!spare_inputs_.empty()) {
    const byte_buffer buffer = spare_inputs_.back();
    spare_inputs_.pop_back();
    bytes_ -= buffer.capacity;
    return buffer;
  }
  const std::size_t size = settings_.block_size;
  return {static_cast<char*>(checked(std::malloc(size), size)), size};
}

void block_pipeline::give_back(byte_buffer buffer) {
  if (spare_inputs_.size() < workers_->count() + 2) {
    bytes_ += buffer.capacity;
    spare_inputs_.push_back(buffer);
    return;
  }
  std::free(buffer.data);
}
