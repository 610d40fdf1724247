#pragma once
// The telemetry state of one program run: its identity, the bounded queue of events waiting for
// a beat, and the timing of the current tunnel connection. Nothing of it is written to disk.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services::telemetry {

// The build's version (the project version).
inline constexpr std::string_view kAppVersion = PELNIRA_VERSION;
// The queue never holds more; a full queue loses its oldest event.
inline constexpr size_t kMaxQueuedEvents = 200;
// Longest compact JSON text of one payload; longer ones are replaced by the marker.
inline constexpr size_t kMaxPayloadBytes = 8192;

// {"truncated":true}, stored in place of a payload that is too large or cannot be written.
util::json payload_marker();

// Compact JSON text of a payload (members in ascending byte order); none when it cannot be
// written (invalid UTF-8 in a string) or is longer than kMaxPayloadBytes.
std::optional<std::string> payload_text_within_limit(const util::json& payload);

struct TelemetryEvent {
  std::string type;
  std::string occurred_at;  // UTC time text, rendered when recorded
  util::json payload;

  // {"type", "occurredAt", "payload"} in this order.
  util::ordered_json to_json() const;
  bool operator==(const TelemetryEvent&) const = default;
};

struct BeatSnapshot {
  std::string session_id;
  std::string app_version;
  std::string os;
  std::optional<std::string> server_id;
  std::optional<std::string> since;
  bool connected = false;
};

// Most events one beat carries.
inline constexpr size_t kMaxBeatEvents = 100;
// A quality sample older than this is not sent.
inline constexpr int64_t kQualityFreshMs = 60'000;

// The body of POST "/telemetry/beat": {"session":{"id","appVersion","os","isp","final"},
// "tunnel":{"connected","serverId","since"},"events":[...]}, in this order.
util::ordered_json beat_request(const BeatSnapshot& snapshot, bool is_final, const std::vector<TelemetryEvent>& events);

// The service's answer: an object with the boolean "ok" (or the one-element array form). Its
// value is not looked at; an answer that reads counts as delivered.
struct BeatResponse {
  bool ok = false;
};
util::Result<BeatResponse> decode_beat_response(const util::json& value);

// The operating-system text from the product name and build number as the registry holds them:
// builds from 22000 on are Windows 11 although their product name still says Windows 10.
std::string os_text(const std::optional<std::string>& product_name,
                    const std::optional<std::string>& current_build_number);

// The operating-system text of this machine, read from
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion ("ProductName", "CurrentBuildNumber").
std::string read_os_text(platform::Registry& registry);

// A random version 4 UUID, lowercase and hyphenated.
std::string new_session_id();

class TelemetryState {
 public:
  // Builds the identity (the operating-system text as given) and records "app_start".
  explicit TelemetryState(std::string os, std::shared_ptr<util::Clock> clock = util::system_clock());
  // The state of a program run: the operating-system text from the registry.
  static std::shared_ptr<TelemetryState> create(platform::Registry& registry = *platform::system_registry(),
                                                std::shared_ptr<util::Clock> clock = util::system_clock());

  const std::string& session_id() const { return session_id_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& os() const { return os_; }

  // Queues one event stamped with the current time; never fails.
  void record(std::string_view type, util::json payload);

  // The connection as begin_connect recorded it.
  struct Connection {
    std::optional<std::string> server_id;
    std::optional<std::chrono::system_clock::time_point> since;
  };

  // Marks the tunnel up for `server_id` now; a previous connection is replaced.
  void begin_connect(std::string server_id);
  // Takes and clears the connection: its server id and its whole seconds (truncated toward zero).
  std::pair<std::optional<std::string>, std::optional<int64_t>> end_connect();
  // Takes and clears the connection as recorded, for a disconnect that records its event after
  // the tunnel is down (by then the tunnel's "disconnected" has ended the connection).
  Connection take_connect();
  // Puts a taken connection back (its disconnect failed), unless another began meanwhile.
  void restore_connect(Connection connection);
  // Ends the connection and records "tunnel_disconnected" with its cause, "durationS" and
  // "serverId" (null where end_connect has none): the one form for every source of the event.
  void record_disconnected(std::string_view cause);
  // The same for a connection taken before; its duration runs until now.
  void record_disconnected(std::string_view cause, const Connection& connection);

  // Puts an undelivered batch (oldest first) back in front of everything queued, in its order, as
  // far as there is room; the batch's newest events are the ones lost.
  void requeue(std::vector<TelemetryEvent> batch);
  // Removes up to `max` of the oldest events, oldest first.
  std::vector<TelemetryEvent> take_batch(size_t max);

  BeatSnapshot beat_snapshot() const;

  // A copy of the queue, oldest first.
  std::vector<TelemetryEvent> queued() const;

  const util::Clock& clock() const { return *clock_; }

 private:
  std::optional<int64_t> seconds_since(const Connection& connection) const;

  std::shared_ptr<util::Clock> clock_;
  const std::string session_id_;
  const std::string app_version_;
  const std::string os_;

  mutable std::mutex m_;
  std::deque<TelemetryEvent> events_;
  std::optional<std::string> server_id_;
  std::optional<std::chrono::system_clock::time_point> connected_at_;
};

}  // namespace pelnira::services::telemetry
