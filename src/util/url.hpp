#pragma once
// Reading the parts of a URL that arrive from outside: percent-decoding, query lookup, and the
// comparison of a secret carried in one (a token, a sign-in state).
#include <optional>
#include <string>
#include <string_view>

namespace pelnira::util::url {

// A query value or key as forms encode it: "%XX" is the byte XX and "+" a space. A "%" that is
// not followed by two hex digits stays as it is. The bytes are not checked for UTF-8.
std::string decode_component(std::string_view text);

// A path: "%XX" is the byte XX and "+" stays. A "%" not followed by two hex digits fails.
std::optional<std::string> decode_path(std::string_view text);

// The decoded value of the first "name=value" pair of a query ("a=1&b=2", without the "?"),
// keys decoded before they are compared. A pair without "=" names nothing; "name=" gives "".
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Whether `given` equals `expected`, in a time that depends only on the lengths: the length of a
// secret is public, its contents are not.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace pelnira::util::url
