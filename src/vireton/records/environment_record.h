#pragma once
// The environment record: where commands run, the workspace root's
// instruction files, lockfiles and markers with their fingerprints, the
// descriptive recipes and the environment verification's state.
//
//   std::string out;
//   json::Writer w(out, json::Style::pretty);     // the environment export
//   serialize_environment_record_pretty(record, w);
//   EnvironmentRecord back = read_environment_record(json::parse(out));

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/value.h"

namespace vireton::json {
class Writer;
}  // namespace vireton::json

namespace vireton::records {

struct EnvironmentRecord {
  std::string adapter;
  std::string isolation;
  std::string os;
  std::string architecture;
  std::map<std::string, std::string> runtime_versions;
  std::map<std::string, std::string> source_hashes;
  std::vector<std::string> instruction_files;
  std::vector<std::string> lockfiles;
  std::vector<std::string> workspace_markers;
  std::vector<std::string> setup_recipe;
  std::vector<std::string> verification_recipe;
  std::string setup_status = "not_run_requires_explicit_capability";
  std::string verification_status = "pending";
  std::optional<std::string> verification_evidence_hash;
  std::vector<std::string> discovery_notes;

  friend bool operator==(const EnvironmentRecord&, const EnvironmentRecord&) = default;
};

// Writes the record as a value in the writer's style (compact inside a
// compact state, pretty at the writer's depth for snapshots and the export).
void write_environment_record(json::Writer& w, const EnvironmentRecord& record);
// The same, for a pretty writer positioned where a value is expected.
void serialize_environment_record_pretty(const EnvironmentRecord& record, json::Writer& w);

// Object or array form; throws json::ReadError ("struct EnvironmentRecord",
// "struct EnvironmentRecord with 15 elements").
EnvironmentRecord read_environment_record(const json::Value& v);

}  // namespace vireton::records
