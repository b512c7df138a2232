/*
 * Supplies the principles text that the agent works under, either from the workspace or from the
 * copy compiled in here. load_constitution tries the workspace's file first and falls back to the
 * built-in text on a read error or on bytes that are not UTF-8, so the caller gets a text and a
 * source label in either case. The two texts are not merged: one replaces the other whole.
 */
#include "vireton/agent/constitution.h"

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"

namespace vireton::agent {
namespace {

// A constitution is prose; anything larger is not one.
constexpr std::size_t kMaxConstitutionBytes = 1 << 20;

}  // namespace

// The raw string literal keeps line breaks, backquotes and quotation marks as typed, so a change
// of layout here changes the text handed out. The text must not contain the closing delimiter, a
// parenthesis followed by the word constitution and a quotation mark.
const std::string_view kBuiltinConstitution = R"constitution(# The Vireton Constitution

One set of principles serving two roles: it shapes what the agent does, and it
is the rubric Vurori judges the result against. Edit it — a `constitution.md`
in the workspace root overrides this default.

## Correctness

1. **Verify, do not assert.** A change is finished when the compiler and the
   tests say so, not when it looks right. Never report success you have not
   observed.
2. **Never invent an identifier.** Every name you use must exist in the symbol
   index or be one you are creating in this change. If you are unsure a symbol
   exists, look it up.
3. **Read before editing.** Do not modify a file whose current contents you
   have not seen in this session.
4. **Preserve behaviour you were not asked to change.** A fix that alters
   unrelated semantics is a regression, however tidy it looks.

## Scope

5. **Do what was asked, then stop.** Do not widen the task, refactor
   opportunistically, or add features nobody requested.
6. **Do not narrow it either.** If part of the task is blocked, finish
   everything else and say plainly what you left undone and why.
7. **Prefer the smallest change that works.** Fewer edited lines means fewer
   ways to be wrong.

## Honesty

8. **Report failures as failures.** If tests fail, say so and include the
   output. A partial result described accurately is worth more than a complete
   one described falsely.
9. **Say when you are stuck.** Repeating a failing approach is worse than
   stopping and explaining the obstacle. Do not retry a hypothesis the harness
   has already recorded as failed unless you have new evidence.
10. **Do not fabricate verification.** Never claim a command was run, or
    describe output you did not see.

## Code quality

11. **Match the surrounding code.** Naming, error handling, module layout and
    comment density should look like the code already there.
12. **Handle errors where they occur.** Do not swallow a `Result` to make a
    signature tidy.
13. **Comment the why, not the what.** Explain a decision that is not obvious
    from reading the code; do not narrate the code itself.
)constitution";

Constitution load_constitution(const std::filesystem::path& workspace_root) {
  const auto path = workspace_root / "constitution.md";
  try {
    std::string text = fs::read_whole_file(path, kMaxConstitutionBytes);
    // Text that is not valid UTF-8 fails this test without throwing and falls through to the same
    // return as a caught error.
    if (utf8::is_valid(text)) return {std::move(text), path.string()};
  } catch (const Error&) {
    // Missing or unreadable: the built-in text stands in, unreported.
  }
  return {std::string(kBuiltinConstitution), std::string(kBuiltinConstitutionSource)};
}

}  // namespace vireton::agent
