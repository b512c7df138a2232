// The builders that spread their work over every core against the plain
// one-file-after-another builders, on generated trees: every symbol, chunk,
// term id, search score and order, graph record and ranking must be the
// same.

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "rovav_support.h"
#include "support/huge_pages.h"
#include "support/temp_dir.h"
#include "vireton/base/memory.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/repo/revivozar/search.h"
#include "vireton/repo/revivozar/tokenize.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/workspace_indexes.h"

namespace vireton::repo {
namespace {

using testing::TempDir;

// Words shared between files, so that terms recur and their first-seen
// order across files matters; some are not ASCII.
const std::vector<std::string> kWords = {
    "parse",  "JSON",     "request", "handler", "value",   "getJSONValue", "utf8Decoder",
    "Ünïcode", "naïve",   "Straße",  "buffer",  "read_file", "HTTPServer", "x",
    "v2",     "error",    "mutex",   "lock",    "ΣΑΣ",     "tokenize",     "emit_Event",
    "Δelta",  "snake_case_name", "camelCaseName", "ID",    "i18n",         "über_Größe",
    // Words whose identifiers are not the whole word: a leading number,
    // letters that are not ASCII inside, a separator that is not ASCII.
    "9abc",   "3dModel",  "x9y_z",   "123",     "_9",      "abcé_defGhi",  "fooΣbar9",
    "a→b→cde", "ünïNAME_xyz", "Self",  "self_mut", "return"};

class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed) : rng_(seed) {}

  std::string word() { return kWords[pick(kWords.size())]; }

  std::string line() {
    switch (pick(12)) {
      case 0: return fmt::format("func {}{}(a int) {{", word(), pick(9));
      case 1: return fmt::format("func (r *{}) {}() error {{", word(), word());
      case 2: return fmt::format("type {} struct {{", word());
      case 3: return fmt::format("def {}_{}(self):", word(), word());
      case 4: return fmt::format("class {}{}:", word(), pick(5));
      case 5: return fmt::format("fn {}() {{ {} }}", word(), word());
      case 6: return fmt::format("pub struct {};", word());
      case 7: return "";
      case 8: return "   \t";
      case 9: return fmt::format("    // {} {} {}", word(), word(), word());
      case 10:
        // Now and then naming another file's module, so that files import
        // each other.
        return pick(2) == 0 ? fmt::format("use crate::{}::{};", word(), word())
                            : fmt::format("use crate::{}::{};", name(), word());
      default: return fmt::format("    {} = {}.{}({})", word(), word(), word(), word());
    }
  }

  std::string text() {
    std::string out;
    // Now and then a file long enough to fill several of the chunk index's
    // text blocks.
    const std::size_t lines = pick(12) == 0 ? 400 + pick(800) : pick(4) == 0 ? pick(300) : pick(40);
    const bool crlf = pick(6) == 0;
    for (std::size_t i = 0; i < lines; ++i) {
      // Runs of blank lines make declarations whose windows are all blank.
      if (pick(15) == 0) out += std::string(pick(130), '\n');
      out += line();
      out += crlf ? "\r\n" : "\n";
    }
    if (pick(5) == 0 && !out.empty()) out.pop_back();
    return out;
  }

  std::string name() {
    static const std::vector<std::string> stems = {"a", "b", "main", "util", "test_x",
                                                   "x_test", "Lib", "b2", "zeta"};
    return stems[pick(stems.size())] + std::to_string(pick(3));
  }

  void fill(const TempDir& dir, std::string prefix, int depth) {
    static const std::vector<std::string> exts = {".go", ".py", ".rs", ".js", ".ts", ".md",
                                                  ".toml", ".txt", ".GO", ""};
    static const std::vector<std::string> folders = {"pkg", "build", "tests", "src", ".hidden",
                                                     "node_modules", "ignored", "internal"};
    const std::size_t files = 1 + pick(7);
    for (std::size_t i = 0; i < files; ++i) {
      const std::string rel = prefix + name() + exts[pick(exts.size())];
      if (pick(20) == 0) {
        dir.write(rel, "bad \xff\xfe bytes\n" + text());  // not UTF-8
      } else {
        dir.write(rel, text());
      }
    }
    if (depth == 0) return;
    const std::size_t subfolders = pick(4);
    for (std::size_t i = 0; i < subfolders; ++i) {
      fill(dir, prefix + folders[pick(folders.size())] + (pick(2) == 0 ? "" : "1") + "/",
           depth - 1);
    }
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

void make_tree(const TempDir& dir, TreeMaker& maker) {
  dir.write(".gitignore", "ignored*/\n*.txt\n");
  std::filesystem::create_directory(dir.path() / ".git");
  if (maker.pick(2) == 0) dir.write("go.mod", "module example\n");
  dir.write("root.go", "func Root() {\n" + maker.text());
  maker.fill(dir, "", 3);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> postings_of(const ChunkIndex& index,
                                                                 TermId id) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  index.for_each_posting(id, [&](std::uint32_t p, std::uint32_t n) { out.emplace_back(p, n); });
  return out;
}

void expect_same_chunks(const ChunkIndex& fast, const ChunkIndex& plain) {
  // The same terms, numbered as each builder likes.
  ASSERT_EQ(fast.vocabulary().size(), plain.vocabulary().size());
  for (TermId id = 0; id < plain.vocabulary().size(); ++id) {
    const std::string_view term = plain.vocabulary().text(id);
    const std::optional<TermId> same = fast.vocabulary().find(term);
    ASSERT_TRUE(same.has_value()) << term;
    ASSERT_EQ(fast.vocabulary().text(*same), term);
    ASSERT_EQ(fast.document_frequency(*same), plain.document_frequency(id)) << term;
    ASSERT_EQ(postings_of(fast, *same), postings_of(plain, id)) << "postings of " << term;
  }
  ASSERT_EQ(fast.chunks().size(), plain.chunks().size());
  for (std::size_t i = 0; i < plain.chunks().size(); ++i) {
    const Chunk& x = fast.chunks()[i];
    const Chunk& y = plain.chunks()[i];
    ASSERT_EQ(x.path(), y.path()) << "chunk " << i;
    ASSERT_EQ(x.start_line, y.start_line) << x.path();
    ASSERT_EQ(x.end_line(), y.end_line()) << x.path();
    ASSERT_EQ(x.symbol(), y.symbol()) << x.path();
    const std::string text = fast.text(x);
    ASSERT_EQ(text, plain.text(y)) << x.path();
    ASSERT_EQ(fast.length(x), plain.length(y)) << x.path();
    // Counted afresh from the chunk's own text and name, as the index
    // promises, not as either builder counted them.
    std::map<std::string, std::uint64_t> want;
    std::uint64_t length = 0;
    for (const std::string_view part : {std::string_view(text), x.symbol().value_or("")}) {
      for (const std::string& t : tokenize_terms(part)) {
        ++want[t];
        ++length;
      }
    }
    ASSERT_EQ(fast.term_counts_by_text(x), want) << x.path() << ":" << x.start_line;
    ASSERT_EQ(plain.term_counts_by_text(y), want) << y.path() << ":" << y.start_line;
    ASSERT_EQ(fast.length(x), length) << x.path();
  }
  EXPECT_EQ(fast.average_length(), plain.average_length());
}

void expect_same_search(const ChunkIndex& fast, const ChunkIndex& plain, TreeMaker& maker) {
  for (int q = 0; q < 25; ++q) {
    std::string query = maker.word();
    for (std::size_t extra = maker.pick(4); extra > 0; --extra) query += " " + maker.word();
    for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
      const std::vector<ChunkHit> a = search_chunks(fast, query, limit);
      const std::vector<ChunkHit> b = search_chunks(plain, query, limit);
      ASSERT_EQ(a.size(), b.size()) << query;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].chunk - fast.chunks().data(), b[i].chunk - plain.chunks().data())
            << query << " hit " << i;
        ASSERT_EQ(a[i].score, b[i].score) << query << " hit " << i;
      }
    }
  }
}

void expect_same_graph(const RepoGraph& fast, const RepoGraph& plain, TreeMaker& maker) {
  ASSERT_EQ(fast.files(), plain.files());
  // Each scan left its statistics made, and they are what the files give.
  ASSERT_TRUE(fast.has_stats());
  ASSERT_TRUE(plain.has_stats());
  testing::expect_stats_as_counted(fast);
  testing::expect_stats_as_counted(plain);
  for (const auto& [path, file] : plain.files()) {
    const std::vector<std::string> want = testing::reference_importers(plain, path);
    ASSERT_EQ(find_importers(fast, path), want) << path;
    ASSERT_EQ(find_importers(plain, path), want) << path;
  }
  for (int q = 0; q < 10; ++q) {
    const std::string query = maker.word() + " " + maker.word();
    const std::vector<RankedFile> ranked = rank_files(plain, query);
    ASSERT_EQ(rank_files(fast, query), ranked) << query;
    // The best few alone, and the scores alone, are the full ranking's.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, ranked.size() + 1}) {
      const std::vector<RankedFile> top = rank_files_top(fast, query, limit);
      ASSERT_EQ(top, std::vector<RankedFile>(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(std::min(limit, ranked.size()))))
          << query << " limit " << limit;
    }
    std::vector<double> scores = rank_file_scores(fast, query);
    std::vector<double> want;
    for (const RankedFile& r : ranked) want.push_back(r.score);
    std::sort(scores.begin(), scores.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(scores, want) << query;
  }
}

void expect_same_report(const ScanReport& a, const ScanReport& b) {
  EXPECT_EQ(a.failures, b.failures);
  EXPECT_EQ(a.scanned, b.scanned);
  EXPECT_EQ(a.parsed, b.parsed);
  EXPECT_EQ(a.unchanged, b.unchanged);
  EXPECT_EQ(a.removed, b.removed);
}

TEST(ParallelBuildTest, GeneratedTreesBuildExactlyAsOneByOne) {
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    TempDir dir;
    TreeMaker maker(seed);
    make_tree(dir, maker);
    const std::filesystem::path& root = dir.path();

    const SymbolIndex plain_symbols = build_symbol_index_sequential(root);
    const SymbolIndex fast_symbols = build_symbol_index(root);
    ASSERT_GT(plain_symbols.file_count(), 0u);
    ASSERT_EQ(fast_symbols.files(), plain_symbols.files());

    const ChunkIndex plain_chunks =
        build_chunk_index_sequential(root, plain_symbols.languages());
    const ChunkIndex fast_chunks = build_chunk_index(root, plain_symbols.languages());
    ASSERT_GT(plain_chunks.chunks().size(), 0u);
    expect_same_chunks(fast_chunks, plain_chunks);
    expect_same_search(fast_chunks, plain_chunks, maker);

    RepoGraph plain_graph(root, boxed_language_set(root));
    RepoGraph fast_graph(root, boxed_language_set(root));
    expect_same_report(scan_repository(fast_graph), scan_repository_sequential(plain_graph));
    expect_same_graph(fast_graph, plain_graph, maker);

    // The session's one pass gives all three alike.
    const WorkspaceIndexes both = build_workspace_indexes(root, {}, true);
    ASSERT_EQ(both.symbols.files(), plain_symbols.files());
    expect_same_chunks(both.chunks, plain_chunks);
    ASSERT_TRUE(both.graph != nullptr);
    expect_same_report(both.scan, scan_repository_sequential(*std::make_unique<RepoGraph>(
                                      root, boxed_language_set(root))));
    expect_same_graph(*both.graph, plain_graph, maker);
    // Without the graph the scan takes no file, so the pass reads every
    // file by the walk's path alone. A few trees show it.
    if (seed <= 4) {
      const WorkspaceIndexes without_graph = build_workspace_indexes(root, {}, false);
      ASSERT_EQ(without_graph.symbols.files(), plain_symbols.files());
      expect_same_chunks(without_graph.chunks, plain_chunks);
      EXPECT_EQ(without_graph.graph, nullptr);
    }

    // A rescan after edits: changed, unchanged, removed and new files.
    dir.write("pkg0/new_file.go", "func Fresh() {\n}\n");
    dir.write("main0.go", "func Changed() {}\n");
    std::filesystem::remove_all(root / "pkg1");
    expect_same_report(scan_repository(fast_graph), scan_repository_sequential(plain_graph));
    expect_same_graph(fast_graph, plain_graph, maker);
  }
}

// The graph's records and the symbol index hold one list of each file's
// symbols between them, not a copy each: on a large tree the copies were
// the start's largest single cost in memory. The file's path text is held
// once too, by its symbols, both keys and the record.
TEST(ParallelBuildTest, TheSessionPassKeepsOneListOfEachFilesSymbols) {
  TempDir dir;
  TreeMaker maker(7);
  make_tree(dir, maker);
  const WorkspaceIndexes both = build_workspace_indexes(dir.path(), {}, true);
  ASSERT_TRUE(both.graph != nullptr);
  std::size_t shared = 0;
  for (const auto& [path, file] : both.graph->files()) {
    if (file.symbols.empty()) continue;
    const auto entry = both.symbols.files().find(path);
    ASSERT_NE(entry, both.symbols.files().end()) << path;
    EXPECT_EQ(file.symbols.data(), entry->second.data()) << path;
    const char* text = file.symbols.front().path.data();
    EXPECT_EQ(path.data(), text) << path;
    EXPECT_EQ(file.path.data(), text) << path;
    EXPECT_EQ(entry->first.data(), text) << path;
    ++shared;
  }
  EXPECT_GT(shared, 0u);
}

// The build uses memory as the policy it is handed says: it hands back
// what it frees, its threads ask for their heaps to be readied (the build's
// own, the pass's workers and the chunk index's takers), and the index's
// texts lie on huge pages; the indexes are the same either way.
std::atomic<int> releases_asked{0};
std::mutex preparing_mutex;
std::set<std::thread::id> preparing_threads;

TEST(ParallelBuildTest, TheBuildUsesMemoryAsItsPolicySays) {
  TempDir dir;
  TreeMaker maker(11);
  make_tree(dir, maker);
  const WorkspaceIndexes kept = build_workspace_indexes(dir.path(), {}, true);
  releases_asked = 0;
  preparing_threads.clear();
  Host host;
  host.memory.release_free = [] {
    ++releases_asked;
    trim_allocator_heaps();
  };
  host.memory.prepare_heap = [] {
    const std::lock_guard lock(preparing_mutex);
    preparing_threads.insert(std::this_thread::get_id());
  };
  host.memory.region_huge_pages = std::size_t{2} << 20;
  const WorkspaceIndexes handed = build_workspace_indexes(dir.path(), host, true);
  EXPECT_GE(releases_asked.load(), 1);
  // The build's thread, a taker of terms and the taker of chunks at least.
  EXPECT_GE(preparing_threads.size(), 3u);
  EXPECT_EQ(preparing_threads.count(std::this_thread::get_id()), 0u);
  ASSERT_TRUE(kept.graph != nullptr && handed.graph != nullptr);
  ASSERT_FALSE(handed.chunks.chunks().empty());
  if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_EQ(vireton::testing::advised_huge(handed.chunks.chunks().front().path().data()), true);
    EXPECT_EQ(vireton::testing::advised_huge(kept.chunks.chunks().front().path().data()), false);
  }
  EXPECT_EQ(handed.symbols.files(), kept.symbols.files());
  expect_same_chunks(handed.chunks, kept.chunks);
  expect_same_graph(*handed.graph, *kept.graph, maker);
}

TEST(ParallelBuildTest, AnEmptyTreeGivesEmptyIndexes) {
  TempDir dir;
  const WorkspaceIndexes both = build_workspace_indexes(dir.path(), {}, false);
  EXPECT_EQ(both.symbols.file_count(), 0u);
  EXPECT_TRUE(both.chunks.chunks().empty());
  EXPECT_EQ(both.graph, nullptr);
  EXPECT_TRUE(build_chunk_index(dir.path(), both.symbols.languages()).chunks().empty());
}

TEST(ParallelForTest, EveryItemRunsOnceAndTheLowestFailureIsRethrown) {
  for (const unsigned workers : {1u, 3u, 0u}) {
    std::vector<std::atomic<int>> runs(500);
    parallel_for(runs.size(), [&](std::size_t i) { ++runs[i]; }, workers);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i], 1) << i;

    std::atomic<std::size_t> done{0};
    try {
      parallel_for(
          200,
          [&](std::size_t i) {
            ++done;
            if (i % 50 == 7) throw std::runtime_error(std::to_string(i));
          },
          workers);
      FAIL() << "no exception with " << workers << " workers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "7");
    }
    // A failure stops nothing: every item still ran.
    EXPECT_EQ(done, 200u);
  }
}

// Workers are as many as the CPUs this thread may use, not the machine's:
// on a machine of several CPUs, a thread held to a few of them counts
// those.
TEST(ParallelForTest, WorkersFollowTheCpusThisThreadMayUse) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  }
  EXPECT_EQ(machine_workers(), allowed.size());
  for (const std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() <= keep) continue;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (std::size_t k = 0; k < keep; ++k) CPU_SET(allowed[k], &fewer);
    ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
    const unsigned workers = machine_workers();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(workers, keep);
  }
}

TEST(FindAndWorkTest, EveryItemFoundIsWorkedOnceInItsPlace) {
  // Some items found long after the workers started waiting, so that they
  // wait for hand-overs, and fewer than a hand-over at the end.
  // The calling thread is the finder, so what finding allocates lies in its
  // heap.
  for (const int count : {0, 1, 31, 33, 2000}) {
    SCOPED_TRACE(count);
    std::thread::id finder;
    std::deque<std::pair<int, int>> items = find_and_work<std::pair<int, int>>(
        [&](FoundItems<std::pair<int, int>>& found) {
          finder = std::this_thread::get_id();
          for (int i = 0; i < count; ++i) {
            if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            found.add({i, 0});
          }
        },
        [](std::size_t i, std::pair<int, int>& item) {
          ASSERT_EQ(item.first, static_cast<int>(i));
          item.second += 1;
        });
    EXPECT_EQ(finder, std::this_thread::get_id());
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(items[static_cast<std::size_t>(i)], std::make_pair(i, 1));
    }
  }
}

TEST(FindAndWorkTest, TheFindersFailureComesFirstThenTheLowestItemsAndAllFoundIsWorked) {
  std::atomic<int> worked{0};
  const auto work = [&](std::size_t i, int&) {
    ++worked;
    if (i % 40 == 13) throw std::runtime_error(std::to_string(i));
  };
  try {
    find_and_work<int>([](FoundItems<int>& found) { for (int i = 0; i < 100; ++i) found.add(i); },
                       work);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "13");
  }
  EXPECT_EQ(worked, 100);

  worked = 0;
  try {
    find_and_work<int>(
        [](FoundItems<int>& found) {
          for (int i = 0; i < 70; ++i) found.add(i);
          throw std::runtime_error("walk");
        },
        work);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "walk");
  }
  // What was found before the finder failed is still worked.
  EXPECT_EQ(worked, 70);
}

}  // namespace
}  // namespace vireton::repo
