/*
 * Scales caller coordinates into frame pixels without rounding error. Numbers become ExactDecimal
 * values (an integer times a power of ten) through exact_decimal or parse_exact_decimal, region
 * edges are added with exact_sum, and scaled_floor and scaled_ceil write value times extent over
 * display as a fraction of two BigUnsigned integers whose floor is found by binary search bounded
 * by cap. BigUnsigned keeps 32-bit limbs, least significant first, and each operation leaves no
 * zero limb on top, which is_zero and compare rely on. Exponents and fraction lengths above 100000
 * are refused so powers of ten stay bounded.
 */
#include "desktop/capture_context_scaling.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace talvex::desktop {

// Splits the value into 32-bit limbs, low first; zero gives no limbs, matching is_zero. For
// example 2^32 + 5 becomes {5, 1}.
BigUnsigned::BigUnsigned(std::uint64_t value) {
  while (value != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(value));
    value >>= 32;
  }
}

// Dropping high zero limbs keeps one form per value, which compare needs since it orders by limb
// count first.
void BigUnsigned::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

// Each limb times factor plus carry fits in 64 bits, because (2^32 - 1)^2 + (2^32 - 1) is below
// 2^64. A factor of 0 leaves zero limbs that trim removes.
void BigUnsigned::multiply_small(std::uint32_t factor) {
  std::uint64_t carry = 0;
  for (auto& limb : limbs_) {
    const std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
    limb = static_cast<std::uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  trim();
}

// The carry runs upward until it is zero, adding a limb when it passes the top; adding 0 changes
// nothing, so an empty value stays empty and trimmed.
void BigUnsigned::add_small(std::uint32_t addend) {
  std::uint64_t carry = addend;
  for (std::size_t i = 0; carry != 0; ++i) {
    if (i == limbs_.size()) limbs_.push_back(0);
    const std::uint64_t sum = static_cast<std::uint64_t>(limbs_[i]) + carry;
    limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
}

// Works in steps of 10^9, the largest power of ten under 2^32, then one step for the rest, at most
// 10^8. Exponent 20 gives two multiplications by 10^9 and one by 100.
void BigUnsigned::multiply_pow10(unsigned exponent) {
  while (exponent >= 9) {
    multiply_small(1'000'000'000u);
    exponent -= 9;
  }
  std::uint32_t rest = 1;
  while (exponent-- > 0) rest *= 10;
  if (rest != 1) multiply_small(rest);
}

BigUnsigned BigUnsigned::operator+(const BigUnsigned& other) const {
  BigUnsigned out;
  const std::size_t n = std::max(limbs_.size(), other.limbs_.size());
  // One spare limb takes the final carry; trim removes it when the carry is zero.
  out.limbs_.resize(n + 1, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t a = i < limbs_.size() ? limbs_[i] : 0;
    const std::uint64_t b = i < other.limbs_.size() ? other.limbs_[i] : 0;
    const std::uint64_t sum = a + b + carry;
    out.limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  out.limbs_[n] = static_cast<std::uint32_t>(carry);
  out.trim();
  return out;
}

int BigUnsigned::compare(const BigUnsigned& other) const {
  // Both sides are trimmed, so more limbs means a larger value; equal lengths are compared from
  // the most significant limb down.
  if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size() ? -1 : 1;
  for (std::size_t i = limbs_.size(); i-- > 0;) {
    if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i] ? -1 : 1;
  }
  return 0;
}

namespace {

// Exponents beyond this never come from a double's repr or a finite integer; refusing them
// keeps a hostile text from driving a huge power of ten.
constexpr int kMaxDecimalExponent = 100'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// numerator / denominator of value * extent / display, both as plain integers.
void scaled_fraction(const ExactDecimal& value, std::uint32_t extent, const ExactDecimal& display,
                     BigUnsigned& numerator, BigUnsigned& denominator) {
  // A zero display would make the denominator zero, so it is refused before any arithmetic.
  if (display.digits.is_zero()) throw std::invalid_argument("display extent must not be zero");
  numerator = value.digits;
  numerator.multiply_small(extent);
  denominator = display.digits;
  // With value = v * 10^a and display = d * 10^b, the ratio is v * extent * 10^(a - b) / d; the
  // power of ten goes on the numerator or the denominator so both stay integers. For 0.29 on
  // display 1 with extent 100: v = 29, a = -2, numerator 2900, denominator 100, floor 29.
  const long shift = static_cast<long>(value.exponent) - static_cast<long>(display.exponent);
  if (shift >= 0) {
    numerator.multiply_pow10(static_cast<unsigned>(shift));
  } else {
    denominator.multiply_pow10(static_cast<unsigned>(-shift));
  }
}

BigUnsigned times(const BigUnsigned& value, std::uint32_t factor) {
  BigUnsigned out = value;
  out.multiply_small(factor);
  return out;
}

// floor(numerator / denominator), at most cap. The quotient is small (a pixel index), so a
// binary search over it is all the division needed.
std::uint32_t floor_quotient(const BigUnsigned& numerator, const BigUnsigned& denominator,
                             std::uint32_t cap) {
  // When even denominator * cap does not pass the numerator, the quotient is at least cap and cap
  // is the answer; 1e300 on a 1e-300 display with cap 16384 ends here.
  if (times(denominator, cap).compare(numerator) <= 0) return cap;
  std::uint32_t low = 0;        // denominator * low <= numerator
  std::uint32_t high = cap;     // denominator * high > numerator
  // The search stops when high is low + 1; the invariants then make low the floor, after at most
  // 32 halvings.
  while (high - low > 1) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (times(denominator, mid).compare(numerator) <= 0) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

}  // namespace

// Accepts an optional sign, digits, an optional fraction and an optional signed exponent, with
// nothing after. Fraction digits count as mantissa digits, so ".5" and "5." pass while "." alone
// is refused.
std::optional<ExactDecimal> parse_exact_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  ExactDecimal out;
  std::size_t mantissa_digits = 0;
  int fraction_digits = 0;
  // Integer and fraction digits go into one integer; the decimal point only lowers the exponent
  // later. "0.29" yields digits 29 with two fraction digits.
  for (; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits) {
    out.digits.multiply_small(10);
    out.digits.add_small(static_cast<std::uint32_t>(text[i] - '0'));
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i, ++mantissa_digits) {
      out.digits.multiply_small(10);
      out.digits.add_small(static_cast<std::uint32_t>(text[i] - '0'));
      if (++fraction_digits > kMaxDecimalExponent) return std::nullopt;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      // Checking inside the loop stops the exponent as soon as it passes the limit, so "1e999999"
      // is refused.
      if (exponent > kMaxDecimalExponent) return std::nullopt;
    }
    // An exponent marker with no digits, as "1e", is refused.
    if (i == start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // A minus sign is allowed only on zero, so "-0.0" passes and "-0.5" does not.
  if (negative && !out.digits.is_zero()) return std::nullopt;
  // "1.5e2" gives digits 15 and exponent 2 - 1 = 1, that is 150.
  out.exponent = static_cast<int>(exponent - fraction_digits);
  return out;
}

std::optional<ExactDecimal> exact_decimal(const Json& number) {
  if (!json_is_number(number)) return std::nullopt;
  const std::optional<double> as_double = json_as_double(number);
  if (!as_double || !std::isfinite(*as_double)) return std::nullopt;
  // A float goes through its shortest decimal text, so 0.29 is taken as exactly 29 * 10^-2 and
  // -0.0 as zero.
  if (number.is_number_float()) return parse_exact_decimal(python_float_repr(*as_double));
  if (number.is_number_unsigned()) return ExactDecimal{BigUnsigned(number.get<std::uint64_t>()), 0};
  if (number.is_number_integer()) {
    const std::int64_t value = number.get<std::int64_t>();
    // Negative 64-bit integers are refused; a negative big integer is refused by the parser's sign
    // rule.
    if (value < 0) return std::nullopt;
    return ExactDecimal{BigUnsigned(static_cast<std::uint64_t>(value)), 0};
  }
  // A big integer: its decimal digits are kept as the binary payload.
  const auto& bytes = number.get_binary();
  return parse_exact_decimal(std::string(bytes.begin(), bytes.end()));
}

ExactDecimal exact_sum(const ExactDecimal& a, const ExactDecimal& b) {
  // Both values are moved to the smaller exponent, so the power-of-ten shifts are never negative.
  // 0.29 (29, -2) plus 1.5 (15, -1) gives 29 + 150 = 179 at exponent -2, that is 1.79.
  const int exponent = std::min(a.exponent, b.exponent);
  BigUnsigned left = a.digits;
  left.multiply_pow10(static_cast<unsigned>(a.exponent - exponent));
  BigUnsigned right = b.digits;
  right.multiply_pow10(static_cast<unsigned>(b.exponent - exponent));
  return ExactDecimal{left + right, exponent};
}

std::int64_t scaled_floor(const ExactDecimal& value, std::uint32_t extent,
                          const ExactDecimal& display, std::uint32_t cap) {
  BigUnsigned numerator, denominator;
  scaled_fraction(value, extent, display, numerator, denominator);
  return floor_quotient(numerator, denominator, cap);
}

std::int64_t scaled_ceil(const ExactDecimal& value, std::uint32_t extent,
                         const ExactDecimal& display, std::uint32_t cap) {
  BigUnsigned numerator, denominator;
  scaled_fraction(value, extent, display, numerator, denominator);
  const std::uint32_t floor = floor_quotient(numerator, denominator, cap);
  // The ceiling equals the floor only when the division is exact or the cap was reached; 155/10
  // floors to 15, and 10 * 15 is not 155, so the answer is 16.
  if (floor == cap || times(denominator, floor).compare(numerator) == 0) return floor;
  return static_cast<std::int64_t>(floor) + 1;
}

}  // namespace talvex::desktop
