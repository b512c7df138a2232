#pragma once
// The Zelto console's board of agent sessions: the editor front end reports
// each new session and each finished prompt turn. Reporting never waits and
// never fails: one worker thread, "zelto-board", posts the reports in order
// from a bounded queue, each post bounded by a time-out, and drops whatever
// cannot be delivered.
//
//   SessionReporter report = zelto_session_reporter(env, config.engine);
//   report({{"id", id}, {"name", id}, {"role", "executor"}, {"mode", "ask"}, ...});
//
// Session data goes to the console only when the run uses the Zelto engine
// or ZELTO_CONSOLE_URL names the console explicitly; otherwise the reporter
// does nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/cancel.h"
#include "vireton/base/env.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::providers {

using SessionReporter = std::function<void(nlohmann::json session)>;

// One report ready to go: where, with which key, and the body (the report
// written compactly, its members in name order).
struct BoardPost {
  std::string target;
  std::optional<std::string> key;
  std::string body;
};

// The post of one report as the environment says now: the console address
// is ZELTO_CONSOLE_URL as set (when set, valid UTF-8 and not empty), else
// the node's address from ZELTO_BASE_URL, else the loopback node, followed
// by "/api/sessions"; the key is ZELTO_CONSOLE_KEY. Nothing when the key
// would cross the network in the clear.
std::optional<BoardPost> board_post_for(const EnvLookup& env, const nlohmann::json& report);

// Whether reports may be posted at all: the engine is zelto, or
// ZELTO_CONSOLE_URL is set (valid UTF-8, not empty).
bool board_may_post(const EnvLookup& env, engine::EngineKind engine);

struct BoardSettings {
  // Bounds one post, connection and reply head included.
  std::chrono::milliseconds post_timeout{10'000};
  // Reports waiting beyond this many are dropped.
  std::size_t queue_limit = 64;
};

// The worker that delivers posts, one at a time, in the order given.
class ZeltoBoard {
 public:
  explicit ZeltoBoard(BoardSettings settings = {});
  // shutdown().
  ~ZeltoBoard();
  ZeltoBoard(const ZeltoBoard&) = delete;
  ZeltoBoard& operator=(const ZeltoBoard&) = delete;

  // Queues the post and returns at once; false when it was dropped (the
  // queue is full, or the board is shut down). Starts the worker on first
  // use.
  bool post(BoardPost post);
  // Stops taking posts, delivers what is queued for at most one post
  // time-out, then abandons the rest and joins the worker. Idempotent.
  void shutdown();

  // The process's board, shut down when the process exits.
  static std::shared_ptr<ZeltoBoard> process_board();

 private:
  void run();

  const BoardSettings settings_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<BoardPost> queue_;
  bool stopping_ = false;
  bool worker_done_ = false;
  CancelToken abandon_;
  std::thread worker_;
};

// The reporter of a session host: a no-op unless the board may post;
// otherwise each call resolves its post from `env` and hands it to the
// process's board.
SessionReporter zelto_session_reporter(const EnvLookup& env, engine::EngineKind engine);
// The same with a board of the caller's.
SessionReporter zelto_session_reporter(const EnvLookup& env, engine::EngineKind engine,
                                       std::shared_ptr<ZeltoBoard> board);

}  // namespace vireton::providers
