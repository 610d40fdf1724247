/*
 * Builds and reads ICMPv4 packets. build_echo_request lays out an echo request and fills in its
 * checksum. parse_message and parse_ipv4 view received bytes without copying them, and quoted_echo
 * chains the two to recover the echo request that an error message quotes. The parsed structs hold
 * spans into the caller's buffer, so that buffer must outlive them.
 */
#include "platform/icmp.hpp"

#include <fmt/format.h>

namespace pelnira::platform::icmp {

namespace {
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
boost::asio::ip::address_v4 v4_at(const uint8_t* p) {
  return boost::asio::ip::address_v4({p[0], p[1], p[2], p[3]});
}
}  // namespace

uint16_t checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  size_t i = 0;
  // Sums whole 16-bit words, and an odd last byte counts as the high half of a word. For the bytes
  // 45 00 01 the sum is 0x4500 + 0x0100 = 0x4600, and the result is ~0x4600 = 0xB9FF.
  for (; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The carries were folded back into 16 bits, so a message whose checksum field is right sums to
  // 0xFFFF and this returns 0, which is what parse_message tests for.
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> build_echo_request(uint16_t identifier, uint16_t sequence, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(kHeaderSize + payload.size(), 0);
  p[0] = kEchoRequest;
  p[4] = static_cast<uint8_t>(identifier >> 8);
  p[5] = static_cast<uint8_t>(identifier);
  p[6] = static_cast<uint8_t>(sequence >> 8);
  p[7] = static_cast<uint8_t>(sequence);
  std::copy(payload.begin(), payload.end(), p.begin() + kHeaderSize);
  // Computed while bytes 2 and 3 are still zero, as the checksum field must be during the sum.
  const uint16_t sum = checksum(p);
  p[2] = static_cast<uint8_t>(sum >> 8);
  p[3] = static_cast<uint8_t>(sum);
  return p;
}

std::optional<Message> parse_message(std::span<const uint8_t> bytes, bool verify) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  if (verify && checksum(bytes) != 0) return std::nullopt;
  Message m;
  m.type = bytes[0];
  m.code = bytes[1];
  m.identifier = be16(&bytes[4]);
  m.sequence = be16(&bytes[6]);
  m.body = bytes.subspan(kHeaderSize);
  return m;
}

std::optional<Ipv4Packet> parse_ipv4(std::span<const uint8_t> bytes) {
  if (bytes.size() < 20 || (bytes[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: a first byte of 0x45 is version 4 with a 20-byte header.
  const size_t header = static_cast<size_t>(bytes[0] & 0x0f) * 4;
  const size_t total = be16(&bytes[2]);
  if (header < 20 || header > bytes.size()) return std::nullopt;
  // A quoted header may be cut short of its stated length; take what is there.
  const size_t end = total >= header && total <= bytes.size() ? total : bytes.size();
  Ipv4Packet p;
  p.ttl = bytes[8];
  p.protocol = bytes[9];
  p.source = v4_at(&bytes[12]);
  p.destination = v4_at(&bytes[16]);
  p.payload = bytes.subspan(header, end - header);
  return p;
}

std::optional<QuotedEcho> quoted_echo(const Message& error) {
  if (error.type != kTimeExceeded && error.type != kDestinationUnreachable) return std::nullopt;
  auto inner = parse_ipv4(error.body);
  // Protocol 1 is ICMP; any other quoted protocol, such as UDP, gives nothing.
  if (!inner || inner->protocol != 1) return std::nullopt;
  auto echo = parse_message(inner->payload, /*verify=*/false);
  if (!echo || echo->type != kEchoRequest) return std::nullopt;
  return QuotedEcho{inner->destination, echo->identifier, echo->sequence};
}

std::string timeout_text(uint16_t sequence) { return fmt::format("Request timeout for icmp_seq {}", sequence); }

}  // namespace pelnira::platform::icmp
