#pragma once
// What the demo game and its server say to each other: 100-byte datagrams that start with a
// magic word, a sequence number and the send time; the server's answer is the datagram back,
// with the address and port it saw the datagram come from written after the send time.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelnira::demo_game {

inline constexpr size_t kDatagramSize = 100;
inline constexpr uint8_t kMagic[4] = {'P', 'N', 'D', 'G'};
inline constexpr size_t kSequenceAt = 4;   // 4 bytes, big-endian
inline constexpr size_t kSentAt = 8;       // 8 bytes, the sender's own clock
inline constexpr size_t kSeenAt = 16;      // 4 bytes of IPv4 address, 2 of port, network order
inline constexpr size_t kHeaderSize = 22;

inline bool has_magic(const uint8_t* p, size_t n) { return n >= kHeaderSize && std::memcmp(p, kMagic, 4) == 0; }

inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace pelnira::demo_game
