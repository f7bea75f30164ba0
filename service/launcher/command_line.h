// Command-line pieces the launcher and the direct server entry share: both read their
// arguments the way Python's argparse does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvex::command_line {

// Python's int() of a command-line value: blanks around, an optional sign, decimal digits.
// Values far outside every range saturate, so the range check still refuses them.
inline std::optional<std::int64_t> parse_integer(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < 1'000'000'000'000) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A following argument that starts with '-' is an option unless it reads as a number.
inline bool looks_like_option(const std::string& value) {
  return !value.empty() && value.front() == '-' && !parse_integer(value);
}

// "--name=value" as its name and inline value; any other argument is its own name.
struct Argument {
  std::string name;
  std::optional<std::string> inline_value;
};

inline Argument split_argument(const std::string& arg) {
  Argument split{arg, std::nullopt};
  if (arg.rfind("--", 0) == 0) {
    const auto equals = arg.find('=');
    if (equals != std::string::npos) {
      split.name = arg.substr(0, equals);
      split.inline_value = arg.substr(equals + 1);
    }
  }
  return split;
}

}  // namespace talvex::command_line
