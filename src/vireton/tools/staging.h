#pragma once
// The staging overlay of a dry run: for each staged file (absolute
// workspace path) the complete new text, the latest one written.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vireton::tools {

class StagingOverlay {
 public:
  // Paths order component by component.
  using Map = std::map<std::filesystem::path, std::string>;

  StagingOverlay() = default;
  StagingOverlay(const StagingOverlay&) = delete;
  StagingOverlay& operator=(const StagingOverlay&) = delete;

  std::optional<std::string> get(const std::filesystem::path& path) const;
  // Replaces an earlier text of the path.
  void stage(const std::filesystem::path& path, std::string text);
  // A copy, in path order.
  std::vector<std::pair<std::filesystem::path, std::string>> changes() const;
  void clear();

  // Runs `f` on the map with the lock held throughout, for operations that
  // must see and change the overlay as one step (applying staged files).
  // `f` may call into the edit history (overlay first, then history).
  template <typename F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mu_;
  Map map_;
};

}  // namespace vireton::tools
