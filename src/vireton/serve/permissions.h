#pragma once
// Serve mode's permission prompts: once the client has declared that it
// answers them, every mutating tool call emits "permission_request" with a
// fresh id and waits for the client's "permission" reply; until then every
// call is allowed at once. Replies travel through PendingPermissions, which
// the command reader answers from its own thread.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "vireton/agent/zorid.h"
#include "vireton/base/channel.h"
#include "vireton/serve/events.h"

namespace vireton::serve {

// The requests waiting for the client's reply, by id. The mutex is held
// only to add, remove or take entries, never while a prompt waits. Once
// closed (the client's input has ended) no request can be answered, so
// none is taken any more.
class PendingPermissions {
 public:
  // Adds a waiting request; the future gives its answer, or fails with a
  // broken promise when the entry is dropped unanswered. Nothing once the
  // table is closed: the request is denied.
  std::optional<std::future<bool>> add(std::uint64_t id);
  // Answers the request with `id`; false when none waits under that id.
  bool answer(std::uint64_t id, bool allow);
  // Denies every request waiting now; later ones are asked as before.
  void deny_waiting();
  // Closes the table: every waiting request is denied and the table left
  // empty, and every later one is refused by `add`.
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::promise<bool>> waiting_;
  bool closed_ = false;
};

// At end of input: denies what waits, and what asks later.
inline void deny_pending_permissions(PendingPermissions& table) { table.close(); }

// The executor's approver hook in serve mode.
class ServeApprover : public agent::ToolApprover {
 public:
  ServeApprover(Sender<ServeEvent> events, std::shared_ptr<PendingPermissions> pending,
                std::shared_ptr<std::atomic<bool>> permissions)
      : events_(std::move(events)),
        pending_(std::move(pending)),
        permissions_(std::move(permissions)) {}

  // serve_permission_prompt: allowed at once while permissions are off;
  // otherwise blocks until the reply, or the denial at end of input. Once
  // input has ended it denies at once without asking.
  bool approve(std::string_view tool, const nlohmann::json& input) override;

 private:
  Sender<ServeEvent> events_;
  std::shared_ptr<PendingPermissions> pending_;
  std::shared_ptr<std::atomic<bool>> permissions_;
  // Ids run 1, 2, 3, ... over the whole of serve mode.
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vireton::serve
