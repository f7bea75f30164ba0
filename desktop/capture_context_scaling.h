// Exact scaling of caller coordinates into frame pixels.
//
// Callers send coordinates measured on whatever display size they rendered the frame at,
// often as decimal fractions. Scaling them in binary floating point lets 0.29 * 100 land on
// 28.999..., one pixel off, so each number is taken at the exact value of its shortest
// decimal text (what the caller wrote) and the scaling is done in exact rational arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.h"

namespace talvex::desktop {

// Unsigned integer of any size, only as much arithmetic as the scaling needs.
class BigUnsigned {
 public:
  BigUnsigned() = default;
  explicit BigUnsigned(std::uint64_t value);

  bool is_zero() const { return limbs_.empty(); }
  void multiply_small(std::uint32_t factor);
  void add_small(std::uint32_t addend);
  void multiply_pow10(unsigned exponent);
  BigUnsigned operator+(const BigUnsigned& other) const;
  // -1, 0 or 1.
  int compare(const BigUnsigned& other) const;

 private:
  void trim();
  std::vector<std::uint32_t> limbs_;  // least significant first, no trailing zero limbs
};

// A non-negative exact decimal: digits * 10^exponent.
struct ExactDecimal {
  BigUnsigned digits;
  int exponent = 0;
};

// The exact value of a JSON number: an integer as it stands, a float as its shortest
// decimal text (Python's repr). nullopt for a negative, non-finite or non-numeric value.
std::optional<ExactDecimal> exact_decimal(const Json& number);
// Parses decimal text such as "29", "0.29", "1e-05", "-0.0" (negative zero is zero).
std::optional<ExactDecimal> parse_exact_decimal(std::string_view text);

ExactDecimal exact_sum(const ExactDecimal& a, const ExactDecimal& b);

// floor(value * extent / display) and ceil(value * extent / display), never above `cap`.
// `display` must not be zero.
std::int64_t scaled_floor(const ExactDecimal& value, std::uint32_t extent,
                          const ExactDecimal& display, std::uint32_t cap);
std::int64_t scaled_ceil(const ExactDecimal& value, std::uint32_t extent,
                         const ExactDecimal& display, std::uint32_t cap);

}  // namespace talvex::desktop
