/*
 * Checks that Result holds either a value or an err text, and that a default Status is a success.
 */
#include <gtest/gtest.h>

#include "util/result.hpp"

using pelnira::util::err;
using pelnira::util::Result;

TEST(Result, HoldsValueOrText) {
  Result<int> a = 5;
  Result<int> b = err("boom");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "boom");
  pelnira::util::Status s;
  EXPECT_TRUE(s.ok());
}
