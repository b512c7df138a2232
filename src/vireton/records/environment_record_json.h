/*
 * Maps the record's C++ fields to JSON member names in one table that serves reading and writing
 * alike, so the two directions cannot drift apart.
 */
#pragma once
// The environment record's JSON binding (base/json/bind.h), for this
// room's readers and writers and the records that hold an environment.

#include <type_traits>

#include "vireton/base/json/bind.h"
#include "vireton/records/environment_record.h"

namespace vireton::records {

// Left-off setup_status and verification_status read as their defaults.
inline const auto& json_binding(std::type_identity<EnvironmentRecord>) {
  // The fifteen entries stand in the struct's field order. The array form carries no names, so
  // moving an entry changes which field an array element fills, and adding one changes the 15 in
  // that form's error text. The table is static because the function returns a reference to it.
  static constexpr auto kBinding = json::record(
      "struct EnvironmentRecord", json::member("adapter", &EnvironmentRecord::adapter),
      json::member("isolation", &EnvironmentRecord::isolation),
      json::member("os", &EnvironmentRecord::os),
      json::member("architecture", &EnvironmentRecord::architecture),
      json::member("runtime_versions", &EnvironmentRecord::runtime_versions),
      json::member("source_hashes", &EnvironmentRecord::source_hashes),
      json::member("instruction_files", &EnvironmentRecord::instruction_files),
      json::member("lockfiles", &EnvironmentRecord::lockfiles),
      json::member("workspace_markers", &EnvironmentRecord::workspace_markers),
      json::member("setup_recipe", &EnvironmentRecord::setup_recipe),
      json::member("verification_recipe", &EnvironmentRecord::verification_recipe),
      json::member("setup_status", &EnvironmentRecord::setup_status, json::Presence::defaulted),
      json::member("verification_status", &EnvironmentRecord::verification_status,
                   json::Presence::defaulted),
      json::member("verification_evidence_hash", &EnvironmentRecord::verification_evidence_hash,
                   json::Presence::optional_defaulted),
      json::member("discovery_notes", &EnvironmentRecord::discovery_notes));
  return kBinding;
}

}  // namespace vireton::records
