/*
 * Drives a wireguard-go relay over its UNIX control socket with blocking send and recv, each
 * bounded by kAnswerLimit. connect checks the interface name and opens the one connection. admit
 * and remove each become one "set" request through set_peer, which turns the base64 key into hex,
 * writes the whole request, reads up to the blank line that ends the answer and accepts only
 * "errno=0". A transport failure closes the descriptor, and every later call then fails at once; a
 * refusal from the relay leaves the connection open.
 */
#include "dev-service/relay_control.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>
#include <sodium.h>

namespace pelnira::dev_service {

namespace {

// wireguard-go answers at once; a relay that does not is taken as gone.
constexpr timeval kAnswerLimit{3, 0};
// Caps the answer so that a relay that never sends the closing blank line cannot grow the buffer
// without bound.
constexpr size_t kMaxAnswer = 4096;

// Reads errno, so it must run before any call that may change errno.
std::string os_text() { return std::strerror(errno); }

}  // namespace

// An empty name, a name with '/', or one whose path would not fit sun_path with its terminator is
// refused before a socket is made; the copy below includes the terminating NUL.
util::Result<RelayControl> RelayControl::connect(const std::string& interface) {
  const std::string path = "/var/run/wireguard/" + interface + ".sock";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (interface.empty() || interface.find('/') != std::string::npos || path.size() >= sizeof a.sun_path)
    return util::err(fmt::format("{} is not a relay's interface name", interface));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::err(fmt::format("{}: {}", path, os_text()));
  // With these time-outs a stalled relay makes send or recv fail after 3 s instead of blocking
  // forever.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerLimit, sizeof kAnswerLimit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kAnswerLimit, sizeof kAnswerLimit) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // The reason is read before close, which could overwrite errno.
    const std::string why = os_text();
    ::close(fd);
    return util::err(fmt::format("{}: {}", path, why));
  }
  return RelayControl(fd);
}

RelayControl::~RelayControl() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object is left with -1, so its destructor closes nothing.
RelayControl::RelayControl(RelayControl&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RelayControl& RelayControl::operator=(RelayControl&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The address is parsed and printed again; replace_allowed_ips makes this /32 the peer's only
// allowed IP.
util::Status RelayControl::admit(const std::string& public_key, const std::string& address) {
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return util::err(fmt::format("{} is not an IPv4 address", address));
  return set_peer(public_key, fmt::format("replace_allowed_ips=true\nallowed_ip={}/32\n", v4.to_string()));
}

util::Status RelayControl::remove(const std::string& public_key) { return set_peer(public_key, "remove=true\n"); }

// Example: remove gives "set=1\npublic_key=<64 hex digits>\nremove=true\n\n"; the format's final
// newline after `lines` makes the blank line that ends the request.
util::Status RelayControl::set_peer(const std::string& public_key, const std::string& lines) {
  if (fd_ < 0) return util::err("the relay's control socket is closed");
  // The protocol names keys in hex; a key that is not 32 bytes of base64 never reaches it.
  std::array<unsigned char, 32> key{};
  size_t key_size = 0;
  const char* end = nullptr;
  // The decoding must consume the whole string and yield exactly 32 bytes.
  if (sodium_base642bin(key.data(), key.size(), public_key.data(), public_key.size(), nullptr, &key_size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      key_size != key.size() || end != public_key.data() + public_key.size())
    return util::err("the key is not a WireGuard public key");
  // 64 hex digits plus the terminator.
  std::array<char, 65> hex{};
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  const std::string request = fmt::format("set=1\npublic_key={}\n{}\n", hex.data(), lines);
  // A request that broke off leaves the connection out of step: the relay counts as gone.
  auto broken = [this](std::string why) {
    ::close(std::exchange(fd_, -1));
    return util::err(std::move(why));
  };
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // EINTR retries the send. A zero return or any other error breaks the connection; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return broken(fmt::format("the relay's control socket: {}", os_text()));
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  while (!answer.ends_with("\n\n")) {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return broken(fmt::format("the relay's control socket: {}", os_text()));
    if (n == 0) return broken("the relay closed its control socket");
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return broken("the relay's answer is too long");
  }
  // Any other answer, such as a nonzero errno, is reported by its first line, and the connection
  // stays usable.
  if (answer != "errno=0\n\n")
    return util::err(fmt::format("the relay refused it ({})", answer.substr(0, answer.find('\n'))));
  return {};
}

}  // namespace pelnira::dev_service
