/*
 * Measures latency with ICMP echoes and exposes it as page commands. Every echo goes through
 * ping_once, which first takes a snapshot of the process-wide Environment (lookup, echo client,
 * pause) that tests replace with ScopedEnvironment. ping_averaged runs five echoes and reduces the
 * replies with trimmed_mean, and ping_server_nodes sweeps a node list with one echo each. The ping
 * monitor keeps its selected node and its last measurement in PingMonitorState, each behind its
 * own awaited lock; refresh_node_ping reads the node, pings it, emits "node-ping" and then stores
 * the result.
 */
#include "commands/ping.hpp"

#include <sys/random.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/runtime.hpp"

namespace pelnira::commands::ping {

namespace asio = boost::asio;
namespace log = framework::log;
namespace net = services::net;
namespace icmp = platform::icmp;
using services::ServerNode;
using services::ping_monitor::NodePing;
using services::ping_monitor::PingMonitorState;

namespace {

constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::ping";
// Five echoes per averaged ping. Because trimmed_mean needs at least 3 samples, up to two echoes
// may be lost before ping_averaged fails.
constexpr int kAveragedEchoes = 5;
// Given to each echo client as its reply time-out; the name lookup that runs before the echo is
// not bounded by it.
constexpr std::chrono::milliseconds kReplyTimeout{3000};
// Each echo carries this many zero bytes as its payload.
constexpr size_t kPayloadSize = 32;
// What the relay adds on its side; not measured by this version.
constexpr double kNodeToServerMs = 32.0;

// g_env is only read or replaced while g_env_m is held. Readers copy the shared_ptr, so a snapshot
// stays alive after ScopedEnvironment swaps in another environment; the first one is a default
// Environment.
std::mutex g_env_m;
std::shared_ptr<const Environment> g_env = std::make_shared<const Environment>();

// Returns a copy of the current pointer taken under the lock, so the caller keeps that same
// environment for its whole call.
std::shared_ptr<const Environment> environment() {
  std::lock_guard l(g_env_m);
  return g_env;
}

// Draws a fresh ICMP identifier for each echo from the kernel's random source; the fallback keeps
// the low 16 bits of the steady clock's count.
uint16_t draw_identifier() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) {
    // getrandom on a 2-byte request does not fail once the pool is ready; keep going regardless.
    id = static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return id;
}

// Converts in two parts so the nanosecond remainder keeps its precision in the double. For
// example, 1,500,000 ns gives 0 s plus 0.0015 s, and times 1000 that is 1.5 ms.
double to_ms(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

// Wall-clock milliseconds since the Unix epoch, used to stamp each NodePing; a clock set before
// the epoch gives 0. For 2.345 s the result is 2 * 1000 + 345,000,000 / 1,000,000 = 2345.
uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace

// Swaps the new environment in under the lock and keeps the old pointer. Nested instances must be
// destroyed in reverse order so that each destructor restores the right environment.
ScopedEnvironment::ScopedEnvironment(Environment env) {
  std::lock_guard l(g_env_m);
  previous_ = std::exchange(g_env, std::make_shared<const Environment>(std::move(env)));
}

// Puts back whatever the constructor replaced, including the initial default environment.
ScopedEnvironment::~ScopedEnvironment() {
  std::lock_guard l(g_env_m);
  g_env = std::move(previous_);
}

// A lookup failure returns the resolver's text before any client is opened. The client is opened
// on the coroutine's own executor, and a new one is opened for every echo.
asio::awaitable<util::Result<double>> ping_once(std::string host) {
  const auto env = environment();
  // The lookup blocks; it goes to the blocking pool so no worker waits on a slow resolver.
  auto resolve = [&host, &env] { return net::resolve_target(host, env->lookup); };
  util::Result<asio::ip::address> target = co_await framework::run_blocking_here(std::move(resolve));
  if (!target) co_return target.take_error();

  auto client = env->open_client(co_await asio::this_coro::executor, icmp::ClientOptions{kReplyTimeout});
  if (!client) co_return util::err(fmt::format("Failed to create ping client: {}", client.error()));
  // Uses sequence number 0 every time; each echo gets its own client and a fresh identifier.
  auto rtt = co_await (*client)->echo(*target, draw_identifier(), 0, std::vector<uint8_t>(kPayloadSize, 0));
  if (!rtt) co_return util::err(fmt::format("Ping to {} ({}) failed: {}", host, target->to_string(), rtt.error()));
  co_return to_ms(*rtt);
}

// The pause is read once, so an environment swapped during the loop does not change it. Echoes run
// one after another with a pause only between them, which makes 4 pauses for 5 echoes.
asio::awaitable<util::Result<AveragedPing>> ping_averaged(std::string host) {
  const auto pause = environment()->pause;
  AveragedPing out;
  for (int i = 0; i < kAveragedEchoes; ++i) {
    if (i > 0) co_await framework::sleep_for(pause);
    auto r = co_await ping_once(host);
    // A failed echo only counts as lost; its error text is dropped.
    if (r)
      out.samples_ms.push_back(*r);
    else
      ++out.lost;
  }
  // With fewer than 3 replies trimmed_mean gives nothing and the whole ping fails, even though the
  // samples and losses were counted.
  auto avg = trimmed_mean(out.samples_ms);
  if (!avg)
    co_return util::err(fmt::format("Could not reach {}: only {} of {} pings returned.", host, out.samples_ms.size(),
                                    kAveragedEchoes));
  out.avg_ms = *avg;
  co_return out;
}

// Copies and sorts the samples, then averages all but the first and the last. For example, {10,
// 30, 20, 50} sorts to {10, 20, 30, 50}, and (20 + 30) / 2 = 25. Three samples leave only the
// middle one, and {5, 5, 5} gives 5.
std::optional<double> trimmed_mean(const std::vector<double>& samples) {
  if (samples.size() < 3) return std::nullopt;
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (size_t i = 1; i + 1 < sorted.size(); ++i) sum += sorted[i];
  return sum / static_cast<double>(sorted.size() - 2);
}

util::ordered_json to_json(const AveragedPing& p) {
  util::ordered_json j;
  j["avg_ms"] = p.avg_ms;
  j["samples_ms"] = p.samples_ms;
  j["lost"] = p.lost;
  return j;
}

// Echoes run one node at a time, so the sweep takes about the sum of each node's time. A failure
// puts null in that node's pair and is only logged.
asio::awaitable<util::ordered_json> ping_server_nodes(std::vector<ServerNode> nodes) {
  util::ordered_json pairs = util::ordered_json::array();
  for (const auto& node : nodes) {
    auto r = co_await ping_once(node.ip);
    if (r) {
      log::info(kLogTarget, "[ping] {} ({}) -> {:.1f} ms", node.name, node.ip, *r);
      pairs.push_back(util::ordered_json::array({node.id, *r}));
    } else {
      log::warn(kLogTarget, "[ping] {} ({}) failed: {}", node.name, node.ip, r.error());
      pairs.push_back(util::ordered_json::array({node.id, nullptr}));
    }
  }
  co_return pairs;
}

// Replaces the node and clears the stored ping while still holding the selection lock; the
// last-ping lock is taken inside it.
asio::awaitable<void> set_selected_node(PingMonitorState& state, ServerNode node) {
  auto selected = co_await state.selected_node->mutex.lock();
  state.selected_node->value = std::move(node);
  {
    auto last = co_await state.last_ping->mutex.lock();
    state.last_ping->value.reset();
  }
}

// Copies the node under its lock and releases the lock before the echo, so the selection is not
// held during the reply wait. A failed echo still yields a NodePing with 0.0 ms, which is emitted
// and stored like a success; only a missing selection makes this fail.
asio::awaitable<util::Result<NodePing>> refresh_node_ping(framework::App& app, PingMonitorState& state) {
  std::optional<ServerNode> node;
  {
    auto selected = co_await state.selected_node->mutex.lock();
    node = state.selected_node->value;
  }
  if (!node) co_return util::err("No node selected");
  auto r = co_await ping_once(node->ip);
  // The node-to-server part is the fixed kNodeToServerMs in every record.
  NodePing p{node->id, node->name, r ? *r : 0.0, kNodeToServerMs, now_unix_ms()};
  (void)app.emit("node-ping", services::ping_monitor::to_json(p));
  {
    auto last = co_await state.last_ping->mutex.lock();
    state.last_ping->value = p;
  }
  co_return p;
}

namespace {
namespace ipc = framework::ipc;

// Replies with the round trip as a bare number in milliseconds; a failure becomes the command's
// error text.
framework::Task<ipc::Outcome> measure_ping_cmd(ipc::Args& a) {
  std::string target = a.text("target");
  auto r = co_await ping_once(std::move(target));
  if (!r) co_return r.take_error();
  co_return ipc::Answer(util::ordered_json(*r));
}

// Replies with the {"avg_ms", "samples_ms", "lost"} object, or with ping_averaged's failure text.
framework::Task<ipc::Outcome> measure_ping_averaged_cmd(ipc::Args& a) {
  std::string target = a.text("target");
  auto r = co_await ping_averaged(std::move(target));
  if (!r) co_return r.take_error();
  co_return ipc::Answer(to_json(*r));
}

framework::Task<ipc::Outcome> ping_server_nodes_cmd(ipc::Args& a) {
  auto nodes = a.server_nodes("nodes");
  co_return ipc::Answer(co_await ping_server_nodes(std::move(nodes)));
}

framework::Task<ipc::Outcome> set_selected_node_cmd(ipc::Args& a) {
  auto state = a.state<PingMonitorState>("state");
  auto node = a.server_node("node");
  co_await set_selected_node(*state, std::move(node));
  co_return ipc::Answer();
}

// Fails only with "No node selected". The "node-ping" event has already gone to the page before
// this reply.
framework::Task<ipc::Outcome> refresh_node_ping_cmd(ipc::Args& a) {
  auto state = a.state<PingMonitorState>("state");
  auto r = co_await refresh_node_ping(a.app(), *state);
  if (!r) co_return r.take_error();
  co_return ipc::Answer(services::ping_monitor::to_json(*r));
}
}  // namespace

// The page calls each handler by the name given here, and all five are registered as tasks.
void register_ping_commands(ipc::Dispatcher& d) {
  d.add_task("measure_ping", measure_ping_cmd);
  d.add_task("measure_ping_averaged", measure_ping_averaged_cmd);
  d.add_task("ping_server_nodes", ping_server_nodes_cmd);
  d.add_task("set_selected_node", set_selected_node_cmd);
  d.add_task("refresh_node_ping", refresh_node_ping_cmd);
}

}  // namespace pelnira::commands::ping
