/*
 * Checks the one-shot SHA-256 and SHA-1 helpers and the incremental Sha256 against one shared
 * table of known digests. The one-shot calls are compared with the table directly, also from
 * several threads at once. The incremental tests then compare pieced input with the one-shot
 * result or with rows picked by index, and rely on a finish leaving the object ready for new
 * input.
 */
#include "vireton/base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vireton {
namespace {

struct Vector {
  std::string input;
  const char* sha256;
  const char* sha1;
};

const std::vector<Vector>& vectors() {
  // Later tests pick rows 0, 1 and 3 by index, so keep the order and append new rows at the end.
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return v;
}

TEST(Hash, KnownVectors) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(sha256_hex(v.input), v.sha256) << v.input.size();
    EXPECT_EQ(hash_text(v.input), std::string("sha256:") + v.sha256);
    EXPECT_EQ(sha1_hex(v.input), v.sha1) << v.input.size();
  }
}

// Each thread reuses one digest context for both algorithms: threads
// hashing at once, switching algorithm every call, still get each digest.
TEST(Hash, ThreadsHashingAtOnceSwitchingAlgorithms) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int round = 0; round < 50; ++round) {
        for (const Vector& v : vectors()) {
          if (v.input.size() > 1000) continue;
          if (sha1_hex(v.input) != v.sha1) ++wrong[t];
          if (sha256_hex(v.input) != v.sha256) ++wrong[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Hash, BytesAreHashedAsGivenIncludingNul) {
  // The explicit length keeps the NUL; from the bare literal the string would stop at "a".
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  EXPECT_EQ(sha256_hex(with_nul), Sha256().update(with_nul).finish_hex());
}

TEST(Sha256Incremental, PiecesGiveTheOneShotDigest) {
  // Split around the 64-byte block edge at every point.
  std::string text;
  for (int i = 0; i < 150; ++i) text.push_back(static_cast<char>('!' + i % 90));
  const std::string whole = sha256_hex(text);
  // One object serves every split, so state left over from a finish would fail the next
  // comparison.
  Sha256 h;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    h.update(std::string_view(text).substr(0, at));
    h.update(std::string_view(text).substr(at));
    ASSERT_EQ(h.finish_hex(), whole) << "split at " << at;
  }
  // A million 'a' in uneven pieces.
  Sha256 m;
  std::size_t fed = 0;
  // Sizes run 1, 8, 57, 400, 2801, 9635 and stay within 1 to 9973, so each pass makes progress.
  for (std::size_t piece = 1; fed < 1000000; piece = piece * 7 % 9973 + 1) {
    const std::size_t n = std::min(piece, 1000000 - fed);
    m.update(std::string(n, 'a'));
    fed += n;
  }
  EXPECT_EQ(m.finish_text(), "sha256:" + std::string(vectors()[3].sha256));
}

TEST(Sha256Incremental, FinishStartsOver) {
  Sha256 h;
  h.update("ab").update("c");
  EXPECT_EQ(h.finish_hex(), vectors()[1].sha256);
  // Nothing was fed since the last finish, so this is the empty input's digest.
  EXPECT_EQ(h.finish_hex(), vectors()[0].sha256);
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.update("abc").finish_hex(), vectors()[1].sha256);
}

}  // namespace
}  // namespace vireton
