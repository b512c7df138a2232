/*
 * Pairs each blocked tool call with a yes or no that arrives on another thread, using a table of
 * promises keyed by id. approve registers a promise, sends the event and sleeps on the future
 * until a reply or a denial fulfils it.
 */
#include "vireton/serve/permissions.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireton::serve {

std::optional<std::future<bool>> PendingPermissions::add(std::uint64_t id) {
  std::promise<bool> slot;
  std::future<bool> answer = slot.get_future();
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  // Reusing a waiting id destroys the older promise, and its waiter then gets a broken promise,
  // which approve reads as no.
  waiting_.insert_or_assign(id, std::move(slot));
  return answer;
}

bool PendingPermissions::answer(std::uint64_t id, bool allow) {
  std::promise<bool> slot;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    slot = std::move(it->second);
    waiting_.erase(it);
  }
  slot.set_value(allow);
  return true;
}

void PendingPermissions::deny_waiting() {
  std::map<std::uint64_t, std::promise<bool>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiting_);
  }
  for (auto& [id, slot] : taken) slot.set_value(false);
}

void PendingPermissions::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Runs after closed_ is set, so no request can slip in between and wait forever.
  deny_waiting();
}

std::size_t PendingPermissions::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool ServeApprover::approve(std::string_view tool, const nlohmann::json& input) {
  if (!permissions_->load()) return true;
  const std::uint64_t id = next_id_.fetch_add(1);
  // Registered before the event is sent, so even an immediate reply finds its entry.
  std::optional<std::future<bool>> answer = pending_->add(id);
  // Nobody could answer it: input has ended.
  if (!answer) return false;
  events_.send(ev::PermissionRequest{.id = id, .tool = std::string(tool), .input = input});
  try {
    return answer->get();
  } catch (const std::future_error&) {
    // The entry went away unanswered.
    return false;
  }
}

}  // namespace vireton::serve
