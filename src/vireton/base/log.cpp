/*
 * Decides which log records show, formats them and writes them out. Settings are read from the
 * environment and paired with a sink in a Logger, which install makes the process-wide one. Each
 * record fetches that logger, asks its filter whether the level and target are enabled, builds one
 * escaped line and passes it to the sink. The only state shared between threads here is the
 * pointer to the logger, guarded by a mutex.
 */
#include "vireton/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "vireton/base/ascii.h"
#include "vireton/base/utf8.h"

namespace vireton::log {
namespace {

std::string_view trim_blanks(std::string_view s) {
  return ascii::trim(s, ascii::kSpaceTabLineEnds);
}

// The level of a directive: 0 for off, else the Level's value.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", 0},
      {"error", static_cast<int>(Level::error)},
      {"warn", static_cast<int>(Level::warn)},
      {"info", static_cast<int>(Level::info)},
      {"debug", static_cast<int>(Level::debug)},
      {"trace", static_cast<int>(Level::trace)},
  };
  for (const auto& [name, value] : kLevels) {
    if (ascii::iequals(text, name)) return value;
  }
  // The numeric spellings: 0 (off) to 5 (trace).
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  // Not an error yet: for a bare word the caller goes on to try the text as a target.
  return std::nullopt;
}

// Blanks and "=" are not accepted, so a misspelt directive such as "a b" fails instead of becoming
// a target that matches nothing.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` is `prefix` itself or one of its `::` descendants.
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;  // a directive without a target
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) {
    return false;
  }
  // The two characters after the prefix decide: "vireton" covers "vireton::net" but not
  // "viretonx".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    case Level::trace:
      return "\x1b[35m";
  }
  return "";
}

// Appends `message` with line breaks and other control characters (C0, DEL
// and C1) escaped, so that a path or a peer's text cannot split the record
// or send escape sequences to the terminal.
void append_escaped(std::string& out, std::string_view message) {
  // Decoding comes first because the two-byte test below relies on valid text.
  const std::string text = utf8::decode_lossy(message);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F (the text is valid, so the next byte is 80..9F here).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::mutex g_mu;
std::shared_ptr<const Logger> g_logger;

// Hands out a shared copy, so the lock is held only for the copying and not during formatting or
// writing. A logger replaced meanwhile lives on until the callers still using it are done.
std::shared_ptr<const Logger> current() {
  std::lock_guard lock(g_mu);
  return g_logger;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const std::size_t comma = directives.find(',');
    // Without a comma the count is npos, which takes all the remaining text as the last directive.
    const std::string_view part = trim_blanks(directives.substr(0, comma));
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first and as a target second: "info" applies to any
        // target, while "6", being no level, counts as a target.
        if (auto level = parse_level(part)) {
          filter.directives_.push_back({std::string(), *level});
        } else if (valid_target(part)) {
          filter.directives_.push_back({std::string(part), static_cast<int>(Level::trace)});
        } else {
          return std::nullopt;
        }
      } else {
        // Only the outer blanks were trimmed, so "a = info" leaves a blank in the target and fails
        // the whole parse.
        const std::string_view target = part.substr(0, eq);
        const auto level = parse_level(part.substr(eq + 1));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A longer matching target is more specific; on a tie the later wins.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  // No matching directive means disabled. Levels grow with verbosity: a maximum of 3 (info) lets
  // warn (2) through but not debug (4), and 0 lets nothing through because the lowest level is 1.
  return best && static_cast<int>(level) <= best->max;
}

Sink fd_sink(int fd) {
  // The descriptor is captured by number and not closed here, so it must stay open as long as the
  // sink is used.
  return [fd](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again; other errors drop the rest of the line.
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Settings settings_from_env(bool verbose, const EnvLookup& env) {
  Settings s;
  const auto no_color = env("NO_COLOR");
  // A value that is not valid text counts as unset.
  s.colour = !(no_color && !no_color->empty() && utf8::is_valid(*no_color));

  std::optional<Filter> filter;
  if (const auto directives = env("VIRETON_LOG"); directives && utf8::is_valid(*directives)) {
    filter = Filter::parse(*directives);
  }
  if (!filter) filter = Filter::parse(verbose ? "vireton=debug" : "vireton=info");
  // The filter is set by now even if the variable was absent or did not parse, since both fallback
  // texts are valid directives.
  s.filter = std::move(*filter);
  return s;
}

Logger::Logger(Settings settings, Sink sink)
    : settings_(std::move(settings)), sink_(std::move(sink)) {}

bool Logger::enabled(Level level, std::string_view target) const {
  return settings_.filter.enabled(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
  // The filter is asked here too, because the plain record function does not check it beforehand.
  // An empty sink drops the record, as calling it would throw.
  if (!sink_ || !enabled(level, target)) return;
  sink_(format(level, message));
}

std::string Logger::format(Level level, std::string_view message) const {
  const std::string_view name = level_name(level);
  // Pads to five characters, so "WARN" gets one blank and "ERROR" none. A name longer than five
  // would wrap the unsigned subtraction. The padding is counted from the name alone, so the colour
  // codes do not disturb the alignment.
  std::string line(5 - name.size(), ' ');
  if (settings_.colour) {
    line += colour_code(level);
    line += name;
    line += "\x1b[0m";
  } else {
    line += name;
  }
  line += ' ';
  append_escaped(line, message);
  line += '\n';
  return line;
}

void install(bool verbose, const EnvLookup& env) {
  install(std::make_shared<const Logger>(settings_from_env(verbose, env),
                                         fd_sink(STDERR_FILENO)));
}

void install(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(g_mu);
  g_logger = std::move(logger);
}

bool enabled(Level level, std::string_view target) {
  // The local copy keeps the logger alive through the call, even if another thread installs a new
  // one.
  const auto logger = current();
  return logger && logger->enabled(level, target);
}

void record(Level level, std::string_view target, std::string_view message) {
  if (const auto logger = current()) logger->log(level, target, message);
}

}  // namespace vireton::log
