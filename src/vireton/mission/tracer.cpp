#include "vireton/mission/tracer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"
#include "vireton/base/log.h"
#include "vireton/base/output.h"
#include "vireton/engine/conversation.h"
#include "vireton/mission/trace_event.h"

namespace vireton::mission {
namespace {

constexpr std::string_view kSessionTarget = "vireton::session";

// The innermost cause reads best after the warning's own words.
std::string cause_text(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->chain().back();
  return e.what();
}

// Observes, echoes and appends; false when the line did not reach the file
// (or could not be built), so an exchange delta knows to reset next time.
bool emit(const Tracer& tracer, const TraceEvent& event) {
  const bool exchange = event.is_exchange();
  if (!exchange && tracer.observer && *tracer.observer) {
    try {
      (*tracer.observer)(event);
    } catch (const std::exception& e) {
      log::warn(kSessionTarget, "trace observer failed: {}", cause_text(e));
    }
  }
  const bool echo = tracer.echo && !exchange;
  if (!tracer.path && !echo) return true;

  std::string line;
  try {
    line = trace_line(event, tracer.run_id, tracer.clock->now());
    line.push_back('\n');
  } catch (const std::exception& e) {
    log::warn(kSessionTarget, "could not serialize trace event: {}", cause_text(e));
    return false;
  }

  if (echo) {
    try {
      write_out(stdout, line);
    } catch (const Error& e) {
      // A closed or full standard output must not cost the trace file; the
      // front end that owns standard output decides what its loss means.
      if (tracer.echo_lost && *tracer.echo_lost) {
        try {
          (*tracer.echo_lost)(e);
        } catch (const std::exception& told) {
          log::warn(kSessionTarget, "trace echo failure went unheard: {}", cause_text(told));
        }
      }
    } catch (const std::exception&) {
      // Likewise.
    }
  }
  if (!tracer.path) return true;
  return append_trace_line(tracer, line);
}

// The part of a request a delta line leaves out: a change here means the
// reader's copy from the last reset line is stale.
std::string head_digest(const engine::EngineRequest& request) {
  Sha256 h;
  h.update(json::quote(request.system));
  h.update(engine::write_tool_definitions(request.tools));
  return h.finish_hex();
}

}  // namespace

struct Tracer::Exchanges {
  std::mutex lock;
  std::uint64_t traced = 0;
  // What the last traced request held, to tell a pure append from a
  // rewritten history of the same or greater length.
  std::string head;
  std::vector<std::string> message_digests;
  bool last_line_lost = false;
  // The trace file's lines, counted for file_lines().
  std::atomic<std::uint64_t> lines_written{0};
  std::atomic<std::uint64_t> lines_lost{0};
};

bool append_trace_line(const Tracer& tracer, const std::string& line) {
  Tracer::Exchanges& state = *tracer.exchanges_;
  try {
    fs::append_line_unsynced(*tracer.path, line, 0600);
    state.lines_written.fetch_add(1, std::memory_order_relaxed);
    return true;
  } catch (const std::exception& e) {
    if (state.lines_lost.fetch_add(1, std::memory_order_relaxed) == 0) {
      log::warn(kSessionTarget, "could not write trace to {}: {} (the trace is incomplete; "
                "no further warning is given)", tracer.path->string(), cause_text(e));
    }
    return false;
  }
}

Tracer::Tracer(std::filesystem::path workspace_root, std::string label_text, const Clock& clk)
    : workspace(std::move(workspace_root)),
      label(std::move(label_text)),
      clock(&clk),
      exchanges_(std::make_unique<Exchanges>()) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      clk.now().time_since_epoch())
                      .count();
  run_id = fmt::format("{}-{}", ::getpid(), ns < 0 ? 0 : ns);
}

Tracer::~Tracer() = default;
Tracer::Tracer(Tracer&&) noexcept = default;
Tracer& Tracer::operator=(Tracer&&) noexcept = default;

Tracer Tracer::with_file(std::filesystem::path file) && {
  const std::filesystem::path parent = file.parent_path();
  if (!parent.empty()) fs::create_private_directories(parent);
  path = std::move(file);
  return std::move(*this);
}

std::uint64_t Tracer::traced_messages() const {
  const std::lock_guard hold(exchanges_->lock);
  return exchanges_->traced;
}

Tracer::FileLines Tracer::file_lines() const {
  return FileLines{.written = exchanges_->lines_written.load(std::memory_order_relaxed),
                   .lost = exchanges_->lines_lost.load(std::memory_order_relaxed)};
}

std::filesystem::path default_trace_path(const std::filesystem::path& workspace) {
  return workspace / ".vireton" / fmt::format("trace-{}.jsonl", ::getpid());
}

void write_trace_event(const Tracer& tracer, const TraceEvent& event) {
  emit(tracer, event);
}

void trace_exchange_delta(Tracer& tracer, std::uint64_t step, const engine::EngineRequest& request,
                          const engine::Response& response) {
  if (!tracer.log_exchanges || !tracer.path) return;
  Tracer::Exchanges& state = *tracer.exchanges_;
  const std::lock_guard hold(state.lock);
  try {
    const std::uint64_t n = state.traced;
    const std::uint64_t m = request.messages.size();
    std::vector<std::string> digests;
    digests.reserve(request.messages.size());
    for (const engine::Message& message : request.messages) {
      digests.push_back(sha256_hex(engine::write_message(message)));
    }
    std::string head = head_digest(request);

    const bool delta = n > 0 && m >= n && !state.last_line_lost && head == state.head &&
                       std::equal(state.message_digests.begin(), state.message_digests.end(),
                                  digests.begin());
    TraceEvent::ExchangeDelta event;
    event.step = step;
    event.reset = !delta;
    event.messages_start = delta ? n : 0;
    if (!delta) {
      event.system = request.system;
      event.tools = request.tools;
    }
    event.messages.assign(request.messages.begin() + static_cast<std::ptrdiff_t>(event.messages_start),
                          request.messages.end());
    event.response = response;

    const bool written = emit(tracer, TraceEvent(std::move(event)));
    state.traced = m;
    state.head = std::move(head);
    state.message_digests = std::move(digests);
    state.last_line_lost = !written;
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the next exchange starts afresh.
    state.last_line_lost = true;
    log::warn(kSessionTarget, "could not serialize trace event: {}", cause_text(e));
  }
}

}  // namespace vireton::mission
