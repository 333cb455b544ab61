// SPDX-License-Identifier: MIT
// The cache's answered entries, as addr2name-parallel's line workers find
// them: without a lock, while the owner adds to them.
//
// - Only the owner adds, and only an entry that has its final answer, which
//   never changes after. Each slot holds an entry's address, stored with
//   release order once the entry and the slot's key are whole, so a worker
//   that loads it with acquire order reads them as the owner wrote them.
// - A slot holds its key beside the entry (slot_key.h), so that a hit reads
//   the slot and then the name.
// - Open addressing with linear probing, at most half full, so a probe that
//   misses soon meets an empty slot. A slot is never emptied.
// - A table that grows is a new array, filled and then published by its
//   pointer. A worker that loaded the old one before may still read it: the
//   old one is freed only once every block that a worker had taken by then
//   is done (release_before()). A copy for each worker is what this avoids:
//   its memory would grow with the workers.
// - Its arrays come from checked allocations (fatal.h), on the owner's
//   thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "checked_allocator.h"
#include "host_cache.h"
#include "slot_key.h"

class answered_table {
 public:
  struct slot {
    slot_key key;                           // written before `entry`
    std::atomic<const cache_entry*> entry;  // nullptr while empty
  };
  struct view {
    slot* slots;
    std::size_t mask;  // slot count - 1; the count is a power of two
  };

  // The entries are those of `hosts`, whose hash_of() places them.
  // `blocks_taken(context)` tells how many blocks the workers have taken so
  // far; it is asked right after a grown table is published.
  answered_table(const host_cache& hosts, std::uint64_t (*blocks_taken)(const void* context),
                 const void* context);
  ~answered_table();
  answered_table(const answered_table&) = delete;
  answered_table& operator=(const answered_table&) = delete;

  // A worker's way in, loaded once for each block.
  const view& current() const { return *current_.load(std::memory_order_acquire); }
  // The entry whose key is `word`, found through `table`; nullptr when it has none.
  static const cache_entry* find(const view& table, std::string_view word, std::uint64_t hash) {
    const slot_key key = key_of(word, hash);
    for (std::size_t i = static_cast<std::size_t>(hash) & table.mask;; i = (i + 1) & table.mask) {
      const slot& at = table.slots[i];
      const cache_entry* entry = at.entry.load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (at.key.is_of(key, entry->addr, word)) return entry;
    }
  }

  // The owner's: adds the answered `entry`, whose key's hash is `hash`,
  // unless it is there.
  void add(const cache_entry* entry, std::uint64_t hash);
  // The owner's: frees the tables that no block from the `blocks_done`th on
  // can read, every block before it being done.
  void release_before(std::uint64_t blocks_done);
  // What its tables take.
  std::size_t bytes() const { return bytes_; }

 private:
  struct retired {
    view* table;
    std::uint64_t readers_before;  // the blocks that may read it
  };
  static view* new_view(std::size_t slots);
  static void place(const view& table, const cache_entry* entry, std::uint64_t hash);
  static void free_view(view* table);
  void grow();

  const host_cache& hosts_;
  std::uint64_t (*blocks_taken_)(const void* context);
  const void* context_;
  std::atomic<view*> current_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::vector<retired, checked_allocator<retired>> retired_;
};
