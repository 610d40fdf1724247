#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::util {

// The value of one standard-alphabet symbol, or -1 for any other byte.
int base64_symbol_value(unsigned char c);

std::string base64_encode(std::span<const uint8_t> data);             // standard, padded
std::string base64url_encode_nopad(std::span<const uint8_t> data);    // URL-safe, no padding
// Canonical decoding of the standard padded alphabet: wrong length, a foreign character,
// misplaced padding or non-zero trailing bits all fail.
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace pelnira::util
