/*
 * Builds the missions the store tests work on and reads their journals back from disk. Creation
 * makes the folder, begins the mission in it and appends the creation event, so a caller receives
 * a mission whose journal already has its first record. The readers go to the journal file instead
 * of the object's memory, which lets a test compare what was written with what the live mission
 * holds.
 */
#include "mission/mission_fixture.h"

#include <sstream>

#include "vireton/base/fs.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/store.h"

namespace vireton::mission::testing {

records::MissionState initial_state(std::string id) {
  records::MissionState s;
  s.identity.mission_id = std::move(id);
  s.identity.created_at = "2024-03-01T09:05:07.250+00:00";
  s.contract = {"make the parser accept tabs",
                {"/work/space"},
                {"paths outside the workspace"},
                {"consequential actions obey the active approval policy"},
                "workspace_mutation",
                {"the requested outcome is implemented"}};
  s.contract_revision = 1;
  // Copied from s.contract once that is complete: validation refuses a state whose last history
  // entry differs from the current contract or its revision.
  s.contract_history = {{1, s.contract, "initial contract"}};
  s.policy.execution_mode = "unattended";
  s.policy.tool_grants = {"edit_file", "read_file", "run"};
  s.policy.secret_handles_only = true;
  s.budget.token_limit = 4096;
  s.budget.tool_limit = 40;
  s.budget.retry_limit = 1;
  s.workspace.root_identity = "/work/space";
  records::EnvironmentRecord env;
  env.adapter = "rust";
  env.isolation = "process";
  env.os = "linux";
  env.architecture = "x86_64";
  env.lockfiles = {"Cargo.lock"};
  s.environment = env;
  return s;
}

Mission create_mission(const std::filesystem::path& root, std::string id) {
  return create_mission(root, initial_state(std::move(id)));
}

Mission create_mission(const std::filesystem::path& root, records::MissionState initial) {
  const std::filesystem::path dir = ensure_mission_dir(root, initial.identity.mission_id);
  Mission m = Mission::begin(dir, initial);
  // `initial` is moved from here, last, because the folder name and begin read it first.
  append_journal_event(m, records::CreatedEvent{std::move(initial)});
  return m;
}

records::TransitionEvent move(records::MissionPhase from, records::MissionPhase to,
                              std::string cause) {
  return {from, to, std::move(cause)};
}

records::KnowledgeRecordedEvent knowledge(std::string id, std::string content) {
  return {{std::move(id), records::KnowledgeKind::observed, std::move(content), "read", 0}};
}

std::string journal_bytes(const Mission& m) {
  return fs::read_whole_file(m.journal_path, kJournalLimit + 1);
}

std::vector<std::string> journal_lines(const Mission& m) {
  std::vector<std::string> lines;
  std::istringstream in(journal_bytes(m));
  // A final line without its line feed is still returned, and an empty journal gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Mission reopen(const Mission& m) {
  // From /w/.vireton/missions/m-1 three parents up is /w, and the folder's own name is the id.
  return replay_mission(m.dir.parent_path().parent_path().parent_path(),
                        m.dir.filename().string());
}

}  // namespace vireton::mission::testing
