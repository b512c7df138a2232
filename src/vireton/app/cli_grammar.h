#pragma once
// A small command-line parser driven by a grammar given as data: commands,
// subcommands, options (global ones propagate into subcommands), positional
// arguments, defaults, value sets and one-way requirements. It renders its
// own help, version and usage-error texts; it never prints or exits itself.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::app {

// How an argument's words become a value.
enum class ValueKind {
  flag,         // no value; present means true
  text,         // UTF-8 text, unchanged
  path,         // an operating-system path, unchanged (any bytes)
  engine_kind,  // one of the possible values, exactly
  u64,          // optional "+" and decimal digits, up to 2^64 - 1
  u32,          // optional sign and decimal digits, within 0..=4294967295
};

struct PossibleValue {
  std::string name;
  std::string help;  // empty when the value has none
};

struct ArgDef {
  std::string id;
  std::string long_name;  // without the dashes; empty for a positional
  char short_name = 0;    // 0 when there is none
  std::string value_name;
  ValueKind kind = ValueKind::text;
  bool positional = false;
  bool required = false;    // positionals only
  bool repeatable = false;  // collects every occurrence in order
  bool global = false;      // accepted before and after any subcommand
  bool not_blank = false;   // text values only: refused when empty or white space
  std::optional<std::string> default_value;
  std::string help;       // the brief text; may be empty
  std::string long_help;  // shown by --help in place of `help` when set
  std::string requires_id;  // another argument that must be given with this one
  std::vector<PossibleValue> possible_values;
};

struct CommandDef {
  std::string name;
  std::string version;  // empty: the command has no version option
  std::string about;
  std::string long_about;  // shown by --help in place of `about` when set
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;  // no arguments at all: help as a usage error
};

// A command-line error raised while reading matches back into records,
// carried by an Error (typed_error<CommandLineError>(text)); the caller
// finds it with find<CommandLineError>() and renders it as a usage error.
class CommandLineError : public ErrorPayload {
 public:
  explicit CommandLineError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// The values one command level received, keyed by argument id, and the
// chosen subcommand with its own matches.
class ArgMatches {
 public:
  using Value = std::variant<bool, std::string, std::filesystem::path, engine::EngineKind,
                             std::uint64_t, std::uint32_t>;

  // The last value of `id`, or nothing when none was given and there is no
  // default. Asking for an id the grammar lacks, or with another type than
  // the grammar declares, is a programming error (std::logic_error).
  template <typename T>
  std::optional<T> get_one(std::string_view id) const {
    const std::vector<Value>& values = lookup(id, kind_of<T>());
    if (values.empty()) return std::nullopt;
    return std::get<T>(values.back());
  }

  // Every value of `id` in command-line order.
  template <typename T>
  std::vector<T> get_many(std::string_view id) const {
    std::vector<T> out;
    for (const Value& v : lookup(id, kind_of<T>())) out.push_back(std::get<T>(v));
    return out;
  }

  // Like get_one, but a missing value is an error carrying a CommandLineError
  // ("the following required argument was not provided: {id}").
  template <typename T>
  T required(std::string_view id) const {
    std::optional<T> v = get_one<T>(id);
    if (!v) throw missing(id);
    return std::move(*v);
  }

  // Whether `id` was given on the command line (a default does not count).
  bool given(std::string_view id) const;

  // The chosen subcommand's name, empty when none was chosen.
  const std::string& subcommand_name() const { return subcommand_name_; }
  const ArgMatches* subcommand() const { return subcommand_.get(); }

 private:
  friend class CommandLineParser;

  template <typename T>
  static constexpr ValueKind kind_of() {
    if constexpr (std::is_same_v<T, bool>) {
      return ValueKind::flag;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return ValueKind::text;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return ValueKind::path;
    } else if constexpr (std::is_same_v<T, engine::EngineKind>) {
      return ValueKind::engine_kind;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return ValueKind::u64;
    } else {
      static_assert(std::is_same_v<T, std::uint32_t>, "not a command-line value type");
      return ValueKind::u32;
    }
  }

  const std::vector<Value>& lookup(std::string_view id, ValueKind kind) const;
  static Error missing(std::string_view id);

  struct Slot {
    ValueKind kind;
    std::vector<Value> values;
    bool defaulted = false;
  };
  std::map<std::string, Slot, std::less<>> slots_;
  std::string subcommand_name_;
  std::shared_ptr<ArgMatches> subcommand_;
};

// What a parse ends with when it yields no matches: help or version (status
// 0, text for stdout) or a usage error (status 2, text for stderr).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program path) against `top`.
std::variant<ArgMatches, ParseExit> parse_command_line(const CommandDef& top,
                                                       std::span<const std::string> args);

// The help screen of the command reached by `path` (subcommand names below
// `top`): the summary form (-h) or the long form (--help).
std::string render_help(const CommandDef& top, std::span<const std::string> path,
                        bool long_form);

// A usage error as the parser reports it: the message, the usage line of the
// command reached by `path` and a pointer to the help.
std::string render_usage_error(const CommandDef& top, std::span<const std::string> path,
                               std::string_view message);

}  // namespace vireton::app
