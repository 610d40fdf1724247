/*
 * Converts GUIDs between their text form and their 16 bytes in memory order, and builds the layer
 * and condition GUID constants declared in the header from their text forms.
 */
#include "platform/wfp.hpp"

#include <sodium.h>

#include <cstdio>

namespace pelnira::platform::wfp {

// An all-zero GUID is what guid_from_text returns for bad text.
bool Guid::is_zero() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

Guid guid_from_text(std::string_view text) {
  // A braced 38-character form is stripped to its 36 inner characters.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  Guid g;
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return g;
  uint8_t big[16];
  size_t n = 0;
  // The dashes are skipped as ignored characters. Anything other than exactly 16 decoded bytes
  // gives a zero GUID.
  if (sodium_hex2bin(big, sizeof big, text.data(), text.size(), "-", &n, nullptr) != 0 || n != 16) return g;
  // Data1, Data2 and Data3 lie little-endian in memory; Data4 as written.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Swaps the bytes of the first three groups. For "00112233-4455-6677-…", the bytes become 33 22
  // 11 00 55 44 77 66, followed by the last eight bytes unchanged.
  for (int i = 0; i < 16; ++i) g.bytes[i] = big[order[i]];
  return g;
}

std::string guid_text(const Guid& g) {
  const auto& b = g.bytes;
  char buf[40];
  // Prints the bytes back in the same swapped order, so guid_text reverses guid_from_text in lower
  // case.
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// These are built during static initialization, so code that reads them from another file's static
// initializers cannot count on them being set yet.
const Guid FWPM_LAYER_ALE_CONNECT_REDIRECT_V4 = guid_from_text("c6e63c8c-b784-4562-aa7d-0a67cfcaf9a3");
const Guid FWPM_LAYER_ALE_CONNECT_REDIRECT_V6 = guid_from_text("587e54a7-8046-42ba-a0aa-b716250fc7fd");
const Guid FWPM_LAYER_ALE_BIND_REDIRECT_V4 = guid_from_text("66978cad-c704-42ac-86ac-7c1a231bd253");
const Guid FWPM_LAYER_ALE_BIND_REDIRECT_V6 = guid_from_text("bef02c9c-606b-4536-8c26-1c2fc7b631d4");
const Guid FWPM_CONDITION_ALE_APP_ID = guid_from_text("d78e1e87-8644-4ea5-9437-d809ecefc971");

}  // namespace pelnira::platform::wfp
