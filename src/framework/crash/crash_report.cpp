/*
 * Implements the crash-report client and its out-of-process monitor. Reports become
 * newline-separated envelopes queued in an outbox, which one transport thread drains with blocking
 * curl posts; close flushes it within a time-out. start_monitor spawns a child that holds the read
 * end of a pipe as descriptor 3, and installs signal handlers that write "crash N" lines to the
 * write end. In the child, serve_monitor reads those lines, reports them through its own client,
 * and finishes when the pipe reaches end of file. A detached thread reaps the child and records
 * its end for stop_monitor.
 */
#include "framework/crash/crash_report.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "framework/close_on_exec_curl.hpp"

extern char** environ;

namespace pelnira::framework::crash_report {

namespace {

// Each byte is one random_device draw masked to 8 bits and printed as two lowercase hex digits, so
// 16 bytes yield 32 characters.
std::string random_hex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

// Millisecond UTC time: an instant 1500 ms past the epoch formats as 1970-01-01T00:00:01.500Z.
// gmtime_r is the reentrant form, so transport and watcher threads can call it concurrently.
std::string iso_time(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Set once the monitor is running: where the crash handlers write (-1 again once the monitor has
// ended, though the channel stays open until it is stopped: a handler may be writing to it), the
// channel, and the monitor.
std::atomic<int> g_crash_fd{-1};
// The pipe's write end; only stop_monitor closes it, and that close is the end of file that makes
// serve_monitor finish.
int g_channel_fd = -1;
pid_t g_monitor_pid = 0;

// The monitor's end, as its watcher reaps it.
struct MonitorEnd {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  bool stopping = false;  // asked to end: nobody is told
};
MonitorEnd g_monitor_end;

// The signal number is formatted by hand because formatting functions are not async-signal-safe:
// signal 11 collects digits '1','1' in reverse and emits "crash 11\n". The default action is then
// restored and the signal raised again, so the process still dies by the original signal.
void on_crash_signal(int sig) {
  // Only async-signal-safe calls here.
  if (const int fd = g_crash_fd.load(); fd >= 0) {
    char msg[32] = "crash ";
    int n = 6;
    char digits[8];
    int d = 0;
    int s = sig;
    do {
      digits[d++] = static_cast<char>('0' + s % 10);
      s /= 10;
    } while (s > 0 && d < 8);
    while (d > 0) msg[n++] = digits[--d];
    msg[n++] = '\n';
    ssize_t ignored = ::write(fd, msg, static_cast<size_t>(n));
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// An unset variable and an empty one both give "production".
std::string environment_from_env() {
  const char* v = std::getenv("PELNIRA_CRASH_ENVIRONMENT");
  return v && *v ? v : "production";
}

std::string Dsn::envelope_url() const { return fmt::format("{}://{}/api/{}/envelope/", scheme, host, project); }

util::Result<Dsn> parse_dsn(std::string_view dsn) {
  auto bad = [&] { return util::err("invalid crash-report service address"); };
  size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return bad();
  Dsn d;
  d.scheme = std::string(dsn.substr(0, scheme_end));
  if (d.scheme != "https" && d.scheme != "http") return bad();
  std::string_view rest = dsn.substr(scheme_end + 3);
  size_t at = rest.find('@');
  size_t slash = rest.rfind('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at) return bad();
  d.public_key = std::string(rest.substr(0, at));
  d.host = std::string(rest.substr(at + 1, slash - at - 1));
  d.project = std::string(rest.substr(slash + 1));
  if (d.public_key.empty() || d.host.empty() || d.project.empty()) return bad();
  return d;
}

// An address that fails to parse leaves dsn_ empty, which turns the client off instead of failing
// construction.
Client::Client(Options opts) : opts_(std::move(opts)), started_(std::chrono::system_clock::now()) {
  if (!opts_.dsn.empty()) {
    auto d = parse_dsn(opts_.dsn);
    if (d.ok()) dsn_ = *d;
  }
}

// The constructor is private, so every client lives in a shared_ptr. The transport thread holds a
// raw pointer, and the destructor's close ends its loop. curl_global_init runs only for enabled
// clients, before the thread starts.
std::shared_ptr<Client> Client::start(Options opts) {
  std::shared_ptr<Client> c(new Client(std::move(opts)));
  if (!c->enabled()) return c;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  c->thread_ = std::thread([raw = c.get()] { raw->transport(); });
  if (c->opts_.auto_session_tracking) {
    c->session_id_ = random_hex(16);
    // The session's opening update is queued before any event, so it is sent first.
    c->enqueue(c->session_envelope(true, "ok"));
  }
  return c;
}

Client::~Client() { close(); }

std::string Client::header() const {
  return util::json{{"sent_at", iso_time(std::chrono::system_clock::now())}, {"dsn", opts_.dsn}}.dump();
}

// Three newline-terminated lines: the header, an item header naming the type, then the item.
std::string Client::envelope(const std::string& type, const util::json& item) const {
  return header() + "\n" + util::json{{"type", type}}.dump() + "\n" + item.dump() + "\n";
}

std::string Client::session_envelope(bool init, const std::string& status) const {
  util::json session = {{"sid", session_id_},
                        {"init", init},
                        {"started", iso_time(started_)},
                        {"status", status},
                        {"attrs", {{"release", opts_.release}, {"environment", opts_.environment}}}};
  return envelope("session", session);
}

// Non-object crumbs are stored unchanged. With max_breadcrumbs 100, the 101st crumb pushes out the
// oldest.
void Client::add_breadcrumb(util::json crumb) {
  if (crumb.is_object() && !crumb.contains("timestamp"))
    crumb["timestamp"] = iso_time(std::chrono::system_clock::now());
  std::lock_guard l(m_);
  crumbs_.push_back(std::move(crumb));
  while (crumbs_.size() > opts_.max_breadcrumbs) crumbs_.pop_front();
}

std::vector<util::json> Client::breadcrumbs() const {
  std::lock_guard l(m_);
  return {crumbs_.begin(), crumbs_.end()};
}

size_t Client::queued() const {
  std::lock_guard l(m_);
  return outbox_.size();
}

void Client::capture_message(std::string_view level, std::string_view message) {
  if (!enabled()) return;
  util::json event = {{"event_id", random_hex(16)},
                      {"timestamp", iso_time(std::chrono::system_clock::now())},
                      {"level", level},
                      {"platform", "native"},
                      {"release", opts_.release},
                      {"environment", opts_.environment},
                      {"message", {{"formatted", message}}},
                      {"breadcrumbs", {{"values", breadcrumbs()}}}};
  if (auto u = user()) event["user"] = *u;
  enqueue(envelope("event", event));
}

void Client::set_user(std::string id, std::optional<std::string> email) {
  util::json u{{"id", std::move(id)}};
  if (email) u["email"] = std::move(*email);
  std::lock_guard l(m_);
  user_ = std::move(u);
}

std::optional<util::json> Client::user() const {
  std::lock_guard l(m_);
  return user_;
}

// Size and shape are checked before the enabled test, so a malformed envelope fails even when the
// client is off. Only the first line is parsed; everything from the first newline on is appended
// byte for byte, and input without a newline is all header.
util::Status Client::capture_envelope(std::string_view envelope) {
  if (envelope.size() > kMaxPageEnvelopeBytes) return util::err("The crash report is too large");
  size_t nl = envelope.find('\n');
  auto head = util::parse_strict(envelope.substr(0, nl));
  if (!head || !head->is_object()) return util::err("The crash report is not an envelope: its first line must be a JSON object");
  if (!enabled()) return {};
  (*head)["dsn"] = opts_.dsn;
  (*head)["sent_at"] = iso_time(std::chrono::system_clock::now());
  std::string out = head->dump();
  if (nl != std::string_view::npos) out.append(envelope.substr(nl));
  enqueue(std::move(out));
  return {};
}

// Once closing_ is set, new reports are dropped; the waiters are notified after the lock is
// released.
void Client::enqueue(std::string envelope) {
  {
    std::lock_guard l(m_);
    if (closing_) return;
    outbox_.push_back(std::move(envelope));
  }
  cv_.notify_all();
}

// Sends one envelope at a time. in_flight_ counts a request from leaving the outbox until it
// finishes, so close can wait for an empty outbox and an idle transport. The loop ends only when
// closed_ is set and the outbox is empty.
void Client::transport() {
  for (;;) {
    std::string env;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return closed_ || !outbox_.empty(); });
      if (outbox_.empty()) return;
      env = std::move(outbox_.front());
      outbox_.pop_front();
      ++in_flight_;
    }
    if (CURL* curl = curl_easy_init()) {
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
      std::string auth = fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_key={}, sentry_client={}",
                                     dsn_->public_key, opts_.release);
      headers = curl_slist_append(headers, auth.c_str());
      std::string url = dsn_->envelope_url();
      close_on_exec::curl_sockets(curl);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, env.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(env.size()));
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
      // Keeps curl from using signals for its time-outs, which matters because this runs on a
      // worker thread.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      // Discards the response body by reporting all of it consumed; without a write callback curl
      // writes it to standard output.
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      curl_easy_perform(curl);  // a report that cannot be delivered is dropped
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
    {
      std::lock_guard l(m_);
      --in_flight_;
    }
    cv_.notify_all();
  }
}

// The closing_ check makes repeated calls return early, so the destructor after an explicit close
// does nothing. The final session update is queued before closing_ is set, because enqueue drops
// everything afterwards. After everything is sent, or after shutdown_timeout, reports still queued
// are discarded.
void Client::close(bool crashed) {
  if (!enabled()) return;
  {
    std::lock_guard l(m_);
    if (closing_) return;
  }
  if (!session_id_.empty()) enqueue(session_envelope(false, crashed ? "crashed" : "exited"));
  {
    std::unique_lock l(m_);
    closing_ = true;
    cv_.wait_for(l, opts_.shutdown_timeout, [&] { return outbox_.empty() && in_flight_ == 0; });
    closed_ = true;
    outbox_.clear();
  }
  cv_.notify_all();
  // A request still running past the time-out is left to finish on its own.
  if (thread_.joinable()) {
    std::unique_lock l(m_);
    // Joining only when idle keeps close from waiting out a running request's own 10-second curl
    // time-out.
    if (in_flight_ == 0) {
      l.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }
}

// The file separates arguments with NUL bytes and ends with one: "prog\0--x\0" splits into
// {"prog", "--x"}, with no empty entry from the trailing NUL.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only exactly one argument after the program name counts. "--crash-reporter-server=fd:3" yields
// "fd:3"; the bare flag yields an empty string, which serve_monitor treats as no channel.
std::optional<std::string> monitor_channel(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1].rfind(kMonitorArgument, 0) != 0) return std::nullopt;
  std::string rest = args[1].substr(kMonitorArgument.size());
  if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
  return rest;
}

// The sibling must be executable; when the link cannot be read or the sibling is missing, the
// process's own executable is used.
std::string monitor_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / std::string(kMonitorProgram);
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(kSelfMonitor);
}

// The pipe is created close-on-exec, so only the deliberate copy at descriptor 3 reaches the
// child. Globals and handlers are set only after a successful spawn, so handlers write only once a
// monitor exists. The child gets an empty signal mask instead of inheriting blocked signals.
bool start_monitor(const std::shared_ptr<Client>& client, std::function<void(int status)> on_ended) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 3);  // dup2 leaves the copy open across exec
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);    // and nothing else of ours
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group: a Ctrl-C at the terminal is for the program, not for its monitor.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string exe = monitor_program();
  std::string arg = fmt::format("{}=fd:3", kMonitorArgument);
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  // The write end stays only in this process: it is close-on-exec and the child closes everything
  // from 4 up. The monitor therefore reads end of file once it is closed here or this process
  // ends.
  g_channel_fd = fds[1];
  g_crash_fd = fds[1];
  g_monitor_pid = pid;
  // Its wait, on a thread of its own: the only one that reaps it, whenever it ends.
  std::thread([pid, on_ended = std::move(on_ended)] {
    int status = 0;
    // Retries waitpid after interruption by a signal; once it returns, crash handlers stop writing
    // before anyone is told.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_crash_fd = -1;
    bool tell = false;
    {
      std::lock_guard l(g_monitor_end.m);
      g_monitor_end.ended = true;
      // on_ended runs only for an end nobody asked for; stop_monitor sets stopping first, so its
      // own shutdown is not reported.
      tell = !g_monitor_end.stopping;
    }
    g_monitor_end.cv.notify_all();
    if (tell && on_ended) on_ended(status);
  }).detach();
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry and SA_NODEFER leaves the signal
    // unblocked, so the handler's re-raise ends the process at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
  (void)client;
  return true;
}

bool stop_monitor(std::chrono::milliseconds patience) {
  if (g_monitor_pid <= 0) return true;
  {
    std::lock_guard l(g_monitor_end.m);
    g_monitor_end.stopping = true;
  }
  // The end of its channel: the monitor sends what it holds and ends.
  g_crash_fd = -1;
  // g_crash_fd was cleared just before, so handlers that run from now on skip the write instead of
  // using this descriptor after it is closed.
  if (g_channel_fd >= 0) ::close(std::exchange(g_channel_fd, -1));
  std::unique_lock l(g_monitor_end.m);
  // On time-out g_monitor_pid stays set, so a later call marks stopping again and waits again.
  if (!g_monitor_end.cv.wait_for(l, patience, [] { return g_monitor_end.ended; })) return false;
  g_monitor_pid = 0;
  return true;
}

// The channel must be "fd:N"; anything else returns 0 at once. Lines can be split across reads, so
// bytes gather in pending until a newline: "cra" then "sh 11\n" yield one line reported as signal
// 11. A crash closes the client with a crashed session, and the final close after end of file then
// returns early.
int serve_monitor(const std::shared_ptr<Client>& client, const std::string& channel) {
  int fd = -1;
  if (channel.rfind("fd:", 0) == 0) fd = std::atoi(channel.c_str() + 3);
  if (fd < 0) return 0;
  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the main process has ended
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("crash ", 0) == 0) {
        client->capture_message("fatal", fmt::format("the program crashed with signal {}", line.substr(6)));
        client->close(true);
      }
    }
  }
  client->close();
  return 0;
}

}  // namespace pelnira::framework::crash_report
