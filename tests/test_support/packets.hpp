#pragma once
// Inner packets for tunnel tests: IPv4 and IPv6 packets of a chosen size, and IPv4 ICMP echoes
// with valid checksums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/icmp.hpp"

namespace pelnira::test {

using Ipv4Bytes = std::array<uint8_t, 4>;

// A 20-byte IPv4 header (version and header length, total length, addresses) and `payload`
// bytes; every other byte, of the header too, is `fill`.
inline std::vector<uint8_t> ipv4_packet(size_t payload, uint8_t fill, const Ipv4Bytes& src, const Ipv4Bytes& dst) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size() & 0xff);
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// A 40-byte IPv6 header (version, payload length) and `payload` bytes; every other byte is `fill`.
inline std::vector<uint8_t> ipv6_packet(size_t payload, uint8_t fill = 0x66) {
  std::vector<uint8_t> p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload & 0xff);
  return p;
}

// An IPv4 ICMP echo (type 8 request, 0 reply), TTL 64, with both checksums filled in.
inline std::vector<uint8_t> icmp_echo(uint8_t type, const Ipv4Bytes& src, const Ipv4Bytes& dst, uint16_t id,
                                      uint16_t seq, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  const uint16_t hc = platform::icmp::checksum(std::span(p).first(20));
  p[10] = hc >> 8;
  p[11] = hc & 0xff;
  p[20] = type;
  p[24] = id >> 8;
  p[25] = id & 0xff;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const uint16_t ic = platform::icmp::checksum(std::span(p).subspan(20));
  p[22] = ic >> 8;
  p[23] = ic & 0xff;
  return p;
}

}  // namespace pelnira::test
