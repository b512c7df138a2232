#pragma once
// The program's small logging facility.
//
// Records go to standard error, one line each: the level name right-aligned
// to five characters, a space, the message. No timestamp, no target. Only
// the level name is coloured, and colour is on unless NO_COLOR holds a
// non-empty value.
//
// Which records show is decided by a filter of comma-separated directives:
// `target=level`, `target` (everything for that target) or `level` (for any
// target). Levels are trace, debug, info, warn, error and off, in any case,
// or 0 (off) to 5 (trace).
// A directive for a target also covers its `::` descendants, and the most
// specific matching directive wins. The filter comes from VIRETON_LOG when it
// is set, valid UTF-8 and every directive parses (an empty value enables
// nothing); otherwise it is silently "vireton=info", or "vireton=debug" when
// verbose.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/env.h"

namespace vireton::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

class Filter {
 public:
  // A filter without directives: nothing is enabled.
  Filter() = default;
  // Nothing when any directive does not parse. Empty directives (as around
  // a trailing comma) are skipped; blanks around a directive are ignored.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: any target
    int max;             // the most verbose level enabled; 0 for off
  };
  std::vector<Directive> directives_;
};

// Receives each formatted line, line feed included.
using Sink = std::function<void(std::string_view line)>;
// Writes each line to `fd` in one write call (more only if the system
// accepts part of it); write errors are dropped.
Sink fd_sink(int fd);


struct Settings {
  Filter filter;
  bool colour = true;
};

// The filter and colour choice from VIRETON_LOG and NO_COLOR.
Settings settings_from_env(bool verbose, const EnvLookup& env);

class Logger {
 public:
  Logger(Settings settings, Sink sink);

  bool enabled(Level level, std::string_view target) const;
  // Writes the record when the filter enables it.
  void log(Level level, std::string_view target, std::string_view message) const;
  // The record's line, line feed included. Control characters in the
  // message are escaped and invalid UTF-8 is replaced, so one record is
  // always one line and cannot drive the terminal.
  std::string format(Level level, std::string_view message) const;

 private:
  Settings settings_;
  Sink sink_;
};

// Installs the process-wide logger: standard error, settings from `env`
// (`main` passes the process environment). A later install replaces an
// earlier one.
void install(bool verbose, const EnvLookup& env);
// Installs `logger` as the process-wide logger; nullptr removes it. Until a
// logger is installed, records are dropped.
void install(std::shared_ptr<const Logger> logger);

bool enabled(Level level, std::string_view target);
void record(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  record(Level::error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  record(Level::warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  record(Level::info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  record(Level::debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
  record(Level::trace, target, message);
}

// Formatting forms: the message is only built when the record is enabled.
template <typename T, typename... Args>
void record(Level level, std::string_view target, fmt::format_string<T, Args...> f, T&& a,
            Args&&... args) {
  if (enabled(level, target)) {
    record(level, target, fmt::format(f, std::forward<T>(a), std::forward<Args>(args)...));
  }
}

#define VIRETON_LOG_LEVEL_FN(name, lvl)                                                \
  template <typename T, typename... Args>                                              \
  void name(std::string_view target, fmt::format_string<T, Args...> f, T&& a,          \
            Args&&... args) {                                                          \
    record(lvl, target, f, std::forward<T>(a), std::forward<Args>(args)...);           \
  }
VIRETON_LOG_LEVEL_FN(error, Level::error)
VIRETON_LOG_LEVEL_FN(warn, Level::warn)
VIRETON_LOG_LEVEL_FN(info, Level::info)
VIRETON_LOG_LEVEL_FN(debug, Level::debug)
VIRETON_LOG_LEVEL_FN(trace, Level::trace)
#undef VIRETON_LOG_LEVEL_FN

}  // namespace vireton::log
