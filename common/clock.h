// Injected clocks and sleeper, and the ISO 8601 forms the program writes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace talvex {

// Wall clock: seconds since the epoch as a double. Monotonic clock: seconds from an
// arbitrary origin. Tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;        // wall seconds
  virtual double monotonic() = 0;  // monotonic seconds
};

class SystemClock : public Clock {
 public:
  double now() override;
  double monotonic() override;
  static std::shared_ptr<SystemClock> instance();
};

// A clock that moves only when told; thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double mono = 1000.0);
  double now() override;
  double monotonic() override;
  void advance(double seconds);  // moves both clocks
  void set_wall(double wall);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(double seconds) = 0;
};

class SystemSleeper : public Sleeper {
 public:
  void sleep(double seconds) override;
  static std::shared_ptr<SystemSleeper> instance();
};

// ISO 8601 UTC forms of epoch seconds. The seconds are split as Python's
// datetime.fromtimestamp splits them (fraction rounded half-to-even to microseconds); a
// non-finite value throws std::invalid_argument, a year outside 1..9999 std::out_of_range.
// "2026-12-15T06:47:09Z" (whole seconds, fraction dropped)
std::string iso_utc_seconds_z(double epoch_seconds);
// "2026-12-15T06:47:09.123Z" (milliseconds, truncated)
std::string iso_utc_millis_z(double epoch_seconds);
// "2026-12-15T06:47:09.123456Z" (microseconds)
std::string iso_utc_micros_z(double epoch_seconds);
// Python's datetime.fromtimestamp(t, timezone.utc).isoformat(): "2026-12-15T06:47:09+00:00",
// or with ".ffffff" when the microseconds are not zero.
std::string iso_utc_python(double epoch_seconds);
// Same with timespec="seconds": "2026-12-15T06:47:09+00:00".
std::string iso_utc_python_seconds(double epoch_seconds);

// Whether `text` is an ISO 8601 date and time with a UTC offset that names a real instant:
// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 6 digits, then "Z" or "+HH:MM" or
// "-HH:MM". The date must exist in the Gregorian calendar (years 1 to 9999), the hour be 0 to
// 23, the minute 0 to 59, the second 0 to 60 (a leap second) and the offset less than a day
// with minutes 0 to 59.
bool is_iso_time_with_offset(std::string_view text);

}  // namespace talvex
