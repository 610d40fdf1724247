/*
 * Brings up the tunnel's wintun adapter and moves packets between it and the tunnel's channels.
 * start loads the library and opens the named adapter, or creates it. It sets the address and MTU
 * with netsh and adds a catch-all route through the adapter at metric 9999. It reads the existing
 * default gateway from route print, adds a journaled host route to the relay endpoint through that
 * gateway, then starts a session and two threads: adapter to outbound sender, and inbound receiver
 * to adapter. stop clears the running flag, ends the session so both loops exit, joins the threads
 * and deletes the host route.
 */
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "services/tunnel/wfp_callout/thread_priority.hpp"
#include "util/ip_text.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;
namespace wt = platform::wintun;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWintunAdapterLog = "pelnira_app_lib::services::tunnel::wfp_callout::wintun_adapter";
// The write thread waits at most this long on the channel, so it sees a cleared running flag
// within about 100 ms.
constexpr auto kInboundWait = 100ms;
// The endpoint's host route: added on start, deleted with the same mask on stop.
constexpr const char* kHostMask = "255.255.255.255";

bool is_dotted_ipv4(const std::string& s) { return util::parse_ipv4(s).has_value(); }

// Logs packets 1 to 5, then every thousandth packet. count is incremented before the check, so 0
// never reaches it.
bool log_packet(uint64_t count) { return count < 6 || count % 1000 == 0; }

}  // namespace

namespace wintun_adapter {

std::string dotted(Ipv4Octets a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

platform::wintun::Guid requested_guid() {
  // Data1..Data3 are little-endian words, so "PELNIRA" reads back in order from the text form.
  return {'N', 'L', 'E', 'P', 'R', 'I', 0x00, 'A', 'T', 'U', 'N', 'N', 'E', 'L', '0', '1'};
}

std::string mask_from_prefix(uint8_t prefix_len) {
  // Example: prefix 24 gives ~(2^8 - 1) = 0xffffff00, printed as 255.255.255.0. Prefix 0 is
  // handled on its own because 1u << 32 is undefined, and 32 or more gives the host mask.
  const uint32_t bits = prefix_len == 0 ? 0 : prefix_len >= 32 ? 0xffffffffu : ~((1u << (32 - prefix_len)) - 1);
  return fmt::format("{}.{}.{}.{}", bits >> 24, (bits >> 16) & 0xff, (bits >> 8) & 0xff, bits & 0xff);
}

// A substring test on tool output. It lets an existing default route or host route pass instead of
// counting as a failure.
bool output_says_already_exists(std::string_view text) { return text.find("already exists") != std::string_view::npos; }

std::optional<std::string> parse_default_gateway(std::string_view route_output, std::string_view tunnel_ip) {
  std::istringstream lines{std::string(route_output)};
  std::string line;
  while (std::getline(lines, line)) {
    // route print output can end lines with CRLF; getline keeps the CR, which would otherwise
    // stick to the last token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;) tokens.push_back(w);
    // Only default-route lines count, and fewer than three tokens leaves no room for a gateway.
    if (tokens.size() < 3 || tokens[0] != "0.0.0.0" || tokens[1] != "0.0.0.0") continue;
    for (size_t i = 2; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      // The tunnel's own address must never become the way to the relay.
      if (is_dotted_ipv4(t) && t != "0.0.0.0" && !t.starts_with(kTunnelAddressPrefix) && t != tunnel_ip) return t;
    }
  }
  return std::nullopt;
}

// Each helper puts a fixed prefix naming the failed step in front of the underlying error text.
std::string session_start_error(std::string_view error) { return fmt::format("Failed to start wintun session: {}", error); }
std::string spawn_read_error(std::string_view error) { return fmt::format("Failed to spawn wintun-read thread: {}", error); }
std::string spawn_write_error(std::string_view error) { return fmt::format("Failed to spawn wintun-write thread: {}", error); }

// Runs until running is cleared or a receive fails. stop ends the session, so a blocked receive
// then returns an error; running is already false at that point, so the error is not logged.
void read_loop(std::shared_ptr<wt::Session> session, PacketSender outbound, RunningFlag running,
               std::shared_ptr<TunnelCounters> counters) {
  thread_priority::raise_to_time_critical("wintun-read");
  uint64_t count = 0;
  // Refilled in place: the channel hands back a spent buffer for every one it takes.
  Packet packet;
  while (running->load()) {
    auto got = session->receive_packet();
    if (!got.ok()) {
      if (running->load()) log::warn(kWintunAdapterLog, "[wintun] receive error: {}", got.error());
      break;
    }
    reserve_packet(packet);
    packet.assign(got->begin(), got->end());
    // The slot goes back to the session only after its bytes have been copied into packet.
    session->release_receive_packet(*got);
    ++count;
    if (log_packet(count)) log::debug(kWintunAdapterLog, "[wintun] read #{}: {} bytes", count, packet.size());
    // A full outbound channel drops the packet and counts it in chan_drops_out, so the read thread
    // never waits on the channel.
    if (outbound.try_send(packet) == util::TrySend::full) counters->chan_drops_out.fetch_add(1);
  }
  log::info(kWintunAdapterLog, "[wintun] read thread exiting (total={})", count);
}

// Pulls packets from inbound and wakes every kInboundWait to recheck running; a closed channel
// ends the loop. A packet over kMaxPacket, or one the session has no send space for, is dropped
// and counted in wintun_drops_in and never retried.
void write_loop(std::shared_ptr<wt::Session> session, PacketReceiver inbound, RunningFlag running,
                std::shared_ptr<TunnelCounters> counters) {
  thread_priority::raise_to_time_critical("wintun-write");
  uint64_t count = 0;
  Packet packet;
  while (running->load()) {
    const auto got = inbound.recv_timeout(packet, kInboundWait);
    if (got == util::RecvStatus::timeout) continue;
    if (got == util::RecvStatus::closed) break;
    if (packet.size() > kMaxPacket) {
      counters->wintun_drops_in.fetch_add(1);
      log::warn(kWintunAdapterLog, "[wintun] dropping oversized packet: {} bytes", packet.size());
      continue;
    }
    auto buf = session->allocate_send_packet(static_cast<uint32_t>(packet.size()));
    if (!buf.ok()) {
      counters->wintun_drops_in.fetch_add(1);
      if (running->load()) log::warn(kWintunAdapterLog, "[wintun] allocate_send_packet failed: {}", buf.error());
      continue;
    }
    std::memcpy(buf->data(), packet.data(), packet.size());
    session->send_packet(*buf);
    ++count;
    if (log_packet(count)) log::debug(kWintunAdapterLog, "[wintun] write #{}: {} bytes", count, packet.size());
  }
  log::info(kWintunAdapterLog, "[wintun] write thread exiting (total={})", count);
}

void read_thread_main(std::shared_ptr<wt::Session> session, PacketSender outbound, RunningFlag running,
                      std::shared_ptr<TunnelCounters> counters) {
  read_loop(std::move(session), std::move(outbound), std::move(running), std::move(counters));
}

void write_thread_main(std::shared_ptr<wt::Session> session, PacketReceiver inbound, RunningFlag running,
                       std::shared_ptr<TunnelCounters> counters) {
  write_loop(std::move(session), std::move(inbound), std::move(running), std::move(counters));
}

}  // namespace wintun_adapter

// The steps run in order, and any failure returns at once and destroys self. The destructor then
// stops any threads and deletes the host route if this run added it. The address and the catch-all
// route are left in place.
util::Result<std::unique_ptr<WintunAdapter>> WintunAdapter::start(const std::string& dll_path, Ipv4Octets tunnel_ip,
                                                                  uint8_t prefix_len, Ipv4Octets endpoint_ip,
                                                                  PacketSender outbound, PacketReceiver inbound,
                                                                  std::shared_ptr<TunnelCounters> counters,
                                                                  RunningFlag running, Options options) {
  using namespace wintun_adapter;
  std::unique_ptr<WintunAdapter> self(new WintunAdapter());
  self->running_ = running;
  self->runner_ = options.runner;
  self->journal_ = options.journal;
  auto& runner = *options.runner;

  auto lib = options.loader(dll_path);
  if (!lib.ok()) return util::err(fmt::format("Failed to load wintun.dll: {}", lib.error()));
  self->library_ = *lib;
  log::info(kWintunAdapterLog, "[wintun] loaded wintun.dll from {}", dll_path);

  const std::string name(kAdapterName);
  // An adapter of this name that already exists is reused. Only when opening it fails is a new one
  // created with requested_guid.
  if (auto opened = self->library_->open_adapter(name); opened.ok()) {
    self->adapter_ = *opened;
    log::info(kWintunAdapterLog, "[wintun] opened existing adapter '{}'", name);
  } else {
    auto created = self->library_->create_adapter(name, std::string(kTunnelType), requested_guid());
    if (!created.ok()) return util::err(fmt::format("Failed to create wintun adapter: {}", created.error()));
    self->adapter_ = *created;
    log::info(kWintunAdapterLog, "[wintun] created adapter '{}'", name);
  }

  auto alias = self->adapter_->alias();
  if (!alias.ok()) return util::err(fmt::format("Failed to get adapter name: {}", alias.error()));
  self->alias_ = *alias;
  const std::string& a = self->alias_;
  log::info(kWintunAdapterLog, "[wintun] adapter friendly name: '{}'", a);
  // An optional pause between getting the alias and the first netsh call that names the adapter by
  // that alias.
  if (options.settle_pause.count() > 0) std::this_thread::sleep_for(options.settle_pause);

  const std::string mask = mask_from_prefix(prefix_len);
  const std::string ip = dotted(tunnel_ip);
  log::info(kWintunAdapterLog,
            "[wintun] running: netsh interface ipv4 set address name=\"{}\" source=static address={} mask={}", a, ip,
            mask);
  auto set_addr = runner.run("netsh", {"interface", "ipv4", "set", "address", fmt::format("name={}", a),
                                       "source=static", fmt::format("address={}", ip), fmt::format("mask={}", mask)});
  if (!set_addr.ok()) {
    // A wait failure's text already says "wait failed: ".
    if (set_addr.error_kind() == util::ErrorKind::WaitFailed) {
      return util::err(util::ErrorKind::WaitFailed, "netsh " + set_addr.error());
    }
    return util::err(fmt::format("Failed to spawn netsh: {}", set_addr.error()));
  }
  log::info(kWintunAdapterLog, "[wintun] netsh exit={}, stdout='{}', stderr='{}'", set_addr->status_text(),
            util::trim(set_addr->stdout_text), util::trim(set_addr->stderr_text));
  if (!set_addr->success()) {
    return util::err(fmt::format("netsh set address failed (exit {}): {}", set_addr->status_text(),
                                 util::trim(set_addr->stderr_text)));
  }
  log::info(kWintunAdapterLog, "[wintun] assigned {}/{} (mask {}) to '{}'", ip, prefix_len, mask, a);

  auto mtu = runner.run("netsh", {"interface", "ipv4", "set", "subinterface", a, fmt::format("mtu={}", kMtu),
                                  "store=persistent"});
  if (!mtu.ok()) {
    log::warn(kWintunAdapterLog, "[wintun] failed to spawn netsh set mtu: {}", mtu.error());
  } else if (mtu->success()) {
    log::info(kWintunAdapterLog, "[wintun] MTU set to {} on '{}'", kMtu, a);
  } else {
    log::warn(kWintunAdapterLog, "[wintun] netsh set mtu={} failed (exit {}): {} \u2014 continuing at driver default",
              kMtu, mtu->status_text(), util::trim(mtu->stderr_text));
  }

  log::info(kWintunAdapterLog, "[wintun] running: netsh interface ipv4 add route 0.0.0.0/0 \"{}\" metric=9999", a);
  // A route that already exists counts as success; any other failure ends start.
  auto route = runner.run("netsh", {"interface", "ipv4", "add", "route", "0.0.0.0/0", a, "metric=9999"});
  if (!route.ok()) return util::err(fmt::format("Failed to spawn netsh add route: {}", route.error()));
  log::info(kWintunAdapterLog, "[wintun] netsh add route exit={}, stdout='{}', stderr='{}'", route->status_text(),
            util::trim(route->stdout_text), util::trim(route->stderr_text));
  if (!route->success() && !output_says_already_exists(route->stderr_text)) {
    return util::err(fmt::format("netsh add route failed (exit {}): {}", route->status_text(),
                                 util::trim(route->stderr_text)));
  }
  log::info(kWintunAdapterLog, "[wintun] default route added via '{}' (metric=9999)", a);

  auto print = runner.run("cmd", {"/C", "route print 0.0.0.0 | findstr 0.0.0.0"});
  if (!print.ok()) return util::err(fmt::format("Failed to run route print: {}", print.error()));
  // The tunnel address is passed so that the catch-all route just added through the adapter cannot
  // be chosen as the gateway.
  auto gateway = parse_default_gateway(print->stdout_text, ip);
  if (!gateway) return util::err("Could not determine default gateway from route table");
  log::info(kWintunAdapterLog, "[wintun] detected default gateway: {}", *gateway);

  const std::string endpoint = dotted(endpoint_ip);
  log::info(kWintunAdapterLog, "[wintun] adding exclusion route: {} via gateway {}", endpoint, *gateway);
  // The entry is written before route add, so a crash between the two still leaves it for
  // undo_left. A failed write is only a warning, and the route is added anyway.
  const JournaledRoute journaled{endpoint, kHostMask, *gateway};
  if (self->journal_)
    if (auto s = self->journal_->record(journaled); !s.ok())
      log::warn(kWintunAdapterLog, "[wintun] the exclusion route could not be written down first: {}", s.error());
  auto host = runner.run("route", {"add", endpoint, "mask", kHostMask, *gateway, "metric", "1"});
  if (!host.ok()) {
    // The tool could not even be spawned, so nothing was added and the entry is taken back.
    if (self->journal_) self->journal_->forget(journaled);
    return util::err(fmt::format("Failed to spawn route add: {}", host.error()));
  }
  log::info(kWintunAdapterLog, "[wintun] route add exit={}, stdout='{}', stderr='{}'", host->status_text(),
            util::trim(host->stdout_text), util::trim(host->stderr_text));
  if (host->success()) {
    // Only a route this run added is owned, and remove_own_route later deletes only that one.
    self->own_route_ = HostRoute{endpoint, *gateway};
  } else {
    // Not ours: one that was there already stays for whoever made it.
    if (self->journal_) self->journal_->forget(journaled);
    // The warning is skipped when either output stream says the route already exists.
    if (!output_says_already_exists(host->stdout_text) && !output_says_already_exists(host->stderr_text))
      log::warn(kWintunAdapterLog, "[wintun] route add may have failed \u2014 continuing anyway");
  }
  log::info(kWintunAdapterLog, "[wintun] endpoint exclusion route added for {}", endpoint);

  auto session = self->adapter_->start_session(kRingCapacity);
  if (!session.ok()) return util::err(session_start_error(session.error()));
  self->session_ = *session;
  log::info(kWintunAdapterLog, "[wintun] session started (ring={}KB)", kRingCapacity / 1024);

  // Each thread captures its own copy of the session pointer, the running flag and the counters.
  // The channel ends are moved into the threads, so start keeps neither.
  auto reader = options.spawn("wintun-read", [s = self->session_, tx = std::move(outbound), running,
                                              counters]() mutable {
    read_thread_main(std::move(s), std::move(tx), std::move(running), std::move(counters));
  });
  if (!reader.ok()) {
    // The session is ended before returning. self's destructor then runs stop, because session_ is
    // set.
    self->session_->end();
    return util::err(spawn_read_error(reader.error()));
  }
  self->read_ = std::move(*reader);
  auto writer = options.spawn("wintun-write", [s = self->session_, rx = std::move(inbound), running,
                                               counters]() mutable {
    write_thread_main(std::move(s), std::move(rx), std::move(running), std::move(counters));
  });
  if (!writer.ok()) {
    // Never leave the reader running without an owner: stop (which joins it) runs as self goes.
    return util::err(spawn_write_error(writer.error()));
  }
  self->write_ = std::move(*writer);
  return self;
}

// stop itself calls remove_own_route, so each branch removes the route at most once.
WintunAdapter::~WintunAdapter() {
  // A start that failed before its session has no threads to stop, but may have added the route.
  if (session_) {
    stop();
  } else {
    remove_own_route();
  }
}

void WintunAdapter::remove_own_route() {
  if (!own_route_) return;
  // own_route_ is cleared before the delete runs. A later call, such as the destructor's stop
  // after an explicit stop, therefore does nothing, even if this delete fails.
  const HostRoute r = *std::exchange(own_route_, std::nullopt);
  log::info(kWintunAdapterLog, "[wintun] removing exclusion route: {} via gateway {}", r.destination, r.gateway);
  auto del = runner_->run("route", {"delete", r.destination, "mask", kHostMask, r.gateway});
  // Written down until it is gone, so that the next start tries again.
  bool gone = false;
  if (!del.ok()) {
    log::warn(kWintunAdapterLog, "[wintun] failed to spawn route delete: {}", del.error());
  } else if (!del->success()) {
    const std::string said = util::trim(del->stdout_text + del->stderr_text);
    log::warn(kWintunAdapterLog, "[wintun] route delete failed (exit {}): {}", del->status_text(), said);
    // Output containing "Element not found" means the route is already gone, so its entry is
    // forgotten too. Any other failure keeps the entry for undo_left.
    gone = said.find("Element not found") != std::string::npos;
  } else {
    log::info(kWintunAdapterLog, "[wintun] endpoint exclusion route removed for {}", r.destination);
    gone = true;
  }
  if (gone && journal_) journal_->forget({r.destination, kHostMask, r.gateway});
}

void WintunAdapter::stop() {
  // Clearing running and ending the session make both loops exit, so the joins below return. The
  // route is deleted only after both threads are joined.
  if (running_) running_->store(false);
  if (session_) session_->end();
  for (auto* t : {&read_, &write_}) {
    if (*t) {
      // A joined thread is reset, so a second stop skips it.
      if ((*t)->joinable()) (*t)->join();
      t->reset();
    }
  }
  remove_own_route();
  log::info(kWintunAdapterLog, "[wintun] adapter stopped");
}

}  // namespace pelnira::services::tunnel::wfp_callout
