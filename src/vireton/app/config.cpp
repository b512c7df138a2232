/*
 * Turns the parsed command line and environment lookups into one Config, then renders that Config
 * as a stable single-line text. Environment values and built-in defaults go in first, and the
 * command line's settings are laid over them. The text form quotes and escapes its strings, and
 * the execution identity is built on top of it from a cleaned copy of the Config plus the run's
 * limits and switches. Nothing is kept between calls, but the identity also depends on the file
 * system, through the workspace path.
 */
#include "vireton/app/config.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "vireton/app/cli.h"
#include "vireton/base/utf8.h"
#include "vireton/net/url.h"

namespace vireton::app {

namespace {

// Characters written as \u{...} in the text form besides the four named
// escapes: controls, format characters and line/paragraph separators. The
// set is fixed so that the text never changes between runs.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x605) ||
         c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x8E2 || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF || c == 0x110BD ||
         c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// A quoted, escaped text. Bytes that are not UTF-8 (possible in a path)
// are written as \xNN.
std::string quoted_text(std::string_view s) {
  // Works on raw bytes, so a path need not be valid UTF-8. The loop has no increment of its own:
  // it relies on decode_char moving pos forward, on a failed decode too.
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::decode_char(s, pos);
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_unprintable(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          // Copies the character's original bytes from start up to pos, so nothing is re-encoded.
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

// Keeps an absent value apart from an empty one: a missing text gives None, an empty one gives
// Some(""). The form callback runs only when there is a value.
template <typename T, typename F>
std::string optional_text(const std::optional<T>& v, F&& form) {
  return v ? fmt::format("Some({})", form(*v)) : std::string("None");
}

std::string number(std::uint64_t v) { return fmt::format("{}", v); }

}  // namespace

// An unset variable or one that is not valid UTF-8 gives the default. Any other value is returned
// unchanged, without the trimming that ollama_base_url_from does.
std::string anthropic_base_url_from(const EnvLookup& env) {
  std::optional<std::string> value = env("ANTHROPIC_BASE_URL");
  if (value && utf8::is_valid(*value)) return *value;
  return std::string(engine::kDefaultAnthropicBaseUrl);
}

std::string ollama_base_url_from(const EnvLookup& env) {
  std::optional<std::string> value = env("OLLAMA_HOST");
  if (!value || !utf8::is_valid(*value)) return std::string(engine::kDefaultOllamaBaseUrl);
  std::string_view host = utf8::trim_white_space(*value);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  // Checked again after trimming, since a value such as "/" is set but has nothing left to name a
  // host.
  if (host.empty()) return std::string(engine::kDefaultOllamaBaseUrl);
  std::string url = host.find("://") != std::string_view::npos ? std::string(host)
                                                                 : fmt::format("http://{}", host);
  if (std::count(url.begin(), url.end(), ':') < 2) url = fmt::format("{}:11434", url);
  return url;
}

Config default_config(const EnvLookup& env) {
  Config config;
  config.anthropic_base_url = anthropic_base_url_from(env);
  config.ollama_base_url = ollama_base_url_from(env);
  return config;
}

Config build_config(const Cli& cli, const EnvLookup& env) {
  Config config = default_config(env);
  config.engine = cli.engine;
  config.model = cli.model;
  config.provider = cli.provider;
  config.openai_base_url = cli.base_url;
  config.workspace = cli.workspace;
  // For a command without loop arguments the pointer is null and these fields keep the values
  // default_config gave them.
  if (const LoopArgs* run = loop_args_of(cli.command)) {
    config.ollama_num_ctx = run->num_ctx;
    // Three states: --no-think style input stores false, and its absence stores nothing rather
    // than true, so no preference is recorded.
    config.ollama_think = run->no_think ? std::optional<bool>(false) : std::nullopt;
    config.max_tokens = run->max_tokens;
    config.context_window = run->context_window;
    config.compact_at = run->compact_at;
  }
  return config;
}

// Placeholders and arguments are matched by position alone, so a new field needs both in the same
// place. execution_policy_identity embeds this text, so changing a label or the order changes
// every identity.
std::string config_text(const Config& c) {
  auto text = [](const std::string& s) { return quoted_text(s); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return fmt::format(
      "Config {{ engine: {}, model: {}, anthropic_base_url: {}, ollama_base_url: {}, "
      "ollama_native_tools: {}, ollama_num_ctx: {}, ollama_think: {}, provider: {}, "
      "openai_base_url: {}, workspace: {}, max_steps: {}, target_steps: {}, max_tokens: {}, "
      "context_window: {}, compact_at: {} }}",
      engine::engine_kind_display_name(c.engine), optional_text(c.model, text),
      quoted_text(c.anthropic_base_url), quoted_text(c.ollama_base_url), flag(c.ollama_native_tools),
      optional_text(c.ollama_num_ctx, number), optional_text(c.ollama_think, flag),
      optional_text(c.provider, text), optional_text(c.openai_base_url, text),
      quoted_text(c.workspace.native()), c.max_steps, c.target_steps, c.max_tokens,
      optional_text(c.context_window, number), optional_text(c.compact_at, number));
}

std::string execution_policy_identity(const Config& config, const LoopArgs& run) {
  // Only what names the endpoint and shapes the run: credentials in a URL
  // never reach the identity, and every spelling of one workspace gives the
  // same text.
  Config shown = config;
  shown.anthropic_base_url = net::url_without_credentials(config.anthropic_base_url);
  shown.ollama_base_url = net::url_without_credentials(config.ollama_base_url);
  if (config.openai_base_url) {
    shown.openai_base_url = net::url_without_credentials(*config.openai_base_url);
  }
  std::error_code ec;
  // canonical resolves symbolic links but fails if the path does not exist. The fallback then
  // tidies the absolute path by text only, and ec is overwritten by that second call, so the last
  // line applies only when both have failed.
  shown.workspace = std::filesystem::canonical(config.workspace, ec);
  if (ec) shown.workspace = std::filesystem::absolute(config.workspace, ec).lexically_normal();
  if (ec) shown.workspace = config.workspace;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The run's step limits are written separately because build_config does not copy them into
  // Config. The no_ switches are inverted, so no_memory set to true reads memory=false.
  return fmt::format(
      "{};steps={};target={};requests={};tokens={};concurrency={};memory={};context={};"
      "compact={}",
      config_text(shown), run.max_steps, run.target_steps,
      optional_text(run.max_requests, number), optional_text(run.max_total_tokens, number),
      run.max_concurrency, flag(!run.no_memory), flag(!run.no_context),
      flag(!run.no_compaction));
}

}  // namespace vireton::app
