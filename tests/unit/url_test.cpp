// Percent-decoding, query lookup and the secret comparison shared by the bridge, browser sign-in
// and the stand-in service.
#include <gtest/gtest.h>

#include "util/url.hpp"

using namespace pelnira::util;

// Bad escapes are copied as they are, so "%zz%4" and a trailing "100%" come back unchanged; +
// becomes a space, %2B a literal plus, and hex digits may be either case.
TEST(Url, DecodeComponentKeepsBadEscapesAndReadsPlusAsSpace) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%2Bb+c", "a+b c"},
      {"ab%2Bc", "ab+c"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%C3%B6%c3%bc", "öü"},
      {"%FF", "\xFF"},  // bytes, not checked for UTF-8
      {"%00x", std::string("\0x", 2)},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Labels a failure with its input text, so the failing case can be found in the table.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url::decode_component(c.text), c.decoded);
  }
}

// Here a bad escape gives nullopt instead of a copy, + stays as it is, and %2e%2e or %2F decode to
// dots or a slash with no normalising.
TEST(Url, DecodePathFailsOnBadEscapesAndKeepsPlus) {
  EXPECT_EQ(url::decode_path("/assets/%2e%2e/a+b.js"), "/assets/../a+b.js");
  EXPECT_EQ(url::decode_path("/a%2Fb"), "/a/b");
  EXPECT_EQ(url::decode_path("/assets/%zz.js"), std::nullopt);
  EXPECT_EQ(url::decode_path("/100%"), std::nullopt);
  EXPECT_EQ(url::decode_path("/%4"), std::nullopt);
  EXPECT_EQ(url::decode_path(""), "");
}

// Keys are decoded before comparing, so c%6Fde matches code; a pair with no = is skipped, only the
// first = splits, and an empty value still counts as found.
TEST(Url, QueryValueTakesTheFirstPairWithThatDecodedKey) {
  EXPECT_EQ(url::query_value("code=1&code=2", "code"), "1");
  EXPECT_EQ(url::query_value("state=s&code=c", "code"), "c");
  EXPECT_EQ(url::query_value("code&code=later", "code"), "later");
  EXPECT_EQ(url::query_value("&&c%6Fde=x%3Dy=z", "code"), "x=y=z");
  EXPECT_EQ(url::query_value("v=1&token=a+b%2B&x", "token"), "a b+");
  EXPECT_EQ(url::query_value("codes=1", "code"), std::nullopt);
  EXPECT_EQ(url::query_value("code", "code"), std::nullopt);
  EXPECT_EQ(url::query_value("", "code"), std::nullopt);
  EXPECT_EQ(url::query_value("code=", "code"), "");
  EXPECT_EQ(url::query_value("code=&code=2", "code"), "");
  EXPECT_EQ(url::query_value("=1&code=%zz", "code"), "%zz");
}

// Prefix, longer and empty inputs all differ in length, so only the whole secret matches.
TEST(Url, ConstantTimeEqualComparesWholeSecrets) {
  const std::string secret = "dGpvWNYuB2WmjN29g5rdov9bBa63zWXxMsJyZHvdKMFy";
  EXPECT_TRUE(url::constant_time_equal(secret, secret));
  EXPECT_FALSE(url::constant_time_equal(secret.substr(0, 20), secret));
  EXPECT_FALSE(url::constant_time_equal(secret + "x", secret));
  EXPECT_FALSE(url::constant_time_equal("", secret));
  std::string other = secret;
  // Changes only the last character, whatever it was, so the lengths stay equal.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(url::constant_time_equal(other, secret));
}
