/*
 * Exercises the strict JSON layer. parse_strict turns text into a json value or an error that
 * names its place. RecordReader pulls typed fields out of an object, or out of a positional array
 * where that is allowed, and reports the first problem through finish. The read_* helpers check
 * single values and lists. With mark_repeated_members the parser keeps texts with repeated keys
 * but marks the repeats, so a record refuses only the repeats it actually reads. raw_members
 * splits an object by brackets and quotes alone, and to_text writes either key-sorted or
 * insertion-ordered output.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace pelnira::util;

namespace {
// One field of each kind the reader offers: required string, u16, optional string and boolean.
struct Peer {
  std::string id;
  uint16_t port = 0;
  std::optional<std::string> note;
  bool active = false;
};

// The accessors return plain values, so a failure is held in the reader rather than returned at
// once. allow_array lets the same calls read a positional array, filling fields in the order they
// are asked for.
Result<Peer> read_peer(const json& v, bool allow_array = false) {
  RecordReader r(v, "Peer", allow_array);
  Peer p;
  p.id = r.str("id");
  p.port = r.u16("port");
  p.note = r.opt_str("note");
  p.active = r.boolean("active");
  // Any held error, or one raised by finish itself, is moved out with take_error, and the partly
  // filled Peer is dropped.
  if (auto s = r.finish(); !s) return s.take_error();
  return p;
}
}  // namespace

TEST(StrictJson, ReadsRecordsStrictly) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Unknown members are skipped whatever their shape, and a null for the optional note counts as
  // absent. A repeated key anywhere, even inside an unknown member, makes parse_strict refuse the
  // text. Among the type errors, 70000 is a whole number out of u16 range and so an invalid value,
  // while 1.5 and "1" are invalid types.
  const Case cases[] = {
      {R"({"id":"a","port":51820,"active":true})", nullptr},
      {R"({"id":"a","port":1,"active":false,"unknown":{"x":[1,2]}})", nullptr},
      {R"({"id":"a","port":1,"note":null,"active":true})", nullptr},
      {R"({"id":"a","id":"b","port":1,"active":true})", "duplicate field `id`"},
      {R"({"id":"a","port":1,"active":true,"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"({"id":"a","port":"1","active":true})", "invalid type: a string, expected u16 for field `port`"},
      {R"({"id":"a","port":70000,"active":true})", "invalid value: integer `70000`, expected u16 for field `port`"},
      {R"({"id":"a","port":1.5,"active":true})", "invalid type: floating point `1.5`, expected u16 for field `port`"},
      {R"({"id":7,"port":1,"active":true})", "invalid type: integer `7`, expected a string for field `id`"},
      {R"({"id":null,"port":1,"active":true})", "invalid type: null, expected a string for field `id`"},
      {R"({"port":1,"active":true})", "missing field `id`"},
      {R"(["a",1,null,true])", "invalid type: a sequence, expected struct Peer"},
      {R"("x")", "invalid type: a string, expected struct Peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    // A parse failure is carried into the same Result, so a parser refusal and a reader refusal
    // are checked against one expected text.
    Result<Peer> peer = parsed ? read_peer(*parsed) : Result<Peer>(parsed.take_error());
    if (c.error) {
      ASSERT_FALSE(peer.ok());
      EXPECT_EQ(peer.error(), c.error);
    } else {
      // Streaming the error prints the refusal whenever a case meant to be accepted fails.
      ASSERT_TRUE(peer.ok()) << peer.error();
      EXPECT_EQ(peer->id, "a");
    }
  }
}

// Records skip the members they do not know whatever their value, a repeated one included; a
// member the record reads may still come only once.
TEST(StrictJson, RepeatedMembersMarkedForRecords) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // With marking, repeats under members the reader never asks for (meta, extra's x, deep and the z
  // inside it) are accepted. A repeat of a read field fails at finish, even for the optional note
  // and even when the value is repeated three times.
  const Case cases[] = {
      {R"({"id":"a","meta":1,"meta":2,"port":1,"active":true})", nullptr},
      {R"({"id":"a","port":1,"active":true,"extra":{"x":1,"x":2}})", nullptr},
      {R"({"id":"a","port":1,"active":true,"deep":[{"y":{"z":0,"z":0}}],"deep":3,"deep":4})", nullptr},
      {R"({"id":"a","id":"b","port":1,"active":true})", "duplicate field `id`"},
      {R"({"id":"a","port":1,"active":true,"active":true})", "duplicate field `active`"},
      {R"({"id":"a","port":1,"note":null,"note":null,"active":true})", "duplicate field `note`"},
      {R"({"id":"a","port":1,"active":true,"id":"a","id":"a"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text, {.mark_repeated_members = true});
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto peer = read_peer(*parsed);
    if (c.error) {
      ASSERT_FALSE(peer.ok());
      EXPECT_EQ(peer.error(), c.error);
    } else {
      ASSERT_TRUE(peer.ok()) << peer.error();
    }
    // Without marking, the text itself is refused.
    EXPECT_FALSE(parse_strict(c.text).ok());
  }
  // The mark sits where the repeated key's value would be. So user's id carries it and user2's
  // single id does not, and reading it through opt_str is refused at finish rather than treated as
  // absent.
  auto nested = parse_strict(R"({"user":{"id":"u","id":"v"},"user2":{"id":"u"}})", {.mark_repeated_members = true});
  ASSERT_TRUE(nested.ok());
  EXPECT_TRUE(is_repeated_member_mark((*nested)["user"]["id"]));
  EXPECT_FALSE(is_repeated_member_mark((*nested)["user2"]["id"]));
  RecordReader r((*nested)["user"], "User");
  (void)r.opt_str("id");
  EXPECT_EQ(r.finish().error(), "duplicate field `id`");
  // The mark is not something a text can spell.
  auto spelled = parse_strict(R"({"id":{"bytes":[],"subtype":94}})", {.mark_repeated_members = true});
  EXPECT_FALSE(is_repeated_member_mark((*spelled)["id"]));
}

TEST(StrictJson, PositionalFormWhereAllowed) {
  // Items fill fields in the order read_peer asks, so the third item "n" becomes note. A list
  // shorter than the required fields is refused, and so is one longer than all the fields.
  auto ok = read_peer(*parse_strict(R"(["a",1,"n",true])"), true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->note, "n");
  auto short_list = read_peer(*parse_strict(R"(["a",1])"), true);
  EXPECT_FALSE(short_list.ok());
  auto long_list = read_peer(*parse_strict(R"(["a",1,null,true,5])"), true);
  EXPECT_FALSE(long_list.ok());
  // Trailing optional members may be left off.
  auto short_form = parse_strict(R"(["a"])");
  // Only id and note are asked for here, so a one-item list leaves note as nullopt and finish
  // succeeds.
  RecordReader r(*short_form, "Short", true);
  EXPECT_EQ(r.str("id"), "a");
  EXPECT_EQ(r.opt_str("note"), std::nullopt);
  EXPECT_TRUE(r.finish().ok());
}

// The field-less texts that command arguments show; record members add " for field `k`".
TEST(StrictJson, ValueAndListReaders) {
  // Gives the error text, or "accepted", so a wrongly accepted value shows up as a readable
  // mismatch instead of a call to error() on a success.
  auto error_of = [](const auto& r) { return r.ok() ? std::string("accepted") : r.error(); };
  // Out-of-range integers are invalid values with the number spelled out: -1 for u64, and
  // UINT64_MAX for i64 because it is above INT64_MAX. INT64_MIN fits exactly, and an integer is
  // accepted where a double is wanted.
  EXPECT_EQ(error_of(read_number<uint64_t>(json(-1))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(read_number<int64_t>(json(UINT64_MAX))),
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(error_of(read_number<int64_t>(json(1.5))), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(*read_number<int64_t>(json(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(*read_number<double>(json(2)), 2.0);
  EXPECT_EQ(error_of(read_bool(json("true"))), "invalid type: a string, expected a boolean");
  EXPECT_EQ(error_of(read_string(json(nullptr))), "invalid type: null, expected a string");

  // read_list checks that it has an array first, then reads each item with the reader passed in.
  // An item's error comes back as that reader's text, with no position added.
  EXPECT_EQ(error_of(read_list<std::string>(json::object(), read_string)), "invalid type: a map, expected a sequence");
  EXPECT_EQ(error_of(read_list<std::string>(json::array({"a", 1}), read_string)),
            "invalid type: integer `1`, expected a string");
  auto list = read_list<std::string>(json::array({"a", "b"}), read_string);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
}

TEST(StrictJson, ByteOrderMarkAndSyntax) {
  // A leading byte order mark is refused unless allow_bom is set. An unclosed object, non-space
  // text after the value, and empty input are each refused.
  EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{}").ok());
  EXPECT_TRUE(parse_strict("\xEF\xBB\xBF{}", {.allow_bom = true}).ok());
  EXPECT_FALSE(parse_strict("{").ok());
  EXPECT_FALSE(parse_strict("{} x").ok());
  EXPECT_FALSE(parse_strict("").ok());
}

// A refusal names where the text went wrong, never the bytes it read there (a string's worth,
// and perhaps a secret).
TEST(StrictJson, ParseErrorsGiveThePlaceNotTheText) {
  // The \x escape is invalid. Column 18 is the x after the backslash, counting the opening brace
  // as column 1, and the expected message quotes none of the string's characters.
  auto r = parse_strict(R"({"token":"s3cr3t\x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parse error at line 1, column 18: syntax error while parsing value - invalid string: forbidden "
                       "character after backslash");
}

// Members found by their brackets and quotes alone, in texts the strict reader refuses.
TEST(RawMembers, FoundWithoutReadingTheValues) {
  // Values come back as raw text with the surrounding spaces trimmed and keys keep their quotes.
  // Repeated keys are kept in order, and brackets or quotes inside strings, escaped quotes
  // included, are not counted. Text after the closing brace is ignored.
  auto m = raw_members(R"( { "id" : 7, "a":"}\"{\udc00", "b" : [1,{"c":"]"}] ,"a":{"x":[]}, "n":-1.5e3 } trailing)");
  ASSERT_TRUE(m);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *m) got.emplace_back(e.key, e.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{R"("id")", "7"},
                                                                   {R"("a")", R"("}\"{\udc00")"},
                                                                   {R"("b")", R"([1,{"c":"]"}])"},
                                                                   {R"("a")", R"({"x":[]})"},
                                                                   {R"("n")", "-1.5e3"}}));
  // An empty object gives an empty list, not a failure. The refused texts are a non-object,
  // unclosed objects, strings and arrays, a missing colon or value, an unquoted key and a trailing
  // comma.
  EXPECT_TRUE(raw_members("{}")->empty());
  for (const char* bad : {"", "[1]", "{", R"({"a":1)", R"({"a" 1})", R"({"a":})", R"({"a":"x)", R"({"a":[1})", R"({a:1})",
                          R"({"a":1,})"})
    EXPECT_FALSE(raw_members(bad)) << bad;
}

TEST(StrictJson, NestingDeeperThanTheLimitIsMalformed) {
  // Wraps a 1 in depth containers, so depth counts levels: depth 2 with "[" and "]" gives "[[1]]".
  auto nested = [](size_t depth, const std::string& open, const std::string& close) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += open;
    t += "1";
    for (size_t i = 0; i < depth; ++i) t += close;
    return t;
  };
  struct Case {
    std::string open, close;
  };
  for (const auto& c : {Case{"[", "]"}, Case{"{\"a\":", "}"}}) {
    // Exactly kMaxJsonDepth levels parse. One more level, or a hundred thousand, gives the same
    // fixed message, which names 128.
    EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth, c.open, c.close)).ok()) << c.open;
    for (size_t depth : {kMaxJsonDepth + 1, size_t{100'000}}) {
      auto r = parse_strict(nested(depth, c.open, c.close));
      ASSERT_FALSE(r.ok()) << c.open << depth;
      EXPECT_EQ(r.error(), "recursion limit exceeded: nesting deeper than 128 levels");
    }
  }
  // Unclosed: refused as soon as the limit is crossed, without reading on.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')).ok());
}

TEST(JsonWrite, GenericSortedRecordsOrdered) {
  // Plain json writes keys sorted bytewise, so "Beta" comes before "alpha", and a double keeps its
  // ".0". ordered_json keeps insertion order, and an invalid byte in a string is written as the
  // replacement sequence shown instead of being copied.
  json g = {{"zeta", 1}, {"alpha", 2.0}, {"Beta", nullptr}};
  EXPECT_EQ(to_text(g), R"({"Beta":null,"alpha":2.0,"zeta":1})");
  ordered_json r;
  r["status"] = "connected";
  r["serverId"] = nullptr;
  r["connectedSince"] = 5;
  EXPECT_EQ(to_text(r), R"({"status":"connected","serverId":null,"connectedSince":5})");
  json bad = std::string("a\xff");
  EXPECT_EQ(to_text(bad), "\"a\xEF\xBF\xBD\"");
}
