#pragma once
// curl opens its connections without the close-on-exec flag; this makes them close-on-exec, so no
// program this one starts keeps a connection to the service open. Apart from close_on_exec.hpp,
// which needs Asio: the crash monitor program uses this too.
#include <curl/curl.h>

namespace pelnira::framework::close_on_exec {

// Makes every connection `curl` opens close-on-exec.
void curl_sockets(CURL* curl);

}  // namespace pelnira::framework::close_on_exec
