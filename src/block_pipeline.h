// SPDX-License-Identifier: MIT
// The owner's side of the line work on blocks (line_blocks.h): reading input
// into blocks, handing them to the workers, and taking them back in input
// order, to fill their holes and write them out.
//
// - Each read's whole lines make a block at once, so that slow input streams
//   (`tail -f`); a block holds about `block_size` bytes, or one line that is
//   longer. A cut line is a block of its own.
// - Blocks are taken back in the order they were read. Each hole gets its
//   entry: the cache's, or a new one, whose address is asked about then, so
//   lookups start in the order in which addresses first come, as the loop
//   on one thread asks them. An entry that has its answer is added to the
//   table that the workers read (answered_table.h).
// - A block is written up to the line of the first hole whose answer has not
//   come; it and every later one wait. Its input is given back once its
//   holes have entries.
// - Reading stops while the blocks, their spares and the addresses waiting
//   for answers take more than the cap, or while enough blocks wait for the
//   workers. The blocks with the workers count with what they will add,
//   reckoned from the last block taken back; before the first, as much as
//   the shortest lines of new addresses could.
// - A block that a worker could not allocate for ends the run, with "Can't
//   allocate N bytes", once the lines before it are out.
// One thread, the owner's, uses it; the workers see only the blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "answered_table.h"
#include "checked_allocator.h"
#include "host_cache.h"
#include "input_files.h"
#include "line_blocks.h"
#include "output_buffer.h"
#include "pending_lookups.h"

class block_pipeline {
 public:
  struct settings {
    std::size_t workers;
    std::size_t block_size;
    std::size_t cap;
    bool anywhere;
    bool keep_address;
    // Wakes the owner's wait once a worker is done with a block; called on
    // the workers' threads.
    void (*wake)(void* context);
    void* context;
  };

  block_pipeline(host_cache& hosts, pending_lookups& lookups, const settings& options);
  ~block_pipeline();
  block_pipeline(const block_pipeline&) = delete;
  block_pipeline& operator=(const block_pipeline&) = delete;

  // Makes blocks of what `input` has read, and hands them on, while there is
  // room; then takes back those that are done (take_done()). Returns
  // whether every whole line read was taken.
  bool take_input(input_files& input);
  // Whether there is room for another block.
  bool has_room() const;
  // Takes back the blocks that are done, in order, and fills their holes.
  void take_done();
  // The same once the workers are done with every block handed on: before
  // a FILE's message, so that the lines before it are counted.
  void take_all_done() {
    workers_->wait_until_idle();
    take_done();
  }
  // Writes from the first block on as far as the answers have come.
  void write_ready(output_buffer& out);
  // The same before an early exit, which it leaves to the caller: it adds
  // no entry to the workers' table, and ends no run.
  void write_final(output_buffer& out);
  // The line workers that started; with none, the pipeline cannot run.
  std::size_t workers() const { return workers_->count(); }
  // Whether no block is left.
  bool empty() const { return blocks_.empty(); }

  // What -p counts, by block: the lines of the blocks taken back, and their
  // bytes.
  std::uint64_t lines_read() const { return lines_read_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t lines_written() const { return lines_written_; }
  // What the blocks and their spares take.
  std::size_t bytes() const { return bytes_ + answered_.bytes(); }

 private:
  // take_input()'s reading: whether every whole line read was taken.
  bool make_blocks(input_files& input);
  line_block* new_block();
  byte_buffer spare_input();
  void give_back(byte_buffer buffer);
  void fill(line_block& block);
  // Writes what it can of `block`; true when all of it is out. With
  // `publish`, the answered entries it prints are added to the workers'
  // table.
  bool write(line_block& block, output_buffer& out, bool publish);
  // Writes the blocks taken back, from the first, as far as the answers
  // have come.
  void write_taken_back(output_buffer& out, bool publish);
  void recycle(line_block* block);
  // The entry of the hole's address: the cache's, or a new one, asked about.
  const cache_entry* entry_of(const line_block& block, const block_hole& hole);

  host_cache& hosts_;
  pending_lookups& lookups_;
  settings settings_;
  answered_table answered_;
  double growth_per_byte_;
  std::unique_ptr<line_workers> workers_;
  // The blocks handed on and not yet written out, in input order.
  std::deque<line_block*, checked_allocator<line_block*>> blocks_;
  std::size_t done_ = 0;  // the blocks at the front of blocks_ taken back
  std::uint64_t blocks_taken_back_ = 0;
  std::vector<line_block*, checked_allocator<line_block*>> spare_blocks_;
  std::vector<byte_buffer, checked_allocator<byte_buffer>> spare_inputs_;
  std::vector<std::string_view, checked_allocator<std::string_view>> pieces_;
  std::size_t bytes_ = 0;
  // The input of the blocks with the workers, each byte of which is reckoned
  // to add growth_per_byte_ once they are done: their buffers' growth and
  // the addresses that wait, as the last block taken back added them.
  std::size_t input_with_workers_ = 0;
  std::size_t failed_allocation_ = 0;  // of a worker's block, once taken back
  std::uint64_t lines_read_ = 0, lines_written_ = 0, bytes_read_ = 0;
};
