#include "framework/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "util/result.hpp"
#include "util/unicode.hpp"

namespace pelnira::framework::log {
namespace {

constexpr std::string_view kLogLog = "pelnira_app_lib::framework::log";

std::atomic<bool> g_silent{false};

struct State {
  std::mutex m;
  bool to_stdout = false;
  std::filesystem::path file;
  bool has_file = false;
  int fd = -1;          // the file, open for appending; -1 when it could not be opened
  std::string failure;  // why the file stopped being written, until it is told
  Sink page;
  std::map<int, Sink> sinks;
  int next_id = 1;
  std::function<int64_t()> now;
};

State& state() {
  static State* s = new State();  // never destroyed: records may come from late threads
  return *s;
}

int64_t now_seconds(State& s) {
  if (s.now) return s.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The log file, opened for appending: never through a link, never anything but a regular file (a
// FIFO in its place would hold every record).
util::Result<int> open_log(const std::filesystem::path& path, bool make_folders) {
  if (make_folders && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return util::err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  // Created for this user alone, like the program's other files: the log names servers,
  // addresses and what the user did.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return util::err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::err(fmt::format("{} is not a regular file", path.string()));
  }
  return fd;
}

// The file is never allowed past the limit: when the pending text would take a non-empty file
// over it, the old file goes and a new one starts with the pending text. A file that something
// else removed is started anew too, in the folder that holds it (a folder removed since is not
// made again).
void append_to_file(State& s, const std::string& text) {
  if (s.fd < 0) return;
  struct stat st {};
  bool reopen = ::fstat(s.fd, &st) != 0 || st.st_nlink == 0;
  if (!reopen && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + text.size() > kMaxFileBytes) {
    ::unlink(s.file.c_str());  // the open below says what is wrong, if anything is
    reopen = true;
  }
  if (reopen) {
    ::close(s.fd);
    s.fd = -1;
    auto fd = open_log(s.file, false);
    if (!fd.ok()) {
      s.failure = fd.error();
      return;
    }
    s.fd = *fd;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void say_no_file(const std::string& why) { warn(kLogLog, "[log] this run writes no log file: {}", why); }

// A code point at `i` that a viewer may show as a line break (NEL and the other C1 controls,
// the line and paragraph separators) or that reorders the text around it (the bidirectional
// marks, embeddings, overrides and isolates): the code point, with its length in `len`; else 0
// and `len` 1. Only well-formed sequences are read, so any other text is copied byte for byte.
char32_t forging_code_point(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned lead = byte(i);
  char32_t cp = 0;
  size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF && cont(i + 1)) {
    cp = ((lead & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF && cont(i + 1) && cont(i + 2)) {
    cp = ((lead & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    if (cp < 0x800) return 0;  // overlong
    n = 3;
  } else {
    return 0;
  }
  const bool forging = (cp >= 0x80 && cp <= 0x9F) || cp == 0x61C || cp == 0x200E || cp == 0x200F ||
                       (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  if (!forging) return 0;
  *len = n;
  return cp;
}

}  // namespace

std::string outside(std::string_view text, size_t max_chars) {
  const std::string cut = util::take_chars(text, max_chars);
  std::string out;
  out.reserve(cut.size() + 24);
  for (size_t i = 0; i < cut.size();) {
    const auto c = static_cast<unsigned char>(cut[i]);
    size_t len = 1;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((c < 0x20 && c != '\t') || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else if (const char32_t cp = forging_code_point(cut, i, &len))
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    else out.append(cut, i, len);
    i += len;
  }
  if (cut.size() < text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::optional<Level> level_from_text(std::string_view s) {
  if (s == "error" || s == "ERROR" || s == "1") return Level::Error;
  if (s == "warn" || s == "WARN" || s == "warning" || s == "2") return Level::Warn;
  if (s == "info" || s == "INFO" || s == "3") return Level::Info;
  if (s == "debug" || s == "DEBUG" || s == "4") return Level::Debug;
  if (s == "trace" || s == "TRACE" || s == "5") return Level::Trace;
  return std::nullopt;
}

std::string format_line(int64_t t, Level level, std::string_view target, std::string_view message) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level) || g_silent.load(std::memory_order_relaxed)) return;
  State& s = state();
  Sink page;
  Record rec;
  std::string failure;
  {
    std::lock_guard l(s.m);
    std::string text = outside(message, kMaxMessageChars);
    std::string line = format_line(now_seconds(s), level, target, text);
    rec = Record{level, std::string(target), std::move(text), std::move(line)};
    if (s.to_stdout) {
      std::fwrite(rec.line.data(), 1, rec.line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    if (s.has_file) append_to_file(s, rec.line + "\n");
    for (auto& [id, sink] : s.sinks) sink(rec);
    page = s.page;
    failure = std::exchange(s.failure, {});
  }
  // The page sink goes through the bridge, which may log itself: call it outside our lock.
  if (page) page(rec);
  if (!failure.empty()) say_no_file(failure);
}

void silence_this_process() { g_silent.store(true, std::memory_order_relaxed); }

void set_stdout(bool on) {
  std::lock_guard l(state().m);
  state().to_stdout = on;
}

void set_file(const std::filesystem::path& path) {
  clear_file();
  auto fd = open_log(path, true);
  {
    std::lock_guard l(state().m);
    state().file = path;
    state().has_file = true;
    state().fd = fd.ok() ? *fd : -1;
  }
  if (!fd.ok()) say_no_file(fd.error());
}

void clear_file() {
  std::lock_guard l(state().m);
  state().has_file = false;
  if (state().fd >= 0) ::close(state().fd);
  state().fd = -1;
}

void set_page_sink(Sink sink) {
  std::lock_guard l(state().m);
  state().page = std::move(sink);
}

void set_time_source(std::function<int64_t()> now) {
  std::lock_guard l(state().m);
  state().now = std::move(now);
}

int add_sink(Sink sink) {
  std::lock_guard l(state().m);
  int id = state().next_id++;
  state().sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  std::lock_guard l(state().m);
  state().sinks.erase(id);
}

Capture::Capture() {
  id_ = add_sink([this](const Record& r) {
    std::lock_guard l(m_);
    records_.push_back(r);
  });
}

Capture::~Capture() { remove_sink(id_); }

std::vector<Record> Capture::records() const {
  std::lock_guard l(m_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view part) const {
  std::lock_guard l(m_);
  for (auto& r : records_)
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace pelnira::framework::log
