#include "vireton/base/time.h"

#include <cstdint>
#include <thread>

#include <fmt/core.h>

namespace vireton {

std::string utc_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Split in whole seconds and days, flooring so that instants before 1970
  // land in the right second. The start of the first day is not itself a
  // nanosecond time point near the clock's ends (it overflows), so the
  // parts are counted separately.
  const std::int64_t ns = time_point_cast<nanoseconds>(t).time_since_epoch().count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --seconds;
  }
  std::int64_t day = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};

  // The clock's range (years 1677 to 2262 in nanoseconds) keeps the year
  // within four digits.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), of_day / 3600,
                                of_day / 60 % 60, of_day % 60);
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::chrono::system_clock::time_point RealClock::now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::monotonic() const {
  return std::chrono::steady_clock::now();
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

void RealSleeper::sleep_for(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace vireton
