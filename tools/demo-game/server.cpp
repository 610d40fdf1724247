// pelnira-demo-game-server: the demo game's server. It sends every datagram back to where it
// came from; into a demo game's datagram it writes the address and port it saw it come from, so
// the game can tell whether it came through a tunnel.
//
//   pelnira-demo-game-server [ADDRESS:PORT]      (0.0.0.0:27015)
//
// Runs until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo-game/protocol.hpp"

namespace {

using namespace pelnira::demo_game;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  const std::string listen = argc > 1 ? argv[1] : "0.0.0.0:27015";
  sockaddr_in here{};
  here.sin_family = AF_INET;
  const auto colon = listen.rfind(':');
  char* end = nullptr;
  const long port = colon == std::string::npos ? -1 : std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (argc > 2 || port <= 0 || port > 65535 || *end != '\0' ||
      inet_pton(AF_INET, listen.substr(0, colon).c_str(), &here.sin_addr) != 1) {
    std::fprintf(stderr, "usage: pelnira-demo-game-server [ADDRESS:PORT]   (0.0.0.0:27015 by default)\n");
    return 2;
  }
  here.sin_port = htons(static_cast<uint16_t>(port));

  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the signal ends the wait in recvfrom
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
    std::fprintf(stderr, "pelnira-demo-game-server: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("pelnira-demo-game-server: echoing on %s\n", listen.c_str());
  std::fflush(stdout);

  uint8_t buf[2048];
  while (!g_stop) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // EINTR: the loop checks the stop flag
    if (from.sin_family != AF_INET) continue;
    if (has_magic(buf, static_cast<size_t>(n))) {
      std::memcpy(buf + kSeenAt, &from.sin_addr, 4);
      std::memcpy(buf + kSeenAt + 4, &from.sin_port, 2);
    }
    (void)sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
  }
  close(fd);
  return 0;
}
