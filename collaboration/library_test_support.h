// Shared by the room library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace talvex {

// `call` must raise `code` with `status` and, unless `message` is empty, that exact message.
template <typename F>
void expect_refusal(F&& call, const std::string& code, const std::string& message, int status) {
  try {
    call();
    ADD_FAILURE() << "expected " << code;
  } catch (const CodedError& error) {
    EXPECT_EQ(error.code(), code) << error.message();
    if (!message.empty()) {
      EXPECT_EQ(error.message(), message);
    }
    EXPECT_EQ(error.status(), status) << code;
  }
}

}  // namespace talvex
