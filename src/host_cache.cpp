// SPDX-License-Identifier: MIT
#include "host_cache.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fatal.h"

namespace {

// The tags of the index before its first allocation: one slot, empty.
std::uint8_t no_tags[1] = {0};

// Seven bits of the hash, with the low bit set so that it is never 0, kept
// beside each slot: most probes that miss are told by the tag, without
// reaching for the entry.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 56) | 1; }

// The first slot to probe for `hash` in an index of `mask` + 1 slots.
std::size_t slot_of(std::uint64_t hash, std::size_t mask) {
  return static_cast<std::size_t>(hash) & mask;
}

// Whether the NUL-terminated `text` is `word`, which holds no NUL. strncmp()
// stops at the end of a shorter `text`, so nothing past it is read; the NUL
// test tells `word` from a longer text that starts with it.
bool same_text(const char* text, std::string_view word) {
  return std::strncmp(text, word.data(), word.size()) == 0 && text[word.size()] == '\0';
}

}  // namespace

cache_allocator system_allocator() { return {std::malloc, std::free}; }

host_cache::host_cache(const resolver& names, const cache_allocator& memory,
                       const text_hasher& hasher)
    : names_(names), memory_(memory), hasher_(hasher), tags_(no_tags) {}

std::string_view host_cache::lookup_host(std::string_view word) {
  const std::uint64_t hash = hash_of(word);
  const std::uint8_t tag = tag_of(hash);
  for (std::size_t i = slot_of(hash, slot_mask_); tags_[i] != 0; i = (i + 1) & slot_mask_) {
    if (tags_[i] == tag && same_text(slots_[i]->addr, word)) return slots_[i]->name;
  }
  return remember(word, hash);
}

void host_cache::before_asking(void (*call)(void* context), void* context) {
  before_asking_ = call;
  before_asking_context_ = context;
}

std::string_view host_cache::remember(std::string_view word, std::uint64_t hash) {
  // inet_aton() reads a NUL-terminated text; a short one is copied on the stack.
  char small[64];
  char* text = word.size() < sizeof small ? small : static_cast<char*>(allocate(word.size() + 1));
  std::memcpy(text, word.data(), word.size());
  text[word.size()] = '\0';
  std::string_view name;
  if (in_addr address{}; inet_aton(text, &address) != 0) {
    if (before_asking_ != nullptr) before_asking_(before_asking_context_);
    name = trusted_host_name(names_, address);
  }
  // The resolver's text is copied into the entry before anyone can ask again.
  cache_entry* entry = add_entry(word, name.empty() ? word : name);
  if (text != small) memory_.release(text);
  index_entry(entry, hash);
  return entry->name;
}

cache_entry* host_cache::add_entry(std::string_view word, std::string_view name) {
  auto* entry = static_cast<cache_entry*>(allocate(sizeof(cache_entry)));
  entry->name = static_cast<char*>(allocate(name.size() + 1));
  entry->addr = static_cast<char*>(allocate(word.size() + 1));
  std::memcpy(entry->name, name.data(), name.size());
  entry->name[name.size()] = '\0';
  std::memcpy(entry->addr, word.data(), word.size());
  entry->addr[word.size()] = '\0';
  entry->next = cache;
  cache = entry;
  return entry;
}

void host_cache::index_entry(cache_entry* entry, std::uint64_t hash) {
  ++entries_;
  // At most half the slots are used, which keeps probe runs short. A grown
  // index is built from the list, which holds the new entry already.
  if (entries_ * 2 > slot_mask_ + 1) return grow_index();
  place(slots_, tags_, slot_mask_, entry, hash);
}

void host_cache::place(cache_entry** slots, std::uint8_t* tags, std::size_t mask,
                       cache_entry* entry, std::uint64_t hash) {
  std::size_t i = slot_of(hash, mask);
  while (tags[i] != 0) i = (i + 1) & mask;
  slots[i] = entry;
  tags[i] = tag_of(hash);
}

void host_cache::grow_index() {
  const std::size_t count = slots_ == nullptr ? initial_index_slots : (slot_mask_ + 1) * 2;
  // One block: the slots, then their tags.
  void* block = allocate(count * index_bytes_per_slot);
  auto** slots = static_cast<cache_entry**>(block);
  auto* tags = reinterpret_cast<std::uint8_t*>(slots + count);
  std::memset(tags, 0, count);
  // The list runs newest first, so the entries are met in the reverse of the
  // order they were allocated in, mostly one after another in memory: kinder
  // to the processor's caches than the old index's scattered slots.
  for (cache_entry* e = cache; e != nullptr; e = e->next) {
    place(slots, tags, count - 1, e, hash_of(e->addr));
  }
  if (slots_ != nullptr) memory_.release(slots_);
  slots_ = slots;
  tags_ = tags;
  slot_mask_ = count - 1;
}

void* host_cache::allocate(std::size_t size) const {
  void* block = memory_.allocate(size);
  if (block == nullptr) die_out_of_memory(size);
  return block;
}
