#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/huge_pages.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/memory.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/revivozar/chunk_index.h"

namespace vireton::repo {
namespace {

using vireton::testing::TempDir;
using Counts = std::map<std::string, std::uint64_t>;

// "start-end" or "start-end name" per chunk.
std::vector<std::string> spans(const ChunkIndex& index) {
  std::vector<std::string> out;
  for (const Chunk& c : index.chunks()) {
    std::string s = std::to_string(c.start_line) + "-" + std::to_string(c.end_line());
    if (c.symbol()) s += " " + std::string(*c.symbol());
    out.push_back(s);
  }
  return out;
}

// Lines "l1" .. "lN", each ended by a line feed.
std::string l_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

Symbol symbol(std::string name, std::uint64_t start, std::uint64_t end) {
  Symbol s;
  s.name = std::move(name);
  s.signature = "fn " + s.name;
  s.start_line = start;
  s.end_line = end;
  return s;
}

// The index of files cut one by one and merged.
ChunkIndex index_of(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::vector<Symbol>& symbols = {}) {
  ChunkIndexMerger merger("/ws", files.size());
  for (std::size_t i = 0; i < files.size(); ++i) merger.cut(i, files[i].first, files[i].second, symbols);
  return merger.finish();
}

ChunkIndex cut(std::string_view text, const std::vector<Symbol>& symbols = {}) {
  return index_of({{"f.rs", std::string(text)}}, symbols);
}

std::string first_text(const ChunkIndex& index) {
  return index.chunks().empty() ? "<no chunk>" : index.text(index.chunks()[0]);
}

// Each (position, count) of a term's postings.
std::vector<std::pair<std::uint32_t, std::uint32_t>> postings(const ChunkIndex& index,
                                                              std::string_view term) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  index.for_each_posting(*index.vocabulary().find(term),
                         [&](std::uint32_t p, std::uint32_t n) { out.emplace_back(p, n); });
  return out;
}

TEST(ChunkFile, WindowsFollowSymbolSpansGapsAndTail) {
  struct Case {
    std::string label;
    int lines;
    std::vector<Symbol> symbols;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no symbols", 250, {}, {"1-120", "121-240", "241-250"}},
      {"exactly one window", 120, {}, {"1-120"}},
      {"long symbol",
       320,
       {symbol("run", 10, 309)},
       {"1-9", "10-129 run", "130-249 run", "250-309 run", "310-320"}},
      {"nested symbol adds nothing", 50, {symbol("outer", 5, 40), symbol("inner", 12, 20)},
       {"1-4", "5-40 outer", "41-50"}},
      {"symbol past the end is ignored", 30, {symbol("a", 3, 5), symbol("b", 10, 31)},
       {"1-2", "3-5 a", "6-30"}},
      {"one-line symbols", 6, {symbol("a", 1, 1), symbol("b", 4, 4)},
       {"1-1 a", "2-3", "4-4 b", "5-6"}},
      {"adjacent symbols, no gap, no tail", 4, {symbol("a", 1, 2), symbol("b", 3, 4)},
       {"1-2 a", "3-4 b"}},
      {"symbols out of order: an earlier one after a later is ignored", 10,
       {symbol("late", 6, 7), symbol("early", 2, 3)}, {"1-5", "6-7 late", "8-10"}},
      {"line 0 and reversed spans are ignored", 10, {symbol("zero", 0, 3), symbol("back", 5, 4)},
       {"1-10"}},
      {"an empty name still names its windows", 4, {symbol("", 2, 3)}, {"1-1", "2-3 ", "4-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ChunkIndex index = cut(l_lines(c.lines), c.symbols);
    EXPECT_EQ(spans(index), c.want);
    for (const Chunk& ch : index.chunks()) {
      EXPECT_EQ(ch.path(), "f.rs");
      // The text is exactly the window's lines.
      std::string want;
      for (std::uint64_t l = ch.start_line; l <= ch.end_line(); ++l) {
        if (l != ch.start_line) want += "\n";
        want += "l" + std::to_string(l);
      }
      EXPECT_EQ(index.text(ch), want);
    }
  }
}

TEST(ChunkFile, LinesAndTerminators) {
  EXPECT_TRUE(cut("").chunks().empty());
  EXPECT_EQ(spans(cut("a\n")), std::vector<std::string>{"1-1"});
  EXPECT_EQ(spans(cut("a\n\nb")), std::vector<std::string>{"1-3"});
  EXPECT_EQ(first_text(cut("a\n\nb")), "a\n\nb");
  // "\r\n" loses its "\r"; a lone "\r" stays, also at the very end.
  EXPECT_EQ(first_text(cut("one\r\ntwo\rthree\r\nfour\r")), "one\ntwo\rthree\nfour\r");
  // A symbol that ends on the last line of a text without a final break.
  EXPECT_EQ(spans(cut("x\ny", {symbol("y", 2, 2)})), (std::vector<std::string>{"1-1", "2-2 y"}));
}

TEST(ChunkFile, BlankWindowsMakeNoChunkAndPunctuationWindowsDo) {
  std::string text;
  for (int i = 0; i < 120; ++i) text += (i % 3 == 0) ? "\n" : (i % 3 == 1 ? "  \t\n" : "\xC2\xA0\n");
  text += "fn main() {\n}\n";
  // The blank first window is dropped; the next one is not widened.
  EXPECT_EQ(spans(cut(text)), std::vector<std::string>{"121-122"});

  const ChunkIndex index = index_of({{"p.rs", "fn f() {\n    x\n}\n}}}\n"}}, {symbol("f", 1, 3)});
  ASSERT_EQ(spans(index), (std::vector<std::string>{"1-3 f", "4-4"}));
  EXPECT_TRUE(index.term_counts_by_text(index.chunks()[1]).empty());
  EXPECT_EQ(index.length(index.chunks()[1]), 0u);
  // "fn" (the text), "f" too short: the symbol adds nothing; length 1 + 0 over 2 chunks.
  EXPECT_DOUBLE_EQ(index.average_length(), 0.5);
}

// The lines a chunk should hold, joined by "\n".
std::string window_of(const std::vector<std::string>& lines, const Chunk& c) {
  std::string want;
  for (std::uint32_t l = c.start_line; l <= c.end_line(); ++l) {
    if (l != c.start_line) want += "\n";
    want += lines[l - 1];
  }
  return want;
}

TEST(ChunkFile, TextsReadBackWholeFromTheirCompressedBlocks) {
  // Many short declarations fill several blocks; a blank gap is dropped
  // inside one; one declaration of long lines is larger than a block on
  // its own, and another file follows so that its blocks come after.
  std::vector<std::string> lines;
  std::vector<Symbol> symbols;
  for (int d = 0; d < 400; ++d) {
    const auto first = static_cast<std::uint64_t>(lines.size() + 1);
    for (int l = 0; l < 5; ++l) {
      lines.push_back("let value_" + std::to_string(d) + "_" + std::to_string(l) + " = " +
                      std::to_string(d * l) + "; // é");
    }
    symbols.push_back(symbol("decl" + std::to_string(d), first, first + 4));
    if (d == 200) {
      for (int b = 0; b < 3; ++b) lines.push_back("   ");
    }
  }
  const auto wide_first = static_cast<std::uint64_t>(lines.size() + 1);
  for (int l = 0; l < 60; ++l) lines.push_back(std::string(400, static_cast<char>('a' + l % 26)));
  symbols.push_back(symbol("wide", wide_first, wide_first + 59));
  lines.push_back("fn tail() {}");
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  const std::vector<std::string> other_lines = {"fn other() {", "    work();", "}"};

  ChunkIndexMerger merger("/ws", 2);
  merger.cut(0, "big.rs", text, symbols);
  merger.cut(1, "small.rs", "fn other() {\n    work();\n}\n", {});
  const ChunkIndex index = merger.finish();

  ASSERT_EQ(index.chunks().size(), 400u + 1u + 1u + 1u);
  std::set<std::uint32_t> blocks;
  std::string reused = "left over from before";
  for (const Chunk& c : index.chunks()) {
    SCOPED_TRACE(std::string(c.path()) + ":" + std::to_string(c.start_line));
    const std::string want = window_of(c.path() == "big.rs" ? lines : other_lines, c);
    EXPECT_EQ(index.text(c), want);
    EXPECT_EQ(c.text_size, want.size());
    index.text(c, reused);
    EXPECT_EQ(reused, want);
    blocks.insert(c.text_block);
  }
  // The texts are spread over blocks (about 16 KiB of text each), and the
  // second file's chunk goes on in the block the first file's last windows
  // left open.
  EXPECT_GE(blocks.size(), 4u);
  EXPECT_EQ(index.chunks().back().text_block, index.chunks()[index.chunks().size() - 2].text_block);

  // A chunk that is not the index's own is refused, not read out of bounds.
  Chunk stranger = index.chunks()[0];
  stranger.text_block = 1u << 30;
  EXPECT_THROW((void)index.text(stranger), Error);
  stranger = index.chunks()[0];
  stranger.text_size = 1u << 30;
  EXPECT_THROW((void)index.text(stranger), Error);
  // Nor is its length read from outside the index's records.
  EXPECT_THROW((void)index.length(stranger), Error);
  EXPECT_EQ(index.length(index.chunks()[0]), index.chunk_lengths()[0]);
}

// A file's text fills blocks of its own, but what is left at its end, when
// short, goes into a block that runs on into the files after: small files
// share blocks instead of each compressing a little text alone. Files of one
// line, of a window near a block's size, and of several windows are mixed;
// every text reads back whole from the block it is said to lie in.
TEST(ChunkFile, TextBlocksRunOnAcrossFiles) {
  struct Case {
    const char* name;
    std::vector<std::size_t> line_bytes;  // one file per entry: its lines' length
    std::vector<int> lines;               // and how many lines it has
    std::vector<std::uint32_t> blocks;    // each chunk's block
  };
  const std::size_t block = ChunkIndex::kTextBlockBytes;
  const std::vector<Case> cases = {
      {"tiny files share one block", std::vector<std::size_t>(50, 20), std::vector<int>(50, 1),
       std::vector<std::uint32_t>(50, 0)},
      {"a file nearly a block long keeps its own", {block - 1, 10}, {1, 1}, {0, 1}},
      {"the files after it share the next", {block - 2, 10, 10}, {1, 1, 1}, {0, 1, 1}},
      {"a large file's short end runs on into the next file", {150, 10}, {130, 1}, {0, 1, 1}},
      {"large windows fill blocks of their own", {3000, 5000, 10, 7000}, {6, 4, 3, 130},
       {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> files;
    std::map<std::string, std::vector<std::string>> lines_of;
    for (std::size_t f = 0; f < c.line_bytes.size(); ++f) {
      const std::string path = "f" + std::to_string(f) + ".rs";
      std::string text;
      for (int l = 0; l < c.lines[f]; ++l) {
        const std::size_t letter = (f + static_cast<std::size_t>(l)) % 26;
        lines_of[path].push_back(std::string(c.line_bytes[f], static_cast<char>('a' + letter)));
        text += lines_of[path].back() + "\n";
      }
      files.emplace_back(path, text);
    }
    const ChunkIndex index = index_of(files);
    std::vector<std::uint32_t> blocks;
    for (const Chunk& ch : index.chunks()) {
      SCOPED_TRACE(std::string(ch.path()) + ":" + std::to_string(ch.start_line));
      ASSERT_EQ(index.text(ch), window_of(lines_of[std::string(ch.path())], ch));
      blocks.push_back(ch.text_block);
    }
    EXPECT_EQ(blocks, c.blocks);
  }
}

TEST(ChunkFile, TermsComeFromTheTextThenTheSymbolName) {
  const ChunkIndex index =
      index_of({{"src/cache.rs", "fn load_cache() {\n    cache.get(cache_key)\n}\n// tail note\n"}},
               {symbol("load_cache", 1, 3)});
  ASSERT_EQ(index.chunks().size(), 2u);
  const Chunk& body = index.chunks()[0];
  EXPECT_EQ(index.term_counts_by_text(body), (Counts{{"fn", 1},
                                                    {"load_cache", 2},
                                                    {"load", 2},
                                                    {"cache", 4},
                                                    {"get", 1},
                                                    {"cache_key", 1},
                                                    {"key", 1}}));
  EXPECT_EQ(index.length(body), 12u);
  EXPECT_EQ(index.term_count(body, "cache"), 4u);
  EXPECT_EQ(index.term_count(body, "absent"), 0u);
  const Chunk& tail = index.chunks()[1];
  EXPECT_FALSE(tail.symbol().has_value());
  EXPECT_EQ(index.term_counts_by_text(tail), (Counts{{"tail", 1}, {"note", 1}}));

  // Twice in one chunk counts once in the document frequency.
  EXPECT_EQ(index.document_frequency("cache"), 1u);
  EXPECT_EQ(index.document_frequency("note"), 1u);
  EXPECT_EQ(index.document_frequency("absent"), 0u);
  EXPECT_DOUBLE_EQ(index.average_length(), 7.0);
}

TEST(ChunkIndexMerge, DocumentFrequencyAndAverageLengthOverAllChunks) {
  const ChunkIndex index = index_of({{"a.py", "alpha beta beta"},
                                     {"b.py", "beta gamma"},
                                     {"c.py", "gamma gamma gamma delta"}});
  EXPECT_EQ(index.root(), "/ws");
  EXPECT_EQ(index.document_frequency("alpha"), 1u);
  EXPECT_EQ(index.document_frequency("beta"), 2u);
  EXPECT_EQ(index.document_frequency("gamma"), 2u);
  EXPECT_EQ(index.document_frequency("delta"), 1u);
  EXPECT_DOUBLE_EQ(index.average_length(), 3.0);
  using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(postings(index, "alpha"), (Postings{{0, 1}}));
  EXPECT_EQ(postings(index, "beta"), (Postings{{0, 2}, {1, 1}}));
  EXPECT_EQ(postings(index, "gamma"), (Postings{{1, 1}, {2, 3}}));
  // Each term once, found by its text.
  EXPECT_EQ(index.vocabulary().size(), 4u);
  for (const std::string term : {"alpha", "beta", "gamma", "delta"}) {
    const std::optional<TermId> id = index.vocabulary().find(term);
    ASSERT_TRUE(id.has_value()) << term;
    EXPECT_EQ(index.vocabulary().text(*id), term);
  }

  const ChunkIndex empty = index_of({});
  EXPECT_TRUE(empty.chunks().empty());
  EXPECT_EQ(empty.average_length(), 0.0);
}

TEST(ChunkIndexMerge, PostingsKeepLargeGapsAndCounts) {
  // Gaps and counts past one varint byte (and past two), next to the
  // common one-byte case.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "common";
    if (i == 0 || i == 70 || i == 19999) text += " rare";
    if (i == 150) {
      for (int k = 0; k < 20000; ++k) text += " heavy";
    }
    if (i == 151) text += " heavy heavy";
    files.emplace_back("f" + std::to_string(i) + ".py", text);
  }
  const ChunkIndex index = index_of(files);
  ASSERT_EQ(index.chunks().size(), 20000u);
  using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(postings(index, "rare"), (Postings{{0, 1}, {70, 1}, {19999, 1}}));
  EXPECT_EQ(postings(index, "heavy"), (Postings{{150, 20000}, {151, 2}}));
  const auto common = postings(index, "common");
  ASSERT_EQ(common.size(), 20000u);
  for (std::uint32_t i = 0; i < common.size(); ++i) ASSERT_EQ(common[i], std::make_pair(i, 1u));
  EXPECT_EQ(index.term_count(index.chunks()[150], "heavy"), 20000u);
  EXPECT_EQ(index.term_count(index.chunks()[152], "heavy"), 0u);
  EXPECT_EQ(index.length(index.chunks()[150]), 20001u);
}

TEST(ChunkIndexMerge, PostingsSpanningManyPagesReadBackWhole) {
  // Enough distinct terms that each share's posting blocks fill several
  // pages, and so the regions those pages are cut from, next to one term
  // whose chain runs through all of them.
  constexpr int kFiles = 4000;
  constexpr int kWordsPerFile = 150;
  const auto word = [](int file, int k) { return "w" + std::to_string(file * kWordsPerFile + k); };
  ChunkIndexMerger merger("/ws", kFiles, 2);
  for (int i = 0; i < kFiles; ++i) {
    std::string text = "allfiles";
    for (int k = 0; k < kWordsPerFile; ++k) text += (k % 10 == 0 ? "\n" : " ") + word(i, k);
    merger.cut(static_cast<std::size_t>(i), "f" + std::to_string(i) + ".py", text, {});
  }
  const ChunkIndex index = merger.finish();
  ASSERT_EQ(index.chunks().size(), static_cast<std::size_t>(kFiles));
  using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  for (int i = 0; i < kFiles; ++i) {
    for (int k = 0; k < kWordsPerFile; k += 7) {
      ASSERT_EQ(postings(index, word(i, k)), (Postings{{static_cast<std::uint32_t>(i), 1}}))
          << word(i, k);
      ASSERT_EQ(index.document_frequency(word(i, k)), 1u);
    }
  }
  const auto every = postings(index, "allfiles");
  ASSERT_EQ(every.size(), static_cast<std::size_t>(kFiles));
  for (std::uint32_t i = 0; i < every.size(); ++i) ASSERT_EQ(every[i], std::make_pair(i, 1u));
  EXPECT_EQ(index.document_frequency("allfiles"), static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(index.vocabulary().size(), static_cast<std::size_t>(kFiles) * kWordsPerFile + 1);
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

// Posting blocks on huge pages hand back the room after their last block,
// whether it ends in the first page cut from its region or the second; the
// blocks keep what they hold, and more can be added after.
TEST(ChunkIndexMerge, PostingBlocksReleaseTheRoomAfterTheirLastBlock) {
  using Blocks = ChunkIndex::PostingBlocks;
  constexpr std::size_t kPageBytes = std::size_t{1} << 20;  // the blocks' own pages
  constexpr std::size_t kBlock = Blocks::block_bytes(8);
  const auto mark = [](std::size_t b) { return static_cast<unsigned char>(b % 200 + 1); };
  for (const std::size_t blocks : {std::size_t{1}, std::size_t{300}}) {
    SCOPED_TRACE(blocks);
    Blocks pool(kHugePage);
    std::vector<std::uint32_t> added;
    for (std::size_t b = 0; b < blocks; ++b) {
      added.push_back(pool.add(8));
      unsigned char* data = pool.block(added.back()) + Blocks::kLinkBytes;
      std::memset(data, mark(b), kBlock - Blocks::kLinkBytes);
    }
    pool.release_unused();
    std::size_t changed = 0;
    for (std::size_t b = 0; b < blocks; ++b) changed += pool.block(added[b])[kBlock - 1] != mark(b);
    EXPECT_EQ(changed, 0u);
    // The region starts with the first block; its room runs on to the end
    // of the region's second page.
    const unsigned char* region = pool.block(added.front());
    const std::size_t held = (blocks * kBlock + kPage - 1) / kPage * kPage;
    EXPECT_EQ(vireton::testing::resident_pages(region + held, 2 * kPageBytes - held),
              std::size_t{0});
    const std::uint32_t more = pool.add(0);
    pool.block(more)[Blocks::block_bytes(0) - 1] = 7;
    EXPECT_EQ(pool.block(more)[Blocks::block_bytes(0) - 1], 7);
  }
}

// A finished index given huge pages keeps in memory only what its texts
// take of the huge page they lie on, not the whole of it.
TEST(ChunkIndexMerge, AFinishedIndexHandsBackTheRestOfItsLastHugePages) {
  MemoryPolicy memory;
  memory.region_huge_pages = kHugePage;
  ChunkIndexMerger merger("/ws", 3, 2, memory);
  for (std::size_t i = 0; i < 3; ++i) {
    merger.cut(i, "f" + std::to_string(i) + ".py", "some words", {});
  }
  const ChunkIndex index = merger.finish();
  ASSERT_EQ(index.chunks().size(), 3u);
  const auto at = reinterpret_cast<std::uintptr_t>(index.chunks().front().path().data());
  const auto* huge_page = reinterpret_cast<const void*>(at / kHugePage * kHugePage);
  const std::optional<std::size_t> resident =
      vireton::testing::resident_pages(huge_page, kHugePage);
  ASSERT_TRUE(resident.has_value());
  EXPECT_LE(*resident, 4u);
  EXPECT_EQ(index.chunks().back().path(), "f2.py");
}

TEST(ChunkIndexMerge, FilesFinishedInAnyOrderOnManyThreadsMergeAsInOrder) {
  // More files than the merger lets cutters run ahead by, finished out of
  // order: the index is the one a single thread makes, whether the number
  // of files is known from the start or only told once some or all of them
  // are in.
  std::vector<std::pair<std::string, std::string>> files;
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "getJSONValue", "x", "übersicht"};
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    const int lines = static_cast<int>(rng() % 200);
    for (int l = 0; l < lines; ++l) text += words[rng() % words.size()] + " " + words[rng() % words.size()] + "\n";
    files.emplace_back("f" + std::to_string(i) + ".py", text);
  }
  const ChunkIndex in_order = index_of(files);
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i % 10 != 3) kept.push_back(files[i]);
  }
  const ChunkIndex want = index_of(kept);
  ASSERT_GT(in_order.chunks().size(), want.chunks().size());

  enum class Count { UpFront, Midway, AtTheEnd };
  for (const Count when : {Count::UpFront, Count::Midway, Count::AtTheEnd}) {
    SCOPED_TRACE(static_cast<int>(when));
    ChunkIndexMerger merger("/ws", when == Count::UpFront ? std::optional(files.size()) : std::nullopt, 3);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 jitter(static_cast<unsigned>(t));
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
          if (jitter() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(jitter() % 300));
          if (when == Count::Midway && i == 700) merger.count(files.size());
          if (i % 10 == 3) {
            merger.skip(i);
          } else {
            merger.cut(i, files[i].first, files[i].second, {});
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (when == Count::AtTheEnd) merger.count(files.size());
    const ChunkIndex scrambled = merger.finish();

    ASSERT_EQ(scrambled.chunks().size(), want.chunks().size());
    for (std::size_t c = 0; c < want.chunks().size(); ++c) {
      ASSERT_EQ(scrambled.chunks()[c].path(), want.chunks()[c].path());
      ASSERT_EQ(scrambled.chunks()[c].start_line, want.chunks()[c].start_line);
      ASSERT_EQ(scrambled.text(scrambled.chunks()[c]), want.text(want.chunks()[c]));
      ASSERT_EQ(scrambled.length(scrambled.chunks()[c]), want.length(want.chunks()[c]));
    }
    ASSERT_EQ(scrambled.vocabulary().size(), want.vocabulary().size());
    for (TermId id = 0; id < want.vocabulary().size(); ++id) {
      const std::string_view term = want.vocabulary().text(id);
      const std::optional<TermId> same = scrambled.vocabulary().find(term);
      ASSERT_TRUE(same.has_value()) << term;
      ASSERT_EQ(postings(scrambled, term), postings(want, term)) << term;
    }
  }
}

TEST(ChunkIndexMerge, MisuseIsRefusedAndAbandonedMergesEnd) {
  {
    ChunkIndexMerger merger("/ws", 3);
    merger.cut(0, "a.py", "alpha", {});
    EXPECT_THROW(merger.cut(0, "a.py", "alpha", {}), Error);
    EXPECT_THROW(merger.skip(3), Error);
    merger.skip(2);
    // Dropped with file 1 never handed in: its threads still end.
  }
  {
    ChunkIndexMerger merger("/ws", 2);
    merger.skip(1);
    EXPECT_THROW(merger.finish(), Error);
  }
  {
    ChunkIndexMerger merger("/ws", 2);
    merger.cut(0, "a.py", "alpha", {});
    merger.skip(1);
    EXPECT_EQ(merger.finish().chunks().size(), 1u);
  }
  // A count told late: once only, never below what was handed in, and
  // nothing beyond it afterwards.
  {
    ChunkIndexMerger merger("/ws", std::nullopt);
    merger.cut(0, "a.py", "alpha", {});
    merger.skip(2);
    EXPECT_THROW(merger.count(2), Error);
    merger.count(3);
    EXPECT_THROW(merger.count(3), Error);
    EXPECT_THROW(merger.skip(3), Error);
    merger.cut(1, "b.py", "beta", {});
    EXPECT_EQ(merger.finish().chunks().size(), 2u);
  }
  {
    ChunkIndexMerger merger("/ws", std::nullopt);
    merger.skip(0);
    EXPECT_THROW(merger.finish(), Error);  // never told how many
  }
  ChunkIndexMerger merger("/ws", std::nullopt);
  merger.count(0);
  EXPECT_TRUE(merger.finish().chunks().empty());
}

TEST(ChunkVocabulary, InternsEachTermOnce) {
  TermVocabulary v;
  std::vector<TermId> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(v.intern("term" + std::to_string(i)));
  const std::string long_term(40000, 'x');
  const TermId long_id = v.intern(long_term);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(v.intern("term" + std::to_string(i)), ids[static_cast<size_t>(i)]);
    ASSERT_EQ(v.text(ids[static_cast<size_t>(i)]), "term" + std::to_string(i));
  }
  EXPECT_EQ(v.find(long_term), long_id);
  EXPECT_EQ(v.text(long_id), long_term);
  EXPECT_EQ(v.size(), 5001u);
  EXPECT_FALSE(v.find("term5000").has_value());
  EXPECT_FALSE(v.find("").has_value());
}

TEST(ChunkIndexBuild, WalksHandledFilesAlongTheirDeclarations) {
  TempDir ws;
  ws.write("Cargo.toml", "[package]\n");
  ws.write(".gitignore", "target/\n");
  ws.write(".git/HEAD", "ref: refs/heads/main\n");
  ws.write("src/lib.rs",
           "use std::fmt;\n\npub fn parse_json(input: &str) -> u8 {\n    0\n}\n\n// end\n");
  ws.write("tools/gen.py", "import os\n\ndef generate():\n    return os.name\n");
  ws.write("target/debug/out.rs", "fn built() {}\n");       // ignored
  ws.write("README.md", "parse_json is documented here\n");  // not handled
  ws.write("bad.rs", "fn bad() { \"\xff\" }\n");             // not UTF-8
  ws.write("blank.rs", "\n\n   \n");

  LanguageSet languages = detect_languages(ws.path());
  ChunkIndex index = build_chunk_index(ws.path(), languages);
  EXPECT_EQ(index.root(), ws.path());
  std::vector<std::string> got;
  for (const Chunk& c : index.chunks()) {
    got.push_back(std::string(c.path()) + " " + std::to_string(c.start_line) + "-" +
                  std::to_string(c.end_line()) + (c.symbol() ? " " + std::string(*c.symbol()) : ""));
  }
  // The walk goes in name order; the use declaration is a segment of its
  // own, the Python adapter's one-line spans leave the bodies to gaps.
  EXPECT_EQ(got, (std::vector<std::string>{"src/lib.rs 1-1 use std::fmt", "src/lib.rs 3-5 parse_json",
                                           "src/lib.rs 6-7", "tools/gen.py 1-2",
                                           "tools/gen.py 3-3 generate", "tools/gen.py 4-4"}));
  EXPECT_EQ(index.document_frequency("parse_json"), 1u);
  EXPECT_EQ(index.document_frequency("built"), 0u);
  EXPECT_EQ(index.document_frequency("documented"), 0u);
}

TEST(ChunkIndexBuild, EmptyWorkspaceGivesNoChunks) {
  TempDir ws;
  LanguageSet languages = detect_languages(ws.path());
  ChunkIndex index = build_chunk_index(ws.path(), languages);
  EXPECT_TRUE(index.chunks().empty());
  EXPECT_EQ(index.average_length(), 0.0);
}

}  // namespace
}  // namespace vireton::repo
