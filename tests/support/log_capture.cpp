/*
 * Installs a process-wide logger that appends each record to a list, which lines() copies out
 * under the same lock; destruction installs a null logger.
 */
#include "support/log_capture.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include "vireton/base/log.h"

namespace vireton::testing {

LogCapture::LogCapture(const std::string& filter) : shared_(std::make_shared<Shared>()) {
  auto parsed = log::Filter::parse(filter);
  if (!parsed) throw std::invalid_argument("bad log filter: " + filter);
  // The sink holds its own share of the list, so the list stays alive even if the logger outlives
  // this object.
  auto shared = shared_;
  log::install(std::make_shared<const log::Logger>(
      log::Settings{.filter = *parsed, .colour = false}, [shared](std::string_view line) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        const std::lock_guard hold(shared->lock);
        shared->lines.emplace_back(line);
      }));
}

LogCapture::~LogCapture() { log::install(std::shared_ptr<const log::Logger>()); }

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard hold(shared_->lock);
  return shared_->lines;
}

}  // namespace vireton::testing
