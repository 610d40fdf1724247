#pragma once
// Sockets that no program this one starts inherits. Asio opens and accepts without the
// close-on-exec flag, and curl opens its connections without it: a browser started by the
// opener would keep the bridge's port, the page's connection and the service's connections
// open after this program ends.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelnira::framework::close_on_exec {

// Opens `acceptor` for `protocol` on a socket made close-on-exec (and non-blocking, for `accept`).
boost::system::error_code open(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);
// Opens `socket` for `protocol` on a socket made close-on-exec.
boost::system::error_code open(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);

// The next connection on an acceptor opened by `open`, accepted close-on-exec in the same call:
// a flag set after Asio's accept would leave a moment in which a program started by another
// thread inherits it. Cancelling or closing the acceptor ends the wait with operation_aborted.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept(
    boost::asio::ip::tcp::acceptor& acceptor);

// curl's part is in close_on_exec_curl.hpp: the crash monitor program builds it without Asio.

}  // namespace pelnira::framework::close_on_exec
