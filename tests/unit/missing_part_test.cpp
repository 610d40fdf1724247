// A part a test needs that the machine lacks (test_support/missing_part.hpp): outside CI a skip
// that says why, under CI a failure that names the part; in a table of cases only that case goes,
// and the cases after it still run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support/missing_part.hpp"

namespace {

// A test's top, for want of a part: nothing after it runs.
void wants_a_tool(bool& went_on) {
  PELNIRA_MISSING("wg not installed");
  went_on = true;
}

// CI set to `value` (none: unset) while it lives.
struct CiVariable {
  std::optional<std::string> before;
  explicit CiVariable(const char* value) {
    if (const char* v = std::getenv("CI")) before = v;
    if (value) ::setenv("CI", value, 1);
    else ::unsetenv("CI");
  }
  ~CiVariable() {
    if (before) ::setenv("CI", before->c_str(), 1);
    else ::unsetenv("CI");
  }
};

}  // namespace

TEST(MissingPart, SkipsOutsideCiFailsUnderItAndATableGoesOnWithItsNextCase) {
  using Type = testing::TestPartResult::Type;
  struct Case {
    const char* ci;
    Type result;
  };
  for (const Case& c : {Case{nullptr, Type::kSkip}, Case{"false", Type::kSkip}, Case{"true", Type::kNonFatalFailure}}) {
    SCOPED_TRACE(c.ci ? c.ci : "CI unset");
    CiVariable ci(c.ci);
    std::vector<int> ran;
    bool went_on = false;
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      for (int row : {1, 2, 3}) {
        if (row == 2) {
          PELNIRA_MISSING_IN_CASE("Xvfb did not start");
          continue;
        }
        ran.push_back(row);
      }
      wants_a_tool(went_on);
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    EXPECT_FALSE(went_on);
    ASSERT_EQ(results.size(), 2);
    const auto& in_case = results.GetTestPartResult(0);
    const auto& at_top = results.GetTestPartResult(1);
    EXPECT_EQ(in_case.type(), c.result);
    EXPECT_EQ(at_top.type(), c.result == Type::kSkip ? Type::kSkip : Type::kFatalFailure);
    EXPECT_NE(std::string(in_case.message()).find("Xvfb did not start"), std::string::npos) << in_case.message();
    EXPECT_NE(std::string(at_top.message()).find("wg not installed"), std::string::npos) << at_top.message();
  }
}
