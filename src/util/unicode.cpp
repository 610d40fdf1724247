/*
 * Locale-independent UTF-8 helpers built on ICU. Case mapping, case-insensitive comparison and
 * UTF-16 conversion go through icu::UnicodeString. Trimming, splitting, validation, sanitizing and
 * code-point counting walk the bytes with U8_NEXT or U8_PREV and classify code points with
 * u_isUWhiteSpace. The functions share no state. Byte lengths are cast to int32_t for ICU, so
 * inputs must fit that range.
 */
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pelnira::util {

// The root locale makes the mapping the same under any process locale. Case mapping can change the
// length, so the result is built fresh in out rather than edited in place.
std::string to_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  // The forward pass stops at the first code point that is not White_Space. An ill-formed sequence
  // (c < 0) also stops it, so invalid bytes are kept rather than trimmed.
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  // The backward pass never crosses begin, so text made only of White_Space ends with begin == end
  // and gives "". For example, "  ab " gives begin 2 and end 4, which yields "ab".
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return std::string(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string last_line(std::string_view s) {
  // Walks lines from the end: each pass takes the text after the previous '\n' up to end, then
  // moves end to just before that '\n'. For "a\n  \n", the first pass sees an empty line and the
  // second sees "  ", which trims to empty. The third pass returns "a".
  for (size_t end = s.size(); end > 0;) {
    const size_t nl = s.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (std::string line = trim(s.substr(start, end - start)); !line.empty()) return line;
    // Stopping at the first line keeps start - 1 from wrapping around below zero.
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

WhiteSpaceSplit split_at_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  // start records where the code point began, so head excludes the White_Space and rest begins
  // after all of its bytes. "ab cd" gives "ab" and "cd". Only one code point is dropped, so "a  b"
  // leaves rest as " b".
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      return {s.substr(0, static_cast<size_t>(start)), s.substr(static_cast<size_t>(i))};
    }
  }
  return {s, std::nullopt};
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  // Valid sequences are copied byte for byte. Each ill-formed sequence, as U8_NEXT delimits it, is
  // replaced by one fixed three-byte replacement.
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string take_chars(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Counts code points, not bytes, so the cut never splits a multi-byte sequence. When n exceeds
  // the count, the whole string is returned. An ill-formed sequence counts as one step.
  for (size_t k = 0; k < n && i < len; ++k) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  return std::string(s.substr(0, static_cast<size_t>(i)));
}

size_t count_chars(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  size_t n = 0;
  // Each U8_NEXT step counts once, ill-formed sequences included. For example, "héllo" is 6 bytes
  // but counts 5.
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
  }
  return n;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only 'A' to 'Z' are folded, by adding 32. Bytes at 0x80 and above must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal bytes skip both ICU conversions. Otherwise caseCompare compares the full case foldings.
  if (a == b) return true;
  auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

std::u16string to_utf16(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // Copies the UnicodeString's UTF-16 buffer by its length, so the result needs no terminator.
  return std::u16string(u.getBuffer(), static_cast<size_t>(u.length()));
}

std::string from_utf16(std::u16string_view utf16) {
  icu::UnicodeString u(utf16.data(), static_cast<int32_t>(utf16.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace pelnira::util
