#pragma once
// The crash-report client: events with breadcrumbs to the crash-report service, one session
// per run, and an out-of-process monitor that reports a crash of the main process: the small
// program `kMonitorProgram` beside this one (or, where it is missing, this program's own
// executable started again), with one argument beginning "--crash-reporter-server".
// The service address is a build setting; with none set the client is off and sends nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::crash_report {

inline constexpr std::string_view kMonitorArgument = "--crash-reporter-server";
inline constexpr std::string_view kMonitorProgram = "pelnira-crash-monitor";
// What `monitor_program` answers when the monitor is this program itself.
inline constexpr std::string_view kSelfMonitor = "/proc/self/exe";

struct Options {
  std::string dsn;
  std::string release;
  double sample_rate = 1.0;
  size_t max_breadcrumbs = 100;
  // Application mode: one session per run, opened when the client starts.
  bool auto_session_tracking = true;
  std::chrono::milliseconds shutdown_timeout{2000};
  bool attach_stacktrace = false;
  bool send_default_pii = false;
  bool debug = false;
  bool default_integrations = true;
  std::string environment = "production";
};

// The environment name from PELNIRA_CRASH_ENVIRONMENT (read when called), else "production".
std::string environment_from_env();

// The parts of a service address "https://KEY@HOST/PROJECT".
struct Dsn {
  std::string scheme, public_key, host, project;
  std::string envelope_url() const;
};
util::Result<Dsn> parse_dsn(std::string_view dsn);

class Client {
 public:
  // Starts the client; with a service address, its transport thread and (when tracking
  // sessions) the run's session.
  static std::shared_ptr<Client> start(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool enabled() const { return dsn_.has_value(); }
  const Options& options() const { return opts_; }

  // Kept for the next reports (the oldest dropped past the largest number); one without a
  // time stamp gets the time it arrives.
  void add_breadcrumb(util::json crumb);
  // One message event with the breadcrumbs so far.
  void capture_message(std::string_view level, std::string_view message);
  // A report envelope the page built itself: passed on as it is, except that its header names
  // this client's service address and the time it is sent. Fails on an envelope that is not one
  // (no JSON object as its first line) or larger than `kMaxPageEnvelopeBytes`.
  static constexpr size_t kMaxPageEnvelopeBytes = 1 << 20;
  util::Status capture_envelope(std::string_view envelope);
  std::vector<util::json> breadcrumbs() const;
  // Reports waiting for the transport.
  size_t queued() const;
  // The scope's user, carried by every later report; replaces an earlier one.
  void set_user(std::string id, std::optional<std::string> email);
  std::optional<util::json> user() const;

  // Ends the session ("exited", or "crashed") and sends what is queued, waiting at most the
  // shutdown time-out.
  void close(bool crashed = false);

 private:
  explicit Client(Options opts);
  void enqueue(std::string envelope);
  void transport();
  std::string header() const;
  // One item (an event, a session update) after the header.
  std::string envelope(const std::string& type, const util::json& item) const;
  std::string session_envelope(bool init, const std::string& status) const;

  Options opts_;
  std::optional<Dsn> dsn_;
  std::string session_id_;
  std::chrono::system_clock::time_point started_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<util::json> crumbs_;
  std::optional<util::json> user_;
  std::deque<std::string> outbox_;
  bool closing_ = false;
  bool closed_ = false;
  size_t in_flight_ = 0;
  std::thread thread_;
};

// This process's arguments (from /proc/self/cmdline).
std::vector<std::string> process_args();
// The monitor's channel when the arguments make this process the crash monitor.
std::optional<std::string> monitor_channel(const std::vector<std::string>& args);

// Makes `framework::fatal` report its message through `client` (an event of level "fatal") and
// send what is queued, within the shutdown time-out, before the process ends; the run's session
// ends "crashed".
void report_fatal_errors(const std::shared_ptr<Client>& client);

// The monitor's executable: `kMonitorProgram` beside this process's own when it is there, else
// this process's own.
std::string monitor_program();

// Starts the monitor process beside this one and arms the crash handlers that tell it about a
// crash. Returns false when it could not be started (which the caller ignores). A monitor that
// ends during the run is reaped at once, the crash handlers stop writing to it, and `on_ended`
// gets its wait status (on a thread of its own), once.
bool start_monitor(const std::shared_ptr<Client>& client, std::function<void(int status)> on_ended = {});

// Ends the monitor started above (its channel closed, it sends what it holds and ends) and waits
// up to `patience` for it: true when it has ended and been reaped. Before the process is replaced
// by a restart, whose new image would otherwise inherit it. `on_ended` is not called for it.
bool stop_monitor(std::chrono::milliseconds patience);

// The monitor's whole life: waits on the channel until the main process ends, reporting a crash
// it is told of. Returns the process exit code.
int serve_monitor(const std::shared_ptr<Client>& client, const std::string& channel);

}  // namespace pelnira::framework::crash_report
