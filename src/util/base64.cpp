/*
 * Base64 encoding in the standard padded and the URL-safe unpadded alphabets, and strict decoding
 * of the standard padded form. Encoding packs each three bytes into 24 bits and writes four 6-bit
 * symbols. Decoding reverses this for each group of four and rejects any text that would not
 * re-encode to itself.
 */
#include "util/base64.hpp"

#include <fmt/format.h>

namespace pelnira::util {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> d, const char* alpha, bool pad) {
  std::string out;
  // Four symbols for each started group of three bytes: 1 byte reserves 4 and 4 bytes reserve 8.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = d.size() - i;
  // One byte left over, e.g. 0x41, gives v = 0x410000 and symbols 16 and 16, which is "QQ",
  // followed by "==" when padding.
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

int base64_symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {
int value_of(char c) { return base64_symbol_value(static_cast<unsigned char>(c)); }
}  // namespace

std::string base64_encode(std::span<const uint8_t> d) { return encode(d, kStd, true); }
std::string base64url_encode_nopad(std::span<const uint8_t> d) { return encode(d, kUrl, false); }

Result<std::vector<uint8_t>> base64_decode(std::string_view t) {
  // Empty text passes this check and decodes to an empty vector.
  if (t.size() % 4 != 0) return err(fmt::format("Invalid input length {}", t.size()));
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      // Padding is accepted only in the third and fourth places of the last group. An '=' anywhere
      // else reaches value_of and fails as an invalid symbol. Any symbol that follows a pad fails
      // just below.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads) return err(fmt::format("Invalid padding at offset {}", i + k));
      v[k] = value_of(c);
      if (v[k] < 0) return err(fmt::format("Invalid symbol {}, offset {}", static_cast<int>(static_cast<unsigned char>(c)), i + k));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits under the padding must be zero. "QQ==" gives n = 0x410000 and the single byte 0x41.
    // "QR==" leaves 0x1000 in the low bits and fails, and the error reports the second symbol's
    // offset.
    if (pads == 2 && (n & 0xFFFF) != 0) return err(fmt::format("Invalid last symbol, offset {}", i + 1));
    if (pads == 1 && (n & 0xFF) != 0) return err(fmt::format("Invalid last symbol, offset {}", i + 2));
    // Each group yields three bytes, minus one for each pad.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace pelnira::util
