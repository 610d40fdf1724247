#pragma once
// What a TUN device with offloads on hands its reader, made back into what a Wintun ring holds:
// whole IP packets, one at a time, each with correct checksums.
//
// With a virtio-net header in front of every frame, the kernel may hand over a TCP segment of up
// to 64 KB for the device to cut at the MSS (one read in place of dozens, and a TCP stack that
// builds one large segment in place of dozens), and may leave a packet's transport checksum for
// the device to finish. `FrameSplitter` does the device's part: it cuts such a segment into
// packets of the MSS (IPv4 ids counting up, sequence numbers following the payload, FIN and PSH
// only on the last, CWR only on the first, every checksum computed) and finishes partial
// checksums. A frame it cannot read is refused whole, as a device drops what it cannot send.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelnira::platform::sim {

// The ones' complement sum of `bytes` (as 16-bit words in network order) added to `sum`, not
// yet folded or inverted.
uint64_t ones_sum(std::span<const uint8_t> bytes, uint64_t sum = 0);
// Folds a sum to 16 bits and inverts it: the checksum, in network order.
uint16_t fold_checksum(uint64_t sum);

// The virtio-net header's flag and segmentation types this needs.
namespace vnet {
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;
}  // namespace vnet

class FrameSplitter {
 public:
  // The virtio-net header the device puts ahead of every frame, and that every write carries.
  static constexpr size_t kHeaderBytes = 10;
  // Room a read needs: the header and the largest IP packet a segment can be (an IPv6 payload of
  // 65,535 bytes behind its fixed header).
  static constexpr size_t kFrameBytes = kHeaderBytes + 40 + 65535;

  FrameSplitter() : out_(65535) {}

  // Takes one frame as read from the device, header first; the frame's bytes must stay as they
  // are until next() has given its last packet, and its checksum may be finished in place.
  // False, with nothing to give, when the frame is malformed.
  bool load(std::span<uint8_t> frame);
  // The frame's next packet, or an empty span once it has given them all.
  std::span<const uint8_t> next();

 private:
  bool load_segment(std::span<uint8_t> packet, uint16_t mss, bool v6, size_t l4);

  std::span<uint8_t> packet_;   // the whole packet of the frame
  size_t header_ = 0;           // IP and TCP headers of a segment to cut
  size_t l4_ = 0;               // where its TCP header starts
  size_t mss_ = 0;              // 0: the packet goes as it is
  size_t offset_ = 0;           // payload given so far
  uint32_t index_ = 0;          // packets given so far
  bool v6_ = false, pending_ = false;
  std::vector<uint8_t> out_;    // the packet being given
};

}  // namespace pelnira::platform::sim
