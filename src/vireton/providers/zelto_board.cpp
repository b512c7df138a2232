#include "vireton/providers/zelto_board.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/json/write.h"
#include "vireton/base/log.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/zelto_node.h"
#include "vireton/net/http.h"
#include "vireton/net/url.h"

namespace vireton::providers {

namespace {

// ZELTO_CONSOLE_URL when it names an address at all.
std::optional<std::string> console_url(const EnvLookup& env) {
  std::optional<std::string> value = env("ZELTO_CONSOLE_URL");
  if (!value || !utf8::is_valid(*value) || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool board_may_post(const EnvLookup& env, engine::EngineKind engine) {
  return engine == engine::EngineKind::zelto || console_url(env).has_value();
}

std::optional<BoardPost> board_post_for(const EnvLookup& env, const nlohmann::json& report) {
  const std::string address = console_url(env).value_or(engine::normalize_zelto_base_url(
      engine::zelto_base_url_setting(env).value_or(std::string())));
  BoardPost post{fmt::format("{}/api/sessions", address), engine::zelto_console_key(env), {}};
  if (post.key && !net::key_may_travel_to(post.target)) {
    // Board failures are silent; this one is worth a line for whoever asks.
    log::debug("vireton::providers",
               "Zelto board: not sending ZELTO_CONSOLE_KEY over plain HTTP to a host that is not "
               "this machine; report dropped");
    return std::nullopt;
  }
  try {
    post.body = json::compact_text(report);
  } catch (const std::exception&) {
    return std::nullopt;  // a report the writer cannot write is lost like any other
  }
  return post;
}

ZeltoBoard::ZeltoBoard(BoardSettings settings) : settings_(settings) {}

ZeltoBoard::~ZeltoBoard() { shutdown(); }

bool ZeltoBoard::post(BoardPost post) {
  const std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= settings_.queue_limit) return false;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return false;
    }
  }
  queue_.push_back(std::move(post));
  changed_.notify_all();
  return true;
}

void ZeltoBoard::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  if (!worker_.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.post_timeout;
  if (!changed_.wait_until(lock, deadline, [&] { return worker_done_; })) abandon_.cancel();
  std::thread worker = std::move(worker_);  // a second shutdown finds nothing to join
  lock.unlock();
  if (worker.joinable()) worker.join();
}

void ZeltoBoard::run() {
  ::pthread_setname_np(::pthread_self(), "zelto-board");
  net::ClientSettings settings;
  settings.connect_timeout = settings_.post_timeout;
  settings.request_timeout = settings_.post_timeout;
  std::optional<net::HttpClient> client;
  try {
    client.emplace(settings);
  } catch (const std::exception&) {
    client.reset();  // no client: every report is dropped
  }
  for (;;) {
    BoardPost next;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty() || abandon_.cancelled()) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!client) continue;
    net::HttpRequest request{.method = "POST",
                             .url = std::move(next.target),
                             .headers = {{"content-type", "application/json"}},
                             .body = std::move(next.body)};
    if (next.key) {
      request.headers.push_back({"Authorization", fmt::format("Bearer {}", *next.key)});
    }
    try {
      // Only the head is awaited; the console's answer changes nothing.
      (void)client->send(request, &abandon_);
    } catch (const std::exception&) {
      // An unreachable or silent console loses the report, nothing more.
    }
  }
  const std::lock_guard lock(mu_);
  worker_done_ = true;
  changed_.notify_all();
}

std::shared_ptr<ZeltoBoard> ZeltoBoard::process_board() {
  // Shut down (not merely released) at exit: reporters may still hold the
  // board, and the worker must not outlive the process's statics.
  struct Holder {
    std::shared_ptr<ZeltoBoard> board = std::make_shared<ZeltoBoard>();
    // The HTTP and TLS libraries register their exit clean-up when first
    // set up, which a client no longer does; setting them up here, before
    // this holder is complete, makes that clean-up run after the drain
    // below, not under a post still going.
    Holder() {
      try {
        net::load_http_library();
      } catch (const std::exception&) {
        // Nothing could be posted now, and a library set up by a later post
        // would clean up before the drain: the board takes no posts.
        board->shutdown();
      }
    }
    ~Holder() { board->shutdown(); }
  };
  static Holder holder;
  return holder.board;
}

SessionReporter zelto_session_reporter(const EnvLookup& env, engine::EngineKind engine) {
  if (!board_may_post(env, engine)) return [](nlohmann::json) {};
  return zelto_session_reporter(env, engine, ZeltoBoard::process_board());
}

SessionReporter zelto_session_reporter(const EnvLookup& env, engine::EngineKind engine,
                                       std::shared_ptr<ZeltoBoard> board) {
  if (!board_may_post(env, engine)) return [](nlohmann::json) {};
  return [env, board = std::move(board)](nlohmann::json session) {
    if (std::optional<BoardPost> post = board_post_for(env, session)) {
      (void)board->post(std::move(*post));
    }
  };
}

}  // namespace vireton::providers
