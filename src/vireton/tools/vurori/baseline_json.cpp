/*
 * Turns a saved baseline and its test outcomes into nlohmann JSON and reads them back from
 * json::Value. Writing builds each member from the sets and maps in memory and stops with an Error
 * at text that is not UTF-8, except census paths, which are escaped instead. Reading goes through
 * the record shapes below: read_record hands a callback a field's position in its table, and the
 * callback's switch picks the reader. Checks that need several members wait until the whole record
 * has been read, since members may come in any order. When the endings member is missing, endings
 * are derived last, from the pass flags and test runs.
 */
#include "vireton/tools/vurori/baseline_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/json/read.h"
#include "vireton/base/utf8.h"

namespace vireton::tools {
namespace {

using json::Field;
using json::Presence;

// An older build wrote no "tier_endings" and "tier_unread_lines", and
// passes them over: "tier_passed" stays for it.
constexpr Field kSavedBaselineFields[] = {
    {"census", Presence::optional},
    {"tier_diagnostics"},
    {"tier_endings", Presence::optional},
    {"tier_not_started", Presence::optional},
    {"tier_passed"},
    {"tier_tests"},
    {"tier_unread_lines", Presence::optional},
};
// The switch in read_saved_baseline goes by position in the table above: 0 is "census", 4 is
// "tier_passed", and 6 falls to its default branch. Inserting or moving a field means renumbering
// those cases.
constexpr json::RecordShape kSavedBaselineShape{.expectation = "struct SavedBaseline",
                                                .fields = kSavedBaselineFields,
                                                .array_form = false};

// An older build wrote no "stopped" and "unfinished", and passes them over.
constexpr Field kOutcomesFields[] = {
    {"collection_errors"},           {"crashed"}, {"exit_status"},
    {"stopped", Presence::optional}, {"tests"},   {"unfinished", Presence::optional},
};
// read_test_outcomes switches on these positions; "tests", at position 4, is the one its default
// branch takes.
constexpr json::RecordShape kOutcomesShape{.expectation = "struct TestOutcomes",
                                           .fields = kOutcomesFields,
                                           .array_form = false};

constexpr Field kEndingFields[] = {
    {"end"},
    {"exit_status", Presence::optional},
    {"why", Presence::optional},
};
constexpr json::RecordShape kEndingShape{.expectation = "struct TierEnding",
                                         .fields = kEndingFields,
                                         .array_form = false};

constexpr Field kDiagnosticFields[] = {{"count"}, {"file"}, {"message"}};
constexpr json::RecordShape kDiagnosticShape{.expectation = "struct DiagnosticCount",
                                             .fields = kDiagnosticFields,
                                             .array_form = false};

// Hands back the very reference it was given, so it can wrap a value in the middle of an
// expression without a copy. The message escapes the text, because the raw bytes could not be
// printed as they are.
const std::string& utf8_text(const std::string& text) {
  if (!utf8::is_valid(text)) {
    throw Error(fmt::format("a baseline text is not UTF-8: {}", utf8::escape_controls(text)));
  }
  return text;
}

// Starting from array() makes an empty set come out as [] and not null. The set's order carries
// over, so equal sets give equal lists.
nlohmann::json text_list(const std::set<std::string>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& text : texts) out.push_back(utf8_text(text));
  return out;
}

// The tier is promoted to int here, so 3 gives "3" and not the character with code 3.
std::string tier_name(std::uint8_t tier) { return std::to_string(tier); }

// A member name written by tier_name: decimal, no sign, no leading zero.
std::uint8_t read_tier_name(const json::Member& m) {
  const std::string& name = m.name;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // must be compared too: "3x" parses as 3 but leaves "x" over. For an unsigned value it takes no
  // sign, which refuses "-1" and "+1".
  const bool whole = !name.empty() && ec == std::errc() && end == name.data() + name.size();
  // "07" is refused so that tier 7 has the single spelling "7", which read_tier_map relies on. "0"
  // itself passes, being one character long. "300" fits in unsigned and is caught by the range
  // check, before the cast below could wrap it to 44.
  if (!whole || (name.size() > 1 && name.front() == '0') ||
      value > std::numeric_limits<std::uint8_t>::max()) {
    json::fail(m.name_position,
               json::invalid_value(json::describe_string(name), "a tier number from 0 to 255"));
  }
  return static_cast<std::uint8_t>(value);
}

// Reads each member of an object through `read`, refusing a name met
// twice: one name, one record.
template <typename F>
void each_member_once(const json::Value& v, F&& read) {
  // The views point into the names held by `v`, which outlives this loop.
  std::set<std::string_view> seen;
  for (const json::Member& m : json::map_ref(v)) {
    // The name is checked before `read` runs, so a repeated member is reported at its name and its
    // value is never looked at.
    if (!seen.insert(m.name).second) json::fail(m.name_position, json::duplicate_field(m.name));
    read(m);
  }
}

template <typename T, typename F>
std::map<std::uint8_t, T> read_tier_map(const json::Value& v, F&& value) {
  std::map<std::uint8_t, T> out;
  // One spelling per tier, so a name met once is a tier met once.
  each_member_once(v, [&](const json::Member& m) {
    out.emplace(read_tier_name(m), value(m.value));
  });
  return out;
}

// The value is read as 64 bits and checked before it is narrowed: 4294967296 cast straight to 32
// bits would become 0, and a failed run would look like a passed one.
std::int32_t read_exit_status(const json::Value& v) {
  const std::int64_t wide = json::read_i64(v);
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    json::fail_value(v, "i32");
  }
  return static_cast<std::int32_t>(wide);
}

// A census path as text: UTF-8 kept, a backslash doubled, any other byte
// as \xNN.
std::string census_path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  // The step is the length of the unit found, so the header has no increment and a multi-byte
  // character is taken whole.
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Unit unit = utf8::next_unit(bytes, i);
    if (unit.valid) {
      for (std::size_t k = i; k < i + unit.len; ++k) {
        // Without the doubling, a file name that really contains the four characters \x41 would
        // read back as "A".
        if (bytes[k] == '\\') out += '\\';
        out += bytes[k];
      }
    } else {
      for (std::size_t k = i; k < i + unit.len; ++k) {
        // Where char is signed, byte 0xff would be formatted as a negative number without the
        // cast; with it the result is \xff.
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[k]));
      }
    }
    i += unit.len;
  }
  return out;
}

// Takes capitals too, though census_path_text writes lower case; -1 marks a character that is no
// hex digit.
int census_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes census_path_text. The result is raw bytes and need not be UTF-8, so it goes into the path
// unchecked.
std::filesystem::path read_census_path(const json::Member& m) {
  const std::string& text = m.name;
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
      continue;
    }
    // The bound on i + 3 covers both digits. `low` reads text[i + 3] only once `high` was found,
    // so an escape cut short at the end of the name, such as \xf, is refused without reading past
    // it.
    const int high =
        i + 3 < text.size() && text[i + 1] == 'x' ? census_hex_digit(text[i + 2]) : -1;
    const int low = high >= 0 ? census_hex_digit(text[i + 3]) : -1;
    if (low < 0) {
      json::fail(m.name_position,
                 json::invalid_value(json::describe_string(text),
                                     "a path with no escapes but \\\\ and \\xNN"));
    }
    // For \xff this is 15 * 16 + 15 = 255. Adding 3 here and 1 in the loop header passes over the
    // four characters of the escape.
    bytes += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return std::filesystem::path(std::move(bytes));
}

// An empty census gives {}, which stays distinct from the null written when there is no census.
// Two paths cannot land on one member, since the escaping can be undone exactly.
nlohmann::json census_to_json(const TestCensus& census) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, count] : census) out[census_path_text(path)] = count;
  return out;
}

TestCensus read_census(const json::Value& v) {
  TestCensus out;
  each_member_once(v, [&](const json::Member& m) {
    std::filesystem::path path = read_census_path(m);
    const std::uint64_t count = json::read_u64(m.value);
    // "a\\x41" and "aA" are one path spelled two ways.
    if (!out.emplace(std::move(path), count).second) {
      // each_member_once compares the names as spelled, so only this check on the decoded path
      // catches two spellings of one file.
      json::fail(m.name_position, json::duplicate_field(m.name));
    }
  });
  return out;
}

// A list of records and not an object, because the key is a pair of file and message.
nlohmann::json diagnostics_to_json(const DiagnosticCounts& counts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, count] : counts) {
    out.push_back(
        {{"count", count}, {"file", utf8_text(key.first)}, {"message", utf8_text(key.second)}});
  }
  return out;
}

DiagnosticCounts read_diagnostics(const json::Value& v) {
  DiagnosticCounts out;
  for (const json::Value& entry : json::sequence_ref(v)) {
    DiagnosticKey key;
    std::uint64_t count = 0;
    json::read_record(entry, kDiagnosticShape, [&](std::size_t field, const json::Value& x) {
      switch (field) {
        case 0: count = json::read_u64(x); break;
        case 1: key.first = json::read_string(x); break;
        default: key.second = json::read_string(x); break;
      }
    });
    // Checked after the record is complete, since file and message may come in either order. The
    // count plays no part: the same pair with counts 1 and 2 is refused, not summed.
    if (out.contains(key)) {
      json::fail(entry, fmt::format("duplicate diagnostic `{}`: `{}`", key.first, key.second));
    }
    out.emplace(std::move(key), count);
  }
  return out;
}

// The words a baseline writes how a tier's run ended with, which older
// builds read: an exited run "passed" (exit 0) or "failed", one without a
// verdict "unverifiable".
constexpr std::array<std::string_view, 4> kEndingWords = {"passed", "failed", "unverifiable",
                                                          "timed_out"};

// The positions in kEndingWords are shared with read_ending, which compares against 0, 1 and 2, so
// reordering the words means changing both functions.
std::string_view ending_word(const TierEnding& ending) {
  switch (ending.end) {
    case RunEnd::exited:
      return ending.exited_cleanly() ? kEndingWords[0] : kEndingWords[1];
    case RunEnd::no_verdict:
      return kEndingWords[2];
    case RunEnd::timed_out:
      return kEndingWords[3];
    case RunEnd::not_started:
      break;
  }
  // A run that did not start is kept in "tier_not_started".
  throw Error("a baseline keeps a tier that could not start apart from its endings");
}

nlohmann::json ending_to_json(const TierEnding& ending) {
  // Only a failed run gets a status, and it too gets null when its status is unknown. A passed
  // run's 0 is left out because the word "passed" already implies it.
  const bool failed = ending.end == RunEnd::exited && !ending.exited_cleanly();
  return {{"end", std::string(ending_word(ending))},
          {"exit_status", failed && ending.exit_status ? nlohmann::json(*ending.exit_status)
                                                       : nlohmann::json(nullptr)},
          {"why", ending.end == RunEnd::no_verdict ? utf8_text(ending.why) : std::string()}};
}

// A failed run's exit status and an unverifiable one's reason, and nothing
// of either for any other ending.
TierEnding read_ending(const json::Value& v) {
  TierEnding ending;
  // Clears whatever a default ending holds, so a failed run written without a status ends up
  // unknown and not with a default.
  ending.exit_status.reset();
  std::ptrdiff_t word_at = 0;
  const json::Value* status = nullptr;
  const json::Value* why = nullptr;
  json::read_record(v, kEndingShape, [&](std::size_t field, const json::Value& x) {
    switch (field) {
      case 0: {
        const std::string& word = json::string_ref(x);
        const auto found = std::find(kEndingWords.begin(), kEndingWords.end(), word);
        if (found == kEndingWords.end()) json::fail(x, json::unknown_variant(word, kEndingWords));
        word_at = found - kEndingWords.begin();
        break;
      }
      case 1:
        ending.exit_status = read_exit_status(x);
        // The value's address is kept because "exit_status" may come before "end"; whether it is
        // allowed is known only after the record, and the error should still point at it.
        status = &x;
        break;
      default:
        ending.why = json::read_string(x);
        why = &x;
        break;
    }
  });
  const bool failed = word_at == 1;
  if (status != nullptr && !failed) {
    json::fail(*status, "an exit status belongs to a failed run only");
  }
  // An empty reason is accepted with any ending, because ending_to_json writes "" for those that
  // have none.
  if (why != nullptr && !ending.why.empty() && word_at != 2) {
    json::fail(*why, "a reason belongs to an unverifiable run only");
  }
  // "passed" and "failed" both become exited; what separates them afterwards is the exit status,
  // which the last step sets to 0 for "passed" and leaves as read for "failed".
  ending.end = word_at <= 1   ? RunEnd::exited
               : word_at == 2 ? RunEnd::no_verdict
                              : RunEnd::timed_out;
  // A failed run of an older build kept no status: it stays unknown.
  if (!failed) ending.exit_status = word_at == 0 ? std::optional<std::int32_t>(0) : std::nullopt;
  return ending;
}

// What a baseline of an older build says of how its tiers ended: whether
// each passed, and a failed test tier's exit status from its run.
std::map<std::uint8_t, TierEnding> endings_of_older(const std::map<std::uint8_t, bool>& passed,
                                                    const VuroriBaseline& b) {
  std::map<std::uint8_t, TierEnding> endings;
  for (const auto& [tier, ok] : passed) {
    // operator[] makes a default ending, and a tier that passed keeps it unchanged.
    TierEnding& ending = endings[tier];
    if (ok) continue;
    ending.exit_status.reset();
    // A status of 0 from the test run is not copied, since it would contradict the failure. Tier 3
    // marked false with a test run that exited 1 gets 1; a failed tier without a test run stays
    // unknown.
    if (const auto tests = b.tier_tests.find(tier);
        tests != b.tier_tests.end() && tests->second.exit_status != 0) {
      ending.exit_status = tests->second.exit_status;
    }
  }
  return endings;
}

}  // namespace

nlohmann::json test_outcomes_to_json(const TestOutcomes& outcomes) {
  // Made an object up front, so that no tests at all is written as {} and not null.
  nlohmann::json tests = nlohmann::json::object();
  for (const auto& [id, outcome] : outcomes.tests) {
    tests[utf8_text(id)] = std::string(test_outcome_name(outcome));
  }
  return {{"collection_errors", text_list(outcomes.collection_errors)},
          {"crashed", text_list(outcomes.crashed)},
          {"exit_status", outcomes.exit_status},
          {"stopped", utf8_text(outcomes.stopped)},
          {"tests", std::move(tests)},
          {"unfinished", text_list(outcomes.unfinished)}};
}

TestOutcomes read_test_outcomes(const json::Value& value) {
  TestOutcomes out;
  json::read_record(value, kOutcomesShape, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: out.collection_errors = json::read_string_set(v); break;
      case 1: out.crashed = json::read_string_set(v); break;
      case 2: out.exit_status = read_exit_status(v); break;
      case 3:
        out.stopped = json::read_string(v);
        break;
      case 5:
        out.unfinished = json::read_string_set(v);
        break;
      default:
        out.tests.clear();
        // Repeated test ids are refused here, so the emplace below cannot silently drop a second
        // outcome.
        each_member_once(v, [&](const json::Member& m) {
          const std::string& word = json::string_ref(m.value);
          const std::optional<TestOutcome> outcome = test_outcome_named(word);
          if (!outcome) json::fail(m.value, json::unknown_variant(word, kTestOutcomeNames));
          out.tests.emplace(m.name, *outcome);
        });
        break;
    }
  });
  return out;
}

nlohmann::json saved_baseline_to_json(const SavedBaseline& saved) {
  const VuroriBaseline& b = saved.baseline;
  nlohmann::json endings = nlohmann::json::object();
  nlohmann::json passed = nlohmann::json::object();
  for (const auto& [tier, ending] : b.tier_endings) {
    endings[tier_name(tier)] = ending_to_json(ending);
    // Tiers that timed out or gave no verdict get no flag, as true or false would both misstate
    // them: with tier 1 passed and tier 2 timed out, the endings hold both and this object only
    // {"1": true}.
    if (ending.end == RunEnd::exited) passed[tier_name(tier)] = ending.exited_cleanly();
  }
  nlohmann::json diagnostics = nlohmann::json::object();
  for (const auto& [tier, counts] : b.tier_diagnostics) {
    diagnostics[tier_name(tier)] = diagnostics_to_json(counts);
  }
  nlohmann::json unread = nlohmann::json::object();
  for (const auto& [tier, lines] : b.tier_unread_lines) unread[tier_name(tier)] = text_list(lines);
  nlohmann::json tests = nlohmann::json::object();
  for (const auto& [tier, outcomes] : b.tier_tests) {
    tests[tier_name(tier)] = test_outcomes_to_json(outcomes);
  }
  nlohmann::json not_started = nlohmann::json::object();
  for (const auto& [tier, why] : b.tier_not_started) not_started[tier_name(tier)] = utf8_text(why);
  return {{"census", saved.census ? census_to_json(*saved.census) : nlohmann::json(nullptr)},
          {"tier_diagnostics", std::move(diagnostics)},
          {"tier_endings", std::move(endings)},
          {"tier_not_started", std::move(not_started)},
          {"tier_passed", std::move(passed)},
          {"tier_tests", std::move(tests)},
          {"tier_unread_lines", std::move(unread)}};
}

SavedBaseline read_saved_baseline(const json::Value& value) {
  SavedBaseline out;
  VuroriBaseline& b = out.baseline;
  // Held aside until the record is read, because endings_of_older also needs the test runs, which
  // may come later in the input.
  std::map<std::uint8_t, bool> passed;
  // A flag and not a test for emptiness: an "tier_endings" of {} says that no tier has an ending,
  // and must not be filled in from the pass flags.
  bool endings_read = false;
  json::read_record(value, kSavedBaselineShape, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: out.census = read_census(v); break;
      case 1: b.tier_diagnostics = read_tier_map<DiagnosticCounts>(v, read_diagnostics); break;
      case 2:
        b.tier_endings = read_tier_map<TierEnding>(v, read_ending);
        endings_read = true;
        break;
      case 3: b.tier_not_started = read_tier_map<std::string>(v, json::read_string); break;
      // Parsed and checked even when the endings are present, but used only when they are not.
      case 4: passed = read_tier_map<bool>(v, json::read_bool); break;
      case 5: b.tier_tests = read_tier_map<TestOutcomes>(v, read_test_outcomes); break;
      default:
        b.tier_unread_lines = read_tier_map<std::set<std::string>>(v, json::read_string_set);
        break;
    }
  });
  // Must follow read_record, when both `passed` and b.tier_tests are filled.
  if (!endings_read) b.tier_endings = endings_of_older(passed, b);
  return out;
}

}  // namespace vireton::tools
