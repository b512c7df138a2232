/*
 * Turns an evaluation's progress record into JSON text and back, and guards what it reads. Writing
 * renders the whole record and replaces the file; reading parses it, checks that it belongs to the
 * caller's suite and arm, then checks that the two case sets agree. The caller gets either a
 * record that passed these checks or an exception.
 */
#include "vireton/eval/checkpoint.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vireton/app/session.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::eval {

// The file's binding: only this file reads and writes the record.
inline const auto& json_binding(std::type_identity<EvalCheckpoint>) {
  using R = EvalCheckpoint;
  // Static, so the returned reference outlives the call. The quoted names are the keys in the
  // file: changing one changes the format of existing checkpoints.
  static constexpr auto kBinding = json::record(
      json::RecordForm{.expectation = "struct EvalCheckpoint"}, json::member("schema", &R::schema),
      json::member("suite_digest", &R::suite_digest),
      json::member("experiment_arm", &R::experiment_arm), json::member("completed", &R::completed),
      json::member("passed", &R::passed), json::member("requests_spent", &R::requests_spent),
      json::member("tokens_spent", &R::tokens_spent));
  return kBinding;
}

namespace {

// Far beyond any suite's ids; only guards memory against a stray file.
constexpr std::size_t kMaxCheckpointBytes = std::size_t{256} << 20;

}  // namespace

EvalCheckpoint EvalCheckpoint::fresh(std::string suite_digest, std::string experiment_arm) {
  EvalCheckpoint c;
  c.suite_digest = std::move(suite_digest);
  c.experiment_arm = std::move(experiment_arm);
  return c;
}

std::string render_eval_checkpoint(const EvalCheckpoint& checkpoint) {
  std::string out;
  json::Writer writer(out, json::Style::pretty);
  json::write(writer, checkpoint);
  out += '\n';
  return out;
}

EvalCheckpoint read_eval_checkpoint(const std::filesystem::path& path,
                                    std::string_view suite_digest,
                                    std::string_view experiment_arm) {
  const std::string bytes =
      with_context(fmt::format("reading eval checkpoint {}", app::display_path(path)),
                   [&] { return fs::read_whole_file(path, kMaxCheckpointBytes); });
  EvalCheckpoint c = json::read_text(bytes, json::read<EvalCheckpoint>);
  // One differing field is enough to refuse the record, since its results would count towards
  // another run.
  if (c.schema != kCheckpointSchema || c.suite_digest != suite_digest ||
      c.experiment_arm != experiment_arm) {
    throw Error("checkpoint does not match this suite digest and experiment arm");
  }
  std::vector<std::string> stray;
  // Needs both ranges sorted, which std::set provides. With passed {a, b} and completed {a},
  // `stray` becomes {b} and the record is refused.
  std::set_difference(c.passed.begin(), c.passed.end(), c.completed.begin(), c.completed.end(),
                      std::back_inserter(stray));
  if (!stray.empty()) {
    throw Error::format("checkpoint lists passed cases it has not completed: {}",
                        fmt::join(stray, ", "));
  }
  return c;
}

void write_eval_checkpoint(const EvalCheckpoint& checkpoint, const std::filesystem::path& path) {
  // A bare file name has no parent path, so there is no folder to make.
  if (path.has_parent_path()) fs::create_durable_directories(path.parent_path(), 0777);
  fs::atomic_write(path, render_eval_checkpoint(checkpoint));
}

}  // namespace vireton::eval
