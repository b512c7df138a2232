#pragma once
// The JSON form of an operator's hunk choice, as front ends read it from
// their clients: {"path": "...", "hunks": [0, 2]} or ["...", [0, 2]].

#include <type_traits>

#include "vireton/base/json/bind.h"
#include "vireton/tools/staged_diff.h"

namespace vireton::tools {

// "struct HunkSelection": both members required, each at most once, others
// ignored; every hunk id is a "usize".
HunkSelection read_hunk_selection(const vireton::json::Value& v);
void write_hunk_selection(vireton::json::Writer& w, const HunkSelection& selection);

inline const auto& json_binding(std::type_identity<HunkSelection>) {
  static constexpr auto kBinding = vireton::json::codec(&read_hunk_selection, &write_hunk_selection);
  return kBinding;
}

}  // namespace vireton::tools
