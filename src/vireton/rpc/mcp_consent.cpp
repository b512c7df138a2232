#include "vireton/rpc/mcp_consent.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/rpc/mcp_config.h"

namespace vireton::rpc {

namespace stdfs = std::filesystem;

namespace {

stdfs::path absolute_form(const stdfs::path& file) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(file, ec);
  if (ec) out = stdfs::absolute(file, ec).lexically_normal();
  return out;
}

// One record per path and content: a changed file, or the same text at
// another path, is asked about anew.
stdfs::path record_of(const stdfs::path& store, const stdfs::path& file, std::string_view text) {
  const std::string key = fmt::format("{}\n{}", file.string(), sha256_hex(text));
  return store / sha256_hex(key);
}

bool recorded(const stdfs::path& record) {
  std::error_code ec;
  return stdfs::is_regular_file(record, ec);
}

void remember(const stdfs::path& record, const stdfs::path& file, std::string_view text) {
  fs::create_durable_directories(record.parent_path(), 0777);
  const nlohmann::json body = {{"path", file.string()}, {"sha256", sha256_hex(text)}};
  fs::atomic_write(record, body.dump() + "\n");
}

std::string question_of(const stdfs::path& file, const std::vector<nlohmann::json>& entries) {
  std::string text = fmt::format("This workspace declares MCP servers in {}:\n",
                                 utf8::escape_controls(file.string()));
  for (const nlohmann::json& entry : entries) {
    const std::optional<McpServerConfig> server = parse_mcp_server_entry(entry);
    if (!server) continue;
    std::string line = server->command;
    for (const std::string& arg : server->args) line += " " + arg;
    text += fmt::format("  {}: {}\n", utf8::escape_controls(server->name),
                        utf8::escape_controls(line));
  }
  text += "Each runs as a program with your rights. Start them? The answer is kept for this "
          "exact content of the file. [y/N] ";
  return text;
}

}  // namespace

std::optional<stdfs::path> mcp_consent_store(const EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME"); config && config->starts_with('/')) {
    return stdfs::path(*config) / "vireton" / "mcp-agreed";
  }
  if (auto home = env("HOME"); home && home->starts_with('/')) {
    return stdfs::path(*home) / ".config" / "vireton" / "mcp-agreed";
  }
  return std::nullopt;
}

bool mcp_declarations_agreed(const stdfs::path& file, std::string_view text,
                             const std::vector<nlohmann::json>& entries,
                             const McpConsent& consent) {
  const stdfs::path where = absolute_form(file);
  const std::optional<stdfs::path> record =
      consent.store ? std::optional(record_of(*consent.store, where, text)) : std::nullopt;
  if (record && recorded(*record)) return true;
  const std::string shown = utf8::escape_controls(where.string());
  if (!consent.ask) {
    consent.notice(fmt::format(
        "MCP servers declared in {} were not started: they need your agreement, which can only "
        "be asked on a terminal. Run `vireton task` or `vireton repl` in this workspace on a "
        "terminal to review and agree, or name the file with --mcp-config {} to use it.",
        shown, shown));
    return false;
  }
  if (!consent.ask(question_of(where, entries))) {
    consent.notice(fmt::format("MCP servers declared in {} were not started: not agreed.", shown));
    return false;
  }
  if (record) {
    try {
      remember(*record, where, text);
    } catch (const Error& e) {
      consent.notice(fmt::format("the agreement to {} could not be kept: {}", shown,
                                 e.alternate()));
    }
  }
  return true;
}

std::function<bool(std::string_view question)> terminal_question() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return {};
  return [](std::string_view question) {
    for (std::size_t at = 0; at < question.size();) {
      const ssize_t n = ::write(STDERR_FILENO, question.data() + at, question.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    // Byte by byte, so nothing typed after the answer is taken from the
    // reader that comes next.
    std::string answer;
    for (char c = 0;;) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      answer += c;
    }
    const std::string word = ascii::lower(ascii::trim(answer, ascii::kSpaceTabLineEnds));
    return word == "y" || word == "yes";
  };
}

}  // namespace vireton::rpc
