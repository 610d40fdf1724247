/*
 * Checks the text helpers. Case mapping can turn one character into several, and trimming follows
 * the Unicode White_Space property. Counting and cutting work by code point rather than by byte,
 * and UTF-8 is validated and repaired. The file also covers debug quoting of strings and
 * optionals, and base64 that accepts only canonical input.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/debug.hpp"
#include "util/unicode.hpp"

using namespace pelnira::util;

TEST(Unicode, FullCaseMappingAndWhiteSpace) {
  EXPECT_EQ(to_lower("NetworkError: TIMEOUT"), "networkerror: timeout");
  EXPECT_EQ(to_lower("\xC4\xB0STANBUL"), "i\xCC\x87stanbul");  // İ -> i + combining dot
  EXPECT_EQ(to_lower("\xC3\x87\xC4\x9E\xC3\x96\xC5\x9E\xC3\x9C"), "\xC3\xA7\xC4\x9F\xC3\xB6\xC5\x9F\xC3\xBC");
  // Upper-casing can lengthen the text: the two-byte sequence in the input becomes "SS".
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(trim("\xE2\x80\x83 \t x y \n\xC2\xA0"), "x y");  // em space, NBSP are White_Space
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");    // zero-width space is not
  // take_chars counts code points, so 2 keeps the two-byte first character plus "a", three bytes
  // in all. count_chars gives 3 for the same four-byte text.
  EXPECT_EQ(take_chars("\xC3\xA7" "ab", 2), "\xC3\xA7" "a");
  EXPECT_EQ(count_chars("\xC3\xA7" "ab"), 3u);
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  // A sequence cut off at the end is invalid, and sanitize_utf8 replaces it rather than dropping
  // it.
  EXPECT_EQ(sanitize_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(iequals("SYSTEM\\CurrentControlSet", "system\\currentcontrolset"));
}

TEST(Debug, StringsAndOptionals) {
  // Quotes the text and escapes quote, backslash and newline. Optionals print as Some(...) around
  // the inner debug form, or as None.
  EXPECT_EQ(debug_str("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug(std::optional<std::string>()), "None");
  EXPECT_EQ(debug(std::optional<int>(3)), "Some(3)");
}

TEST(Base64, EncodeAndCanonicalDecode) {
  const std::vector<uint8_t> data = {0xfb, 0xff, 0x01};
  // The bytes 0xfb and 0xff reach the last two alphabet characters, which are "+" and "/" in
  // standard base64 and "-" and "_" in the URL form. The URL form drops padding, so a single byte
  // becomes two characters.
  EXPECT_EQ(base64_encode(data), "+/8B");
  EXPECT_EQ(base64url_encode_nopad(data), "-_8B");
  EXPECT_EQ(base64url_encode_nopad(std::vector<uint8_t>{1}), "AQ");
  EXPECT_EQ(*base64_decode("AQ=="), std::vector<uint8_t>{1});
  EXPECT_FALSE(base64_decode("AR==").ok());  // trailing bits set
  // Padding must be complete and may appear only at the end, and URL-alphabet characters are
  // refused by the standard decoder.
  EXPECT_FALSE(base64_decode("AQ=").ok());
  EXPECT_FALSE(base64_decode("A=Q=").ok());
  EXPECT_FALSE(base64_decode("-_8B").ok());
}
