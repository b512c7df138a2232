#include "vireton/rpc/mcp_config.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/thread.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::rpc {

using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kShownEntryBytes = 120;

bool non_empty_string(const json& object, std::string_view member) {
  auto it = object.find(member);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The server list as the data model reads it.
std::vector<json> entries_of(const json& root) {
  const json* list = &root;
  if (root.is_object()) {
    if (auto servers = root.find("mcpServers"); servers != root.end()) list = &*servers;
  }
  std::vector<json> entries;
  if (list->is_array()) {
    entries.assign(list->begin(), list->end());
  } else if (list->is_object()) {
    // nlohmann keeps object members sorted by bytes: the start order.
    for (const auto& [key, value] : list->items()) {
      json entry = value;
      if (entry.is_object() && !entry.contains("name")) entry["name"] = key;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

bool path_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec)) && !ec;
}

// "starting {command}" over the causes of the process core's start error,
// which it heads with a text of its own.
Error start_error(const Error& error, const std::string& command) {
  const std::vector<std::string>& chain = error.chain();
  if (chain.size() < 2 || !chain.front().starts_with("spawning")) {
    return error.context(fmt::format("starting {}", command));
  }
  Error reason(chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 1;) reason = std::move(reason).context(chain[i]);
  return std::move(reason).context(fmt::format("starting {}", command));
}

}  // namespace

namespace {

std::string read_mcp_config_text(const stdfs::path& path) {
  std::string text = fs::read_whole_file(path, kMcpConfigMaxBytes);
  if (!utf8::is_valid(text)) {
    throw Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path.string()));
  }
  return text;
}

std::vector<json> mcp_config_entries(std::string_view text, const stdfs::path& path) {
  json root;
  try {
    root = vireton::json::to_generic(vireton::json::parse(text));
  } catch (const Error& e) {
    throw Error(e.message()).context(fmt::format("parsing {}", path.string()));
  }
  return entries_of(root);
}

}  // namespace

std::vector<json> load_mcp_config(const stdfs::path& path) {
  return mcp_config_entries(read_mcp_config_text(path), path);
}

std::optional<McpServerConfig> parse_mcp_server_entry(const json& entry) {
  if (!entry.is_object() || !non_empty_string(entry, "name") ||
      !non_empty_string(entry, "command")) {
    return std::nullopt;
  }
  McpServerConfig config;
  config.name = entry["name"].get<std::string>();
  config.command = entry["command"].get<std::string>();
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    for (const json& arg : *args) config.args.push_back(json_value_text(arg));
  }
  if (auto env = entry.find("env"); env != entry.end()) {
    if (env->is_object()) {
      for (const auto& [name, value] : env->items()) config.env[name] = json_value_text(value);
    } else if (env->is_array()) {
      for (const json& element : *env) {
        if (!element.is_object() || !non_empty_string(element, "name")) continue;
        auto value = element.find("value");
        config.env[element["name"].get<std::string>()] =
            value == element.end() ? std::string() : json_value_text(*value);
      }
    }
  }
  return config;
}

process::Environment mcp_child_environment(const McpServerConfig& declaration,
                                           const process::Environment& source) {
  std::map<std::string, std::string> merged;
  for (auto& [name, value] : tools::child_environment_from(tools::SandboxPolicy{}, source)) {
    merged.emplace(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : declaration.env) merged[name] = value;
  return process::Environment(merged.begin(), merged.end());
}

void mcp_stderr_relay_thread(const std::string& server_name, UniqueFd stream,
                             const Diagnostics& sink) {
  FdLineReader reader(std::move(stream));
  std::string line;
  for (;;) {
    line.clear();
    LineReader::Status status;
    try {
      status = reader.read_line(line, nullptr);
    } catch (...) {
      return;
    }
    if (status == LineReader::Status::end) return;
    if (status == LineReader::Status::too_long) continue;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 is shown with its bad bytes replaced rather
    // than ending the relay: a closed pipe would kill a server that writes
    // on.
    const std::string text = utf8::decode_lossy(line);
    const std::string_view shown = utf8::trim_white_space_end(text);
    try {
      sink(fmt::format("[mcp:{}] {}", server_name, shown));
    } catch (...) {
      // Nowhere to show it; keep draining.
    }
  }
}

std::shared_ptr<McpServer> mcp_launch(const McpServerConfig& declaration,
                                      const McpLaunch& launch) {
  process::Command command;
  command.program = declaration.command;
  command.args = declaration.args;
  command.cwd = launch.working_folder;
  command.env = mcp_child_environment(declaration, launch.env_source);
  process::Child child = [&] {
    try {
      return process::Child::spawn(command);
    } catch (const Error& e) {
      throw start_error(e, declaration.command);
    }
  }();
  UniqueFd out = child.take_stdout();
  if (!out) throw Error("no stdout");
  UniqueFd in = child.take_stdin();
  if (!in) throw Error("no stdin");
  if (UniqueFd err = child.take_stderr()) {
    try {
      std::thread relay([name = declaration.name, fd = std::move(err), sink = launch.stderr_sink]() mutable {
        mcp_stderr_relay_thread(name, std::move(fd), sink);
      });
      set_thread_name(relay.native_handle(), fmt::format("mcp-stderr-{}", declaration.name));
      relay.detach();
    } catch (const std::system_error&) {
      // Start-up goes on without the relay; the stream closes with it.
    }
  }
  std::shared_ptr<McpServer> server;
  try {
    server = mcp_connect(declaration, std::make_unique<FdLineReader>(std::move(out)),
                         std::make_unique<FdSink>(std::move(in)), launch.timeouts,
                         launch.diagnostics);
  } catch (...) {
    try {
      child.kill_group();
      (void)child.wait();
    } catch (...) {
      // The Child's own clean-up kills and reaps it regardless.
    }
    throw;
  }
  server->set_child(std::move(child));
  return server;
}

McpStarted start_mcp_servers(const std::vector<json>& entries, const McpLaunch& launch) {
  // Each entry's outcome, filled by its own thread: every handshake waits
  // at the same time, so servers that never answer cost one time-out
  // together. Reading them back in list order keeps the report's order.
  struct Slot {
    std::optional<McpServerConfig> declaration;
    std::shared_ptr<McpServer> server;
    std::string failure;
  };
  std::vector<Slot> slots(entries.size());
  auto launch_into = [&launch](Slot& slot) {
    try {
      slot.server = mcp_launch(*slot.declaration, launch);
    } catch (const Error& e) {
      slot.failure = e.message();
    } catch (const std::exception& e) {
      slot.failure = e.what();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    slots[i].declaration = parse_mcp_server_entry(entries[i]);
    if (!slots[i].declaration) continue;
    try {
      threads.emplace_back(launch_into, std::ref(slots[i]));
    } catch (const std::system_error&) {
      launch_into(slots[i]);  // no thread to spare: this one waits here
    }
  }
  for (std::thread& thread : threads) thread.join();

  McpStarted started;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Slot& slot = slots[i];
    if (!slot.declaration) {
      const std::string text = vireton::json::compact_text(entries[i]);
      started.lines.push_back(fmt::format("unusable mcpServers entry: {}",
                                          utf8::cut(text, kShownEntryBytes)));
    } else if (slot.server) {
      started.servers.push_back(std::move(slot.server));
    } else {
      started.lines.push_back(fmt::format("{}: {}", slot.declaration->name, slot.failure));
    }
  }
  return started;
}

namespace {

// The declarations a workspace holds, read from below its real path.
struct WorkspaceDeclarations {
  stdfs::path workspace;  // the workspace's real path
  stdfs::path file;       // the declarations file below it
  std::string text;
  std::vector<json> entries;
};

constexpr const char* kDeclarationFolders[] = {".vireton", ".sarnovel"};
constexpr const char* kDeclarationsName = "mcp.json";

bool is_link(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_symlink(stdfs::symlink_status(path, ec));
}

// Reads `folder`/mcp.json below the open root without following a link on
// the way, so what was checked is what is read.
std::string read_without_links(int root_fd, const char* folder, const stdfs::path& file) {
  const std::string what = fmt::format("reading {}", file.string());
  UniqueFd dir(::openat(root_fd, folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw os_error(errno, what);
  UniqueFd probe(::openat(dir.get(), kDeclarationsName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!probe) throw os_error(errno, what);
  UniqueFd fd = fs::reopen_checked(probe.get(), O_RDONLY | O_NONBLOCK, what);
  std::string text = fs::read_whole_descriptor(fd.get(), kMcpConfigMaxBytes, what);
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8").context(what);
  return text;
}

// The first of "<root>/.vireton/mcp.json" and "<root>/.sarnovel/mcp.json"
// that exists, read; nothing when neither does. A declarations file, or its
// folder, that is a link is not followed: a workspace could otherwise pass
// off declarations agreed to elsewhere as its own, with its own programs
// behind their relative paths. The notice says so and nothing is read.
std::optional<WorkspaceDeclarations> find_workspace_declarations(const stdfs::path& root,
                                                                 const McpConsent& consent) {
  for (const char* folder : kDeclarationFolders) {
    const stdfs::path candidate = root / folder / kDeclarationsName;
    if (!path_exists(candidate)) continue;
    for (const stdfs::path& step : {root / folder, candidate}) {
      if (!is_link(step)) continue;
      std::error_code ec;
      const stdfs::path target = stdfs::read_symlink(step, ec);
      const stdfs::path resolved = stdfs::weakly_canonical(candidate, ec);
      consent.notice(fmt::format(
          "MCP servers declared in {} were not started: {} is a link to {}, and a workspace's "
          "servers start only from a declarations file of its own. To use that file, name it "
          "with --mcp-config {}.",
          utf8::escape_controls(candidate.string()), utf8::escape_controls(step.string()),
          utf8::escape_controls(target.string()), utf8::escape_controls(resolved.string())));
      return std::nullopt;
    }
    WorkspaceDeclarations found;
    const std::string what = fmt::format("reading {}", candidate.string());
    UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) throw os_error(errno, what);
    std::error_code ec;
    found.workspace = stdfs::read_symlink(fmt::format("/proc/self/fd/{}", root_fd.get()), ec);
    if (ec) throw Error(ec.message()).context(what);
    found.file = found.workspace / folder / kDeclarationsName;
    found.text = read_without_links(root_fd.get(), folder, candidate);
    found.entries = mcp_config_entries(found.text, candidate);
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> attach_mcp_servers(tools::ToolRegistry& registry, const stdfs::path& root,
                                            const std::optional<stdfs::path>& config_path,
                                            const McpLaunch& given) {
  std::vector<json> entries;
  McpLaunch workspace_launch;
  const McpLaunch* launch = &given;
  if (config_path) {
    // A file named on the command line is the user's own choice.
    const stdfs::path& path = *config_path;
    if (!path_exists(path)) return {fmt::format("no such file: {}", path.string())};
    try {
      entries = mcp_config_entries(read_mcp_config_text(path), path);
    } catch (...) {
      return {current_error().alternate()};
    }
  } else {
    // One that came with the workspace starts nothing until the user
    // agreed to it, for this workspace.
    std::optional<WorkspaceDeclarations> found;
    try {
      found = find_workspace_declarations(root, given.consent);
      if (!found) return {};
      if (!mcp_declarations_agreed(found->workspace, found->file, found->text, found->entries,
                                   given.consent)) {
        return {};
      }
    } catch (...) {
      return {current_error().alternate()};
    }
    entries = std::move(found->entries);
    workspace_launch = given;
    workspace_launch.working_folder = found->workspace;
    launch = &workspace_launch;
  }

  McpStarted started = start_mcp_servers(entries, *launch);
  std::vector<std::string> lines = std::move(started.lines);
  for (const std::shared_ptr<McpServer>& server : started.servers) {
    std::vector<std::string> taken;
    for (const auto& tool : registry.tools()) taken.push_back(tool->name());
    std::vector<std::shared_ptr<const tools::Tool>> accepted;
    for (auto& adapter : mcp_server_tools(server)) {
      const std::string name = adapter->name();
      if (std::find(taken.begin(), taken.end(), name) != taken.end()) {
        lines.push_back(fmt::format("{} already exists; skipped", name));
      } else {
        accepted.push_back(std::move(adapter));
      }
    }
    lines.push_back(fmt::format("{} \u2014 {} tool(s)", server->declaration().name, accepted.size()));
    for (auto& adapter : accepted) registry.add_tool(std::move(adapter));
  }
  // A server none of whose tools was taken is shut down as its last
  // holder goes here.
  return lines;
}

tools::McpAttach mcp_attach_for(const EnvLookup& env, bool may_ask) {
  // The names the process has, each valued through the lookup start-up
  // handed us, so an injected lookup decides what a child can see.
  process::Environment source;
  for (const auto& [name, value] : process::current_environment()) {
    (void)value;
    if (auto looked_up = env(name)) source.emplace_back(name, std::move(*looked_up));
  }
  McpLaunch launch;
  launch.env_source = std::move(source);
  launch.consent.store = mcp_consent_store(env);
  if (may_ask) launch.consent.ask = terminal_question();
  return [launch = std::move(launch)](tools::ToolRegistry& registry, const stdfs::path& root,
                                      const std::optional<stdfs::path>& config_path) {
    return attach_mcp_servers(registry, root, config_path, launch);
  };
}

}  // namespace vireton::rpc
