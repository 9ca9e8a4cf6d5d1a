// Test support: what a test does when something it needs from the machine (a
// network namespace, the ip tool, a test peer, a mount) is missing. At a desk
// it is skipped with the reason; under CI (CI=true) the same is a failure, so
// a run that tested nothing never passes there.
#pragma once
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

namespace test_support {

inline bool running_under_ci() {
  const char* ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

} // namespace test_support

// Use as GTEST_SKIP: QV_PEER_MISSING() << "why"; returns from the test (or
// its SetUp), as a skip at a desk and as a fatal failure under CI.
#define QV_PEER_MISSING()                                                                        \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                                                  \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                   \
                           ::test_support::running_under_ci() ? "missing under CI" : "",         \
                           ::test_support::running_under_ci() ? ::testing::TestPartResult::kFatalFailure \
                                                              : ::testing::TestPartResult::kSkip)
