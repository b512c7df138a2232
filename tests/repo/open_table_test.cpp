// The room's open-addressing table and key arena against the standard
// containers: the same answers through growth, clears and round changes.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/detail/arena.h"
#include "vireton/repo/detail/keys.h"
#include "vireton/repo/detail/open_table.h"

namespace vireton::repo::detail {
namespace {

struct Counted {
  std::string_view key;
  std::uint64_t hash;
  std::uint64_t count;
};

// Keys of a few lengths drawn from a small alphabet, so that keys repeat
// and some share prefixes and hashes' home slots.
std::string random_key(std::mt19937& rng) {
  const std::size_t size = 1 + rng() % 20;
  std::string key(size, 'a');
  for (char& c : key) c = static_cast<char>('a' + rng() % 4);
  return key;
}

// Adds and counts keys round after round, each round of its own size so
// that the table grows in some and not in others; the plain map is the
// reference.
TEST(OpenTableTest, KeyedEntriesMatchAMapThroughGrowthAndClears) {
  std::mt19937 rng(20240611);
  KeyedEntries<Counted, 16> table;
  BlockArena arena;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::unordered_map<std::string, std::uint64_t> plain;
    std::vector<std::string> order;
    const std::size_t adds = rng() % 3 == 0 ? 5000 : rng() % 200;
    for (std::size_t i = 0; i < adds; ++i) {
      const std::string key = random_key(rng);
      const std::uint64_t hash = hash_bytes(key);
      const auto [k, added] =
          table.find_or_add(key, hash, [&] { return Counted{arena.keep(key), hash, 0}; });
      ++table[k].count;
      const bool fresh = plain.emplace(key, 0).second;
      ++plain[key];
      ASSERT_EQ(added, fresh) << key;
      if (fresh) order.push_back(key);
      ASSERT_EQ(table.entries()[k].key, key);
    }
    ASSERT_EQ(table.entries().size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      EXPECT_EQ(table.entries()[k].key, order[k]);
      EXPECT_EQ(table.entries()[k].count, plain[order[k]]) << order[k];
    }
    table.clear(rng() % 2 == 0 ? 64 : ~std::size_t{0});
    arena.clear();
  }
}

// A round number that wraps back to the first must not let slots written
// in rounds long gone claim keys of the new one.
TEST(OpenTableTest, RoundSlotsForgetEverySlotWhenTheRoundWraps) {
  OpenTable<RoundSlots> table;
  table.reset(8);
  table.layout.round = 1;
  for (std::size_t i = 0; i < 3; ++i) table[table.free_slot(i)] = table.layout.slot(i);
  table.layout.round = ~std::uint32_t{0};
  table.reset(8);
  ASSERT_EQ(table.layout.round, 1u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(table.is_free(i)) << i;
}

struct Hashed {
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = 0;  // 1 + the key's number; 0: free
  };
  static constexpr FillLimit kFill{3, 4};
  static bool is_free(const Slot& s) { return s.number == 0; }
  static std::uint64_t hash(const Slot& s) { return s.hash; }
};

// A table growing from the hashes its slots keep finds every key it was
// given and none it was not, against a set of the keys.
TEST(OpenTableTest, GrowingFromKeptHashesFindsEveryKey) {
  std::mt19937 rng(7);
  OpenTable<Hashed> table;
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::uint32_t> plain;
  const auto holds = [&](std::string_view key, std::uint64_t hash) {
    return [&keys, key, hash](const Hashed::Slot& s) {
      return s.hash == hash && keys[s.number - 1] == key;
    };
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string key = random_key(rng);
    const std::uint64_t hash = hash_bytes(key);
    if (table.capacity() != 0) {
      const std::size_t at = table.find(hash, holds(key, hash));
      const auto known = plain.find(key);
      ASSERT_EQ(table.is_free(at), known == plain.end()) << key;
      if (!table.is_free(at)) {
        ASSERT_EQ(table[at].number - 1, known->second);
        continue;
      }
    }
    if (table.too_full_for(keys.size() + 1)) table.grow(4);
    keys.push_back(key);
    plain.emplace(key, static_cast<std::uint32_t>(keys.size() - 1));
    table[table.find(hash, holds(key, hash))] = {hash, static_cast<std::uint32_t>(keys.size())};
  }
  EXPECT_FALSE(table.too_full_for(keys.size()));
  for (const auto& [key, number] : plain) {
    const std::uint64_t hash = hash_bytes(key);
    const std::size_t at = table.find(hash, holds(key, hash));
    ASSERT_FALSE(table.is_free(at)) << key;
    EXPECT_EQ(table[at].number - 1, number) << key;
  }
}

// Kept keys stay where they were put and as they were, short ones in
// shared blocks and long ones apart, until the arena is cleared.
TEST(BlockArenaTest, KeysStayPutAndIntact) {
  std::mt19937 rng(3);
  BlockArena arena(1024);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> copies;
    std::vector<std::string_view> kept;
    for (int i = 0; i < 3000; ++i) {
      std::string key(rng() % 7 == 0 ? 300 + rng() % 900 : 1 + rng() % 40, 'x');
      for (char& c : key) c = static_cast<char>('a' + rng() % 26);
      kept.push_back(arena.keep(key));
      copies.push_back(std::move(key));
    }
    EXPECT_TRUE(arena.keep("").empty());
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], copies[i]) << i;
    arena.clear(round % 2 == 0 ? 1 : ~std::size_t{0});
  }
}

}  // namespace
}  // namespace vireton::repo::detail
