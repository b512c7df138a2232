#pragma once
// The tool interface: what the model can call, the context a call runs in
// and what it returns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/engine/fwd.h"
#include "vireton/repo/host.h"

namespace vireton {
class Error;
}  // namespace vireton

namespace vireton::tools {

class ClientIo;
class EditHistory;
class StagingOverlay;
class RunSurvivors;
struct Confinement;

// The result of a call that completed.
struct ToolOutput {
  // Text returned to the model.
  std::string content;
  // Absolute paths the call wrote or staged.
  std::vector<std::filesystem::path> changed;
  // `content` reports a failure the model is expected to correct.
  bool is_error = false;

  static ToolOutput ok(std::string content) { return {std::move(content), {}, false}; }
  static ToolOutput error(std::string content) { return {std::move(content), {}, true}; }
  bool operator==(const ToolOutput&) const = default;
};

// The environment of the tool calls of one run. Copies share the overlay,
// the history, the survivors and the client; the root, the client slot and
// the preview flag are the copy's own.
struct ToolContext {
  // A fresh overlay and history for `root`, no client, not a preview. The
  // root is made canonical when it exists (the jail compares real paths
  // against it).
  explicit ToolContext(std::filesystem::path root);

  // Attaches an editor client, releasing any attached before (null
  // detaches).
  void set_client(std::shared_ptr<ClientIo> editor) { client = std::move(editor); }

  std::filesystem::path root;
  std::shared_ptr<StagingOverlay> staging;
  std::shared_ptr<EditHistory> history;
  std::shared_ptr<ClientIo> client;
  // A dry run: writes are staged instead of written.
  bool preview = false;
  // The environment the workspace walks read and the interpreter discovery
  // of the run tool; none by default.
  repo::Host host;
  // Where the run tool's commands may write (an evaluation case); none:
  // anywhere the user may.
  std::shared_ptr<const Confinement> confinement;
  // The processes the run tool's commands and the verifier's runs left
  // that could not be ended: while there is one, nothing counts as
  // verified. Shared by copies (a delegated child's runs count too).
  std::shared_ptr<RunSurvivors> survivors;
  // What the file-writing tools refuse to write, as the names of
  // default_protected_folders (guards.h) are given: those, and what a
  // session adds (the MCP declarations file named on the command line).
  std::vector<std::string> protected_names;
};

// A tool the model can call. Tools are shared, immutable objects that
// several threads may call at once; whatever they change lives behind the
// context's own locks.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // {"type": "object", "properties": {...}, "required": [...]}.
  virtual nlohmann::json input_schema() const = 0;
  // A call may change the workspace or run something.
  virtual bool is_mutating() const = 0;
  // Throws vireton::Error for a malformed call, a path outside the
  // workspace or a failed write; expected failures the model can correct
  // come back as an output with is_error set.
  virtual ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const = 0;

  // The tool as offered to an engine.
  engine::ToolDefinition definition() const;
};

// Text returned to the model is capped at this many bytes.
inline constexpr std::size_t kOutputCap = 30000;

// `text` when it fits the cap; otherwise its longest prefix of at most
// kOutputCap bytes that ends on a character boundary, followed by
// "\n\n[truncated at 30000 bytes — {hint}]".
std::string cap_output(std::string text, std::string_view hint);

// The one way a tool's arguments (or another JSON object handed in from
// outside) are read: the member `name`, or nothing when the value is not
// an object or has no such member.
const nlohmann::json* find_argument(const nlohmann::json& arguments, std::string_view name);
// The same, with a JSON null standing for what is not there.
const nlohmann::json& argument(const nlohmann::json& arguments, std::string_view name);
// The member `name` when it is a string.
const std::string* string_argument(const nlohmann::json& arguments, std::string_view name);

// The member `name` of the arguments when it is a string; otherwise throws
// "missing required string field `{name}`".
const std::string& required_string(const nlohmann::json& arguments, std::string_view name);

// The member `name` when it is a JSON integer not below zero (written
// without fraction or exponent); nothing for any other value or none.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& arguments,
                                                  std::string_view name);

// The innermost message of an I/O failure ("No such file or directory"),
// which tools word into their own texts.
std::string io_message(const Error& error);

}  // namespace vireton::tools
