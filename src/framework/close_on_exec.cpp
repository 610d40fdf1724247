/*
 * Creates TCP sockets with close-on-exec set at creation by calling socket and accept4 directly,
 * then hands the descriptors to Asio objects. adopt is the shared last step: it turns a failed
 * system call into an error code, and when assign fails it closes the descriptor, which nothing
 * owns yet. accept waits for readability through Asio and then accepts without blocking, which
 * relies on the acceptor having been opened non-blocking by open.
 */
#include "framework/close_on_exec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelnira::framework::close_on_exec {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Must run right after the failing system call, before anything else can overwrite errno.
error_code last_error() { return error_code(errno, asio::error::get_system_category()); }

template <typename Socket>
error_code adopt(Socket& socket, const tcp& protocol, int fd) {
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  // On failure the socket never took ownership, so the descriptor is closed here; on success the
  // socket owns it.
  if (ec) ::close(fd);
  return ec;
}

// What accept4 reports for a connection that went away before it was taken, or for a wake-up
// another waiter served: try again, as Asio's own accept does.
bool try_again(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

error_code open(tcp::acceptor& acceptor, const tcp& protocol) {
  // SOCK_NONBLOCK lets accept4 return EAGAIN instead of blocking when a wake-up finds no
  // connection left.
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  return adopt(acceptor, protocol, fd);
}

error_code open(tcp::socket& socket, const tcp& protocol) {
  return adopt(socket, protocol, ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol()));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple{ec, tcp::socket(acceptor.get_executor())};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && try_again(errno)) continue;
    if (fd < 0) co_return std::tuple{last_error(), tcp::socket(acceptor.get_executor())};
    tcp::socket socket(acceptor.get_executor());
    error_code local_ec;
    // The accepted descriptor is assigned with the acceptor's own protocol (v4 or v6), read from
    // its local endpoint; if that read fails the descriptor is closed, since no socket owns it
    // yet.
    const tcp::endpoint local = acceptor.local_endpoint(local_ec);
    if (local_ec) {
      ::close(fd);
      co_return std::tuple{local_ec, std::move(socket)};
    }
    const error_code assigned = adopt(socket, local.protocol(), fd);
    co_return std::tuple{assigned, std::move(socket)};
  }
}

}  // namespace pelnira::framework::close_on_exec
