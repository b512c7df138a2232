#pragma once
// A pull reader over JSON text: the syntax, limits and failure texts of
// parse(), one token at a time, so a record can be read straight from the
// text without a json::Value tree in between.
//
//   json::Cursor c(R"({"a":[1,2],"b":"x"})");
//   c.begin_object();
//   std::string_view name;
//   while (c.next_member(name)) {
//     if (name == "a") {
//       c.begin_array();
//       while (c.next_element()) use(c.scalar());
//     } else {
//       c.skip();               // checked as strictly as parse() checks it
//     }
//   }
//   c.finish();                 // "trailing characters at line 1 column 21"
//
// Every syntax failure throws the json::ReadError parse() throws for the
// same text. A caller that finds a value of the wrong kind calls mismatch()
// and leaves the failure's text to a re-read through parse() and the
// readers of read.h (bind.h's read_text_as does that).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::json {

class Cursor {
 public:
  explicit Cursor(std::string_view text, const ParseOptions& options = {});

  // The kind of the next value, after whitespace (the number kinds as
  // Kind::floating: what the literal holds is known once it is read).
  Kind peek();
  // Where the next value starts (after peek).
  Position position() const;

  // The next value when it is null, a boolean or a number.
  Value scalar();
  void null();
  // The next value, a string, replacing `out`.
  void string(std::string& out);
  // The next value, a string: a view of the text itself when it holds no
  // escape, otherwise of a buffer the next call may reuse.
  std::string_view string_view();

  // Containers: enter, then ask for each element or member; false at the
  // closing bracket (which is consumed).
  void begin_array();
  bool next_element();
  void begin_object();
  // The next member's name (a view as string_view() gives), the reader
  // standing at its value.
  bool next_member(std::string_view& name);

  // Any value, checked and dropped.
  void skip();
  // Any value, as parse() builds it.
  Value value();
  // Only whitespace may follow.
  void finish();

  // The value at hand is not what the reader wanted.
  [[noreturn]] void mismatch() const;

 private:
  // The tree parse() builds.
  Value any();
  Value array(Position pos);
  Value object(Position pos);

  Position position_of(std::size_t k) const;
  [[noreturn]] void error(const char* message) const;
  [[noreturn]] void peek_error(const char* message) const;
  Position here() const;
  bool skip_ws();
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }
  void enter();
  void leave() { ++remaining_depth_; }
  void ident(std::string_view rest);
  Value number(bool positive, std::size_t start, Position pos);
  double to_double(std::string_view lit) const;
  void read_string(std::string& out);
  // Scans a string after its opening quote; true when it held no escape,
  // and then [start, i_ - 1) is its text.
  bool scan_plain_string(std::size_t& start);
  void scan_string_run(bool& valid);
  void escape(std::string& out);
  std::uint32_t hex4();
  void unicode_escape(std::string& out);

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t remaining_depth_;
  std::size_t* value_budget_ = nullptr;
  bool first_ = false;  // the container just entered has no element yet
  std::string scratch_;
  // Elements and members of the tree gather on shared stacks and move into
  // an exactly sized vector when their container closes.
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

}  // namespace vireton::json
