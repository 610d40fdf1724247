/*
 * Keeps the session's telemetry and shapes the heartbeat request. TelemetryState holds a bounded
 * queue of events and the current tunnel connection under one mutex. record adds to the queue,
 * take_batch removes from its front, and requeue puts a taken batch back in front. beat_snapshot
 * reads the session and connection for beat_request, which adds the events to build the body.
 * decode_beat_response reads the answer.
 */
#include "services/telemetry.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "util/time_text.hpp"

namespace pelnira::services::telemetry {

util::json payload_marker() { return util::json{{"truncated", true}}; }

std::optional<std::string> payload_text_within_limit(const util::json& payload) {
  std::string text;
  try {
    // Strict: a payload with invalid UTF-8 is one that cannot be written as JSON.
    text = payload.dump(-1, ' ', false, util::json::error_handler_t::strict);
  } catch (const util::json::exception&) {
    return std::nullopt;
  }
  // Callers get no text in either failure case; record then stores payload_marker in place of the
  // payload.
  if (text.size() > kMaxPayloadBytes) return std::nullopt;
  return text;
}

util::ordered_json TelemetryEvent::to_json() const {
  util::ordered_json out = util::ordered_json::object();
  out["type"] = type;
  out["occurredAt"] = occurred_at;
  out["payload"] = util::ordered_json(payload);
  return out;
}

util::ordered_json beat_request(const BeatSnapshot& snapshot, bool is_final,
                                const std::vector<TelemetryEvent>& events) {
  util::ordered_json session = util::ordered_json::object();
  session["id"] = snapshot.session_id;
  session["appVersion"] = snapshot.app_version;
  session["os"] = snapshot.os;
  // isp is always sent as null.
  session["isp"] = nullptr;
  session["final"] = is_final;
  util::ordered_json tunnel = util::ordered_json::object();
  tunnel["connected"] = snapshot.connected;
  tunnel["serverId"] = util::text_or_null(snapshot.server_id);
  tunnel["since"] = util::text_or_null(snapshot.since);
  util::ordered_json list = util::ordered_json::array();
  for (const auto& e : events) list.push_back(e.to_json());

  util::ordered_json body = util::ordered_json::object();
  body["session"] = std::move(session);
  body["tunnel"] = std::move(tunnel);
  body["events"] = std::move(list);
  return body;
}

util::Result<BeatResponse> decode_beat_response(const util::json& value) {
  // An empty array gets its own fixed error text naming the one expected element.
  if (value.is_array() && value.empty()) {
    return util::err("invalid length 0, expected struct BeatResponse with 1 element");
  }
  util::RecordReader r(value, "BeatResponse", /*allow_array=*/true);
  BeatResponse out;
  out.ok = r.boolean("ok");
  if (auto st = r.finish(); !st.ok()) return st.take_error();
  return out;
}

std::string os_text(const std::optional<std::string>& product_name,
                    const std::optional<std::string>& current_build_number) {
  // No product name gives "unknown". A missing, empty, non-numeric, partly numeric or out-of-range
  // build, or one below 22000, keeps the product name as it is.
  if (!product_name) return "unknown";
  std::string text = *product_name;
  if (!current_build_number || current_build_number->empty()) return text;
  const std::string& b = *current_build_number;
  uint32_t build = 0;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), build);
  if (ec != std::errc{} || end != b.data() + b.size() || build < 22000) return text;

  constexpr std::string_view from = "Windows 10 ";
  constexpr std::string_view to = "Windows 11 ";
  // Each occurrence is replaced, and both texts have the same length, so the search resumes right
  // after the replacement. For example, "Windows 10 Pro" with build "22631" gives "Windows 11
  // Pro", while with build "19045" it stays as it is.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string read_os_text(platform::Registry& registry) {
  auto key = registry.open_key(platform::RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               platform::RegistryAccess::Read);
  // A key that cannot be opened, or a value that cannot be read, counts as absent, giving
  // "unknown" or the bare product name.
  if (!key) return os_text(std::nullopt, std::nullopt);
  auto optional_string = [&](std::string_view name) -> std::optional<std::string> {
    auto v = (*key)->read_string(name);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  return os_text(optional_string("ProductName"), optional_string("CurrentBuildNumber"));
}

std::string new_session_id() {
  if (sodium_init() < 0) {
    // libsodium only fails to start when the system has no random source at all.
    std::abort();
  }
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Sixteen bytes become 32 lowercase hex digits with dashes before bytes 4, 6, 8 and 10: the
  // 36-character 8-4-4-4-12 form.
  std::string hex;
  hex.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    fmt::format_to(std::back_inserter(hex), "{:02x}", b[i]);
  }
  return hex;
}

TelemetryState::TelemetryState(std::string os, std::shared_ptr<util::Clock> clock)
    : clock_(std::move(clock)),
      session_id_(new_session_id()),
      app_version_(kAppVersion),
      os_(std::move(os)) {
  // Every session's queue therefore starts with app_start, stamped by the clock given here.
  record("app_start", util::json::object());
}

std::shared_ptr<TelemetryState> TelemetryState::create(platform::Registry& registry,
                                                       std::shared_ptr<util::Clock> clock) {
  return std::make_shared<TelemetryState>(read_os_text(registry), std::move(clock));
}

void TelemetryState::record(std::string_view type, util::json payload) {
  // The size check runs outside the lock; only the queue step and the time stamp run inside it,
  // so the queue order is the order of the time stamps.
  if (!payload_text_within_limit(payload)) payload = payload_marker();
  std::lock_guard l(m_);
  // When the queue is full the oldest event gives way, so the newest kMaxQueuedEvents survive.
  if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
  events_.push_back(TelemetryEvent{std::string(type), util::utc_time_text(clock_->now_system()), std::move(payload)});
}

void TelemetryState::begin_connect(std::string server_id) {
  std::lock_guard l(m_);
  server_id_ = std::move(server_id);
  connected_at_ = clock_->now_system();
}

TelemetryState::Connection TelemetryState::take_connect() {
  std::lock_guard l(m_);
  // Clears both fields, so a second take returns an empty Connection.
  return Connection{std::exchange(server_id_, std::nullopt), std::exchange(connected_at_, std::nullopt)};
}

void TelemetryState::restore_connect(Connection connection) {
  std::lock_guard l(m_);
  // A connection begun since the take is newer and wins, and the restored one is dropped.
  if (server_id_ || connected_at_) return;
  server_id_ = std::move(connection.server_id);
  connected_at_ = connection.since;
}

std::optional<int64_t> TelemetryState::seconds_since(const Connection& connection) const {
  if (!connection.since) return std::nullopt;
  // duration_cast truncates toward zero, also for a clock set back meanwhile.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->now_system() - *connection.since).count();
}

std::pair<std::optional<std::string>, std::optional<int64_t>> TelemetryState::end_connect() {
  auto taken = take_connect();
  auto seconds = seconds_since(taken);
  return {std::move(taken.server_id), seconds};
}

// Taking the connection here clears it, so a later end_connect or disconnect does not count it
// again.
void TelemetryState::record_disconnected(std::string_view cause) { record_disconnected(cause, take_connect()); }

void TelemetryState::record_disconnected(std::string_view cause, const Connection& connection) {
  util::json payload = util::json::object();
  payload["cause"] = std::string(cause);
  auto seconds = seconds_since(connection);
  // For example, since 10:00:00.0 and now 10:01:30.9 give durationS 90; a connection with no since
  // gives null.
  payload["durationS"] = seconds ? util::json(*seconds) : util::json(nullptr);
  payload["serverId"] = connection.server_id ? util::json(*connection.server_id) : util::json(nullptr);
  record("tunnel_disconnected", std::move(payload));
}

void TelemetryState::requeue(std::vector<TelemetryEvent> batch) {
  std::lock_guard l(m_);
  // For example, with room for 5 more and a batch of 8, the first 5 go back in front of the queue
  // in their old order and the last 3 are dropped.
  const size_t room = events_.size() >= kMaxQueuedEvents ? 0 : kMaxQueuedEvents - events_.size();
  const size_t keep = std::min(room, batch.size());
  events_.insert(events_.begin(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(keep)));
}

std::vector<TelemetryEvent> TelemetryState::take_batch(size_t max) {
  std::lock_guard l(m_);
  // Oldest first; a max of 0 or an empty queue gives an empty batch.
  const size_t n = std::min(max, events_.size());
  std::vector<TelemetryEvent> batch(std::make_move_iterator(events_.begin()),
                                    std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return batch;
}

BeatSnapshot TelemetryState::beat_snapshot() const {
  std::lock_guard l(m_);
  // connected is true exactly when a server id is held; since stays null unless a connection time
  // is held.
  BeatSnapshot s{session_id_, app_version_, os_, server_id_, std::nullopt, server_id_.has_value()};
  if (connected_at_) s.since = util::utc_time_text(*connected_at_);
  return s;
}

std::vector<TelemetryEvent> TelemetryState::queued() const {
  std::lock_guard l(m_);
  // A copy, so the caller can read it without holding the lock.
  return {events_.begin(), events_.end()};
}

}  // namespace pelnira::services::telemetry
