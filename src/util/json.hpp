#pragma once
// JSON reading and writing used everywhere.
//
// Writing: `json` (nlohmann's std::map-backed object) writes keys in ascending byte order, which
// is the form of generic values (event payloads, answers assembled member by member); records
// that must keep their declared member order are built as `ordered_json`.
//
// Reading: everything read from the service or from files goes through `parse_strict`, which
// refuses a member given twice (nlohmann would silently keep the last), and through
// `RecordReader`, which fails the whole record on a missing required member or a wrong type and
// ignores members it does not know (and so whether they were given twice).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace pelnira::util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

struct ParseOptions {
  // A leading UTF-8 byte-order mark: refused unless allowed.
  bool allow_bom = false;
  // A member given twice fails the whole text, unless it is to be marked: for answers read as
  // records, which skip members they do not know whatever their value. The member then holds a
  // mark in place of a value, which a `RecordReader` refuses only when the record reads it.
  bool mark_repeated_members = false;
};

// Arrays and objects nest at most this deep in a text `parse_strict` accepts: far more than any
// record has, far less than the stack holds.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON text; duplicate members anywhere fail with "duplicate field `{}`" (or are
// marked, see ParseOptions), nesting deeper than kMaxJsonDepth with "recursion limit exceeded: ...".
Result<json> parse_strict(std::string_view text, ParseOptions opts = {});

// The mark that a member given twice holds (a value no JSON text can produce).
bool is_repeated_member_mark(const json& v);

// One member of an object as written: the key with its quotes, the value's text.
struct RawMember {
  std::string_view key;
  std::string_view value;
};
// The members at the top of an object text, in order, found by their brackets and quotes alone:
// what they hold is not read, so a text the strict reader refuses (a member given twice, a bad
// escape) still shows where each member is. Nothing when the text does not hold one whole object
// at its start; what follows the object is not looked at.
std::optional<std::vector<RawMember>> raw_members(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than throwing.
std::string to_text(const json& v);
std::string to_text(const ordered_json& v);

// The text, or null where there is none (optional members of records).
inline ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The type word used in messages: "a string", "a boolean", "null", ...
std::string describe_type(const json& v);
std::string describe_type(const ordered_json& v);

// One value read as one kind. The error names no field ("invalid type: a string, expected a
// boolean", "invalid value: integer `70000`, expected u16"): callers add where it was.
Result<std::string> read_string(const json& v);
Result<bool> read_bool(const json& v);
// T is int64_t, uint64_t, uint32_t, uint16_t (whole numbers in range) or double (any number).
template <typename T>
Result<T> read_number(const json& v);

// A list read element by element with `read_one` (json -> Result<T>); the first failing
// element's error is the list's.
template <typename T, typename F>
Result<std::vector<T>> read_list(const json& v, F read_one) {
  if (!v.is_array()) return err("invalid type: " + describe_type(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    Result<T> r = read_one(e);
    if (!r) return r.take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads one record member by member, in declared order. An object is read by key; where the
// caller allows it, an array is read by position (the n-th read takes element n), and must have
// exactly as many elements as members were read. After the first failure every later read is a
// no-op that returns a default, and `finish` reports that first failure, so a reader can be
// written as a straight list of assignments.
class RecordReader {
 public:
  RecordReader(const json& value, std::string record_name, bool allow_array = false);

  std::string str(std::string_view key);
  std::optional<std::string> opt_str(std::string_view key);
  bool boolean(std::string_view key);
  std::optional<bool> opt_bool(std::string_view key);
  int64_t i64(std::string_view key);
  std::optional<int64_t> opt_i64(std::string_view key);
  uint64_t u64(std::string_view key);
  std::optional<uint64_t> opt_u64(std::string_view key);
  uint16_t u16(std::string_view key);
  std::optional<uint16_t> opt_u16(std::string_view key);
  uint32_t u32(std::string_view key);
  std::optional<uint32_t> opt_u32(std::string_view key);
  double f64(std::string_view key);
  std::optional<double> opt_f64(std::string_view key);
  // Any JSON value; required means present (null counts as present).
  json value(std::string_view key);
  std::optional<json> opt_value(std::string_view key);
  // For nested records and lists: the raw member, which must have the given shape.
  const json* object(std::string_view key, bool optional = false);
  const json* array(std::string_view key, bool optional = false);

  // Records an error found by the caller (for nested records), keeping the first one.
  void fail(std::string text);
  bool failed() const { return error_.has_value(); }
  Status finish();

 private:
  // The member for `key`: nullptr when absent (or null, where `null_is_absent`).
  const json* member(std::string_view key, bool required, bool null_is_absent);
  // A typed member through `read` (json -> Result<T>); null counts as absent when optional.
  template <typename T, typename F> std::optional<T> field(std::string_view key, bool required, F read);

  const json& value_;
  std::string name_;
  bool positional_ = false;
  size_t position_ = 0;
  std::optional<std::string> error_;
  json null_;
};

}  // namespace pelnira::util
