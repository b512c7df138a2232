// Scanning a workspace on disk into the repository graph.

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/hash.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/repo/workspace_indexes.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Paths come back in the graph's own iteration order, with no sorting here. The literal lists in
// the tests are therefore written in byte order, which puts upper-case names such as "README.MD"
// before "build.rs".
std::vector<std::string> paths_of(const RepoGraph& graph) {
  std::vector<std::string> out;
  for (const auto& [path, file] : graph.files()) out.push_back(path.str());
  return out;
}

// The graph and its language set are made from the same root, so the adapters see the tree that
// the scan will walk.
RepoGraph new_graph(const stdfs::path& root) { return RepoGraph(root, boxed_language_set(root)); }

// The four counters are printed even when they are zero, while the "failed" part is left out if no
// file failed.
TEST(RovavScan, EmptyWorkspace) {
  TempDir dir;
  RepoGraph graph = new_graph(dir.path());
  const ScanReport report = scan_repository(graph);
  EXPECT_EQ(to_string(report), "scanned 0 | parsed 0 | unchanged 0 | removed 0");
  EXPECT_TRUE(graph.files().empty());
}

// The report is filled in by hand, so this checks the wording alone. The failed count is the
// number of entries in failures, here 2, and neither their paths nor their messages appear in the
// line.
TEST(RovavScan, ReportText) {
  ScanReport r;
  r.scanned = 120;
  r.parsed = 118;
  r.failures = {{"a.rs", "x"}, {"b.rs", "y"}};
  EXPECT_EQ(to_string(r), "scanned 120 | parsed 118 | unchanged 0 | removed 0 | failed 2");
}

// Pruning depends on the exact name and on the entry being a directory. "Target" and "builds" pass
// because case and full length matter, and a file or a symbolic link called "build" passes because
// of its type. The type is given by hand, so none of these paths has to exist.
TEST(RovavScan, EntryFilter) {
  struct Case {
    std::string name;
    EntryType type;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"build", EntryType::Directory, false},        {"node_modules", EntryType::Directory, false},
      {"target", EntryType::Directory, false},       {"__pycache__", EntryType::Directory, false},
      {".git", EntryType::Directory, false},         {".rovav", EntryType::Directory, false},
      {"venv", EntryType::Directory, false},         {".venv", EntryType::Directory, false},
      {"dist", EntryType::Directory, false},         {"Target", EntryType::Directory, true},
      {"builds", EntryType::Directory, true},        {"build", EntryType::File, true},
      {"build", EntryType::Symlink, true},           {"src", EntryType::Directory, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_entry_filter(WalkEntry{stdfs::path("/ws/a") / c.name, c.type}), c.accepted)
        << c.name;
  }
}

// Thirteen files are written and seven are kept. Three lie under pruned folders, two of those
// folders being nested below "deep", which shows that pruning is not limited to the top level. Two
// are hidden, one by its folder and one by its own name, and notes.txt has an extension that is
// not taken.
TEST(RovavScan, CandidatesAndPrunedFolders) {
  TempDir dir;
  dir.write("src/lib.rs", "pub fn run() {}\n");
  dir.write("build.rs", "fn main() {}\n");
  dir.write("build/gen.rs", "fn generated() {}\n");
  dir.write("deep/x/node_modules/m.js", "function m() {}\n");
  dir.write("deep/target/t.rs", "fn t() {}\n");
  dir.write("Target/kept.rs", "fn kept() {}\n");
  dir.write("builds/kept.py", "def kept():\n    pass\n");
  dir.write("README.MD", "# Title\n");
  dir.write("Cargo.toml", "[package]\nname = \"x\"\n");
  dir.write("notes.txt", "not taken\n");
  dir.write(".hidden/h.rs", "fn h() {}\n");
  dir.write("docs/.md", "hidden, so never offered\n");
  dir.write("docs/guide.Md", "guide\n");

  RepoGraph graph = new_graph(dir.path());
  const ScanReport report = scan_repository(graph);
  EXPECT_EQ(paths_of(graph),
            (std::vector<std::string>{"Cargo.toml", "README.MD", "Target/kept.rs", "build.rs",
                                      "builds/kept.py", "docs/guide.Md", "src/lib.rs"}));
  // Skipped files do not count as scanned: the number matches the seven records, not the thirteen
  // files on disk.
  EXPECT_EQ(to_string(report), "scanned 7 | parsed 7 | unchanged 0 | removed 0");

  const RepoFile* readme = graph.find("README.MD");
  ASSERT_NE(readme, nullptr);
  // The language comes from the extension in lower case, so "README.MD" is recorded as "md". Such
  // a file gets a record with terms and a digest but no symbols, even though it has a heading.
  EXPECT_EQ(readme->language, "md");
  EXPECT_TRUE(readme->symbols.empty());
  EXPECT_EQ(graph.find("Cargo.toml")->language, "toml");
  EXPECT_EQ(graph.find("builds/kept.py")->language, "py");
  ASSERT_EQ(graph.find("build.rs")->symbols.size(), 1u);
  EXPECT_EQ(graph.find("build.rs")->symbols[0].name, "main");
}

// One Rust file is checked field by field against values worked out from its text, and a second
// file with a byte that is not UTF-8 shows which fields use the decoded text and which use the raw
// bytes.
TEST(RovavScan, RecordContents) {
  TempDir dir;
  const std::string text =
      "use std::io;\n"
      "pub(crate) use crate::store::{Index, Entry};\n"
      "pub struct OrderBook {}\n"
      "impl OrderBook {\n"
      "    fn load_orders(&self) {}\n"
      "}\n"
      "#[cfg(test)]\n"
      "mod tests {\n"
      "    fn check_everything() {}\n"
      "}\n";
  dir.write("src/OrderBook.rs", text);
  dir.write("bad.py", "def f\xFF():\n    pass\n");
  RepoGraph graph = new_graph(dir.path());
  scan_repository(graph);

  const RepoFile* f = graph.find("src/OrderBook.rs");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, "src/OrderBook.rs");
  EXPECT_EQ(f->content_digest.hex(), sha1_hex(text));
  EXPECT_EQ(f->language, "rs");
  // The count is the number of newlines plus one: the text has ten lines, each ended by a newline,
  // and the empty rest after the last one makes eleven.
  EXPECT_EQ(f->line_count, 11u);
  // Imports keep source order and have lost the visibility, the "use" keyword and the closing
  // semicolon. The braces stay as written, so a group is one import and is not expanded into two.
  EXPECT_EQ(f->imports, (std::vector<std::string>{"std::io", "crate::store::{Index, Entry}"}));
  EXPECT_EQ(f->identifier_terms, identifier_terms(text));
  EXPECT_EQ(f->path_terms,
            (TermCounts{{"book", 1}, {"order", 1}, {"orderbook", 1}, {"rs", 1}, {"src", 1}}));
  // Struct 2, impl 1 (same name), method 1; the test module's function is
  // left out but the module's own name counts.
  EXPECT_EQ(f->symbol_terms, (TermCounts{{"book", 3},
                                         {"load", 1},
                                         {"load_orders", 1},
                                         {"order", 3},
                                         {"orderbook", 3},
                                         {"orders", 1},
                                         {"tests", 1}}));
  // The seven are two uses, the struct, the impl, the method, the module and the function inside
  // it. The test function is thus still a symbol of the file, although it adds nothing to
  // symbol_terms.
  EXPECT_EQ(f->symbols.size(), 7u);

  // Invalid UTF-8 is indexed with replacement characters.
  const RepoFile* bad = graph.find("bad.py");
  ASSERT_NE(bad, nullptr);
  ASSERT_EQ(bad->symbols.size(), 1u);
  // The three bytes EF BF BD are U+FFFD in UTF-8, standing where the single byte FF was. The
  // parser still finds the function around it.
  EXPECT_NE(bad->symbols[0].signature.view().find("f\xEF\xBF\xBD("), std::string::npos);
  // The digest covers the bytes as they are on disk, not the decoded text. Hashing after decoding
  // would give different files the same digest whenever they differ only in invalid bytes.
  EXPECT_EQ(bad->content_digest.hex(), sha1_hex("def f\xFF():\n    pass\n"));
}

// Each record knows how long the excerpt of each of its symbols is, so a
// budget can refuse one unread: exactly the length of the text the
// collector cuts from the file as it was scanned, whatever its line ends,
// whether the scan read the file itself or the session's one pass counted
// its lines as it cut it into chunks.
TEST(RovavScan, RecordsTheLengthOfEachSymbolsExcerpt) {
  // The files cover LF, CRLF, a lone CR, a missing final newline and blank lines inside a symbol,
  // because the recorded length has to agree with the collector on what ends a line and what is
  // cut away.
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/plain.rs", "pub struct A {\n    x: u8,\n}\n\nimpl A {\n    fn new() -> Self {\n"
                       "        A { x: 1 }\n    }\n}\n"},
      {"src/crlf.rs", "pub struct B {\r\n    y: u8,\r\n}\r\nfn lone() {\r}\r\n"},
      {"src/unended.rs", "fn last() {\n    1\n}"},
      {"src/unended_cr.rs", "fn tail() {\r\n    2\r\n}\r"},
      {"src/blank.rs", "\n\nfn spaced() {\n\n\n}\n\n"},
      {"main.go", "package main\n\nfunc Run() {\n}\n\ntype T struct{}\n"},
      {"tool.py", "class Tool:\r\n    def run(self):\r\n        pass\r\n"},
  };
  for (const auto& [path, text] : files) dir.write(path, text);
  RepoGraph scanned = new_graph(dir.path());
  scan_repository(scanned);
  const WorkspaceIndexes one_pass = build_workspace_indexes(dir.path(), {}, true);
  // The same checks run on both graphs, since the excerpt lengths may be counted in either of two
  // ways and must come out equal.
  for (const RepoGraph* graph : {&scanned, one_pass.graph.get()}) {
    for (const auto& [path, text] : files) {
      SCOPED_TRACE(path + (graph == &scanned ? " (scan)" : " (one pass)"));
      const RepoFile* f = graph->find(path);
      ASSERT_NE(f, nullptr);
      ASSERT_FALSE(f->symbols.empty());
      for (const Symbol& s : f->symbols) {
        // A new collector for each symbol makes used() the length of that one excerpt. The budget
        // of a million bytes is far above any of these files, so no excerpt is refused or
        // shortened by it.
        ExcerptCollector collector(dir.path(), 1'000'000);
        ASSERT_TRUE(collector.add_excerpt(path, s.start_line, s.end_line, 1.0, "r", std::nullopt))
            << s.name;
        EXPECT_EQ(s.excerpt_bytes, collector.used()) << s.name;
      }
    }
  }

  // Lines past the file's end hold nothing; a range running past it stops
  // there.
  const std::string text = "ab\r\ncd\n";
  // Runs note_excerpt_bytes on bare line ranges, without a parser. The lengths start at 99 so that
  // an expected 0 proves the function wrote it, rather than leaving the field untouched.
  const auto noted = [](std::string_view in,
                         std::vector<std::pair<std::uint32_t, std::uint32_t>> spans) {
    std::vector<Symbol> symbols;
    for (const auto& [start, end] : spans) {
      Symbol s;
      s.start_line = start;
      s.end_line = end;
      s.excerpt_bytes = 99;
      symbols.push_back(s);
    }
    note_excerpt_bytes(in, symbols);
    std::vector<std::uint32_t> bytes;
    for (const Symbol& s : symbols) bytes.push_back(s.excerpt_bytes);
    return bytes;
  };
  EXPECT_EQ(noted(text, {{1, 1}, {1, 2}, {2, 9}, {3, 3}, {0, 2}, {2, 1}}),
            (std::vector<std::uint32_t>{2, 5, 2, 0, 0, 0}));
  EXPECT_EQ(noted("", {{1, 1}}), std::vector<std::uint32_t>{0});
}

// These helpers turn names and paths into the imports and term counts of a record. They are called
// directly here, so a wrong count can be traced to one helper without a scan.
TEST(RovavScan, ImportsPathTermsAndSymbolTerms) {
  struct ImportCase {
    std::string name;
    std::string import;
  };
  const std::vector<ImportCase> imports = {
      {"use std::io;", "std::io"},
      {"pub use self::x", "self::x"},
      {"pub(in crate::a) use b", ""},
      {"pub(crate) use crate::store::{Index, Entry};", "crate::store::{Index, Entry}"},
      {"pub(super) use super::y;;", "super::y"},
      {"pub(self)   use  z ; ", "z"},
      {"  use a  ", "a"},
      {"use;;", ""},
      {"us", ""},
      {"pub", ""},
      {"pub u", ""},
      {"fn use_it()", ""},
  };
  // An empty result means that the name is not taken as an import. That covers text cut short
  // ("us", "pub u"), a use with nothing after it, and a function whose name merely begins with
  // "use". Repeated semicolons and extra spaces are trimmed.
  for (const ImportCase& c : imports) EXPECT_EQ(import_of_use(c.name), c.import) << c.name;

  EXPECT_EQ(path_terms_of("src/OrderBook.rs"),
            (TermCounts{{"book", 1}, {"order", 1}, {"orderbook", 1}, {"rs", 1}, {"src", 1}}));
  // Pieces shorter than 2 bytes and stop words are left out; "\\" splits.
  EXPECT_EQ(path_terms_of("a/mod.rs\\x..tests/self.py"),
            (TermCounts{{"py", 1}, {"rs", 1}, {"tests", 1}}));

  const std::string p = "a.rs";
  const std::vector<Symbol> symbols = {
      Symbol{"OrderBook", "", p, 1, 3, Visibility::Public, SymbolKind::Struct},
      Symbol{"load_orders", "", p, 4, 4, Visibility::Public, SymbolKind::Fn},
      Symbol{"use std::io;", "", p, 5, 5, Visibility::Public, SymbolKind::Use},
      Symbol{"Kind", "", p, 6, 6, Visibility::Public, SymbolKind::Enum},
      Symbol{"Ok", "", p, 7, 7, Visibility::Public, SymbolKind::Trait},
      Symbol{"x", "", p, 8, 8, Visibility::Public, SymbolKind::Const},
  };
  // Struct and enum names weigh 2, function and constant names 1, and a use adds nothing. A name
  // of several words counts both whole and in parts, while "Kind", being a single word, is counted
  // once at its weight. "Ok" gives no term, yet the one-byte "x" does, so the minimum length for
  // path pieces does not apply here.
  EXPECT_EQ(symbol_terms_of(symbols), (TermCounts{{"book", 2},
                                                  {"kind", 2},
                                                  {"load", 1},
                                                  {"load_orders", 1},
                                                  {"order", 2},
                                                  {"orderbook", 2},
                                                  {"orders", 1},
                                                  {"x", 1}}));
}

// The limit is inclusive: a file of exactly kMaxScannedFileBytes is indexed and one byte more is
// not.
TEST(RovavScan, SizeLimit) {
  TempDir dir;
  dir.write("exact.py", std::string(kMaxScannedFileBytes, '#'));
  dir.write("over.py", "def small():\n    pass\n");
  RepoGraph graph = new_graph(dir.path());
  scan_repository(graph);
  ASSERT_NE(graph.find("over.py"), nullptr);
  // A copy, not a pointer, because the second scan works on the same graph and the comparison
  // needs the record as it was before.
  const RepoFile before = *graph.find("over.py");

  dir.write("over.py", std::string(kMaxScannedFileBytes + 1, '#'));
  dir.write("new_big.py", std::string(kMaxScannedFileBytes + 1, '#'));
  const ScanReport report = scan_repository(graph);
  // Files over the limit count as scanned but as nothing else, so the parts do not add up to 3:
  // exact.py is the one unchanged, and over.py and new_big.py are neither parsed nor failed.
  EXPECT_EQ(to_string(report), "scanned 3 | parsed 0 | unchanged 1 | removed 0");
  // A file that outgrows the limit keeps the record of its last indexed content, since it is still
  // in the tree and so is not removed. One that was too big from the start has no record.
  EXPECT_EQ(*graph.find("over.py"), before);
  EXPECT_EQ(graph.find("new_big.py"), nullptr);
  EXPECT_EQ(graph.find("exact.py")->line_count, 1u);
}

// Every scan leaves the graph's statistics made, so that the first request
// does not wait for them; a rescan that changes the graph makes them anew.
TEST(RovavScan, ScansLeaveTheStatisticsMade) {
  TempDir dir;
  dir.write("src/a.rs", "fn alpha_one() {}\n");
  dir.write("src/b.rs", "fn beta_two() {}\n");
  using Scan = ScanReport (*)(RepoGraph&, const EnvLookup&);
  // Both scans are called through one function pointer type. A default argument is not part of
  // such a type, so the environment lookup is passed explicitly.
  for (const Scan scan : {Scan{&scan_repository}, Scan{&scan_repository_sequential}}) {
    RepoGraph graph = new_graph(dir.path());
    EXPECT_FALSE(graph.has_stats());
    scan(graph, no_env());
    EXPECT_TRUE(graph.has_stats());
    // Removing the record drops the statistics, but the file is still on disk, so the next scan
    // adds it again and has a real change to make statistics for.
    graph.remove_file("src/a.rs");
    EXPECT_FALSE(graph.has_stats());
    scan(graph, no_env());
    EXPECT_TRUE(graph.has_stats());
  }
  const WorkspaceIndexes built = build_workspace_indexes(dir.path(), {}, true);
  ASSERT_NE(built.graph, nullptr);
  EXPECT_TRUE(built.graph->has_stats());
}

// Names that are not UTF-8 can meet once decoded: the later one is applied
// over the earlier one's record, as one file after another, however the
// examinations were made and held.
TEST(RovavScan, NamesThatMeetOnceDecodedApplyInOrder) {
  // The bytes FE and FF are both invalid in UTF-8 and both decode to U+FFFD, so three pairs of
  // files share a path. This needs a file system that accepts arbitrary bytes in names.
  TempDir dir;
  dir.write("src/a\xfe.rs", "fn early_one() {}\n");
  dir.write("src/a\xff.rs", "fn late_two() {}\n");
  dir.write("src/b.rs", "fn other_three() {}\n");
  // The later one finds the earlier one's record already of its content.
  dir.write("src/c\xfe.rs", "fn same_four() {}\n");
  dir.write("src/c\xff.rs", "fn same_four() {}\n");
  dir.write("notes\xfe.md", "# early\n");
  dir.write("notes\xff.md", "# late\n");
  RepoGraph plain = new_graph(dir.path());
  const std::string report = to_string(scan_repository_sequential(plain));
  // Seven files on disk end up as four records. Both files of the "a" pair and of the "notes" pair
  // are parsed, as their contents differ. The second "c" file matches the digest its twin has just
  // stored and is the one unchanged.
  EXPECT_EQ(report, "scanned 7 | parsed 6 | unchanged 1 | removed 0");
  const RepoFile* merged = plain.find("src/a\uFFFD.rs");
  ASSERT_NE(merged, nullptr);
  ASSERT_EQ(merged->symbols.size(), 1u);
  EXPECT_EQ(merged->symbols[0].name, "late_two");
  ASSERT_NE(plain.find("notes\uFFFD.md"), nullptr);
  EXPECT_EQ(plain.find("notes\uFFFD.md")->content_digest, ContentDigest::of("# late\n"));

  // The sequential result is the reference. The other two ways of building the graph must give the
  // same report text, the same paths and equal records.
  RepoGraph parallel = new_graph(dir.path());
  EXPECT_EQ(to_string(scan_repository(parallel)), report);
  const WorkspaceIndexes built = build_workspace_indexes(dir.path(), {}, true);
  ASSERT_NE(built.graph, nullptr);
  EXPECT_EQ(to_string(built.scan), report);
  for (const RepoGraph* graph : {&parallel, built.graph.get()}) {
    // Stops the test if the paths differ, because the loop below dereferences what find returns
    // for each path of the plain graph.
    ASSERT_EQ(paths_of(*graph), paths_of(plain));
    for (const auto& [path, file] : plain.files()) {
      EXPECT_EQ(*graph->find(path), file) << path;
    }
  }
}

// One graph goes through four scans, with the tree left alone, then a file deleted, then a file
// edited. Each report depends on the records the previous scan left behind.
TEST(RovavScan, RescanRefreshesInPlace) {
  TempDir dir;
  dir.write("src/a.rs", "fn alpha_one() {}\n");
  dir.write("src/b.rs", "fn beta_two() {}\n");
  dir.write("src/c.rs", "fn gamma_three() {}\n");
  RepoGraph graph = new_graph(dir.path());
  scan_repository(graph);
  const auto stats = graph.stats();

  EXPECT_EQ(to_string(scan_repository(graph)), "scanned 3 | parsed 0 | unchanged 3 | removed 0");
  EXPECT_EQ(graph.stats(), stats) << "an unchanged tree keeps the statistics";

  stdfs::remove(dir.path() / "src/c.rs");
  // A deleted file counts under removed and not under scanned, so the scanned number falls to 2.
  EXPECT_EQ(to_string(scan_repository(graph)), "scanned 2 | parsed 0 | unchanged 2 | removed 1");
  EXPECT_EQ(graph.find("src/c.rs"), nullptr);

  dir.write("src/a.rs", "fn alpha_one() {}\nfn beta_helper() {}\n");
  // Only the edited file is parsed again; src/b.rs is recognised by its content and keeps its
  // record.
  EXPECT_EQ(to_string(scan_repository(graph)), "scanned 2 | parsed 1 | unchanged 1 | removed 0");
  EXPECT_EQ(graph.find("src/a.rs")->symbols.size(), 2u);
  EXPECT_NE(graph.stats(), stats);
}

// The ranking after a rescan equals the ranking of a graph scanned afresh
// from the same tree: the statistics follow the graph's changes.
TEST(RovavScan, RankingAfterRescanMatchesFreshScan) {
  // The edit touches one file, adds one and deletes one. The number of files stays at three, so a
  // ranking that kept old term counts or lengths could not be excused by a changed file count.
  TempDir dir;
  dir.write("src/parser.rs", "fn parse_tokens() { tokenize(); }\n");
  dir.write("src/lexer.rs", "fn tokenize() { next_token(); }\n");
  dir.write("tests/parser_test.rs", "fn parse_tokens_test() { parse_tokens(); }\n");
  RepoGraph graph = new_graph(dir.path());
  scan_repository(graph);
  const std::vector<std::string> queries = {"parse tokens", "tokenize next token", "lexer"};
  std::vector<std::vector<RankedFile>> before;
  for (const auto& q : queries) before.push_back(rank_files(graph, q));

  dir.write("src/lexer.rs", "fn tokenize() { next_token(); skip_space(); }\nfn lexer() {}\n");
  dir.write("src/token.rs", "pub struct Token { kind: TokenKind }\n");
  stdfs::remove(dir.path() / "tests/parser_test.rs");
  scan_repository(graph);

  RepoGraph fresh = new_graph(dir.path());
  scan_repository(fresh);
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto after = rank_files(graph, queries[i]);
    EXPECT_EQ(after, rank_files(fresh, queries[i])) << queries[i];
    // Guards the comparison above: if the edits left a ranking as it was, stale statistics would
    // pass unnoticed. The query "lexer" changes because the word, at first just in the path, is
    // now also a function name.
    EXPECT_NE(after, before[i]) << queries[i];
  }
}

// Reads the real set but removes a chosen file the moment the walk offers
// it, so that reading it fails the way a file deleted mid-scan does.
class VanishingLanguages final : public LanguageAdapter {
 public:
  // The victim must be spelled as the walk hands paths over, that is the root joined with the
  // relative path, since handles compares the two for equality.
  VanishingLanguages(SharedLanguageAdapter inner, stdfs::path victim)
      : inner_(std::move(inner)), victim_(std::move(victim)) {}
  std::string name() const override { return inner_->name(); }
  std::vector<std::string> extensions() const override { return inner_->extensions(); }
  bool detect(const stdfs::path& root) const override { return inner_->detect(root); }
  std::vector<Symbol> symbols(std::string_view text, const stdfs::path& path) const override {
    return inner_->symbols(text, path);
  }
  bool syntax_ok(std::string_view text, const stdfs::path& path) const override {
    return inner_->syntax_ok(text, path);
  }
  std::vector<LadderTier> ladder() const override { return inner_->ladder(); }
  // The deletion happens before the wrapped set answers, when the walk has already listed the
  // entry. The path is still accepted, so the file counts as scanned and the failure comes later,
  // at the read. A repeated call does no harm, as std::filesystem::remove returns false for a
  // missing file.
  bool handles(const stdfs::path& path) const override {
    if (path == victim_) stdfs::remove(path);
    return inner_->handles(path);
  }

 private:
  SharedLanguageAdapter inner_;
  stdfs::path victim_;
};

TEST(RovavScan, UnreadableFileKeepsItsRecord) {
  TempDir dir;
  dir.write("a.py", "def a():\n    pass\n");
  dir.write("b.py", "def b():\n    pass\n");
  RepoGraph first = new_graph(dir.path());
  scan_repository(first);
  const RepoFile old_b = *first.find("b.py");

  // The same graph, now with a language set that makes b.py vanish.
  RepoGraph graph(dir.path(), std::make_shared<VanishingLanguages>(boxed_language_set(dir.path()),
                                                                   dir.path() / "b.py"));
  // Seeds the new graph with the earlier record, as there would otherwise be nothing to keep. a.py
  // is not seeded, so it is parsed as a new file.
  graph.put_file(old_b);
  dir.write("a.py", "def a2():\n    pass\n");
  const ScanReport report = scan_repository(graph);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0], (ScanFailure{"b.py", "No such file or directory"}));
  // The failed file is gone from disk, yet removed stays 0: a path that the walk offered counts as
  // present even if reading it fails. The two scanned files are the one parsed and the one failed.
  EXPECT_EQ(to_string(report), "scanned 2 | parsed 1 | unchanged 0 | removed 0 | failed 1");
  ASSERT_NE(graph.find("b.py"), nullptr);
  EXPECT_EQ(*graph.find("b.py"), old_b);
}

// The linked folder points to a separate temporary directory, so out.rs could enter the graph
// through the link alone. alias.rs points inside the tree and would otherwise give real.rs a
// second record.
TEST(RovavScan, SymbolicLinksAreNotFollowed) {
  TempDir outside;
  outside.write("lib/out.rs", "fn outside() {}\n");
  TempDir dir;
  dir.write("real.rs", "fn real() {}\n");
  stdfs::create_directory_symlink(outside.path() / "lib", dir.path() / "linked_dir");
  stdfs::create_symlink(dir.path() / "real.rs", dir.path() / "alias.rs");
  RepoGraph graph = new_graph(dir.path());
  const ScanReport report = scan_repository(graph);
  EXPECT_EQ(paths_of(graph), std::vector<std::string>{"real.rs"});
  // Links are not counted as scanned either, so the report shows just the one real file.
  EXPECT_EQ(report.scanned, 1u);
}

}  // namespace
}  // namespace vireton::repo
