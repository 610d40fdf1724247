// The system's UDP bind on loopback: a batch leaves as exactly the datagrams it was given, in
// order, however the bind groups them for the kernel, and a receive takes what is waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "services/tunnel/wfp_callout/udp_bind.hpp"
#include "test_support/loop_relay.hpp"

using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::services::net::SocketAddr;

namespace {

// A plain socket on 127.0.0.1 at the far end of the bind.
class FarEnd {
 public:
  // Binds a loopback UDP socket and asks for an 8 MiB receive queue, so a whole batch can wait
  // unread. The forced form takes effect only with privilege, so the plain form follows it. The 2
  // s read time-out makes a datagram that never arrives fail the test rather than hang it.
  FarEnd() {
    fd_ = pelnira::test::bind_loopback_udp(address_);
    const int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FarEnd() { close(fd_); }
  const SocketAddr& address() const { return address_; }
  // The 70000-byte buffer is larger than any UDP payload, so no datagram is cut. On a time-out or
  // other error the result is an empty vector.
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> b(70000);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }
  void send_to(uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  SocketAddr address_;
};

// For example, repeat(1360, 3) gives {1360, 1360, 1360}.
std::vector<size_t> repeat(size_t size, size_t times) { return std::vector<size_t>(times, size); }

}  // namespace

TEST(SocketBind, ABatchArrivesAsItsDatagramsInOrder) {
  FarEnd far;
  auto bind = open_udp_socket(far.address());
  ASSERT_TRUE(bind.ok()) << bind.error();
  const std::vector<std::pair<const char*, std::vector<size_t>>> cases = {
      {"one size", repeat(1360, 10)},
      {"a shorter one ends a run, a larger one starts the next", {1360, 1360, 700, 1360, 1360, 90, 1400}},
      {"rising sizes", {100, 200, 300}},
      {"more bytes than one message takes", repeat(1360, 60)},
      {"more datagrams than one call takes", repeat(80, 150)},
      {"empty and tiny ones", {0, 1, 1, 0, 1}},
  };
  // Byte k of datagram i is (tag + i + k) mod 256. With tag 1, datagram 3 starts with byte 4, so a
  // datagram left over from an earlier case would not compare equal.
  uint8_t tag = 0;
  for (const auto& [name, sizes] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> d(sizes[i]);
      for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(tag + i + k);
      sent.push_back(std::move(d));
    }
    ++tag;
    // The spans only view the bytes held in sent, which must stay alive until send returns.
    std::vector<std::span<const uint8_t>> batch(sent.begin(), sent.end());
    const auto io = (*bind)->send(batch);
    EXPECT_EQ(io.count, sent.size());
    EXPECT_EQ(io.error, 0);
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(far.receive(), sent[i]) << "datagram " << i;
    }
  }
}

TEST(SocketBind, AReceiveTakesTheDatagramsAlreadyWaiting) {
  FarEnd far;
  auto bind = open_udp_socket(far.address());
  ASSERT_TRUE(bind.ok()) << bind.error();
  // Five datagrams of 100 to 104 bytes, each filled with its own index, go to the bind's local
  // port.
  for (uint8_t i = 0; i < 5; ++i) far.send_to((*bind)->local_port(), std::vector<uint8_t>(100 + i, i));
  // Eight buffers are offered for five datagrams. A count of 5 then shows the receive took what
  // was queued and did not wait for more.
  std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(8);
  usleep(20'000);  // loopback delivers at once; this only makes sure all five are queued
  const auto io = (*bind)->receive(bufs, sizes);
  ASSERT_EQ(io.count, 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sizes[i], 100 + i);
    EXPECT_EQ(store[i][0], i);
  }
  // Nothing more: the read time-out answers with no datagram.
  const auto idle = (*bind)->receive(bufs, sizes);
  // The queue is empty now, so no datagram is taken and the error is EAGAIN.
  EXPECT_EQ(idle.count, 0u);
  EXPECT_EQ(idle.error, EAGAIN);
}
