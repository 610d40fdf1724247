/*
 * Installs a curl open-socket callback that creates each connection socket with curl's family,
 * type and protocol, adding SOCK_CLOEXEC to the type.
 */
#include "framework/close_on_exec_curl.hpp"

#include <sys/socket.h>

namespace pelnira::framework::close_on_exec {

namespace {
curl_socket_t open_curl_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
}  // namespace

void curl_sockets(CURL* curl) { curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_curl_socket); }

}  // namespace pelnira::framework::close_on_exec
