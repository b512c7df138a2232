/*
 * Converts an operator's hunk choice between JSON and HunkSelection, checking input against one
 * field table and writing the same two members in the same order.
 */
#include "vireton/tools/hunk_selection_json.h"

namespace vireton::tools {

namespace {

// The reader's callback receives a position in this table, so reordering the entries would send
// each value to the wrong member.
constexpr vireton::json::Field kFields[] = {{"path"}, {"hunks"}};
constexpr vireton::json::RecordShape kShape{.expectation = "struct HunkSelection", .fields = kFields};

}  // namespace

HunkSelection read_hunk_selection(const vireton::json::Value& v) {
  HunkSelection out;
  vireton::json::read_record(v, kShape, [&](std::size_t field, const vireton::json::Value& x) {
    if (field == 0) {
      out.path = vireton::json::read_string(x);
    } else {
      out.hunks = vireton::json::read_list(x, vireton::json::read_usize);
    }
  });
  return out;
}

void write_hunk_selection(vireton::json::Writer& w, const HunkSelection& selection) {
  w.begin_object();
  w.key("path").string(selection.path);
  w.key("hunks").begin_array();
  for (std::size_t id : selection.hunks) w.u64(id);
  w.end_array();
  w.end_object();
}

}  // namespace vireton::tools
