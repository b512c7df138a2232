#pragma once
// UTC time text, and the clock and sleeper seams that let tests run
// time-dependent code without waiting.

#include <chrono>
#include <string>

namespace vireton {

// RFC 3339 text of a UTC instant, the form every record of this program
// stores: "YYYY-MM-DDTHH:MM:SS", then a fraction only when the instant is
// not a whole second — 3 digits when it is a whole number of milliseconds,
// else 6 when a whole number of microseconds, else 9 — and the offset
// written "+00:00", never "Z". Example: "2024-03-01T09:05:07.250+00:00".
// Readers of these records accept any string, so there is no parser.
std::string utc_time_text(std::chrono::system_clock::time_point t);

// Wall time for records, steady time for deadlines and intervals.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The system clocks.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// A process-wide RealClock.
const Clock& real_clock();

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks for `d`; zero or negative returns at once.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override;
};

// A process-wide RealSleeper.
Sleeper& real_sleeper();

}  // namespace vireton
