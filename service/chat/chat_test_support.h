// What the chat store's test files share: the clock's start, two agent ids and the refusal check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "service/chat/chat_store.h"

namespace talvex::chat_test {

inline constexpr double kStart = 1'700'000'000.0;
inline const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

template <typename F>
void expect_chat_error(F&& f, const std::string& code, const std::string& message, int status = 400) {
  try {
    f();
    ADD_FAILURE() << "expected " << code;
  } catch (const ChatError& error) {
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.status(), status);
  }
}

}  // namespace talvex::chat_test
