#pragma once
// Assertions on child processes that say, when they fail, how the child ended.
#include <gtest/gtest.h>

#include "support/process.h"

namespace lumaret::testing {

inline ::testing::AssertionResult ExitedCleanly(const ProcessResult& result) {
  if (result.exited_cleanly()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child " << result.describe();
}

inline ::testing::AssertionResult Started(const ChildProcess& child) {
  if (child.started()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child could not start: " << child.start_error();
}

}  // namespace lumaret::testing
