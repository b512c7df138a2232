#include "vireton/rpc/mcp_consent.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/unicode.h"
#include "vireton/rpc/mcp_config.h"
#include "vireton/tools/jail.h"

namespace vireton::rpc {

namespace stdfs = std::filesystem;

namespace {

// The bidirectional formatting characters, which reorder how a terminal
// shows the rest of a line.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// `text` fit to be judged on a terminal: control characters, bytes that are
// not UTF-8, bidirectional controls and characters drawn as nothing written
// as escapes, so that what the user reads is what runs.
std::string shown(std::string_view text) {
  const std::string escaped = utf8::escape_controls(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t pos = 0; pos < escaped.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::decode_char(escaped, pos);
    if (c && (is_bidi_control(*c) || repo::is_default_ignorable(*c))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
    } else {
      out.append(escaped, start, pos - start);
    }
  }
  return out;
}

// One word of a command line as a shell would need it, so that where an
// argument ends is plain to see.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return ascii::is_alnum(c) || std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// One record per workspace and content: a changed file, or the same text
// in another workspace, is asked about anew. Records made before the
// workspace was part of the key no longer match, so what was agreed to
// then is asked again, now with everything that runs shown.
stdfs::path record_of(const stdfs::path& store, const stdfs::path& workspace,
                      const stdfs::path& file, std::string_view text) {
  const std::string key =
      fmt::format("workspace {}\n{}\n{}", workspace.string(), file.string(), sha256_hex(text));
  return store / sha256_hex(key);
}

// A store inside the workspace could hold records the workspace wrote
// itself (its code, or the agent's tools), so it is neither read nor
// written. Where the store's real place cannot be told, it is not trusted.
bool lies_in_workspace(const stdfs::path& store, const stdfs::path& workspace) {
  std::error_code ec;
  const stdfs::path real = stdfs::weakly_canonical(store, ec);
  return ec || tools::lies_under(real, workspace);
}

bool recorded(const stdfs::path& record) {
  std::error_code ec;
  return stdfs::is_regular_file(record, ec);
}

void remember(const stdfs::path& record, const stdfs::path& workspace, const stdfs::path& file,
              std::string_view text) {
  fs::create_durable_directories(record.parent_path(), 0777);
  const nlohmann::json body = {
      {"path", file.string()}, {"sha256", sha256_hex(text)}, {"workspace", workspace.string()}};
  fs::atomic_write(record, body.dump() + "\n");
}

std::string question_of(const stdfs::path& workspace, const stdfs::path& file,
                        const std::vector<nlohmann::json>& entries) {
  std::string text = fmt::format(
      "This workspace declares MCP servers in {}.\nEach starts in {} as a program with your "
      "rights:\n",
      shown(file.string()), shown(workspace.string()));
  for (const nlohmann::json& entry : entries) {
    const std::optional<McpServerConfig> server = parse_mcp_server_entry(entry);
    if (!server) continue;
    std::string line = shell_word(server->command);
    for (const std::string& arg : server->args) line += " " + shell_word(arg);
    text += fmt::format("  {}: {}\n", shown(server->name), shown(line));
    for (const auto& [name, value] : server->env) {
      text += fmt::format("      with {}={}\n", shown(name), shown(shell_word(value)));
    }
  }
  text += "Start them? The answer is kept for this workspace and this exact content of the "
          "file. [y/N] ";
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

bool mcp_declarations_agreed(const stdfs::path& workspace, const stdfs::path& file,
                             std::string_view text, const std::vector<nlohmann::json>& entries,
                             const McpConsent& consent) {
  const std::string where = shown(file.string());
  const bool untrusted_store = consent.store && lies_in_workspace(*consent.store, workspace);
  const std::optional<stdfs::path> record =
      consent.store && !untrusted_store
          ? std::optional(record_of(*consent.store, workspace, file, text))
          : std::nullopt;
  if (record && recorded(*record)) return true;
  if (!consent.ask) {
    consent.notice(fmt::format(
        "MCP servers declared in {} were not started: they need your agreement, which can only "
        "be asked on a terminal. Run `vireton task` or `vireton repl` in this workspace on a "
        "terminal to review and agree, or name the file with --mcp-config {} to use it.",
        where, where));
    return false;
  }
  if (!consent.ask(question_of(workspace, file, entries))) {
    consent.notice(fmt::format("MCP servers declared in {} were not started: not agreed.", where));
    return false;
  }
  if (untrusted_store) {
    consent.notice(fmt::format(
        "the agreement to {} is not kept: the agreements folder {} lies inside the workspace, "
        "which could write agreements of its own there",
        where, shown(consent.store->string())));
  } else if (record) {
    try {
      remember(*record, workspace, file, text);
    } catch (const Error& e) {
      consent.notice(fmt::format("the agreement to {} could not be kept: {}", where,
                                 e.alternate()));
    }
  }
  return true;
}

std::function<bool(std::string_view question)> terminal_question() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return {};
  return [](std::string_view question) {
    // Only what is typed once the question shows answers it: keys pressed
    // before (a "y" meant for something else) are dropped unread, and
    // before the question goes out, so that no answer to it ever is.
    // Input that cannot be cleared is no answer.
    if (::tcflush(STDIN_FILENO, TCIFLUSH) != 0) return false;
    for (std::size_t at = 0; at < question.size();) {
      const ssize_t n = ::write(STDERR_FILENO, question.data() + at, question.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    // Byte by byte, so nothing typed after the answer is taken from the
    // reader that comes next. A line longer than any answer is no answer:
    // reading stops at the cap and what the terminal still holds is
    // dropped, so a flood of input without a line end is never read whole.
    std::string answer;
    for (char c = 0;;) {
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      if (answer.size() == kMcpAnswerMaxBytes) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
        return false;
      }
      answer += c;
    }
    const std::string word = ascii::lower(ascii::trim(answer, ascii::kSpaceTabLineEnds));
    return word == "y" || word == "yes";
  };
}

}  // namespace vireton::rpc
