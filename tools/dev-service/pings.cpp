/*
 * Measures round-trip times for the "/pings" answer. measure_pings spawns `count` echoes per relay
 * on the caller's executor and waits for all of them; relay_result then folds each relay's echoes
 * into statistics. A relay without pingFrom sends through commands::ping::ping_once from this
 * process's own namespace. A relay with pingFrom gets an ICMP echo client from PingHosts, whose
 * threads sit inside each network namespace and open sockets there on request, because setns moves
 * only the calling thread. The constructor of PingHosts blocks until every thread has tried to
 * enter its namespace, and PingHosts must outlive each measure_pings call given it.
 */
#include <utility>

#include "dev-service/pings.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sodium.h>

#include "commands/ping.hpp"
#include "platform/icmp.hpp"

namespace pelnira::dev_service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One echo's outcome: ms is set when a reply came, even a late one, otherwise error is set; ended
// is when it finished, and it feeds the relay's durationMs.
struct Echo {
  std::optional<double> ms;
  std::string error;
  Clock::time_point ended;
};

// The timer's error is ignored, so a cancelled wait still sends the echo at once.
asio::awaitable<Echo> echo_after(std::string target, Clock::duration wait) {
  asio::steady_timer t(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto sending = commands::ping::ping_once(std::move(target));
  util::Result<double> r = co_await std::move(sending);
  Echo e;
  e.ended = Clock::now();
  if (r) e.ms = *r;
  else e.error = r.error();
  co_return e;
}

// Like echo_after, but the echo leaves through a socket opened in namespace `ns`. A target that
// does not parse as IPv4, or a namespace without a socket, yields an Echo holding only error and
// ended.
asio::awaitable<Echo> echo_from(PingHosts& hosts, std::string ns, std::string target, Clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, wait);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Echo e;
  const auto address = asio::ip::make_address_v4(target, ec);
  auto client = ec ? util::Result<std::unique_ptr<platform::icmp::EchoClient>>(
                         util::err(fmt::format("{} is not an IPv4 address", target)))
                   : hosts.client_in(ns, ex);
  if (!client) {
    e.ended = Clock::now();
    e.error = client.error();
    co_return e;
  }
  // Each echo gets a fresh random identifier; the sequence is always 0 and the payload is 32 zero
  // bytes.
  uint16_t identifier = 0;
  randombytes_buf(&identifier, sizeof identifier);
  auto rtt = co_await (*client)->echo(address, identifier, 0, std::vector<uint8_t>(32, 0));
  e.ended = Clock::now();
  if (rtt) e.ms = std::chrono::duration<double, std::milli>(*rtt).count();
  else e.error = rtt.error();
  co_return e;
}

// A reply counts as a sample only within plan.timeout_ms. Example: count 4 and timeout 1000, with
// replies of 10, 12 and 3500 ms and one failure, gives samples {10, 12}, received 2, lossPct 50,
// avgMs 11 and stddevMs sqrt(122 - 121) = 1.
util::ordered_json relay_result(const util::json& server, const PingPlan& plan, const std::vector<Echo>& echoes,
                                Clock::time_point started) {
  std::vector<double> samples;
  std::string last_error;
  Clock::time_point ended = started;
  for (const Echo& e : echoes) {
    ended = std::max(ended, e.ended);
    if (e.ms && *e.ms <= plan.timeout_ms) samples.push_back(*e.ms);
    else if (e.ms) last_error = fmt::format("Request timeout after {} ms", plan.timeout_ms);
    else last_error = e.error;
  }
  util::ordered_json r;
  r["serverId"] = server.value("id", "");
  for (const char* k : {"slug", "region", "city", "country", "endpoint"}) r[k] = server.value(k, "");
  r["ok"] = !samples.empty();
  // With no sample, the error is the last failure met in echo order, or "no echoes sent" when no
  // failure text was recorded.
  if (samples.empty()) {
    r["data"] = nullptr;
    r["error"] = last_error.empty() ? std::string("no echoes sent") : last_error;
    return r;
  }
  double sum = 0, sum_sq = 0;
  for (double s : samples) {
    sum += s;
    sum_sq += s * s;
  }
  const double n = static_cast<double>(samples.size());
  const double avg = sum / n;
  util::ordered_json d;
  d["ip"] = plan.target;
  d["sent"] = plan.count;
  d["received"] = samples.size();
  d["lossPct"] = 100.0 * (plan.count - samples.size()) / plan.count;
  d["minMs"] = *std::min_element(samples.begin(), samples.end());
  d["avgMs"] = avg;
  d["maxMs"] = *std::max_element(samples.begin(), samples.end());
  // Population variance from the running sums; the max with 0 stops rounding from putting a tiny
  // negative under the square root.
  d["stddevMs"] = std::sqrt(std::max(0.0, sum_sq / n - avg * avg));
  // Measured from the shared start of the whole measurement to this relay's last echo, so it
  // includes the kEchoGap delays.
  d["durationMs"] = std::chrono::duration<double, std::milli>(ended - started).count();
  r["data"] = std::move(d);
  r["error"] = nullptr;
  return r;
}

}  // namespace

// One namespace's thread: it enters the namespace, then opens a socket there whenever asked.
struct PingHosts::Host {
  // Serialises client_in callers so that only one asked/answer exchange per host is in flight; m
  // guards the other fields.
  std::mutex asking;  // one request at a time
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  std::string failure;  // why the namespace could not be entered
  bool asked = false;
  bool stopping = false;
  std::optional<util::Result<platform::icmp::SystemSocket>> answer;
  std::thread thread;

  // Runs on the host's own thread. entered and failure are published once under m; if entering
  // fails, the thread ends at once and client_in reports the failure. Otherwise it opens one
  // system socket each time asked is set, until stopping.
  void serve(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    const std::string why = in ? std::string() : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::unique_lock l(m);
    entered = true;
    failure = why;
    cv.notify_all();
    // This thread stays in the namespace: it is no use anywhere else.
    if (!in) return;
    for (;;) {
      cv.wait(l, [&] { return asked || stopping; });
      if (stopping) return;
      answer = platform::icmp::open_system_socket();
      asked = false;
      cv.notify_all();
    }
  }
};

// A repeated path finds its map entry already filled and is skipped, so each namespace gets one
// thread. All threads are started before any wait, so the namespaces are entered side by side.
PingHosts::PingHosts(const std::vector<std::string>& namespaces) {
  for (const auto& path : namespaces) {
    auto& host = hosts_[path];
    if (host) continue;
    host = std::make_unique<Host>();
    host->thread = std::thread([h = host.get(), path] { h->serve(path); });
  }
  for (auto& entry : hosts_) {
    Host& host = *entry.second;
    std::unique_lock l(host.m);
    host.cv.wait(l, [&] { return host.entered; });
  }
}

// A thread that failed to enter its namespace has already returned, so join returns at once for
// it.
PingHosts::~PingHosts() {
  for (auto& entry : hosts_) {
    Host& host = *entry.second;
    {
      std::lock_guard l(host.m);
      host.stopping = true;
    }
    host.cv.notify_all();
    host.thread.join();
  }
}

// Blocks the calling thread until the namespace thread answers. The socket keeps the namespace it
// was created in, so the client built on `ex` pings from there.
util::Result<std::unique_ptr<platform::icmp::EchoClient>> PingHosts::client_in(const std::string& path,
                                                                               asio::any_io_executor ex) {
  auto it = hosts_.find(path);
  if (it == hosts_.end()) return util::err(fmt::format("cannot ping from {}: it was not entered at the start", path));
  Host& host = *it->second;
  std::lock_guard one(host.asking);
  std::unique_lock l(host.m);
  if (!host.failure.empty()) return util::err(fmt::format("cannot ping from {}: {}", path, host.failure));
  host.asked = true;
  // Cleared before asking, so the wait below can only see this request's answer.
  host.answer.reset();
  host.cv.notify_all();
  host.cv.wait(l, [&] { return host.answer.has_value(); });
  auto socket = std::move(*host.answer);
  host.answer.reset();
  if (!socket) return util::err(fmt::format("cannot ping from {}: {}", path, socket.error()));
  return platform::icmp::client_on(std::move(ex), std::move(*socket), {});
}

// A scenario without a servers array yields nothing; entries that are not objects, or whose
// pingFrom is not a string, are skipped.
std::vector<std::string> ping_namespaces(const Scenario& scenario) {
  std::vector<std::string> out;
  const auto servers = scenario.data.find("servers");
  if (servers == scenario.data.end() || !servers->is_array()) return out;
  for (const auto& s : *servers)
    if (s.is_object() && s.contains("pingFrom") && s["pingFrom"].is_string()) out.push_back(s["pingFrom"].get<std::string>());
  return out;
}

// Echo i belongs to relay i / count and is that relay's (i % count)-th echo, delayed by that many
// gaps: with count 4 a relay sends at 0, 100, 200 and 300 ms, with all relays in parallel.
asio::awaitable<Reply> measure_pings(PingPlan plan, PingHosts& hosts) {
  auto ex = co_await asio::this_coro::executor;
  const size_t relays = plan.servers.size();
  const size_t total = relays * plan.count;
  // Every echo runs at once but for its relay's gap: the echo client's own time-out is 3 s, and
  // the whole answer has to come well inside the caller's limit.
  auto echoes = std::make_shared<std::vector<Echo>>(total);
  auto pending = std::make_shared<size_t>(total);
  // Never expires on its own; it serves only as a signal, and cancelling it ends the wait below.
  auto all_done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  const Clock::time_point started = Clock::now();
  for (size_t i = 0; i < total; ++i) {
    const auto wait = kEchoGap * static_cast<int>(i % plan.count);
    // A relay of the local world pings from its own namespace; any other from this host.
    const std::string from = plan.servers[i / plan.count].value("pingFrom", "");
    auto echo = from.empty() ? echo_after(plan.target, wait) : echo_from(hosts, from, plan.target, wait);
    // Each handler holds copies of the shared pointers. A spawned echo that throws still fills its
    // slot with "echo failed", so pending always reaches zero.
    asio::co_spawn(ex, std::move(echo), [echoes, pending, all_done, i](std::exception_ptr failure, Echo e) {
      if (failure) {
        e.ended = Clock::now();
        e.error = "echo failed";
      }
      (*echoes)[i] = std::move(e);
      if (--*pending == 0) all_done->cancel();
    });
  }
  // Skipped when pending is already zero: a cancel made before the wait starts would be lost, and
  // the wait would never end.
  if (*pending > 0) {
    boost::system::error_code ec;
    co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  util::ordered_json results = util::ordered_json::array();
  // Relay s owns the echo slots s*count up to (s+1)*count.
  for (size_t s = 0; s < relays; ++s) {
    const auto first = echoes->begin() + static_cast<std::ptrdiff_t>(s * plan.count);
    results.push_back(relay_result(plan.servers[s], plan, std::vector<Echo>(first, first + plan.count), started));
  }
  util::ordered_json out;
  out["target"] = plan.target;
  out["results"] = std::move(results);
  co_return Reply::text(200, util::to_text(out), "application/json");
}

}  // namespace pelnira::dev_service
