#pragma once
// The open-addressing table every hash table of the room is built on. The
// indexes look a key up once per word of every file, so a table is a flat
// array of small slots probed linearly from the key's hash: one probe loop,
// one way to grow, and a fill limit each table states instead of codes.
//
// A table keeps no keys: its slots refer to entries its owner keeps, and a
// lookup is given what compares an entry's key with the one looked for.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/repo/detail/keys.h"

namespace vireton::repo::detail {

// How full a table may get: an entry that would take it past
// numerator/denominator of its slots first doubles them.
struct FillLimit {
  std::size_t numerator;
  std::size_t denominator;

  constexpr bool passed_by(std::size_t entries, std::size_t slots) const {
    return entries * denominator > slots * numerator;
  }
};

// The probe sequence: from the hash's home slot on, one slot after another,
// wrapping at the end of a power-of-two array; the first slot `stop` takes.
// A table below its fill limit always has a free slot to stop at.
template <typename Stop>
[[gnu::always_inline]] inline std::size_t linear_probe(std::uint64_t hash, std::size_t mask,
                                                       Stop&& stop) {
  std::size_t i = hash & mask;
  while (!stop(i)) i = (i + 1) & mask;
  return i;
}

// Slots laid out as `Layout` says:
//
//   using Slot = ...;                     trivially copyable; Slot{} is free
//   static constexpr FillLimit kFill;
//   bool is_free(const Slot&) const;
//   std::uint64_t hash(const Slot&) const;      for grow() alone: what
//                                               placed the slot
//   bool forget_all();                    optional: frees every slot at once
//                                         without writing them (false when
//                                         it cannot this time)
//
// The layout is a member, for slots whose meaning depends on the table's
// state as well as their own (a round number).
template <typename Layout>
class OpenTable {
 public:
  using Slot = typename Layout::Slot;

  Layout layout;

  OpenTable() = default;
  OpenTable(OpenTable&& other) noexcept
      : layout(other.layout), slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  OpenTable& operator=(OpenTable&& other) noexcept {
    layout = other.layout;
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  // Slots in use, a power of two; 0 until the first reset().
  std::size_t capacity() const { return capacity_; }
  const Slot& operator[](std::size_t i) const { return slots_[i]; }
  Slot& operator[](std::size_t i) { return slots_[i]; }
  const Slot* data() const { return slots_.data(); }
  bool is_free(std::size_t i) const { return layout.is_free(slots_[i]); }

  // The slot holding the entry `holds(slot)` accepts, or else the free slot
  // where that entry would go.
  template <typename Holds>
  [[gnu::always_inline]] std::size_t find(std::uint64_t hash, Holds&& holds) const {
    const Slot* const slots = slots_.data();
    return linear_probe(hash, capacity_ - 1, [&](std::size_t i) {
      return layout.is_free(slots[i]) || holds(slots[i]);
    });
  }
  // The free slot where an entry known to be absent goes.
  std::size_t free_slot(std::uint64_t hash) const {
    const Slot* const slots = slots_.data();
    return linear_probe(hash, capacity_ - 1,
                        [&](std::size_t i) { return layout.is_free(slots[i]); });
  }
  // Whether holding `entries` takes the table past its fill limit.
  bool too_full_for(std::size_t entries) const {
    return Layout::kFill.passed_by(entries, capacity_);
  }

  // `capacity` slots, every one free. Storage a layout can free at once is
  // kept for the next round; other storage is given back before the new is
  // taken, so that a large table's two copies are never held together.
  void reset(std::size_t capacity) {
    capacity_ = capacity;
    if constexpr (requires { layout.forget_all(); }) {
      if (slots_.size() < capacity) slots_.resize(capacity, Slot{});
      if (layout.forget_all()) return;
      std::fill(slots_.begin(), slots_.end(), Slot{});
    } else {
      if (slots_.size() != capacity) {
        std::vector<Slot>().swap(slots_);
        slots_.assign(capacity, Slot{});
      } else {
        std::fill(slots_.begin(), slots_.end(), Slot{});
      }
    }
  }
  // Gives back storage grown past `slots` (for a table that forgets its
  // entries at once and may have grown for one large round).
  void release_above(std::size_t slots) {
    if (slots_.size() > slots) std::vector<Slot>().swap(slots_);
  }

  // Twice the slots (`first` when there are none), each entry placed again
  // by the hash its slot says.
  void grow(std::size_t first) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max(first, 2 * capacity_), Slot{});
    capacity_ = slots_.size();
    for (const Slot& s : old) {
      if (!layout.is_free(s)) slots_[free_slot(layout.hash(s))] = s;
    }
  }
  // Twice the slots (`first` when there are none), the entries placed
  // again by their owner, which knows their hashes:
  // each(place) calls place(hash, slot) once per entry.
  template <typename Each>
  void grow_with(std::size_t first, Each&& each) {
    reset(std::max(first, 2 * capacity_));
    each([&](std::uint64_t hash, const Slot& s) { slots_[free_slot(hash)] = s; });
  }

 private:
  std::vector<Slot> slots_;
  std::size_t capacity_ = 0;
};

// Slots that name an entry by number and a round: (round << 32) |
// (number + 1). Only the current round's slots are in use, so a table
// forgets every entry by starting a new round, and a small round probes
// slots that stay in cache whatever an earlier round grew to.
struct RoundSlots {
  using Slot = std::uint64_t;
  // Half full: a key is mostly found in its home slot, and these tables
  // are small and looked up once per word.
  static constexpr FillLimit kFill{1, 2};

  std::uint32_t round = 1;

  bool is_free(Slot s) const { return (s >> 32) != round; }
  Slot slot(std::size_t number) const {
    return (static_cast<std::uint64_t>(round) << 32) | (number + 1);
  }
  static std::uint32_t number(Slot s) { return static_cast<std::uint32_t>(s & 0xFFFFFFFFu) - 1; }
  bool forget_all() {
    if (++round != 0) return true;
    // Every slot written so far could claim the restarted numbers.
    round = 1;
    return false;
  }
};

// Entries found by their keys, numbered in the order they were added, in a
// table that forgets them all at once. `Entry` has `std::string_view key`
// and `std::uint64_t hash` (detail::hash_bytes of the key); the key's bytes
// are the owner's to keep until clear().
template <typename Entry, std::size_t kFirstCapacity>
class KeyedEntries {
 public:
  KeyedEntries() { table_.reset(kFirstCapacity); }

  // The number of the entry whose key is `key`, and false; or, when there
  // is none, the number of make() appended, and true.
  template <typename Make>
  [[gnu::always_inline]] std::pair<std::uint32_t, bool> find_or_add(std::string_view key,
                                                                    std::uint64_t hash,
                                                                    Make&& make) {
    std::size_t i = table_.find(hash, [&](RoundSlots::Slot s) {
      const Entry& e = entries_[RoundSlots::number(s)];
      return e.hash == hash && same_key(e.key, key);
    });
    if (!table_.is_free(i)) return {RoundSlots::number(table_[i]), false};
    if (table_.too_full_for(entries_.size() + 1)) {
      table_.grow_with(kFirstCapacity, [&](auto&& place) {
        for (std::size_t k = 0; k < entries_.size(); ++k) {
          place(entries_[k].hash, table_.layout.slot(k));
        }
      });
      i = table_.free_slot(hash);
    }
    entries_.push_back(make());
    table_[i] = table_.layout.slot(entries_.size() - 1);
    return {static_cast<std::uint32_t>(entries_.size() - 1), true};
  }

  // Forgets every entry; slots grown past `most_kept` are given back.
  void clear(std::size_t most_kept = ~std::size_t{0}) {
    entries_.clear();
    table_.release_above(most_kept);
    table_.reset(kFirstCapacity);
  }

  Entry& operator[](std::uint32_t k) { return entries_[k]; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  OpenTable<RoundSlots> table_;
};

}  // namespace vireton::repo::detail
