#pragma once
// Helpers for reader failure tables: run a reader and take its failure
// text, and derive malformed inputs from a valid parsed record.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/json/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"
#include "vireton/base/json/write.h"

namespace vireton::records::testing {

// The bare reason `reader` fails with on `v`, or "(ok)".
template <typename F>
std::string failure(const json::Value& v, F&& reader) {
  try {
    reader(v);
  } catch (const Error& error) {
    const json::ReadError* e = error.find<json::ReadError>();
    if (e == nullptr) throw;
    return e->reason();
  }
  return "(ok)";
}

template <typename F>
std::string failure(std::string_view text, F&& reader) {
  return failure(json::parse(text), std::forward<F>(reader));
}

// The compact text a writer function gives for `record`.
template <typename W, typename R>
std::string compact_of(W&& write, const R& record) {
  std::string out;
  json::Writer w(out);
  write(w, record);
  return out;
}

// The object without its member `name`.
inline json::Value without(json::Value v, std::string_view name) {
  auto& members = v.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.name == name; });
  return v;
}

// The object with the value of its member `name` replaced by `json_text`.
inline json::Value replaced(json::Value v, std::string_view name, std::string_view json_text) {
  for (json::Member& m : v.as_object()) {
    if (m.name == name) m.value = json::parse(json_text);
  }
  return v;
}

// The object with one more member at its end.
inline json::Value appended(json::Value v, std::string_view name, std::string_view json_text) {
  v.as_object().push_back(json::Member{std::string(name), json::parse(json_text), {}});
  return v;
}

// The object with a second copy of its member `name` at its end.
inline json::Value duplicated(json::Value v, std::string_view name) {
  const json::Value* first = v.find(name);
  json::Value copy = *first;
  v.as_object().push_back(json::Member{std::string(name), std::move(copy), {}});
  return v;
}

// The array form holding the first `n` member values of a record object
// written in declaration order; `extra` values (the number 1) follow them.
inline json::Value array_form(const json::Value& object, std::size_t n, std::size_t extra = 0) {
  json::Array elements;
  for (std::size_t i = 0; i < n; ++i) elements.push_back(object.as_object().at(i).value);
  for (std::size_t i = 0; i < extra; ++i) elements.push_back(json::Value::make_unsigned(1));
  return json::Value::make_array(std::move(elements));
}

struct FailureCase {
  const char* what;
  json::Value input;
  std::string expected;  // the bare reason, or "(ok)"
};

template <typename F>
void expect_failures(const std::vector<FailureCase>& cases, F&& reader) {
  for (const FailureCase& c : cases) {
    EXPECT_EQ(failure(c.input, reader), c.expected) << c.what;
  }
}

}  // namespace vireton::records::testing
