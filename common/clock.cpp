/*
 * Supplies the real and a hand-driven implementation of the wall and monotonic clocks, a real
 * sleeper, and ISO text forms of epoch seconds. SystemClock and SystemSleeper read the operating
 * system through std::chrono, and each is shared through one process-wide instance. ManualClock
 * keeps both readings in a State held by shared_ptr and guarded by its mutex, so copies of one
 * ManualClock see and move the same time. Every formatter goes through split_utc, which checks and
 * splits the seconds once; date_time and fraction then write the digits into fixed-width
 * templates. is_iso_time_with_offset is a separate hand-written parser that checks text against
 * the same calendar rules.
 */
#include "common/clock.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvex {

double SystemClock::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // duration<double> converts the tick count to seconds and keeps the part below a second as the
  // fraction.
  return std::chrono::duration<double>(since).count();
}

double SystemClock::monotonic() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

std::shared_ptr<SystemClock> SystemClock::instance() {
  // A function-local static is built once, even when the first calls are concurrent, so every
  // caller gets the same pointer.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::State {
  std::mutex mutex;
  double wall;
  double mono;
};

ManualClock::ManualClock(double wall, double mono) : state_(std::make_shared<State>()) {
  state_->wall = wall;
  state_->mono = mono;
}

double ManualClock::now() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wall;
}

double ManualClock::monotonic() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->mono;
}

void ManualClock::advance(double seconds) {
  // Both readings move under one lock, so concurrent advance calls never lose a step; set_wall
  // moves only the wall reading, as a clock change would.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wall += seconds;
  state_->mono += seconds;
}

void ManualClock::set_wall(double wall) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wall = wall;
}

void SystemSleeper::sleep(double seconds) {
  if (!(seconds > 0)) return;  // also NaN
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<SystemSleeper> SystemSleeper::instance() {
  static const auto sleeper = std::make_shared<SystemSleeper>();
  return sleeper;
}

namespace {

struct UtcParts {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t micros;
};

double round_half_even(double x) {
  double rounded = std::round(x);
  // std::round sends halves away from zero; on an exact half, rounding x/2 and doubling picks the
  // even neighbour instead, e.g. 2.5 gives 2 and -2.5 gives -2.
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// Splits epoch seconds the way Python's datetime.fromtimestamp does: the fraction is rounded
// half-to-even to whole microseconds first, and every form below derives from that split.
UtcParts split_utc(double epoch_seconds) {
  if (!std::isfinite(epoch_seconds)) throw std::invalid_argument("timestamp is not finite");
  double whole = 0;
  double frac = std::modf(epoch_seconds, &whole);
  // frac keeps the sign of the input; e.g. -0.5 gives whole -0 and frac -500000, which the branch
  // below turns into 500000 with whole -1, i.e. 23:59:59.5 the day before.
  frac = round_half_even(frac * 1e6);
  // Rounding can reach a full second: 0.9999996 gives 999999.6, rounded to 1000000, so the second
  // carries and the fraction becomes 0.
  if (frac >= 1e6) {
    frac -= 1e6;
    whole += 1.0;
  } else if (frac < 0) {
    frac += 1e6;
    whole -= 1.0;
  }
  // Years 1 to 9999 only, like Python; this bound also keeps the arithmetic in range.
  if (whole < -62135596800.0 || whole > 253402300799.0) {
    throw std::out_of_range("year is out of range");
  }
  const auto secs = static_cast<std::int64_t>(whole);
  // Integer division truncates toward zero, so negative seconds need the correction below to
  // floor; e.g. -86401 gives days -1 and rem -1, corrected to days -2 and rem 86399.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Floored division by the 400-year cycle, so days before its origin land in a negative era while
  // doe stays 0 or more.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February of the next year, which is
  // why the year gains one for months 1 and 2.
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return UtcParts{year,
                  month,
                  day,
                  static_cast<unsigned>(rem / 3600),
                  static_cast<unsigned>((rem % 3600) / 60),
                  static_cast<unsigned>(rem % 60),
                  static_cast<std::int64_t>(frac)};
}

// Digits written in place: every record of a chat page carries several of these times. Years
// are 1 to 9999 and the fraction is below 10^digits (split_utc), so the widths are fixed.
void put_digits(char* at, std::uint64_t value, int width) {
  // Fills from the right; digits beyond width would be dropped, which the ranges above rule out.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::string date_time(const UtcParts& p) {
  // The template holds the separators; each put_digits call overwrites only its digit slot at
  // offsets 0, 5, 8, 11, 14 and 17.
  std::string out = "0000-00-00T00:00:00";
  put_digits(out.data(), static_cast<std::uint64_t>(p.year), 4);
  put_digits(out.data() + 5, p.month, 2);
  put_digits(out.data() + 8, p.day, 2);
  put_digits(out.data() + 11, p.hour, 2);
  put_digits(out.data() + 14, p.minute, 2);
  put_digits(out.data() + 17, p.second, 2);
  return out;
}

std::string fraction(std::int64_t value, int digits) {
  // E.g. fraction(5, 3) starts as four dots, then positions 1 to 3 become 005, giving ".005".
  std::string out(static_cast<std::size_t>(digits) + 1, '.');
  put_digits(out.data() + 1, static_cast<std::uint64_t>(value), digits);
  return out;
}

}  // namespace

std::string iso_utc_seconds_z(double epoch_seconds) {
  return date_time(split_utc(epoch_seconds)) + "Z";
}

std::string iso_utc_millis_z(double epoch_seconds) {
  const UtcParts p = split_utc(epoch_seconds);
  // Integer division truncates: 999900 microseconds give .999, not a rounded 1.000.
  return date_time(p) + fraction(p.micros / 1000, 3) + "Z";
}

std::string iso_utc_micros_z(double epoch_seconds) {
  const UtcParts p = split_utc(epoch_seconds);
  return date_time(p) + fraction(p.micros, 6) + "Z";
}

std::string iso_utc_python(double epoch_seconds) {
  const UtcParts p = split_utc(epoch_seconds);
  std::string out = date_time(p);
  // Python's isoformat leaves the fraction out when it is zero.
  if (p.micros != 0) out += fraction(p.micros, 6);
  return out + "+00:00";
}

std::string iso_utc_python_seconds(double epoch_seconds) {
  return date_time(split_utc(epoch_seconds)) + "+00:00";
}

namespace {

// The number of `count` digits at `at`, moving `at` past them; -1 when they are not all
// ASCII digits.
int take_digits(std::string_view text, std::size_t& at, std::size_t count) {
  int value = 0;
  for (std::size_t k = 0; k < count; ++k, ++at) {
    // Running off the end or meeting a non-digit returns -1, which each caller's range check
    // rejects; at may be left partway, but the caller then returns false.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
    value = value * 10 + (text[at] - '0');
  }
  return value;
}

// at moves past a mismatched character too; every caller returns false at once when this fails.
bool take(std::string_view text, std::size_t& at, char c) { return at < text.size() && text[at++] == c; }

int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap rule: 2000 is leap, 2100 is not. month must already be 1 to 12, since kDays is
  // indexed by month - 1.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

bool is_iso_time_with_offset(std::string_view text) {
  std::size_t at = 0;
  const int year = take_digits(text, at, 4);
  // year < 1 rejects both the -1 of a failed read and year 0000.
  if (year < 1 || !take(text, at, '-')) return false;
  const int month = take_digits(text, at, 2);
  if (month < 1 || month > 12 || !take(text, at, '-')) return false;
  const int day = take_digits(text, at, 2);
  if (day < 1 || day > days_in_month(year, month) || !take(text, at, 'T')) return false;
  const int hour = take_digits(text, at, 2);
  if (hour < 0 || hour > 23 || !take(text, at, ':')) return false;
  const int minute = take_digits(text, at, 2);
  if (minute < 0 || minute > 59 || !take(text, at, ':')) return false;
  const int second = take_digits(text, at, 2);
  // 60 is accepted as a leap second on any date and time of day, with no check that one occurred
  // there.
  if (second < 0 || second > 60) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot needs 1 to 6 digits, so ".Z" and a seven-digit fraction fail.
    if (at == start || at - start > 6) return false;
  }
  // Z must end the text, so any trailing character fails.
  if (at < text.size() && text[at] == 'Z') return at + 1 == text.size();
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  ++at;
  const int offset_hours = take_digits(text, at, 2);
  if (offset_hours < 0 || offset_hours > 23 || !take(text, at, ':')) return false;
  const int offset_minutes = take_digits(text, at, 2);
  // Offset hours run 0 to 23, so +24:00 fails, and the offset must end the text.
  return offset_minutes >= 0 && offset_minutes <= 59 && at == text.size();
}

}  // namespace talvex
