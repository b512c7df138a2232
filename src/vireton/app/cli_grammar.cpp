/*
 * Parses a command line against a tree of CommandDef and renders help and usage errors from the
 * same tree. The parser goes through the words once, opens a new level for each subcommand, and
 * converts each value as it is stored. Once the words are used up it checks requirements on all
 * levels and only then fills in defaults, since an empty slot is how it knows that something was
 * not typed. Help, version and usage errors end the parse by throwing Stop, which run() turns into
 * a ParseExit, so nothing is printed here. Mistakes in the definitions or in the reading code
 * surface as std::logic_error instead.
 */
#include "vireton/app/cli_grammar.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/utf8.h"

namespace vireton::app {

namespace {

// Counted in displayed characters, not bytes. It is a goal rather than a hard limit, because a
// single word that is too long is not split.
constexpr std::size_t kHelpWidth = 100;
// The column at which descriptions start in the long help, where they stand on the lines below
// their option.
constexpr std::size_t kLongIndent = 10;
// A blank that wrapping must not break at ("[default: 20]" stays whole);
// written out as a plain blank.
constexpr char kKeepTogether = '\x01';

// The `help` subcommand that the parser adds to every command with
// subcommands.
const CommandDef& help_command() {
  // One shared object for the whole program, because is_help_command recognises it by its address.
  // A copy would not be recognised.
  static const CommandDef def = [] {
    CommandDef c;
    c.name = "help";
    c.about = "Print this message or the help of the given subcommand(s)";
    // This argument exists for rendering. The parser never stores a value for it, as
    // help_subcommand reads the names that follow by itself.
    ArgDef names;
    names.id = "command";
    names.value_name = "COMMAND";
    names.positional = true;
    names.repeatable = true;
    names.help = "Print help for the subcommand(s)";
    c.args.push_back(std::move(names));
    return c;
  }();
  return def;
}

// A command's own subcommands are searched first, so a definition may supply its own `help`. The
// result points into `cmd` or at the shared help definition, and is null when nothing matches.
const CommandDef* find_subcommand(const CommandDef& cmd, std::string_view name) {
  for (const CommandDef& sub : cmd.subcommands) {
    if (sub.name == name) return &sub;
  }
  if (!cmd.subcommands.empty() && name == "help") return &help_command();
  return nullptr;
}

// The commands from `top` down along `path`; the path must name existing
// subcommands.
std::vector<const CommandDef*> resolve(const CommandDef& top,
                                        std::span<const std::string> path) {
  // The chain starts with `top`, so it is never empty and back() is valid for the callers. The
  // pointers refer into `top`, which must outlive them.
  std::vector<const CommandDef*> chain{&top};
  for (const std::string& name : path) {
    const CommandDef* sub = find_subcommand(*chain.back(), name);
    // Callers pass names that were already matched against the tree, so a miss is a programming
    // error and not something to report as usage.
    if (sub == nullptr) throw std::logic_error("no subcommand " + name);
    chain.push_back(sub);
  }
  return chain;
}

bool is_help_command(const CommandDef* cmd) { return cmd == &help_command(); }

// "--model <MODEL>", "-w" is not shown; "<TASK>" for a positional.
std::string arg_display(const ArgDef& arg) {
  if (arg.positional) {
    std::string s = fmt::format("<{}>", arg.value_name);
    if (arg.repeatable) s += "...";
    return s;
  }
  if (arg.kind == ValueKind::flag) return "--" + arg.long_name;
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

std::string possible_values_list(const ArgDef& arg) {
  std::string out;
  for (const PossibleValue& v : arg.possible_values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// ---- value conversion ----------------------------------------------------

struct Invalid {
  std::string reason;  // empty when the possible values say it all
};

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Accepts digits with an optional leading `+`. A `-` is treated as an invalid digit, and so is a
// sign with nothing after it.
std::variant<std::uint64_t, Invalid> convert_u64(std::string_view s) {
  if (s.empty()) return Invalid{std::string(kEmptyInteger)};
  std::size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return Invalid{std::string(kInvalidDigit)};
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Invalid{std::string(kInvalidDigit)};
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, so that v * 10 + d cannot wrap. With v = 1844674407370955161, a
    // digit 5 passes and gives exactly UINT64_MAX, while a digit 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return Invalid{std::string(kTooLarge)};
    v = v * 10 + d;
  }
  return v;
}

// Unlike convert_u64 this reads a leading `-`, so that "-5" is reported as out of range and not as
// a bad digit. "-0" is accepted as 0.
std::variant<std::uint32_t, Invalid> convert_u32(std::string_view s) {
  if (s.empty()) return Invalid{std::string(kEmptyInteger)};
  const bool negative = s[0] == '-';
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return Invalid{std::string(kInvalidDigit)};
  std::uint64_t v = 0;
  bool too_big = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Invalid{std::string(kInvalidDigit)};
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) too_big = true;
    // Pinning the value just above the limit keeps the 64-bit sum from overflowing however many
    // digits follow. The loop goes on so that a later character that is no digit is still reported
    // as such: "99999999999x" is an invalid digit, not a number out of range.
    if (too_big) v = UINT32_MAX + std::uint64_t{1};  // keep reading digits only
  }
  if (too_big || (negative && v != 0)) {
    return Invalid{fmt::format("{} is not in 0..={}", s, UINT32_MAX)};
  }
  return static_cast<std::uint32_t>(v);
}

// Turns one word into the typed value that the argument's kind calls for, or into the reason for
// refusing it. Typed words and textual defaults both pass through here, so they obey the same
// rules.
std::variant<ArgMatches::Value, Invalid> convert(const ArgDef& arg, const std::string& word) {
  switch (arg.kind) {
    case ValueKind::flag:
      return ArgMatches::Value{true};
    case ValueKind::text:
      if (!utf8::is_valid(word)) return Invalid{"invalid UTF-8"};
      if (arg.not_blank && utf8::is_blank(word)) return Invalid{"it is empty or only white space"};
      return ArgMatches::Value{word};
    case ValueKind::path:
      // Paths are not checked for UTF-8, unlike text, so a file name made of other bytes can be
      // given.
      return ArgMatches::Value{std::filesystem::path(word)};
    case ValueKind::engine_kind:
      if (auto kind = engine::parse_engine_kind(word)) return ArgMatches::Value{*kind};
      // No reason is given because store_word adds the list of possible values to the message.
      return Invalid{};
    case ValueKind::u64: {
      auto r = convert_u64(word);
      if (auto* bad = std::get_if<Invalid>(&r)) return std::move(*bad);
      return ArgMatches::Value{std::get<std::uint64_t>(r)};
    }
    case ValueKind::u32: {
      auto r = convert_u32(word);
      if (auto* bad = std::get_if<Invalid>(&r)) return std::move(*bad);
      return ArgMatches::Value{std::get<std::uint32_t>(r)};
    }
  }
  throw std::logic_error("unknown value kind");
}

// ---- help rendering -------------------------------------------------------

std::size_t display_width(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes, which gives one column per code point.
  // The three bytes of "…" count as one.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Appends one line of text, starting at column `col`, wrapped at words so
// that no line passes kHelpWidth where it can be helped; continuation lines
// are indented to `indent`.
void append_wrapped(std::string& out, std::string_view text, std::size_t col,
                    std::size_t indent) {
  // The caller has already written the text up to `col`; this only tracks the position from there
  // on.
  std::size_t at = col;
  bool line_empty = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of blanks between words are kept (they align value lists);
    // blanks at a line break are dropped.
    const std::size_t blanks_start = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t blanks = pos - blanks_start;
    const std::size_t word_start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    const std::string_view word = text.substr(word_start, pos - word_start);
    // Only trailing blanks were left, and they are dropped.
    if (word.empty()) break;
    const std::size_t w = display_width(word);
    // At column 95 with one blank, a word of 4 ends at 100 and stays, while one of 5 moves to the
    // next line. The test is skipped on an empty line, so a word wider than the line is written as
    // it is and not pushed down again.
    if (!line_empty && at + blanks + w > kHelpWidth) {
      out += '\n';
      out.append(indent, ' ');
      at = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out.append(blanks, ' ');
      at += blanks;
    }
    // The scan above looks only for ' ', so a word may hold the marker and is measured and moved
    // as a whole. The marker counts as one column, just like the blank that replaces it here.
    for (char c : word) out += c == kKeepTogether ? ' ' : c;
    at += w;
    line_empty = false;
  }
}

// Appends text of one or more lines, each indented by `indent` and wrapped;
// empty lines stay empty.
void append_block(std::string& out, std::string_view text, std::size_t indent) {
  // Every line gets a newline, the last one too, so callers need not end the block themselves. The
  // text "a\n\nb" gives two indented lines with an empty one between.
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty()) {
      out.append(indent, ' ');
      append_wrapped(out, line, indent, indent);
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

// Names every command of the chain, but shows positionals and subcommands only for the last. For
// `task` this gives "vireton task [OPTIONS] <TASK>", with square brackets in place of angle ones
// for a positional that may be left out.
std::string usage_line(const std::vector<const CommandDef*>& chain,
                       const std::vector<ArgDef>& shown_options) {
  std::string out;
  for (const CommandDef* c : chain) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  if (!shown_options.empty()) out += " [OPTIONS]";
  const CommandDef& cmd = *chain.back();
  for (const ArgDef& arg : cmd.args) {
    if (!arg.positional) continue;
    out += arg.required ? fmt::format(" <{}>", arg.value_name)
                        : fmt::format(" [{}]", arg.value_name);
    if (arg.repeatable) out += "...";
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// The options shown for the last command of `chain`: its own, then the
// global ones of the commands above it (the help command takes none).
std::vector<ArgDef> shown_options(const std::vector<const CommandDef*>& chain) {
  std::vector<ArgDef> out;
  for (const ArgDef& arg : chain.back()->args) {
    if (!arg.positional) out.push_back(arg);
  }
  if (!is_help_command(chain.back())) {
    // Stops before the last command, whose own options, global ones included, were added above and
    // would otherwise appear twice.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      for (const ArgDef& arg : chain[i]->args) {
        if (arg.global) out.push_back(arg);
      }
    }
  }
  return out;
}

std::string option_left(const ArgDef& arg) {
  // The six blanks are as wide as "  -w, ", so the long names line up whether or not there is a
  // short one.
  std::string left = arg.short_name != 0 ? fmt::format("  -{}, ", arg.short_name) : "      ";
  left += "--" + arg.long_name;
  if (arg.kind != ValueKind::flag) left += fmt::format(" <{}>", arg.value_name);
  return left;
}

std::string positional_left(const ArgDef& arg) {
  std::string left = arg.required ? fmt::format("  <{}>", arg.value_name)
                                  : fmt::format("  [{}]", arg.value_name);
  if (arg.repeatable) left += "...";
  return left;
}

// Decides whether the long help lists the values one to a line, and also counts as a reason for
// the short help to point to `--help`.
bool values_have_help(const ArgDef& arg) {
  return std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                     [](const PossibleValue& v) { return !v.help.empty(); });
}

std::string default_note(const ArgDef& arg) {
  // The default is dereferenced without a check, so callers test that it is set first.
  return fmt::format("[default:{}{}]", kKeepTogether, *arg.default_value);
}

std::string possible_values_note(const ArgDef& arg) {
  return fmt::format("[possible{}values: {}]", kKeepTogether, possible_values_list(arg));
}

// Joins the help, default and possible values into one run of text. It may come out empty, in
// which case the entry shows only its left part.
std::string short_text(const ArgDef& arg) {
  std::vector<std::string> parts;
  if (!arg.help.empty()) parts.push_back(arg.help);
  if (arg.default_value) parts.push_back(default_note(arg));
  if (!arg.possible_values.empty()) parts.push_back(possible_values_note(arg));
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Has the same content as short_text but in paragraphs, with long_help preferred when there is
// one. Values with help of their own get a line each.
std::string long_text(const ArgDef& arg) {
  std::vector<std::string> paragraphs;
  const std::string& help = arg.long_help.empty() ? arg.help : arg.long_help;
  if (!help.empty()) paragraphs.push_back(help);
  if (arg.default_value) paragraphs.push_back(default_note(arg));
  if (values_have_help(arg)) {
    std::size_t width = 0;
    for (const PossibleValue& v : arg.possible_values) {
      // The extra one leaves room for at least one blank after the colon. For names of 4 and 9
      // letters the width is 10, so 6 and 1 blanks follow the colons and both helps start in the
      // same column. Only names with help are counted, and only they are padded, so the
      // subtraction below cannot go under zero.
      if (!v.help.empty()) width = std::max(width, v.name.size() + 1);
    }
    std::string block = "Possible values:";
    for (const PossibleValue& v : arg.possible_values) {
      block += "\n- " + v.name;
      if (!v.help.empty()) {
        block += ':';
        block.append(width - v.name.size(), ' ');
        block += v.help;
      }
    }
    paragraphs.push_back(std::move(block));
  } else if (!arg.possible_values.empty()) {
    paragraphs.push_back(possible_values_note(arg));
  }
  std::string out;
  for (const std::string& p : paragraphs) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

// One row of a help list. The left part brings its own indentation, and the text may be empty.
struct Entry {
  std::string left;
  std::string text;
};

// The column must be at least as wide as every left part, as the padding is an unsigned
// difference. column_for over the same entries, or over a larger set that holds them, ensures
// this.
void append_short_entries(std::string& out, const std::vector<Entry>& entries,
                          std::size_t column) {
  for (const Entry& e : entries) {
    out += e.left;
    if (!e.text.empty()) {
      out.append(column - display_width(e.left), ' ');
      append_wrapped(out, e.text, column, column);
    }
    out += '\n';
  }
}

void append_long_entries(std::string& out, const std::vector<Entry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i].left;
    out += '\n';
    if (!entries[i].text.empty()) append_block(out, entries[i].text, kLongIndent);
  }
}

std::size_t column_for(const std::vector<Entry>& entries) {
  std::size_t width = 0;
  for (const Entry& e : entries) width = std::max(width, display_width(e.left));
  // Leaves two blanks after the widest left part: if that is 20 wide, the texts start after 22
  // columns.
  return width + 2;
}

// ---- the parser -------------------------------------------------------------

// Thrown inside the parser to end the parse with an exit.
struct Stop {
  ParseExit exit;
};

}  // namespace

// Both failures are mistakes in the calling code and not in the command line, hence
// std::logic_error. The kind is compared even when there are no values, so a wrong type shows up
// on the first read and not only once a user gives the option.
const std::vector<ArgMatches::Value>& ArgMatches::lookup(std::string_view id,
                                                         ValueKind kind) const {
  auto it = slots_.find(id);
  if (it == slots_.end()) {
    throw std::logic_error(fmt::format("internal error: no command-line argument `{}`", id));
  }
  if (it->second.kind != kind) {
    throw std::logic_error(
        fmt::format("internal error: command-line argument `{}` read with another type", id));
  }
  return it->second.values;
}

bool ArgMatches::given(std::string_view id) const {
  auto it = slots_.find(id);
  if (it == slots_.end()) {
    throw std::logic_error(fmt::format("internal error: no command-line argument `{}`", id));
  }
  // A value filled in from a default text is marked as defaulted and does not count as given.
  return !it->second.defaulted && !it->second.values.empty();
}

// Builds the error and leaves throwing it to the caller. Its type lets parse_cli recognise it and
// show it as a usage error.
Error ArgMatches::missing(std::string_view id) {
  return typed_error<CommandLineError>(
      fmt::format("the following required argument was not provided: {}", id));
}

// Holds the state of a single parse; run() is meant to be called once, as nothing resets the
// fields. levels_ runs from the top command to the one now being read, and while words are read
// path_ holds the names of those below the top. The definition tree and the arguments are borrowed
// and must outlive the parser.
class CommandLineParser {
 public:
  CommandLineParser(const CommandDef& top, std::span<const std::string> args)
      : top_(top), args_(args) {}

  std::variant<ArgMatches, ParseExit> run() {
    try {
      // The first argument is the program path, so a size of one means that the user typed
      // nothing.
      if (args_.size() <= 1 && top_.help_when_empty) {
        return ParseExit{2, "", render_help(top_, {}, false)};
      }
      auto top_matches = std::make_shared<ArgMatches>();
      enter(top_, top_matches);
      bool only_positionals = false;
      // The index is a field because take() moves it past a word that it uses as an option's
      // value.
      for (next_ = 1; next_ < args_.size(); ++next_) {
        const std::string& word = args_[next_];
        // The first `--` turns off the reading of options for all later words and is itself
        // dropped. A second one is treated as a bare word, as is a lone `-` at any time.
        if (!only_positionals && word == "--") {
          only_positionals = true;
        } else if (!only_positionals && word.size() > 2 && word.starts_with("--")) {
          long_option(word);
        } else if (!only_positionals && word.size() > 1 && word[0] == '-') {
          short_option(word);
        } else {
          positional(word);
        }
      }
      finish();
      return std::move(*top_matches);
    } catch (Stop& stop) {
      return std::move(stop.exit);
    }
  }

 private:
  // The matches are shared with the parent's matches, so values stored through a level after it is
  // opened are seen by whoever reads the parent.
  struct Level {
    const CommandDef* def;
    std::shared_ptr<ArgMatches> matches;
    std::size_t next_positional = 0;
  };

  // Ends the parse from any depth of calls. path_ selects the command whose usage line goes with
  // the message.
  [[noreturn]] void usage_error(std::string_view message) const {
    throw Stop{ParseExit{2, "", render_usage_error(top_, path_, message)}};
  }

  [[noreturn]] void help(bool long_form) const {
    throw Stop{ParseExit{0, render_help(top_, path_, long_form), ""}};
  }

  void enter(const CommandDef& def, std::shared_ptr<ArgMatches> matches) {
    // Every argument gets a slot up front, even if it is never typed. This lets later code use
    // at(), and lets lookup tell an option that was left out from an id that does not exist.
    for (const ArgDef& arg : def.args) matches->slots_[arg.id] = ArgMatches::Slot{arg.kind, {}};
    levels_.push_back(Level{&def, std::move(matches)});
  }

  // An empty long_name means that the search is by short name. The current command's own options
  // come first and then the global ones of the commands above, so a subcommand can redefine a
  // global name. Options of a parent that are not global are not found from below.
  const ArgDef* find_option(std::string_view long_name, char short_name) const {
    auto matches = [&](const ArgDef& arg) {
      if (arg.positional) return false;
      return long_name.empty() ? arg.short_name == short_name : arg.long_name == long_name;
    };
    for (const ArgDef& arg : levels_.back().def->args) {
      if (matches(arg)) return &arg;
    }
    for (std::size_t i = 0; i + 1 < levels_.size(); ++i) {
      for (const ArgDef& arg : levels_[i].def->args) {
        if (arg.global && matches(arg)) return &arg;
      }
    }
    return nullptr;
  }

  bool at_top() const { return levels_.size() == 1; }

  void long_option(const std::string& word) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> attached;
    // Splits at the first `=` only, so `--model=a=b` gives the value "a=b". `--model=` gives an
    // empty value, which is not the same as having none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    // Help ends the parse at once, before the checks in finish(), so it works even when required
    // arguments are still missing.
    if (body == "help" && !attached) help(true);
    if (body == "version" && !attached && at_top() && !top_.version.empty()) version();
    const ArgDef* arg = find_option(body, 0);
    if (arg == nullptr) unexpected(word);
    take(*arg, std::move(attached));
  }

  void short_option(const std::string& word) {
    const char c = word[1];
    std::string rest = word.substr(2);
    if (c == 'h' && rest.empty()) help(false);
    if (c == 'V' && rest.empty() && at_top() && !top_.version.empty()) version();
    const ArgDef* arg = find_option({}, c);
    // Flags cannot be bundled: after a flag's letter nothing may follow in the same word.
    if (arg == nullptr || (arg->kind == ValueKind::flag && !rest.empty())) unexpected(word);
    std::optional<std::string> attached;
    // `-wdir` and `-w=dir` both give "dir".
    if (!rest.empty()) attached = rest.starts_with('=') ? rest.substr(1) : rest;
    take(*arg, std::move(attached));
  }

  [[noreturn]] void version() const {
    throw Stop{ParseExit{0, fmt::format("{} {}\n", top_.name, top_.version), ""}};
  }

  [[noreturn]] void unexpected(const std::string& word) const {
    // The word may hold bytes that are not UTF-8, so it is decoded before it goes into a message.
    const std::string shown = utf8::decode_lossy(word);
    std::string message = fmt::format("unexpected argument '{}' found", shown);
    const auto& args = levels_.back().def->args;
    const bool takes_positionals = std::any_of(
        args.begin(), args.end(), [](const ArgDef& arg) { return arg.positional; });
    // The tip is given only where a bare word could be accepted, as `--` would not help a command
    // without positionals.
    if (word.starts_with('-') && takes_positionals) {
      message += fmt::format("\n\n  tip: to pass '{0}' as a value, use '-- {0}'", shown);
    }
    usage_error(message);
  }

  // A following word is taken as the option's value unless it looks like an
  // option itself; a negative number is a value (refused later if the
  // option is unsigned, with a message that says why).
  static bool looks_like_option(const std::string& word) {
    if (word.size() < 2 || word[0] != '-') return false;
    return !(word[1] >= '0' && word[1] <= '9');
  }

  // An attached value is taken as it is, so `--model=-x` works where `--model -x` is refused for
  // lack of a value.
  void take(const ArgDef& arg, std::optional<std::string> attached) {
    if (arg.kind == ValueKind::flag) {
      // A flag is either typed or not, so even `--verbose=true` is an error.
      if (attached) {
        usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                utf8::decode_lossy(*attached), arg_display(arg)));
      }
      store(arg, ArgMatches::Value{true});
      return;
    }
    std::string value;
    if (attached) {
      value = std::move(*attached);
    } else if (next_ + 1 < args_.size() && !looks_like_option(args_[next_ + 1])) {
      // Moving the index here keeps run() from reading the value again as a word of its own.
      value = args_[++next_];
    } else {
      std::string message =
          fmt::format("a value is required for '{}' but none was supplied", arg_display(arg));
      if (!arg.possible_values.empty()) {
        message += fmt::format("\n  [possible values: {}]", possible_values_list(arg));
      }
      usage_error(message);
    }
    store_word(arg, value);
  }

  void store_word(const ArgDef& arg, const std::string& word) {
    auto converted = convert(arg, word);
    if (auto* bad = std::get_if<Invalid>(&converted)) {
      std::string message =
          fmt::format("invalid value '{}' for '{}'", utf8::decode_lossy(word), arg_display(arg));
      if (!bad->reason.empty()) message += ": " + bad->reason;
      if (!arg.possible_values.empty()) {
        message += fmt::format("\n  [possible values: {}]", possible_values_list(arg));
      }
      usage_error(message);
    }
    store(arg, std::move(std::get<ArgMatches::Value>(converted)));
  }

  void store(const ArgDef& arg, ArgMatches::Value value) {
    const std::size_t level = levels_.size() - 1;
    // Duplicates are tracked by the level at which the option was typed. `-e` twice before the
    // subcommand is an error, but once before and once after it gives two different keys and is
    // allowed.
    if (!arg.repeatable && !seen_.insert({level, arg.id}).second) {
      usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
    }
    // Global values always go to the top level's matches, wherever they were typed. A global
    // option therefore has to be defined on the top command, where its slot is looked up.
    ArgMatches& owner = arg.global ? *levels_.front().matches : *levels_.back().matches;
    auto& values = owner.slots_.at(arg.id).values;
    // A global option given both before and after the subcommand name: the
    // later one counts.
    if (!arg.repeatable) values.clear();
    values.push_back(std::move(value));
  }

  void positional(const std::string& word) {
    Level& level = levels_.back();
    const CommandDef& def = *level.def;
    // While a command has subcommands and none is chosen yet, a bare word can only be a subcommand
    // name. After that the new level is the last one and gets the words that follow.
    if (!def.subcommands.empty() && level.matches->subcommand_name_.empty()) {
      const CommandDef* sub = find_subcommand(def, word);
      if (sub == nullptr) {
        usage_error(fmt::format("unrecognized subcommand '{}'", utf8::decode_lossy(word)));
      }
      // This call does not return; it ends the parse with a help text or an error.
      if (is_help_command(sub)) help_subcommand();
      auto matches = std::make_shared<ArgMatches>();
      level.matches->subcommand_name_ = sub->name;
      level.matches->subcommand_ = matches;
      path_.push_back(sub->name);
      // Opening a level may reallocate levels_, which leaves `level` dangling. Everything written
      // through that reference has to come before this call.
      enter(*sub, std::move(matches));
      return;
    }
    std::size_t seen = 0;
    for (const ArgDef& arg : def.args) {
      if (!arg.positional) continue;
      // Skips the positionals that already have their word. A repeatable one never advances the
      // count, so it takes all the words that remain.
      if (seen++ < level.next_positional) continue;
      if (!arg.repeatable) ++level.next_positional;
      store_word(arg, word);
      return;
    }
    unexpected(word);
  }

  // `help [COMMAND]...`: the long help of the named command.
  [[noreturn]] void help_subcommand() {
    const CommandDef* cmd = levels_.back().def;
    // The target starts without "help" and names the command to describe. path_ does get "help",
    // so that errors and `help --help` refer to the help command itself.
    std::vector<std::string> target = path_;
    path_.push_back("help");
    for (std::size_t i = next_ + 1; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      if (word == "-h") help(false);
      if (word == "--help") help(true);
      if (looks_like_option(word)) unexpected(word);
      const CommandDef* sub = find_subcommand(*cmd, word);
      if (sub == nullptr) {
        usage_error(fmt::format("unrecognized subcommand '{}'", utf8::decode_lossy(word)));
      }
      cmd = sub;
      target.push_back(sub->name);
    }
    throw Stop{ParseExit{0, render_help(top_, target, true), ""}};
  }

  void finish() {
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      const Level& level = levels_[depth];
      path_.assign(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(depth));
      check_level(level);
    }
    // Runs only after every level has passed its checks. Filled in earlier, a default would look
    // like a typed value and satisfy or trigger a requirement.
    for (const Level& level : levels_) fill_defaults(level);
  }

  void check_level(const Level& level) {
    const CommandDef& def = *level.def;
    const ArgMatches& m = *level.matches;
    if (def.subcommand_required && m.subcommand_name_.empty()) {
      std::string names;
      for (const CommandDef& sub : def.subcommands) names += sub.name + ", ";
      names += "help";
      usage_error(fmt::format(
          "a subcommand is required but one was not provided\n  [subcommands: {}]", names));
    }
    // Everything missing at this level is gathered first, so the user sees it all in one message.
    std::string missing;
    for (const ArgDef& arg : def.args) {
      if (arg.positional && arg.required && m.slots_.at(arg.id).values.empty()) {
        missing += "\n  " + arg_display(arg);
      }
    }
    for (const ArgDef& arg : def.args) {
      // A requirement counts only when the argument that has it was typed. The id it names must
      // belong to the same command, as only this level's slots are searched.
      if (arg.requires_id.empty() || m.slots_.at(arg.id).values.empty()) continue;
      if (!m.slots_.at(arg.requires_id).values.empty()) continue;
      for (const ArgDef& needed : def.args) {
        if (needed.id == arg.requires_id) missing += "\n  " + arg_display(needed);
      }
    }
    if (!missing.empty()) {
      usage_error("the following required arguments were not provided:" + missing);
    }
  }

  static void fill_defaults(const Level& level) {
    for (const ArgDef& arg : level.def->args) {
      auto& values = level.matches->slots_.at(arg.id).values;
      if (!values.empty()) continue;
      if (arg.kind == ValueKind::flag) {
        // Gives every flag a value, so that it can be read as required. An option without a
        // default stays empty, which readers see as absent.
        values.push_back(ArgMatches::Value{false});
      } else if (arg.default_value) {
        auto converted = convert(arg, *arg.default_value);
        if (std::holds_alternative<Invalid>(converted)) {
          // A default that does not convert is a mistake in the definition. It shows up on the
          // first parse that leaves the option out.
          throw std::logic_error("internal error: invalid default for " + arg.id);
        }
        values.push_back(std::move(std::get<ArgMatches::Value>(converted)));
        level.matches->slots_.at(arg.id).defaulted = true;
      }
    }
  }

  const CommandDef& top_;
  std::span<const std::string> args_;
  // Index of the word being read, starting after the program path.
  std::size_t next_ = 1;
  std::vector<Level> levels_;
  std::vector<std::string> path_;
  // Pairs of level and argument id already typed, used by store() to refuse repeats.
  std::set<std::pair<std::size_t, std::string>> seen_;
};

std::variant<ArgMatches, ParseExit> parse_command_line(const CommandDef& top,
                                                       std::span<const std::string> args) {
  return CommandLineParser(top, args).run();
}

std::string render_help(const CommandDef& top, std::span<const std::string> path,
                        bool long_form) {
  const std::vector<const CommandDef*> chain = resolve(top, path);
  const CommandDef& cmd = *chain.back();
  std::vector<ArgDef> options = shown_options(chain);

  std::vector<ArgDef> positionals;
  for (const ArgDef& arg : cmd.args) {
    if (arg.positional) positionals.push_back(arg);
  }
  // Tracks whether `--help` has more to say than `-h`, which decides if the help entry below
  // points to the other form.
  bool has_long = !cmd.long_about.empty();
  for (const ArgDef& arg : options) {
    if (!arg.long_help.empty() || values_have_help(arg)) has_long = true;
  }
  for (const ArgDef& arg : positionals) {
    if (!arg.long_help.empty()) has_long = true;
  }

  std::string out;
  const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) {
    append_block(out, about, 0);
    out += '\n';
  }
  out += "Usage: " + usage_line(chain, options) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<Entry> entries;
    for (const CommandDef& sub : cmd.subcommands) entries.push_back({"  " + sub.name, sub.about});
    // The built-in help command is not among the definition's subcommands, so it is listed by
    // hand.
    entries.push_back({"  help", help_command().about});
    out += "\nCommands:\n";
    append_short_entries(out, entries, column_for(entries));
  }

  std::vector<Entry> argument_entries;
  for (const ArgDef& arg : positionals) {
    argument_entries.push_back({positional_left(arg), long_form ? long_text(arg) : short_text(arg)});
  }
  std::vector<Entry> option_entries;
  for (const ArgDef& arg : options) {
    option_entries.push_back({option_left(arg), long_form ? long_text(arg) : short_text(arg)});
  }
  std::string help_text = "Print help";
  if (has_long) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  // `-h` and `-V` are handled by the parser itself and appear in no definition, so their entries
  // are added here. The version is shown only for the top command, the one place where the parser
  // accepts it.
  option_entries.push_back({"  -h, --help", help_text});
  if (chain.size() == 1 && !top.version.empty()) {
    option_entries.push_back({"  -V, --version", "Print version"});
  }

  std::vector<Entry> all = argument_entries;
  all.insert(all.end(), option_entries.begin(), option_entries.end());
  // One column is computed over both lists, so that arguments and options line up with each other
  // in the short form.
  const std::size_t column = column_for(all);
  if (!argument_entries.empty()) {
    out += "\nArguments:\n";
    long_form ? append_long_entries(out, argument_entries)
              : append_short_entries(out, argument_entries, column);
  }
  out += "\nOptions:\n";
  long_form ? append_long_entries(out, option_entries)
            : append_short_entries(out, option_entries, column);
  return out;
}

// The path must name existing subcommands, or resolve throws. The text ends with a newline and is
// ready to be written as it is.
std::string render_usage_error(const CommandDef& top, std::span<const std::string> path,
                               std::string_view message) {
  const std::vector<const CommandDef*> chain = resolve(top, path);
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage_line(chain, shown_options(chain)));
}

}  // namespace vireton::app
