#include "vireton/agent/step_loop.h"

#include <algorithm>

#include <fmt/core.h>

#include "vireton/agent/compaction.h"
#include "vireton/agent/context_budget.h"
#include "vireton/agent/dispatch.h"
#include "vireton/agent/halting.h"
#include "vireton/agent/interjections.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/agent/tool_call.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/prompt_fallback.h"
#include "vireton/mission/episode_recall.h"
#include "vireton/mission/trace_event.h"
#include "vireton/tools/vurori/baseline_view.h"
#include "vireton/tools/vurori/ladder.h"

namespace vireton::agent {
namespace {

// Hands the conversation to the request and takes it back afterwards,
// whatever happens in between: copying a long conversation for every turn
// costs more than the turn's own bookkeeping.
class LentConversation {
 public:
  LentConversation(std::vector<engine::Message>& owner, engine::EngineRequest& request)
      : owner_(owner), request_(request) {
    request_.messages = std::move(owner_);
  }
  ~LentConversation() { owner_ = std::move(request_.messages); }
  LentConversation(const LentConversation&) = delete;
  LentConversation& operator=(const LentConversation&) = delete;

 private:
  std::vector<engine::Message>& owner_;
  engine::EngineRequest& request_;
};

std::uint32_t cap32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

}  // namespace

std::optional<std::string> budget_notice(std::uint64_t max_steps, std::uint64_t target_steps,
                                         std::uint64_t step) {
  if (step <= target_steps) return std::nullopt;
  const std::uint64_t remaining = max_steps + 1 >= step ? max_steps + 1 - step : 0;
  const double fraction =
      max_steps == 0 ? 0.0 : static_cast<double>(remaining) / static_cast<double>(max_steps);
  if (remaining < 2) {
    return fmt::format(
        "BUDGET: this is your final step ({} of {}). Stop making changes. Summarize what you "
        "completed and state plainly what remains unfinished.",
        step, max_steps);
  }
  if (fraction <= 0.25) {
    return fmt::format(
        "BUDGET: step {} of {}, {} remaining. Finish the current change and verify it. Do not "
        "begin anything new.",
        step, max_steps, remaining);
  }
  if (fraction <= 0.5) {
    return fmt::format(
        "BUDGET: step {} of {} (target was {}). Prefer finishing over exploring. If you are "
        "blocked, say so rather than trying another angle.",
        step, max_steps, target_steps);
  }
  return fmt::format(
      "BUDGET: step {} of {} (target was {}), {} remaining. You are past the target, so favour "
      "converging on a working change. Changing approach is still worth it if the current one "
      "is not working; repeating it unchanged is not.",
      step, max_steps, target_steps, remaining);
}

void TraceStreamDelta::operator()(engine::StreamDelta delta) const {
  if (auto* thinking = std::get_if<engine::StreamDelta::Thinking>(&delta.value)) {
    if (thinking->text.empty()) return;
    mission::write_trace_event(*tracer_,
                               mission::TraceEvent::Thought{step_, std::move(thinking->text)});
  } else if (auto* text = std::get_if<engine::StreamDelta::Text>(&delta.value)) {
    if (text->text.empty()) return;
    streamed_->store(true);
    mission::write_trace_event(*tracer_,
                               mission::TraceEvent::AgentMessage{step_, std::move(text->text)});
  }
}

void capture_baseline(Zorid& executor) {
  if (executor.tool_context.preview || !executor.vurori.baseline_enabled) return;
  tools::Vurori& ladder = executor.vurori.ladder;
  using Stand = tools::BaselineStatus::Stand;
  switch (ladder.baseline.stand()) {
    case Stand::to_take: tools::capture_baseline(ladder, executor.symbols.languages()); return;
    case Stand::to_take_again:
      tools::take_baseline_again(ladder, executor.symbols.languages());
      return;
    case Stand::taken:
    case Stand::lost: return;
  }
}

RunOutcome step_loop(Zorid& executor, const RunInputs& inputs) {
  // A cancel pressed after the previous run belongs to that run.
  if (executor.cancel_cleared_at_run_start) executor.cancel->store(false);
  const bool whole_task = !inputs.step_mode;
  try {
    capture_baseline(executor);
  } catch (...) {
    // Cancelled while the baseline was taken: there is none, and the next
    // run takes it; this one ends before its first turn.
    if (!executor.cancel->exchange(false) && !interrupt::foreground_interrupted()) throw;
    return handle_halt(executor, Halt::cancelled, 0, std::nullopt, "", whole_task);
  }
  advance_to_execution(executor);
  begin_attempt(executor);

  RunState state;
  if (inputs.max_steps == 0) {
    return handle_halt(executor, Halt::budget_exhausted, 0, state.last_report, state.last_text,
                       whole_task, state.rolled_back);
  }

  for (std::uint64_t step = 1; step <= inputs.max_steps; ++step) {
    state.step = step;
    // An interrupt of the foreground run counts even when a child agent
    // sharing the flag took it first.
    if (executor.cancel->exchange(false) || interrupt::foreground_interrupted()) {
      return handle_halt(executor, Halt::cancelled, step - 1, state.last_report, state.last_text,
                         whole_task, state.rolled_back);
    }
    // An interrupt wakes whatever the step waits on (the engine, a tool, the
    // ladder) with an error; with the cancel flag set that is the cancel
    // taking effect, and the run ends through its cancelled halt.
    Halt halt = Halt::continue_;
    try {
      if (auto notice = budget_notice(inputs.max_steps, inputs.target_steps, step)) {
        executor.messages.push_back(user_message(std::move(*notice)));
      }
      std::vector<std::string> notes = drain_interjections(*executor.interjections);
      if (!notes.empty()) {
        executor.messages.push_back(user_message(render_interjection_message(notes)));
        mission::write_trace_event(executor.tracer,
                                   mission::TraceEvent::Interjected{step, std::move(notes)});
      }
      mission::write_trace_event(
          executor.tracer,
          mission::TraceEvent::StepStarted{step, fmt::format("engine turn {}", step)});

      executor.engine->ensure_ready();

      const std::optional<std::uint32_t> window = executor.engine->context_window();
      const ContextBudget budget =
          apply_context_budget(executor.settings, window, executor.compact_threshold);
      mission::write_trace_event(
          executor.tracer,
          mission::TraceEvent::ContextBudgeted{step, estimate_tokens(executor.messages),
                                               budget.budget, budget.input_limit, budget.compact_at,
                                               budget.completion, budget.protocol, window});

      const std::uint64_t count_before = executor.messages.size();
      if (const std::optional<ElidedRange> elided = compact_context(executor)) {
        mission::write_trace_event(
            executor.tracer,
            mission::TraceEvent::ContextCompacted{step, estimate_tokens(executor.messages),
                                                  budget.budget, budget.input_limit,
                                                  cap32(executor.compact_threshold), window});
        record_compaction(executor, count_before, executor.messages.size(), *elided);
        if (auto recall = mission::episode_recall_for_task(executor.settings.memory,
                                                            executor.episodes, executor.task)) {
          executor.messages.push_back(user_message(std::move(*recall)));
        }
      }

      engine::EngineRequest request;
      request.system =
          compose_system_prompt(executor.constitution, executor.system_prompt, &executor.symbols);
      for (const auto& tool : executor.tools.tools()) request.tools.push_back(tool->definition());
      request.max_tokens = std::max<std::uint32_t>(budget.completion, 1);
      request.temperature = 0;

      const TraceStreamDelta sink(executor.tracer, step);
      engine::Response reply;
      {
        LentConversation lent(executor.messages, request);
        reply = engine::stream_with_tool_fallback(*executor.engine, request, std::cref(sink));
        if (executor.tracer.log_exchanges && executor.tracer.path) {
          mission::trace_exchange_delta(executor.tracer, step, request, reply);
        }
      }

      // Two calls under one id could not both be answered, and the
      // conversation would be refused by the engine and by the checkpoint.
      give_tool_calls_distinct_ids(reply);
      const std::string text = engine::response_text(reply);
      const bool blank = utf8::is_blank(text);
      const std::vector<ToolCall> calls = response_tool_calls(reply);
      // An assistant message with nothing in it is refused by model APIs and
      // would poison every later request of the conversation. The reply is
      // moved, not copied: its content may be large.
      if (!blank || !calls.empty()) {
        executor.messages.push_back({engine::Role::assistant, std::move(reply.content)});
      }
      if (!blank) {
        state.last_text = text;
        if (!sink.streamed()) {
          mission::write_trace_event(executor.tracer,
                                     mission::TraceEvent::AgentMessage{step, text});
        }
      }

      TurnRecord turn;
      if (!calls.empty()) {
        dispatch_tool_calls(executor, state, turn, step, calls);
      } else if (blank) {
        executor.messages.push_back(user_message(std::string(kEmptyReplyMessage)));
      } else {
        verify_final_answer(executor, state, turn, inputs, step);
      }

      halt = decide_halt(executor, state, turn, inputs, step);
    } catch (...) {
      if (!executor.cancel->exchange(false) && !interrupt::foreground_interrupted()) throw;
      halt = Halt::cancelled;
    }
    if (halt != Halt::continue_) {
      return handle_halt(executor, halt, step, state.last_report, state.last_text, whole_task,
                         state.rolled_back);
    }
  }
  // decide_halt ends the run at the last step at the latest.
  return handle_halt(executor, Halt::budget_exhausted, inputs.max_steps, state.last_report,
                     state.last_text, whole_task, state.rolled_back);
}

}  // namespace vireton::agent
