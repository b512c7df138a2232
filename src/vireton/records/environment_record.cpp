#include "vireton/records/environment_record.h"

#include "vireton/base/json/read.h"
#include "vireton/records/json_helpers.h"

namespace vireton::records {

namespace {

using json::Presence;

constexpr json::Field kFields[] = {
    {"adapter"},
    {"isolation"},
    {"os"},
    {"architecture"},
    {"runtime_versions"},
    {"source_hashes"},
    {"instruction_files"},
    {"lockfiles"},
    {"workspace_markers"},
    {"setup_recipe"},
    {"verification_recipe"},
    {"setup_status", Presence::defaulted},
    {"verification_status", Presence::defaulted},
    {"verification_evidence_hash", Presence::optional_defaulted},
    {"discovery_notes"},
};
constexpr json::RecordShape kShape{.expectation = "struct EnvironmentRecord", .fields = kFields};

}  // namespace

std::string_view default_setup_status() { return "not_run_requires_explicit_capability"; }
std::string_view default_verification_status() { return "pending"; }

void write_environment_record(json::Writer& w, const EnvironmentRecord& r) {
  w.begin_object();
  w.key("adapter").string(r.adapter);
  w.key("isolation").string(r.isolation);
  w.key("os").string(r.os);
  w.key("architecture").string(r.architecture);
  w.key("runtime_versions");
  detail::write_string_map(w, r.runtime_versions);
  w.key("source_hashes");
  detail::write_string_map(w, r.source_hashes);
  w.key("instruction_files");
  detail::write_strings(w, r.instruction_files);
  w.key("lockfiles");
  detail::write_strings(w, r.lockfiles);
  w.key("workspace_markers");
  detail::write_strings(w, r.workspace_markers);
  w.key("setup_recipe");
  detail::write_strings(w, r.setup_recipe);
  w.key("verification_recipe");
  detail::write_strings(w, r.verification_recipe);
  w.key("setup_status").string(r.setup_status);
  w.key("verification_status").string(r.verification_status);
  w.key("verification_evidence_hash");
  detail::write_optional_string(w, r.verification_evidence_hash);
  w.key("discovery_notes");
  detail::write_strings(w, r.discovery_notes);
  w.end_object();
}

void serialize_environment_record_pretty(const EnvironmentRecord& record, json::Writer& w) {
  write_environment_record(w, record);
}

EnvironmentRecord read_environment_record(const json::Value& v) {
  EnvironmentRecord r;
  r.setup_status = default_setup_status();
  r.verification_status = default_verification_status();
  json::read_record(v, kShape, [&](std::size_t field, const json::Value& x) {
    switch (field) {
      case 0: r.adapter = json::read_string(x); break;
      case 1: r.isolation = json::read_string(x); break;
      case 2: r.os = json::read_string(x); break;
      case 3: r.architecture = json::read_string(x); break;
      case 4: r.runtime_versions = json::read_string_map(x); break;
      case 5: r.source_hashes = json::read_string_map(x); break;
      case 6: r.instruction_files = json::read_string_list(x); break;
      case 7: r.lockfiles = json::read_string_list(x); break;
      case 8: r.workspace_markers = json::read_string_list(x); break;
      case 9: r.setup_recipe = json::read_string_list(x); break;
      case 10: r.verification_recipe = json::read_string_list(x); break;
      case 11: r.setup_status = json::read_string(x); break;
      case 12: r.verification_status = json::read_string(x); break;
      case 13: r.verification_evidence_hash = json::read_string(x); break;
      case 14: r.discovery_notes = json::read_string_list(x); break;
      default: break;
    }
  });
  return r;
}

std::optional<std::size_t> match_environment_record_member(std::string_view name) {
  return detail::match_field(kShape, name);
}

}  // namespace vireton::records
