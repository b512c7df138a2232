#pragma once
// The system text of every engine turn: a base prompt, the constitution
// and, when there is one, the exact symbol index.

#include <cstddef>
#include <string>
#include <string_view>

#include "vireton/agent/constitution.h"
#include "vireton/repo/dededa/symbol_index.h"

namespace vireton::agent {

// The executor's base prompt.
inline constexpr std::string_view kZoridSystemPrompt =
    "You are Zorid, the executing half of the Vireton harness. You carry out a plan by "
    "reading and editing files in the workspace and running build and test commands. Work "
    "one step at a time. When the whole task is complete and verified, reply with a short "
    "summary and no tool calls.";

// The most bytes the rendered symbol index may take in the system text.
inline constexpr std::size_t kSymbolIndexBudget = 24000;

// `base`, then the constitution under its heading, then the symbol index
// section when `symbols` is given and holds at least one declaration.
std::string compose_system_prompt(const Constitution& constitution, std::string_view base,
                                  const repo::SymbolIndex* symbols);

// Whether a task text asks for a change (true) or only for an answer.
bool classify_intent(std::string_view text);

}  // namespace vireton::agent
