/*
 * Drives the client_* functions against a fake editor that logs each request it gets. The two
 * tests cover an editor that answers, one whose turn is cancelled, and one that throws. Reads and
 * questions report trouble as nullopt, while writes and terminal runs report it as a failed
 * outcome the caller can tell apart from unavailable.
 */
#include "vireton/tools/client_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/fake_client_io.h"

namespace vireton::tools {
namespace {

using vireton::testing::FakeClientIo;
using namespace std::chrono_literals;

TEST(ClientIo, AnswersOnlyWithTheCapabilityAndWithoutCancellation) {
  // Every capability is on, so the refusals below come from the empty command or the cancellation
  // alone.
  FakeClientIo editor(FakeClientIo::Capabilities{true, true, true, true});
  editor.set_buffer("/ws/a.rs", "buffer");
  editor.set_terminal_result(TerminalRun{0, "ok"});
  editor.set_answer("yes");
  EXPECT_EQ(client_read_text_file(editor, "/ws/a.rs"), "buffer");
  EXPECT_EQ(client_write_text_file(editor, "/ws/b.rs", "text"), ClientWrite::written());
  EXPECT_EQ(client_terminal_run(editor, "/ws", {"cargo", "test"}, 5s),
            ClientRun::finished(TerminalRun{0, "ok"}));
  EXPECT_EQ(client_elicit(editor, "Proceed?", {"yes", "no"}), "yes");
  // An empty command never reaches the editor.
  EXPECT_EQ(client_terminal_run(editor, "/ws", {}, 5s), ClientRun::unavailable());
  EXPECT_THAT(editor.requests(), ::testing::ElementsAre("read /ws/a.rs", "write /ws/b.rs",
                                                        "terminal cargo", "elicit Proceed?"));

  // The same four kinds of call are repeated on the same fake, so its request log carries on from
  // above.
  editor.set_cancelled(true);
  EXPECT_EQ(client_read_text_file(editor, "/ws/a.rs"), std::nullopt);
  EXPECT_EQ(client_write_text_file(editor, "/ws/b.rs", "text").outcome, ClientOutcome::failed);
  EXPECT_EQ(client_terminal_run(editor, "/ws", {"ls"}, 5s).outcome, ClientOutcome::failed);
  EXPECT_EQ(client_elicit(editor, "Proceed?", {}), std::nullopt);
  // Still the four requests made before the cancellation: a cancelled call returns without asking
  // the editor.
  EXPECT_EQ(editor.requests().size(), 4u);
}

// A read or a question can be answered elsewhere; an action whose fate is
// unknown must not be done again, so it counts as failed.
TEST(ClientIo, AFailingImplementationMeansNoResultOrAFailedAction) {
  FakeClientIo editor(FakeClientIo::Capabilities{true, true, true, true});
  // Throwing must not escape the wrappers; for an action, the exception's text follows a fixed
  // prefix in the failure message.
  editor.set_throws(true);
  EXPECT_EQ(client_read_text_file(editor, "/ws/a.rs"), std::nullopt);
  EXPECT_EQ(client_write_text_file(editor, "/ws/a.rs", "x"),
            ClientWrite::failed("the editor link failed: editor link broke"));
  EXPECT_EQ(client_terminal_run(editor, "/ws", {"ls"}, 1s),
            ClientRun::failed("the editor link failed: editor link broke"));
  EXPECT_EQ(client_elicit(editor, "?", {}), std::nullopt);
}

}  // namespace
}  // namespace vireton::tools
