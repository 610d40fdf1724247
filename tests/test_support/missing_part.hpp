#pragma once
// A part of the machine that a test needs and that is not there: a tool, Xvfb, a mount, the
// browser tests' packages. Outside CI the test (in a table of cases: that case) is skipped and
// says why. Under CI (CI=true), where every part is installed, it is a failure that names the
// part: a stage must not stay green for tests that never ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/netns.hpp"

namespace pelnira::test {

inline bool on_ci() {
  const char* v = std::getenv("CI");
  return v && std::string_view(v) == "true";
}

// Those of `tools` that do not run (`TOOL --version`), joined with ", "; empty when all of them do.
inline std::string missing_tools(const std::vector<std::string>& tools) {
  std::string missing;
  for (const auto& t : tools)
    if (run({t, "--version"}).status != 0) missing += (missing.empty() ? "" : ", ") + t;
  return missing;
}

inline std::string missing_part_text(const std::string& part) {
  return on_ci() ? "a part this test needs is missing, and CI must have it: " + part : part;
}

}  // namespace pelnira::test

// Ends the test (at its top, or in a fixture's SetUp) for want of `part`.
#define PELNIRA_MISSING(part)                                                           \
  return GTEST_MESSAGE_(::pelnira::test::missing_part_text(part).c_str(),               \
                        ::pelnira::test::on_ci() ? ::testing::TestPartResult::kFatalFailure \
                                                 : ::testing::TestPartResult::kSkip)

// The case of a table that wants `part` is skipped (a failure under CI) and the table goes on:
// `PELNIRA_MISSING_IN_CASE(part); continue;`. A skip recorded so leaves the test skipped only
// when none of its other cases failed.
#define PELNIRA_MISSING_IN_CASE(part)                                                      \
  GTEST_MESSAGE_(::pelnira::test::missing_part_text(part).c_str(),                         \
                 ::pelnira::test::on_ci() ? ::testing::TestPartResult::kNonFatalFailure \
                                          : ::testing::TestPartResult::kSkip)
