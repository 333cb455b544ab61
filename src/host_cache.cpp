// SPDX-License-Identifier: MIT
#include "host_cache.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

host_cache::index_slot host_cache::no_slots[1] = {{{0, 0}, nullptr}};

cache_allocator system_allocator() { return {std::malloc, std::free}; }

host_cache::host_cache(const resolver& names, const cache_allocator& memory,
                       const text_hasher& hasher)
    : names_(names), memory_(memory), hasher_(hasher) {}

void host_cache::before_asking(void (*call)(void* context), void* context) {
  before_asking_ = call;
  before_asking_context_ = context;
}

bool host_cache::to_address(std::string_view word, host_address& address) const {
  // Both parsers read a NUL-terminated text; a short one is copied on the stack.
  char small[64];
  char* text = word.size() < sizeof small ? small : static_cast<char*>(allocate(word.size() + 1));
  std::memcpy(text, word.data(), word.size());
  text[word.size()] = '\0';
  in6_addr ipv6{};
  bool is_address = inet_aton(text, &address.v4) != 0;
  if (is_address) {
    address.family = AF_INET;
  } else if (ipv6_ && inet_pton(AF_INET6, text, &ipv6) == 1) {
    is_address = true;
    address = named_address(ipv6);
  }
  if (text != small) memory_.release(text);
  return is_address;
}

std::string_view host_cache::remember(std::string_view word, const first_word& found) {
  if (before_asking_ != nullptr) before_asking_(before_asking_context_);
  host_name_buffer buffer;
  const trusted_answer got = trusted_host_name(names_, *found.address, buffer);
  // An answer that may still change is, for a run that asks once, no name.
  const std::string_view name = got.outcome == lookup_outcome::found ? got.name : "";
  // The resolver's text is copied into the entry before anyone can ask again.
  cache_entry* entry = new_entry(word);
  answer(entry, name);
  index_entry(entry, found.hash);
  return entry->printed();
}

cache_entry* host_cache::add_pending(std::string_view word, std::uint64_t hash) {
  cache_entry* entry = new_entry(word);
  index_entry(entry, hash);
  return entry;
}

cache_entry* host_cache::new_entry(std::string_view word) {
  auto* entry = static_cast<cache_entry*>(allocate(sizeof(cache_entry)));
  entry->name = nullptr;
  entry->name_size = 0;
  entry->addr_size = word.size();
  if (word.size() <= cache_entry::short_key) {
    std::memcpy(entry->short_addr, word.data(), word.size());
    entry->short_addr[word.size()] = '\0';
    entry->addr = entry->short_addr;
  } else {
    entry->addr = copy_of(word);
  }
  entry->next = cache;
  cache = entry;
  return entry;
}

void host_cache::answer(cache_entry* entry, std::string_view name) {
  // No name: the address text is printed, from the record's own key.
  if (name.empty()) {
    entry->name = entry->addr;
    entry->name_size = entry->addr_size;
    return;
  }
  entry->name = copy_of(name);
  entry->name_size = name.size();
}

char* host_cache::copy_of(std::string_view text) {
  auto* copy = static_cast<char*>(allocate(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void host_cache::index_entry(cache_entry* entry, std::uint64_t hash) {
  ++entries_;
  // At most half the slots are used, which keeps probe runs short. A grown
  // index is built from the list, which holds the new entry already.
  if (entries_ * 2 > slot_mask_ + 1) return grow_index();
  place(slots_, slot_mask_, entry, hash);
}

void host_cache::place(index_slot* slots, std::size_t mask, cache_entry* entry,
                       std::uint64_t hash) {
  std::size_t i = slot_of(hash, mask);
  while (slots[i].entry != nullptr) i = (i + 1) & mask;
  slots[i] = {key_of(entry->key(), hash), entry};
}

void host_cache::grow_index() {
  const bool first = slots_ == no_slots;
  const std::size_t count = first ? initial_index_slots : (slot_mask_ + 1) * 2;
  auto* slots = static_cast<index_slot*>(allocate(count * index_bytes_per_slot));
  for (std::size_t i = 0; i < count; ++i) slots[i] = {{0, 0}, nullptr};
  // The list runs newest first, so the entries are met in the reverse of the
  // order they were allocated in, mostly one after another in memory.
  for (cache_entry* e = cache; e != nullptr; e = e->next) {
    place(slots, count - 1, e, hash_of(e->key()));
  }
  if (!first) memory_.release(slots_);
  slots_ = slots;
  slot_mask_ = count - 1;
}

void* host_cache::allocate(std::size_t size) const {
  void* block = memory_.allocate(size);
  if (block == nullptr) die_out_of_memory(size);
  return block;
}
