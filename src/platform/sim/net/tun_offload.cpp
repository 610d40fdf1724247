#include "platform/sim/net/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pelnira::platform::sim {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
// The virtio-net header's fields are little-endian on every host this runs on.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The sum of the pseudo-header that a TCP or UDP checksum covers besides the segment itself.
uint64_t pseudo_sum(std::span<const uint8_t> packet, bool v6, uint8_t protocol, uint32_t l4_length) {
  uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, protocol};
  put32(tail, l4_length);
  const uint64_t addresses = v6 ? ones_sum(packet.subspan(8, 32)) : ones_sum(packet.subspan(12, 8));
  return ones_sum(tail, addresses);
}

}  // namespace

uint64_t ones_sum(std::span<const uint8_t> bytes, uint64_t sum) {
  // Words are read in the host's order and the sum turned round once, at the fold: the ones'
  // complement sum does not care in which order the bytes of every word are taken.
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
  }
  uint8_t rest[4] = {};
  std::memcpy(rest, p, n);
  uint32_t w;
  std::memcpy(&w, rest, 4);
  return sum + w;
}

uint16_t fold_checksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto folded = static_cast<uint16_t>(~sum);
  if constexpr (std::endian::native == std::endian::little) folded = __builtin_bswap16(folded);
  return folded;
}

bool FrameSplitter::load(std::span<uint8_t> frame) {
  pending_ = false;
  if (frame.size() <= kHeaderBytes) return false;
  const uint8_t* h = frame.data();
  const uint8_t flags = h[0];
  const uint8_t gso = h[1] & static_cast<uint8_t>(~vnet::kGsoEcn);
  const uint16_t mss = le16(h + 4), csum_start = le16(h + 6), csum_offset = le16(h + 8);
  const std::span<uint8_t> packet = frame.subspan(kHeaderBytes);
  const uint8_t version = packet[0] >> 4;
  if (gso == vnet::kGsoTcp4 || gso == vnet::kGsoTcp6) {
    const bool v6 = gso == vnet::kGsoTcp6;
    if (version != (v6 ? 6 : 4)) return false;
    return load_segment(packet, mss, v6, csum_start);
  }
  if (gso != vnet::kGsoNone) return false;
  if (flags & vnet::kNeedsChecksum) {
    // The kernel left the pseudo-header's sum in the checksum field; the rest is the device's.
    const size_t at = static_cast<size_t>(csum_start) + csum_offset;
    if (csum_start >= packet.size() || at + 2 > packet.size()) return false;
    const uint16_t sum = fold_checksum(ones_sum(packet.subspan(csum_start)));
    put16(packet.data() + at, sum == 0 ? 0xffff : sum);
  }
  packet_ = packet;
  mss_ = 0;
  pending_ = true;
  return true;
}

bool FrameSplitter::load_segment(std::span<uint8_t> packet, uint16_t mss, bool v6, size_t l4) {
  // The TCP header starts where the kernel put the checksum's start; it must follow the IP
  // header, and the headers with one MSS of payload must fit in a packet.
  const size_t ip_header = v6 ? 40 : static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (mss == 0 || ip_header < 20 || (v6 ? l4 < ip_header : l4 != ip_header) || l4 + 20 > packet.size()) return false;
  if (!v6 && packet[9] != kTcp) return false;
  if (v6 && l4 == ip_header && packet[6] != kTcp) return false;
  const size_t header = l4 + static_cast<size_t>(packet[l4 + 12] >> 4) * 4;
  if (header < l4 + 20 || header > packet.size() || header + mss > out_.size()) return false;
  packet_ = packet;
  header_ = header;
  l4_ = l4;
  mss_ = mss;
  v6_ = v6;
  offset_ = 0;
  index_ = 0;
  pending_ = true;
  return true;
}

std::span<const uint8_t> FrameSplitter::next() {
  if (!pending_) return {};
  if (mss_ == 0) {
    pending_ = false;
    return packet_;
  }
  const size_t payload = packet_.size() - header_;
  const size_t chunk = std::min(mss_, payload - offset_);
  const bool first = index_ == 0, last = offset_ + chunk == payload;
  const size_t size = header_ + chunk;
  uint8_t* p = out_.data();
  std::memcpy(p, packet_.data(), header_);
  std::memcpy(p + header_, packet_.data() + header_ + offset_, chunk);
  if (v6_) {
    put16(p + 4, static_cast<uint16_t>(size - 40));
  } else {
    put16(p + 2, static_cast<uint16_t>(size));
    put16(p + 4, static_cast<uint16_t>(get16(packet_.data() + 4) + index_));
    put16(p + 10, 0);
    put16(p + 10, fold_checksum(ones_sum(std::span<const uint8_t>(p, l4_))));
  }
  uint8_t* tcp = p + l4_;
  put32(tcp + 4, get32(packet_.data() + l4_ + 4) + static_cast<uint32_t>(offset_));
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (!first) tcp[13] &= static_cast<uint8_t>(~kCwr);
  const auto segment = std::span<const uint8_t>(tcp, size - l4_);
  put16(tcp + 16, 0);
  put16(tcp + 16, fold_checksum(ones_sum(segment, pseudo_sum(std::span<const uint8_t>(p, size), v6_, kTcp,
                                                            static_cast<uint32_t>(segment.size())))));
  offset_ += chunk;
  ++index_;
  if (last) pending_ = false;
  return {p, size};
}

}  // namespace pelnira::platform::sim
