// Fuzzes the sign-in callback listener's request reading: the input is sent over a real
// loopback connection to `handle_connection` (in chunks the input chooses), and its query is
// also decoded directly.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/fuzz_support.hpp"
#include "services/browser_auth.hpp"
#include "util/url.hpp"

using namespace pelnira;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

framework::Task<void> serve(tcp::socket* server, bool* done) {
  (void)co_await services::browser_auth::handle_connection(server, "expected-state");
  *done = true;
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  static Loopback lo;
  const std::string_view input = fuzz::as_text(data, size);

  (void)services::browser_auth::query_param(input, "code");
  (void)util::url::decode_component(input);
  (void)util::url::decode_path(input);

  boost::system::error_code ec;
  tcp::socket client(lo.io);
  client.connect(lo.acceptor.local_endpoint(), ec);
  if (ec) return 0;
  tcp::socket server(lo.io);
  lo.acceptor.accept(server, ec);
  if (ec) return 0;
  // Closed with a reset: hundreds of thousands of inputs would otherwise fill the port range
  // with connections waiting out TIME_WAIT.
  client.set_option(asio::socket_base::linger(true, 0), ec);
  server.set_option(asio::socket_base::linger(true, 0), ec);
  asio::write(client, asio::buffer(input.data(), input.size()), ec);
  client.shutdown(tcp::socket::shutdown_send, ec);

  bool done = false;
  asio::co_spawn(lo.io, serve(&server, &done), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  lo.io.restart();
  while (!done && lo.io.run_one() > 0) {
  }
  if (!done) std::abort();
  return 0;
}
