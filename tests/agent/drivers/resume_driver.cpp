// Started by the agent tests as a real process, once per stage of a task
// that outlives its process:
//
//   resume_driver persist <root> <identity> <reply>
//       runs "explain the parser" with persistence on, the engine answering
//       <reply>; prints "mission <id>" and exits.
//   resume_driver resume <root> <identity> <mission id> <instruction> <reply>
//       restores the mission into a fresh executor and runs the follow-up;
//       prints "<halt> <message count>" and exits.
//
// A failure prints "error: <message and causes>" and exits 1.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vireton/agent/constitution.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/plan_execution.h"
#include "vireton/agent/zorid.h"
#include "vireton/base/error.h"
#include "vireton/engine/mock.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/default_registry.h"

namespace {

using namespace vireton;

// Text files only, and a ladder of one shell tier that passes.
class PassingLanguage final : public repo::LanguageAdapter {
 public:
  std::string name() const override { return "text"; }
  std::vector<std::string> extensions() const override { return {"txt"}; }
  bool detect(const std::filesystem::path&) const override { return true; }
  std::vector<repo::Symbol> symbols(std::string_view, const std::filesystem::path&) const override {
    return {};
  }
  bool syntax_ok(std::string_view, const std::filesystem::path&) const override { return true; }
  std::vector<repo::LadderTier> ladder() const override {
    return {repo::LadderTier(1, "check", "/bin/sh", {"-c", "true"})};
  }
  bool handles(const std::filesystem::path& path) const override {
    return path.extension() == ".txt";
  }
};

agent::Zorid executor(const std::filesystem::path& root, const std::string& identity,
                      const std::string& reply) {
  agent::ExecutorParts parts{
      .engine = std::make_shared<engine::MockEngine>(
          "mock", std::vector<engine::Response>{engine::Response::from_text(reply)}, true),
      .tools = tools::default_registry(),
      .tool_context = tools::ToolContext(root),
      .vurori = agent::VuroriState{tools::make_vurori(root, tools::verifier_sandbox_policy(), true),
                                   true},
      .symbols = repo::SymbolIndex(root, std::make_shared<PassingLanguage>()),
      .constitution = agent::load_constitution(root),
      .limits = {20, 6, 2},
      .tracer = mission::Tracer(root, "driver"),
      .max_tokens = 8192,
      .judge = false,
  };
  agent::Zorid z = agent::executor_new(std::move(parts));
  z.settings.memory = false;
  agent::check_restore_preconditions(z, identity);
  return z;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "persist") {
      agent::Zorid z = executor(args[1], args[2], args[3]);
      agent::execute_plan(z, "explain the parser", agent::Plan{{"explain the parser"}});
      std::printf("mission %s\n", z.mission->state.identity.mission_id.c_str());
      return 0;
    }
    if (args.size() == 6 && args[0] == "resume") {
      agent::Zorid z = executor(args[1], args[2], args[5]);
      agent::restore_from_checkpoint(z, args[3]);
      const agent::RunOutcome outcome = agent::run_task_turn(z, args[4]);
      std::printf("%s %zu\n", std::string(agent::halt_text(outcome.halt)).c_str(),
                  z.messages.size());
      return 0;
    }
    std::fprintf(stderr, "usage: see the head of resume_driver.cpp\n");
    return 2;
  } catch (const Error& e) {
    std::printf("error: %s\n", e.alternate().c_str());
    return 1;
  }
}
