// Context excerpts: gathering within a budget, and rendering.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/core.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rovav_support.h"
#include "support/temp_dir.h"
#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/ranking.h"

namespace vireton::repo {
namespace {

using testing::make_file;
using testing::numbered_lines;
using testing::sym;

// Files written to a temporary workspace and recorded in a hand-built graph
// with the symbols the test chooses.
struct Workspace {
  testing::TempDir dir;
  // Declared after `dir` because its initializer reads `dir.path()`, and members are built in
  // order of declaration.
  RepoGraph graph{dir.path(), nullptr};

  // The same text goes to disk and into the graph. Excerpts take their text from disk but their
  // line ranges from the graph, so the two must agree unless a test wants them to differ.
  void add(const std::string& path, const std::string& text, std::vector<Symbol> symbols = {}) {
    dir.write(path, text);
    graph.put_file(make_file(path, text, std::move(symbols)));
  }
};

std::string repeat_words(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

// Both ends are included and no line break follows the last line, which is the form an excerpt's
// text has. The wording matches the lines that numbered_lines writes.
std::string lines_text(std::uint64_t first, std::uint64_t last) {
  std::string out;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out += fmt::format("line {}", i);
  }
  return out;
}

TEST(RovavExcerpts, NamedDefinitions) {
  Workspace ws;
  const std::string p = "src/engine.rs";
  ws.add(p, numbered_lines(100),
         {sym("run_task", SymbolKind::Fn, 40, 72, p), sym("Engine", SymbolKind::Impl, 80, 95, p),
          sym("step", SymbolKind::Fn, 82, 90, p), sym("use crate::x;", SymbolKind::Use, 1, 1, p)});
  // The repeated name must yield one excerpt, and `Run_Task` none, because names match by exact
  // case.
  const auto excerpts = relevant_context(
      ws.graph, "run_task run_task run_task run_task run_task, Run_Task and step", 100000, 1);
  std::vector<ContextExcerpt> named;
  for (const auto& e : excerpts) {
    // Ranked files may add excerpts with scores of their own, so the named definitions are picked
    // out by their fixed score of 100.
    if (e.score == 100.0) named.push_back(e);
  }
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0], (ContextExcerpt{p, lines_text(40, 72), "exact symbol match: run_task",
                                      "run_task", 40, 72, 100.0}));
  EXPECT_EQ(named[1], (ContextExcerpt{p, lines_text(82, 90), "exact symbol match: step",
                                      "Engine::step", 82, 90, 100.0}));
  // A use declaration is never a definition.
  EXPECT_TRUE(find_definitions(ws.graph, "use crate::x;").empty());
  EXPECT_EQ(find_definitions(ws.graph, "step").size(), 1u);
}

TEST(RovavExcerpts, BudgetAcceptsFirstExcerptWhole) {
  Workspace ws;
  // 300 lines of 30 bytes: 9000 bytes with the line breaks between them.
  std::string big;
  for (int i = 0; i < 300; ++i) big.append(29, 'x').append("\n");
  ws.add("big.rs", big, {sym("huge_fn", SymbolKind::Fn, 1, 300, "big.rs")});
  ws.add("small.rs", "fn other_fn() {}\nfn huge_helper() { huge_fn(); }\n",
         {sym("other_fn", SymbolKind::Fn, 1, 1, "small.rs"),
          sym("huge_helper", SymbolKind::Fn, 2, 2, "small.rs")});
  // The first excerpt goes in whole although it is larger than the budget of 6000. Nothing is left
  // after it, so `other_fn` is refused despite its 16 bytes.
  const auto excerpts = relevant_context(ws.graph, "huge_fn other_fn", 6000, 1);
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0].path, "big.rs");
  // The line break after the last line is not part of the text: 9000 - 1 = 8999 bytes.
  EXPECT_EQ(excerpts[0].text.size(), 300u * 30u - 1u);
}

TEST(RovavExcerpts, ZeroBudgetKeepsFirstNonBlankDefinition) {
  Workspace ws;
  // `first` covers only blank lines. It is refused without using up the allowance for a first
  // excerpt, which then goes to `second`, and `third` finds the budget spent.
  ws.add("a.rs", "\n   \n\t\nfn second() {}\nfn third() {}\n",
         {sym("first", SymbolKind::Fn, 1, 3, "a.rs"), sym("second", SymbolKind::Fn, 4, 4, "a.rs"),
          sym("third", SymbolKind::Fn, 5, 5, "a.rs")});
  const auto excerpts = relevant_context(ws.graph, "first second third", 0, 1);
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0].symbol, "second");
  EXPECT_EQ(excerpts[0].text, "fn second() {}");
}

TEST(RovavExcerptCollector, AcceptanceRules) {
  testing::TempDir dir;
  dir.write("a.rs", numbered_lines(100));
  dir.write("b.rs", numbered_lines(100));
  dir.write("blank.rs", "\n  \n\t\n");
  // The budget is far larger than both files, so the refusals below come from the other rules.
  ExcerptCollector c(dir.path(), 1'000'000);
  struct Step {
    std::string path;
    std::uint64_t start;
    std::uint64_t end;
    bool accepted;
  };
  const std::vector<Step> steps = {
      {"a.rs", 10, 50, true},
      {"a.rs", 20, 30, false},   // covered
      {"a.rs", 10, 50, false},   // repeated
      {"a.rs", 40, 60, true},    // overlapping, not covered
      {"b.rs", 10, 50, true},    // another file
      {"a.rs", 0, 5, false},     // no line 0
      {"a.rs", 101, 120, false}, // starts past the end
      {"blank.rs", 1, 3, false}, // only white space
      {"missing.rs", 1, 3, false},
      {"a.rs", 95, 140, true},   // runs past the end: text stops, end is kept
  };
  for (const Step& s : steps) {
    EXPECT_EQ(c.add_excerpt(s.path, s.start, s.end, 1.0, "why", std::nullopt), s.accepted)
        << s.path << ":" << s.start << "-" << s.end;
  }
  ASSERT_EQ(c.excerpts().size(), 4u);
  EXPECT_EQ(c.excerpts()[3].text, lines_text(95, 100));
  // The end stays as asked although the file has 100 lines, so a range can name lines that the
  // text does not hold.
  EXPECT_EQ(c.excerpts()[3].end, 140u);
  std::uint64_t used = 0;
  for (const auto& e : c.excerpts()) used += e.text.size();
  // Only the bytes of the texts count towards the budget, not paths, reasons or labels.
  EXPECT_EQ(c.used(), used);

  // The 25th excerpt is refused with budget to spare.
  ExcerptCollector many(dir.path(), 1'000'000);
  // One-line ranges that do not cover each other, so the limit of 24 excerpts is the only thing
  // that can refuse the next one.
  for (std::uint64_t i = 1; i <= 24; ++i) {
    EXPECT_TRUE(many.add_excerpt("a.rs", i, i, 1.0, "r", std::nullopt));
  }
  EXPECT_FALSE(many.add_excerpt("a.rs", 30, 30, 1.0, "r", std::nullopt));

  // Over budget: refused once something is in, a smaller one still fits.
  ExcerptCollector tight(dir.path(), 20);
  // Five lines of 6 bytes and the 4 breaks between them make 34.
  EXPECT_TRUE(tight.add_excerpt("a.rs", 1, 5, 1.0, "r", std::nullopt));  // 34 bytes, first
  EXPECT_FALSE(tight.add_excerpt("b.rs", 1, 1, 1.0, "r", std::nullopt));
  ExcerptCollector fits(dir.path(), 20);
  EXPECT_TRUE(fits.add_excerpt("a.rs", 1, 1, 1.0, "r", std::nullopt));   // 6 bytes
  EXPECT_TRUE(fits.add_excerpt("a.rs", 2, 3, 1.0, "r", std::nullopt));   // 13 more: 19
  EXPECT_FALSE(fits.add_excerpt("a.rs", 4, 4, 1.0, "r", std::nullopt));  // 6 more: 25
  // A refused excerpt leaves the count as it was.
  EXPECT_EQ(fits.used(), 19u);
}

TEST(RovavExcerptCollector, LoadLines) {
  testing::TempDir dir;
  dir.write("crlf.rs", "a\r\nb\rc\r\n\r\nd");
  dir.write("final.rs", "a\n\nb\n");
  dir.write("bad.rs", "ok\n\xFF\n");
  dir.write("empty.rs", "");
  ExcerptCollector c(dir.path(), 100);
  // Lines split at a line feed, and a carriage return just before it is dropped. The lone one
  // inside `b\rc` stays, and the last line needs no break to count.
  EXPECT_EQ(c.load_lines("crlf.rs"), (std::vector<std::string_view>{"a", "b\rc", "", "d"}));
  // The final line break does not open a further empty line.
  EXPECT_EQ(c.load_lines("final.rs"), (std::vector<std::string_view>{"a", "", "b"}));
  // One invalid UTF-8 byte rejects the whole file, including the readable line before it.
  EXPECT_TRUE(c.load_lines("bad.rs").empty());
  EXPECT_TRUE(c.load_lines("empty.rs").empty());
  EXPECT_TRUE(c.load_lines("missing.rs").empty());
  // A link out of the workspace is not followed; one inside it is.
  testing::TempDir outside;
  outside.write("secret.rs", "secret\n");
  // Two ways out are tried, a link to the file itself and a linked directory on the way to it,
  // because checking only the last part of the path would miss the second.
  std::filesystem::create_symlink(outside.path() / "secret.rs", dir.path() / "escape.rs");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "out");
  std::filesystem::create_symlink(dir.path() / "final.rs", dir.path() / "inner.rs");
  EXPECT_TRUE(c.load_lines("escape.rs").empty());
  EXPECT_TRUE(c.load_lines("out/secret.rs").empty());
  EXPECT_EQ(c.load_lines("inner.rs").size(), 3u);
  // Only regular files are read: a pipe nobody writes to is not waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.rs").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.rs");
  EXPECT_TRUE(c.load_lines("pipe.rs").empty());
  EXPECT_TRUE(c.load_lines("folder.rs").empty());
  // Read once: a later change on disk is not seen by the same collector.
  dir.write("final.rs", "changed\n");
  // Three lines means the old text, since the new one has a single line.
  EXPECT_EQ(c.load_lines("final.rs").size(), 3u);
}

TEST(RovavExcerpts, RankedFileOpeningLines) {
  Workspace ws;
  std::string text = "// widget registry\n" + numbered_lines(99);
  // A use declaration is no candidate for an excerpt, so this file is treated like the one without
  // symbols and gives its opening lines.
  ws.add("src/registry.rs", text, {sym("use crate::widget;", SymbolKind::Use, 2, 2, "src/registry.rs")});
  ws.add("src/short.rs", "// widget\nwidget_count\n");
  const auto ranked = rank_files(ws.graph, "widget");
  ASSERT_EQ(ranked.size(), 2u);
  // No symbol is called `widget` and zero hops are allowed, so both excerpts can come only from
  // the ranking.
  const auto excerpts = relevant_context(ws.graph, "widget", 100000, 0);
  ASSERT_EQ(excerpts.size(), 2u);
  for (const auto& e : excerpts) {
    const auto r = std::find_if(ranked.begin(), ranked.end(),
                                [&](const RankedFile& f) { return f.path == e.path; });
    // Has to stop the test on failure, because the next lines dereference `r`.
    ASSERT_NE(r, ranked.end());
    EXPECT_EQ(e.score, r->score);
    EXPECT_EQ(e.reason, fmt::format("bm25 {:.2f} in {}", r->score, e.path));
    EXPECT_EQ(e.symbol, std::nullopt);
    EXPECT_EQ(e.start, 1u);
    // Opening lines are capped at 60. The short file ends at 3 because the recorded line count
    // includes the empty rest after its final line break.
    EXPECT_EQ(e.end, e.path == "src/registry.rs" ? 60u : 3u);
  }
}

TEST(RovavExcerpts, RankedFileBestThreeSymbols) {
  Workspace ws;
  const std::string p = "src/pick.rs";
  const std::string alpha16 = repeat_words("alpha", 8);
  // Eight words a line, so a symbol of two such lines holds 10 alphas among 16 terms.
  const std::string mixed = repeat_words("alpha", 5) + " " + repeat_words("gamma", 3);
  // Candidate scores: 4.0 (16 alphas: 16 / √16), 0 (no task term) and three
  // of 2.5 (10 alphas among 16 terms: 10 / √16).
  const std::vector<std::string> lines = {alpha16, alpha16, "",    "zeta zeta", "",
                                          mixed,   mixed,   "",    "",          mixed,
                                          mixed,   "",      mixed, mixed};
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // `three` is listed before `four` but starts later. With equal scores the earlier start wins, so
  // `four` and `three` take the places left and `five` drops out. `two` scores 0 and would not be
  // taken even if there were room.
  ws.add(p, text,
         {sym("one", SymbolKind::Fn, 1, 2, p), sym("two", SymbolKind::Fn, 4, 4, p),
          sym("three", SymbolKind::Fn, 10, 11, p), sym("four", SymbolKind::Fn, 6, 7, p),
          sym("five", SymbolKind::Fn, 13, 14, p)});
  const auto excerpts = relevant_context(ws.graph, "alpha", 100000, 1);
  ASSERT_EQ(excerpts.size(), 3u);
  EXPECT_EQ(excerpts[0].symbol, "one");
  EXPECT_EQ(excerpts[1].symbol, "four");
  EXPECT_EQ(excerpts[2].symbol, "three");
  // Excerpts carry the score of their file, not the symbol score that selected them.
  const double file_score = rank_files(ws.graph, "alpha").at(0).score;
  for (const auto& e : excerpts) {
    EXPECT_EQ(e.score, file_score);
    EXPECT_EQ(e.reason, fmt::format("bm25 {:.2f} in {}", file_score, p));
  }
}

TEST(RovavExcerpts, RankedFileWithoutScoringSymbolsGivesNothing) {
  Workspace ws;
  ws.add("src/a.rs", "// alpha\n\nzeta zeta\nomega\n",
         {sym("first", SymbolKind::Fn, 3, 3, "src/a.rs"), sym("second", SymbolKind::Fn, 4, 4, "src/a.rs")});
  // Shows that the file does rank, so the empty result below is not for want of a match.
  ASSERT_EQ(rank_files(ws.graph, "alpha").size(), 1u);
  // Opening lines are a fallback for files without definitions, not for files whose definitions
  // all score 0.
  EXPECT_TRUE(relevant_context(ws.graph, "alpha", 100000, 1).empty());
}

TEST(RovavExcerpts, ExaminesTwentyFourRankedFiles) {
  Workspace ws;
  // Thirty files rank for "widget", the k-th best with 40 - k of them; none
  // gives an excerpt of its own (its one symbol holds no task term), so
  // each examined file is only a seed for the hop. The 24th and the 25th
  // are imported by a file each: only the 24th's importer is reached.
  for (int k = 1; k <= 30; ++k) {
    // From 39 words in the first file down to 10 in the last, which fixes the ranking order. The
    // two-digit number lets the import paths below name the files exactly.
    const std::string p = fmt::format("src/r{:02}.rs", k);
    ws.add(p, "// " + repeat_words("widget", 40 - k) + "\nfn unrelated() {}\n",
           {sym("unrelated", SymbolKind::Fn, 2, 2, p)});
  }
  for (const int k : {24, 25}) {
    const std::string p = fmt::format("src/uses_r{}.rs", k);
    // The importers do not mention `widget`, so they stay out of the ranking and can be reached
    // only by a hop.
    ws.add(p, fmt::format("use crate::r{}::x;\nfn helper_{}() {{}}\n", k, k),
           {sym(fmt::format("use crate::r{}::x;", k), SymbolKind::Use, 1, 1, p),
            sym(fmt::format("helper_{}", k), SymbolKind::Fn, 2, 2, p)});
  }
  const auto ranked = rank_files(ws.graph, "widget");
  ASSERT_EQ(ranked.size(), 30u);
  // Positions count from 0, so index 23 is the 24th file, the last one examined.
  ASSERT_EQ(ranked[23].path, "src/r24.rs");
  ASSERT_EQ(ranked[24].path, "src/r25.rs");

  const auto excerpts = relevant_context(ws.graph, "widget", 100000, 1);
  ASSERT_EQ(excerpts.size(), 1u);
  // Only the importer's function comes back. Its use line links the files but is not offered as an
  // excerpt.
  EXPECT_EQ(excerpts[0], (ContextExcerpt{"src/uses_r24.rs", "fn helper_24() {}",
                                         "one hop from src/r24.rs", "helper_24", 2, 2, 1.0}));
}

TEST(RovavExcerpts, OneHopImportersAndOrder) {
  Workspace ws;
  ws.add("src/util.rs", "pub fn util_fn() {}\n", {sym("util_fn", SymbolKind::Fn, 1, 1, "src/util.rs")});
  ws.add("src/app.rs", "use crate::util::util_fn;\nfn app_main() {}\nfn app_helper() {}\n",
         {sym("use crate::util::util_fn;", SymbolKind::Use, 1, 1, "src/app.rs"),
          sym("app_main", SymbolKind::Fn, 2, 2, "src/app.rs"),
          sym("app_helper", SymbolKind::Fn, 3, 3, "src/app.rs")});
  // The call to `utility` only begins like the module name. Without an import this file is no
  // neighbour of util.rs.
  ws.add("src/other.rs", "fn unrelated() { utility(); }\n",
         {sym("unrelated", SymbolKind::Fn, 1, 1, "src/other.rs")});

  const auto none = relevant_context(ws.graph, "fix util_fn", 100000, 0);
  for (const auto& e : none) EXPECT_NE(e.score, 1.0) << e.path;

  const auto excerpts = relevant_context(ws.graph, "fix util_fn", 100000, 1);
  // Guards the iterator arithmetic below, which takes the last two elements.
  ASSERT_GE(excerpts.size(), 3u);
  EXPECT_EQ(excerpts.front().score, 100.0);
  // One-hop excerpts have the lowest score in the result, so sorting puts them at the end.
  const std::vector<ContextExcerpt> hops(excerpts.end() - 2, excerpts.end());
  EXPECT_EQ(hops[0], (ContextExcerpt{"src/app.rs", "fn app_main() {}", "one hop from src/util.rs",
                                     "app_main", 2, 2, 1.0}));
  EXPECT_EQ(hops[1].symbol, "app_helper");
  // Best first: named, then ranked, then one hop.
  for (std::size_t i = 1; i < excerpts.size(); ++i) {
    EXPECT_GE(excerpts[i - 1].score, excerpts[i].score);
  }
}

TEST(RovavExcerpts, ImportCycleWithManyHopsEnds) {
  Workspace ws;
  ws.add("src/a.rs", "use crate::b::x;\nfn in_a() {}\n",
         {sym("use crate::b::x;", SymbolKind::Use, 1, 1, "src/a.rs"), sym("in_a", SymbolKind::Fn, 2, 2, "src/a.rs")});
  ws.add("src/b.rs", "use crate::a::y;\nfn in_b() {}\n",
         {sym("use crate::a::y;", SymbolKind::Use, 1, 1, "src/b.rs"), sym("in_b", SymbolKind::Fn, 2, 2, "src/b.rs")});
  // The two files import each other, so every further hop only returns to files already visited.
  const auto few = relevant_context(ws.graph, "in_a", 100000, 5);
  // Counting through this many hops would not end in practical time, so the gathering has to stop
  // once a hop brings nothing new.
  const auto endless =
      relevant_context(ws.graph, "in_a", 100000, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(endless, few);
  // `in_a` is named by the task and `in_b` is one hop away. Coming back round the cycle adds no
  // second copy.
  EXPECT_EQ(few.size(), 2u);
}

// relevant_context step by step, as plainly as it can be put: every
// definition offered to the collector, which reads its file; the ranked
// files from rank_files; the importers found by walking every file.
std::vector<ContextExcerpt> plain_context(const RepoGraph& graph, std::string_view task,
                                          std::uint64_t budget, std::uint64_t hops) {
  ExcerptCollector c(graph.root(), budget);
  std::vector<std::string> seeds;
  std::set<std::string, std::less<>> names;
  for_each_identifier(task, [&](std::string_view name) {
    // A name written several times in the task is looked up once, at its first place, which also
    // sets the order in which definitions compete for the budget.
    if (!names.emplace(name).second) return;
    for (const SymbolItem& item : find_definitions(graph, name)) {
      c.add_excerpt(item.symbol->path.str(), item.symbol->start_line, item.symbol->end_line, 100.0,
                    fmt::format("exact symbol match: {}", name), symbol_label(item));
      // The path becomes a seed even if the excerpt was refused, so its importers are still
      // considered while budget remains.
      seeds.push_back(item.symbol->path.str());
    }
  });
  const TermCounts task_terms = request_identifier_terms(task);
  const auto count_of = [&](std::string_view term) -> std::uint64_t {
    const auto t = task_terms.find(term);
    return t == task_terms.end() ? 0 : t->second;
  };
  const std::vector<RankedFile> ranked = rank_files(graph, task);
  // The budget is checked before each file, so with a budget of 0 no ranked file is examined at
  // all.
  for (std::size_t r = 0; r < ranked.size() && r < 24 && c.used() < budget; ++r) {
    const std::string& path = ranked[r].path;
    const double file_score = ranked[r].score;
    const std::string reason = fmt::format("bm25 {:.2f} in {}", file_score, path);
    // Recorded before any excerpt is tried: a file that yields none still leads to its importers.
    seeds.push_back(path);
    const RepoFile& file = *graph.find(path);
    std::vector<SymbolItem> candidates;
    for (const SymbolItem& item : symbol_items(file)) {
      if (item.symbol->kind != SymbolKind::Use) candidates.push_back(item);
    }
    if (candidates.empty()) {
      // Without definitions the file is represented by at most its first 60 lines.
      c.add_excerpt(path, 1, std::min<std::uint64_t>(file.line_count, 60), file_score, reason,
                    std::nullopt);
      continue;
    }
    const std::vector<std::string_view> lines = c.load_lines(path);
    std::vector<std::pair<double, SymbolItem>> scored;
    for (const SymbolItem& item : candidates) {
      const Symbol& s = *item.symbol;
      std::uint64_t named = 0;
      for (const std::string& term : name_terms(s.name)) named += count_of(term);
      // A task term in the symbol's name weighs three times its count in the task, so one that the
      // task uses twice adds 6.
      double score = 3.0 * static_cast<double>(named);
      const std::uint64_t last = std::min<std::uint64_t>(s.end_line, lines.size());
      if (s.start_line >= 1 && s.start_line - 1 < last) {
        std::string body;
        for (std::uint64_t i = s.start_line; i <= last; ++i) {
          if (i > s.start_line) body += '\n';
          body += lines[i - 1];
        }
        std::uint64_t dot = 0;
        std::uint64_t total = 0;
        for (const auto& [term, count] : identifier_terms(body)) {
          // Sums, over the terms the body shares with the task, the product of their counts. Other
          // terms only add to the total.
          dot += count_of(term) * count;
          total += count;
        }
        // Dividing by the root favours short bodies without letting them win outright: 4 matches
        // among 4 terms give 2.0, among 100 terms 0.4. A body with no terms would divide by zero.
        if (total > 0) score += static_cast<double>(dot) / std::sqrt(static_cast<double>(total));
      }
      scored.emplace_back(score, item);
    }
    // Ties go to the earlier start line, and a stable sort keeps file order for symbols that start
    // together.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second.symbol->start_line < b.second.symbol->start_line;
    });
    // The list is sorted, so the first score of 0 ends the choice as surely as the third excerpt
    // does.
    for (std::size_t k = 0; k < scored.size() && k < 3 && scored[k].first > 0.0; ++k) {
      const Symbol& s = *scored[k].second.symbol;
      c.add_excerpt(path, s.start_line, s.end_line, file_score, reason,
                    symbol_label(scored[k].second));
    }
  }
  // Keeping the first occurrence preserves priority: importers of named definitions get at the
  // budget before importers of ranked files.
  std::vector<std::string> frontier = dedup_keep_first(seeds);
  for (std::uint64_t hop = 0; hop < hops; ++hop) {
    std::vector<std::string> next;
    for (const std::string& p : frontier) {
      // Leaves only the loop over the frontier. Later hops stop at the same test, because the used
      // count never shrinks.
      if (c.used() >= budget) break;
      for (const std::string& importer : testing::reference_importers(graph, p)) {
        for (const SymbolItem& item : symbol_items(*graph.find(importer))) {
          if (item.symbol->kind == SymbolKind::Use) continue;
          c.add_excerpt(importer, item.symbol->start_line, item.symbol->end_line, 1.0,
                        fmt::format("one hop from {}", p), symbol_label(item));
        }
        // Importers carry on to the next hop even when their excerpts were all refused.
        next.push_back(importer);
      }
    }
    // Files seen earlier may return here in a cycle. That is harmless to the result, since the
    // collector refuses ranges it already covers.
    frontier = dedup_keep_first(next);
  }
  std::vector<ContextExcerpt> out = c.take_excerpts();
  // Excerpts arrive in the order of gathering and leave best first, then by path and start line,
  // which makes the order predictable among equal scores.
  std::stable_sort(out.begin(), out.end(), [](const ContextExcerpt& a, const ContextExcerpt& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path != b.path) return a.path < b.path;
    return a.start < b.start;
  });
  return out;
}

// Random workspaces of long and short definitions that import one another,
// some of whose records do not know their excerpts' lengths or name
// symbols of other paths, under budgets from none to plenty.
TEST(RovavExcerpts, MatchesPlainGatheringOnRandomGraphs) {
  // A fixed seed gives the same workspaces on each run, so a failing round can be repeated. Adding
  // or moving a call to `pick` changes everything drawn after it.
  std::mt19937 rng(7070);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Symbols are named from the first seven words only. The last three can occur in tasks and texts
  // but match no definition, and `widget` beside `Widget` tests exact case.
  const std::vector<std::string> words = {"new",    "option", "widget", "parse", "order",
                                          "helper", "Widget", "run",    "alpha", "x"};
  const std::vector<std::uint64_t> budgets = {0, 40, 150, 400, 1000, 6000, 100000};
  std::size_t room_left = 0;  // gatherings that ended with budget no excerpt fitted
  for (int round = 0; round < 12; ++round) {
    Workspace ws;
    const std::size_t files = 8 + pick(20);
    const auto module = [&](std::size_t k) {
      // Every fourth module lives in a subfolder, so imports have to resolve at two depths. The
      // import text below repeats this rule and must change with it.
      return k % 4 == 0 ? fmt::format("src/deep/m{}.rs", k) : fmt::format("src/m{}.rs", k);
    };
    for (std::size_t k = 0; k < files; ++k) {
      const std::string path = module(k);
      std::string text;
      const std::size_t lines = 3 + pick(40);
      // Some files use CRLF, where the bytes on disk are more than the bytes of an excerpt.
      const std::string end = pick(4) == 0 ? "\r\n" : "\n";
      for (std::size_t l = 0; l < lines; ++l) {
        for (std::size_t w = pick(6); w > 0; --w) text += words[pick(words.size())] + " ";
        text += end;
      }
      std::vector<Symbol> symbols;
      for (std::size_t n = pick(6); n > 0; --n) {
        // The start can lie up to three lines past the last line written, and the span can run
        // further, to cover ranges that are cut short or refused.
        const std::uint64_t start = 1 + pick(lines + 3);
        const std::uint64_t span = pick(3) == 0 ? 0 : pick(16);
        const std::size_t kind = pick(8);
        if (kind == 0) {
          // Any module may be drawn, the file itself included, so self-imports and cycles occur.
          const std::size_t other = pick(files);
          const std::string import =
              other % 4 == 0 ? fmt::format("use crate::deep::m{}::x;", other)
                             : fmt::format("use crate::m{}::{{x, y}};", other);
          symbols.push_back(sym(import, SymbolKind::Use, start, start, path));
        } else {
          const SymbolKind what = kind == 1   ? SymbolKind::Impl
                                  : kind == 2 ? SymbolKind::Struct
                                              : SymbolKind::Fn;
          symbols.push_back(sym(words[pick(7)], what, start, start + span, path));
        }
      }
      // Now and then a symbol names a path that has no file, which the gathering must treat as the
      // plain version does.
      if (pick(12) == 0 && !symbols.empty()) symbols.back().path = "src/elsewhere.rs";
      ws.dir.write(path, text);
      // Takes a copy of the symbols, since the originals may replace the recorded ones just below.
      RepoFile record = make_file(path, text, symbols);
      // Symbols whose excerpts' lengths were never noted.
      if (pick(5) == 0) record.symbols = std::move(symbols);
      ws.graph.put_file(std::move(record));
    }
    for (int ask = 0; ask < 12; ++ask) {
      std::string task;
      for (std::size_t w = 1 + pick(5); w > 0; --w) task += words[pick(words.size())] + " ";
      const std::uint64_t budget = budgets[pick(budgets.size())];
      // At most 3, because the plain version really counts through its hops.
      const std::uint64_t hops = pick(4);
      const std::vector<ContextExcerpt> want = plain_context(ws.graph, task, budget, hops);
      ASSERT_EQ(relevant_context(ws.graph, task, budget, hops), want)
          << "round " << round << " task '" << task << "' budget " << budget << " hops " << hops;
      std::uint64_t used = 0;
      for (const ContextExcerpt& e : want) used += e.text.size();
      // Results that reached the excerpt limit are left out: there the limit, not the remaining
      // budget, may have ended the gathering.
      if (!want.empty() && used < budget && want.size() < kMaxExcerpts) ++room_left;
    }
  }
  // Room no further excerpt fits in is where the lengths the scan recorded
  // refuse excerpts unread.
  EXPECT_GT(room_left, 10u);
}

// Offered thousands of long definitions once its budget is nearly used,
// the gathering refuses them by the lengths the scan recorded instead of
// reading each definition's file.
TEST(RovavExcerpts, FilledBudgetStopsReadingFiles) {
  // On Linux this file lists the calling thread's I/O counters as name and value pairs, and
  // `syscr` counts its read calls. Where the file or the entry is absent the result is nullopt and
  // the test is skipped.
  const auto reads = []() -> std::optional<std::uint64_t> {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
      if (key == "syscr:") return value;
    }
    return std::nullopt;
  };
  if (!reads()) GTEST_SKIP() << "no per-thread I/O counts here";
  Workspace ws;
  constexpr int kFiles = 400;
  for (int k = 0; k < kFiles; ++k) {
    const std::string p = fmt::format("src/widget{}.rs", k);
    std::string text = fmt::format("pub struct Widget{} {{ size: usize }}\n\nimpl Widget{} {{\n", k, k);
    text += "    pub fn new(size: usize) -> Self {\n";
    for (int l = 0; l < 12; ++l) text += fmt::format("        let step_{} = size * {};\n", l, l);
    text += "    }\n}\n";
    // `new` is defined in all 400 files, so one common word in the task offers 400 definitions.
    // Each is 14 lines and 419 bytes long.
    ws.add(p, text,
           {sym(fmt::format("Widget{}", k), SymbolKind::Struct, 1, 1, p),
            sym(fmt::format("Widget{}", k), SymbolKind::Impl, 3, 18, p),
            sym("new", SymbolKind::Fn, 4, 17, p)});
  }
  // Taken after the workspace is written, so that only the gathering is measured. The few reads
  // spent on the counter itself are included.
  const std::uint64_t before = *reads();
  const std::vector<ContextExcerpt> excerpts =
      relevant_context(ws.graph, "Add a new option to Widget77", 6000, 1);
  const std::uint64_t after = *reads();
  // Some definitions of `new` fill the budget but for a little, too little
  // for any other; each is read, and so are the best-ranked files.
  ASSERT_GT(excerpts.size(), 2u);
  std::uint64_t used = 0;
  for (const ContextExcerpt& e : excerpts) used += e.text.size();
  EXPECT_LT(used, 6000u);
  // 14 definitions of `new` take 5866 of the 6000 bytes, and a 15th would make 6285. What is left
  // stays under 300, too little for another.
  EXPECT_GT(used + 300, 6000u);
  // Fewer than 200 read calls for 400 files means that most definitions were refused without
  // opening their files.
  EXPECT_LT(after - before, std::uint64_t{kFiles} / 2) << "read calls for " << kFiles << " files";
}

TEST(RovavExcerpts, Rendering) {
  const std::vector<ContextExcerpt> excerpts = {
      {"src/a.rs", "fn a() {}\n}", "exact symbol match: a", "Impl::a", 3, 4, 100.0},
      {"README.md", "# Title", "bm25 1.25 in README.md", std::nullopt, 1, 60, 1.25},
  };
  const RenderedContext r = render_context_excerpts(excerpts);
  // The header drops the part in round brackets when there is no symbol. A blank line separates
  // excerpts and nothing follows the last, and the range shows the recorded end even where the
  // text is shorter, as in 1-60 for one line.
  EXPECT_EQ(r.text,
            "# src/a.rs:3-4  (Impl::a)  [exact symbol match: a]\nfn a() {}\n}\n\n"
            "# README.md:1-60  [bm25 1.25 in README.md]\n# Title");
  EXPECT_EQ(r.excerpts, excerpts);
  EXPECT_EQ(render_context_excerpts({}).text, "");
}

}  // namespace
}  // namespace vireton::repo
