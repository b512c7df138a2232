#pragma once
// Deciding, per request, whether it is about this codebase (and so should
// get repository context) or a general question.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vireton/repo/rovav/excerpts.h"
#include "vireton/repo/rovav/graph.h"

namespace vireton::repo {

struct GateVerdict {
  std::vector<std::string> reasons;  // in the order the checks added them
  double score = 0.0;
  bool needs_context = false;
};

class RelevanceGate {
 public:
  RelevanceGate(std::shared_ptr<const RepoGraph> graph, double threshold);
  RelevanceGate(const RelevanceGate&) = delete;
  RelevanceGate& operator=(const RelevanceGate&) = delete;

  const std::shared_ptr<const RepoGraph>& graph() const { return graph_; }
  double threshold() const { return threshold_; }

  // The graph's name index, built on the first call and kept for the gate's
  // life (concurrent first callers wait for the one build).
  const NameIndex& names() const;
  // Builds now what the first request would otherwise wait for: the name
  // index and the process's patterns.
  void prepare() const;
  // The same on a thread of its own, so that requests that need neither
  // (a task's plan) go out meanwhile; the first request the gate scores
  // waits for it if it is not done yet. A failure there is met again, and
  // reported, by that request. Session building calls it.
  void prepare_in_background();

 private:
  std::shared_ptr<const RepoGraph> graph_;
  double threshold_;
  mutable std::once_flag names_once_;
  mutable NameIndex names_;
  // Last, so that it is joined before what it builds goes.
  std::jthread preparing_;
};

// Scores a request. `retrieved`, when given, are excerpts already gathered
// for it; their scores stand in for the file ranking when judging how
// concentrated retrieval is. Never fails.
GateVerdict specificity_score(const RelevanceGate& gate, std::string_view request,
                              const std::vector<ContextExcerpt>* retrieved = nullptr);

// A request as the executor handles it: the gate's verdict and, when it
// asks for context, relevant_context(*gate.graph(), request, budget, hops)
// (else no excerpts). The files are scored once for both.
struct RequestContext {
  GateVerdict verdict;
  std::vector<ContextExcerpt> excerpts;
};
RequestContext context_for_request(const RelevanceGate& gate, std::string_view request,
                                   std::uint64_t budget, std::uint64_t hops);

// The request's words (4 characters or more, first occurrence only) that
// name 1 to 3 files of the repository, as written.
std::vector<std::string> extract_name_candidates(const RelevanceGate& gate,
                                                 std::string_view request);

// The candidates that read as proper names: they start with an upper-case
// letter and the lowered request does not begin with them.
std::vector<std::string> select_proper_names(const std::vector<std::string>& candidates,
                                             std::string_view lowered_request);

}  // namespace vireton::repo
