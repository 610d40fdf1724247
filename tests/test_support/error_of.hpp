#pragma once
// What a check that expects a failure compares. A Result's error() of one that succeeded ends the
// test program in an assertion, with no line for the check and the rest of its table unrun; this
// gives the error's text, or, for one that succeeded, a text that says so and fails the check.
#include <concepts>
#include <string>

namespace pelnira::test {

template <typename R>
std::string error_of(const R& r) {
  if (!r.ok()) return r.error();
  if constexpr (requires { { *r } -> std::same_as<const std::string&>; }) return "(no error: it answered " + *r + ")";
  else return "(no error)";
}

}  // namespace pelnira::test
