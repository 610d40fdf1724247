#pragma once
// ICMP over IPv4: the packet layout (echo requests and replies, the errors that quote a request,
// the internet checksum) and the echo client, one client per echo. On Windows the client is the
// system's ICMP echo API; on Linux it is a datagram ICMP socket, or where the system refuses the
// datagram kind the echo port of the process with the network's rights (echo_port.hpp,
// platform/sim/net/icmp_socket.cpp).
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/echo_port.hpp"
#include "util/result.hpp"

namespace pelnira::platform::icmp {

inline constexpr uint8_t kEchoReply = 0;
inline constexpr uint8_t kDestinationUnreachable = 3;
inline constexpr uint8_t kEchoRequest = 8;
inline constexpr uint8_t kTimeExceeded = 11;
inline constexpr size_t kHeaderSize = 8;
// ICMPv6 has the same header; its types are others.
inline constexpr uint8_t kV6Unreachable = 1;
inline constexpr uint8_t kV6PacketTooBig = 2;
inline constexpr uint8_t kV6TimeExceeded = 3;
inline constexpr uint8_t kV6EchoRequest = 128;
inline constexpr uint8_t kV6EchoReply = 129;

// The internet checksum (one's complement of the one's-complement sum of 16-bit words).
uint16_t checksum(std::span<const uint8_t> data);

// An echo request: type 8, code 0, checksum filled in, then the payload.
std::vector<uint8_t> build_echo_request(uint16_t identifier, uint16_t sequence, std::span<const uint8_t> payload);

// One ICMP message, viewed in place. For echoes `identifier` and `sequence` are the header's
// second word; for errors they are meaningless and `body` holds the quoted datagram.
struct Message {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  std::span<const uint8_t> body;  // what follows the 8-byte header
};

// Reads an ICMP message that starts at its header. With `verify`, a wrong checksum refuses it.
std::optional<Message> parse_message(std::span<const uint8_t> bytes, bool verify = true);

// One IPv4 packet, viewed in place.
struct Ipv4Packet {
  boost::asio::ip::address_v4 source;
  boost::asio::ip::address_v4 destination;
  uint8_t protocol = 0;
  uint8_t ttl = 0;
  std::span<const uint8_t> payload;  // after the header (options skipped), cut to the total length
};

// Reads an IPv4 header (what a raw socket hands over); nothing for anything else.
std::optional<Ipv4Packet> parse_ipv4(std::span<const uint8_t> bytes);

// An echo request quoted inside an ICMP error (time exceeded, unreachable): its destination,
// identifier and sequence. Errors carry only the first 8 bytes of the original message, so no
// checksum is checked.
struct QuotedEcho {
  boost::asio::ip::address_v4 destination;
  uint16_t identifier = 0;
  uint16_t sequence = 0;
};
std::optional<QuotedEcho> quoted_echo(const Message& error);

// One echo client: sends echo requests to a target and waits for their replies. A reply counts
// only when it comes from the target and carries the request's identifier and sequence. The
// failure texts are the client's own:
//   "Request timeout for icmp_seq {}"  no matching reply within the client's time-out;
//   "io error: {}"                     sending failed (always so for an IPv6 target);
//   "Network error."                   the client's receive task ended while waiting.
class EchoClient {
 public:
  virtual ~EchoClient() = default;
  // The round trip from sending to receiving the reply.
  virtual boost::asio::awaitable<util::Result<std::chrono::nanoseconds>> echo(boost::asio::ip::address target,
                                                                              uint16_t identifier, uint16_t sequence,
                                                                              std::vector<uint8_t> payload) = 0;
  // "datagram", or the echo port's kind ("raw", "helper"), for the system's client; test clients
  // name themselves.
  virtual std::string_view kind() const = 0;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{3000};
};

// Makes a client on this executor, or fails with the system's error text.
using ClientFactory =
    std::function<util::Result<std::unique_ptr<EchoClient>>(boost::asio::any_io_executor, const ClientOptions&)>;

// The system's client: a datagram ICMP socket, or where the system refuses the datagram kind
// (the program runs elevated) an IPv4 echo port. No bind address, interface, TTL or other
// option is set.
util::Result<std::unique_ptr<EchoClient>> open_system_client(boost::asio::any_io_executor ex,
                                                             const ClientOptions& options);

// The same in two steps, for a socket opened by another thread than the one that uses it (one
// that waits in another network namespace, where the socket then stays): the system's echo
// socket, opened in the calling thread's network namespace (an echo port of a start for a user
// is its helper's, in the namespace of the start), and a client that takes it over.
struct SystemSocket {
  int fd = -1;  // a datagram ICMP socket, or where that kind is refused a copy of the port's wait handle
  std::unique_ptr<EchoPort> port;
};
util::Result<SystemSocket> open_system_socket();
std::unique_ptr<EchoClient> client_on(boost::asio::any_io_executor ex, SystemSocket socket,
                                      const ClientOptions& options);

// The time-out text of a client.
std::string timeout_text(uint16_t sequence);

}  // namespace pelnira::platform::icmp
