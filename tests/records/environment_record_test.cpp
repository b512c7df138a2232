// The environment record: reading with its defaults and failures, and the
// pretty form at a depth inside a containing document.

#include "vireton/records/environment_record.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "reading.h"

namespace vireton::records {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Round-trips the golden record through the compact writer and the parser, so the rows below edit
// JSON that the writer itself produced, with members in written order.
json::Value environment_value() {
  return json::parse(compact_of(write_environment_record, golden_environment()));
}

// Each row gives a label, an input and the exact error text, with "(ok)" for an input that must
// read without error. Array rows depend on member positions counted from zero: verification_recipe
// is 10, the two statuses and the hash are 11 to 13, discovery_notes is 14. Ten elements therefore
// fail at 10, while eleven or thirteen run through the defaulted positions and fail at 14. When
// two required members are absent, the error names the one declared first, so os is reported
// before lockfiles.
TEST(EnvironmentRecordRead, FailureTable) {
  const json::Value r = environment_value();
  expect_failures(
      {
          {"complete", r, "(ok)"},
          {"any order",
           [&] {
             // Reverses a copy because r is shared by the other rows. Reading must match members
             // by name, so the order they arrive in cannot matter.
             json::Value v = r;
             std::reverse(v.as_object().begin(), v.as_object().end());
             return v;
           }(),
           "(ok)"},
          {"statuses and hash left out",
           without(without(without(r, "setup_status"), "verification_status"),
                   "verification_evidence_hash"),
           "(ok)"},
          {"hash null", replaced(r, "verification_evidence_hash", "null"), "(ok)"},
          {"hash a number", replaced(r, "verification_evidence_hash", "5"),
           "invalid type: integer `5`, expected a string"},
          {"verification_status null", replaced(r, "verification_status", "null"),
           "invalid type: null, expected a string"},
          {"adapter null", replaced(r, "adapter", "null"), "invalid type: null, expected a string"},
          {"missing adapter", without(r, "adapter"), "missing field `adapter`"},
          {"adapter only in another case", appended(without(r, "adapter"), "Adapter", "[{}]"),
           "missing field `adapter`"},
          {"missing os and lockfiles", without(without(r, "lockfiles"), "os"),
           "missing field `os`"},
          {"missing discovery_notes", without(r, "discovery_notes"),
           "missing field `discovery_notes`"},
          {"duplicate adapter, equal values", duplicated(r, "adapter"),
           "duplicate field `adapter`"},
          {"runtime version a number", replaced(r, "runtime_versions", R"({"rustc":1})"),
           "invalid type: integer `1`, expected a string"},
          {"lockfiles a map", replaced(r, "lockfiles", "{}"),
           "invalid type: map, expected a sequence"},
          {"lockfile a number", replaced(r, "lockfiles", "[1]"),
           "invalid type: integer `1`, expected a string"},
          {"source_hashes an array", replaced(r, "source_hashes", "[]"),
           "invalid type: sequence, expected a map"},
          {"as string", json::parse(R"("abc")"),
           R"(invalid type: string "abc", expected struct EnvironmentRecord)"},
          {"as null", json::parse("null"), "invalid type: null, expected struct EnvironmentRecord"},
          {"array of 15", array_form(r, 15), "(ok)"},
          {"array of 10", array_form(r, 10),
           "invalid length 10, expected struct EnvironmentRecord with 15 elements"},
          {"array of 11 passes the defaults", array_form(r, 11),
           "invalid length 14, expected struct EnvironmentRecord with 15 elements"},
          {"array of 13", array_form(r, 13),
           "invalid length 14, expected struct EnvironmentRecord with 15 elements"},
          {"array of 16", array_form(r, 15, 1),
           "invalid length 16, expected 15 elements in sequence"},
      },
      read_environment_record);
}

// Checks what the reader fills in for absent members, how repeated map keys resolve, and that text
// survives decoding unchanged.
TEST(EnvironmentRecordRead, DefaultsAndMaps) {
  const EnvironmentRecord bare = read_environment_record(
      without(without(without(environment_value(), "setup_status"), "verification_status"),
              "verification_evidence_hash"));
  EXPECT_EQ(bare.setup_status, "not_run_requires_explicit_capability");
  EXPECT_EQ(bare.setup_status, "not_run_requires_explicit_capability");
  // The golden record holds "passed", so "pending" can only come from the default for an absent
  // member.
  EXPECT_EQ(bare.verification_status, "pending");
  EXPECT_EQ(bare.verification_status, "pending");
  EXPECT_FALSE(bare.verification_evidence_hash.has_value());
  const std::string written = compact_of(write_environment_record, bare);
  // An absent hash is written back as an explicit null, not dropped. Including the next key in the
  // search text also pins the position of the hash.
  EXPECT_NE(written.find(R"("verification_evidence_hash":null,"discovery_notes":[)"),
            std::string::npos);

  // A repeated key inside a map is accepted and the last value wins, unlike a repeated record
  // member, which fails as a duplicate field.
  const EnvironmentRecord twice = read_environment_record(
      replaced(environment_value(), "source_hashes",
               R"({"go.sum":"g","Cargo.lock":"first","AGENTS.md":"a","Cargo.lock":"second"})"));
  EXPECT_EQ(twice.source_hashes,
            (std::map<std::string, std::string>{
                {"AGENTS.md", "a"}, {"Cargo.lock", "second"}, {"go.sum", "g"}}));
  // Keys come out in byte order whatever the input order: uppercase letters sort before lowercase,
  // so AGENTS.md and Cargo.lock precede go.sum.
  EXPECT_NE(compact_of(write_environment_record, twice)
                .find(R"("source_hashes":{"AGENTS.md":"a","Cargo.lock":"second","go.sum":"g"})"),
            std::string::npos);

  // Text values are kept exactly, the empty text included.
  const EnvironmentRecord odd = read_environment_record(
      replaced(replaced(environment_value(), "os", R"("")"), "adapter", R"("h\u00f6st\t\/")"));
  EXPECT_EQ(odd.os, "");
  // The raw string passes the backslashes through to the JSON parser, which turns them into the
  // letter ö, a real tab and a plain slash.
  EXPECT_EQ(odd.adapter, "h\u00f6st\t/");
}

// The writer starts at depth 1 with two spaces per level: members sit at four spaces, array items
// at six and the closing brace at two. The opening brace has no indent because it continues a line
// of the containing document, and no newline follows the end.
TEST(EnvironmentRecordWrite, PrettyAtADepthAndEmptyCollections) {
  // Only some members are set. The two statuses and the null hash expected below come from the
  // record's own initial values, and untouched collections must print as {} or [] on one line.
  EnvironmentRecord r;
  r.adapter = "host";
  r.isolation = "none";
  r.os = "linux";
  r.architecture = "x86_64";
  r.setup_recipe = {
      "no supported package manifest discovered; inspect project instructions "
      "before setup"};
  std::string out;
  json::Writer w(out, json::Style::pretty, 1);
  serialize_environment_record_pretty(r, w);
  EXPECT_EQ(out,
            "{\n"
            "    \"adapter\": \"host\",\n"
            "    \"isolation\": \"none\",\n"
            "    \"os\": \"linux\",\n"
            "    \"architecture\": \"x86_64\",\n"
            "    \"runtime_versions\": {},\n"
            "    \"source_hashes\": {},\n"
            "    \"instruction_files\": [],\n"
            "    \"lockfiles\": [],\n"
            "    \"workspace_markers\": [],\n"
            "    \"setup_recipe\": [\n"
            "      \"no supported package manifest discovered; inspect project instructions "
            "before setup\"\n"
            "    ],\n"
            "    \"verification_recipe\": [],\n"
            "    \"setup_status\": \"not_run_requires_explicit_capability\",\n"
            "    \"verification_status\": \"pending\",\n"
            "    \"verification_evidence_hash\": null,\n"
            "    \"discovery_notes\": []\n"
            "  }");
}

}  // namespace
}  // namespace vireton::records
