// GoogleTest matchers for Result<T> and Error.
//
//   EXPECT_THAT(Parse("x"), IsOk());
//   EXPECT_THAT(Validate(op), HasCode("invalid_operation"));
//   EXPECT_THAT(Merge(p), HasMessage("tree is missing"));
#pragma once

#include <gmock/gmock.h>

#include "base/result.h"

namespace ow::testing {

template <typename R>
std::string DescribeResult(const R& r) {
  return r.ok() ? std::string("ok") : "error \"" + r.error().message() + "\"";
}

MATCHER(IsOk, "is ok") {
  if (!arg.ok()) *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.ok();
}

// The first coded error in the chain has exactly this code.
MATCHER_P(HasCode, code, "fails with code " + ::testing::PrintToString(code)) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  const Error* coded = FirstCoded(arg.error());
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return coded && coded->code() == std::string(code);
}

// The error's full message is exactly this text.
MATCHER_P(HasMessage, message, "fails with message " + ::testing::PrintToString(message)) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string(message);
}

}  // namespace ow::testing
