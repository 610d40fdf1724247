/*
 * Parses JSON text into nlohmann values through a SAX builder that tracks keys per open object. A
 * repeated member either fails the parse or has its value replaced by a binary mark that no JSON
 * text can produce, and nesting past kMaxJsonDepth is refused. raw_members walks the top level of
 * an object by brackets and quotes alone, without decoding anything. The typed readers turn one
 * value into a string, boolean or number with an error that names no field. RecordReader builds on
 * them: each read goes through member, which finds the value by key or position and refuses a
 * mark, then through field, which applies a reader and adds the field name to its error. The first
 * failure is kept, every later read returns a default, and finish reports whether the record was
 * read.
 */
#include "util/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <type_traits>

namespace pelnira::util {
namespace {

// The mark is an empty binary value with its own subtype: JSON text never yields a binary value.
constexpr std::uint64_t kRepeatedMemberSubtype = 0x5e;

// An empty binary value tagged with this file's own subtype; put stores it in place of a repeated
// member's value.
template <typename J>
J repeated_member_mark() {
  return J::binary({}, kRepeatedMemberSubtype);
}

template <typename J>
bool is_mark(const J& v) {
  // The subtype must be set and equal, so a binary value with no subtype is never taken for the
  // mark.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRepeatedMemberSubtype;
}

// SAX builder that fails on (or marks) a member given twice. Keys are tracked per open object.
template <typename J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // mark_repeated_ chooses between stopping the parse in key and storing the mark in put.
  explicit StrictBuilder(bool mark_repeated) : mark_repeated_(mark_repeated) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(v)); }
  bool binary(binary_t& v) override { return put(J::binary(v)); }

  // enter runs before the frame is pushed, so the depth it checks counts the containers already
  // open.
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Frame{J::object(), {}, {}, true});
    return true;
  }
  // insert reports false when the key was already seen in this object. For {"a":1,"a":2} the
  // second "a" sets pending_repeated: either the parse stops with "duplicate field `a`", or the
  // value that follows is replaced by the mark. Keys are kept per frame, so {"a":{"a":1}} is not a
  // repeat.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.pending_repeated = !f.keys.insert(k).second;
    if (f.pending_repeated && !mark_repeated_) {
      error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // The key waits here until its value (a scalar or a closed container) arrives in put.
    f.pending_key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(Frame{J::array(), {}, {}, false});
    return true;
  }
  bool end_array() override { return close(); }

  // Only the first message is kept, and returning false ends the parse.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

  // Set when a top-level scalar is put or when the outermost container closes.
  J result;
  std::string error;

 private:
  // One open container: its value so far and, for an object, the keys already seen and the key
  // still waiting for its value.
  struct Frame {
    J value;
    std::set<string_t> keys;
    string_t pending_key;
    bool is_object;
    bool pending_repeated = false;
  };

  // Copying, comparing and writing a value recurse once per level: a deeper text is refused
  // here rather than crashing the program later.
  bool enter() {
    // With 128 containers already open, the 129th opening bracket is refused.
    if (stack_.size() < kMaxJsonDepth) return true;
    error = fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxJsonDepth);
    return false;
  }

  // A value with no open container is the whole text's value. In an object it goes under
  // pending_key, and for a repeated key the mark overwrites the earlier value, so {"a":1,"a":2}
  // holds the mark under "a" rather than 1 or 2. In an array it is appended.
  bool put(J v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.is_object) {
      f.value[f.pending_key] = f.pending_repeated ? repeated_member_mark<J>() : std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The finished container is moved out and popped before put, so put adds it to its parent
    // frame or makes it the result.
    J v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
  bool mark_repeated_ = false;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at ...": keep the
// readable part after the bracket. Its "; last read: '...'" tail repeats the text read so far, up
// to a whole string's worth of what may be a secret: the position says where it was.
std::string tidy_parse_message(std::string msg) {
  // Messages with no bracketed prefix, such as the builder's own duplicate and depth messages,
  // pass through unchanged apart from the cut tail.
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  if (auto tail = msg.find("; last read: "); tail != std::string::npos) msg.resize(tail);
  return msg;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t at) {
  while (at < t.size() && is_json_space(t[at])) ++at;
  return at;
}

// The position after the string that starts at `at` (its opening quote); npos when it never ends.
size_t skip_string(std::string_view t, size_t at) {
  for (++at; at < t.size(); ++at) {
    // A backslash skips the character after it, so an escaped quote does not end the string.
    // Escapes are not checked beyond that.
    if (t[at] == '\\') ++at;
    else if (t[at] == '"') return at + 1;
  }
  return std::string_view::npos;
}

// The position after the value that starts at `at`, by its brackets and quotes alone.
size_t skip_value(std::string_view t, size_t at) {
  // `at` must be the first character of the value; the text ending there gives npos.
  if (at >= t.size()) return std::string_view::npos;
  if (t[at] == '"') return skip_string(t, at);
  if (t[at] == '{' || t[at] == '[') {
    // Brackets of both kinds are counted without matching their kinds. Strings are skipped whole,
    // so brackets inside them do not count.
    size_t depth = 0;
    while (at < t.size()) {
      const char c = t[at];
      if (c == '"') {
        at = skip_string(t, at);
        if (at == std::string_view::npos) return at;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // For {"a":[1]} the depth goes 1, 2, back to 1 at ], then 0 at the final }, and the position
      // after it is returned.
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return std::string_view::npos;
  }
  // A scalar runs to the next space, comma or closing bracket. An empty run, as in {"a":,}, gives
  // npos.
  const size_t start = at;
  while (at < t.size() && !is_json_space(t[at]) && t[at] != ',' && t[at] != '}' && t[at] != ']') ++at;
  return at == start ? std::string_view::npos : at;
}

template <typename J>
Result<J> parse_impl(std::string_view text, ParseOptions opts) {
  // The UTF-8 byte-order mark EF BB BF, checked only at the very start of the text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    if (!opts.allow_bom) return err("unexpected byte-order mark at line 1 column 1");
    text.remove_prefix(3);
  }
  StrictBuilder<J> b(opts.mark_repeated_members);
  bool ok = false;
  try {
    // strict is true, so anything but whitespace after the one value fails. Comments are not
    // ignored, so they fail as syntax errors.
    ok = J::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true,
                      false);
  } catch (const std::exception& e) {
    // An exception thrown during the parse becomes an error result, tidied the same way.
    return err(tidy_parse_message(e.what()));
  }
  // A false return with no message set falls back to "invalid JSON".
  if (!ok) return err(tidy_parse_message(b.error.empty() ? "invalid JSON" : b.error));
  return std::move(b.result);
}

template <typename J>
std::string describe(const J& v) {
  // Only numbers and booleans show their value; strings, arrays and objects are named by type
  // alone.
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return fmt::format("boolean `{}`", v.template get<bool>());
    case J::value_t::string: return "a string";  // contents left out: they may be secrets
    case J::value_t::number_integer: return fmt::format("integer `{}`", v.template get<int64_t>());
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", v.template get<uint64_t>());
    case J::value_t::number_float: return fmt::format("floating point `{}`", v.template get<double>());
    case J::value_t::array: return "a sequence";
    case J::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace

Result<json> parse_strict(std::string_view text, ParseOptions opts) { return parse_impl<json>(text, opts); }

bool is_repeated_member_mark(const json& v) { return is_mark(v); }

// Keys keep their quotes and are not unescaped. For {"a": [1,{"b":2}], "c":"x"} this gives key
// `"a"` with value `[1,{"b":2}]`, then key `"c"` with value `"x"`.
std::optional<std::vector<RawMember>> raw_members(std::string_view t) {
  constexpr size_t npos = std::string_view::npos;
  size_t at = skip_space(t, 0);
  if (at >= t.size() || t[at] != '{') return std::nullopt;
  std::vector<RawMember> out;
  at = skip_space(t, at + 1);
  // {} or { } gives an empty list rather than nothing.
  if (at < t.size() && t[at] == '}') return out;
  for (;;) {
    if (at >= t.size() || t[at] != '"') return std::nullopt;
    const size_t key_end = skip_string(t, at);
    if (key_end == npos) return std::nullopt;
    const std::string_view key = t.substr(at, key_end - at);
    at = skip_space(t, key_end);
    if (at >= t.size() || t[at] != ':') return std::nullopt;
    at = skip_space(t, at + 1);
    const size_t value_end = skip_value(t, at);
    if (value_end == npos) return std::nullopt;
    out.push_back({key, t.substr(at, value_end - at)});
    at = skip_space(t, value_end);
    // After a comma a quoted key must follow, so {"a":1,} gives nothing. Text after the closing
    // brace is never looked at.
    if (at >= t.size()) return std::nullopt;
    if (t[at] == '}') return out;
    if (t[at] != ',') return std::nullopt;
    at = skip_space(t, at + 1);
  }
}

// An indent of -1 writes the text compact, and ensure_ascii false keeps non-ASCII characters as
// UTF-8 bytes rather than escapes.
std::string to_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string to_text(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string describe_type(const json& v) { return describe(v); }
std::string describe_type(const ordered_json& v) { return describe(v); }

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return err(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return err(fmt::format("invalid type: {}, expected a boolean", describe(v)));
  return v.get<bool>();
}

template <typename T>
Result<T> read_number(const json& v) {
  if constexpr (std::is_floating_point_v<T>) {
    // Any number, whole or not, is accepted and converted to double.
    if (!v.is_number()) return err(fmt::format("invalid type: {}, expected f64", describe(v)));
    return v.get<double>();
  } else {
    constexpr const char* kind = std::is_same_v<T, uint16_t>   ? "u16"
                                 : std::is_same_v<T, uint32_t> ? "u32"
                                 : std::is_same_v<T, uint64_t> ? "u64"
                                                               : "i64";
    // This holds for signed and unsigned integers alike, so only floating point values and
    // non-numbers fail here.
    if (!v.is_number_integer()) return err(fmt::format("invalid type: {}, expected {}", describe(v), kind));
    // Non-negative integers read from text are held as unsigned, so most values take this path.
    // They are compared with T's maximum widened to uint64_t: 70000 fails for u16 (above 65535),
    // and 2^63 fails for i64.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return err(fmt::format("invalid value: integer `{}`, expected {}", u, kind));
      return static_cast<T>(u);
    }
    int64_t s = v.get<int64_t>();
    // Only signed integers reach this point. For unsigned T a negative one fails (e.g. -1 for
    // u32); every signed value fits int64_t.
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0 || static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return err(fmt::format("invalid value: integer `{}`, expected {}", s, kind));
    }
    return static_cast<T>(s);
  }
}

// The template's body is in this file, so these five types are the only ones other files can call
// it with.
template Result<int64_t> read_number<int64_t>(const json&);
template Result<uint64_t> read_number<uint64_t>(const json&);
template Result<uint32_t> read_number<uint32_t>(const json&);
template Result<uint16_t> read_number<uint16_t>(const json&);
template Result<double> read_number<double>(const json&);

// A value of the wrong shape fails at construction, so every later read is a no-op and finish
// reports this message.
RecordReader::RecordReader(const json& value, std::string record_name, bool allow_array)
    : value_(value), name_(std::move(record_name)) {
  if (value_.is_object()) return;
  if (allow_array && value_.is_array()) {
    positional_ = true;
    return;
  }
  error_ = fmt::format("invalid type: {}, expected struct {}", describe(value_), name_);
}

void RecordReader::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

// In positional mode each call takes the next element whether or not it exists, so only trailing
// optional members can be left off an array.
const json* RecordReader::member(std::string_view key, bool required, bool null_is_absent) {
  if (error_) return nullptr;
  const json* m = nullptr;
  if (positional_) {
    size_t idx = position_++;
    if (idx < value_.size()) m = &value_[idx];
    if (!m) {
      // A missing required element reports the array's length, e.g. "invalid length 2, expected
      // struct X".
      if (required) fail(fmt::format("invalid length {}, expected struct {}", value_.size(), name_));
      return nullptr;
    }
  } else {
    auto it = value_.find(key);
    if (it != value_.end()) m = &*it;
    if (!m) {
      if (required) fail(fmt::format("missing field `{}`", key));
      return nullptr;
    }
  }
  // The mark is checked only on a member that is read, so a repeated member the record never asks
  // for goes unnoticed.
  if (is_mark(*m)) {
    fail(fmt::format("duplicate field `{}`", key));
    return nullptr;
  }
  // An optional member holding null reads as absent.
  if (null_is_absent && m->is_null()) return nullptr;
  return m;
}

template <typename T, typename F>
std::optional<T> RecordReader::field(std::string_view key, bool required, F read) {
  // A required member does not count null as absent, so a null required string reaches read and
  // fails with "invalid type: null, expected a string for field `x`".
  const json* m = member(key, required, !required);
  if (!m) return std::nullopt;
  Result<T> r = read(*m);
  if (!r) {
    fail(fmt::format("{} for field `{}`", r.error(), key));
    return std::nullopt;
  }
  return std::move(*r);
}

// After any failure these required reads return "", false, 0 or 0.0, so their values mean
// something only when finish succeeds.
std::string RecordReader::str(std::string_view key) { return field<std::string>(key, true, read_string).value_or(""); }
std::optional<std::string> RecordReader::opt_str(std::string_view key) {
  return field<std::string>(key, false, read_string);
}
bool RecordReader::boolean(std::string_view key) { return field<bool>(key, true, read_bool).value_or(false); }
std::optional<bool> RecordReader::opt_bool(std::string_view key) { return field<bool>(key, false, read_bool); }

int64_t RecordReader::i64(std::string_view key) { return field<int64_t>(key, true, read_number<int64_t>).value_or(0); }
std::optional<int64_t> RecordReader::opt_i64(std::string_view key) {
  return field<int64_t>(key, false, read_number<int64_t>);
}
uint64_t RecordReader::u64(std::string_view key) { return field<uint64_t>(key, true, read_number<uint64_t>).value_or(0); }
std::optional<uint64_t> RecordReader::opt_u64(std::string_view key) {
  return field<uint64_t>(key, false, read_number<uint64_t>);
}
uint16_t RecordReader::u16(std::string_view key) { return field<uint16_t>(key, true, read_number<uint16_t>).value_or(0); }
std::optional<uint16_t> RecordReader::opt_u16(std::string_view key) {
  return field<uint16_t>(key, false, read_number<uint16_t>);
}
uint32_t RecordReader::u32(std::string_view key) { return field<uint32_t>(key, true, read_number<uint32_t>).value_or(0); }
std::optional<uint32_t> RecordReader::opt_u32(std::string_view key) {
  return field<uint32_t>(key, false, read_number<uint32_t>);
}
double RecordReader::f64(std::string_view key) { return field<double>(key, true, read_number<double>).value_or(0.0); }
std::optional<double> RecordReader::opt_f64(std::string_view key) { return field<double>(key, false, read_number<double>); }

// Null counts as present here; on failure this returns a null json.
json RecordReader::value(std::string_view key) {
  const json* m = member(key, true, false);
  return m ? *m : json();
}

std::optional<json> RecordReader::opt_value(std::string_view key) {
  const json* m = member(key, false, false);
  if (!m) return std::nullopt;
  return *m;
}

// An array also passes, so a nested record given by position can still be read, though the message
// says "expected a map".
const json* RecordReader::object(std::string_view key, bool optional) {
  auto shape = [](const json& m) -> Result<const json*> {
    if (!m.is_object() && !m.is_array()) return err(fmt::format("invalid type: {}, expected a map", describe(m)));
    return &m;
  };
  // The pointer points into the value the reader was built on and lives only as long as that
  // value.
  return field<const json*>(key, !optional, shape).value_or(nullptr);
}

const json* RecordReader::array(std::string_view key, bool optional) {
  auto shape = [](const json& m) -> Result<const json*> {
    if (!m.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", describe(m)));
    return &m;
  };
  return field<const json*>(key, !optional, shape).value_or(nullptr);
}

Status RecordReader::finish() {
  // Fewer elements are fine when only optional members were left off (a missing required one
  // has failed already); more elements than members never are.
  if (!error_ && positional_ && position_ < value_.size()) {
    // An array of 4 elements read by 3 members gives "invalid length 4, expected struct X with 3
    // elements".
    error_ = fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), name_,
                         position_);
  }
  if (error_) return err(*error_);
  return {};
}

}  // namespace pelnira::util
