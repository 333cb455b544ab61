// SPDX-License-Identifier: MIT
#include "answered_table.h"

#include <cstdlib>

#include "fatal.h"

namespace {

// Slots of the first table; it doubles from there.
constexpr std::size_t first_slots = 1024;

}  // namespace

answered_table::answered_table(const host_cache& hosts,
                               std::uint64_t (*blocks_taken)(const void* context),
                               const void* context)
    : hosts_(hosts),
      blocks_taken_(blocks_taken),
      context_(context),
      current_(new_view(first_slots)) {
  bytes_ = first_slots * sizeof(slot) + sizeof(view);
}

answered_table::~answered_table() {
  for (const retired& old : retired_) free_view(old.table);
  free_view(current_.load(std::memory_order_relaxed));
}

answered_table::view* answered_table::new_view(std::size_t slots) {
  const std::size_t size = slots * sizeof(slot);
  auto* table = static_cast<view*>(checked(std::malloc(sizeof(view)), sizeof(view)));
  table->slots = static_cast<slot*>(checked(std::malloc(size), size));
  for (std::size_t i = 0; i < slots; ++i) new (&table->slots[i]) slot{{0, 0}, nullptr};
  table->mask = slots - 1;
  return table;
}

void answered_table::free_view(view* table) {
  std::free(table->slots);
  std::free(table);
}

void answered_table::place(const view& table, const cache_entry* entry, std::uint64_t hash) {
  std::size_t i = static_cast<std::size_t>(hash) & table.mask;
  while (table.slots[i].entry.load(std::memory_order_relaxed) != nullptr) {
    i = (i + 1) & table.mask;
  }
  table.slots[i].key = key_of(entry->key(), hash);
  table.slots[i].entry.store(entry, std::memory_order_release);
}

void answered_table::add(const cache_entry* entry, std::uint64_t hash) {
  const view& table = *current_.load(std::memory_order_relaxed);
  if (find(table, entry->key(), hash) != nullptr) return;
  ++entries_;
  if (entries_ * 2 > table.mask + 1) grow();
  place(*current_.load(std::memory_order_relaxed), entry, hash);
}

void answered_table::grow() {
  view* old = current_.load(std::memory_order_relaxed);
  const std::size_t slots = (old->mask + 1) * 2;
  view* table = new_view(slots);
  for (std::size_t i = 0; i <= old->mask; ++i) {
    if (const cache_entry* entry = old->slots[i].entry.load(std::memory_order_relaxed)) {
      place(*table, entry, hosts_.hash_of(entry->key()));
    }
  }
  retired_.push_back({old, 0});
  current_.store(table, std::memory_order_release);
  // A block taken from here on loads the new table; one taken before may
  // read the old one until it is done.
  retired_.back().readers_before = blocks_taken_(context_);
  bytes_ += slots * sizeof(slot) + sizeof(view);
}

void answered_table::release_before(std::uint64_t blocks_done) {
  while (!retired_.empty() && retired_.front().readers_before <= blocks_done) {
    const retired old = retired_.front();
    bytes_ -= (old.table->mask + 1) * sizeof(slot) + sizeof(view);
    free_view(old.table);
    retired_.erase(retired_.begin());
  }
}
