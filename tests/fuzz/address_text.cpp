// Fuzzes the readers of the host and address texts that arrive from outside (a ping target, a
// relay's endpoint, the tunnel address, a trace's target): an address they accept is spelled by
// the whole text, so a text with a NUL is never one, and it reads back to itself.
#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/traceroute.hpp"
#include "services/net.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "util/ip_text.hpp"

using namespace pelnira;
namespace net = services::net;
namespace tr = platform::traceroute;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  const std::string text(fuzz::as_text(data, size));
  const bool nul = util::has_nul(text);

  if (auto v4 = util::parse_ipv4(text)) {
    char back[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &*v4, back, sizeof back);
    if (nul || !util::parse_ipv4(back)) std::abort();
  }
  if (auto ip = tr::IpAddr::parse(text); ip && (nul || tr::IpAddr::parse(ip->to_string()) != ip)) std::abort();
  if (auto sa = net::SocketAddr::parse(text); sa && (nul || !net::SocketAddr::parse(sa->to_string()))) std::abort();
  if (auto t = services::tunnel::wfp_callout::parse_tunnel_address(text);
      t && util::has_nul(text.substr(0, text.find('/'))))
    std::abort();
  // Only literals: the lookup knows no name.
  auto none = [](const std::string&) -> util::Result<std::vector<net::SocketAddr>> { return util::err("not known"); };
  if (auto target = net::resolve_target(text, none); target && nul) std::abort();
  return 0;
}
