#pragma once
// Unicode helpers that never depend on the process locale.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelnira::util {

// Full Unicode lower-casing (root locale), so "İ" becomes "i̇" and "ẞ" becomes "ß".
std::string to_lower(std::string_view utf8);
// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view utf8);
// Trims code points with the White_Space property from both ends.
std::string trim(std::string_view utf8);
// The last line of `utf8` (lines end at '\n') that is not blank, trimmed; empty when none is.
std::string last_line(std::string_view utf8);
// Splits at the first White_Space code point: the text before it and, when there is one, the
// text after it (that one code point dropped). Invalid UTF-8 never counts as White_Space.
struct WhiteSpaceSplit {
  std::string_view head;
  std::optional<std::string_view> rest;
};
WhiteSpaceSplit split_at_white_space(std::string_view utf8);
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// The first `n` code points of valid UTF-8.
std::string take_chars(std::string_view utf8, size_t n);
size_t count_chars(std::string_view utf8);
// ASCII-only case-insensitive comparison, for protocol tokens and Windows-style names that we
// compare the way the system does for the common case.
bool iequals_ascii(std::string_view a, std::string_view b);
// Case-insensitive comparison by full case folding, as Windows compares registry and file names.
bool iequals(std::string_view a, std::string_view b);
// UTF-8 <-> UTF-16 for Windows-style wide texts; invalid input is replaced with U+FFFD.
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view utf16);

}  // namespace pelnira::util
