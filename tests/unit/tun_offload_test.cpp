// Frames as a TUN device with offloads hands them over, cut into packets and checked with a
// checksum written here word by word, apart from the one under test.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "platform/sim/net/tun_offload.hpp"

using pelnira::platform::sim::FrameSplitter;
namespace vnet = pelnira::platform::sim::vnet;

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian readers and writers for header fields. set16 keeps only the low 16 bits of v, so
// set32 can hand it v >> 16 without masking.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2); }
void set16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t* p, uint32_t v) {
  set16(p, v >> 16);
  set16(p + 2, v & 0xffff);
}

// RFC 1071, one big-endian word at a time.
uint32_t word_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Bytes are summed in pairs as big-endian words. With n odd, the last byte is the high half of a
  // word whose low half is zero. For example, {1, 2, 3} adds 0x0102 and then 0x0300.
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}
// Carries above bit 15 are added back in until the sum fits in 16 bits. For example, 0x2fffe
// becomes 0xfffe + 2 = 0x10000, which becomes 0 + 1 = 1.
uint16_t folded(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// Sums the pseudo-header. For IPv6 that is the source and destination addresses (32 bytes from
// offset 8); for IPv4 it is the two addresses (8 bytes from offset 12). Then the protocol is
// added, and the length is added as two 16-bit halves, so a length above 65,535 still counts in
// full.
uint32_t pseudo(const Bytes& pkt, bool v6, uint8_t proto, size_t l4_len) {
  uint32_t s = v6 ? word_sum(pkt.data() + 8, 32) : word_sum(pkt.data() + 12, 8);
  return s + proto + static_cast<uint32_t>(l4_len >> 16) + static_cast<uint32_t>(l4_len & 0xffff);
}
// A packet's transport checksum is right when everything it covers sums to all ones.
bool l4_checksum_ok(const Bytes& pkt, bool v6, uint8_t proto, size_t l4) {
  // The covered bytes include the checksum field itself, so only a correct checksum makes the
  // folded total 0xffff.
  return folded(word_sum(pkt.data() + l4, pkt.size() - l4, pseudo(pkt, v6, proto, pkt.size() - l4))) == 0xffff;
}

// Flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;
// 4,096 below the 32-bit wrap. With an MSS of 1328, segment 4 starts at 0xfffff000 + 5312, which
// wraps to 1216.
constexpr uint32_t kSeq = 0xfffff000;  // wraps within the segment
// With one ID per segment, segment 2 carries 0xfffe + 2, which truncates to 0 in 16 bits.
constexpr uint16_t kId = 0xfffe;       // wraps too

// An IP packet of the given version with a TCP header of 32 bytes (12 of options) or a UDP one,
// and `payload` bytes counting up.
Bytes packet(bool v6, uint8_t proto, size_t payload, uint8_t tcp_flags = kAck) {
  // Both IP headers have a fixed size: IPv4 is built with no options (0x45 is version 4 with five
  // 32-bit words). The TCP header is 32 bytes, the UDP header 8.
  const size_t ip = v6 ? 40 : 20, l4 = proto == IPPROTO_TCP ? 32 : 8;
  Bytes p(ip + l4 + payload);
  // The IPv6 payload length excludes the 40-byte fixed header. Byte 6 is the next header (the
  // transport protocol) and byte 7 is the hop limit.
  if (v6) {
    p[0] = 0x60;
    set16(&p[4], static_cast<uint32_t>(l4 + payload));
    p[6] = proto;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0xfd + i), p[24 + i] = static_cast<uint8_t>(0x20 + i);
  } else {
    // Total length, the ID, 0x40 for Don't Fragment, the TTL and the protocol are set. The header
    // checksum stays zero, so the right IPv4 header checksums the segmentation test expects must
    // come from the splitter.
    p[0] = 0x45;
    set16(&p[2], static_cast<uint32_t>(p.size()));
    set16(&p[4], kId);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = proto;
    const uint8_t addrs[8] = {10, 99, 0, 2, 10, 99, 0, 1};
    std::memcpy(&p[12], addrs, 8);
  }
  uint8_t* t = &p[ip];
  // Source port 40000, destination port 5201, for both TCP and UDP.
  set16(t, 40000);
  set16(t + 2, 5201);
  if (proto == IPPROTO_TCP) {
    set32(t + 4, kSeq);
    set32(t + 8, 77);
    // The data offset of 8 words gives 32 header bytes. The 12 option bytes are two NOPs followed
    // by a 10-byte timestamp option whose values stay zero.
    t[12] = 8 << 4;
    t[13] = tcp_flags;
    set16(t + 14, 501);
    t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  } else {
    // The UDP length counts its own 8-byte header. The UDP checksum stays zero until leave_partial
    // fills it.
    set16(t + 4, static_cast<uint32_t>(l4 + payload));
  }
  // The payload bytes follow i * 7 + 3 mod 256, so a segment cut or joined at the wrong place
  // changes the reassembled bytes.
  for (size_t i = 0; i < payload; ++i) p[ip + l4 + i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

// As the kernel leaves a packet whose checksum the device is to finish: the pseudo-header's
// folded sum in the checksum field.
void leave_partial(Bytes& p, bool v6, uint8_t proto) {
  // The checksum field sits 16 bytes into a TCP header and 6 bytes into a UDP header. The
  // transport header starts right after the fixed-size IP header that packet() builds.
  const size_t l4 = v6 ? 40 : 20, field = l4 + (proto == IPPROTO_TCP ? 16 : 6);
  // The field gets the folded pseudo-header sum, not its complement. The length passed is
  // everything after the IP header.
  set16(&p[field], folded(pseudo(p, v6, proto, p.size() - l4)));
}

// The frame is kHeaderBytes of header followed by the packet. Byte 0 holds the flags and byte 1
// the segmentation type, then four little-endian 16-bit fields: csum_start + 32, mss, csum_start
// and csum_offset. For the TCP packets built here, the first of those equals the IP plus TCP
// header length.
Bytes frame(const Bytes& pkt, uint8_t flags, uint8_t gso, uint16_t mss, uint16_t csum_start, uint16_t csum_offset) {
  Bytes f(FrameSplitter::kHeaderBytes);
  f[0] = flags;
  f[1] = gso;
  const uint16_t le[4] = {static_cast<uint16_t>(csum_start + 32), mss, csum_start, csum_offset};
  for (int i = 0; i < 4; ++i) f[2 + 2 * i] = static_cast<uint8_t>(le[i]), f[3 + 2 * i] = static_cast<uint8_t>(le[i] >> 8);
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

// Each packet that next() returns is copied into its own vector, and draining stops at the first
// empty one. A refused load gives an empty list, just as a frame yielding no packets would.
std::vector<Bytes> split(FrameSplitter& s, Bytes& f) {
  std::vector<Bytes> out;
  if (!s.load(f)) return out;
  for (auto p = s.next(); !p.empty(); p = s.next()) out.emplace_back(p.begin(), p.end());
  return out;
}

// payload is the TCP data length of the big packet, and segments is how many packets the splitter
// is expected to produce from it.
struct SegmentCase {
  bool v6;
  size_t payload, mss;
  size_t segments;
};

class Segmentation : public testing::TestWithParam<SegmentCase> {};

TEST_P(Segmentation, CutsAtTheMssWithEveryHeaderAndChecksumRight) {
  const auto c = GetParam();
  // header is the per-segment header length: the IP header plus the 32-byte TCP header.
  const size_t ip = c.v6 ? 40 : 20, header = ip + 32;
  // All four flags are set, so the test can check which segments keep each one: FIN and PSH only
  // the last, CWR only the first, ACK every segment.
  Bytes big = packet(c.v6, IPPROTO_TCP, c.payload, kAck | kPsh | kFin | kCwr);
  leave_partial(big, c.v6, IPPROTO_TCP);
  Bytes f = frame(big, vnet::kNeedsChecksum,
                  (c.v6 ? vnet::kGsoTcp6 : vnet::kGsoTcp4) | vnet::kGsoEcn,
                  static_cast<uint16_t>(c.mss), static_cast<uint16_t>(ip), 16);
  FrameSplitter s;
  const auto segs = split(s, f);
  ASSERT_EQ(segs.size(), c.segments);
  Bytes payload;
  for (size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = segs[i];
    const bool last = i + 1 == segs.size();
    // Every segment but the last carries exactly mss bytes. With 3 * 1328 - 101 = 3883 bytes, the
    // chunks are 1328, 1328 and 1227.
    const size_t chunk = last ? c.payload - c.mss * i : c.mss;
    ASSERT_EQ(p.size(), header + chunk);
    if (c.v6) {
      // The IPv6 payload length of each segment is its 32-byte TCP header plus its chunk. The
      // addresses must match the original.
      EXPECT_EQ(be16(&p[4]), 32 + chunk);
      EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 40, big.begin() + 8));
    } else {
      EXPECT_TRUE(std::equal(p.begin() + 12, p.begin() + 20, big.begin() + 12));
      // The IPv4 total length is the whole segment, and the ID rises by one per segment, compared
      // after truncation to 16 bits.
      EXPECT_EQ(be16(&p[2]), p.size());
      EXPECT_EQ(be16(&p[4]), static_cast<uint16_t>(kId + i));
      EXPECT_EQ(folded(word_sum(p.data(), 20)), 0xffff) << "IPv4 header checksum";
    }
    const uint8_t* t = &p[ip];
    // Each segment's sequence number advances by mss per earlier segment, modulo 2^32, while the
    // acknowledgment number is kept.
    EXPECT_EQ(be32(t + 4), static_cast<uint32_t>(kSeq + c.mss * i));
    EXPECT_EQ(be32(t + 8), 77u);
    EXPECT_EQ(t[13] & (kFin | kPsh), last ? (kFin | kPsh) : 0);
    EXPECT_EQ(t[13] & kCwr, i == 0 ? kCwr : 0);
    EXPECT_TRUE(t[13] & kAck);
    // Bytes 20 to 31 of the TCP header are the option bytes copied from the original.
    EXPECT_TRUE(std::equal(t + 20, t + 32, &big[ip + 20])) << "options on every segment";
    EXPECT_TRUE(l4_checksum_ok(p, c.v6, IPPROTO_TCP, ip)) << "TCP checksum";
    // The payloads are collected so that, after the loop, their concatenation can be compared with
    // the original data.
    payload.insert(payload.end(), p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
  }
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + static_cast<std::ptrdiff_t>(header),
                         big.end()));
  EXPECT_EQ(payload.size(), c.payload);
}

// Both MSS values give 1380-byte packets: 1328 + 52 for IPv4 and 1308 + 72 for IPv6. For IPv4,
// 65535 - 52 = 65483 payload bytes make a 65,535-byte packet, which splits into 49 full segments
// plus 411 bytes, 50 in all. For IPv6, 65503 bytes fill the payload length field exactly and split
// into 50 full segments plus 103 bytes, 51 in all.
INSTANTIATE_TEST_SUITE_P(Frames, Segmentation,
                         testing::Values(SegmentCase{false, 3 * 1328 - 101, 1328, 3},  // a short last segment
                                         SegmentCase{true, 3 * 1308 - 101, 1308, 3},
                                         SegmentCase{false, 2 * 1328, 1328, 2},        // payload a whole number of MSS
                                         SegmentCase{true, 1000, 1308, 1},             // less than one MSS
                                         SegmentCase{false, 65535 - 52, 1328, 50},     // the largest IPv4 segment
                                         SegmentCase{true, 65535 - 32, 1308, 51}));    // the largest IPv6 payload

TEST(FrameSplitter, FinishesPartialChecksumsAndPassesPlainPacketsAsTheyAre) {
  struct Case {
    bool v6;
    uint8_t proto;
    size_t payload;
  };
  // The payloads cover odd lengths (1 and 101), so word_sum's trailing-byte case is used, and an
  // empty UDP payload, which is checksummed over the header alone.
  for (const Case c : {Case{false, IPPROTO_TCP, 100}, Case{true, IPPROTO_TCP, 1}, Case{false, IPPROTO_UDP, 101},
                       Case{true, IPPROTO_UDP, 0}}) {
    SCOPED_TRACE(testing::Message() << "v6 " << c.v6 << " proto " << int(c.proto) << " payload " << c.payload);
    const size_t l4 = c.v6 ? 40 : 20;
    Bytes p = packet(c.v6, c.proto, c.payload);
    leave_partial(p, c.v6, c.proto);
    // No segmentation is asked for: the type is kGsoNone and the MSS is 0. Checksumming starts at
    // the transport header.
    Bytes f = frame(p, vnet::kNeedsChecksum, vnet::kGsoNone, 0, static_cast<uint16_t>(l4),
                    c.proto == IPPROTO_TCP ? 16 : 6);
    FrameSplitter s;
    const auto out = split(s, f);
    ASSERT_EQ(out.size(), 1u);
    // Finishing a checksum must not change the packet's length.
    ASSERT_EQ(out[0].size(), p.size());
    EXPECT_TRUE(l4_checksum_ok(out[0], c.v6, c.proto, l4));
    // Without the flag the packet is taken as finished, byte for byte.
    Bytes plain = frame(p, 0, vnet::kGsoNone, 0, 0, 0);
    // The same splitter is reused after being fully drained, so each load has to start from the
    // new frame alone.
    const auto same = split(s, plain);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], p);
  }
}

TEST(FrameSplitter, RefusesFramesItCannotRead) {
  const Bytes v4 = packet(false, IPPROTO_TCP, 3000), v6 = packet(true, IPPROTO_TCP, 3000);
  const uint8_t csum = vnet::kNeedsChecksum;
  Bytes short_tcp = v4;
  // Byte 32 is the TCP data offset, at 20 + 12. A value of 4 words means a 16-byte header.
  short_tcp[32] = 4 << 4;  // a TCP header shorter than 20 bytes
  Bytes long_tcp = v4;
  // A data offset of 15 words claims a 60-byte header, but the copy below is cut to 60 bytes in
  // all, which leaves only 40 bytes after the IP header.
  long_tcp[32] = 15 << 4;
  Bytes udp_gso = packet(false, IPPROTO_UDP, 3000);
  struct Case {
    const char* what;
    Bytes frame;
  };
  // Each case below puts one field out of range while the rest stay valid. A csum_start of 24 does
  // not match the 20-byte IPv4 header. A 30-byte packet holds only 10 TCP bytes. An MSS of 65500
  // plus 52 header bytes exceeds 65,535. Offsets 4000 and 20 + 3100 lie beyond the 3,052-byte
  // packet.
  std::vector<Case> cases = {
      {"no packet behind the header", Bytes(FrameSplitter::kHeaderBytes)},
      {"shorter than the header", Bytes(4)},
      {"IPv4 segment that is IPv6", frame(v6, csum, vnet::kGsoTcp4, 1328, 40, 16)},
      {"IPv6 segment that is IPv4", frame(v4, csum, vnet::kGsoTcp6, 1308, 20, 16)},
      {"MSS of zero", frame(v4, csum, vnet::kGsoTcp4, 0, 20, 16)},
      {"TCP header not after the IP header", frame(v4, csum, vnet::kGsoTcp4, 1328, 24, 16)},
      {"TCP header past the end", frame(Bytes(v4.begin(), v4.begin() + 30), csum, vnet::kGsoTcp4, 1328, 20, 16)},
      {"TCP header under 20 bytes", frame(short_tcp, csum, vnet::kGsoTcp4, 1328, 20, 16)},
      {"TCP header longer than the packet", frame(Bytes(long_tcp.begin(), long_tcp.begin() + 60), csum,
                                                  vnet::kGsoTcp4, 1328, 20, 16)},
      {"segment of UDP", frame(udp_gso, csum, vnet::kGsoTcp4, 1328, 20, 16)},
      {"MSS that makes a packet over 65,535 bytes", frame(v4, csum, vnet::kGsoTcp4, 65500, 20, 16)},
      {"UDP segmentation, never asked for", frame(udp_gso, csum, vnet::kGsoUdpL4, 1300, 20, 6)},
      {"checksum start past the end", frame(v4, csum, vnet::kGsoNone, 0, 4000, 0)},
      {"checksum field past the end", frame(v4, csum, vnet::kGsoNone, 0, 20, 3100)},
  };
  // One splitter serves every case, so a leftover packet from any earlier case would show up in
  // next().
  FrameSplitter s;
  for (auto& c : cases) {
    // A good frame first: a refusal must also drop what was left of it.
    Bytes good = frame(v4, csum, vnet::kGsoTcp4, 1328, 20, 16);
    // The good frame is loaded but not drained, so its segments are still pending when the bad
    // frame arrives.
    ASSERT_TRUE(s.load(good));
    EXPECT_FALSE(s.load(c.frame)) << c.what;
    EXPECT_TRUE(s.next().empty()) << c.what;
  }
}

}  // namespace
