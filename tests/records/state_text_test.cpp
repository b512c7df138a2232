// The mission state and the journal line read straight from their text:
// stored bytes read to the same values, and damaged bytes fail as the tree
// reader fails, text for text.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/cursor.h"
#include "vireton/base/json/parse.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"
#include "vireton/records/mission_state_json.h"

namespace vireton::records {
namespace {

using testing::golden_state;
using testing::read_golden;

std::string state_tree_outcome(std::string_view text) {
  try {
    json::read_text(text, read_mission_state);
  } catch (const Error& e) {
    if (e.find<json::ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

std::string state_text_outcome(std::string_view text) {
  try {
    parse_mission_state(text);
  } catch (const Error& e) {
    if (e.find<json::ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

// Whether the cursor alone, with no second reading, accepts the text.
bool cursor_accepts(std::string_view text) {
  try {
    json::Cursor c(text);
    MissionState s;
    json::read_into(c, s);
    c.finish();
  } catch (const Error& e) {
    if (e.find<json::ReadError>() == nullptr) throw;
    return false;
  }
  return true;
}

std::string compact(const MissionState& s) {
  std::string out;
  serialize_mission_state_compact(s, out);
  return out;
}

// Stored states (both layouts) read to the values they were written from,
// and write back to the stored compact bytes.
TEST(MissionStateText, StoredStatesReadBackByteForByte) {
  for (const char* name : {"mission_state.compact.json", "mission_state.pretty.json"}) {
    SCOPED_TRACE(name);
    const std::string text = read_golden(name);
    EXPECT_TRUE(cursor_accepts(text));
    const MissionState back = parse_mission_state(text);
    EXPECT_EQ(back, golden_state());
    EXPECT_EQ(compact(back), read_golden("mission_state.compact.json"));
  }
  const MissionState fresh = testing::new_mission_state();
  EXPECT_EQ(parse_mission_state(compact(fresh)), fresh);
}

// One byte deleted, doubled or replaced all along a stored state: the text
// reader and the tree reader agree on every outcome, and the cursor never
// accepts what the tree reader refuses.
TEST(MissionStateText, DamagedStatesFailAsTheTreeReaderFails) {
  const std::string stored = read_golden("mission_state.compact.json");
  constexpr std::string_view kReplacements[] = {"\"", ",", "}", "]", "0", "n", "\\", "\xFF", " ",
                                                "-", "{", "[", ":", "\x01", "9", "x"};
  std::size_t refused = 0;
  std::size_t compared = 0;
  for (std::size_t at = 0; at < stored.size(); at += 3) {
    std::string damaged[2 + std::size(kReplacements)];
    damaged[0] = std::string(stored).erase(at, 1);
    damaged[1] = std::string(stored).insert(at, 1, stored[at]);
    for (std::size_t r = 0; r < std::size(kReplacements); ++r) {
      damaged[2 + r] = std::string(stored).replace(at, 1, kReplacements[r]);
    }
    for (const std::string& text : damaged) {
      const std::string tree = state_tree_outcome(text);
      ++compared;
      if (tree == "(ok)") {
        EXPECT_EQ(parse_mission_state(text), json::read_text(text, read_mission_state))
            << "at " << at << ": " << text.substr(at > 40 ? at - 40 : 0, 80);
        continue;
      }
      ++refused;
      EXPECT_FALSE(cursor_accepts(text))
          << "at " << at << ": " << text.substr(at > 40 ? at - 40 : 0, 80);
      EXPECT_EQ(state_text_outcome(text), tree);
    }
  }
  // Most damage is refused; some (a digit for a digit) is not.
  EXPECT_GT(refused, compared / 2);
  EXPECT_LT(refused, compared);
}

std::string line_tree_outcome(std::string_view line, Envelope& out) {
  try {
    out = json::read_text(line, read_journal_envelope);
  } catch (const Error& e) {
    if (e.find<json::ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

std::string line_text_outcome(std::string_view line, Envelope& out) {
  try {
    out = parse_journal_envelope(line);
  } catch (const Error& e) {
    if (e.find<json::ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

// Journal lines: the stored lines, the same lines in another member order,
// and damaged lines read from their text as the tree reader reads them.
TEST(MissionStateText, JournalLinesReadAsTheTreeReads) {
  const std::string golden = read_golden("journal.jsonl");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < golden.size();) {
    const std::size_t end = golden.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(golden.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), kMissionEventKinds);
  // The tag after the event's members, the index for the tag, a repeated
  // tag, an unknown member before and after the tag, no tag.
  const std::string transition = lines[1];
  ASSERT_NE(transition.find(R"("event":"transition",)"), std::string::npos);
  auto moved = [&](std::string_view from, std::string_view to) {
    std::string out = transition;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  lines.push_back(moved(R"("event":"transition",)", "") .insert(1, R"("event":"transition",)"));
  {
    std::string tag_last = moved(R"("event":"transition",)", "");
    tag_last.insert(tag_last.size() - 1, R"(,"event":"transition")");
    lines.push_back(tag_last);
  }
  lines.push_back(moved(R"("event":"transition",)", R"("event":1,)"));
  lines.push_back(moved(R"("event":"transition",)", R"("event":14,)"));
  lines.push_back(moved(R"("event":"transition",)", R"("event":-1,)"));
  lines.push_back(moved(R"("event":"transition",)", R"("event":"transition","event":"transition",)"));
  lines.push_back(moved(R"("event":"transition",)", R"("x":[1],"event":"transition",)"));
  lines.push_back(moved(R"("event":"transition",)", R"("event":"transition","x":{"y":null},)"));
  lines.push_back(moved(R"("event":"transition",)", ""));
  lines.push_back(moved(R"("sequence":)", R"("sequence":1,"sequence":)"));
  lines.push_back("[1]");
  const std::size_t stored = kMissionEventKinds;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    SCOPED_TRACE(line.substr(0, 160));
    Envelope from_tree;
    Envelope from_text;
    const std::string tree = line_tree_outcome(line, from_tree);
    EXPECT_EQ(line_text_outcome(line, from_text), tree);
    if (tree == "(ok)") {
      EXPECT_EQ(from_text, from_tree);
    }
    if (k < stored) {
      EXPECT_EQ(tree, "(ok)");
      EXPECT_EQ(write_journal_line(from_text), line);
    }
    if (k >= stored) continue;
    for (std::size_t at = 0; at < line.size(); at += 4) {
      for (std::string_view r : {"\"", "}", "1", "\xFF", "e", ","}) {
        const std::string damaged = std::string(line).replace(at, 1, r);
        const std::string damaged_tree = line_tree_outcome(damaged, from_tree);
        EXPECT_EQ(line_text_outcome(damaged, from_text), damaged_tree) << damaged;
        if (damaged_tree == "(ok)") {
          EXPECT_EQ(from_text, from_tree) << damaged;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vireton::records
