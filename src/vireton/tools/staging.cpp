/*
 * Keeps the staged texts behind one mutex, and hands out copies so that no caller of these methods
 * is left with a reference into the map once the lock is released.
 */
#include "vireton/tools/staging.h"

namespace vireton::tools {

std::optional<std::string> StagingOverlay::get(const std::filesystem::path& path) const {
  // The mutex is not recursive, so a with_lock callback must not call this or the other locking
  // methods.
  std::lock_guard lock(mu_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void StagingOverlay::stage(const std::filesystem::path& path, std::string text) {
  std::lock_guard lock(mu_);
  map_[path] = std::move(text);
}

std::vector<std::pair<std::filesystem::path, std::string>> StagingOverlay::changes() const {
  std::lock_guard lock(mu_);
  return {map_.begin(), map_.end()};
}

void StagingOverlay::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

}  // namespace vireton::tools
