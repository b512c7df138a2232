#include "vireton/tools/hunk_selection_json.h"

namespace vireton::tools {

namespace {

constexpr json::Field kFields[] = {{"path"}, {"hunks"}};
constexpr json::RecordShape kShape{.expectation = "struct HunkSelection", .fields = kFields};

}  // namespace

HunkSelection read_hunk_selection(const json::Value& v) {
  HunkSelection out;
  json::read_record(v, kShape, [&](std::size_t field, const json::Value& x) {
    if (field == 0) {
      out.path = json::read_string(x);
    } else {
      out.hunks = json::read_list(x, json::read_usize);
    }
  });
  return out;
}

void write_hunk_selection(json::Writer& w, const HunkSelection& selection) {
  w.begin_object();
  w.key("path").string(selection.path);
  w.key("hunks").begin_array();
  for (std::size_t id : selection.hunks) w.u64(id);
  w.end_array();
  w.end_object();
}

}  // namespace vireton::tools
