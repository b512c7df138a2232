#pragma once
// Small generic pieces the record writers and matchers share: optional
// values, string lists, ordered sets and maps, lists and maps of records,
// and member lookup in a record shape.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::records::detail {

inline void write_optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

inline void write_optional_u64(json::Writer& w, const std::optional<std::uint64_t>& n) {
  if (n) {
    w.u64(*n);
  } else {
    w.null();
  }
}

// A list, or an ordered set (std::set walks in ascending byte order).
template <typename Strings>
void write_strings(json::Writer& w, const Strings& strings) {
  w.begin_array();
  for (const std::string& s : strings) w.string(s);
  w.end_array();
}

inline void write_string_map(json::Writer& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) w.key(key).string(value);
  w.end_object();
}

template <typename T, typename F>
void write_record_list(json::Writer& w, const std::vector<T>& list, F&& write) {
  w.begin_array();
  for (const T& item : list) write(w, item);
  w.end_array();
}

template <typename T, typename F>
void write_record_map(json::Writer& w, const std::map<std::string, T>& map, F&& write) {
  w.begin_object();
  for (const auto& [key, item] : map) {
    w.key(key);
    write(w, item);
  }
  w.end_object();
}

// The position of `name` among the shape's members, compared byte for byte.
inline std::optional<std::size_t> match_field(const json::RecordShape& shape,
                                              std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace vireton::records::detail
