// Fuzzes the connect-line parser with arbitrary bytes. Beyond not crashing: a failure is one of
// the parser's own texts, and an accepted line gives an address that reads back to itself, alone
// and with its port, and that stands in the line as the player typed it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/match_probe.hpp"

namespace mp = pelnira::commands::match_probe;

namespace {

// Prints which check broke, the whole input and a detail, then aborts, so the crash report names
// the property. The %.*s form prints a view that need not end in NUL, though a NUL inside the
// input cuts the printed text short.
[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// True only when e equals one of the parser's fixed messages exactly, or has the frame of one of
// the two messages that quote part of the input. A parser message that differs by one character
// makes every input that gets it abort.
bool known_text(const std::string& e) {
  static const char* const fixed[] = {
      "Paste the `connect IP:PORT` line from your Faceit match.",
      "Missing server address after `connect`.",
      "Pelnira currently supports IPv4 servers only.",
      "Port is missing after `:`.",
      "Port 0 is not valid.",
      "IP address is missing.",
      "0.0.0.0 is not a game server address.",
      "127.x.x.x addresses are local \xE2\x80\x94 that's not your match server.",
      "Private network addresses (10.x, 172.16\xE2\x80\x93" "31.x, 192.168.x) can't be Faceit servers.",
      "169.254.x.x addresses are link-local \xE2\x80\x94 not your match server.",
      "Multicast addresses aren't valid game servers.",
      "255.255.255.255 is the broadcast address, not a server.",
  };
  for (const char* t : fixed)
    if (e == t) return true;
  // The size check keeps prefix and suffix from overlapping: a text that is only "` is not a valid
  // IPv4 address. ..." starts with "`" and ends with the suffix, but it is one character too
  // short, so it is refused.
  auto framed = [&](std::string_view pre, std::string_view post) {
    return e.size() >= pre.size() + post.size() && e.starts_with(pre) && e.ends_with(post);
  };
  return framed("Port `", "` is not a number between 1 and 65535.") ||
         framed("`", "` is not a valid IPv4 address. Paste the IP from your Faceit match (e.g. 51.124.1.2:27015).");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto r = mp::parse_connect_string(input);
  if (!r) {
    if (!known_text(r.error())) fail("unknown failure text", input, r.error());
    return 0;
  }
  const mp::ConnectTarget& t = *r;
  if (input.find(t.ip) == std::string::npos) fail("address not in the line", input, t.ip);
  if (t.port && *t.port == 0) fail("port 0 accepted", input, t.ip);

  // Parsing the bare address must give the same address and no port, so an address alone is a
  // valid line.
  auto alone = mp::parse_connect_string(t.ip);
  if (!alone || alone->ip != t.ip || alone->port) fail("address does not read back alone", input, t.ip);
  if (t.port) {
    const std::string line = "connect " + t.ip + ":" + std::to_string(*t.port);
    auto again = mp::parse_connect_string(line);
    if (!again || !(*again == t)) fail("line does not read back", input, line);
  }
  return 0;
}
