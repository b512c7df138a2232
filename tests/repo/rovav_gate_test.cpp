// The relevance gate: phrase patterns, repository names, concentration of
// retrieval, and the exact double arithmetic of its score.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rovav_support.h"
#include "support/temp_dir.h"
#include "vireton/repo/rovav/gate.h"

namespace vireton::repo {
namespace {

using testing::field_file;
using testing::make_file;
using testing::sym;

// A graph whose name index holds each given word (lower-cased) with one
// file, and whose files share no text with the requests below, so ranking
// finds nothing unless a test adds files for it.
std::shared_ptr<RepoGraph> graph_with_names(const std::vector<std::string>& names) {
  auto graph = std::make_shared<RepoGraph>("/ws", nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string path = "n" + std::to_string(i) + ".rs";
    RepoFile f = field_file(path, {});
    f.symbols.push_back(sym(names[i], SymbolKind::Fn, 1, 1, path));
    graph->put_file(std::move(f));
  }
  return graph;
}

ContextExcerpt scored(double score) { return ContextExcerpt{"p", "t", "r", std::nullopt, 1, 1, score}; }

using Reasons = std::vector<std::string>;

TEST(RovavGate, WorkedExamples) {
  struct Case {
    std::string request;
    std::vector<std::string> names;
    Reasons reasons;
    double score;
    bool needs_context;
  };
  const std::vector<Case> cases = {
      {"Explain the concept of a monad",
       {},
       {"generality phrasing", "no anchor, filename or proper name to override it"},
       0.3,
       false},
      {"How do I add dropout in a transformer model?",
       {},
       {"indefinite framing (a category, not this instance)",
        "no anchor, filename or proper name to override it"},
       0.3,
       false},
      // 0.95 − 0.45 in doubles is just under one half.
      {"Where is the tokenizer defined, in general?",
       {},
       {"asks about this codebase", "generality phrasing"},
       0.49999999999999994,
       false},
      {"Tokenizer output is wrong", {"tokenizer"}, {"names Tokenizer"}, 0.95, true},
      {"", {}, {}, 0.75, true},
      {"WHERE IS the retry loop?", {}, {"asks about this codebase"}, 0.95, true},
      {"Generally speaking, what is a closure?",
       {},
       {"generality phrasing", "no anchor, filename or proper name to override it"},
       0.3,
       false},
      // Names found do not stop the general cap; their bonus is capped too.
      {"In general, how should a tokenizer work?",
       {"tokenizer"},
       {"names tokenizer", "generality phrasing",
        "no anchor, filename or proper name to override it"},
       0.3,
       false},
      // With UCP, "our" followed by é is not a word, so no anchor.
      {"ourétude", {}, {}, 0.75, true},
      {"what does idempotent really mean here",
       {},
       {"generality phrasing", "no anchor, filename or proper name to override it"},
       0.3,
       false},
      {"update config.yaml and Cargo.lock", {}, {"names a file"}, 0.95, true},
  };
  for (const Case& c : cases) {
    const RelevanceGate gate(graph_with_names(c.names), 0.5);
    const GateVerdict v = specificity_score(gate, c.request);
    EXPECT_EQ(v.reasons, c.reasons) << c.request;
    EXPECT_EQ(v.score, std::min(c.score, 1.0)) << c.request;
    EXPECT_EQ(v.needs_context, c.needs_context) << c.request;
  }
  // The arithmetic behind the figures, as IEEE doubles.
  EXPECT_EQ(0.95 + -0.45, 0.49999999999999994);
  EXPECT_EQ((0.95 + -0.45) + 0.05, 0.5499999999999999);
  EXPECT_EQ(std::min((0.75 + -0.22), 0.3), 0.3);
}

TEST(RovavGate, RetrievalBonusDecidesAtTheThreshold) {
  const RelevanceGate gate(graph_with_names({}), 0.5);
  const std::string request = "Where is the tokenizer defined, in general?";
  const std::vector<ContextExcerpt> one = {scored(3.0)};
  const GateVerdict v = specificity_score(gate, request, &one);
  EXPECT_EQ(v.reasons, (Reasons{"asks about this codebase", "generality phrasing",
                                "retrieval concentrated"}));
  EXPECT_EQ(v.score, 0.5499999999999999);
  EXPECT_TRUE(v.needs_context);
}

TEST(RovavGate, ConcentrationOfScores) {
  struct Case {
    std::vector<double> scores;
    bool concentrated;
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 1}, false},     {{0.2, 0.3, 2.0}, true},  {{5.0}, true},
      {{1.0, 9.0}, true},        {{}, false},              {{0.0, -1.0}, false},
      {{2.0, 0.0, 0.0}, true},   {{1, 2, 3, 10}, true},    {{1, 2, 3, 4.9}, false},
      {{1, 2, 3, 5}, true},      {{3, 1, 2}, false},
  };
  const RelevanceGate gate(graph_with_names({}), 0.5);
  for (const Case& c : cases) {
    std::vector<ContextExcerpt> retrieved;
    for (double s : c.scores) retrieved.push_back(scored(s));
    const GateVerdict v = specificity_score(gate, "fix it", &retrieved);
    const bool has = !v.reasons.empty() && v.reasons.back() == "retrieval concentrated";
    EXPECT_EQ(has, c.concentrated) << ::testing::PrintToString(c.scores);
    EXPECT_EQ(v.score, c.concentrated ? 0.8 : 0.75);
  }
}

// Random score lists, with ties and odd and even counts, against the
// median and maximum read off a full sort.
TEST(RovavGate, ConcentrationMatchesAFullSortOnRandomScores) {
  std::mt19937 rng(77);
  const RelevanceGate gate(graph_with_names({}), 0.5);
  int concentrated = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<double> scores;
    if (round % 2 == 0) {
      for (std::size_t n = rng() % 12; n > 0; --n) {
        // Few distinct values, so that the middle ones often tie.
        scores.push_back(rng() % 4 == 0 ? 0.0 : 0.25 * static_cast<double>(1 + rng() % 16));
      }
    } else {
      // Values on either side of half the largest by a step or two, where
      // rounding decides.
      const double max = 1.0 + static_cast<double>(rng() % 1000) / 7.0;
      scores.push_back(max);
      for (std::size_t n = rng() % 12; n > 0; --n) {
        double s = max / 2;
        for (int step = static_cast<int>(rng() % 5) - 2; step != 0; step += step > 0 ? -1 : 1) {
          s = std::nextafter(s, step > 0 ? max : 0.0);
        }
        scores.push_back(rng() % 6 == 0 ? max * static_cast<double>(rng() % 100) / 100.0 : s);
      }
    }
    std::vector<double> sorted;
    for (const double s : scores) {
      if (s > 0.0) sorted.push_back(s);
    }
    std::sort(sorted.begin(), sorted.end());
    bool want = false;
    const std::size_t n = sorted.size();
    if (n == 1 || n == 2) want = true;
    if (n >= 3) {
      const double median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
      want = median > 0.0 && 2.0 * median <= sorted.back();
    }
    std::vector<ContextExcerpt> retrieved;
    for (const double s : scores) retrieved.push_back(scored(s));
    const GateVerdict v = specificity_score(gate, "fix it", &retrieved);
    const bool has = !v.reasons.empty() && v.reasons.back() == "retrieval concentrated";
    ASSERT_EQ(has, want) << ::testing::PrintToString(scores);
    concentrated += want ? 1 : 0;
  }
  EXPECT_GT(concentrated, 40);
  EXPECT_LT(concentrated, 360);
}

TEST(RovavGate, RankingOfTheGraphStandsInForRetrieval) {
  auto graph = std::make_shared<RepoGraph>("/ws", nullptr);
  graph->put_file(make_file("src/engine.rs", "fn crash_guard() { fix_crash(); }"));
  graph->put_file(make_file("src/other.rs", "fn unrelated() {}"));
  const RelevanceGate gate(graph, 0.5);
  const GateVerdict v = specificity_score(gate, "Fix the crash in parser.rs");
  EXPECT_EQ(v.reasons, (Reasons{"names a file", "retrieval concentrated"}));
  EXPECT_EQ(v.score, 1.0);
  EXPECT_TRUE(v.needs_context);
}

// Handling a request scores its files once for the verdict and the
// excerpts, and gives what asking for each in turn gives.
TEST(RovavGate, ContextForRequestIsTheVerdictThenTheExcerpts) {
  testing::TempDir dir;
  auto graph = std::make_shared<RepoGraph>(dir.path(), nullptr);
  const auto add = [&](const std::string& path, const std::string& text,
                       std::vector<Symbol> symbols) {
    dir.write(path, text);
    graph->put_file(make_file(path, text, std::move(symbols)));
  };
  add("src/parser.rs", "fn parse_header() {\n    check_crash();\n}\nfn other() {}\n",
      {sym("parse_header", SymbolKind::Fn, 1, 3, "src/parser.rs"),
       sym("other", SymbolKind::Fn, 4, 4, "src/parser.rs")});
  add("src/app.rs", "use crate::parser::parse_header;\nfn run_app() { parse_header(); }\n",
      {sym("use crate::parser::parse_header;", SymbolKind::Use, 1, 1, "src/app.rs"),
       sym("run_app", SymbolKind::Fn, 2, 2, "src/app.rs")});
  add("src/crash.rs", "// crash crash crash\nfn crash_guard() {}\n",
      {sym("crash_guard", SymbolKind::Fn, 2, 2, "src/crash.rs")});
  const RelevanceGate gate(graph, 0.5);
  std::size_t with_context = 0;
  for (const std::string request :
       {"Fix the crash in parse_header", "Where is run_app defined?",
        "Explain the concept of a monad", "fix parse_header \xFF crash", "crash"}) {
    SCOPED_TRACE(request);
    const RequestContext got = context_for_request(gate, request, 6000, 1);
    const GateVerdict verdict = specificity_score(gate, request);
    EXPECT_EQ(got.verdict.reasons, verdict.reasons);
    EXPECT_EQ(got.verdict.score, verdict.score);
    EXPECT_EQ(got.verdict.needs_context, verdict.needs_context);
    if (verdict.needs_context) {
      ++with_context;
      EXPECT_EQ(got.excerpts, relevant_context(*graph, request, 6000, 1));
      EXPECT_FALSE(got.excerpts.empty());
    } else {
      EXPECT_TRUE(got.excerpts.empty());
    }
  }
  EXPECT_EQ(with_context, 4u);  // all but the general question
}

TEST(RovavGate, AnchorFileAndNamesClampToOne) {
  const RelevanceGate gate(graph_with_names({"RepoGraph", "scanner"}), 0.5);
  const GateVerdict v =
      specificity_score(gate, "Which file in this repo holds RepoGraph and the scanner? See lib.rs");
  // "repo" is one of RepoGraph's name terms, so it names the file too.
  EXPECT_EQ(v.reasons, (Reasons{"asks about this codebase", "names a file",
                                "names repo, RepoGraph, scanner", "proper name: RepoGraph"}));
  EXPECT_EQ(v.score, 1.0);
}

TEST(RovavGate, ProperNameKeepsGeneralQuestionOpen) {
  auto graph = graph_with_names({"RepoGraph"});
  graph->put_file(make_file("src/graph.rs", "pub struct RepoGraph { files: Files }",
                            {sym("RepoGraph", SymbolKind::Struct, 1, 1, "src/graph.rs")}));
  const RelevanceGate gate(graph, 0.5);
  const GateVerdict v = specificity_score(gate, "Why does RepoGraph rank tests low in general?");
  EXPECT_EQ(v.reasons, (Reasons{"names RepoGraph", "generality phrasing", "proper name: RepoGraph",
                                "retrieval concentrated"}));
  EXPECT_EQ(v.score, ((0.75 + 0.2) + -0.45) + 0.05);
  EXPECT_TRUE(v.needs_context);
}

TEST(RovavGate, NameCandidates) {
  auto graph = graph_with_names({"alpha_one", "beta", "gamma", "delta", "epsilon", "zeta_two", "Map"});
  // "shared" belongs to four files: too common to name one place.
  for (int i = 0; i < 4; ++i) {
    const std::string path = "s" + std::to_string(i) + ".rs";
    RepoFile f = field_file(path, {});
    f.symbols.push_back(sym("shared", SymbolKind::Fn, 1, 1, path));
    graph->put_file(std::move(f));
  }
  const RelevanceGate gate(graph, 0.5);
  EXPECT_EQ(extract_name_candidates(gate, "shared map Map beta Beta beta 9gamma delta epsilon"),
            (std::vector<std::string>{"beta", "Beta", "gamma", "delta", "epsilon"}));
  // Five candidates: the reason names three, the bonus counts once.
  const GateVerdict v = specificity_score(gate, "beta gamma delta epsilon alpha_one");
  EXPECT_EQ(v.reasons, (Reasons{"names beta, gamma, delta"}));
  EXPECT_EQ(v.score, 0.75 + 0.2);

  EXPECT_EQ(select_proper_names({"Beta", "gamma", "Delta", "Epsilon"}, "betamax delta epsilon"),
            (std::vector<std::string>{"Delta", "Epsilon"}));
  // Only a prefix of the whole request counts, not of any word.
  EXPECT_EQ(select_proper_names({"Tokenizer"}, "tokenizers are slow"), std::vector<std::string>{});
  EXPECT_EQ(select_proper_names({"Tokenizer"}, "the tokenizer"),
            std::vector<std::string>{"Tokenizer"});
}

TEST(RovavGate, NamesBuiltOnceAcrossThreads) {
  const RelevanceGate gate(graph_with_names({"tokenizer", "RepoGraph"}), 0.5);
  const std::string request = "Where is RepoGraph used by the tokenizer in general?";
  std::vector<GateVerdict> verdicts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    threads.emplace_back([&, i] { verdicts[i] = specificity_score(gate, request); });
  }
  for (auto& t : threads) t.join();
  for (const GateVerdict& v : verdicts) {
    EXPECT_EQ(v.reasons, verdicts[0].reasons);
    EXPECT_EQ(v.score, verdicts[0].score);
  }
  EXPECT_EQ(verdicts[0].reasons,
            (Reasons{"asks about this codebase", "names RepoGraph, tokenizer", "generality phrasing",
                     "proper name: RepoGraph"}));
  EXPECT_EQ(&gate.names(), &gate.names());
}

// Preparing builds the names at once, from the graph as it stands then:
// a name added to the graph afterwards is not among them, as it would be
// had the first request built them.
TEST(RovavGate, PrepareBuildsTheNamesBeforeAnyRequest) {
  const std::shared_ptr<RepoGraph> graph = graph_with_names({"tokenizer"});
  const RelevanceGate gate(graph, 0.5);
  gate.prepare();
  RepoFile late = field_file("late.rs", {});
  late.symbols.push_back(sym("latecomer", SymbolKind::Fn, 1, 1, "late.rs"));
  graph->put_file(std::move(late));
  EXPECT_TRUE(gate.names().contains("tokenizer"));
  EXPECT_FALSE(gate.names().contains("latecomer"));
  EXPECT_EQ(extract_name_candidates(gate, "the tokenizer and the latecomer"),
            std::vector<std::string>{"tokenizer"});
}

// Prepared on a thread of its own, the gate answers the first request as
// one prepared at once does, whether that request comes before the names
// are built (it waits) or after; and a gate that goes while preparing
// waits for it rather than leaving it to read what has gone.
TEST(RovavGate, PreparedInTheBackgroundAnswersAsPreparedAtOnce) {
  const std::vector<std::string> names{"tokenizer", "RepoGraph", "LineCursor"};
  const std::string request = "Where is RepoGraph used by the tokenizer in general?";
  const RelevanceGate at_once(graph_with_names(names), 0.5);
  at_once.prepare();
  const GateVerdict expected = specificity_score(at_once, request);
  for (int round = 0; round < 20; ++round) {
    RelevanceGate gate(graph_with_names(names), 0.5);
    gate.prepare_in_background();
    gate.prepare_in_background();  // once is enough
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const GateVerdict v = specificity_score(gate, request);
    EXPECT_EQ(v.reasons, expected.reasons) << "round " << round;
    EXPECT_EQ(v.score, expected.score) << "round " << round;
    EXPECT_EQ(extract_name_candidates(gate, "the LineCursor"),
              std::vector<std::string>{"LineCursor"});
  }
  for (int round = 0; round < 20; ++round) {
    RelevanceGate gone(graph_with_names(names), 0.5);
    gone.prepare_in_background();
  }
}

TEST(RovavGate, ThresholdAndOddInput) {
  const RelevanceGate strict(graph_with_names({}), 0.9);
  EXPECT_FALSE(specificity_score(strict, "rename the helper").needs_context);
  EXPECT_TRUE(specificity_score(strict, "where is the helper").needs_context);
  // Invalid UTF-8 is scored, not refused.
  const GateVerdict v = specificity_score(strict, "where is \xFF\xFE the helper");
  EXPECT_EQ(v.reasons, Reasons{"asks about this codebase"});
}

}  // namespace
}  // namespace vireton::repo
