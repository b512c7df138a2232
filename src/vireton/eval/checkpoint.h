#pragma once
// The progress of an evaluation run, kept in one file so an interrupted run
// resumes: the cases graded and passed and the engine budget spent, bound to
// one suite digest and one experiment arm.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vireton::eval {

inline constexpr std::string_view kCheckpointSchema = "vireton-eval-checkpoint/v1";

struct EvalCheckpoint {
  std::string schema{kCheckpointSchema};
  std::string suite_digest;
  std::string experiment_arm;
  std::set<std::string> completed;
  // Always a subset of `completed`.
  std::set<std::string> passed;
  std::uint64_t requests_spent = 0;
  std::uint64_t tokens_spent = 0;

  // A fresh record: nothing completed, nothing spent.
  static EvalCheckpoint fresh(std::string suite_digest, std::string experiment_arm);

  bool operator==(const EvalCheckpoint&) const = default;
};

// The file's text: the indented layout and one line feed.
std::string render_eval_checkpoint(const EvalCheckpoint& checkpoint);

// Reads the checkpoint at `path` and accepts it only for this schema, suite
// digest and arm. Errors: "reading eval checkpoint {}" around a read
// failure; the JSON reader's own (with line and column); "checkpoint does
// not match this suite digest and experiment arm"; "checkpoint lists passed
// cases it has not completed: {}".
EvalCheckpoint read_eval_checkpoint(const std::filesystem::path& path,
                                    std::string_view suite_digest,
                                    std::string_view experiment_arm);

// Writes the record durably: missing folders are made, then a unique
// temporary file beside `path` is written, flushed and renamed over it, and
// the folder flushed, so the path always holds the old or the new record.
void write_eval_checkpoint(const EvalCheckpoint& checkpoint, const std::filesystem::path& path);

}  // namespace vireton::eval
